// Switch journals (`<wallet>/Recovery/<name>.bin`), left by earlier versions of the conversion,
// read only: the note count (32-bit little-endian, 1 to 1,000,000), the 25 per-server session
// values, 430 bytes per note (serial number little-endian, denomination code, 25 status bytes, 25
// numbers) and an optional tail: "JV2!", the sources' generation (shard), a source count (1 to
// 1411) and 405 bytes per embedded legacy source (group byte, serial number little-endian, 25
// numbers). The counts are checked against the bytes present before anything is allocated; a tail
// that cannot be read is ignored. A note's number on a server is derived from the session value:
// MD5 of its code, its serial number (big-endian) and bytes 5 to 15 of that server's session value.
// Pure functions apart from the file read; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/server_array.h"
#include "coins/coin.h"

inline constexpr uint32_t kSwitchMaxNotes = 1000000;
inline constexpr uint32_t kSwitchMaxSources = 1411;
inline constexpr size_t kSwitchHeaderBytes = 4 + size_t(kServerCount) * 16;  // 404
inline constexpr size_t kSwitchNoteBytes = 430;
inline constexpr size_t kSwitchSourceBytes = 405;
inline constexpr char kSwitchTailMagic[4] = {'J', 'V', '2', '!'};

struct SwitchNote {
  uint32_t serial_number = 0;
  int8_t denomination = 0;
  uint8_t status[kServerCount] = {};
  uint8_t an[kServerCount][kAnSize] = {};
};
struct SwitchSource {
  uint8_t group = 0;
  uint32_t serial_number = 0;
  uint8_t an[kServerCount][kAnSize] = {};
};
struct SwitchJournal {
  uint8_t sessions[kServerCount][16] = {};
  std::vector<SwitchNote> notes;
  bool has_tail = false;  // the embedded sources were read
  uint8_t shard = 0;
  std::vector<SwitchSource> sources;
  ~SwitchJournal();
};

// Reads a journal's bytes. RC_OK; RC_CORRUPT_FILE for a count out of range or bytes shorter than
// the notes; RC_INVALID_PARAM without data or output.
ResultCode switch_journal_parse(const uint8_t* data, size_t n, SwitchJournal* out);
// Reads the file (its size checked against its counts before it is read whole). RC_OK;
// RC_NOT_FOUND; RC_FILE when it cannot be read; RC_CORRUPT_FILE as the parse.
ResultCode switch_journal_read(const std::string& path, SwitchJournal* out);
// The note's number on each server, derived from the session values.
ResultCode switch_note_numbers(const SwitchJournal& journal, int8_t denomination, uint32_t serial,
                               uint8_t out[kServerCount][kAnSize]);
