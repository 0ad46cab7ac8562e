// The password session of encryption at rest: the one process-wide record that holds the user's
// password and the keys derived from it, decides whether coin files may be written and in which
// format (the write gate), and confirms a derived key by asking the KOVRA about one decrypted coin,
// since a Type 10 file has no tag and a wrong password decrypts to plausible garbage.
//
// Lock order: the session lock, then the published-key lock. Only publication during a load or
// an establishment nests them; everything else takes them one after the other. Key derivation and
// the KOVRA round-trip run without either lock; the generation read before and compared after
// decides whether their result may still be used. Every function may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/secret.h"
#include "coins/coin.h"
#include "coins/coin_session.h"
#include "services/detect.h"

enum PasswordSessionState : int {
  SESSION_NO_KEY = 0,
  SESSION_CANDIDATE = 1,
  SESSION_ESTABLISHING = 2,
  SESSION_CONFIRMED = 3
};

constexpr size_t kPasswordMaxBytes = 1024;
constexpr int kSaltDomainMax = 32;

// The census of the coin files in the census folders.
struct CensusCounts {
  int valid_type10 = 0;
  int plaintext = 0;
  int legacy = 0;
  int corrupt_type10 = 0;
  int salt_domains = 0;
  bool complete = true;
};

// One salt met among the valid Type 10 files: how many files carry it and the first one met.
struct SaltDomain {
  uint8_t salt[kSessionSaltSize] = {};
  int files = 0;
  std::string first_path;
  std::string owned_path;  // the first of them in Bank or Fracked: a coin whose numbers are current
};

// What a load reached.
struct PasswordLoadOutcome {
  PasswordSessionState state = SESSION_NO_KEY;
  int pass = 0;
  int fail = 0;
  int usable = 0;
};

// Argon2id, version 1.3, 3 passes, 64 MiB, 1 lane, 32-byte output. `kdf` must be 5
// (RC_UNSUPPORTED_FORMAT); a missing argument, an empty password or one with a zero byte gives
// RC_INVALID_PARAM; too little memory RC_MEMORY; any other library failure RC_ERROR.
ResultCode password_derive_key(const uint8_t* password, size_t length, const uint8_t salt[kSessionSaltSize], int kdf,
                               uint8_t key[kSessionKeySize]);

// The census over one wallet's census folders (Bank, Fracked, Limbo, Suspect, Grade, Pending,
// Import, Imported), or every registered wallet when `wallet` is empty. Always RC_OK; a folder
// that cannot be listed or a `.bin` that cannot be opened clears `complete`. `probe_path`
// (optional) receives the first file of the largest salt group, `domains` (optional) every salt
// group (at most 32) in the order met.
ResultCode encrypted_file_census(const std::string& wallet, CensusCounts* counts, std::string* probe_path = nullptr,
                                 std::vector<SaltDomain>* domains = nullptr);

// Confirmation counts of one detect run: `status` the 25 server statuses, `codes` the coin's new
// per-server codes.
void confirmation_count(const uint8_t status[kServerCount], const uint8_t codes[kServerCount], int* pass, int* fail,
                        int* usable);

// Loads and, where the servers can be asked, confirms a password. RC_OK (see outcome),
// RC_INVALID_PARAM, RC_CORRUPT_FILE, RC_KEY_UNCONFIRMED (the KOVRA rejected it), RC_CANCELLED (the
// session changed meanwhile), RC_ERROR (incomplete scan), RC_FILE / RC_CRC (probe unreadable) and
// derivation failures.
ResultCode password_session_load(const uint8_t* password, size_t length, PasswordLoadOutcome* outcome);

// Transitions of the first encryption.
ResultCode begin_establish();
ResultCode confirm_established(const SessionAuthority& authority);
ResultCode rollback_establish(const SessionAuthority& authority);
void logout();
void after_full_decrypt();

// The key for a file's salt: the published key, a cached one or a fresh derivation. Only keys the
// KOVRA confirmed are handed out: in CANDIDATE the published key serves the confirming load alone,
// and a salt other than the epoch's must first have been confirmed on one of its files
// (RC_KEY_UNCONFIRMED otherwise). RC_OK, RC_INVALID_PARAM, RC_LOCKED, derivation failures.
ResultCode key_for_salt(const uint8_t salt[kSessionSaltSize], Secret* key);

PasswordSessionState password_session_state();
const char* password_session_key_state();
bool password_session_key_set();
// The epoch salt when one is minted.
bool password_session_epoch_salt(uint8_t salt[kSessionSaltSize]);

ResultCode session_authority_take(SessionAuthority* authority);
bool session_authority_valid(const SessionAuthority& authority);
ResultCode commit_fence_enter(const SessionAuthority& authority);
void commit_fence_leave();

// A scan of all wallets; when complete the gate becomes (valid Type 10 > 0), otherwise it is
// forced true (fail closed).
ResultCode password_session_update_from_census(CensusCounts* counts);
ResultCode password_session_refresh_encrypted_cache();
bool wallet_is_encrypted();

// The detect runs used for confirmation. Each can be installed once.
using PasswordDetectProvider =
    std::function<ResultCode(const EncryptionKey& key, const Coin& coin, DetectSummary* summary, DetectDetail* detail,
                             uint8_t status[kServerCount])>;
using PasswordDetectHashProvider = std::function<ResultCode(const Coin& coin, DetectSummary* summary,
                                                            DetectDetail* detail, uint8_t status[kServerCount])>;
void set_detect_provider(PasswordDetectProvider provider);
void set_detect_hash_provider(PasswordDetectHashProvider provider);

// The start-up census: log lines about encrypted and plaintext files, then the gate refresh.
void encrypted_file_census_at_boot();

// Installs the session as the process's CoinSession (start-up).
void password_session_install();

// The operation id after `current`: one more, wrapping from the all-ones value to 1.
uint64_t password_session_next_operation_id(uint64_t current);

// True when the key cache holds a key for `salt` (for inspection; the published key is apart).
bool password_session_key_cached(const uint8_t salt[kSessionSaltSize]);
