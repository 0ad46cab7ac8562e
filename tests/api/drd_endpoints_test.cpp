// The directory endpoints' strict number reading, list items, the dominant refusal of the
// bad-gateway reply and the quorum block.
#include <gtest/gtest.h>

#include <string>

#include "api/drd_endpoints.h"

TEST(DrdEndpointParams, StrictIntegersTakeOnlySignAndDigitsInRange) {
  // The range here is -8 to 6. A leading plus and leading zeros are accepted. A space, decimal
  // point, stray character or lone sign is refused, and so is a number too large for long long,
  // rather than being wrapped.
  struct Case {
    const char* text;
    bool ok;
    long long value;
  } cases[] = {
      {"5", true, 5},    {"-8", true, -8}, {"+6", true, 6},  {"06", true, 6},   {"7", false, 0},
      {"-9", false, 0},  {"x:5", false, 0}, {"5x", false, 0}, {"", false, 0},   {"-", false, 0},
      {" 5", false, 0},  {"5 ", false, 0}, {"1.0", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // v starts at a sentinel, and the parsed value is compared only for the accepted cases.
    long long v = 12345;
    EXPECT_EQ(drd_parse_strict_int(c.text, -8, 6, &v), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
  }
  long long v = 0;
  // The minimum parses exactly even though its magnitude is one past LLONG_MAX; one past LLONG_MAX
  // itself is refused.
  EXPECT_TRUE(drd_parse_strict_int("-9223372036854775808", LLONG_MIN, LLONG_MAX, &v));
  EXPECT_EQ(v, LLONG_MIN);
  EXPECT_FALSE(drd_parse_strict_int("9223372036854775808", LLONG_MIN, LLONG_MAX, &v));
}

TEST(DrdEndpointParams, ListItems) {
  // Items are den:sn, or den:sn:type when with_type is set. The type is white or black (BLACK is
  // accepted too) or the digit 0 or 1, and black maps to 1. An sn of 0 is refused, while the
  // largest uint32 value is accepted.
  struct Case {
    const char* item;
    bool with_type;
    const char* message;  // null: accepted
    int den;
    uint32_t sn;
    int type;
  } cases[] = {
      {"1:5", false, nullptr, 1, 5, 0},
      {"-8:4294967295", false, nullptr, -8, 4294967295u, 0},
      {"2:6:white", true, nullptr, 2, 6, 0},
      {"2:6:BLACK", true, nullptr, 2, 6, 1},
      {"2:6:1", true, nullptr, 2, 6, 1},
      {"2:6:0", true, nullptr, 2, 6, 0},
      {"2:6:white", false, "expected den:sn", 0, 0, 0},
      {"2:6", true, "expected den:sn:type", 0, 0, 0},
      {"x:5", false, "invalid denomination (must be -8 to 6)", 0, 0, 0},
      {"7:5", false, "invalid denomination (must be -8 to 6)", 0, 0, 0},
      {"1:0", false, "invalid sn", 0, 0, 0},
      {"1:5x", false, "invalid sn", 0, 0, 0},
      {"1:5:2", true, "invalid type (must be white or black)", 0, 0, 0},
      {"1:5:grey", true, "invalid type (must be white or black)", 0, 0, 0},
  };
  for (const Case& c : cases) {
    DrdListEntry e;
    std::string message;
    const bool ok = drd_parse_list_item(c.item, c.with_type, &e, &message);
    // The message is compared only on failure, and the entry fields only on success.
    EXPECT_EQ(ok, c.message == nullptr) << c.item;
    if (c.message) {
      EXPECT_EQ(message, c.message) << c.item;
    } else {
      EXPECT_EQ(e.denomination, c.den) << c.item;
      EXPECT_EQ(e.serial_number, c.sn) << c.item;
      EXPECT_EQ(e.list_type, c.type) << c.item;
    }
  }
  DrdListEntry e;
  std::string message;
  // '1:' followed by 62 ones is 64 characters; the length refusal is reported, not the sn error.
  EXPECT_FALSE(drd_parse_list_item("1:" + std::string(62, '1'), false, &e, &message));
  EXPECT_EQ(message, "entry too long");
}

TEST(DrdEndpointReplies, DominantRefusalIsTheMostFrequentThenTheSmallest) {
  DrdSummary s;
  for (int i = 0; i < kServerCount; ++i) s.servers[i].id = i;
  auto refuse = [&](int server, KovraStatus status) {
    s.servers[server].responded = true;
    s.servers[server].status = status;
  };
  KovraStatus status = 0;
  // No server has responded yet, so there is no refusal to pick and the call returns false.
  EXPECT_FALSE(drd_dominant_failure(s, &status));
  refuse(0, 18);
  refuse(1, 18);
  refuse(2, 18);
  refuse(3, 8);
  refuse(4, 8);
  s.servers[5].responded = true;  // a pass does not count
  s.servers[5].success = true;
  s.servers[5].status = 250;
  s.servers[6].responded = true;
  s.servers[6].success = true;
  s.servers[6].status = 250;
  s.servers[7].responded = true;
  s.servers[7].success = true;
  s.servers[7].status = 250;
  s.servers[8].responded = true;
  s.servers[8].success = true;
  s.servers[8].status = 250;
  // The refusals are status 18 three times and status 8 twice; the four passes with status 250 are
  // left out, so 18 wins.
  ASSERT_TRUE(drd_dominant_failure(s, &status));
  EXPECT_EQ(status, 18);
  refuse(9, 8);  // 3 and 3: the smaller status
  ASSERT_TRUE(drd_dominant_failure(s, &status));
  EXPECT_EQ(status, 8);
}

TEST(DrdEndpointReplies, QuorumBlockListsEveryServer) {
  DrdSummary s;
  // Servers 0 to 12 pass with status 250; servers 13 to 24 fail with status 193 and an error text.
  for (int i = 0; i < kServerCount; ++i) {
    s.servers[i].id = i;
    s.servers[i].responded = true;
    s.servers[i].success = i < 13;
    s.servers[i].status = i < 13 ? 250 : 193;
    if (i >= 13) s.servers[i].error = "No entry found";
  }
  s.pass = 13;
  s.fail = 12;
  JsonBuilder json;
  json.begin_object();
  drd_quorum_block(json, s);
  json.end_object();
  const std::string& t = json.text();
  // 13 passes out of 25 servers make quorum.
  EXPECT_NE(t.find("\"pass_count\":13,\"fail_count\":12,\"no_response_count\":0,\"skipped_count\":0,\"quorum\":true"),
            std::string::npos)
      << t;
  // Each server entry carries its kovra id, success flag and status, and carries the error text
  // only when the server failed.
  EXPECT_NE(t.find("{\"kovra\":0,\"success\":true,\"status\":250}"), std::string::npos) << t;
  EXPECT_NE(t.find("{\"kovra\":24,\"success\":false,\"status\":193,\"error\":\"No entry found\"}"), std::string::npos)
      << t;
  // Only s.pass is lowered, while the servers still show 13 successes; quorum turning false shows
  // it is taken from the pass count rather than counted from the servers.
  s.pass = 12;
  JsonBuilder json2;
  json2.begin_object();
  drd_quorum_block(json2, s);
  json2.end_object();
  EXPECT_NE(json2.text().find("\"quorum\":false"), std::string::npos);
}
