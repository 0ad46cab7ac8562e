/*
 * Chooses the mailbox identity coin from the Mail wallet and keeps a process-wide snapshot of it.
 * identity_load lists Bank and then Fracked and reads each coin header. It keeps the sticky serial
 * if that coin is still present, else picks the best candidate. It fills the address and names
 * from the contact lookup or from serial and denomination, then swaps the result into g_snapshot
 * under g_mu. identity_apply_settings seeds the sticky serial before the first load;
 * identity_load_coin and identity_persist build on the stored copy or a reload.
 */
#include "mail/identity.h"

#include <optional>
#include <vector>

#include "base/mutex.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "coins/wallet_scan.h"
#include "mail/address.h"
#include "mail/identity_contact.h"
#include "mail/pelko_db.h"
#include "runtime/identity_cache.h"
#include "runtime/log.h"
#include "runtime/startup.h"

namespace {

// Guards g_snapshot, g_loaded and g_sticky_sn. Stands alone in the lock order: file work happens
// outside it and only the finished snapshot is swapped in.
Mutex g_mu;
IdentitySnapshot g_snapshot GUARDED_BY(g_mu);
// Set only by a registered load or by identity_apply_settings; an unregistered load leaves it
// alone, so a coin that briefly cannot be read is still preferred once it reads again.
uint32_t g_sticky_sn GUARDED_BY(g_mu) = 0;  // the identity a load keeps while its coin stays in Bank or Fracked

// One readable coin file seen during a load; folder_rank lets better() put Bank before Fracked.
struct Candidate {
  std::string path;
  std::string folder;  // "Bank" or "Fracked"
  int folder_rank = 0;  // 0 Bank, 1 Fracked
  uint32_t serial = 0;
  int denomination = 0;
};

// Compares the last component exactly after normalization: "/srv/w/Mail" matches, "/srv/w/MailBox"
// does not, and a path with no '/' is compared whole.
bool ends_with_mail_component(const std::string& path) {
  const std::string norm = wallet_normalize_path(path);
  const size_t slash = norm.find_last_of('/');
  return norm.substr(slash == std::string::npos ? 0 : slash + 1) == "Mail";
}

// Strict ordering used when no sticky serial is found: higher denomination first, then Bank over
// Fracked, then lower serial. Example: denomination 3 in Fracked beats 2 in Bank; two
// denomination-2 Bank coins SN 7 and SN 5 yield SN 5. A full tie returns false, so the one listed
// first stays.
bool better(const Candidate& a, const Candidate& b) {
  if (a.denomination != b.denomination) return a.denomination > b.denomination;
  if (a.folder_rank != b.folder_rank) return a.folder_rank < b.folder_rank;
  return a.serial < b.serial;
}

}  // namespace

const char* identity_reason_name(int reason) {
  switch (reason) {
    case IDENTITY_OK: return "OK";
    case IDENTITY_NO_COIN: return "NO_COIN_IN_MAIL_WALLET";
    case IDENTITY_BAD_COIN_FILE: return "BAD_COIN_FILE";
    case IDENTITY_BAD_DENOMINATION: return "BAD_DENOMINATION";
    case IDENTITY_NO_WALLETS_PATH: return "NO_WALLETS_PATH";
    default: return "UNKNOWN";
  }
}

const char* identity_reason_text(int reason) {
  switch (reason) {
    case IDENTITY_NO_COIN: return "No .bin file found in Mail/Bank or Mail/Fracked.";
    case IDENTITY_BAD_COIN_FILE: return "Found a coin file but failed to read it.";
    case IDENTITY_BAD_DENOMINATION: return "Coin denomination is outside the valid range (0..4).";
    case IDENTITY_NO_WALLETS_PATH: return "Server is misconfigured: no wallets path.";
    default: return "Identity is not available.";
  }
}

// A registered wallet named Mail wins over the argument, even when `wallets` is empty. Example:
// "/srv/w" gives "/srv/w/Mail", while "/srv/w/Mail" comes back normalized rather than gaining a
// second Mail.
std::string identity_mail_wallet_path(const std::string& wallets) {
  for (const WalletEntry& w : wallet_registry().entries())
    if (w.name == "Mail") return w.path;
  if (wallets.empty()) return "";
  if (ends_with_mail_component(wallets)) return wallet_normalize_path(wallets);
  return wallet_normalize_path(wallets) + "/Mail";
}

bool identity_has_coin(const std::string& wallets) {
  const std::string mail = identity_mail_wallet_path(wallets);
  if (mail.empty()) return false;
  for (int folder : {WF_BANK, WF_FRACKED}) {
    std::string dir;
    std::vector<std::string> names;
    // Only names are listed and no file is read, so an unreadable or bad-denomination file still
    // counts as a coin here.
    if (wallet_folder_path(mail, folder, &dir) == RC_OK && list_coin_files(dir, &names) == RC_OK && !names.empty())
      return true;
  }
  return false;
}

