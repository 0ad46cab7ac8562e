#include "api/locker_endpoints.h"

#include <cstdio>
#include <functional>

#include "api/api_params.h"
#include "base/amount.h"
#include "base/json_writer.h"
#include "coins/denomination.h"
#include "coins/receipts.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_scan.h"
#include "http/http_server.h"
#include "http/params.h"
#include "http/reply.h"
#include "net/status_codes.h"
#include "net/transport.h"
#include "operations/journal_settlement.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "services/locker.h"
#include "services/locker_coins.h"
#include "services/locker_download.h"

namespace {

constexpr char kInvalidDenomination[] =
    "Invalid denomination. Valid values: 0.00000001, 0.0000001, 0.000001, 0.00001, 0.0001, 0.001, 0.01, 0.1, 1, 10, "
    "100, 1000, 10000, 100000, 1000000";
// Amounts above this many Zorbit are refused before any arithmetic could overflow.
constexpr uint64_t kMaxWholeZorbit = 100000000000ULL;

using Members = std::function<void(JsonBuilder&)>;

void reply_error_members(HttpResponse& resp, int status, const char* message, const Members& add) {
  JsonBuilder b;
  b.begin_object();
  b.member_bool("error", true);
  b.member_string("message", message);
  b.member_int("code", status);
  if (add) add(b);
  b.end_object();
  reply_json(resp, b);
  if (resp.status == 200) {
    resp.status = status;
    resp.reason = http_reason_phrase(status);
  }
}

void reply_busy(HttpResponse& resp) {
  reply_error(resp, 409, kWalletBusyMessage);
  resp.reason = "Conflict";
}

// The status most failed servers answered, with its text; else the ResultCode's short name.
void add_status_tally(JsonBuilder& b, const LockerServer servers[kServerCount], ResultCode rc) {
  const int status = locker_failed_status(servers);
  if (status >= 0) {
    b.member_int("kovra_status_code", status);
    b.member_string("detail", status_text(KovraStatus(status)));
  } else {
    b.member_string("detail", short_name(rc == RC_OK ? RC_ERROR : rc));
  }
}

// A whole number of Zorbit: digits, optionally followed by a fraction that is dropped. False for
// anything else (a sign, no digits, other characters, beyond kMaxWholeZorbit).
bool parse_whole_zorbit(const std::string& text, uint64_t* out) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + uint64_t(text[i] - '0');
    if (v > kMaxWholeZorbit) return false;
    ++i;
  }
  if (i == 0) return false;
  if (i < text.size()) {
    if (text[i] != '.') return false;
    for (size_t k = i + 1; k < text.size(); ++k)
      if (text[k] < '0' || text[k] > '9') return false;
  }
  *out = v;
  return true;
}

