// Requests built byte by byte from the packet layout tables, and the raw sockets that carry them
// to one simulated server, for the simulator's tests. The ciphers come from the service's crypto
// primitives, so these tests also cross-check the simulator's own ciphers against them.
// Test-only; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "coin_table.h"
#include "sim_app.h"

namespace simtest {

struct Key {
  int8_t denomination = 0;
  uint32_t serial = 0;
  std::vector<uint8_t> number;  // 16 bytes
};

struct HandRequest {
  uint8_t server = 0;
  uint8_t group = 0;
  uint8_t command = 0;
  uint8_t enc_type = 0;
  uint8_t split = 0;                 // header byte 1
  uint8_t header_version = 1;        // 2: the 64-byte version 2 header (type 8, content sub-version 2)
  Key a, b;                          // a for types 1, 2 and 8, b for type 8; for type 2 only
                                     // a.number (the locker number) is read, build() sets the id
  std::vector<uint8_t> payload;
  // Made by build() unless `own_challenge` is set (a payload that hashes the challenge needs it
  // first; make_challenge() gives a valid one).
  bool own_challenge = false;
  uint8_t challenge[16] = {};
  // Filled by build():
  uint8_t nonce[12] = {};            // 8 bytes used for types 0 and 1
};

// 12 random bytes followed by their CRC-32, big-endian.
void make_challenge(uint8_t out16[16]);
// Builds the request: the challenge (see `own_challenge`), a random nonce, the header version asked.
std::vector<uint8_t> build(HandRequest* r);

struct HandResponse {
  bool ok = false;             // at least a 32-byte header arrived
  uint8_t server = 0, status = 0;
  uint32_t body_length = 0;
  uint8_t echo[16] = {};
  std::vector<uint8_t> body;   // as sent (after the header)
  std::vector<uint8_t> plain;  // decrypted with the request's key, terminator kept
  bool proven = false;         // challenge echo or GCM tag checked out
  bool plain_error = false;    // dual-key refusal: no body, zero echo
};

// Reads a response for the request it answers: checks the echo or tag and decrypts the body.
HandResponse read_response(const HandRequest& r, const std::vector<uint8_t>& bytes);

// One TCP request per connection: sends, half-closes nothing, reads until the server closes.
std::vector<uint8_t> tcp_exchange(int port, const std::vector<uint8_t>& request, int timeout_ms = 5000);
// One datagram out, one back (empty on time-out).
std::vector<uint8_t> udp_exchange(int port, const std::vector<uint8_t>& request, int timeout_ms = 3000);

std::vector<uint8_t> from_hex(const std::string& hex);
std::string to_hex(const std::vector<uint8_t>& bytes);

// Payload pieces: a coin as every record starts (denomination, serial number big-endian), and raw
// bytes appended.
void put_coin(std::vector<uint8_t>* payload, SimCoinId coin);
void put(std::vector<uint8_t>* payload, const std::vector<uint8_t>& bytes);
// Starts `app` on ephemeral ports with its state in `state_dir` (a failed start fails the test:
// call it under ASSERT_NO_FATAL_FAILURE); `ports` (optional) receives the servers' ports.
void start_ephemeral(SimApp* app, const std::string& state_dir, std::vector<int>* ports = nullptr);
// 16 fresh random bytes.
std::vector<uint8_t> random_number();
// The answer's plaintext without its ">>" (which every non-empty body must carry; a test fails
// otherwise).
std::vector<uint8_t> body_of(const HandResponse& response);
// The 25 numbers of a control `/coin` reply, "" where the server does not know the coin.
std::vector<std::string> numbers_in(const std::string& json);

}  // namespace simtest
