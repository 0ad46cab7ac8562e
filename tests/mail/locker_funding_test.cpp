// Locker funding's arithmetic (coins per locker, lockers per batch, the key's form) and the pool
// rows a batch moves through: limbo before the put, the intended status after a full one, gone
// when nothing went in; the funding lock tried from a handler.
#include "mail/locker_funding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/funding_lock.h"
#include "mail/pelko_db_test_util.h"
#include "mail/pelko_locker_pool.h"

using pelkotest::PelkoDbTest;

// Each case splits an amount into one coin per unit of each decimal digit. The per-batch figures
// equal 1024 divided by the coin count, rounded down: 1024 / 8 = 128 and 1024 / 135 = 7.
TEST(LockerFunding, AmountsDecomposeIntoOneCoinPerDigitUnit) {
  struct Case {
    uint64_t units;
    bool accepted;
    int coins;
    int per_batch;
  };
  const Case cases[] = {
      {125000000, true, 8, 128},                  // 1.25 ZB: 1 + 2 x 0.1 + 5 x 0.01
      {100000000, true, 1, 1024},                 // one coin of 1
      {999999999999999ull, true, 135, 7},         // fifteen nines: the largest digit sum taken
      {1999999999999999ull, false, 136, 0},       // one more coin than a locker may hold
      {0, false, 0, 0},
  };
  for (const Case& c : cases) {
    DenominationCounts per{};
    int coins = 0;
    // 1999999999999999 has a digit sum of 136, one over the 135 accepted, and zero is refused
    // outright; refused amounts skip the remaining checks.
    EXPECT_EQ(locker_amount_coins(c.units, &per, &coins) == RC_OK, c.accepted) << c.units;
    if (!c.accepted) continue;
    EXPECT_EQ(coins, c.coins) << c.units;
    EXPECT_EQ(locker_lockers_per_batch(coins), c.per_batch) << c.units;
  }
  DenominationCounts per{};
  // A null coin-count pointer is accepted when only the per-code counts are wanted.
  ASSERT_EQ(locker_amount_coins(125000000, &per, nullptr), RC_OK);
  for (int code = kMinDenomination; code <= kMaxDenomination; ++code) {
    const uint64_t want = code == 0 ? 1 : code == -1 ? 2 : code == -2 ? 5 : 0;
    // per is indexed by code plus 8, so code 0 sits at index 8. 1.25 gives one coin of code 0, two
    // of -1, five of -2 and nothing elsewhere.
    EXPECT_EQ(per[size_t(code + 8)], want) << "code " << code;
  }
  EXPECT_EQ(locker_lockers_per_batch(0), 0);
}

