// Make change (9/90): one coin broken into ten of the next lower denomination. The request comes
// keyed with the coin being broken, presents its number and proposes this server's numbers for
// the ten new serial numbers S to S+9. The server checks and changes its table in one step and
// saves it before the answer leaves, so a 241 always means the old coin is gone and the ten new
// ones are known here. The layout is read from the wire table, never from the client's builder.
#include "coin_records.h"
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

}  // namespace

void register_change_commands(CommandRegistry* r) {
  r->add(kovra::group::kChange, kovra::cmd::kMakeChange, "make-change", make_change);
}
