/*
 * Chooses the coin, or pair of coins, whose authenticity numbers key an encrypted request, and
 * turns a chosen key into per-server key material. encryption_key_get searches the key wallet
 * first (Bank, then Fracked when allowed) with random tie-breaking; only when that yields nothing
 * does it search the query's own wallet and then the other registered wallets, every Bank before
 * any Fracked. A Search record carries the best pass count across folders and wallets, and each
 * better candidate overwrites the caller's KeyCoin in place. The wrappers build queries from
 * serial exclusions, and the pair selector runs the selection twice, excluding the first pick the
 * second time.
 */
#include "services/key_coins.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "runtime/log.h"

KeyCoin::~KeyCoin() { OPENSSL_cleanse(an, sizeof an); }

// Wipes the numbers and resets every field, so a KeyCoin reused across searches never keeps a
// stale wallet, file or pass count.
void KeyCoin::clear() {
  OPENSSL_cleanse(an, sizeof an);
  denomination = 0;
  serial_number = 0;
  present = false;
  wallet.clear();
  file_name.clear();
  passes = 0;
}

// The pass count is the authentic tally pown_counts derives from the 25 status codes.
int key_coin_passes(const uint8_t codes[kServerCount]) { return pown_counts(codes).authentic; }

namespace {

using CoinId = std::pair<int8_t, uint32_t>;

// The best candidate so far, carried from folder to folder and wallet to wallet.
struct Search {
  // Pass count of the current choice; -1 so that any first qualifying coin, even one with 0
  // passes, beats it.
  int best = -1;
  // Candidates seen at the best pass count, counting the chosen one; it is the denominator of the
  // random draw below.
  int ties = 0;
  bool chosen = false;
  // The caller's KeyCoin, overwritten each time a candidate is taken.
  KeyCoin* out = nullptr;
};

// Case-insensitive, so a wallet named "Encryption_Keys" is also the key wallet.
bool is_key_wallet_name(const std::string& name) { return strcasecmp(name.c_str(), kKeyWalletName) == 0; }

bool excluded(const KeyCoinQuery& q, const Coin& c) {
  // Serial 0 is never matched against excluded_serials, but excluded_pairs can still exclude a
  // (denomination, 0) pair.
  if (c.serial_number != 0 &&
      std::find(q.excluded_serials.begin(), q.excluded_serials.end(), c.serial_number) != q.excluded_serials.end())
    return true;
  const CoinId id{c.denomination, c.serial_number};
  return std::find(q.excluded_pairs.begin(), q.excluded_pairs.end(), id) != q.excluded_pairs.end();
}

// The (denomination, serial) of every single-coin file in the wallet's Changed folder: retired
// coins whose numbers are stale.
std::set<CoinId> changed_coins(const std::string& wallet) {
  std::set<CoinId> out;
  std::string folder;
  std::vector<std::string> names;
  // A Changed folder that cannot be located or listed yields an empty set, so no candidate is
  // skipped for it.
  if (wallet_folder_path(wallet, WF_CHANGED, &folder) != RC_OK || list_coin_files(folder, &names) != RC_OK)
    return out;
  for (const std::string& n : names) {
    CoinFileHeader h;
    uint32_t sn = 0;
    int8_t dn = 0;
    if (coin_file_read_header(folder + "/" + n, &h, &sn, &dn) == RC_OK && h.single_coin) out.insert({dn, sn});
  }
  return out;
}

// Searches one folder of one wallet. True when the search may stop (a 25-pass coin without random
// ties).
bool search_folder(const std::string& wallet, int index, const KeyCoinQuery& q, Search* s) {
  std::string folder;
  std::vector<std::string> names;
  // A folder that cannot be located or listed contributes nothing and never stops the search.
  if (wallet_folder_path(wallet, index, &folder) != RC_OK || list_coin_files(folder, &names) != RC_OK) return false;
  std::optional<std::set<CoinId>> changed;  // listed at the first candidate that needs it, once per folder
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    CoinFileHeader h;
    // The header is read first so multi-coin files are skipped before the full read.
    if (coin_file_read_header(path, &h, nullptr, nullptr) != RC_OK || !h.single_coin) continue;
    Coin c;
    if (coin_file_read(path, &c) != RC_OK) continue;
    if (excluded(q, c)) continue;
    // Serial 0 coins skip the Changed check, and the Changed folder is never listed when no
    // candidate needs it.
    if (c.serial_number != 0) {
      if (!changed) changed = changed_coins(wallet);
      if (changed->count({c.denomination, c.serial_number})) {
        log_warn(CAT_CMD,
                 "encryption_key: skipping DN%d.%u in %s — same (SN,denom) also present in Changed "
                 "(retired-but-not-deleted); selector would have produced a stale key and an 0x22 cascade",
                 c.denomination, c.serial_number, wallet.c_str());
        continue;
      }
    }
    const int passes = key_coin_passes(c.pown_status);
    // require_full keeps only coins authentic on all 25 servers; min_passes is a floor under that.
    if (q.require_full && passes != kServerCount) continue;
    if (passes < q.min_passes) continue;
    bool take = false;
    // Example with randomize_ties: passes 23, 25, 25. The 23 is taken (ties 1); the first 25 beats
    // it, resetting ties to 1; the second 25 makes ties 2 and is taken with probability 1/2.
    // Without randomize_ties, the first of equal candidates is kept.
    if (!s->chosen || passes > s->best) {
      if (passes > s->best) s->ties = 0;
      ++s->ties;
      take = true;
    } else if (passes == s->best && q.randomize_ties) {
      ++s->ties;
      uint32_t r = 0;
      // Each of n equal candidates ends up chosen with probability 1/n.
      take = random_fill(&r, sizeof r) == RC_OK && r % static_cast<uint32_t>(s->ties) == 0;
    }
    if (!take) continue;
    KeyCoin* k = s->out;
    // The previous choice's numbers are wiped before the new coin's are copied in.
    k->clear();
    k->denomination = c.denomination;
    k->serial_number = c.serial_number;
    std::memcpy(k->an, c.an, sizeof k->an);
    k->present = true;
    k->wallet = wallet;
    k->file_name = name;
    k->passes = passes;
    s->best = passes;
    s->chosen = true;
    // Only without randomize_ties does a full coin end the search; with it the whole folder is
    // scanned to keep the draw fair.
    if (passes == kServerCount && !q.randomize_ties) return true;
  }
  return false;
}

