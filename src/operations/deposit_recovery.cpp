#include "operations/deposit_recovery.h"

#include <optional>
#include <set>

#include "base/mutex.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "operations/convert_recovery.h"
#include "operations/deposit.h"
#include "operations/deposit_files.h"
#include "operations/deposit_journal.h"
#include "operations/deposit_record.h"
#include "net/transport.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/task_registry.h"
#include "operations/journal_settlement.h"
#include "operations/task_runner.h"
#include "services/locker_download.h"
#include "services/locker_put_journal.h"
#include "services/join.h"
#include "services/make_change.h"

namespace {

// Guards g_table. Taken after the deposit lock when both are needed, never before it.
Mutex g_table_mutex;
RecoverySnapshot g_table GUARDED_BY(g_table_mutex);

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// The entry for (task, wallet), added when missing; nullptr when the table is full.
RecoveryEntry* entry_for(const std::string& task_id, const std::string& wallet) REQUIRES(g_table_mutex) {
  for (RecoveryEntry& e : g_table.entries) {
    if (e.task_id == task_id && e.wallet_path == wallet) return &e;
  }
  if (g_table.entries.size() >= kRecoveryMaxEntries) {
    log_warn(CAT_CMD, "Maximum recovery tasks reached (%d)", static_cast<int>(kRecoveryMaxEntries));
    return nullptr;
  }
  RecoveryEntry e;
  e.task_id = cut(task_id, 63);
  e.wallet_path = cut(wallet, 511);
  e.wallet_name = cut(wallet_display_name(wallet), 63);
  g_table.entries.push_back(e);
  return &g_table.entries.back();
}

// The file names every journal of `suspect` names.
std::set<std::string> journaled_names(const std::string& suspect) {
  std::set<std::string> out;
  std::vector<std::string> journals;
  deposit_journal_list(suspect, &journals);
  for (const std::string& j : journals) {
    PownJournal pj;
    if (deposit_journal_read(suspect, j, &pj) != RC_OK) {
      log_error(CAT_CMD, "Deposit recovery: cannot read POWN journal %s in %s; its coins stay in place", j.c_str(),
                suspect.c_str());
      // Without the journal it is unknown which coins it names: treat every coin as named.
      out.insert("*");
      continue;
    }
    for (const JournalCoin& c : pj.coins) out.insert(c.file_name);
  }
  return out;
}

// Finishes one entry's journals of a kind through its settlement, which completes the operations'
// tasks; the entry itself is complete only when nothing stays pending.
ResultCode settle_entry(ResultCode (*settle)(const std::string&, SettlementSummary*, const std::atomic<bool>*),
                        const RecoveryEntry& e, const std::atomic<bool>* stop, std::string* summary) {
  SettlementSummary s;
  const ResultCode rc = settle(e.wallet_path, &s, stop);
  *summary = s.text;
  if (rc != RC_OK) return rc;
  return s.kept == 0 ? RC_OK : RC_ERROR;
}

// True when the entry's coins in Suspect or Grade are encrypted at rest and the session cannot
// read them yet: grading them now would file none, and the deposit would be closed without them.
bool coins_wait_for_key(const RecoveryEntry& e) {
  for (int f : {WF_SUSPECT, WF_GRADE}) {
    std::string folder;
    std::vector<std::string> names;
    if (wallet_folder_path(e.wallet_path, f, &folder) != RC_OK || list_coin_files(folder, &names) != RC_OK) continue;
    for (const std::string& n : names) {
      if (coin_file_tag(n) != e.task_id) continue;
      CoinFileHeader h;
      if (coin_file_read_header(path_join(folder, n), &h, nullptr, nullptr) != RC_OK || h.format != 10) continue;
      Coin c;
      const ResultCode rc = coin_file_read(path_join(folder, n), &c);
      return rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED;
    }
  }
  return false;
}

void scan_wallet(const std::string& wallet) REQUIRES(g_table_mutex) {
  std::string suspect, grade, trash;
  wallet_folder_path(wallet, WF_SUSPECT, &suspect);
  wallet_folder_path(wallet, WF_GRADE, &grade);
  wallet_folder_path(wallet, WF_TRASH, &trash);
  const std::set<std::string> journaled = journaled_names(suspect);
  bool untagged_journaled = false;

  std::vector<std::string> ids;
  deposit_record_list(suspect, &ids);
  for (const std::string& id : ids) {
    if (RecoveryEntry* e = entry_for(id, wallet)) e->has_record = true;
  }
  const std::set<std::string> recorded(ids.begin(), ids.end());
  // Notes a conversion left in Grade belong to its journal: the conversion recovery grades them
  // and books them as an upgrade. Finishing them here would book them as a deposit.
  // Recovery is listed once, and only when Grade holds notes no deposit record claims.
  std::optional<std::set<std::string>> converting;
  auto conversion_owns = [&](const std::string& tag) {
    if (!converting) converting = convert_journal_owners(wallet);
    return converting->count(tag) > 0;
  };
  for (const std::string& folder : {suspect, grade}) {
    std::vector<std::string> names;
    if (list_coin_files(folder, &names) != RC_OK) continue;
    for (const std::string& n : names) {
      const std::string tag = coin_file_tag(n);
      if (!tag.empty()) {
        if (folder == grade && !recorded.count(tag) && conversion_owns(tag)) continue;
        if (RecoveryEntry* e = entry_for(tag, wallet)) {
          ++e->coin_count;
          ++g_table.total_coins;
        }
        continue;
      }
      if (folder == grade) continue;  // untagged Grade files are the next grade's business
      const std::string path = path_join(folder, n);
      if (journaled.count(n) || journaled.count("*")) {
        untagged_journaled = true;
        ++g_table.total_coins;
        continue;
      }
      CoinFileHeader h;
      if (coin_file_read_header(path, &h, nullptr, nullptr) == RC_OK && h.format == 10) {
        log_info(CAT_CMD, "Deposit recovery: leaving Type 10 coin in place: %s", path.c_str());
        continue;
      }
      if (make_dirs(trash) == RC_OK && move_into_folder(path, trash, n) == RC_OK) {
        log_info(CAT_CMD, "Moved orphan coin to Trash: %s", path.c_str());
        ++g_table.orphan_count;
      } else {
        log_error(CAT_CMD, "Failed to move orphan coin to Trash: %s", path.c_str());
      }
    }
  }
  if (g_table.orphan_count > 0) sync_folder_of(path_join(trash, "x"));
  for (const std::string& tag : locker_download_pending(wallet)) {
    // A download cut short: its seeds are journaled and the servers may have moved its coins.
    std::string id = tag;
    if (!task_id_valid(id) && task_create(&id, "Finishing an interrupted locker download") != RC_OK) continue;
    if (RecoveryEntry* e = entry_for(id, wallet)) e->locker_download = true;
  }
  std::vector<std::string> suspect_names;
  list_dir(suspect, LIST_FILES, &suspect_names);
  bool change_journal = false;
  for (const std::string& n : suspect_names) change_journal = change_journal || make_change_is_journal_name(n);
  if (change_journal) {
    // A break the start-up settlement could not decide (answers still missing, or its journal
    // sealed until the password is loaded): its coin stays held until the worker settles it.
    std::string id;
    if (task_create(&id, "Settling an interrupted make change") == RC_OK) {
      if (RecoveryEntry* e = entry_for(id, wallet)) e->make_change = true;
    }
  }
  if (join_pending(wallet)) {
    // A join of a consolidation the start-up settlement could not decide: its sources stay held
    // until the worker settles it.
    std::string id;
    if (task_create(&id, "Settling an interrupted consolidation") == RC_OK) {
      if (RecoveryEntry* e = entry_for(id, wallet)) e->join = true;
    }
  }
  for (const std::string& tag : locker_put_pending(wallet)) {
    // A put cut short: the servers may hold its coins in the locker while their files look spendable.
    std::string id = tag;
    if (!task_id_valid(id) && task_create(&id, "Finishing an interrupted locker put") != RC_OK) continue;
    if (RecoveryEntry* e = entry_for(id, wallet)) e->locker_put = true;
  }
  if (untagged_journaled) {
    // Coins of an interrupted POWN that no deposit owns: a task of their own finishes them.
    std::string id;
    if (task_create(&id, "Finishing coins of an interrupted POWN") == RC_OK) entry_for(id, wallet);
  }
}

}  // namespace

