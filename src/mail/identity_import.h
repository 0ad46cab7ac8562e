// Importing the mailbox identity from a locker: the locker's coins are downloaded into the Mail
// wallet and graded (with their "From Locker" row in Mail's ledger), and only once at least one
// arrived do the coins that stood in Mail's Bank and Fracked before leave it, so a failed or empty
// download never leaves the mailbox without an identity. They keep their value: each goes to the
// Default wallet's own folder of the same name (Bank or Fracked), except a coin that 13 or more
// servers refuse (asked by detect-hash), which goes to Default's Counterfeit as grading would file
// it; Mail's ledger gets a row for all that left, Default's for what arrived. A coin that cannot be
// moved stays in Mail. The new coins are renamed to address form and the identity is stored.
// HTTP thread: the Mail and Default wallets' locks are only tried.
#pragma once
#include <string>

#include "base/result_code.h"
#include "base/server_array.h"
#include "coins/coin_tally.h"

enum class ImportOutcome { kOk, kNoMailWallet, kBusy, kDownloadFailed };

struct ImportReport {
  ImportOutcome outcome = ImportOutcome::kOk;
  ResultCode failure = RC_OK;
  std::string mail_wallet;
  int coins_found = 0, coins_saved = 0;
  CoinTally graded;  // the downloaded coins by the folder grading filed them in
  int kovra_success = 0;
  int kovra_status_code = -1;  // the most frequent failing server status, -1 when none
  int displaced = 0;           // earlier Mail coins moved to Default's Bank or Fracked
  int displaced_counterfeit = 0;  // earlier Mail coins 13 or more servers refused, to Default's Counterfeit
  int displaced_kept = 0;      // earlier Mail coins that could not be moved and stay in Mail
};

// Downloads the locker `key` into the registered Mail wallet. `rid` tags the log lines.
ImportReport identity_import_from_locker(const std::string& key, const std::string& rid);
