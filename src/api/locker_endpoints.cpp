/*
 * Serves the locker endpoints. Upload and put-without-sum move coins from a wallet into a locker
 * key, peek lists what a key holds, and download brings a key's coins into a wallet. Each handler
 * checks its parameters, runs one operation (locker_put_coins, core_peek_locker or locker_fetch),
 * maps the outcome to a status and writes a JSON body. Failures go through reply_error or
 * reply_error_members, which add members such as the per-server status tally and, for a journaled
 * put, what became of its coins. A busy outcome from an operation answers 409 through reply_busy.
 */
#include "api/locker_endpoints.h"

#include <cstdio>
#include <functional>

#include "api/api_params.h"
#include "base/amount.h"
#include "base/json_writer.h"
#include "coins/denomination.h"
#include "coins/wallet_lock.h"
#include "http/http_server.h"
#include "http/params.h"
#include "http/reply.h"
#include "net/status_codes.h"
#include "operations/locker_fetch.h"
#include "operations/locker_put.h"
#include "services/locker.h"

namespace {

// Sent with the 400 when denomination_from_value_text does not accept the denomination text.
constexpr char kInvalidDenomination[] =
    "Invalid denomination. Valid values: 0.00000001, 0.0000001, 0.000001, 0.00001, 0.0001, 0.001, 0.01, 0.1, 1, 10, "
    "100, 1000, 10000, 100000, 1000000";
// Amounts above this many Zorbit are refused before any arithmetic could overflow.
constexpr uint64_t kMaxWholeZorbit = 100000000000ULL;

using Members = std::function<void(JsonBuilder&)>;

// Writes an error body with error, message and code, then lets add append its members inside the
// same object. After reply_json, a status of 200 is replaced with the requested status and its
// reason phrase; any other status the response already holds stays.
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
  // The reason phrase is set after reply_error, overriding whatever reason it left.
  resp.reason = "Conflict";
}

// The status most failed servers answered, with its text; else the ResultCode's short name.
void add_status_tally(JsonBuilder& b, const LockerServer servers[kServerCount], ResultCode rc) {
  // A negative value means no failed status could be tallied, so the detail falls back to the
  // ResultCode.
  const int status = locker_failed_status(servers);
  if (status >= 0) {
    b.member_int("kovra_status_code", status);
    b.member_string("detail", status_text(KovraStatus(status)));
  } else {
    // RC_OK is named as RC_ERROR so the detail never reads as success. This happens, for example,
    // when a peek returned RC_OK but fewer than kQuorum servers succeeded.
    b.member_string("detail", short_name(rc == RC_OK ? RC_ERROR : rc));
  }
}

// A whole number of Zorbit: digits, optionally followed by a fraction that is dropped. False for
// anything else (a sign, no digits, other characters, beyond kMaxWholeZorbit).
bool parse_whole_zorbit(const std::string& text, uint64_t* out) {
  // Example: for 12.5 the loop reads 1 then 2 (v = 12) and stops at the dot. It then checks that 5
  // is a digit and yields 12. The text 12. also yields 12, while -3, .5 and 1e3 are refused.
  size_t i = 0;
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + uint64_t(text[i] - '0');
    // The check runs after each digit, so v is at most kMaxWholeZorbit before the next multiply
    // and cannot wrap. Any text above the limit is refused, however many digits follow.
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
  // Code 2 gives 100 and code 0 gives 1. Negative codes count down from a tenth, so -1 gives 0.1
  // and -3 gives 0.001.
  if (code >= 0) return "1" + std::string(size_t(code), '0');
  return "0." + std::string(size_t(-code - 1), '0') + "1";
}

