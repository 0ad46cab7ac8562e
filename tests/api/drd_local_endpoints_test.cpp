// The local directory endpoints called directly: the filter's strict numbers and their 400s, the
// parts of the search reply the handler adds (deleted flag, mail address or null), the symbol
// parameters, limit clamping, and the 503 of a store that is not open.
#include "api/drd_local_endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "directory/drd_local_store.h"
#include "runtime/log.h"
#include "support/http_request.h"
#include "support/strict_json.h"
#include "support/test_support.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Builds one live directory user from the given fields. Every user gets the same inbox fee of
// 150000000 units and the description "hi", so the search test can expect the fee as "1.5" next to
// its raw units, and the description as "aGk".
DrdUser user(int den, uint32_t sn, const char* last, int sym1, int sym2, int64_t updated) {
  DrdUser u;
  // The narrowing casts assume callers pass a denomination that fits int8_t and symbols within
  // 0..255, as every call here does.
  u.denomination = (int8_t)den;
  u.serial_number = sn;
  u.last_name = last;
  u.first_symbol = (uint8_t)sym1;
  u.second_symbol = (uint8_t)sym2;
  u.updated_at = updated;
  u.inbox_fee = 150000000;
  u.description = "hi";
  return u;
}

class DrdLocalEndpoints : public ::testing::Test {
 protected:
  // Quiets logging below errors, opens the store in this test's own directory and seeds it. Alpha
  // has denomination 0 and symbols 3/4. Beta has -2 and 5/3. Gamma has 1 and 4/9. Denomination 1,
  // serial 11 is a tombstone only. The later counts depend on this: three live users, or four with
  // deleted ones included.
  void SetUp() override {
    log_set_min_level(LOG_ERROR);
    ASSERT_EQ(drd_store_open(dir_.path()), RC_OK);
    // 51*256+254 is 13310. The search test expects the address "51.254@bit", which is its quotient
    // and remainder by 256.
    ASSERT_EQ(drd_store_upsert_live(user(0, 51 * 256 + 254, "Alpha", 3, 4, 10)), RC_OK);
    ASSERT_EQ(drd_store_upsert_live(user(-2, 9, "Beta", 5, 3, 20)), RC_OK);
    ASSERT_EQ(drd_store_upsert_live(user(1, 10, "Gamma", 4, 9, 30)), RC_OK);
    ASSERT_EQ(drd_store_put_tombstone(1, 11, 40), RC_OK);
  }
  // Closes the store after each test. ClosedStoreAnswers503 has already closed it, so this close
  // runs a second time there.
  void TearDown() override { drd_store_close(); }

  // Sends the parameters as a request straight into the search handler with a null context, and
  // returns whatever status and body it set.
  static HttpResponse search(const Params& params) {
    HttpResponse resp;
    drd_local_search_handler(testsupport::request(params), resp, nullptr);
    return resp;
  }

  testsupport::TempDir dir_;
};

// The filters accept only in-range whole numbers. "3abc" and "1.5" are refused like "x". Classes
// must lie within -8..6 and symbols within 0..255. Fees allow at most 8 fractional digits, so
// "0.123456789" fails. Each field has its own message.
TEST_F(DrdLocalEndpoints, BadFilterValuesAnswerTheirOwn400) {
  const std::vector<std::pair<Params, const char*>> cases = {
      {{{"sort", "Name"}}, "Invalid sort (name|created_at|updated_at|fee|class)"},
      {{{"order", "up"}}, "Invalid order (asc|desc)"},
      {{{"class", "x"}}, "Invalid class (must be -8 to 6)"},
      {{{"class", "3abc"}}, "Invalid class (must be -8 to 6)"},
      {{{"class", "7"}}, "Invalid class (must be -8 to 6)"},
      {{{"class_min", "-9"}}, "Invalid class_min (must be -8 to 6)"},
      {{{"class_max", "1.5"}}, "Invalid class_max (must be -8 to 6)"},
      {{{"symbol", "256"}}, "Invalid symbol (must be 0..255)"},
      {{{"symbol_b", "-1"}}, "Invalid symbol_b (must be 0..255)"},
      {{{"symbol1", "x"}}, "Invalid symbol1 (must be 0..255)"},
      {{{"symbol2", "300"}}, "Invalid symbol2 (must be 0..255)"},
      {{{"class_rejection", "9"}}, "Invalid class_rejection (must be -8 to 6)"},
      {{{"fee_min", "-1"}}, "Invalid fee (decimal ZB amount, >= 0, max 8 fractional digits)"},
      {{{"fee_max", "0.123456789"}}, "Invalid fee (decimal ZB amount, >= 0, max 8 fractional digits)"},
      {{{"sn", "abc"}}, "Invalid serial number"},
      {{{"created_after", "-1"}}, "Invalid created_after (unix seconds >= 0)"},
      {{{"updated_before", "soon"}}, "Invalid updated_before (unix seconds >= 0)"},
  };
  // Each case has exactly one parameter, so the failure note prints params[0] only.
  for (const auto& [params, message] : cases) {
    HttpResponse resp = search(params);
    EXPECT_EQ(resp.status, 400) << params[0].first << "=" << params[0].second;
    // The message is looked for as the whole quoted "message" member, so a longer or different
    // message does not pass.
    EXPECT_NE(resp.body.find(std::string("\"message\":\"") + message + "\""), std::string::npos)
        << params[0].first << "=" << params[0].second << ": " << resp.body;
  }
}

