// The holding folder: where a coin waits while a request that may change its numbers on the
// servers is out or undecided (make change, a locker put, and every later request of that kind:
// the join of consolidation, the mail's locker-pool funding, legacy conversion). A coin in flight
// must never be spendable, so it leaves Bank or Fracked for `<wallet>/Held` before its request
// leaves, and no scan that counts, chooses or spends coins (balance, show-coins, transfer, export,
// make change, locker selection, key coins, health checks, the password probe) looks there.
//
// Rules (the one place they are written down):
//  1. The caller first journals the coin's origin folder and file name with its request, then
//     calls coin_hold, then sends. Nothing is sent when coin_hold fails. A kill between the move and
//     the send leaves a journal whose settlement asks the servers and puts the coin back.
//  2. A held coin goes back to its folder (coin_hold_return) only when 13 or more servers are known
//     to hold its old numbers: they refused the request, or detect-hash after a lost answer says so.
//  3. It is retired (coin_hold_retire, into Changed or Locker) only when the request is known done:
//     13 or more servers hold the new numbers (their answers, detect-hash, a peek of the locker).
//  4. Otherwise it stays held, with its journal, until a settlement can decide; the journal is
//     removed only once none of its coins is held any more. Settlement decides from the servers and
//     the journal, never from where a file is (hold_outcome below is the one decision rule).
//  5. Every move is a rename that never replaces a file, with both folders synced.
// The moves take the caller's held wallet lock set and refuse (RC_INVALID_PARAM, nothing moved)
// one that lacks the wallet's lock. Any thread.
#pragma once
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/server_array.h"
#include "coins/wallet_lock.h"

inline constexpr char kHoldingFolder[] = "Held";

// `<wallet>/Held`; empty for an empty wallet path.
std::string coin_hold_folder(const std::string& wallet);

// Moves `<wallet>/<from>/<file>` into the holding folder (made when missing). `from` must be
// WF_BANK or WF_FRACKED. RC_OK; RC_INVALID_PARAM; RC_FILE (a held file of that name exists, or the
// move failed: the coin stays where it was and nothing may be sent).
ResultCode coin_hold(const WalletLockSet& held, const std::string& wallet, int from, const std::string& file);
// Moves a held coin back into `to` (its origin). RC_OK; RC_NOT_FOUND when it is not held;
// RC_FILE when the move fails or a file of that name is there (the coin stays held).
ResultCode coin_hold_return(const WalletLockSet& held, const std::string& wallet, const std::string& file, int to);
// Retires a held coin into `to` (WF_CHANGED or WF_LOCKER). RC_OK; RC_NOT_FOUND when it is not
// held; RC_FILE when the move fails (the coin stays held, still unspendable).
ResultCode coin_hold_retire(const WalletLockSet& held, const std::string& wallet, const std::string& file, int to);

// Where a coin a journal names is now.
enum class HeldWhere { kHeld, kInOrigin, kAbsent };
HeldWhere coin_hold_locate(const std::string& wallet, int origin, const std::string& file);
// Holds a coin a journal names when it is still in its origin (a kill fell between the journal
// and the move, or the journal predates the holding folder). True when it is held now; false when
// it is absent or could not be moved.
bool coin_hold_ensure(const WalletLockSet& held, const std::string& wallet, int origin, const std::string& file);

// The names of the files in the holding folder, sorted. RC_OK (none when the folder is missing);
// RC_FILE when it cannot be listed.
ResultCode coin_hold_list(const std::string& wallet, std::vector<std::string>* names);
// True when the holding folder holds any file (or cannot be listed: assume it does).
bool coin_hold_any(const std::string& wallet);

// What the servers are known to have done with one request for one coin.
enum class HoldOutcome { kDone, kNotDone, kUndecided };
// `applied`: servers known to hold the new numbers; `unapplied`: servers known to hold the old
// ones. Done at 13 applied, not done at 13 unapplied, else undecided.
HoldOutcome hold_outcome(int applied, int unapplied);

// Per server, what one request's answers and detect-hash say: `applied` holds the new numbers,
// `unapplied` still holds the old ones (a server in both counts as applied).
struct HoldEvidence {
  bool applied[kServerCount] = {};
  bool unapplied[kServerCount] = {};
  int applied_count() const;
  int unapplied_count() const;
  // The outcome the answers alone allow. Refusals beside servers that applied the request are a split
  // verdict: they are forgotten and the outcome is undecided, so only detect-hash of the old numbers
  // can send coins back as spendable.
  HoldOutcome from_answers();
  HoldOutcome outcome() const { return hold_outcome(applied_count(), unapplied_count()); }
};
