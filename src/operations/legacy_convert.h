// The legacy upgrade: legacy coin files waiting in a wallet's Import/ZBv1 and Import/ZBv2 become
// current notes. A folder sweep reads the files a chunk at a time (legacy_files.h), drops expired
// coins, cuts the rest into batches of whole files and hands each batch to the conversion credit
// run (services/convert_credit.h), which spends the old coins on the servers and mints notes into
// Grade. A batch's files are staged in `Import/ZBvN/Incomplete/<batch id>` once its journal
// exists and before anything is sent; they are filed (Imported, or Counterfeit/ZBvN when every
// live coin of the file was judged counterfeit) before the journal is deleted. A batch whose run
// keeps its journal parks: its files stay staged beside the journal and are never judged
// counterfeit. A batch that failed without a journal had nothing land: its files go back.
//
// Four callers: the upgrade endpoints' worker (upgrade_body), the deposit's UPGRADE step, the
// start-up legacy step on the recovery worker, and the command-line upgrade (upgrade_tool).
// Lock order (wallet_lock.h): deposit lock, health manager claim, wallet lock; upgrade_run and the
// start-up step hold all three for the whole run, post-conversion fix included.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"

class TaskContext;

// Progress reports: percentage, phase name, message.
using UpgradeProgress = std::function<void(int percent, const char* phase, const std::string& message)>;

enum UpgradeModeValue { kUpgradeBoth = 0, kUpgradeZbv1 = 1, kUpgradeZbv2 = 2 };

// What the conversions of a run added up to, per generation (index 0: ZBv1, 1: ZBv2).
struct ConvertTotals {
  int converted[2] = {0, 0};
  int counterfeit[2] = {0, 0};
  uint64_t accepted_units[2] = {0, 0};
  uint64_t rejected_units[2] = {0, 0};
  int minted_notes = 0;
  uint64_t minted_units = 0;
  // Accepted value below one Zorbit that no note carries; it stays as credit on the servers.
  uint64_t unminted_remainder_units = 0;
  int parked_batches = 0;
};

struct LegacyConvertOptions {
  std::string wallet;
  int mode = kUpgradeBoth;
  bool unencrypted = false;
  std::string task_id;  // tags the notes; a fresh one is made when empty
  UpgradeProgress progress;
  int start = 20, span = 40;
  const std::atomic<bool>* stop = nullptr;
  uint32_t call_id = 0;
  // The last settled batch keeps its journal (LegacyConvertOutcome::held_journal) until the caller
  // has graded and booked the notes: until then a crash leaves a record the conversion recovery
  // finishes from, and no other recovery books the notes under another name.
  bool hold_last_journal = false;
};

struct LegacyConvertOutcome {
  int converted = 0, expired = 0, counterfeit = 0;
  ConvertTotals totals;
  std::string held_journal;  // the settled journal kept for the caller (hold_last_journal), or empty
};

// Converts the wallet's waiting legacy files of the mode's generations. The caller holds the
// deposit lock, the health claim when the manager runs, and the wallet lock. Refuses before any
// file is read: RC_INVALID_PARAM (no wallet or transport), RC_NETWORK (3: fewer than 16 servers
// answer the pre-flight echo; nothing moves). Then RC_OK; RC_CONVERT_INCOMPLETE (25) when batches
// were parked and nothing else failed; RC_NOT_FOUND (11) when no key coin exists for an encrypted
// run; or the first failure (files not converted stay in their folder).
// Crash points: "upgrade:staged" (journal written, files staged, nothing sent) and
// "upgrade:files_filed" (files filed, journal not yet deleted). A held journal survives into a
// second call with the same outcome (the unencrypted retry).
ResultCode legacy_convert(const LegacyConvertOptions& options, LegacyConvertOutcome* out);

// Deletes the journal a run held once its notes are graded and their ledger row stands. True when
// none is left held.
bool legacy_release_journal(LegacyConvertOutcome* out);

// Fixes the fracked notes a conversion left (the caller holds the deposit lock, the wallet lock
// and, when the manager runs, the health claim). Logs its outcome; RC_OK or the fix's failure.
ResultCode post_convert_fix(const std::string& wallet, const std::string& task_id, const UpgradeProgress& progress,
                            const std::atomic<bool>* stop);

// The plain files of a folder (0 when it is missing).
int legacy_file_count(const std::string& folder);
// Start-up: staging folders of the wallet whose batch has no journal held nothing that was sent;
// their files go back to their Import folder and the folder is removed. Returns files returned.
int legacy_return_unjournaled(const std::string& wallet);

// Waits for the health manager claim as a conversion does: up to 30 tries 2 s apart ("upgrade_convert").
// True when claimed or the manager does not run; false after the tries or a stop.
class HealthClaim;
bool legacy_health_gate(HealthClaim* claim, const std::atomic<bool>* stop);

// The input of upgrade_run.
struct UpgradeRequest {
  std::string source_folder;       // optional
  std::vector<std::string> files;  // optional, up to 256
  std::string wallet_path;
  int mode = kUpgradeBoth;
  std::string memo;     // up to 255
  std::string task_id;  // a fresh one when empty (the task file must exist)
  bool unencrypted = false;
};

struct UpgradeResult {
  int converted = 0, expired = 0, legacy_counterfeit = 0;
  int bank = 0, fracked = 0, grade_counterfeit = 0, limbo = 0;
  int errors = 0, move_failures = 0;
  uint64_t graded_units = 0;
  uint64_t unminted_remainder_units = 0;
  int parked_batches = 0;
  std::string task_id;
  std::string receipt_path;
  std::string final_message;  // how the task ends
};

// The whole upgrade of one wallet: MOVE and UNPACK when files or a folder are given, CONVERT
// (retried unencrypted once when no key coin exists), GRADE of the new notes, the fix of fracked
// ones, the receipt, the ledger row (remarks by mode; the memo or "Upgraded legacy coins to ZBv3")
// and the task data. The last batch's journal goes only after the row stands. Takes the deposit
// lock, the health claim and the wallet lock for the whole run. RC_OK, RC_CONVERT_INCOMPLETE (25),
// or a failure. Crash points: "upgrade:graded" (notes graded, not fixed, no row),
// "upgrade:before_ledger" (graded and fixed, no row) and "upgrade:booked" (the row stands, the last
// journal not yet deleted); the start-up step passes the same points.
ResultCode upgrade_run(const UpgradeRequest& request, const UpgradeProgress& progress, UpgradeResult* result,
                       const std::atomic<bool>* stop = nullptr);

// The stack of an upgrade worker.
inline constexpr size_t kUpgradeStackBytes = 8u * 1024u * 1024u;
// Starts the endpoint's worker on the task runner: creates the task with "<command> task created
// from <source text>", logs "Upgrade thread spawned: ...". The runner's results (RC_ERROR: no
// thread, the task failed with "Failed to create upgrade thread").
ResultCode upgrade_start(const UpgradeRequest& request, const std::string& command, const std::string& source_text,
                         std::string* task_id);

// The start-up legacy step, on the recovery worker: every registered wallet with waiting legacy
// files is converted (mode 0), graded and fixed, with console lines.
void legacy_startup_step(const std::atomic<bool>* stop);

// The command-line upgrade of the legacy files lying beside the executable into the Default
// wallet. Returns the process exit code: 0, or 1 (no transport, a failure, or batches parked).
int upgrade_tool(int mode, const std::string& exe_dir);
