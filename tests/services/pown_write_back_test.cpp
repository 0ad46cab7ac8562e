// The Limbo contract: which number the committed coin keeps for each server after a POWN, and that
// a Limbo coin's Pending twin is on disk before the coin reaches Grade.
#include "services/pown_write_back.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/log.h"
#include "services/answer_vectors.h"
#include "services/grade.h"
#include "services/wallet_fixture.h"

using wallets::Scratch;

namespace {

// A coin after its POWN: server i's code is codes[i]; proposed numbers differ from the old ones.
Coin powned(uint32_t serial, const std::vector<uint8_t>& codes) {
  // Each proposed number is filled with 0xB0 + i, so a test can tell which number a server ended
  // up with.
  Coin c = vectors::coin(serial);
  for (int i = 0; i < kServerCount; ++i) {
    std::memset(c.pan[i], 0xB0 + i, kAnSize);
    c.pown_status[i] = codes[i];
  }
  // Flagging the proposed numbers is what makes them candidates for commit.
  c.has_pans = true;
  return c;
}

// Expands (count, code) pairs into a run of codes. For example, {{20, 10}, {5, 1}} gives twenty
// 10s followed by five 1s, one per server.
std::vector<uint8_t> runs(std::initializer_list<std::pair<int, uint8_t>> r) {
  std::vector<uint8_t> out;
  for (auto [n, code] : r) out.insert(out.end(), n, code);
  return out;
}

// proposed_kept counts the servers whose committed number is the proposed one. With 10 authentic,
// 3 refused and 12 undecided, Limbo keeps the proposed number on 10 + 12 = 22 servers. The 3
// refused servers keep the old number.
TEST(PownSettle, EachServerKeepsTheNumberItsCodeSaysItHolds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> codes;
    int verdict;
    int proposed_kept;
    bool twin;
  } cases[] = {
      {"all passed", runs({{25, 10}}), GRADE_BANK, 25, false},
      {"5 down: Fracked keeps the old number there", runs({{20, 10}, {5, 1}}), GRADE_FRACKED, 20, false},
      {"13 without a verdict: Limbo keeps the proposed number there", runs({{12, 10}, {13, 3}}), GRADE_LIMBO, 25, true},
      {"Limbo with refusals: failed servers keep the old number", runs({{10, 10}, {3, 15}, {12, 2}}), GRADE_LIMBO, 22,
       true},
      {"13 refused: Counterfeit", runs({{12, 10}, {13, 15}}), GRADE_COUNTERFEIT, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settlement is checked against the rule: an authentic server always takes the proposed
    // number. A server in the unknown group takes it only when the whole coin grades Limbo, and
    // every other server keeps the old number.
    const Coin coin = powned(7, c.codes);
    PownSettlement s;
    pown_settle(coin, &s);
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.proposed_kept, c.proposed_kept);
    EXPECT_EQ(s.needs_pending, c.twin);
    for (int i = 0; i < kServerCount; ++i) {
      const PownGroup g = pown_group(c.codes[i]);
      const bool proposed = g == POWN_GROUP_AUTHENTIC || (c.verdict == GRADE_LIMBO && g == POWN_GROUP_UNKNOWN);
      EXPECT_EQ(std::memcmp(s.committed.an[i], proposed ? coin.pan[i] : coin.an[i], kAnSize), 0) << i;
      if (c.twin) {
        // The Pending twin keeps every old number. Whichever way the undecided servers turn out,
        // one of the pair still matches them.
        EXPECT_EQ(std::memcmp(s.pending.an[i], coin.an[i], kAnSize), 0) << i;
      }
    }
    // The committed coin no longer flags proposed numbers but keeps every POWN code, so grading
    // can still read them.
    EXPECT_FALSE(s.committed.has_pans);
    EXPECT_EQ(std::memcmp(s.committed.pown_status, coin.pown_status, kServerCount), 0);
  }
  // A coin without proposed numbers settles to its own old numbers even though every code is
  // authentic.
  Coin plain = vectors::coin(8, POWN_AUTH_SUCCESS);
  PownSettlement s;
  pown_settle(plain, &s);
  EXPECT_EQ(std::memcmp(s.committed.an, plain.an, sizeof plain.an), 0) << "no proposed numbers, no change";
}

TEST(PownWriteBack, ALimboCoinGetsItsTwinAndGradingKeepsThePair) {
  log_set_min_level(LOG_ERROR);
  Scratch w;
  const std::string wallet = w.make("W");
  // Twelve passes and 13 of code 3 grade Limbo, the same as the matching settlement case. The
  // other coin passes on all 25 servers and grades Bank.
  const Coin limbo = powned(11, runs({{12, 10}, {13, 3}}));
  const Coin bank = powned(12, runs({{25, 10}}));
  std::string ln, bn;
  ASSERT_EQ(coin_single_file_name(limbo, "", &ln), RC_OK);
  ASSERT_EQ(coin_single_file_name(bank, "", &bn), RC_OK);
  int v = 0;
  WalletLockSet held;
  // One lock set is acquired on the wallet and held across both write-backs, then passed to each
  // call.
  ASSERT_EQ(held.acquire({wallet}, WALLET_LOCK_WAIT), RC_OK);
  ASSERT_EQ(pown_write_back(held, wallet, ln, limbo, &v), RC_OK);
  EXPECT_EQ(v, GRADE_LIMBO);
  ASSERT_EQ(pown_write_back(held, wallet, bn, bank, &v), RC_OK);
  EXPECT_EQ(v, GRADE_BANK);
  // Only the Limbo coin is written to Pending, under the same file name as its committed copy.
  EXPECT_EQ(Scratch::names(wallet, WF_PENDING), std::vector<std::string>{ln});
  GradeOptions o;
  o.wallet = wallet;
  o.keep_pending_for_limbo = true;
  // With keep_pending_for_limbo set, grading moves the coins into Limbo and Bank and leaves the
  // Pending twin in place.
  ASSERT_EQ(grade_folder(o, nullptr), RC_OK);
  Coin in_limbo, twin, in_bank;
  ASSERT_EQ(coin_file_read(Scratch::path(wallet, WF_LIMBO, ln), &in_limbo), RC_OK);
  ASSERT_EQ(coin_file_read(Scratch::path(wallet, WF_PENDING, ln), &twin), RC_OK);
  ASSERT_EQ(coin_file_read(Scratch::path(wallet, WF_BANK, bn), &in_bank), RC_OK);
  for (int i = 0; i < kServerCount; ++i) {
    // In Limbo the coin holds the proposed number on all 25 servers, because 12 are authentic and
    // 13 are undecided. The twin keeps all the old numbers.
    EXPECT_EQ(std::memcmp(in_limbo.an[i], limbo.pan[i], kAnSize), 0) << i;
    EXPECT_EQ(std::memcmp(twin.an[i], limbo.an[i], kAnSize), 0) << i;
    EXPECT_EQ(std::memcmp(in_bank.an[i], bank.pan[i], kAnSize), 0) << i;
  }
  // A file name that climbs out of the folder is refused.
  EXPECT_EQ(pown_write_back(held, wallet, "../escape.bin", bank, &v), RC_INVALID_PARAM);
  log_set_min_level(LOG_INFO);
}

}  // namespace
