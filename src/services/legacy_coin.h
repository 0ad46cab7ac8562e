// A coin of one of the two earlier generations, as the legacy file readers hand it to the
// conversion: its serial number, the group byte the conversion commands send with it, its 25
// authenticity numbers, its generation (1 or 2, also the shard the conversion commands carry),
// its expiry and the index of the file it came from. Also what such a coin is worth. Pure values:
// a coin has one owner at a time; the numbers are secret and wiped with the coin.
#pragma once
#include <cstddef>
#include <cstdint>

#include "coins/coin.h"

inline constexpr uint8_t kLegacyGeneration1 = 1;  // ZBv1, read from `.stack` files
inline constexpr uint8_t kLegacyGeneration2 = 2;  // ZBv2, read from the old `.bin` layout
// The highest serial number a first-generation coin can have.
inline constexpr uint32_t kLegacyV1MaxSerial = 16777216;
// A second-generation coin is worth 85.125 Zorbit.
inline constexpr uint64_t kLegacyV2Units = 8512500000ULL;

struct LegacyCoin {
  uint32_t serial_number = 0;
  uint8_t group = 0;  // sent with the coin in the conversion commands
  uint8_t an[kServerCount][kAnSize] = {};
  uint8_t generation = kLegacyGeneration1;
  uint8_t expiry_month = 0;
  uint16_t expiry_year = 0;  // 0: never expires
  uint32_t file_index = 0;

  LegacyCoin() = default;
  LegacyCoin(const LegacyCoin&) = default;
  LegacyCoin& operator=(const LegacyCoin&) = default;
  ~LegacyCoin();
};

// The group byte of a coin: a first-generation coin above serial 6,291,456 is in group 2, every
// other coin in group 0.
uint8_t legacy_group_byte(uint8_t generation, uint32_t serial_number);
// What the coin is worth in units: 85.125 Zorbit for the second generation; for the first by
// serial number: 1 to 2,097,152 one Zorbit, then 5, 25, 100 up to 14,680,064 and 250 up to
// 16,777,216; 0 for serial 0, a serial above that or an unknown generation.
uint64_t legacy_coin_units(uint8_t generation, uint32_t serial_number);
uint64_t legacy_coin_units(const LegacyCoin& coin);