// The sum stops at UINT64_MAX instead of wrapping, so a very large locker total is capped rather
// than turned small.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The selection's failure replies shared by upload and put-no-sum.
void reply_selection_failure(HttpResponse& resp, const LockerPutReport& put, uint64_t zorbits, const std::string& key) {
  // kNoCoins is a 404. Every outcome other than kCannotAssemble, including kNothingSelected, is a
  // plain 400.
  if (put.outcome == LockerPutOutcome::kNoCoins) return reply_error(resp, 404, "No coins in wallet");
  if (put.outcome != LockerPutOutcome::kCannotAssemble) return reply_error(resp, 400, "No coins selected for upload");
  // The amount in units. A balance below it is reported as insufficient funds; otherwise the
  // wallet holds enough, but the selection could not assemble that exact amount.
  const uint64_t wanted = zorbits * kUnitsPerZorbit;
  reply_error_members(resp, 400,
                      put.wallet_balance < wanted ? "Insufficient funds" : "Cannot make exact change for requested amount",
                      [&](JsonBuilder& b) {
                        b.member_units("amount_requested", wanted);
                        b.member_units("wallet_balance", put.wallet_balance);
                        b.member_units("available", put.selection.units);
                        b.member_string("locker_key", key);
                      });
}

// Members telling a failed put's caller what became of its coins.
void add_put_outcome(JsonBuilder& b, const LockerPutSettled& done) {
  // Any undecided coin outranks partial success: the caller learns how many coins are held and
  // where to look.
  if (done.undecided > 0) {
    b.member_string("outcome", "undecided");
    b.member_int("coins_held", done.held);
    b.member_string("hint", "The coins are held until the servers can be asked again; see /api/recovery/status");
  } else {
    // partial when at least one coin was put, else not_put.
    b.member_string("outcome", done.done > 0 ? "partial" : "not_put");
  }
}

}  // namespace

void locker_upload_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* key_p = param_get(req, "locker_key");
  // The key is checked first, so a missing key is reported before any other parameter error.
  if (!key_p || key_p->empty()) return reply_error(resp, 400, "Missing required parameter: locker_key");
  const std::string& key = *key_p;
  const std::string* den_p = param_get(req, "denomination");
  const std::string* amount_p = param_get(req, "amount");
  if ((!den_p || den_p->empty()) && (!amount_p || amount_p->empty()))
    return reply_error(resp, 400, "Missing required parameter: amount or denomination");
  LockerPutRequest put_req;
  put_req.key = key;
  if (resolve_wallet(req, put_req.wallet) != RC_OK) return reply_error(resp, 400, "Invalid wallet path");
  // A non-empty denomination takes precedence, and the amount is then ignored even when given. The
  // wallet is resolved above, before either value is parsed, so an invalid wallet path is reported
  // first.
  const bool by_denomination = den_p && !den_p->empty();
  if (by_denomination && !denomination_from_value_text(*den_p, &put_req.denomination)) {
    return reply_error_members(resp, 400, kInvalidDenomination, [&](JsonBuilder& b) {
      b.member_string("denomination_requested", *den_p);
      b.member_string("locker_key", key);
    });
  }
  // Zero passes parse_whole_zorbit but is refused here. So is an amount with a zero whole part,
  // such as 0.7, which parses to 0.
  if (!by_denomination && (!parse_whole_zorbit(*amount_p, &put_req.zorbits) || put_req.zorbits == 0))
    return reply_error(resp, 400, "Invalid amount - must be positive");

  LockerPutReport put;
  locker_put_coins(put_req, &put);
  // Every outcome other than kDone returns a reply; kDone falls through to the success body.
  switch (put.outcome) {
    case LockerPutOutcome::kBusy:
      return reply_busy(resp);
    case LockerPutOutcome::kNoSuchDenomination:
      return reply_error_members(resp, 404, "No coin of requested denomination found in Bank or Fracked",
                                 [&](JsonBuilder& b) {
                                   b.member_units("denomination", denomination_units(put_req.denomination));
                                   b.member_string("locker_key", key);
                                 });
    case LockerPutOutcome::kNotPut:
      return reply_error_members(resp, 500, "Upload failed - insufficient KOVRA confirmations", [&](JsonBuilder& b) {
        b.member_string("operation", "locker_upload");
        b.member_string("locker_key", key);
        b.member_int("successful_uploads", put.with_sum.successful);
        // Failures count every server that did not succeed, so servers that never answered count
        // as failed.
        b.member_int("failed_uploads", kServerCount - put.with_sum.successful);
        add_status_tally(b, put.with_sum.servers, put.rc);
        // What became of the coins is added only when the put was journaled.
        if (put.journaled) add_put_outcome(b, put.settled);
      });
    case LockerPutOutcome::kNoCoins:
    case LockerPutOutcome::kCannotAssemble:
    case LockerPutOutcome::kNothingSelected:
      return reply_selection_failure(resp, put, put_req.zorbits, key);
    case LockerPutOutcome::kDone:
      break;
  }

  const LockerSelection& sel = put.selection;
  JsonBuilder b;
  b.begin_object();
  b.member_string("status", "success");
  b.member_string("operation", "locker_upload");
  if (by_denomination) {
    b.member_units("denomination", denomination_units(put_req.denomination));
    // A put by denomination moves a single coin, so its serial is the first in the selection.
    b.member_int64("serial_number", sel.coins[0].serial_number);
  } else {
    b.member_units("amount_requested", put_req.zorbits * kUnitsPerZorbit);
  }
  b.member_units("amount_uploaded", sel.units);
  b.member_int("coins_uploaded", int(sel.coins.size()));
  b.member_string("locker_key", key);
  b.member_int("successful_uploads", put.with_sum.successful);
  b.member_string("message", by_denomination ? "Single coin uploaded to locker" : "Coins uploaded to locker successfully");
  add_task_started(b, put.task_id);
  // The receipt is inserted as raw JSON, so receipt_json must already hold a complete JSON value.
  if (!put.receipt_json.empty()) b.member_raw("receipt", put.receipt_json.c_str());
  b.end_object();
  reply_json(resp, b);
}

