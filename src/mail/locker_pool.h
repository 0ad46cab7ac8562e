// The use of the pool of pre-funded lockers: what a send acquires (storage lockers for its stripe
// servers, a locker for the recipient's inbox fee), what a payment takes, the pool's counts, the
// can-send verdict, and the start-up sweep. Funding is paused in this program: every fee then
// counts as 0, no locker is handed out and a payment cannot be funded. The test seam
// RESTCORE_TEST_FORCE_LOCKER_FUNDING makes funding effective, so acquisitions take pooled lockers
// of the exact amount (a larger one would overpay the recipient), or fund one when none is pooled. Any thread; the database
// operations are atomic (pelko_locker_pool.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/wallet_lock.h"

// Whether locker funding is in effect: never, unless the test seam forces it.
bool locker_funding_effective();

struct SendLockerSet {
  std::vector<std::string> storage_keys;  // one per server, empty where no fee is due
  std::string inbox_fee_key;
  bool inbox_from_pool = false;  // the inbox-fee locker was pooled (false: funded now, or none)
  bool funded_now = false;       // at least one locker was funded for this send
  bool low_balance = false;      // after it, the wallet holds less than what the send pays (or, with
                                 // nothing due, than the default inbox fee); never while paused
  std::string error_code;  // "MAIL_WALLET_NOT_ALLOWED", "LOCKER_POOL_BUSY", ...
  std::string message;
};

// Acquires the lockers of one send. RC_OK (possibly with no locker at all); otherwise the error
// code and message are set and every locker reserved here has been returned.
ResultCode locker_pool_acquire_for_send(const std::string& wallet, const std::vector<uint64_t>& storage_fees,
                                        uint64_t inbox_fee, SendLockerSet* out);

// Takes one pooled locker holding exactly `units` of `pool_type` (reserved); when the pool has none,
// funds one from `wallet` (locker_funding.h: takes the funding lock, then the wallet lock, so the
// caller holds neither). RC_NOT_FOUND when none can be had (always while funding is paused).
// `funded_now` (optional) tells which of the two happened.
ResultCode locker_pool_take_exact(const std::string& wallet, int pool_type, uint64_t units, std::string* key,
                                  WalletLockMode mode = WALLET_LOCK_WAIT, bool* funded_now = nullptr);

struct PoolCounts {
  int64_t count[2][4] = {};  // [type][status]
  int64_t units[2][4] = {};
};
// The pool's counts and sums by type and status. RC_INVALID_PARAM for the Mail wallet, RC_BUSY
// when the database stays busy.
ResultCode locker_pool_status(const std::string& wallet, PoolCounts* out);

struct CanSendVerdict {
  std::string code;  // "", "MAIL_WALLET_NOT_ALLOWED", "FUNDING_PAUSED", "NO_SEND_FUNDS"
  std::string message;
  bool ok = false;
};
CanSendVerdict locker_pool_can_send(const std::string& wallet, uint64_t total_storage_fee, uint64_t inbox_fee);

// Start-up: reserved lockers go to limbo, except those named by a tell still queued or in
// `resuming` (the lockers of transfers that will resume), which will still use them. Returns how
// many moved.
int locker_pool_init(const std::string& funding_wallet, const std::vector<std::string>& resuming = {});
