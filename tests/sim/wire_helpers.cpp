/*
 * Builds handshake requests byte by byte and reads the servers' answers to them, for the
 * simulator's tests. `build` fills the request's challenge and nonce into the `HandRequest` it is
 * given, so that same struct must then be passed to `read_response`, which needs both to check the
 * echo or tag and to decrypt the body. The 32-byte header serves types 0, 1 and 2, a 64-byte
 * header serves type 8, and `build_version2` writes the 64-byte version 2 layout. `tcp_exchange`
 * and `udp_exchange` carry the bytes to a loopback port. The remaining functions are small helpers
 * for payloads, hex, start-up, answer bodies and `/coin` replies.
 */
#include "wire_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto.h"

namespace simtest {

namespace {
// Writes `v` big-endian, so 12345 (0x00003039) becomes 00 00 30 39.
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

int open_socket(int type, int port, int timeout_ms) {
  int fd = socket(AF_INET, type, 0);
  // The receive time-out bounds every later `recv`; 5000 ms gives {5 s, 0 us} and 1500 ms gives {1
  // s, 500000 us}.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

void make_challenge(uint8_t out16[16]) {
  (void)random_fill(out16, 12);
  // The CRC of the 12 random bytes goes in bytes 12-15, big-endian.
  put32(out16 + 12, crc32_ieee(out16, 12));
}

namespace {
// Version 2: byte 0 is 2, the body length a 32-bit number at 10, key A id at 17, key B id at 22,
// the 12-byte nonce at 27, the GCM tag at 48 over header bytes 0-47.
std::vector<uint8_t> build_version2(HandRequest* r) {
  // Challenge (16) + payload + ">>" (2), so an empty payload gives a body of 18 bytes.
  size_t body = 16 + r->payload.size() + 2;
  std::vector<uint8_t> p(64 + body, 0);
  if (!r->own_challenge) make_challenge(r->challenge);
  (void)random_fill(r->nonce, sizeof r->nonce);
  // The top nonce bit is cleared here because `read_response` sets it to form the answer's nonce,
  // which keeps the two GCM nonces apart under one key.
  r->nonce[0] &= 0x7F;
  p[0] = 2;
  p[2] = r->server;
  p[3] = 3;
  p[4] = r->group;
  p[5] = r->command;
  p[7] = 6;
  p[8] = 2;  // content sub-version
  put32(&p[10], uint32_t(body));
  p[16] = r->enc_type;
  p[17] = uint8_t(r->a.denomination);
  put32(&p[18], r->a.serial);
  p[22] = uint8_t(r->b.denomination);
  put32(&p[23], r->b.serial);
  std::memcpy(&p[27], r->nonce, 12);
  uint8_t* b = &p[64];
  std::memcpy(b, r->challenge, 16);
  if (!r->payload.empty()) std::memcpy(b + 16, r->payload.data(), r->payload.size());
  b[body - 2] = '>';
  b[body - 1] = '>';
  // The 32-byte AES-256 key is key A's number followed by key B's, so both numbers must hold 16
  // bytes.
  uint8_t key[32];
  std::memcpy(key, r->a.number.data(), 16);
  std::memcpy(key + 16, r->b.number.data(), 16);
  (void)aes256_gcm(true, key, r->nonce, p.data(), 48, b, body - 2, &p[48]);
  return p;
}
}  // namespace

std::vector<uint8_t> build(HandRequest* r) {
  if (r->header_version == 2) return build_version2(r);
  // Type 8 carries two key ids and a 12-byte nonce, which do not fit the 32-byte header.
  bool dual = r->enc_type == 8;
  size_t header = dual ? 64 : 32;
  size_t body = 16 + r->payload.size() + 2;
  std::vector<uint8_t> p(header + body, 0);
  if (!r->own_challenge) make_challenge(r->challenge);
  (void)random_fill(r->nonce, sizeof r->nonce);
  if (dual) r->nonce[0] &= 0x7F;
  const bool locker_key = r->enc_type == 2;
  // For example, a number starting 07 00 01 02 03 gives denomination 7, serial 0x00010203, and
  // nonce 00 00 00 11 11 01 02 03.
  if (locker_key) {
    // The locker's number names it: bytes 0-4 are the key id, and the nonce is 00 00 00 11 11
    // followed by the low three bytes of that id's serial part.
    r->a.denomination = int8_t(r->a.number[0]);
    r->a.serial = uint32_t(r->a.number[1]) << 24 | uint32_t(r->a.number[2]) << 16 | uint32_t(r->a.number[3]) << 8 |
                  r->a.number[4];
    const uint8_t prefix[5] = {0, 0, 0, 0x11, 0x11};
    std::memcpy(r->nonce, prefix, 5);
    std::memcpy(r->nonce + 5, &r->a.number[2], 3);
  }
  p[0] = 1;              // cloud id
  p[1] = r->split;       // split id
  p[2] = r->server;
  p[3] = 3;              // shard id
  p[4] = r->group;
  p[5] = r->command;
  p[6] = 0;
  p[7] = 6;              // coin id
  p[8] = 1;
  p[16] = r->enc_type;
  // Type 0 names no key, so bytes 17-21 stay zero.
  if (r->enc_type == 1 || locker_key || dual) {
    p[17] = uint8_t(r->a.denomination);
    put32(&p[18], r->a.serial);
  }
  // Version 1 stores the body length as 16 bits, big-endian, in bytes 22-23.
  p[22] = uint8_t(body >> 8);
  p[23] = uint8_t(body);
  // Type 8 has key B's id in bytes 24-28 and a 12-byte nonce at 29. Other types have an 8-byte
  // nonce at 24.
  if (dual) {
    p[24] = uint8_t(r->b.denomination);
    put32(&p[25], r->b.serial);
    std::memcpy(&p[29], r->nonce, 12);
  } else {
    std::memcpy(&p[24], r->nonce, 8);
  }
  uint8_t* b = &p[header];
  std::memcpy(b, r->challenge, 16);
  if (!r->payload.empty()) std::memcpy(b + 16, r->payload.data(), r->payload.size());
  b[body - 2] = '>';
  b[body - 1] = '>';
  // Types 1 and 2 use AES-128-CTR under key A with the 8-byte nonce. Type 0 leaves the body in the
  // clear.
  if (r->enc_type == 1 || locker_key) {
    (void)aes128_ctr_nonce8(r->a.number.data(), r->nonce, b, body - 2);
  } else if (dual) {
    uint8_t key[32];
    std::memcpy(key, r->a.number.data(), 16);
    std::memcpy(key + 16, r->b.number.data(), 16);
    (void)aes256_gcm(true, key, r->nonce, p.data(), 48, b, body - 2, &p[48]);
  }
  return p;
}

HandResponse read_response(const HandRequest& r, const std::vector<uint8_t>& bytes) {
  HandResponse out;
  // Fewer than 32 bytes, such as a time-out, gives `ok` false and every other field at its
  // default.
  if (bytes.size() < 32) return out;
  out.ok = true;
  out.server = bytes[0];
  out.status = bytes[2];
  // The answer's body length is a 24-bit number in bytes 9-11.
  out.body_length = uint32_t(bytes[9]) << 16 | uint32_t(bytes[10]) << 8 | bytes[11];
  std::memcpy(out.echo, &bytes[16], 16);
  out.body.assign(bytes.begin() + 32, bytes.end());
  out.plain = out.body;
  if (r.enc_type == 0) {
    out.proven = std::memcmp(out.echo, r.challenge, 16) == 0;
  } else if (r.enc_type == 1 || r.enc_type == 2) {
    // Types 1 and 2 prove the key when the echo equals the challenge XOR key A's number. The same
    // CTR keystream then decrypts the whole body.
    uint8_t want[16];
    for (int i = 0; i < 16; ++i) want[i] = r.challenge[i] ^ r.a.number[i];
    out.proven = std::memcmp(out.echo, want, 16) == 0;
    if (!out.plain.empty()) (void)aes128_ctr_nonce8(r.a.number.data(), r.nonce, out.plain.data(), out.plain.size());
  } else {
    static const uint8_t zero[16] = {};
    // Any other type, such as type 8, treats an empty body with an all-zero echo as a plain
    // refusal, and no tag is checked.
    if (out.body.empty() && std::memcmp(out.echo, zero, 16) == 0) {
      out.plain_error = true;
      return out;
    }
    uint8_t key[32];
    std::memcpy(key, r.a.number.data(), 16);
    std::memcpy(key + 16, r.b.number.data(), 16);
    uint8_t nonce[12];
    std::memcpy(nonce, r.nonce, 12);
    nonce[0] |= 0x80;
    // `ct` is the body less its ">>", and 0 for bodies of 0 or 1 bytes.
    size_t ct = out.body.size() >= 2 ? out.body.size() - 2 : 0;
    bool terminated = out.body.empty() || (out.body.size() >= 2 && out.body[ct] == '>' && out.body[ct + 1] == '>');
    uint8_t tag[16];
    std::memcpy(tag, out.echo, 16);
    out.plain.assign(out.body.begin(), out.body.begin() + ct);
    // The tag in the echo field covers the first 16 answer bytes as associated data. `proven`
    // needs both the ">>" terminator and a matching tag.
    out.proven = terminated && aes256_gcm(false, key, nonce, bytes.data(), 16, out.plain.data(), ct, tag) == RC_OK;
    // Putting ">>" back makes `plain` end like the other types' bodies, as `body_of` expects.
    if (out.proven && !out.body.empty()) out.plain.insert(out.plain.end(), {'>', '>'});
  }
  return out;
}

// A connect failure returns empty. Reading stops when the server closes or when `recv` times out,
// and whatever has arrived by then is returned.
std::vector<uint8_t> tcp_exchange(int port, const std::vector<uint8_t>& request, int timeout_ms) {
  std::vector<uint8_t> in;
  int fd = open_socket(SOCK_STREAM, port, timeout_ms);
  if (fd < 0) return in;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  uint8_t buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.insert(in.end(), buf, buf + n);
  close(fd);
  return in;
}

// A single `recv` into 64 KiB takes one whole datagram of any size.
std::vector<uint8_t> udp_exchange(int port, const std::vector<uint8_t>& request, int timeout_ms) {
  std::vector<uint8_t> in;
  int fd = open_socket(SOCK_DGRAM, port, timeout_ms);
  if (fd < 0) return in;
  send(fd, request.data(), request.size(), 0);
  uint8_t buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n > 0) in.assign(buf, buf + n);
  close(fd);
  return in;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Reads two digits at a time, so a trailing odd digit is dropped. `std::stoi` throws on a pair
  // that is not hex.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t v : bytes) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// Appends 5 bytes; coin {3, 12345} gives 03 00 00 30 39.
void put_coin(std::vector<uint8_t>* p, SimCoinId c) {
  p->push_back(uint8_t(c.denomination));
  for (int shift : {24, 16, 8, 0}) p->push_back(uint8_t(c.serial >> shift));
}

void put(std::vector<uint8_t>* p, const std::vector<uint8_t>& b) { p->insert(p->end(), b.begin(), b.end()); }

void start_ephemeral(SimApp* app, const std::string& state_dir, std::vector<int>* ports) {
  SimOptions o;
  o.state_dir = state_dir;
  o.ephemeral = true;
  std::string error;
  // A failing ASSERT returns only from this function, so `ports` is left untouched and the caller
  // must check for the fatal failure.
  ASSERT_EQ(app->start(o, &error), RC_OK) << error;
  if (ports) *ports = app->server_ports();
}

std::vector<uint8_t> random_number() {
  std::vector<uint8_t> b(16);
  EXPECT_EQ(random_fill(b.data(), b.size()), RC_OK);
  return b;
}

std::vector<uint8_t> body_of(const HandResponse& r) {
  if (r.plain.empty()) return {};
  EXPECT_GE(r.plain.size(), 2u);
  if (r.plain.size() < 2) return {};
  EXPECT_EQ(r.plain[r.plain.size() - 2], '>');
  EXPECT_EQ(r.plain.back(), '>');
  return std::vector<uint8_t>(r.plain.begin(), r.plain.end() - 2);
}

std::vector<std::string> numbers_in(const std::string& json) {
  std::vector<std::string> out;
  size_t at = json.find("\"numbers\":[");
  if (at == std::string::npos) return out;
  // 11 is the length of `"numbers":[`. Entries must follow with no whitespace, and anything other
  // than null or a quoted string stops the scan.
  at += 11;
  while (at < json.size() && json[at] != ']') {
    if (json.compare(at, 4, "null") == 0) {
      out.push_back("");
      at += 4;
    } else if (json[at] == '"') {
      size_t end = json.find('"', at + 1);
      out.push_back(json.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      break;  // not the shape a /coin reply has
    }
    if (at < json.size() && json[at] == ',') ++at;
  }
  return out;
}

}  // namespace simtest
