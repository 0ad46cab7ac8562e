// The wallet life cycle: create, rename and delete, as the wallet endpoints call them, and the
// start-up step that finishes or rolls back one of them that a kill interrupted. Each operation
// changes the disk and the registry in several steps, so it first writes its intent durably to
// `wallet_intent.txt` in the data root, then:
//   create  builds the wallet under a hidden staging name beside its target and renames it into
//           place (never over anything), then registers it;
//   rename  renames the folder (never over anything), then updates the registry;
//   delete  renames the folder to a hidden name beside it, unregisters it, then removes the tree;
// and removes the intent when done. A failure on the way undoes what was made. After a kill,
// wallet_admin_recover decides from the intent and the disk: a wallet that reached its new place
// is kept there, anything short of that is undone, so every wallet is listed under its old or its
// new name, complete, and no staging folder is left.
// The operations may be called from any thread; they serialise on the life-cycle lock, which is
// taken before any wallet lock (they only try those) and before the registry lock.
#pragma once
#include <string>

#include "base/result_code.h"

inline constexpr char kWalletIntentFileName[] = "wallet_intent.txt";

// Outcomes of the life-cycle operations; the endpoints turn each into its reply.
enum WalletAdminOutcome {
  WA_OK,
  WA_INVALID_PATH,      // bad characters, a ".." component, relative with a separator, too long
  WA_NOT_UTF8,          // the new wallet's name (or path) is not valid UTF-8
  WA_NO_NAME,           // no last component
  WA_PATH_TOO_LONG,     // longer than a registry entry can hold
  WA_EXISTS,            // the folder is already there
  WA_REGISTRY_FULL,     // 1000 wallets registered
  WA_CASE_CLASH,        // a registered path differs only by letter case (detail: that path)
  WA_INSIDE_WALLET,     // the new wallet would lie inside a known wallet (detail: that wallet)
  WA_AROUND_WALLET,     // the new wallet's folder would hold a known wallet (detail: that wallet)
  WA_CREATE_FAILED,     // a write failed; nothing was left behind
  WA_NOT_FOUND,         // no such folder
  WA_NOT_REGISTERED,
  WA_PROTECTED_DEFAULT,
  WA_PROTECTED_MAIL,
  WA_BAD_NEW_NAME,      // not a plain name
  WA_TARGET_EXISTS,
  WA_HOLDS_WALLET,      // the wallet's folder holds another known wallet (detail: that wallet)
  WA_BUSY,              // the wallet lock or the life-cycle lock is held by another operation
  WA_CROSS_DEVICE,
  WA_RENAME_FAILED,     // a write failed; the wallet stays under its old name
  WA_NOT_EMPTY,         // Bank or Fracked hold coin files
  WA_IN_PROGRESS,       // coins or journals in progress, files waiting for deposit (detail: the folders)
  WA_DELETE_FAILED,     // a write failed; the wallet stays as it was
};

struct WalletAdminResult {
  WalletAdminOutcome outcome = WA_OK;
  std::string wallet_path;  // the wallet concerned (the new path after a rename)
  std::string wallet_name;
  std::string detail;       // see the outcomes above
};

// Creates a wallet from a request's `wallet_path`: a plain name goes under the wallets folder, a
// full path stays where it is. Everything is checked (characters, UTF-8, "..", length, an existing
// folder, a full registry, a letter-case clash, another wallet inside or around it) before
// anything is written. Test crash points, in order: "wallet_create_after_intent",
// "wallet_create_mid_folders", "wallet_create_after_folders", "wallet_create_after_files",
// "wallet_create_after_rename", "wallet_create_after_registry".
WalletAdminResult wallet_admin_create(const std::string& wallet_path_param);
// Renames the folder of the registered wallet `wallet` (normalised) to `new_name` beside it, then
// updates and saves the registry; tries the wallet lock only (WA_BUSY). A wallet folder that is a
// symbolic link is renamed as a link (it keeps pointing at the same target). Test crash points:
// "wallet_rename_after_intent", "wallet_rename_after_rename", "wallet_rename_after_registry".
WalletAdminResult wallet_admin_rename(const std::string& wallet, const std::string& new_name);
// Deletes a registered wallet that holds no coins (Bank, Fracked, Limbo, Suspect, Pending, Grade,
// Held), no journal (a `*.journal` in Suspect, any file in Recovery), no file waiting in Import,
// and no other wallet; tries the wallet lock only (WA_BUSY). No symbolic link is ever followed
// while removing: a wallet folder that is a link is removed as a link and its target left as it
// is; a link inside the wallet is removed, never what it points to. Test
// crash points: "wallet_delete_after_intent", "wallet_delete_after_rename",
// "wallet_delete_after_registry", "wallet_delete_mid_remove".
WalletAdminResult wallet_admin_delete(const std::string& wallet);

// Start-up, after the registry is loaded: finishes or rolls back the operation that
// `wallet_intent.txt` in `data_root` names, saves the registry when it changed it and removes the
// intent. Never fatal: a step that fails is logged and the intent kept for the next start.
void wallet_admin_recover(const std::string& data_root);
