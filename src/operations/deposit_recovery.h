// Recovery of interrupted deposits. At start-up, before the HTTP server runs, the boot scan
// (deposit_recovery_scan) looks at every wallet under the wallets folder, and every registered
// wallet that lives elsewhere (a wallet created by its path), and turns what an
// interrupted deposit left behind into entries of the process-wide RecoveryTable, one per (task
// identifier, wallet): coin files in Suspect and Grade named with the deposit's tag, its deposit
// record, coins named in a POWN journal, and a locker download or put journal or a make-change
// journal the start-up settlement could not decide (interrupted work even when Suspect holds no
// coin file). Notes in Grade that a conversion journal owns (operations/convert_recovery.h) are left
// to the conversion recovery unless their task left a deposit record. Those journals are settled
// through journal_settlement.h. In the desktop role the recovery worker
// (deposit_recovery_run) then finishes each deposit under its own task identifier; in the server
// role the entries stay pending and the files stay where they are. /api/recovery/status reads a
// snapshot of the table.
//
// The table has its own lock, taken briefly by the scan, the worker (around each status change)
// and the status endpoint. The worker takes the deposit lock before the table lock, never the
// other way round. All functions may be called from any thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result_code.h"

inline constexpr size_t kRecoveryMaxEntries = 32;

enum RecoveryStatus : int {
  RECOVERY_PENDING = 0,
  RECOVERY_IN_PROGRESS = 1,
  RECOVERY_COMPLETE = 2,
  RECOVERY_FAILED = 3,
};

struct RecoveryEntry {
  std::string task_id;      // up to 63 characters
  std::string wallet_path;  // up to 511
  std::string wallet_name;  // the wallet's folder name, up to 63
  int coin_count = 0;
  int status = RECOVERY_PENDING;
  std::string phase = "pending";  // up to 31
  std::string message;            // up to 127
  bool has_record = false;        // the deposit left its record: the whole deposit is resumed
  bool locker_download = false;   // a locker download journal: the download is finished instead
  bool locker_put = false;        // a locker put journal: the put is finished instead
  bool make_change = false;       // a make-change journal: the break is settled instead
  bool join = false;              // a join journal of a consolidation: the join is settled instead
};

struct RecoverySnapshot {
  bool recovering = false;
  bool scan_complete = false;
  std::vector<RecoveryEntry> entries;
  int orphan_count = 0;
  int total_coins = 0;
  std::string message;  // up to 255
};

// "pending", "in_progress", "complete", "failed", or "unknown".
const char* recovery_status_name(int status);
// The tag of a coin file name: the text between the first `'` and the next `'`, when it is 1 to
// 63 characters; empty otherwise.
std::string coin_file_tag(const std::string& file_name);

// The boot scan over `<wallets_folder>/*` (names starting with '.' skipped) and over each of
// `more_wallets` not among them (the registered wallets). Clears the table and fills it; untagged plain coin files in Suspect that no journal names move to the wallet's Trash
// (an encrypted-at-rest file stays). Returns the number of entries; 0 with "Invalid wallets
// directory" logged for an empty path.
int deposit_recovery_scan(const std::string& wallets_folder, const std::vector<std::string>& more_wallets = {});
// A copy of the table.
RecoverySnapshot recovery_table_snapshot();
// The task identifiers of the entries, for the start-up reconciliation's protected list.
std::vector<std::string> recovery_task_ids();

// The recovery worker's body: finishes every entry in order under the deposit lock, updating the
// table and each entry's task. Watches `stop` between entries. Ends with "Deposit recovery
// complete" in every case.
void deposit_recovery_run(const std::atomic<bool>* stop);

// Test and start-up helpers.
void recovery_table_clear();
// Updates entry `index` (table lock held briefly). Out-of-range indices are ignored.
void recovery_table_set(size_t index, int status, const std::string& phase, const std::string& message);
