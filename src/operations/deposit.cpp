#include "operations/deposit.h"
#include "operations/health_check.h"

#include <cstdio>

#include "base/amount.h"
#include "base/json_writer.h"
#include "base/test_seams.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/ledger.h"
#include "coins/pown.h"
#include "coins/receipts.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "net/transport.h"
#include "operations/deposit_files.h"
#include "operations/deposit_journal.h"
#include "operations/deposit_pown.h"
#include "operations/deposit_record.h"
#include "operations/deposit_recovery.h"
#include "operations/heal.h"
#include "operations/health_manager.h"
#include "operations/legacy_convert.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "services/join.h"
#include "services/make_change.h"

namespace {

// Named crash points at the phase boundaries (RESTCORE_TEST_CRASH_AT); those inside POWN are in
// deposit_pown.h.
constexpr char kCrashAfterMove[] = "deposit:after_move";
constexpr char kCrashAfterUnpack[] = "deposit:after_unpack";
constexpr char kCrashAfterPown[] = "deposit:after_pown";
constexpr char kCrashAfterGrade[] = "deposit:after_grade";
constexpr char kCrashBeforeLedger[] = "deposit:before_ledger";
constexpr char kCrashAfterLedger[] = "deposit:after_ledger";

std::string folder_of(const std::string& wallet, int index) {
  std::string p;
  wallet_folder_path(wallet, index, &p);
  return p;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  json_escape_append(out, s);
  return out + "\"";
}

// Phase reports go to the task: the progress, "[phase] message", and the data member "phase".
DepositProgress task_progress_reporter(const std::string& task_id,
                                       const std::function<void(const char*, const std::string&)>& also = nullptr) {
  return [task_id, also](int percent, const char* phase, const std::string& message) {
    const std::string text = std::string("[") + phase + "] " + message;
    const std::string members = "\"phase\": " + json_text(phase);
    task_running(task_id, percent, text.c_str(), members.c_str());
    if (also) also(phase, message);
  };
}

// What the files tagged with a deposit's task identifier hold, folder by folder; read from the
// names alone, so it is the same whether the coins were graded now or before a restart.
struct TaggedTotals {
  CoinTally filed;
  int in_flight = 0;  // still in Suspect or Grade
  // A folder could not be listed: the totals may miss coins, so the deposit is not closed on them
  // (its ledger row is written once and never corrected).
  bool unlisted = false;
};

TaggedTotals tagged_totals(const std::string& wallet, const std::string& tag) {
  TaggedTotals t;
  struct Slot {
    int folder;
    int verdict;  // 0: not filed yet
  };
  const Slot slots[] = {{WF_BANK, GRADE_BANK},           {WF_FRACKED, GRADE_FRACKED}, {WF_LIMBO, GRADE_LIMBO},
                        {WF_COUNTERFEIT, GRADE_COUNTERFEIT}, {WF_SUSPECT, 0},             {WF_GRADE, 0}};
  // Streamed: the folders may hold every coin of a large deposit, and only the sums are kept.
  for (const Slot& s : slots) {
    const ResultCode rc = for_each_coin_file(folder_of(wallet, s.folder), [&](const std::string& n) {
      CoinFileNameInfo info;
      if (parse_coin_file_name(n, &info) != RC_OK || info.tag != tag) return true;
      if (s.verdict == 0) {
        ++t.in_flight;
      } else {
        t.filed.add(s.verdict, info.total_units);
      }
      return true;
    });
    if (rc != RC_OK && rc != RC_NOT_FOUND) t.unlisted = true;
  }
  return t;
}

void take_totals(const TaggedTotals& t, DepositResult* r) {
  r->filed = t.filed;
  r->totals_unlisted = t.unlisted;
  r->total_value = t.filed.spendable_units() + r->minted_value;
}

// A deposit is booked only on totals that saw every folder: otherwise its record stays and the next
// start closes it once the folders can be read.
ResultCode totals_complete(const DepositResult& r, std::string* failure) {
  if (!r.totals_unlisted) return RC_OK;
  *failure = "Deposit incomplete: a folder of the wallet could not be read; the deposit is finished at the next start";
  return RC_FILE;
}

// The deposit's ledger row, once: a row that already carries the task identifier is never
// written again (a crash after the row and before the record's removal runs this twice).
ResultCode ledger_row_once(const std::string& wallet, const std::string& task_id, uint64_t units,
                           const std::string& description) {
  LedgerContents ledger;
  ResultCode rc = ledger_read(wallet, &ledger);
  if (rc != RC_OK) return rc;
  for (const LedgerRow& row : ledger.rows) {
    if (row.task_id == task_id) {
      log_info(CAT_CMD, "Deposit %s: ledger row already written", task_id.c_str());
      return RC_OK;
    }
  }
  LedgerEntry e;
  e.amount_units = units > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(units);
  e.remarks = "Deposit";
  e.description = description;
  e.task_id = task_id;
  return ledger_append(wallet, e);
}

std::string ledger_description(const DepositResult& r, const std::string& memo) {
  if (r.legacy_counterfeit > 0) {
    char d[128];
    snprintf(d, sizeof d, "Partial Conversion: %d converted, %d counterfeit", r.converted, r.legacy_counterfeit);
    return d;
  }
  return memo.empty() ? "Deposit" : memo;
}

std::string counts_members(const DepositResult& r) {
  char m[256];
  snprintf(m, sizeof m,
           "\"counts\": { \"bank\": %d, \"fracked\": %d, \"counterfeit\": %d, \"limbo\": %d, \"duplicate\": %d, "
           "\"error\": %d }",
           r.filed.bank, r.filed.fracked, r.filed.counterfeit, r.filed.limbo, r.duplicates, r.errors);
  return m;
}

// The fix of the wallet's fracked coins (tickets, FIX2, heal), each command on its configured
// time-out. A failed fix never fails the deposit: the coins stay in Fracked for the next one.
bool fix_fracked_phase(const std::string& wallet, const std::atomic<bool>* stop, FixFrackedResult* out) {
  FixFrackedOptions options;
  options.stop = stop;
  const ResultCode rc = fix_fracked_coins(wallet, options, out);
  if (rc == RC_OK) return true;
  log_error(CAT_CMD, "DEPOSIT: Fix Fracked failed (error %d) \xE2\x80\x94 notes stay in Fracked", static_cast<int>(rc));
  return false;
}

// UPGRADE: the legacy files waiting in Import/ZBv1 and Import/ZBv2 are converted under the locks
// the deposit already holds. The health claim comes before the wallet lock in the lock order, so
// it is only tried here: when a health pass holds it the files wait for the next deposit or start.
void upgrade_step(const std::string& wallet, const std::string& task_id, const DepositProgress& progress,
                  const std::atomic<bool>* stop, DepositResult* r, int zbv1, int zbv2) {
  HealthClaim claim;
  if (health_manager_running()) {
    claim = HealthClaim("upgrade_convert");
    if (!claim.held()) {
      log_info(CAT_CMD,
               "Legacy coins detected: %d ZBv1, %d ZBv2 \xE2\x80\x94 a health check is running; the files wait in "
               "Import for the next deposit or start-up",
               zbv1, zbv2);
      return;
    }
  }
  log_info(CAT_CMD, "Legacy coins detected: %d ZBv1, %d ZBv2 \xE2\x80\x94 running upgrade pipeline", zbv1, zbv2);
  progress(82, "UPGRADE", "Converting legacy coins...");
  LegacyConvertOptions o;
  o.wallet = wallet;
  o.task_id = task_id;
  o.progress = progress;
  o.stop = stop;
  LegacyConvertOutcome conv;
  ResultCode rc = legacy_convert(o, &conv);
  if ((rc == RC_NETWORK || rc == RC_NOT_FOUND) && conv.converted == 0) {
    log_info(CAT_CMD, "UPGRADE: encrypted convert failed (error %d) with nothing converted, retrying with ENC_TYPE_NONE",
             static_cast<int>(rc));
    const int expired = conv.expired;
    o.unencrypted = true;
    rc = legacy_convert(o, &conv);
    conv.expired += expired;
    log_info(CAT_CMD, "UPGRADE: unencrypted retry finished (error %d), converted=%d", static_cast<int>(rc),
             conv.converted);
  } else {
    log_info(CAT_CMD, "UPGRADE: used encrypted mode (error %d, converted=%d)", static_cast<int>(rc), conv.converted);
  }
  r->converted += conv.converted;
  r->expired += conv.expired;
  r->legacy_counterfeit += conv.counterfeit;
  for (int g = 0; g < 2; ++g) {
    r->zbv_converted[g] += conv.totals.converted[g];
    r->zbv_counterfeit[g] += conv.totals.counterfeit[g];
    r->zbv_accepted_units[g] += conv.totals.accepted_units[g];
    r->zbv_rejected_units[g] += conv.totals.rejected_units[g];
  }
  r->notes_minted += conv.totals.minted_notes;
  r->notes_minted_units += conv.totals.minted_units;
  r->unminted_remainder += conv.totals.unminted_remainder_units;
  r->upgrade_rc = rc;
  if (rc != RC_OK && rc != RC_CONVERT_INCOMPLETE) ++r->errors;
  log_info(CAT_CMD, "UPGRADE: converted=%d expired=%d counterfeit=%d", conv.converted, conv.expired, conv.counterfeit);
  if (conv.converted == 0 && conv.totals.minted_notes == 0) return;
  progress(90, "GRADE", "Grading converted coins...");
  CoinPhaseOptions opt;
  opt.wallet = wallet;
  opt.tag = task_id;
  opt.stop = stop;
  GradePhaseOutcome grade;
  const ResultCode grc = deposit_grade_phase(opt, &grade);
  if (grc != RC_OK) {
    ++r->errors;
    if (r->upgrade_rc == RC_OK) r->upgrade_rc = grc;
    return;
  }
  // The notes carry the deposit's tag: the totals read from the files take them in.
  take_totals(tagged_totals(wallet, task_id), r);
  if (grade.fracked > 0) {
    post_convert_fix(wallet, task_id, progress, stop);
    take_totals(tagged_totals(wallet, task_id), r);
  }
  // Notes an earlier conversion left in Grade (its grade failed) are filed now.
  std::vector<std::string> left;
  if (list_coin_files(folder_of(wallet, WF_GRADE), &left) == RC_OK && !left.empty()) {
    CoinPhaseOptions any;
    any.wallet = wallet;
    any.stop = stop;
    GradePhaseOutcome leftover;
    if (deposit_grade_phase(any, &leftover) == RC_OK)
      log_info(CAT_CMD, "Deposit: filed %d leftover Grade/ note(s) from an earlier convert (not this receipt)",
               static_cast<int>(left.size()));
  }
}
// The wallet health check (detect and fix of the whole wallet) after a deposit.
// Runs after both deposit locks are released: the pass takes the deposit lock and then the wallet
// lock itself. When another health operation holds the manager the pass is skipped; it never
// fails the deposit.
void post_deposit_health_hook(const std::string& wallet, const std::atomic<bool>* stop) {
  HealthResult r;
  health_check_wallet(wallet, false, &r, stop);
  if (!r.completed) log_info(CAT_CMD, "Deposit: post-deposit health check did not complete; coins stay as graded");
}

// UNPACK to the upgrade hook, shared by a new deposit and one resumed after a restart. On a
// phase failure *failure receives the task's message.
ResultCode run_from_unpack(const std::string& wallet, const std::string& task_id, bool skip_fix,
                           const DepositProgress& progress, const std::atomic<bool>* stop,
                           DepositResult* r, std::string* failure) {
  UnpackOutcome unpack;
  ResultCode rc = deposit_unpack(wallet, task_id, &unpack);
  if (rc != RC_OK) {
    *failure = "UNPACK phase failed";
    return rc;
  }
  r->coins = unpack.coins;
  r->duplicates += unpack.duplicates;
  r->corrupted += unpack.corrupted;
  r->zbv1_parked = unpack.zbv1;
  r->zbv2_parked = unpack.zbv2;
  log_info(CAT_CMD, "UNPACK phase: %d coins, %d duplicates, %d corrupted", unpack.coins, unpack.duplicates,
           unpack.corrupted);
  progress(25, "UNPACK", "Unpacked " + std::to_string(unpack.coins) + " coins");
  test_crash_point(kCrashAfterUnpack);

  CoinPhaseOptions opt;
  opt.wallet = wallet;
  opt.tag = task_id;
  opt.stop = stop;
  opt.progress = progress;
  PownPhaseOutcome pown;
  rc = deposit_pown_phase(opt, &pown);
  if (rc != RC_OK) {
    *failure = "POWN phase failed";
    return rc;
  }
  test_crash_point(kCrashAfterPown);

  GradePhaseOutcome grade;
  rc = deposit_grade_phase(opt, &grade);
  if (rc != RC_OK) {
    *failure = "GRADE phase failed";
    return rc;
  }
  r->errors += grade.errors;
  take_totals(tagged_totals(wallet, task_id), r);
  char m[128];
  snprintf(m, sizeof m, "Graded: %d bank, %d fracked, %d counterfeit", r->filed.bank, r->filed.fracked,
           r->filed.counterfeit);
  progress(80, "GRADE", m);
  test_crash_point(kCrashAfterGrade);

  if (!skip_fix && r->filed.fracked > 0) {
    progress(90, "FIX", "Fixing fracked coins...");
    FixFrackedResult fix;
    if (fix_fracked_phase(wallet, stop, &fix)) {
      progress(92, "FIX", "Fix complete (" + std::to_string(fix.fixed) + " fixed, " + std::to_string(fix.failed) +
                              " failed)");
      // Healed coins are in Bank now: the counts and values follow the files.
      take_totals(tagged_totals(wallet, task_id), r);
    } else {
      progress(92, "FIX", "Fix failed; notes remain in Fracked");
    }
  }

  // Legacy files wait in Import for the upgrade pipeline.
  int zbv1 = r->zbv1_parked, zbv2 = r->zbv2_parked;
  if (zbv1 == 0 && zbv2 == 0) {
    std::vector<std::string> names;
    if (list_dir(folder_of(wallet, WF_IMPORT_ZBV1), LIST_FILES, &names) == RC_OK && !names.empty()) {
      zbv1 = static_cast<int>(names.size());
      log_info(CAT_CMD, "Found %d pre-existing ZBv1 files in Import/ZBv1/", zbv1);
    }
    if (list_dir(folder_of(wallet, WF_IMPORT_ZBV2), LIST_FILES, &names) == RC_OK && !names.empty()) {
      zbv2 = static_cast<int>(names.size());
      log_info(CAT_CMD, "Found %d pre-existing ZBv2 files in Import/ZBv2/", zbv2);
    }
  }
  if (zbv1 > 0 || zbv2 > 0) {
    upgrade_step(wallet, task_id, progress, stop, r, zbv1, zbv2);
    char members[96];
    snprintf(members, sizeof members, "\"legacy_waiting\": { \"zbv1\": %d, \"zbv2\": %d }", zbv1, zbv2);
    task_set_members(task_id, members);
  }
  return RC_OK;
}

// The end of a deposit whose coins are all filed: ledger row, task data, receipt, completion and
// last the record, so a crash anywhere before the record is gone repeats this step and nothing
// else. `recovered` marks a deposit finished by the boot recovery. Without `complete_task` the
// task is left running for its runner to complete once the locks are released and the
// post-deposit health check is over, so a caller that sees "success" finds the wallet free.
void close_deposit(const std::string& wallet, const std::string& task_id, const std::string& memo,
                   const DepositProgress& progress, bool recovered, DepositResult* r, bool complete_task = true) {
  const uint64_t amount = r->minted_value != 0 ? r->minted_value : r->total_value;
  test_crash_point(kCrashBeforeLedger);
  bool row_written = true;
  if (amount > 0) {
    ResultCode rc = ledger_row_once(wallet, task_id, amount, ledger_description(*r, memo));
    if (rc != RC_OK) {
      // The record stays, so the next start tries the row again.
      log_error(CAT_CMD, "Deposit %s: ledger row failed (%d); it is tried again at the next start", task_id.c_str(),
                static_cast<int>(rc));
      row_written = false;
    }
  }
  test_crash_point(kCrashAfterLedger);

  char members[320];
  snprintf(members, sizeof members,
           "\"total_value\": %s, \"converted_count\": %d, \"expired_count\": %d, \"legacy_counterfeit_count\": %d",
           format_units(r->total_value).c_str(), r->converted, r->expired, r->legacy_counterfeit);
  if (r->converted > 0 || r->unminted_remainder > 0) {
    const std::string remainder = "\"unminted_remainder\": " + format_units(r->unminted_remainder);
    task_set_members(task_id, remainder.c_str());
  }
  task_set_members(task_id, members);

  const bool nothing = r->coins == 0 && r->filed.coins() == 0 &&
                       r->duplicates == 0 && r->errors == 0 && r->converted == 0 && r->move_failures == 0 &&
                       r->total_value == 0;
  if (nothing) {
    log_info(CAT_CMD, "Deposit task %s: no files found and no coins processed \xE2\x80\x94 skipping receipt",
             task_id.c_str());
    task_set_counts(task_id, 0, 0, 0, 0, 0, 0);
  } else {
    ReceiptInput in;
    in.kind = RECEIPT_DEPOSIT;
    in.wallet_path = wallet;
    in.task_id = task_id;
    in.memo = memo;
    in.bank_count = r->filed.bank;
    in.fracked_count = r->filed.fracked;
    in.limbo_count = r->filed.limbo;
    in.counterfeit_count = r->filed.counterfeit;
    in.duplicate_count = r->duplicates;
    in.error_count = r->errors;
    in.corrupted_count = r->corrupted;
    in.move_failures = r->move_failures;
    in.converted_count = r->converted;
    in.expired_count = r->expired;
    in.legacy_counterfeit_count = r->legacy_counterfeit;
    in.zbv1_converted_count = r->zbv_converted[0];
    in.zbv1_counterfeit_count = r->zbv_counterfeit[0];
    in.zbv2_converted_count = r->zbv_converted[1];
    in.zbv2_counterfeit_count = r->zbv_counterfeit[1];
    in.zbv1_converted_value = r->zbv_accepted_units[0];
    in.zbv1_counterfeit_value = r->zbv_rejected_units[0];
    in.zbv2_converted_value = r->zbv_accepted_units[1];
    in.zbv2_counterfeit_value = r->zbv_rejected_units[1];
    in.zbv3_minted_count = r->notes_minted;
    in.zbv3_minted_value = r->notes_minted_units;
    in.value_bank = r->filed.bank_units;
    in.value_fracked = r->filed.fracked_units;
    in.value_limbo = r->filed.limbo_units;
    in.value_counterfeit = r->filed.counterfeit_units;
    in.total_deposited = r->total_value;
    in.detail_mode = RECEIPT_DETAILS_SCAN;
    std::string json;
    std::string m = counts_members(*r);
    if (receipt_write_and_emit(in, &r->receipt_path, &json) == RC_OK) {
      m += ", \"receipt_id\": " + json_text(r->receipt_path);
      if (json.size() < kTaskResultMaxBytes * 64) m += ", \"receipt\": " + json;
    }
    task_set_members(task_id, m.c_str());
  }
  const char* done = recovered ? "Recovered" : "Deposit complete";
  progress(100, "COMPLETE", recovered ? "Recovered" : "Deposit finished");
  if (complete_task) task_complete(task_id, done, nullptr);
  if (row_written) deposit_record_remove(folder_of(wallet, WF_SUSPECT), task_id);
  log_info(CAT_CMD,
           "Deposit %s: bank=%d fracked=%d counterfeit=%d limbo=%d legacy_counterfeit=%d converted=%d expired=%d "
           "value=%llu",
           "complete", r->filed.bank, r->filed.fracked, r->filed.counterfeit, r->filed.limbo, r->legacy_counterfeit, r->converted, r->expired,
           static_cast<unsigned long long>(r->total_value));
}

// Closes the records in a wallet's Suspect whose coins are all filed (deposits that failed
// after their coins were unpacked, finished now by someone else). The caller holds the locks.
void close_finished_records(const std::string& wallet, const std::string& except_task) {
  std::vector<std::string> ids;
  deposit_record_list(folder_of(wallet, WF_SUSPECT), &ids);
  for (const std::string& id : ids) {
    if (id == except_task) continue;
    TaggedTotals t = tagged_totals(wallet, id);
    if (t.in_flight > 0 || t.unlisted) continue;
    if (t.filed.coins() == 0) {
      // It failed before any coin of its own was filed: nothing to book, its task stays as it ended.
      deposit_record_remove(folder_of(wallet, WF_SUSPECT), id);
      continue;
    }
    DepositRecord rec;
    if (deposit_record_read(folder_of(wallet, WF_SUSPECT), id, &rec) != RC_OK) rec.task_id = id;
    DepositResult r;
    r.task_id = id;
    take_totals(t, &r);
    r.coins = t.filed.coins();
    log_info(CAT_CMD, "Deposit %s: its coins were finished later; writing its ledger row", id.c_str());
    close_deposit(wallet, id, rec.memo, task_progress_reporter(id), true, &r);
  }
}

// The pipeline of a new deposit up to its closing step, with the locks held by the caller.
ResultCode pipeline(const DepositRequest& q, const DepositProgress& progress, DepositResult* r,
                    const std::atomic<bool>* stop, std::string* failure) {
  const std::string& wallet = q.wallet_path;
  const std::string suspect = folder_of(wallet, WF_SUSPECT);
  task_running(q.task_id, -1, "Starting deposit...", ("\"wallet_path\": " + json_text(wallet)).c_str());

  // The record comes first: from here on a crash leaves something the next start finishes.
  if (make_dirs(suspect) != RC_OK || deposit_record_write(suspect, {q.task_id, q.memo}) != RC_OK) {
    log_error(CAT_CMD, "Deposit %s: cannot write its record in %s", q.task_id.c_str(), suspect.c_str());
    *failure = "MOVE phase failed";
    return RC_FILE;
  }

  progress(5, "MOVE", "Moving files to Import folder...");
  MoveOutcome mv;
  if (!q.files.empty()) {
    deposit_move_files(wallet, q.files, &mv);
  } else {
    const std::string source = q.source_folder.empty() ? folder_of(wallet, WF_IMPORT) : q.source_folder;
    ResultCode rc = deposit_move_folder(wallet, source, &mv);
    if (rc == RC_INVALID_PARAM) {
      *failure = "MOVE phase failed";
      return rc;
    }
    if (rc != RC_OK) log_warn(CAT_CMD, "MOVE phase: cannot list %s (%d)", source.c_str(), static_cast<int>(rc));
  }
  r->move_failures = mv.failed;
  log_info(CAT_CMD, "MOVE phase: moved %d files, %d failed", mv.moved, mv.failed);
  if (!q.files.empty() && mv.moved == 0 && mv.failed > 0) {
    // Nothing of this deposit reached Import: its record goes, so no later start resumes it.
    deposit_record_remove(suspect, q.task_id);
    *failure = "MOVE phase failed: none of the " + std::to_string(mv.failed) + " named file(s) could be moved";
    return RC_NOT_FOUND;
  }
  std::string moved = "Moved " + std::to_string(mv.moved) + " files to Import";
  if (mv.failed) moved += " (" + std::to_string(mv.failed) + " failed)";
  progress(10, "MOVE", moved);
  test_crash_point(kCrashAfterMove);
  return run_from_unpack(wallet, q.task_id, q.skip_fix, progress, stop, r, failure);
}

// Takes the deposit lock and the wallet lock, waiting and watching the stop flag.
ResultCode take_locks(const std::string& wallet, TaskContext* ctx, const std::atomic<bool>* stop,
                      DepositLock* deposit_lock, WalletLockSet* wallet_lock) {
  ResultCode rc = deposit_lock->acquire(WALLET_LOCK_WAIT, stop);
  if (rc != RC_OK) return rc;
  rc = ctx ? ctx->lock_wallets({wallet}, wallet_lock) : wallet_lock->acquire({wallet}, WALLET_LOCK_WAIT, stop);
  if (rc != RC_OK) deposit_lock->release();
  return rc;
}

bool valid_request(const DepositRequest& q) {
  return task_id_valid(q.task_id) && !q.wallet_path.empty() && q.wallet_path.size() <= kWalletPathMax &&
         q.files.size() <= kDepositMaxFiles && q.memo.size() <= kDepositMemoMax;
}

}  // namespace


