/*
 * Selects coins from a wallet's Bank and Fracked folders for a locker put, and writes the ledger
 * rows for moves into and out of lockers. Selection works only on single-coin files: entries_of
 * lists them, read_coin loads one and checks that it still matches its listing, and greedy builds
 * a sum from them. When greedy cannot reach the amount exactly, locker_select_amount breaks a
 * larger coin with make change and tries again, within a budget of rounds. The download row is
 * written only for the part a ledger of the same task and remarks does not already hold.
 */
#include "services/locker_coins.h"

#include <algorithm>

#include "base/amount.h"
#include "coins/coin_file.h"
#include "coins/denomination.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "coins/wallet_scan.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "services/make_change.h"

namespace {

// A cap on the files scanned per folder.
constexpr size_t kMaxFiles = 4096;
// The lowest denomination code locker_select_amount will try to break.
constexpr int kLowestBreakable = -7;

struct Entry {
  int folder = WF_BANK;
  std::string file;
  int8_t denomination = 0;
  uint32_t serial = 0;
  uint64_t units = 0;
};

// The single-coin files of Bank and of Fracked (first 4096 each, listing order). A file of several
// coins is never taken: moving it would move more than was selected.
std::vector<Entry> entries_of(const std::string& wallet, int folder) {
  std::vector<Entry> out;
  FolderScan scan;
  if (wallet_scan_folder(wallet, folder, &scan) != RC_OK) return out;
  size_t seen = 0;
  for (const FolderScanEntry& e : scan.entries) {
    // Every scanned entry counts toward the cap, including the multi-coin files skipped below.
    if (++seen > kMaxFiles) break;
    if (e.multi || e.coin_count != 1) continue;
    out.push_back({folder, e.file_name, e.denomination, e.serial_number, e.value_units});
  }
  return out;
}

bool read_coin(const std::string& wallet, const Entry& e, Coin* c) {
  std::string folder;
  if (wallet_folder_path(wallet, e.folder, &folder) != RC_OK) return false;
  // The coin read must match the listing's serial number and denomination, so a file that changed
  // since the scan is passed over.
  return coin_file_read(path_join(folder, e.file), c) == RC_OK && c->serial_number == e.serial &&
         c->denomination == e.denomination;
}

void counts_of(const std::string& wallet, uint64_t counts[kDenominationCount]) {
  std::fill(counts, counts + kDenominationCount, 0);
  // A folder whose path or counts cannot be read adds nothing to the totals.
  for (int f : {WF_BANK, WF_FRACKED}) {
    std::string folder;
    uint64_t c[kDenominationCount] = {};
    if (wallet_folder_path(wallet, f, &folder) != RC_OK) continue;
    if (wallet_count_folder_denominations(folder, c) != RC_OK) continue;
    for (int i = 0; i < kDenominationCount; ++i) counts[i] += c[i];
  }
}

// One greedy pass: codes 6 down to -8, Bank before Fracked, coins of whole Zorbit value only.
void greedy(const std::string& wallet, uint64_t target, LockerSelection* sel) {
  sel->coins.clear();
  sel->folders.clear();
  sel->files.clear();
  sel->units = 0;
  for (int f : {WF_BANK, WF_FRACKED}) {
    const std::vector<Entry> list = entries_of(wallet, f);
    for (int code = kMaxUserDenomination; code >= kMinDenomination; --code) {
      for (const Entry& e : list) {
        // Stops at the target or at 250 coins, whichever comes first.
        if (sel->units >= target || sel->coins.size() >= 250) return;
        // Only coins worth a whole, positive number of Zorbits are chosen; a coin below one Zorbit
        // or with a fraction is skipped.
        if (e.denomination != code || e.units < kUnitsPerZorbit || e.units % kUnitsPerZorbit != 0) continue;
        // A coin that would overshoot is skipped so smaller ones can fill the rest: for a target
        // of 7 with Bank coins of 5, 5, 1 and 1, it takes 5, skips 5 and takes both 1s.
        if (sel->units + e.units > target) continue;
        Coin c;
        if (!read_coin(wallet, e, &c)) continue;
        sel->coins.push_back(c);
        sel->folders.push_back(f);
        sel->files.push_back(e.file);
        sel->units += e.units;
      }
    }
  }
}

}  // namespace

