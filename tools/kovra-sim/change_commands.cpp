// Group 9: make change (9/90), serial numbers (9/91) and join (9/93). Make change breaks one coin
// into ten of the next lower denomination: the request comes keyed with the coin being broken,
// presents its number and proposes this server's numbers for the ten new serial numbers S to
// S+9. Get serial numbers names serial numbers of a denomination free here, taken from the
// counter every server shares, so honest servers name the same ones. Join forgets source coins
// whose values add up to one coin of the target denomination and creates that coin under its
// proposed number. Each server checks and changes its table in one step and saves it before the
// answer leaves, so a success always means the change is on disk. The layouts are read from the
// wire tables, never from the client's builder.
#include <set>

#include "coin_records.h"
#include "coins/coin.h"
#include "command_registry.h"
#include "net/kovra_protocol.h"
#include "sim_cipher.h"

namespace {

namespace st = kovra::status;

constexpr int kNewCoins = 10;
// Broken coin, its number, the starting serial, ten proposed numbers.
constexpr size_t kStartOffset = kCoinBytes + kNumberBytes;
constexpr size_t kProposedOffset = kStartOffset + 4;
constexpr size_t kMakeChangeBody = kProposedOffset + kNewCoins * kNumberBytes;  // 185
// The smallest denomination that can still be broken: its change is the smallest coin.
constexpr int kLowestBreakable = -7;

void make_change(const CommandContext& ctx, CommandReply* reply) {
  if (ctx.request->enc_type != kEncCoinKey) {
    reply->status = kStInvalidEncType;
    return;
  }
  if (ctx.payload_length != kMakeChangeBody) {
    reply->status = kStInvalidParameter;
    return;
  }
  const uint8_t* p = ctx.payload;
  const SimCoinId broken = coin_at(p);
  const uint32_t start = be32(p + kStartOffset);
  // The key is the coin being broken; a request keyed with another coin proves nothing about it.
  const bool keyed_by_broken =
      ctx.request->key_a_denomination == broken.denomination && ctx.request->key_a_serial == broken.serial;
  if (!keyed_by_broken || broken.denomination < kLowestBreakable || start == 0 ||
      start > UINT32_MAX - (kNewCoins - 1)) {
    reply->status = kStInvalidParameter;
    return;
  }
  for (int k = 0; k < kNewCoins; ++k) {
    if (all_zero(p + kProposedOffset + k * kNumberBytes, kNumberBytes)) {
      reply->status = kStInvalidParameter;  // an all-zero number would hand the coin to anyone
      return;
    }
  }
  const int8_t lower = static_cast<int8_t>(broken.denomination - 1);
  uint8_t status = st::kAllFail;
  ResultCode rc = ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
    const Secret* own = edit.find(broken);
    if (!own || !same_number(*own, p + kCoinBytes)) return;
    for (int k = 0; k < kNewCoins; ++k) {
      if (edit.find({lower, start + uint32_t(k)})) {
        status = st::kSnConflict;
        return;
      }
    }
    for (int k = 0; k < kNewCoins; ++k) {
      Secret an(p + kProposedOffset + k * kNumberBytes, kNumberBytes);
      edit.install({lower, start + uint32_t(k)}, an);
    }
    edit.remove(broken);
    status = st::kAllPass;
  });
  if (rc != RC_OK) {
    reply->status = kStInternalError;  // nothing changed: the edit was undone
    return;
  }
  reply->status = status;
}

// At most this many serial numbers in one answer: enough for a client to skip a few taken
// meanwhile, small enough that every answer is one short body.
constexpr uint32_t kSerialsPerAnswer = 16;

