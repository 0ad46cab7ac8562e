// The funding gate of upload-and-tell without servers: while funding is paused every send passes
// with the wallet's total reported; with funding in effect and no stripe plan to be had the fees
// are unknown and the send is refused with the retry message; an unreadable attachment likewise.
#include "mail/send_preflight.h"

#include <stdlib.h>

#include "coins/coin_file.h"
#include "coins/wallet.h"
#include "mail/pelko_db_test_util.h"
#include "mail/pelko_servers.h"

using pelkotest::PelkoDbTest;

TEST_F(PelkoDbTest, PreflightVerdicts) {
  open_db();
  const std::string wallet = dir_.sub("Default");
  ASSERT_EQ(wallet_create_structure(wallet), RC_OK);
  Coin ten;
  ten.denomination = 1;
  ten.serial_number = 7;
  ASSERT_EQ(coin_file_write_atomic(wallet + "/Bank/1.7.bin", ten), RC_OK);
  ASSERT_TRUE(testsupport::write_file(dir_.sub("a.txt"), "attached"));
  // The last echo reached no server: no stripe plan can be made.
  pelko_health_init();
  const bool none[25] = {};
  const uint32_t latency[25] = {};
  pelko_health_record_echo(25, none, none, latency);
  const struct {
    const char* name;
    bool funded;
    std::vector<std::string> attachments;
    ResultCode rc;
    const char* verdict;
  } cases[] = {
      {"paused", false, {dir_.sub("a.txt")}, RC_OK, "PASS_FUNDING_PAUSED"},
      {"funded, no servers", true, {dir_.sub("a.txt")}, RC_ERROR, ""},
      {"attachment gone", false, {dir_.sub("gone.txt")}, RC_ERROR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.funded) setenv("RESTCORE_TEST_FORCE_LOCKER_FUNDING", "1", 1);
    SendPreflightInput in;
    in.wallet = wallet;
    in.document = {'m', 0x1C, 0x1C, 0x02, 'b'};
    in.attachments = c.attachments;
    in.recipients = {{77, 1, 0}};
    SendPreflight p;
    EXPECT_EQ(send_preflight(in, &p), c.rc);
    unsetenv("RESTCORE_TEST_FORCE_LOCKER_FUNDING");
    EXPECT_EQ(p.verdict, c.verdict);
    EXPECT_EQ(p.pass, c.rc == RC_OK);
    EXPECT_EQ(p.funding_enabled, c.funded);
    if (c.rc != RC_OK) {
      EXPECT_EQ(p.message, "Unable to determine send fees; try again");
      continue;
    }
    EXPECT_EQ(p.required_units, 0u);
    EXPECT_EQ(p.wallet_units, 1000000000u);
    EXPECT_EQ(p.attachment_count, 1);
    EXPECT_EQ(p.attachment_bytes, 8u);
  }
  pelko_health_init();
}
