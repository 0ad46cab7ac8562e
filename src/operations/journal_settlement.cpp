/*
 * Settles one wallet's journals kind by kind. Each settle function takes the wallet lock through
 * the local lock helper (waiting and watching `stop`), hands the journals to that kind's recovery
 * routine, and folds its counts into a SettlementSummary with a one-line text. Locker downloads
 * also write a receipt and end the operation's task through end_task. settle_all_journals runs the
 * five kinds in a fixed order and stops early only on cancellation. held_coins matches the holding
 * folder against the files each journal kind holds, to explain why each coin is there.
 */
#include "operations/journal_settlement.h"

#include <cstdio>
#include <set>

#include "coins/coin_file.h"
#include "coins/coin_holding.h"
#include "coins/receipts.h"
#include "coins/wallet_lock.h"
#include "operations/deposit.h"
#include "operations/locker_put.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "services/join.h"
#include "services/locker_coins.h"
#include "services/locker_download.h"
#include "services/locker_put_journal.h"
#include "services/make_change.h"

namespace {

// Completes the task of an operation a settlement finished, or fails it with `pending` (none:
// it stays running until a later settlement); created when the operation died before its task
// file was written.
void end_task(const std::string& tag, bool settled, const char* done, const char* pending) {
  // Without a tag there is no task to end, so nothing is recorded.
  if (tag.empty()) return;
  // Settled completes the task with `done`. Unsettled fails it with `pending` when given, and
  // otherwise marks it waiting with `done` as its text.
  if (settled) task_record(tag, TaskEnd::kComplete, done);
  else if (pending) task_record(tag, TaskEnd::kFail, pending);
  else task_record(tag, TaskEnd::kWaiting, done);
}

ResultCode lock(const std::string& wallet, const std::atomic<bool>* stop, WalletLockSet* held,
                SettlementSummary* out) {
  // Any failure of the wait, whether or not `stop` ended it, is reported as RC_CANCELLED with the
  // text set.
  if (wallet_lock_one(wallet, WALLET_LOCK_WAIT, held, stop) == RC_OK) return RC_OK;
  out->text = "Wallet lock unavailable";
  return RC_CANCELLED;
}

}  // namespace

ResultCode settle_make_change_journals(const std::string& wallet, SettlementSummary* out,
                                       const std::atomic<bool>* stop) {
  *out = SettlementSummary{};
  WalletLockSet held;
  if (lock(wallet, stop, &held, out) != RC_OK) return RC_CANCELLED;
  MakeChangeRecovery mr;
  const ResultCode rc = make_change_recover(held, wallet, &mr);
  out->journals = mr.journals;
  // Coins put back count as settled too: 3 settled and 1 put back give settled 4.
  out->settled = mr.settled + mr.discarded;
  out->kept = mr.undecided;
  out->sealed = mr.sealed;
  char msg[160];
  // snprintf truncates the line at 159 characters rather than overrunning msg.
  std::snprintf(msg, sizeof msg, "Make change: %d settled, %d put back, %d kept%s, %d coins filed", mr.settled,
                mr.discarded, mr.undecided, mr.sealed > 0 ? " (waiting for the password)" : "", mr.staged_filed);
  out->text = msg;
  log_info(CAT_CMD, "Make change settlement in %s: %s", wallet.c_str(), msg);
  // Returns the recovery's own code, even though the summary is already filled in.
  return rc;
}

ResultCode settle_join_journals(const std::string& wallet, SettlementSummary* out, const std::atomic<bool>* stop) {
  *out = SettlementSummary{};
  WalletLockSet held;
  if (lock(wallet, stop, &held, out) != RC_OK) return RC_CANCELLED;
  JoinRecovery jr;
  const ResultCode rc = join_recover(held, wallet, &jr);
  out->journals = jr.journals;
  out->settled = jr.joined + jr.refused;
  out->kept = jr.undecided;
  out->sealed = jr.sealed;
  char msg[160];
  std::snprintf(msg, sizeof msg, "Consolidation: %d joins settled, %d put back, %d kept%s", jr.joined, jr.refused,
                jr.undecided, jr.sealed > 0 ? " (waiting for the password)" : "");
  out->text = msg;
  // Logs only when there were join journals, whereas make change always logs.
  if (jr.journals > 0) log_info(CAT_CMD, "Join settlement in %s: %s", wallet.c_str(), msg);
  return rc;
}

