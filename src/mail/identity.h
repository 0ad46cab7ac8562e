// The mailbox identity: the one coin in the wallet named "Mail" whose serial number is the mailbox
// number and whose authenticity numbers authenticate the beacon and every sender. A process-wide
// snapshot is rebuilt at start-up, at every identity endpoint and when a sender needs the coin;
// it is replaced whole under the identity lock and readers copy it under the same lock (the lock
// stands alone in the lock order: nothing else is taken while it is held). Once chosen, a coin
// stays the identity while it is in Mail's Bank or Fracked; another coin landing in Mail never
// takes its place. Any thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "coins/coin.h"

enum IdentityReason : int {
  IDENTITY_OK = 0,
  IDENTITY_NO_COIN = 1,
  IDENTITY_BAD_COIN_FILE = 2,
  IDENTITY_BAD_DENOMINATION = 3,
  IDENTITY_NO_WALLETS_PATH = 4,
};

inline constexpr int kIdentityBeacon = 11;
inline constexpr int kIdentitySecondaryBeacon = 14;

struct IdentitySnapshot {
  bool registered = false;
  int reason = IDENTITY_NO_COIN;
  uint32_t serial_number = 0;
  uint8_t denomination = 0;  // code 0..4
  uint8_t beacon = kIdentityBeacon;
  uint8_t secondary_beacon = kIdentitySecondaryBeacon;
  std::string address;      // at most 255 characters
  std::string first_name;   // at most 63
  std::string last_name;    // at most 63
  std::string description;  // at most 127
  std::string class_name;   // at most 31
  std::string coin_file;    // path of the identity coin file
};

// "OK", "NO_COIN_IN_MAIL_WALLET", ... ; "UNKNOWN" for any other value.
const char* identity_reason_name(int reason);
// The reason text shown to users ("Identity is not available." for OK and unknown values).
const char* identity_reason_text(int reason);

// The Mail wallet: the first registered wallet named "Mail", else `<wallets>/Mail` (the wallets
// folder itself when it already ends in a component "Mail"). Empty for an empty wallets folder.
std::string identity_mail_wallet_path(const std::string& wallets);
// Whether the Mail wallet's Bank, or else its Fracked, folder holds any coin file.
bool identity_has_coin(const std::string& wallets);

// Rebuilds the snapshot from the Mail wallet under `wallets` and returns a copy. The coin is the
// current identity's (the snapshot's, else the cached `identity_sn`) while it stays in Bank or
// Fracked; otherwise the highest denomination 0..4, Bank before Fracked, then the lower serial.
// A change of identity is logged as a warning. Never fails: the reason tells what went wrong.
IdentitySnapshot identity_load(const std::string& wallets);
// identity_load of the service's wallets folder.
IdentitySnapshot identity_reload();
// A copy of the snapshot as last loaded.
IdentitySnapshot identity_snapshot();
// Seeds the identity the next load keeps, from the identity cache of the configuration (start-up,
// once the configuration is read).
void identity_apply_settings();
// Forgets the snapshot (tests).
void identity_reset();

// The identity coin: the snapshot's serial from the Mail wallet (Bank, then Fracked); when that
// fails or finds another coin, the identity is reloaded once and the read tried again.
// RC_OK; RC_NOT_FOUND when there is no identity coin.
ResultCode identity_load_coin(Coin* out);

// Reloads, then stores the identity in the configuration's identity keys when any differs and
// rewrites the file. RC_OK or the writer's failure; `out` (optional) receives the snapshot.
ResultCode identity_persist(IdentitySnapshot* out = nullptr);
