/*
 * Gives a legacy coin its group byte and its value from its generation and serial number, and
 * wipes its numbers when it is destroyed.
 */
#include "services/legacy_coin.h"

#include <openssl/crypto.h>

#include "base/amount.h"

namespace {
constexpr uint32_t kV1Group0Max = 6291456;
// First-generation value bands: the highest serial of each band and its value in Zorbit.
struct V1Band {
  uint32_t last;
  uint64_t zorbit;
};
// Scanned in order; the first band whose last serial is not below the coin's wins. Example: serial
// 5,000,000 passes 4,194,304 and falls in the 6,291,456 band, worth 25 Zorbit.
constexpr V1Band kV1Bands[] = {{2097152, 1}, {4194304, 5}, {6291456, 25}, {14680064, 100}, {kLegacyV1MaxSerial, 250}};
}  // namespace

LegacyCoin::~LegacyCoin() { OPENSSL_cleanse(an, sizeof an); }

uint8_t legacy_group_byte(uint8_t generation, uint32_t serial_number) {
  return generation == kLegacyGeneration1 && serial_number > kV1Group0Max ? 2 : 0;
}

uint64_t legacy_coin_units(uint8_t generation, uint32_t serial_number) {
  // A second-generation coin has one flat value, whatever its serial number, even 0.
  if (generation == kLegacyGeneration2) return kLegacyV2Units;
  if (generation != kLegacyGeneration1 || serial_number == 0) return 0;
  for (const V1Band& b : kV1Bands)
    if (serial_number <= b.last) return b.zorbit * kUnitsPerZorbit;
  return 0;
}

uint64_t legacy_coin_units(const LegacyCoin& coin) { return legacy_coin_units(coin.generation, coin.serial_number); }