ResultCode settle_locker_put_journals(const std::string& wallet, SettlementSummary* out,
                                      const std::atomic<bool>* stop) {
  *out = SettlementSummary{};
  WalletLockSet held;
  if (lock(wallet, stop, &held, out) != RC_OK) return RC_CANCELLED;
  std::vector<std::string> journals;
  if (locker_put_journals(wallet, &journals) != RC_OK) {
    out->text = "Suspect folder unreadable";
    return RC_FILE;
  }
  int in_locker = 0, moved = 0, returned = 0;
  for (const std::string& journal : journals) {
    LockerPutSettled r;
    // A commit failure resets `r`, so that journal counts as kept and, its tag being empty, also
    // as sealed.
    if (locker_put_commit(held, wallet, journal, {}, LockerPutKind::kInterrupted, &r) != RC_OK) {
      log_error(CAT_CMD, "Locker put recovery: journal %s unreadable; kept",
                journal.substr(journal.rfind('/') + 1).c_str());
      r = LockerPutSettled{};
    }
    ++out->journals;
    in_locker += r.done;
    moved += r.moved;
    returned += r.returned;
    if (r.settled) ++out->settled;
    else ++out->kept;
    if (r.tag.empty()) ++out->sealed;  // unreadable: sealed, or damaged
  }
  char msg[160];
  std::snprintf(msg, sizeof msg, "Locker put finished: %d coins in the locker, %d moved to Locker, %d put back%s",
                in_locker, moved, returned, out->kept > 0 ? "; a put stays pending" : "");
  out->text = msg;
  // Returns RC_OK even when journals are kept; only an unreadable listing gives RC_FILE.
  return RC_OK;
}

ResultCode settle_locker_download_journals(const std::string& wallet, SettlementSummary* out,
                                           const std::atomic<bool>* stop) {
  *out = SettlementSummary{};
  WalletLockSet held;
  if (lock(wallet, stop, &held, out) != RC_OK) return RC_CANCELLED;
  std::vector<LockerRecovered> done;
  // The row callback passes each recovered download's key, tag and units on to
  // locker_download_row_due for this wallet.
  auto row = [&wallet](const std::string& key, const std::string& tag, uint64_t units) {
    return locker_download_row_due(wallet, units, key, tag, "Locker download settlement");
  };
  if (locker_download_recover(held, wallet, row, &done) != RC_OK) {
    out->text = "Suspect folder unreadable";
    return RC_FILE;
  }
  int filed = 0;
  for (const LockerRecovered& r : done) {
    ++out->journals;
    filed += r.result.coins_saved;
    if (r.settled) ++out->settled;
    else ++out->kept;
    // A receipt is written for a settled download and for an unsettled one that filed coins; one
    // that neither settled nor filed gets none.
    if (r.settled || r.result.coins_saved > 0) {
      // The receipt a download finished here would have had from its endpoint, counted from where
      // its coins are filed: a run cut after filing them (and writing their row) filed them
      // itself, so this settlement may find them all in place and file none.
      const ReceiptInput in =
          locker_download_receipt_of_filed(wallet, r.tag, r.key, r.tokens, r.result.success_count);
      std::string path, json;
      // A receipt failure is only logged; the count and the task ending go on.
      if (receipt_write_and_emit(in, &path, &json) != RC_OK)
        log_error(CAT_CMD, "Locker download settlement: the receipt of %s could not be written", wallet.c_str());
    }
    // Runs for every recovered download; an unsettled one has its task failed with the pending
    // text.
    end_task(r.tag, r.settled, "Locker download complete",
             "Locker download not finished; it is finished by the next download with the same key");
  }
  char msg[128];
  std::snprintf(msg, sizeof msg, "Locker download finished: %d coins filed%s", filed,
                out->kept > 0 ? "; a download stays pending" : "");
  out->text = msg;
  return RC_OK;
}

