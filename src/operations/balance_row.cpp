/*
 * Counts a wallet's Bank plus Fracked value from folder scans and, through BalanceRowGuard, writes
 * one ledger row for the change across the guard's life. The constructor reads the starting
 * balance, optionally leaving out coins tagged with ids from the Suspect folder's deposit records,
 * and registers the wallet in a thread-local list; the destructor unregisters it, reads again with
 * the same tags and appends the signed difference.
 */
#include "operations/balance_row.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "coins/coin_file_name.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "coins/wallet_scan.h"
#include "operations/deposit_record.h"
#include "runtime/log.h"

bool wallet_disk_balance(const std::string& wallet, uint64_t* units, const std::set<std::string>& skipped_tags) {
  uint64_t total = 0;
  for (int f : {WF_BANK, WF_FRACKED}) {
    FolderScan scan;
    if (wallet_scan_folder(wallet, f, &scan) != RC_OK) return false;
    for (const FolderScanEntry& e : scan.entries) {
      CoinFileNameInfo info;
      // A file whose name does not parse is always counted, whatever the tags.
      if (!skipped_tags.empty() && parse_coin_file_name(e.file_name, &info) == RC_OK && skipped_tags.count(info.tag))
        continue;
      total += e.value_units;
    }
  }
  *units = total;
  return true;
}

namespace {
// The wallets a guard of this thread watches: a pass nested in another (the fix a health check
// runs) leaves the row to the outer one.
thread_local std::vector<std::string> t_watched;
}  // namespace

BalanceRowGuard::BalanceRowGuard(std::string wallet, const char* remarks, const char* description,
                                 bool skip_open_deposits)
    : wallet_(std::move(wallet)), remarks_(remarks), description_(description) {
  // An outer guard of this thread already watches the wallet, so known_ stays false and this guard
  // writes nothing.
  if (std::find(t_watched.begin(), t_watched.end(), wallet_) != t_watched.end()) return;
  if (skip_open_deposits) {
    std::string suspect;
    std::vector<std::string> ids;
    if (wallet_folder_path(wallet_, WF_SUSPECT, &suspect) == RC_OK && deposit_record_list(suspect, &ids) == RC_OK)
      skipped_tags_.insert(ids.begin(), ids.end());
  }
  known_ = wallet_disk_balance(wallet_, &before_, skipped_tags_);
  if (known_) t_watched.push_back(wallet_);
}

BalanceRowGuard::~BalanceRowGuard() {
  if (!known_) return;
  t_watched.erase(std::find(t_watched.begin(), t_watched.end(), wallet_));
  uint64_t after = 0;
  if (!wallet_disk_balance(wallet_, &after, skipped_tags_) || after == before_) return;
  LedgerEntry e;
  // Signed difference: before 500 and after 300 gives a row of -200 units.
  e.amount_units = static_cast<int64_t>(after) - static_cast<int64_t>(before_);
  e.remarks = remarks_;
  e.description = description_;
  if (ledger_append(wallet_, e) != RC_OK)
    log_error(CAT_CMD, "%s: the ledger row of %s for %lld units could not be written", remarks_, wallet_.c_str(),
              static_cast<long long>(e.amount_units));
}
