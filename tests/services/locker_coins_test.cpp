// Choosing coins for a locker, on scratch wallets (no network: the
// cases need no make change, or fail before it).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/amount.h"
#include "services/answer_vectors.h"
#include "services/locker_coins.h"
#include "services/wallet_fixture.h"

namespace {

using wallets::Scratch;

// Every coin has 25 passes, so the choice rests only on denomination and folder.
Coin coin_of(uint32_t serial, int8_t dn) { return wallets::with_passes(vectors::coin(serial, 0, 0, dn), 25); }

TEST(LockerSelect, AmountGreedyHighestFirstBankBeforeFracked) {
  Scratch s;
  const std::string w = s.make("w");
  // Bank holds 10 and 1, Fracked two more coins of 1; for 12 the greedy pass takes 10 and 1 from
  // Bank and then one 1 from Fracked, needing no change.
  Scratch::put(w, WF_BANK, coin_of(101, 1));   // 10
  Scratch::put(w, WF_BANK, coin_of(102, 0));   // 1
  Scratch::put(w, WF_BANK, coin_of(103, -1));  // 0.1: never taken for a whole amount
  Scratch::put(w, WF_FRACKED, coin_of(104, 0));
  Scratch::put(w, WF_FRACKED, coin_of(105, 0));
  WalletLockSet lock;
  ASSERT_EQ(wallet_lock_one(w, WALLET_LOCK_WAIT, &lock), RC_OK);
  LockerSelection sel;
  // The lock taken above is passed in, so the selection runs inside a wallet the caller already
  // holds.
  ASSERT_EQ(locker_select_amount(lock, w, 12, "locker_upload", &sel), RC_OK);
  ASSERT_EQ(sel.outcome, LockerSelectOutcome::kSelected);
  EXPECT_EQ(sel.units, 12 * kUnitsPerZorbit);
  ASSERT_EQ(sel.coins.size(), 3u);
  EXPECT_EQ(sel.coins[0].serial_number, 101u);
  EXPECT_EQ(sel.coins[1].serial_number, 102u);
  EXPECT_EQ(sel.folders[2], WF_FRACKED);
  EXPECT_EQ(sel.change_rounds, 0);
}

TEST(LockerSelect, AmountFailuresAreTold) {
  Scratch s;
  const std::string empty = s.make("empty");
  const std::string w = s.make("w");
  WalletLockSet lock;
  ASSERT_EQ(lock.acquire({empty, w}, WALLET_LOCK_WAIT), RC_OK);
  LockerSelection sel;
  // An empty wallet is not an error: the call returns RC_OK and reports kNoCoins in the outcome.
  ASSERT_EQ(locker_select_amount(lock, empty, 1, "locker_upload", &sel), RC_OK);
  EXPECT_EQ(sel.outcome, LockerSelectOutcome::kNoCoins);

  // Only fractions: nothing whole to take and nothing above the gap to break.
  Scratch::put(w, WF_BANK, coin_of(201, -1));
  // A single 0.1 coin can neither make 1 nor be broken into it, so the outcome is kCannotAssemble
  // with no units chosen.
  ASSERT_EQ(locker_select_amount(lock, w, 1, "locker_upload", &sel), RC_OK);
  EXPECT_EQ(sel.outcome, LockerSelectOutcome::kCannotAssemble);
  EXPECT_EQ(sel.units, 0u);
}

TEST(LockerSelect, DenominationFallsBackToFracked) {
  Scratch s;
  const std::string w = s.make("w");
  Scratch::put(w, WF_BANK, coin_of(301, 0));
  Scratch::put(w, WF_FRACKED, coin_of(302, -2));
  LockerSelection sel;
  // No Bank coin has denomination -2, so the Fracked one is chosen and its folder is reported.
  ASSERT_EQ(locker_select_denomination(w, -2, &sel), RC_OK);
  ASSERT_EQ(sel.outcome, LockerSelectOutcome::kSelected);
  ASSERT_EQ(sel.coins.size(), 1u);
  EXPECT_EQ(sel.coins[0].serial_number, 302u);
  EXPECT_EQ(sel.folders[0], WF_FRACKED);
  // When no coin has the denomination in either folder, the call still returns RC_OK and reports
  // kNotFound.
  ASSERT_EQ(locker_select_denomination(w, 3, &sel), RC_OK);
  EXPECT_EQ(sel.outcome, LockerSelectOutcome::kNotFound);
}

}  // namespace
