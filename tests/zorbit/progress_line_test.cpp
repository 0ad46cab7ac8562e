// The progress of a task as zorbit draws it: the bar on a terminal, plain lines elsewhere.
#include "progress_line.h"

#include <gtest/gtest.h>

namespace {

std::string bar(int full, int empty) {
  std::string s;
  for (int i = 0; i < full; ++i) s += "\xE2\x96\x88";
  for (int i = 0; i < empty; ++i) s += "\xE2\x96\x91";
  return s;
}

TEST(ProgressLine, TheBarShowsPercentPhaseAndCounts) {
  TaskProgress p;
  p.percent = 71;
  p.phase = "POWN";
  p.message = "2840/4000 coins";
  EXPECT_EQ(progress_bar_line("deposit", p, 10), "deposit  " + bar(7, 3) + "   71%  POWN  2,840/4,000 coins");
  p.percent = 0;
  p.phase.clear();
  p.message.clear();
  EXPECT_EQ(progress_bar_line("fix", p, 4), "fix  " + bar(0, 4) + "    0%");
  p.percent = 100;
  p.phase = "COMPLETE";
  p.message = "Deposit complete";
  EXPECT_EQ(progress_bar_line("deposit", p, 4), "deposit  " + bar(4, 0) + "  100%  COMPLETE  Deposit complete");
  // Out-of-range percents are drawn within the bar.
  p.percent = 140;
  EXPECT_EQ(progress_bar_line("x", p, 2).substr(0, 3 + 6), "x  " + bar(2, 0));
}

TEST(ProgressLine, ARedrawnLineIsCutToTheTerminalWidthByCharacters) {
  const std::string line = "deposit  " + bar(3, 1) + "  75%";
  EXPECT_EQ(fit_width(line, 0), line);
  EXPECT_EQ(fit_width(line, 100), line);
  EXPECT_EQ(fit_width(line, 11), "deposit  " + bar(2, 0));  // never inside a bar cell's bytes
  EXPECT_EQ(fit_width(line, 9), "deposit  ");
  EXPECT_EQ(fit_width("", 5), "");
}

TEST(ProgressLine, PlainLinesForPipesAndFiles) {
  TaskProgress p;
  p.percent = 25;
  p.phase = "UNPACK";
  p.message = "Unpacked 1200 coins";
  EXPECT_EQ(progress_plain_line("deposit", p), "deposit: 25% UNPACK  Unpacked 1,200 coins");
  // Digits inside a word (a task id, a file name) are not grouped.
  p.message = "task Dec-14-26_12-30-32-am-4462 wrote file2024.bin";
  EXPECT_EQ(progress_plain_line("deposit", p),
            "deposit: 25% UNPACK  task Dec-14-26_12-30-32-am-4462 wrote file2024.bin");
}

TEST(ProgressLine, ReadsTheTaskReplyOfTheService) {
  struct Case {
    const char* body;
    bool ok;
    const char* status;
    int percent;
    const char* phase;
    const char* message;
  } cases[] = {
      // The phase from data, the "[PHASE] " prefix taken off the message.
      {R"({"status":"success","payload":{"id":"t","status":"running","progress":30,"message":"[POWN] Authenticating coins with KOVRA...","data":{"phase":"POWN"},"kovra_total":25}})",
       true, "running", 30, "POWN", "Authenticating coins with KOVRA..."},
      // No data phase: the prefix names it.
      {R"({"status":"success","payload":{"status":"running","progress":10,"message":"[MOVE] Moved 3 files","data":null}})",
       true, "running", 10, "MOVE", "Moved 3 files"},
      // A finished task without a phase reads "done".
      {R"({"status":"success","payload":{"status":"success","progress":100,"message":"Fix complete","data":{}}})", true,
       "success", 100, "done", "Fix complete"},
      {R"({"status":"success","payload":{"status":"failed","progress":250,"message":"Task failed"}})", true, "failed",
       100, "", "Task failed"},
      {R"({"error":true,"message":"Task not found","code":404})", false, "", 0, "", ""},
      {R"({"status":"success","payload":{"status":"running")", false, "", 0, "", ""},  // a file being rewritten
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TaskProgress p;
    ASSERT_EQ(read_task_reply(c.body, &p), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.percent, c.percent);
    EXPECT_EQ(p.phase, c.phase);
    EXPECT_EQ(p.message, c.message);
  }
}

}  // namespace