ResultCode deposit_run(const DepositRequest& q, const DepositProgress& progress, DepositResult* r,
                       const std::atomic<bool>* stop) {
  if (!r || !valid_request(q)) return RC_INVALID_PARAM;
  if (!transport_initialized()) {
    log_error(CAT_CMD, "Deposit %s: no transport", q.task_id.c_str());
    return RC_INVALID_PARAM;
  }
  *r = DepositResult{};
  r->task_id = q.task_id;
  DepositLock deposit_lock;
  WalletLockSet wallet_lock;
  ResultCode rc = take_locks(q.wallet_path, nullptr, stop, &deposit_lock, &wallet_lock);
  if (rc != RC_OK) return rc;
  std::string failure;
  rc = pipeline(q, progress, r, stop, &failure);
  if (rc == RC_OK) rc = totals_complete(*r, &failure);
  if (rc == RC_OK) close_deposit(q.wallet_path, q.task_id, q.memo, progress, false, r);
  return rc;
}

namespace {

ResultCode finish_unprocessed(const std::string& wallet, int* found, TaskContext* ctx, const std::atomic<bool>* stop) {
  if (found) *found = 0;
  const std::string suspect = folder_of(wallet, WF_SUSPECT);
  std::vector<std::string> coins, journals, records;
  list_coin_files(suspect, &coins);
  deposit_journal_list(suspect, &journals);
  deposit_record_list(suspect, &records);
  if (found) *found = static_cast<int>(coins.size());
  // A make change a kill interrupted counts as unfinished work even when Suspect holds no coin
  // file: its journal alone names coins the servers may already hold.
  const bool change_pending = make_change_pending(wallet);
  const bool joins_pending = join_pending(wallet);
  if (coins.empty() && journals.empty() && records.empty() && !change_pending && !joins_pending) return RC_OK;
  log_info(CAT_CMD, "Found %d unprocessed coin file(s) in %s \xE2\x80\x94 finishing them now",
           static_cast<int>(coins.size()), suspect.c_str());
  DepositLock deposit_lock;
  WalletLockSet wallet_lock;
  ResultCode rc = take_locks(wallet, ctx, stop, &deposit_lock, &wallet_lock);
  if (rc != RC_OK) return rc;
  if (change_pending) {
    // Settled from its journal and filed before the POWN phase, which must not send its staged
    // coins a fresh POWN.
    MakeChangeRecovery mr;
    make_change_recover(wallet_lock, wallet, &mr);
    log_info(CAT_CMD, "Finishing unprocessed coins: make change %d journal(s), %d settled, %d kept, %d coin(s) filed",
             mr.journals, mr.settled, mr.undecided, mr.staged_filed);
  }
  if (joins_pending) {
    // A consolidation's join a kill interrupted: its sources are held and its new coin may exist
    // only on the servers.
    JoinRecovery jr;
    join_recover(wallet_lock, wallet, &jr);
    log_info(CAT_CMD, "Finishing unprocessed coins: %d join journal(s), %d settled, %d put back, %d kept", jr.journals,
             jr.joined, jr.refused, jr.undecided);
  }
  CoinPhaseOptions opt;
  opt.wallet = wallet;
  opt.stop = stop;
  PownPhaseOutcome pown;
  rc = deposit_pown_phase(opt, &pown);
  if (rc != RC_OK) {
    log_error(CAT_CMD,
              "Finishing unprocessed coins: POWN failed (error %d); %d file(s) remain in Suspect for a later attempt",
              static_cast<int>(rc), pown.skipped + (pown.files - pown.powned));
    return rc;
  }
  GradePhaseOutcome grade;
  rc = deposit_grade_phase(opt, &grade);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Finishing unprocessed coins: GRADE failed (error %d)", static_cast<int>(rc));
    return rc;
  }
  close_finished_records(wallet, "");
  log_info(CAT_CMD, "Finished %d unprocessed coin file(s): %d bank, %d fracked, %d counterfeit, %d limbo",
           static_cast<int>(coins.size()), grade.bank, grade.fracked, grade.counterfeit, grade.limbo);
  return RC_OK;
}

}  // namespace

