/*
 * Serves the coin health endpoints of a wallet. Authenticate and find run their whole operation on
 * the HTTP thread and report per-coin results and totals, while fix and check start a task and
 * return its id. Encryption repair takes the wallet's lock without waiting, repairs, and regrades
 * the wallet if anything was fixed. The debug probe sends both fix commands with a dummy coin to
 * chosen servers and reports what each one answered. A busy wallet or operation answers 409 with
 * the reason Conflict.
 */
#include "api/health_endpoints.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <vector>

#include "api/api_params.h"
#include "base/json_writer.h"
#include "base/server_array.h"
#include "coins/denomination.h"
#include "coins/pown.h"
#include "coins/wallet_lock.h"
#include "http/params.h"
#include "http/reply.h"
#include "net/transport.h"
#include "operations/health_check.h"
#include "operations/health_fix.h"
#include "operations/health_sync.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/fix_probe.h"

namespace {

// The wallet of a request, which must exist; "Invalid wallet_path" 400 otherwise.
bool health_wallet(const HttpRequest& req, HttpResponse& resp, std::string* wallet) {
  if (resolve_wallet(req, *wallet, true) != RC_OK) {
    reply_error(resp, 400, "Invalid wallet_path");
    return false;
  }
  return true;
}

// The reason phrase is set after reply_error, so the reply carries Conflict with the 409.
void reply_busy(HttpResponse& resp) {
  reply_error(resp, 409, kWalletBusyMessage);
  resp.reason = "Conflict";
}

// coins_processed reports the paired count; pending_paired and trashed come straight from the find
// summary.
void find_counts(JsonBuilder& json, const FindLimboSummary& s) {
  json.member_int("coins_processed", s.paired);
  json.member_int("coins_authentic", s.find.authentic);
  json.member_int("coins_fracked", s.find.fracked);
  json.member_int("coins_counterfeit", s.find.counterfeit);
  json.member_int("coins_pan_recovered", s.find.pan_matched);
  json.member_int("pending_paired", s.pending_paired);
  json.member_int("trashed", s.trashed);
}

}  // namespace

void health_authenticate_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  if (!health_wallet(req, resp, &wallet)) return;
  // health_authenticate fills the whole report. The busy and missing-transport outcomes are
  // checked before any result is read.
  auto report = std::make_unique<AuthenticateReport>();
  health_authenticate(wallet, report.get());
  if (report->outcome == HealthSyncOutcome::kBusy) return reply_busy(resp);
  if (report->outcome == HealthSyncOutcome::kNoTransport) return reply_error(resp, 500, "Transport not available");
  JsonBuilder json;
  begin_success(json, "coins-authenticate");
  json.key("results");
  json.begin_array();
  for (const AuthenticateCoin& c : report->results) {
    json.begin_object();
    json.member_units("denomination", denomination_units(c.denomination));
    json.member_int64("serial_number", c.serial_number);
    json.member_int("pass_count", c.pass_count);
    json.member_string("status", c.status);
    json.member_string("action", c.action);
    json.member_string("source", c.source);
    json.end_object();
  }
  json.end_array();
  json.member_int("coins_processed", report->coins_processed);
  json.member_int("authentic", report->authentic);
  json.member_int("fracked", report->fracked);
  json.member_int("counterfeit", report->counterfeit);
  json.member_int("limbo", report->limbo);
  json.end_object();
  reply_json(resp, json);
}

