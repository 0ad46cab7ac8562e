// The locker services in this process against the simulated servers: a batch put sends each coin
// to its own locker and reads a mixed answer coin by coin; a put with a wrong coin is refused by
// every server; peeks of an emptied and of a never-used locker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "e2e/sim_fixture.h"
#include "e2e/coin_test_util.h"
#include "net/server_directory.h"
#include "net/transport.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "services/locker.h"

namespace {

using coin_test::servers_list;

class LockerServicesSim : public e2e::InProcessSim {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InProcessSim::SetUp());
    ASSERT_EQ(loaded_server_count(), 25);
  }
  std::vector<Coin> mint(const std::string& denominations, const std::string& sub) {
    return mint_coins(denominations, cl.dir() + "/" + sub);
  }
  int peek_count(const std::string& key) {
    LockerContents c;
    EXPECT_EQ(core_peek_locker(key, nullptr, &c), RC_OK);
    EXPECT_GE(c.success_count, 13) << key;
    return int(c.tokens.size());
  }
};

TEST_F(LockerServicesSim, BatchPutSendsEachCoinToItsOwnLocker) {
  std::vector<Coin> coins = mint("0:3", "batch");
  ASSERT_EQ(coins.size(), 3u);
  // The third coin is spoiled on 13 servers: they report it failed in a mixed answer.
  coins[2].an[0][0] ^= 0xFF;
  for (int i = 1; i < 13; ++i) coins[2].an[i][0] ^= 0xFF;
  LockerPutResult r;
  ASSERT_EQ(locker_put_batch(coins.data(), {"BATCH-1", "BATCH-2", "BATCH-3"}, coins.size(), &r), RC_OK);
  EXPECT_EQ(r.servers_answered, 25);
  EXPECT_EQ(r.coins_accepted, 2);
  ASSERT_EQ(r.passes.size(), 3u);
  EXPECT_EQ(r.passes[0], 25);
  EXPECT_EQ(r.passes[2], 12);
  EXPECT_FALSE(r.accepted[2]);
  EXPECT_FALSE(r.accepted_by[2][0]);
  EXPECT_TRUE(r.accepted_by[2][13]);
  EXPECT_EQ(peek_count("BATCH-1"), 1);
  EXPECT_EQ(peek_count("BATCH-2"), 1);
}

TEST_F(LockerServicesSim, PutWithSumOfAWrongCoinIsRefusedEverywhere) {
  std::vector<Coin> coins = mint("0:2", "sum");
  for (int i = 0; i < kServerCount; ++i) coins[1].an[i][0] ^= 0x01;
  LockerPutSumResult r;
  ASSERT_EQ(locker_put_with_sum(coins.data(), coins.size(), "SUM-1", nullptr, &r), RC_OK);
  EXPECT_EQ(r.successful, 0);
  EXPECT_EQ(locker_failed_status(r.servers), 242);
  EXPECT_NE(r.servers[0].error.find("Sum verification failed"), std::string::npos);
  // No locker came into being: without a key coin the peek names it by its number, and no server
  // knows one.
  LockerContents c;
  ASSERT_EQ(core_peek_locker("SUM-1", nullptr, &c), RC_OK);
  EXPECT_EQ(c.cipher, LockerCipher::kLockerDerived);
  EXPECT_EQ(c.success_count, 0);
  EXPECT_EQ(locker_failed_status(c.servers), 25);
}

TEST_F(LockerServicesSim, PeekOfAnUnusedLockerIsAnEmptySuccess) {
  // A key coin in a registered wallet: type 1, where an unknown locker answers 179.
  const std::string wallet = cl.dir() + "/Wallets/K";
  ASSERT_EQ(wallet_create_structure(wallet), RC_OK);
  ASSERT_EQ(wallet_registry().add(wallet), RC_OK);
  ASSERT_FALSE(cl.mint("0:1", wallet + "/Bank").empty());
  LockerContents c;
  ASSERT_EQ(core_peek_locker("NEVER-USED", nullptr, &c), RC_OK);
  EXPECT_EQ(c.cipher, LockerCipher::kKeyCoin);
  EXPECT_EQ(c.success_count, 25);
  EXPECT_TRUE(c.tokens.empty());
}

}  // namespace
