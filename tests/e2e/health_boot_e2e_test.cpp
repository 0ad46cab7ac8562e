// The boot health sweep and the health pass's time budget through the real binary: a start runs
// the sweep after its (shortened) delay and keeps its completion time; a restart within the
// interval runs none; a shutdown during the delay stops the worker at once; the server role runs
// no sweep; a pass whose budget is spent after a slow detect stops with its own message and leaves
// nothing in Grade.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_folder.h"
#include "e2e/cluster_fixture.h"
#include "support/test_support.h"

namespace {

// Finds the first "name": in the text, with no regard for nesting. A quoted value is returned
// without its quotes; any other value runs up to the next comma or closing brace. For
// {"task_id":"ab","n":3}, "task_id" gives ab and "n" gives 3. An absent member gives an empty
// string.
std::string member(const std::string& json, const char* name) {
  const std::string key = std::string("\"") + name + "\":";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  size_t p = at + key.size();
  if (json[p] == '"') return json.substr(p + 1, json.find('"', p + 1) - p - 1);
  return json.substr(p, json.find_first_of(",}", p) - p);
}

// The search resumes one character past each match, so overlapping matches are counted too: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Polls the service's main log every 100 ms until the text appears, giving up after timeout_ms.
// For example, 60000 ms allows up to 600 polls.
bool wait_log(e2e::Cluster& cl, const std::string& what, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    if (cl.service().main_log().find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

e2e::ClusterOptions with_delay(const char* ms) {
  e2e::ClusterOptions o;
  o.service.env["RESTCORE_TEST_HEALTH_BOOT_DELAY_MS"] = ms;
  return o;
}

// The last-run file must hold whole seconds since the epoch, followed by a newline, and be within
// 120 s of now. The service is restarted 1.1 s later, inside the interval. After a further 1.5 s,
// the file must be unchanged and the log must still show only one completed sweep.
TEST(HealthBootE2E, ASweepKeepsItsCompletionTimeAndARestartWithinTheIntervalRunsNone) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start(with_delay("200"))) << cl.sim_output();
  EXPECT_NE(cl.service().output().find("Boot health check deferred to background thread.\n"), std::string::npos);
  ASSERT_TRUE(wait_log(cl, "Boot health check complete", 60000)) << cl.service().main_log();
  const std::string file = cl.data_root() + "/health_last_run.txt";
  const std::string first = testsupport::read_file(file);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '\n');
  // std::stoll reads the leading digits and stops at the newline.
  const long long when = std::stoll(first);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(now - when), 120);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_HEALTH_BOOT_DELAY_MS", "200"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(testsupport::read_file(file), first);
  EXPECT_EQ(count_of(cl.service().main_log(), "Boot health check complete"), 1u) << cl.service().main_log();
}

TEST(HealthBootE2E, AShutdownDuringTheDelayStopsTheWorkerAtOnce) {
  e2e::Cluster cl;
  // 600000 ms is the 600 s the log line reports. A stop during that wait must end the worker
  // without the 2 s warning and before any sweep completes.
  ASSERT_TRUE(cl.start(with_delay("600000"))) << cl.sim_output();
  ASSERT_TRUE(wait_log(cl, "Boot health: health pass in 600 s", 10000)) << cl.service().main_log();
  cl.stop();
  const std::string log = cl.service().main_log();
  EXPECT_EQ(log.find("Boot health worker did not stop within 2s"), std::string::npos) << log;
  EXPECT_EQ(log.find("Boot health check complete"), std::string::npos);
}

TEST(HealthBootE2E, TheServerRoleRunsNoSweep) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start(with_delay("200"))) << cl.sim_output();
  ASSERT_TRUE(wait_log(cl, "Boot health check complete", 60000));
  // The last-run file is deleted so that only the role can prevent a sweep. The interval line is
  // also removed, so the server role's default of 0 applies. Finding "health pass in" exactly once
  // means only the first start scheduled a pass.
  std::remove((cl.data_root() + "/health_last_run.txt").c_str());
  // The role's own default (0 for a server) applies when the interval is not written down.
  std::string conf = testsupport::read_file(cl.data_root() + "/rest_core.conf");
  const size_t at = conf.find("health_check_interval_hours=");
  if (at != std::string::npos) conf.erase(at, conf.find('\n', at) - at);
  ASSERT_TRUE(testsupport::write_file(cl.data_root() + "/rest_core.conf", conf + "\nnode_role=server\n"));
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_HEALTH_BOOT_DELAY_MS", "200"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_FALSE(testsupport::file_exists(cl.data_root() + "/health_last_run.txt"));
  EXPECT_EQ(count_of(cl.service().main_log(), "Boot health: health pass in"), 1u);
}

TEST(HealthBootE2E, ASpentBudgetStopsThePassWithItsOwnMessageAndNothingInGrade) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const std::string conf = testsupport::read_file(cl.data_root() + "/rest_core.conf");
  // The pass is given a 1000 ms budget. Each answer to group 1 command 10 is then delayed by 1500
  // ms, which spends the whole budget. The pass must fail with its budget message, leave Grade
  // empty, and keep all three minted coins in Bank.
  ASSERT_TRUE(testsupport::write_file(cl.data_root() + "/rest_core.conf", conf + "\nhealth_boot_deadline_ms=1000\n"));
  ASSERT_TRUE(cl.restart_service());
  const std::string wallet = cl.data_root() + "/Wallets/Default";
  ASSERT_FALSE(cl.mint("0:3", wallet + "/Bank").empty());
  ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=encryption_keys").status, 200);
  ASSERT_FALSE(cl.mint("0:1", cl.data_root() + "/Wallets/encryption_keys/Bank").empty());
  ASSERT_GT(cl.fault("kind=delay&delay_ms=1500&group=1&command=10"), 0);
  auto r = cl.service().post("/api/health/check", "wallet_path=" + wallet, "application/x-www-form-urlencoded", 60000);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string body;
  EXPECT_EQ(cl.wait_task(member(r.body, "task_id"), 120000, &body), "failed") << body;
  EXPECT_NE(body.find("time budget exhausted"), std::string::npos) << body;
  EXPECT_NE(cl.service().main_log().find("Health check deadline 1000 ms exhausted; remaining phases skipped"),
            std::string::npos);
  std::vector<std::string> grade;
  list_folder_files(wallet + "/Grade", "", &grade);
  EXPECT_TRUE(grade.empty());
  std::vector<std::string> bank;
  list_folder_files(wallet + "/Bank", "", &bank);
  EXPECT_EQ(bank.size(), 3u) << cl.service().main_log();
}

}  // namespace
