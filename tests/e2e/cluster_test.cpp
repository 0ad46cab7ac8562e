// The end-to-end harness itself: a simulator and a service per test, side by side.
#include <gtest/gtest.h>

#include <set>

#include "e2e/cluster_fixture.h"

namespace {

std::string expected_server_list(const std::vector<int>& ports) {
  std::string text;
  for (int s = 0; s < 25; ++s) {
    bool mail = s == 0 || s == 1 || s == 11 || s == 13 || s == 14 || s == 18 || s == 20 || s == 22 || s == 24;
    text += "127.0.0.1:" + std::to_string(ports[s]) + (mail ? ",P\n" : ",K\n");
  }
  return text;
}

TEST(Cluster, TwoClustersRunSideBySideOnTheirOwnPorts) {
  e2e::Cluster a, b;
  ASSERT_TRUE(a.start()) << a.sim_output() << a.service().output();
  ASSERT_TRUE(b.start()) << b.sim_output() << b.service().output();
  std::set<int> ports(a.server_ports().begin(), a.server_ports().end());
  ports.insert(b.server_ports().begin(), b.server_ports().end());
  ports.insert({a.control_port(), b.control_port(), a.service().port(), b.service().port()});
  // 54 = 25 + 25 server ports, plus two control ports and two service ports; a smaller set would
  // mean a port was shared.
  EXPECT_EQ(ports.size(), 54u) << "no port may be shared";
  // Each service's data root names its own simulator's servers.
  EXPECT_EQ(testsupport::read_file(a.data_root() + "/kovra_ips.csv"), expected_server_list(a.server_ports()));
  EXPECT_EQ(testsupport::read_file(b.data_root() + "/kovra_ips.csv"), expected_server_list(b.server_ports()));
  EXPECT_TRUE(a.service().running());
  EXPECT_TRUE(b.service().running());
  // b's service is not stopped here; its destructor stops it.
  EXPECT_EQ(a.service().stop(), 0) << a.service().output();
  EXPECT_EQ(a.stop_sim(), 0) << a.sim_output();
  EXPECT_EQ(b.stop_sim(), 0) << b.sim_output();
}

TEST(Cluster, MintedCoinsSurviveASimulatorRestart) {
  e2e::Cluster cl;
  e2e::ClusterOptions opts;
  opts.start_service = false;
  ASSERT_TRUE(cl.start(opts)) << cl.sim_output();
  // Three coins, two of denomination 0 and one of -3. The test expects the third one to receive
  // serial 3.
  std::string minted = cl.mint("0:2,-3:1", cl.dir() + "/coins");
  ASSERT_NE(minted.find("\"serial\":3"), std::string::npos) << minted;
  std::string before = cl.sim_get("/coin?denomination=-3&serial=3").body;
  ASSERT_EQ(cl.stop_sim(), 0);
  ASSERT_TRUE(cl.start_sim()) << cl.sim_output();
  EXPECT_EQ(cl.sim_get("/coin?denomination=-3&serial=3").body, before);
  // The serial counter came back from the state folder, so the next mint would get serial 4.
  EXPECT_NE(cl.sim_get("/status").body.find("\"next_serial\":4"), std::string::npos);
}

TEST(Cluster, FaultRulesReachTheRunningSimulator) {
  e2e::Cluster cl;
  e2e::ClusterOptions opts;
  opts.start_service = false;
  ASSERT_TRUE(cl.start(opts)) << cl.sim_output();
  // The first rule added gets id 1, and an unknown kind is refused with 0.
  EXPECT_EQ(cl.fault("kind=down&servers=3"), 1);
  EXPECT_EQ(cl.fault("kind=melt"), 0);
  EXPECT_NE(cl.sim_get("/faults").body.find("\"kind\":\"down\",\"servers\":[3]"), std::string::npos);
}

TEST(Cluster, ServiceEchoReachesAllTwentyFiveServers) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  testsupport::HttpReply r = cl.service().get("/api/kovra/echo", 20000);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(r.body.find("\"total_available\":25"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"array_usable\":true"), std::string::npos) << r.body;
}

}  // namespace
