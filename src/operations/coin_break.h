// Breaking one coin of a wallet into ten of the next lower denomination on the user's request: the
// use case behind the break route. It tries the wallet's lock (busy otherwise) and runs make
// change under it (services/make_change.h, which journals its own request and settles earlier
// breaks first). The value of the wallet is unchanged, so no ledger row is written; the reply
// carries the whole result, so no task is kept. Runs on the calling thread; any thread.
#pragma once
#include <string>

#include "base/result_code.h"
#include "services/make_change.h"

enum class CoinBreakOutcome : int {
  kDone,    // the coin is broken and the new coins are filed
  kBusy,    // another operation holds the wallet
  kNoCoin,  // no breakable coin of the denomination
  kFailed,  // make change failed (`rc` tells why; the coin is back or held with its journal)
};

struct CoinBreakReport {
  CoinBreakOutcome outcome = CoinBreakOutcome::kDone;
  ResultCode rc = RC_OK;     // of make change
  MakeChangeResult change;  // the servers' answers and the new coins
};

// Breaks one coin of `denomination` in `wallet` with 3 attempts and fills `out`.
void coin_break(const std::string& wallet, int denomination, CoinBreakReport* out);
