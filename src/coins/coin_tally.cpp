/*
 * Adds coin counts and unit values into the per-grade totals of a CoinTally. Units are summed with
 * saturation at UINT64_MAX, so large totals cap instead of wrapping.
 */
#include "coins/coin_tally.h"

#include "coins/pown.h"

namespace {

// Caps rather than wraps: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void CoinTally::add(int verdict, uint64_t units, int count) {
  int* n = nullptr;
  uint64_t* v = nullptr;
  switch (verdict) {
    case GRADE_BANK:
      n = &bank;
      v = &bank_units;
      break;
    case GRADE_FRACKED:
      n = &fracked;
      v = &fracked_units;
      break;
    case GRADE_LIMBO:
      n = &limbo;
      v = &limbo_units;
      break;
    case GRADE_COUNTERFEIT:
      n = &counterfeit;
      v = &counterfeit_units;
      break;
    default:
      // An unknown verdict changes neither the count nor the units.
      return;
  }
  *n += count;
  *v = saturating_add(*v, units);
}

CoinTally& CoinTally::operator+=(const CoinTally& o) {
  // Merging goes through add, so merged units saturate the same way.
  add(GRADE_BANK, o.bank_units, o.bank);
  add(GRADE_FRACKED, o.fracked_units, o.fracked);
  add(GRADE_LIMBO, o.limbo_units, o.limbo);
  add(GRADE_COUNTERFEIT, o.counterfeit_units, o.counterfeit);
  return *this;
}

uint64_t CoinTally::spendable_units() const { return saturating_add(bank_units, fracked_units); }

bool operator==(const CoinTally& a, const CoinTally& b) {
  return a.bank == b.bank && a.fracked == b.fracked && a.limbo == b.limbo && a.counterfeit == b.counterfeit &&
         a.bank_units == b.bank_units && a.fracked_units == b.fracked_units && a.limbo_units == b.limbo_units &&
         a.counterfeit_units == b.counterfeit_units;
}
