// The beacon's timestamp file in its written and older forms, and the error backoff.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/beacon_times.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

// In the junk case only global=9 survives: a non-numeric global, a negative value and lines for
// servers 99 and 25 are each dropped. The last case shows that when the bare number, the global
// key and the older key all appear, the largest value is kept.
TEST(BeaconTimes, ReadsEveryForm) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t global;
    std::vector<std::pair<int, uint32_t>> per;
  };
  const Case cases[] = {
      {"written form", "global=500\n11=500\n14=480\n", 500, {{11, 500}, {14, 480}}},
      {"bare number only", "1700000000\n", 1700000000u, {}},
      {"older keys", "last_tell_timestamp=42\nkovra11=40\nkovra14=41\n", 42, {{11, 40}, {14, 41}}},
      {"comments, blanks, CRLF, spaces", "# saved\r\n\r\n global = 7 \r\n11=6\r\n", 7, {{11, 6}}},
      {"junk lines ignored", "hello\nglobal=x\n11=-3\n99=5\n25=1\nglobal=9\n", 9, {}},
      {"largest wins", "global=9\n5\nlast_tell_timestamp=3\n", 9, {}},
      {"empty", "", 0, {}},
  };
  for (const Case& c : cases) {
    BeaconTimes t = beacon_times_parse(c.text);
    EXPECT_EQ(t.global, c.global) << c.name;
    // Counting first means a server the parse missed shows up here, not only through the lookups
    // below.
    EXPECT_EQ(t.per_beacon.size(), c.per.size()) << c.name;
    for (const auto& [server, v] : c.per) EXPECT_EQ(t.per_beacon[server], v) << c.name << " " << server;
  }
}

TEST(BeaconTimes, WritesAndReadsBack) {
  testsupport::TempDir dir;
  const std::string path = beacon_times_path(dir.path());
  // A path with no file behind it loads as RC_OK with everything zero, so a first start needs no
  // file.
  BeaconTimes missing;
  ASSERT_EQ(beacon_times_load(path, &missing), RC_OK);
  EXPECT_EQ(missing.global, 0u);
  EXPECT_TRUE(missing.per_beacon.empty());

  BeaconTimes t;
  // 4000000000 is above INT32_MAX, so the round trip shows the full unsigned range survives
  // formatting and parsing.
  t.global = 4000000000u;
  t.per_beacon[14] = 3999999999u;
  t.per_beacon[11] = 4000000000u;
  // Server 14 is set before 11, yet 11 is written first: per-server lines follow ascending server
  // number after the global line.
  EXPECT_EQ(beacon_times_format(t), "global=4000000000\n11=4000000000\n14=3999999999\n");
  ASSERT_EQ(beacon_times_save(path, t), RC_OK);
  BeaconTimes back;
  ASSERT_EQ(beacon_times_load(path, &back), RC_OK);
  EXPECT_EQ(back.global, t.global);
  EXPECT_EQ(back.per_beacon, t.per_beacon);
}

TEST(BeaconTimes, BackoffDoublesToSixtyAndStays) {
  std::vector<int> seen;
  // From 1 each step doubles until it would pass 60, so 32 goes to 60 rather than 64 and then
  // stays at 60.
  int b = 1;
  for (int errors = 0; errors < 9; ++errors) {
    seen.push_back(b);
    b = beacon_next_backoff(b);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // A zero backoff restarts at 1 rather than staying at zero.
  EXPECT_EQ(beacon_next_backoff(0), 1);
}

TEST(BeaconTimes, WaitAfterAPing) {
  struct Case {
    const char* name;
    size_t records;
    bool any_new;
    uint32_t elapsed_ms;
    uint32_t wait;
  };
  const Case cases[] = {
      {"held 20 s, nothing: poll again at once", 0, false, 20000, 0},
      {"held exactly 5 s, nothing", 0, false, 5000, 0},
      {"quick 245: idle", 0, false, 4999, 600000},
      {"quick, new mail: pause", 2, true, 30, 5000},
      {"quick, only known ones: idle", 2, false, 30, 600000},
      {"held, new mail: at once", 1, true, 7000, 0},
  };
  // The last two arguments are the idle wait (600000 ms) and the pause after new mail (5000 ms). A
  // ping held 5000 ms or longer gives 0, whatever arrived. At 4999 ms it gives the pause if any
  // record was new and the idle wait otherwise.
  for (const Case& c : cases)
    EXPECT_EQ(beacon_wait_after_ping(c.records, c.any_new, c.elapsed_ms, 600000, 5000), c.wait) << c.name;
}

TEST(BeaconTimes, CursorStopsBeforeTheFirstUnhandled) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, bool>> batch;
    uint32_t cursor;
  };
  const Case cases[] = {
      {"all handled", {{10, true}, {12, true}, {11, true}}, 12},
      {"second unhandled", {{10, true}, {12, false}, {13, true}}, 10},
      {"first unhandled", {{10, false}, {12, true}}, 0},
      {"empty batch stays", {}, 0},
  };
  // The cursor is the largest handled value before the first unhandled entry. All handled gives 12
  // even though 11 comes last. A failure at the second entry stops at 10, and a failure first or
  // an empty batch leaves 0.
  for (const Case& c : cases) EXPECT_EQ(beacon_cursor_after(c.batch), c.cursor) << c.name;
}

}  // namespace
