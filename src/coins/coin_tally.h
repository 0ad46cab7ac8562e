// How many coins, and of what value, went to each grade verdict (Bank, Fracked, Limbo,
// Counterfeit). Grading, the deposit's phases and its totals read back from tagged file names all
// count with it, so a result is handed on by assignment or `+=`, never field by field. A plain
// value: not thread-safe; each thread keeps its own.
#pragma once
#include <cstdint>

struct CoinTally {
  int bank = 0, fracked = 0, limbo = 0, counterfeit = 0;
  uint64_t bank_units = 0, fracked_units = 0, limbo_units = 0, counterfeit_units = 0;

  // Counts `count` coins of `units` in total under a GradeVerdict; other verdicts are ignored.
  void add(int verdict, uint64_t units, int count = 1);
  CoinTally& operator+=(const CoinTally& other);
  // Coins counted under any verdict.
  int coins() const { return bank + fracked + limbo + counterfeit; }
  // Bank plus Fracked, saturating: what the coins add to the balance.
  uint64_t spendable_units() const;
};

bool operator==(const CoinTally& a, const CoinTally& b);
