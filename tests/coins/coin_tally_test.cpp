#include "coins/coin_tally.h"

#include <gtest/gtest.h>

#include "coins/pown.h"

TEST(CoinTally, AddsEachVerdictToItsOwnCountAndValue) {
  CoinTally t;
  t.add(GRADE_BANK, 100);
  t.add(GRADE_FRACKED, 20, 2);
  t.add(GRADE_LIMBO, 3);
  t.add(GRADE_COUNTERFEIT, 4);
  t.add(0, 999);   // not a verdict
  t.add(7, 999);
  EXPECT_EQ(t.bank, 1);
  EXPECT_EQ(t.fracked, 2);
  EXPECT_EQ(t.limbo, 1);
  EXPECT_EQ(t.counterfeit, 1);
  EXPECT_EQ(t.bank_units, 100u);
  EXPECT_EQ(t.fracked_units, 20u);
  EXPECT_EQ(t.limbo_units, 3u);
  EXPECT_EQ(t.counterfeit_units, 4u);
  EXPECT_EQ(t.coins(), 5);
  EXPECT_EQ(t.spendable_units(), 120u);
}

TEST(CoinTally, SumsTalliesAndSaturatesValues) {
  CoinTally a, b;
  a.add(GRADE_BANK, UINT64_MAX - 5);
  a.add(GRADE_LIMBO, 7);
  b.add(GRADE_BANK, 10);
  b.add(GRADE_COUNTERFEIT, 1, 3);
  a += b;
  EXPECT_EQ(a.bank, 2);
  EXPECT_EQ(a.bank_units, UINT64_MAX);
  EXPECT_EQ(a.limbo_units, 7u);
  EXPECT_EQ(a.counterfeit, 3);
  a.add(GRADE_FRACKED, 1);
  EXPECT_EQ(a.spendable_units(), UINT64_MAX);
  CoinTally c = b;
  EXPECT_TRUE(c == b);
  c.add(GRADE_LIMBO, 0);
  EXPECT_FALSE(c == b);
}
