// Claims on queued tells: one sender per row at a time, settled rows leave the claim, and claims a
// stopped program left are released.
#include "mail/pelko_tell_claims.h"

#include <atomic>
#include <thread>
#include <vector>

#include "mail/pelko_db_test_util.h"
#include "mail/pelko_tells.h"

using pelkotest::guid;
using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

// Twenty rounds give the race more chances to show two winners; each round ends by settling the
// row back so it can be claimed again.
TEST_F(PelkoDbTest, TwoThreadsClaimingOneQueuedTellOneWins) {
  open_db();
  int64_t id = 0;
  ASSERT_EQ(pending_tell_insert(guid(1), 77, 1, "ctx", "", &id), RC_OK);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        bool won = false;
        // Both threads get RC_OK; the loser is told only through won staying false.
        EXPECT_EQ(pending_tell_claim(id, &won), RC_OK);
        if (won) ++wins;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << round;
    ASSERT_EQ(pending_tell_settle(id, "pending", "again", false, nullptr), RC_OK);
  }
}

TEST_F(PelkoDbTest, SettleReleaseAndGuidClaims) {
  open_db();
  int64_t a = 0, b = 0, other = 0;
  ASSERT_EQ(pending_tell_insert(guid(1), 77, 1, "ctx-a", "", &a), RC_OK);
  ASSERT_EQ(pending_tell_insert(guid(1), 78, 1, "ctx-b", "", &b), RC_OK);
  ASSERT_EQ(pending_tell_insert(guid(2), 79, 1, "ctx-o", "", &other), RC_OK);
  std::vector<int64_t> ids;
  // Every row queued for guid(1) is claimed and returned in insertion order; guid(2)'s row stays
  // unclaimed.
  ASSERT_EQ(pending_tell_claim_guid(guid(1), 11, &ids), RC_OK);
  EXPECT_EQ(ids, (std::vector<int64_t>{a, b}));
  // won starts true so the check proves the call writes false for a held row.
  bool won = true;
  ASSERT_EQ(pending_tell_claim(a, &won), RC_OK);
  EXPECT_FALSE(won);  // already claimed
  std::vector<int64_t> pending;
  // Only unclaimed rows are listed, so a and b are absent.
  ASSERT_EQ(pending_tell_pending_ids(&pending), RC_OK);
  EXPECT_EQ(pending, (std::vector<int64_t>{other}));

  const std::string blob = "new-blob";
  // Passing count_retry and a context pointer raises retry_count from 0 to 1 and replaces the
  // stored context.
  ASSERT_EQ(pending_tell_settle(a, "pending", "retry later", true, &blob), RC_OK);
  PelkoPendingTell t;
  ASSERT_EQ(pending_tell_get(a, &t), RC_OK);
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.retry_count, 1);
  EXPECT_EQ(t.context, "new-blob");
  EXPECT_EQ(t.last_error, "retry later");
  // Settling a row nobody claims changes nothing.
  EXPECT_EQ(pending_tell_settle(a, "sent", "", false, nullptr), RC_NOT_FOUND);

  int released = 0;
  // By now a has been settled, so only b still holds a claim; releasing returns it to pending with
  // its retry count untouched.
  ASSERT_EQ(pending_tell_release_claims(&released), RC_OK);
  EXPECT_EQ(released, 1);  // b
  ASSERT_EQ(pending_tell_get(b, &t), RC_OK);
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.retry_count, 0);
  EXPECT_EQ(pending_tell_get(9999, &t), RC_NOT_FOUND);
}

TEST_F(PelkoDbTest, ChunkClaimsAndSettlementsAreWholeTransactions) {
  open_db();
  std::vector<int64_t> ids(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pending_tell_insert(guid(uint8_t(i)), 70 + i, 1, "c", "", &ids[i]), RC_OK);
  bool won = false;
  ASSERT_EQ(pending_tell_claim(ids[1], &won), RC_OK);  // another sender holds the middle one
  std::vector<int64_t> mine;
  // The middle row, held by the earlier claim, is skipped; only the rows actually taken come back,
  // in the given order.
  ASSERT_EQ(pending_tell_claim_many(ids, &mine), RC_OK);
  EXPECT_EQ(mine, (std::vector<int64_t>{ids[0], ids[2]}));
  std::vector<PendingTellSettlement> rows(2);
  rows[0].id = ids[0];
  rows[0].status = "sent";
  rows[1].id = ids[2];
  rows[1].status = "pending";
  rows[1].error = "later";
  rows[1].count_retry = true;
  rows[1].has_context = true;
  rows[1].context = "blob2";
  ASSERT_EQ(pending_tell_settle_many(rows), RC_OK);
  RawDb raw(db_path());
  // ids[1] was never settled and still reads "sending", which shows the status a claim leaves;
  // ids[0] keeps its original context because has_context was not set.
  EXPECT_EQ(raw.rows("SELECT status, retry_count, tell_context_blob FROM pelko_pending_tells ORDER BY id"),
            "sent|0|c\nsending|0|c\npending|1|blob2\n");
}
