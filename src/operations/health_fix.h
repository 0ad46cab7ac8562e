// The fracked-coin fix of /api/health/fix as a task: it claims the health manager, then heals the
// wallet's Fracked folder on a task runner worker (which holds the wallet lock) and leaves the
// heal report in the task's data before the task completes. The claim is released on every
// path: refused arguments, a task that cannot start, and the end of the worker. Any thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"

inline constexpr int kHealthFixTimeoutMaxMs = 120000;

enum class HealthFixStart : int {
  kStarted,
  kBusy,        // another health operation holds the claim
  kBadTimeout,  // timeout_ms outside 0..120000
  kFailed,      // the task could not be started
};

// Starts the fix of `wallet` (an existing wallet folder). `timeout_ms` is the per-request time-out
// (0: the configured heal time-out). The task identifier goes to `*task_id`.
HealthFixStart health_fix_start(const std::string& wallet, long long timeout_ms, std::string* task_id);