// The value name of a code in the peek's denominations object: "%.0f" from 1 up, else the
// shortest decimal ("0.01").
std::string code_name(int code) {
  if (code >= 0) return "1" + std::string(size_t(code), '0');
  return "0." + std::string(size_t(-code - 1), '0') + "1";
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Creates, fills and completes the operation's task. A failure to create it is logged only.
void finish_task(const std::string& id, const char* message, const std::string& wallet, const char* operation) {
  std::string tid = id;
  if (task_create(&tid, message) != RC_OK) {
    log_error(CAT_CMD, "LOCKER: failed to create task file for %s (%s)", operation, id.c_str());
    return;
  }
  std::string members = "\"wallet_path\": \"";
  json_escape_append(members, wallet);
  members += "\", \"operation\": \"";
  members += operation;
  members += "\"";
  task_set_members(tid, members.c_str());
  task_complete(tid, message, nullptr);
}

void add_receipt(JsonBuilder& b, const ReceiptInput& in) {
  std::string json;
  if (receipt_write_and_emit(in, nullptr, &json) != RC_OK) {
    log_error(CAT_CMD, "LOCKER: receipt %s could not be written", in.task_id.c_str());
    return;
  }
  if (receipt_text_is_json(json)) b.member_raw("receipt", json.c_str());
}

// The selection's failure replies shared by upload and put-no-sum. True when a reply was written.
bool reply_selection_failure(HttpResponse& resp, const LockerSelection& sel, const std::string& wallet,
                             uint64_t zorbits, const std::string& key) {
  if (sel.outcome == LockerSelectOutcome::kNoCoins) {
    reply_error(resp, 404, "No coins in wallet");
    return true;
  }
  if (sel.outcome != LockerSelectOutcome::kCannotAssemble) return false;
  const uint64_t balance = wallet_bank_value(wallet);
  const uint64_t wanted = zorbits * kUnitsPerZorbit;
  reply_error_members(resp, 400, balance < wanted ? "Insufficient funds" : "Cannot make exact change for requested amount",
                      [&](JsonBuilder& b) {
                        b.member_units("amount_requested", wanted);
                        b.member_units("wallet_balance", balance);
                        b.member_units("available", sel.units);
                        b.member_string("locker_key", key);
                      });
  return true;
}

// The put's end: each coin decided from the servers, the "To Locker" row once the whole put is
// decided.
LockerPutSettled settle_put(const std::string& wallet, const std::string& journal, const LockerPutEvidence& ev) {
  LockerPutSettled done;
  auto row = [&wallet](const std::string& key, const std::string& tag, uint64_t units) {
    locker_ledger_row(wallet, LockerLedger::kToLocker, units, key, tag, "LOCKER");
  };
  if (!journal.empty() && locker_put_settle(journal, ev, row, &done) != RC_OK) {
    // Unreadable right after it was written (the session logged out meanwhile): every coin stays
    // held for the next settlement.
    done.undecided = int(ev.applied.size());
    done.held = done.undecided;
  }
  return done;
}

// Members telling a failed put's caller what became of its coins.
void add_put_outcome(JsonBuilder& b, const LockerPutSettled& done) {
  if (done.undecided > 0) {
    b.member_string("outcome", "undecided");
    b.member_int("coins_held", done.held);
    b.member_string("hint", "The coins are held until the servers can be asked again; see /api/recovery/status");
  } else {
    b.member_string("outcome", done.done > 0 ? "partial" : "not_put");
  }
}

// A put that lost its answers earlier is settled first, so coins the servers kept come back
// before the selection (the wallet lock is recursive: the caller's is enough).
void settle_earlier_puts(const std::string& wallet) {
  SettlementSummary earlier;
  settle_locker_put_journals(wallet, &earlier);
}

bool bank_and_fracked_empty(const std::string& wallet) {
  for (int f : {WF_BANK, WF_FRACKED}) {
    FolderScan scan;
    if (wallet_scan_folder(wallet, f, &scan) == RC_OK && !scan.entries.empty()) return false;
  }
  return true;
}

}  // namespace

