// The encryption repair in this process against the simulated servers in theirs: a coin whose
// number is wrong on two servers is made theirs again by fix_all_encryption; the escalation after a
// detect in which three servers refused the key coin repairs it there (skipping a server marked
// unavailable) and the retried detect is accepted everywhere; a FixEncrypted answer of 01 00 (one
// helper's ticket spoilt on its way back) repairs nothing and leaves the coin's code alone. What
// each server holds is read back from the simulator's control endpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "e2e/sim_fixture.h"
#include "net/server_directory.h"
#include "net/transport.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "services/detect.h"
#include "services/encryption_repair.h"
#include "services/key_coins.h"

namespace {

class EncryptionRepairSim : public e2e::InProcessSim {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InProcessSim::SetUp());
    ASSERT_EQ(loaded_server_count(), 25);
  }

  // Mints coins into a fresh folder and reads them back.
  std::vector<Coin> mint(const std::string& denominations) {
    return mint_coins(denominations, cl.dir() + "/minted" + std::to_string(++minted_));
  }
  static KeyCoin key_of(const Coin& c) {
    KeyCoin k;
    k.present = true;
    k.denomination = c.denomination;
    k.serial_number = c.serial_number;
    std::memcpy(k.an, c.an, sizeof k.an);
    return k;
  }
  void corrupt(const Coin& c, const std::string& servers) {
    auto r = cl.sim_post("/corrupt", "denomination=" + std::to_string(c.denomination) + "&serial=" +
                                         std::to_string(c.serial_number) + "&mode=fracked&servers=" + servers);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Which servers hold the coin file's number.
  std::vector<bool> holds(const Coin& c) {
    const std::vector<std::string> held = sim_numbers(c);
    std::vector<bool> out(25, false);
    for (size_t i = 0; i < held.size() && i < 25; ++i) out[i] = held[i] == hex_lower(c.an[i], 16);
    return out;
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  int minted_ = 0;
};

TEST_F(EncryptionRepairSim, FixAllEncryptionMakesTwoServersHoldTheFilesNumberAgain) {
  struct Case {
    const char* name;
    bool keyed_by_itself;  // the key coin repairs itself, or another coin keys the helpers
  } cases[] = {{"a key coin keyed by itself", true}, {"a coin keyed by another key coin", false}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<Coin> coins = mint("0:2");
    ASSERT_EQ(coins.size(), 2u);
    Coin& coin = coins[0];
    corrupt(coin, "4,19");
    std::vector<bool> before = holds(coin);
    ASSERT_FALSE(before[4]);
    ASSERT_FALSE(before[19]);
    ASSERT_TRUE(before[5]);
    for (int i = 0; i < 25; ++i) coin.pown_status[i] = POWN_AUTH_SUCCESS;
    coin.pown_status[4] = POWN_FAIL_SUCCESS;
    coin.pown_status[19] = POWN_FAIL_SUCCESS;
    coin.pown_status[7] = POWN_AUTH_NET_ERROR;  // a server not repaired keeps its code
    ASSERT_EQ(cl.sim_post("/reset", "what=tickets").status, 200);

    EncryptionRepairContext ctx;
    ctx.key = key_of(cs.keyed_by_itself ? coin : coins[1]);
    std::vector<int> helpers;
    for (int i = 0; i < 25; ++i)
      if (i != 4 && i != 19) helpers.push_back(i);
    const int broken[] = {4, 19};
    int fixed = -1;
    ASSERT_EQ(fix_all_encryption(ctx, &coin, helpers.data(), (int)helpers.size(), broken, 2, &fixed), RC_OK);
    EXPECT_EQ(fixed, 2);
    EXPECT_EQ(ctx.errors, 0);
    EXPECT_EQ(coin.pown_status[4], POWN_AUTH_SUCCESS);
    EXPECT_EQ(coin.pown_status[19], POWN_AUTH_SUCCESS);
    EXPECT_EQ(coin.pown_status[7], POWN_AUTH_NET_ERROR);
    const std::vector<bool> after = holds(coin);
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(after[i]) << "server " << i;
    // Two tickets per repaired server, each used up by its repair.
    const std::string books = cl.sim_get("/tickets").body;
    EXPECT_EQ(occurrences(books, "\"used\":true"), 4u) << books;
    EXPECT_EQ(occurrences(books, "\"used\":false"), 0u) << books;
  }
}

// A detect keyed by a coin three servers refuse (34) still judges the coins on the other 22; its
// statuses drive the escalation, which repairs the key there, once per run. A server that the
// transport marks unavailable is dropped from the repair and keeps the wrong number.
TEST_F(EncryptionRepairSim, EscalationRepairsTheKeyWhereItWasRefusedAndTheRetryIsAccepted) {
  struct Case {
    const char* name;
    int unavailable;  // a refusing server marked unavailable before the escalation, or -1
    int fixed;
  } cases[] = {{"three refusing servers all reachable", -1, 3}, {"one of the three unavailable", 9, 2}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<Coin> coins = mint("0:3");
    ASSERT_EQ(coins.size(), 3u);
    const Coin keycoin = coins[2];
    coins.pop_back();
    corrupt(keycoin, "2,9,21");
    EncryptionRepairContext ctx;
    ctx.key = key_of(keycoin);
    const EncryptionKey key = encryption_key_of(ctx.key);

    std::vector<DetectDetail> d(coins.size());
    DetectSummary s;
    uint8_t statuses[kServerCount] = {};
    ASSERT_EQ(detect_execute_ex(key, coins.data(), coins.size(), &s, d.data(), statuses), RC_OK);
    for (int i = 0; i < 25; ++i)
      EXPECT_EQ(statuses[i] == 34, i == 2 || i == 9 || i == 21) << "server " << i << " status " << (int)statuses[i];
    EXPECT_EQ(d[0].passes, 22);

    if (cs.unavailable >= 0) {
      record_result(cs.unavailable, 0, false, false);
      ASSERT_EQ(save_stats(), RC_OK);
      ASSERT_FALSE(transport_get()->is_available(cs.unavailable));
    }
    int fixed = -1;
    ASSERT_EQ(fix_encryption_escalate(ctx, statuses, &fixed), RC_OK);
    EXPECT_EQ(fixed, cs.fixed);
    EXPECT_TRUE(ctx.escalated);
    const std::vector<bool> held = holds(keycoin);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(held[i], i != cs.unavailable) << "server " << i;
    // One escalation per run: a second one is refused and sends nothing.
    ASSERT_EQ(cl.sim_post("/reset", "what=counters").status, 200);
    int again = -1;
    EXPECT_EQ(fix_encryption_escalate(ctx, statuses, &again), RC_NOT_FOUND);
    EXPECT_EQ(again, 0);
    const std::string counters = cl.sim_get("/counters").body;
    EXPECT_EQ(counters.find("get-encrypt-ticket"), std::string::npos) << counters;
    EXPECT_EQ(counters.find("fix-encrypted"), std::string::npos) << counters;

    if (cs.unavailable >= 0) {
      record_result(cs.unavailable, 1, true, false);
      ASSERT_EQ(save_stats(), RC_OK);
      continue;
    }
    // The retried detect with the repaired key is accepted by every server.
    ASSERT_EQ(detect_execute_ex(key, coins.data(), coins.size(), &s, d.data(), statuses), RC_OK);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(statuses[i], 241) << "server " << i;
    for (const DetectDetail& dd : d) EXPECT_EQ(dd.passes, 25);
  }
}

// The second helper's ticket is spoilt on its way back (the first 4/44 answer passes through a
// no-op rule, the second gets its first body byte flipped), so the broken server accepts only the
// first ticket and answers 01 00: nothing is repaired, there or in the coin's codes. Without the
// fault the same repair succeeds, so the test rests on the spoilt ticket alone.
TEST_F(EncryptionRepairSim, AFixEncryptedAnswerOfOneZeroLeavesTheCoinsCodeUnchanged) {
  std::vector<Coin> coins = mint("0:2");
  ASSERT_EQ(coins.size(), 2u);
  Coin coin = coins[0];
  corrupt(coin, "12");
  const std::string wrong = sim_numbers(coin)[12];
  ASSERT_NE(wrong, hex_lower(coin.an[12], 16));
  for (int i = 0; i < 25; ++i) coin.pown_status[i] = POWN_AUTH_SUCCESS;
  coin.pown_status[12] = POWN_FAIL_SUCCESS;
  EncryptionRepairContext ctx;
  ctx.key = key_of(coins[1]);
  auto spoil_second_ticket = [&] {
    ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
    ASSERT_GT(cl.fault("kind=delay&delay_ms=0&count=1&group=4&command=44&servers=5,6"), 0);
    ASSERT_GT(cl.fault("kind=corrupt-body&group=4&command=44&servers=5,6"), 0);
  };

  spoil_second_ticket();
  FixEncryptionResult res;
  ASSERT_EQ(fix_encryption(ctx, 12, coin, 5, 6, &res), RC_OK);
  EXPECT_TRUE(res.part0);
  EXPECT_FALSE(res.part1);
  EXPECT_FALSE(res.success);
  EXPECT_EQ(sim_numbers(coin)[12], wrong);

  spoil_second_ticket();
  const int helpers[] = {5, 6};
  const int broken[] = {12};
  int fixed = -1;
  ASSERT_EQ(fix_all_encryption(ctx, &coin, helpers, 2, broken, 1, &fixed), RC_OK);
  EXPECT_EQ(fixed, 0);
  EXPECT_EQ(coin.pown_status[12], POWN_FAIL_SUCCESS);
  EXPECT_EQ(sim_numbers(coin)[12], wrong);

  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  ASSERT_EQ(fix_all_encryption(ctx, &coin, helpers, 2, broken, 1, &fixed), RC_OK);
  EXPECT_EQ(fixed, 1);
  EXPECT_EQ(coin.pown_status[12], POWN_AUTH_SUCCESS);
  EXPECT_EQ(sim_numbers(coin)[12], hex_lower(coin.an[12], 16));
}

}  // namespace
