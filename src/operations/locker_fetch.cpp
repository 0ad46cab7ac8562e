#include "operations/locker_fetch.h"

#include "base/json_writer.h"
#include "coins/receipts.h"
#include "coins/wallet_lock.h"
#include "operations/task_runner.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "services/locker_coins.h"

namespace {

bool complete_task(const std::string& task_id, const std::string& wallet) {
  std::string members = "\"wallet_path\": \"";
  json_escape_append(members, wallet);
  members += "\", \"operation\": \"locker_download\"";
  if (task_record(task_id, TaskEnd::kComplete, "Locker download complete", members.c_str()) == RC_OK) return true;
  log_error(CAT_CMD, "LOCKER: failed to create task file for locker_download (%s)", task_id.c_str());
  return false;
}

// The download's own task and, when it succeeded, its receipt. False when the task could not be
// written.
bool report(const LockerFetchRequest& req, bool ok, LockerFetchResult* out) {
  const LockerDownload& d = out->download;
  bool task_ok = true;
  if (ok || d.coins_saved > 0) task_ok = complete_task(out->task_id, req.wallet);
  if (!ok) return task_ok;
  const ReceiptInput in = locker_download_receipt_input(req.wallet, out->task_id, req.key, d);
  std::string json;
  if (receipt_write_and_emit(in, nullptr, &json) != RC_OK) {
    log_error(CAT_CMD, "LOCKER: receipt %s could not be written", in.task_id.c_str());
    return task_ok;
  }
  if (receipt_text_is_json(json)) out->receipt_json = std::move(json);
  return task_ok;
}

}  // namespace

void locker_fetch(const LockerFetchRequest& req, LockerFetchResult* out) {
  *out = LockerFetchResult{};
  WalletLockSet lock;
  if (lock.acquire({req.wallet}, WALLET_LOCK_TRY) != RC_OK) {
    out->outcome = LockerFetchOutcome::kBusy;
    return;
  }
  // The task identifier tags the coin files and the journal, so a recovery after a kill finishes
  // the download under the same task.
  out->task_id = task_new_id();
  LockerDownload& d = out->download;
  int rows_written = 0;
  bool reported = false;
  auto filed = [&](const std::string& row_tag, uint64_t units) {
    // The value actually filed, written once the coins are on disk and graded.
    bool wrote = false;
    if (!locker_download_row_due(req.wallet, units, req.key, row_tag, req.who, &wrote)) return false;
    rows_written += wrote ? 1 : 0;
    // This download's own coins are filed on a quorum: its task and receipt are written before its
    // journal goes, so a kill after the journal is gone never leaves a finished download without
    // them (an earlier journal's coins report through that download's task instead).
    if (row_tag != out->task_id || req.report != LockerFetchReport::kOwnTask) return true;
    reported = true;
    return report(req, true, out);
  };
  out->rc = locker_download_coins(lock, req.key, nullptr, req.wallet, out->task_id, &d, filed);
  const bool ok = out->rc == RC_OK && d.success_count >= kQuorum;
  // An empty locker (or coins none of which reached Bank or Fracked) is a successful download of
  // nothing, with its zero row.
  if (ok && rows_written == 0 && req.ledger == LockerFetchLedger::kEveryDownload)
    locker_ledger_row(req.wallet, LockerLedger::kFromLocker, 0, req.key, out->task_id, req.who);
  out->outcome = ok ? LockerFetchOutcome::kDone : LockerFetchOutcome::kFailed;
  if (req.report != LockerFetchReport::kOwnTask || reported) return;
  report(req, ok, out);
}
