/*
 * Hands out pre-funded lockers of the mail pool and reports on it. Every path first asks
 * locker_funding_effective, which only the test seam turns on. While it is off, sends get no
 * lockers, take_exact finds nothing and can_send always passes. With funding on, a send takes
 * exact-amount lockers from the pool through locker_pool_take_exact, which funds one through
 * locker_funding when the pool has none. locker_pool_acquire_for_send returns every key it has
 * taken when a later one fails. locker_pool_init moves reserved rows to limbo at start-up, sparing
 * those still needed, and refills the pool when it runs low.
 */
#include "mail/locker_pool.h"

#include <set>

#include "base/amount.h"
#include "base/test_seams.h"
#include "coins/wallet.h"
#include "coins/wallet_scan.h"
#include "mail/locker_funding.h"
#include "mail/pelko_locker_pool.h"
#include "mail/pelko_locker_pool_sweep.h"
#include "mail/pelko_tells.h"
#include "mail/tell_context.h"
#include "runtime/config.h"
#include "runtime/log.h"

bool locker_funding_effective() { return test_seam_on("FORCE_LOCKER_FUNDING"); }

ResultCode locker_pool_take_exact(const std::string& wallet, int pool_type, uint64_t units, std::string* key,
                                  WalletLockMode mode, bool* funded_now) {
  if (funded_now) *funded_now = false;
  if (!locker_funding_effective() || units == 0) return RC_NOT_FOUND;
  std::vector<std::string> keys;
  // Asks the pool for one row of exactly `units`. A larger locker is never taken as a substitute.
  ResultCode rc = locker_pool_acquire_exact(pool_type, units, 1, &keys);
  if (rc == RC_OK && !keys.empty()) {
    *key = keys[0];
    return RC_OK;
  }
  // Errors other than "none pooled" are passed up without funding a locker.
  if (rc != RC_OK && rc != RC_NOT_FOUND) return rc;
  // None pooled: fund one now, reserved at once (a batch of one).
  LockerFundResult funded;
  // A locker funded here goes straight to reserved, so another caller cannot take it from the pool
  // first.
  rc = locker_pool_fund(wallet, 1, units, pool_type, PELKO_POOL_RESERVED, &funded, mode);
  if (rc == RC_BUSY) return rc;
  if (rc != RC_OK || funded.keys.empty()) return RC_NOT_FOUND;
  *key = funded.keys[0];
  if (funded_now) *funded_now = true;
  return RC_OK;
}

ResultCode locker_pool_acquire_for_send(const std::string& wallet, const std::vector<uint64_t>& fees, uint64_t inbox_fee,
                                        SendLockerSet* out) {
  *out = SendLockerSet{};
  // One slot per server, in fee order. Slots whose fee is 0 stay empty, so callers can index by
  // server.
  out->storage_keys.assign(fees.size(), "");
  const bool effective = locker_funding_effective();
  if (!effective) {
    log_info(CAT_CMD, "pelko_pool_acquire_for_send: locker funding PAUSED (all-zero lockers, server_count=%zu)",
             fees.size());
    return RC_OK;
  }
  bool pays = inbox_fee > 0;
  for (uint64_t f : fees) pays = pays || f > 0;
  if (pays && wallet_is_mail(wallet)) {
    out->error_code = "MAIL_WALLET_NOT_ALLOWED";
    out->message = "The Mail wallet contains the mailbox identity key only. Add Zorbits to the Default wallet before "
                   "sending mail.";
    return RC_INVALID_PARAM;
  }
  // Returns every key taken so far to the pool and clears the slots. On failure, the caller is
  // left holding no lockers.
  auto give_back = [&] {
    for (const std::string& k : out->storage_keys)
      if (!k.empty()) locker_pool_return(k);
    out->storage_keys.assign(fees.size(), "");
  };
  auto failed = [&](ResultCode rc, const std::string& code, const std::string& message) {
    give_back();
    out->error_code = code;
    out->message = message;
    return rc;
  };
  for (size_t i = 0; i < fees.size(); ++i) {
    if (fees[i] == 0) continue;
    std::string key;
    bool funded = false;
    ResultCode rc = locker_pool_take_exact(wallet, PELKO_POOL_UPLOAD, fees[i], &key, WALLET_LOCK_WAIT, &funded);
    if (rc == RC_BUSY)
      return failed(rc, "LOCKER_POOL_BUSY", "The local mail funding database is busy. Try sending again in a moment.");
    if (rc != RC_OK)
      return failed(rc, "INSUFFICIENT_UPLOAD_LOCKER_FUNDS",
                    "You do not have enough Zorbits in your Default wallet to fund an upload locker at " +
                        format_units(fees[i]) + " ZB. Add funds, then try again.");
    out->storage_keys[i] = key;
    out->funded_now = out->funded_now || funded;
  }
  if (inbox_fee > 0) {
    std::string key;
    bool funded = false;
    ResultCode rc = locker_pool_take_exact(wallet, PELKO_POOL_INBOX_FEE, inbox_fee, &key, WALLET_LOCK_WAIT, &funded);
    if (rc == RC_BUSY)
      return failed(rc, "LOCKER_POOL_BUSY", "The local mail funding database is busy. Try sending again in a moment.");
    if (rc != RC_OK)
      return failed(rc, "INSUFFICIENT_INBOX_FEE_FUNDS",
                    "You do not have enough Zorbits in your Default wallet to pay the recipient's inbox fee (" +
                        format_units(inbox_fee) + " ZB). Add funds, then try again.");
    out->inbox_fee_key = key;
    // This is true only when the inbox-fee locker came from the pool, not when it was funded just
    // now.
    out->inbox_from_pool = !funded;
    out->funded_now = out->funded_now || funded;
  }
  // With no inbox fee, the default fee stands in for it in the balance check. For example, fees
  // {100, 0, 50}, inbox fee 0 and a default of 20 give 170 due.
  uint64_t due = inbox_fee > 0 ? inbox_fee : config_snapshot().default_inbox_fee_units;
  for (uint64_t f : fees) due += f;
  WalletBalance b;
  if (wallet_balance(wallet, &b) == RC_OK) out->low_balance = b.disk_units < due;
  return RC_OK;
}

