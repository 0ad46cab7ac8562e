/*
 * Checks the query-parameter helpers against requests built by testsupport::request from
 * name/value pairs kept in order. The tests cover lookup with fallbacks, integer clamping and
 * saturation, joining of repeated names, truth words, unsigned parsing, a small JSON field reader,
 * and GUID parameters that fill in a 400 reply when they fail. Each case table pairs an input with
 * the expected result, and the text streamed into each EXPECT names the failing case.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/params.h"
#include "support/http_request.h"
#include "support/test_support.h"

using testsupport::request;

TEST(Params, FirstMatchWinsAndNamesAreCaseSensitive) {
  HttpRequest r = request({{"id", "1"}, {"ID", "x"}, {"id", "2"}, {"empty", ""}});
  ASSERT_NE(param_get(r, "id"), nullptr);
  // The first of the two "id" entries wins.
  EXPECT_EQ(*param_get(r, "id"), "1");
  EXPECT_EQ(*param_get(r, "ID"), "x");
  EXPECT_EQ(param_get(r, "Id"), nullptr);
  // An empty value falls back just as a missing name does.
  EXPECT_EQ(param_get_or(r, "empty", "fb"), "fb");
  EXPECT_EQ(param_get_or(r, "absent", "fb"), "fb");
  EXPECT_EQ(param_get_or(r, "id", "fb"), "1");
}

TEST(Params, IntegersClampToTheirRange) {
  struct Case {
    const char* value;  // null: parameter absent
    int expected;
  } cases[] = {{"abc", 1}, {"500", 200}, {nullptr, 50}, {"75", 75}, {"-5", 1}, {" 42x", 42},
               {"+7", 7},   {"", 1},     {"99999999999999999999", 200}};
  for (const auto& c : cases) {
    HttpRequest r = c.value ? request({{"limit", c.value}}) : request({});
    EXPECT_EQ(param_get_int_clamped(r, "limit", 50, 1, 200), c.expected) << (c.value ? c.value : "(absent)");
  }
  // Values beyond 32 bits saturate at INT32_MIN, while non-numeric text gives 0 and not the
  // default 9.
  EXPECT_EQ(param_get_int(request({{"n", "-99999999999"}}), "n", 0), INT32_MIN);
  EXPECT_EQ(param_get_int(request({{"n", "abc"}}), "n", 9), 0);
}

TEST(Params, RepeatedNamesJoinNonEmptyValues) {
  HttpRequest r = request({{"id", "1"}, {"x", "y"}, {"id", ""}, {"id", "2"}});
  EXPECT_EQ(*param_get(r, "id"), "1");
  std::string joined;
  EXPECT_EQ(param_get_joined(r, "id", joined), RC_OK);
  // The empty "id" is skipped when joining, so the three entries give "1;2".
  EXPECT_EQ(joined, "1;2");
  // param_get_all keeps empty values in order.
  EXPECT_EQ(param_get_all(r, "id"), (std::vector<std::string>{"1", "", "2"}));
  std::string none;
  EXPECT_EQ(param_get_joined(r, "zz", none), RC_NOT_FOUND);
  EXPECT_EQ(param_get_joined(request({{"id", ""}}), "id", none), RC_NOT_FOUND);
  // "1;2" needs 4 bytes with its terminator.
  EXPECT_EQ(param_get_joined(r, "id", none, 3), RC_ERROR);
  EXPECT_EQ(param_get_joined(r, "id", none, 4), RC_OK);

  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 60; ++i) many.push_back({"n", std::to_string(i)});
  // Sixty entries come back as 50, so the list is capped.
  EXPECT_EQ(param_get_all(request(many), "n").size(), 50u);
}

TEST(Params, TruthAndUnsignedNumbers) {
  struct Truth {
    const char* text;
    bool value;
  } truths[] = {{"0", false}, {"false", false}, {"FALSE", false}, {"No", false}, {"", true},
                {"1", true},  {"yes", true},    {"off", true},    {"00", true}};
  for (const auto& t : truths) EXPECT_EQ(is_true(t.text), t.value) << t.text;

  struct U32 {
    const char* text;
    ResultCode rc;
    uint32_t value;
  } nums[] = {{"0", RC_OK, 0},           {"4294967295", RC_OK, 4294967295u}, {"4294967296", RC_INVALID_PARAM, 0},
              {"-1", RC_OK, 4294967295u}, {"  12", RC_OK, 12},               {"+3", RC_OK, 3},
              {"12 ", RC_INVALID_PARAM, 0}, {"", RC_INVALID_PARAM, 0},       {"-", RC_INVALID_PARAM, 0},
              {"1a", RC_INVALID_PARAM, 0}};
  for (const auto& n : nums) {
    // The sentinel 777 shows that a failed parse leaves the output untouched.
    uint32_t v = 777;
    EXPECT_EQ(parse_u32(n.text, &v), n.rc) << n.text;
    EXPECT_EQ(v, n.rc == RC_OK ? n.value : 777u) << n.text;
  }
}

TEST(Params, JsonFieldSkipsNestedObjectsAndUnescapesQuotes) {
  std::string out;
  // The "b" nested inside "a" is skipped, and the top-level "b" comes back with its escaped quote
  // unescaped.
  EXPECT_EQ(json_field("{\"a\":{\"b\":1},\"b\":\"x\\\"y\"}", "b", out), RC_OK);
  EXPECT_EQ(out, "x\"y");
  EXPECT_EQ(json_field("{\"a\":{\"b\":1},\"b\":\"x\\\"y\"}", "a", out), RC_NOT_FOUND);
  // A bare number surrounded by whitespace comes back trimmed as "12".
  EXPECT_EQ(json_field("{\"n\": 12 \n}", "n", out), RC_OK);
  EXPECT_EQ(out, "12");
}

TEST(Params, GuidParametersAndRequestIds) {
  uint8_t g[16];
  HttpResponse resp;
  EXPECT_TRUE(param_guid(request({{"guid", "00112233445566778899AABBCCDDEEFF"}}), resp, "guid", g));
  // Uppercase hex is accepted, and guid_to_hex writes the 16 bytes back in lowercase.
  EXPECT_EQ(guid_to_hex(g), "00112233445566778899aabbccddeeff");
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    const char* message;
  } cases[] = {
      {{}, "Missing required GUID parameter"},
      {{{"guid", ""}}, "Missing required GUID parameter"},
      {{{"guid", "0011"}}, "Invalid GUID format"},
      {{{"guid", "00112233445566778899aabbccddeefg"}}, "Invalid GUID format"},
      {{{"guid", "00112233445566778899aabbccddeeff0"}}, "Invalid GUID format"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    EXPECT_FALSE(param_guid(request(c.params), r, "guid", g));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Bad Request");
    EXPECT_EQ(r.body, std::string("{\"error\":true,\"message\":\"") + c.message + "\",\"code\":400}");
  }
  HttpResponse custom;
  // The optional last argument replaces the message used when the parameter is missing.
  EXPECT_FALSE(param_guid(request({}), custom, "guid", g, "Missing message id"));
  EXPECT_NE(custom.body.find("Missing message id"), std::string::npos);

  // Each request id is 16 lowercase hex characters, and two calls in a row differ.
  std::string a = mail_request_id(), b = mail_request_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}
