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

constexpr int8_t kIdentityDenomination = 5;  // 100,000 Zorbit

void key_from_coin(const Coin& c, const std::string& wallet, const std::string& file, KeyCoin* out) {
  out->clear();
  out->denomination = c.denomination;
  out->serial_number = c.serial_number;
  std::memcpy(out->an, c.an, sizeof out->an);
  out->present = true;
  out->wallet = wallet;
  out->file_name = file;
  out->passes = key_coin_passes(c.pown_status);
}

bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ResultCode drd_owner_coin_by_serial(const std::string& wallet, uint32_t serial, KeyCoin* out) {
  if (!out) return RC_INVALID_PARAM;
  ResultCode rc = coin_by_serial(wallet, serial, out);
  return rc == RC_OK ? RC_OK : RC_NOT_FOUND;
}

ResultCode drd_mailbox_identity_coin(KeyCoin* out) {
  if (!out) return RC_INVALID_PARAM;
  Coin c;
  if (identity_load_coin(&c) != RC_OK || c.serial_number == 0) return RC_NOT_FOUND;
  key_from_coin(c, "", "", out);
  return RC_OK;
}

ResultCode drd_server_identity_coin(KeyCoin* out) {
  if (!out) return RC_INVALID_PARAM;
  const std::string wallets = wallets_dir();
  const std::string mail = wallets.empty() ? std::string() : identity_mail_wallet_path(wallets);
  if (!mail.empty()) {
    for (int folder : {WF_BANK, WF_FRACKED}) {
      std::string dir;
      std::vector<std::string> names;
      if (wallet_folder_path(mail, folder, &dir) != RC_OK || list_coin_files(dir, &names) != RC_OK) continue;
      std::string best_file;
      uint32_t best = 0;
      for (const std::string& name : names) {
        CoinFileHeader h;
        uint32_t sn = 0;
        int8_t den = 0;
        if (coin_file_read_header(dir + "/" + name, &h, &sn, &den) != RC_OK || !h.single_coin) continue;
        if (den != kIdentityDenomination || sn == 0) continue;
        if (best == 0 || sn < best) {
          best = sn;
          best_file = name;
        }
      }
      if (best == 0) continue;
      Coin c;
      if (coin_file_read(dir + "/" + best_file, &c) != RC_OK) continue;
      key_from_coin(c, mail, best_file, out);
      return RC_OK;
    }
  }
  const std::string server_id = wallets.empty() ? std::string() : wallets + "/server-id";
  if (!server_id.empty() && is_folder(server_id)) {
    KeyCoinQuery q;
    q.wallet = server_id;
    q.search_other_wallets = false;
    if (encryption_key_get(q, out) == RC_OK && out->present) return RC_OK;
  }
  out->clear();
  return RC_NOT_FOUND;
}

ResultCode drd_key_coin(const std::string& wallet, KeyCoin* out) {
  if (!out) return RC_INVALID_PARAM;
  if (!wallet.empty() && key_coin_for_wallet(wallet, 0, out) == RC_OK && out->present) return RC_OK;
  if (key_coin_any_wallet(0, out) == RC_OK && out->present) return RC_OK;
  out->clear();
  return RC_NOT_FOUND;
}

ResultCode drd_key_pair(const std::string& wallet, KeyCoinPair* out) {
  if (!out) return RC_INVALID_PARAM;
  KeyCoinQuery q;
  q.wallet = wallet;
  if (key_coin_pair_get(q, out) == RC_OK && out->dual) return RC_OK;
  return RC_NOT_FOUND;
}
