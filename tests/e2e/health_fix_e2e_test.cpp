// /api/health/fix through the real binary on the simulated servers: fracked coins filed by
// /api/health/authenticate are made whole by tickets and FIX2 and end in Bank with the servers
// holding the files' numbers; refused tickets leave the coins untouched; one health operation at a
// time; coins authentic everywhere leave Fracked; a long report reaches the task whole.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json_scan.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "support/test_support.h"

namespace {

using coin_test::minted_serials;
using coin_test::servers_list;
using coin_test::files_in;

// A member of a reply, or of the task data within a task reply (a number, true/false or a string).
std::string member(const std::string& json, const char* name) {
  // Only the first occurrence of the quoted name and colon is read. A quoted value runs to the
  // next quote; any other value runs to the next comma or brace, so {"coins_healed":3} gives 3. An
  // absent member gives the empty string.
  const std::string key = std::string("\"") + name + "\":";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  size_t p = at + key.size();
  if (json[p] == '"') return json.substr(p + 1, json.find('"', p + 1) - p - 1);
  return json.substr(p, json.find_first_of(",}", p) - p);
}

class HealthFixE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    wallet = cl.data_root() + "/Wallets/Default";
    ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=encryption_keys").status, 200);
    ASSERT_FALSE(cl.mint("0:1", cl.data_root() + "/Wallets/encryption_keys/Bank").empty());
  }
  testsupport::HttpReply post(const std::string& route, const std::string& form) {
    return cl.service().post(route, form, "application/x-www-form-urlencoded", 60000);
  }
  // Starts a fix and returns its task id ("" when refused).
  std::string start_fix(const std::string& extra = "") {
    auto r = post("/api/health/fix", "wallet_path=" + wallet + extra);
    EXPECT_EQ(r.status, 200) << r.body;
    // Every accepted fix must report the FIX2 command. On a refusal this check and the status
    // check fail, and the missing task_id gives "".
    EXPECT_EQ(member(r.body, "fix_command"), "FIX2 (CMD 61)");
    return member(r.body, "task_id");
  }
  // Polls the task until it ends; its file's payload.
  std::string wait_task(const std::string& id) {
    // The task is polled up to 1200 times, 100 ms apart, about two minutes. A reply counts as
    // ended only when it is 200 and no longer shows "status":"running".
    for (int i = 0; i < 1200; ++i) {
      auto r = cl.service().get("/api/system/tasks?task_id=" + id);
      if (r.body.find("\"status\":\"running\"") == std::string::npos && r.status == 200) return r.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "task did not end: " << id;
    return {};
  }
  std::vector<std::string> sim_numbers(int8_t dn, uint32_t serial) {
    auto r = cl.sim_get("/coin?denomination=" + std::to_string(dn) + "&serial=" + std::to_string(serial));
    std::vector<std::string> out;
    // Each number entry is a quote, 32 hex digits, a quote and a comma, 35 characters. The loop
    // starts just past the opening bracket and needs 25 entries with no spaces between them.
    for (size_t p = r.body.find("\"numbers\":[") + 11; out.size() < 25; p += 35) out.push_back(r.body.substr(p + 1, 32));
    return out;
  }
  void corrupt(uint32_t serial, const std::string& servers) {
    ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(serial) + "&mode=fracked&servers=" +
                                          servers)
                  .status,
              200);
  }
  // The comma after the serial keeps serial 12 from matching the entry for 123. The detail runs
  // only to the next closing brace, so it cannot hold a nested object.
  std::string detail_of(const std::string& payload, uint32_t serial) {
    const size_t at = payload.find("\"serial_number\":" + std::to_string(serial) + ",");
    return at == std::string::npos ? std::string() : payload.substr(at, payload.find('}', at) - at);
  }

  e2e::Cluster cl;
  std::string wallet;
};

