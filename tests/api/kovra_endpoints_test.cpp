/*
 * Fills echo, version and count results by hand and checks the JSON text that echo_reply and
 * count_reply produce, plus the status word from version_status_text. No server is contacted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/kovra_endpoints.h"
#include "base/json_writer.h"
#include "net/echo_commands.h"

namespace {

TEST(EchoReply, ArrayIsUsableFromThirteenAnsweringServers) {
  // There are 25 servers. With 12 answering the array is reported unusable; with 13 it is usable.
  // Server 24 is marked timed out, and server 20 neither answered nor timed out, so it is listed
  // as "Network Error".
  for (int available : {12, 13}) {
    EchoResult r;
    for (int i = 0; i < 25; ++i) {
      r.servers[i].id = i;
      r.servers[i].responded = i < available;
    }
    r.servers[24].timed_out = true;
    r.available = available;
    r.request_id = "id";
    JsonBuilder json;
    echo_reply(json, r);
    EXPECT_NE(json.text().find(available == 13 ? "\"array_usable\":true" : "\"array_usable\":false"), std::string::npos);
    EXPECT_NE(json.text().find("{\"index\":24,\"status\":\"Timed Out\""), std::string::npos) << json.text();
    EXPECT_NE(json.text().find("{\"index\":20,\"status\":\"Network Error\""), std::string::npos) << json.text();
  }
}

TEST(VersionReply, TimeoutOrErrorFollowsTheExecutorsOwnFlag) {
  VersionServer s;
  s.elapsed_ms = 5;  // far below any echo time-out: the flag alone decides
  s.timed_out = true;
  EXPECT_STREQ(version_status_text(s), "timeout");
  s.timed_out = false;
  s.elapsed_ms = 60000;
  // Only the flags choose the word. Elapsed time, large or small, does not turn an error into
  // "timeout", and `skipped` wins over the error text.
  EXPECT_STREQ(version_status_text(s), "error");
  s.skipped = true;
  EXPECT_STREQ(version_status_text(s), "skipped");
}

TEST(CountReply, OnlyAnsweringServersAreListedWithTheirTotalAsText) {
  CountResult r;
  r.servers[3].id = 3;
  r.servers[3].ok = true;
  // The pair {-1, 5} is listed as denomination "0.10000000" with count 5. total_units 50000000 is
  // shown as "0.5". Only the server with ok set appears in the list.
  r.servers[3].pairs = {{-1, 5}};
  r.servers[3].total_units = 50000000;
  r.success = 1;
  JsonBuilder json;
  count_reply(json, r);
  EXPECT_NE(json.text().find("\"kovra_responses\":[{\"kovra_id\":3,\"denominations\":[{\"denomination\":\"0.10000000\","
                             "\"count\":5}],\"total_value\":\"0.5\",\"latency_ms\":0}]"),
            std::string::npos)
      << json.text();
  // A single successful server still yields "success":false.
  EXPECT_NE(json.text().find("\"success\":false"), std::string::npos);
}

}  // namespace
