// Make change: one coin of a wallet broken on the servers into ten coins of the next lower
// denomination (command 9/90, keyed by the coin being broken). Transfer, export, lockers and the
// break endpoint call it when an amount cannot be assembled from the coins at hand.
//
// Nothing of value may be lost on any path, so the work is journaled: the coin being broken (its
// folder and file), the starting serial number and the 250 proposed numbers (strict random
// source) are on disk in the wallet's Suspect folder ("change-<hex>.journal") before the request
// leaves, and the coin then waits in the holding folder (coins/coin_holding.h) until the run is
// decided, so it is never spendable while the servers may be replacing it. The decision comes from
// the servers alone: their answers (241 made the change, a refusal did not) and, where answers
// were lost, detect-hash of the new coins and of the broken coin. Done (13 hold the new coins): the
// ten coins are staged in Suspect tagged "MakeChange", the broken coin is retired to Changed, the
// journal goes, and the staged coins are filed through Grade. Not done (13 hold the old coin): it
// goes back to its folder and the journal goes. Undecided: both stay for the next settlement.
//
// The caller holds the wallet lock of the wallet and passes the held set (make change takes no lock
// of its own, so it runs under whatever set of wallet locks a transfer or export holds). Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/server_array.h"
#include "coins/coin_tally.h"
#include "coins/wallet_lock.h"
#include "services/pown.h"

inline constexpr char kMakeChangeTag[] = "MakeChange";

struct MakeChangeRequest {
  std::string wallet;
  int denomination = 0;  // code of the coin to break
  int attempts = 3;      // below 1 means 3
  RandomSource random;   // empty: the strict random source
};

struct MakeChangeResult {
  bool consensus = false;
  int success = 0;    // servers answering 241
  int failure = 0;    // any other status
  int conflicts = 0;  // 215
  int no_answer = 0;  // time-outs and network errors
  int skipped = 0;
  uint32_t broken_serial = 0;
  int broken_denomination = 0;
  uint32_t starting_serial = 0;
  int new_denomination = 0;
  int new_files = 0;  // staged coin files written
  int attempt = 0;    // index of the last attempt
  uint8_t statuses[kServerCount] = {};
  CoinTally filed;  // where the new coins were filed
};

// Breaks one coin of `request.denomination`: Bank first, else a Fracked coin passing on 13
// servers. Earlier journals of the wallet are settled first. RC_OK (the change is done; the new
// coins are filed); RC_INVALID_PARAM (no wallet, a denomination below -7); RC_NOT_FOUND (no
// breakable coin); RC_ERROR (no transport; not done: the coin is back in its folder and the
// journal gone; or undecided: the coin stays held with its journal); RC_ENCRYPTION (random source
// failed, nothing sent); RC_FILE (the journal or the hold failed, nothing sent; or the change is
// done but the new coins could not all be staged: journal kept, coin held); the executor's
// failure (journal kept, coin held). RC_INVALID_PARAM, nothing done, when `held` does not hold the
// wallet's lock.
ResultCode cmd_make_change(const WalletLockSet& held, const MakeChangeRequest& request, MakeChangeResult* result);

struct MakeChangeRecovery {
  int journals = 0;    // journals found
  int settled = 0;     // whose coins the servers hold: staged and filed
  int discarded = 0;   // whose break never took place on a majority
  int undecided = 0;   // kept for later (too few answers to judge, or not readable yet)
  int sealed = 0;      // of them, sealed under a password not loaded yet
  int staged_filed = 0;  // "MakeChange" coins found in Suspect and filed
};

// Settles every make-change journal of the wallet from the servers (the coin each names is held
// first when a kill left it in its folder) and files staged "MakeChange" coins of Suspect, under
// the held wallet lock. RC_OK (also with undecided journals), RC_INVALID_PARAM (also when `held`
// lacks the wallet's lock), RC_FILE when Suspect cannot be listed.
ResultCode make_change_recover(const WalletLockSet& held, const std::string& wallet, MakeChangeRecovery* out);

// True when the wallet has a make-change journal or a staged "MakeChange" coin in Suspect: work a
// crash interrupted, even where Suspect holds no coin file.
bool make_change_pending(const std::string& wallet);

// The held coins the wallet's readable make-change journals name (file names).
std::vector<std::string> make_change_held_files(const std::string& wallet);
// True when a make-change journal of the wallet is sealed under a key the session does not hold.
bool make_change_sealed(const std::string& wallet);

// Journal names this module makes ("change-<16 hex>.journal").
bool make_change_is_journal_name(const std::string& file_name);