void locker_upload_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* key_p = param_get(req, "locker_key");
  if (!key_p || key_p->empty()) return reply_error(resp, 400, "Missing required parameter: locker_key");
  const std::string& key = *key_p;
  const std::string* den_p = param_get(req, "denomination");
  const std::string* amount_p = param_get(req, "amount");
  if ((!den_p || den_p->empty()) && (!amount_p || amount_p->empty()))
    return reply_error(resp, 400, "Missing required parameter: amount or denomination");
  std::string wallet;
  if (resolve_wallet(req, wallet) != RC_OK) return reply_error(resp, 400, "Invalid wallet path");
  WalletLockSet lock;
  if (lock.acquire({wallet}, WALLET_LOCK_TRY) != RC_OK) return reply_busy(resp);
  settle_earlier_puts(wallet);
  if (bank_and_fracked_empty(wallet)) return reply_error(resp, 404, "No coins in wallet");

  const bool by_denomination = den_p && !den_p->empty();
  LockerSelection sel;
  uint64_t zorbits = 0;
  int8_t code = kNoDenomination;
  if (by_denomination) {
    if (!denomination_from_value_text(*den_p, &code)) {
      return reply_error_members(resp, 400, kInvalidDenomination, [&](JsonBuilder& b) {
        b.member_string("denomination_requested", *den_p);
        b.member_string("locker_key", key);
      });
    }
    locker_select_denomination(wallet, code, &sel);
    if (sel.outcome == LockerSelectOutcome::kNoCoins) return reply_error(resp, 404, "No coins in wallet");
    if (sel.outcome != LockerSelectOutcome::kSelected) {
      return reply_error_members(resp, 404, "No coin of requested denomination found in Bank or Fracked",
                                 [&](JsonBuilder& b) {
                                   b.member_units("denomination", denomination_units(code));
                                   b.member_string("locker_key", key);
                                 });
    }
  } else {
    if (!parse_whole_zorbit(*amount_p, &zorbits) || zorbits == 0)
      return reply_error(resp, 400, "Invalid amount - must be positive");
    locker_select_amount(lock, wallet, zorbits, "locker_upload", &sel);
    if (reply_selection_failure(resp, sel, wallet, zorbits, key)) return;
  }
  if (sel.coins.empty()) {
    log_info(CAT_CMD, "locker_upload selected no coins for key '%s'", locker_key_short(key).c_str());
    return reply_error(resp, 400, "No coins selected for upload");
  }

  // The task identifier is journaled with the coins, so a recovery after a kill finishes the put
  // under it and finds its ledger row.
  const std::string task_id = task_new_id();
  const LockerPutSource source{wallet, task_id, sel.folders, sel.files};
  LockerPutSumResult put;
  const ResultCode rc = locker_put_with_sum(sel.coins.data(), sel.coins.size(), key, nullptr, &put, &source);
  LockerPutSettled done;
  if (!put.journal.empty()) done = settle_put(wallet, put.journal, locker_put_evidence(put, sel.coins.size()));
  if (rc != RC_OK || done.done != int(sel.coins.size())) {
    if (!done.tag.empty() && done.undecided > 0) {
      std::string tid = task_id;
      task_create(&tid, "Locker upload waiting for the servers");
    }
    return reply_error_members(resp, 500, "Upload failed - insufficient KOVRA confirmations", [&](JsonBuilder& b) {
      b.member_string("operation", "locker_upload");
      b.member_string("locker_key", key);
      b.member_int("successful_uploads", put.successful);
      b.member_int("failed_uploads", kServerCount - put.successful);
      add_status_tally(b, put.servers, rc);
      if (!put.journal.empty()) add_put_outcome(b, done);
    });
  }
  finish_task(task_id, "Locker upload complete", wallet, "locker_upload");

  ReceiptInput in;
  in.kind = RECEIPT_LOCKER_UPLOAD;
  in.wallet_path = wallet;
  in.task_id = task_id;
  in.locker_key = key;
  in.kovra_consensus = put.successful;
  in.total_deposited = sel.units;
  in.detail_mode = RECEIPT_DETAILS_LIST;
  for (const Coin& c : sel.coins) {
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

  JsonBuilder b;
  b.begin_object();
  b.member_string("status", "success");
  b.member_string("operation", "locker_upload");
  if (by_denomination) {
    b.member_units("denomination", denomination_units(code));
    b.member_int64("serial_number", sel.coins[0].serial_number);
  } else {
    b.member_units("amount_requested", zorbits * kUnitsPerZorbit);
  }
  b.member_units("amount_uploaded", sel.units);
  b.member_int("coins_uploaded", int(sel.coins.size()));
  b.member_string("locker_key", key);
  b.member_int("successful_uploads", put.successful);
  b.member_string("message", by_denomination ? "Single coin uploaded to locker" : "Coins uploaded to locker successfully");
  add_task_started(b, task_id);
  add_receipt(b, in);
  b.end_object();
  reply_json(resp, b);
}

