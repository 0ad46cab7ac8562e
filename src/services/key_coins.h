// Encryption-key coins: choosing the coin (or pair of coins) whose authenticity numbers key an
// encrypted request, from the user's wallets, and turning it into the per-server key material of
// the packet layer. Every coin command that encrypts (detect, POWN, find, and later fix, change,
// lockers, mail and directory) takes its key from here; callers working on coins pass those coins'
// serial numbers as exclusions so a key is never one of them. Selection reads wallet folders and
// the wallet registry without a lock of its own (callers that move coins meanwhile hold the wallet
// lock). All functions may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "net/executor.h"
#include "net/packet.h"

// The name a wallet must have (ignoring case) to be the dedicated key wallet.
inline constexpr char kKeyWalletName[] = "encryption_keys";

// One selected key coin. Its numbers are secret and wiped with it.
struct KeyCoin {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  uint8_t an[kServerCount][kAnSize] = {};
  bool present = false;
  std::string wallet;     // the wallet folder it came from
  std::string file_name;  // its coin file in that wallet
  int passes = 0;         // servers on which its file says it is authentic

  KeyCoin() = default;
  KeyCoin(const KeyCoin&) = default;
  KeyCoin& operator=(const KeyCoin&) = default;
  ~KeyCoin();
  void clear();
};

// Two key coins for encryption type 8.
struct KeyCoinPair {
  KeyCoin a;
  KeyCoin b;
  bool duplicate = false;  // b is a copy of a (no second coin was found)
  bool dual = false;       // both present
};

// What `encryption_key_get` looks for.
struct KeyCoinQuery {
  std::string wallet;                 // searched first when given
  bool search_other_wallets = true;   // then every other registered wallet
  std::vector<uint32_t> excluded_serials;                   // never chosen (serial 0 is never excluded)
  std::vector<std::pair<int8_t, uint32_t>> excluded_pairs;  // (denomination, serial) never chosen
  bool allow_fracked = true;          // search Fracked when no Bank coin qualifies
  int min_passes = 0;
  bool require_full = false;          // only coins authentic on all 25 servers
  bool randomize_ties = false;        // a random one among equally good candidates
  bool allow_duplicate = true;        // pairs only: use the first coin twice when there is no second
};

// The key of an encrypted coin command: one coin (type 1) or a pair (type 8).
struct EncryptionKey {
  uint32_t type = 1;  // 1 or 8
  KeyCoin coin;       // type 1
  KeyCoinPair pair;   // type 8
};

// The selection: the `encryption_keys` wallet first (random among its best), else the query's
// wallet and the other registered wallets, Bank before Fracked. RC_OK; RC_INVALID_PARAM without
// `key`; RC_NOT_FOUND (11) when no coin qualifies.
ResultCode encryption_key_get(const KeyCoinQuery& query, KeyCoin* key);
// `wallet` first, then the others, Fracked allowed, `excluded_serial` (when not 0) excluded.
// RC_INVALID_PARAM without a wallet; RC_NOT_FOUND.
ResultCode key_coin_for_wallet(const std::string& wallet, uint32_t excluded_serial, KeyCoin* key);
// Any registered wallet. RC_NOT_FOUND (key zeroed) with no registered wallet, which callers that
// can turn into encryption type 2.
ResultCode key_coin_any_wallet(uint32_t excluded_serial, KeyCoin* key);
// key_coin_for_wallet that also excludes every non-zero serial of `serials`, so the key is none of
// the coins being worked on.
ResultCode key_coin_excluding(const std::string& wallet, uint32_t excluded_serial, const uint32_t* serials,
                              size_t count, KeyCoin* key);
// Two distinct key coins; with `allow_duplicate` a lone coin is used twice (with a warning).
// RC_OK when the pair is dual, else the selection's failure or RC_NOT_FOUND.
ResultCode key_coin_pair_get(const KeyCoinQuery& query, KeyCoinPair* pair);
// The single-coin file of `serial` in the wallet's Bank, else Fracked. RC_OK, RC_NOT_FOUND,
// RC_INVALID_PARAM for no wallet or serial 0.
ResultCode coin_by_serial(const std::string& wallet, uint32_t serial, KeyCoin* key);
// The type 2 key material of a 16-byte locker key: the key itself, byte 0 as denomination and
// bytes 1-4 (big-endian) as serial number. RC_INVALID_PARAM for missing arguments.
ResultCode type2_key_from_locker(const uint8_t locker_key[16], KeyMaterial* material);

// The servers on which a coin's status codes say it is authentic.
int key_coin_passes(const uint8_t codes[kServerCount]);
// True when the key can key a request: type 1 with a present coin, type 8 with a dual pair.
bool encryption_key_usable(const EncryptionKey& key);
// The key material of server `server_id` (type 1 or 8). RC_INVALID_PARAM when not usable.
ResultCode encryption_key_material(const EncryptionKey& key, int server_id, KeyMaterial* out);
// A provider for the executor that hands out encryption_key_material; it keeps its own copy.
KeyProvider encryption_key_provider(const EncryptionKey& key);
// A type 1 key of one coin.
EncryptionKey encryption_key_of(const KeyCoin& coin);
// The serial number that names the key in log lines (coin A for type 8).
uint32_t encryption_key_serial(const EncryptionKey& key);
int8_t encryption_key_denomination(const EncryptionKey& key);
