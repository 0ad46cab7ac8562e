/*
 * Keeps the claim as two flags under one mutex. start sets initialised and clears busy, try_begin
 * turns busy on only when initialised and free, end clears busy, and stop clears both.
 */
#include "operations/health_manager.h"

#include "base/mutex.h"
#include "runtime/log.h"

namespace {

// Guards g_initialised and g_busy only; stands alone in the lock order.
Mutex g_mu;
bool g_initialised GUARDED_BY(g_mu) = false;
bool g_busy GUARDED_BY(g_mu) = false;

}  // namespace

ResultCode health_manager_start() {
  MutexLock lk(g_mu);
  if (g_initialised) return RC_OK;
  g_initialised = true;
  g_busy = false;
  log_info(CAT_GEN, "Health manager initialized");
  return RC_OK;
}

bool health_manager_try_begin(const char* name) {
  MutexLock lk(g_mu);
  if (!g_initialised) {
    log_warn(CAT_GEN, "health_manager_try_begin(%s): Health manager not initialized", name ? name : "");
    return false;
  }
  // Not-started is checked before busy, so a stopped manager refuses with a warning even when no
  // claim is held.
  if (g_busy) {
    log_info(CAT_GEN, "health_manager_try_begin(%s): Busy — another operation in progress", name ? name : "");
    return false;
  }
  g_busy = true;
  log_info(CAT_GEN, "health_manager_try_begin(%s): Claimed", name ? name : "");
  return true;
}

void health_manager_end() {
  MutexLock lk(g_mu);
  // Between stop and the next start, an end does nothing; stop has already cleared busy.
  if (!g_initialised) return;
  g_busy = false;
  log_info(CAT_GEN, "health_manager_end: Released");
}

bool health_manager_busy() {
  MutexLock lk(g_mu);
  return g_busy;
}

bool health_manager_running() {
  MutexLock lk(g_mu);
  return g_initialised;
}

void health_manager_stop() {
  MutexLock lk(g_mu);
  if (!g_initialised) return;
  g_initialised = false;
  g_busy = false;
  log_info(CAT_GEN, "Health manager stopped");
}
