// Locker download: takes every coin out of a locker into a wallet under fresh numbers (8/8). Each
// server installs MD5(denomination, serial number, seed) as the coin's number, where the seed is
// one this client drew for that server; a server that applies the download and whose answer is
// lost has moved the coins under that seed, so the seeds must never be forgotten. Before the
// request leaves, the seeds, the key and the tokens of a peek taken just before are journaled in
// the wallet's Suspect folder ("ldl-<hex>.journal", owner-only, secret, read and written only by
// this module's journal pair). The journal stays until every coin it names is filed or known
// gone; the next download of the same key into the same wallet, or the boot recovery, finishes it
// by re-sending the journaled seeds and asking the servers (detect-hash) which hold the seeded
// numbers.
//
// Coins are written into Grade tagged with the caller's task identifier and graded; the per-server
// codes come from what each server listed (a server that did not list a coin is not a pass). The
// caller holds the wallet lock and passes the held set. Any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/receipts.h"
#include "coins/wallet_lock.h"
#include "services/grade.h"
#include "services/locker.h"

struct LockerDownloadedCoin {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  uint8_t pown[kServerCount] = {};
  bool filed = false;      // its file was written into Grade
  bool recovered = false;  // it came from an earlier interrupted download
};

struct LockerDownload {
  LockerServer servers[kServerCount];  // of the download, or of the peek when the peek failed
  int success_count = 0;               // servers answering 241 or 250 (the peek's successes when it failed)
  bool peek_failed = false;
  bool journal_kept = false;           // coins not yet settled: the journal waits for the next try
  std::vector<LockerDownloadedCoin> coins;  // the coins found, recovered ones included
  int coins_found = 0;
  int coins_saved = 0;                 // coin files written into Grade
  int recovered = 0;                   // of them, from an earlier interrupted download
  uint64_t value_saved = 0;            // units graded into Bank or Fracked
  GradeSummary graded;
  LockerCipher cipher = LockerCipher::kLockerDerived;
  // An earlier interrupted download of the same key that this one settled first: its rows carry
  // its own task identifier, so its receipt is the caller's to write under that identifier.
  std::string earlier_tag;
  std::vector<LockerToken> earlier_tokens;
};

// Called after a step's coins are written and graded and before their journal is removed, with
// the journal's task identifier and the value of its coins now in Bank or Fracked: the place for
// the ledger row, written for what the rows of that identifier do not yet carry, so a kill or a
// refused row never leaves filed coins without their row nor writes one twice. False when the
// row could not be written: the journal then stays, and finishing it again files no coin twice
// and asks for the row again.
using LockerFiledHook = std::function<bool(const std::string& row_tag, uint64_t units_held)>;

// Downloads the locker into `wallet`, tagging the coin files `tag` (a task identifier). An earlier
// journal of the same key is finished first; when it cannot be settled nothing new is sent.
// RC_OK (an empty locker included); RC_ERROR when fewer than 13 servers succeeded (peek or
// download) or an earlier journal stays unsettled; RC_INVALID_PARAM; RC_ENCRYPTION (random source
// failed, nothing sent); RC_FILE (journal not written, nothing sent). RC_INVALID_PARAM, nothing
// sent, when `held` lacks the wallet's lock.
ResultCode locker_download_coins(const WalletLockSet& held, const std::string& key, const KeyCoin* provided,
                                 const std::string& wallet, const std::string& tag, LockerDownload* out,
                                 const LockerFiledHook& hook = {});

// What the boot recovery finished of one journal.
struct LockerRecovered {
  std::string key;     // secret: the ledger description only
  std::string tag;     // task identifier of the interrupted download
  std::vector<LockerToken> tokens;  // the coins the journal names
  bool settled = false;
  LockerDownload result;
};

// The recovery's hook: the journal's key and task identifier with the value of its coins now in
// Bank or Fracked (as LockerFiledHook).
using LockerRecoveredHook = std::function<bool(const std::string& key, const std::string& tag, uint64_t units)>;
// Finishes every download journal of the wallet (boot recovery) under the held wallet lock.
// RC_OK, RC_FILE when Suspect cannot be listed, RC_INVALID_PARAM when `held` lacks the lock.
ResultCode locker_download_recover(const WalletLockSet& held, const std::string& wallet,
                                   const LockerRecoveredHook& hook, std::vector<LockerRecovered>* out);
// The task identifiers of the wallet's download journals (unreadable ones give ""), for the boot scan.
std::vector<std::string> locker_download_pending(const std::string& wallet);
// True for the journal names this module makes.
bool locker_download_is_journal_name(const std::string& file_name);

// The receipt of a download into `wallet` under task `task_id`: its counts and the value filed.
ReceiptInput locker_download_receipt_input(const std::string& wallet, const std::string& task_id,
                                           const std::string& key, const LockerDownload& d);

// The receipt of a download into `wallet` under task `task_id` that a recovery finished, or found
// finished: its counts and values are those of the coins of `tokens` now filed in the wallet's
// Bank, Fracked, Limbo and Counterfeit, wherever an earlier run put them.
ReceiptInput locker_download_receipt_of_filed(const std::string& wallet, const std::string& task_id,
                                              const std::string& key, const std::vector<LockerToken>& tokens,
                                              int consensus);

// The seeded number of a downloaded coin on one server: MD5(denomination, serial number as 4
// bytes big-endian, seed).
ResultCode locker_seeded_number(int8_t denomination, uint32_t serial, const uint8_t seed[16], uint8_t out[16]);
