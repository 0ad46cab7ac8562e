/*
 * Finds the coins that authenticate directory requests and turns each into a KeyCoin with
 * key_from_coin. Owner and key coins come from the key-coin service, and the mailbox identity
 * comes from the identity store. The server identity comes from a header scan, done by
 * lowest_coin, of the Mail wallet and then of a `server-id` wallet folder. Every lookup reports a
 * miss as RC_NOT_FOUND.
 */
#include "directory/drd_coins.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "mail/identity.h"
#include "runtime/startup.h"

namespace {

constexpr int kIdentityDenomination = 5;  // 100,000 Zorbit
constexpr int kAnyDenomination = 1000;

void key_from_coin(const Coin& c, const std::string& wallet, const std::string& file, KeyCoin* out) {
  // Clearing first keeps fields not set below from surviving a previous use of out.
  out->clear();
  out->denomination = c.denomination;
  out->serial_number = c.serial_number;
  std::memcpy(out->an, c.an, sizeof out->an);
  out->present = true;
  out->wallet = wallet;
  out->file_name = file;
  // The pass state comes from the coin's pown status, not from the wallet folder it was found in.
  out->passes = key_coin_passes(c.pown_status);
}

bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The single coin of `denomination` (any with kAnyDenomination) with the lowest serial number in
// the wallet's Bank, else its Fracked folder.
ResultCode lowest_coin(const std::string& wallet, int denomination, KeyCoin* out) {
  // Bank is searched fully before Fracked, and a usable Bank coin returns without Fracked being
  // looked at.
  for (int folder : {WF_BANK, WF_FRACKED}) {
    std::string dir;
    std::vector<std::string> names;
    if (wallet_folder_path(wallet, folder, &dir) != RC_OK || list_coin_files(dir, &names) != RC_OK) continue;
    std::string best_file;
    uint32_t best = 0;
    for (const std::string& name : names) {
      CoinFileHeader h;
      uint32_t sn = 0;
      int8_t den = 0;
      // Only single-coin files with a nonzero serial qualify; serial 0 also serves as best's
      // "nothing found yet" marker.
      if (coin_file_read_header(dir + "/" + name, &h, &sn, &den) != RC_OK || !h.single_coin || sn == 0) continue;
      if (denomination != kAnyDenomination && den != denomination) continue;
      if (best == 0 || sn < best) {
        best = sn;
        best_file = name;
      }
    }
    Coin c;
    // If the lowest-numbered file cannot be read whole, the search moves on to the next folder
    // rather than to the next-lowest file.
    if (best == 0 || coin_file_read(dir + "/" + best_file, &c) != RC_OK) continue;
    key_from_coin(c, wallet, best_file, out);
    return RC_OK;
  }
  return RC_NOT_FOUND;
}

}  // namespace

ResultCode drd_owner_coin_by_serial(const std::string& wallet, uint32_t serial, KeyCoin* out) {
  if (!out) return RC_INVALID_PARAM;
  ResultCode rc = coin_by_serial(wallet, serial, out);
  // Every failure of coin_by_serial, whatever its code, is reported as RC_NOT_FOUND.
  return rc == RC_OK ? RC_OK : RC_NOT_FOUND;
}

ResultCode drd_mailbox_identity_coin(KeyCoin* out) {
  if (!out) return RC_INVALID_PARAM;
  Coin c;
  if (identity_load_coin(&c) != RC_OK || c.serial_number == 0) return RC_NOT_FOUND;
  // The identity coin belongs to no wallet file, so both the wallet and file name are empty.
  key_from_coin(c, "", "", out);
  return RC_OK;
}

ResultCode drd_server_identity_coin(KeyCoin* out) {
  if (!out) return RC_INVALID_PARAM;
  const std::string wallets = wallets_dir();
  if (wallets.empty()) return RC_NOT_FOUND;
  const std::string mail = identity_mail_wallet_path(wallets);
  // The Mail wallet's denomination-5 coin wins. The server-id wallet, with any denomination, is
  // tried only when that path is a directory.
  if (!mail.empty() && lowest_coin(mail, kIdentityDenomination, out) == RC_OK) return RC_OK;
  const std::string server_id = wallets + "/server-id";
  if (is_folder(server_id) && lowest_coin(server_id, kAnyDenomination, out) == RC_OK) return RC_OK;
  out->clear();
  return RC_NOT_FOUND;
}

ResultCode drd_key_coin(const std::string& wallet, KeyCoin* out) {
  if (!out) return RC_INVALID_PARAM;
  // A hit counts only when it is marked present; otherwise the search widens to any wallet.
  if (!wallet.empty() && key_coin_for_wallet(wallet, 0, out) == RC_OK && out->present) return RC_OK;
  if (key_coin_any_wallet(0, out) == RC_OK && out->present) return RC_OK;
  out->clear();
  return RC_NOT_FOUND;
}

ResultCode drd_key_pair(const std::string& wallet, KeyCoinPair* out) {
  if (!out) return RC_INVALID_PARAM;
  KeyCoinQuery q;
  q.wallet = wallet;
  // A pair counts only when it is marked dual; a single key coin is reported as RC_NOT_FOUND.
  if (key_coin_pair_get(q, out) == RC_OK && out->dual) return RC_OK;
  return RC_NOT_FOUND;
}
