// The local directory replica: the four common searches at 100,000 and 1,000,000 users (a prefix
// of either name, a last-name prefix sorted by name, a description substring, a fee range; each a
// page of 50 with its total), and a full sync of 100,000 users through the sync worker from an
// in-memory source (pages of 200, four shards), reported as records per second. The users are
// generated deterministically from their serial number.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "directory/drd_local_store.h"
#include "directory/drd_sync.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"

namespace {

// Twenty syllables picked by seed % 20, (seed / 20) % 20 and (seed / 400) % 20, so three of them
// give 8,000 distinct names.
const char* const kSyllables[] = {"an", "ber", "cor", "dal", "el", "fin", "gar", "hol", "ist", "jon",
                                  "kal", "lor", "mer", "nor", "ol", "pet", "quin", "ros", "sta", "tor"};
const char* const kWords[] = {"coins", "mail", "art", "music", "trade", "games", "books", "photo", "travel", "code"};

// The serial times 2654435761 (wrapping at 2^32) spreads each field, so the same serial always
// yields the same user. The fee is (x % 1000) * 10000, a multiple of 10,000 from 0 to 9,990,000.
DrdUser make_user(uint32_t sn) {
  uint32_t x = sn * 2654435761u;
  DrdUser u;
  u.denomination = (int8_t)(x % 7);
  u.serial_number = sn;
  u.inbox_fee = (uint64_t)(x % 1000) * 10000;
  u.first_symbol = (uint8_t)(x >> 8);
  u.second_symbol = (uint8_t)(x >> 16);
  u.created_at = 1700000000 + sn;
  u.updated_at = 1700000000 + sn;
  auto name = [&](uint32_t seed) {
    std::string s = kSyllables[seed % 20];
    s += kSyllables[(seed / 20) % 20];
    s += kSyllables[(seed / 400) % 20];
    // Subtracting 32 turns the first lowercase ASCII letter into a capital, as every syllable
    // starts with one.
    s[0] = (char)(s[0] - 32);
    return s;
  };
  // Different shifts of x seed the two names, so a user's first and last names need not match.
  u.first_name = name(x >> 3);
  u.last_name = name(x >> 11);
  u.description = std::string("I like ") + kWords[x % 10] + " and " + kWords[(x >> 4) % 10];
  return u;
}

struct Replica {
  std::string dir;
  explicit Replica(uint32_t users) {
    // mkdtemp replaces the trailing X's of the array in place and returns it.
    char tmpl[] = "/tmp/rcbench-drd.XXXXXX";
    dir = mkdtemp(tmpl);
    log_set_min_level(LOG_ERROR);
    drd_store_open(dir);
    // Upserts go in commits of 10,000: for 100,000 users that is ten batches starting at serials
    // 1, 10001, 20001 and so on.
    for (uint32_t base = 1; base <= users; base += 10000) {
      drd_store_begin_batch();
      for (uint32_t sn = base; sn < base + 10000 && sn <= users; ++sn) drd_store_upsert_live(make_user(sn));
      drd_store_commit_batch();
    }
    // The store is left closed after loading; use_replica opens it again for the searches.
    drd_store_close();
  }
  ~Replica() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// One replica at a time: the store is process-wide.
Replica* g_replica = nullptr;
uint32_t g_replica_users = 0;
// A different user count closes the open store and deletes the previous replica's folder before
// building the new one and opening it.
void use_replica(uint32_t users) {
  if (g_replica_users == users) return;
  drd_store_close();
  delete g_replica;
  g_replica = new Replica(users);
  g_replica_users = users;
  drd_store_open(g_replica->dir);
}

// Each iteration asks for a page of 50; the counters report the total and row count of the last
// search.
void run_search(benchmark::State& state, const DrdSearchFilter& f) {
  use_replica((uint32_t)state.range(0));
  int64_t total = 0;
  std::vector<DrdLocalRow> rows;
  for (auto _ : state) {
    if (drd_store_search(f, 50, &rows, &total) != RC_OK) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["total"] = (double)total;
  state.counters["rows"] = (double)rows.size();
}

void BM_NamePrefix(benchmark::State& state) {
  DrdSearchFilter f;
  f.name = "Kalmer";
  run_search(state, f);
}
void BM_LastNamePrefixSortedByName(benchmark::State& state) {
  DrdSearchFilter f;
  f.last_name = "Torros";
  f.sort = DRD_SORT_NAME;
  run_search(state, f);
}
void BM_DescriptionSubstring(benchmark::State& state) {
  DrdSearchFilter f;
  f.description = "music and tra";
  run_search(state, f);
}
// Fees are multiples of 10,000, so this range matches users whose x % 1000 lies from 100 to 120.
void BM_FeeRange(benchmark::State& state) {
  DrdSearchFilter f;
  f.fee_min = 1000000;
  f.fee_max = 1200000;
  f.sort = DRD_SORT_FEE;
  run_search(state, f);
}
BENCHMARK(BM_NamePrefix)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastNamePrefixSortedByName)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DescriptionSubstring)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeeRange)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The full sync: every shard read from cursor zero in pages of 200, one transaction per page.
void BM_FullSync100k(benchmark::State& state) {
  // The 100,000 entries are built once, outside the timed loop.
  constexpr uint32_t kUsers = 100000;
  std::vector<DrdChangeEntry> all(kUsers);
  for (uint32_t sn = 1; sn <= kUsers; ++sn) all[sn - 1].user = make_user(sn);
  for (auto _ : state) {
    state.PauseTiming();
    drd_store_close();
    char tmpl[] = "/tmp/rcbench-sync.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    set_data_root(dir);
    drd_store_open(dir);
    setenv("RESTCORE_TEST_DRD_SYNC_BOOT_DELAY_MS", "600000", 1);
    DrdSyncSource src;
    src.prepare = [] { return DRD_READY; };
    src.healthy_servers = [] { return std::vector<int>{0, 1, 11, 13}; };
    // Users ordered by updated_at = serial: a shard's entries after the cursor follow in order.
    src.fetch = [&all](int, int k, int shard, const DrdCursor& c, int page_size, const std::atomic<bool>*,
                       DrdFetch* out) {
      out->outcome = DRD_FETCH_PAGE;
      // The fetch starts at the serial after the cursor, moves to the first serial with sn % k ==
      // shard, then steps by k. With k = 4, shard 1 and cursor 0 it returns 1, 5, ..., 797, and
      // the next cursor is 797.
      uint32_t sn = c.serial_number + 1;
      while (sn <= kUsers && (int)(sn % (uint32_t)k) != shard) ++sn;
      for (; sn <= kUsers; sn += (uint32_t)k) {
        // has_more is set only when another matching serial remains after a full page.
        if ((int)out->page.entries.size() == page_size) {
          out->page.has_more = true;
          break;
        }
        out->page.entries.push_back(all[sn - 1]);
      }
      // An empty page leaves next_cursor as it was.
      if (!out->page.entries.empty()) {
        const DrdUser& u = out->page.entries.back().user;
        out->page.next_cursor = DrdCursor{u.updated_at, u.denomination, u.serial_number};
      }
    };
    DrdSyncConfig cfg;
    cfg.shards = 4;
    cfg.page_size = 200;
    // The worker starts while timing is paused, so only the kick and the wait are measured.
    drd_sync_start(dir, cfg, src);
    state.ResumeTiming();
    std::string id;
    drd_sync_kick(true, &id);
    TaskRecord rec;
    // Polls every 5 ms until the task leaves "running"; a failed read just polls again.
    for (;;) {
      if (task_read(id, &rec) == RC_OK && rec.status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.PauseTiming();
    if (rec.status != "success") state.SkipWithError(rec.message.c_str());
    drd_sync_stop();
    drd_store_close();
    std::system(("rm -rf '" + dir + "'").c_str());
    state.ResumeTiming();
  }
  // kIsRate divides by the elapsed time, so two iterations count 200,000 records.
  state.counters["records_per_s"] =
      benchmark::Counter((double)kUsers * (double)state.iterations(), benchmark::Counter::kIsRate);
}
// Real time is used because the sync runs on the worker's threads, not on the benchmark thread.
BENCHMARK(BM_FullSync100k)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
