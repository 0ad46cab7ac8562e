// A full directory sync through the real binaries: the simulator's servers hold 100,000 seeded
// users, the service reads them all into its replica with a full sync (K shards, pages of 200,
// every CHANGES request encrypted over loopback TCP), in records per second of the kick-to-done
// wall time.
// Run: ninja -C build/dev bench_drd_sync && build/dev/bench/bench_drd_sync
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "e2e/cluster_fixture.h"
#include "support/test_support.h"

namespace {

constexpr int kUsers = 100000;

void BM_FullSyncThroughSimulator100k(benchmark::State& state) {
  e2e::Cluster cl;
  if (!cl.start()) {
    state.SkipWithError("cluster did not start");
    return;
  }
  cl.mint("1:1", cl.data_root() + "/Wallets/Default/Bank");  // the key coin of the requests
  if (cl.sim_post("/directory/seed", "count=" + std::to_string(kUsers) + "&start_serial=1000").status != 200) {
    state.SkipWithError("seeding failed");
    return;
  }
  int64_t records = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cl.service().post("/api/drd/local/sync", "full=1");
    std::string body;
    const std::string status = cl.wait_task(e2e::json_member(r.body, "task_id"), 600000, &body);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != "success") {
      state.SkipWithError(("sync ended " + status + ": " + body.substr(0, 300)).c_str());
      return;
    }
    const size_t data = body.find("\"data\":");
    records = std::stoll(e2e::json_member(body.substr(data + 7), "records_applied"));
    state.SetIterationTime(wall);
    state.counters["records_per_s"] = (double)records / wall;
  }
  state.counters["records"] = (double)records;
}
BENCHMARK(BM_FullSyncThroughSimulator100k)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
