// The locker commands of group 8: peek (83), download (8), put with sum (82) and put (80, one
// locker for every coin or one per coin). A locker is this server's list of coins put into it,
// keyed by its 16-byte locker number; whoever presents the number may list the coins and take them
// out. A put hands a coin to the locker by replacing its number with a fresh random one that
// nobody knows, so the sender can no longer spend it; a download installs numbers made from the
// caller's seed, so the caller owns the coins again. Every change is saved before the answer is
// framed. The layouts are read here from the wire tables, never from the client's builder or
// parser.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <set>

#include "coin_records.h"
#include "command_registry.h"
#include "net/kovra_protocol.h"
#include "sim_cipher.h"

namespace {

namespace st = kovra::status;

constexpr size_t kNumber = kLockerNumberBytes;
// Peek: the locker number.
constexpr size_t kPeekPayload = kNumber;
// Download: the locker number, then the seed the new numbers are made from.
constexpr size_t kDownloadPayload = kNumber + kNumberBytes;
// Put with sum: tokens, then the XOR of the coins' numbers and the locker number.
constexpr size_t kSumTrailer = kNumberBytes + kNumber;
// Put: token, the coin's number here, the number of the locker it goes to.
constexpr size_t kPutRecord = kCoinBytes + kNumberBytes + kNumber;
// The most tokens one peek lists and one download moves; a client reads no more.
constexpr size_t kMaxTokens = 250;

// Locker commands carry locker numbers, which open the locker: they are served only keyed, by a
// key coin (type 1 or 8) or by a locker's own number (type 2).
bool locker_keyed(const CommandContext& ctx, CommandReply* reply) {
  uint8_t t = ctx.request->enc_type;
  if (t == kEncCoinKey || t == kEncLockerKey || t == kEncDualKey) return true;
  reply->status = kStInvalidEncType;
  return false;
}

LockerNumber number_at(const uint8_t* p) {
  LockerNumber n;
  std::memcpy(n.data(), p, n.size());
  return n;
}

void put_tokens(const std::vector<SimCoinId>& coins, CommandReply* reply) {
  reply->body.reserve(coins.size() * kCoinBytes);
  for (const SimCoinId& c : coins) {
    uint8_t token[kCoinBytes];
    token[0] = uint8_t(c.denomination);
    put_be32(token + 1, c.serial);
    reply->body.insert(reply->body.end(), token, token + kCoinBytes);
  }
}

// Fresh numbers for coins handed to a locker; false when the random source fails.
bool fresh_numbers(size_t n, std::vector<Secret>* out) {
  out->assign(n, Secret(kNumberBytes));
  for (Secret& s : *out)
    if (RAND_bytes(s.data(), int(s.size())) != 1) return false;
  return true;
}

// 250 with the locker's tokens (the first 250 in token order, the ones a download would move);
// 179 for a locker that is empty or that this server never had.
void peek(const CommandContext& ctx, CommandReply* reply) {
  if (!locker_keyed(ctx, reply)) return;
  if (ctx.payload_length != kPeekPayload) {
    reply->status = kStInvalidParameter;
    return;
  }
  std::vector<SimCoinId> coins;
  if (!ctx.table->locker(ctx.server, number_at(ctx.payload), &coins) || coins.empty()) {
    reply->status = st::kLockerEmpty;
    return;
  }
  if (coins.size() > kMaxTokens) coins.resize(kMaxTokens);
  reply->status = st::kSuccess;
  put_tokens(coins, reply);
}

// Moves up to 250 coins out of the locker and gives each the number MD5(denomination, serial
// number as 4 bytes, seed); 250 with the tokens moved. An empty locker, or one this server never
// had, is a download of nothing: 250 with no tokens. An emptied locker stays as a record.
void download(const CommandContext& ctx, CommandReply* reply) {
  if (!locker_keyed(ctx, reply)) return;
  if (ctx.payload_length != kDownloadPayload) {
    reply->status = kStInvalidParameter;
    return;
  }
  const LockerNumber number = number_at(ctx.payload);
  const uint8_t* seed = ctx.payload + kNumber;
  std::vector<SimCoinId> moved;
  bool digest_failed = false;
  ResultCode rc = ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
    moved = edit.locker_take(number, kMaxTokens);
    Secret input(kCoinBytes + kNumberBytes);
    std::memcpy(input.data() + kCoinBytes, seed, kNumberBytes);
    Secret an(kNumberBytes);
    for (const SimCoinId& c : moved) {
      input[0] = uint8_t(c.denomination);
      put_be32(input.data() + 1, c.serial);
      if (sim_md5(input.data(), input.size(), an.data()) != RC_OK) {
        digest_failed = true;
        edit.cancel();
        return;
      }
      // The locker held the coin, so the coin is this server's to renumber even if the table lost it.
      edit.install(c, an);
    }
  });
  if (rc != RC_OK || digest_failed) {
    reply->status = kStInternalError;  // nothing changed: the edit was undone
    return;
  }
  reply->status = st::kSuccess;
  put_tokens(moved, reply);
}

