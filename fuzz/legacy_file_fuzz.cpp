// Feeds arbitrary bytes to both legacy coin file readers, as a file a user drops into a wallet's
// Import folder: the ZBv1 stack reader (JSON text) and the ZBv2 reader (header and 416-byte
// records). A reader that accepts a file must hand on only coins the file can hold: first-
// generation serials 1 to 16,777,216 with their group byte, second-generation serials below 2^24,
// never more coins than records. The seed corpus holds files the simulator writes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_scratch.h"
#include "operations/legacy_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzfix::quiet_logs();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<LegacyCoin> coins;
  if (legacy_parse_stack(bytes, 7, &coins) == RC_OK) {
    if (coins.empty()) __builtin_trap();
    for (const LegacyCoin& c : coins) {
      if (c.serial_number == 0 || c.serial_number > kLegacyV1MaxSerial || c.generation != 1 || c.file_index != 7 ||
          c.group != legacy_group_byte(1, c.serial_number))
        __builtin_trap();
    }
    // Every part of a split takes at least one coin and the parts add up to the file.
    size_t total = 0;
    for (size_t n : legacy_part_sizes(coins)) {
      if (n == 0 || n > kLegacyBatchCoins) __builtin_trap();
      total += n;
    }
    if (total != coins.size()) __builtin_trap();
  } else if (!coins.empty()) {
    __builtin_trap();
  }
  coins.clear();
  if (legacy_parse_zbv2(bytes, 1, &coins) == RC_OK) {
    if (size < kZbv2HeaderBytes || (size - kZbv2HeaderBytes) % kZbv2RecordBytes != 0) __builtin_trap();
    if (coins.empty() || coins.size() > (size - kZbv2HeaderBytes) / kZbv2RecordBytes) __builtin_trap();
    for (const LegacyCoin& c : coins)
      if (c.serial_number == 0 || c.serial_number >= (1u << 24) || c.generation != 2 || c.group != 0) __builtin_trap();
  } else if (!coins.empty()) {
    __builtin_trap();
  }
  return 0;
}
