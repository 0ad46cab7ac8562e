/*
 * Finishes legacy-coin upgrades that a stop or crash left half done, working from the journals in
 * a wallet's recovery folder. Switch journals go to convert_recovery. A credit journal names a
 * batch: its staged legacy files are read from both generations' Incomplete folders and handed
 * with their coins to credit_recovery. Once the credit is settled, the callback files those files,
 * grades the notes tagged with the task and brings the ledger up to their value. The ledger
 * catch-up compares the value of tagged notes in Bank and Fracked with the rows already written
 * for the task and its batches, and writes only the difference, receipt first. Boot recovery waits
 * for the deposit lock and each wallet's lock; the task start only tries them, and its body then
 * waits for them.
 */
#include "operations/convert_recovery.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>

#include "base/amount.h"
#include "base/test_seams.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/ledger.h"
#include "coins/receipts.h"
#include "coins/wallet.h"
#include "coins/wallet_journals.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_registry.h"
#include "net/echo_commands.h"
#include "operations/deposit_files.h"
#include "operations/echo_worker.h"
#include "operations/deposit_pown.h"
#include "operations/deposit_recovery.h"
#include "operations/legacy_files.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "services/credit_recovery.h"
#include "operations/switch_complete.h"

namespace {

// The ledger row's remarks; the description is shared by the row and the receipt's memo.
constexpr char kUpgradeRemarks[] = "Upgrade";
constexpr char kUpgradeDescription[] = "Upgraded legacy coins to ZBv3";

// A null flag means the caller cannot stop the work, so this is then always false.
bool stopping(const std::atomic<bool>* stop) { return stop && stop->load(); }

std::string recovery_folder(const std::string& wallet) { return path_join(wallet, kRecoveryFolderName); }

// The batch id a credit journal is named after.
std::string batch_of(const std::string& journal) {
  // Drops the credit journal suffix from the live file's base name, so "<batch><suffix>" gives
  // "<batch>". A name no longer than the suffix is kept whole.
  std::string name = base_name(credit_journal_live_path(journal));
  const size_t n = std::strlen(kCreditJournalSuffix);
  if (name.size() > n) name.resize(name.size() - n);
  return name;
}

// The upgrade names its batches "<task>-zbvN-bNNN" and tags the notes with the task: the notes a
// run wrote before it stopped carry that tag, and so do the ones the recovery writes.
std::string task_of(const std::string& batch) {
  // Example: "t7-zbv1-b0042" gives "t7". A batch without the suffix comes back unchanged. A batch
  // that is only the suffix, such as "-zbv2-b001", would give an empty task, so the batch itself
  // is used instead.
  static const std::regex suffix("-zbv[12]-b[0-9]{3,}$");
  const std::string task = std::regex_replace(batch, suffix, "");
  return task.empty() ? batch : task;
}

// One file of a batch's staging folder. live is the number of coins read from it. counterfeit is
// filled later from the credit verdicts, and generation is 1 or 2, from the import folder it was
// found in.
struct StagedFile {
  std::string folder;  // the staging folder
  std::string name;
  int generation = 0;
  int live = 0, counterfeit = 0;
  bool readable = true;
};

// Reads the staged files of `batch` in both generations' Incomplete folders.
void read_staged(const std::string& wallet, const std::string& batch, std::vector<StagedFile>* files,
                 std::vector<LegacyCoin>* coins) {
  // Both generations append to the same vectors. A folder that cannot be resolved, or a staging
  // folder that cannot be listed, is skipped.
  for (int index : {WF_IMPORT_ZBV1, WF_IMPORT_ZBV2}) {
    std::string import;
    if (wallet_folder_path(wallet, index, &import) != RC_OK) continue;
    const std::string staging = path_join(path_join(import, "Incomplete"), batch);
    std::vector<std::string> names;
    if (list_dir(staging, LIST_FILES, &names) != RC_OK) continue;
    for (const std::string& name : names) {
      StagedFile f;
      f.folder = staging;
      f.name = name;
      f.generation = index == WF_IMPORT_ZBV1 ? 1 : 2;
      const std::string path = path_join(staging, name);
      std::vector<LegacyCoin> read;
      // files->size() is the index this file is about to take, so each coin's file_index points
      // back into files across both generations. A file whose own generation differs from its
      // folder's, or that fails to read, adds no coins and is filed as unreadable.
      if (legacy_file_generation(path) != f.generation ||
          legacy_read_file(path, f.generation, uint32_t(files->size()), &read) != RC_OK) {
        f.readable = false;
      } else {
        f.live = int(read.size());
        coins->insert(coins->end(), read.begin(), read.end());
      }
      files->push_back(f);
    }
  }
}

// The value of the notes tagged with the conversion's task in Bank and Fracked.
uint64_t tagged_value(const std::string& wallet, const std::string& task) {
  // Sums the units encoded in the names of coin files carrying the task's tag; names that do not
  // parse add nothing.
  uint64_t units = 0;
  for (int index : {WF_BANK, WF_FRACKED}) {
    std::string folder;
    std::vector<std::string> names;
    if (wallet_folder_path(wallet, index, &folder) != RC_OK || list_coin_files(folder, &names) != RC_OK) continue;
    for (const std::string& n : names) {
      CoinFileNameInfo info;
      if (coin_file_tag(n) == task && parse_coin_file_name(n, &info) == RC_OK) units += info.total_units;
    }
  }
  return units;
}

// What the ledger already holds for the task: its own row and those of its batches. An unreadable
// ledger is a failure, never zero: zero would write the conversion's row a second time.
ResultCode ledgered_units(const std::string& wallet, const std::string& task, uint64_t* out) {
  LedgerContents ledger;
  if (ledger_read(wallet, &ledger) != RC_OK) return RC_FILE;
  uint64_t units = 0;
  // Rows of the task itself or of any of its batches count; rows with a zero or negative amount do
  // not. Example: task "t7" matches "t7" and "t7-zbv1-b001", but not "t70-zbv1-b001".
  const std::string batches = task + "-zbv";
  for (const LedgerRow& r : ledger.rows)
    if ((r.task_id == task || r.task_id.rfind(batches, 0) == 0) && r.amount_units > 0) units += uint64_t(r.amount_units);
  *out = units;
  return RC_OK;
}

// Files the staged files once the credit is settled, grades the notes and writes the ledger row.
// A grade or ledger failure is returned so the journal stays for a pass that catches up.
ResultCode settle_batch(const std::string& wallet, const std::string& batch, const std::string& task,
                        std::vector<StagedFile>& files, const std::vector<LegacyCoin>& coins,
                        const CreditRecoveryResult& r, const std::atomic<bool>* stop, CreditJournalOutcome* out) {
  // Counts counterfeit verdicts per file through each coin's file_index. k stays below both sizes,
  // so coins beyond the verdicts list are not counted.
  for (size_t k = 0; k < coins.size() && k < r.verdicts.size(); ++k)
    if (r.verdicts[k] == LegacyVerdict::kCounterfeit) ++files[coins[k].file_index].counterfeit;
  std::string imported, corrupted, counterfeit_root;
  wallet_folder_path(wallet, WF_IMPORTED, &imported);
  wallet_folder_path(wallet, WF_CORRUPTED, &corrupted);
  wallet_folder_path(wallet, WF_COUNTERFEIT, &counterfeit_root);
  // Holds both generations' staging folders for the batch plus each file's own folder, so every
  // one that is left empty can be removed after filing.
  std::set<std::string> staging;
  for (int index : {WF_IMPORT_ZBV1, WF_IMPORT_ZBV2}) {
    std::string import;
    if (wallet_folder_path(wallet, index, &import) == RC_OK)
      staging.insert(path_join(path_join(import, "Incomplete"), batch));
  }
  for (StagedFile& f : files) {
    staging.insert(f.folder);
    std::string to = imported;
    bool all_counterfeit = false;
    // Unreadable files go to Corrupted. A file goes to Counterfeit/ZBv1 or ZBv2 only when it has
    // at least one counterfeit coin and no fewer counterfeits than coins read. Example: 3 read and
    // 3 counterfeit goes to Counterfeit; 3 read and 2 counterfeit goes to Imported.
    if (!f.readable) {
      to = corrupted;
    } else if (f.counterfeit > 0 && f.counterfeit >= f.live) {
      all_counterfeit = true;
      to = path_join(counterfeit_root, f.generation == 1 ? "ZBv1" : "ZBv2");
    }
    make_dirs(to);
    // A file that cannot be moved stays in staging and is counted as unmoved; the other files are
    // still filed.
    if (move_into_folder(path_join(f.folder, f.name), to, f.name) == RC_OK) {
      ++(all_counterfeit ? out->files_counterfeit : out->files_imported);
      sync_folder_of(path_join(to, f.name));
    } else {
      log_error(CAT_CMD, "Convert recovery: could not file staged '%s'; it stays in %s", f.name.c_str(),
                f.folder.c_str());
      ++out->files_unmoved;
    }
  }
  // rmdir removes only an empty folder. A folder already gone (ENOENT) is passed over quietly; any
  // other failure is logged and the folder stays.
  for (const std::string& s : staging)
    if (is_dir(s) && ::rmdir(s.c_str()) != 0 && errno != ENOENT)
      log_warn(CAT_CMD, "Convert recovery: staging folder %s kept (not empty)", s.c_str());
  test_crash_point("convert_recovery:filed");

  CoinPhaseOptions opt;
  opt.wallet = wallet;
  opt.tag = task;
  opt.stop = stop;
  GradePhaseOutcome grade;
  // Grades the notes tagged with the task, wherever they came from.
  const ResultCode grc = deposit_grade_phase(opt, &grade);
  if (grc != RC_OK) {
    log_error(CAT_CMD, "Convert recovery: grade failed; the notes of %s stay in Grade/, journal kept", batch.c_str());
    return grc;
  }
  out->bank = grade.bank;
  out->fracked = grade.fracked;
  out->graded_units = grade.spendable_units();
  // The ledger catches up with the conversion's notes: whatever graded them (this pass, the run
  // before the kill, or the deposit recovery finding them in Grade), the rows of the task and its
  // batches add up to their value once, also when a crash fell between a row and the journal's
  // deletion.
  const ResultCode lrc = convert_ledger_catch_up(wallet, task, batch, &out->ledger_written);
  if (lrc != RC_OK) return lrc;
  test_crash_point("convert_recovery:settled");
  return RC_OK;
}

}  // namespace

