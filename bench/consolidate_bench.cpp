// Consolidation and backup speed, through the real binaries against the simulator:
//  - 10,000 code-0 coins consolidated in complete mode (1,111 rounds, max_rounds 1111): requests
//    each server received per round, from the simulator's counters (goal: 2, GetSNs and Join),
//    and the wall time beside a floor measured in the same run: per round two 25-server round
//    trips (an echo of all 25 through the service, timed) plus the durable writes a round needs
//    (journal and new coin written, fsynced and renamed; 20 no-replace renames of the ten sources
//    into and out of the holding folder, each with both folders fsynced) (goal: within 2x);
//  - a backup of 10,000 coin files beside `zip -1 -r -q` of the same two folders (goal: within
//    1.5x).
// The simulator's own cost is shown beside them: each applied join saves that server's whole table
// (about 10,000 coins here) under its one table lock, 25 times a round.
// Run: ninja -C build/dev bench_consolidate && build/dev/bench/bench_consolidate
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coin_table.h"
#include "e2e/cluster_fixture.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void fsync_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The durable file work of `rounds` rounds, done in a plain loop on the data root's file system.
double file_floor_seconds(const std::string& folder, int rounds) {
  const std::string a = folder + "/a", b = folder + "/b";
  make_dirs(a);
  make_dirs(b);
  std::vector<uint8_t> image(439, 0x5a);
  for (int k = 0; k < 10; ++k) testsupport::write_file(a + "/s" + std::to_string(k), "x");
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (int w = 0; w < 2; ++w) {  // journal and new coin
      const std::string tmp = folder + "/w.tmp", dst = folder + "/w" + std::to_string(w) + "-" + std::to_string(r);
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, image.data(), image.size()) < 0 || ::fsync(fd) != 0) std::abort();
      ::close(fd);
      ::rename(tmp.c_str(), dst.c_str());
      fsync_path(folder);
    }
    for (int k = 0; k < 10; ++k) {  // into the holding folder and out again
      const std::string n = "/s" + std::to_string(k);
      ::rename((a + n).c_str(), (b + n).c_str());
      fsync_path(a);
      fsync_path(b);
      ::rename((b + n).c_str(), (a + n).c_str());
      fsync_path(a);
      fsync_path(b);
    }
  }
  return seconds_since(t0);
}

// One echo of the 25 servers through the service, the best of `n`.
double round_trip_seconds(e2e::Cluster& cl, int n) {
  double best = 1e9;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    cl.service().get("/api/kovra/echo", 30000);
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// One server's table save with `coins` coins, measured on a table of its own: every applied join
// saves its server's whole table under the simulator's one table lock, so these add up serially.
double one_save_seconds(const std::string& folder, int coins) {
  CoinTable table;
  table.open(folder);
  Secret an(16);
  for (int i = 1; i <= coins; ++i) table.put(0, {0, static_cast<uint32_t>(i)}, an);
  table.save();
  const int rounds = 20;
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    an[0] = static_cast<uint8_t>(r);
    table.modify(0, [&](CoinEdit& e) { e.set({0, 1}, an); });
  }
  return seconds_since(t0) / rounds;
}

long number_after(const std::string& body, const std::string& key) {
  const size_t at = body.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atol(body.c_str() + at + key.size() + 3);
}

void BM_ConsolidateTenThousandCoins(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Cluster cl;
    if (!cl.start()) {
      state.SkipWithError("cluster did not start");
      return;
    }
    const std::string bank = cl.data_root() + "/Wallets/Default/Bank";
    // 1,000 + 100 + 10 + 1 rounds; the code-3 coin keys the rounds whose sources would
    // otherwise be every coin left.
    if (cl.mint("0:10000,3:1", bank).empty()) {
      state.SkipWithError("mint failed");
      return;
    }
    const int rounds = 1111;
    const double trip_s = round_trip_seconds(cl, 5);
    const double files_s = file_floor_seconds(cl.data_root() + "/floor", rounds);
    const double floor_s = files_s + 2 * trip_s * rounds;
    cl.sim_post("/reset", "what=counters");
    const auto t0 = Clock::now();
    testsupport::HttpReply r =
        cl.service().post("/api/wallets/consolidate", "mode=complete&max_rounds=1111");
    std::string body;
    const std::string status = cl.wait_task(e2e::json_member(r.body, "task_id"), 3600000, &body);
    const double run_s = seconds_since(t0);
    if (status != "success" || number_after(body, "rounds_completed") != rounds) {
      state.SkipWithError(("consolidation ended " + status).c_str());
      return;
    }
    const long requests = number_after(cl.sim_get("/counters?server=7").body, "requests");
    state.SetIterationTime(run_s);
    state.counters["rounds"] = rounds;
    state.counters["requests_per_server_per_round"] = double(requests) / rounds;
    state.counters["ms_per_round"] = 1000 * run_s / rounds;
    state.counters["floor_ms_per_round"] = 1000 * floor_s / rounds;
    state.counters["run_over_floor"] = run_s / floor_s;
    // The simulator's share: 25 saves per round of a table that shrinks from 10,001 coins.
    const double save_s = one_save_seconds(cl.dir() + "/table", 10001) * 25 * rounds;
    state.counters["sim_save_ms_per_round"] = 1000 * save_s / rounds;
  }
}
BENCHMARK(BM_ConsolidateTenThousandCoins)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BackupTenThousandFiles(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Cluster cl;
    if (!cl.start()) {
      state.SkipWithError("cluster did not start");
      return;
    }
    const std::string w = cl.data_root() + "/Wallets/Default";
    if (cl.mint("0:9900", w + "/Bank").empty() || cl.mint("1:100", w + "/Fracked").empty()) {
      state.SkipWithError("mint failed");
      return;
    }
    const std::string dest = cl.dir() + "/backups";
    make_dirs(dest);
    // Warm the page cache for both, then time each.
    const std::string zip_cmd = "cd '" + w + "' && zip -1 -r -q '" + dest + "/zip.zip' Bank Fracked";
    if (std::system(zip_cmd.c_str()) != 0) {
      state.SkipWithError("zip is not installed (scripts/setup.sh)");
      return;
    }
    ::unlink((dest + "/zip.zip").c_str());
    auto t0 = Clock::now();
    std::system(zip_cmd.c_str());
    const double zip_s = seconds_since(t0);
    t0 = Clock::now();
    testsupport::HttpReply r = cl.service().post("/api/wallets/backup", "destination=" + dest,
                                                 "application/x-www-form-urlencoded", 600000);
    const double backup_s = seconds_since(t0);
    if (r.status != 200) {
      state.SkipWithError(("backup answered " + std::to_string(r.status)).c_str());
      return;
    }
    state.SetIterationTime(backup_s);
    state.counters["files"] = 10000;
    state.counters["backup_ms"] = 1000 * backup_s;
    state.counters["zip_ms"] = 1000 * zip_s;
    state.counters["backup_over_zip"] = backup_s / zip_s;
  }
}
BENCHMARK(BM_BackupTenThousandFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