TEST(LockerFunding, KeysAreThreeGroupsOfFourAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Each key is 14 characters: three groups of four uppercase letters or digits, joined by
    // dashes at positions 4 and 9. All 200 draws must differ.
    const std::string k = locker_pool_new_key();
    ASSERT_EQ(k.size(), 14u);
    for (size_t j = 0; j < k.size(); ++j) {
      if (j == 4 || j == 9)
        EXPECT_EQ(k[j], '-') << k;
      else
        EXPECT_TRUE((k[j] >= 'A' && k[j] <= 'Z') || (k[j] >= '0' && k[j] <= '9')) << k;
    }
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(PelkoDbTest, LimboRowsTakeTheirStatusOnlyFromLimboAndEmptyOnesGo) {
  open_db();
  ASSERT_EQ(locker_pool_insert("FULL-FULL-FULL", PELKO_POOL_INBOX_FEE, 1, 125000000, PELKO_POOL_LIMBO), RC_OK);
  ASSERT_EQ(locker_pool_insert("PART-PART-PART", PELKO_POOL_INBOX_FEE, 1, 125000000, PELKO_POOL_LIMBO), RC_OK);
  ASSERT_EQ(locker_pool_insert("USED-USED-USED", PELKO_POOL_INBOX_FEE, 1, 125000000, PELKO_POOL_RESERVED), RC_OK);
  EXPECT_EQ(locker_pool_set_status("FULL-FULL-FULL", PELKO_POOL_LIMBO, PELKO_POOL_AVAILABLE), RC_OK);
  // The move out of limbo works once; the second attempt finds no limbo row and returns
  // RC_NOT_FOUND, so a row already moved is not moved again.
  EXPECT_EQ(locker_pool_set_status("FULL-FULL-FULL", PELKO_POOL_LIMBO, PELKO_POOL_AVAILABLE), RC_NOT_FOUND);
  // A row that is not limbo is never deleted as empty.
  EXPECT_EQ(locker_pool_forget_limbo("USED-USED-USED"), RC_NOT_FOUND);
  // forget_limbo deletes the limbo row of a batch that put nothing in.
  EXPECT_EQ(locker_pool_forget_limbo("PART-PART-PART"), RC_OK);
  int64_t n = 0;
  // Afterwards FULL is the one available row, PART is gone from limbo, and the reserved USED row
  // is untouched.
  ASSERT_EQ(locker_pool_count(PELKO_POOL_INBOX_FEE, PELKO_POOL_AVAILABLE, &n), RC_OK);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(locker_pool_count(PELKO_POOL_INBOX_FEE, PELKO_POOL_LIMBO, &n), RC_OK);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(locker_pool_count(PELKO_POOL_INBOX_FEE, PELKO_POOL_RESERVED, &n), RC_OK);
  EXPECT_EQ(n, 1);
}

TEST_F(PelkoDbTest, FundingRefusesTheMailWalletAndBadRequests) {
  open_db();
  LockerFundResult r;
  // The refusals cover the Mail wallet, an amount over the 135-coin limit, a zero second argument
  // and PELKO_POOL_CONSUMED as the target status.
  EXPECT_EQ(locker_pool_fund("/w/Mail", 1, 125000000, PELKO_POOL_INBOX_FEE, PELKO_POOL_AVAILABLE, &r),
            RC_INVALID_PARAM);
  EXPECT_EQ(locker_pool_fund("/w/Default", 1, 1999999999999999ull, PELKO_POOL_INBOX_FEE, PELKO_POOL_AVAILABLE, &r),
            RC_INVALID_PARAM);
  EXPECT_EQ(locker_pool_fund("/w/Default", 0, 125000000, PELKO_POOL_INBOX_FEE, PELKO_POOL_AVAILABLE, &r),
            RC_INVALID_PARAM);
  EXPECT_EQ(locker_pool_fund("/w/Default", 1, 125000000, PELKO_POOL_INBOX_FEE, PELKO_POOL_CONSUMED, &r),
            RC_INVALID_PARAM);
  int64_t n = 0;
  // None of the refused requests left a limbo row, so each was turned down before the pool was
  // written.
  ASSERT_EQ(locker_pool_count(PELKO_POOL_INBOX_FEE, PELKO_POOL_LIMBO, &n), RC_OK);
  EXPECT_EQ(n, 0);
  EXPECT_NE(log_text().find("digit-sum 136 > 135"), std::string::npos);
}

TEST(FundingLock, TryingNeverWaitsForAnotherHolderAndLeaksNoSlot) {
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    FundingLockGuard g("/w/Try");
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Three times the slot count of failed tries would exhaust the table if a failed try kept its
  // slot.
  for (int i = 0; i < 3 * kFundingLockSlots; ++i) {
    FundingLockGuard tried("/w/Try", true);
    // A guard built with true only tries, and comes back unheld at once while the holder thread
    // keeps the wallet.
    EXPECT_FALSE(tried.held());
  }
  {
    // The failed tries gave their places back: every other slot is still free.
    std::vector<std::unique_ptr<FundingLockGuard>> others;
    // One slot belongs to the holder, so kFundingLockSlots - 1 other wallets fill the rest.
    for (int i = 0; i < kFundingLockSlots - 1; ++i) {
      others.push_back(std::make_unique<FundingLockGuard>("/w/free" + std::to_string(i)));
      EXPECT_TRUE(others.back()->held()) << i;
    }
  }
  release = true;
  holder.join();
  // Once the holder has released and been joined, the same try succeeds.
  FundingLockGuard after("/w/Try", true);
  EXPECT_TRUE(after.held());
}
