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
  bool task_written = false;
  auto filed = [&](const std::string& row_tag, uint64_t units) {
    // The value actually filed, written once the coins are on disk and graded.
    bool wrote = false;
    if (!locker_download_row_due(req.wallet, units, req.key, row_tag, req.who, &wrote, req.remarks)) return false;
    rows_written += wrote ? 1 : 0;
    if (req.report != LockerFetchReport::kOwnTask || row_tag != out->task_id) return true;
    // This download's own coins are filed on a quorum: its task and receipt are on disk before its
    // journal goes, so a kill right after never leaves the row without them (the receipt written
    // at the end replaces this one). A task that cannot be written keeps the journal, and the
    // settlement that finishes it ends the task.
    task_written = complete_task(out->task_id, req.wallet);
    const ReceiptInput in = locker_download_receipt_input(req.wallet, out->task_id, req.key, d);
    if (receipt_write_and_emit(in, nullptr, nullptr) != RC_OK)
      log_error(CAT_CMD, "LOCKER: receipt %s could not be written", in.task_id.c_str());
    return task_written;
  };
  out->rc = locker_download_coins(lock, req.key, nullptr, req.wallet, out->task_id, &d, filed);
  const bool ok = out->rc == RC_OK && d.success_count >= kQuorum;
  // An empty locker (or coins none of which reached Bank or Fracked) is a successful download of
  // nothing, with its zero row.
  if (ok && rows_written == 0 && req.ledger == LockerFetchLedger::kEveryDownload)
    locker_ledger_row(req.wallet, LockerLedger::kFromLocker, 0, req.key, out->task_id, req.who);
  out->outcome = ok ? LockerFetchOutcome::kDone : LockerFetchOutcome::kFailed;
  if (req.report != LockerFetchReport::kOwnTask) return;
  if (!task_written && (ok || d.coins_saved > 0)) complete_task(out->task_id, req.wallet);
  if (!d.earlier_tag.empty() && d.earlier_tag != out->task_id) {
    // The earlier download's rows are under its own task: so is the receipt of its coins.
    const ReceiptInput earlier =
        locker_download_receipt_of_filed(req.wallet, d.earlier_tag, req.key, d.earlier_tokens, d.success_count);
    if (receipt_write_and_emit(earlier, nullptr, nullptr) != RC_OK)
      log_error(CAT_CMD, "LOCKER: receipt %s could not be written", earlier.task_id.c_str());
  }
  if (!ok) return;
  const ReceiptInput in = locker_download_receipt_input(req.wallet, out->task_id, req.key, d);
  std::string json;
  if (receipt_write_and_emit(in, nullptr, &json) != RC_OK) {
    log_error(CAT_CMD, "LOCKER: receipt %s could not be written", in.task_id.c_str());
    return;
  }
  if (receipt_text_is_json(json)) out->receipt_json = std::move(json);
}
