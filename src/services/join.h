// Join: source coins whose values add up to one coin of a higher denomination are turned into
// that coin on the servers (command 9/93), under a serial number the servers name as free
// (GetSNs, 9/91). Consolidation is its one caller.
//
// The new coin's numbers exist only where this module puts them, so the work is journaled: the
// target denomination and serial, the 25 proposed numbers (strict random source) and the sources'
// folders, names, denominations and serials are on disk in the wallet's Suspect folder
// ("join-<hex>.journal", through the secret journal writer) before the request leaves, and the
// sources then wait in the holding folder (coins/coin_holding.h). The decision comes from the
// servers alone: their answers (250 joined, a refusal did not) and, where answers were lost,
// detect-hash of the new coin and of the sources. Joined (13 hold the new coin): the new coin is
// written first, then the sources are retired to Changed (quarantined in Z/Errored when that
// fails), then the journal goes. Not joined (13 hold the sources): they go back to their folder
// and the journal goes. Undecided, or the new coin could not be written: both stay for the next
// settlement (join_recover), which decides the same way by detect-hash.
//
// The caller holds the wallet lock and passes the held set; a set without it is refused
// (RC_INVALID_PARAM, nothing done). Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "coins/wallet_lock.h"
#include "services/key_coins.h"
#include "services/pown.h"

inline constexpr char kConsolidateTag[] = "Consolidate";

struct GetSnsResult {
  std::vector<uint32_t> serials;  // listed by more than 12 servers, in first-seen order
  int responding = 0;             // servers that answered 250 with a list
};

// Asks the 25 servers for free serial numbers of `denomination`, keyed with `key` when it is
// usable (in clear otherwise). RC_OK with the consensus list (empty below 13 answers);
// RC_INVALID_PARAM; RC_ERROR without transport; the executor's failure.
ResultCode get_sns(int denomination, const EncryptionKey& key, uint32_t call_id, GetSnsResult* out);

// One source coin: where its file is (Bank or Fracked) and what it holds (its numbers key the
// join on each server).
struct JoinSource {
  int folder = 0;  // WF_BANK or WF_FRACKED
  std::string file;
  Coin coin;
};

struct JoinRequest {
  std::string wallet;
  std::vector<JoinSource> sources;
  int target_denomination = 0;
  EncryptionKey key;      // never one of the sources
  uint32_t sns_call_id = 0;   // the executor call ids of GetSNs and of the join (a task's stop
  uint32_t join_call_id = 0;  // cancels them); an id serves one run only
  RandomSource random;    // empty: the strict random source
};

// What the servers did with one join, as far as they told.
enum class JoinOutcome {
  kNotSent,    // refused before anything left (bad arguments, no serial, journal or hold failed)
  kJoined,     // 13 or more hold the new coin: it is written and the sources retired
  kRefused,    // 13 or more still hold the sources: they are back in their folder
  kUndecided,  // neither: journal kept, sources held
  kUnfiled,    // joined, but the new coin or a source's retirement could not be written: journal kept
};

struct JoinResult {
  bool success = false;   // consensus reached (the new coin exists on 13 servers)
  int responded = 0, errors = 0, timeouts = 0;  // the executor's counters
  int consensus = 0;      // servers answering 250
  uint32_t new_serial = 0;
  int new_denomination = 0;
  std::string new_file;   // its file name in the wallet, once written
  JoinOutcome outcome = JoinOutcome::kNotSent;
  std::string error;      // at most 255 characters
};

// Joins the sources into one coin of `target_denomination`. RC_OK when the command ran (see
// `outcome`: RC_OK with kRefused or kUndecided is a join that did not reach consensus); RC_FILE
// (kUnfiled, or nothing sent because the journal or the hold failed); RC_INVALID_PARAM (bad
// arguments or target); RC_ERROR (no transport, a value mismatch); RC_NOT_FOUND (no free serial
// number); RC_ENCRYPTION (the random source failed); the executor's failure (journal kept,
// sources held).
ResultCode join_coins(const WalletLockSet& held, const JoinRequest& request, JoinResult* result);

struct JoinRecovery {
  int journals = 0;
  int joined = 0;     // settled: the new coin filed, the sources retired
  int refused = 0;    // the join never took place: the sources are back
  int undecided = 0;  // kept (too few answers, unreadable, sealed, or a write failed)
  int sealed = 0;     // of them, sealed under a password not loaded yet
};

// Settles every join journal of the wallet from the servers (a source a kill left in its folder is
// held first) under the held wallet lock. RC_OK (also with undecided journals), RC_INVALID_PARAM
// (also when `held` lacks the wallet's lock), RC_FILE when Suspect cannot be listed.
ResultCode join_recover(const WalletLockSet& held, const std::string& wallet, JoinRecovery* out);
// True when the wallet has a join journal.
bool join_pending(const std::string& wallet);
// The held files the wallet's readable join journals name.
std::vector<std::string> join_held_files(const std::string& wallet);
// True when a join journal of the wallet is sealed under a key the session does not hold.
bool join_sealed(const std::string& wallet);
// Journal names this module makes ("join-<16 hex>.journal").
bool join_is_journal_name(const std::string& file_name);
