// The coin services in this process against the simulated servers in theirs: POWN and its
// write-back with every server answering, with servers down and with answers lost, the Limbo
// resolution, POWN SUM with a counterfeit coin among good ones, the request cut for 5,000 coins,
// and detect keyed by a coin the servers refuse. What each server holds is read back from the
// simulator's control endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "e2e/sim_fixture.h"
#include "e2e/coin_test_util.h"
#include "net/echo_commands.h"
#include "net/server_directory.h"
#include "net/transport.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "services/detect.h"
#include "services/find.h"
#include "services/grade.h"
#include "services/pown.h"
#include "services/pown_write_back.h"

namespace {

using coin_test::servers_list;

// Sets up wallet W with exactly one minted coin in its Bank and derives the request key from it.
// The helpers then mint coins, run POWN with write-back and grading, and inspect wallet folders.
class CoinServicesSim : public e2e::InProcessSim {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InProcessSim::SetUp());
    // Every test compares all 25 server slots, so the fixture needs exactly 25 servers loaded.
    ASSERT_EQ(loaded_server_count(), 25);
    wallet = cl.dir() + "/Wallets/W";
    ASSERT_EQ(wallet_create_structure(wallet), RC_OK);
    ASSERT_EQ(wallet_registry().add(wallet), RC_OK);
    // The key coin of every encrypted request: a minted coin in the wallet's Bank.
    ASSERT_FALSE(cl.mint("0:1", wallet + "/Bank").empty());
    std::vector<std::string> bank;
    ASSERT_EQ(list_coin_files(wallet + "/Bank", &bank), RC_OK);
    ASSERT_EQ(bank.size(), 1u);
    KeyCoin k;
    // Index 0 selects the wallet's key coin, which is the single Bank coin minted above.
    ASSERT_EQ(key_coin_for_wallet(wallet, 0, &k), RC_OK);
    key = encryption_key_of(k);
  }

  // Mints coins into a fresh folder and reads them back in name order.
  std::vector<Coin> mint(const std::string& denominations, const std::string& sub, std::vector<std::string>* names) {
    std::vector<Coin> coins = mint_coins(denominations, cl.dir() + "/" + sub);
    for (const Coin& c : coins) {
      std::string name;
      // With an empty prefix, these names are the file names that pown_write_back and read_in use
      // for each coin.
      coin_single_file_name(c, "", &name);
      if (names) names->push_back(name);
    }
    return coins;
  }
  static std::string hex(const uint8_t* an) { return hex_lower(an, 16); }
  // POWN, write-back into the wallet and grading, as deposit will do it.
  void pown_and_file(std::vector<Coin>* coins, const std::vector<std::string>& names, PownOptions o,
                     PownResults* r) {
    // pown_execute updates the coins in place, and write-back then files each one under its own
    // name.
    ASSERT_EQ(pown_execute(coins->data(), coins->size(), o, r), RC_OK);
    WalletLockSet held;
    // Write-back needs the wallet lock held for the whole loop.
    ASSERT_EQ(held.acquire({wallet}, WALLET_LOCK_WAIT), RC_OK);
    for (size_t k = 0; k < coins->size(); ++k)
      ASSERT_EQ(pown_write_back(held, wallet, names[k], (*coins)[k], nullptr), RC_OK);
    GradeOptions g;
    g.wallet = wallet;
    // Keeps the Pending twin of a Limbo coin, which the Limbo tests read back afterwards.
    g.keep_pending_for_limbo = true;
    ASSERT_EQ(grade_folder(g, &graded), RC_OK);
  }
  Coin read_in(int index, const std::string& name) {
    Coin c;
    std::string folder;
    wallet_folder_path(wallet, index, &folder);
    // EXPECT rather than ASSERT, so a missing file is recorded and a default Coin is returned.
    EXPECT_EQ(coin_file_read(folder + "/" + name, &c), RC_OK) << name;
    return c;
  }
  bool empty_folder(int index) {
    std::string folder;
    std::vector<std::string> names;
    wallet_folder_path(wallet, index, &folder);
    // Also false when the folder cannot be listed.
    return list_coin_files(folder, &names) == RC_OK && names.empty();
  }
  // Brings the servers back in the saved statistics, as the boot echo would.
  void echo_all() {
    EchoResult e;
    ASSERT_EQ(cmd_echo(0, false, true, 3000, &e, 0), RC_OK);
    // Resolution tests call this after clearing faults, so the next step sees all 25 servers as
    // available.
    ASSERT_EQ(e.available, 25);
  }

  std::string wallet;
  EncryptionKey key;
  GradeSummary graded;
};