TEST_F(HealthFixE2E, CoinsFrackedOnOneFiveAndTwelveServersAreHealedIntoBank) {
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:3", wallet + "/Bank"));
  ASSERT_EQ(sn.size(), 3u);
  // sn[0] is fracked on one server, sn[1] on five (0-4) and sn[2] on twelve (13-24).
  corrupt(sn[0], "7");
  corrupt(sn[1], servers_list(0, 5));
  corrupt(sn[2], servers_list(13, 25));
  auto a = post("/api/health/authenticate", "wallet_path=" + wallet);
  ASSERT_EQ(a.status, 200) << a.body;
  // Authenticate must first move all three coins to Fracked, the folder the fix then works on.
  ASSERT_EQ(member(a.body, "fracked"), "3") << a.body;
  ASSERT_EQ(files_in(wallet + "/Fracked").size(), 3u);

  const std::string payload = wait_task(start_fix());
  EXPECT_NE(payload.find("\"status\":\"success\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"message\":\"Fix fracked complete\""), std::string::npos) << payload;
  EXPECT_EQ(member(payload, "coins_healed"), "3") << payload;
  EXPECT_EQ(member(payload, "coins_processed"), "3");
  for (uint32_t s : sn) EXPECT_NE(detail_of(payload, s).find("\"final_folder\":\"Bank\""), std::string::npos) << payload;
  // The coin fracked on twelve servers must report all twelve fixed.
  EXPECT_NE(detail_of(payload, sn[2]).find("\"kovra_fixed\":12"), std::string::npos) << payload;
  EXPECT_TRUE(files_in(wallet + "/Fracked").empty());
  const std::vector<std::string> bank = files_in(wallet + "/Bank");
  ASSERT_EQ(bank.size(), 3u);
  for (const std::string& n : bank) {
    Coin c;
    ASSERT_EQ(coin_file_read(wallet + "/Bank/" + n, &c), RC_OK);
    const std::vector<std::string> nums = sim_numbers(c.denomination, c.serial_number);
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(nums[i], hex_lower(c.an[i], 16)) << "server " << i << " serial " << c.serial_number;
      // Each healed file must carry status 10 on every server as well as the servers' numbers.
      EXPECT_EQ(c.pown_status[i], 10);
    }
  }
}

TEST_F(HealthFixE2E, TicketsRefusedByThirteenServersLeaveTheCoinsUntouched) {
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:2", wallet + "/Bank"));
  ASSERT_EQ(sn.size(), 2u);
  corrupt(sn[0], "23,24");
  corrupt(sn[1], "24");
  ASSERT_EQ(post("/api/health/authenticate", "wallet_path=" + wallet).status, 200);
  std::vector<std::string> before;
  for (const std::string& n : files_in(wallet + "/Fracked")) before.push_back(testsupport::read_file(wallet + "/Fracked/" + n));
  ASSERT_EQ(before.size(), 2u);
  // The fault refuses group 2, command 40 on thirteen servers (0-12); the coins must then stay
  // exactly as they were.
  ASSERT_GT(cl.fault("kind=refuse&group=2&command=40&servers=" + servers_list(0, 13)), 0);

  const std::string payload = wait_task(start_fix());
  EXPECT_NE(payload.find("\"status\":\"success\""), std::string::npos) << payload;
  EXPECT_EQ(member(payload, "coins_failed"), "2") << payload;
  EXPECT_EQ(member(payload, "coins_healed"), "0");
  const std::string d = detail_of(payload, sn[0]);
  // The string has one character per server, in groups of five. Servers 0-12 show one letter,
  // 13-22 another, and 23 and 24, where sn[0] is fracked, their own.
  EXPECT_NE(d.find("\"ticket_results\":\"sssss sssss sssTT TTTTT TTTf-\""), std::string::npos) << d;
  EXPECT_NE(d.find("\"final_folder\":\"Fracked\""), std::string::npos) << d;
  std::vector<std::string> after;
  for (const std::string& n : files_in(wallet + "/Fracked")) after.push_back(testsupport::read_file(wallet + "/Fracked/" + n));
  // The Fracked files are compared byte for byte with their contents before the fix.
  EXPECT_EQ(after, before);
  EXPECT_TRUE(files_in(wallet + "/Bank").empty());
}

