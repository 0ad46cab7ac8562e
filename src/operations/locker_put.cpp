#include "operations/locker_put.h"

#include <functional>

#include "base/json_writer.h"
#include "base/test_seams.h"
#include "coins/denomination.h"
#include "coins/pown.h"
#include "coins/receipts.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_scan.h"
#include "operations/journal_settlement.h"
#include "operations/task_runner.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"

namespace {

// What the task of a put says at each of its ends.
struct PutTaskText {
  const char* complete;
  const char* waiting;
  const char* operation;  // the task's "operation" member (null: none)
};

PutTaskText task_text(LockerPutKind kind) {
  switch (kind) {
    case LockerPutKind::kWithSum:
      return {"Locker upload complete", "Locker upload waiting for the servers", "locker_upload"};
    case LockerPutKind::kWithoutSum:
      return {"Locker put-no-sum complete", "Locker put-no-sum waiting for the servers", "locker_put_no_sum"};
    case LockerPutKind::kInterrupted:
      break;
  }
  // The journal does not tell which route started the put; a settled one is finished either way,
  // and a task created for one still undecided must not read as finished.
  return {"Locker upload complete", "Locker upload waiting for the servers", nullptr};
}

// True when the put counts as done for its caller (the reply's success and its completed task).
bool put_done(LockerPutKind kind, const LockerPutSettled& s) {
  switch (kind) {
    case LockerPutKind::kWithSum:
      return s.done > 0 && s.done == int(s.outcome.size());
    case LockerPutKind::kWithoutSum:
      return s.done > 0 && s.undecided == 0;
    case LockerPutKind::kInterrupted:
      return s.settled;
  }
  return false;
}

// The put's task at this end of its settlement: completed when the put is done, waiting while
// coins are undecided, nothing for a put the servers refused (its caller hears of it).
void record_put_task(const std::string& wallet, LockerPutKind kind, const LockerPutSettled& s) {
  if (s.tag.empty()) return;
  const PutTaskText text = task_text(kind);
  std::string members;
  if (text.operation) {
    members = "\"wallet_path\": \"";
    json_escape_append(members, wallet);
    members += "\", \"operation\": \"";
    members += text.operation;
    members += "\"";
  }
  ResultCode rc = RC_OK;
  if (put_done(kind, s)) {
    rc = task_record(s.tag, TaskEnd::kComplete, text.complete, members.empty() ? nullptr : members.c_str());
  } else if (s.undecided > 0 || kind == LockerPutKind::kInterrupted) {
    rc = task_record(s.tag, TaskEnd::kWaiting, text.waiting);
  }
  if (rc != RC_OK) log_error(CAT_CMD, "LOCKER: failed to record the task of a locker put (%s)", s.tag.c_str());
}

bool bank_and_fracked_empty(const std::string& wallet) {
  for (int f : {WF_BANK, WF_FRACKED}) {
    FolderScan scan;
    if (wallet_scan_folder(wallet, f, &scan) == RC_OK && !scan.entries.empty()) return false;
  }
  return true;
}

// The coins of the request, or the outcome that ends it before anything is sent.
bool select_coins(const WalletLockSet& lock, const LockerPutRequest& req, LockerPutReport* out) {
  LockerSelection& sel = out->selection;
  if (req.with_sum && bank_and_fracked_empty(req.wallet)) {
    out->outcome = LockerPutOutcome::kNoCoins;
    return false;
  }
  if (req.with_sum && req.denomination != kNoDenomination) {
    locker_select_denomination(req.wallet, req.denomination, &sel);
    if (sel.outcome == LockerSelectOutcome::kNoCoins) out->outcome = LockerPutOutcome::kNoCoins;
    else if (sel.outcome != LockerSelectOutcome::kSelected) out->outcome = LockerPutOutcome::kNoSuchDenomination;
  } else {
    locker_select_amount(lock, req.wallet, req.zorbits, req.with_sum ? "locker_upload" : "locker_put_no_sum", &sel);
    if (sel.outcome == LockerSelectOutcome::kNoCoins) {
      out->outcome = LockerPutOutcome::kNoCoins;
    } else if (sel.outcome == LockerSelectOutcome::kCannotAssemble) {
      out->outcome = LockerPutOutcome::kCannotAssemble;
      out->wallet_balance = wallet_bank_value(req.wallet);
    }
  }
  if (out->outcome != LockerPutOutcome::kDone) return false;
  if (sel.coins.empty()) {
    if (req.with_sum)
      log_info(CAT_CMD, "locker_upload selected no coins for key '%s'", locker_key_short(req.key).c_str());
    out->outcome = LockerPutOutcome::kNothingSelected;
    return false;
  }
  return true;
}

// The upload's receipt: per coin, each server's answer to the put.
void write_receipt(const LockerPutRequest& req, LockerPutReport* out) {
  const LockerPutSumResult& put = out->with_sum;
  ReceiptInput in;
  in.kind = RECEIPT_LOCKER_UPLOAD;
  in.wallet_path = req.wallet;
  in.task_id = out->task_id;
  in.locker_key = req.key;
  in.kovra_consensus = put.successful;
  in.total_deposited = out->selection.units;
  in.detail_mode = RECEIPT_DETAILS_LIST;
  for (const Coin& c : out->selection.coins) {
    ReceiptCoin rcn;
    rcn.serial_number = c.serial_number;
    rcn.denomination = c.denomination;
    for (int i = 0; i < kServerCount; ++i) {
      const LockerServer& s = put.servers[i];
      rcn.pown[i] = s.reply == LockerReply::kSuccess ? POWN_AUTH_SUCCESS
                    : s.responded                    ? POWN_FAIL_SUCCESS
                    : s.timed_out                    ? POWN_TIMEOUT
                                                     : POWN_NET_ERROR;
    }
    rcn.bucket = "Uploaded";
    in.coins.push_back(rcn);
  }
  std::string json;
  if (receipt_write_and_emit(in, nullptr, &json) != RC_OK) {
    log_error(CAT_CMD, "LOCKER: receipt %s could not be written", in.task_id.c_str());
    return;
  }
  if (receipt_text_is_json(json)) out->receipt_json = std::move(json);
}

// The upload's receipt as a settlement sees it, for a put whose own answers are gone (a kill, lost
// answers) or fell short: the coins the locker holds, each with the servers that moved it.
void write_settled_receipt(const std::string& wallet, const LockerPutSettled& s) {
  ReceiptInput in;
  in.kind = RECEIPT_LOCKER_UPLOAD;
  in.wallet_path = wallet;
  in.task_id = s.tag;
  in.locker_key = s.key;
  in.total_deposited = s.units_done;
  in.detail_mode = RECEIPT_DETAILS_LIST;
  int consensus = kServerCount;
  for (size_t k = 0; k < s.coins.size() && k < s.outcome.size(); ++k) {
    if (s.outcome[k] != HoldOutcome::kDone) continue;
    const LockerPutCoinSeen& c = s.coins[k];
    ReceiptCoin rcn;
    rcn.serial_number = c.serial_number;
    rcn.denomination = c.denomination;
    int applied = 0;
    for (int i = 0; i < kServerCount; ++i) {
      applied += c.applied[i] ? 1 : 0;
      // A server the settlement did not hear from is not known either way.
      rcn.pown[i] = c.applied[i] ? POWN_AUTH_SUCCESS : c.declined[i] ? POWN_FAIL_SUCCESS : POWN_UNTRIED;
    }
    if (applied < consensus) consensus = applied;
    rcn.bucket = "Uploaded";
    in.coins.push_back(rcn);
  }
  in.kovra_consensus = in.coins.empty() ? 0 : consensus;
  std::string path;
  if (receipt_write_and_emit(in, &path, nullptr) != RC_OK)
    log_error(CAT_CMD, "LOCKER: receipt %s could not be written", in.task_id.c_str());
}

// Called before the settled put's journal goes, so a kill never leaves its row without a receipt.
using PutReceiptHook = std::function<void(const LockerPutSettled&)>;

ResultCode commit(const WalletLockSet& held, const std::string& wallet, const std::string& journal,
                  const LockerPutEvidence& evidence, LockerPutKind kind, LockerPutSettled* out,
                  const PutReceiptHook& receipt) {
  const char* who = kind == LockerPutKind::kInterrupted ? "Locker put settlement" : "LOCKER";
  auto row = [&wallet, who](const std::string& key, const std::string& tag, uint64_t units) {
    return locker_ledger_row(wallet, LockerLedger::kToLocker, units, key, tag, who) == RC_OK;
  };
  auto task = [&wallet, kind, &receipt](const LockerPutSettled& s) {
    if (s.settled && receipt) receipt(s);
    record_put_task(wallet, kind, s);
    if (s.settled) test_crash_point("locker_put:committed");
  };
  const ResultCode rc = locker_put_settle(held, journal, evidence, row, out, task);
  if (rc != RC_OK) {
    // Unreadable (the session logged out meanwhile, or damaged), or refused without the wallet
    // lock: every coin stays held for the next settlement.
    *out = LockerPutSettled{};
    out->undecided = int(evidence.applied.size());
    out->held = out->undecided;
  }
  return rc;
}

}  // namespace

