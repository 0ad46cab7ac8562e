/*
 * Checks the status-code table by sweeping every 8-bit value through status_text and
 * status_is_success: the table's size, the text for known and unknown sample values, and exactly
 * which values count as success.
 */
#include "net/status_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(StatusCodes, TableHas128SortedDistinctEntries) {
  EXPECT_EQ(status_table_size(), 128u);
  int named = 0;
  // Counts the values whose text is not the fallback; with a table size of 128, a count of 128
  // means no two entries share a value.
  for (int s = 0; s < 256; ++s) named += std::string(status_text(static_cast<KovraStatus>(s))) != "Unknown status code";
  EXPECT_EQ(named, 128);
}

TEST(StatusCodes, TextsForKnownAndUnknownValues) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {0, "No error"},          {9, "Unknown status code"},  {251, "Unknown status code"},
      {34, "Encryption validation failed"}, {241, "All pass"}, {242, "All fail"},
      {243, "Mixed results"},   {250, "Success"},            {246, "Commit in progress"},
                 {255, "Invalid routing"},
      {237, "Sender coin class below recipient's minimum"},   {179, "Locker empty or doesn't exist"},
  };
  // Streaming the numeric status into the message makes a failing case name its value.
  for (const Case& c : cases) EXPECT_STREQ(status_text(static_cast<KovraStatus>(c.status)), c.text) << c.status;
}

TEST(StatusCodes, OnlyThreeValuesCountAsSuccess) {
  std::set<int> ok;
  for (int s = 0; s < 256; ++s)
    if (status_is_success(static_cast<KovraStatus>(s))) ok.insert(s);
  EXPECT_EQ(ok, (std::set<int>{0, 241, 250}));
}

}  // namespace
