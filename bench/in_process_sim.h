// The simulator started in this process on loopback, with a scratch data root, for benchmarks that
// reach it through the real transport. Call from the benchmark's own thread, once per simulator.
#pragma once
#include <cstdio>
#include <string>

#include "runtime/data_root.h"
#include "runtime/log.h"
#include "sim_app.h"
#include "support/test_support.h"

// Starts `app` with its state under `dir`/state and the data root `dir`/root, which becomes this
// process's data root. False, with the reason on stderr, when the simulator did not start.
inline bool start_in_process_sim(testsupport::TempDir& dir, SimApp& app) {
  log_set_min_level(LOG_ERROR);
  SimOptions o;
  o.state_dir = dir.sub("state");
  o.ephemeral = true;
  o.data_roots = {dir.sub("root")};
  std::string error;
  if (app.start(o, &error) != RC_OK) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return false;
  }
  set_data_root(dir.sub("root"));
  return true;
}