ResultCode locker_put_commit(const WalletLockSet& held, const std::string& wallet, const std::string& journal,
                             const LockerPutEvidence& evidence, LockerPutKind kind, LockerPutSettled* out) {
  PutReceiptHook receipt;
  if (kind == LockerPutKind::kInterrupted) {
    // The upload leaves a receipt and the put without sum none; a journal of an earlier build does
    // not say which it was, and then the receipt is written: a spare one is harmless, a missing
    // one leaves the put's row unexplained.
    receipt = [&wallet](const LockerPutSettled& s) {
      if (s.sum != LockerPutSum::kWithoutSum && s.units_done > 0) write_settled_receipt(wallet, s);
    };
  }
  return commit(held, wallet, journal, evidence, kind, out, receipt);
}

void locker_put_coins(const LockerPutRequest& req, LockerPutReport* out) {
  *out = LockerPutReport{};
  WalletLockSet lock;
  if (lock.acquire({req.wallet}, WALLET_LOCK_TRY) != RC_OK) {
    out->outcome = LockerPutOutcome::kBusy;
    return;
  }
  // A put that lost its answers earlier is settled first, so coins the servers kept come back
  // before the selection (the wallet lock is recursive: this one is enough).
  SettlementSummary earlier;
  settle_locker_put_journals(req.wallet, &earlier);
  if (!select_coins(lock, req, out)) return;

  // The task identifier is journaled with the coins, so a recovery after a kill finishes the put
  // under it and finds its ledger row.
  const LockerSelection& sel = out->selection;
  out->task_id = task_new_id();
  const LockerPutSource source{req.wallet, out->task_id, sel.folders, sel.files, &lock};
  const LockerPutKind kind = req.with_sum ? LockerPutKind::kWithSum : LockerPutKind::kWithoutSum;
  std::string journal;
  LockerPutEvidence evidence;
  if (req.with_sum) {
    out->rc = locker_put_with_sum(sel.coins.data(), sel.coins.size(), req.key, nullptr, &out->with_sum, &source);
    journal = out->with_sum.journal;
    if (!journal.empty()) evidence = locker_put_evidence(out->with_sum, sel.coins.size(), sel.coins.data());
  } else {
    out->rc = locker_put_without_sum(sel.coins.data(), sel.coins.size(), req.key, &out->without_sum, &source);
    journal = out->without_sum.journal;
    if (!journal.empty()) evidence = locker_put_evidence(out->without_sum, sel.coins.size(), sel.coins.data());
  }
  out->journaled = !journal.empty();
  // The upload's receipt is on disk before its journal goes: a kill after the commit must not
  // leave the "To Locker" row without it. An upload the locker took only in part has its row for
  // that part, and the receipt of what the settlement saw.
  auto receipt = [&req, out, kind](const LockerPutSettled& s) {
    if (!req.with_sum) return;
    if (put_done(kind, s)) write_receipt(req, out);
    else if (s.units_done > 0) write_settled_receipt(req.wallet, s);
  };
  if (out->journaled) commit(lock, req.wallet, journal, evidence, kind, &out->settled, receipt);
  // The settlement decides, not the request's own result: coins the servers took are in the locker
  // even when the run broke off after sending.
  if (!put_done(kind, out->settled)) {
    out->outcome = LockerPutOutcome::kNotPut;
    return;
  }
  // In the locker but not yet settled (its row or a coin move waits): the journal stays, and the
  // reply still carries the receipt.
  if (req.with_sum && !out->settled.settled) write_receipt(req, out);
}
