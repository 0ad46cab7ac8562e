/*
 * Handles the deposit, import and recovery-status requests, each on the calling thread.
 * deposit_handler resolves the wallet, refuses while encrypted files lack a confirmed password,
 * reads either a file list or a source folder, and hands a DepositRequest to deposit_start,
 * replying with the task identifier. coins_import_handler runs coins_import to completion and
 * lists what it imported. recovery_status_handler combines a snapshot of the recovery table with
 * the held coins of every registered wallet. The helpers in the anonymous namespace shape the 404
 * and 409 replies these handlers share.
 */
#include "api/deposit_endpoints.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "coins/denomination.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_registry.h"
#include "http/params.h"
#include "http/reply.h"
#include "operations/coin_import.h"
#include "operations/deposit.h"
#include "operations/deposit_files.h"
#include "operations/deposit_recovery.h"
#include "operations/journal_settlement.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "vault/password_session.h"

namespace {

// A missing parameter and an empty one both come back as the empty string, so callers treat them
// alike.
std::string param(const HttpRequest& req, const char* name) {
  const std::string* v = param_get(req, name);
  return v ? *v : std::string();
}

void reply_conflict(HttpResponse& resp, const char* message) {
  reply_error(resp, 409, message);
  resp.reason = "Conflict";
}

// A 404 naming the source that cannot be read: a mistyped path must not become a task that
// "succeeds" with nothing deposited.
void reply_source_missing(HttpResponse& resp, const char* what, const std::string& path) {
  // The body is built by hand instead of through reply_error so that it can carry a "path" member.
  // Status and reason are set after reply_json, so they are the final values.
  JsonBuilder json;
  json.begin_object();
  json.member_bool("error", true);
  json.member_string("message", std::string(what) + " not found: " + path);
  json.member_int("code", 404);
  json.member_string("path", path);
  json.end_object();
  reply_json(resp, json);
  resp.status = 404;
  resp.reason = "Not Found";
}

// The value text of a denomination code as a JSON number ("0.01", "100").
std::string denomination_number(int8_t code) {
  // The result is written with member_raw, so it must be a valid JSON number. When value_text
  // fails, "0" is used so the body stays valid JSON.
  std::string text;
  return value_text(code, &text) == RC_OK ? text : "0";
}

}  // namespace

void deposit_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  if (wallet_resolve_address(param(req, "wallet_path"), param(req, "wallet"), &wallet) != RC_OK) {
    reply_error(resp, 400, "Invalid wallet path");
    return;
  }
  if (!is_dir(wallet)) {
    reply_error(resp, 404, "Wallet not found");
    return;
  }
  // Encrypted coin files may only be written under a confirmed password: refuse before any file
  // is moved, so the coins to deposit stay where they are.
  if (wallet_is_encrypted() && password_session_state() != SESSION_CONFIRMED) {
    reply_error(resp, 409, "Wallet holds encrypted coin files; load the password first (/api/system/load-password)");
    return;
  }
  DepositRequest q;
  q.wallet_path = wallet;
  // At most kDepositMaxFiles values are taken. A single file with an unaccepted extension rejects
  // the whole request before anything starts.
  for (std::string& f : param_get_all(req, "file", kDepositMaxFiles)) {
    if (!deposit_accepted_extension(f)) {
      reply_error(resp, 400, "Unsupported deposit file format; accepted formats are .bin and .stack");
      return;
    }
    q.files.push_back(std::move(f));
  }
  std::string source_text;
  if (!q.files.empty()) {
    // A list of which nothing can be read is refused whole; a list with some readable files goes
    // ahead and its receipt counts the others as move failures.
    const bool none_readable = std::none_of(q.files.begin(), q.files.end(), [](const std::string& f) { return is_file(f); });
    // Only a list with no existing file is refused, and the 404 names the first path. For example,
    // three paths of which one exists go ahead, with source_text "3 file(s)".
    if (none_readable) {
      reply_source_missing(resp, "Deposit file", q.files.front());
      return;
    }
    source_text = std::to_string(q.files.size()) + " file(s)";
  } else {
    // "source_folder" is used first, then "source". A folder that is given but is not a directory
    // gives 404. With neither given, the wallet's Import folder is used without any existence
    // check.
    q.source_folder = param(req, "source_folder");
    if (q.source_folder.empty()) q.source_folder = param(req, "source");
    if (!q.source_folder.empty() && !is_dir(q.source_folder)) {
      reply_source_missing(resp, "Source folder", q.source_folder);
      return;
    }
    if (q.source_folder.empty()) q.source_folder = path_join(wallet, "Import");
    source_text = q.source_folder;
  }
  q.memo = utf8_safe_copy(param(req, "memo"), kDepositMemoMax + 1);
  const std::string skip = param(req, "skip_fix");
  // Only the exact texts "true" and "1" turn skip_fix on. "TRUE" or "yes" leave it off.
  q.skip_fix = skip == "true" || skip == "1";

  std::string task_id;
  ResultCode rc = deposit_start(q, source_text, &task_id);
  // These codes map the same way as in the other task handlers: fixed messages for RC_ERROR and
  // RC_MEMORY, and the code itself for anything else.
  if (rc != RC_OK) {
    if (rc == RC_ERROR) {
      reply_error(resp, 500, "Failed to start deposit thread");
    } else if (rc == RC_MEMORY) {
      reply_error(resp, 500, "Memory allocation failed");
    } else {
      reply_error_code(resp, 500, "Failed to create deposit task", rc);
    }
    return;
  }
  log_info(CAT_CMD, "Deposit thread spawned: task_id=%s source=%s", task_id.c_str(), source_text.c_str());
  JsonBuilder json;
  begin_success(json, "deposit");
  add_task_started(json, task_id);
  json.member_string("wallet_path", wallet);
  // The reply mirrors the branch taken above: a count for a file list, the folder path otherwise.
  if (!q.files.empty()) {
    json.member_int("file_count", static_cast<int>(q.files.size()));
  } else {
    json.member_string("source", q.source_folder);
  }
  if (!q.memo.empty()) json.member_string("memo", q.memo);
  json.member_bool("skip_fix", q.skip_fix);
  json.member_string("message", "Deposit started - poll /api/system/tasks for status");
  json.end_object();
  reply_json(resp, json);
}

