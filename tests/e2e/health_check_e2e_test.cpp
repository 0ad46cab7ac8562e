// /api/health/check through the real binary on the simulated servers: one pass files good,
// fracked, counterfeit and Limbo coins where they belong with the servers holding the files'
// numbers; every wallet is checked without wallet_path; one health operation at a time; a pass
// waits for a deposit that holds its wallet, and the encryption repair on the HTTP thread refuses
// a held wallet instead; a spent budget ends the pass with its own message and nothing in Grade.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "e2e/cluster_fixture.h"
#include "e2e/wallet_test_util.h"
#include "e2e/coin_test_util.h"
#include "services/pown_write_back.h"
#include "support/test_support.h"

namespace {

using coin_test::minted_serials;
using coin_test::servers_list;
using coin_test::files_in;

// A member of a reply or of the task data within a task reply (a number, true/false or a string).
std::string member(const std::string& json, const char* name) {
  const std::string key = std::string("\"") + name + "\":";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  size_t p = at + key.size();
  if (json[p] == '"') return json.substr(p + 1, json.find('"', p + 1) - p - 1);
  return json.substr(p, json.find_first_of(",}", p) - p);
}

// Paths sent as form values for the key wallet, the deposit files and the Other wallet go through
// wallet_test::enc with "-_./" as its second argument.
std::string enc(const std::string& s) { return wallet_test::enc(s, "-_./"); }

class HealthCheckE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from a running cluster; if the start fails, the simulator's output is
    // printed to show why.
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    wallet = cl.data_root() + "/Wallets/Default";
    // The encryption_keys wallet with one minted Bank coin gives detection a key coin outside the
    // wallet under test. The skipped-detection test checks that wallet alone, where this coin is
    // the only one.
    ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=encryption_keys").status, 200);
    ASSERT_FALSE(cl.mint("0:1", cl.data_root() + "/Wallets/encryption_keys/Bank").empty());
  }
  testsupport::HttpReply post(const std::string& route, const std::string& form) {
    // Every request is sent as a URL-encoded form, with 60000 passed as the fixture's timeout
    // argument.
    return cl.service().post(route, form, "application/x-www-form-urlencoded", 60000);
  }
  std::vector<std::string> sim_numbers(int8_t dn, uint32_t serial) {
    auto r = cl.sim_get("/coin?denomination=" + std::to_string(dn) + "&serial=" + std::to_string(serial));
    std::vector<std::string> out;
    // The loop starts at the index of "numbers":[ plus 11, just past the bracket. Each entry is a
    // quote, 32 hex digits, a quote and a comma, 35 characters in all, so the digits of entry k
    // start at that index + 35k + 1. The reply must hold 25 such entries with no spaces between
    // them.
    for (size_t p = r.body.find("\"numbers\":[") + 11; out.size() < 25; p += 35) out.push_back(r.body.substr(p + 1, 32));
    return out;
  }
  void corrupt(uint32_t serial, const char* mode, const std::string& servers) {
    // Asks the simulator to corrupt the denomination-0 record of serial on the listed servers in
    // the given mode. Any non-200 reply fails the test at once.
    ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(serial) + "&mode=" + mode +
                                          "&servers=" + servers)
                  .status,
              200);
  }
  // A coin whose POWN reached servers 0-11 only: its Pending twin holds the old numbers, its
  // Limbo file the proposed ones. Returns its serial number.
  uint32_t limbo_pair() {
    // The coin is minted into a scratch folder outside the wallet, so only the Pending and Limbo
    // files written below put it in the wallet.
    const std::string scratch = cl.dir() + "/scratch";
    const std::vector<uint32_t> sn = minted_serials(cl.mint("0:1", scratch));
    EXPECT_EQ(sn.size(), 1u);
    const std::vector<std::string> names = files_in(scratch);
    Coin c;
    EXPECT_EQ(coin_file_read(scratch + "/" + names[0], &c), RC_OK);
    uint8_t proposed[16];
    EXPECT_EQ(random_fill_strict(proposed, sizeof proposed), RC_OK);
    // After this call, servers_list(0, 12) servers 0-11 hold the proposed number while servers
    // 12-24 keep the minted one.
    EXPECT_EQ(cl.sim_post("/coin", "denomination=0&serial=" + std::to_string(sn[0]) + "&an=" +
                                       hex_lower(proposed, 16) + "&servers=" + servers_list(0, 12))
                  .status,
              200);
    std::string name;
    // Both files get this same name in different folders.
    EXPECT_EQ(coin_single_file_name(c, "", &name), RC_OK);
    Coin twin = c, limbo = c;
    for (int i = 0; i < 25; ++i) {
      // The twin keeps the minted numbers and the Limbo file carries the proposed one on all 25
      // servers. Both mark servers 0-11 with 10 and the others with 3.
      twin.pown_status[i] = limbo.pown_status[i] = i < 12 ? 10 : 3;
      std::memcpy(limbo.an[i], proposed, 16);
    }
    EXPECT_EQ(coin_file_write_atomic(wallet + "/Pending/" + name, twin), RC_OK);
    EXPECT_EQ(coin_file_write_atomic(wallet + "/Limbo/" + name, limbo), RC_OK);
    return sn[0];
  }
  // The file of `serial` in the wallet's `folder` matches the numbers the servers hold.
  void expect_held(const std::string& folder, uint32_t serial) {
    // Only the first file with the serial is compared; a second copy of the same serial in the
    // folder is not checked.
    for (const std::string& n : files_in(wallet + "/" + folder)) {
      Coin c;
      ASSERT_EQ(coin_file_read(wallet + "/" + folder + "/" + n, &c), RC_OK);
      if (c.serial_number != serial) continue;
      const std::vector<std::string> held = sim_numbers(c.denomination, serial);
      // A file left with its old number on any server fails here, with that server's index in the
      // message.
      for (int i = 0; i < 25; ++i) EXPECT_EQ(held[i], hex_lower(c.an[i], 16)) << "server " << i << " sn " << serial;
      return;
    }
    // Reached only when no file in the folder has the serial.
    ADD_FAILURE() << "serial " << serial << " not in " << folder;
  }
  std::string run_check(const std::string& route, const std::string& form, std::string* status) {
    auto r = post(route, form);
    EXPECT_EQ(r.status, 200) << r.body;
    // The reply only starts the check. Its task id is then polled with 240000 as the wait bound;
    // the final status is handed back through status and the task body is returned.
    EXPECT_EQ(member(r.body, "command"), "health_check") << r.body;
    std::string body;
    *status = cl.wait_task(member(r.body, "task_id"), 240000, &body);
    return body;
  }

  e2e::Cluster cl;
  std::string wallet;
};

