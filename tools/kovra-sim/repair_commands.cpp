// Tickets and repair: get-ticket (2/40) and FIX2 (2/61) make a coin whole again on the servers
// that lost it, on the word of at least 13 others; GetEncryptTicket (4/44) and FixEncrypted (4/45)
// give one server a coin's number back in two halves held by two different helpers. Tickets are
// booked in the issuing server's book (`TicketBooks`) and redeemed at another server, which looks
// into that book. FIX2 and FixEncrypted change numbers and save them before their answer is framed;
// a change that cannot be saved is undone, its tickets are given back, and the answer is 252. The
// layouts are read here from the wire tables, never from the client's builder or parser.
#include <openssl/crypto.h>

#include <cstring>
#include <set>

#include "base/server_array.h"
#include "coin_records.h"
#include "command_registry.h"
#include "net/kovra_protocol.h"
#include "sim_cipher.h"

namespace {

namespace st = kovra::status;

// Get-ticket and FIX2 records: coin, the number presented to this server.
constexpr size_t kTicketRecord = kCoinBytes + kNumberBytes;
constexpr size_t kVoucherBytes = 4;
// FIX2 trailer: one voucher per server slot, server 0 first, 0 for none.
constexpr size_t kFixTrailer = size_t(kSimServers) * kVoucherBytes;

// GetEncryptTicket payload: broken server (1), coin (5), half of its number there (8).
constexpr size_t kEncTicketPayload = 14;
// FixEncrypted payload: coin (5), ticket count (1), then two entries of helper (1), split (1),
// zero (1) and the 16 ticket bytes, the first at 6 and the second at 25.
constexpr size_t kFixEncPayload = 44;
constexpr size_t kFixEncCount = 5;
constexpr size_t kFixEncEntry[2] = {6, 25};
constexpr size_t kEntryHelper = 0, kEntrySplit = 1, kEntryZero = 2, kEntryTicket = 3;
constexpr uint8_t kFixEncTickets = 2;

bool books_present(const CommandContext& ctx, CommandReply* reply) {
  if (ctx.tickets) return true;
  reply->status = kStInternalError;
  return false;
}

// The server vouches for every coin whose presented number is its own, with one voucher covering
// them all: 241 and the voucher, 242 and none (nothing booked), or 243 with the bit field followed
// by the voucher.
void get_ticket(const CommandContext& ctx, CommandReply* reply) {
  size_t n = 0;
  if (!accept_records(ctx, true, kTicketRecord, 0, &n, reply) || !books_present(ctx, reply)) return;
  std::vector<bool> pass(n);
  std::vector<SimCoinId> covered;
  Secret own;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* rec = ctx.payload + i * kTicketRecord;
    pass[i] = ctx.table->lookup(ctx.server, coin_at(rec), &own) && same_number(own, rec + kCoinBytes);
    if (pass[i]) covered.push_back(coin_at(rec));
  }
  answer_verdict(pass, reply);
  if (covered.empty()) return;
  uint8_t voucher[kVoucherBytes];
  put_be32(voucher, ctx.tickets->issue_voucher(ctx.server, covered));
  reply->body.insert(reply->body.end(), voucher, voucher + kVoucherBytes);
}

// Sets this server's number of each coin that 13 or more other servers' vouchers vouch for
// (creating a coin the server forgot) and answers per coin like a detect. A coin listed twice is
// refused with 198: which of its two numbers it should hold would be a guess. An all-zero number
// is refused for its coin, as POWN refuses one, and uses up no voucher.
void fix2(const CommandContext& ctx, CommandReply* reply) {
  size_t n = 0;
  if (!accept_records(ctx, false, kTicketRecord, kFixTrailer, &n, reply) || !books_present(ctx, reply)) return;
  std::set<SimCoinId> seen;
  std::vector<size_t> candidates;  // records with a number worth installing
  std::vector<SimCoinId> coins;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* rec = ctx.payload + i * kTicketRecord;
    if (!seen.insert(coin_at(rec)).second) {
      reply->status = kStInvalidParameter;
      return;
    }
    if (all_zero(rec + kCoinBytes, kNumberBytes)) continue;
    candidates.push_back(i);
    coins.push_back(coin_at(rec));
  }
  uint32_t slots[kSimServers];
  const uint8_t* trailer = ctx.payload + n * kTicketRecord;
  for (int s = 0; s < kSimServers; ++s) slots[s] = be32(trailer + size_t(s) * kVoucherBytes);
  FixClaim claim = ctx.tickets->redeem_vouchers(ctx.server, slots, coins);
  std::vector<bool> fixed(n);
  ResultCode rc = ctx.table->modify(ctx.server, [&](CoinEdit& edit) {
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (!claim.vouched[c]) continue;
      const uint8_t* rec = ctx.payload + candidates[c] * kTicketRecord;
      fixed[candidates[c]] = edit.install(coins[c], Secret(rec + kCoinBytes, kNumberBytes));
      // The coin's owners proved it elsewhere and gave it a number here: a locker of this server
      // that held it holds it no more.
      if (fixed[candidates[c]]) edit.locker_release(coins[c]);
    }
  });
  if (rc != RC_OK) {
    ctx.tickets->restore_vouchers(ctx.server, claim);
    reply->status = kStInternalError;  // nothing changed: the edit was undone
    return;
  }
  answer_verdict(fixed, reply);
}

