/*
 * Tests the reply builder, the session token check, the blocking run loop and the route table
 * limit. http_make_reply turns an HttpResponse into an OutgoingReply that holds the head bytes,
 * plus an optional open file with its byte count and a path to unlink after sending.
 * send_and_collect consumes those the way the poller does. The token tests change the process-wide
 * API token and set it back to empty before they end. The run test starts a server on port 0,
 * reads the bound port from server.port, runs it on its own thread and stops it from the test
 * thread.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/conn_poller.h"
#include "support/test_support.h"

namespace {

// What the poller would send for `resp`: the reply's bytes, then its file body read whole. The
// file is closed, and removed when the reply asks for it, as the poller does.
std::string send_and_collect(HttpResponse& resp, const std::string& origin = "") {
  OutgoingReply out = http_make_reply(resp, origin);
  std::string got = out.bytes;
  if (out.file_fd >= 0) {
    char buf[65536];
    // Reads at most file_bytes and stops early at end of file or on a read error, so a short file
    // ends the loop.
    uint64_t left = out.file_bytes;
    while (left > 0) {
      ssize_t n = read(out.file_fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
    }
    // The reply hands the descriptor to its sender, so the helper closes it once it has read the
    // file.
    close(out.file_fd);
  }
  // Removal happens only after the body has been read, and only when the reply names a path.
  if (!out.remove_path.empty()) unlink(out.remove_path.c_str());
  return got;
}

TEST(HttpServerReply, MemoryBodyHasTheFixedHeadAndCorsLines) {
  HttpResponse resp;
  resp.body = "{\"a\":1}";
  // Without an Origin to name, no page is granted anything: no wildcard.
  EXPECT_EQ(send_and_collect(resp),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n"
            "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\nVary: Origin\r\n\r\n"
            "{\"a\":1}");
  // The origin is echoed verbatim, and its line sits between Connection and Allow-Methods.
  // Content-Length 7 is the byte count of the body.
  EXPECT_EQ(send_and_collect(resp, "http://localhost:5173"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n"
            "Access-Control-Allow-Origin: http://localhost:5173\r\n"
            "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\nVary: Origin\r\n\r\n"
            "{\"a\":1}");
  // An origin that could break the header line is not named.
  EXPECT_EQ(send_and_collect(resp, "http://x\r\nSet-Cookie: a=1").find("Set-Cookie"), std::string::npos);
}

TEST(HttpServerReply, UnsafeLocationAndHeadersAreDroppedSafeOnesSent) {
  HttpResponse resp;
  resp.status = 302;
  resp.reason = "Found";
  // The CR LF in the location causes the whole Location header to be dropped, not cut at the line
  // break.
  resp.location = "http://x/\r\nSet-Cookie: evil=1";
  // Each extra header is judged on its own: the clean one is still sent next to the dropped one.
  resp.extra_headers = {{"X-Ok", "yes"}, {"X-Bad", "a\r\nInjected: 1"}};
  std::string out = send_and_collect(resp);
  EXPECT_EQ(out.find("Location"), std::string::npos);
  EXPECT_EQ(out.find("Injected"), std::string::npos);
  EXPECT_NE(out.find("\r\nX-Ok: yes\r\n"), std::string::npos);

  HttpResponse good;
  good.location = "/api/next";
  // A plain relative location passes through.
  EXPECT_NE(send_and_collect(good).find("\r\nLocation: /api/next\r\n"), std::string::npos);
}

TEST(HttpServerReply, FileBodyIsOpenedWithItsSizeAndMarkedForRemovalWhenAsked) {
  testsupport::TempDir tmp;
  const std::string data(200000, 'd');
  // Runs once with removal requested and once without, on a freshly written file each time.
  for (bool remove : {true, false}) {
    std::string path = tmp.sub("body.bin");
    ASSERT_TRUE(testsupport::write_file(path, data));
    HttpResponse resp;
    resp.content_type = "application/octet-stream";
    resp.file_path = path;
    resp.delete_file_after_send = remove;
    OutgoingReply out = http_make_reply(resp);
    EXPECT_NE(out.bytes.find("Content-Length: 200000\r\n"), std::string::npos);
    // With a file body, bytes holds only the head, ending in the blank line, and the 200000-byte
    // body stays in the file.
    EXPECT_EQ(out.bytes.substr(out.bytes.size() - 4), "\r\n\r\n");  // the head alone
    ASSERT_GE(out.file_fd, 0);
    EXPECT_EQ(out.file_bytes, 200000u);
    EXPECT_EQ(out.remove_path, remove ? path : "");
    EXPECT_FALSE(out.drain);
    // The test closes the descriptor itself here because it does not go through send_and_collect.
    close(out.file_fd);
    // Nothing is removed before the reply is sent.
    EXPECT_TRUE(testsupport::file_exists(path));
  }
}

TEST(HttpServerReply, FileBodyThatCannotBeOpenedIsA500BeforeAnyHead) {
  HttpResponse resp;
  resp.file_path = "/nonexistent/definitely/missing.bin";
  std::string out = send_and_collect(resp);
  // rfind with position 0 is a prefix test: the output must begin with the 500 status line.
  EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out;
  // No 200 head was emitted before the error reply.
  EXPECT_EQ(out.find("200 OK"), std::string::npos);
  EXPECT_NE(out.find("{\"error\":true,\"message\":\"File body could not be opened\",\"code\":500}"), std::string::npos);
}

TEST(HttpServerReply, FileBodyThatIsAFifoIsA500AtOnce) {
  testsupport::TempDir tmp;
  const std::string path = tmp.sub("body.fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  HttpResponse resp;
  resp.file_path = path;
  // A blocking open would wait here until something opened the FIFO for writing.
  std::string out = send_and_collect(resp);
  EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << out;
}

// One row of the token table: the configured token, the token presented by the client, and whether
// they should compare equal.
struct TokenCase {
  const char* configured;
  const char* presented;
  bool equal;
};

// Only an exact byte match is equal: a prefix, an extension, an empty string or a change in letter
// case all fail, and two empty tokens are equal.
TEST(HttpServerToken, ComparisonTable) {
  const TokenCase cases[] = {
      {"abc", "abc", true}, {"abc", "ab", false}, {"abc", "abcd", false}, {"abc", "", false},
      {"abc", "abd", false}, {"abc", "ABC", false}, {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(http_token_equals(c.configured, c.presented), c.equal) << c.presented;
}

TEST(HttpServerToken, CheckPassesWithoutConfiguredTokenAndRefusesMismatchWith401) {
  HttpRequest req;
  HttpResponse resp;
  // An empty configured token turns the check off, so a request with no bearer token passes.
  http_set_api_token("");
  EXPECT_TRUE(http_check_session_token(req, resp));
  http_set_api_token("s3cret");
  req.bearer_token = "s3cre";
  // A presented prefix of the token is refused, and the response is filled with the 401 error
  // object.
  EXPECT_FALSE(http_check_session_token(req, resp));
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.reason, "Unauthorized");
  EXPECT_EQ(resp.body, "{\"error\":true,\"message\":\"Missing or invalid session token\",\"code\":401}");
  req.bearer_token = "s3cret";
  HttpResponse ok;
  EXPECT_TRUE(http_check_session_token(req, ok));
  // Clears the global token so that later tests see no token configured.
  http_set_api_token("");
}

TEST(HttpServerRun, ServesWhileAClientHangsAndStopsPromptlyOnCloseFromAnotherThread) {
  HttpServer server;
  http_server_prepare(server, 0);
  http_register_builtin_routes(server);
  ASSERT_EQ(http_server_start(server), RC_OK);
  const int port = server.port;
  std::thread runner([&] { http_server_run(server); });
  // A connection that never sends a byte is being read while the next one is served.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The echo request is served while the silent socket is still connected, so one idle connection
  // does not hold up the loop.
  testsupport::HttpReply r = testsupport::http_get(port, "/api/program/echo", 5000);
  EXPECT_EQ(r.status, 200);

  const auto t0 = std::chrono::steady_clock::now();
  // Called from the test thread, this has to wake http_server_run, which is blocked on its own
  // thread.
  http_server_close(server);
  runner.join();
  // Waking is immediate; the bound only catches a run that waits for a time-out instead.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // listen_fd is atomic because close and run touch it from different threads; -1 marks it as
  // closed.
  EXPECT_EQ(server.listen_fd.load(), -1);
  EXPECT_FALSE(testsupport::wait_for_port(port, 100));
  close(silent);
  http_server_close(server);  // a second close is harmless
}

TEST(HttpServerRoutes, RegistrationStopsAtTheTableSize) {
  HttpServer server;
  http_server_prepare(server, 0);
  // Every registration up to HTTP_MAX_ROUTES returns 0, even with a null handler.
  for (size_t i = 0; i < HTTP_MAX_ROUTES; ++i) EXPECT_EQ(http_server_register(server, "/r" + std::to_string(i), nullptr), 0);
  // The extra registration returns 1 and leaves the table at its maximum size.
  EXPECT_EQ(http_server_register(server, "/one-too-many", nullptr), 1);
  EXPECT_EQ(server.routes.size(), HTTP_MAX_ROUTES);
}

}  // namespace