TEST_F(HealthCheckE2E, OnePassFilesEveryCoinWhereItsServersSayItBelongs) {
  // Both routes run the same check. The second pass finds the first pass's coins still in Bank, so
  // only counts about this pass's corrupted coins are compared exactly.
  for (const char* route : {"/api/health/check", "/api/health/run"}) {
    SCOPED_TRACE(route);
    const std::vector<uint32_t> sn = minted_serials(cl.mint("0:5", wallet + "/Bank"));
    ASSERT_EQ(sn.size(), 5u);
    // sn[2] is fracked on two servers and sn[3] on ten (5-14). sn[4] is corrupted in counterfeit
    // mode on fourteen (0-13) and must land in Counterfeit.
    corrupt(sn[2], "fracked", "4,19");
    corrupt(sn[3], "fracked", servers_list(5, 15));
    corrupt(sn[4], "counterfeit", servers_list(0, 14));
    const uint32_t limbo = limbo_pair();

    std::string status;
    const std::string body = run_check(route, "wallet_path=" + wallet, &status);
    ASSERT_EQ(status, "success") << body;
    EXPECT_NE(body.find("\"message\":\"Health check complete\""), std::string::npos) << body;
    // At least the five new coins are detected; on the second route the first pass's banked coins
    // are detected too, hence GE.
    EXPECT_GE(std::stoi(member(body, "detect_found")), 5) << body;
    EXPECT_EQ(member(body, "detect_fracked"), "2") << body;
    EXPECT_EQ(member(body, "fracked_found"), "2") << body;
    EXPECT_EQ(member(body, "fracked_fixed"), "2") << body;
    EXPECT_EQ(member(body, "enc_found"), "0") << body;  // Bank coins exist: encryption works
    // The Limbo coin must be in Bank with every server holding its file's number, although after
    // setup servers 0-11 and 12-24 held different numbers.
    for (uint32_t s : {sn[0], sn[1], sn[2], sn[3], limbo}) expect_held("Bank", s);
    bool counterfeit = false;
    for (const std::string& n : files_in(wallet + "/Counterfeit")) {
      uint32_t s = 0;
      Coin c;
      // An unreadable file leaves s at 0 and counts as no match.
      if (coin_file_read(wallet + "/Counterfeit/" + n, &c) == RC_OK) s = c.serial_number;
      counterfeit |= s == sn[4];
    }
    EXPECT_TRUE(counterfeit);
    // A pass must leave nothing in the intermediate folders.
    for (const char* f : {"Fracked", "Limbo", "Pending", "Grade"}) EXPECT_TRUE(files_in(wallet + "/" + f).empty()) << f;
  }
}