void locker_put_no_sum_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* key_p = param_get(req, "locker_key");
  if (!key_p || key_p->empty()) return reply_error(resp, 400, "Missing required parameter: locker_key");
  const std::string& key = *key_p;
  const std::string* amount_p = param_get(req, "amount");
  if (!amount_p || amount_p->empty()) return reply_error(resp, 400, "Missing required parameter: amount");
  uint64_t zorbits = 0;
  if (!parse_whole_zorbit(*amount_p, &zorbits) || zorbits == 0)
    return reply_error(resp, 400, "Invalid amount - must be positive");
  std::string wallet;
  if (resolve_wallet(req, wallet) != RC_OK) return reply_error(resp, 400, "Invalid wallet path");
  WalletLockSet lock;
  if (lock.acquire({wallet}, WALLET_LOCK_TRY) != RC_OK) return reply_busy(resp);
  settle_earlier_puts(wallet);

  LockerSelection sel;
  locker_select_amount(lock, wallet, zorbits, "locker_put_no_sum", &sel);
  if (reply_selection_failure(resp, sel, wallet, zorbits, key)) return;
  if (sel.coins.empty()) return reply_error(resp, 400, "No coins selected for upload");

  const std::string task_id = task_new_id();
  const LockerPutSource source{wallet, task_id, sel.folders, sel.files};
  LockerPutResult put;
  const ResultCode rc = locker_put_without_sum(sel.coins.data(), sel.coins.size(), key, &put, &source);
  LockerPutSettled done;
  if (!put.journal.empty()) done = settle_put(wallet, put.journal, locker_put_evidence(put, sel.coins.size()));
  if (rc != RC_OK || done.done == 0 || done.undecided > 0) {
    if (done.undecided > 0) {
      std::string tid = task_id;
      task_create(&tid, "Locker put-no-sum waiting for the servers");
    }
    return reply_error_members(resp, 500, "Put failed - no coins accepted by KOVRA consensus", [&](JsonBuilder& b) {
      b.member_string("operation", "locker_put_no_sum");
      b.member_string("locker_key", key);
      b.member_int("kovra_responded", put.servers_answered);
      b.member_int("coins_sent", int(sel.coins.size()));
      b.member_int("coins_accepted", done.done);
      if (put.servers_answered < kQuorum) b.member_string("detail", "Insufficient KOVRA responses");
      if (!put.journal.empty()) add_put_outcome(b, done);
    });
  }
  finish_task(task_id, "Locker put-no-sum complete", wallet, "locker_put_no_sum");

  JsonBuilder b;
  b.begin_object();
  b.member_string("status", "success");
  b.member_string("operation", "locker_put_no_sum");
  b.member_units("amount_requested", zorbits * kUnitsPerZorbit);
  b.member_int("coins_sent", int(sel.coins.size()));
  b.member_int("coins_accepted", done.done);
  b.member_int("coins_moved", done.moved);
  b.member_units("value_accepted", done.units_done);
  b.member_string("locker_key", key);
  b.member_int("kovra_responded", put.servers_answered);
  b.key("coin_results");
  b.begin_array();
  for (size_t k = 0; k < sel.coins.size(); ++k) {
    b.begin_object();
    b.member_int64("serial_number", sel.coins[k].serial_number);
    b.member_units("denomination", coin_units(sel.coins[k]));
    b.member_int("kovra_pass", put.passes[k]);
    b.member_bool("accepted", done.outcome.size() > k && done.outcome[k] == HoldOutcome::kDone);
    b.end_object();
  }
  b.end_array();
  add_task_started(b, task_id);
  b.end_object();
  reply_json(resp, b);
}

