#include <gtest/gtest.h>

#include "runtime/log.h"
#include "support/test_support.h"

TEST(LogNormalize, WordsAndUnits) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"kovra 3 took 120ms", "KOVRA 3 took 120 ms"},
               {"Kovra", "KOVRA"},
               {"KOVRA_ID stays", "KOVRA_ID stays"},
               {"5sec stays", "5sec stays"},
               {"wait 3s", "wait 3 s"},
               {"mykovra", "mykovra"},
               {"10ms.", "10 ms."}};
  for (const auto& c : cases) EXPECT_EQ(log_normalize(c.in), c.out) << c.in;
}

// A request path or parameter holding a line feed must not start a line of its own in the log.
TEST(LogLine, ControlBytesInAMessageCannotForgeALine) {
  testsupport::TempDir dir;
  const std::string path = dir.sub("main.log");
  ASSERT_TRUE(log_open(path));
  log_info(CAT_HTTP, "HttpRequest: GET %s", "/x\n[ERROR/GEN  ] forged\r\x01\tend");
  log_close();
  EXPECT_EQ(testsupport::read_file(path),
            "[INFO/HTTP ] HttpRequest: GET /x\\x0a[ERROR/GEN  ] forged\\x0d\\x01\tend\n");
}

// A batch writes the same bytes as unbatched lines (timestamps, tag, filtered levels and raw text
// alike), nothing before it ends, and all of it when it ends; a nested batch leaves the writing to
// the outer one.
TEST(LogBatch, SameBytesAsSeparateLinesWrittenAtItsEnd) {
  testsupport::TempDir dir;
  const auto emit = [] {
    log_set_tag("ab12");
    log_info(CAT_HTTP, "HttpRequest: GET %s", "/api/program/echo");
    log_debug(CAT_HTTP, "filtered out");
    log_raw("  JSON Body:\n  {\n  }\n");
    log_warn(CAT_NET, "took 5ms");
    log_set_tag("");
  };
  const std::string plain = dir.sub("plain.log");
  ASSERT_TRUE(log_open(plain));
  log_set_timestamps(true);
  emit();
  log_close();

  const std::string batched = dir.sub("batched.log");
  ASSERT_TRUE(log_open(batched));
  log_set_timestamps(true);
  {
    LogBatch outer;
    {
      LogBatch inner;
      emit();
    }
    EXPECT_EQ(testsupport::read_file(batched), "");
  }
  const std::string text = testsupport::read_file(batched);
  log_close();
  // The timestamps may differ by a second: compare past them.
  const auto strip = [](std::string s) {
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find('\n', pos);
      if (end == std::string::npos) end = s.size();
      std::string line = s.substr(pos, end - pos);
      if (line.size() > 22 && line[0] == '[' && line[20] == ']') line = line.substr(22);
      out += line + "\n";
      pos = end + 1;
    }
    return out;
  };
  EXPECT_EQ(strip(text), strip(testsupport::read_file(plain)));
  EXPECT_EQ(strip(text),
            "[INFO/HTTP /ab12] HttpRequest: GET /api/program/echo\n  JSON Body:\n  {\n  }\n"
            "[WARN/NET  /ab12] took 5 ms\n");
}