// 9/91: the denomination (1 byte). 250 with a 16-bit count and the serial numbers (4 bytes each),
// from the shared counter: past every serial any server holds, so free here and on every honest
// server. Carries no number, so served in clear and keyed alike.
void get_serials(const CommandContext& ctx, CommandReply* reply) {
  if (ctx.payload_length != 1) {
    reply->status = kStInvalidParameter;
    return;
  }
  const int8_t denomination = static_cast<int8_t>(ctx.payload[0]);
  Coin probe;
  probe.denomination = denomination;
  if (coin_units(probe) == 0) {
    reply->status = kStInvalidParameter;
    return;
  }
  const uint32_t next = ctx.table->next_serial();
  std::vector<uint32_t> free;
  for (uint64_t s = next; next != 0 && s <= 0xFFFFFFFFull && free.size() < kSerialsPerAnswer; ++s)
    if (!ctx.table->contains(ctx.server, {denomination, uint32_t(s)})) free.push_back(uint32_t(s));
  reply->status = kStSuccess;
  reply->body.assign(2 + 4 * free.size(), 0);
  reply->body[0] = uint8_t(free.size() >> 8);
  reply->body[1] = uint8_t(free.size());
  for (size_t k = 0; k < free.size(); ++k) put_be32(reply->body.data() + 2 + 4 * k, free[k]);
}

// Join: the target (denomination, serial, proposed number), then source records of coin and
// presented number.
constexpr size_t kJoinHead = kCoinBytes + kNumberBytes;      // 21
constexpr size_t kJoinRecord = kCoinBytes + kNumberBytes;    // 21

// 9/93, keyed (it carries numbers). 250: every source's number matched, the values add up to the
// target's, the target serial was free here; the sources are forgotten and the target created,
// saved before the answer. 242: a source unknown or its number wrong; 215: the target serial is
// taken; 198: a malformed body, a source listed twice, values that do not add up, a target
// denomination out of range or an all-zero proposed number. Every refusal changes nothing.
void join(const CommandContext& ctx, CommandReply* reply) {
  if (!keyed(ctx)) {
    reply->status = kStInvalidEncType;
    return;
  }
  if (ctx.payload_length < kJoinHead + kJoinRecord || (ctx.payload_length - kJoinHead) % kJoinRecord != 0) {
    reply->status = kStInvalidParameter;
    return;
  }
  const uint8_t* p = ctx.payload;
  const SimCoinId target = coin_at(p);
  const size_t n = (ctx.payload_length - kJoinHead) / kJoinRecord;
  Coin probe;
  probe.denomination = target.denomination;
  const uint64_t target_units = coin_units(probe);
  uint64_t source_units = 0;
  std::set<SimCoinId> seen;
  bool sound = target_units != 0 && target.serial != 0 && !all_zero(p + kCoinBytes, kNumberBytes);
  for (size_t k = 0; k < n && sound; ++k) {
    const SimCoinId source = coin_at(p + kJoinHead + k * kJoinRecord);
    probe.denomination = source.denomination;
    const uint64_t u = coin_units(probe);
    sound = u != 0 && seen.insert(source).second && !(source == target);
    source_units += u;
  }
  if (!sound || source_units != target_units) {
    reply->status = kStInvalidParameter;
    return;
  }
  uint8_t status = st::kAllFail;
  ResultCode rc = ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
    for (size_t k = 0; k < n; ++k) {
      const uint8_t* r = p + kJoinHead + k * kJoinRecord;
      const Secret* own = edit.find(coin_at(r));
      if (!own || !same_number(*own, r + kCoinBytes)) return;
    }
    if (edit.find(target)) {
      status = st::kSnConflict;
      return;
    }
    for (size_t k = 0; k < n; ++k) edit.remove(coin_at(p + kJoinHead + k * kJoinRecord));
    edit.install(target, Secret(p + kCoinBytes, kNumberBytes));
    status = kStSuccess;
  });
  if (rc != RC_OK) {
    reply->status = kStInternalError;  // nothing changed: the edit was undone
    return;
  }
  reply->status = status;
}

}  // namespace

void register_change_commands(CommandRegistry* r) {
  r->add(kovra::group::kChange, kovra::cmd::kMakeChange, "make-change", make_change);
  r->add(kovra::group::kChange, kovra::cmd::kGetSNs, "get-sns", get_serials);
  r->add(kovra::group::kChange, kovra::cmd::kJoin, "join", join);
}