void locker_put_no_sum_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* key_p = param_get(req, "locker_key");
  if (!key_p || key_p->empty()) return reply_error(resp, 400, "Missing required parameter: locker_key");
  const std::string& key = *key_p;
  const std::string* amount_p = param_get(req, "amount");
  if (!amount_p || amount_p->empty()) return reply_error(resp, 400, "Missing required parameter: amount");
  LockerPutRequest put_req;
  put_req.key = key;
  // Without the sum, the put always goes by amount. The amount is parsed before the wallet is
  // resolved, the reverse of upload's order.
  put_req.with_sum = false;
  if (!parse_whole_zorbit(*amount_p, &put_req.zorbits) || put_req.zorbits == 0)
    return reply_error(resp, 400, "Invalid amount - must be positive");
  if (resolve_wallet(req, put_req.wallet) != RC_OK) return reply_error(resp, 400, "Invalid wallet path");

  LockerPutReport put;
  locker_put_coins(put_req, &put);
  const LockerSelection& sel = put.selection;
  const LockerPutResult& sent = put.without_sum;
  switch (put.outcome) {
    case LockerPutOutcome::kBusy:
      return reply_busy(resp);
    case LockerPutOutcome::kNotPut:
      return reply_error_members(resp, 500, "Put failed - no coins accepted by KOVRA consensus", [&](JsonBuilder& b) {
        b.member_string("operation", "locker_put_no_sum");
        b.member_string("locker_key", key);
        b.member_int("kovra_responded", sent.servers_answered);
        b.member_int("coins_sent", int(sel.coins.size()));
        b.member_int("coins_accepted", put.settled.done);
        // The detail is added only when fewer than kQuorum servers answered. With enough answers,
        // coins_accepted and the outcome members explain the failure.
        if (sent.servers_answered < kQuorum) b.member_string("detail", "Insufficient KOVRA responses");
        if (put.journaled) add_put_outcome(b, put.settled);
      });
    case LockerPutOutcome::kNoCoins:
    case LockerPutOutcome::kCannotAssemble:
    case LockerPutOutcome::kNothingSelected:
    case LockerPutOutcome::kNoSuchDenomination:  // never: the put without sum goes by amount
      return reply_selection_failure(resp, put, put_req.zorbits, key);
    case LockerPutOutcome::kDone:
      break;
  }

  const LockerPutSettled& done = put.settled;
  JsonBuilder b;
  b.begin_object();
  b.member_string("status", "success");
  b.member_string("operation", "locker_put_no_sum");
  b.member_units("amount_requested", put_req.zorbits * kUnitsPerZorbit);
  b.member_int("coins_sent", int(sel.coins.size()));
  b.member_int("coins_accepted", done.done);
  b.member_int("coins_moved", done.moved);
  b.member_units("value_accepted", done.units_done);
  b.member_string("locker_key", key);
  b.member_int("kovra_responded", sent.servers_answered);
  b.key("coin_results");
  b.begin_array();
  // One entry per selected coin, in selection order. Pass counts and acceptance are read only
  // where their vectors reach index k. A shorter vector reports 0 passes or not accepted instead
  // of reading past its end.
  for (size_t k = 0; k < sel.coins.size(); ++k) {
    b.begin_object();
    b.member_int64("serial_number", sel.coins[k].serial_number);
    b.member_units("denomination", coin_units(sel.coins[k]));
    b.member_int("kovra_pass", k < sent.passes.size() ? sent.passes[k] : 0);
    b.member_bool("accepted", done.outcome.size() > k && done.outcome[k] == HoldOutcome::kDone);
    b.end_object();
  }
  b.end_array();
  add_task_started(b, put.task_id);
  b.end_object();
  reply_json(resp, b);
}

