// Deposit speed and memory, through the real binaries against the simulator:
//  - the floor: this machine writing, fsyncing and renaming 10,000 coin files one by one in a
//    plain loop, on the file system the data root lives on;
//  - 10,000 coins (single-coin files) deposited end to end, in coins per second, beside that floor
//    (goal: under twice the floor's time; stretch: at the floor);
//  - the share of the deposit's time that the simulator spends saving its tables (a POWN request
//    saves its server's table under the simulator's one table lock, so the saves add up serially);
//  - the peak resident memory of the service while it deposits one 65,535-coin file (goal: at
//    most 100 MB);
//  - deposits of 4,000, 65,535 and 262,140 coins in multi-coin files (of at most 65,535 coins),
//    each with the service's peak resident memory and coins per second (goal: peak within 48 MB
//    at every size, and the rate at 262,140 at least 90% of the rate at 4,000);
//  - balance and show-coins of the 262,140-coin wallet: time and the peak memory of each (the
//    peak is reset through /proc/<pid>/clear_refs before each request).
// The 262,140-coin run takes minutes on a small machine: run it alone with
// --benchmark_filter=BM_DepositMultiCoinFiles/262140.
// Run: ninja -C build/dev bench_deposit && build/dev/bench/bench_deposit
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "coin_table.h"
#include "coins/coin.h"
#include "coins/coin_file.h"
#include "coins/coin_file_format.h"
#include "coins/coin_file_name.h"
#include "e2e/cluster_fixture.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Write + fsync + rename of `n` coin-sized files, one after the other.
double floor_seconds(const std::string& folder, int n) {
  make_dirs(folder);
  std::vector<uint8_t> image(kSingleCoinFileSize, 0x5a);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string tmp = folder + "/f" + std::to_string(i) + ".tmp";
    const std::string dst = folder + "/f" + std::to_string(i) + ".bin";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()) || ::fsync(fd) != 0) {
      std::abort();
    }
    ::close(fd);
    ::rename(tmp.c_str(), dst.c_str());
  }
  return seconds_since(t0);
}

std::string enc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char h[4];
      std::snprintf(h, sizeof h, "%%%02X", c);
      out += h;
    }
  }
  return out;
}

// Mints `n` coins in pieces of at most 20,000 (each into a folder of its own under `scratch`) and
// hands `take` each minted file's path and coins, one file at a time.
template <typename Take>
void mint_in_pieces(e2e::Cluster& cl, int n, const std::string& scratch, Take take) {
  for (int done = 0, part = 0; done < n; ++part) {
    const int piece = std::min(20000, n - done);
    const std::string folder = scratch + "/mint" + std::to_string(part);
    make_dirs(folder);
    cl.mint("0:" + std::to_string(piece), folder, true);
    std::vector<std::string> names;
    list_dir(folder, LIST_FILES, &names);
    for (const std::string& f : names) {
      std::vector<Coin> coins;
      coin_file_read_multi(folder + "/" + f, &coins);
      take(folder + "/" + f, coins);
    }
    done += piece;
  }
}

// Mints `n` coins into multi-coin files and returns every coin.
std::vector<Coin> mint_coins(e2e::Cluster& cl, int n, const std::string& scratch) {
  std::vector<Coin> all;
  mint_in_pieces(cl, n, scratch, [&all](const std::string&, const std::vector<Coin>& coins) {
    all.insert(all.end(), coins.begin(), coins.end());
  });
  return all;
}

// Starts a deposit of `form` and waits for its task; seconds from the request to the end.
double deposit_seconds(e2e::Cluster& cl, const std::string& form, std::string* status) {
  const auto t0 = Clock::now();
  testsupport::HttpReply r = cl.service().post("/api/transactions/deposit", "wallet=Default&" + form);
  *status = cl.wait_task(e2e::json_member(r.body, "task_id"), 1800000);
  return seconds_since(t0);
}

// POWN and POWN SUM requests the simulator's servers applied (each saved its server's table).
long applied_pown_requests(e2e::Cluster& cl) {
  const std::string body = cl.sim_get("/counters").body;
  std::regex row("\"group\":1,\"command\":(20|21),[^}]*\"applied\":([0-9]+)");
  long total = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it) {
    total += std::stol((*it)[2]);
  }
  return total;
}

// The time one server's table save takes with `coins` coins, measured on a table of its own.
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

long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

pid_t service_pid(e2e::Cluster& cl) {
  // The service's own pid, from the instance lock it holds.
  const std::string text = testsupport::read_file(cl.data_root() + "/.instance.lock");
  return text.rfind("pid=", 0) == 0 ? static_cast<pid_t>(std::atol(text.c_str() + 4)) : 0;
}

