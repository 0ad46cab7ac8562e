// Make change through the binary against the simulated servers: /api/coins/break files ten coins
// the servers hold with the files' numbers and retires the broken one; refused denominations; lost
// answers and a kill at each crash point end with the wallet's value unchanged and every new coin
// owned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/wallet.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "runtime/fs.h"

namespace {

using coin_test::numbers_in;

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names, out;
  list_dir(folder, LIST_FILES, &names);
  for (const std::string& n : names)
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bin") == 0) out.push_back(n);
  return out;
}

std::vector<Coin> coins_in(const std::string& folder) {
  std::vector<Coin> out;
  for (const std::string& n : files_in(folder)) {
    std::vector<Coin> many;
    if (coin_file_read_multi(folder + "/" + n, &many) == RC_OK && !many.empty()) {
      out.insert(out.end(), many.begin(), many.end());
    } else {
      Coin c;
      if (coin_file_read(folder + "/" + n, &c) == RC_OK) out.push_back(c);
    }
  }
  return out;
}

// Every coin file of Bank and Fracked read and summed.
uint64_t wallet_value(const std::string& wallet) {
  uint64_t sum = 0;
  for (const char* f : {"/Bank", "/Fracked"})
    for (const Coin& c : coins_in(wallet + f)) sum += coin_units(c);
  return sum;
}

std::string hex(const uint8_t* p) { return hex_lower(p, 16); }

class MakeChangeE2e : public ::testing::Test {
 protected:
  void start(const std::map<std::string, std::string>& env = {}) {
    e2e::ClusterOptions o;
    o.service.env = env;
    ASSERT_TRUE(cl.start(o)) << cl.sim_output();
    wallet = cl.data_root() + "/Wallets/Default";
    ASSERT_FALSE(cl.mint("1:1,0:2", wallet + "/Bank").empty());
    before = wallet_value(wallet);
    ASSERT_EQ(before, 12u * 100000000u);
  }

  std::vector<std::string> sim_numbers(int denomination, uint32_t serial) {
    return numbers_in(cl.sim_get("/coin?denomination=" + std::to_string(denomination) +
                                 "&serial=" + std::to_string(serial)).body);
  }

  // How many servers hold the coin with exactly the number of its file.
  int owned_on(const Coin& c) {
    auto n = sim_numbers(c.denomination, c.serial_number);
    int held = 0;
    for (int i = 0; i < 25 && i < int(n.size()); ++i) held += n[i] == hex(c.an[i]) ? 1 : 0;
    return held;
  }

  // The value is where it was, and every coin of denomination 0 the wallet holds is the servers'.
  void expect_conserved_and_owned(int new_coins) {
    EXPECT_EQ(wallet_value(wallet), before);
    std::vector<Coin> all = coins_in(wallet + "/Bank");
    for (const Coin& c : coins_in(wallet + "/Fracked")) all.push_back(c);
    int zeros = 0;
    for (const Coin& c : all) {
      if (c.denomination != 0) continue;
      ++zeros;
      EXPECT_EQ(owned_on(c), 25) << "coin " << c.serial_number;
    }
    EXPECT_EQ(zeros, 2 + new_coins);
    EXPECT_TRUE(files_in(wallet + "/Suspect").empty());
    std::vector<std::string> left;
    list_dir(wallet + "/Suspect", LIST_FILES, &left);
    EXPECT_TRUE(left.empty()) << "no journal left";
  }

  e2e::Cluster cl;
  std::string wallet;
  uint64_t before = 0;
};

TEST_F(MakeChangeE2e, BreakLeavesTenCoinsTheServersHoldAndRetiresTheBrokenOne) {
  start();
  const Coin ten = coins_in(wallet + "/Bank")[0].denomination == 1 ? coins_in(wallet + "/Bank")[0]
                                                                    : coins_in(wallet + "/Bank")[2];
  ASSERT_EQ(ten.denomination, 1);
  auto r = cl.service().post("/api/coins/break", "denomination=1", "application/x-www-form-urlencoded", 60000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"command\":\"coins_break\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"new_coins\":10"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"kovra_success_count\":25"), std::string::npos) << r.body;
  std::vector<std::string> changed = files_in(wallet + "/Changed");
  ASSERT_EQ(changed.size(), 1u);
  Coin gone;
  ASSERT_EQ(coin_file_read(wallet + "/Changed/" + changed[0], &gone), RC_OK);
  EXPECT_EQ(gone.serial_number, ten.serial_number);
  for (const std::string& n : sim_numbers(1, ten.serial_number)) EXPECT_EQ(n, "") << "no server knows it";
  int bank_ones = 0;
  for (const Coin& c : coins_in(wallet + "/Bank")) bank_ones += c.denomination == 0 ? 1 : 0;
  EXPECT_EQ(bank_ones, 12);
  expect_conserved_and_owned(10);
}

