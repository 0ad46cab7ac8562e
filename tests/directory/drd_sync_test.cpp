// The sync worker driven through a scripted source of servers: incremental cycles, kicks, the
// bounds on misbehaving servers (non-DRD marks, pages without progress, repeated resyncs),
// reassignment, the full cycle that removes users the servers dropped, and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "directory/drd_local_store.h"
#include "directory/drd_sync.h"
#include "runtime/data_root.h"
#include "runtime/task_registry.h"
#include "support/test_support.h"

namespace {

// One simulated server: its users (by serial), each with updated_at and a tombstone flag.
struct FakeServer {
  enum Mode { HONEST, SILENT, STATUS, EMPTY_MORE, STUCK_CURSOR, RESYNC_ALWAYS };
  Mode mode = HONEST;
  uint32_t status = 0;
  bool resync_once = false;  // the next page asks for a resync, then honest
  std::map<uint32_t, DrdChangeEntry> users;
  int calls = 0;
};

// A scripted cluster: every server holds the same users unless a test changes one.
struct FakeCluster {
  std::mutex mu;
  std::vector<int> healthy;
  std::map<int, FakeServer> servers;
  DrdCycleReady ready = DRD_READY;

  void put_user(uint32_t sn, const char* last, int64_t updated, bool tombstone = false) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, s] : servers) {
      DrdChangeEntry e;
      e.tombstone = tombstone;
      e.user.denomination = 1;
      e.user.serial_number = sn;
      e.user.last_name = tombstone ? "" : last;
      e.user.updated_at = updated;
      s.users[sn] = e;
    }
  }
  void purge(uint32_t sn) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, s] : servers) s.users.erase(sn);
  }
  int calls(int id) {
    std::lock_guard<std::mutex> lock(mu);
    return servers[id].calls;
  }

  void fetch(int server, int k, int shard, const DrdCursor& cursor, int page_size, DrdFetch* out) {
    std::lock_guard<std::mutex> lock(mu);
    FakeServer& s = servers[server];
    s.calls++;
    switch (s.mode) {
      case FakeServer::SILENT:
        out->outcome = DRD_FETCH_NO_RESPONSE;
        out->rc = RC_TIMEOUT;
        return;
      case FakeServer::STATUS:
        out->outcome = DRD_FETCH_BAD_STATUS;
        out->status = s.status;
        return;
      case FakeServer::EMPTY_MORE:
        out->outcome = DRD_FETCH_PAGE;
        out->page.has_more = true;
        return;
      case FakeServer::RESYNC_ALWAYS:
        out->outcome = DRD_FETCH_PAGE;
        out->page.resync_required = true;
        return;
      default:
        break;
    }
    out->outcome = DRD_FETCH_PAGE;
    if (s.resync_once) {
      s.resync_once = false;
      out->page.resync_required = true;
      return;
    }
    // Entries of the shard strictly after the cursor, ordered by (updated_at, serial).
    std::vector<DrdChangeEntry> all;
    for (auto& [sn, e] : s.users)
      if ((int)(sn % (uint32_t)k) == shard) all.push_back(e);
    std::sort(all.begin(), all.end(), [](const DrdChangeEntry& a, const DrdChangeEntry& b) {
      return std::make_pair(a.user.updated_at, a.user.serial_number) <
             std::make_pair(b.user.updated_at, b.user.serial_number);
    });
    for (const auto& e : all) {
      if (std::make_pair(e.user.updated_at, e.user.serial_number) <=
          std::make_pair(cursor.updated_at, cursor.serial_number))
        continue;
      if ((int)out->page.entries.size() == page_size) {
        out->page.has_more = true;
        break;
      }
      out->page.entries.push_back(e);
    }
    if (!out->page.entries.empty()) {
      const DrdUser& last = out->page.entries.back().user;
      out->page.next_cursor = DrdCursor{last.updated_at, last.denomination, last.serial_number};
      if (s.mode == FakeServer::STUCK_CURSOR) {
        out->page.has_more = true;
        out->page.next_cursor = cursor;
      }
    }
  }

  DrdSyncSource source() {
    DrdSyncSource src;
    src.prepare = [this] { return ready; };
    src.healthy_servers = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return healthy;
    };
    src.fetch = [this](int server, int k, int shard, const DrdCursor& c, int page_size, const std::atomic<bool>*,
                       DrdFetch* out) { fetch(server, k, shard, c, page_size, out); };
    return src;
  }
};

