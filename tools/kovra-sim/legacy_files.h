// The simulator's own reading and writing of legacy coin files, from their format tables: ZBv1
// `.stack` files (JSON text: a "zorbit" or "zb" array of objects with "sn", "an" and "ed") and
// ZBv2 `.bin` files (a 32-byte header, then 416-byte records: a 24-bit serial number, 13 unused
// bytes and the 25 numbers). The operator registers a file's coins with them and mints legacy
// coins into files; the service reads the same files with its own readers. Pure functions apart
// from the file I/O: safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/secret.h"
#include "legacy_store.h"

struct SimLegacyCoin {
  LegacyCoinId id;
  std::vector<Secret> numbers;  // 25, server 0 first
};

// Reads a legacy file, recognised by its name (`.stack`, any case: ZBv1) or its name and first
// byte (`.bin` starting with 0: ZBv2). RC_OK with at least one coin; RC_INVALID_PARAM for a file
// that is neither; RC_FILE when it cannot be read; RC_CORRUPT_FILE when it holds no coin or breaks
// its layout.
ResultCode sim_read_legacy_file(const std::string& path, std::vector<SimLegacyCoin>* coins);
// Writes the coins (all of one generation) as one legacy file of that generation at `path`.
// RC_OK, RC_INVALID_PARAM (no coins, mixed generations, a ZBv2 serial above 24 bits), RC_FILE.
ResultCode sim_write_legacy_file(const std::string& path, const std::vector<SimLegacyCoin>& coins);
