// Runs the money soak: a seeded sequence of steps, each an optional disruption (faults on up to 12
// servers, the answers of 13 lost, a kill at a random moment or at a named crash point, a full
// disk, a restart with or without the password), one operation from the table, then the settling
// (faults cleared, the service started again if it is down, recovery and tasks waited for, one
// more restart when coins are still held) and the check of every invariant. It stops at the first
// broken one with the seed, the step and the step log; it then looks for a shorter sequence of the
// same steps that still breaks one (each step draws from its own stream of the seed, so a replay of
// some steps makes the same choices where the world allows), and prints how to replay both.
// Test-only; one thread (an operation runs on a second one while a kill is timed).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "soak/soak_world.h"

namespace soak {

struct SoakOptions {
  uint64_t seed = 1;
  int max_steps = 0;            // 0: until the time budget is spent
  int seconds = 60;             // the time budget (no new step starts after it)
  std::vector<int> only;        // replay: just these steps, in order
  int shrink_seconds = 0;       // time for looking for a shorter failing sequence (0: none)
  bool verbose = false;         // print every step's log line as it happens
  bool calm = false;            // no disruption: operations only (tests of the checker)
  int generation = -1;          // the set of operations (-1: the newest)
  // Called once step `n` has settled, before its check (tests plant damage here).
  std::function<void(World&, int n)> after_step;
};

struct SoakResult {
  bool started = false;
  std::string start_failure;
  int steps_run = 0;
  int failed_step = -1;            // -1 when every invariant held
  std::vector<std::string> problems;
  std::string log;                 // the step log of the run
  std::vector<int> shrunk;         // a shorter sequence that still fails (empty when none found)
  std::vector<std::string> shrunk_problems;
  bool ok() const { return started && failed_step < 0; }
  std::string report(uint64_t seed) const;  // seed, step, problems, log and the replay commands
};

SoakResult run_soak(const SoakOptions& options);

// "3,17,18" as a list; invalid items are skipped.
std::vector<int> parse_steps(const std::string& text);

}  // namespace soak