class DrdSync : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RESTCORE_TEST_DRD_SYNC_BOOT_DELAY_MS", "600000", 1);  // cycles only on a kick
    set_data_root(dir_.path());
    ASSERT_EQ(drd_store_open(dir_.path()), RC_OK);
    for (int id : {0, 1, 11, 13}) cluster_.servers[id];
    cluster_.healthy = {0, 1, 11, 13};
  }
  void TearDown() override {
    drd_sync_stop();
    drd_store_close();
    unsetenv("RESTCORE_TEST_DRD_SYNC_BOOT_DELAY_MS");
    set_data_root("");
  }
  void start(int shards = 4, int page_size = 3) {
    DrdSyncConfig cfg;
    cfg.shards = shards;
    cfg.page_size = page_size;
    ASSERT_EQ(drd_sync_start(dir_.path(), cfg, cluster_.source()), RC_OK);
  }
  // Kicks a cycle and waits for its task to end.
  TaskRecord cycle(bool full = false) {
    std::string id;
    EXPECT_EQ(drd_sync_kick(full, &id), RC_OK);
    return wait_task(id);
  }
  static TaskRecord wait_task(const std::string& id) {
    TaskRecord rec;
    for (int i = 0; i < 600; ++i) {
      if (task_read(id, &rec) == RC_OK && rec.status != "running") return rec;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task " << id << " did not end";
    return rec;
  }
  static std::string member(const TaskRecord& rec, const std::string& name) {
    // The cycle's text members, or the numbers of its "done" phase that replace them.
    const std::string key = "\"" + name + "\": ";
    size_t p = rec.data.find(key);
    if (p == std::string::npos) return "?";
    p += key.size();
    if (rec.data[p] == '"') ++p;
    return rec.data.substr(p, rec.data.find_first_of("\",} ", p) - p);
  }
  static int64_t live_count() {
    int64_t live = -1, tomb = -1;
    EXPECT_EQ(drd_store_counts(&live, &tomb), RC_OK);
    return live;
  }

  testsupport::TempDir dir_;
  FakeCluster cluster_;
};

