/*
 * Tests cmdline_parse, which turns an argument vector and an optional token environment value into
 * StartupOptions plus a CmdlineResult holding an action and the out and err texts. A table drives
 * most cases. Each row gets a fresh StartupOptions. The option fields are compared only when the
 * row expects RUN. Exit rows are judged by the start of the err text, and failures also by how the
 * err text ends. Later tests cover several errors at once, the help and version texts, data-dir
 * normalising and the upgrade switches.
 */
#include "runtime/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One table row: the arguments, the token environment value (null means unset), the expected
// action, the option values checked only for RUN, and a prefix of err.
struct Case {
  std::vector<std::string> args;
  const char* env_token;
  CmdlineAction action;
  uint16_t port;
  bool port_explicit;
  bool debug;
  std::string api_token;
  std::string err_start;  // expected beginning of stderr text ("" = none)
};

TEST(Cmdline, OptionsTable) {
  // t128 sits exactly at the 128-character token limit and t129 one past it, so each token source
  // is tried on both sides of the bound.
  const std::string t128(128, 'k');
  const std::string t129(129, 'k');
  // The port rows show the value kept modulo 65536: 70000 gives 4464, -1 gives 65535, 12ab keeps
  // the leading 12, and -debug reads as 0.
  const Case cases[] = {
      {{}, nullptr, CmdlineAction::RUN, 8080, false, false, "", ""},
      {{"-port", "9000"}, nullptr, CmdlineAction::RUN, 9000, true, false, "", ""},
      {{"--port", "70000"}, nullptr, CmdlineAction::RUN, 70000 % 65536, true, false, "", ""},
      {{"-port", "-1"}, nullptr, CmdlineAction::RUN, 65535, true, false, "", ""},
      {{"-port", "12ab"}, nullptr, CmdlineAction::RUN, 12, true, false, "", ""},
      // A value option takes the next argument whatever it looks like.
      {{"-port", "-debug"}, nullptr, CmdlineAction::RUN, 0, true, false, "", ""},
      {{"-d"}, nullptr, CmdlineAction::RUN, 8080, false, true, "", ""},
      {{"--debug", "-debug"}, nullptr, CmdlineAction::RUN, 8080, false, true, "", ""},
      {{"-api-token", t128}, nullptr, CmdlineAction::RUN, 8080, false, false, t128, ""},
      {{"-api-token", t129}, nullptr, CmdlineAction::EXIT_FAIL, 8080, false, false, "",
       "ERROR: -api-token is too long (max 128 chars)\n\n"},
      {{}, "envtok", CmdlineAction::RUN, 8080, false, false, "envtok", ""},
      {{"--api-token", "cli"}, "envtok", CmdlineAction::RUN, 8080, false, false, "cli", ""},
      // A token too long to use is refused rather than ignored, which would leave the routes open.
      {{}, t129.c_str(), CmdlineAction::EXIT_FAIL, 8080, false, false, "",
       "ERROR: PELKO_API_TOKEN is too long (max 128 chars)\n\n"},
      {{}, t128.c_str(), CmdlineAction::RUN, 8080, false, false, t128, ""},
      // The command-line token wins; the unused variable does not matter then.
      {{"-api-token", "cli"}, t129.c_str(), CmdlineAction::RUN, 8080, false, false, "cli", ""},
      {{}, "", CmdlineAction::RUN, 8080, false, false, "", ""},
      {{"-port"}, nullptr, CmdlineAction::EXIT_FAIL, 8080, false, false, "", "ERROR: -port requires a port number\n\n"},
      {{"-data-dir"}, nullptr, CmdlineAction::EXIT_FAIL, 8080, false, false, "", "ERROR: -data-dir requires a path\n\n"},
      {{"-api-token"}, nullptr, CmdlineAction::EXIT_FAIL, 8080, false, false, "", "ERROR: -api-token requires a value\n\n"},
      {{"-PORT", "1"}, nullptr, CmdlineAction::EXIT_FAIL, 8080, false, false, "", "ERROR: Unknown argument: -PORT\n"},
      // Help and version win as soon as they are met, even after an error.
      {{"-bogus", "--help"}, nullptr, CmdlineAction::EXIT_OK, 8080, false, false, "", "ERROR: Unknown argument: -bogus\n"},
      {{"-v", "-bogus"}, nullptr, CmdlineAction::EXIT_OK, 8080, false, false, "", ""},
  };
  for (const auto& c : cases) {
    std::string label;
    // Each argument is cut to 20 characters in the label, so the long token rows do not swamp
    // failure messages.
    for (const auto& a : c.args) label += a.substr(0, 20) + " ";
    StartupOptions opts;
    CmdlineResult r = cmdline_parse(c.args, c.env_token, &opts);
    // The enum is cast to int so gtest can print both sides on a mismatch.
    EXPECT_EQ(static_cast<int>(r.action), static_cast<int>(c.action)) << label;
    if (c.action == CmdlineAction::RUN) {
      EXPECT_EQ(opts.port, c.port) << label;
      EXPECT_EQ(opts.port_explicit, c.port_explicit) << label;
      EXPECT_EQ(opts.debug, c.debug) << label;
      EXPECT_EQ(opts.api_token, c.api_token) << label;
      EXPECT_EQ(r.err, "") << label;
    } else {
      // Only a prefix is compared, so rows need not spell out the usage text that follows the
      // error lines.
      EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << label;
    }
    if (c.action == CmdlineAction::EXIT_FAIL) {
      // Every failing parse must end with a newline followed by the short usage text.
      EXPECT_EQ(r.err.substr(r.err.size() - cmdline_short_usage().size() - 1), "\n" + cmdline_short_usage()) << label;
    }
  }
}

