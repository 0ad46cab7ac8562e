// Conversion of legacy coins (group 10), the server side, read from the wire tables: 176
// ConvertAuthenticate credits genuine legacy coins to a transaction (spending them) or, without
// coins, tells the transaction's credit; 178 ConvertGetSNs names serial numbers free on every
// server; 177 ConvertPickup mints notes from the credit into the coin table; 175 ShardSwitchNoSum
// spends listed legacy sources once and mints notes whose numbers it derives from the session
// value (session 0 only counts, changing nothing). Each server keeps its
// own transactions, keyed by the identifier the client drew for it, so servers that missed a
// request disagree the way real ones would. Every change is saved before the answer is framed.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "coin_records.h"
#include "command_registry.h"
#include "net/kovra_protocol.h"
#include "sim_cipher.h"

namespace {

namespace st = kovra::status;

// 176: identifier, coin count (2), 16 zero bytes, generation (1), then per coin group byte (1),
// serial (4) and this server's number (16).
constexpr size_t kAuthHead = 35;
constexpr size_t kAuthCountAt = 16;
constexpr size_t kAuthGenerationAt = 34;
constexpr size_t kAuthRecord = 21;
// 177: identifier, then per target denomination (1), serial (4) and its number here (16).
constexpr size_t kPickupRecord = 21;
// 178: identifier, blocks wanted per code (7), start hints per code (7 x 4), 4 zero bytes.
constexpr size_t kGetSnsBody = 55;
constexpr size_t kGetSnsBlocksAt = 16;
constexpr size_t kGetSnsHintsAt = 23;
constexpr int kCodes = 7;
constexpr size_t kMaxRecords = 1411;
// Answers of 176 and 177: 10 zero bytes, the credit left (8), then the bitmap.
constexpr size_t kCreditAt = 10;
constexpr size_t kCreditHead = 18;
constexpr size_t kSerialDataAt = 8;
constexpr uint8_t kTypeRangeFree = 0;
constexpr uint8_t kTypeList = 1;
constexpr uint8_t kTypeNone = 2;
constexpr uint64_t kUnitsPerZorbit = 100000000ULL;

TransactionId txn_at(const uint8_t* p) {
  TransactionId id;
  std::memcpy(id.data(), p, id.size());
  return id;
}

void credit_answer(uint64_t credit, const std::vector<bool>& bits, CommandReply* reply) {
  reply->status = st::kSuccess;
  reply->body.assign(kCreditHead + (bits.size() + 7) / 8, 0);
  for (int i = 0; i < 8; ++i) reply->body[kCreditAt + size_t(i)] = uint8_t(credit >> (56 - 8 * i));
  for (size_t k = 0; k < bits.size(); ++k)
    if (bits[k]) reply->body[kCreditHead + k / 8] |= uint8_t(1u << (k % 8));
}

bool served(const CommandContext& ctx, CommandReply* reply) {
  if (ctx.legacy) return true;
  reply->status = kStNotImplemented;
  return false;
}

// Credits each genuine coin presented with its number and group byte to the transaction, once:
// the coin is spent. A coin this transaction took already answers credited again; one another
// transaction took does not. Without coins: the transaction's credit, or 93 when it is unknown.
void authenticate(const CommandContext& ctx, CommandReply* reply) {
  if (!served(ctx, reply)) return;
  const uint8_t* p = ctx.payload;
  const size_t n = ctx.payload_length;
  if (n < kAuthHead) {
    reply->status = kStInvalidParameter;
    return;
  }
  const size_t count = be16(p + kAuthCountAt);
  const uint8_t generation = p[kAuthGenerationAt];
  if (count > kMaxRecords || n != kAuthHead + count * kAuthRecord ||
      (count > 0 && generation != kSimLegacyGen1 && generation != kSimLegacyGen2)) {
    reply->status = kStInvalidParameter;
    return;
  }
  const TransactionId id = txn_at(p);
  if (count == 0) {
    ctx.legacy->read(ctx.server, [&](const ServerLegacy& s) {
      auto it = s.transactions.find(id);
      if (it == s.transactions.end()) {
        reply->status = st::kUnknownTransaction;
      } else {
        credit_answer(it->second.credit_units, {}, reply);
      }
    });
    return;
  }
  std::vector<bool> bits(count, false);
  uint64_t credit = 0;
  ResultCode rc = ctx.legacy->modify(ctx.server, [&](ServerLegacy& s) {
    bool changed = s.transactions.count(id) == 0;
    SimTransaction& t = s.transactions[id];
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* rec = p + kAuthHead + k * kAuthRecord;
      const LegacyCoinId coin{generation, be32(rec + 1)};
      auto it = s.coins.find(coin);
      if (it == s.coins.end() || rec[0] != sim_legacy_group(coin) || !same_number(it->second.number, rec + 5))
        continue;
      if (t.credited.count(coin)) {
        bits[k] = true;  // taken by this transaction already: no second credit
      } else if (!it->second.spent) {
        it->second.spent = true;
        t.credited.insert(coin);
        t.credit_units += sim_legacy_units(coin);
        bits[k] = true;
        changed = true;
      }
    }
    credit = t.credit_units;
    return changed;
  });
  if (rc != RC_OK) {
    reply->status = kStInternalError;  // nothing changed: the server was reloaded as saved
    return;
  }
  credit_answer(credit, bits, reply);
}

