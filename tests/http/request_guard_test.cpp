/*
 * Tests the request guard, which decides from request headers whether a request goes through and
 * which origin the CORS reply names. http_guard_check takes header pairs, the service port and
 * extra allowed origins, and returns a GuardResult with a verdict, the origin to echo when
 * allowed, and the value behind a refusal. The table fixes the order of checks: Host is judged
 * first, then Origin against the service's own loopback origins and the listed extras, then
 * Sec-Fetch-Site when no Origin decides. Other tests read the extra list from configuration,
 * follow the service port set at run time, and split a raw request head into header pairs.
 */
#include "http/request_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/config.h"

namespace {

// One row of the guard table: a label for failure messages, the headers in the order sent, and the
// extra allowed origins.
struct GuardCase {
  const char* name;
  std::vector<HttpParam> headers;
  std::vector<std::string> extra;
  GuardVerdict verdict;
  std::string allow_origin;   // named in the CORS reply when allowed
  std::string refused_value;  // what the log line names
};

TEST(RequestGuard, HostOriginAndFetchSiteTable) {
  const GuardCase cases[] = {
      {"no headers at all (scripts, HTTP/1.0 clients)", {}, {}, GuardVerdict::ALLOW, "", ""},
      {"loopback address with port", {{"Host", "127.0.0.1:8080"}}, {}, GuardVerdict::ALLOW, "", ""},
      {"localhost in capitals, no port", {{"host", "LOCALHOST"}}, {}, GuardVerdict::ALLOW, "", ""},
      {"IPv6 loopback", {{"Host", "[::1]:8080"}}, {}, GuardVerdict::ALLOW, "", ""},
      {"foreign name (DNS rebinding)", {{"Host", "evil.example:8080"}}, {}, GuardVerdict::BAD_HOST, "",
       "evil.example:8080"},
      {"loopback name as a prefix", {{"Host", "localhost.evil.example"}}, {}, GuardVerdict::BAD_HOST, "",
       "localhost.evil.example"},
      {"other loopback address", {{"Host", "127.0.0.2:8080"}}, {}, GuardVerdict::BAD_HOST, "", "127.0.0.2:8080"},
      {"port that is no number", {{"Host", "127.0.0.1:80x"}}, {}, GuardVerdict::BAD_HOST, "", "127.0.0.1:80x"},
      {"empty Host", {{"Host", ""}}, {}, GuardVerdict::BAD_HOST, "", ""},
      {"second Host line", {{"Host", "localhost:1"}, {"Host", "evil.example"}}, {}, GuardVerdict::BAD_HOST, "",
       "evil.example"},
      {"blank before the colon", {{"Host ", "evil.example"}}, {}, GuardVerdict::BAD_HOST, "", "evil.example"},
      {"bad Host wins over bad Origin", {{"Origin", "https://evil.example"}, {"Host", "evil.example"}}, {},
       GuardVerdict::BAD_HOST, "", "evil.example"},
      {"own origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, {}, GuardVerdict::ALLOW,
       "http://127.0.0.1:8080", ""},
      {"own origin by name, in capitals", {{"Origin", "HTTP://LocalHost:8080"}}, {}, GuardVerdict::ALLOW,
       "HTTP://LocalHost:8080", ""},
      {"own IPv6 origin", {{"Origin", "http://[::1]:8080"}}, {}, GuardVerdict::ALLOW, "http://[::1]:8080", ""},
      {"another loopback port (a development server)", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:5173"}},
       {}, GuardVerdict::BAD_ORIGIN, "", "http://127.0.0.1:5173"},
      {"own port written with a leading zero", {{"Origin", "http://localhost:08080"}}, {}, GuardVerdict::BAD_ORIGIN, "",
       "http://localhost:08080"},
      {"own port as a prefix of another", {{"Origin", "http://localhost:80801"}}, {}, GuardVerdict::BAD_ORIGIN, "",
       "http://localhost:80801"},
      {"loopback without a port", {{"Origin", "http://localhost"}}, {}, GuardVerdict::BAD_ORIGIN, "",
       "http://localhost"},
      {"another loopback port, listed", {{"Origin", "http://127.0.0.1:5173"}}, {"http://127.0.0.1:5173"},
       GuardVerdict::ALLOW, "http://127.0.0.1:5173", ""},
      {"foreign origin", {{"Origin", "https://evil.example"}}, {}, GuardVerdict::BAD_ORIGIN, "", "https://evil.example"},
      {"own port over https is not the service", {{"Origin", "https://localhost:8080"}}, {}, GuardVerdict::BAD_ORIGIN,
       "", "https://localhost:8080"},
      {"loopback name as a prefix of the origin", {{"Origin", "http://localhost.evil.example:8080"}}, {},
       GuardVerdict::BAD_ORIGIN, "", "http://localhost.evil.example:8080"},
      {"null origin not listed", {{"Origin", "null"}}, {}, GuardVerdict::BAD_ORIGIN, "", "null"},
      {"null origin listed", {{"Origin", "null"}}, {"null"}, GuardVerdict::ALLOW, "null", ""},
      {"listed origin, other letter case", {{"Origin", "https://App.Example"}}, {"https://app.example"},
       GuardVerdict::ALLOW, "https://App.Example", ""},
      {"two different origins", {{"Origin", "http://localhost:8080"}, {"Origin", "http://127.0.0.1:8080"}}, {},
       GuardVerdict::BAD_ORIGIN, "", "http://127.0.0.1:8080"},
      {"cross-site without Origin (image, form)", {{"Sec-Fetch-Site", "cross-site"}}, {}, GuardVerdict::CROSS_SITE, "",
       ""},
      {"cross-site with an allowed Origin", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}, {"null"},
       GuardVerdict::ALLOW, "null", ""},
      {"image of a page on another loopback port", {{"Sec-Fetch-Site", "same-site"}}, {}, GuardVerdict::CROSS_SITE, "",
       ""},
      {"event stream opened by the API's own page", {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://localhost:8080"}},
       {}, GuardVerdict::ALLOW, "http://localhost:8080", ""},
      {"same-origin without Origin", {{"Sec-Fetch-Site", "same-origin"}}, {}, GuardVerdict::ALLOW, "", ""},
      {"typed into the address bar", {{"sec-fetch-site", "none"}}, {}, GuardVerdict::ALLOW, "", ""},
  };
  // Without a deciding Origin, cross-site and same-site refuse as CROSS_SITE, while same-origin,
  // none and a missing header allow. refused_value stays empty for CROSS_SITE and for an empty
  // Host.
  for (const auto& c : cases) {
    GuardResult r = http_guard_check(c.headers, 8080, c.extra);
    // Both verdicts are cast to int so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(r.verdict), static_cast<int>(c.verdict)) << c.name;
    EXPECT_EQ(r.allow_origin, c.allow_origin) << c.name;
    EXPECT_EQ(r.refused_value, c.refused_value) << c.name;
  }
}

TEST(RequestGuard, OriginListIsReadFromTheConfiguration) {
  // Items are trimmed of blanks, empty items are dropped, and a trailing slash is removed.
  EXPECT_EQ(http_guard_parse_origins(" null , https://app.example/,,http://tool.local:9 "),
            (std::vector<std::string>{"null", "https://app.example", "http://tool.local:9"}));
  EXPECT_TRUE(http_guard_parse_origins("").empty());

  // The snapshot is restored at the end, so the changed origin list does not leak into other
  // tests.
  const ConfigSettings saved = config_snapshot();
  ConfigSettings s = saved;
  s.allowed_origins = "https://app.example";
  config_replace(s);
  const std::vector<HttpParam> headers = {{"Origin", "https://app.example"}};
  // Called with headers alone, the check uses the origin list from the current configuration.
  EXPECT_EQ(http_guard_check(headers).verdict, GuardVerdict::ALLOW);
  s.allowed_origins = "";
  config_replace(s);
  EXPECT_EQ(http_guard_check(headers).verdict, GuardVerdict::BAD_ORIGIN);
  config_replace(saved);
}

TEST(RequestGuard, OwnOriginsFollowTheBoundPort) {
  const uint16_t saved = http_guard_service_port();
  const std::vector<HttpParam> headers = {{"Origin", "http://127.0.0.1:41234"}};
  http_guard_set_service_port(0);
  // With no service port set, no origin counts as the service's own.
  EXPECT_EQ(http_guard_check(headers).verdict, GuardVerdict::BAD_ORIGIN) << "no port bound, no own origin";
  http_guard_set_service_port(41234);
  EXPECT_EQ(http_guard_check(headers).verdict, GuardVerdict::ALLOW);
  http_guard_set_service_port(41235);
  // Own origins follow the port set most recently, so the earlier port is refused.
  EXPECT_EQ(http_guard_check(headers).verdict, GuardVerdict::BAD_ORIGIN);
  // A service on port 80 is named without a port by browsers.
  EXPECT_TRUE(http_guard_origin_is_own("http://localhost", 80));
  EXPECT_TRUE(http_guard_origin_is_own("http://localhost:80", 80));
  EXPECT_FALSE(http_guard_origin_is_own("http://localhost", 8080));
  // Restores the saved port for later tests.
  http_guard_set_service_port(saved);
}

TEST(RequestGuard, HeaderLinesOfARawHead) {
  const std::vector<HttpParam> lines =
      http_guard_header_lines("GET /events HTTP/1.1\r\nHost: localhost:8180\r\nOrigin:  null \r\nbroken\r\n\r\nX: body");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "Host");
  EXPECT_EQ(lines[0].value, "localhost:8180");
  EXPECT_EQ(lines[1].name, "Origin");
  EXPECT_EQ(lines[1].value, "null");
}

}  // namespace
