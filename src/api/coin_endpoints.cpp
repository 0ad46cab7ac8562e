/*
 * HTTP handlers for coin change: breaking one coin into coins of the next lower denomination,
 * listing what a wallet holds per denomination for that purpose, and a join endpoint that always
 * answers 501. The break handler validates the denomination before the wallet and maps each
 * coin_break outcome to one reply. The listing counts coins in the bank and fracked folders into
 * per-denomination arrays and reports the denominations that have any.
 */
#include "api/coin_endpoints.h"

#include "api/api_params.h"
#include "base/json_writer.h"
#include "coins/denomination.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_scan.h"
#include "http/params.h"
#include "http/reply.h"
#include "operations/coin_break.h"
#include "runtime/fs.h"

void coins_break_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* d = param_get(req, "denomination");
  if (!d) return reply_error(resp, 400, "Missing required parameter: denomination");
  int denomination = 0;
  // whole_number rejects text the integer reader would turn into 0. The range stops at -7 because
  // the new coins are one lower, and -8 is the lowest code counted in the listing.
  if (!whole_number(*d, &denomination) || denomination < -7 || denomination > 6)
    return reply_error(resp, 400, "Invalid denomination (must be -7 to 6)");
  std::string wallet;
  // The wallet's existence is not checked here; coin_break reports what it finds.
  if (resolve_wallet(req, wallet) != RC_OK) return reply_error(resp, 400, "Invalid wallet_path");
  CoinBreakReport out;
  coin_break(wallet, denomination, &out);
  switch (out.outcome) {
    case CoinBreakOutcome::kDone:
      break;
    case CoinBreakOutcome::kBusy:
      reply_error(resp, 409, kWalletBusyMessage);
      // The reason phrase is set after reply_error, overriding whatever it wrote.
      resp.reason = "Conflict";
      return;
    case CoinBreakOutcome::kNoCoin:
      return reply_error(
          resp, 404, "No suitable coin found (need coin of requested denomination + a different coin for encryption)");
    case CoinBreakOutcome::kFailed:
      return reply_error_detail(resp, 500, "Make change command failed", short_name(out.rc));
  }
  const MakeChangeResult& r = out.change;
  JsonBuilder b;
  begin_success(b, "coins_break");
  b.member_int("original_denomination", denomination);
  b.member_units("original_value", denomination_units(denomination));
  b.member_int("new_denomination", denomination - 1);
  b.member_units("new_value", denomination_units(denomination - 1));
  b.member_int("new_coins", r.new_files);
  b.member_int64("starting_serial_number", r.starting_serial);
  b.member_int("kovra_success_count", r.success);
  // Servers that gave no answer count as failures.
  b.member_int("kovra_fail_count", r.failure + r.no_answer);
  b.end_object();
  reply_json(resp, b);
}

void coins_prepare_change_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  if (resolve_wallet(req, wallet) != RC_OK) return reply_error(resp, 400, "Invalid wallet_path");
  if (!is_dir(wallet)) return reply_error(resp, 404, "Wallet not found");
  // Indexed by code + 8, so -8 lands at 0 and 6 at 14; the arrays need at least 15 entries.
  uint64_t bank[kDenominationCount] = {}, fracked[kDenominationCount] = {};
  for (int f : {WF_BANK, WF_FRACKED}) {
    std::string folder;
    wallet_folder_path(wallet, f, &folder);
    std::vector<FolderCoin> coins;
    wallet_read_folder_coins(folder, 4096, &coins);
    for (const FolderCoin& c : coins) {
      const int code = c.coin.denomination;
      // Codes outside -8..6 are skipped so they never index past the arrays.
      if (code < -8 || code > 6) continue;
      (f == WF_BANK ? bank : fracked)[code + 8] += 1;
    }
  }
  JsonBuilder b;
  begin_success(b, "prepare-change");
  b.member_string("wallet_path", wallet);
  b.key("denominations");
  b.begin_array();
  for (int code = -8; code <= 6; ++code) {
    const uint64_t n = bank[code + 8] + fracked[code + 8];
    // Denominations with no coins are left out of the list.
    if (n == 0) continue;
    b.begin_object();
    b.member_int("denomination", code);
    b.member_units("value", denomination_units(code));
    b.member_int64("count", int64_t(n));
    b.member_int64("bank_count", int64_t(bank[code + 8]));
    b.member_int64("fracked_count", int64_t(fracked[code + 8]));
    // -8 cannot be broken, matching the break handler's lower limit.
    b.member_bool("can_break", code >= -7);
    b.end_object();
  }
  b.end_array();
  b.end_object();
  reply_json(resp, b);
}

void coins_join_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  // target_denomination wins when both are given; the missing-parameter error names it even when
  // only denomination was expected.
  const char* name = param_get(req, "target_denomination") ? "target_denomination" : "denomination";
  if (!param_get(req, name)) {
    reply_error(resp, 400, "Missing required parameter: target_denomination");
    return;
  }
  // A value that is not a number yields the default 0; it is only echoed back.
  int denomination = param_get_int(req, name, 0);
  std::string wallet;
  if (resolve_wallet(req, wallet) != RC_OK) {
    reply_error(resp, 400, "Invalid wallet path");
    return;
  }
  JsonBuilder b;
  b.begin_object();
  b.member_bool("error", true);
  b.member_string("message", "Join operation requires coin type conversion - use make_change instead");
  b.member_int("code", 501);
  b.member_string("operation", "join_coins");
  b.member_int("target_denomination", denomination);
  b.member_string("wallet_path", wallet);
  b.end_object();
  reply_json(resp, b);
  // Status and reason are set after the body, which already carries error true and code 501.
  resp.status = 501;
  resp.reason = "Not Implemented";
}
