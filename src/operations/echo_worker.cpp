#include "operations/echo_worker.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "operations/task_runner.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"

namespace {

// Guards g_hooks. Stands alone in the lock order; hooks are called outside it.
Mutex g_hooks_mu;
EchoHealthHooks g_hooks GUARDED_BY(g_hooks_mu);

// The refresh worker runs on a runner of its own, so that it stops at its own step of the
// shutdown and not with the operations' tasks. Started and stopped on the main thread only.
TaskRunner& refresh_runner() {
  static TaskRunner* runner = new TaskRunner;  // outlives a worker left to the process exit
  return *runner;
}
std::string g_refresh_id;  // the worker's identifier in refresh_runner(); empty when none
std::atomic<uint64_t> g_runs{0};

ResultCode refresh_loop(TaskContext& ctx, uint32_t interval_s) {
  log_info(CAT_NET, "Pelko health refresh: started (interval=%ds)", (int)interval_s);
  for (;;) {
    for (uint32_t s = 0; s < interval_s; ++s)
      if (!ctx.wait_for(1000)) return RC_OK;
    EchoResult r;
    ResultCode rc;
    {
      // A stop cancels the echo in progress rather than waiting for it: its sockets close at once.
      TaskCall call(ctx);
      if (ctx.stopping()) return RC_OK;
      rc = cmd_echo(kServiceEchoTransport, false, true, 0, &r, call.id());
    }
    if (ctx.stopping()) return RC_OK;
    if (rc != RC_OK)
      log_warn(CAT_NET, "Pelko health refresh: cmd_echo failed (%s); retry next interval", short_name(rc));
    else
      echo_health_record(r);
    g_runs.fetch_add(1);
  }
}

}  // namespace

void echo_set_health_hooks(EchoHealthHooks hooks) {
  MutexLock lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

void echo_health_init() {
  std::function<void()> init;
  {
    MutexLock lock(g_hooks_mu);
    init = g_hooks.init;
  }
  if (init) init();
}

void echo_health_record(const EchoResult& result) {
  std::function<void(const EchoResult&)> record;
  {
    MutexLock lock(g_hooks_mu);
    record = g_hooks.record;
  }
  if (record) record(result);
}

ResultCode boot_echo() {
  TaskSpec spec;
  spec.name = "Boot echo";
  spec.record = false;  // the echo's own request id is what start-up reports
  return task_runner().run(spec, [](TaskContext& ctx) {
    std::printf("Starting echo...\n");
    std::fflush(stdout);
    log_info(CAT_NET, "Starting echo (TCP, no encryption, parallel, %ums)", attempt_timeout(ATTEMPT_ECHO));
    echo_health_init();
    auto r = std::make_unique<EchoResult>();
    ResultCode rc;
    {
      TaskCall call(ctx);
      rc = cmd_echo(kServiceEchoTransport, false, true, 0, r.get(), call.id());
    }
    if (rc == RC_OK)
      echo_health_record(*r);  // the statistics were saved by the echo itself
    else
      log_warn(CAT_NET, "Boot echo failed: %s", short_name(rc));
    std::printf("Task ID: %s\n", r->request_id.c_str());
    log_info(CAT_NET, "Echo task ID: %s", r->request_id.c_str());
    std::printf("Echo complete.\n");
    std::fflush(stdout);
    log_info(CAT_NET, "Echo complete: %d pass, %d fail, %d timeout (%ums)", r->available, r->error, r->timeout,
             r->total_ms);
    return rc;
  }, nullptr);
}

ResultCode echo_refresh_start(uint32_t interval_s) {
  if (interval_s == 0) return RC_OK;
  if (!g_refresh_id.empty() && refresh_runner().running(g_refresh_id)) return RC_BUSY;
  if (!g_refresh_id.empty()) refresh_runner().wait(g_refresh_id, 0);  // an ended worker is forgotten
  g_refresh_id.clear();
  g_runs.store(0);
  TaskSpec spec;
  spec.name = "Pelko health refresh";
  spec.record = false;
  if (refresh_runner().start(spec, [interval_s](TaskContext& ctx) { return refresh_loop(ctx, interval_s); },
                             &g_refresh_id) != RC_OK) {
    log_error(CAT_NET, "Pelko health refresh: _beginthreadex failed \xE2\x80\x94 periodic refresh disabled");
    g_refresh_id.clear();
    return RC_ERROR;
  }
  return RC_OK;
}

ResultCode echo_refresh_stop(uint32_t wait_ms) {
  if (g_refresh_id.empty()) return RC_OK;
  ResultCode rc = refresh_runner().stop(g_refresh_id, wait_ms);
  g_refresh_id.clear();
  if (rc == RC_TIMEOUT) {
    // Left to the process exit: the runner has detached it.
    log_warn(CAT_NET,
             "Pelko health refresh worker did not stop within 2s (wait=%lu); it may still be running until process "
             "exit",
             (unsigned long)rc);
    return RC_TIMEOUT;
  }
  return RC_OK;
}

bool echo_refresh_running() { return !g_refresh_id.empty() && refresh_runner().running(g_refresh_id); }

uint64_t echo_refresh_runs() { return g_runs.load(); }
