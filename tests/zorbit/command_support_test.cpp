// A task started with --json against a canned service: stdout carries one reply unchanged, the
// one that ends the command, whether the start was refused, the task was left running or followed.
#include "command_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zorbit/canned_server.h"

namespace {

using zorbit_test::CannedServer;

// A refusal with status 400, a start reply carrying task id T1, and T1's final status.
const char kRefused[] = R"({"error":true,"message":"Missing required parameter: file","code":400})";
const char kStarted[] = R"({"status":"success","command":"fix","task_id":"T1"})";
const char kDone[] =
    R"({"status":"success","payload":{"id":"T1","status":"success","progress":100,"message":"Fix complete"}})";

TEST(CommandSupport, JsonPrintsTheReplyThatEndsTheCommand) {
  struct Case {
    const char* what;
    bool no_wait;
    std::vector<std::pair<int, std::string>> replies;
    int code;
    std::string out;
  } cases[] = {
      {"a refused start, waiting", false, {{400, kRefused}}, kExitFailed, std::string(kRefused) + "\n"},
      {"a refused start, not waiting", true, {{400, kRefused}}, kExitFailed, std::string(kRefused) + "\n"},
      {"a start not waited for", true, {{200, kStarted}}, kExitOk, std::string(kStarted) + "\n"},
      {"a task followed to its end", false, {{200, kStarted}, {200, kDone}}, kExitOk, std::string(kDone) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server per case restarts the reply sequence, so the waiting case gets kStarted and
    // then kDone.
    CannedServer s(c.replies);
    testsupport::TempDir dir;
    // Output goes to files, which are closed before reading so that buffered output reaches the
    // disk.
    FILE* out = std::fopen(dir.sub("out").c_str(), "w+");
    FILE* err = std::fopen(dir.sub("err").c_str(), "w+");
    ParsedLine line;
    line.global.json = true;
    line.global.no_wait = c.no_wait;
    CommandContext ctx{line, ServiceClient(s.url(), ""), dir.path(), out, err, false, nullptr, 5, "fix"};
    // In every case stdout holds exactly one reply plus a newline (the refusal, the start, or the
    // final status) and stderr stays empty.
    const int code = run_task(ctx, "fix", "/api/health/fix", {});
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(testsupport::read_file(dir.sub("out")), c.out);
    EXPECT_EQ(testsupport::read_file(dir.sub("err")), "");
  }
}

}  // namespace