void locker_peek_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* key_p = param_get(req, "locker_key");
  if (!key_p || key_p->empty()) return reply_error(resp, 400, "Missing required parameter: locker_key");
  const std::string& key = *key_p;
  LockerContents c;
  const ResultCode rc = core_peek_locker(key, nullptr, &c);
  if (rc != RC_OK || c.success_count < kQuorum) {
    return reply_error_members(resp, 500, "Locker peek failed", [&](JsonBuilder& b) {
      b.member_string("locker_key", key);
      b.member_int("kovra_success", c.success_count);
      add_status_tally(b, c.servers, rc);
    });
  }
  uint64_t total = 0;
  int per_code[kDenominationCount] = {};
  for (const LockerToken& t : c.tokens) {
    total = saturating_add(total, denomination_units(t.denomination));
    if (t.denomination >= kMinDenomination && t.denomination <= kMaxDenomination) ++per_code[t.denomination - kMinDenomination];
  }
  JsonBuilder b;
  begin_success(b, "locker-peek");
  b.member_string("message", "Locker contents retrieved");
  b.key("coins");
  b.begin_object();
  b.member_units("total_value", total);
  b.member_int("coin_count", int(c.tokens.size()));
  b.key("denominations");
  b.begin_object();
  for (int code = kMinDenomination; code <= kMaxDenomination; ++code)
    b.member_int(code_name(code), per_code[code - kMinDenomination]);
  b.end_object();
  b.key("coin_details");
  b.begin_array();
  for (const LockerToken& t : c.tokens) {
    b.begin_object();
    b.member_units("denomination", denomination_units(t.denomination));
    b.member_int64("serial_number", t.serial_number);
    b.end_object();
  }
  b.end_array();
  b.end_object();
  b.member_string("locker_key", key);
  b.end_object();
  reply_json(resp, b);
}

void locker_download_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* key_p = param_get(req, "locker_key");
  if (!key_p || key_p->empty()) return reply_error(resp, 400, "Missing required parameter: locker_key");
  const std::string& key = *key_p;
  std::string wallet;
  if (!require_wallet(req, resp, wallet, true, true, 400, "Invalid wallet path")) return;
  WalletLockSet lock;
  if (lock.acquire({wallet}, WALLET_LOCK_TRY) != RC_OK) return reply_busy(resp);

  // The task identifier tags the coin files and the journal, so a recovery after a kill finishes
  // the download under the same task.
  const std::string task_id = task_new_id();
  LockerDownload d;
  int rows_written = 0;
  auto ledger_row = [&](const std::string& row_tag, uint64_t units) {
    // The value actually filed, written once the coins are on disk and graded.
    bool wrote = false;
    const bool ok = locker_download_row_due(wallet, units, key, row_tag, "LOCKER", &wrote);
    rows_written += wrote ? 1 : 0;
    return ok;
  };
  const ResultCode rc = locker_download_coins(key, nullptr, wallet, task_id, &d, ledger_row);
  const bool ok = rc == RC_OK && d.success_count >= kQuorum;
  // An empty locker (or coins none of which reached Bank or Fracked) is a successful download of
  // nothing, with its zero row.
  if (ok && rows_written == 0) locker_ledger_row(wallet, LockerLedger::kFromLocker, 0, key, task_id, "LOCKER");
  if (!ok) {
    if (d.coins_saved > 0) finish_task(task_id, "Locker download complete", wallet, "locker_download");
    return reply_error_members(resp, 500, "Locker download failed", [&](JsonBuilder& b) {
      b.member_string("operation", "locker_download");
      b.member_string("locker_key", key);
      b.member_int("kovra_success", d.success_count);
      add_status_tally(b, d.servers, rc);
      if (d.journal_kept) b.member_bool("download_pending", true);
      if (d.coins_saved > 0) b.member_int("coins_saved", d.coins_saved);
    });
  }
  finish_task(task_id, "Locker download complete", wallet, "locker_download");

  const ReceiptInput in = locker_download_receipt_input(wallet, task_id, key, d);

  JsonBuilder b;
  b.begin_object();
  b.member_string("status", "success");
  b.member_string("operation", "locker_download");
  b.member_int("coins_found", d.coins_found);
  b.member_int("coins_saved", d.coins_saved);
  b.member_units("total_value", d.value_saved);
  b.member_int("graded_to_bank", d.graded.bank);
  b.member_int("graded_to_fracked", d.graded.fracked);
  b.member_int("graded_to_counterfeit", d.graded.counterfeit);
  if (d.graded.limbo > 0) b.member_int("graded_to_limbo", d.graded.limbo);
  if (d.recovered > 0) b.member_int("coins_recovered", d.recovered);
  b.member_string("wallet_path", wallet);
  b.member_string("locker_key", key);
  b.member_int("kovra_success", d.success_count);
  add_receipt(b, in);
  add_task_started(b, task_id);
  b.end_object();
  reply_json(resp, b);
}
