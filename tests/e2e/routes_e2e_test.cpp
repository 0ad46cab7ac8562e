// The route table and the event stream as the running service presents them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "http/sse_client.h"

namespace {

// Shortens the event stream's keep-alive interval through the environment, so a keep-alive comment
// reaches every client well inside the five-second waits of the test below.
e2e::ServiceOptions short_keepalive() {
  e2e::ServiceOptions o;
  o.env["RESTCORE_TEST_SSE_KEEPALIVE_MS"] = "300";
  return o;
}

}  // namespace

// Errors come back as JSON bodies that repeat the status in "code"; the stub's detail carries the
// path without its query string, as the "?user=1" request shows.
TEST(RoutesE2E, UnknownPathAndUnbuiltRouteAnswerJsonErrors) {
  e2e::Service svc;
  ASSERT_TRUE(svc.start());
  auto unknown = svc.get("/api/no/such/route");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":true,\"message\":\"Endpoint not found\",\"code\":404}");
  // Paths match exactly: a trailing slash is another path.
  EXPECT_EQ(svc.get("/api/wallets/backup/").status, 404);

  auto stub = svc.get("/oauth/uersinfo?user=1");
  EXPECT_EQ(stub.status, 501);
  EXPECT_NE(stub.head.find("501 Not Implemented"), std::string::npos);
  EXPECT_EQ(stub.body, "{\"error\":true,\"message\":\"Not implemented\",\"code\":501,\"detail\":\"/oauth/uersinfo\"}");

  // A route that is registered but not built still answers 501, and names its operation in the
  // body.
  auto join = svc.post("/api/coins/join", "target_denomination=1&wallet=Default");
  EXPECT_EQ(join.status, 501);
  EXPECT_NE(join.body.find("\"operation\":\"join_coins\""), std::string::npos);
  EXPECT_EQ(svc.stop(), 0);
  // The count is read from the main log after stop, so adding or removing a route means changing
  // this number.
  EXPECT_NE(svc.main_log().find("Registered 152 API endpoints"), std::string::npos);
}

TEST(RoutesE2E, EventStreamSendsKeepAlivesAndRefusesANinthClient) {
  e2e::Service svc;
  ASSERT_TRUE(svc.start(short_keepalive()));
  // The event stream listens on its own port, 100 above the service's.
  const int sse_port = svc.port() + 100;
  std::vector<std::unique_ptr<sse_test::Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<sse_test::Client>());
    ASSERT_TRUE(clients.back()->open_stream(sse_port)) << i;
    ASSERT_TRUE(clients.back()->read_until(": connected\n\n", 5000)) << i;
    EXPECT_EQ(clients.back()->received.substr(0, sse_test::kStreamHead.size()), sse_test::kStreamHead);
  }
  // With eight streams open, a further client gets only the stream head and is then closed, with
  // no ": connected" line.
  sse_test::Client ninth;
  ASSERT_TRUE(ninth.open_stream(sse_port));
  EXPECT_TRUE(ninth.wait_closed(5000));
  EXPECT_EQ(ninth.received, sse_test::kStreamHead);
  // Keep-alives still reach all eight clients after the ninth was refused.
  for (auto& c : clients) EXPECT_TRUE(c->read_until(": keepalive\n\n", 5000));
  EXPECT_EQ(svc.stop(), 0);
  std::string log = svc.main_log();
  EXPECT_NE(log.find("SSE event stream running on http://127.0.0.1:" + std::to_string(sse_port) + "/events"),
            std::string::npos);
  EXPECT_NE(log.find("SSE: client connected (now 8)"), std::string::npos);
  EXPECT_NE(log.find("SSE: stopped"), std::string::npos);
}
