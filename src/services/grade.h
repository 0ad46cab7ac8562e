// Grading: the rule that turns a coin's 25 per-server codes into a verdict (Bank, Fracked, Limbo,
// Counterfeit), and the filing of the coin files in a wallet's Grade folder into the verdict's
// folder. Deposit, find, fix, health and change call it after they wrote coins into Grade. The
// move from Grade into a verdict folder is the one coin move that replaces a same-named file on
// purpose (the graded copy is the newer one). Grading holds the wallet lock; any thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "coins/coin_tally.h"
#include "coins/pown.h"
#include "coins/wallet_lock.h"

// The grade rule over 25 codes: 13 or more failed is Counterfeit; else 25 authentic (none failed
// or unknown) is Bank; else 13 or more authentic is Fracked; else Limbo. Null codes are Limbo.
int grade_verdict(const uint8_t codes[kServerCount]);
// The wallet folder of a verdict (WF_BANK, WF_FRACKED, WF_LIMBO, WF_COUNTERFEIT), or WF_GRADE for
// anything else.
int grade_verdict_folder(int verdict);

struct GradeOptions {
  std::string wallet;
  std::string tag;                      // when set, only files whose name carries this tag
  bool keep_pending_for_limbo = false;  // a coin graded Limbo keeps its Pending twin
  WalletLockMode lock_mode = WALLET_LOCK_WAIT;  // HTTP handlers hold the lock already, or TRY
};

struct GradeSummary : CoinTally {
  int errors = 0;

  // Adds another pass's counts, values and errors.
  GradeSummary& operator+=(const GradeSummary& other) {
    CoinTally::operator+=(other);
    errors += other.errors;
    return *this;
  }
};

// How one file of Grade ended.
enum class GradeOutcome : int {
  kGraded,      // moved into its verdict folder
  kSkipped,     // locked, unconfirmed or unsupported: left in place, not an error
  kMoveFailed,  // readable but its move failed: left in Grade for the next grade, an error
  kTrashed,     // not readable as a coin: moved to Trash, an error
};

// Grades `<wallet>/Grade/<file_name>`. The verdict (1-4) when it was filed, else 0; `outcome` and
// `denomination` (each optional) tell the rest. `held` holds the wallet's lock; a set that does
// not is refused (0, kSkipped, nothing moved).
int grade_coin(const WalletLockSet& held, const std::string& wallet, const std::string& file_name,
               const GradeOptions* options, int8_t* denomination, GradeOutcome* outcome = nullptr);
// Grades every `*.bin` file of Grade (those carrying the tag when one is set) under the wallet
// lock, then moves to Trash only the files this pass listed and left behind that cannot be read as
// coins. RC_OK; RC_INVALID_PARAM without a wallet; RC_BUSY when TRY finds the lock held;
// RC_FILE when Grade cannot be listed.
ResultCode grade_folder(const GradeOptions& options, GradeSummary* summary);

// Moves `<wallet>/<from>/<file_name>` into Trash without replacing anything there: a name already
// taken in Trash gets a numbered suffix. RC_OK or RC_FILE.
ResultCode wallet_move_to_trash(const std::string& wallet, const std::string& file_name, int from);
