// Encryption at rest, speed and memory:
//  - one Argon2id derivation (3 passes, 64 MiB, 1 lane) and the peak resident memory it takes;
//  - load-password end to end through the real binary on the simulator, with 4,096 Type 10 coins
//    in the wallet: how long the HTTP handler thread is held (scan, derivation, confirmation);
//  - the first encryption of 4,096 single-coin files through the real binary, in files per
//    second, beside the floor of this machine writing, fsyncing and renaming 4,096 files of 612
//    bytes one by one.
// Run: ninja -C build/dev bench_vault && build/dev/bench/bench_vault
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "coins/coin_file_format.h"
#include "e2e/cluster_fixture.h"
#include "runtime/fs.h"
#include "vault/password_session.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr int kCoins = 4096;
const char kPassword[] = "bench password";

void BM_Argon2id(benchmark::State& state) {
  uint8_t salt[16] = {1, 2, 3}, key[32];
  long peak_kib = 0;
  for (auto _ : state) {
    // In a child, so the peak resident size is the derivation's own.
    const pid_t pid = fork();
    if (pid == 0) {
      const ResultCode rc =
          password_derive_key(reinterpret_cast<const uint8_t*>(kPassword), sizeof kPassword - 1, salt, 5, key);
      _exit(rc == RC_OK ? 0 : 1);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("derivation failed");
    peak_kib = ru.ru_maxrss;
  }
  state.counters["child_peak_rss_MiB"] = peak_kib / 1024.0;
}
BENCHMARK(BM_Argon2id)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

double floor_seconds(const std::string& folder, int n) {
  make_dirs(folder);
  std::vector<uint8_t> image(kType10FileSize, 0x5a);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string tmp = folder + "/f" + std::to_string(i) + ".tmp";
    const std::string dst = folder + "/f" + std::to_string(i) + ".bin";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()) || ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    ::rename(tmp.c_str(), dst.c_str());
  }
  return seconds_since(t0);
}

void BM_Encrypt4096(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Cluster cl;
    if (!cl.start()) {
      state.SkipWithError("cluster did not start");
      return;
    }
    const std::string bank = cl.data_root() + "/Wallets/Default/Bank";
    cl.mint("0:" + std::to_string(kCoins), bank);
    auto r = cl.service().post("/api/system/load-password", std::string("password=") + "bench%20password");
    if (r.status != 200) state.SkipWithError("load failed");
    auto t0 = Clock::now();
    r = cl.service().post("/api/system/encrypt_existing_files", "wallet=Default");
    const std::string id = e2e::json_member(r.body, "task_id");
    if (cl.wait_task(id, 600000) != "success") state.SkipWithError("encryption failed");
    const double enc = seconds_since(t0);
    // The floor on the same file system, right after the run (the machine is shared, so both are
    // taken as close together as possible).
    const double floor = floor_seconds(cl.data_root() + "/floor", kCoins);
    state.counters["encrypt_files_per_s"] = kCoins / enc;
    state.counters["floor_files_per_s"] = kCoins / floor;
    state.counters["encrypt_over_floor"] = enc / floor;

    // The service restarted holds 4,096 Type 10 files: time the login.
    cl.restart_service();
    t0 = Clock::now();
    r = cl.service().post("/api/system/load-password", "password=bench%20password", "application/x-www-form-urlencoded",
                          60000);
    state.counters["load_password_ms"] = seconds_since(t0) * 1000;
    if (e2e::json_member(r.body, "key_state") != "confirmed") state.SkipWithError("login not confirmed");
    cl.stop();
  }
}
BENCHMARK(BM_Encrypt4096)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
