// The boot health sweep: once per start, after a random delay of up to an hour, one health pass
// per registered wallet, at most once per `health_check_interval_hours`. The end of a sweep in
// which every wallet's pass completed is kept in `<data root>/health_last_run.txt` (seconds since
// 1970 and a newline). The worker runs on a runner of its own, so it stops at its own shutdown
// step and not with the operations' tasks. Start and stop on the main thread only.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"

inline constexpr char kHealthLastRunFile[] = "health_last_run.txt";

// Starts the worker when `interval_hours` is not 0. RC_OK (also when off); RC_ERROR when the
// thread cannot be created (logged).
ResultCode health_boot_start(uint32_t interval_hours);
// Raises the stop flag and waits up to `wait_ms`; logs the warning when the worker is still running.
ResultCode health_boot_stop(uint32_t wait_ms = 2000);
// The last completion time in the file (0 when missing or unreadable).
long long health_last_run_read(const std::string& data_root);