// Mints the targets in order while the credit covers them; a target this transaction minted
// already answers minted again without a second debit. 92 when the credit covers none, 93 for an
// unknown transaction.
void pickup(const CommandContext& ctx, CommandReply* reply) {
  if (!served(ctx, reply)) return;
  const uint8_t* p = ctx.payload;
  const size_t n = ctx.payload_length;
  if (n < kSimTransactionIdBytes + kPickupRecord || (n - kSimTransactionIdBytes) % kPickupRecord != 0 ||
      (n - kSimTransactionIdBytes) / kPickupRecord > kMaxRecords) {
    reply->status = kStInvalidParameter;
    return;
  }
  const size_t count = (n - kSimTransactionIdBytes) / kPickupRecord;
  const TransactionId id = txn_at(p);
  std::vector<bool> bits(count, false);
  std::vector<SimCoinId> fresh;
  uint64_t credit = 0;
  bool known = true, short_of_credit = false, save_failed = false;
  ResultCode rc = ctx.legacy->modify(ctx.server, [&](ServerLegacy& s) {
    auto it = s.transactions.find(id);
    if (it == s.transactions.end()) {
      known = false;
      return false;
    }
    SimTransaction& t = it->second;
    uint64_t left = t.credit_units;
    std::vector<const uint8_t*> numbers;
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* rec = p + kSimTransactionIdBytes + k * kPickupRecord;
      const SimCoinId note = coin_at(rec);
      Secret own;
      if (t.minted.count(note)) {
        bits[k] = ctx.table->lookup(ctx.server, note, &own) && same_number(own, rec + 5);
        continue;
      }
      if (short_of_credit || note.denomination < 0 || note.denomination >= kCodes || note.serial == 0 ||
          all_zero(rec + 5, kNumberBytes) || ctx.table->contains(ctx.server, note))
        continue;
      bool again = false;
      for (const SimCoinId& f : fresh) again = again || f == note;
      if (again) continue;
      uint64_t value = kUnitsPerZorbit;
      for (int d = 0; d < note.denomination; ++d) value *= 10;
      if (value > left) {
        short_of_credit = true;  // in order: nothing after the first target the credit misses
        continue;
      }
      left -= value;
      fresh.push_back(note);
      numbers.push_back(rec + 5);
      bits[k] = true;
    }
    if (!fresh.empty()) {
      ResultCode minted = ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
        for (size_t f = 0; f < fresh.size(); ++f) edit.install(fresh[f], Secret(numbers[f], kNumberBytes));
      });
      if (minted != RC_OK) {
        save_failed = true;
        return false;
      }
      t.credit_units = left;
      t.minted.insert(fresh.begin(), fresh.end());
    }
    credit = t.credit_units;
    return !fresh.empty();
  });
  if (rc != RC_OK && !fresh.empty()) {
    // The debit could not be saved: the notes it paid for are taken back.
    ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
      for (const SimCoinId& f : fresh) edit.remove(f);
    });
  }
  if (rc != RC_OK || save_failed) {
    reply->status = kStInternalError;
    return;
  }
  if (!known) {
    reply->status = st::kUnknownTransaction;
    return;
  }
  bool any = false;
  for (bool b : bits) any = any || b;
  if (!any && short_of_credit) {
    reply->status = st::kInsufficientDue;
    return;
  }
  credit_answer(credit, bits, reply);
}

