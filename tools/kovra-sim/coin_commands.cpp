// The coin commands: detect (1/10), detect-hash (1/12), POWN (1/20), POWN SUM (1/21) and find
// (2/60). Each judges the coins of its payload against this server's own numbers in the coin
// table and nothing else, so a client that presents a wrong number is told so. Only the two POWN
// commands change numbers, and they save the change before their answer is framed. The layouts
// are read here from the wire tables, never from the client's builder or parser.
#include <openssl/crypto.h>

#include <cstring>
#include <set>

#include "command_registry.h"
#include "net/kovra_protocol.h"
#include "sim_cipher.h"

namespace {

namespace st = kovra::status;

// Every record starts with the coin: denomination (1), serial number (4, big-endian).
constexpr size_t kCoinBytes = 5;
constexpr size_t kNumberBytes = kAnBytes;
constexpr size_t kHashBytes = 32;
// Detect: coin, presented number.
constexpr size_t kDetectRecord = kCoinBytes + kNumberBytes;
// Detect-hash: coin, SHA-256(challenge, denomination, serial, number).
constexpr size_t kHashRecord = kCoinBytes + kHashBytes;
// POWN and find: coin, presented number, proposed number.
constexpr size_t kPairRecord = kCoinBytes + 2 * kNumberBytes;
// POWN SUM: coins, then the XOR of their numbers and the value to XOR into each.
constexpr size_t kSumTrailer = 2 * kNumberBytes;

// Find's per-coin answer bytes.
constexpr uint8_t kFindNone = 0;
constexpr uint8_t kFindAn = 1;
constexpr uint8_t kFindPan = 2;

SimCoinId coin_at(const uint8_t* record) { return {static_cast<int8_t>(record[0]), be32(record + 1)}; }

bool same_number(const Secret& own, const uint8_t* presented) {
  return CRYPTO_memcmp(own.data(), presented, kNumberBytes) == 0;
}

bool all_zero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// The number of whole records in the payload before a trailer of `trailer` bytes; false when the
// payload names no coin or leaves a piece of a record.
bool whole_records(const CommandContext& ctx, size_t record, size_t trailer, size_t* count) {
  if (ctx.payload_length < trailer + record) return false;
  size_t coins = ctx.payload_length - trailer;
  if (coins % record != 0) return false;
  *count = coins / record;
  return true;
}

bool keyed(const CommandContext& ctx) {
  return ctx.request->enc_type == kEncCoinKey || ctx.request->enc_type == kEncDualKey;
}

// 241 when every coin passed, 242 when none did, else 243 with coin k in bit k mod 8 of byte k / 8
// (least significant bit first, 1 for a pass).
void verdict(const std::vector<bool>& pass, CommandReply* reply) {
  size_t passed = 0;
  for (bool p : pass) passed += p ? 1 : 0;
  if (passed == pass.size()) {
    reply->status = st::kAllPass;
  } else if (passed == 0) {
    reply->status = st::kAllFail;
  } else {
    reply->status = st::kMixed;
    reply->body.assign((pass.size() + 7) / 8, 0);
    for (size_t k = 0; k < pass.size(); ++k)
      if (pass[k]) reply->body[k / 8] |= uint8_t(1u << (k % 8));
  }
}

// Checks the request's shape; false with the refusal already in `reply`.
bool accept(const CommandContext& ctx, bool want_keyed, size_t record, size_t trailer, size_t* count,
            CommandReply* reply) {
  if (keyed(ctx) != want_keyed) {
    reply->status = kStInvalidEncType;
    return false;
  }
  if (!whole_records(ctx, record, trailer, count)) {
    reply->status = kStInvalidParameter;
    return false;
  }
  return true;
}

// A pass where the presented number is the server's own; an unknown coin fails.
void detect(const CommandContext& ctx, CommandReply* reply) {
  size_t n = 0;
  if (!accept(ctx, true, kDetectRecord, 0, &n, reply)) return;
  std::vector<bool> pass(n);
  Secret own;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* rec = ctx.payload + i * kDetectRecord;
    pass[i] = ctx.table->lookup(ctx.server, coin_at(rec), &own) && same_number(own, rec + kCoinBytes);
  }
  verdict(pass, reply);
}

// The hash binds the number to this request's challenge, so it can travel in clear: the server
// recomputes it from its own number and compares.
void detect_hash(const CommandContext& ctx, CommandReply* reply) {
  size_t n = 0;
  if (!accept(ctx, false, kHashRecord, 0, &n, reply)) return;
  std::vector<bool> pass(n);
  Secret own;
  Secret input(kChallengeBytes + kCoinBytes + kNumberBytes);
  uint8_t digest[kHashBytes];
  std::memcpy(input.data(), ctx.challenge, kChallengeBytes);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* rec = ctx.payload + i * kHashRecord;
    if (!ctx.table->lookup(ctx.server, coin_at(rec), &own)) continue;
    std::memcpy(input.data() + kChallengeBytes, rec, kCoinBytes);
    std::memcpy(input.data() + kChallengeBytes + kCoinBytes, own.data(), kNumberBytes);
    if (sim_sha256(input.data(), input.size(), digest) != RC_OK) {
      reply->status = kStInternalError;
      return;
    }
    pass[i] = CRYPTO_memcmp(digest, rec + kCoinBytes, kHashBytes) == 0;
  }
  OPENSSL_cleanse(digest, sizeof digest);
  verdict(pass, reply);
}

