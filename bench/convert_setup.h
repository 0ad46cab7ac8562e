// The set-up the conversion benchmarks share: the simulator started without the service, this
// process's data root and transport pointed at it, and an empty wallet "Bench" holding the key coin.
// Benchmark threads only, one at a time.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "e2e/cluster_fixture.h"
#include "net/transport.h"
#include "runtime/data_root.h"

namespace convert_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Starts `cl` and the wallet; false (the iteration skipped with the reason) when the simulator
// does not start. The caller ends with finish().
inline bool start(e2e::Cluster& cl, benchmark::State& state, std::string* wallet) {
  e2e::ClusterOptions opts;
  opts.start_service = false;
  if (!cl.start(opts)) {
    state.SkipWithError("simulator did not start");
    return false;
  }
  set_data_root(cl.data_root());
  transport_init(true);
  wallet_registry().clear();
  *wallet = cl.dir() + "/Wallets/Bench";
  wallet_create_structure(*wallet);
  cl.mint("0:1", *wallet + "/Bank");  // the key coin
  return true;
}

inline void finish() {
  transport_cleanup();
  wallet_registry().clear();
}

}  // namespace convert_bench