void search_wallets(const std::vector<std::string>& wallets, int index, const KeyCoinQuery& q, Search* s) {
  for (const std::string& w : wallets) {
    bool stop = search_folder(w, index, q, s);
    // Stops at the first wallet that yields a 25-pass coin without random ties; otherwise every
    // wallet is searched and the best so far is kept.
    if (stop || (s->chosen && s->best == kServerCount && !q.randomize_ties)) return;
  }
}

}  // namespace

ResultCode encryption_key_get(const KeyCoinQuery& query, KeyCoin* key) {
  // The key is cleared first, so every failure leaves it empty.
  if (!key) return RC_INVALID_PARAM;
  key->clear();
  // A snapshot of the registry; key_wallet points into this local vector and is valid only for
  // this call.
  const std::vector<WalletEntry> registry = wallet_registry().entries();
  const WalletEntry* key_wallet = nullptr;
  for (const WalletEntry& e : registry) {
    if (is_key_wallet_name(e.name)) {
      key_wallet = &e;
      break;
    }
  }
  if (key_wallet) {
    // Randomizing is forced here to spread use over the key wallet's equally good coins; the
    // query's exclusions and pass limits still apply.
    KeyCoinQuery q = query;
    q.randomize_ties = true;
    Search s;
    s.out = key;
    search_folder(key_wallet->path, WF_BANK, q, &s);
    if (!s.chosen && q.allow_fracked) search_folder(key_wallet->path, WF_FRACKED, q, &s);
    if (s.chosen) {
      log_info(CAT_CMD, "ENC-KEYS: key selected from encryption_keys wallet den=%d sn=%u", key->denomination,
               key->serial_number);
      return RC_OK;
    }
    key->clear();
  }
  log_info(CAT_CMD, "ENC-KEYS: encryption_keys wallet absent/empty, using legacy selection");

  // Normalized so it compares equal to the registry paths skipped below.
  const std::string own = query.wallet.empty() ? std::string() : wallet_normalize_path(query.wallet);
  std::vector<std::string> wallets;
  // The own wallet is skipped when it is the key wallet, which was already searched.
  if (!own.empty() && !is_key_wallet_name(wallet_display_name(own))) wallets.push_back(own);
  if (query.search_other_wallets) {
    for (const WalletEntry& e : registry) {
      if (key_wallet && e.path == key_wallet->path) continue;
      if (!own.empty() && e.path == own) continue;
      wallets.push_back(e.path);
    }
  }
  // Reached when no own wallet was given and search_other_wallets is false, or the registry holds
  // only the key wallet.
  if (wallets.empty()) {
    log_warn(CAT_CMD,
             "encryption_key_get: no wallets to search (wallet_path empty, search_other_wallets=%s, registry_count=%d)",
             query.search_other_wallets ? "true" : "false", static_cast<int>(registry.size()));
    return RC_NOT_FOUND;
  }
  Search s;
  s.out = key;
  // Uses the query's own randomize_ties (false by default), so the first 25-pass coin found wins.
  search_wallets(wallets, WF_BANK, query, &s);
  // Fracked is tried only after every wallet's Bank came up empty.
  if (!s.chosen && query.allow_fracked) search_wallets(wallets, WF_FRACKED, query, &s);
  if (s.chosen) {
    log_info(CAT_CMD, "encryption_key_get: selected DN%d.%u (%d/25) from %s", key->denomination, key->serial_number,
             key->passes, key->wallet.c_str());
    return RC_OK;
  }
  key->clear();
  log_warn(CAT_CMD, "encryption_key_get: no candidate (wallets=%zu, exclude=%zu, min_passes=%d, allow_fracked=%s)",
           wallets.size(), query.excluded_serials.size(), query.min_passes, query.allow_fracked ? "true" : "false");
  return RC_NOT_FOUND;
}

