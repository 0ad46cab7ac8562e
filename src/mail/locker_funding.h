// Funding lockers of the mail pool from a wallet: an amount is paid with one coin per unit of each
// decimal digit (its digit sum is the coins per locker, at most 135), the wallet is first broken
// down to those denominations, coins are chosen per locker and every locker of a batch is filled
// by one batch put of at most 1024 coins. The put is journaled with its coins held
// (services/locker_put_journal.h), so boot recovery settles it after a kill; the batch's pool rows
// are written as limbo before the put leaves, so no key is ever lost. After the answers a locker
// every coin of which went in takes its intended status; one only partly filled stays limbo and a
// "FUNDING-RECOVERY" line names its coins and the limbo row holding its key (the key, a secret,
// stays out of the log); one none of whose coins went in loses its row. Takes the wallet's funding lock, then its
// wallet lock: the caller holds neither, nor any other wallet lock. Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/denomination.h"
#include "coins/wallet_lock.h"

inline constexpr int kLockerDigitSumMax = 135;
inline constexpr int kLockerBatchCoins = 1024;

// The coins per code paying `units` and their number. RC_INVALID_PARAM for 0 or a digit sum above
// 135 (logged); RC_OK otherwise.
ResultCode locker_amount_coins(uint64_t units, DenominationCounts* per_code, int* coins);
// Lockers of `coins_per_locker` coins one batch can fill: floor(1024 / coins), 0 for none.
int locker_lockers_per_batch(int coins_per_locker);
// A new locker key: three groups of four of A-Z0-9 joined by '-'. Empty when the strict random
// source fails.
std::string locker_pool_new_key();

struct LockerFundResult {
  int funded = 0;                 // lockers that took the intended status
  int limbo = 0;                  // lockers left limbo with a recovery line
  std::vector<std::string> keys;  // of the funded lockers
};

// Funds up to `count` lockers of exactly `units` each into the pool as `pool_type` with `status`
// (available or reserved). Stops early when coins run out. RC_OK when the run took place (read
// `out`); RC_INVALID_PARAM for the Mail wallet, a bad amount or count; RC_BUSY when the funding
// lock or the wallet lock could not be had (with WALLET_LOCK_TRY).
ResultCode locker_pool_fund(const std::string& wallet, int count, uint64_t units, int pool_type, int status,
                            LockerFundResult* out, WalletLockMode mode = WALLET_LOCK_WAIT);

// Breaks coins of the wallet (make change) until Bank and Fracked hold `wanted` coins of `code`.
// The caller holds the funding lock and the wallet lock. RC_OK; RC_ERROR when short (logged).
ResultCode locker_pool_ensure(const std::string& wallet, int code, int64_t wanted);

// Logs the "FUNDING-RECOVERY" line of a locker whose coins must be fetched by hand: its pool row
// (which holds the key) and the coins the servers list in it (a peek), and the reason.
void locker_pool_recovery_line(const std::string& key, const char* reason);

struct LockerReplenishResult {
  int inbox_funded = 0;
  int purged = 0;
  bool low_balance = false;
};
// Tops the pool up while funding is in effect: the denomination float (codes -2 and -1), then
// inbox-fee lockers at the default inbox fee up to `target` available (at most 40 at a time);
// always purges consumed rows older than a week. RC_OK; RC_INVALID_PARAM for the Mail wallet.
ResultCode locker_pool_replenish(const std::string& wallet, int target, LockerReplenishResult* out,
                                 WalletLockMode mode = WALLET_LOCK_WAIT);
