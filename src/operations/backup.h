// Backup: a zip archive of a wallet's Bank and Fracked coin files, written into a folder outside the
// data root as `<wallet name>_backup.zip`, each file's bytes unchanged under `Bank/<file>` or
// `Fracked/<file>` (deflate level 1). The archive is what the user restores from, so the previous
// one is never touched until the new one is complete: it is written under a temporary name of our
// own in the destination (`.<wallet name>_backup.zip.rctmp-<hex>`), closed, synced and renamed over
// the old one, and the folder synced; any failure discards it. A temporary file a kill left
// behind is removed by the next backup of that wallet (that name only). The destination is then
// added to `BackupPlaces.txt` in the data root unless the same line is there.
//
// backup_wallet tries the wallet's lock (never waits) and takes nothing else. Any thread.
#pragma once
#include <string>

#include "base/result_code.h"

enum class BackupOutcome {
  kDone,                  // every file added
  kPartial,               // some files could not be added (counted in files_skipped)
  kBusy,                  // the wallet is locked by another operation
  kWalletMissing,         // no such wallet folder
  kDestinationMissing,    // not an existing folder
  kDestinationUnresolved, // its full path could not be resolved
  kDestinationInvalid,    // holds a control character
  kInsideDataRoot,        // the data root or a folder inside it (also through a link)
  kCreateFailed,          // the archive could not be written; the previous one is unchanged
  kNothingAdded,          // files existed and none could be added; the previous archive is unchanged
};

struct BackupResult {
  std::string wallet_name;
  std::string zip_path;
  std::string destination;  // as resolved
  int files_added = 0;
  int files_skipped = 0;
  int files_added_plaintext = 0;   // plain single-coin files
  int files_added_multi_warned = 0;  // plain multi-coin files, added verbatim
};

// Writes the wallet's backup into `destination`. The outcome says what happened; `out` is filled
// as far as the run got.
BackupOutcome backup_wallet(const std::string& wallet, const std::string& destination, BackupResult* out);
