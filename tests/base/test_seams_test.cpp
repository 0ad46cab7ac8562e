/*
 * Tests that `test_crash_point` ends the process with exit code 86 when RESTCORE_TEST_CRASH_AT
 * names the point, or names it with `#n` and the point is reached for the nth time. It also tests
 * that the call does nothing when the variable is unset. Each case runs in a death-test child.
 */
#include "base/test_seams.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// Reaches `point` `times` times with RESTCORE_TEST_CRASH_AT set to `setting`; exits 0 when the
// process was not ended.
void reach(const char* setting, const char* point, int times) {
  setenv("RESTCORE_TEST_CRASH_AT", setting, 1);
  for (int i = 0; i < times; ++i) test_crash_point(point);
  // `_exit` ends the child at once with code 0, so exit code 0 means no crash point fired.
  _exit(0);
}

TEST(TestSeamsDeathTest, CrashPointEndsTheProcessAtItsNameOrItsNthVisit) {
  struct Case {
    const char* setting;
    const char* point;
    int times;
    int exit_code;
  };
  // A `#3` suffix fires only on the third visit, so two visits exit 0 and three exit 86. A bare
  // name fires on the first visit, and `#1` does the same.
  const Case cases[] = {
      {"deposit:after_move", "deposit:after_move", 1, 86},
      {"deposit:after_move", "deposit:after_unpack", 5, 0},
      {"deposit:pown_half_written#3", "deposit:pown_half_written", 2, 0},
      {"deposit:pown_half_written#3", "deposit:pown_half_written", 3, 86},
      {"deposit:pown_half_written#3", "deposit:pown_half", 5, 0},  // a prefix is another point
      {"deposit:pown#1", "deposit:pown", 1, 86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " / " + c.point + " x" + std::to_string(c.times));
    EXPECT_EXIT(reach(c.setting, c.point, c.times), ::testing::ExitedWithCode(c.exit_code), "");
  }
}

TEST(TestSeams, CrashPointIsInertWhenUnset) {
  unsetenv("RESTCORE_TEST_CRASH_AT");
  test_crash_point("deposit:after_move");
  SUCCEED();
}

}  // namespace
