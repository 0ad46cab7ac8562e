// The directory's change feed in this process against the simulated servers: seeded users paged
// per shard come back once each and in order, the shards partition them, a cursor older than the
// purge horizon is told to start again, and a malformed or truncated page, a refusal and a server
// that does not answer each leave the caller with an empty page and the right outcome.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "directory/drd_commands.h"
#include "e2e/sim_fixture.h"
#include "net/server_directory.h"
#include "net/transport.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "services/key_coins.h"

namespace {

constexpr int kServer = 7;

class DirectoryChangesSim : public e2e::InProcessSim {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InProcessSim::SetUp());
    const std::string wallet = cl.dir() + "/Wallets/W";
    ASSERT_EQ(wallet_create_structure(wallet), RC_OK);
    ASSERT_EQ(wallet_registry().add(wallet), RC_OK);
    ASSERT_FALSE(cl.mint("0:1", wallet + "/Bank").empty());
    ASSERT_EQ(key_coin_for_wallet(wallet, 0, &key), RC_OK);
  }

  ResultCode page(int shards, int shard, const DrdCursor& cursor, uint16_t size, DrdChangesPage* out,
                  bool* responded = nullptr, KovraStatus* status = nullptr) {
    return drd_changes(kServer, shards, shard, cursor, 0, 0, size, key, nullptr, out, responded, status);
  }

  KeyCoin key;
};

using Key = std::tuple<int64_t, int, uint32_t>;

Key key_of(const DrdChangeEntry& e) { return {e.user.updated_at, e.user.denomination, e.user.serial_number}; }

TEST_F(DirectoryChangesSim, SeededUsersPageOnceEachInOrderAndShardsPartitionThem) {
  ASSERT_EQ(cl.sim_post("/directory/seed", "count=1000&start_serial=5000&at=1700000000").status, 200);
  constexpr int kShards = 4;
  std::map<uint32_t, int> seen;  // serial -> times
  std::set<int> shards_used;
  for (int shard = 0; shard < kShards; ++shard) {
    DrdCursor cursor;
    Key last{-1, -1, 0};
    int pages = 0;
    for (;;) {
      DrdChangesPage p;
      bool responded = false;
      KovraStatus status = 0;
      ASSERT_EQ(page(kShards, shard, cursor, 200, &p, &responded, &status), RC_OK);
      ASSERT_TRUE(responded);
      ASSERT_EQ(status, 250);
      EXPECT_FALSE(p.resync_required);
      EXPECT_LE(p.entries.size(), 200u);
      for (const DrdChangeEntry& e : p.entries) {
        EXPECT_FALSE(e.tombstone);
        EXPECT_LT(last, key_of(e)) << "shard " << shard;
        last = key_of(e);
        ++seen[e.user.serial_number];
        shards_used.insert(shard);
        EXPECT_EQ(e.user.first_name, "Seed" + std::to_string(e.user.serial_number - 5000));
      }
      ++pages;
      ASSERT_LT(pages, 20);
      if (!p.has_more) break;
      ASSERT_TRUE(p.has_cursor);
      cursor = p.next_cursor;
    }
  }
  EXPECT_EQ(seen.size(), 1000u);
  for (const auto& [sn, times] : seen) EXPECT_EQ(times, 1) << sn;
  EXPECT_EQ(shards_used.size(), static_cast<size_t>(kShards));

  // A single shard holds every user, in the same order.
  std::set<uint32_t> all;
  DrdCursor cursor;
  for (;;) {
    DrdChangesPage p;
    ASSERT_EQ(page(1, 0, cursor, 200, &p), RC_OK);
    for (const DrdChangeEntry& e : p.entries) all.insert(e.user.serial_number);
    if (!p.has_more) break;
    cursor = p.next_cursor;
  }
  EXPECT_EQ(all.size(), 1000u);
}

TEST_F(DirectoryChangesSim, CursorBeforeThePurgeHorizonAsksForAResync) {
  ASSERT_EQ(cl.sim_post("/directory/seed", "count=10&start_serial=100&at=1700000000").status, 200);
  ASSERT_EQ(cl.sim_post("/directory/purge", "before=1700000500").status, 200);
  DrdChangesPage p;
  DrdCursor old_cursor{1700000001, 0, 100};
  ASSERT_EQ(page(1, 0, old_cursor, 50, &p), RC_OK);
  EXPECT_TRUE(p.resync_required);
  DrdCursor fresh;
  ASSERT_EQ(page(1, 0, fresh, 50, &p), RC_OK);
  EXPECT_FALSE(p.resync_required);
  EXPECT_EQ(p.entries.size(), 10u);
}

TEST_F(DirectoryChangesSim, BadPagesRefusalsAndSilenceLeaveNoEntries) {
  ASSERT_EQ(cl.sim_post("/directory/seed", "count=3&start_serial=100&at=1700000000").status, 200);
  // Two entries claimed; the body ends after the first (a tombstone).
  const std::string truncated = "000002" "01" "00" "00000009" "0000000000000064";
  ASSERT_GT(cl.fault("kind=reply&status=250&group=16&command=147&count=1&servers=" + std::to_string(kServer) +
                     "&body=" + truncated),
            0);
  DrdChangesPage p;
  bool responded = false;
  KovraStatus status = 0;
  EXPECT_NE(page(1, 0, {}, 50, &p, &responded, &status), RC_OK);
  EXPECT_TRUE(responded);
  EXPECT_EQ(status, 250);
  EXPECT_TRUE(p.entries.empty());

  // A live entry whose first-name length runs past the body.
  const std::string malformed = "000001" "00" "01" "00000064" "0000000000000000" "000000" + std::string(32, '0') + "20";
  ASSERT_GT(cl.fault("kind=reply&status=250&group=16&command=147&count=1&servers=" + std::to_string(kServer) +
                     "&body=" + malformed),
            0);
  EXPECT_NE(page(1, 0, {}, 50, &p, &responded, &status), RC_OK);
  EXPECT_TRUE(p.entries.empty());

  // The next request is answered honestly again.
  ASSERT_EQ(page(1, 0, {}, 50, &p, &responded, &status), RC_OK);
  EXPECT_EQ(p.entries.size(), 3u);

  ASSERT_GT(cl.fault("kind=status&status=18&group=16&command=147&count=1&servers=" + std::to_string(kServer)), 0);
  EXPECT_EQ(page(1, 0, {}, 50, &p, &responded, &status), RC_OK);
  EXPECT_TRUE(responded);
  EXPECT_EQ(status, 18);
  EXPECT_TRUE(p.entries.empty());

  ASSERT_GT(cl.fault("kind=down&group=16&command=147&count=1&servers=" + std::to_string(kServer)), 0);
  EXPECT_EQ(page(1, 0, {}, 50, &p, &responded, &status), RC_ERROR);
  EXPECT_FALSE(responded);
  EXPECT_TRUE(p.entries.empty());
}

}  // namespace