void coins_import_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  if (wallet_resolve_address(param(req, "wallet_path"), param(req, "wallet"), &wallet) != RC_OK) {
    reply_error(resp, 400, "Invalid wallet_path");
    return;
  }
  if (!is_dir(wallet)) {
    reply_error(resp, 404, "Wallet not found");
    return;
  }
  CoinImportOutcome out;
  ResultCode rc = coins_import(wallet, &out);
  // RC_BUSY means another operation holds the wallet. It answers 409 rather than 500.
  if (rc == RC_BUSY) {
    reply_conflict(resp, kWalletBusyMessage);
    return;
  }
  if (rc != RC_OK) {
    reply_error_code(resp, 500, "Import failed", rc);
    return;
  }
  JsonBuilder json;
  begin_success(json, "coins-import");
  json.member_int("files_found", out.files_found);
  json.key("coins");
  json.begin_array();
  int imported = 0;
  for (const ImportedCoin& c : out.coins) {
    // Coins filed into Duplicates are left out of the list and out of coins_imported. Their count
    // comes separately from out.duplicates. For example, five coins with two in Duplicates report
    // coins_imported 3.
    if (c.folder == "Duplicates") continue;
    json.begin_object();
    json.member_raw("denomination", denomination_number(c.denomination).c_str());
    json.member_int64("serial_number", c.serial_number);
    json.member_string("filename", c.file_name);
    json.end_object();
    ++imported;
  }
  json.end_array();
  json.member_int("coins_imported", imported);
  json.member_int("duplicates", out.duplicates);
  json.member_int("unreadable_files", out.unreadable);
  json.member_int("limbo", out.limbo);
  json.end_object();
  reply_json(resp, json);
}

void recovery_status_handler(const HttpRequest&, HttpResponse& resp, void*) {
  // The snapshot is held by value, so every field in the reply comes from the same reading.
  const RecoverySnapshot s = recovery_table_snapshot();
  JsonBuilder json;
  begin_success(json, "recovery-status");
  json.member_bool("recovering", s.recovering);
  json.member_bool("scan_complete", s.scan_complete);
  json.member_string("message", s.message);
  json.member_int("total_coins", s.total_coins);
  json.member_int("orphan_coins", s.orphan_count);
  json.member_int("task_count", static_cast<int>(s.entries.size()));
  json.key("tasks");
  json.begin_array();
  for (const RecoveryEntry& e : s.entries) {
    json.begin_object();
    json.member_string("task_id", e.task_id);
    json.member_string("wallet", e.wallet_name);
    json.member_int("coin_count", e.coin_count);
    json.member_string("status", recovery_status_name(e.status));
    json.member_string("phase", e.phase);
    json.member_string("message", e.message);
    json.end_object();
  }
  json.end_array();
  // Coins out of reach while their request is undecided, and why.
  std::vector<HeldCoin> held;
  // Every registered wallet is queried, and its held coins are moved into one list. held_count is
  // the total across all wallets.
  for (const WalletEntry& w : wallet_registry().entries())
    for (HeldCoin& h : held_coins(w.path)) held.push_back(std::move(h));
  json.member_int("held_count", static_cast<int>(held.size()));
  json.key("held");
  json.begin_array();
  for (const HeldCoin& h : held) {
    json.begin_object();
    json.member_string("wallet", wallet_display_name(h.wallet));
    json.member_string("wallet_path", h.wallet);
    json.member_string("file", h.file);
    // Unlike the import reply, which writes the denomination as decimal text, this one uses
    // member_units of denomination_units.
    json.member_units("denomination", denomination_units(h.denomination));
    json.member_int64("serial_number", h.serial_number);
    json.member_string("operation", h.operation);
    json.member_string("reason", h.reason);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  reply_json(resp, json);
}