const char* recovery_status_name(int status) {
  switch (status) {
    case RECOVERY_PENDING: return "pending";
    case RECOVERY_IN_PROGRESS: return "in_progress";
    case RECOVERY_COMPLETE: return "complete";
    case RECOVERY_FAILED: return "failed";
    default: return "unknown";
  }
}

std::string coin_file_tag(const std::string& file_name) {
  size_t a = file_name.find('\'');
  if (a == std::string::npos) return "";
  size_t b = file_name.find('\'', a + 1);
  if (b == std::string::npos || b == a + 1 || b - a - 1 > 63) return "";
  return file_name.substr(a + 1, b - a - 1);
}

int deposit_recovery_scan(const std::string& wallets_folder, const std::vector<std::string>& more_wallets) {
  if (wallets_folder.empty()) {
    log_error(CAT_CMD, "Invalid wallets directory");
    return 0;
  }
  MutexLock g(g_table_mutex);
  g_table = RecoverySnapshot{};
  std::vector<std::string> wallets;
  list_dir(wallets_folder, LIST_DIRS, &wallets);
  std::set<std::string> scanned;
  for (const std::string& w : wallets) {
    if (w.empty() || w[0] == '.') continue;
    const std::string path = path_join(wallets_folder, w);
    scanned.insert(wallet_normalize_path(path));
    scan_wallet(path);
  }
  // A wallet created by its path elsewhere has interrupted work too.
  for (const std::string& path : more_wallets)
    if (scanned.insert(wallet_normalize_path(path)).second) scan_wallet(path);
  g_table.scan_complete = true;
  char msg[256];
  if (!g_table.entries.empty()) {
    snprintf(msg, sizeof msg, "Found %d unprocessed coins across %d tasks, finishing processing...",
             g_table.total_coins, static_cast<int>(g_table.entries.size()));
  } else if (g_table.orphan_count > 0) {
    snprintf(msg, sizeof msg, "Cleaned up %d orphan coins (moved to Trash)", g_table.orphan_count);
  } else {
    snprintf(msg, sizeof msg, "No unprocessed coins found");
  }
  g_table.message = msg;
  return static_cast<int>(g_table.entries.size());
}