TEST_F(DrdSync, CyclesAreIncrementalAndApplyDeletes) {
  constexpr int64_t kT0 = 1700000000;
  constexpr int64_t kTwoHours = 7200;
  for (uint32_t sn = 1; sn <= 40; ++sn) cluster_.put_user(sn, "Name", kT0 + sn * kTwoHours);
  start();
  TaskRecord rec = cycle();
  EXPECT_EQ(rec.status, "success") << rec.message;
  EXPECT_EQ(rec.message, "DRD sync complete: 40 records (40 live, 0 tombstones), 4/4 shards ok");
  EXPECT_EQ(member(rec, "records_applied"), "40");
  EXPECT_EQ(live_count(), 40);
  DrdSyncStatus status;
  drd_sync_status(&status);
  EXPECT_EQ(status.shard_count, 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(status.shards[i].completed) << i;
  EXPECT_GT(status.last_sync_at, 0);

  // One new user and one delete: the next cycle applies those two plus, since each shard now goes
  // to another server that starts an hour before the shard's newest cursor, each shard's newest
  // user once more (the users lie two hours apart).
  cluster_.put_user(41, "New", kT0 + 50 * kTwoHours);
  cluster_.put_user(7, "", kT0 + 50 * kTwoHours + 1, true);
  rec = cycle();
  EXPECT_EQ(rec.status, "success") << rec.message;
  EXPECT_EQ(member(rec, "records_applied"), "6");
  EXPECT_EQ(member(rec, "tombstones"), "1");
  int64_t live = 0, tomb = 0;
  ASSERT_EQ(drd_store_counts(&live, &tomb), RC_OK);
  EXPECT_EQ(live, 40);
  EXPECT_EQ(tomb, 1);
}

TEST_F(DrdSync, RotationMovesShardZeroToTheNextServer) {
  cluster_.put_user(4, "A", 10);
  start(10);  // K is lowered to the four healthy servers
  cycle();
  DrdSyncStatus status;
  drd_sync_status(&status);
  EXPECT_EQ(status.shard_count, 4);
  const uint32_t first = status.shards[0].kovra_id;
  cycle();
  drd_sync_status(&status);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(status.shards[0].kovra_id, 1u);
}

TEST_F(DrdSync, NonDrdServerIsMarkedAndNotAskedAgainInTheCycle) {
  for (uint32_t sn = 1; sn <= 12; ++sn) cluster_.put_user(sn, "N", 100 + sn);
  cluster_.servers[1].mode = FakeServer::STATUS;
  cluster_.servers[1].status = 89;
  start();
  TaskRecord rec = cycle();
  EXPECT_EQ(rec.status, "success") << rec.message;
  EXPECT_EQ(member(rec, "shards_ok"), "4");
  EXPECT_EQ(cluster_.calls(1), 1);  // one answer, then never again in this cycle
  EXPECT_EQ(live_count(), 12);
}

TEST_F(DrdSync, SilentServerHasItsShardReassigned) {
  for (uint32_t sn = 1; sn <= 12; ++sn) cluster_.put_user(sn, "N", 100 + sn);
  cluster_.servers[0].mode = FakeServer::SILENT;
  start(1);
  cluster_.healthy = {0, 1};
  TaskRecord rec = cycle();
  EXPECT_EQ(rec.status, "success") << rec.message;
  EXPECT_EQ(cluster_.calls(0), 3);  // three tries
  EXPECT_EQ(live_count(), 12);
  DrdSyncStatus status;
  drd_sync_status(&status);
  EXPECT_EQ(status.shards[0].kovra_id, 1u);
}

TEST_F(DrdSync, PagesWithoutProgressFailTheShardAndTheCycleEnds) {
  for (uint32_t sn = 1; sn <= 12; ++sn) cluster_.put_user(sn, "N", 100 + sn);
  for (FakeServer::Mode mode : {FakeServer::EMPTY_MORE, FakeServer::STUCK_CURSOR, FakeServer::RESYNC_ALWAYS}) {
    for (auto& [id, s] : cluster_.servers) {
      s.mode = mode;
      s.calls = 0;
    }
    cluster_.healthy = {0, 1};
    if (!drd_sync_started()) start(1);
    TaskRecord rec = cycle();
    EXPECT_EQ(rec.status, "failed") << mode;
    EXPECT_EQ(rec.message, "All 1 shards failed (records applied: 0)") << mode;
    // Three tries on the first server, three after the reassignment; a resync adds one fresh round.
    const int per_server = mode == FakeServer::RESYNC_ALWAYS ? 4 : 3;
    EXPECT_EQ(cluster_.calls(0) + cluster_.calls(1), 2 * per_server) << mode;
  }
}

TEST_F(DrdSync, FullCycleAfterResyncRemovesUsersTheServersDropped) {
  for (uint32_t sn = 1; sn <= 9; ++sn) cluster_.put_user(sn, "N", 100 + sn);
  start(2);
  cycle();
  EXPECT_EQ(live_count(), 9);
  // User 5 is deleted and its tombstone purged before this replica saw it; the servers now ask
  // for a resync.
  cluster_.purge(5);
  for (auto& [id, s] : cluster_.servers) s.resync_once = true;
  TaskRecord rec = cycle();
  EXPECT_EQ(rec.status, "success") << rec.message;
  EXPECT_EQ(live_count(), 9);  // reading again cannot tell that 5 is gone
  rec = cycle();               // the full cycle that follows can
  EXPECT_EQ(rec.status, "success") << rec.message;
  EXPECT_EQ(live_count(), 8);
  DrdSearchFilter f;
  f.sn = 5;
  std::vector<DrdLocalRow> rows;
  ASSERT_EQ(drd_store_search(f, 10, &rows, nullptr), RC_OK);
  EXPECT_TRUE(rows.empty());
}

TEST_F(DrdSync, KicksShareTheQueuedCycleAndAFullKickMakesItFull) {
  start();
  std::string a, b, c;
  ASSERT_EQ(drd_sync_kick(false, &a), RC_OK);
  // The worker may already have taken the first kick; when it has not, the second joins it.
  ASSERT_EQ(drd_sync_kick(true, &b), RC_OK);
  ASSERT_EQ(drd_sync_kick(false, &c), RC_OK);
  EXPECT_EQ(b, c);
  wait_task(a);
  wait_task(b);
}

TEST_F(DrdSync, KickBeforeStartIsRefused) {
  std::string id;
  EXPECT_EQ(drd_sync_kick(false, &id), RC_ERROR);
}

TEST_F(DrdSync, ShutdownDuringBackoffInterruptsTheCycle) {
  cluster_.servers[0].mode = FakeServer::SILENT;
  cluster_.healthy = {0};
  cluster_.put_user(1, "N", 10);
  start(1);
  std::string id;
  ASSERT_EQ(drd_sync_kick(false, &id), RC_OK);
  while (cluster_.calls(0) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  drd_sync_stop();
  EXPECT_FALSE(drd_sync_started());
  TaskRecord rec;
  ASSERT_EQ(task_read(id, &rec), RC_OK);
  EXPECT_EQ(rec.status, "failed");
  EXPECT_EQ(rec.message, "DRD sync interrupted by shutdown");
  EXPECT_EQ(cluster_.calls(0), 1);
}

TEST_F(DrdSync, CycleWithoutKeyOrServersReportsWhy) {
  start();
  cluster_.ready = DRD_NO_KEY;
  TaskRecord rec = cycle();
  EXPECT_EQ(rec.status, "failed");
  EXPECT_EQ(rec.message, "No encryption key available");
  cluster_.ready = DRD_READY;
  cluster_.healthy.clear();
  rec = cycle();
  EXPECT_EQ(rec.status, "success");
  EXPECT_EQ(rec.message, "Skipped: no healthy servers");
}

TEST(DrdSyncConfigClamp, IntervalsBelowFiveMinutesBecomeFive) {
  struct Case {
    int interval, shards, page, want_interval, want_shards, want_page;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0, 5, 1, 1},
                                          {-3, 99, 500, 5, 25, 200},
                                          {4, 5, 50, 5, 5, 50},
                                          {5, 1, 1, 5, 1, 1},
                                          {2000, 25, 200, 1440, 25, 200}}) {
    DrdSyncConfig in;
    in.interval_minutes = c.interval;
    in.shards = c.shards;
    in.page_size = c.page;
    DrdSyncConfig out = drd_sync_clamp(in);
    EXPECT_EQ(out.interval_minutes, c.want_interval) << c.interval;
    EXPECT_EQ(out.shards, c.want_shards);
    EXPECT_EQ(out.page_size, c.want_page);
  }
}

}  // namespace
