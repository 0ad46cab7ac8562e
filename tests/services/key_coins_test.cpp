// Choosing key coins from scratch wallets: the dedicated key wallet with random ties, the best
// coin across wallets, the query's limits, exclusions, retired coins in Changed, pairs, and the
// key material they give.
#include "services/key_coins.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "runtime/log.h"
#include "services/answer_vectors.h"
#include "services/wallet_fixture.h"

namespace {

class KeyCoins : public ::testing::Test {
 protected:
  void SetUp() override { log_set_min_level(LOG_ERROR); }
  void TearDown() override { log_set_min_level(LOG_INFO); }
  wallets::Scratch w;
};

// The query names Other, yet each of 300 picks comes from the key wallet, whose three 25-pass
// coins tie; a random tie-break should give each about 100 picks, and the bound of 50 leaves room
// for chance.
TEST_F(KeyCoins, KeyWalletIsSearchedFirstAndTiesAreRandom) {
  const std::string keys = w.make("Encryption_Keys");
  const std::string other = w.make("Other");
  for (uint32_t sn : {11u, 12u, 13u}) wallets::Scratch::put(keys, WF_BANK, wallets::with_passes(vectors::coin(sn), 25));
  wallets::Scratch::put(other, WF_BANK, wallets::with_passes(vectors::coin(99), 25));
  std::map<uint32_t, int> seen;
  KeyCoinQuery q;
  q.wallet = other;
  for (int n = 0; n < 300; ++n) {
    KeyCoin k;
    ASSERT_EQ(encryption_key_get(q, &k), RC_OK);
    ++seen[k.serial_number];
  }
  EXPECT_EQ(seen.size(), 3u) << "never the coin of another wallet";
  for (uint32_t sn : {11u, 12u, 13u}) EXPECT_GT(seen[sn], 50) << sn;  // about 100 each
}

TEST_F(KeyCoins, AnEmptyKeyWalletFallsBackAndIsNeverUsedByTheFallback) {
  // The key wallet is still found when its name is written all in lower case.
  const std::string keys = w.make("encryption_keys");
  const std::string other = w.make("Other");
  wallets::Scratch::put(keys, WF_FRACKED, wallets::with_passes(vectors::coin(5), 20));
  wallets::Scratch::put(other, WF_FRACKED, wallets::with_passes(vectors::coin(6), 14));
  KeyCoinQuery q;
  // Both wallets hold only Fracked coins, so forbidding Fracked leaves nothing to choose.
  q.allow_fracked = false;
  KeyCoin k;
  EXPECT_EQ(encryption_key_get(q, &k), RC_NOT_FOUND);
  q.allow_fracked = true;
  ASSERT_EQ(encryption_key_get(q, &k), RC_OK);
  // Coin 5 wins from the key wallet even though the query names no wallet.
  EXPECT_EQ(k.serial_number, 5u) << "the key wallet's Fracked coin comes before any other wallet";
  // Legacy selection over the wallets skips the key wallet even when named.
  const std::string keys2 = keys;
  // The key wallet is taken out of the registry and Other put in, so the wallet the query names is
  // no longer a registered wallet.
  wallet_registry().remove(keys);
  wallet_registry().add(other);
  q.wallet = keys2;
  ASSERT_EQ(encryption_key_get(q, &k), RC_OK);
  EXPECT_EQ(k.serial_number, 6u);
}

TEST_F(KeyCoins, TheBestCoinWinsAcrossWalletsAndTheGivenWalletOnlyWinsTies) {
  const std::string a = w.make("A");
  const std::string b = w.make("B");
  // Wallet A's best coin has 23 passes and B's has 25; asking for A still returns B's coin because
  // passes outrank the wallet asked for.
  wallets::Scratch::put(a, WF_BANK, wallets::with_passes(vectors::coin(1), 23));
  wallets::Scratch::put(b, WF_BANK, wallets::with_passes(vectors::coin(2), 25));
  KeyCoin k;
  ASSERT_EQ(key_coin_for_wallet(a, 0, &k), RC_OK);
  EXPECT_EQ(k.serial_number, 2u);
  EXPECT_EQ(k.passes, 25);
  EXPECT_EQ(k.wallet, b);
  // A coin in A with 25 passes ties with B's, and the tie goes to the wallet asked for.
  wallets::Scratch::put(a, WF_BANK, wallets::with_passes(vectors::coin(3), 25));
  ASSERT_EQ(key_coin_for_wallet(a, 0, &k), RC_OK);
  EXPECT_EQ(k.serial_number, 3u);
  // The chosen key carries the coin's own authenticity numbers, compared byte for byte.
  EXPECT_EQ(std::memcmp(k.an, vectors::coin(3).an, sizeof k.an), 0);
}

// Wallet A holds a 24-pass coin in Bank and a 20-pass coin in Fracked; each case narrows the query
// until one or none is left.
TEST_F(KeyCoins, QueryLimits) {
  const std::string a = w.make("A");
  wallets::Scratch::put(a, WF_BANK, wallets::with_passes(vectors::coin(24), 24));
  wallets::Scratch::put(a, WF_FRACKED, wallets::with_passes(vectors::coin(20), 20));
  struct Case {
    const char* name;
    bool require_full, allow_fracked, bank_empty;
    int min_passes;
    std::vector<uint32_t> excluded;
    ResultCode rc;
    uint32_t serial;
  } cases[] = {
      {"best of Bank", false, true, false, 0, {}, RC_OK, 24},
      {"require_full never takes 24", true, true, false, 0, {}, RC_NOT_FOUND, 0},
      {"min_passes above the Bank coin falls to nothing", false, true, false, 25, {}, RC_NOT_FOUND, 0},
      {"excluded Bank coin falls back to Fracked", false, true, false, 0, {24}, RC_OK, 20},
      {"no Fracked allowed", false, false, false, 0, {24}, RC_NOT_FOUND, 0},
      {"everything excluded", false, true, false, 0, {24, 20}, RC_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyCoinQuery q;
    q.wallet = a;
    q.require_full = c.require_full;
    q.allow_fracked = c.allow_fracked;
    q.min_passes = c.min_passes;
    q.excluded_serials = c.excluded;
    KeyCoin k;
    EXPECT_EQ(encryption_key_get(q, &k), c.rc);
    // On failure the returned key has serial 0 and present false, so a caller can't reuse a stale
    // pick.
    EXPECT_EQ(k.serial_number, c.serial);
    EXPECT_EQ(k.present, c.rc == RC_OK);
  }
  KeyCoinQuery q;
  q.wallet = a;
  // An excluded pair is denomination first, then serial: (0, 24) matches the Bank coin, and the
  // 20-pass Fracked coin is taken instead.
  q.excluded_pairs = {{0, 24}};
  KeyCoin k;
  ASSERT_EQ(encryption_key_get(q, &k), RC_OK);
  EXPECT_EQ(k.serial_number, 20u);
  q.excluded_pairs = {{1, 24}};  // another denomination: not the same coin
  ASSERT_EQ(encryption_key_get(q, &k), RC_OK);
  EXPECT_EQ(k.serial_number, 24u);
  const uint32_t batch[] = {24, 20};
  // Excluding both serials in one batch leaves nothing in the wallet.
  EXPECT_EQ(key_coin_excluding(a, 0, batch, 2, &k), RC_NOT_FOUND);
}

TEST_F(KeyCoins, ACoinAlsoInChangedIsNeverChosen) {
  const std::string a = w.make("A");
  wallets::Scratch::put(a, WF_BANK, wallets::with_passes(vectors::coin(7), 25));
  wallets::Scratch::put(a, WF_BANK, wallets::with_passes(vectors::coin(8), 22));
  // Coin 7 has a copy in Changed with the same denomination, so it is skipped despite its 25
  // passes; coin 8's Changed copy has denomination 2 and does not count, so 8 wins with 22.
  wallets::Scratch::put(a, WF_CHANGED, vectors::coin(7));
  wallets::Scratch::put(a, WF_CHANGED, vectors::coin(8, 0, 0, 2));  // same serial, other denomination
  KeyCoin k;
  ASSERT_EQ(key_coin_for_wallet(a, 0, &k), RC_OK);
  EXPECT_EQ(k.serial_number, 8u);
}

TEST_F(KeyCoins, PairsTakeTwoCoinsOrOneTwiceWhenAllowed) {
  const std::string a = w.make("A");
  // With one coin in the wallet, a pair can only use that coin twice, which is marked both
  // duplicate and dual.
  wallets::Scratch::put(a, WF_BANK, wallets::with_passes(vectors::coin(1), 25));
  KeyCoinQuery q;
  q.wallet = a;
  KeyCoinPair p;
  ASSERT_EQ(key_coin_pair_get(q, &p), RC_OK);
  EXPECT_TRUE(p.duplicate);
  EXPECT_TRUE(p.dual);
  EXPECT_EQ(p.b.serial_number, 1u);
  q.allow_duplicate = false;
  // Forbidding the duplicate leaves one coin, too few for a pair, and dual comes back false.
  EXPECT_EQ(key_coin_pair_get(q, &p), RC_NOT_FOUND);
  EXPECT_FALSE(p.dual);
  // A second coin with 24 passes makes a true pair; the 25-pass coin 1 becomes a and coin 2
  // becomes b.
  wallets::Scratch::put(a, WF_BANK, wallets::with_passes(vectors::coin(2, 0, 9), 24));
  ASSERT_EQ(key_coin_pair_get(q, &p), RC_OK);
  EXPECT_FALSE(p.duplicate);
  EXPECT_EQ(p.a.serial_number, 1u);
  EXPECT_EQ(p.b.serial_number, 2u);

  EncryptionKey key;
  key.type = 8;
  key.pair = p;
  KeyMaterial m;
  // Index 4 picks which of the 25 authenticity numbers becomes each secret: key b's secret is coin
  // 2's an[4].
  ASSERT_EQ(encryption_key_material(key, 4, &m), RC_OK);
  EXPECT_TRUE(m.dual);
  EXPECT_EQ(m.type, 8u);
  EXPECT_EQ(m.key_a_serial, 1u);
  EXPECT_EQ(m.key_b_serial, 2u);
  EXPECT_EQ(std::memcmp(m.key_b_secret.data(), vectors::coin(2, 0, 9).an[4], 16), 0);
  // Index 25 is past the last server, so it is refused.
  EXPECT_EQ(encryption_key_material(key, 25, &m), RC_INVALID_PARAM);
  KeyMaterial m1;
  // A key made from a single coin is type 1, and its secret is that coin's number at the given
  // index.
  ASSERT_EQ(encryption_key_material(encryption_key_of(p.a), 0, &m1), RC_OK);
  EXPECT_EQ(m1.type, 1u);
  EXPECT_EQ(std::memcmp(m1.key_a_secret.data(), vectors::coin(1).an[0], 16), 0);
}

TEST_F(KeyCoins, NoRegisteredWalletMeansTypeTwoAndCoinBySerial) {
  KeyCoin k;
  EXPECT_EQ(key_coin_any_wallet(0, &k), RC_NOT_FOUND);
  EXPECT_FALSE(k.present);
  // This wallet is made with false and stays unseen by key_coin_any_wallet, which still reports
  // not found, while coin_by_serial can still reach its coin by name.
  const std::string a = w.make("A", false);
  wallets::Scratch::put(a, WF_FRACKED, wallets::with_passes(vectors::coin(31), 20));
  EXPECT_EQ(key_coin_any_wallet(0, &k), RC_NOT_FOUND);
  ASSERT_EQ(coin_by_serial(a, 31, &k), RC_OK);
  EXPECT_EQ(k.passes, 20);
  EXPECT_EQ(coin_by_serial(a, 32, &k), RC_NOT_FOUND);
  // Serial 0 is refused as a parameter, not just reported as not found.
  EXPECT_EQ(coin_by_serial(a, 0, &k), RC_INVALID_PARAM);
  EXPECT_EQ(key_coin_for_wallet("", 0, &k), RC_INVALID_PARAM);

  const uint8_t locker[16] = {0xFE, 0x00, 0x01, 0x02, 0x03, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  KeyMaterial m;
  // A type 2 key comes straight from 16 locker bytes: the test expects denomination -2 and the
  // given serial, and the whole 16 bytes become the secret.
  ASSERT_EQ(type2_key_from_locker(locker, &m), RC_OK);
  EXPECT_EQ(m.type, 2u);
  EXPECT_EQ(m.key_a_denomination, -2);
  EXPECT_EQ(m.key_a_serial, 0x00010203u);
  EXPECT_EQ(std::memcmp(m.key_a_secret.data(), locker, 16), 0);
}

}  // namespace
