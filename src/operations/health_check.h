// The wallet health check: one pass over one wallet that finishes its unprocessed Suspect coins,
// detects Bank and Fracked again, repairs per-server encryption, resolves Limbo, fixes Fracked and
// grades after each phase, all within `health_boot_deadline_ms`. It runs under the health manager
// claim "health_check_wallet" and holds the wallet lock (waiting for it, watching the stop flag)
// from the detect on, so a deposit or another operation on the same wallet is never interleaved
// with it. Coins of another wallet (the encryption repair target, a counterfeit key coin) are
// moved only when that wallet's lock can be had at once; otherwise the step is skipped and logged.
// Worker threads only (it may wait).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "base/result_code.h"

struct HealthResult {
  int32_t limbo_processed = 0, limbo_resolved = 0;
  int32_t enc_needed = 0, enc_fixed = 0;
  int32_t fracked_found = 0, fracked_fixed = 0;
  int32_t graded = 0, graded_bank = 0, graded_fracked = 0;
  int32_t detected = 0, detected_fracked = 0;
  int32_t detect_skipped = 0;      // coins detection left out (no key coin could key their batch)
  std::string detect_skip_reason;  // why, for the task; empty when nothing was skipped
  bool completed = false;
  bool deadline_hit = false;  // a phase was skipped because the budget ran out
  bool claimed = false;       // false: another health operation held the manager
  uint32_t duration_ms = 0;
};

struct HealthDetectSummary {
  int detected = 0, relocated = 0, fracked = 0;
  int skipped = 0;          // coins left undetected: no key coin outside their batch
  std::string skip_reason;  // the first reason met
  bool done = false;
};

// Outcome of the encryption repair phase.
struct HealthEncryptionResult {
  int broken = 0, fixed = 0;
  bool error = false;              // fewer than 2 helpers, or no key
  bool skipped_busy = false;       // the target's wallet was held by another operation
  bool removal_failed = false;     // the target's Fracked file could not be removed (nothing duplicated)
};

// Set while the boot sweep runs: the pass then leaves Suspect to the recovery worker.
extern std::atomic<bool> g_health_boot_sweep_running;

// One pass. RC_INVALID_PARAM without a wallet; RC_OK otherwise (the result tells what happened).
ResultCode health_check_wallet(const std::string& wallet, bool skip_detect, HealthResult* result,
                               const std::atomic<bool>* stop = nullptr);
// The phases, also used alone. The caller holds the wallet lock.
ResultCode health_run_detect(const std::string& wallet, HealthDetectSummary* summary, uint64_t deadline_ms = 0);
ResultCode health_run_fix_encryption(const std::string& wallet, HealthEncryptionResult* result);
ResultCode health_run_grade(const std::string& wallet, HealthResult* result);

enum class HealthCheckStart : int { kStarted, kBusy, kFailed };
// /api/health/check: `wallet` empty checks every registered wallet. Task id to `*task_id`.
HealthCheckStart health_check_start(const std::string& wallet, std::string* task_id);