IdentitySnapshot identity_load(const std::string& wallets) {
  IdentitySnapshot s;
  uint32_t sticky = 0;
  uint32_t previous = 0;
  {
    MutexLock lock(g_mu);
    sticky = g_sticky_sn;
    // Only a registered snapshot counts as the previous identity; the cached one set by
    // identity_apply_settings has a serial but registered false.
    previous = g_snapshot.registered ? g_snapshot.serial_number : 0;
  }
  // g_sticky_sn wins and the snapshot serial is only the fallback when it is 0. Both are read in
  // one locked step, and the files are scanned after the lock is dropped.
  if (sticky == 0) sticky = previous;

  // With an empty wallets folder the registry is not consulted, so NO_WALLETS_PATH is reported
  // even when a Mail wallet is registered.
  const std::string mail = wallets.empty() ? std::string() : identity_mail_wallet_path(wallets);
  if (wallets.empty()) {
    s.reason = IDENTITY_NO_WALLETS_PATH;
    log_warn(CAT_GEN, "Identity: no wallets path");
  } else if (mail.empty()) {
    s.reason = IDENTITY_NO_COIN;
    log_warn(CAT_GEN, "Identity: no Mail wallet path");
  } else {
    // Every coin file of Bank, then Fracked, in listing order.
    std::vector<Candidate> readable;
    std::optional<Candidate> bad_denomination;
    std::string unreadable, unreadable_why;
    int files = 0;
    for (int folder : {WF_BANK, WF_FRACKED}) {
      std::string dir;
      std::vector<std::string> names;
      // A folder that cannot be resolved or listed is skipped; its files neither count toward
      // `files` nor set a reason.
      if (wallet_folder_path(mail, folder, &dir) != RC_OK || list_coin_files(dir, &names) != RC_OK) continue;
      for (const std::string& name : names) {
        ++files;
        Candidate c;
        c.path = dir + "/" + name;
        c.folder = wallet_folder_name(folder);
        c.folder_rank = folder == WF_BANK ? 0 : 1;
        int8_t dn = 0;
        const ResultCode rc = coin_file_read_header(c.path, nullptr, &c.serial, &dn);
        // Only the first unreadable or serial-0 file is remembered for the BAD_COIN_FILE report;
        // the later ones are only counted.
        if (rc != RC_OK || c.serial == 0) {
          if (unreadable.empty()) {
            unreadable = c.path;
            unreadable_why = rc != RC_OK ? short_name(rc) : "serial 0";
          }
          continue;
        }
        c.denomination = dn;
        // Out-of-range coins never become candidates; the first one is kept for the
        // BAD_DENOMINATION report.
        if (dn < 0 || dn > 4) {
          if (!bad_denomination) bad_denomination = c;
          continue;
        }
        readable.push_back(std::move(c));
      }
    }
    const Candidate* chosen = nullptr;
    // The whole list is walked, so when the sticky serial appears in several files the last one
    // listed wins, a Fracked copy over a Bank one.
    for (const Candidate& c : readable)
      if (sticky != 0 && c.serial == sticky) chosen = &c;
    if (!chosen)
      for (const Candidate& c : readable)
        if (!chosen || better(c, *chosen)) chosen = &c;

    if (chosen) {
      s.registered = true;
      s.reason = IDENTITY_OK;
      s.serial_number = chosen->serial;
      s.denomination = static_cast<uint8_t>(chosen->denomination);
      s.coin_file = chosen->path;
      log_info(CAT_GEN, "Identity: Mail wallet coin SN=%u denom=%d (%s)", s.serial_number, chosen->denomination,
               chosen->path.c_str());
      IdentityContact contact;
      const bool db_hit = identity_contact_lookup(s.serial_number, &contact);
      if (db_hit) {
        s.address = pelko_cut(contact.address, 255);
        s.first_name = pelko_cut(contact.first_name, 63);
        s.last_name = pelko_cut(contact.last_name, 63);
        s.description = pelko_cut(contact.description, 127);
        s.class_name = pelko_cut(contact.class_name, 31);
      } else {
        // Without a contact the address is built from serial and denomination; on failure it reads
        // "Error", which has no '@', so class_name ends up empty.
        if (mail_address_build(s.serial_number, s.denomination, &s.address) != RC_OK) {
          log_error(CAT_GEN, "Identity: SN=%u is not addressable (serial 0 is reserved)", s.serial_number);
          s.address = "Error";
        }
        const size_t at = s.address.find_last_of('@');
        // The class is whatever follows the last '@': an address "a@b@c" yields "c".
        s.class_name = at == std::string::npos ? std::string() : s.address.substr(at + 1);
      }
      log_info(CAT_GEN, "Identity: %s%s%s<%s> beacon=KOVRA%d (db_hit=%d)", s.first_name.c_str(),
               s.last_name.empty() ? "" : " ", s.last_name.c_str(), s.address.c_str(), s.beacon, db_hit ? 1 : 0);
      // Reached only when the sticky serial was not among the readable coins, so another coin took
      // over.
      if (sticky != 0 && sticky != s.serial_number)
        log_warn(CAT_GEN, "Identity: identity coin SN=%u is no longer in Mail's Bank or Fracked; SN=%u is the identity now",
                 sticky, s.serial_number);
    } else if (files == 0) {
      s.reason = IDENTITY_NO_COIN;
      log_warn(CAT_GEN, "Identity: no .bin in %s\\Bank or %s\\Fracked", mail.c_str(), mail.c_str());
    } else if (bad_denomination) {
      s.reason = IDENTITY_BAD_DENOMINATION;
      s.serial_number = bad_denomination->serial;
      s.coin_file = bad_denomination->path;
      log_warn(CAT_GEN, "Identity: coin %s has bad denomination %d (need 0..4)", bad_denomination->path.c_str(),
               bad_denomination->denomination);
    } else {
      s.reason = IDENTITY_BAD_COIN_FILE;
      s.coin_file = unreadable;
      log_warn(CAT_GEN, "Identity: failed to read coin file %s (%s)", unreadable.c_str(), unreadable_why.c_str());
    }
  }

  // The snapshot is replaced even on failure so readers see the reason, but the sticky serial
  // changes only on a registered load.
  MutexLock lock(g_mu);
  g_snapshot = s;
  if (s.registered) g_sticky_sn = s.serial_number;
  return s;
}