TEST_F(HealthCheckE2E, WithoutAWalletPathEveryRegisteredWalletIsChecked) {
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:2", wallet + "/Bank"));
  corrupt(sn[1], "fracked", "7");
  std::string status;
  const std::string body = run_check("/api/health/check", "", &status);
  ASSERT_EQ(status, "success") << body;
  const std::string wallets = cl.service().get("/api/wallets/list").body;
  int registered = 0;
  // Registered wallets are counted by occurrences of the "wallet_path" key in the list reply.
  // Default and encryption_keys make at least two.
  for (size_t p = wallets.find("\"wallet_path\""); p != std::string::npos; p = wallets.find("\"wallet_path\"", p + 1)) ++registered;
  EXPECT_GE(registered, 2) << wallets;
  // With no wallet_path, each registered wallet is checked, so the check's count must equal the
  // list's.
  EXPECT_EQ(member(body, "wallets_checked"), std::to_string(registered)) << body << wallets;
  EXPECT_EQ(member(body, "fracked_fixed"), "1") << body;
  // The coin fracked on server 7 is fixed and put back, so both minted coins are in Bank.
  EXPECT_EQ(files_in(wallet + "/Bank").size(), 2u);
}

// The only coin there is can key no detection of itself: the pass says it skipped it, and why,
// instead of reporting a clean pass that found nothing.
TEST_F(HealthCheckE2E, APassThatCannotDetectSaysSoInItsMessageAndData) {
  std::string status;
  const std::string body =
      run_check("/api/health/check", "wallet_path=" + enc(cl.data_root() + "/Wallets/encryption_keys"), &status);
  ASSERT_EQ(status, "success") << body;
  EXPECT_NE(body.find("Health check complete; detection skipped for 1 coin(s): no key coin outside the coins being "
                      "checked"),
            std::string::npos)
      << body;
  EXPECT_EQ(member(body, "detect_skipped"), "1") << body;
  EXPECT_EQ(member(body, "detect_skip_reason"), "no key coin outside the coins being checked") << body;
  EXPECT_EQ(member(body, "detect_found"), "0") << body;
}

TEST_F(HealthCheckE2E, OneHealthOperationAtATime) {
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:1", wallet + "/Bank"));
  corrupt(sn[0], "fracked", "3");
  // Authenticate files the coin fracked on server 3 in Fracked, so the fix below has a coin to
  // work on.
  ASSERT_EQ(post("/api/health/authenticate", "wallet_path=" + wallet).status, 200);
  // The delay fault on group 2, command 40 must match at least one target. It keeps the fix task
  // running while the next requests arrive.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=3000&group=2&command=40"), 0);
  auto fix = post("/api/health/fix", "wallet_path=" + wallet);
  ASSERT_EQ(fix.status, 200) << fix.body;
  for (const char* route : {"/api/health/check", "/api/health/run"}) {
    auto busy = post(route, "wallet_path=" + wallet);
    // Both check routes are refused with 409 while the fix holds the health claim.
    EXPECT_EQ(busy.status, 409) << busy.body;
    EXPECT_EQ(member(busy.body, "message"), "Health operation already in progress");
  }
  // The fix itself still ends in success once the delay has passed.
  EXPECT_EQ(cl.wait_task(member(fix.body, "task_id")), "success");
}

