/*
 * Checks that routes_register_table copies a route table into an HttpServer in row order, with the
 * server itself as each handler's context. It also checks that guarded rows test the request's
 * bearer token against the token set by http_set_api_token before their handler runs. The local
 * helper call stands in for dispatch by running every registered handler whose path matches.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/http_server.h"
#include "http/routes.h"

namespace {

// Shared by both tests, so each test resets g_calls before it counts.
int g_calls = 0;
void* g_context = nullptr;

void counting_handler(const HttpRequest&, HttpResponse& resp, void* context) {
  ++g_calls;
  g_context = context;
  resp.body = "{}";
}

const RouteRow kTable[] = {
    {"/open", counting_handler, false},
    {"/guarded", counting_handler, true},
    {"/stub", route_not_implemented, false},
};

// Runs each route whose path equals the given one, so a duplicated path would run twice; the
// method is always GET.
HttpResponse call(const HttpServer& s, const std::string& path, HttpRequest req = {}) {
  req.path = path;
  req.method = "GET";
  HttpResponse resp;
  for (const RouteEntry& r : s.routes)
    if (r.path == path) r.handler(req, resp, r.context);
  return resp;
}

}  // namespace

TEST(RouteMechanism, RegistersRowsInOrderWithTheServerAsContext) {
  HttpServer server;
  http_server_prepare(server, 0);
  ASSERT_EQ(routes_register_table(server, kTable, 3), 3);
  ASSERT_EQ(server.routes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(server.routes[i].path, kTable[i].path);
  g_calls = 0;
  call(server, "/open");
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_context, &server);
  HttpResponse stub = call(server, "/stub");
  EXPECT_EQ(stub.status, 501);
  EXPECT_EQ(stub.body, "{\"error\":true,\"message\":\"Not implemented\",\"code\":501,\"detail\":\"/stub\"}");
}

TEST(RouteMechanism, GuardedRowsCheckTheSessionTokenBeforeTheHandler) {
  HttpServer server;
  http_server_prepare(server, 0);
  routes_register_table(server, kTable, 3);
  // The token is process-wide, so the test resets it at its end.
  http_set_api_token("abc");
  g_calls = 0;
  HttpRequest bad;
  // A prefix of the token is refused, not taken as a partial match.
  bad.bearer_token = "ab";
  EXPECT_EQ(call(server, "/guarded", bad).status, 401);
  EXPECT_EQ(g_calls, 0);
  HttpRequest good;
  good.bearer_token = "abc";
  call(server, "/guarded", good);
  EXPECT_EQ(g_calls, 1);
  // An unguarded row never looks at the token.
  call(server, "/open");
  EXPECT_EQ(g_calls, 2);
  http_set_api_token("");
}