ResultCode deposit_finish_unprocessed(const std::string& wallet, int* found, const std::atomic<bool>* stop) {
  if (wallet.empty()) return RC_INVALID_PARAM;
  return finish_unprocessed(wallet, found, nullptr, stop);
}

namespace {

// Every file of the deposit was unreadable: no coin, no duplicate, nothing legacy.
bool nothing_readable(const DepositResult& r) {
  return r.corrupted > 0 && r.coins == 0 && r.duplicates == 0 && r.zbv1_parked == 0 && r.zbv2_parked == 0 &&
         r.converted == 0 && r.notes_minted == 0 && r.filed.coins() == 0;
}

}  // namespace

ResultCode deposit_body(DepositRequest q, TaskContext& ctx) {
  q.task_id = ctx.task_id();
  const std::atomic<bool>* stop = ctx.stop_flag();
  log_info(CAT_CMD, "Deposit thread started: task=%s wallet=%s", q.task_id.c_str(), q.wallet_path.c_str());
  ResultCode rc = RC_OK;
  DepositResult r;
  r.task_id = q.task_id;
  std::string failure;
  const DepositProgress progress = task_progress_reporter(q.task_id);
  if (!valid_request(q)) {
    rc = RC_INVALID_PARAM;
    failure = "Invalid deposit request";
  } else if (!transport_initialized()) {
    log_error(CAT_CMD, "Deposit %s: no transport", q.task_id.c_str());
    rc = RC_INVALID_PARAM;
    failure = "Transport not initialized";
  } else {
    int found = 0;
    rc = finish_unprocessed(q.wallet_path, &found, &ctx, stop);
    if (rc != RC_OK) {
      log_error(CAT_CMD,
                "Deposit aborted: could not finish %d previously unprocessed coin file(s) (error %d). Those coins are "
                "safe in Suspect; retry once the KOVRA is reachable.",
                found, static_cast<int>(rc));
      failure =
          "Deposit not started: coins from an earlier interrupted import are still waiting to be processed, and they "
          "could not be finished right now. Nothing was lost \xE2\x80\x94 your coins are safe. Please try again in "
          "a few minutes.";
    } else {
      if (found > 0) log_info(CAT_CMD, "Deposit: finished %d previously unprocessed coin file(s) before starting", found);
      DepositLock deposit_lock;
      WalletLockSet wallet_lock;
      rc = take_locks(q.wallet_path, &ctx, stop, &deposit_lock, &wallet_lock);
      if (rc == RC_OK) rc = pipeline(q, progress, &r, stop, &failure);
      if (rc == RC_OK) rc = totals_complete(r, &failure);
      if (rc == RC_OK) close_deposit(q.wallet_path, q.task_id, q.memo, progress, false, &r, false);
      if (rc == RC_OK && nothing_readable(r)) {
        // Closed like any deposit (its receipt counts the files), but a run that found not one coin
        // in what it was given did not deposit anything: the task must not read as a success.
        rc = RC_INVALID_PARAM;
        failure = "Deposit failed: no readable coin in the deposited files (" + std::to_string(r.corrupted) +
                  " unreadable file(s))";
      }
    }
  }
  if (rc == RC_OK && r.upgrade_rc != RC_OK && r.upgrade_rc != RC_CONVERT_INCOMPLETE) {
    // The coins of the deposit are booked; the legacy files that did not convert wait in Import.
    rc = static_cast<ResultCode>(r.upgrade_rc);
    failure = std::string("Deposit incomplete: ") + explanation(rc) +
              " Legacy files are still in Import (unchanged). Converted this run: " + std::to_string(r.converted) + ".";
  }
  if (rc == RC_OK) {
    if (!q.skip_fix) post_deposit_health_hook(q.wallet_path, stop);
    log_info(CAT_CMD, "Deposit complete: bank=%d fracked=%d counterfeit=%d value=%llu", r.filed.bank,
             r.filed.fracked, r.filed.counterfeit, static_cast<unsigned long long>(r.total_value));
    if (r.upgrade_rc == RC_CONVERT_INCOMPLETE) {
      const char* parked =
          r.converted > 0 || r.notes_minted > 0
              ? "Deposit added converted coins. Some leftover is parked for automatic completion. Do not retry the "
                "parked files."
              : "Deposit finished with legacy batches parked for automatic completion. Do not retry those files as a "
                "new conversion.";
      ctx.set_members("\"recovery_pending\": true");
      progress(100, "COMPLETE", parked);
      ctx.set_result(parked);
    } else {
      ctx.set_result("Deposit complete");
    }
  } else {
    if (failure.empty()) failure = std::string("Deposit incomplete: ") + explanation(rc);
    progress(-1, "ERROR", failure);
    log_error(CAT_CMD, "Deposit failed: code=%d error_count=%d", static_cast<int>(rc), r.errors);
    ctx.set_failure(failure);
  }
  log_info(CAT_CMD, "Deposit thread exiting");
  return rc;
}

