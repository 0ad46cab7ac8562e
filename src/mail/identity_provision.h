// Giving the mailbox its identity coin: choosing the coin in the Default wallet (the highest
// denomination 0..4, Bank before Fracked, then the lower serial), moving it into the Mail wallet,
// renaming Mail's coin files to address form and writing the two ledger lines, with the move
// undone when the identity does not come out as that coin. Called by the identity endpoints and
// the locker import on the HTTP thread: wallet locks are only tried (a held one is kBusy).
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"

struct ProvisionChoice {
  bool found = false;
  uint32_t serial_number = 0;
  int denomination = 0;  // code 0..4
  int folder_index = 0;  // WF_BANK or WF_FRACKED
  std::string folder;    // "Bank" or "Fracked"
  std::string file_name;
};

enum class ProvisionOutcome {
  kOk,
  kNoDefaultWallet,   // 404
  kNoMailWallet,      // 404
  kInspectFailed,     // 500
  kMailHasIdentity,   // 409
  kNoEligibleCoin,    // 422
  kBusy,              // 409, a wallet lock is held elsewhere
  kMoveFailed,        // 500
  kVerifyFailed,      // 500, the coin went back to Default
  kRollbackFailed,    // 500, the coin could not go back
};

struct ProvisionStatus {
  ProvisionOutcome outcome = ProvisionOutcome::kOk;  // kOk, the two 404s or kInspectFailed
  bool identity_exists = false;
  ProvisionChoice choice;  // `found` = can finish
};

struct ProvisionResult {
  ProvisionOutcome outcome = ProvisionOutcome::kOk;
  ProvisionChoice choice;
  std::string address;
  std::string default_wallet;
  std::string mail_wallet;
  std::string transaction_id;  // of the Default ledger line; empty when it was not written
};

// The first registered wallet whose display name is `name`; empty when none.
std::string registered_wallet_named(const char* name);
// The coin the rule picks in `wallet`. RC_OK (found or not), RC_FILE when a folder cannot be read.
ResultCode identity_choose_coin(const std::string& wallet, ProvisionChoice* out);
// Renames each readable coin file of `folder` to "<address>.bin". A name already taken keeps both
// files (logged); unreadable files and unbuildable addresses are skipped with a log line. Returns
// the number renamed.
int identity_rename_to_address_form(const std::string& folder, const std::string& rid);

ProvisionStatus identity_provision_status();
ProvisionResult identity_provision_from_default(const std::string& rid);