ResultCode settle_pown_journals(const std::string& wallet, SettlementSummary* out, const std::atomic<bool>* stop) {
  *out = SettlementSummary{};
  int found = 0;
  // No wallet lock is taken here; deposit_finish_unprocessed receives `stop`, and the journal
  // count comes back through `found`.
  const ResultCode rc = deposit_finish_unprocessed(wallet, &found, stop);
  out->journals = found;
  // The text says finished only on RC_OK; after a failure with two journals it reads "Unprocessed
  // coins: 2 kept".
  out->text = "Unprocessed coins: " + std::to_string(found) + (rc == RC_OK ? " finished" : " kept");
  return rc;
}

ResultCode settle_all_journals(const std::string& wallet, const std::atomic<bool>* stop) {
  SettlementSummary s;
  ResultCode rc = settle_make_change_journals(wallet, &s, stop);
  // Only cancellation stops the sequence; other failures let the later kinds run.
  if (rc == RC_CANCELLED) return rc;
  ResultCode r1 = settle_join_journals(wallet, &s, stop);
  if (r1 == RC_CANCELLED) return r1;
  ResultCode r2 = settle_locker_put_journals(wallet, &s, stop);
  if (r2 == RC_CANCELLED) return r2;
  ResultCode r3 = settle_locker_download_journals(wallet, &s, stop);
  if (r3 == RC_CANCELLED) return r3;
  ResultCode r4 = settle_pown_journals(wallet, &s, stop);
  // Returns the first non-OK code in the fixed order: if join and download both return RC_FILE,
  // the join's code is returned after all five have run.
  for (ResultCode r : {rc, r1, r2, r3, r4})
    if (r != RC_OK) return r;
  return RC_OK;
}

bool settlement_waits_for_password(const std::string& wallet) {
  return make_change_sealed(wallet) || join_sealed(wallet) || locker_put_journal_sealed(wallet);
}

std::vector<HeldCoin> held_coins(const std::string& wallet) {
  std::vector<HeldCoin> out;
  std::vector<std::string> names;
  // An unlistable or empty holding folder yields no rows without reading any journal.
  if (coin_hold_list(wallet, &names) != RC_OK || names.empty()) return out;
  const std::vector<std::string> change = make_change_held_files(wallet);
  const std::vector<std::string> put = locker_put_held_files(wallet);
  const std::vector<std::string> joins = join_held_files(wallet);
  const std::set<std::string> by_change(change.begin(), change.end()), by_put(put.begin(), put.end()),
      by_join(joins.begin(), joins.end());
  const bool sealed = settlement_waits_for_password(wallet);
  for (const std::string& n : names) {
    HeldCoin h;
    h.wallet = wallet;
    h.file = n;
    int8_t denomination = 0;
    // An unreadable header leaves denomination and serial at 0.
    if (coin_file_read_header(path_join(coin_hold_folder(wallet), n), nullptr, &h.serial_number, &denomination) ==
        RC_OK)
      h.denomination = denomination;
    // A file named by several journals takes the first match in the order make change, join,
    // locker put.
    if (by_change.count(n)) {
      h.operation = "make_change";
      h.reason = "A break whose outcome the servers have not confirmed yet";
    } else if (by_join.count(n)) {
      h.operation = "join";
      h.reason = "A consolidation join whose outcome the servers have not confirmed yet";
    } else if (by_put.count(n)) {
      h.operation = "locker_put";
      h.reason = "A locker put whose outcome the servers have not confirmed yet";
    } else if (sealed) {
      h.reason = "Its journal is encrypted: load the password to settle it";
    } else {
      h.reason = "No readable journal names it; it stays held for inspection";
    }
    out.push_back(std::move(h));
  }
  return out;
}