TEST_F(HealthCheckE2E, ADepositHoldingTheWalletMakesTheCheckWaitAndTheRepairRefuse) {
  ASSERT_FALSE(cl.mint("0:2", wallet + "/Bank").empty());
  const std::string in = cl.dir() + "/incoming";
  ASSERT_FALSE(cl.mint("0:3", in).empty());
  std::string files;
  for (const std::string& n : files_in(in)) files += "&file=" + enc(in + "/" + n);
  // A 3000 delay on group 1, command 20 keeps the deposit running long enough for the two requests
  // below.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=3000&group=1&command=20"), 0);
  auto dep = post("/api/transactions/deposit", "wallet=Default&skip_fix=true" + files);
  ASSERT_EQ(dep.status, 200) << dep.body;
  // Wait until the deposit is inside its POWN (it holds the wallet then).
  for (int i = 0; i < 100; ++i) {
    std::string body;
    // A wait bound of 1 makes this a single poll that returns the task body. The loop gives up
    // after 100 polls 50 ms apart, and the test goes on either way.
    cl.wait_task(member(dep.body, "task_id"), 1, &body);
    if (body.find("POWN") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto repair = post("/api/health/encryption-repair", "wallet_path=" + wallet);
  // The encryption repair runs on the HTTP thread, so it refuses the held wallet with 409 instead
  // of waiting.
  EXPECT_EQ(repair.status, 409) << repair.body;
  EXPECT_EQ(member(repair.body, "message"), "Wallet is busy");
  auto check = post("/api/health/check", "wallet_path=" + wallet);
  // The check is accepted and waits behind the deposit's hold rather than being refused.
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(cl.wait_task(member(dep.body, "task_id")), "success");
  std::string body;
  EXPECT_EQ(cl.wait_task(member(check.body, "task_id"), 240000, &body), "success") << body;
  // Once both tasks succeed, 2 minted plus 3 deposited coins are in Bank.
  EXPECT_EQ(files_in(wallet + "/Bank").size(), 5u);
}

}  // namespace

namespace {

TEST_F(HealthCheckE2E, EncryptionRepairMendsServersWithoutAPassingCoinOnlyWhenNoBankCoinExists) {
  // Only fracked coins anywhere: the key wallet's coin goes too.
  const std::string keys = cl.data_root() + "/Wallets/encryption_keys/Bank/";
  // Every key-wallet coin is removed so that, after authenticate, no Bank coin exists anywhere,
  // which is the case the repair acts on.
  for (const std::string& n : files_in(keys)) ASSERT_EQ(std::remove((keys + n).c_str()), 0);
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:3", wallet + "/Bank"));
  ASSERT_EQ(sn.size(), 3u);
  for (uint32_t s : sn) corrupt(s, "fracked", "3,7");
  // Authenticate moves all three coins, fracked on servers 3 and 7, to Fracked, leaving Default's
  // Bank empty.
  ASSERT_EQ(post("/api/health/authenticate", "wallet_path=" + wallet).status, 200);
  ASSERT_EQ(files_in(wallet + "/Fracked").size(), 3u);
  ASSERT_TRUE(files_in(wallet + "/Bank").empty());

  auto r = post("/api/health/encryption-repair", "wallet_path=" + wallet);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "command"), "fix_encryption");
  // Two servers are reported broken and both are mended; the service log is printed if not.
  EXPECT_EQ(member(r.body, "broken_kovra_count"), "2") << r.body << cl.service().main_log();
  EXPECT_EQ(member(r.body, "fixed_count"), "2") << r.body;
  EXPECT_EQ(member(r.body, "failed_count"), "0") << r.body;
  // The target is one file, in Bank, holding the numbers the servers hold; the others stay.
  const std::vector<std::string> bank = files_in(wallet + "/Bank");
  // Exactly one coin, the repair target, goes to Bank. The other two stay in Fracked and nothing
  // goes to Grade.
  ASSERT_EQ(bank.size(), 1u);
  EXPECT_EQ(files_in(wallet + "/Fracked").size(), 2u);
  EXPECT_TRUE(files_in(wallet + "/Grade").empty());
  Coin c;
  ASSERT_EQ(coin_file_read(wallet + "/Bank/" + bank[0], &c), RC_OK);
  expect_held("Bank", c.serial_number);

  // Now a Bank coin exists: nothing to repair.
  corrupt(sn[0] == c.serial_number ? sn[1] : sn[0], "fracked", "3,7");
  auto again = post("/api/health/encryption-repair", "wallet_path=" + wallet);
  ASSERT_EQ(again.status, 200) << again.body;
  // With a Bank coin present, the repair reports nothing broken and moves no file.
  EXPECT_EQ(member(again.body, "broken_kovra_count"), "0");
  EXPECT_EQ(member(again.body, "fixed_count"), "0");
  EXPECT_EQ(files_in(wallet + "/Bank").size(), 1u);
}

}  // namespace