ResultCode locker_select_amount(const WalletLockSet& held, const std::string& wallet, uint64_t zorbits, const char* who,
                                LockerSelection* out) {
  // Also rejects amounts whose units would overflow 64 bits.
  if (wallet.empty() || zorbits == 0 || !out || zorbits > UINT64_MAX / kUnitsPerZorbit) return RC_INVALID_PARAM;
  // The caller must hold the wallet's lock, because make change below rewrites its folders.
  if (!held.holds(wallet)) return RC_INVALID_PARAM;
  *out = LockerSelection{};
  const uint64_t target = zorbits * kUnitsPerZorbit;
  std::vector<Entry> all = entries_of(wallet, WF_BANK);
  for (Entry& e : entries_of(wallet, WF_FRACKED)) all.push_back(std::move(e));
  if (all.empty()) {
    out->outcome = LockerSelectOutcome::kNoCoins;
    return RC_OK;
  }
  int highest = kNoCode;
  for (const Entry& e : all)
    if (e.denomination >= kLowestBreakable) highest = std::max(highest, int(e.denomination));
  // The round budget is the highest breakable code plus the amount plus one: code 3 and 10 Zorbits
  // allow 14 rounds. It is 1 when that code is not positive.
  const uint64_t initial_budget = highest > 0 ? uint64_t(highest) + zorbits + 1 : 1;
  uint64_t budget = initial_budget;
  for (;;) {
    // Each round greedy rescans the folders, so it sees the coins the last make change produced.
    greedy(wallet, target, out);
    if (out->units == target) {
      out->outcome = LockerSelectOutcome::kSelected;
      return RC_OK;
    }
    // Every later exit keeps this outcome and returns RC_OK, so the caller judges by the outcome
    // alone.
    out->outcome = LockerSelectOutcome::kCannotAssemble;
    if (budget == 0) {
      log_error(CAT_CMD, "%s: make-change budget exhausted (%llu)", who, (unsigned long long)initial_budget);
      return RC_OK;
    }
    const uint64_t gap = target - out->units;
    // Picks the lowest code among coins of code at least kLowestBreakable and worth more than the
    // gap, searching both folders.
    int breakable = kNoCode;
    for (const Entry& e : entries_of(wallet, WF_BANK)) {
      if (e.denomination >= kLowestBreakable && e.units > gap && (breakable == kNoCode || e.denomination < breakable))
        breakable = e.denomination;
    }
    for (const Entry& e : entries_of(wallet, WF_FRACKED)) {
      if (e.denomination >= kLowestBreakable && e.units > gap && (breakable == kNoCode || e.denomination < breakable))
        breakable = e.denomination;
    }
    if (breakable == kNoCode) {
      log_error(CAT_CMD, "%s: no breakable coin for gap_units=%llu", who, (unsigned long long)gap);
      return RC_OK;
    }
    uint64_t before[kDenominationCount], after[kDenominationCount];
    counts_of(wallet, before);
    MakeChangeRequest mc;
    mc.wallet = wallet;
    mc.denomination = breakable;
    MakeChangeResult mr;
    if (cmd_make_change(held, mc, &mr) != RC_OK) {
      log_error(CAT_CMD, "%s: cmd_make_change(DN%d) failed (no-progress)", who, breakable);
      return RC_OK;
    }
    counts_of(wallet, after);
    // Progress check: some code below the broken one must now hold more coins; otherwise another
    // round would repeat the same break.
    bool gained = false;
    for (int code = kMinDenomination; code < breakable; ++code)
      gained = gained || after[code - kMinDenomination] > before[code - kMinDenomination];
    if (!gained) {
      log_error(CAT_CMD, "%s: cmd_make_change(DN%d) success but no children below source appeared \xE2\x80\x94 no-progress abort",
                who, breakable);
      return RC_OK;
    }
    --budget;
    ++out->change_rounds;
  }
}

ResultCode locker_select_denomination(const std::string& wallet, int code, LockerSelection* out) {
  if (wallet.empty() || !out) return RC_INVALID_PARAM;
  *out = LockerSelection{};
  bool any = false;
  for (int f : {WF_BANK, WF_FRACKED}) {
    for (const Entry& e : entries_of(wallet, f)) {
      any = true;
      if (e.denomination != code) continue;
      Coin c;
      if (!read_coin(wallet, e, &c)) continue;
      out->coins.push_back(c);
      out->folders.push_back(f);
      out->files.push_back(e.file);
      // Returns the first readable match, with units set to that one coin's value.
      out->units = e.units;
      return RC_OK;
    }
  }
  // kNotFound when the folders hold single-coin files but none readable of that code; kNoCoins
  // when they hold none.
  out->outcome = any ? LockerSelectOutcome::kNotFound : LockerSelectOutcome::kNoCoins;
  return RC_OK;
}

ResultCode locker_ledger_row(const std::string& wallet, LockerLedger way, uint64_t units, const std::string& key,
                             const std::string& task_id, const char* who) {
  LedgerEntry row;
  // Rows to a locker are negative and rows from a locker positive.
  row.amount_units = way == LockerLedger::kToLocker ? -int64_t(units) : int64_t(units);
  row.remarks = way == LockerLedger::kToLocker ? "To Locker" : "From Locker";
  row.description = key;
  row.task_id = task_id;
  const ResultCode rc = ledger_append(wallet, row);
  if (rc != RC_OK) log_error(CAT_CMD, "%s: ledger row of %s failed", who, wallet.c_str());
  return rc;
}

bool locker_download_row_due(const std::string& wallet, uint64_t units_held, const std::string& key,
                             const std::string& task_id, const char* who, bool* wrote, const char* remarks) {
  if (wrote) *wrote = false;
  LedgerContents l;
  if (ledger_read(wallet, &l) != RC_OK) {
    log_error(CAT_CMD, "%s: ledger of %s unreadable; the row stays due", who, wallet.c_str());
    return false;
  }
  int64_t written = 0;
  // Sums what earlier calls wrote for this task with these remarks, so a retry writes only the
  // rest: 500 units held with 300 written adds a row of 200.
  for (const LedgerRow& r : l.rows)
    if (r.task_id == task_id && r.remarks == remarks) written += r.amount_units;
  // Already fully recorded: returns true without writing, and wrote stays false.
  if (int64_t(units_held) <= written) return true;
  LedgerEntry row;
  row.amount_units = int64_t(units_held) - written;
  row.remarks = remarks;
  row.description = key;
  row.task_id = task_id;
  if (ledger_append(wallet, row) == RC_OK) {
    if (wrote) *wrote = true;
    return true;
  }
  // False means the row is still due.
  log_error(CAT_CMD, "%s: ledger row of %s failed; the download stays journaled", who, wallet.c_str());
  return false;
}
