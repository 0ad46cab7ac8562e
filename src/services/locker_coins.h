// The wallet side of putting coins into a locker: choosing the coins for a whole-Zorbit amount
// (greedy over Bank, then Fracked, breaking a coin with make change when the amount cannot be
// assembled) or one coin of a denomination, and retiring the coins the servers accepted into the
// wallet's Locker folder. A coin the servers hold in a locker must never stay spendable: when its
// file cannot go to Locker it is quarantined in Z/Errored, and when even that fails it is reported.
// The caller holds the wallet lock. Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"

enum class LockerSelectOutcome : int {
  kSelected,
  kNoCoins,         // Bank and Fracked hold no coin file
  kNotFound,        // by denomination: none of that code
  kCannotAssemble,  // by amount: insufficient funds or no exact change
};

struct LockerSelection {
  LockerSelectOutcome outcome = LockerSelectOutcome::kSelected;
  std::vector<Coin> coins;
  std::vector<int> folders;          // WF_BANK or WF_FRACKED per coin
  std::vector<std::string> files;    // file name per coin
  uint64_t units = 0;                // value of the coins selected (so far, on failure)
  int change_rounds = 0;             // make-change rounds used
};

// Coins worth exactly `zorbits` whole Zorbit (at most 250 coins). `who` prefixes the log lines
// ("locker_upload" or "locker_put_no_sum"). RC_OK with the outcome set; RC_INVALID_PARAM.
ResultCode locker_select_amount(const std::string& wallet, uint64_t zorbits, const char* who, LockerSelection* out);
// The first readable single coin of `code` in Bank, else Fracked. RC_OK with the outcome set.
ResultCode locker_select_denomination(const std::string& wallet, int code, LockerSelection* out);

// Where the accepted coins went.
struct LockerRetire {
  int moved = 0;
  uint64_t units_moved = 0;
  std::vector<std::string> quarantined;  // in Z/Errored: the move to Locker failed
  std::vector<std::string> stranded;     // both moves failed: still in Bank or Fracked
};

// Which way a locker move went, for its ledger row.
enum class LockerLedger { kToLocker, kFromLocker };
// Appends the ledger row of a locker move: "To Locker" with `units` as a negative amount, or
// "From Locker"; described by the key and tagged with the task. A failure is logged, prefixed by
// `who`, and does not undo the move.
void locker_ledger_row(const std::string& wallet, LockerLedger way, uint64_t units, const std::string& key,
                       const std::string& task_id, const char* who);

// Moves every coin k of `sel` with accepted[k] (all when `accepted` is empty) into Locker without
// replacing a file there; a failed move quarantines the coin. RC_OK; RC_FILE when the Locker
// folder cannot be made (then every coin is quarantined as above).
ResultCode locker_retire_coins(const std::string& wallet, const LockerSelection& sel,
                               const std::vector<bool>& accepted, LockerRetire* out);
