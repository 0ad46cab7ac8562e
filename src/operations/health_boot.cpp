/*
 * Runs a health sweep in the background after startup. health_boot_start launches one worker on a
 * private TaskRunner; unless the completion time stored in the data root is recent, the worker
 * waits a random delay and then health-checks every registered wallet. Only a sweep that reaches
 * every wallet, with no stop and a transport available, stores a new completion time.
 * health_boot_stop stops that worker by its stored id.
 */
#include "operations/health_boot.h"

#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "base/test_seams.h"
#include "coins/wallet_registry.h"
#include "net/transport.h"
#include "operations/health_check.h"
#include "operations/task_runner.h"
#include "runtime/data_root.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

constexpr uint32_t kMaxDelayS = 3600;

TaskRunner& boot_runner() {
  static TaskRunner* runner = new TaskRunner;  // outlives a worker left to the process exit
  return *runner;
}
std::string g_boot_id;

// The delay before the sweep in milliseconds: random up to an hour, or the test seam's value.
uint64_t boot_delay_ms() {
  // A positive seam value is used as the delay, and a seam of exactly "0" means no delay.
  // Otherwise the delay is a random whole number of seconds from 0 to 3600, so a draw of 1234
  // gives 1234000 ms.
  const uint32_t seam = test_seam_ms("HEALTH_BOOT_DELAY_MS", 0);
  if (seam > 0) return seam;
  if (test_seam("HEALTH_BOOT_DELAY_MS") == "0") return 0;
  std::random_device rd;
  return static_cast<uint64_t>(std::uniform_int_distribution<uint32_t>(0, kMaxDelayS)(rd)) * 1000;
}

ResultCode sweep(TaskContext& ctx, uint32_t interval_hours) {
  const std::string root = data_root();
  const long long last = health_last_run_read(root);
  const long long now = static_cast<long long>(std::time(nullptr));
  // A zero last time (no file, or an unreadable one) always runs the sweep. A last time in the
  // future skips it. With interval 24 and last = now - 3600, 3600 < 86400, so the sweep is
  // skipped.
  if (last > 0 && (last > now || now - last < static_cast<long long>(interval_hours) * 3600)) return RC_OK;
  const uint64_t delay = boot_delay_ms();
  log_info(CAT_CMD, "Boot health: health pass in %u s", static_cast<unsigned>(delay / 1000));
  // Sleeps in steps of at most one second so a stop ends the wait within a second, and then
  // returns without checking any wallet.
  for (uint64_t slept = 0; slept < delay;) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(1000, delay - slept));
    if (!ctx.wait_for(step)) return RC_OK;
    slept += step;
  }
  g_health_boot_sweep_running.store(true);
  bool complete = true;
  const std::vector<WalletEntry> wallets = wallet_registry().entries();
  if (wallets.empty()) log_info(CAT_CMD, "Boot health: no wallets registered, skipping");
  for (size_t i = 0; i < wallets.size(); ++i) {
    if (ctx.stopping()) {
      log_info(CAT_CMD, "Boot health: shutdown requested, stopping early");
      complete = false;
      break;
    }
    log_info(CAT_CMD, "Boot health: checking wallet %d/%d %s", static_cast<int>(i + 1),
             static_cast<int>(wallets.size()), wallets[i].path.c_str());
    if (!transport_initialized()) {
      log_warn(CAT_CMD, "Boot health: No transport available, skipping wallet: %s", wallets[i].path.c_str());
      complete = false;
      continue;
    }
    HealthResult r;
    health_check_wallet(wallets[i].path, false, &r, ctx.stop_flag());
    // A wallet that does not complete keeps the sweep incomplete, but the remaining wallets are
    // still checked.
    complete = complete && r.completed;
  }
  g_health_boot_sweep_running.store(false);
  if (!complete) {
    log_info(CAT_CMD, "Boot health check incomplete; completion time unchanged");
    return RC_OK;
  }
  // A stop that arrives after the last wallet still leaves the stored completion time unchanged.
  if (ctx.stopping()) return RC_OK;
  char text[32];
  std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(std::time(nullptr)));
  if (durable_write(root + "/" + kHealthLastRunFile, std::string(text)) != RC_OK)
    log_error(CAT_CMD, "Could not persist health completion time");
  log_info(CAT_CMD, "Boot health check complete");
  return RC_OK;
}

}  // namespace

long long health_last_run_read(const std::string& root) {
  FILE* f = std::fopen((root + "/" + kHealthLastRunFile).c_str(), "r");
  if (!f) return 0;
  long long v = 0;
  // A missing number or a negative one reads as 0, which means no recorded run.
  if (std::fscanf(f, "%lld", &v) != 1 || v < 0) v = 0;
  std::fclose(f);
  return v;
}

ResultCode health_boot_start(uint32_t interval_hours) {
  if (interval_hours == 0) return RC_OK;
  // A non-empty id means a worker was started and not yet stopped.
  if (!g_boot_id.empty()) return RC_BUSY;
  TaskSpec spec;
  spec.name = "Boot health";
  spec.record = false;
  if (boot_runner().start(spec, [interval_hours](TaskContext& ctx) { return sweep(ctx, interval_hours); },
                          &g_boot_id) != RC_OK) {
    log_error(CAT_CMD, "Boot health: _beginthreadex failed \xE2\x80\x94 boot health sweep skipped");
    g_boot_id.clear();
    return RC_ERROR;
  }
  return RC_OK;
}

ResultCode health_boot_stop(uint32_t wait_ms) {
  if (g_boot_id.empty()) return RC_OK;
  const ResultCode rc = boot_runner().stop(g_boot_id, wait_ms);
  // The id is cleared even when the worker does not stop in time, so a later start can launch
  // another one.
  g_boot_id.clear();
  if (rc == RC_TIMEOUT) {
    log_warn(CAT_CMD,
             "Boot health worker did not stop within 2s (wait=%lu); it may still be running until process exit",
             static_cast<unsigned long>(rc));
    return RC_TIMEOUT;
  }
  return RC_OK;
}