TEST_F(HealthFixE2E, OneHealthOperationAtATimeAndABadTimeoutLeavesTheClaimFree) {
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:1", wallet + "/Bank"));
  corrupt(sn[0], "3");
  ASSERT_EQ(post("/api/health/authenticate", "wallet_path=" + wallet).status, 200);
  // A 2000 delay on group 2, command 40 keeps the first fix running while the second request
  // arrives.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=2000&group=2&command=40"), 0);
  const std::string first = start_fix();
  auto busy = post("/api/health/fix", "wallet_path=" + wallet);
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(member(busy.body, "message"), "Health operation already in progress") << busy.body;
  const std::string payload = wait_task(first);
  EXPECT_EQ(member(payload, "coins_healed"), "1") << payload;

  // 120001 is one above the range the message gives, 0 to 120000; -1 below is also refused with
  // 400.
  auto bad = post("/api/health/fix", "wallet_path=" + wallet + "&timeout_ms=120001");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(member(bad.body, "message"), "timeout_ms must be between 0 and 120000");
  EXPECT_EQ(post("/api/health/fix", "wallet_path=" + wallet + "&timeout_ms=-1").status, 400);
  // An unknown wallet gives 404 rather than 400.
  EXPECT_EQ(post("/api/health/fix", "wallet_path=" + cl.data_root() + "/Wallets/Nowhere").status, 404);
  // 120000 is accepted, so the upper bound is inclusive. The refused requests did not keep the
  // health claim.
  const std::string next = start_fix("&timeout_ms=120000");  // the claim was released
  EXPECT_NE(wait_task(next).find("\"status\":\"success\""), std::string::npos);
}

TEST_F(HealthFixE2E, CoinsAuthenticEverywhereLeaveFrackedForBank) {
  // The coins are minted straight into Fracked with no corruption, so every server passes them.
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:2", wallet + "/Fracked"));
  ASSERT_EQ(sn.size(), 2u);
  const std::string payload = wait_task(start_fix());
  EXPECT_EQ(member(payload, "coins_authentic"), "2") << payload;
  for (uint32_t s : sn) EXPECT_NE(detail_of(payload, s).find("\"final_folder\":\"Bank\""), std::string::npos) << payload;
  EXPECT_TRUE(files_in(wallet + "/Fracked").empty());
  EXPECT_EQ(files_in(wallet + "/Bank").size(), 2u);
}

TEST_F(HealthFixE2E, AReportOfOneHundredFiftyCoinsReachesTheTaskWhole) {
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:150", wallet + "/Fracked"));
  ASSERT_EQ(sn.size(), 150u);
  // Coin k is fracked on server k % 25, so each of the 25 servers holds a wrong number for 6 of
  // the 150 coins.
  for (size_t k = 0; k < sn.size(); ++k) corrupt(sn[k], std::to_string(k % 25));
  const std::string payload = wait_task(start_fix());
  EXPECT_EQ(member(payload, "coins_healed"), "150") << payload.substr(0, 400);
  EXPECT_EQ(member(payload, "details_total"), "150");
  // The report counts all 150 coins but carries only 100 details, each counted below by its
  // final_folder member.
  EXPECT_EQ(member(payload, "details_truncated"), "true");
  size_t details = 0;
  for (size_t p = payload.find("\"final_folder\""); p != std::string::npos; p = payload.find("\"final_folder\"", p + 1))
    ++details;
  EXPECT_EQ(details, 100u);
  EXPECT_EQ(files_in(wallet + "/Bank").size(), 150u);
}

}  // namespace
namespace {
TEST_F(HealthFixE2E, DISABLED_BenchRequestsPerServer) {
  ASSERT_FALSE(cl.mint("0:1900", wallet + "/Bank").empty());
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:100", wallet + "/Fracked"));
  // Coin k is fracked on servers k % 25 and (k + 7) % 25; for example, coin 20 is fracked on
  // servers 20 and 2. The 1900 Bank coins are left uncorrupted.
  for (size_t k = 0; k < sn.size(); ++k) corrupt(sn[k], std::to_string(k % 25) + "," + std::to_string((k + 7) % 25));
  // Counters are reset after setup, so the printed counts cover only the fix.
  ASSERT_EQ(cl.sim_post("/reset", "what=counters").status, 200);
  const std::string payload = wait_task(start_fix());
  printf("healed=%s\n%s\n", member(payload, "coins_healed").c_str(), cl.sim_get("/counters").body.c_str());
}
}  // namespace
