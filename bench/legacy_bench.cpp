// The legacy upgrade, in this process against the simulator:
//  - BM_ReadStackNear50MiB: the ZBv1 stack reader over a stack of 57,000 coins just under the
//    50 MiB limit (goal: 100 MB/s or more);
//  - BM_ConvertZbv2FileOf65535Coins: one ZBv2 file of 65,535 coins converted end to end by
//    legacy_convert (split, batches, notes in Grade), its coins per second beside a deposit of
//    65,535 coins in the same run (goal: at least half the deposit's rate) and the peak RSS of the
//    process (goal: 100 MB).
// Run: ninja -C build/dev bench_legacy && build/dev/bench/bench_legacy
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "coins/wallet.h"
#include "convert_setup.h"
#include "e2e/cluster_fixture.h"
#include "e2e/wallet_test_util.h"
#include "operations/deposit.h"
#include "operations/legacy_convert.h"
#include "operations/legacy_files.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

using convert_bench::Clock;
using convert_bench::seconds_since;

double peak_rss_mb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::string stack_of(size_t coins) {
  std::string text = "{\"zorbit\":[";
  text.reserve(coins * 920);
  uint8_t an[16];
  for (size_t k = 0; k < coins; ++k) {
    text += std::string(k ? "," : "") + "{\"sn\":\"" + std::to_string(1000 + k) + "\",\"an\":[";
    for (int s = 0; s < 25; ++s) {
      RAND_bytes(an, sizeof an);
      text += std::string(s ? "," : "") + "\"" + hex_lower(an, 16) + "\"";
    }
    text += "],\"ed\":\"12-2099\"}";
  }
  return text + "]}";
}

void BM_ReadStackNear50MiB(benchmark::State& state) {
  log_set_min_level(LOG_ERROR);
  const std::string text = stack_of(57000);
  if (text.size() > kStackMaxBytes) {
    state.SkipWithError("stack over the limit");
    return;
  }
  size_t coins = 0;
  for (auto _ : state) {
    std::vector<LegacyCoin> out;
    if (legacy_parse_stack(text, 0, &out) != RC_OK) state.SkipWithError("stack not read");
    coins = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["coins"] = static_cast<double>(coins);
  state.counters["MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ReadStackNear50MiB)->Unit(benchmark::kMillisecond);

void BM_ConvertZbv2FileOf65535Coins(benchmark::State& state) {
  log_set_min_level(LOG_ERROR);
  for (auto _ : state) {
    e2e::Cluster cl;
    std::string wallet;
    if (!convert_bench::start(cl, state, &wallet)) return;
    const std::string in = wallet + "/Import/ZBv2";
    make_dirs(in);
    if (cl.sim_post("/legacy", "generation=2&count=65535&folder=" + wallet_test::enc(in)).status != 200) {
      state.SkipWithError("legacy file not minted");
      return;
    }
    LegacyConvertOptions o;
    o.wallet = wallet;
    o.task_id = "bench";
    LegacyConvertOutcome out;
    const auto t0 = Clock::now();
    const ResultCode rc = legacy_convert(o, &out);
    const double convert_s = seconds_since(t0);
    const double convert_rss = peak_rss_mb();
    if (rc != RC_OK) {
      state.SkipWithError(("conversion ended " + std::string(short_name(rc))).c_str());
      return;
    }

    // A deposit of 65,535 coins in the same run, for the rate beside it.
    const std::string dep_in = cl.dir() + "/deposit";
    make_dirs(dep_in);
    for (int left = 65535; left > 0; left -= 20000)  // the simulator mints at most 20,000 a call
      cl.mint("0:" + std::to_string(std::min(left, 20000)), dep_in, true);
    const std::string dep_wallet = cl.dir() + "/Wallets/Dep";
    wallet_create_structure(dep_wallet);
    DepositRequest q;
    q.task_id = "bench-deposit";
    q.wallet_path = dep_wallet;
    q.source_folder = dep_in;
    q.skip_fix = true;
    DepositResult dr;
    const auto d0 = Clock::now();
    const ResultCode drc = deposit_run(q, [](int, const char*, const std::string&) {}, &dr, nullptr);
    const double deposit_s = seconds_since(d0);

    state.SetIterationTime(convert_s);
    state.counters["converted"] = out.converted;
    state.counters["convert_coins_per_s"] = out.converted / convert_s;
    state.counters["deposit_coins_per_s"] = drc == RC_OK ? dr.coins / deposit_s : 0.0;
    state.counters["deposit_rc"] = static_cast<double>(drc);
    state.counters["deposit_coins"] = dr.coins;
    state.counters["peak_rss_mb_after_convert"] = convert_rss;
    state.counters["unminted_remainder_zorbit"] = static_cast<double>(out.totals.unminted_remainder_units) / 1e8;
    convert_bench::finish();
  }
}
BENCHMARK(BM_ConvertZbv2FileOf65535Coins)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