ResultCode convert_ledger_catch_up(const std::string& wallet, const std::string& task, const std::string& row_task,
                                   bool* written) {
  // Reset first, so every early return reports that no row was written.
  if (written) *written = false;
  const uint64_t value = tagged_value(wallet, task);
  uint64_t ledgered = 0;
  if (ledgered_units(wallet, task, &ledgered) != RC_OK) {
    log_error(CAT_CMD, "Convert recovery: ledger unreadable; row for %s not written", row_task.c_str());
    return RC_FILE;
  }
  // Example: tagged notes worth 500 units and rows of 300 give a row of 200. Rows of 500 or more
  // write nothing, which makes a repeated call harmless.
  if (value <= ledgered) return RC_OK;
  LedgerEntry e;
  // The ledger amount is signed, so the difference is clamped to INT64_MAX.
  e.amount_units = int64_t(std::min<uint64_t>(value - ledgered, uint64_t(INT64_MAX)));
  // The row's receipt goes first: a kill in between leaves a spare receipt, never a row without
  // one. A receipt that cannot be written (a full disk) does not hold the row back.
  ReceiptInput in;
  in.kind = RECEIPT_UPGRADE;
  in.wallet_path = wallet;
  in.task_id = row_task;
  in.memo = kUpgradeDescription;
  in.zbv3_minted_value = uint64_t(e.amount_units);
  in.total_deposited = uint64_t(e.amount_units);
  // A failed receipt is only logged; the row is still appended.
  if (receipt_write_and_emit(in, nullptr, nullptr) != RC_OK)
    log_error(CAT_CMD, "Convert recovery: receipt for %s could not be written", row_task.c_str());
  e.remarks = kUpgradeRemarks;
  e.description = kUpgradeDescription;
  e.task_id = row_task;
  const ResultCode rc = ledger_append(wallet, e);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Convert recovery: ledger row for %s failed", row_task.c_str());
    return rc;
  }
  if (written) *written = true;
  return RC_OK;
}

