/*
 * Reads coin-file headers and coins from a wallet's sub-folders to list them, value them and count
 * them. read_entry turns one file's header into a FolderScanEntry, and its value feeds saturating
 * sums. sum_folder streams a folder through for_each_coin_file without keeping any names. The
 * visit functions first take the whole name listing, then hand entries or coins to a callback one
 * at a time. wallet_scan_folder and wallet_read_folder_coins only push each visited item into a
 * vector. A missing folder reads as empty with RC_OK, and an unreadable file is skipped.
 */
#include "coins/wallet_scan.h"

#include <algorithm>

#include "coins/coin_file.h"
#include "coins/coin_file_format.h"
#include "coins/coin_folder.h"
#include "coins/denomination.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "runtime/log.h"

namespace {
// Clamps at UINT64_MAX instead of wrapping. With a = UINT64_MAX - 1 and b = 5, a exceeds
// UINT64_MAX - 5, so the result is UINT64_MAX.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t mul_saturating(uint64_t a, uint64_t b) {
  // The a != 0 test avoids dividing by zero, and a zero product cannot overflow. With a = 2 and b
  // = UINT64_MAX / 2 + 1, b exceeds the quotient, so the product clamps.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Reads the header of `<folder>/<name>` into an entry; false (with the warning) when unreadable.
bool read_entry(const std::string& folder, const std::string& name, FolderScanEntry* e) {
  // The path is set before the read so that the warning names the file that failed.
  e->path = folder + "/" + name;
  CoinFileHeader header;
  uint32_t serial = 0;
  int8_t denom = 0;
  if (coin_file_read_header(e->path, &header, &serial, &denom) != RC_OK) {
    log_warn(CAT_GEN, "wallet_scan_folder: skipping unreadable %s", e->path.c_str());
    return false;
  }
  e->file_name = name;
  e->denomination = denom;
  // A format-10 file holds one coin; any other format reports its coin count in the header's
  // token_count.
  e->coin_count = header.format == kFormat10 ? 1u : header.token_count;
  e->multi = e->coin_count > 1;
  // A multi-coin file has no single serial number, so 0 marks it.
  e->serial_number = e->multi ? 0 : serial;
  // Three coins of a denomination worth 1000 units give 3000; an absurd count clamps instead of
  // wrapping.
  e->value_units = mul_saturating(denomination_units(denom), e->coin_count);
  return true;
}

// Coin count and value of one wallet folder, in the file system's order, keeping nothing.
ResultCode sum_folder(const std::string& wallet, int index, uint64_t* coins, uint64_t* units) {
  *coins = 0;
  *units = 0;
  std::string folder;
  // A bad sub-folder index fails here with the outputs already zeroed.
  if (wallet.empty() || wallet_folder_path(wallet, index, &folder) != RC_OK) return RC_INVALID_PARAM;
  FolderScanEntry e;
  // The callback returns true so the walk always continues, and unreadable files are simply left
  // out of both totals. e is reused across files because a successful read_entry rewrites every
  // field the sums read.
  ResultCode rc = for_each_coin_file(folder, [&](const std::string& name) {
    if (read_entry(folder, name, &e)) {
      *coins += e.coin_count;
      *units = add_saturating(*units, e.value_units);
    }
    return true;
  });
  // A missing folder counts as empty, and its zeros are already set.
  return rc == RC_NOT_FOUND ? RC_OK : rc;
}

}  // namespace

ResultCode wallet_visit_folder(const std::string& wallet, int index,
                               const std::function<bool(const FolderScanEntry& entry)>& visit) {
  // An empty std::function cannot be called, so it is refused before any disk work.
  if (!visit) return RC_INVALID_PARAM;
  std::string folder;
  if (wallet.empty() || wallet_folder_path(wallet, index, &folder) != RC_OK) return RC_INVALID_PARAM;
  FolderNames names;
  ResultCode rc = list_coin_names(folder, &names);
  // A missing folder is an empty scan, not an error.
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return rc;
  FolderScanEntry e;
  for (size_t i = 0; i < names.size(); ++i) {
    // Resetting the entry keeps fields of the previous file out of the entry handed to visit.
    e = FolderScanEntry();
    // A file that fails to read never reaches visit. Only visit returning false ends the loop, and
    // the result stays RC_OK either way.
    if (read_entry(folder, names.at(i), &e) && !visit(e)) break;
  }
  return RC_OK;
}

ResultCode wallet_scan_folder(const std::string& wallet, int index, FolderScan* out) {
  if (!out) return RC_INVALID_PARAM;
  *out = FolderScan();
  return wallet_visit_folder(wallet, index, [out](const FolderScanEntry& e) {
    out->total_units = add_saturating(out->total_units, e.value_units);
    out->entries.push_back(e);
    return true;
  });
}

uint64_t wallet_bank_value(const std::string& wallet) {
  if (wallet.empty()) return 0;
  uint64_t coins = 0, bank = 0, fracked = 0;
  // The coin count is discarded scratch and the return codes are not consulted; only the two unit
  // sums are combined.
  sum_folder(wallet, WF_BANK, &coins, &bank);
  sum_folder(wallet, WF_FRACKED, &coins, &fracked);
  return add_saturating(bank, fracked);
}

