// Finishing interrupted legacy conversions. A conversion batch that a kill, a power cut or an
// array below quorum interrupted leaves its credit journal in `<wallet>/Recovery` and its legacy
// files staged in `Import/ZBvN/Incomplete/<batch id>`; here the journal is drained
// (services/credit_recovery.h), the staged files are filed (Imported, or Counterfeit/ZBvN when 13
// or more servers refused every live coin of the file), the wallet's new notes are graded and the
// ledger row "Upgrade" is written, all before the journal is deleted, so a crash at any point
// finds the journal again. convert_boot_recovery runs this over every wallet on the recovery
// worker; the complete-conversion endpoint runs it for one journal.
//
// Lock order (coins/wallet_lock.h): the deposit lock, then the wallet's lock. convert_boot_recovery
// takes both per wallet; convert_finish_credit_journal expects the caller to hold them. Any thread.
#pragma once
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/result_code.h"

// The live journals of a wallet's Recovery folder (a file that is no journal moves to
// `Recovery/Unreadable`).
int convert_journal_count(const std::string& wallet);
// The journals of every wallet the process knows (the registered ones and those under the wallets
// folder; names starting with "." skipped): start-up's count of interrupted conversions.
int convert_journal_count_all(const std::vector<std::string>& wallets);

// The tags whose notes a journal in `wallet`'s Recovery folder owns: the name of each switch
// journal `<tag>.bin`, and per recognised credit journal its batch and the batch's task
// (`<task>-zbvN-bNNN`). Such notes wait in Grade for this recovery, which grades them and writes
// their "Upgrade" row; nothing else may book them. One listing of the folder and the journals'
// first bytes; none (empty) when it cannot be listed.
std::set<std::string> convert_journal_owners(const std::string& wallet);

// What finishing one credit journal did.
struct CreditJournalOutcome {
  int notes_written = 0;
  int accepted = 0, counterfeit = 0, undecided = 0;
  int files_imported = 0, files_counterfeit = 0, files_unmoved = 0;
  int bank = 0, fracked = 0;
  uint64_t graded_units = 0;
  bool ledger_written = false;
};
// Finishes one credit journal of `wallet` (its path, live or `.tmp`). The caller holds the deposit
// lock and the wallet lock. Results as credit_recovery: RC_OK (journal gone), RC_CONVERT_INCOMPLETE
// (kept for a later attempt), RC_LOCKED / RC_KEY_UNCONFIRMED (sealed; waits for the password), or
// a failure with the journal kept.
ResultCode convert_finish_credit_journal(const std::string& wallet, const std::string& journal_path,
                                         const std::atomic<bool>* stop, CreditJournalOutcome* out);

// Writes the ledger row "Upgrade" (task `row_task`) for the value of the notes tagged `task` in
// Bank and Fracked that the rows of the task and its batches do not hold yet, so a conversion is
// in the ledger once whichever pass graded its notes. RC_OK when the ledger holds the value
// (*written: a row was added); RC_FILE when the ledger could not be read, or the append's failure:
// the caller keeps its journal so a later pass catches up.
ResultCode convert_ledger_catch_up(const std::string& wallet, const std::string& task, const std::string& row_task,
                                   bool* written = nullptr);

// Totals of a boot recovery pass.
struct ConvertBootSummary {
  int switch_found = 0, switch_resolved = 0, coins_returned = 0;
  int credit_found = 0, credit_drained = 0;
};
// The start-up pass over `wallets` (see convert_journal_count_all), on the recovery worker, after
// the deposit recovery and before the legacy step: per wallet under the deposit lock and then the
// wallet lock, every switch journal goes through convert_recovery (switch_complete.h) and every
// credit journal is finished; logs "Convert recovery: %d journal(s) found, %d resolved, %d coin(s)
// returned to Bank/Fracked" for switch journals. Logs "Credit convert
// recovery: %d journal(s) found, %d drained" and ends with "Convert recovery complete". Without a
// transport logs "Cannot process convert journals: transport not available".
void convert_boot_recovery(const std::vector<std::string>& wallets, const std::atomic<bool>* stop,
                           ConvertBootSummary* summary = nullptr);
// The wallets a start-up pass walks: every registered wallet and every folder of the wallets
// folder (names starting with "." skipped), each once.
std::vector<std::string> convert_recovery_wallets();

// What a journal name given by a user resolves to in `<wallet>/Recovery`: a name ending ".bin"
// (any case) or ".cjournal" names that file; a bare batch id its `.bin`, else its `.cjournal` (or a
// lone `.cjournal.tmp`). RC_OK with the path and whether it is a switch journal; RC_INVALID_PARAM
// for an empty name or one holding '/', '\' or ".."; RC_NOT_FOUND when no form exists.
ResultCode convert_journal_resolve(const std::string& wallet, const std::string& name, std::string* path,
                                   bool* is_switch);
// Starts a task that finishes one credit journal under the deposit lock and the wallet lock (a
// drain may take minutes). First only tries both locks: RC_BUSY when either is held elsewhere, and
// nothing starts. Otherwise the task runner's result; *task_id names the task.
ResultCode convert_complete_credit_start(const std::string& wallet, const std::string& journal_path,
                                         std::string* task_id);
