// The commands table and how zorbit finds the service.
#include "command_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "service_client.h"
#include "support/test_support.h"

namespace {

TEST(CommandTable, LookupTakesTheLongestNameAndEveryRowIsComplete) {
  size_t used = 0;
  // The longest command name wins: "locker put" consumes two words and leaves the rest as options
  // and operands.
  const Command* c = find_command({"locker", "put", "--amount", "2", "KEY"}, &used);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "locker put");
  EXPECT_EQ(used, 2u);
  c = find_command({"balance", "Savings"}, &used);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "balance");
  EXPECT_EQ(used, 1u);
  // "locker" alone is a group, not a command, so the lookup fails, as it does for an unknown word.
  EXPECT_EQ(find_command({"locker"}, &used), nullptr);
  EXPECT_TRUE(is_command_group("locker"));
  EXPECT_FALSE(is_command_group("balance"));
  EXPECT_EQ(find_command({"bogus"}, &used), nullptr);

  std::set<std::string> names;
  // Each row has a unique name, a usage line that begins with that name, a summary and a run
  // function, appears in the program help indented by two spaces, and has help that opens with its
  // usage line.
  for (const Command& row : command_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
    EXPECT_EQ(row.usage.rfind(row.name, 0), 0u) << row.usage;
    EXPECT_FALSE(row.summary.empty()) << row.name;
    EXPECT_NE(row.run, nullptr) << row.name;
    EXPECT_NE(program_help().find("  " + row.usage), std::string::npos) << row.name;
    EXPECT_EQ(command_help(row).rfind("usage: zorbit " + row.usage + "\n", 0), 0u);
  }
  // The jobs a user names have a command each.
  for (const char* job :
       {"status",     "wallets",     "balance",    "coins",         "history",         "create",   "rename",
        "delete",     "deposit",     "transfer",   "export",        "change",          "health",   "fix",
        "locker put", "locker peek", "locker get", "password load", "password status", "encrypt",  "decrypt",
        "mail send",  "mail list",   "mail read",  "mail search",   "tasks",           "shutdown", "call"})
    EXPECT_TRUE(names.count(job)) << job;
}

TEST(ServiceDiscovery, UrlThenPortFileThenDefault) {
  testsupport::TempDir data, program;
  ASSERT_EQ(mkdir(data.sub("Client_Data").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(program.sub("Client_Data").c_str(), 0700), 0);
  ASSERT_TRUE(testsupport::write_file(data.sub("Client_Data/core.port"), "51234\n"));
  ASSERT_TRUE(testsupport::write_file(program.sub("Client_Data/core.port"), "40001\n"));
  struct Case {
    std::string url, data_dir, program_dir, expected;
  } cases[] = {
      {"http://127.0.0.1:9000/", data.path(), program.path(), "http://127.0.0.1:9000"},
      {"localhost:9001", "", program.path(), "http://localhost:9001"},
      {"", data.path(), program.path(), "http://127.0.0.1:51234"},
      {"", "", program.path(), "http://127.0.0.1:40001"},  // the program's own folder by default
      {"", data.sub("nowhere"), program.path(), "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(discover_base_url(c.url, c.data_dir, c.program_dir), c.expected) << c.url;
  // A port file that does not hold a port is no port.
  for (const char* bad : {"", "port", "70000", "0", "123456"}) {
    ASSERT_TRUE(testsupport::write_file(data.sub("Client_Data/core.port"), bad));
    EXPECT_EQ(discover_base_url("", data.path(), data.path()), "http://127.0.0.1:8080") << bad;
  }
}

TEST(ServiceDiscovery, FormParametersAreEncoded) {
  // Spaces become %20 rather than "+", and "/", "#", "&" and "=" are escaped as well.
  EXPECT_EQ(form_encode({{"wallet", "My Savings"}, {"file", "/tmp/1 Zorbit #5.bin"}, {"memo", "a&b=c"}}),
            "wallet=My%20Savings&file=%2Ftmp%2F1%20Zorbit%20%235.bin&memo=a%26b%3Dc");
  EXPECT_EQ(form_encode({}), "");
  // Non-ASCII text is escaped byte by byte in uppercase hex.
  EXPECT_EQ(form_encode({{"x", "\xC3\xA9"}}), "x=%C3%A9");
}

}  // namespace