// Collects the names that own a journal. A switch journal ending in ".bin" gives its stem. A
// credit journal gives both its batch and the task the batch belongs to. An empty name is dropped.
std::set<std::string> convert_journal_owners(const std::string& wallet) {
  std::set<std::string> owners;
  const std::string folder = recovery_folder(wallet);
  std::vector<std::string> names;
  if (list_dir(folder, LIST_FILES, &names) != RC_OK) return owners;
  for (const std::string& n : names) {
    const RecoveryFileKind kind = recovery_file_kind(folder, n);
    if (kind == RecoveryFileKind::kSwitchJournal && n.size() > 4 && n.compare(n.size() - 4, 4, ".bin") == 0)
      owners.insert(n.substr(0, n.size() - 4));
    if (kind != RecoveryFileKind::kCreditJournal) continue;
    const std::string batch = batch_of(path_join(folder, n));
    owners.insert(batch);
    owners.insert(task_of(batch));
  }
  owners.erase("");
  return owners;
}

int convert_journal_count(const std::string& wallet) { return journal_count(recovery_folder(wallet)); }

int convert_journal_count_all(const std::vector<std::string>& wallets) {
  int total = 0;
  for (const std::string& w : wallets) total += convert_journal_count(w);
  return total;
}

// Takes the folders under the wallets directory first, then the registered wallets. Duplicates are
// dropped by exact path, and so are empty paths and names starting with '.'.
std::vector<std::string> convert_recovery_wallets() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& path) {
    const std::string name = base_name(path);
    if (path.empty() || name.empty() || name[0] == '.') return;
    if (seen.insert(path).second) out.push_back(path);
  };
  std::vector<std::string> names;
  if (list_dir(wallets_dir(), LIST_DIRS, &names) == RC_OK)
    for (const std::string& n : names) add(path_join(wallets_dir(), n));
  for (const WalletEntry& w : wallet_registry().entries()) add(w.path);
  return out;
}

