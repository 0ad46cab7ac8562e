/*
 * Breaks a coin by trying the wallet's lock without waiting and running make change under it with
 * three attempts, then turns its result code into the report's outcome.
 */
#include "operations/coin_break.h"

#include "coins/wallet_lock.h"

void coin_break(const std::string& wallet, int denomination, CoinBreakReport* out) {
  *out = CoinBreakReport{};
  WalletLockSet lock;
  if (wallet_lock_one(wallet, WALLET_LOCK_TRY, &lock) != RC_OK) {
    out->outcome = CoinBreakOutcome::kBusy;
    return;
  }
  MakeChangeRequest mc;
  mc.wallet = wallet;
  mc.denomination = denomination;
  mc.attempts = 3;
  out->rc = cmd_make_change(lock, mc, &out->change);
  if (out->rc == RC_OK) out->outcome = CoinBreakOutcome::kDone;
  else if (out->rc == RC_NOT_FOUND) out->outcome = CoinBreakOutcome::kNoCoin;
  else out->outcome = CoinBreakOutcome::kFailed;
}