void health_find_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  if (!health_wallet(req, resp, &wallet)) return;
  auto report = std::make_unique<HealthFindReport>();
  health_find(wallet, report.get());
  const FindLimboSummary& s = report->summary;
  if (report->outcome == HealthSyncOutcome::kBusy) return reply_busy(resp);
  if (report->outcome == HealthSyncOutcome::kNoTransport) return reply_error(resp, 500, "Transport not available");
  JsonBuilder json;
  // A failed find answers with an error object that still carries the summary counts and the
  // failure's short name, plus an empty results array. The 500 status and reason are set after the
  // body is written.
  if (report->outcome == HealthSyncOutcome::kFailed) {
    json.begin_object();
    json.member_bool("error", true);
    json.member_string("message", "Find execution failed, coins left in Limbo");
    json.member_int("code", 500);
    json.member_string("detail", short_name(report->failure));
    find_counts(json, s);
    json.key("results");
    json.begin_array();
    json.end_array();
    json.end_object();
    reply_json(resp, json);
    resp.status = 500;
    resp.reason = "Internal Server Error";
    return;
  }
  begin_success(json, "find");
  find_counts(json, s);
  json.key("results");
  json.begin_array();
  for (const LimboCoinResult& c : s.coins) {
    json.begin_object();
    json.member_units("denomination", denomination_units(c.record.denomination));
    json.member_int64("serial_number", c.record.serial_number);
    json.member_int("an_match", c.record.an_matches);
    json.member_int("pan_match", c.record.pan_matches);
    json.member_int("neither", c.record.neither);
    json.member_int("errors", c.record.errors);
    json.member_string("status", grade_verdict_name(c.verdict));
    json.end_object();
  }
  json.end_array();
  json.member_int("graded_bank", s.graded.bank);
  json.member_int("graded_fracked", s.graded.fracked);
  json.member_int("graded_counterfeit", s.graded.counterfeit);
  json.member_int("graded_limbo", s.graded.limbo);
  json.end_object();
  reply_json(resp, json);
}

void health_fix_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  // The path is checked twice. Without requiring existence, a malformed path is a 400; with it, a
  // well-formed path that names no wallet is a 404.
  if (resolve_wallet(req, wallet, false) != RC_OK) return reply_error(resp, 400, "Invalid wallet_path");
  if (resolve_wallet(req, wallet, true) != RC_OK) return reply_error(resp, 404, "Wallet not found");
  long long timeout_ms = 0;
  if (const std::string* t = param_get(req, "timeout_ms")) {
    // Anything that is not a whole number in range is refused, not clamped.
    char* end = nullptr;
    // errno is cleared first so that an ERANGE is known to come from this strtoll call. An empty,
    // partly numeric ("12x") or out-of-range value becomes -1, while an absent one stays 0.
    // health_fix_start judges the range and answers kBadTimeout.
    errno = 0;
    timeout_ms = std::strtoll(t->c_str(), &end, 10);
    if (t->empty() || *end != '\0' || errno == ERANGE) timeout_ms = -1;
  }
  std::string task_id;
  switch (health_fix_start(wallet, timeout_ms, &task_id)) {
    case HealthFixStart::kBusy:
      reply_error(resp, 409, "Health operation already in progress");
      resp.reason = "Conflict";
      return;
    case HealthFixStart::kBadTimeout:
      return reply_error(resp, 400, "timeout_ms must be between 0 and 120000");
    case HealthFixStart::kFailed:
      return reply_error(resp, 500, "Failed to start fix fracked");
    case HealthFixStart::kStarted:
      break;
  }
  JsonBuilder json;
  begin_success(json, "fix_fracked");
  add_task_started(json, task_id);
  json.member_string("wallet_path", wallet);
  json.member_string("fix_command", "FIX2 (CMD 61)");
  json.member_string("message", "Fix fracked started \xE2\x80\x94 poll /api/system/tasks for status");
  json.end_object();
  reply_json(resp, json);
}

void health_check_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  // With no wallet_path, or an empty one, wallet stays empty and the check covers all wallets, as
  // the reply message says.
  const std::string* given = param_get(req, "wallet_path");
  if (given && !given->empty() && resolve_wallet(req, wallet, true) != RC_OK)
    return reply_error(resp, 400, "Invalid wallet_path");
  std::string task_id;
  switch (health_check_start(wallet, &task_id)) {
    case HealthCheckStart::kBusy:
      reply_error(resp, 409, "Health operation already in progress");
      resp.reason = "Conflict";
      return;
    case HealthCheckStart::kFailed:
      return reply_error(resp, 500, "Failed to start health check");
    case HealthCheckStart::kStarted:
      break;
  }
  JsonBuilder json;
  begin_success(json, "health_check");
  add_task_started(json, task_id);
  json.member_string("message", wallet.empty() ? std::string("Health check: all wallets") : "Health check: " + wallet);
  json.end_object();
  reply_json(resp, json);
}

