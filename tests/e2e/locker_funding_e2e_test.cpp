// Locker pool funding through the binary against the simulated servers, under the funding seam:
// three 1.25 ZB inbox-fee lockers are funded from Default in one batch put; a counterfeit coin
// leaves its locker limbo with a recovery line; a kill once the batch put answered leaves every
// locker limbo, the boot recovery files the coins the servers moved, and either way each key's
// coins come back with a locker download.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/amount.h"
#include "coins/coin_file.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using coin_test::files_in;
using wallet_test::enc;
using wallet_test::member;

constexpr uint64_t kFee = 125000000;  // 1.25 ZB: eight coins per locker

std::vector<Coin> coins_in(const std::string& folder) {
  std::vector<Coin> out;
  for (const std::string& n : files_in(folder)) {
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".bin") != 0) continue;
    std::vector<Coin> many;
    if (coin_file_read_multi(folder + "/" + n, &many) == RC_OK) out.insert(out.end(), many.begin(), many.end());
  }
  return out;
}

uint64_t value_of(const std::vector<Coin>& coins) {
  uint64_t v = 0;
  for (const Coin& c : coins) v += denomination_units(c.denomination);
  return v;
}

struct PoolRow {
  std::string key;
  int status = -1;
  int64_t units = 0;
};

std::vector<PoolRow> pool_rows(const std::string& data_root) {
  std::vector<PoolRow> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data_root + "/pelko.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT locker_key, status, funded_units FROM pelko_locker_pool ORDER BY id", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW)
    out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int(st, 1),
                   sqlite3_column_int64(st, 2)});
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void wait_recovery(e2e::Service& svc) {
  for (int i = 0; i < 1200; ++i) {
    const std::string s = svc.get("/api/recovery/status").body;
    if (member(s, "recovering") == "false" && s.find("\"status\":\"pending\"") == std::string::npos &&
        s.find("\"status\":\"in_progress\"") == std::string::npos)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class LockerFundingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::ClusterOptions o;
    o.service.env = {{"RESTCORE_TEST_FORCE_LOCKER_FUNDING", "1"}};
    // No denomination float: the batch alone breaks what it needs.
    o.before_services = [this] {
      return testsupport::write_file(cl.data_root() + "/rest_core.conf",
                                     "pelko_default_inbox_fee=1.25\npelko_prebreak_dn1_target=0\n"
                                     "pelko_prebreak_dn2_target=0\n");
    };
    ASSERT_TRUE(cl.start(o)) << cl.sim_output();
    wallet = cl.data_root() + "/Wallets/Default";
    wait_pool_init();
  }

  // The start-up sweep runs once the service answers; with an empty wallet it funds nothing. Coins
  // minted before it would be funded by it instead of by the test's replenish.
  void wait_pool_init() {
    for (int i = 0; i < 300; ++i) {
      const std::string log = cl.service().main_log();
      const size_t at = log.rfind("Initializing Pelko subsystem");
      if (at != std::string::npos && log.find("pool will fill when coins are available", at) != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the pool init never ran\n" << cl.service().main_log();
  }

  testsupport::HttpReply replenish(int target) {
    return cl.service().post("/api/pelko/kovra/locker-pool/replenish", "target=" + std::to_string(target),
                             "application/x-www-form-urlencoded", 300000);
  }

  uint64_t spendable() { return value_of(coins_in(wallet + "/Bank")) + value_of(coins_in(wallet + "/Fracked")); }

  // Downloads a locker into Default; the number of coins it held.
  int download(const std::string& key) {
    auto r = cl.service().post("/api/locker/download", "locker_key=" + enc(key), "application/x-www-form-urlencoded",
                               120000);
    EXPECT_EQ(r.status, 200) << r.body << cl.service().main_log();
    const std::string n = member(r.body, "coins_found");
    return n.empty() ? -1 : std::stoi(n);
  }

  e2e::Cluster cl;
  std::string wallet;
};

TEST_F(LockerFundingE2e, ThreeLockersFundedFromDefaultComeBackWithTheirKeys) {
  ASSERT_FALSE(cl.mint("0:6", wallet + "/Bank").empty());
  auto r = replenish(3);
  ASSERT_EQ(r.status, 200) << r.body << cl.service().main_log();
  EXPECT_EQ(member(r.body, "inbox_fee_funded"), "3") << r.body;
  const std::vector<PoolRow> rows = pool_rows(cl.data_root());
  ASSERT_EQ(rows.size(), 3u);
  for (const PoolRow& p : rows) {
    EXPECT_EQ(p.status, 0) << p.key;
    EXPECT_EQ(p.units, int64_t(kFee));
    EXPECT_EQ(p.key.size(), 14u);
  }
  // Make change broke whole coins into the eight coins per locker; those coins are retired to the
  // wallet's Locker folder and the rest stays spendable.
  EXPECT_EQ(coins_in(wallet + "/Locker").size(), 24u);
  EXPECT_EQ(spendable(), 6 * kUnitsPerZorbit - 3 * kFee);
  EXPECT_TRUE(files_in(wallet + "/Held").empty());
  auto status = cl.service().get("/api/pelko/local/locker-pool/status").body;
  EXPECT_NE(status.find("\"inbox_fee\":{\"available\":3"), std::string::npos) << status;
  // A second replenish to the same target funds nothing more.
  r = replenish(3);
  EXPECT_EQ(member(r.body, "inbox_fee_funded"), "0") << r.body;
  EXPECT_EQ(pool_rows(cl.data_root()).size(), 3u);
  const std::string log = cl.service().main_log();
  EXPECT_EQ(log.find("FUNDING-RECOVERY"), std::string::npos);
  for (const PoolRow& p : rows) EXPECT_EQ(log.find(p.key), std::string::npos) << "a key reached the log";

  for (const PoolRow& p : rows) EXPECT_EQ(download(p.key), 8) << p.key;
  EXPECT_EQ(spendable(), 6 * kUnitsPerZorbit);
}

TEST_F(LockerFundingE2e, ACounterfeitCoinLeavesItsLockerLimboWithARecoveryLine) {
  ASSERT_FALSE(cl.mint("0:3,-1:6,-2:15", wallet + "/Bank").empty());
  uint32_t bad = 0;
  for (const Coin& c : coins_in(wallet + "/Bank"))
    if (c.denomination == -2) bad = c.serial_number;
  ASSERT_NE(bad, 0u);
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=-2&serial=" + std::to_string(bad) + "&mode=counterfeit").status, 200);
  auto r = replenish(3);
  ASSERT_EQ(r.status, 200) << r.body << cl.service().main_log();
  EXPECT_EQ(member(r.body, "inbox_fee_funded"), "2") << r.body;
  const std::vector<PoolRow> rows = pool_rows(cl.data_root());
  ASSERT_EQ(rows.size(), 3u);
  std::string limbo;
  int available = 0;
  for (const PoolRow& p : rows) {
    if (p.status == 3) limbo = p.key;
    available += p.status == 0 ? 1 : 0;
  }
  EXPECT_EQ(available, 2);
  ASSERT_FALSE(limbo.empty());
  const std::string log = cl.service().main_log();
  const size_t line = log.find("FUNDING-RECOVERY locker_key=[pool row ");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string text = log.substr(line, log.find('\n', line) - line);
  EXPECT_NE(text.find(std::to_string(bad) + ":DN-2"), std::string::npos) << text;
  EXPECT_NE(text.find("reason=partial_put"), std::string::npos) << text;
  EXPECT_EQ(log.find(limbo), std::string::npos) << "the key stays out of the log";

  // The counterfeit coin was refused by every server and went back to Bank, where it would key the
  // download's requests; a health check files such a coin as counterfeit, here it is moved there.
  bool moved = false;
  for (const std::string& n : files_in(wallet + "/Bank")) {
    Coin c;
    if (coin_file_read(wallet + "/Bank/" + n, &c) != RC_OK || c.serial_number != bad) continue;
    ASSERT_EQ(make_dirs(wallet + "/Counterfeit"), RC_OK);
    ASSERT_EQ(::rename((wallet + "/Bank/" + n).c_str(), (wallet + "/Counterfeit/" + n).c_str()), 0);
    moved = true;
  }
  ASSERT_TRUE(moved) << "the refused coin is back in Bank";
  EXPECT_TRUE(files_in(wallet + "/Held").empty());

  // The limbo locker holds the seven good coins; the others hold eight each.
  for (const PoolRow& p : rows) EXPECT_EQ(download(p.key), p.status == 3 ? 7 : 8) << p.key;
  std::vector<Coin> all = coins_in(wallet + "/Bank");
  for (const Coin& c : coins_in(wallet + "/Fracked")) all.push_back(c);
  for (const Coin& c : coins_in(wallet + "/Counterfeit")) all.push_back(c);
  for (const Coin& c : coins_in(wallet + "/Held")) all.push_back(c);
  EXPECT_EQ(value_of(all), 3 * kFee) << "every coin is back";
}

TEST_F(LockerFundingE2e, AKillOnceTheBatchAnsweredLeavesEveryKeyInLimbo) {
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "locker_pool:batch_answered"}})) << cl.service().output();
  wait_pool_init();
  ASSERT_FALSE(cl.mint("0:3,-1:6,-2:15", wallet + "/Bank").empty());
  replenish(3);
  ASSERT_EQ(cl.service().wait_exit(120000), 86) << "the crash point never fired\n" << cl.service().main_log();
  std::vector<PoolRow> rows = pool_rows(cl.data_root());
  ASSERT_EQ(rows.size(), 3u);
  for (const PoolRow& p : rows) EXPECT_EQ(p.status, 3) << p.key;
  EXPECT_EQ(coins_in(wallet + "/Held").size(), 24u);
  EXPECT_EQ(spendable(), 0u);

  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  wait_recovery(cl.service());
  // The boot recovery settled the put; the rows stay limbo (never handed out), their keys kept.
  EXPECT_EQ(coins_in(wallet + "/Locker").size(), 24u) << cl.service().main_log();
  rows = pool_rows(cl.data_root());
  ASSERT_EQ(rows.size(), 3u);
  for (const PoolRow& p : rows) EXPECT_EQ(p.status, 3) << p.key;
  for (const PoolRow& p : rows) EXPECT_EQ(download(p.key), 8) << p.key;
  EXPECT_EQ(spendable(), 3 * kFee);
}

}  // namespace
