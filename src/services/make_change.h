// Make change: one coin of a wallet broken on the servers into ten coins of the next lower
// denomination (command 9/90, keyed by the coin being broken). Transfer, export, lockers and the
// break endpoint call it when an amount cannot be assembled from the coins at hand.
//
// Nothing of value may be lost on any path, so the work is journaled: the starting serial number
// and the 250 proposed numbers (strict random source) are on disk in the wallet's Suspect folder
// ("change-<hex>.journal") before the request leaves. From the journal alone the ten new coins can
// be settled after a crash or lost answers: detect-hash of the journaled numbers needs no key and
// tells which servers hold them. Settling stages the ten coins in Suspect tagged "MakeChange",
// then retires the broken coin (to Changed, or quarantined in Z/Errored when that move fails),
// then removes the journal, then files the staged coins through Grade into the grading folders.
//
// The caller holds the wallet lock of the wallet (make change takes no lock of its own, so it runs
// under whatever set of wallet locks a transfer or export holds). Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/server_array.h"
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
  bool broken_quarantined = false;  // the broken coin could not go to Changed: it is in Z/Errored
  int bank = 0, fracked = 0, counterfeit = 0, limbo = 0;  // where the new coins were filed
};

// Breaks one coin of `request.denomination`: Bank first, else a Fracked coin passing on 13
// servers. Earlier journals of the wallet are settled first. RC_OK (consensus; the new coins are
// filed); RC_INVALID_PARAM (no wallet, a denomination below -7); RC_NOT_FOUND (no breakable coin);
// RC_ERROR (no transport or no consensus; the journal is gone, nothing changed on disk);
// RC_ENCRYPTION (random source failed, nothing sent); RC_FILE (the journal could not be written,
// nothing sent; or the new coins could not be staged, their journal kept for recovery); the
// executor's failure.
ResultCode cmd_make_change(const MakeChangeRequest& request, MakeChangeResult* result);

struct MakeChangeRecovery {
  int journals = 0;    // journals found
  int settled = 0;     // whose coins the servers hold: staged and filed
  int discarded = 0;   // whose break never took place on a majority
  int undecided = 0;   // kept for later (too few answers to judge)
  int staged_filed = 0;  // "MakeChange" coins found in Suspect and filed
};

// Settles every make-change journal of the wallet and files staged "MakeChange" coins of Suspect.
// The caller holds the wallet lock. RC_OK (also with undecided journals), RC_INVALID_PARAM,
// RC_FILE when Suspect cannot be listed.
ResultCode make_change_recover(const std::string& wallet, MakeChangeRecovery* out);

// True when the wallet has a make-change journal or a staged "MakeChange" coin in Suspect: work a
// crash interrupted, even where Suspect holds no coin file.
bool make_change_pending(const std::string& wallet);

// Journal names this module makes ("change-<16 hex>.journal").
bool make_change_is_journal_name(const std::string& file_name);
