// Export: takes coins out of a wallet into coin files in any folder on disk, for handing to
// someone else. Each file is made of coins selected for the amount (a coin is broken with make
// change when the amount cannot be assembled), written in the plain coin format even while the
// wallet is encrypted, created exclusively (a name already taken gains a suffix before ".bin", so
// no file is ever replaced), and only then are the exported coins retired to `Exported`. A coin
// whose retirement fails is quarantined in `Z/Errored`, never left spendable in Bank beside its
// exported copy. Each file is journaled (transfer_journal.h) once written whole under its
// temporary name and before it takes its name, so a kill after that point is finished forward at
// the next start or before the next export or transfer from the wallet: the coins retired and the
// file's "Export" row (one per file) written once. Destination folders are remembered in `export-locations.csv` of the data root,
// most recently used first. The caller holds the wallet's lock (WalletLockSet). Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "coins/wallet_lock.h"

inline constexpr int kExportMaxFiles = 1000;
inline constexpr int kExportMaxCoinsPerFile = 1000;
inline constexpr uint64_t kExportMaxUnits = 100000000000000ULL;  // 1,000,000 Zorbit
inline constexpr size_t kExportLocationsMax = 20;
inline constexpr char kExportLocationsFile[] = "export-locations.csv";

struct ExportRequest {
  std::string wallet;
  std::string destination;
  std::string tag;  // empty, "random" (any case) or a text cleaned by export_clean_tag
  uint64_t units = 0;
  int files = 1;  // clamped to 1..kExportMaxFiles
  bool auto_change = true;
  bool multi = true;  // several selected coins go into one multi-coin file
};

struct ExportResult {
  int files_created = 0;
  int coins_exported = 0;
  uint64_t units = 0;
  std::vector<std::string> files;        // names of the created files, in order
  std::vector<std::string> quarantined;  // coin files moved to Z/Errored instead of Exported
  std::vector<std::string> stranded;     // coin files that could be neither retired nor quarantined
};

// Makes up to `request.files` files. RC_OK when at least one file was created, else the first
// error met: RC_INVALID_PARAM (no wallet or destination, amount 0 or above 1,000,000 Zorbit, a
// file needing more than 1000 coins), RC_FILE (a folder or file could not be made),
// RC_INSUFFICIENT_FUNDS, RC_EXACT_UNAVAILABLE, or a selection's read error. RC_INVALID_PARAM,
// nothing done, when `held` does not hold the wallet's lock.
ResultCode export_run(const WalletLockSet& held, const ExportRequest& request, ExportResult* result);

struct ExportEntry {
  std::string path;
  std::string file_name;
  int folder = 0;  // Bank or Fracked
  uint64_t units = 0;
  int8_t denomination = 0;
  bool multi = false;
};

struct ExportSelection {
  std::vector<ExportEntry> entries;  // the coins taken
  std::vector<Coin> coins;           // read from them, same order
  int break_denomination = -128;     // with RC_EXACT_UNAVAILABLE: the denomination to break
};

// Selects single coins of Bank and Fracked (plain format only) worth exactly `units`, highest
// value first. RC_OK with the coins read; RC_INSUFFICIENT_FUNDS; RC_EXACT_UNAVAILABLE with the
// denomination to break; RC_INVALID_PARAM; or a read error of a selected coin.
ResultCode export_select(const std::string& wallet, uint64_t units, ExportSelection* out);

// The tag as it goes into a file name: empty stays empty; "random" (any case) becomes 32 random
// hexadecimal digits (strict random source); otherwise the first 100 characters with each of
// / \ : * ? " < > | ' and every control character replaced by `_`. RC_OK or the random source's
// failure.
ResultCode export_file_tag(const std::string& tag, std::string* out);

struct ExportLocation {
  std::string path;
  int64_t last_used = 0;  // seconds since 1970
};

// Loads `export-locations.csv` (at most 20 entries, newest first). A missing file is an empty list.
// RC_OK, RC_FILE (no data root, unreadable file).
ResultCode export_locations_load(std::vector<ExportLocation>* out);
// Puts `destination` at the front (an equal path moves there; paths compare exactly), keeps 20,
// and writes the file through the durable writer. RC_OK or RC_FILE (already logged).
ResultCode export_locations_touch(const std::string& destination);
