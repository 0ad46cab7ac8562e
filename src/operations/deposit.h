// Deposit: coin files from outside become owned, graded coins of one wallet. The pipeline runs
// MOVE (files into Import), UNPACK (one coin file per coin in Suspect, tagged with the deposit's
// task identifier), POWN (journaled batches, see deposit_pown.h), GRADE (with the Limbo
// resolution), the FIX and UPGRADE hooks, the ledger row and the receipt, reporting each phase
// through its task. From before MOVE until its ledger row stands the deposit keeps its record in
// Suspect (deposit_record.h), so whatever it left behind at a crash is finished under the same
// task identifier at the next start (deposit_recovery.h), with the same ledger row.
//
// Locks: the process-wide deposit lock (wallet_lock.h), then the wallet lock, both held for the
// whole pipeline; a worker waits for both watching its stop flag. All functions may be called from
// any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin_tally.h"

struct RecoveryEntry;
class TaskContext;

inline constexpr size_t kDepositMaxFiles = 256;
inline constexpr size_t kDepositMemoMax = 255;

// What the endpoint hands to the worker.
struct DepositRequest {
  std::string task_id;        // up to 63 characters
  std::string wallet_path;    // up to 4095
  std::string source_folder;  // empty when files are given
  std::string memo;           // up to 255
  bool skip_fix = false;
  std::vector<std::string> files;  // up to 256 paths, as the request carries them
};

// Counters kept by the pipeline.
struct DepositResult {
  CoinTally filed;  // the deposit's coins by the folder they are filed in
  int duplicates = 0;
  int corrupted = 0;
  int errors = 0;
  int converted = 0, expired = 0, legacy_counterfeit = 0;
  int move_failures = 0;
  int coins = 0;  // coins unpacked into Suspect
  int zbv1_parked = 0, zbv2_parked = 0;
  uint64_t total_value = 0;  // bank + fracked (+ converted), units
  uint64_t minted_value = 0;
  // The UPGRADE step: its result (0, 25 parked, or a failure) and what its conversions added up to
  // per generation (index 0: ZBv1), for the receipt.
  int upgrade_rc = 0;
  int zbv_converted[2] = {0, 0}, zbv_counterfeit[2] = {0, 0};
  uint64_t zbv_accepted_units[2] = {0, 0}, zbv_rejected_units[2] = {0, 0};
  int notes_minted = 0;
  uint64_t notes_minted_units = 0;
  uint64_t unminted_remainder = 0;
  std::string task_id;
  std::string receipt_path;
  // The last count of the filed coins could not list a folder: they are not booked on it.
  bool totals_unlisted = false;
};

// Phase reports: the percentage, the phase name ("MOVE", "UNPACK", "POWN", "GRADE", "FIX",
// "UPGRADE", "COMPLETE", "ERROR") and a message.
using DepositProgress = std::function<void(int percent, const char* phase, const std::string& message)>;

// The worker's pipeline for one request (without the ledger row, which the worker adds). Takes
// the deposit lock and the wallet lock. RC_OK; RC_INVALID_PARAM without a transport (nothing is
// touched) or for a bad request; RC_CANCELLED when `stop` was raised before the coins were
// POWNed; a phase's failure (the task is then failed with that phase's message).
ResultCode deposit_run(const DepositRequest& request, const DepositProgress& progress, DepositResult* result,
                       const std::atomic<bool>* stop);

// The stack of a deposit worker.
inline constexpr size_t kDepositStackBytes = 8u * 1024u * 1024u;

// The deposit worker's body on the task runner (the request's task identifier is taken from
// `ctx`): finishes earlier leftovers of the wallet, runs the pipeline, writes the ledger row, the
// receipt and the task's end. Logs "Deposit thread started ..." and "Deposit thread exiting".
ResultCode deposit_body(DepositRequest request, TaskContext& ctx);
// Creates the deposit's task with "Deposit task created from <source_text>" and starts its worker
// (8 MiB stack) on the task runner. *task_id receives the identifier. The runner's results:
// RC_OK; RC_FILE (no task file, nothing started); RC_ERROR (no thread; the task is failed with
// "Failed to create deposit thread"); RC_CANCELLED after shutdown began.
ResultCode deposit_start(const DepositRequest& request, const std::string& source_text, std::string* task_id);

// Finishes the coins already in a wallet's Suspect (POWN, with any journal settled first, then
// GRADE), and closes the records of deposits whose coins are all finished. *found receives the
// number of coin files found. Takes the deposit lock. RC_OK, or the failing phase's result.
ResultCode deposit_finish_unprocessed(const std::string& wallet, int* found, const std::atomic<bool>* stop);

// Finishes one entry of the boot scan under its own task identifier: with its record the whole
// deposit is resumed from UNPACK on (ledger row and receipt included); without it, POWN and GRADE
// of its coins and the ledger row for what they filed. The caller holds the deposit lock.
// `phase` reports each phase; *summary receives the entry's closing message.
ResultCode deposit_recover_entry(const RecoveryEntry& entry, const std::atomic<bool>* stop,
                                 const std::function<void(const char* phase, const std::string& message)>& phase,
                                 std::string* summary);
