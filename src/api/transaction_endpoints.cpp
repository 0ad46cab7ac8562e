/*
 * Implements the transaction endpoints that move value. Transfer reads the source, destination and
 * either a serial number or an amount, resolves both wallets, tries their locks together and calls
 * transfer_serial or transfer_amount. Export validates its wallet, destination and amount, builds
 * an ExportRequest, tries the wallet's lock and calls export_run. Export-locations only lists what
 * export_locations_load returns. Each reply is built with JsonBuilder, and every failure maps to a
 * 4xx or 5xx status chosen from the operation's outcome or result code.
 */
#include "api/transaction_endpoints.h"

#include "api/api_params.h"
#include "api/retire_json.h"
#include "base/amount.h"
#include "base/json_writer.h"
#include "coins/denomination.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "http/http_server.h"
#include "http/params.h"
#include "http/reply.h"
#include "operations/export.h"
#include "operations/transfer.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// A folder path when such a folder exists, else a wallet name under the wallets folder; empty when
// neither names an existing wallet.
std::string transfer_wallet(const std::string& value) {
  std::string out;
  // The folder test runs first, so a value that is both an existing folder and a wallet name
  // resolves as the folder.
  if (is_dir(value) && wallet_resolve_address(value, "", &out) == RC_OK) return out;
  // A name that resolves is still rejected unless the resolved path is an existing folder.
  if (wallet_resolve_address("", value, &out) == RC_OK && is_dir(out)) return out;
  return "";
}

// The first name wins whenever it is present, even with an empty value, which then shadows the
// second.
const std::string* either(const HttpRequest& req, const char* a, const char* b) {
  const std::string* v = param_get(req, a);
  return v ? v : param_get(req, b);
}

void reply_busy(HttpResponse& resp) {
  reply_error(resp, 409, kWalletBusyMessage);
  // Set after reply_error so the reply carries "Conflict" whatever reason reply_error set.
  resp.reason = "Conflict";
}

}  // namespace

void transactions_transfer_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* from_p = either(req, "from_wallet", "from");
  const std::string* to_p = either(req, "to_wallet", "to");
  if (!from_p) return reply_error(resp, 400, "Missing required parameter: from_wallet");
  if (!to_p) return reply_error(resp, 400, "Missing required parameter: to_wallet");
  const std::string* serial_p = either(req, "serial_number", "serial");
  const std::string* amount_p = param_get(req, "amount");
  // When both are given, the serial number is used and the amount is ignored.
  if (!serial_p && !amount_p) return reply_error(resp, 400, "Missing required parameter: serial_number or amount");
  int64_t units = 0;
  uint32_t serial = 0;
  if (serial_p) {
    // Zero is refused, so a valid serial is 1 or more.
    if (parse_u32(*serial_p, &serial) != RC_OK || serial == 0)
      return reply_error(resp, 400, "Invalid serial_number - must be a positive 32-bit integer");
  } else if (parse_amount(*amount_p, &units) != RC_OK || units <= 0) {
    // Exact decimal text only: a ninth decimal or a float reading would move a value nobody named.
    return reply_error(resp, 400, "Invalid amount - must be positive");
  }
  // Both wallets are resolved before any lock is tried, so a missing wallet answers 404, never
  // 409.
  const std::string from = transfer_wallet(*from_p);
  if (from.empty()) return reply_error(resp, 404, "Source wallet not found");
  const std::string to = transfer_wallet(*to_p);
  if (to.empty()) return reply_error(resp, 404, "Destination wallet not found");
  const std::string memo = param_get_or(req, "memo", "");
  WalletLockSet locks;
  // Both wallets are tried as one set, and if either is held the transfer answers 409 without
  // waiting.
  if (locks.acquire({from, to}, WALLET_LOCK_TRY) != RC_OK) return reply_busy(resp);
  TransferResult r;
  if (serial_p) {
    // The held lock set is passed in so the move runs under the locks taken here.
    transfer_serial(locks, from, to, serial, memo, &r);
    if (r.outcome == TransferOutcome::kNotFound)
      return reply_error(resp, 404, "Coin serial number not found in source Bank or Fracked");
    if (r.outcome != TransferOutcome::kDone)
      return reply_error_detail(resp, 500, "Failed to move coin by serial number", short_name(r.rc));
    JsonBuilder b;
    begin_success(b, "transfer");
    b.member_string("task_id", r.task_id);
    b.member_int64("serial_number", serial);
    b.member_units("denomination", denomination_units(r.denomination));
    b.member_units("amount", r.units_moved);
    b.member_int("coins_moved", 1);
    b.member_string("folder", r.fracked ? "Fracked" : "Bank");
    b.member_string("from_wallet", from);
    b.member_string("to_wallet", to);
    if (param_get(req, "memo")) b.member_string("memo", memo);
    b.member_string("message", "Coin transferred by serial number");
    b.end_object();
    return reply_json(resp, b);
  }
  transfer_amount(locks, from, to, uint64_t(units), memo, &r);
  // Only these outcomes fail. Every other outcome, including kPartial, falls through to the
  // success body below.
  switch (r.outcome) {
    case TransferOutcome::kNoCoins: return reply_error(resp, 400, "Source wallet has no coins");
    case TransferOutcome::kCannotAssemble: return reply_error(resp, 400, "Insufficient funds or cannot make exact change");
    case TransferOutcome::kNothingMoved: return reply_error(resp, 500, "Transfer failed - could not move any coin files");
    default: break;
  }
  JsonBuilder b;
  begin_success(b, "transfer");
  b.member_string("task_id", r.task_id);
  // amount echoes the request, while amount_moved reports what actually moved; they differ on a
  // partial transfer.
  b.member_units("amount", uint64_t(units));
  b.member_int("coins_moved", r.coins_moved);
  b.member_units("amount_moved", r.units_moved);
  b.member_int("coins_failed", r.coins_failed);
  b.member_string("from_wallet", from);
  b.member_string("to_wallet", to);
  if (param_get(req, "memo")) b.member_string("memo", memo);
  // A partial transfer still answers with success status, and only this message and coins_failed
  // show the shortfall.
  b.member_string("message", r.outcome == TransferOutcome::kPartial
                                 ? "Transfer partial: some coins could not be moved"
                                 : "Transfer completed successfully");
  b.end_object();
  reply_json(resp, b);
}

