// One health pass through the real binaries against the simulator: a wallet of 4,096 good Bank
// coins checked by /api/health/check (detect in batches of 100, then the empty phases), in
// milliseconds, beside the default budget of 10,000 ms (health_boot_deadline_ms) that a pass must
// stay well within. The pass's own elapsed time comes from the task data; the wall time includes
// starting the task and polling it.
// Run: ninja -C build/dev bench_health && build/dev/bench/bench_health
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "e2e/cluster_fixture.h"
#include "support/test_support.h"

namespace {

constexpr int kCoins = 4096;
constexpr double kBudgetMs = 10000;

std::string member(const std::string& json, const char* name) {
  const std::string key = std::string("\"") + name + "\":";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  const size_t p = at + key.size();
  if (json[p] == '"') return json.substr(p + 1, json.find('"', p + 1) - p - 1);
  return json.substr(p, json.find_first_of(",}", p) - p);
}

void BM_HealthPass4096BankCoins(benchmark::State& state) {
  e2e::Cluster cl;
  if (!cl.start()) {
    state.SkipWithError("cluster did not start");
    return;
  }
  const std::string wallet = cl.data_root() + "/Wallets/Default";
  cl.service().post("/api/wallets/create", "wallet_path=encryption_keys");
  cl.mint("0:1", cl.data_root() + "/Wallets/encryption_keys/Bank");
  for (int done = 0; done < kCoins; done += 1024) cl.mint("0:1024", wallet + "/Bank");
  double pass_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cl.service().post("/api/health/check", "wallet_path=" + wallet, "application/x-www-form-urlencoded",
                               60000);
    std::string body;
    const std::string status = cl.wait_task(member(r.body, "task_id"), 300000, &body);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (status != "success") {
      fprintf(stderr, "%s\n", cl.service().main_log().c_str());
      state.SkipWithError(("health check ended " + status + ": " + body.substr(0, 300)).c_str());
      return;
    }
    pass_ms = std::stod(member(body, "elapsed_ms"));
    state.SetIterationTime(wall / 1000.0);
  }
  state.counters["pass_ms"] = pass_ms;
  state.counters["budget_ms"] = kBudgetMs;
  state.counters["share_of_budget"] = pass_ms / kBudgetMs;
}
BENCHMARK(BM_HealthPass4096BankCoins)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
