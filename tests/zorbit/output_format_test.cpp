// What zorbit prints for people: amounts, tables and error lines.
#include "output_format.h"

#include <gtest/gtest.h>

namespace {

TEST(OutputFormat, AmountsKeepTheServiceDecimalsAndGroupThousands) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "0"},
      {"25.3", "25.3"},
      {"1000", "1,000"},
      {"1234567.00000001", "1,234,567.00000001"},
      {"999999.5", "999,999.5"},
      {"-1234.5", "-1,234.5"},
      {"12.50", "12.5"},                                    // trailing zeros of the fraction go
      {"18446744073.70955161", "18,446,744,073.70955161"},  // beyond a double's exact range
      {"1e5", "1e5"},                                       // not a plain decimal: unchanged
      {"abc", "abc"},
      {"", ""},
      {"5.", "5."},
  };
  for (const Case& c : cases) EXPECT_EQ(format_zorbit(c.in), c.out) << c.in;
}

TEST(OutputFormat, TablesAlignColumnsByCharactersNotBytes) {
  const std::string t = render_table(
      {"NAME", "VALUE", "NOTE"}, {{"Default", "25.3", "ok"}, {"Épargne", "1,000", ""}, {"x", "0.1", "long note"}}, {1});
  EXPECT_EQ(t,
            "NAME     VALUE  NOTE\n"
            "Default   25.3  ok\n"
            "Épargne  1,000\n"
            "x          0.1  long note\n");
  // A short row is padded with empty cells; no line ends in spaces.
  EXPECT_EQ(render_table({"A", "B"}, {{"1"}}), "A  B\n1\n");
  EXPECT_EQ(render_pairs({{"Wallet", "Default"}, {"Balance", "1 Zorbit"}}), "Wallet   Default\nBalance  1 Zorbit\n");
}

TEST(OutputFormat, AnErrorIsOneLineWithTheServiceMessageAndDetail) {
  EXPECT_EQ(error_line(400, R"({"error":true,"message":"Insufficient funds","code":400})"),
            "error: Insufficient funds");
  EXPECT_EQ(error_line(500, R"({"error":true,"message":"Coin export failed","code":500,"detail":"RC_FILE"})"),
            "error: Coin export failed (RC_FILE)");
  // Where the coins of a failed move are held stays on the line.
  EXPECT_EQ(
      error_line(500, R"({"error":true,"message":"Upload failed","outcome":"undecided","hint":"The coins are held"})"),
      "error: Upload failed. The coins are held");
  // Not the service's error shape: the status and the start of the body, on one line.
  EXPECT_EQ(error_line(502, "bad\ngateway"), "error: HTTP 502: bad gateway");
  EXPECT_EQ(error_line(404, ""), "error: HTTP 404");
}

TEST(OutputFormat, DisplayWidthCountsCodePoints) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\xE2\x96\x88\xE2\x96\x91"), 2u);  // two bar cells
  EXPECT_EQ(display_width(""), 0u);
}

}  // namespace