TEST_F(CoinServicesSim, PownWithEveryServerAnsweringMakesTheNewNumbersTheServersOwn) {
  std::vector<std::string> names;
  // Two coins of denomination 0 and one of denomination 1. The minted copy keeps the numbers from
  // before POWN.
  std::vector<Coin> coins = mint("0:2,1:1", "in", &names);
  const std::vector<Coin> minted = coins;
  PownOptions o;
  o.key = &key;
  PownResults r;
  pown_and_file(&coins, names, o, &r);
  EXPECT_EQ(r.bank, 3);
  EXPECT_EQ(graded.bank, 3);
  for (size_t k = 0; k < coins.size(); ++k) {
    const Coin banked = read_in(WF_BANK, names[k]);
    const std::vector<std::string> held = sim_numbers(minted[k]);
    ASSERT_EQ(held.size(), 25u);
    for (int i = 0; i < 25; ++i) {
      // Each server now holds the banked number, and none of them still holds the minted one.
      EXPECT_EQ(held[i], hex(banked.an[i])) << names[k] << " server " << i;
      EXPECT_NE(held[i], hex(minted[k].an[i])) << names[k] << " server " << i;
    }
  }
  EXPECT_TRUE(read_in(WF_BANK, names[0]).pown_status[0] == POWN_AUTH_SUCCESS);
}

TEST_F(CoinServicesSim, FiveServersDownGradeFrackedAndKeepTheOldNumberThere) {
  std::vector<std::string> names;
  std::vector<Coin> coins = mint("0:1", "in", &names);
  const Coin minted = coins[0];
  // servers_list(0, 5) covers servers 0 to 4, which matches the i < 5 check below.
  ASSERT_GT(cl.fault("kind=down&servers=" + servers_list(0, 5)), 0);
  PownOptions o;
  o.key = &key;
  // A short attempt timeout keeps the down servers from stalling the run.
  o.attempt_timeout_ms = 3000;
  PownResults r;
  pown_and_file(&coins, names, o, &r);
  EXPECT_EQ(graded.fracked, 1);
  const Coin filed = read_in(WF_FRACKED, names[0]);
  const std::vector<std::string> held = sim_numbers(minted);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(hex(filed.an[i]), held[i]) << i;
    // Only the five down servers still hold the minted number, and the filed Fracked coin records
    // that same number for them.
    EXPECT_EQ(held[i] == hex(minted.an[i]), i < 5) << i;
  }
  EXPECT_TRUE(empty_folder(WF_PENDING));
}