// When the XOR of this server's numbers of the listed coins is the presented sum, every coin goes
// into the locker with a fresh number nobody knows (241); otherwise nothing changes (242). A coin
// listed twice would cancel out of the sum, so such a request is refused as malformed (198).
void put_with_sum(const CommandContext& ctx, CommandReply* reply) {
  if (!locker_keyed(ctx, reply)) return;
  size_t n = 0;
  if (!whole_records(ctx, kCoinBytes, kSumTrailer, &n)) {
    reply->status = kStInvalidParameter;
    return;
  }
  const uint8_t* sum = ctx.payload + n * kCoinBytes;
  const LockerNumber number = number_at(sum + kNumberBytes);
  std::vector<SimCoinId> coins(n);
  std::set<SimCoinId> seen;
  for (size_t i = 0; i < n; ++i) {
    coins[i] = coin_at(ctx.payload + i * kCoinBytes);
    if (!seen.insert(coins[i]).second) {
      reply->status = kStInvalidParameter;
      return;
    }
  }
  std::vector<Secret> fresh;
  if (!fresh_numbers(n, &fresh)) {
    reply->status = kStInternalError;
    return;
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
    for (size_t i = 0; i < n; ++i) {
      edit.set(coins[i], fresh[i]);
      edit.locker_put(number, coins[i]);
    }
    proven = true;
  });
  if (rc != RC_OK) {
    reply->status = kStInternalError;
    return;
  }
  reply->status = proven ? st::kAllPass : st::kAllFail;
}

// Per coin: where the presented number is this server's own, the coin goes into the locker its
// record names with a fresh number nobody knows. Records are taken in order, so a coin listed
// twice fails the second time. 241, 242 or 243 with the bit field.
void put(const CommandContext& ctx, CommandReply* reply) {
  if (!locker_keyed(ctx, reply)) return;
  size_t n = 0;
  if (!whole_records(ctx, kPutRecord, 0, &n)) {
    reply->status = kStInvalidParameter;
    return;
  }
  std::vector<Secret> fresh;
  if (!fresh_numbers(n, &fresh)) {
    reply->status = kStInternalError;
    return;
  }
  std::vector<bool> pass(n);
  ResultCode rc = ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* rec = ctx.payload + i * kPutRecord;
      const SimCoinId coin = coin_at(rec);
      const Secret* own = edit.find(coin);
      if (!own || !same_number(*own, rec + kCoinBytes)) continue;
      edit.set(coin, fresh[i]);
      edit.locker_put(number_at(rec + kCoinBytes + kNumberBytes), coin);
      pass[i] = true;
    }
  });
  if (rc != RC_OK) {
    reply->status = kStInternalError;
    return;
  }
  answer_verdict(pass, reply);
}

}  // namespace

void register_locker_commands(CommandRegistry* r) {
  r->add(kovra::group::kLocker, kovra::cmd::kLockerPeek, "locker-peek", peek);
  r->add(kovra::group::kLocker, kovra::cmd::kLockerDownload, "locker-download", download);
  r->add(kovra::group::kLocker, kovra::cmd::kLockerPutSum, "locker-put-sum", put_with_sum);
  r->add(kovra::group::kLocker, kovra::cmd::kLockerPut, "locker-put", put);
}
