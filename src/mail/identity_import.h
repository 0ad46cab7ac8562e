// Importing the mailbox identity from a locker: the locker's coins are downloaded into the Mail
// wallet and graded, and only once at least one arrived are the coins that stood in Mail's Bank and
// Fracked before moved to its Trash, so a failed or empty download never leaves the mailbox
// without an identity. The new coins are renamed to address form and the identity is stored.
// HTTP thread: the Mail wallet's lock is only tried.
#pragma once
#include <string>

#include "base/result_code.h"
#include "base/server_array.h"

enum class ImportOutcome { kOk, kNoMailWallet, kBusy, kDownloadFailed };

struct ImportReport {
  ImportOutcome outcome = ImportOutcome::kOk;
  ResultCode failure = RC_OK;
  std::string mail_wallet;
  int coins_found = 0, coins_saved = 0;
  int graded_to_bank = 0, graded_to_fracked = 0, graded_to_counterfeit = 0;
  int kovra_success = 0;
  int kovra_status_code = -1;  // the most frequent failing server status, -1 when none
  int displaced = 0;           // earlier Mail coins moved to Trash
};

// Downloads the locker `key` into the registered Mail wallet. `rid` tags the log lines.
ImportReport identity_import_from_locker(const std::string& key, const std::string& rid);