void transactions_export_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  // A wallet that cannot be resolved answers 400 here, unlike transfer's 404.
  if (resolve_wallet(req, wallet) != RC_OK) return reply_error(resp, 400, "Invalid wallet_path");
  const std::string destination = param_get_or(req, "destination", "");
  if (destination.empty()) return reply_error(resp, 400, "Missing required parameter: destination");
  // A line break would split the locations file; no folder worth exporting to needs one.
  if (has_control_chars(destination)) return reply_error(resp, 400, "Invalid destination");
  const std::string* amount_p = param_get(req, "amount");
  if (!amount_p || amount_p->empty()) return reply_error(resp, 400, "Missing required parameter: amount");
  int64_t units = 0;
  if (parse_amount(*amount_p, &units) != RC_OK || units <= 0)
    return reply_error(resp, 400, "Invalid amount: must be positive");
  // The upper limit is checked only after the amount has parsed as positive, so each failure gets
  // its own message.
  if (uint64_t(units) > kExportMaxUnits) return reply_error(resp, 400, "Invalid amount: maximum is 1,000,000 Zorbit");
  ExportRequest er;
  er.wallet = wallet;
  er.destination = destination;
  er.tag = param_get_or(req, "memo", "");
  // memo takes precedence, and tag is read only when memo is absent or empty.
  if (er.tag.empty()) er.tag = param_get_or(req, "tag", "");
  er.units = uint64_t(units);
  er.files = param_get_int_clamped(req, "repeat", 1, 1, 100);
  const std::string auto_change = param_get_or(req, "auto_change", "");
  // Auto change is on unless the value is exactly "false" or "0", so an absent parameter or
  // "False" leaves it on.
  er.auto_change = auto_change != "false" && auto_change != "0";
  er.multi = true;
  WalletLockSet locks;
  if (locks.acquire({wallet}, WALLET_LOCK_TRY) != RC_OK) return reply_busy(resp);
  ExportResult r;
  const ResultCode rc = export_run(locks, er, &r);
  if (rc != RC_OK) {
    // Only insufficient funds and unavailable exact change count as the caller's problem (400);
    // any other failure is 500.
    const int status = rc == RC_INSUFFICIENT_FUNDS || rc == RC_EXACT_UNAVAILABLE ? 400 : 500;
    JsonBuilder b;
    b.begin_object();
    b.member_bool("error", true);
    b.member_string("message", "Coin export failed");
    b.member_int("code", status);
    b.member_string("detail", short_name(rc));
    b.member_string("wallet_path", wallet);
    b.member_string("destination", destination);
    b.member_units("amount_requested", uint64_t(units));
    b.end_object();
    reply_json(resp, b);
    // Status and reason are set after reply_json so the error body goes out with the chosen code.
    resp.status = status;
    resp.reason = http_reason_phrase(status);
    return;
  }
  JsonBuilder b;
  b.begin_object();
  b.member_string("status", "success");
  b.member_string("command", "coins-export");
  b.member_int("files_created", r.files_created);
  b.member_int("coins_exported", r.coins_exported);
  b.member_units("value_exported", r.units);
  b.key("files");
  b.begin_array();
  for (const std::string& f : r.files) b.element_string(f);
  b.end_array();
  // Even a successful export reports the quarantined and stranded lists from the result.
  add_retire_lists(b, r.quarantined, r.stranded);
  b.end_object();
  reply_json(resp, b);
}

// The request is ignored; the list is returned in the order export_locations_load gives, and a
// load failure answers 500 with its result code.
void transactions_export_locations_handler(const HttpRequest&, HttpResponse& resp, void*) {
  std::vector<ExportLocation> list;
  const ResultCode rc = export_locations_load(&list);
  if (rc != RC_OK) return reply_error_code(resp, 500, "Failed to load export locations", rc);
  JsonBuilder b;
  b.begin_object();
  b.member_string("status", "success");
  b.member_string("command", "export-locations");
  b.key("locations");
  b.begin_array();
  for (const ExportLocation& l : list) {
    b.begin_object();
    b.member_string("path", l.path);
    b.member_int64("last_used", l.last_used);
    b.end_object();
  }
  b.end_array();
  b.end_object();
  reply_json(resp, b);
}
