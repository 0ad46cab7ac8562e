// The health manager's claim: a process-wide busy flag that admits one health operation at a
// time (a wallet's health pass, the fracked-coin fix, a conversion and its follow-up fix), so
// two of them never heal, grade and move the same coins at once. Started by start-up before any
// worker and stopped at shutdown. Every successful try_begin is matched by exactly one end; use
// HealthClaim to tie the end to a scope. Any thread; the manager's lock guards only its two flags
// and stands alone in the lock order.
#pragma once

#include "base/result_code.h"

// Sets the initialised flag ("Health manager initialized"); a second call does nothing.
ResultCode health_manager_start();
// Claims the manager for `name` ("health_check_wallet", "fix_fracked", "upgrade_convert",
// "upgrade_fix_fracked"): true when it was free; false when busy or not started.
bool health_manager_try_begin(const char* name);
// Releases a claim ("health_manager_end: Released"); nothing when not started.
void health_manager_end();
bool health_manager_busy();
// True between start and stop: a conversion only waits for the claim when the manager runs.
bool health_manager_running();
// Clears the initialised and busy flags ("Health manager stopped"); later claims fail.
void health_manager_stop();

// Releases a claim when it goes out of scope (unless released() was taken over by someone else).
class HealthClaim {
 public:
  HealthClaim() = default;
  explicit HealthClaim(const char* name) : held_(health_manager_try_begin(name)) {}
  ~HealthClaim() { release(); }
  HealthClaim(HealthClaim&& o) noexcept : held_(o.held_) { o.held_ = false; }
  HealthClaim& operator=(HealthClaim&& o) noexcept {
    if (this != &o) {
      release();
      held_ = o.held_;
      o.held_ = false;
    }
    return *this;
  }
  HealthClaim(const HealthClaim&) = delete;
  HealthClaim& operator=(const HealthClaim&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) health_manager_end();
    held_ = false;
  }

 private:
  bool held_ = false;
};
