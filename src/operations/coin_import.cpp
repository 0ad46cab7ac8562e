/*
 * Takes the coin files of a wallet's Import folder into the wallet. A coin already held goes to
 * Duplicates; a new one goes to Grade, or to Limbo when its pown status records neither an
 * authentic nor a failed answer. The deposit lock is tried before the wallet's lock, both without
 * waiting. New coins are queued in a CoinBatchWriter, and each source file's move to Imported is
 * registered with after_written so it follows its coins' writing. Grading then runs on Grade
 * without any network step.
 */
#include "operations/coin_import.h"

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "operations/deposit_files.h"
#include "operations/deposit_pown.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

std::string folder_of(const std::string& wallet, int index) {
  std::string p;
  wallet_folder_path(wallet, index, &p);
  return p;
}

// No authentic and no failed result means nothing to grade on, so the coin goes to Limbo.
bool says_nothing(const Coin& c) {
  PownCounts n = pown_counts(c.pown_status);
  return n.authentic == 0 && n.failed == 0;
}

}  // namespace

ResultCode coins_import(const std::string& wallet, CoinImportOutcome* out) {
  if (wallet.empty() || !out) return RC_INVALID_PARAM;
  *out = CoinImportOutcome{};
  DepositLock deposit_lock;
  if (deposit_lock.acquire(WALLET_LOCK_TRY) != RC_OK) return RC_BUSY;
  WalletLockSet wallet_lock;
  if (wallet_lock.acquire({wallet}, WALLET_LOCK_TRY) != RC_OK) return RC_BUSY;

  const std::string import = folder_of(wallet, WF_IMPORT);
  std::vector<std::string> names;
  ResultCode rc = list_coin_files(import, &names);
  // A listing that reports RC_NOT_FOUND ends with success and every count zero.
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return rc;
  // At most kImportMaxFiles files are taken per run; files_found counts only those.
  if (names.size() > kImportMaxFiles) names.resize(kImportMaxFiles);
  out->files_found = static_cast<int>(names.size());

  const std::string grade = folder_of(wallet, WF_GRADE), limbo = folder_of(wallet, WF_LIMBO),
                    duplicates = folder_of(wallet, WF_DUPLICATES), imported = folder_of(wallet, WF_IMPORTED);
  for (int idx : {WF_GRADE, WF_LIMBO, WF_DUPLICATES, WF_IMPORTED}) {
    if (make_dirs(folder_of(wallet, idx)) != RC_OK) return RC_FILE;
  }
  HeldCoinIndex index;
  rc = index.build(wallet, "");
  if (rc != RC_OK) return rc;

  CoinBatchWriter writer;
  for (const std::string& name : names) {
    const std::string path = path_join(import, name);
    bool started = false;
    rc = deposit_read_coin_file(path, [&](std::vector<Coin>& slice) -> ResultCode {
      started = true;
      for (Coin& c : slice) {
        ImportedCoin ic{c.denomination, c.serial_number, "", ""};
        // Any answer but NEW_COIN sends the coin to Duplicates, written at once with
        // write_coin_unique rather than through the batch writer.
        if (index.take(c.denomination, c.serial_number) != HeldCoinIndex::NEW_COIN) {
          ResultCode w = write_coin_unique(duplicates, c);
          if (w != RC_OK) return w;
          ic.folder = "Duplicates";
          ++out->duplicates;
          out->coins.push_back(ic);
          continue;
        }
        std::string file;
        ResultCode n = coin_file_name(coin_units(c), 1, c.serial_number, "", &file);
        if (n != RC_OK) return n;
        const bool to_limbo = says_nothing(c);
        n = writer.add(path_join(to_limbo ? limbo : grade, file), c);
        if (n != RC_OK) return n;
        ic.file_name = file;
        ic.folder = to_limbo ? "Limbo" : "Grade";
        (to_limbo ? out->limbo : out->graded)++;
        out->coins.push_back(std::move(ic));
      }
      return RC_OK;
    });
    // A file found corrupt before any slice reached the callback stays in Import as unreadable;
    // once a slice was handled its coins may already be queued, so corruption then ends the run as
    // RC_FILE.
    if (rc == RC_CORRUPT_FILE && !started) {
      log_warn(CAT_CMD, "coins-import: %s does not read as coins; left in Import", name.c_str());
      ++out->unreadable;
      continue;
    }
    if (rc != RC_OK) {
      log_error(CAT_CMD, "coins-import: cannot take in %s (%d)", name.c_str(), static_cast<int>(rc));
      return rc == RC_CORRUPT_FILE ? RC_FILE : rc;
    }
    // The file moves to Imported once its coins are on disk.
    writer.after_written([path, name, imported]() {
      if (move_into_folder(path, imported, name) != RC_OK) {
        log_error(CAT_CMD, "coins-import: cannot move %s to Imported", name.c_str());
      }
    });
  }
  rc = writer.flush();
  if (rc != RC_OK) {
    log_error(CAT_CMD, "coins-import: cannot write coins (%d)", static_cast<int>(rc));
    return rc;
  }

  // Syncs the Imported folder once, through a path inside it, so the moves into it persist.
  if (out->files_found > 0) sync_folder_of(path_join(imported, "x"));
  if (out->graded > 0) {
    CoinPhaseOptions opt;
    opt.wallet = wallet;
    opt.resolve_limbo = false;  // no network step here
    // A grading failure is logged only; the import itself still returns RC_OK.
    rc = deposit_grade_phase(opt, &out->grade);
    if (rc != RC_OK) log_error(CAT_CMD, "coins-import: grading failed (%d)", static_cast<int>(rc));
  }
  log_info(CAT_CMD, "coins-import: %d file(s), %zu coin(s): %d graded, %d to Limbo, %d duplicate(s)",
           out->files_found, out->coins.size(), out->graded, out->limbo, out->duplicates);
  return RC_OK;
}
