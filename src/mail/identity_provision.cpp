/*
 * Moves one coin from the Default wallet into a Mail wallet with no coin, to become the mailbox
 * identity. identity_choose_coin ranks Default's single-coin Bank and Fracked files.
 * identity_provision_from_default locks both wallets, moves the choice, renames it to address
 * form, and reloads and stores the identity. If the loaded identity is not that coin it moves the
 * coin back; otherwise it writes a Withdraw and a Deposit ledger row. identity_provision_status
 * makes the same checks without locking or moving.
 */
#include "mail/identity_provision.h"

#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/denomination.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_registry.h"
#include "coins/wallet_scan.h"
#include "mail/address.h"
#include "mail/identity.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// Higher denomination first, then Bank over Fracked, then lower serial. Example: Bank denomination
// 2 SN 50 beats Fracked denomination 2 SN 10.
bool better(const ProvisionChoice& a, const ProvisionChoice& b) {
  if (a.denomination != b.denomination) return a.denomination > b.denomination;
  if (a.folder_index != b.folder_index) return a.folder_index == WF_BANK;
  return a.serial_number < b.serial_number;
}

// The folder is kept, so a Fracked coin lands in the other wallet's Fracked. An unresolvable
// folder gives RC_INVALID_PARAM, and an existing target is never replaced.
ResultCode move_coin(const std::string& from_wallet, const std::string& to_wallet, int folder,
                     const std::string& file_name) {
  std::string from_dir, to_dir;
  if (wallet_folder_path(from_wallet, folder, &from_dir) != RC_OK ||
      wallet_folder_path(to_wallet, folder, &to_dir) != RC_OK)
    return RC_INVALID_PARAM;
  return move_file_noreplace(from_dir + "/" + file_name, to_dir + "/" + file_name);
}

}  // namespace

// The first registry entry with exactly that name; empty when there is none.
std::string registered_wallet_named(const char* name) {
  for (const WalletEntry& w : wallet_registry().entries())
    if (w.name == name) return w.path;
  return "";
}

ResultCode identity_choose_coin(const std::string& wallet, ProvisionChoice* out) {
  *out = ProvisionChoice{};
  for (int folder : {WF_BANK, WF_FRACKED}) {
    FolderScan scan;
    // A scan failure in either folder ends the search with RC_FILE, which both callers treat as an
    // inspection failure.
    if (wallet_scan_folder(wallet, folder, &scan) != RC_OK) return RC_FILE;
    for (const FolderScanEntry& e : scan.entries) {
      // Multi-coin files, serial 0 and denominations outside 0..4 are never chosen. With nothing
      // left, found stays false and RC_OK is still returned.
      if (e.multi || e.serial_number == 0 || e.denomination < 0 || e.denomination > 4) continue;
      ProvisionChoice c;
      c.found = true;
      c.serial_number = e.serial_number;
      c.denomination = e.denomination;
      c.folder_index = folder;
      c.folder = wallet_folder_name(folder);
      c.file_name = e.file_name;
      if (!out->found || better(c, *out)) *out = c;
    }
  }
  return RC_OK;
}

int identity_rename_to_address_form(const std::string& folder, const std::string& rid) {
  std::vector<std::string> names;
  // An unlistable folder renames nothing and returns 0.
  if (list_coin_files(folder, &names) != RC_OK) return 0;
  int renamed = 0;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    uint32_t serial = 0;
    int8_t dn = 0;
    if (coin_file_read_header(path, nullptr, &serial, &dn) != RC_OK) {
      log_warn(CAT_GEN, "IMPORT_CREDS rid=%s rename: cannot read header of %s \xE2\x80\x94 skipping", rid.c_str(),
               path.c_str());
      continue;
    }
    std::string address;
    if (mail_address_build(serial, dn, &address) != RC_OK) {
      log_warn(CAT_GEN, "IMPORT_CREDS rid=%s rename: cannot build address for SN=%u \xE2\x80\x94 skipping", rid.c_str(),
               serial);
      continue;
    }
    // The file name is the address without a leading '@', plus ".bin". A file already so named is
    // left alone and not counted.
    if (!address.empty() && address[0] == '@') address.erase(0, 1);
    const std::string target = address + ".bin";
    if (target == name) continue;
    bool existed = false;
    // `existed` tells a name clash from other move failures; either way the file keeps its old
    // name and the loop goes on.
    if (move_file_noreplace(path, folder + "/" + target, &existed) == RC_OK) {
      ++renamed;
    } else if (existed) {
      // Never replace: the file already there may be another copy of value.
      log_warn(CAT_GEN, "IMPORT_CREDS rid=%s rename: %s already exists; keeping both it and %s", rid.c_str(),
               target.c_str(), name.c_str());
    } else {
      log_warn(CAT_GEN, "IMPORT_CREDS rid=%s rename: could not rename %s to %s", rid.c_str(), name.c_str(),
               target.c_str());
    }
  }
  return renamed;
}