void locker_peek_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const std::string* key_p = param_get(req, "locker_key");
  if (!key_p || key_p->empty()) return reply_error(resp, 400, "Missing required parameter: locker_key");
  const std::string& key = *key_p;
  LockerContents c;
  // The peek needs no wallet. It fails when the call fails or fewer than kQuorum servers
  // succeeded, and c's count and servers still feed the error body.
  const ResultCode rc = core_peek_locker(key, nullptr, &c);
  if (rc != RC_OK || c.success_count < kQuorum) {
    return reply_error_members(resp, 500, "Locker peek failed", [&](JsonBuilder& b) {
      b.member_string("locker_key", key);
      b.member_int("kovra_success", c.success_count);
      add_status_tally(b, c.servers, rc);
    });
  }
  uint64_t total = 0;
  // One slot per code from kMinDenomination up. A token outside that range still adds to
  // total_value, coin_count and coin_details, but to no denomination.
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
  // Every code in range is listed, zeros included, so the denominations object always has the same
  // keys.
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
  LockerFetchRequest fetch;
  fetch.key = *key_p;
  // If the wallet fails require_wallet, the handler returns without writing anything more itself.
  if (!require_wallet(req, resp, fetch.wallet, true, true, 400, "Invalid wallet path")) return;
  const std::string& key = fetch.key;
  const std::string& wallet = fetch.wallet;

  LockerFetchResult got;
  locker_fetch(fetch, &got);
  const LockerDownload& d = got.download;
  // Busy is checked first; every other outcome that is not kDone is a 500.
  if (got.outcome == LockerFetchOutcome::kBusy) return reply_busy(resp);
  if (got.outcome != LockerFetchOutcome::kDone) {
    return reply_error_members(resp, 500, "Locker download failed", [&](JsonBuilder& b) {
      b.member_string("operation", "locker_download");
      b.member_string("locker_key", key);
      b.member_int("kovra_success", d.success_count);
      add_status_tally(b, d.servers, got.rc);
      // download_pending appears only when the journal was kept. coins_saved appears only when
      // some coins were saved despite the failure.
      if (d.journal_kept) b.member_bool("download_pending", true);
      if (d.coins_saved > 0) b.member_int("coins_saved", d.coins_saved);
    });
  }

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
  // The limbo and recovered counts appear only when nonzero, while the bank, fracked and
  // counterfeit counts are always present.
  if (d.graded.limbo > 0) b.member_int("graded_to_limbo", d.graded.limbo);
  if (d.recovered > 0) b.member_int("coins_recovered", d.recovered);
  b.member_string("wallet_path", wallet);
  b.member_string("locker_key", key);
  b.member_int("kovra_success", d.success_count);
  if (!got.receipt_json.empty()) b.member_raw("receipt", got.receipt_json.c_str());
  add_task_started(b, got.task_id);
  b.end_object();
  reply_json(resp, b);
}
