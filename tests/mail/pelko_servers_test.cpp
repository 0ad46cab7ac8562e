/*
 * Checks the set of mail servers built from the server list file: which servers carry the P flag,
 * how many data stripes that set allows, and a health table fed by echo results that filters
 * reachable servers and ranks them by latency. SetUp points the data root and the log at a
 * temporary directory. TearDown resets the server set, releases health state, shuts down the
 * directory and closes the log, so the next test starts empty. Before reading the set, each test
 * calls directory_init and then pelko_servers_reset, so the set is rebuilt from the file just
 * written.
 */
#include "mail/pelko_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/server_directory.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "support/test_support.h"

namespace {

class PelkoServersTest : public ::testing::Test {
 protected:
  // The data root is set before the log opens, so server_file_path() and main.log both resolve
  // inside the temporary directory.
  void SetUp() override {
    set_data_root(dir_.path());
    log_open(dir_.sub("main.log"));
  }
  void TearDown() override {
    pelko_servers_reset();
    pelko_health_release();
    directory_shutdown();
    log_close();
    set_data_root("");
  }
  // A server list whose mail flag (P) is on exactly the given servers.
  void write_list(const std::vector<int>& mail) {
    // Starting from the built-in list keeps every server id present, so only the mail flag differs
    // between cases.
    std::vector<ServerEntry> list = builtin_server_list();
    for (ServerEntry& e : list) {
      e.mail = false;
      for (int m : mail)
        if (e.id == m) e.mail = true;
    }
    // ASSERT_EQ in a void helper returns only from write_list; the calling test still runs its
    // remaining checks.
    ASSERT_EQ(write_server_file(server_file_path(), list), RC_OK);
  }
  testsupport::TempDir dir_;
};

TEST_F(PelkoServersTest, BuiltInListFlagsTheNineMailServers) {
  ASSERT_EQ(write_default_server_file(server_file_path()), RC_OK);
  const std::string text = testsupport::read_file(server_file_path());
  ASSERT_NE(text.find(",P"), std::string::npos) << "the list marks mail servers with P";
  ASSERT_EQ(directory_init(false), RC_OK);
  pelko_servers_reset();
  pelko_servers_init();
  EXPECT_EQ(pelko_server_numbers(), (std::vector<int>{0, 1, 11, 13, 14, 18, 20, 22, 24}));
  // Stripe count is the number of mail servers minus one: nine servers give 8 here, and three give
  // 2 in the next test.
  EXPECT_EQ(pelko_data_stripe_count(), 8);
  EXPECT_EQ(pelko_server_list_text(), "0, 1, 11, 13, 14, 18, 20, 22, 24");
  EXPECT_NE(testsupport::read_file(dir_.sub("main.log"))
                .find("Pelko servers initialized (9) from kovra_ips.csv: KOVRA {0, 1, 11, 13, 14, 18, 20, 22, 24}"),
            std::string::npos);
}

TEST_F(PelkoServersTest, SetFollowsTheFileAndStripesNeedTwoServers) {
  struct Case {
    std::vector<int> mail;
    int stripes;
  };
  const Case cases[] = {{{3, 7, 9}, 2}, {{5}, 0}, {{}, 0}};
  for (const Case& c : cases) {
    write_list(c.mail);
    // The directory is shut down and reinitialized so it rereads the file write_list just
    // replaced.
    directory_shutdown();
    ASSERT_EQ(directory_init(false), RC_OK);
    pelko_servers_reset();
    EXPECT_EQ(pelko_server_numbers(), c.mail);  // built by the first reader
    EXPECT_EQ(pelko_data_stripe_count(), c.stripes);
  }
  // Only the empty case produces this warning, and it persists in main.log across loop iterations.
  EXPECT_NE(testsupport::read_file(dir_.sub("main.log")).find("Pelko: no servers flagged 'P' in kovra_ips.csv!"),
            std::string::npos);
}

TEST_F(PelkoServersTest, HealthTableTracksEchoesAndRanksByLatency) {
  ASSERT_EQ(directory_init(false), RC_OK);
  pelko_servers_reset();
  pelko_health_init();
  EXPECT_FALSE(pelko_health_has_data());
  EXPECT_EQ(pelko_healthy_servers(), pelko_server_numbers());  // no data: all of them
  // With no echo data, the ranking falls back to server order across all directory servers, not
  // only the mail ones.
  EXPECT_EQ(pelko_servers_by_latency(3), (std::vector<int>{0, 1, 2}));

  bool responded[25] = {}, errored[25] = {};
  uint32_t latency[25] = {};
  for (int i = 0; i < 25; ++i) {
    // Servers 11 and 2 stay silent, and latency falls as the id rises, so higher ids rank faster.
    responded[i] = i != 11 && i != 2;
    latency[i] = 100 - static_cast<uint32_t>(i);
  }
  errored[13] = true;     // answered with an error: not reachable
  latency[24] = latency[20];  // a tie keeps server order
  pelko_health_record_echo(25, responded, errored, latency);
  EXPECT_TRUE(pelko_health_has_data());
  // The nine mail servers minus 11 (silent) and 13 (errored) leave seven.
  EXPECT_EQ(pelko_healthy_servers(), (std::vector<int>{0, 1, 14, 18, 20, 22, 24}));
  const std::vector<int> ranked = pelko_servers_by_latency(4);
  // Latencies are 23→77, 22→78 and 21→79, then 20 and 24 tie at 80; the tie puts 20 first.
  EXPECT_EQ(ranked, (std::vector<int>{23, 22, 21, 20}));
  // 25 servers minus 2 and 11 (silent) and 13 (errored) leave 22, the same count the log line
  // reports.
  EXPECT_EQ(pelko_servers_by_latency(25).size(), 22u);
  const std::vector<int> all = pelko_servers_by_latency(25);
  EXPECT_EQ(all[3], 20);
  EXPECT_EQ(all[4], 24);
  const PelkoHealth h = pelko_health_get(2);
  EXPECT_FALSE(h.reachable);
  // The timestamp is set even for a server that was recorded as unreachable.
  EXPECT_GT(h.updated_s, 0);
  EXPECT_TRUE(pelko_health_get(0).reachable);
  EXPECT_NE(testsupport::read_file(dir_.sub("main.log")).find("Pelko health updated: 22/25 KOVRAs reachable"),
            std::string::npos);
}

}  // namespace
