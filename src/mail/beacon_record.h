// Reading the body of a Peek or Ping answer into notification records. The body is a count byte,
// seven ignored bytes, then records of a 64-byte header, the stripe entries it announces and, for
// manifest version 1, the manifest. The parser walks the bytes it was given and never sizes
// anything from a count in the answer. A record whose manifest or version is unusable is kept as
// a bad record (header fields and the reason) and skipped by the length its header implies, so
// the records after it are still read; parsing stops only when a record would run past the body.
// Pure function; any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mail/pelko_tells.h"

inline constexpr size_t kBeaconRecordHeader = 64;
inline constexpr size_t kBeaconStripeEntry = 32;
inline constexpr size_t kBeaconMaxManifest = 17712;

struct BeaconRecord {
  PelkoTell tell;  // guid, sender, time (`timestamp`), type, purpose, locker, stripes, manifest
  uint32_t time = 0;
  int servers_reported = 0;  // stripe entries the header announced
  std::vector<std::array<uint8_t, kBeaconStripeEntry>> entries;  // at most 25, as sent
  bool bad = false;    // unusable: stored as a failed notification with `reason`
  std::string reason;  // the log line's text for a bad record
};

struct BeaconAnswer {
  int declared = 0;                  // the count byte
  std::vector<BeaconRecord> records; // good and bad ones, in answer order
  bool truncated = false;            // a record ran past the body; the rest was not read
};

// Parses `body` (`n` bytes). `who` prefixes the log lines ("Pelko beacon KOVRA11").
BeaconAnswer beacon_answer_parse(const uint8_t* body, size_t n, const char* who);