TEST_F(MakeChangeE2e, RefusedDenominationsAndMissingCoinChangeNothing) {
  start();
  struct Case {
    const char* form;
    int status;
    const char* message;
  } cases[] = {
      {"denomination=-8", 400, "Invalid denomination (must be -7 to 6)"},
      {"denomination=7", 400, "Invalid denomination (must be -7 to 6)"},
      {"denomination=abc", 400, "Invalid denomination (must be -7 to 6)"},
      {"denomination=", 400, "Invalid denomination (must be -7 to 6)"},
      {"denomination=1.5", 400, "Invalid denomination (must be -7 to 6)"},
      {"wallet_path=x", 400, "Missing required parameter: denomination"},
      {"denomination=3", 404, "No suitable coin found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto r = cl.service().post("/api/coins/break", c.form);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  EXPECT_EQ(wallet_value(wallet), before);
  EXPECT_EQ(files_in(wallet + "/Bank").size(), 3u);
  EXPECT_TRUE(files_in(wallet + "/Changed").empty());
}

TEST_F(MakeChangeE2e, FiveDroppedAnswersStillEndWithEveryNewCoinOwned) {
  start();
  ASSERT_GT(cl.fault("kind=drop&servers=2,5,9,14,20&group=9&command=90"), 0);
  auto r = cl.service().post("/api/coins/break", "denomination=1", "application/x-www-form-urlencoded", 120000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"kovra_success_count\":20"), std::string::npos) << r.body;
  ASSERT_EQ(files_in(wallet + "/Changed").size(), 1u);
  expect_conserved_and_owned(10);
}

// Eleven servers make the change but answer a refusal, three refuse for real: the refusals are a
// majority, yet the coin is broken on 22 servers. Detect-hash decides, so the broken coin never goes
// back as spendable and the new coins are filed.
TEST_F(MakeChangeE2e, RefusalsBesideServersThatMadeTheChangeAreCheckedBeforeTheCoinGoesBack) {
  start();
  ASSERT_GT(cl.fault("kind=status&status=242&servers=1,2,3,4,5,6,8,9,11,12,18&group=9&command=90"), 0);
  ASSERT_GT(cl.fault("kind=refuse&servers=10,19,23&group=9&command=90"), 0);
  auto r = cl.service().post("/api/coins/break", "denomination=1", "application/x-www-form-urlencoded", 120000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(wallet_value(wallet), before);
  for (const Coin& c : coins_in(wallet + "/Bank")) EXPECT_NE(c.denomination, 1) << "the broken coin is back in Bank";
  int zeros = 0;
  std::vector<Coin> all = coins_in(wallet + "/Bank");
  for (const Coin& c : coins_in(wallet + "/Fracked")) all.push_back(c);
  for (const Coin& c : all) {
    EXPECT_NE(c.denomination, 1) << "the broken coin is back as spendable";
    if (c.denomination != 0) continue;
    ++zeros;
    EXPECT_GE(owned_on(c), 13) << "coin " << c.serial_number;
  }
  EXPECT_EQ(zeros, 12);
}

// A kill at each crash point, then a restart: boot recovery settles the journal.
TEST_F(MakeChangeE2e, KilledAtEachCrashPointAndRestartedEndsConserved) {
  for (const char* point : {"make_change_after_journal", "make_change_after_answers"}) {
    SCOPED_TRACE(point);
    e2e::Cluster local;
    e2e::ClusterOptions o;
    o.service.env = {{"RESTCORE_TEST_CRASH_AT", point}};
    ASSERT_TRUE(local.start(o)) << local.sim_output();
    const std::string w = local.data_root() + "/Wallets/Default";
    ASSERT_FALSE(local.mint("1:1,0:2", w + "/Bank").empty());
    const uint64_t value = wallet_value(w);
    local.service().post("/api/coins/break", "denomination=1", "application/x-www-form-urlencoded", 60000);
    EXPECT_EQ(local.service().wait_exit(20000), 86) << "the crash point ends the process";
    std::vector<std::string> suspect;
    list_dir(w + "/Suspect", LIST_FILES, &suspect);
    ASSERT_EQ(suspect.size(), 1u) << "only the journal is on disk";
    EXPECT_EQ(suspect[0].rfind("change-", 0), 0u);

    e2e::ServiceOptions so;
    so.env = {{"RESTCORE_TEST_DISCOVERY_URL", "http://127.0.0.1:" + std::to_string(local.control_port())}};
    ASSERT_TRUE(local.service().start(so)) << local.service().output();
    EXPECT_EQ(wallet_value(w), value);
    std::vector<std::string> left;
    list_dir(w + "/Suspect", LIST_FILES, &left);
    EXPECT_TRUE(left.empty()) << "the journal is settled at boot";
    // After the journal: the servers never saw the request, the coin of 10 stays. After the
    // answers: the ten coins are filed and the broken coin is in Changed.
    const bool after_answers = std::string(point) == "make_change_after_answers";
    EXPECT_EQ(files_in(w + "/Changed").size(), after_answers ? 1u : 0u);
    int zeros = 0;
    std::vector<Coin> all = coins_in(w + "/Bank");
    for (const Coin& c : coins_in(w + "/Fracked")) all.push_back(c);
    for (const Coin& c : all) {
      if (c.denomination != 0) continue;
      ++zeros;
      auto n = numbers_in(local.sim_get("/coin?denomination=0&serial=" + std::to_string(c.serial_number)).body);
      int held = 0;
      for (int i = 0; i < 25 && i < int(n.size()); ++i) held += n[i] == hex(c.an[i]) ? 1 : 0;
      EXPECT_EQ(held, 25) << c.serial_number;
    }
    EXPECT_EQ(zeros, after_answers ? 12 : 2);
    local.stop();
  }
}

}  // namespace
