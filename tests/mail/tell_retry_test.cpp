// The retry pass on rows that need no server: a row at five tries fails without a network call, an
// older 23992-byte blob is rewritten in the current layout while the row waits for a key, and a
// row without a blob or with an unreadable one fails.
#include "mail/tell_retry.h"

#include "mail/pelko_db_test_util.h"
#include "mail/pelko_tells.h"
#include "mail/tell_context.h"

using pelkotest::guid;
using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

namespace {

std::string context_blob() {
  TellContext c;
  c.file_guid = guid(9);
  c.sender_denomination = 2;
  c.sender_serial = 51;
  c.recipients = {{77, 1, 0}};
  c.fee_decided = true;
  return tell_blob_write(c);
}

}  // namespace

TEST_F(PelkoDbTest, RetryPassWithoutServers) {
  open_db();
  int64_t tired = 0, old = 0, empty = 0, junk = 0;
  ASSERT_EQ(pending_tell_insert(guid(1), 77, 1, context_blob(), "", &tired), RC_OK);
  ASSERT_EQ(pending_tell_insert(guid(2), 77, 1, context_blob().substr(8), "", &old), RC_OK);
  ASSERT_EQ(pending_tell_insert(guid(3), 77, 1, "", "", &empty), RC_OK);
  ASSERT_EQ(pending_tell_insert(guid(4), 77, 1, "not a context", "", &junk), RC_OK);
  RawDb raw(db_path());
  raw.exec("UPDATE pelko_pending_tells SET retry_count = 5 WHERE id = " + std::to_string(tired));

  TellRetrySummary s = tell_retry_pass();
  EXPECT_EQ(s.sent, 0);
  EXPECT_EQ(s.failed, 3);
  EXPECT_EQ(s.deferred, 1);
  EXPECT_EQ(raw.rows("SELECT status, retry_count, last_error, length(tell_context_blob) FROM pelko_pending_tells "
                     "ORDER BY id"),
            "failed|5|Max retries exceeded|24000\n"
            "pending|0|deferred: no encryption key available|24000\n"
            "failed|0|No tell context blob available for retry|0\n"
            "failed|0|Tell context blob unreadable|13\n");
}
