// Who may call the service, through the real binary: the Host and Origin checks on the API and on
// the event stream, the CORS lines that name the caller, the token on every route with
// api_token_scope=all, a token too long to use, and slow clients that must not hold others up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using testsupport::HttpReply;

std::string error_body(int code, const std::string& message) {
  return "{\"error\":true,\"message\":\"" + message + "\",\"code\":" + std::to_string(code) + "}";
}

// The value of a reply header, "" when absent (names compared as sent by the service).
std::string header(const HttpReply& r, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  size_t at = r.head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

bool start_with_conf(e2e::Service& svc, const std::string& conf, e2e::ServiceOptions opts = {}) {
  if (make_dirs(svc.data_root()) != RC_OK) return false;
  if (!testsupport::write_file(svc.data_root() + "/rest_core.conf", conf)) return false;
  return svc.start(opts);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct GuardCase {
  const char* name;
  std::string method;
  std::string headers;  // extra header lines, each ending in \r\n; "{port}" is the service port
  int status;
  std::string message;       // of the JSON error, refusals only
  std::string allow_origin;  // expected Access-Control-Allow-Origin ("" = none)
};

std::string with_port(std::string s, int port) {
  for (size_t at; (at = s.find("{port}")) != std::string::npos;) s.replace(at, 6, std::to_string(port));
  return s;
}

TEST(ApiGuardE2E, HostOriginAndFetchSiteDecideWhoIsServed) {
  e2e::Service svc;
  // null is listed, as for a front end loaded from files, and so is one development server on
  // loopback (port 5173); every other port of the loopback interface is a stranger. The token
  // scope without a token changes nothing but a warning.
  ASSERT_TRUE(start_with_conf(svc, "allowed_origins=null, http://127.0.0.1:5173\napi_token_scope=all\n"))
      << svc.output();
  const GuardCase cases[] = {
      {"foreign Host (DNS rebinding)", "GET", "Host: evil.example\r\n", 403, "Host not allowed", ""},
      {"foreign Host with the right port", "GET", "Host: evil.example:{port}\r\n", 403, "Host not allowed", ""},
      {"localhost Host", "GET", "Host: localhost:{port}\r\n", 200, "", ""},
      {"IPv6 loopback Host", "GET", "Host: [::1]:{port}\r\n", 200, "", ""},
      {"no Host at all (HTTP/1.0 client)", "GET", "", 200, "", ""},
      {"foreign Origin", "GET", "Host: 127.0.0.1:{port}\r\nOrigin: https://evil.example\r\n", 403,
       "Origin not allowed", ""},
      {"foreign Origin on a preflight", "OPTIONS", "Host: 127.0.0.1:{port}\r\nOrigin: https://evil.example\r\n", 403,
       "Origin not allowed", ""},
      {"foreign Origin on a form post", "POST", "Host: 127.0.0.1:{port}\r\nOrigin: https://evil.example\r\n", 403,
       "Origin not allowed", ""},
      {"page on another loopback port", "GET", "Host: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:5174\r\n", 403,
       "Origin not allowed", ""},
      {"page on another loopback port, preflight", "OPTIONS",
       "Host: localhost:{port}\r\nOrigin: http://localhost:5174\r\n", 403, "Origin not allowed", ""},
      {"page on another loopback port, form post", "POST",
       "Host: 127.0.0.1:{port}\r\nOrigin: http://[::1]:5174\r\n", 403, "Origin not allowed", ""},
      {"image of a page on another loopback port", "GET",
       "Host: 127.0.0.1:{port}\r\nSec-Fetch-Site: same-site\r\n", 403, "Cross-site request not allowed", ""},
      {"own origin", "GET", "Host: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n", 200, "",
       "http://127.0.0.1:{port}"},
      {"own origin by name, preflight", "OPTIONS", "Host: localhost:{port}\r\nOrigin: http://localhost:{port}\r\n",
       204, "", "http://localhost:{port}"},
      {"own IPv6 origin, form post", "POST", "Host: [::1]:{port}\r\nOrigin: http://[::1]:{port}\r\n", 200, "",
       "http://[::1]:{port}"},
      {"listed development server", "GET", "Host: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:5173\r\n", 200, "",
       "http://127.0.0.1:5173"},
      {"listed development server, preflight", "OPTIONS",
       "Host: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:5173\r\n", 204, "", "http://127.0.0.1:5173"},
      {"page loaded from files, listed", "GET", "Host: 127.0.0.1:{port}\r\nOrigin: null\r\n", 200, "", "null"},
      {"image or form of a foreign page", "GET", "Host: 127.0.0.1:{port}\r\nSec-Fetch-Site: cross-site\r\n", 403,
       "Cross-site request not allowed", ""},
      {"cross-site with a listed Origin", "GET",
       "Host: 127.0.0.1:{port}\r\nSec-Fetch-Site: cross-site\r\nOrigin: null\r\n", 200, "", "null"},
      {"same-origin fetch without Origin", "GET", "Host: localhost:{port}\r\nSec-Fetch-Site: same-origin\r\n", 200,
       "", ""},
  };
  for (const auto& c : cases) {
    const std::string req = c.method + " /api/wallets/list HTTP/1.1\r\n" + with_port(c.headers, svc.port()) +
                            (c.method == "POST" ? "Content-Length: 0\r\n" : "") + "Connection: close\r\n\r\n";
    HttpReply r = svc.raw(req);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(r.head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << c.name;
      EXPECT_EQ(r.body, error_body(403, c.message)) << c.name;
    }
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), with_port(c.allow_origin, svc.port())) << c.name;
    EXPECT_EQ(header(r, "Vary"), "Origin") << c.name;
    EXPECT_EQ(r.head.find(": *\r\n"), std::string::npos) << c.name << ": no wildcard is ever granted";
  }
  // A Host with a control byte is logged escaped, never as a line of its own.
  EXPECT_EQ(svc.raw("GET /api/wallets/list HTTP/1.1\r\nHost: evil\x07.example\nX-Forged: 1\r\n\r\n").status, 403);
  EXPECT_EQ(svc.stop(), 0);
  const std::string log = svc.main_log();
  EXPECT_NE(log.find("HttpRequest: refused request with Host 'evil.example:" + std::to_string(svc.port()) + "'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("HttpRequest: refused request from Origin 'https://evil.example'"), std::string::npos);
  EXPECT_NE(log.find("HttpRequest: refused cross-site request without an allowed Origin"), std::string::npos);
  EXPECT_NE(log.find("HttpRequest: refused request from Origin 'http://127.0.0.1:5174'"), std::string::npos);
  EXPECT_NE(log.find("Host 'evil\\x07.example\\x0aX-Forged: 1'"), std::string::npos);
  EXPECT_NE(log.find("api_token_scope=all has no effect: no API token is set"), std::string::npos);
}

TEST(ApiGuardE2E, EventStreamAppliesTheSameChecks) {
  e2e::Service svc;
  e2e::ServiceOptions o;
  o.env["RESTCORE_TEST_SSE_KEEPALIVE_MS"] = "300";
  ASSERT_TRUE(start_with_conf(svc, "allowed_origins=http://localhost:5173\n", o)) << svc.output();
  const int sse_port = svc.port() + 100;
  ASSERT_TRUE(testsupport::wait_for_port(sse_port, 5000));
  const std::string api_origin = "http://127.0.0.1:" + std::to_string(svc.port());
  struct SseCase {
    const char* name;
    std::string headers;
    int status;
    std::string allow_origin;
  };
  const SseCase cases[] = {
      {"foreign Host", "Host: evil.example:" + std::to_string(sse_port) + "\r\n", 403, ""},
      {"foreign Origin", "Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n", 403, ""},
      {"null Origin not listed", "Host: 127.0.0.1\r\nOrigin: null\r\n", 403, ""},
      {"cross-site without Origin", "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", 403, ""},
      {"page on another loopback port", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:5174\r\n", 403, ""},
      // The stream's own port is not the API's: a page there is no page of the service.
      {"page on the stream's port", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + std::to_string(sse_port) + "\r\n",
       403, ""},
      {"page of the API's origin", "Host: 127.0.0.1\r\nSec-Fetch-Site: same-site\r\nOrigin: " + api_origin + "\r\n",
       200, api_origin},
      {"listed page", "Host: localhost\r\nOrigin: http://localhost:5173\r\n", 200, "http://localhost:5173"},
      {"native client", "Host: localhost\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    // An open stream never ends by itself: a short read is enough to see its head.
    HttpReply r = testsupport::raw_request(sse_port, "GET /events HTTP/1.1\r\n" + c.headers + "\r\n", 1000);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), c.allow_origin) << c.name;
    const std::string expected_tail = c.status == 200 ? ": connected\n\n" : "\"code\":403}";
    EXPECT_NE(r.raw.find(expected_tail), std::string::npos) << c.name;
  }
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_NE(svc.main_log().find("SSE: refused request from Origin 'https://evil.example'"), std::string::npos);
  EXPECT_NE(svc.main_log().find("SSE: refused request from Origin 'http://127.0.0.1:5174'"), std::string::npos);
}

struct TokenCase {
  const char* scope;
  std::string method;
  std::string path;
  std::string authorization;
  int status;
};

TEST(ApiGuardE2E, TokenScopeAllGuardsEveryRouteButPreflightAndEcho) {
  const TokenCase cases[] = {
      {"all", "GET", "/api/wallets/list", "", 401},
      {"all", "GET", "/api/wallets/list", "Authorization: Bearer wrong-token\r\n", 401},
      {"all", "GET", "/api/wallets/list", "Authorization: Bearer s3cret-token\r\n", 200},
      {"all", "POST", "/api/system/shutdown", "", 401},
      {"all", "GET", "/api/no/such/route", "", 401},  // no hint which paths exist
      {"all", "GET", "/api/no/such/route", "Authorization: Bearer s3cret-token\r\n", 404},
      {"all", "GET", "/api/program/echo", "", 200},
      {"all", "OPTIONS", "/api/wallets/list", "", 204},
      {"objects", "GET", "/api/wallets/list", "", 200},
      {"objects", "POST", "/api/pelko/net/objects/capabilities", "", 401},
      {"objects", "POST", "/api/pelko/net/objects/upload", "", 401},
      {"objects", "POST", "/api/pelko/net/objects/download", "Authorization: Bearer wrong-token\r\n", 401},
      {"objects", "POST", "/api/pelko/net/objects/delete", "", 401},
      {"objects", "GET", "/api/pelko/net/object-transfers/status?operation_id=00", "", 401},
      {"objects", "POST", "/api/pelko/net/object-transfers/resume", "Authorization: Bearer s3cret-tokem\r\n", 401},
      {"objects", "POST", "/api/pelko/net/object-transfers/cancel", "", 401},
      // With the token the request reaches its handler, which judges its parameters.
      {"objects", "GET", "/api/pelko/net/object-transfers/status?operation_id=00",
       "Authorization: Bearer s3cret-token\r\n", 400},
      // The send receipt route is not an object route.
      {"objects", "GET", "/api/pelko/receipts", "", 400},
  };
  for (const char* scope : {"all", "objects"}) {
    e2e::Service svc;
    e2e::ServiceOptions o;
    o.args = {"-api-token", "s3cret-token"};
    ASSERT_TRUE(start_with_conf(svc, std::string("api_token_scope=") + scope + "\n", o)) << svc.output();
    for (const auto& c : cases) {
      if (std::string(c.scope) != scope) continue;
      HttpReply r = svc.raw(c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.authorization +
                            "Content-Length: 0\r\n\r\n");
      EXPECT_EQ(r.status, c.status) << scope << " " << c.method << " " << c.path << " " << c.authorization;
      if (c.status == 401) {
        EXPECT_EQ(r.body, error_body(401, "Missing or invalid session token"));
      }
    }
    // The still running service proves the unauthorised shutdown did nothing.
    EXPECT_EQ(svc.get("/api/program/echo").status, 200);
    if (std::string(scope) == "all") {
      // The service's own shutdown call carries no token; with the token it goes through.
      HttpReply bye = svc.raw(
          "POST /api/system/shutdown HTTP/1.1\r\nAuthorization: Bearer s3cret-token\r\nContent-Length: 0\r\n\r\n");
      EXPECT_EQ(bye.status, 200);
      EXPECT_EQ(svc.wait_exit(10000), 0);
    } else {
      EXPECT_EQ(svc.stop(), 0);
    }
  }
}

TEST(ApiGuardE2E, TokenTooLongToUseStopsTheStartInsteadOfOpeningTheRoutes) {
  e2e::Service svc;
  e2e::ServiceOptions o;
  o.env["PELKO_API_TOKEN"] = std::string(129, 't');
  o.wait_ready = false;
  ASSERT_TRUE(svc.start(o));
  EXPECT_EQ(svc.wait_exit(15000), 1);
  EXPECT_NE(svc.output().find("ERROR: PELKO_API_TOKEN is too long (max 128 chars)\n"), std::string::npos)
      << svc.output();
  EXPECT_FALSE(testsupport::wait_for_port(svc.port(), 200));
}

TEST(ApiGuardE2E, SilentAndTricklingClientsDoNotHoldOthersUp) {
  e2e::Service svc;
  ASSERT_TRUE(svc.start()) << svc.output();  // the 15 s read deadline in force
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect_to(svc.port()));
    ASSERT_GE(idle.back(), 0);
  }
  const int trickler = connect_to(svc.port());
  ASSERT_GE(trickler, 0);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string request = "GET /api/wallets/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (size_t i = 0; i < request.size() && !stop; ++i) {
      send(trickler, &request[i], 1, MSG_NOSIGNAL);
      for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Let the slow ones be accepted first, as they would be when they came earlier.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto t0 = std::chrono::steady_clock::now();
  HttpReply r = svc.get("/api/wallets/list", 10000);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  drip.join();
  EXPECT_EQ(r.status, 200) << r.raw;
  // Served one after the other, the request would wait for the 15 s deadline of each slow client.
  EXPECT_LT(waited, 3000) << "the request waited behind clients that had not sent their request";
  for (int fd : idle) close(fd);
  close(trickler);
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
