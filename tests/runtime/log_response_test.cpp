/*
 * Tests the HTTP logging helpers of runtime/log_response: pretty-printing a JSON body, deciding
 * which parameter names are secret, and writing request and response summary lines. The logging
 * tests open a file in a TempDir, write, close it, then read the whole file back.
 */
#include "runtime/log_response.h"

#include <gtest/gtest.h>

#include "runtime/log.h"
#include "support/test_support.h"

namespace {

TEST(LogResponse, PrettyPrintTable) {
  // Commas and braces inside strings, escaped quotes and a trailing escaped backslash must not be
  // read as structure; the opening brace has no indent while members and the closing brace carry
  // the extra prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\":1}", "  JSON Body:\n{\n    \"a\": 1\n  }\n"},
      {"{\"a\":[1,2],\"b\":{\"c\":\"x, {y}\"}}",
       "  JSON Body:\n{\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": {\n      \"c\": \"x, {y}\"\n    }\n  }\n"},
      {" { \"q\" : \"a\\\"b\" } ", "  JSON Body:\n{\n    \"q\": \"a\\\"b\"\n  }\n"},
      {"{\"p\":\"C:\\\\\",\"n\":1}", "  JSON Body:\n{\n    \"p\": \"C:\\\\\",\n    \"n\": 1\n  }\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(log_pretty_json(in), out) << in;
}

TEST(LogResponse, SecretParameterNamesIgnoreCase) {
  // Matching ignores case and needs the whole name: an, pan and token are secret, ans, pans,
  // tokens and password2 are not.
  for (const char* n : {"locker_key", "LOCKER_CODE", "Password", "passwd", "an", "AN", "ticket", "pan", "seed",
                        "token", "Token", "api_token", "API_TOKEN"})
    EXPECT_TRUE(log_param_is_secret(n)) << n;
  for (const char* n : {"ans", "pans", "wallet", "", "password2", "a", "tokens", "api", "task_id"})
    EXPECT_FALSE(log_param_is_secret(n)) << n;
}

TEST(LogResponse, SummaryCutsLongBodiesOutsideDebugAndMarksEmptyOnes) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(log_open(tmp.sub("main.log")));
  std::string body600 = "\"" + std::string(598, 'z') + "\"";
  // 600 bytes at the default level: only the first 512 are written, after a TRUNCATED tag and
  // followed by three dots.
  log_response_summary(200, body600);
  log_response_summary(204, "");
  log_request_line("GET", "/api/x", "a=1");
  // An empty query string adds no question mark.
  log_request_line("POST", "/api/y", "");
  log_close();
  std::string log = testsupport::read_file(tmp.sub("main.log"));
  EXPECT_NE(log.find("HttpResponse: status=200\n  [TRUNCATED] " + body600.substr(0, 512) + "...\n"), std::string::npos);
  EXPECT_NE(log.find("HttpResponse: status=204 (empty)\n"), std::string::npos);
  EXPECT_NE(log.find("HttpRequest: GET /api/x ?a=1\n"), std::string::npos);
  EXPECT_NE(log.find("HttpRequest: POST /api/y\n"), std::string::npos);
}

TEST(LogResponse, NothingIsWrittenWhenTheSummaryLevelIsFilteredOut) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(log_open(tmp.sub("main.log")));
  log_set_min_level(LOG_WARN);
  log_response_summary(200, "{\"a\":1}");
  log_close();  // also restores the default level
  EXPECT_EQ(testsupport::read_file(tmp.sub("main.log")), "");
}

}  // namespace
