/*
 * Starts the fix-fracked task for one wallet. The "fix_fracked" health claim is taken before the
 * task exists. A shared pointer hands it to the task body, which releases it after fix_body
 * returns, whatever the result. The runner locks the wallet named in the spec. The body heals the
 * Fracked coins with a key coin chosen outside them and stores the heal report as task members.
 */
#include "operations/health_fix.h"

#include <memory>
#include <vector>

#include "net/transport.h"
#include "operations/heal.h"
#include "operations/health_manager.h"
#include "operations/task_runner.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/key_coins.h"

namespace {

// A timeout_ms of 0 selects the default heal attempt timeout. Progress moves through 10, 40 and 90
// before the result is set.
ResultCode fix_body(TaskContext& t, const std::string& wallet, uint32_t timeout_ms) {
  log_info(CAT_CMD, "Fix fracked thread started: task=%s wallet=%s", t.task_id().c_str(), wallet.c_str());
  t.set_progress(10, "Scanning fracked coins");
  if (!transport_initialized()) {
    t.set_failure("Transport not available");
    return RC_ERROR;
  }
  std::vector<uint32_t> serials;
  // The Fracked serials are gathered so that the key coin is never one of the coins being healed.
  if (fracked_serials(wallet, &serials) != RC_OK) {
    t.set_failure("Failed to inspect fracked coin targets");
    return RC_FILE;
  }
  HealContext ctx;
  if (key_coin_excluding(wallet, 0, serials.data(), serials.size(), &ctx.key) != RC_OK) {
    t.set_failure("No encryption keys available outside the coins being healed");
    return RC_NOT_FOUND;
  }
  t.set_progress(40, "Healing fracked coins");
  ctx.wallet = wallet;
  ctx.attempt_timeout_ms = timeout_ms > 0 ? timeout_ms : attempt_timeout(ATTEMPT_HEAL);
  ctx.persist = true;
  ctx.stop = t.stop_flag();
  ctx.task = &t;
  HealReport report;
  const ResultCode rc = heal_wallet_fracked(ctx, &report);
  // RC_CANCELLED returns without a failure text; any other error sets a generic failure message.
  if (rc != RC_OK) {
    if (rc != RC_CANCELLED) t.set_failure("Fix fracked failed");
    return rc;
  }
  t.set_progress(90, "Finalizing");
  // The report goes into the task data before completion: a completion result is cut at 4 KiB,
  // which about ten coins' details already exceed.
  const std::string json = heal_report_json(report);
  // The first and last characters of the report are dropped, which are the enclosing braces of the
  // report object. What remains is spliced into the task data as bare members.
  t.set_members(json.substr(1, json.size() - 2).c_str());
  t.set_result(report.errors > 0 ? "Fix fracked complete with warnings" : "Fix fracked complete");
  return RC_OK;
}

}  // namespace

HealthFixStart health_fix_start(const std::string& wallet, long long timeout_ms, std::string* task_id) {
  auto claim = std::make_shared<HealthClaim>("fix_fracked");
  if (!claim->held()) return HealthFixStart::kBusy;
  // The claim is taken before the timeout is checked, so a busy manager is reported ahead of a bad
  // timeout.
  if (timeout_ms < 0 || timeout_ms > kHealthFixTimeoutMaxMs) return HealthFixStart::kBadTimeout;  // claim released
  TaskSpec spec;
  spec.name = "FIX FRACKED";
  spec.message = "Fix fracked task for " + wallet + " (FIX2)";
  spec.wallets = {wallet};
  const uint32_t timeout = static_cast<uint32_t>(timeout_ms);
  // The lambda holds a copy of the claim pointer. The claim therefore lives as long as the task
  // body does.
  TaskBody body = [claim, wallet, timeout](TaskContext& t) {
    const ResultCode rc = fix_body(t, wallet, timeout);
    log_info(CAT_CMD, "Fix fracked thread exiting: task=%s", t.task_id().c_str());
    claim->release();
    return rc;
  };
  if (task_runner().start(spec, std::move(body), task_id) != RC_OK) {
    log_error(CAT_CMD, "Failed to start fix fracked");
    return HealthFixStart::kFailed;
  }
  return HealthFixStart::kStarted;
}