TEST_F(CoinServicesSim, ThirteenDownIsLimboAndTheResolutionOwnsTheCoinOnThemOnceBack) {
  std::vector<std::string> names;
  std::vector<Coin> coins = mint("0:1", "in", &names);
  const Coin minted = coins[0];
  // With 13 of 25 servers down, POWN cannot decide, and grading files the coin in Limbo with a
  // twin in Pending.
  ASSERT_GT(cl.fault("kind=down&servers=" + servers_list(0, 13)), 0);
  PownOptions o;
  o.key = &key;
  o.attempt_timeout_ms = 3000;
  PownResults r;
  pown_and_file(&coins, names, o, &r);
  EXPECT_EQ(graded.limbo, 1);
  const Coin limbo = read_in(WF_LIMBO, names[0]);
  const Coin twin = read_in(WF_PENDING, names[0]);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(std::memcmp(twin.an[i], minted.an[i], 16), 0) << "the twin keeps the minted number, " << i;
    EXPECT_EQ(std::memcmp(limbo.an[i], coins[0].pan[i], 16), 0) << "Limbo keeps the proposed one, " << i;
  }
  // While they are still down the resolution settles nothing and the pair stays whole.
  FindOptions f;
  f.wallet = wallet;
  f.attempt_timeout_ms = 3000;
  FindLimboSummary s;
  ASSERT_EQ(find_limbo_coins(f, &s), RC_OK);
  EXPECT_EQ(s.still_limbo, 1);
  EXPECT_EQ(s.graded.limbo, 1);
  const Coin limbo2 = read_in(WF_LIMBO, names[0]);
  const Coin twin2 = read_in(WF_PENDING, names[0]);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(std::memcmp(limbo2.an[i], coins[0].pan[i], 16), 0) << i;
    // The twin is rewritten: servers 0 to 12 still hold the minted number, while the others took
    // the proposed one.
    EXPECT_EQ(std::memcmp(twin2.an[i], i < 13 ? minted.an[i] : coins[0].pan[i], 16), 0) << i;
  }

  // Clearing the faults alone is not enough; echo_all also marks the servers as available again.
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  echo_all();
  ASSERT_EQ(find_limbo_coins(f, &s), RC_OK);
  EXPECT_EQ(s.paired, 1);
  EXPECT_EQ(s.reowned, 1);
  EXPECT_EQ(s.graded.bank, 1);
  ASSERT_EQ(s.coins.size(), 1u);
  // The rewritten twin already records the proposed number where the first run found it.
  EXPECT_EQ(s.coins[0].record.an_matches, 25);
  const Coin banked = read_in(WF_BANK, names[0]);
  const std::vector<std::string> held = sim_numbers(minted);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(held[i], hex(banked.an[i])) << i;
    EXPECT_NE(held[i], hex(minted.an[i])) << "no server holds the minted number, " << i;
  }
  EXPECT_TRUE(empty_folder(WF_LIMBO));
  EXPECT_TRUE(empty_folder(WF_PENDING));
}

// A data root whose only coin is in Limbo has no key coin: the resolution asks by detect-hash and
// takes the coin with POWN SUM where servers still hold its earlier number.
TEST_F(CoinServicesSim, WithoutAnyKeyCoinLimboIsResolvedByHashAndPownSum) {
  std::vector<std::string> bank;
  ASSERT_EQ(list_coin_files(wallet + "/Bank", &bank), RC_OK);
  // Removing the only Bank coin leaves no key coin, so the resolution cannot encrypt its requests.
  ASSERT_EQ(::unlink((wallet + "/Bank/" + bank[0]).c_str()), 0);
  KeyCoin none;
  ASSERT_EQ(key_coin_for_wallet(wallet, 0, &none), RC_NOT_FOUND);
  std::vector<std::string> names;
  std::vector<Coin> coins = mint("0:1", "in", &names);
  const Coin minted = coins[0];
  // Servers 12 to 24 (13 servers) are down, so only servers 0 to 11 apply the POWN SUM.
  ASSERT_GT(cl.fault("kind=down&servers=" + servers_list(12, 25)), 0);
  PownOptions o;
  o.sum = true;
  o.attempt_timeout_ms = 3000;
  PownResults r;
  pown_and_file(&coins, names, o, &r);
  EXPECT_EQ(graded.limbo, 1);
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  echo_all();
  FindOptions f;
  f.wallet = wallet;
  FindLimboSummary s;
  ASSERT_EQ(find_limbo_coins(f, &s), RC_OK);
  EXPECT_TRUE(s.find.by_hash);
  EXPECT_EQ(s.reowned, 1);
  EXPECT_EQ(s.graded.bank, 1);
  ASSERT_EQ(s.coins.size(), 1u);
  // 12 = servers 0 to 11, which hold the proposed number; 13 = servers 12 to 24, which still hold
  // the minted one.
  EXPECT_EQ(s.coins[0].record.pan_matches, 12);
  EXPECT_EQ(s.coins[0].record.an_matches, 13);
  const Coin banked = read_in(WF_BANK, names[0]);
  const std::vector<std::string> held = sim_numbers(minted);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(held[i], hex(banked.an[i])) << i;
    EXPECT_NE(held[i], hex(minted.an[i])) << i;
  }
}