ResultCode key_coin_excluding(const std::string& wallet, uint32_t excluded_serial, const uint32_t* serials,
                              size_t count, KeyCoin* key) {
  if (wallet.empty() || !key) return RC_INVALID_PARAM;
  KeyCoinQuery q;
  q.wallet = wallet;
  if (excluded_serial != 0) q.excluded_serials.push_back(excluded_serial);
  // Zeros and repeats of excluded_serial are dropped; a null `serials` ignores `count`. Example:
  // excluded 7, serials {0, 7, 9} gives exclusions {7, 9}.
  for (size_t i = 0; serials && i < count; ++i)
    if (serials[i] != 0 && serials[i] != excluded_serial) q.excluded_serials.push_back(serials[i]);
  ResultCode rc = encryption_key_get(q, key);
  if (rc != RC_OK) log_warn(CAT_CMD, "No suitable encryption key coin found in wallet");
  return rc;
}

ResultCode key_coin_for_wallet(const std::string& wallet, uint32_t excluded_serial, KeyCoin* key) {
  return key_coin_excluding(wallet, excluded_serial, nullptr, 0, key);
}

ResultCode key_coin_any_wallet(uint32_t excluded_serial, KeyCoin* key) {
  if (!key) return RC_INVALID_PARAM;
  const size_t n = wallet_registry().count();
  log_info(CAT_CMD, "Encryption key search: %d wallets registered", static_cast<int>(n));
  // With an empty registry nothing is searched, not even the key wallet, since the selection finds
  // wallets only through the registry.
  if (n == 0) {
    log_info(CAT_CMD, "No wallets registered - will use Type 2 encryption");
    key->clear();
    return RC_NOT_FOUND;
  }
  KeyCoinQuery q;
  if (excluded_serial != 0) q.excluded_serials.push_back(excluded_serial);
  ResultCode rc = encryption_key_get(q, key);
  if (rc != RC_OK) log_warn(CAT_CMD, "No encryption key coin found in any wallet");
  return rc;
}

ResultCode key_coin_pair_get(const KeyCoinQuery& query, KeyCoinPair* pair) {
  if (!pair) return RC_INVALID_PARAM;
  pair->a.clear();
  pair->b.clear();
  pair->duplicate = false;
  pair->dual = false;
  ResultCode rc = encryption_key_get(query, &pair->a);
  if (rc != RC_OK) return rc;
  KeyCoinQuery qb = query;
  // The first coin is excluded by its (denomination, serial) pair, so a coin with the same serial
  // and another denomination stays eligible.
  qb.excluded_pairs.push_back({pair->a.denomination, pair->a.serial_number});
  rc = encryption_key_get(qb, &pair->b);
  if (rc != RC_OK) {
    // Only RC_NOT_FOUND may fall back to a duplicate; any other failure is returned as is.
    if (rc != RC_NOT_FOUND || !query.allow_duplicate) return rc;
    pair->b = pair->a;
    pair->duplicate = true;
    log_warn(CAT_CMD,
             "Type 8 duplicate-key compatibility mode: DN%d.%u used for both key components (effective key "
             "entropy is not 256 bits)",
             pair->a.denomination, pair->a.serial_number);
  }
  // dual is also true in duplicate mode, so only `duplicate` tells the two apart.
  pair->dual = pair->a.present && pair->b.present;
  return pair->dual ? RC_OK : RC_NOT_FOUND;
}