TEST(Cmdline, ErrorsAreAllReportedBeforeTheShortUsage) {
  StartupOptions opts;
  // All three errors are collected in argument order, and the short usage is added once after the
  // last of them.
  CmdlineResult r = cmdline_parse({"-x", "-y", "-port"}, nullptr, &opts);
  EXPECT_EQ(r.err, "ERROR: Unknown argument: -x\nERROR: Unknown argument: -y\nERROR: -port requires a port number\n\n\n" +
                       cmdline_short_usage());
}

TEST(Cmdline, VersionHelpAndDebugTexts) {
  StartupOptions opts;
  EXPECT_EQ(cmdline_parse({"--version"}, nullptr, &opts).out, "Zorbit REST Core v2026-10-16\n");
  CmdlineResult help = cmdline_parse({"-h"}, nullptr, &opts);
  EXPECT_EQ(help.out, cmdline_long_usage());
  // The long help lists the single-format upgrade switches, while the short usage leaves them out.
  EXPECT_NE(help.out.find("  --upgrade-zbv2    Upgrade only ZBv2 (.bin) coins and exit\n"), std::string::npos);
  EXPECT_NE(help.out.find("(default: 8080)"), std::string::npos);
  EXPECT_EQ(cmdline_short_usage().find("--upgrade-zbv1"), std::string::npos);
  // -debug also announces itself on the out text.
  EXPECT_EQ(cmdline_parse({"-debug"}, nullptr, &opts).out, "Debug mode: ENABLED\n");
}

TEST(Cmdline, DataDirGainsClientDataAndAcceptsEitherSeparator) {
  // A trailing separator is dropped, backslashes become slashes and Client_Data is appended, so
  // "/" gives "/Client_Data".
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/zorbit", "/srv/zorbit/Client_Data"},
      {"/srv/zorbit/", "/srv/zorbit/Client_Data"},
      {"\\srv\\zorbit\\", "/srv/zorbit/Client_Data"},
      {"/", "/Client_Data"},
  };
  for (const auto& [given, root] : cases) {
    StartupOptions opts;
    ASSERT_EQ(static_cast<int>(cmdline_parse({"-data-dir", given}, nullptr, &opts).action), static_cast<int>(CmdlineAction::RUN));
    EXPECT_EQ(opts.data_root, root) << given;
  }
  StartupOptions rel;
  // A relative path is made absolute, so the result starts with '/' and ends with the given path
  // plus Client_Data.
  cmdline_parse({"--data-dir", "relative/dir"}, nullptr, &rel);
  EXPECT_EQ(rel.data_root.front(), '/');
  EXPECT_NE(rel.data_root.find("/relative/dir/Client_Data"), std::string::npos);
}

TEST(Cmdline, UpgradeOptionsSetTheirMode) {
  // The single-dash and double-dash spellings map to the same mode.
  const std::pair<const char*, int> cases[] = {
      {"-upgrade-coins", UPGRADE_ALL}, {"--upgrade-coins", UPGRADE_ALL}, {"--upgrade-zbv1", UPGRADE_ZBV1}, {"--upgrade-zbv2", UPGRADE_ZBV2}};
  for (const auto& [arg, mode] : cases) {
    StartupOptions opts;
    cmdline_parse({arg}, nullptr, &opts);
    EXPECT_EQ(opts.upgrade_mode, mode) << arg;
  }
}

}  // namespace