TEST_F(DrdLocalEndpoints, SearchReplyCarriesDeletedFlagAndAddress) {
  // include_deleted=1 adds the tombstone, which is why count and total are both 4 rather than 3.
  HttpResponse resp = search({{"include_deleted", "1"}, {"sort", "class"}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_TRUE(strict_json::valid(resp.body)) << resp.body;
  EXPECT_NE(resp.body.find("\"count\":4,\"total\":4"), std::string::npos) << resp.body;
  // Denomination -2 has no mail address; serial 51*256+254 of denomination 0 is "51.254@bit".
  EXPECT_NE(resp.body.find("\"serial_number\":9,"), std::string::npos);
  EXPECT_NE(resp.body.find("\"deleted\":false,\"address\":null"), std::string::npos) << resp.body;
  EXPECT_NE(resp.body.find("\"address\":\"51.254@bit\""), std::string::npos) << resp.body;
  EXPECT_NE(resp.body.find("\"deleted\":true"), std::string::npos) << resp.body;
  // The fee appears twice: as decimal text, where 150000000 units read "1.5", and as the raw unit
  // count.
  EXPECT_NE(resp.body.find("\"inbox_fee\":\"1.5\",\"inbox_fee_units\":150000000"), std::string::npos);
  EXPECT_NE(resp.body.find("\"description\":\"aGk\""), std::string::npos) << resp.body;
}

TEST_F(DrdLocalEndpoints, SymbolParametersAndLimitClamping) {
  // Two `symbol` values fill both symbol filters, so `symbol_b` is ignored.
  HttpResponse resp = search({{"symbol", "3"}, {"symbol", "4"}, {"symbol_b", "5"}});
  ASSERT_EQ(resp.status, 200);
  // Only Alpha carries both 3 and 4.
  EXPECT_NE(resp.body.find("\"count\":1,\"total\":1"), std::string::npos) << resp.body;
  EXPECT_NE(resp.body.find("\"last_name\":\"Alpha\""), std::string::npos);
  // One `symbol` and `symbol_b`: both must match (3 and 5: Beta only).
  resp = search({{"symbol", "3"}, {"symbol_b", "5"}});
  EXPECT_NE(resp.body.find("\"count\":1,\"total\":1"), std::string::npos) << resp.body;
  // Beta stores its symbols as 5 then 3, so this pair matches even though the two values are given
  // in the other order.
  EXPECT_NE(resp.body.find("\"last_name\":\"Beta\""), std::string::npos);
  // limit=0 is clamped to one user; the total still counts all.
  resp = search({{"limit", "0"}});
  EXPECT_NE(resp.body.find("\"count\":1,\"total\":3"), std::string::npos) << resp.body;
  // An empty value is no filter.
  resp = search({{"class", ""}});
  EXPECT_NE(resp.body.find("\"count\":3,\"total\":3"), std::string::npos) << resp.body;
}

TEST_F(DrdLocalEndpoints, ClosedStoreAnswers503) {
  // With the store closed, both the search handler and the status handler answer 503 with the same
  // message.
  drd_store_close();
  HttpResponse resp = search({});
  EXPECT_EQ(resp.status, 503);
  EXPECT_NE(resp.body.find("Local DRD replica not initialized"), std::string::npos);
  HttpResponse status;
  drd_local_status_handler(testsupport::request({}), status, nullptr);
  EXPECT_EQ(status.status, 503);
  EXPECT_NE(status.body.find("Local DRD replica not initialized"), std::string::npos);
}

TEST_F(DrdLocalEndpoints, StatusCountsLiveAndTombstones) {
  HttpResponse resp;
  drd_local_status_handler(testsupport::request({}), resp, nullptr);
  ASSERT_EQ(resp.status, 200);
  // Status counts live records and tombstones separately. No sync has run in this fixture, so
  // last_sync_at is 0 and sync_running is false.
  EXPECT_NE(resp.body.find("\"record_count\":3,\"tombstone_count\":1,\"last_sync_at\":0,\"sync_running\":false"),
            std::string::npos)
      << resp.body;
}

}  // namespace