ResultCode coin_by_serial(const std::string& wallet, uint32_t serial, KeyCoin* key) {
  if (wallet.empty() || serial == 0 || !key) return RC_INVALID_PARAM;
  key->clear();
  // Matches by serial alone, whatever the denomination, and returns the first hit; exclusions and
  // the Changed check do not apply here.
  for (int index : {WF_BANK, WF_FRACKED}) {
    std::string folder;
    std::vector<std::string> names;
    if (wallet_folder_path(wallet, index, &folder) != RC_OK || list_coin_files(folder, &names) != RC_OK) continue;
    for (const std::string& name : names) {
      const std::string path = folder + "/" + name;
      CoinFileHeader h;
      uint32_t sn = 0;
      if (coin_file_read_header(path, &h, &sn, nullptr) != RC_OK || !h.single_coin || sn != serial) continue;
      Coin c;
      if (coin_file_read(path, &c) != RC_OK) continue;
      key->denomination = c.denomination;
      key->serial_number = c.serial_number;
      std::memcpy(key->an, c.an, sizeof key->an);
      key->present = true;
      key->wallet = wallet;
      key->file_name = name;
      key->passes = key_coin_passes(c.pown_status);
      log_info(CAT_CMD, "Found coin by SN: DN%d.%u in %s", c.denomination, c.serial_number, wallet_folder_name(index));
      return RC_OK;
    }
  }
  log_warn(CAT_CMD, "Coin SN %u not found in wallet %s", serial, wallet.c_str());
  return RC_NOT_FOUND;
}

ResultCode type2_key_from_locker(const uint8_t locker_key[16], KeyMaterial* material) {
  if (!locker_key || !material) return RC_INVALID_PARAM;
  *material = KeyMaterial{};
  // Example: bytes 3, 0x00, 0x01, 0x02, 0x03 at the start give denomination 3 and serial
  // 0x00010203 = 66051; all 16 bytes, those five included, form the secret.
  material->type = 2;
  material->key_a_denomination = static_cast<int8_t>(locker_key[0]);
  material->key_a_serial = (uint32_t(locker_key[1]) << 24) | (uint32_t(locker_key[2]) << 16) |
                           (uint32_t(locker_key[3]) << 8) | uint32_t(locker_key[4]);
  material->key_a_secret.assign(locker_key, 16);
  return RC_OK;
}

bool encryption_key_usable(const EncryptionKey& key) {
  // Any other type, 2 included, is not usable here, so encryption_key_material refuses it.
  if (key.type == 1) return key.coin.present;
  if (key.type == 8) return key.pair.dual && key.pair.a.present && key.pair.b.present;
  return false;
}

ResultCode encryption_key_material(const EncryptionKey& key, int server_id, KeyMaterial* out) {
  if (!out || server_id < 0 || server_id >= kServerCount || !encryption_key_usable(key)) return RC_INVALID_PARAM;
  *out = KeyMaterial{};
  // Coin A comes from the pair for type 8 and is the single coin for type 1; only type 8 adds B.
  const KeyCoin& a = key.type == 8 ? key.pair.a : key.coin;
  out->type = key.type;
  out->key_a_denomination = a.denomination;
  out->key_a_serial = a.serial_number;
  // Each server gets its own row of the coin's authenticity numbers.
  out->key_a_secret.assign(a.an[server_id], kAnSize);
  if (key.type == 8) {
    out->key_b_denomination = key.pair.b.denomination;
    out->key_b_serial = key.pair.b.serial_number;
    out->key_b_secret.assign(key.pair.b.an[server_id], kAnSize);
    out->dual = true;
  }
  return RC_OK;
}

KeyProvider encryption_key_provider(const EncryptionKey& key) {
  // Shared by the run's threads: a copy that only ever is read.
  auto copy = std::make_shared<const EncryptionKey>(key);
  return [copy](int server_id, KeyMaterial* out) { return encryption_key_material(*copy, server_id, out); };
}

EncryptionKey encryption_key_of(const KeyCoin& coin) {
  EncryptionKey k;
  k.type = 1;
  k.coin = coin;
  return k;
}

uint32_t encryption_key_serial(const EncryptionKey& key) {
  // Log lines name a type 8 key by coin A.
  return key.type == 8 ? key.pair.a.serial_number : key.coin.serial_number;
}

int8_t encryption_key_denomination(const EncryptionKey& key) {
  return key.type == 8 ? key.pair.a.denomination : key.coin.denomination;
}
