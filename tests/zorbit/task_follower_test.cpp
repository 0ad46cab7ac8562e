// Following a task against a canned loopback server: each change printed once, replies caught
// mid-rewrite asked again, and the ends: success, failure, a task that is not there, a stop
// request, and a service that went away.
#include "task_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "zorbit/canned_server.h"

namespace {

using zorbit_test::CannedServer;

std::string task(const char* status, int progress, const char* message) {
  return std::string(R"({"status":"success","payload":{"id":"T1","status":")") + status + R"(","progress":)" +
         std::to_string(progress) + R"(,"message":")" + message + R"(","data":{},"kovra_total":25}})";
}

// Follows task T1 with the output into a temporary file; the result and what was printed.
FollowResult follow(const std::string& url, FollowOptions opt, std::string* printed) {
  testsupport::TempDir dir;
  FILE* f = std::fopen(dir.sub("out").c_str(), "w+");
  opt.label = "fix";
  opt.poll_ms = 5;
  FollowResult r = follow_task(ServiceClient(url, ""), "T1", opt, f);
  std::fclose(f);
  *printed = testsupport::read_file(dir.sub("out"));
  return r;
}

TEST(TaskFollower, EachChangeIsPrintedOnceAndAHalfWrittenReplyIsAskedAgain) {
  CannedServer s({{200, task("running", 10, "[FIX] Starting")},
                  {200, task("running", 10, "[FIX] Starting")},
                  {500, R"({"error":true,"message":"Task file is empty","code":500})"},
                  {200, R"({"status":"success","payload":{"status":"runn)"},
                  {200, task("running", 50, "[FIX] Fixed 1 of 2")},
                  {200, task("success", 100, "Fix complete")}});
  std::string out;
  FollowResult r = follow(s.url(), {}, &out);
  EXPECT_EQ(r.end, FollowResult::End::kSuccess);
  EXPECT_EQ(r.message, "Fix complete");
  EXPECT_EQ(out, "fix: 10% FIX  Starting\nfix: 50% FIX  Fixed 1 of 2\nfix: 100% done  Fix complete\n");
  EXPECT_EQ(r.payload.text_of("id"), "T1");
  EXPECT_EQ(s.first_target(), "GET /api/system/tasks?task_id=T1 HTTP/1.1");
}

TEST(TaskFollower, OnATerminalTheLineIsRedrawnAndEndedOnce) {
  CannedServer s({{200, task("running", 50, "a long message of many words")}, {200, task("failed", 50, "Fix failed")}});
  std::string out;
  FollowOptions opt;
  opt.terminal = true;
  FollowResult r = follow(s.url(), opt, &out);
  EXPECT_EQ(r.end, FollowResult::End::kFailed);
  EXPECT_EQ(r.message, "Fix failed");
  ASSERT_EQ(std::count(out.begin(), out.end(), '\r'), 2) << out;
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The last draw is the final state, blanking what the longer line before it left.
  const std::string last = out.substr(out.rfind('\r') + 1);
  EXPECT_EQ(last.rfind("fix  ", 0), 0u) << last;
  EXPECT_NE(last.find("  50%  Fix failed" + std::string(18, ' ') + "\n"), std::string::npos) << last;
}

TEST(TaskFollower, TheEndsThatAreNotTheTasksOwn) {
  {
    CannedServer s({{404, R"({"error":true,"message":"Task not found","code":404})"}});
    std::string out;
    FollowResult r = follow(s.url(), {}, &out);
    EXPECT_EQ(r.end, FollowResult::End::kFailed);
    EXPECT_EQ(r.message, "task T1 not found");
    EXPECT_EQ(out, "");
  }
  {
    // A refusal does not change by asking again: following ends with the service's words; a busy
    // service (429) is asked again.
    CannedServer s({{429, R"({"error":true,"message":"Too many requests","code":429})"},
                    {401, R"({"error":true,"message":"Unauthorized","code":401})"}});
    std::string out;
    FollowResult r = follow(s.url(), {}, &out);
    EXPECT_EQ(r.end, FollowResult::End::kFailed);
    EXPECT_EQ(r.message, "Unauthorized");
    s.close_now();
    EXPECT_EQ(s.requests(), 2);
  }
  {
    CannedServer s({{200, task("running", 5, "slow")}});
    std::atomic<bool> stop{false};
    FollowOptions opt;
    opt.stop = &stop;
    std::thread later([&] {
      while (s.requests() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      stop = true;
    });
    std::string out;
    FollowResult r = follow(s.url(), opt, &out);
    later.join();
    EXPECT_EQ(r.end, FollowResult::End::kStopped);
    EXPECT_EQ(out, "fix: 5% slow\n");
  }
  {
    CannedServer s({{200, task("running", 5, "slow")}});
    std::atomic<bool> gone{false};
    std::thread later([&] {
      while (s.requests() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      s.close_now();
      gone = true;
    });
    std::string out;
    FollowResult r = follow(s.url(), {}, &out);
    later.join();
    EXPECT_TRUE(gone);
    EXPECT_EQ(r.end, FollowResult::End::kUnreachable);
    EXPECT_FALSE(r.message.empty());
  }
}

}  // namespace
