// Putting a wallet's coins into a locker: the upload with sum (by whole-Zorbit amount or one coin of
// a denomination) and the put without sum, and the one commit that ends every put. The use case
// tries the wallet's lock (busy otherwise), settles the wallet's earlier puts, selects the coins,
// journals and holds them through the put (services/locker.h), and ends with locker_put_commit:
// coins retired to Locker or put back, the "To Locker" row once, the put's task, and only then the
// journal removed, so a kill at any step is finished by the next settlement without a second row.
// The boot recovery and later settlements (journal_settlement.h) end interrupted puts through the
// same commit. Runs on the calling thread; any thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "coins/wallet_lock.h"
#include "services/locker.h"
#include "services/locker_coins.h"
#include "services/locker_put_journal.h"

// Which put a commit ends: it decides the put's task.
enum class LockerPutKind : int {
  kWithSum,      // the upload: its task completes once every coin is in the locker
  kWithoutSum,   // the put without sum: its task completes once some coin is in and none undecided
  kInterrupted,  // a put a kill or lost answers left: its task completes once the journal is settled
};

// The end of the put journaled at `journal` (in `wallet`), from `evidence` (empty: ask the servers
// only): each coin retired to Locker or returned (services/locker_put_journal.h), the "To Locker"
// row of what the locker holds, the put's task (created when missing), then the journal removed.
// While coins stay undecided the task waits ("running") and the journal stays. `held` holds the
// wallet's lock. RC_OK (read `out`); the journal's read failure (kept; `out` counts every coin of
// `evidence` undecided and held); RC_INVALID_PARAM, nothing touched, when `held` lacks the lock.
ResultCode locker_put_commit(const WalletLockSet& held, const std::string& wallet, const std::string& journal,
                             const LockerPutEvidence& evidence, LockerPutKind kind, LockerPutSettled* out);

// A put to run.
struct LockerPutRequest {
  std::string wallet;
  std::string key;                          // secret: never logged
  bool with_sum = true;                     // false: the put without sum (by amount only)
  int8_t denomination = kNoDenomination;    // with sum: one coin of this code instead of an amount
  uint64_t zorbits = 0;                     // by amount: whole Zorbit (> 0)
};

enum class LockerPutOutcome : int {
  kDone,                // the coins are in the locker (without sum: some, and none undecided)
  kBusy,                // another operation holds the wallet
  kNoCoins,             // Bank and Fracked hold no coin
  kNoSuchDenomination,  // no coin of the requested denomination
  kCannotAssemble,      // insufficient funds or no exact change (see `wallet_balance`)
  kNothingSelected,     // the selection chose no coin
  kNotPut,              // the servers did not take the coins (see `settled`)
};

struct LockerPutReport {
  LockerPutOutcome outcome = LockerPutOutcome::kDone;
  std::string task_id;
  LockerSelection selection;     // the coins chosen and their value
  uint64_t wallet_balance = 0;   // kCannotAssemble: value of Bank and Fracked
  ResultCode rc = RC_OK;         // of the put request
  LockerPutSumResult with_sum;   // the servers' answers, with sum
  LockerPutResult without_sum;   // the servers' answers, without sum
  bool journaled = false;        // the request left after its journal: `settled` tells the end
  LockerPutSettled settled;
  std::string receipt_json;      // the upload's receipt as written (empty when it could not be)
};

// Runs the put of `req` as the header describes and fills `out`.
void locker_put_coins(const LockerPutRequest& req, LockerPutReport* out);