ResultCode deposit_recover_entry(const RecoveryEntry& entry, const std::atomic<bool>* stop,
                                 const std::function<void(const char* phase, const std::string& message)>& phase,
                                 std::string* summary) {
  const std::string& wallet = entry.wallet_path;
  const std::string& id = entry.task_id;
  const DepositProgress progress = task_progress_reporter(id, phase);
  WalletLockSet wallet_lock;
  ResultCode rc = wallet_lock.acquire({wallet}, WALLET_LOCK_WAIT, stop);
  if (rc != RC_OK) {
    *summary = "Recovery stopped";
    return rc;
  }
  DepositResult r;
  r.task_id = id;
  DepositRecord rec;
  const bool resume = deposit_record_read(folder_of(wallet, WF_SUSPECT), id, &rec) == RC_OK;
  std::string failure;
  if (resume) {
    rc = run_from_unpack(wallet, id, true, progress, stop, &r, &failure);
  } else {
    CoinPhaseOptions opt;
    opt.wallet = wallet;
    opt.tag = id;
    opt.stop = stop;
    opt.progress = progress;
    PownPhaseOutcome pown;
    rc = deposit_pown_phase(opt, &pown);
    if (rc != RC_OK) {
      failure = "POWN failed with error " + std::to_string(static_cast<int>(rc));
    } else {
      progress(70, "GRADE", "Grading coins...");
      GradePhaseOutcome grade;
      rc = deposit_grade_phase(opt, &grade);
      if (rc != RC_OK) failure = "GRADE failed with error " + std::to_string(static_cast<int>(rc));
      r.errors = grade.errors;
      take_totals(tagged_totals(wallet, id), &r);
      r.coins = r.filed.coins();
    }
  }
  // Coins of the deposit still in Suspect or Grade (a write refused, a grade that could not read
  // them) are not finished: the deposit is closed only once every coin is filed, so its ledger row
  // and its counts take all of them in.
  const TaggedTotals left = rc == RC_OK ? tagged_totals(wallet, id) : TaggedTotals{};
  if (left.in_flight > 0) {
    failure = "Recovery incomplete: " + std::to_string(left.in_flight) +
              " coin(s) still waiting in Suspect or Grade; they are finished at the next start";
    rc = RC_ERROR;
  } else if (left.unlisted) {
    failure = "Recovery incomplete: a folder of the wallet could not be read; the deposit is finished at the next start";
    rc = RC_FILE;
  }
  if (rc != RC_OK) {
    if (failure.empty()) failure = std::string("Recovery failed: ") + explanation(rc);
    task_fail(id, failure.c_str());
    *summary = failure;
    return rc;
  }
  close_deposit(wallet, id, rec.memo, progress, true, &r);
  char m[128];
  snprintf(m, sizeof m, "Complete: %d bank, %d fracked, %d counterfeit, %d limbo", r.filed.bank,
           r.filed.fracked, r.filed.counterfeit, r.filed.limbo);
  *summary = m;
  return RC_OK;
}

ResultCode deposit_start(const DepositRequest& request, const std::string& source_text, std::string* task_id) {
  TaskSpec spec;
  spec.name = "DEPOSIT";
  spec.message = "Deposit task created from " + source_text;
  spec.stack_bytes = kDepositStackBytes;
  ResultCode rc = task_runner().start(
      spec, [request](TaskContext& ctx) { return deposit_body(request, ctx); }, task_id);
  if (rc == RC_ERROR && task_id && !task_id->empty()) task_fail(*task_id, "Failed to create deposit thread");
  return rc;
}