ResultCode convert_finish_credit_journal(const std::string& wallet, const std::string& journal_path,
                                         const std::atomic<bool>* stop, CreditJournalOutcome* out) {
  // Reset so that every count starts at zero, even when recovery stops early.
  if (!out || wallet.empty() || journal_path.empty()) return RC_INVALID_PARAM;
  *out = CreditJournalOutcome();
  const std::string batch = batch_of(journal_path);
  // The batch becomes part of folder paths, so anything but a plain name is refused.
  if (!is_plain_name(batch)) return RC_INVALID_PARAM;
  std::vector<StagedFile> files;
  std::vector<LegacyCoin> coins;
  read_staged(wallet, batch, &files, &coins);
  ConvertContext ctx;
  ctx.wallet = wallet;
  ctx.batch_id = batch;
  ctx.task_id = task_of(batch);
  ctx.stop = stop;
  log_info(CAT_CMD, "Convert recovery: journal %s with %d staged file(s), %d legacy coin(s)", batch.c_str(),
           int(files.size()), int(coins.size()));
  // Servers a failed run marked unavailable are skipped by every request; the journal can only be
  // finished once they are asked again, so their marks are refreshed first.
  EchoResult echo;
  // A failed echo is not fatal: recovery goes on with the servers as they were last marked.
  if (cmd_echo(kServiceEchoTransport, false, true, 0, &echo) != RC_OK)
    log_warn(CAT_CMD, "Convert recovery: echo before recovery failed; going on with the servers as marked");
  CreditRecoveryResult r;
  const std::string task = ctx.task_id;
  // The callback takes files by reference, because it writes counterfeit counts into them. It
  // reads verdicts through r, which is captured by reference, so it sees r as credit_recovery has
  // filled it at the moment of the call.
  const ResultCode rc = credit_recovery(ctx, journal_path, coins.data(), coins.size(), &r,
                                        [&](const CreditRunResult&) {
                                          return settle_batch(wallet, batch, task, files, coins, r, stop, out);
                                        });
  // The counts are copied whatever credit_recovery returned.
  out->notes_written = r.notes_written;
  out->accepted = r.accepted;
  out->counterfeit = r.counterfeit;
  out->undecided = r.undecided;
  return rc;
}