void BM_DepositTenThousandCoins(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Cluster cl;
    if (!cl.start()) {
      state.SkipWithError("cluster did not start");
      return;
    }
    const int n = 10000;
    const double floor_s = floor_seconds(cl.dir() + "/floor", n);
    // A first coin makes the wallet's key coin, as in daily use; not measured.
    std::vector<Coin> coins = mint_coins(cl, n + 1, cl.dir());
    const std::string first = cl.dir() + "/first";
    make_dirs(first);
    coin_file_write_atomic(first + "/first.bin", coins.back());
    coins.pop_back();
    std::string status;
    deposit_seconds(cl, "file=" + enc(first + "/first.bin"), &status);
    const std::string in = cl.dir() + "/in";
    make_dirs(in);
    for (const Coin& c : coins) {
      std::string name;
      coin_file_name(coin_units(c), 1, c.serial_number, "", &name);
      Secret image;
      coin_image_v9_single(c, &image);
      std::ofstream(in + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                            static_cast<std::streamsize>(image.size()));
    }
    const long applied_before = applied_pown_requests(cl);
    const double dep_s = deposit_seconds(cl, "source_folder=" + enc(in), &status);
    if (status != "success") {
      state.SkipWithError(("deposit ended " + status).c_str());
      return;
    }
    const long saves = applied_pown_requests(cl) - applied_before;
    const double save_s = one_save_seconds(cl.dir() + "/table", n + 1) * static_cast<double>(saves);
    state.SetIterationTime(dep_s);
    state.counters["coins_per_s"] = n / dep_s;
    state.counters["floor_files_per_s"] = n / floor_s;
    state.counters["deposit_over_floor"] = dep_s / floor_s;
    state.counters["sim_table_saves"] = static_cast<double>(saves);
    state.counters["sim_save_share"] = save_s / dep_s;
  }
}
BENCHMARK(BM_DepositTenThousandCoins)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DepositOne65535CoinFilePeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Cluster cl;
    if (!cl.start()) {
      state.SkipWithError("cluster did not start");
      return;
    }
    const pid_t pid = service_pid(cl);
    const long idle_kb = peak_rss_kb(pid);
    std::vector<Coin> coins = mint_coins(cl, 65535, cl.dir());
    const std::string in = cl.dir() + "/in";
    make_dirs(in);
    coin_file_write_multi_atomic(in + "/all.bin", coins.data(), coins.size());
    coins.clear();
    coins.shrink_to_fit();
    std::string status;
    const double dep_s = deposit_seconds(cl, "file=" + enc(in + "/all.bin"), &status);
    if (status != "success") {
      state.SkipWithError(("deposit ended " + status).c_str());
      return;
    }
    state.SetIterationTime(dep_s);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb(pid)) / 1024.0;
    state.counters["idle_rss_MB"] = static_cast<double>(idle_kb) / 1024.0;
    state.counters["coins_per_s"] = 65535 / dep_s;
  }
}
BENCHMARK(BM_DepositOne65535CoinFilePeakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Mints `n` coins and writes them into files of at most 65,535 coins in `folder`, holding at most
// one file's coins at a time.
void mint_into_files(e2e::Cluster& cl, int n, const std::string& folder) {
  make_dirs(folder);
  std::vector<Coin> pending;
  int files = 0;
  auto write_file = [&]() {
    coin_file_write_multi_atomic(folder + "/part" + std::to_string(files++) + ".bin", pending.data(), pending.size());
    pending.clear();
  };
  mint_in_pieces(cl, n, cl.dir(), [&](const std::string& minted, const std::vector<Coin>& coins) {
    for (const Coin& c : coins) {
      pending.push_back(c);
      if (pending.size() == 65535) write_file();
    }
    std::remove(minted.c_str());
  });
  if (!pending.empty()) write_file();
}

// Clears the peak resident memory of `pid` (VmHWM) so the next peak is one request's own.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void BM_DepositMultiCoinFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    e2e::Cluster cl;
    if (!cl.start()) {
      state.SkipWithError("cluster did not start");
      return;
    }
    const pid_t pid = service_pid(cl);
    const std::string in = cl.dir() + "/in";
    mint_into_files(cl, n, in);
    reset_peak(pid);
    std::string status;
    const double dep_s = deposit_seconds(cl, "source_folder=" + enc(in), &status);
    if (status != "success") {
      state.SkipWithError(("deposit ended " + status).c_str());
      return;
    }
    state.SetIterationTime(dep_s);
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb(pid)) / 1024.0;
    state.counters["coins_per_s"] = n / dep_s;
    if (n < 262140) continue;
    struct Route {
      const char* name;
      const char* target;
    };
    for (const Route& r : {Route{"balance", "/api/wallets/balance?wallet=Default"},
                           Route{"show_coins", "/api/wallets/show-coins?wallet=Default&folder=Bank"}}) {
      reset_peak(pid);
      const auto t0 = Clock::now();
      testsupport::HttpReply reply = cl.service().get(r.target, 600000);
      const double s = seconds_since(t0);
      if (reply.status != 200) {
        state.SkipWithError((std::string(r.name) + " answered " + std::to_string(reply.status)).c_str());
        return;
      }
      state.counters[std::string(r.name) + "_s"] = s;
      state.counters[std::string(r.name) + "_peak_rss_MB"] = static_cast<double>(peak_rss_kb(pid)) / 1024.0;
      state.counters[std::string(r.name) + "_reply_KB"] = static_cast<double>(reply.body.size()) / 1024.0;
    }
  }
}
BENCHMARK(BM_DepositMultiCoinFiles)
    ->Arg(4000)
    ->Arg(65535)
    ->Arg(262140)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
