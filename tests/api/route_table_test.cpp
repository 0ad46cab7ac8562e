/*
 * Checks that api_routes_register copies all 152 rows of the route table into an HttpServer in
 * table order. It then calls the registered handlers directly to test stubs, aliases, built
 * routes, the session-token guard and the join refusal. The fixture prepares the server on port 0
 * and clears the API token after each test, so the token set by one test does not reach the next.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/route_table.h"
#include "http/http_server.h"
#include "http/routes.h"
#include "support/strict_json.h"

namespace {

// Returns the first registered entry with this path, or null if none.
const RouteEntry* find_route(const HttpServer& s, const std::string& path) {
  for (const RouteEntry& r : s.routes)
    if (r.path == path) return &r;
  return nullptr;
}

// Defaults the method to GET and sets the path, then calls the entry's handler with its registered
// context. A missing route records a failure and returns an empty response.
HttpResponse call(const HttpServer& s, const std::string& path, HttpRequest req = {}) {
  req.path = path;
  if (req.method.empty()) req.method = "GET";
  HttpResponse resp;
  const RouteEntry* r = find_route(s, path);
  EXPECT_NE(r, nullptr) << path;
  if (r) r->handler(req, resp, r->context);
  return resp;
}

class Routes : public ::testing::Test {
 protected:
  void SetUp() override { http_server_prepare(server, 0); }
  void TearDown() override { http_set_api_token(""); }
  HttpServer server;
};

}  // namespace

TEST_F(Routes, AllPathsRegisteredOnceInTheirOrder) {
  // The table has 152 rows; register returns how many it added, and the server ends up with
  // exactly that many.
  ASSERT_EQ(api_route_row_count(), 152u);
  EXPECT_EQ(api_routes_register(server), 152);
  ASSERT_EQ(server.routes.size(), 152u);
  std::set<std::string> seen;
  for (size_t i = 0; i < server.routes.size(); ++i) {
    // Entries must follow the table's order, and no path may appear twice.
    EXPECT_EQ(server.routes[i].path, api_route_rows()[i].path);
    EXPECT_TRUE(seen.insert(server.routes[i].path).second) << server.routes[i].path;
  }
  EXPECT_EQ(server.routes.front().path, "/api/kovra/echo");
  EXPECT_EQ(server.routes[8].path, "/api/health/run");
  EXPECT_EQ(server.routes.back().path, "/api/debug/loopback-test");
  // The shutdown route is registered with the server itself as its context.
  EXPECT_EQ(find_route(server, "/api/system/shutdown")->context, &server);
}

TEST_F(Routes, UnbuiltRoutesAnswerNotImplementedWithThePath) {
  api_routes_register(server);
  // The paths are used exactly as the table spells them.
  for (const char* path : {"/api/rke/status", "/oauth/uersinfo", "/api/pelko/subscribe"}) {
    HttpResponse r = call(server, path);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.reason, "Not Implemented");
    // The stub's 501 body carries the request path as "detail".
    EXPECT_EQ(r.body, std::string("{\"error\":true,\"message\":\"Not implemented\",\"code\":501,\"detail\":\"") + path +
                          "\"}");
  }
}

TEST_F(Routes, AliasesShareTheHandlerOfTheirRow) {
  const struct {
    const char* alias;
    const char* row;
  } cases[] = {
      {"/api/health/run", "/api/health/check"},
      {"/api/locker/put-one-coin", "/api/locker/put"},
      {"/api/transactions/locker/put", "/api/locker/put"},
      {"/api/transactions/locker/put-one-coin", "/api/locker/put"},
      {"/api/transactions/locker/put-no-sum", "/api/locker/put-no-sum"},
      {"/api/pelko/inbox-fee", "/api/pelko/local/inbox-fee"},
      {"/api/pelko/kovra/locker-pool/replenish", "/api/pelko/local/locker-pool/status"},
  };
  // Looks the path up in the table rather than the server and returns that row's handler pointer,
  // or null. An alias passes when its pointer equals its row's.
  auto handler_of = [](const char* path) -> RouteFn {
    for (size_t i = 0; i < api_route_row_count(); ++i)
      if (std::string(api_route_rows()[i].path) == path) return api_route_rows()[i].handler;
    return nullptr;
  };
  for (const auto& c : cases) {
    ASSERT_NE(handler_of(c.row), nullptr) << c.row;
    EXPECT_EQ(handler_of(c.alias), handler_of(c.row)) << c.alias;
  }
}

TEST_F(Routes, BuiltOperationsAreBoundToTheirHandlers) {
  api_routes_register(server);
  // A row left at the stub would answer 501; each built route answers something else.
  for (const char* path : {"/api/wallets/list", "/api/system/tasks", "/api/program/echo", "/api/coins/join",
                           "/api/health/authenticate", "/api/health/find", "/api/locker/put", "/api/locker/peek",
                           "/api/transactions/locker/download", "/api/locker/put-no-sum", "/api/pelko/db/messages/list",
                           "/api/pelko/db/payments/list", "/api/pelko/inbox-fee",
                           "/api/wallets/consolidate", "/api/wallets/backup", "/api/pelko/net/messages/tell",
                           "/api/pelko/net/messages/upload_and_tell", "/api/pelko/local/locker-funding",
                           "/api/pelko/local/can-send", "/api/pelko/kovra/payments/send",
                           "/api/pelko/local/beacon/control"})
    EXPECT_NE(call(server, path).status, 501) << path;
}

TEST_F(Routes, ObjectTransferRoutesCheckTheSessionTokenFirst) {
  api_routes_register(server);
  // With the token "abc", the prefix "ab" is refused with 401. So is a request that carries no
  // token at all.
  http_set_api_token("abc");
  HttpRequest bad;
  bad.bearer_token = "ab";
  HttpResponse r = call(server, "/api/pelko/net/objects/upload", bad);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(call(server, "/api/pelko/net/object-transfers/cancel").status, 401);
  HttpRequest good;
  good.bearer_token = "abc";
  good.method = "POST";
  // Past the check, the handler itself answers.
  HttpResponse passed = call(server, "/api/pelko/net/objects/upload", good);
  // A 400 from the handler's own check on source_path shows the request got past the token guard.
  EXPECT_EQ(passed.status, 400);
  EXPECT_NE(passed.body.find("source_path is required"), std::string::npos) << passed.body;
}

TEST_F(Routes, JoinIsAlwaysRefused) {
  api_routes_register(server);
  // Without a target denomination the route answers 400 before anything else.
  HttpResponse missing = call(server, "/api/coins/join");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body,
            "{\"error\":true,\"message\":\"Missing required parameter: target_denomination\",\"code\":400}");
  HttpRequest req;
  // The `denomination` parameter serves as the target denomination; the reply shows it as 3. The
  // reply also shows the wallet path without its trailing slash.
  req.params.push_back({"denomination", "3"});
  req.params.push_back({"wallet_path", "/w/x/"});
  HttpResponse r = call(server, "/api/coins/join", req);
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.reason, "Not Implemented");
  EXPECT_EQ(r.body,
            "{\"error\":true,\"message\":\"Join operation requires coin type conversion - use make_change instead\","
            "\"code\":501,\"operation\":\"join_coins\",\"target_denomination\":3,\"wallet_path\":\"/w/x\"}");
  // Even the 501 refusal must be valid strict JSON.
  EXPECT_TRUE(strict_json::valid(r.body));
}
