// Notifications, their download claims under concurrency, the outgoing queue and the locker pool,
// including acquisitions that roll back while another thread stores notifications.
#include <atomic>
#include <functional>
#include <thread>

#include "mail/pelko_db_test_util.h"
#include "mail/pelko_locker_pool.h"
#include "mail/pelko_tells.h"

using pelkotest::guid;
using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

namespace {

// Slots are {stripe, type, server}, as the stored JSON later shows; the timestamp defaults to 100.
PelkoTell tell(uint8_t id, uint32_t sender, int64_t at = 100) {
  PelkoTell t;
  t.file_guid = guid(id);
  t.sender_sn = sender;
  t.tell_type = 1;
  t.stripes = {{0, 1, 11}, {1, 1, 14}};
  t.total_file_size = 1000;
  t.timestamp = at;
  return t;
}

// A consistent manifest has manifest_len equal to file count times the 16-byte entry size; the
// malformed case below breaks this.
PelkoTell with_manifest(PelkoTell t, int files) {
  t.manifest_version = 1;
  t.manifest_file_count = files;
  t.manifest_entry_size = 16;
  t.manifest_len = files * 16;
  t.manifest_blob = std::string(static_cast<size_t>(files) * 16, 'm');
  return t;
}

// Claim tokens are 16 characters; the "abc" step shows that shorter ones are rejected.
std::string token(char c) { return std::string(16, c); }

}  // namespace

TEST_F(PelkoDbTest, ClaimOperationsReturnTheirCodes) {
  open_db();
  ASSERT_EQ(tell_insert(tell(1, 5)), RC_OK);
  PelkoClaimOutcome o;
  const int64_t now = 1000;
  struct Step {
    const char* name;
    std::function<ResultCode()> call;
    ResultCode expected;
    int outcome;  // -1: not checked
  };
  // The steps share one row and run in order, each depending on the state left by the previous
  // ones. The first claim at 1000 with a 60-second lease runs to 1060, so it is still held at
  // 1059. The renew at 1050 moves expiry to 1110, so 1100 is still held and 1110 is won. The
  // lapsed holder 'a' then gets RC_BUSY until the row is downloaded, after which finishing is
  // accepted from any token.
  const Step steps[] = {
      {"claim unknown", [&] { return tell_try_claim(guid(9), token('a'), now, 60, &o); }, RC_NOT_FOUND, -1},
      {"short token", [&] { return tell_try_claim(guid(1), "abc", now, 60, &o); }, RC_INVALID_PARAM, -1},
      {"zero lease", [&] { return tell_try_claim(guid(1), token('a'), now, 0, &o); }, RC_INVALID_PARAM, -1},
      {"overflowing lease", [&] { return tell_try_claim(guid(1), token('a'), INT64_MAX - 5, 60, &o); },
       RC_INVALID_PARAM, -1},
      {"claim", [&] { return tell_try_claim(guid(1), token('a'), now, 60, &o); }, RC_OK, PELKO_CLAIM_WON},
      {"claim while held", [&] { return tell_try_claim(guid(1), token('b'), now + 59, 60, &o); }, RC_OK,
       PELKO_CLAIM_HELD},
      {"renew by another token", [&] { return tell_renew_claim(guid(1), token('b'), now, 60); }, RC_NOT_FOUND, -1},
      {"renew", [&] { return tell_renew_claim(guid(1), token('a'), now + 50, 60); }, RC_OK, -1},
      {"claim before renewed expiry", [&] { return tell_try_claim(guid(1), token('b'), now + 100, 60, &o); }, RC_OK,
       PELKO_CLAIM_HELD},
      {"claim after expiry", [&] { return tell_try_claim(guid(1), token('b'), now + 110, 60, &o); }, RC_OK,
       PELKO_CLAIM_WON},
      {"finish by the expired claim", [&] { return tell_finish_claim(guid(1), token('a'), true); }, RC_BUSY, -1},
      {"release by the expired claim", [&] { return tell_finish_claim(guid(1), token('a'), false); }, RC_BUSY, -1},
      {"finish", [&] { return tell_finish_claim(guid(1), token('b'), true); }, RC_OK, -1},
      {"finish again, downloaded anyway", [&] { return tell_finish_claim(guid(1), token('a'), true); }, RC_OK, -1},
      {"claim downloaded", [&] { return tell_try_claim(guid(1), token('c'), now + 200, 60, &o); }, RC_OK,
       PELKO_CLAIM_DOWNLOADED},
      {"renew downloaded", [&] { return tell_renew_claim(guid(1), token('b'), now, 60); }, RC_NOT_FOUND, -1},
  };
  for (const auto& s : steps) {
    // The outcome is reset before each call, so a checked outcome must have been written by that
    // step.
    o = static_cast<PelkoClaimOutcome>(-1);
    EXPECT_EQ(s.call(), s.expected) << s.name;
    if (s.outcome >= 0) {
      EXPECT_EQ(o, s.outcome) << s.name;
    }
  }

  // Giving up after failed attempts.
  ASSERT_EQ(tell_insert(tell(2, 5)), RC_OK);
  bool gave_up = true;
  // With a limit of 3, the third recorded failure sets gave_up; after that, a claim reports FAILED
  // and the row drops out of the pending list.
  ASSERT_EQ(tell_record_failed_attempt(guid(2), 3, 86400, now, &gave_up), RC_OK);
  EXPECT_FALSE(gave_up);
  ASSERT_EQ(tell_record_failed_attempt(guid(2), 3, 86400, now + 10, &gave_up), RC_OK);
  EXPECT_FALSE(gave_up);
  ASSERT_EQ(tell_record_failed_attempt(guid(2), 3, 86400, now + 20, &gave_up), RC_OK);
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(tell_try_claim(guid(2), token('d'), now + 30, 60, &o), RC_OK);
  EXPECT_EQ(o, PELKO_CLAIM_FAILED);
  std::vector<PelkoTell> pending;
  ASSERT_EQ(tell_get_pending(now + 30, &pending), RC_OK);
  EXPECT_TRUE(pending.empty());
}

