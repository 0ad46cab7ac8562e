// The wallet side of putting coins into a locker: choosing the coins for a whole-Zorbit amount
// (greedy over Bank, then Fracked, breaking a coin with make change when the amount cannot be
// assembled) or one coin of a denomination, and the ledger row of a locker move. Where the put's
// coins go afterwards is the put's settlement (locker_put_journal.h). The caller holds the wallet
// lock. Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "coins/wallet_lock.h"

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
// ("locker_upload" or "locker_put_no_sum"). `held` holds the wallet's lock (a coin may be broken).
// RC_OK with the outcome set; RC_INVALID_PARAM (also when `held` lacks the wallet's lock).
ResultCode locker_select_amount(const WalletLockSet& held, const std::string& wallet, uint64_t zorbits, const char* who,
                                LockerSelection* out);
// The first readable single coin of `code` in Bank, else Fracked. RC_OK with the outcome set.
ResultCode locker_select_denomination(const std::string& wallet, int code, LockerSelection* out);

// Which way a locker move went, for its ledger row.
enum class LockerLedger { kToLocker, kFromLocker };
// Appends the ledger row of a locker move: "To Locker" with `units` as a negative amount, or
// "From Locker"; described by the key and tagged with the task. A failure is logged, prefixed by
// `who`, and does not undo the move. RC_OK; the ledger's failure.
ResultCode locker_ledger_row(const std::string& wallet, LockerLedger way, uint64_t units, const std::string& key,
                       const std::string& task_id, const char* who);
// The row a download still owes: `units_held` less what the wallet's rows of `task_id` with the
// text `remarks` ("From Locker" unless the use case names itself) already carry, written when
// positive. True once the rows carry it (nothing due included); false when the ledger could not
// be read or written (logged). `*wrote` (optional) tells whether a row was appended.
bool locker_download_row_due(const std::string& wallet, uint64_t units_held, const std::string& key,
                             const std::string& task_id, const char* who, bool* wrote = nullptr,
                             const char* remarks = "From Locker");
