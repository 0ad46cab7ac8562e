// A queued tell's inbox-fee locker refused by the beacon: one fresh locker of the same fee, the
// replaced one to limbo with a recovery line, and never a second.
#include "mail/tell_fee_refresh.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "mail/pelko_db_test_util.h"
#include "mail/pelko_locker_pool.h"

using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

namespace {

// The variable is set for the object's lifetime and removed when it is destroyed, so funding is
// forced only in the part of the test after it is constructed.
struct ForceFunding {
  ForceFunding() { setenv("RESTCORE_TEST_FORCE_LOCKER_FUNDING", "1", 1); }
  ~ForceFunding() { unsetenv("RESTCORE_TEST_FORCE_LOCKER_FUNDING"); }
};

constexpr uint64_t kFee = 125000000;

int status_of(RawDb& db, const std::string& key) {
  // The key is pasted into the SQL text. The result is -1 when no row exists, otherwise the row's
  // status as a number.
  const std::string s = db.rows("SELECT status FROM pelko_locker_pool WHERE locker_key = '" + key + "'");
  return s.empty() ? -1 : std::stoi(s);
}

}  // namespace

TEST_F(PelkoDbTest, ARefusedInboxFeeLockerIsReplacedOnceAndGoesToLimbo) {
  open_db();
  TellContext ctx;
  ctx.file_guid.fill(0x5A);
  ctx.required_fee_units = kFee;
  ctx.recipient_locker = tell_code_of_key("OLDK-OLDK-OLDK");
  ASSERT_EQ(locker_pool_insert("OLDK-OLDK-OLDK", PELKO_POOL_INBOX_FEE, 1, kFee, PELKO_POOL_RESERVED), RC_OK);
  ASSERT_EQ(locker_pool_stamp_guid("OLDK-OLDK-OLDK", ctx.file_guid), RC_OK);
  // The old locker is made into one already reserved for this tell's guid and then consumed, like
  // a locker that has already been sent with the tell.
  ASSERT_EQ(locker_pool_consume("OLDK-OLDK-OLDK"), RC_OK);
  // A locker holding twice the fee is available too; the refresh has to skip it in favour of one
  // with the exact fee.
  ASSERT_EQ(locker_pool_insert("BIGG-BIGG-BIGG", PELKO_POOL_INBOX_FEE, 2, 2 * kFee, PELKO_POOL_AVAILABLE), RC_OK);
  ASSERT_EQ(locker_pool_insert("NEWK-NEWK-NEWK", PELKO_POOL_INBOX_FEE, 1, kFee, PELKO_POOL_AVAILABLE), RC_OK);
  ASSERT_EQ(locker_pool_insert("NEXT-NEXT-NEXT", PELKO_POOL_INBOX_FEE, 1, kFee, PELKO_POOL_AVAILABLE), RC_OK);

  // While funding is paused nothing is replaced.
  EXPECT_EQ(tell_refresh_inbox_locker(&ctx, "/w/Default"), RC_NOT_FOUND);
  // The failed refresh leaves the context's locker as it was.
  EXPECT_EQ(ctx.recipient_locker, tell_code_of_key("OLDK-OLDK-OLDK"));

  ForceFunding force;
  ASSERT_EQ(tell_refresh_inbox_locker(&ctx, "/w/Default"), RC_OK);
  EXPECT_EQ(ctx.recipient_locker, tell_code_of_key("NEWK-NEWK-NEWK")) << "the exact fee, never a larger locker";
  RawDb db(db_path());
  EXPECT_EQ(status_of(db, "OLDK-OLDK-OLDK"), PELKO_POOL_LIMBO);
  EXPECT_EQ(status_of(db, "NEWK-NEWK-NEWK"), PELKO_POOL_CONSUMED);
  const std::string log = log_text();
  // The recovery line names the replaced locker by its pool row, not by its key, as the check
  // after it requires.
  EXPECT_NE(log.find("FUNDING-RECOVERY locker_key=[pool row 1] coins=["), std::string::npos) << log;
  EXPECT_NE(log.find("reason=inbox_fee_locker_replaced"), std::string::npos) << log;
  EXPECT_EQ(log.find("OLDK-OLDK-OLDK"), std::string::npos) << "the key stays out of the log";

  // A second refusal of the same tell funds nothing more.
  EXPECT_EQ(tell_refresh_inbox_locker(&ctx, "/w/Default"), RC_NOT_FOUND);
  EXPECT_EQ(ctx.recipient_locker, tell_code_of_key("NEWK-NEWK-NEWK"));
  // NEXT stays available, so the tell has already had its one replacement.
  EXPECT_EQ(status_of(db, "NEXT-NEXT-NEXT"), PELKO_POOL_AVAILABLE);
  EXPECT_EQ(status_of(db, "NEWK-NEWK-NEWK"), PELKO_POOL_CONSUMED);

  // No fee and payment tells are never refreshed.
  TellContext other;
  other.file_guid.fill(0x11);
  // A context with no required fee is not refreshed.
  EXPECT_EQ(tell_refresh_inbox_locker(&other, "/w/Default"), RC_NOT_FOUND);
  other.required_fee_units = kFee;
  other.tell_type = kTellTypePayment;
  // A payment tell is not refreshed even with a fee set, and the untouched NEXT locker shows that
  // nothing was funded.
  EXPECT_EQ(tell_refresh_inbox_locker(&other, "/w/Default"), RC_NOT_FOUND);
  EXPECT_EQ(status_of(db, "NEXT-NEXT-NEXT"), PELKO_POOL_AVAILABLE);
}
