// Healing the wallet that holds the identity coin: the fix of its fracked coins and a grade, run
// inside the request, with a verdict on the identity's health. HTTP thread: the wallet lock is
// only tried.
#pragma once
#include <string>

#include "base/result_code.h"
#include "coins/coin_tally.h"

enum class IdentityHealOutcome { kDone, kBusy, kNoKey, kNoTransport, kFailed };

struct IdentityHealReport {
  IdentityHealOutcome outcome = IdentityHealOutcome::kDone;
  ResultCode failure = RC_OK;
  int processed = 0, healed = 0, still_fracked = 0, counterfeit = 0;
  CoinTally graded;  // healed coins by their final folder, plus what the grade filed
  const char* health = "healthy";  // "counterfeit", "healthy" or "still_fracked"
};

// Fixes the fracked coins of `wallet` and grades it.
IdentityHealReport identity_heal_wallet(const std::string& wallet);
