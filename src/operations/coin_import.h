// The synchronous import of /api/coins/import: the coin files waiting in a wallet's Import folder
// become the wallet's coins without any network step. Every coin of a file gets a file of its
// own (a multi-coin file is unpacked coin by coin); a coin the wallet already holds, by
// (denomination, serial number), goes to Duplicates, so a stale copy never replaces the good
// file; a coin whose per-server status says something goes to Grade and is graded; one whose
// status says nothing goes to Limbo, where the Limbo resolution settles it. The Import file then
// moves to Imported; a file that does not read as coins stays in Import. Nothing goes to Trash.
// Runs on the HTTP thread, so it only tries the locks. Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "operations/deposit_pown.h"

inline constexpr size_t kImportMaxFiles = 4096;

struct ImportedCoin {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  std::string file_name;  // the coin's new file
  std::string folder;     // "Grade" (then graded), "Limbo" or "Duplicates"
};

struct CoinImportOutcome {
  int files_found = 0;   // `*.bin` files of Import looked at (at most 4096)
  int unreadable = 0;    // left in Import
  std::vector<ImportedCoin> coins;  // every coin taken in, duplicates included
  int duplicates = 0, limbo = 0, graded = 0;
  GradePhaseOutcome grade;  // what grading filed where, and its errors
};

// RC_OK; RC_BUSY when the deposit lock or the wallet's lock is held elsewhere; RC_INVALID_PARAM;
// RC_FILE when a coin cannot be written (what was done stays done).
ResultCode coins_import(const std::string& wallet, CoinImportOutcome* out);