ProvisionStatus identity_provision_status() {
  ProvisionStatus st;
  const std::string def = registered_wallet_named("Default");
  if (def.empty()) {
    st.outcome = ProvisionOutcome::kNoDefaultWallet;
    return st;
  }
  const std::string mail = registered_wallet_named("Mail");
  if (mail.empty()) {
    st.outcome = ProvisionOutcome::kNoMailWallet;
    return st;
  }
  // The choice is reported only when Mail has no coin, but an inspection failure is reported
  // either way.
  st.identity_exists = identity_has_coin(mail);
  ProvisionChoice choice;
  if (identity_choose_coin(def, &choice) != RC_OK) {
    st.outcome = ProvisionOutcome::kInspectFailed;
    return st;
  }
  if (!st.identity_exists) st.choice = choice;
  return st;
}

ProvisionResult identity_provision_from_default(const std::string& rid) {
  ProvisionResult r;
  r.default_wallet = registered_wallet_named("Default");
  r.mail_wallet = registered_wallet_named("Mail");
  if (r.default_wallet.empty()) {
    r.outcome = ProvisionOutcome::kNoDefaultWallet;
    return r;
  }
  if (r.mail_wallet.empty()) {
    r.outcome = ProvisionOutcome::kNoMailWallet;
    return r;
  }
  WalletLockSet locks;
  if (locks.acquire({r.default_wallet, r.mail_wallet}, WALLET_LOCK_TRY) != RC_OK) {
    r.outcome = ProvisionOutcome::kBusy;
    return r;
  }
  // Checked only once both locks are held; any listed file in Mail, readable or not, stops the
  // provisioning.
  if (identity_has_coin(r.mail_wallet)) {
    r.outcome = ProvisionOutcome::kMailHasIdentity;
    return r;
  }
  if (identity_choose_coin(r.default_wallet, &r.choice) != RC_OK) {
    r.outcome = ProvisionOutcome::kInspectFailed;
    return r;
  }
  if (!r.choice.found) {
    r.outcome = ProvisionOutcome::kNoEligibleCoin;
    return r;
  }
  const ProvisionChoice& c = r.choice;
  if (move_coin(r.default_wallet, r.mail_wallet, c.folder_index, c.file_name) != RC_OK) {
    log_error(CAT_GEN, "PROVISION_ID rid=%s could not move SN=%u from %s", rid.c_str(), c.serial_number,
              r.default_wallet.c_str());
    r.outcome = ProvisionOutcome::kMoveFailed;
    return r;
  }
  std::string mail_folder;
  wallet_folder_path(r.mail_wallet, c.folder_index, &mail_folder);
  identity_rename_to_address_form(mail_folder, rid);
  IdentitySnapshot id;
  identity_persist(&id);

  // A mismatch or an unregistered load means the moved coin did not become the identity, so the
  // move is rolled back.
  if (!id.registered || id.serial_number != c.serial_number) {
    // The coin is found again under its address-form name or its own.
    std::string moved_name = c.file_name;
    std::string address;
    if (mail_address_build(c.serial_number, c.denomination, &address) == RC_OK) {
      std::string dir;
      wallet_folder_path(r.mail_wallet, c.folder_index, &dir);
      // The rename may or may not have happened, so the address-form name is tried first and the
      // original name otherwise.
      if (exists(dir + "/" + address + ".bin")) moved_name = address + ".bin";
    }
    const bool back = move_coin(r.mail_wallet, r.default_wallet, c.folder_index, moved_name) == RC_OK;
    log_error(CAT_GEN, "PROVISION_ID rid=%s identity verification failed SN=%u rollback=%s", rid.c_str(),
              c.serial_number, back ? "ok" : "failed");
    // Reloads and stores again so the snapshot and the cache follow the rolled-back wallets.
    identity_persist(nullptr);
    r.outcome = back ? ProvisionOutcome::kVerifyFailed : ProvisionOutcome::kRollbackFailed;
    return r;
  }
  r.address = id.address;

  // Ledger rows come only after verification, so a rolled-back move leaves none. Default's
  // Withdraw goes first so its id can be the Mail Deposit's task_id; if it fails the id is cleared
  // and the Deposit is written unlinked.
  const uint64_t units = denomination_units(c.denomination);
  LedgerEntry w;
  w.amount_units = -static_cast<int64_t>(units);
  w.remarks = "Withdraw";
  w.description = "Assigned Pelko identity coin";
  if (ledger_append(r.default_wallet, w, &r.transaction_id) != RC_OK) {
    r.transaction_id.clear();
    log_warn(CAT_GEN, "PROVISION_ID rid=%s could not write the Default ledger line", rid.c_str());
  }
  LedgerEntry d;
  d.amount_units = static_cast<int64_t>(units);
  d.remarks = "Deposit";
  d.description = "Received Pelko identity coin";
  d.task_id = r.transaction_id;
  // A failed Mail row is only logged; the result keeps its address and outcome.
  if (ledger_append(r.mail_wallet, d) != RC_OK)
    log_warn(CAT_GEN, "PROVISION_ID rid=%s could not write the Mail ledger line", rid.c_str());
  log_info(CAT_GEN, "PROVISION_ID rid=%s SN=%u is the mailbox identity <%s>", rid.c_str(), c.serial_number,
           r.address.c_str());
  return r;
}