TEST_F(CoinServicesSim, AnswersLostAfterThePownLandedAreFoundOnTheServers) {
  std::vector<std::string> names;
  std::vector<Coin> coins = mint("0:1", "in", &names);
  const Coin minted = coins[0];
  // Drops the replies of servers 12 to 24 to the request selected by group=1 and command=20, so
  // the coin goes to Limbo although those servers applied it.
  ASSERT_GT(cl.fault("kind=drop&group=1&command=20&servers=" + servers_list(12, 25)), 0);
  PownOptions o;
  o.key = &key;
  o.attempt_timeout_ms = 1500;
  PownResults r;
  pown_and_file(&coins, names, o, &r);
  EXPECT_EQ(graded.limbo, 1);
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  echo_all();
  FindOptions f;
  f.wallet = wallet;
  FindLimboSummary s;
  ASSERT_EQ(find_limbo_coins(f, &s), RC_OK);
  EXPECT_EQ(s.graded.bank, 1);
  ASSERT_EQ(s.coins.size(), 1u);
  EXPECT_EQ(s.coins[0].record.pan_matches, 25) << "the lost answers had applied the POWN";
  // The servers already hold the proposed number, so no re-own is sent.
  EXPECT_EQ(s.reowned, 0);
  const Coin banked = read_in(WF_BANK, names[0]);
  const std::vector<std::string> held = sim_numbers(minted);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(held[i], hex(banked.an[i])) << i;
}

TEST_F(CoinServicesSim, FiveThousandCoinsGoOutInThreeRequestsPerServer) {
  const std::string folder = cl.dir() + "/many";
  // 5,000 coins of denomination -8 in a single multi-coin file.
  ASSERT_FALSE(cl.mint("-8:5000", folder, true).empty());
  std::vector<std::string> files;
  ASSERT_EQ(list_coin_files(folder, &files), RC_OK);
  ASSERT_EQ(files.size(), 1u);
  std::vector<Coin> coins;
  ASSERT_EQ(coin_file_read_multi(folder + "/" + files[0], &coins), RC_OK);
  ASSERT_EQ(coins.size(), 5000u);
  // Zeroing the counters makes each server's pown count reflect only the run below.
  ASSERT_EQ(cl.sim_post("/reset", "what=counters").status, 200);
  PownOptions o;
  o.key = &key;
  PownResults r;
  ASSERT_EQ(pown_execute(coins.data(), coins.size(), o, &r), RC_OK);
  EXPECT_EQ(r.requests, 3);
  EXPECT_EQ(r.bank, 5000);
  // Servers 0, 12 and 24 each report exactly three pown requests.
  for (int server : {0, 12, 24}) {
    auto c = cl.sim_get("/counters?server=" + std::to_string(server));
    const size_t at = c.body.find("\"name\":\"pown\"");
    ASSERT_NE(at, std::string::npos) << c.body;
    const std::string want = "\"name\":\"pown\",\"requests\":3,";
    EXPECT_EQ(c.body.substr(at, want.size()), want) << c.body.substr(at, 60);
  }
  // After the commit, the coin's an holds the number it proposed. Server 7 holding that number
  // shows the last coin's request landed.
  pown_commit_pans(&coins[4999]);
  EXPECT_EQ(sim_numbers(coins[4999])[7], hex(coins[4999].an[7]));
}