// The old fix (2/80) was replaced by FIX2: a server answers it "Invalid command" whatever it
// carries, which is what clients probing for it expect.
constexpr uint8_t kOldFix = 80;
void old_fix(const CommandContext&, CommandReply* reply) { reply->status = kStInvalidCommand; }

// A helper books one half of a coin's new number for a broken server and hands out a 16-byte
// ticket for it. The split (0 for bytes 0-7, 1 for bytes 8-15) travels in request header byte 1,
// the split id, since the payload has no room for it. Only for a coin this helper knows, and a
// broken server other than itself.
void get_encrypt_ticket(const CommandContext& ctx, CommandReply* reply) {
  if (!keyed(ctx)) {
    reply->status = kStInvalidEncType;
    return;
  }
  if (ctx.payload_length != kEncTicketPayload) {
    reply->status = kStInvalidParameter;
    return;
  }
  if (!books_present(ctx, reply)) return;
  uint8_t split = ctx.request->split_id;
  int broken = ctx.payload[0];
  SimCoinId coin = coin_at(ctx.payload + 1);
  if (split > 1) {
    reply->status = st::kInvalidSplitId;
    return;
  }
  if (broken >= kSimServers || broken == ctx.server) {
    reply->status = st::kInvalidKovraId;
    return;
  }
  if (!ctx.table->contains(ctx.server, coin)) {
    reply->status = st::kCoinNotFound;
    return;
  }
  EncryptTicket ticket =
      ctx.tickets->issue_repair_ticket(ctx.server, broken, coin, split, ctx.payload + 1 + kCoinBytes);
  reply->status = st::kSuccess;
  reply->body.assign(ticket.begin(), ticket.end());
}

// The broken server takes its number for a coin back from two tickets of two different helpers,
// the first for bytes 0-7 and the second for bytes 8-15. A request that cannot be judged ticket by
// ticket is refused (198, or 2 for splits other than 0 then 1); otherwise the answer is 250 with
// one accept byte per ticket, and only 01 01 changes anything: the number is set (the coin created
// if this server forgot it), saved, and both tickets used up.
void fix_encrypted(const CommandContext& ctx, CommandReply* reply) {
  if (keyed(ctx)) {
    reply->status = kStInvalidEncType;
    return;
  }
  const uint8_t* p = ctx.payload;
  if (ctx.payload_length != kFixEncPayload || p[kFixEncCount] != kFixEncTickets) {
    reply->status = kStInvalidParameter;
    return;
  }
  if (!books_present(ctx, reply)) return;
  SimCoinId coin = coin_at(p);
  int helpers[2];
  EncryptTicket tickets[2];
  for (int k = 0; k < 2; ++k) {
    const uint8_t* e = p + kFixEncEntry[k];
    helpers[k] = e[kEntryHelper];
    std::memcpy(tickets[k].data(), e + kEntryTicket, tickets[k].size());
    if (e[kEntryZero] != 0 || helpers[k] >= kSimServers) {
      reply->status = kStInvalidParameter;
      return;
    }
  }
  // Both halves from one helper would mean one server saw the whole number.
  if (helpers[0] == helpers[1]) {
    reply->status = kStInvalidParameter;
    return;
  }
  if (p[kFixEncEntry[0] + kEntrySplit] != 0 || p[kFixEncEntry[1] + kEntrySplit] != 1) {
    reply->status = st::kInvalidSplitId;
    return;
  }
  RepairClaim claim = ctx.tickets->redeem_repair_tickets(ctx.server, coin, helpers, tickets);
  uint8_t accepted[2] = {uint8_t(claim.verdict[0] == RepairTicketVerdict::kAccepted),
                         uint8_t(claim.verdict[1] == RepairTicketVerdict::kAccepted)};
  if (claim.accepted() && all_zero(claim.number.data(), kNumberBytes)) {
    // A number anyone could guess is refused as POWN refuses one; the tickets stay unused.
    ctx.tickets->restore_repair_tickets(helpers, tickets);
    accepted[0] = accepted[1] = 0;
  } else if (claim.accepted()) {
    ResultCode rc = ctx.table->modify(ctx.server, [&](CoinEdit& edit) { edit.install(coin, claim.number); });
    if (rc != RC_OK) {
      ctx.tickets->restore_repair_tickets(helpers, tickets);
      reply->status = kStInternalError;
      return;
    }
  }
  reply->status = st::kSuccess;
  reply->body.assign(accepted, accepted + 2);
}

}  // namespace

void register_repair_commands(CommandRegistry* r) {
  r->add(kovra::group::kHeal, kovra::cmd::kGetTicket, "get-ticket", get_ticket);
  r->add(kovra::group::kHeal, kovra::cmd::kFix2, "fix2", fix2);
  r->add(kovra::group::kHeal, kOldFix, "old-fix", old_fix);
  r->add(kovra::group::kKeyRepair, kovra::cmd::kGetEncryptTicket, "get-encrypt-ticket", get_encrypt_ticket);
  r->add(kovra::group::kKeyRepair, kovra::cmd::kFixEncrypted, "fix-encrypted", fix_encrypted);
}