void convert_boot_recovery(const std::vector<std::string>& wallets, const std::atomic<bool>* stop,
                           ConvertBootSummary* summary) {
  ConvertBootSummary total;
  // Without a transport no wallet is touched, and the summary reports zeros.
  if (!convert_has_transport()) {
    log_error(CAT_GEN, "Cannot process convert journals: transport not available");
    if (summary) *summary = total;
    return;
  }
  for (const std::string& wallet : wallets) {
    if (stopping(stop)) break;
    const std::string folder = recovery_folder(wallet);
    if (!is_dir(folder)) continue;
    DepositLock deposit_lock;
    // A lock that cannot be taken (for example on stop) ends the whole pass, not just this wallet.
    // Both locks are held until the end of this wallet's iteration.
    if (deposit_lock.acquire(WALLET_LOCK_WAIT, stop) != RC_OK) break;
    WalletLockSet wallet_lock;
    if (wallet_lock.acquire({wallet}, WALLET_LOCK_WAIT, stop) != RC_OK) break;
    std::vector<std::string> names;
    int switches = 0, resolved = 0, returned = 0;
    if (list_dir(folder, LIST_FILES, &names) == RC_OK)
      for (const std::string& n : names) {
        if (stopping(stop)) break;
        if (recovery_file_kind(folder, n) != RecoveryFileKind::kSwitchJournal) continue;
        ++switches;
        int coins = 0;
        // A switch journal counts as resolved only on RC_OK, and only then are its returned coins
        // added.
        if (convert_recovery(wallet, path_join(folder, n), &coins) == RC_OK) {
          ++resolved;
          returned += coins;
        }
      }
    if (switches > 0) {
      total.switch_found += switches;
      total.switch_resolved += resolved;
      total.coins_returned += returned;
      log_info(CAT_GEN, "Convert recovery: %d journal(s) found, %d resolved, %d coin(s) returned to Bank/Fracked",
               switches, resolved, returned);
    }
    // Credit journals are handled after switch journals, under the same locks.
    const std::vector<std::string> journals = credit_journals(folder);
    int drained = 0;
    for (const std::string& j : journals) {
      if (stopping(stop)) break;
      CreditJournalOutcome o;
      if (convert_finish_credit_journal(wallet, j, stop, &o) == RC_OK) ++drained;
    }
    if (!journals.empty()) {
      total.credit_found += int(journals.size());
      total.credit_drained += drained;
      log_info(CAT_GEN, "Credit convert recovery: %d journal(s) found, %d drained", int(journals.size()), drained);
    }
  }
  log_info(CAT_GEN, "Convert recovery complete");
  if (summary) *summary = total;
}