TEST_F(CoinServicesSim, PownSumFilesNineGoodCoinsInBankAndTheCounterfeitAlone) {
  std::vector<std::string> names;
  std::vector<Coin> coins = mint("0:10", "in", &names);
  const std::vector<Coin> minted = coins;
  const Coin& fake = coins[4];
  // The simulator marks coin 4 as counterfeit, so POWN SUM cannot pass the batch as a whole.
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(fake.serial_number) +
                                        "&mode=counterfeit").status,
            200);
  PownOptions o;
  o.sum = true;
  PownResults r;
  pown_and_file(&coins, names, o, &r);
  EXPECT_EQ(r.bank, 9);
  EXPECT_EQ(r.counterfeit, 1);
  EXPECT_EQ(r.requests, 2) << "the nine share one request, the counterfeit goes alone";
  EXPECT_EQ(graded.bank, 9);
  EXPECT_EQ(graded.counterfeit, 1);
  // Read only for its existence check, which records a failure if the file is missing.
  read_in(WF_COUNTERFEIT, names[4]);
  for (size_t k = 0; k < coins.size(); ++k) {
    if (k == 4) continue;
    const Coin banked = read_in(WF_BANK, names[k]);
    const std::vector<std::string> held = sim_numbers(minted[k]);
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(held[i], hex(banked.an[i])) << k << " " << i;
      EXPECT_NE(held[i], hex(minted[k].an[i])) << k << " " << i;
    }
  }
}

// Detect keyed by a coin the servers refuse: below the thresholds the other coins keep their
// group; a majority of 34s is a helper rejection and 13 servers not knowing the key a bad key,
// neither changing a coin; a wrong echo is no answer.
TEST_F(CoinServicesSim, DetectWithARefusedKeyNeverJudgesTheCoinsByTheKey) {
  std::vector<Coin> coins = mint("0:3", "in", nullptr);
  for (Coin& c : coins)
    for (int i = 0; i < 25; ++i) c.pown_status[i] = POWN_AUTH_SUCCESS;
  struct Case {
    const char* name;
    std::string form;  // corrupt form, or a fault form for bad-echo
    bool fault;
    ResultCode expect;
    int passes;
  } cases[] = {
      {"12 servers refuse the key", "&mode=fracked&servers=" + servers_list(0, 12), false, RC_OK, 13},
      {"13 answer 34", "&mode=counterfeit&servers=" + servers_list(0, 13), false, RC_KEY_REJECTED, 0},
      {"13 no longer know it", "&mode=forget&servers=" + servers_list(0, 13), false, RC_BAD_KEY, 0},
      {"bad-echo on 5", "kind=bad-echo&group=1&command=10&servers=" + servers_list(20, 25), true, RC_OK, 20},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh key coin the servers all know.
    std::vector<Coin> k = mint("0:1", "key" + std::to_string(++n), nullptr);
    KeyCoin kc;
    kc.present = true;
    kc.denomination = k[0].denomination;
    kc.serial_number = k[0].serial_number;
    std::memcpy(kc.an, k[0].an, sizeof kc.an);
    const EncryptionKey ek = encryption_key_of(kc);
    const std::string form = "denomination=0&serial=" + std::to_string(kc.serial_number) + c.form;
    if (c.fault)
      ASSERT_GT(cl.fault(c.form), 0);
    else
      ASSERT_EQ(cl.sim_post("/corrupt", form).status, 200) << cl.sim_post("/corrupt", form).body;
    std::vector<DetectDetail> d(coins.size());
    DetectSummary s;
    EXPECT_EQ(detect_execute_ex(ek, coins.data(), coins.size(), &s, d.data(), nullptr, nullptr), c.expect);
    if (c.expect == RC_OK) {
      for (const DetectDetail& dd : d) {
        EXPECT_EQ(dd.passes, c.passes);
        EXPECT_EQ(dd.fails, 0);
        EXPECT_EQ(pown_counts(dd.codes).authentic, 25) << "every coin stays in its old group";
      }
      // Every server that did not pass counts as an error; for example, 12 refusing servers give
      // 25 - 13 = 12.
      EXPECT_EQ(s.errors, 25 - c.passes);
    }
    // Faults are cleared so the next case starts from servers that all answer.
    ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  }
}

}  // namespace