// Installs the proposed number where the presented one is the server's own. Records are taken in
// order, so a coin listed twice is judged the second time against what the first one left. An
// all-zero proposal is refused for its coin: it would hand the coin to anyone.
void pown(const CommandContext& ctx, CommandReply* reply) {
  size_t n = 0;
  if (!accept(ctx, true, kPairRecord, 0, &n, reply)) return;
  std::vector<bool> pass(n);
  ResultCode rc = ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* rec = ctx.payload + i * kPairRecord;
      const uint8_t* proposed = rec + kCoinBytes + kNumberBytes;
      const Secret* own = edit.find(coin_at(rec));
      if (!own || !same_number(*own, rec + kCoinBytes) || all_zero(proposed, kNumberBytes)) continue;
      pass[i] = edit.set(coin_at(rec), Secret(proposed, kNumberBytes));
    }
  });
  if (rc != RC_OK) {
    reply->status = kStInternalError;  // nothing changed: the edit was undone
    return;
  }
  verdict(pass, reply);
}

// One sum proves the whole request: when the XOR of this server's numbers of the listed coins is
// the presented sum, the AD is XORed into every one of them (241); otherwise nothing changes
// (242). A coin the server does not know makes the sum unprovable. A coin listed twice would
// cancel out of the sum, proving nothing about it, so such a request is refused as malformed.
void pown_sum(const CommandContext& ctx, CommandReply* reply) {
  size_t n = 0;
  if (!accept(ctx, false, kCoinBytes, kSumTrailer, &n, reply)) return;
  const uint8_t* sum = ctx.payload + n * kCoinBytes;
  const uint8_t* ad = sum + kNumberBytes;
  std::vector<SimCoinId> coins(n);
  std::set<SimCoinId> seen;
  for (size_t i = 0; i < n; ++i) {
    coins[i] = coin_at(ctx.payload + i * kCoinBytes);
    if (!seen.insert(coins[i]).second) {
      reply->status = kStInvalidParameter;
      return;
    }
  }
  bool proven = false;
  ResultCode rc = ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
    Secret acc(kNumberBytes);
    for (const SimCoinId& id : coins) {
      const Secret* own = edit.find(id);
      if (!own) return;
      for (size_t b = 0; b < kNumberBytes; ++b) acc[b] ^= (*own)[b];
    }
    if (CRYPTO_memcmp(acc.data(), sum, kNumberBytes) != 0) return;
    for (const SimCoinId& id : coins) {
      Secret next = *edit.find(id);
      for (size_t b = 0; b < kNumberBytes; ++b) next[b] ^= ad[b];
      edit.set(id, next);
    }
    proven = true;
  });
  if (rc != RC_OK) {
    reply->status = kStInternalError;
    return;
  }
  reply->status = proven ? st::kAllPass : st::kAllFail;
}

// Per coin 1 when the presented number is the server's own, 2 when the proposed one is (an
// all-zero proposal means "none" and never matches), else 0, an unknown coin included. One status
// when every coin agrees, else 211 with one byte per coin.
void find(const CommandContext& ctx, CommandReply* reply) {
  size_t n = 0;
  if (!accept(ctx, true, kPairRecord, 0, &n, reply)) return;
  std::vector<uint8_t> codes(n, kFindNone);
  Secret own;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* rec = ctx.payload + i * kPairRecord;
    const uint8_t* proposed = rec + kCoinBytes + kNumberBytes;
    if (!ctx.table->lookup(ctx.server, coin_at(rec), &own)) continue;
    if (same_number(own, rec + kCoinBytes)) {
      codes[i] = kFindAn;
    } else if (!all_zero(proposed, kNumberBytes) && same_number(own, proposed)) {
      codes[i] = kFindPan;
    }
  }
  auto every = [&](uint8_t code) {
    for (uint8_t c : codes)
      if (c != code) return false;
    return true;
  };
  if (every(kFindAn)) {
    reply->status = st::kFindAllAn;
  } else if (every(kFindPan)) {
    reply->status = st::kFindAllPan;
  } else if (every(kFindNone)) {
    reply->status = st::kFindNeither;
  } else {
    reply->status = st::kFindMixed;
    reply->body = std::move(codes);
  }
}

}  // namespace

void register_coin_commands(CommandRegistry* r) {
  r->add(kovra::group::kAuth, kovra::cmd::kDetect, "detect", detect);
  r->add(kovra::group::kAuth, kovra::cmd::kDetectHash, "detect-hash", detect_hash);
  r->add(kovra::group::kAuth, kovra::cmd::kPown, "pown", pown);
  r->add(kovra::group::kAuth, kovra::cmd::kPownSum, "pown-sum", pown_sum);
  r->add(kovra::group::kHeal, kovra::cmd::kFind, "find", find);
}
