// Legacy coin files: how a file of one of the two earlier generations is recognised, read, dated
// and cut into batch-sized parts. ZBv1 coins arrive in JSON `.stack` files, ZBv2 coins in `.bin`
// files of a 32-byte header followed by 416-byte records (a 24-bit big-endian serial number, 13
// unused bytes, the 25 numbers). The readers never trust the file: storage grows with the coins
// actually read, skipped members are walked without recursion and numbers are range-checked
// before they are narrowed. Pure functions apart from the file I/O: safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result_code.h"
#include "services/legacy_coin.h"

// A ZBv1 stack file holds 1 to 50 MiB.
inline constexpr uint64_t kStackMaxBytes = 52428800;
inline constexpr size_t kZbv2HeaderBytes = 32;
inline constexpr size_t kZbv2RecordBytes = 416;
// One conversion batch: at most this many coins and this much legacy value, never part of a file.
inline constexpr size_t kLegacyBatchCoins = 1411;
inline constexpr uint64_t kLegacyBatchUnits = 100000000000000ULL;  // 10^14 units, 1,000,000 Zorbit

// What a file is, by its name and first bytes: `.stack` (any case) is ZBv1; `.bin` whose first
// four bytes can be read and whose first byte is 0 is ZBv2; anything else is no legacy file (0).
int legacy_file_generation(const std::string& path);

// Reads ZBv1 coins from stack text: the array after the quoted key "zorbit" (else "zb"); in each
// object "sn" (number or quoted decimal), "an" (quoted strings, each of 32 hex digits filling the
// next of 25 slots) and "ed" ("month-year"); other members are skipped. Objects without "sn" and
// "an", or with a serial of 0 or above 16,777,216, are dropped. RC_OK with at least one coin;
// RC_CORRUPT_FILE otherwise. Coins are appended to *out with `file_index`.
ResultCode legacy_parse_stack(std::string_view text, uint32_t file_index, std::vector<LegacyCoin>* out);
// Reads a ZBv2 file's bytes: header, then whole records; a record with serial 0 is skipped.
// RC_OK with at least one coin; RC_CORRUPT_FILE (shorter than 32 bytes, a body that is not a
// positive multiple of 416, no coin).
ResultCode legacy_parse_zbv2(std::string_view bytes, uint32_t file_index, std::vector<LegacyCoin>* out);
// Reads the file as its generation says (1 or 2). RC_OK; RC_CORRUPT_FILE (the parse's verdict, or a
// stack of 0 bytes or above 50 MiB); RC_FILE when it cannot be opened ("Cannot open stack file: %s",
// "Cannot open ZB2 file: %s"); RC_INVALID_PARAM for another generation.
ResultCode legacy_read_file(const std::string& path, int generation, uint32_t file_index,
                            std::vector<LegacyCoin>* out);

// The local date used for expiry.
struct LegacyDate {
  int year = 0;
  int month = 0;  // 1..12
};
LegacyDate legacy_today();
// A coin without a year never expires; otherwise it is expired when its year is before the
// current one, or is the current one and its month (0 taken as 1) is before the current month.
bool legacy_coin_expired(const LegacyCoin& coin, const LegacyDate& today);

// How a file's coins are cut into parts: consecutive coins while a part has fewer than 1411 and
// its value stays at or below 10^14 units (each part takes at least one). Returns the part sizes.
std::vector<size_t> legacy_part_sizes(const std::vector<LegacyCoin>& coins);
// True when the coins do not fit one batch.
bool legacy_needs_split(const std::vector<LegacyCoin>& coins);

// Writes ZBv1 coins as a stack file through the durable writer, never replacing a file:
// `{"zorbit":[` then per coin `{"sn":"%u","an":[...25 lower-case hex...],"ed":"%u-%u"}` (the
// "ed" member only when the coin has a year), `]}`. RC_OK; RC_FILE.
ResultCode legacy_write_stack(const std::string& path, const LegacyCoin* coins, size_t count);

// Cuts the file `<folder>/<name>` of `generation` into parts `<name>.p%02d.stack` (ZBv1, written
// from the coins read) or `<name>.p%02d.bin` (ZBv2: the file's header and its records copied in
// order, streamed a part at a time), then deletes the unsplit file. When a part cannot be
// written the parts already written are deleted and the unsplit file stays. *parts receives the
// part count. RC_OK; RC_CORRUPT_FILE; RC_FILE.
ResultCode legacy_split_file(const std::string& folder, const std::string& name, int generation,
                             const std::vector<LegacyCoin>& coins, int* parts);
