/*
 * Downloads a locker into the registered Mail wallet and, once at least one coin is filed, moves
 * the coins that were in Mail beforehand to the Default wallet. Mail's file list is taken before
 * the download. Afterwards, files whose serial did not arrive are judged with detect_hash and
 * moved without replacing. The moves are booked as a paired Withdraw and Deposit ledger row. Both
 * Mail folders are then renamed to address form, and when coins were saved the identity is
 * reloaded and stored.
 */
#include "mail/identity_import.h"

#include <set>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_scan.h"
#include "mail/identity.h"
#include "mail/identity_provision.h"
#include "operations/locker_fetch.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "services/detect.h"
#include "services/grade.h"
#include "services/locker.h"

namespace {

// One earlier Mail file; `read` and `refused` are filled only by judge, and `refused` sends the
// file to Default's Counterfeit instead of the folder of its own name.
struct MailCoinFile {
  int folder = 0;
  FolderScanEntry entry;
  bool read = false;  // `coin` holds the file's single coin
  Coin coin;
  bool refused = false;  // 13 or more servers failed it
};

// Bank is listed before Fracked; a folder whose scan fails contributes nothing.
std::vector<MailCoinFile> mail_coin_files(const std::string& mail) {
  std::vector<MailCoinFile> out;
  for (int folder : {WF_BANK, WF_FRACKED}) {
    FolderScan scan;
    if (wallet_scan_folder(mail, folder, &scan) != RC_OK) continue;
    for (const FolderScanEntry& e : scan.entries) {
      MailCoinFile f;
      f.folder = folder;
      f.entry = e;
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Asks the servers (detect-hash, which needs no key) about every single-coin file that reads; a
// coin 13 or more servers fail is marked refused. When the servers cannot be asked, no coin is.
void judge(std::vector<MailCoinFile>* files, const std::string& rid) {
  std::vector<Coin> coins;
  std::vector<size_t> at;
  for (size_t i = 0; i < files->size(); ++i) {
    MailCoinFile& f = (*files)[i];
    // Multi-coin and unreadable files are never sent, so they stay unrefused and move to their own
    // folder name. `at` records each sent coin's file index.
    if (f.entry.multi || coin_file_read(f.entry.path, &f.coin) != RC_OK) continue;
    f.read = true;
    coins.push_back(f.coin);
    at.push_back(i);
  }
  if (coins.empty()) return;
  DetectSummary summary;
  std::vector<DetectDetail> detail(coins.size());
  if (detect_hash(coins.data(), coins.size(), &summary, detail.data(), nullptr) != RC_OK) {
    log_warn(CAT_GEN, "IMPORT_CREDS rid=%s could not ask the servers about the earlier Mail coins", rid.c_str());
    return;
  }
  // detail[k] answers coins[k], and at[k] puts that verdict back on the right file.
  for (size_t k = 0; k < coins.size(); ++k) (*files)[at[k]].refused = detail[k].fails >= kQuorum;
}

}  // namespace

ImportReport identity_import_from_locker(const std::string& key, const std::string& rid) {
  ImportReport r;
  r.mail_wallet = registered_wallet_named("Mail");
  if (r.mail_wallet.empty()) {
    r.outcome = ImportOutcome::kNoMailWallet;
    return r;
  }
  const std::string def = registered_wallet_named("Default");
  std::vector<std::string> wallets = {r.mail_wallet};
  if (!def.empty()) wallets.push_back(def);
  WalletLockSet lock;
  // Both locks are only tried, and only Mail's when Default is not registered; a busy wallet
  // returns before any file is touched.
  if (lock.acquire(wallets, WALLET_LOCK_TRY) != RC_OK) {
    r.outcome = ImportOutcome::kBusy;
    return r;
  }
  // Taken before the download, so the new coins are never among the earlier ones.
  std::vector<MailCoinFile> before = mail_coin_files(r.mail_wallet);

  // The imported coins are value in Mail like any download's: a row for the value filed. The
  // import reports through its own reply, so the download keeps no task or receipt of its own.
  const LockerFetchRequest fetch{key, r.mail_wallet, "IMPORT_CREDS", LockerFetchLedger::kValueFiled,
                                 LockerFetchReport::kNone};
  LockerFetchResult got;
  locker_fetch(fetch, &got);
  const LockerDownload& d = got.download;
  r.kovra_success = d.success_count;
  r.coins_found = d.coins_found;
  r.coins_saved = d.coins_saved;
  r.graded = d.graded;
  if (got.outcome != LockerFetchOutcome::kDone) {
    r.outcome = ImportOutcome::kDownloadFailed;
    // A fetch that did not finish but returned RC_OK is reported as RC_ERROR, so `failure` is
    // never OK on this path.
    r.failure = got.rc == RC_OK ? RC_ERROR : got.rc;
    r.kovra_status_code = locker_failed_status(d.servers);
    log_error(CAT_GEN, "IMPORT_CREDS rid=%s download failed: %s, %d servers succeeded", rid.c_str(),
              short_name(r.failure), d.success_count);
    return r;
  }

  if (d.coins_saved > 0) {
    // The earlier identity leaves only now that a new one is filed; a coin the locker gave back
    // under the same serial is the new file, never displaced.
    std::set<uint32_t> arrived;
    for (const LockerDownloadedCoin& c : d.coins)
      if (c.filed) arrived.insert(c.serial_number);
    std::vector<MailCoinFile> leaving;
    for (MailCoinFile& f : before)
      if (f.entry.serial_number == 0 || !arrived.count(f.entry.serial_number)) leaving.push_back(std::move(f));
    if (!leaving.empty() && def.empty())
      log_warn(CAT_GEN, "IMPORT_CREDS rid=%s no Default wallet: %zu earlier Mail coins stay in Mail", rid.c_str(),
               leaving.size());
    if (!leaving.empty() && !def.empty()) {
      judge(&leaving, rid);
      // Makes Default's folder structure before moving into it; its result is not checked.
      wallet_create_structure(def);
      uint64_t out_units = 0, in_units = 0;
      for (const MailCoinFile& f : leaving) {
        const int to = f.refused ? WF_COUNTERFEIT : f.folder;
        std::string src, dst;
        wallet_folder_path(r.mail_wallet, f.folder, &src);
        wallet_folder_path(def, to, &dst);
        if (move_file_noreplace(path_join(src, f.entry.file_name), path_join(dst, f.entry.file_name)) != RC_OK) {
          ++r.displaced_kept;
          log_warn(CAT_GEN, "IMPORT_CREDS rid=%s could not move %s from Mail/%s to Default/%s; it stays in Mail",
                   rid.c_str(), f.entry.file_name.c_str(), wallet_folder_name(f.folder), wallet_folder_name(to));
          continue;
        }
        // out_units counts every moved file and in_units leaves out refused coins. Example: a
        // 100-unit Bank coin plus a refused 25-unit coin give a Mail row of -125 and a Default row
        // of +100.
        out_units += f.entry.value_units;
        if (f.refused) {
          ++r.displaced_counterfeit;
        } else {
          ++r.displaced;
          in_units += f.entry.value_units;
        }
        log_info(CAT_GEN, "IMPORT_CREDS rid=%s displaced earlier Mail coin %s from %s to Default/%s", rid.c_str(),
                 f.entry.file_name.c_str(), wallet_folder_name(f.folder), wallet_folder_name(to));
      }
      // No row is written when nothing moved; the Default row takes the Mail row's id as task_id
      // to pair them.
      if (r.displaced + r.displaced_counterfeit > 0) {
        std::string row_id;
        LedgerEntry w;
        w.amount_units = -static_cast<int64_t>(out_units);
        w.remarks = "Withdraw";
        w.description = "Earlier Mail coins moved to Default by import credentials";
        if (ledger_append(r.mail_wallet, w, &row_id) != RC_OK)
          log_error(CAT_GEN, "IMPORT_CREDS rid=%s could not write the Mail ledger row", rid.c_str());
        LedgerEntry in;
        in.amount_units = static_cast<int64_t>(in_units);
        in.remarks = "Deposit";
        in.description = "Earlier Mail coins received by import credentials";
        in.task_id = row_id;
        if (ledger_append(def, in) != RC_OK)
          log_error(CAT_GEN, "IMPORT_CREDS rid=%s could not write the Default ledger row", rid.c_str());
      }
    }
  }
  // Runs even when nothing was saved, on whatever coins Mail now holds.
  for (int folder : {WF_BANK, WF_FRACKED}) {
    std::string dir;
    if (wallet_folder_path(r.mail_wallet, folder, &dir) == RC_OK) identity_rename_to_address_form(dir, rid);
  }
  // The outcome stays kOk whatever identity_persist returns.
  if (d.coins_saved > 0) {
    IdentitySnapshot id;
    identity_persist(&id);
    log_info(CAT_GEN, "IMPORT_CREDS rid=%s identity now SN=%u (registered=%d)", rid.c_str(), id.serial_number,
             id.registered ? 1 : 0);
  }
  return r;
}