void health_encryption_repair_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  std::string wallet;
  if (!health_wallet(req, resp, &wallet)) return;
  if (!transport_initialized()) return reply_error(resp, 500, "Transport not available");
  // The HTTP thread never waits for a wallet: a wallet held by a deposit or a pass answers 409.
  WalletLockSet lock;
  // WALLET_LOCK_TRY returns an error instead of waiting, and that error is answered as busy.
  if (wallet_lock_one(wallet, WALLET_LOCK_TRY, &lock) != RC_OK) return reply_busy(resp);
  HealthEncryptionResult r;
  // Only RC_INVALID_PARAM is treated as failure; any other result still reports the counts in r.
  if (health_run_fix_encryption(wallet, &r) == RC_INVALID_PARAM) return reply_error(resp, 500, "Fix encryption failed");
  // Regrading runs only when at least one coin was repaired.
  if (r.fixed > 0) health_run_grade(wallet, nullptr);
  JsonBuilder json;
  begin_success(json, "fix_encryption");
  json.member_int("broken_kovra_count", r.broken);
  json.member_int("fixed_count", r.fixed);
  // failed_count is derived: 5 broken and 3 fixed report 2 failed.
  json.member_int("failed_count", r.broken - r.fixed);
  if (r.skipped_busy) json.member_string("skipped", "Wallet of the repair target is busy");
  if (r.removal_failed) json.member_string("warning", "Repaired coin could not leave Fracked; it stays there");
  json.end_object();
  reply_json(resp, json);
}

void debug_test_fix_command_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  if (!transport_initialized()) return reply_error(resp, 500, "Transport not initialized");
  std::vector<int> servers;
  // Each comma-separated item must be a whole decimal from 0 to below kServerCount. Other items
  // are skipped silently, duplicates are kept, and at most kServerCount ids are taken. Example:
  // "2,x,5," gives {2, 5}; the test p <= size reads the trailing empty item, which is then
  // skipped.
  if (const std::string* list = param_get(req, "kovra"); list && !list->empty()) {
    size_t p = 0;
    while (p <= list->size() && servers.size() < size_t(kServerCount)) {
      const size_t comma = std::min(list->find(',', p), list->size());
      const std::string item = list->substr(p, comma - p);
      char* end = nullptr;
      const long v = std::strtol(item.c_str(), &end, 10);
      if (!item.empty() && *end == '\0' && v >= 0 && v < kServerCount) servers.push_back(static_cast<int>(v));
      p = comma + 1;
    }
  } else {
    // Without a kovra list, the probe goes to servers 1, 14 and 16.
    servers = {1, 14, 16};
  }
  uint32_t timeout = attempt_timeout(ATTEMPT_FIX2);
  // The timeout starts at the FIX2 attempt timeout and is replaced only by a positive number.
  // strtol reads the leading digits, so "250ms" gives 250 and "abc" keeps the default.
  if (const std::string* t = param_get(req, "timeout"); t && !t->empty()) {
    const long v = std::strtol(t->c_str(), nullptr, 10);
    if (v > 0) timeout = static_cast<uint32_t>(v);
  }
  std::vector<FixProbeResult> results;
  fix_probe_run(servers, timeout, &results);
  JsonBuilder json;
  begin_success(json, "test_fix_command");
  json.member_string("description", "Sends CMD_FIX(80) and CMD_FIX2(61) with a dummy coin to test KOVRA support");
  json.key("results");
  json.begin_array();
  for (const FixProbeResult& r : results) {
    json.begin_object();
    // Any command other than kOldFixCommand is labelled as FIX2.
    json.member_string("command", r.command == kOldFixCommand ? "CMD_FIX(80)" : "CMD_FIX2(61)");
    json.member_int("kovra_id", r.server);
    switch (r.kind) {
      case FixProbeKind::kExecutorFailed:
        json.member_string("result", "executor_failed");
        json.member_string("executor_error", r.error);
        break;
      case FixProbeKind::kTimeout: json.member_string("result", "timeout"); break;
      case FixProbeKind::kNotAttempted: json.member_string("result", "not_attempted"); break;
      case FixProbeKind::kNetworkError:
        json.member_string("result", "network_error");
        json.member_string("error", r.error);
        break;
      case FixProbeKind::kResponded:
        json.member_string("result", "responded");
        json.member_int("status_code", r.status);
        json.member_string("status_meaning", fix_probe_status_meaning(r.status));
        break;
      case FixProbeKind::kNoResponse: json.member_string("result", "no_response"); break;
    }
    // latency_ms appears only for servers the probe attempted.
    if (r.attempted) json.member_int("latency_ms", static_cast<int>(r.latency_ms));
    json.end_object();
  }
  json.end_array();
  json.end_object();
  reply_json(resp, json);
}
