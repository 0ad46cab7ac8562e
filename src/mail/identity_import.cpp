#include "mail/identity_import.h"

#include <set>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "mail/identity.h"
#include "mail/identity_provision.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "services/grade.h"
#include "services/locker.h"
#include "services/locker_download.h"

namespace {

struct MailCoinFile {
  int folder = 0;
  std::string name;
  uint32_t serial = 0;
};

std::vector<MailCoinFile> mail_coin_files(const std::string& mail) {
  std::vector<MailCoinFile> out;
  for (int folder : {WF_BANK, WF_FRACKED}) {
    std::string dir;
    std::vector<std::string> names;
    if (wallet_folder_path(mail, folder, &dir) != RC_OK || list_coin_files(dir, &names) != RC_OK) continue;
    for (const std::string& n : names) {
      MailCoinFile f;
      f.folder = folder;
      f.name = n;
      coin_file_read_header(dir + "/" + n, nullptr, &f.serial, nullptr);
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace

ImportReport identity_import_from_locker(const std::string& key, const std::string& rid) {
  ImportReport r;
  r.mail_wallet = registered_wallet_named("Mail");
  if (r.mail_wallet.empty()) {
    r.outcome = ImportOutcome::kNoMailWallet;
    return r;
  }
  WalletLockSet lock;
  if (wallet_lock_one(r.mail_wallet, WALLET_LOCK_TRY, &lock) != RC_OK) {
    r.outcome = ImportOutcome::kBusy;
    return r;
  }
  const std::vector<MailCoinFile> before = mail_coin_files(r.mail_wallet);

  LockerDownload d;
  const ResultCode rc = locker_download_coins(key, nullptr, r.mail_wallet, task_new_id(), &d);
  r.kovra_success = d.success_count;
  r.coins_found = d.coins_found;
  r.coins_saved = d.coins_saved;
  r.graded_to_bank = d.graded.bank;
  r.graded_to_fracked = d.graded.fracked;
  r.graded_to_counterfeit = d.graded.counterfeit;
  if (rc != RC_OK || d.success_count < kQuorum) {
    r.outcome = ImportOutcome::kDownloadFailed;
    r.failure = rc == RC_OK ? RC_ERROR : rc;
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
    for (const MailCoinFile& f : before) {
      if (f.serial != 0 && arrived.count(f.serial)) continue;
      std::string dir;
      wallet_folder_path(r.mail_wallet, f.folder, &dir);
      if (wallet_move_to_trash(r.mail_wallet, f.name, f.folder) == RC_OK) {
        ++r.displaced;
        log_info(CAT_GEN, "ImportCredentials: displaced existing Mail coin %s from %s to Trash", f.name.c_str(),
                 wallet_folder_name(f.folder));
      } else {
        log_warn(CAT_GEN, "ImportCredentials: could not move %s from %s to Trash", f.name.c_str(),
                 wallet_folder_name(f.folder));
      }
    }
  }
  for (int folder : {WF_BANK, WF_FRACKED}) {
    std::string dir;
    if (wallet_folder_path(r.mail_wallet, folder, &dir) == RC_OK) identity_rename_to_address_form(dir, rid);
  }
  if (d.coins_saved > 0) {
    IdentitySnapshot id;
    identity_persist(&id);
    log_info(CAT_GEN, "IMPORT_CREDS rid=%s identity now SN=%u (registered=%d)", rid.c_str(), id.serial_number,
             id.registered ? 1 : 0);
  }
  return r;
}