// Per code wanted: type 0 when its hinted range is free here, else type 1 with the blocks from the
// serial counter (past every serial any server holds, so free on all of them; the codes take
// consecutive stretches, so every honest server names the same numbers), or type 2 when the
// counter cannot give that many. Codes not wanted: type 1 with no blocks.
void get_serials(const CommandContext& ctx, CommandReply* reply) {
  if (!served(ctx, reply)) return;
  if (ctx.payload_length != kGetSnsBody) {
    reply->status = kStInvalidParameter;
    return;
  }
  const uint8_t* p = ctx.payload;
  bool known = false;
  ctx.legacy->read(ctx.server, [&](const ServerLegacy& s) { known = s.transactions.count(txn_at(p)) > 0; });
  if (!known) {
    reply->status = st::kUnknownTransaction;
    return;
  }
  reply->status = st::kSuccess;
  reply->body.assign(kSerialDataAt, 0);
  uint64_t next = ctx.table->next_serial();
  for (int c = 0; c < kCodes; ++c) {
    const uint64_t wanted = uint64_t(p[kGetSnsBlocksAt + size_t(c)]) * 4;
    const uint32_t hint = be32(p + kGetSnsHintsAt + 4 * size_t(c));
    reply->body[size_t(c)] = kTypeList;
    if (wanted == 0) continue;
    if (hint != 0 && uint64_t(hint) + wanted - 1 <= 0xFFFFFFFFull) {
      bool free = true;
      for (uint64_t s = hint; s < hint + wanted && free; ++s)
        free = !ctx.table->contains(ctx.server, {int8_t(c), uint32_t(s)});
      if (free) {
        reply->body[size_t(c)] = kTypeRangeFree;
        continue;
      }
    }
    if (next == 0 || next + wanted - 1 > 0xFFFFFFFFull) {
      reply->body[size_t(c)] = kTypeNone;
      reply->body.insert(reply->body.end(), 8, 0);
      continue;
    }
    for (uint64_t s = next; s < next + wanted; ++s) {
      uint8_t be[4];
      put_be32(be, uint32_t(s));
      reply->body.insert(reply->body.end(), be, be + 4);
    }
    next += wanted;
  }
}

// 175: session id (4), shard (1), zero (1), source count L (2), L x (group, serial, number), this
// server's session value (16), note count N (2), N x (denomination, serial).
constexpr size_t kSwitchHead = 8;
constexpr size_t kSwitchSource = 21;
constexpr size_t kSwitchNote = 5;

// A note's number here: MD5 of its denomination, its serial (big-endian) and bytes 5 to 15 of the
// session value.
bool switch_number(const uint8_t* session, const SimCoinId& note, uint8_t out[kNumberBytes]) {
  uint8_t in[16];
  in[0] = uint8_t(note.denomination);
  put_be32(in + 1, note.serial);
  std::memcpy(in + 5, session + 5, 11);
  return sim_md5(in, sizeof in, out) == RC_OK;
}