ResultCode convert_journal_resolve(const std::string& wallet, const std::string& name, std::string* path,
                                   bool* is_switch) {
  if (!path || !is_switch || wallet.empty()) return RC_INVALID_PARAM;
  // Separators and ".." are refused, so the joined path stays inside the recovery folder.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos)
    return RC_INVALID_PARAM;
  const std::string folder = recovery_folder(wallet);
  // Compares the name's lowered tail with the suffix as given; the name must be longer than the
  // suffix.
  auto ends_with_ci = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (name.size() <= n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != suffix[i]) return false;
    return true;
  };
  if (ends_with_ci(".bin")) {
    *path = path_join(folder, name);
    *is_switch = true;
    return is_file(*path) ? RC_OK : RC_NOT_FOUND;
  }
  const std::string credit = ends_with_ci(kCreditJournalSuffix) ? path_join(folder, name)
                                                                  : path_join(folder, name + kCreditJournalSuffix);
  // For a bare name, a switch journal "<name>.bin" takes precedence over a credit journal.
  // Example: "t7", with t7.bin present, resolves to that switch journal.
  if (!ends_with_ci(kCreditJournalSuffix) && is_file(path_join(folder, name + ".bin"))) {
    *path = path_join(folder, name + ".bin");
    *is_switch = true;
    return RC_OK;
  }
  *is_switch = false;
  *path = credit;
  // A credit journal is found when either its file or its ".tmp" file exists.
  return is_file(credit) || is_file(credit + ".tmp") ? RC_OK : RC_NOT_FOUND;
}

ResultCode convert_complete_credit_start(const std::string& wallet, const std::string& journal_path,
                                         std::string* task_id) {
  {
    // A handler never waits: a conversion, a deposit or a recovery at work answers busy.
    DepositLock deposit_lock;
    if (deposit_lock.acquire(WALLET_LOCK_TRY) != RC_OK) return RC_BUSY;
    WalletLockSet wallet_lock;
    if (wallet_lock.acquire({wallet}, WALLET_LOCK_TRY) != RC_OK) return RC_BUSY;
  }
  TaskSpec spec;
  spec.name = "COMPLETE-CONVERSION";
  spec.message = "complete-conversion task created for " + base_name(journal_path);
  auto body = [wallet, journal_path](TaskContext& ctx) -> ResultCode {
    DepositLock deposit_lock;
    ResultCode rc = deposit_lock.acquire(WALLET_LOCK_WAIT, ctx.stop_flag());
    if (rc != RC_OK) return rc;
    WalletLockSet wallet_lock;
    rc = wallet_lock.acquire({wallet}, WALLET_LOCK_WAIT, ctx.stop_flag());
    if (rc != RC_OK) return rc;
    ctx.set_progress(10, "Finishing the conversion journal...");
    CreditJournalOutcome o;
    rc = convert_finish_credit_journal(wallet, journal_path, ctx.stop_flag(), &o);
    // These counts come from the outcome whatever the result, so a failed or incomplete run still
    // reports what it did.
    char members[256];
    std::snprintf(members, sizeof members,
                  "\"notes_written\": %d, \"accepted_count\": %d, \"counterfeit_count\": %d, \"bank\": %d, "
                  "\"fracked\": %d, \"total_value\": %s",
                  o.notes_written, o.accepted, o.counterfeit, o.bank, o.fracked, format_units(o.graded_units).c_str());
    ctx.set_members(members);
    if (rc == RC_OK) {
      ctx.set_result("Conversion completed: notes graded, sources filed, journal deleted");
      return RC_OK;
    }
    // Not reaching quorum is reported as a task success carrying its own message, so the run can
    // simply be repeated.
    if (rc == RC_CONVERT_INCOMPLETE) {
      ctx.set_result("Not at quorum yet: journal and sources retained; safe to run again");
      return RC_OK;
    }
    ctx.set_failure(std::string("Conversion not completed: ") + short_name(rc) + "; journal retained");
    return rc;
  };
  return task_runner().start(spec, body, task_id);
}