ResultCode locker_pool_status(const std::string& wallet, PoolCounts* out) {
  if (wallet_is_mail(wallet)) {
    log_warn(CAT_CMD, "pelko_pool_status: Mail wallet not allowed (%s)", wallet.c_str());
    return RC_INVALID_PARAM;
  }
  *out = PoolCounts{};
  // Covers 2 types × 4 statuses. The first failed count or sum ends the loop, and its code is
  // returned with `out` partly filled.
  for (int type = 0; type < 2; ++type)
    for (int status = 0; status < 4; ++status) {
      ResultCode rc = locker_pool_count(type, status, &out->count[type][status]);
      if (rc == RC_OK) rc = locker_pool_sum_units(type, status, &out->units[type][status]);
      if (rc != RC_OK) return rc;
    }
  return RC_OK;
}

CanSendVerdict locker_pool_can_send(const std::string& wallet, uint64_t storage, uint64_t inbox_fee) {
  CanSendVerdict v;
  const bool pays = storage > 0 || inbox_fee > 0;
  if (!locker_funding_effective()) {
    v.ok = true;
    v.code = "FUNDING_PAUSED";
    v.message = "Ready to send mail. Storage and inbox locker funding is paused, so this send will not charge your "
                "wallet.";
    return v;
  }
  if (pays && wallet_is_mail(wallet)) {
    v.code = "MAIL_WALLET_NOT_ALLOWED";
    v.message = "The Mail wallet contains the mailbox identity key only. Add Zorbits to the Default wallet before "
                "sending mail.";
    return v;
  }
  if (!pays) {
    v.ok = true;
    v.message = "Ready to send mail (no payment required)";
    return v;
  }
  WalletBalance b;
  // Its result code is not checked; the comparison uses whatever `b` holds.
  wallet_balance(wallet, &b);
  const uint64_t need = storage + inbox_fee;
  if (b.disk_units < need) {
    v.code = "NO_SEND_FUNDS";
    v.message = "You do not have enough Zorbits to send mail. It needs " + format_units(need) +
                " ZB but your wallet total is " + format_units(b.disk_units) + " ZB. Add funds, then try again.";
    return v;
  }
  v.ok = true;
  v.message = "Ready to send mail";
  return v;
}

int locker_pool_init(const std::string& funding_wallet, const std::vector<std::string>& resuming) {
  if (wallet_is_mail(funding_wallet)) return 0;
  // Lockers a queued tell names stay reserved: the retry worker will pay with them; so do those of
  // transfers that resume.
  std::set<std::string> spared(resuming.begin(), resuming.end());
  std::vector<PelkoPendingTell> rows;
  int64_t total = 0;
  const std::string pending = "pending";
  if (pending_tell_list(&pending, &rows, &total) == RC_OK)
    for (const PelkoPendingTell& r : rows) {
      TellContext ctx;
      bool legacy = false;
      // A tell whose context cannot be read, or that names no recipient locker, spares nothing.
      if (tell_blob_read(r.context, &ctx, &legacy, nullptr) != RC_OK || tell_code_empty(ctx.recipient_locker)) continue;
      spared.insert(tell_key_of_code(ctx.recipient_locker));
    }
  int moved = 0;
  locker_pool_reserved_to_limbo_except(spared, &moved);
  log_info(CAT_GEN, "Locker pool init: moved %d reserved locker(s) to limbo after restart", moved);
  int64_t up = 0, inbox = 0;
  locker_pool_count(PELKO_POOL_UPLOAD, PELKO_POOL_AVAILABLE, &up);
  locker_pool_count(PELKO_POOL_INBOX_FEE, PELKO_POOL_AVAILABLE, &inbox);
  log_info(CAT_GEN, "Locker pool init: %lld upload, %lld inbox-fee available", (long long)up, (long long)inbox);
  // The pool is refilled only when funding is on and either kind runs short: fewer than 10 upload
  // or fewer than 2 inbox-fee lockers available.
  if (locker_funding_effective() && (up < 10 || inbox < 2)) {
    WalletBalance b;
    wallet_balance(funding_wallet, &b);
    // Refilling needs a wallet total of more than 199999999 units. Below that it is only logged.
    if (b.disk_units > 199999999) {
      LockerReplenishResult r;
      locker_pool_replenish(funding_wallet, 10, &r);
    } else {
      log_info(CAT_GEN, "Locker pool init: wallet balance too low (%s ZB), pool will fill when coins are available",
               format_units(b.disk_units).c_str());
    }
  }
  return moved;
}