TEST_F(PelkoDbTest, TwoThreadsClaimingOneNotificationOneWins) {
  open_db();
  // Each round uses a fresh guid, so no claim carries over between rounds.
  for (int round = 0; round < 40; round++) {
    uint8_t id = static_cast<uint8_t>(round);
    ASSERT_EQ(tell_insert(tell(id, 5)), RC_OK);
    std::atomic<int> go{0};
    PelkoClaimOutcome outcomes[2];
    ResultCode codes[2];
    std::thread threads[2];
    for (int t = 0; t < 2; t++) {
      threads[t] = std::thread([&, t] {
        // The spin barrier holds both threads until each has started, so their claims overlap.
        go.fetch_add(1);
        while (go.load() < 2) {
        }
        codes[t] = tell_try_claim(guid(id), token(static_cast<char>('a' + t)), 1000, 600, &outcomes[t]);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(codes[0], RC_OK);
    ASSERT_EQ(codes[1], RC_OK);
    int winners = (outcomes[0] == PELKO_CLAIM_WON) + (outcomes[1] == PELKO_CLAIM_WON);
    ASSERT_EQ(winners, 1) << "round " << round;
    // Once exactly one winner is confirmed, the loser index is the thread that did not win, and 1
    // - loser is the winner whose token must be stored.
    int loser = outcomes[0] == PELKO_CLAIM_WON ? 1 : 0;
    EXPECT_EQ(outcomes[loser], PELKO_CLAIM_HELD);
    // The stored token is the winner's.
    PelkoTell stored;
    ASSERT_EQ(tell_get_by_guid(guid(id), &stored), RC_OK);
    EXPECT_EQ(stored.download_claim_token, token(static_cast<char>('a' + (1 - loser))));
  }
}

TEST_F(PelkoDbTest, FailingAcquisitionsNeverUndoNotificationsOfAnotherThread) {
  open_db();
  // Three lockers of the same amount make the four-locker exact request below fail on every
  // attempt.
  for (int i = 0; i < 3; i++) ASSERT_EQ(locker_pool_insert("KEY" + std::to_string(i), 1, 1, 100000000, 0), RC_OK);
  constexpr int kTells = 200;
  std::atomic<bool> storing{true};
  std::atomic<int> failed_acquisitions{0};
  std::thread acquirer([&] {
    while (storing.load()) {
      std::vector<std::string> keys;
      // Four lockers of this amount do not exist: the transaction selects three and rolls back.
      if (locker_pool_acquire_exact(1, 100000000, 4, &keys) == RC_NOT_FOUND && keys.empty()) failed_acquisitions++;
    }
  });
  for (int i = 0; i < kTells; i++) {
    PelkoTell t = tell(0, 5, i);
    // Bytes 0 and 1 carry i, and byte 15 is fixed, which gives 200 distinct guids.
    t.file_guid[0] = static_cast<uint8_t>(i & 0xff);
    t.file_guid[1] = static_cast<uint8_t>(i >> 8);
    t.file_guid[15] = 0xEE;
    ASSERT_EQ(tell_insert(t), RC_OK);
  }
  storing = false;
  acquirer.join();
  EXPECT_GT(failed_acquisitions.load(), 0);
  // The store is closed before the raw reader opens the same file.
  pelko_db_close();
  RawDb raw(db_path());
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pelko_received_tells"), kTells);
  // All three lockers still have status 0, so no rolled-back acquisition left one reserved, and
  // all 200 notifications survived.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pelko_locker_pool WHERE status = 0"), 3);
}

TEST_F(PelkoDbTest, NotificationIsRefreshedOnlyByItsOwnSender) {
  open_db();
  PelkoStoreOutcome outcome;
  ASSERT_EQ(tell_insert(tell(1, 5, 100), &outcome), RC_OK);
  EXPECT_EQ(outcome, PELKO_STORE_NEW);
  // Same guid but sender 6 instead of 5: the store refuses it and reports CONFLICT, and the row
  // keeps sender 5 with no locker code or manifest.
  PelkoTell forged = with_manifest(tell(1, 6, 200), 3);
  forged.locker_code = std::string(16, 'L');
  EXPECT_EQ(tell_insert(forged, &outcome), RC_NO_CHANGE);
  EXPECT_EQ(outcome, PELKO_STORE_CONFLICT);
  PelkoTell stored;
  ASSERT_EQ(tell_get_by_guid(guid(1), &stored), RC_OK);
  EXPECT_EQ(stored.sender_sn, 5u);
  EXPECT_TRUE(stored.locker_code.empty());
  EXPECT_EQ(stored.manifest_file_count, 0);

  // The own sender's newer notification with a multi-file manifest reopens a downloaded row.
  ASSERT_EQ(tell_mark_downloaded(guid(1)), RC_OK);
  // The sender matches but the timestamp is older (50 versus 100); the row is still reopened and
  // gets the manifest, while the newer timestamp is kept.
  ASSERT_EQ(tell_insert(with_manifest(tell(1, 5, 50), 3), &outcome), RC_OK);
  EXPECT_EQ(outcome, PELKO_STORE_UPDATED);
  ASSERT_EQ(tell_get_by_guid(guid(1), &stored), RC_OK);
  EXPECT_FALSE(stored.downloaded);
  EXPECT_EQ(stored.download_state, PELKO_DL_IDLE);
  EXPECT_EQ(stored.manifest_file_count, 3);
  EXPECT_EQ(stored.timestamp, 100);  // an older time does not replace a newer one
  EXPECT_EQ(stored.server_list_json,
            "[{\"stripe\":0,\"type\":1,\"server\":11},{\"stripe\":1,\"type\":1,\"server\":14}]");
  // The receive reads the slots back from the stored list.
  ASSERT_EQ(stored.stripes.size(), 2u);
  EXPECT_EQ(stored.stripes[1].stripe, 1);
  EXPECT_EQ(stored.stripes[1].type, 1);
  EXPECT_EQ(stored.stripes[1].server, 14);

  // A malformed manifest is not stored.
  PelkoTell bad = with_manifest(tell(2, 5), 3);
  // 40 is not 3 × 16 = 48, so the notification is stored without its manifest and the insert still
  // returns RC_OK.
  bad.manifest_len = 40;
  ASSERT_EQ(tell_insert(bad), RC_OK);
  ASSERT_EQ(tell_get_by_guid(guid(2), &stored), RC_OK);
  EXPECT_EQ(stored.manifest_version, 0);
  EXPECT_TRUE(stored.manifest_blob.empty());
}

TEST_F(PelkoDbTest, OutgoingNotificationQueue) {
  open_db();
  int64_t a = 0, b = 0;
  // The second argument is the beacon that the later by-guid updates are matched against.
  ASSERT_EQ(pending_tell_insert(guid(1), 10, 2, "ctx-a", "", &a), RC_OK);
  ASSERT_EQ(pending_tell_insert(guid(2), 11, 2, "ctx-b", "", &b), RC_OK);
  ASSERT_EQ(pending_tell_update_status(a, "pending", "timeout"), RC_OK);  // retryable: counts
  ASSERT_EQ(pending_tell_update_status(a, "failed", "refused"), RC_OK);   // final: does not
  EXPECT_EQ(pending_tell_update_status(999, "sent", ""), RC_NOT_FOUND);
  EXPECT_EQ(pending_tell_reset_to_pending(b), RC_NOT_FOUND);  // not failed
  // a was left failed by the previous update, so reset succeeds here, where it did not for b.
  ASSERT_EQ(pending_tell_reset_to_pending(a), RC_OK);
  std::string ctx = "ctx-a2";
  ASSERT_EQ(pending_tell_defer(a, "later", &ctx), RC_OK);
  int changed = -1;
  ASSERT_EQ(pending_tell_update_by_guid(guid(2), "sent", "", nullptr, 14, &changed), RC_OK);
  EXPECT_EQ(changed, 0);  // its beacon is 11
  ASSERT_EQ(pending_tell_update_by_guid(guid(2), "sent", "", nullptr, 3, &changed), RC_OK);
  EXPECT_EQ(changed, 1);  // 3 counts as 11

  std::vector<PelkoPendingTell> rows;
  int64_t total = 0;
  std::string pending = "pending";
  // Listing is filtered by the status pointed to; b is already sent, so only a comes back.
  ASSERT_EQ(pending_tell_list(&pending, &rows, &total), RC_OK);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, a);
  EXPECT_EQ(rows[0].retry_count, 1);
  EXPECT_EQ(rows[0].context, "ctx-a2");
  EXPECT_EQ(rows[0].last_error, "later");
  int removed = 0;
  // Only b is sent, so one row is removed; afterwards its context can no longer be read.
  ASSERT_EQ(pending_tell_clear_sent(&removed), RC_OK);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(pending_tell_get_context(b, &ctx), RC_NOT_FOUND);
}

TEST_F(PelkoDbTest, LockerPoolLifecycle) {
  open_db();
  EXPECT_EQ(locker_pool_insert("SIXTEEN-CHARS-XX", 1, 1, 1, 0), RC_INVALID_PARAM);
  ASSERT_EQ(locker_pool_insert("A", 1, 1, 100000000, 0), RC_OK);
  ASSERT_EQ(locker_pool_insert("B", 1, 2, 200000000, 0), RC_OK);
  ASSERT_EQ(locker_pool_insert("C", 2, 2, 200000000, 0), RC_OK);
  std::vector<std::string> keys;
  // Among lockers with first argument 1, only B meets 150000000 units; the plain acquire returns
  // that single key with RC_OK even though 5 were allowed.
  ASSERT_EQ(locker_pool_acquire(1, 150000000, 5, &keys), RC_OK);
  EXPECT_EQ(keys, std::vector<std::string>{"B"});
  // The exact acquire needs two lockers of 100000000 but only A exists; it fails, clears keys and
  // reserves nothing.
  EXPECT_EQ(locker_pool_acquire_exact(1, 100000000, 2, &keys), RC_NOT_FOUND);
  EXPECT_TRUE(keys.empty());
  int64_t n = 0;
  ASSERT_EQ(locker_pool_count(1, PELKO_POOL_AVAILABLE, &n), RC_OK);
  EXPECT_EQ(n, 1);  // the failed exact acquisition reserved nothing
  ASSERT_EQ(locker_pool_acquire_exact(1, 100000000, 1, &keys), RC_OK);
  EXPECT_EQ(keys, std::vector<std::string>{"A"});
  // A request for 26 lockers is rejected outright.
  EXPECT_EQ(locker_pool_acquire_exact(1, 1, 26, &keys), RC_INVALID_PARAM);

  ASSERT_EQ(locker_pool_stamp_guid("B", guid(1)), RC_OK);
  // B was reserved by the first acquire, so it can be consumed once; C was never reserved, so
  // returning it fails.
  ASSERT_EQ(locker_pool_consume("B"), RC_OK);
  EXPECT_EQ(locker_pool_consume("B"), RC_NOT_FOUND);  // only from reserved
  EXPECT_EQ(locker_pool_return("C"), RC_NOT_FOUND);
  int moved = 0;
  // A is the only locker still reserved, so it is the one moved.
  ASSERT_EQ(locker_pool_reserved_to_limbo(&moved), RC_OK);
  EXPECT_EQ(moved, 1);  // A
  ASSERT_EQ(locker_pool_sum_units(2, PELKO_POOL_AVAILABLE, &n), RC_OK);
  EXPECT_EQ(n, 200000000);
  ASSERT_EQ(locker_pool_count_min(2, PELKO_POOL_AVAILABLE, 300000000, &n), RC_OK);
  EXPECT_EQ(n, 0);
  std::vector<PelkoPoolLocker> used;
  // B is found through the guid stamped on it before it was consumed.
  ASSERT_EQ(locker_pool_consumed_for_file(guid(1), &used), RC_OK);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].locker_key, "B");
  EXPECT_EQ(used[0].funded_units, 200000000u);
  int removed = 0;
  ASSERT_EQ(locker_pool_purge_consumed(0, &removed), RC_OK);
  EXPECT_EQ(removed, 1);
}