// Spends the genuine sources (each once: a source this session spent already still counts) and
// mints the notes in order while their value stays within the sources'; the session value keys
// the session, so a repeat answers the notes it minted as minted. Session id 0 answers the count
// it would mint and changes nothing. Answer: notes minted (2 bytes), then a bitmap of the sources
// taken.
void shard_switch(const CommandContext& ctx, CommandReply* reply) {
  if (!served(ctx, reply)) return;
  const uint8_t* p = ctx.payload;
  const size_t n = ctx.payload_length;
  if (n < kSwitchHead) {
    reply->status = kStInvalidParameter;
    return;
  }
  const bool dry = be32(p) == 0;
  const uint8_t shard = p[4];
  const size_t sources = be16(p + 6);
  const size_t notes_at = kSwitchHead + sources * kSwitchSource + 16;
  if ((shard != kSimLegacyGen1 && shard != kSimLegacyGen2) || sources == 0 || sources > kMaxRecords ||
      n < notes_at + 2) {
    reply->status = kStInvalidParameter;
    return;
  }
  const size_t notes = be16(p + notes_at);
  if (notes == 0 || n != notes_at + 2 + notes * kSwitchNote) {
    reply->status = kStInvalidParameter;
    return;
  }
  const uint8_t* session = p + kSwitchHead + sources * kSwitchSource;
  const TransactionId id = txn_at(session);
  std::vector<bool> taken(sources, false);
  std::vector<SimCoinId> fresh;
  std::vector<Secret> numbers;
  size_t minted = 0;
  bool save_failed = false;
  ResultCode rc = ctx.legacy->modify(ctx.server, [&](ServerLegacy& s) {
    auto existing = s.transactions.find(id);
    const SimTransaction* prior = existing == s.transactions.end() ? nullptr : &existing->second;
    auto took = [&](const LegacyCoinId& c) { return prior && prior->credited.count(c) > 0; };
    auto had = [&](const SimCoinId& c) { return prior && prior->minted.count(c) > 0; };
    uint64_t value = 0;
    std::vector<LegacyCoinId> spend;
    for (size_t k = 0; k < sources; ++k) {
      const uint8_t* rec = p + kSwitchHead + k * kSwitchSource;
      const LegacyCoinId coin{shard, be32(rec + 1)};
      auto it = s.coins.find(coin);
      if (it == s.coins.end() || rec[0] != sim_legacy_group(coin) || !same_number(it->second.number, rec + 5))
        continue;
      if (!took(coin) && it->second.spent) continue;  // another session took it
      taken[k] = true;
      value += sim_legacy_units(coin);
      if (!took(coin)) spend.push_back(coin);
    }
    // Notes already minted by this session are paid for first, then new ones in order.
    uint64_t left = value;
    for (size_t k = 0; k < notes; ++k) {
      const SimCoinId note = coin_at(p + notes_at + 2 + k * kSwitchNote);
      uint64_t worth = kUnitsPerZorbit;
      for (int d = 0; d < note.denomination; ++d) worth *= 10;
      if (note.denomination < 0 || note.denomination >= kCodes || note.serial == 0 || worth > left) break;
      if (!had(note)) {
        if (ctx.table->contains(ctx.server, note)) break;
        uint8_t number[kNumberBytes];
        if (!switch_number(session, note, number)) break;
        fresh.push_back(note);
        numbers.emplace_back(number, kNumberBytes);
        OPENSSL_cleanse(number, sizeof number);
      }
      left -= worth;
      ++minted;
    }
    if (dry || (fresh.empty() && spend.empty())) return false;
    if (!fresh.empty()) {
      ResultCode r = ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
        for (size_t f = 0; f < fresh.size(); ++f) edit.install(fresh[f], Secret(numbers[f].data(), kNumberBytes));
      });
      if (r != RC_OK) {
        save_failed = true;
        return false;
      }
    }
    SimTransaction& kept = s.transactions[id];
    for (const LegacyCoinId& c : spend) {
      s.coins[c].spent = true;
      kept.credited.insert(c);
    }
    kept.minted.insert(fresh.begin(), fresh.end());
    return true;
  });
  if (rc != RC_OK && !fresh.empty() && !save_failed) {
    ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
      for (const SimCoinId& f : fresh) edit.remove(f);
    });
  }
  if (rc != RC_OK || save_failed) {
    reply->status = kStInternalError;
    return;
  }
  reply->status = st::kSuccess;
  reply->body.assign(2 + (sources + 7) / 8, 0);
  reply->body[0] = uint8_t(minted >> 8);
  reply->body[1] = uint8_t(minted);
  for (size_t k = 0; k < sources; ++k)
    if (taken[k]) reply->body[2 + k / 8] |= uint8_t(1u << (k % 8));
}

}  // namespace

void register_convert_commands(CommandRegistry* r) {
  r->add(kovra::group::kConvert, kovra::cmd::kShardSwitchNoSum, "shard-switch", shard_switch);
  r->add(kovra::group::kConvert, kovra::cmd::kConvertAuthenticate, "convert-authenticate", authenticate);
  r->add(kovra::group::kConvert, kovra::cmd::kConvertPickup, "convert-pickup", pickup);
  r->add(kovra::group::kConvert, kovra::cmd::kConvertGetSNs, "convert-get-sns", get_serials);
}