IdentitySnapshot identity_reload() { return identity_load(wallets_dir()); }

IdentitySnapshot identity_snapshot() {
  MutexLock lock(g_mu);
  return g_snapshot;
}

// A cached serial of 0 clears the sticky serial. The snapshot gets the cached fields with
// registered false, so the next load takes its kept serial from g_sticky_sn, not from the
// snapshot.
void identity_apply_settings() {
  const IdentityCache cache = identity_cache_get();
  MutexLock lock(g_mu);
  g_sticky_sn = cache.serial_number;
  // Until the first load the snapshot shows the cached identity, unregistered.
  g_snapshot = IdentitySnapshot{};
  g_snapshot.serial_number = cache.serial_number;
  g_snapshot.address = cache.email;
  g_snapshot.first_name = cache.first_name;
  g_snapshot.last_name = cache.last_name;
  g_snapshot.description = cache.description;
  g_snapshot.class_name = cache.class_name;
}

void identity_reset() {
  MutexLock lock(g_mu);
  g_snapshot = IdentitySnapshot{};
  g_sticky_sn = 0;
}

ResultCode identity_load_coin(Coin* out) {
  if (!out) return RC_INVALID_PARAM;
  // Attempt 0 uses the stored snapshot without touching files. A reload and a second lookup happen
  // only if it is unregistered, has serial 0, or the lookup fails or returns another serial.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const IdentitySnapshot s = attempt == 0 ? identity_snapshot() : identity_reload();
    if (!s.registered || s.serial_number == 0) continue;
    // The Mail path is recomputed from the current wallets folder on each attempt; the snapshot's
    // coin_file is not used.
    const std::string mail = identity_mail_wallet_path(wallets_dir());
    int folder = 0;
    Coin coin;
    if (wallet_find_coin(mail, s.serial_number, static_cast<int8_t>(s.denomination), &coin, &folder) == RC_OK &&
        coin.serial_number == s.serial_number) {
      *out = coin;
      return RC_OK;
    }
  }
  return RC_NOT_FOUND;
}

ResultCode identity_persist(IdentitySnapshot* out) {
  const IdentitySnapshot s = identity_reload();
  if (out) *out = s;
  IdentityCache v;
  // An unregistered load passes a default-constructed value with registered false;
  // identity_cache_update decides what that does to the stored keys.
  if (s.registered) {
    v.email = s.address;
    v.first_name = s.first_name;
    v.last_name = s.last_name;
    v.description = s.description;
    v.class_name = s.class_name;
    v.serial_number = s.serial_number;
    v.denomination = static_cast<int8_t>(s.denomination);
    v.beacon_kovra = s.beacon;
    v.secondary_beacon_kovra = s.secondary_beacon;
  }
  bool changed = false;
  const ResultCode rc = identity_cache_update(s.registered, v, &changed);
  // Only logged: the reload has already replaced the snapshot, whatever the write returns.
  if (rc != RC_OK) log_warn(CAT_GEN, "Identity: could not store the identity in %s", "rest_core.conf");
  return rc;
}