namespace {

TEST(HealthDebugE2E, TestFixCommandReportsTheOldFixRetiredAndFix2RefusingTheDummyCoin) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const struct {
    const char* form;
    std::vector<int> servers;
  } cases[] = {{"", {1, 14, 16}}, {"kovra=3,99,5", {3, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto r = cl.service().post("/api/debug/test-fix-command", c.form, "application/x-www-form-urlencoded", 60000);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(member(r.body, "command"), "test_fix_command");
    EXPECT_EQ(member(r.body, "description"),
              "Sends CMD_FIX(80) and CMD_FIX2(61) with a dummy coin to test KOVRA support");
    size_t results = 0;
    for (size_t p = r.body.find("\"kovra_id\""); p != std::string::npos; p = r.body.find("\"kovra_id\"", p + 1)) ++results;
    // Each server yields one result per command, so 3 servers give 6 kovra_id entries and 2
    // servers give 4.
    EXPECT_EQ(results, 2 * c.servers.size()) << r.body;
    for (int s : c.servers) {
      const std::string id = "\"kovra_id\":" + std::to_string(s) + ",\"result\":\"responded\",\"status_code\":";
      // Member order and values are matched as exact text, so reordering the reply's members fails
      // this test.
      EXPECT_NE(r.body.find("{\"command\":\"CMD_FIX(80)\"," + id + "6,\"status_meaning\":\"INVALID_COMMAND (6)\""),
                std::string::npos)
          << r.body;
      EXPECT_NE(r.body.find("{\"command\":\"CMD_FIX2(61)\"," + id + "242,\"status_meaning\":\"ALL_FAIL (242)\""),
                std::string::npos)
          << r.body;
    }
  }
}

}  // namespace

namespace {

TEST_F(HealthCheckE2E, ARepairTargetInABusyWalletIsLeftAndTheReplySaysSo) {
  ASSERT_EQ(post("/api/wallets/create", "wallet_path=Other").status, 200);
  const std::string other = cl.data_root() + "/Wallets/Other";
  // Default's coins pass on fewer servers than Other's, so the repair target is Other's coin.
  const std::vector<uint32_t> mine = minted_serials(cl.mint("0:2", wallet + "/Bank"));
  // Default's two coins fail on three servers and Other's coin fails on two. Other's coin
  // therefore passes on more servers (23 against 22) and is the repair target.
  for (uint32_t s : mine) corrupt(s, "fracked", "3,7,9");
  const std::vector<uint32_t> theirs = minted_serials(cl.mint("0:1", other + "/Bank"));
  corrupt(theirs[0], "fracked", "3,7");
  ASSERT_EQ(post("/api/health/authenticate", "wallet_path=" + wallet).status, 200);
  ASSERT_EQ(post("/api/health/authenticate", "wallet_path=" + other).status, 200);
  ASSERT_EQ(files_in(other + "/Fracked").size(), 1u);
  // Only fracked coins anywhere: the key wallet's coin, which keyed the detects above, goes.
  const std::string keys = cl.data_root() + "/Wallets/encryption_keys/Bank/";
  // The key coin is removed only after both authenticates, which needed it for their detects.
  for (const std::string& n : files_in(keys)) ASSERT_EQ(std::remove((keys + n).c_str()), 0);
  // The target file's bytes are kept to show below that the refused repair left it unchanged.
  const std::string before = testsupport::read_file(other + "/Fracked/" + files_in(other + "/Fracked")[0]);

  // A deposit into Other holds its wallet while its POWN is delayed.
  const std::string in = cl.dir() + "/incoming";
  ASSERT_FALSE(cl.mint("0:1", in).empty());
  // This is the same delay as in the deposit test, so the deposit into Other holds that wallet
  // during the repair.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=3000&group=1&command=20"), 0);
  auto dep = post("/api/transactions/deposit", "wallet_path=" + enc(other) + "&skip_fix=true&file=" +
                                                   enc(in + "/" + files_in(in)[0]));
  ASSERT_EQ(dep.status, 200) << dep.body;
  // This is the same single-poll loop as in the deposit test: up to 100 polls, 50 ms apart, until
  // the task body mentions POWN.
  for (int i = 0; i < 100; ++i) {
    std::string body;
    cl.wait_task(member(dep.body, "task_id"), 1, &body);
    if (body.find("POWN") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto r = post("/api/health/encryption-repair", "wallet_path=" + wallet);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "broken_kovra_count"), "2") << r.body;
  // Two servers are reported broken but none is fixed, because the target's wallet is held; the
  // skipped member gives that reason.
  EXPECT_EQ(member(r.body, "fixed_count"), "0") << r.body;
  EXPECT_EQ(member(r.body, "skipped"), "Wallet of the repair target is busy") << r.body;
  EXPECT_EQ(testsupport::read_file(other + "/Fracked/" + files_in(other + "/Fracked")[0]), before);
  // The deposit only has to have ended, in success or failure.
  EXPECT_NE(cl.wait_task(member(dep.body, "task_id")), "running");
}

}  // namespace