RecoverySnapshot recovery_table_snapshot() {
  MutexLock g(g_table_mutex);
  return g_table;
}

std::vector<std::string> recovery_task_ids() {
  MutexLock g(g_table_mutex);
  std::vector<std::string> ids;
  for (const RecoveryEntry& e : g_table.entries) ids.push_back(e.task_id);
  return ids;
}

void recovery_table_clear() {
  MutexLock g(g_table_mutex);
  g_table = RecoverySnapshot{};
}

void recovery_table_set(size_t index, int status, const std::string& phase, const std::string& message) {
  MutexLock g(g_table_mutex);
  if (index >= g_table.entries.size()) return;
  RecoveryEntry& e = g_table.entries[index];
  e.status = status;
  e.phase = cut(phase, 31);
  e.message = cut(message, 127);
}

void deposit_recovery_run(const std::atomic<bool>* stop) {
  std::vector<RecoveryEntry> entries;
  {
    MutexLock g(g_table_mutex);
    entries = g_table.entries;
  }
  if (entries.empty()) {
    log_info(CAT_CMD, "Deposit recovery complete");
    return;
  }
  if (!transport_initialized()) {
    log_error(CAT_CMD, "Cannot process recovery: transport not available");
    log_info(CAT_CMD, "Deposit recovery complete");
    return;
  }
  // Lets a test see the entries while they are still pending.
  const uint32_t hold_ms = test_seam_ms("RECOVERY_DELAY_MS", 0);
  for (uint64_t until = ticks_ms() + hold_ms; ticks_ms() < until && !(stop && stop->load());) sleep_ms(50);

  // A journal sealed under the wallet's password can only be read once the password is loaded
  // and confirmed again: until then its coins wait where they are, and so does the recovery.
  auto journals_sealed = [&entries] {
    for (const RecoveryEntry& e : entries) {
      if (coins_wait_for_key(e)) return true;
      if ((e.locker_put || e.make_change || e.join) && settlement_waits_for_password(e.wallet_path)) return true;
      std::string suspect;
      std::vector<std::string> names;
      if (wallet_folder_path(e.wallet_path, WF_SUSPECT, &suspect) != RC_OK) continue;
      deposit_journal_list(suspect, &names);
      for (const std::string& n : names) {
        PownJournal j;
        const ResultCode rc = deposit_journal_read(suspect, n, &j);
        if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) return true;
      }
    }
    return false;
  };
  if (journals_sealed()) {
    log_info(CAT_CMD, "Deposit recovery: encrypted POWN journals wait for the password (/api/system/load-password)");
    while (!(stop && stop->load()) && journals_sealed()) sleep_ms(1000);
  }

  DepositLock deposit_lock;
  if (deposit_lock.acquire(WALLET_LOCK_WAIT, stop) != RC_OK) {
    log_info(CAT_CMD, "Deposit recovery complete");
    return;
  }
  {
    MutexLock g(g_table_mutex);
    g_table.recovering = true;
  }
  log_info(CAT_CMD, "Starting recovery of %d interrupted deposit tasks", static_cast<int>(entries.size()));
  int completed = 0, failed = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (stop && stop->load()) break;
    const RecoveryEntry& e = entries[i];
    char msg[128];
    snprintf(msg, sizeof msg, "Recovering %d coins...", e.coin_count);
    recovery_table_set(i, RECOVERY_IN_PROGRESS, "POWN", msg);
    log_info(CAT_CMD, "Recovering task %s: %d coins in wallet %s", e.task_id.c_str(), e.coin_count,
             e.wallet_path.c_str());
    std::string summary;
    ResultCode rc = e.make_change       ? settle_entry(settle_make_change_journals, e, stop, &summary)
                    : e.join            ? settle_entry(settle_join_journals, e, stop, &summary)
                    : e.locker_put      ? settle_entry(settle_locker_put_journals, e, stop, &summary)
                    : e.locker_download ? settle_entry(settle_locker_download_journals, e, stop, &summary)
                                        : deposit_recover_entry(e, stop, [i](const char* phase, const std::string& message) {
                            recovery_table_set(i, RECOVERY_IN_PROGRESS, phase, message);
                          }, &summary);
    if (e.make_change)
      task_record(e.task_id, rc == RC_OK ? TaskEnd::kComplete : TaskEnd::kFail,
                  rc == RC_OK ? "Make change settled" : "Make change not settled yet; its coin stays held");
    if (e.join)
      task_record(e.task_id, rc == RC_OK ? TaskEnd::kComplete : TaskEnd::kFail,
                  rc == RC_OK ? "Consolidation settled" : "Consolidation not settled yet; its coins stay held");
    if (rc == RC_OK) {
      ++completed;
      recovery_table_set(i, RECOVERY_COMPLETE, "COMPLETE", summary);
      log_info(CAT_CMD, "Recovery task %s complete: %s", e.task_id.c_str(), summary.c_str());
    } else {
      ++failed;
      recovery_table_set(i, RECOVERY_FAILED, "ERROR", summary);
      log_error(CAT_CMD, "Recovery task %s failed: %s", e.task_id.c_str(), summary.c_str());
    }
  }
  deposit_lock.release();
  char msg[256];
  if (failed > 0) {
    snprintf(msg, sizeof msg, "Recovery finished: %d completed, %d failed", completed, failed);
  } else {
    snprintf(msg, sizeof msg, "Recovery complete: %d tasks processed", completed);
  }
  {
    MutexLock g(g_table_mutex);
    g_table.recovering = false;
    g_table.message = msg;
  }
  log_info(CAT_CMD, "Deposit recovery complete");
}