ResultCode wallet_visit_folder_coins(const std::string& folder, size_t max_files,
                                     const std::function<void(const FolderCoin& coin)>& visit) {
  if (folder.empty() || !visit) return RC_INVALID_PARAM;
  FolderNames names;
  ResultCode rc = list_coin_names(folder, &names);
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return rc;
  // A max_files of 0 means every name. Unreadable files still use up the limit: with max_files 5
  // and two of the first five unreadable, visit runs three times.
  const size_t n = max_files > 0 ? std::min(max_files, names.size()) : names.size();
  FolderCoin fc;
  for (size_t i = 0; i < n; ++i) {
    fc.file_name = names.at(i);
    if (coin_file_read(folder + "/" + fc.file_name, &fc.coin) != RC_OK) continue;
    visit(fc);
  }
  return RC_OK;
}

ResultCode wallet_read_folder_coins(const std::string& folder, size_t max_files, std::vector<FolderCoin>* out) {
  if (folder.empty() || !out) return RC_INVALID_PARAM;
  out->clear();
  // The vector is cleared first so it ends up holding only this folder's coins.
  return wallet_visit_folder_coins(folder, max_files, [out](const FolderCoin& fc) { out->push_back(fc); });
}

ResultCode wallet_count_folder_denominations(const std::string& folder, uint64_t counts[20]) {
  if (folder.empty() || !counts) return RC_INVALID_PARAM;
  // Counts only: the files are visited as the folder yields them, no listing is kept.
  ResultCode rc = for_each_coin_file(folder, [&](const std::string& name) {
    const std::string path = folder + "/" + name;
    CoinFileHeader header;
    int8_t denom = 0;
    if (coin_file_read_header(path, &header, nullptr, &denom) != RC_OK) return true;
    // Single-coin files need only the header. Code -8 lands in counts[0] and code 11 in
    // counts[19]. Codes failing denomination_valid are dropped, and counts is added to rather than
    // zeroed.
    if (header.format == kFormat10 || header.token_count <= 1) {
      if (denomination_valid(denom)) ++counts[denom + 8];
      return true;
    }
    // A file of several coins may mix denominations: count each coin.
    std::vector<Coin> coins;
    // An unreadable multi-coin file is skipped whole, so none of its coins are counted.
    if (coin_file_read_multi(path, &coins) != RC_OK) return true;
    for (const Coin& c : coins)
      if (denomination_valid(c.denomination)) ++counts[c.denomination + 8];
    return true;
  });
  return rc == RC_NOT_FOUND ? RC_OK : rc;
}

ResultCode wallet_balance(const std::string& wallet, WalletBalance* out) {
  if (wallet.empty() || !out) return RC_INVALID_PARAM;
  *out = WalletBalance();
  // Counted file by file: a wallet of any size is summed without holding its listing.
  ResultCode rc = sum_folder(wallet, WF_BANK, &out->bank_notes, &out->bank_units);
  // The chain stops at the first folder that fails and returns that code; the later folders'
  // fields stay zero.
  if (rc == RC_OK) rc = sum_folder(wallet, WF_FRACKED, &out->fracked_notes, &out->fracked_units);
  if (rc == RC_OK) rc = sum_folder(wallet, WF_LIMBO, &out->limbo_notes, &out->limbo_units);
  if (rc != RC_OK) return rc;
  // Limbo is reported but kept out of disk_units.
  out->disk_units = add_saturating(out->bank_units, out->fracked_units);
  int64_t ledger_units = 0;
  // A failed ledger read is not an error; ledger_read stays false and ledger_units stays 0.
  if (ledger_read_balance(wallet, &ledger_units) == RC_OK) {
    out->ledger_read = true;
    out->ledger_units = ledger_units;
  }
  return RC_OK;
}

ResultCode wallet_find_coin(const std::string& wallet, uint32_t serial_number, int8_t denomination, Coin* coin,
                            int* folder_index) {
  // Serial 0 is refused because multi-coin files report 0 and would match falsely.
  if (wallet.empty() || !coin || !folder_index || serial_number == 0) return RC_INVALID_PARAM;
  for (int index : {static_cast<int>(WF_BANK), static_cast<int>(WF_FRACKED)}) {
    std::string folder;
    wallet_folder_path(wallet, index, &folder);
    std::vector<std::string> names;
    if (list_coin_files(folder, &names) != RC_OK) continue;  // a missing folder holds none
    for (const std::string& name : names) {
      std::string path = folder + "/" + name;
      // The header is enough to rule a file out; only a match is read whole (it may need a key).
      uint32_t sn = 0;
      int8_t denom = 0;
      if (coin_file_read_header(path, nullptr, &sn, &denom) != RC_OK) continue;
      if (sn != serial_number || denom != denomination) continue;
      // A matching file that fails to read whole does not end the search, so a later file with the
      // same serial and code can still be returned.
      if (coin_file_read(path, coin) != RC_OK) continue;
      *folder_index = index;
      return RC_OK;
    }
  }
  return RC_NOT_FOUND;
}
