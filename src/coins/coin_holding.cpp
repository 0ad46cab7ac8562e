/*
 * Moves coin files from a wallet's Bank or Fracked folder into its holding folder, and later out
 * of it into a target folder. Each move is a no-replace rename followed by syncing both folders.
 * Before any move, the code checks that the caller's lock set holds the wallet's lock. Locating
 * and listing read the holding folder without that check. HoldEvidence turns per-server answers
 * into a done, not-done or undecided outcome through hold_outcome.
 */
#include "coins/coin_holding.h"

#include <algorithm>

#include "base/server_array.h"
#include "coins/wallet.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

std::string origin_path(const std::string& wallet, int folder, const std::string& file) {
  std::string dir;
  // An empty result stands for a folder the wallet cannot name, and callers treat it as invalid.
  if (wallet_folder_path(wallet, folder, &dir) != RC_OK) return "";
  return path_join(dir, file);
}

// One no-replace rename, both folders synced so the move survives a power cut.
ResultCode durable_move(const std::string& from, const std::string& to) {
  bool existed = false;
  // A failed rename, including one refused because the destination name exists, gives RC_FILE.
  if (move_file_noreplace(from, to, &existed) != RC_OK) return RC_FILE;
  // The destination folder is synced before the source, so the coin's new entry reaches the disk
  // first.
  sync_folder_of(to);
  sync_folder_of(from);
  return RC_OK;
}

// True when `locks` holds the wallet's lock; logged otherwise, and nothing may move.
bool lock_held(const WalletLockSet& locks, const std::string& wallet, const std::string& file) {
  if (locks.holds(wallet)) return true;
  log_error(CAT_CMD, "Coin %s not moved: the wallet lock is not held", file.c_str());
  return false;
}

ResultCode move_out(const WalletLockSet& locks, const std::string& wallet, const std::string& file, int to,
                    const char* what) {
  // The checks run in order: arguments, the lock (logged when missing), the target path, then
  // presence in the holding folder. The presence check keeps RC_NOT_FOUND apart from a failed
  // move.
  if (wallet.empty() || !is_plain_name(file) || !lock_held(locks, wallet, file)) return RC_INVALID_PARAM;
  const std::string held = path_join(coin_hold_folder(wallet), file);
  const std::string target = origin_path(wallet, to, file);
  if (target.empty()) return RC_INVALID_PARAM;
  if (!exists(held)) return RC_NOT_FOUND;
  if (durable_move(held, target) != RC_OK) {
    log_error(CAT_CMD, "Held coin %s could not be %s; it stays held", file.c_str(), what);
    return RC_FILE;
  }
  log_info(CAT_CMD, "Held coin %s %s %s", file.c_str(), what, wallet_folder_name(to));
  return RC_OK;
}

}  // namespace

std::string coin_hold_folder(const std::string& wallet) {
  return wallet.empty() ? std::string() : path_join(wallet, kHoldingFolder);
}

ResultCode coin_hold(const WalletLockSet& held, const std::string& wallet, int from, const std::string& file) {
  // Only Bank and Fracked coins can be held.
  if (wallet.empty() || (from != WF_BANK && from != WF_FRACKED) || !is_plain_name(file)) return RC_INVALID_PARAM;
  if (!lock_held(held, wallet, file)) return RC_INVALID_PARAM;
  const std::string folder = coin_hold_folder(wallet);
  // The holding folder is made on demand before the move. If making it fails, the coin has not
  // moved.
  if (make_dirs(folder) != RC_OK) {
    log_error(CAT_CMD, "Cannot make the holding folder %s; nothing is sent", folder.c_str());
    return RC_FILE;
  }
  if (durable_move(origin_path(wallet, from, file), path_join(folder, file)) != RC_OK) {
    log_error(CAT_CMD, "Cannot hold %s out of %s; nothing is sent", file.c_str(), wallet_folder_name(from));
    return RC_FILE;
  }
  return RC_OK;
}

ResultCode coin_hold_return(const WalletLockSet& held, const std::string& wallet, const std::string& file, int to) {
  return move_out(held, wallet, file, to, "returned to");
}

ResultCode coin_hold_retire(const WalletLockSet& held, const std::string& wallet, const std::string& file, int to) {
  return move_out(held, wallet, file, to, "retired to");
}

HeldWhere coin_hold_locate(const std::string& wallet, int origin, const std::string& file) {
  if (!is_plain_name(file)) return HeldWhere::kAbsent;
  // The holding folder is checked first, so a name present both there and in its origin counts as
  // held.
  if (is_file(path_join(coin_hold_folder(wallet), file))) return HeldWhere::kHeld;
  const std::string o = origin_path(wallet, origin, file);
  return !o.empty() && is_file(o) ? HeldWhere::kInOrigin : HeldWhere::kAbsent;
}

bool coin_hold_ensure(const WalletLockSet& held, const std::string& wallet, int origin, const std::string& file) {
  switch (coin_hold_locate(wallet, origin, file)) {
    case HeldWhere::kHeld: return true;
    // Only a coin still in its origin is moved. A coin already held is reported as held without
    // being touched.
    case HeldWhere::kInOrigin: return coin_hold(held, wallet, origin, file) == RC_OK;
    case HeldWhere::kAbsent: return false;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

ResultCode coin_hold_list(const std::string& wallet, std::vector<std::string>* names) {
  names->clear();
  const ResultCode rc = list_dir(coin_hold_folder(wallet), LIST_FILES, names);
  // A missing holding folder means nothing is held, and any other listing failure becomes RC_FILE.
  // Sorting gives the same order on every run.
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return RC_FILE;
  std::sort(names->begin(), names->end());
  return RC_OK;
}

bool coin_hold_any(const std::string& wallet) {
  std::vector<std::string> names;
  // A listing failure counts as holding something, so an unreadable folder is never taken as
  // empty.
  return coin_hold_list(wallet, &names) != RC_OK || !names.empty();
}

HoldOutcome hold_outcome(int applied, int unapplied) {
  // Applied is tested first, so it wins if both counts reach kQuorum. With the header's 13, 13
  // applied and 3 unapplied is done, while 12 applied and 1 unapplied is undecided.
  if (applied >= kQuorum) return HoldOutcome::kDone;
  if (unapplied >= kQuorum) return HoldOutcome::kNotDone;
  return HoldOutcome::kUndecided;
}

int HoldEvidence::applied_count() const {
  int n = 0;
  for (bool b : applied) n += b ? 1 : 0;
  return n;
}

int HoldEvidence::unapplied_count() const {
  int n = 0;
  // A server marked both ways counts only as applied, so no server is counted twice.
  for (int i = 0; i < kServerCount; ++i) n += unapplied[i] && !applied[i] ? 1 : 0;
  return n;
}

HoldOutcome HoldEvidence::from_answers() {
  const HoldOutcome o = outcome();
  // Done and undecided pass through unchanged, and so does not-done when no server applied.
  if (o != HoldOutcome::kNotDone || applied_count() == 0) return o;
  // This handles a split verdict. With 2 servers applied and 14 refusing, the refusals are cleared
  // and outcome() afterwards gives undecided. The object itself changes, not just the returned
  // value.
  std::fill(std::begin(unapplied), std::end(unapplied), false);
  return HoldOutcome::kUndecided;
}
