// The command line of zorbit: global options anywhere, each command's own options, operands.
#include "cli_args.h"

#include <gtest/gtest.h>

namespace {

// Global options are parsed first; command options are applied only when that stage reported no
// error, so the first error found is the one returned.
ParsedLine parse(const std::vector<std::string>& args, const OptionList& allowed) {
  ParsedLine line = parse_global(args);
  if (line.error.empty()) apply_command_options(allowed, &line);
  return line;
}

// The first list names options that take a value and the second names switches, as the error cases
// below show for --wallet and --skip-fix.
const OptionList kDeposit{{"wallet", "memo"}, {"skip-fix"}};

TEST(CliArgs, GlobalOptionsStandAnywhereAndCommandOptionsAreSplitFromOperands) {
  // Global options are recognised before and after the command word, in both the "--url=v" and the
  // "--url v" forms; words keep the command and its operands in order.
  ParsedLine l = parse({"--json", "deposit", "--wallet", "Savings", "a.bin", "--url=http://127.0.0.1:9000",
                        "--memo=pay day", "b.bin", "--skip-fix", "--token", "t0k", "--no-wait", "--data-dir", "/d"},
                       kDeposit);
  ASSERT_EQ(l.error, "");
  EXPECT_TRUE(l.global.json);
  EXPECT_TRUE(l.global.no_wait);
  EXPECT_FALSE(l.global.help);
  EXPECT_EQ(l.global.url, "http://127.0.0.1:9000");
  EXPECT_EQ(l.global.token, "t0k");
  EXPECT_EQ(l.global.data_dir, "/d");
  EXPECT_EQ(l.words, (std::vector<std::string>{"deposit", "a.bin", "b.bin"}));
  EXPECT_EQ(option_value(l, "wallet"), "Savings");
  EXPECT_EQ(option_value(l, "memo"), "pay day");
  EXPECT_TRUE(option_given(l, "skip-fix"));
  EXPECT_FALSE(option_given(l, "from"));
  // An option that was not given returns the supplied fallback.
  EXPECT_EQ(option_value(l, "from", "x"), "x");
}

TEST(CliArgs, UsageErrorsAreReportedNotGuessed) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"deposit", "--colour", "red"}, "unknown option --colour"},
      {{"deposit", "-x"}, "unknown option -x"},
      {{"deposit", "a.bin", "--wallet"}, "option --wallet needs a value"},
      {{"deposit", "--skip-fix=yes"}, "option --skip-fix takes no value"},
      {{"balance", "--url"}, "option --url needs a value"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case's last argument.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(parse(c.args, kDeposit).error, c.error);
  }
}

TEST(CliArgs, OperandsThatLookLikeOptions) {
  // Negative numbers, a lone "-", and anything after "--" are operands; a value may start with "-".
  ParsedLine l = parse({"call", "-5", "-", "--memo", "-neg-", "--", "--wallet", "-x"}, kDeposit);
  ASSERT_EQ(l.error, "");
  EXPECT_EQ(l.words, (std::vector<std::string>{"call", "-5", "-", "--wallet", "-x"}));
  EXPECT_EQ(option_value(l, "memo"), "-neg-");
  // A repeated option keeps every value in order; the first one is the option's value.
  ParsedLine twice = parse({"deposit", "--memo", "a", "--memo", "b"}, kDeposit);
  // The options map keeps both values in the order they were given.
  EXPECT_EQ(twice.options["memo"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(option_value(twice, "memo"), "a");
}

TEST(CliArgs, HelpIsAGlobalSwitch) {
  for (const char* h : {"-h", "--help"}) {
    // An empty option list is enough here: help is parsed at the global stage and removed from the
    // words.
    ParsedLine l = parse({"locker", "put", h}, {});
    EXPECT_TRUE(l.global.help) << h;
    EXPECT_EQ(l.words, (std::vector<std::string>{"locker", "put"}));
  }
}

}  // namespace
