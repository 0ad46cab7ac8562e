/*
 * Holds the process-wide password session: a state machine of NO_KEY, CANDIDATE, ESTABLISHING and
 * CONFIRMED under one mutex, a published key under a second lock, a small per-salt key cache and
 * the write gate flag. A load scans the census folders to pick a probe file, derives a key with
 * Argon2id from its salt, publishes it as a candidate, then has the detect providers judge the
 * decrypted coin to confirm or reject it. Every state change bumps the generation, and writers
 * hold a SessionAuthority whose generation and operation id must still match at
 * commit_fence_enter, which keeps the session lock until commit_fence_leave. The session lock is
 * always taken before the published lock.
 */
#include "vault/password_session.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/server_array.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/coin_file_format.h"
#include "coins/coin_holding.h"
#include "coins/secret_journal.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "services/key_coins.h"
#include "vault/census_folders.h"

namespace {

// When every slot is valid, the slot at next_eviction is replaced, and that can be slot 0.
constexpr int kCacheEntries = 4;
// Passes a probe must reach to confirm; the same count of fails rejects the password.
constexpr int kConfirmQuorum = kQuorum;

// The census folders in census order.

struct CacheEntry {
  uint8_t salt[kSessionSaltSize] = {};
  Secret key;
  bool valid = false;
};

struct SaltBytes {
  uint8_t b[kSessionSaltSize] = {};
};

// The session record. Guarded by `mu` (the session lock).
struct Session {
  // Guards every field below; commit_fence_enter keeps it locked across a writer's commit, so no
  // state change can happen inside the fence.
  std::mutex mu;
  PasswordSessionState state = SESSION_NO_KEY;
  // Raised by each state change and each forget, so an authority or a derivation begun before the
  // change no longer matches.
  uint64_t generation = 0;
  // Nonzero only while ESTABLISHING; it ties an authority to one establishment, so a confirm or
  // rollback carrying an older one is refused.
  uint64_t operation_id = 0;
  // Next id handed out by begin_establish; password_session_next_operation_id wraps from
  // UINT64_MAX to 1, so zero is never issued.
  uint64_t next_operation_id = 1;
  Secret password;  // empty when none is held
  // Meaningful only while salt_minted is set.
  uint8_t epoch_salt[kSessionSaltSize] = {};
  bool salt_minted = false;
  CacheEntry cache[kCacheEntries];
  // Slot to replace when every slot is in use, advanced round-robin.
  int next_eviction = 0;
  // Salts other than the epoch's whose key the KOVRA confirmed on one of their files.
  std::vector<SaltBytes> confirmed_salts;
};

// The published key. Guarded by its own lock, taken after the session lock when both are held.
struct Published {
  std::mutex mu;
  Secret key;
  uint8_t salt[kSessionSaltSize] = {};
  bool present = false;
};

// Allocated once and never freed, so the record has no destructor running at exit.
Session& S() {
  static Session* s = new Session();
  return *s;
}
Published& P() {
  static Published* p = new Published();
  return *p;
}

std::atomic<bool> g_gate{true};  // fail closed until the first complete scan

// Set on the thread of a load while it reads and confirms its probe: the only reader that may use
// a published key the servers have not confirmed yet.
thread_local bool t_confirming = false;

// Clears t_confirming on every exit from the scope, early returns included.
struct ConfirmingScope {
  ConfirmingScope() { t_confirming = true; }
  ~ConfirmingScope() { t_confirming = false; }
};

// Guards the two providers; each is copied out under this lock and called without it.
std::mutex g_provider_mu;
PasswordDetectProvider g_detect;
PasswordDetectHashProvider g_detect_hash;

// --- helpers that expect the session lock held ---

void drop_password_locked(Session& s) { s.password.clear(); }

// Also forgets the confirmed salts, so every older salt has to be confirmed again after the next
// load.
void clear_cache_locked(Session& s) {
  for (CacheEntry& e : s.cache) {
    if (e.valid) OPENSSL_cleanse(e.salt, sizeof e.salt);
    e.key.clear();
    e.valid = false;
  }
  s.next_eviction = 0;
  s.confirmed_salts.clear();
}

// Called right after clear_cache_locked, so slot 0 is then the only valid entry and next_eviction
// is still 0.
void put_entry0_locked(Session& s, const uint8_t salt[16], const uint8_t key[32]) {
  std::memcpy(s.cache[0].salt, salt, 16);
  s.cache[0].key.assign(key, 32);
  s.cache[0].valid = true;
}

void zero_epoch_salt_locked(Session& s) {
  OPENSSL_cleanse(s.epoch_salt, sizeof s.epoch_salt);
  s.salt_minted = false;
}

// The epoch salt counts as confirmed whenever it is minted, whatever the state; any other salt
// only after confirm_other_salts recorded it.
bool salt_confirmed_locked(const Session& s, const uint8_t salt[16]) {
  if (s.salt_minted && std::memcmp(s.epoch_salt, salt, 16) == 0) return true;
  for (const SaltBytes& c : s.confirmed_salts)
    if (std::memcmp(c.b, salt, 16) == 0) return true;
  return false;
}

// --- published key ---

void publish(const uint8_t key[32], const uint8_t salt[16]) {
  // Takes only the published lock; callers that change state call it while they hold the session
  // lock, keeping the session-then-published order.
  Published& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.key.assign(key, 32);
  std::memcpy(p.salt, salt, 16);
  p.present = true;
}

void clear_published() {
  Published& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  p.key.clear();
  OPENSSL_cleanse(p.salt, sizeof p.salt);
  p.present = false;
}

// Back to NO_KEY with nothing of the old key left: password, cached keys, epoch salt and the
// published key. Under the session lock, so no writer takes an authority in between.
void forget_key_locked(Session& s) {
  drop_password_locked(s);
  clear_cache_locked(s);
  zero_epoch_salt_locked(s);
  s.state = SESSION_NO_KEY;
  s.operation_id = 0;
  // The bump voids every authority and every in-flight derivation that captured the old
  // generation.
  ++s.generation;
  // Done while the session lock is still held, so session_authority_take can never pair the new
  // state with the old key.
  clear_published();
}

// Clears the published key only while it is still the one with this salt and key.
void clear_published_if(const uint8_t key[32], const uint8_t salt[16]) {
  Published& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  // Constant-time key comparison; a different key published meanwhile by another load is left in
  // place.
  if (p.present && p.key.size() == 32 && CRYPTO_memcmp(p.key.data(), key, 32) == 0 &&
      std::memcmp(p.salt, salt, 16) == 0) {
    p.key.clear();
    OPENSSL_cleanse(p.salt, sizeof p.salt);
    p.present = false;
  }
}

bool published_for(const uint8_t salt[16], Secret* key) {
  Published& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  // Only a matching salt yields the key; otherwise *key is left untouched.
  if (!p.present || std::memcmp(p.salt, salt, 16) != 0) return false;
  *key = p.key;
  return true;
}

bool published_present() {
  Published& p = P();
  std::lock_guard<std::mutex> g(p.mu);
  return p.present;
}

// --- census ---

struct DomainTable {
  std::vector<SaltDomain> domains;
  // Counts a file toward its salt group, keeping the first path met as first_path and the first
  // Bank or Fracked path as owned_path. Once kSaltDomainMax groups exist, files of a new salt join
  // no group at all.
  void add(const uint8_t* salt, const std::string& path, bool owned) {
    for (SaltDomain& d : domains) {
      if (std::memcmp(d.salt, salt, 16) == 0) {
        ++d.files;
        if (owned && d.owned_path.empty()) d.owned_path = path;
        return;
      }
    }
    if (domains.size() >= static_cast<size_t>(kSaltDomainMax)) return;
    SaltDomain d;
    std::memcpy(d.salt, salt, 16);
    d.files = 1;
    d.first_path = path;
    if (owned) d.owned_path = path;
    domains.push_back(std::move(d));
  }
};

// Classifies one file by its first bytes. A full-size format 10 image that passes
// type10_check_image joins its salt group, and any other format 10 file counts as corrupt. A
// single-coin format 9 file with at most one token counts as plaintext or legacy by its encryption
// type, and other files are not counted. A file that cannot be opened or fully read marks the
// census incomplete.
void scan_one_file(const std::string& path, CensusCounts* c, DomainTable* table, bool owned) {
  int fd = -1;
  uint64_t size = 0;
  if (open_regular_file(path, &fd, &size) != RC_OK) {
    c->complete = false;
    return;
  }
  uint8_t buf[kType10FileSize];
  // Reads at most one Type 10 image; a larger file is read only that far, and the size check below
  // still sets it apart.
  const size_t want = size < sizeof buf ? static_cast<size_t>(size) : sizeof buf;
  size_t got = 0;
  while (got < want) {
    const ssize_t r = ::read(fd, buf + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != want) {
    c->complete = false;
    return;
  }
  // An empty file falls in no category and does not make the census incomplete.
  if (got == 0) return;
  if (buf[0] == kFormat10) {
    // E.g. a format 10 file one byte short of kType10FileSize, or one that is longer, is counted
    // corrupt without the image check.
    if (size == kType10FileSize && type10_check_image(buf, got) == RC_OK) {
      ++c->valid_type10;
      table->add(buf + kType10SaltOffset, path, owned);
    } else {
      ++c->corrupt_type10;
    }
    // The buffer is wiped on both returns.
    OPENSSL_cleanse(buf, sizeof buf);
    return;
  }
  CoinFileHeader h;
  if (coin_header_parse(buf, got, &h) == RC_OK && h.format == kFormat9 && h.single_coin && h.token_count <= 1) {
    if (h.encryption_type == 0)
      ++c->plaintext;
    else
      ++c->legacy;
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

// Only Bank and Fracked files are marked owned, which makes them eligible as probes. A folder
// absent on disk is skipped without harm, while any other listing error marks the census
// incomplete.
void scan_wallet(const std::string& wallet, CensusCounts* c, DomainTable* table) {
  for (int idx : kCensusFolders) {
    std::string folder;
    if (wallet_folder_path(wallet, idx, &folder) != RC_OK) {
      c->complete = false;
      continue;
    }
    std::vector<std::string> names;
    ResultCode rc = census_list_bin(folder, &names);
    if (rc == RC_NOT_FOUND) continue;
    if (rc != RC_OK) c->complete = false;
    for (const std::string& n : names)
      scan_one_file(path_join(folder, n), c, table, idx == WF_BANK || idx == WF_FRACKED);
  }
  // Held coins are the wallet's encrypted files too (the write gate counts them), but never a
  // probe: a request may have replaced their numbers, and a dead coin would make the right
  // password look wrong. Their salts therefore join no domain.
  std::vector<std::string> names;
  const std::string held = coin_hold_folder(wallet);
  const ResultCode rc = census_list_bin(held, &names);
  if (rc != RC_OK && rc != RC_NOT_FOUND) c->complete = false;
  // A throwaway table: held files are still counted as valid or corrupt, but their salts reach
  // neither the domain list nor the probe choice.
  DomainTable unused;
  for (const std::string& n : names) scan_one_file(path_join(held, n), c, &unused, false);
}

// A sealed journal of any registered wallet (the first met), or empty.
std::string find_sealed_journal(uint8_t salt[kSessionSaltSize]) {
  // Registry order decides which journal wins when several exist; only Suspect files ending in
  // .journal are tried, and one whose salt cannot be read is passed over.
  for (const WalletEntry& w : wallet_registry().entries()) {
    std::string suspect;
    std::vector<std::string> names;
    if (wallet_folder_path(w.path, WF_SUSPECT, &suspect) != RC_OK || list_dir(suspect, LIST_FILES, &names) != RC_OK)
      continue;
    for (const std::string& n : names) {
      if (n.size() < 8 || n.compare(n.size() - 8, 8, ".journal") != 0) continue;
      const std::string path = path_join(suspect, n);
      if (secret_journal_salt(path, salt) == RC_OK) return path;
    }
  }
  return "";
}

// ASCII case-insensitive comparison, used to find the registry's own spelling of a wallet path.
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// --- confirmation ---

void zero_counts(PasswordLoadOutcome* o) { o->pass = o->fail = o->usable = 0; }

// Asks the KOVRA about a decrypted coin; the counts go to `o`.
void confirm_coin(const Coin& coin, PasswordLoadOutcome* o) {
  // Tries detect_hash first, and its counts stand only when pass or fail reaches kQuorum;
  // otherwise they are zeroed and the encrypted detect runs with a helper key coin. A missing
  // provider or key, or a failed call, leaves the counts short of quorum, which the caller treats
  // as inconclusive.
  zero_counts(o);
  PasswordDetectProvider detect;
  PasswordDetectHashProvider detect_hash;
  {
    // Copied under the lock, so a provider being installed concurrently is seen whole, and the
    // call itself runs unlocked.
    std::lock_guard<std::mutex> g(g_provider_mu);
    detect = g_detect;
    detect_hash = g_detect_hash;
  }
  if (detect_hash) {
    DetectSummary sum;
    DetectDetail detail;
    uint8_t status[kServerCount] = {};
    ResultCode rc = detect_hash(coin, &sum, &detail, status);
    if (rc != RC_OK) {
      log_info(
          CAT_CRYPT,
          "T10-SESSION: detect_hash unavailable/inconclusive (pass=%d fail=%d usable=%d) \xE2\x80\x94 falling back "
          "to encrypted detect",
          0, 0, 0);
    } else {
      confirmation_count(status, detail.codes, &o->pass, &o->fail, &o->usable);
      log_info(CAT_CRYPT, "T10-SESSION: confirm detect_hash pass=%d fail=%d usable=%d", o->pass, o->fail, o->usable);
      if (o->pass >= kQuorum || o->fail >= kQuorum) return;
      log_info(
          CAT_CRYPT,
          "T10-SESSION: detect_hash unavailable/inconclusive (pass=%d fail=%d usable=%d) \xE2\x80\x94 falling back "
          "to encrypted detect",
          o->pass, o->fail, o->usable);
      zero_counts(o);
    }
  } else {
    log_info(
        CAT_CRYPT,
        "T10-SESSION: detect_hash unavailable/inconclusive (pass=%d fail=%d usable=%d) \xE2\x80\x94 falling back to "
        "encrypted detect",
        0, 0, 0);
  }
  if (!detect) {
    log_info(CAT_CRYPT, "T10-SESSION: no detect provider installed \xE2\x80\x94 confirmation inconclusive (candidate)");
    return;
  }
  EncryptionKey key;
  key.type = 1;
  KeyCoinQuery q;
  // A key coin other than the probe's own serial is asked for first; any key coin is accepted only
  // when none is found.
  q.excluded_serials.push_back(coin.serial_number);
  if (encryption_key_get(q, &key.coin) != RC_OK) {
    KeyCoinQuery any;
    if (encryption_key_get(any, &key.coin) != RC_OK) {
      log_info(CAT_CRYPT,
               "T10-SESSION: no KOVRA helper key for confirmation \xE2\x80\x94 staying candidate (inconclusive)");
      return;
    }
  }
  DetectSummary sum;
  DetectDetail detail;
  uint8_t status[kServerCount] = {};
  ResultCode rc = detect(key, coin, &sum, &detail, status);
  if (rc != RC_OK) {
    log_info(CAT_CRYPT, "T10-SESSION: detect_execute_ex returned %d \xE2\x80\x94 inconclusive", static_cast<int>(rc));
    return;
  }
  confirmation_count(status, detail.codes, &o->pass, &o->fail, &o->usable);
  log_info(CAT_CRYPT, "T10-SESSION: confirm detect pass=%d fail=%d usable=%d (raw fail_count=%d error_count=%d)",
           o->pass, o->fail, o->usable, sum.counterfeit, sum.errors);
}

// Waits where a test asked the load to pause between derivation and publication: announces the
// pause with "<path>.reached" and waits (at most 30 s) until "<path>" exists.
void test_pause_after_derivation() {
  const std::string path = test_seam("PASSWORD_LOAD_PAUSE");
  if (path.empty()) return;
  FILE* f = fopen((path + ".reached").c_str(), "wb");
  if (f) fclose(f);
  for (int i = 0; i < 1500 && !exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Failure path of a load: no password and no key left behind.
ResultCode load_fail(ResultCode rc, PasswordLoadOutcome* o) {
  // Holds the session lock across forget_key_locked, so no writer can take an authority part way
  // through the clearing.
  Session& s = S();
  {
    std::lock_guard<std::mutex> g(s.mu);
    forget_key_locked(s);
  }
  o->state = SESSION_NO_KEY;
  zero_counts(o);
  return rc;
}

// Reads the 612 bytes of a probe and checks them. RC_OK, RC_FILE, RC_CORRUPT_FILE, check results.
ResultCode read_probe(const std::string& path, uint8_t image[kType10FileSize]) {
  int fd = -1;
  uint64_t size = 0;
  if (open_regular_file(path, &fd, &size) != RC_OK) return RC_FILE;
  size_t got = 0;
  while (got < kType10FileSize) {
    const ssize_t r = ::read(fd, image + got, kType10FileSize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // A short read or a first byte other than the format 10 byte is corrupt; a full image that fails
  // its check is always reported as RC_CRC.
  if (got < kType10FileSize || image[0] != kFormat10) return RC_CORRUPT_FILE;
  ResultCode rc = type10_check_image(image, kType10FileSize);
  return rc == RC_OK ? RC_OK : RC_CRC;
}

// Generation check, publication and the move to `state` in one critical section, so no writer
// can take an authority that pairs an older state with this key. RC_CANCELLED (nothing changed)
// when the session moved on since `g0`; *generation receives the new one.
ResultCode adopt_derived_key(const uint8_t* password, size_t length, uint64_t g0, const uint8_t salt[kSessionSaltSize],
                             const uint8_t key[kSessionKeySize], PasswordSessionState state, PasswordLoadOutcome* o,
                             uint64_t* generation) {
  Session& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // g0 was read before the census and the slow derivation; any logout, load or establishment since
  // then has bumped it, and the derived key is dropped.
  if (s.generation != g0) {
    log_warn(CAT_CRYPT, "T10-SESSION: load-password epoch mismatch after KDF \xE2\x80\x94 discarding derived key");
    o->state = s.state;
    return RC_CANCELLED;
  }
  // Publication and the state move share this critical section, so session_authority_take sees the
  // new state only together with the new key.
  publish(key, salt);
  drop_password_locked(s);
  clear_cache_locked(s);
  // Kept so that key_for_salt can later derive keys for other salts.
  s.password.assign(password, length);
  std::memcpy(s.epoch_salt, salt, kSessionSaltSize);
  s.salt_minted = true;
  put_entry0_locked(s, salt, key);
  s.state = state;
  s.operation_id = 0;
  *generation = ++s.generation;
  return RC_OK;
}

// No Type 10 coin of Bank or Fracked can serve as the probe (every one is held while its request
// is undecided, or none is left there). A journal sealed under the confirmed key can: its AES-GCM tag checks only under
// that key, so a password whose key opens it is the one the servers confirmed when it was written. CONFIRMED on
// success; a key that does not open it is a wrong password (RC_KEY_UNCONFIRMED); RC_NOT_FOUND
// when there is no sealed journal (nothing changed).
ResultCode load_from_sealed_journal(const uint8_t* password, size_t length, uint64_t g0, PasswordLoadOutcome* o) {
  uint8_t salt[kSessionSaltSize];
  const std::string journal = find_sealed_journal(salt);
  // RC_NOT_FOUND leaves the session untouched, so the caller can fall back to another probe.
  if (journal.empty()) return RC_NOT_FOUND;
  uint8_t key[kSessionKeySize];
  ResultCode rc = password_derive_key(password, length, salt, kKdfArgon2id, key);
  if (rc != RC_OK) {
    log_error(CAT_CRYPT, "T10-SESSION: t10_derive_key failed (%d)", static_cast<int>(rc));
    return load_fail(rc, o);
  }
  // The tag check alone decides here: no server is asked, and success goes straight to CONFIRMED.
  if (!secret_journal_opens(journal, key)) {
    OPENSSL_cleanse(key, sizeof key);
    log_warn(CAT_CRYPT, "T10-SESSION: the key does not open the sealed journal %s \xE2\x86\x92 NO_KEY (bad password)",
             journal.c_str());
    // load_fail is called for its clearing; its return value is that same code.
    load_fail(RC_KEY_UNCONFIRMED, o);
    return RC_KEY_UNCONFIRMED;
  }
  uint64_t generation = 0;
  rc = adopt_derived_key(password, length, g0, salt, key, SESSION_CONFIRMED, o, &generation);
  OPENSSL_cleanse(key, sizeof key);
  if (rc != RC_OK) return rc;
  log_info(CAT_CRYPT, "T10-SESSION: CONFIRMED by the sealed journal %s (every Type 10 coin is held)", journal.c_str());
  o->state = SESSION_CONFIRMED;
  o->pass = o->fail = o->usable = 0;
  return RC_OK;
}

// Confirms the salts of older epochs that the held password can open: each is trusted for
// reading only once one of its files decrypts to numbers the KOVRA passes, as the probe did.
// Runs after a load reached CONFIRMED, without the session lock.
void confirm_other_salts(uint64_t generation) {
  // Each salt group gets its own derivation and server check. The session lock is held only to
  // read the password and to record a result, and the loop stops as soon as the generation or
  // state moves on, so a logout during the slow steps ends it.
  CensusCounts counts;
  std::vector<SaltDomain> domains;
  encrypted_file_census("", &counts, nullptr, &domains);
  Session& s = S();
  for (const SaltDomain& d : domains) {
    Secret password;
    {
      std::lock_guard<std::mutex> g(s.mu);
      if (s.generation != generation || s.state != SESSION_CONFIRMED || s.password.empty()) return;
      if (salt_confirmed_locked(s, d.salt)) continue;
      password = s.password;
    }
    uint8_t image[kType10FileSize];
    // Prefers a Bank or Fracked file of the group over the first file met.
    if (read_probe(d.owned_path.empty() ? d.first_path : d.owned_path, image) != RC_OK) continue;
    uint8_t key[kSessionKeySize];
    if (password_derive_key(password.data(), password.size(), d.salt, kKdfArgon2id, key) != RC_OK) {
      OPENSSL_cleanse(image, sizeof image);
      continue;
    }
    Coin coin;
    const ResultCode rc = type10_decode_image(image, key, &coin);
    OPENSSL_cleanse(image, sizeof image);
    PasswordLoadOutcome o;
    if (rc == RC_OK) confirm_coin(coin, &o);
    coin.wipe_secrets();
    // Only a quorum of passes confirms; a failed decode or an inconclusive answer leaves the salt
    // unconfirmed until the next confirmed load.
    const bool pass = rc == RC_OK && o.pass >= kConfirmQuorum;
    log_info(CAT_CRYPT, "T10-SESSION: salt domain of %s %s (pass=%d fail=%d usable=%d)", d.first_path.c_str(),
             pass ? "confirmed" : "not confirmed \xE2\x80\x94 its files stay unread", o.pass, o.fail, o.usable);
    std::lock_guard<std::mutex> g(s.mu);
    if (s.generation != generation || s.state != SESSION_CONFIRMED) {
      OPENSSL_cleanse(key, sizeof key);
      return;
    }
    if (pass) {
      SaltBytes sb;
      std::memcpy(sb.b, d.salt, 16);
      s.confirmed_salts.push_back(sb);
    }
    OPENSSL_cleanse(key, sizeof key);
  }
}

// Only the establishment the authority was taken for may end it: state ESTABLISHING, same
// generation and the same nonzero operation id. Confirm and rollback both bump the generation, so
// a second call with the same authority is refused.
ResultCode transition_check_locked(Session& s, const SessionAuthority& a) {
  if (s.state != SESSION_ESTABLISHING || a.generation != s.generation || a.operation_id == 0 ||
      a.operation_id != s.operation_id)
    return RC_CANCELLED;
  return RC_OK;
}

// A CONFIRMED session accepts any authority of its generation, while an ESTABLISHING one also
// needs the operation id. Every transition bumps the generation, so an authority lasts only until
// the next change.
bool authority_current_locked(Session& s, const SessionAuthority& a) {
  if (!a.valid || a.generation != s.generation) return false;
  if (s.state == SESSION_CONFIRMED) return true;
  return s.state == SESSION_ESTABLISHING && a.operation_id != 0 && a.operation_id == s.operation_id;
}

// Hands the coin layer this file's session functions through the CoinSession interface.
class VaultCoinSession : public CoinSession {
 public:
  bool wallet_is_encrypted() override { return ::wallet_is_encrypted(); }
  bool is_confirmed() override { return password_session_state() == SESSION_CONFIRMED; }
  bool key_held() override { return published_present(); }
  ResultCode authority_take(SessionAuthority* out) override { return session_authority_take(out); }
  bool authority_valid(const SessionAuthority& a) override { return session_authority_valid(a); }
  ResultCode commit_fence_enter(const SessionAuthority& a) override { return ::commit_fence_enter(a); }
  void commit_fence_leave() override { ::commit_fence_leave(); }
  ResultCode key_for_salt(const uint8_t salt[kSessionSaltSize], Secret* key) override {
    return ::key_for_salt(salt, key);
  }
};

}  // namespace

// Zero is skipped on wrap, since an operation id of zero means no establishment.
uint64_t password_session_next_operation_id(uint64_t current) { return current == UINT64_MAX ? 1 : current + 1; }

// Argon2id with 3 passes, 65536 KiB of memory and one lane. A password holding a zero byte or
// longer than UINT32_MAX bytes is refused; on any failure the key buffer is wiped, and allocation
// failures come back as RC_MEMORY.
ResultCode password_derive_key(const uint8_t* password, size_t length, const uint8_t salt[kSessionSaltSize], int kdf,
                               uint8_t key[kSessionKeySize]) {
  if (kdf != kKdfArgon2id) return RC_UNSUPPORTED_FORMAT;
  if (!password || !salt || !key || length == 0 || length > UINT32_MAX) return RC_INVALID_PARAM;
  if (std::memchr(password, 0, length)) return RC_INVALID_PARAM;
  const int rc = argon2_hash(3, 65536, 1, password, length, salt, kSessionSaltSize, key, kSessionKeySize, nullptr, 0,
                             Argon2_id, ARGON2_VERSION_13);
  if (rc == ARGON2_OK) return RC_OK;
  OPENSSL_cleanse(key, kSessionKeySize);
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_MEMORY_TOO_LITTLE) return RC_MEMORY;
  return RC_ERROR;
}

ResultCode encrypted_file_census(const std::string& wallet, CensusCounts* counts, std::string* probe_path,
                                 std::vector<SaltDomain>* domains) {
  if (!counts) return RC_INVALID_PARAM;
  *counts = CensusCounts{};
  if (probe_path) probe_path->clear();
  DomainTable table;
  // An empty wallet scans every registered wallet into one shared salt table.
  if (wallet.empty()) {
    for (const WalletEntry& w : wallet_registry().entries()) scan_wallet(w.path, counts, &table);
  } else {
    std::string path = wallet;
    for (const WalletEntry& w : wallet_registry().entries())
      if (iequal(w.path, wallet_normalize_path(wallet))) path = w.path;
    scan_wallet(path, counts, &table);
  }
  counts->salt_domains = static_cast<int>(table.domains.size());
  // The probe comes from the largest group sharing one salt, so one restored file of an older
  // epoch cannot make the right password look wrong; and it is a coin of Bank or Fracked, whose
  // numbers the servers hold now (Imported and Pending keep numbers a POWN replaced, Suspect,
  // Grade and Limbo coins are in flight). None there: the load asks a sealed journal instead.
  if (probe_path) {
    // E.g. groups of 5 files with none in Bank or Fracked and of 3 files with one in Bank give
    // that Bank file, since the larger group has no owned path; between equal counts the earlier
    // group stays.
    int best = 0;
    for (const SaltDomain& d : table.domains) {
      if (d.files > best && !d.owned_path.empty()) {
        best = d.files;
        *probe_path = d.owned_path;
      }
    }
  }
  if (domains) *domains = std::move(table.domains);
  return RC_OK;
}

// A status of 0, 16, 25, 34 or 37 leaves a server uncounted. Every other status counts as usable:
// 241 adds a pass, 242 a fail, and 243 defers to the server's code, with 10 passing and 15
// failing; any other status is usable but neither.
void confirmation_count(const uint8_t status[kServerCount], const uint8_t codes[kServerCount], int* pass, int* fail,
                        int* usable) {
  *pass = *fail = *usable = 0;
  for (int i = 0; i < kServerCount; ++i) {
    const uint8_t st = status[i];
    if (st == 0 || st == 16 || st == 25 || st == 34 || st == 37) continue;
    ++*usable;
    if (st == 241)
      ++*pass;
    else if (st == 242)
      ++*fail;
    else if (st == 243) {
      if (codes[i] == 10)
        ++*pass;
      else if (codes[i] == 15)
        ++*fail;
    }
  }
}

ResultCode password_session_load(const uint8_t* password, size_t length, PasswordLoadOutcome* outcome) {
  PasswordLoadOutcome scratch;
  PasswordLoadOutcome* o = outcome ? outcome : &scratch;
  *o = PasswordLoadOutcome{};
  if (!password || length == 0 || length > kPasswordMaxBytes) return RC_INVALID_PARAM;
  // A zero byte could never be derived from; refused now rather than failing at the first use.
  if (std::memchr(password, 0, length)) return RC_INVALID_PARAM;
  Session& s = S();
  uint64_t g0;
  {
    std::lock_guard<std::mutex> g(s.mu);
    g0 = s.generation;
  }
  CensusCounts counts;
  std::string probe;
  // The gate is true when the scan found a valid Type 10 file, and is forced true whenever the
  // scan was incomplete.
  encrypted_file_census("", &counts, &probe);
  if (counts.complete)
    g_gate.store(counts.valid_type10 > 0);
  else
    g_gate.store(true);
  if (!counts.complete) {
    log_warn(CAT_CRYPT, "T10-SESSION: PD-7 scan incomplete \xE2\x80\x94 refusing load");
    return load_fail(RC_ERROR, o);
  }
  // Without this refusal, a wallet holding only corrupt Type 10 files would fall through to the
  // establishing-ready path below.
  if (counts.corrupt_type10 > 0 && counts.valid_type10 == 0) {
    log_warn(CAT_CRYPT,
             "T10-SESSION: corrupt Type 10 present (%d) with no valid Type 10 \xE2\x80\x94 refusing establishment",
             counts.corrupt_type10);
    return load_fail(RC_CORRUPT_FILE, o);
  }
  // No valid encrypted files: the password is stored for a later begin_establish, no key is
  // derived, and the state stays NO_KEY under a new generation.
  if (counts.valid_type10 == 0) {
    {
      std::lock_guard<std::mutex> g(s.mu);
      if (s.generation != g0) {
        log_warn(CAT_CRYPT, "T10-SESSION: load-password epoch mismatch (establishing_ready) \xE2\x80\x94 cancelled");
        o->state = s.state;
        return RC_CANCELLED;
      }
      drop_password_locked(s);
      clear_cache_locked(s);
      zero_epoch_salt_locked(s);
      s.password.assign(password, length);
      ++s.generation;
      s.state = SESSION_NO_KEY;
      s.operation_id = 0;
      // Cleared under the session lock, so no writer can take an authority with an older key.
      clear_published();
    }
    log_info(CAT_CRYPT, "T10-SESSION: load-password establishing_ready (no Type 10 files in PD-7 scope)");
    o->state = SESSION_NO_KEY;
    return RC_OK;
  }

  // With no owned probe a sealed journal is tried first; only when none exists does the load take
  // the first file of the largest salt group from any folder.
  if (probe.empty()) {
    const ResultCode by_journal = load_from_sealed_journal(password, length, g0, o);
    if (by_journal != RC_NOT_FOUND) return by_journal;
    // Nothing better: any Type 10 file of the scope, as it always was.
    std::vector<SaltDomain> domains;
    // A second scan, because the first kept no domains; its counts replace the first ones and feed
    // the salt_domains test at the end.
    encrypted_file_census("", &counts, nullptr, &domains);
    int best = 0;
    for (const SaltDomain& d : domains)
      if (d.files > best) {
        best = d.files;
        probe = d.first_path;
      }
    if (probe.empty()) {
      log_warn(CAT_CRYPT, "T10-SESSION: every Type 10 file is held and no sealed journal can confirm a password");
      return load_fail(RC_FILE, o);
    }
  }

  uint8_t image[kType10FileSize];
  ResultCode rc = read_probe(probe, image);
  if (rc != RC_OK) {
    OPENSSL_cleanse(image, sizeof image);
    log_warn(CAT_CRYPT, "T10-SESSION: failed to read salt from %s (%d)", probe.c_str(), static_cast<int>(rc));
    return load_fail(rc, o);
  }
  uint8_t salt[kSessionSaltSize];
  // Only the salt is taken from this read; the coin is decoded later through coin_file_read with
  // the published key.
  std::memcpy(salt, image + kType10SaltOffset, sizeof salt);
  OPENSSL_cleanse(image, sizeof image);
  uint8_t key[kSessionKeySize];
  rc = password_derive_key(password, length, salt, kKdfArgon2id, key);
  if (rc != RC_OK) {
    log_error(CAT_CRYPT, "T10-SESSION: t10_derive_key failed (%d)", static_cast<int>(rc));
    return load_fail(rc, o);
  }
  test_pause_after_derivation();

  // Published as a candidate: no writer may pair the old CONFIRMED state with this unconfirmed key.
  uint64_t g1 = 0;
  // The same g0 check guards this adoption; g1 is the generation it sets, and the verdict below
  // must still find it.
  rc = adopt_derived_key(password, length, g0, salt, key, SESSION_CANDIDATE, o, &g1);
  if (rc != RC_OK) {
    OPENSSL_cleanse(key, sizeof key);
    return rc;
  }
  log_info(CAT_CRYPT, "T10-SESSION: key derived from %s \xE2\x86\x92 CANDIDATE gen=%llu; confirming", probe.c_str(),
           static_cast<unsigned long long>(g1));

  Coin coin;
  {
    // Inside this scope key_for_salt hands the candidate key to this thread only, so
    // coin_file_read can decrypt the probe.
    ConfirmingScope confirming;
    rc = coin_file_read(probe, &coin);
    // A read failure leaves the key published as a candidate and still returns RC_OK, with state
    // CANDIDATE.
    if (rc != RC_OK) {
      OPENSSL_cleanse(key, sizeof key);
      log_warn(CAT_CRYPT, "T10-SESSION: coin_file_read probe failed (%d) \xE2\x80\x94 staying CANDIDATE",
               static_cast<int>(rc));
      o->state = SESSION_CANDIDATE;
      return RC_OK;
    }
    confirm_coin(coin, o);
    coin.wipe_secrets();
  }
  bool confirmed = false;
  {
    std::unique_lock<std::mutex> g(s.mu);
    // The verdict applies only if nothing changed since adoption; otherwise it is dropped and the
    // caller is told the current state.
    if (s.generation == g1 && s.state == SESSION_CANDIDATE) {
      if (o->pass >= kConfirmQuorum) {
        s.state = SESSION_CONFIRMED;
        ++s.generation;
        confirmed = true;
        log_info(CAT_CRYPT, "T10-SESSION: CONFIRMED (pass=%d fail=%d usable=%d)", o->pass, o->fail, o->usable);
        o->state = SESSION_CONFIRMED;
      } else if (o->fail >= kConfirmQuorum) {
        drop_password_locked(s);
        clear_cache_locked(s);
        ++s.generation;
        s.state = SESSION_NO_KEY;
        s.operation_id = 0;
        zero_epoch_salt_locked(s);
        // Only the key this load published, and under the session lock.
        clear_published_if(key, salt);
        g.unlock();
        OPENSSL_cleanse(key, sizeof key);
        log_warn(CAT_CRYPT, "T10-SESSION: KOVRA reject (pass=%d fail=%d usable=%d) \xE2\x86\x92 NO_KEY (bad password)",
                 o->pass, o->fail, o->usable);
        o->state = SESSION_NO_KEY;
        return RC_KEY_UNCONFIRMED;
      } else {
        log_info(CAT_CRYPT,
                 "T10-SESSION: inconclusive (pass=%d fail=%d usable=%d) \xE2\x86\x92 stay CANDIDATE (read-only)",
                 o->pass, o->fail, o->usable);
        o->state = SESSION_CANDIDATE;
      }
    } else {
      log_warn(
          CAT_CRYPT,
          "T10-SESSION: detect result discarded \xE2\x80\x94 generation/state changed during detect (pass=%d fail=%d)",
          o->pass, o->fail);
      o->state = s.state;
    }
  }
  OPENSSL_cleanse(key, sizeof key);
  // g1 + 1 is the generation the CONFIRMED move just set; other salts are checked only when the
  // scan saw more than one salt group.
  if (confirmed && counts.salt_domains > 1) confirm_other_salts(g1 + 1);
  return RC_OK;
}

// Starts the first encryption: the password stored by a load is derived with a fresh random salt.
// The census is repeated so that no valid or corrupt Type 10 file exists, and the move to
// ESTABLISHING happens only if the generation did not change during the derivation. Each
// establishment gets a new operation id.
ResultCode begin_establish() {
  Session& s = S();
  Secret password;
  uint64_t g0;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // RC_LOCKED when no password was loaded; RC_INVALID_PARAM when a key is already held or being
    // confirmed.
    if (s.password.empty()) return RC_LOCKED;
    if (s.state != SESSION_NO_KEY) return RC_INVALID_PARAM;
    password = s.password;
    g0 = s.generation;
  }
  CensusCounts counts;
  encrypted_file_census("", &counts);
  if (!counts.complete) return RC_ERROR;
  if (counts.corrupt_type10 > 0) return RC_CORRUPT_FILE;
  if (counts.valid_type10 > 0) return RC_INVALID_PARAM;
  uint8_t salt[kSessionSaltSize];
  ResultCode rc = random_fill_named_strict(salt, sizeof salt);
  if (rc != RC_OK) return rc;
  uint8_t key[kSessionKeySize];
  rc = password_derive_key(password.data(), password.size(), salt, kKdfArgon2id, key);
  if (rc != RC_OK) return rc;
  uint64_t op;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.generation != g0 || s.state != SESSION_NO_KEY || s.password.empty()) {
      OPENSSL_cleanse(key, sizeof key);
      log_warn(CAT_CRYPT, "T10-SESSION: begin_establish epoch/state mismatch \xE2\x80\x94 cancelled (no state change)");
      return RC_CANCELLED;
    }
    publish(key, salt);
    std::memcpy(s.epoch_salt, salt, sizeof salt);
    s.salt_minted = true;
    clear_cache_locked(s);
    put_entry0_locked(s, salt, key);
    s.state = SESSION_ESTABLISHING;
    ++s.generation;
    op = s.next_operation_id;
    s.operation_id = op;
    s.next_operation_id = password_session_next_operation_id(op);
  }
  OPENSSL_cleanse(key, sizeof key);
  log_info(CAT_CRYPT, "T10-SESSION: begin_establish \xE2\x86\x92 ESTABLISHING op_id=%llu (epoch salt minted)",
           static_cast<unsigned long long>(op));
  return RC_OK;
}

ResultCode confirm_established(const SessionAuthority& a) {
  if (!a.valid) return RC_INVALID_PARAM;
  Session& s = S();
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (transition_check_locked(s, a) != RC_OK) {
      log_warn(CAT_CRYPT, "T10-SESSION: confirm_established refused \xE2\x80\x94 authority/state mismatch");
      return RC_CANCELLED;
    }
    // Generation bumped and operation id cleared, so the establishing authority no longer passes
    // authority_current_locked and writers must take a new one.
    s.state = SESSION_CONFIRMED;
    s.operation_id = 0;
    ++s.generation;
    // Files now exist under the new key, so the gate is closed before the rescan below refreshes
    // it.
    g_gate.store(true);
  }
  log_info(CAT_CRYPT, "T10-SESSION: confirm_established \xE2\x86\x92 CONFIRMED");
  // Runs after the lock is released, since it scans every registered wallet.
  password_session_refresh_encrypted_cache();
  return RC_OK;
}

ResultCode rollback_establish(const SessionAuthority& a) {
  if (!a.valid) return RC_INVALID_PARAM;
  Session& s = S();
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (transition_check_locked(s, a) != RC_OK) {
      log_warn(CAT_CRYPT,
               "T10-SESSION: rollback_establish no-op \xE2\x80\x94 authority/state mismatch (newer establishment "
               "preserved)");
      // A stale authority leaves a newer establishment untouched and reports RC_KEY_UNCONFIRMED.
      return RC_KEY_UNCONFIRMED;
    }
    // The password is kept, so begin_establish can run again without a new load.
    s.state = SESSION_NO_KEY;
    s.operation_id = 0;
    ++s.generation;
    zero_epoch_salt_locked(s);
    clear_cache_locked(s);
    clear_published();
  }
  log_warn(
      CAT_CRYPT,
      "T10-SESSION: rollback_establish \xE2\x86\x92 NO_KEY (password retained; partial Type 10 may remain \xE2\x80\x94 "
      "retry via CONFIRMED encrypt)");
  password_session_refresh_encrypted_cache();
  return RC_OK;
}

void logout() {
  Session& s = S();
  {
    std::lock_guard<std::mutex> g(s.mu);
    // A logout in the middle of a first encryption may leave Type 10 files behind that no scan
    // has counted yet: the gate closes rather than letting plaintext be written beside them.
    if (s.state == SESSION_ESTABLISHING) g_gate.store(true);
    forget_key_locked(s);
  }
  log_info(CAT_CRYPT, "T10-SESSION: logout \xE2\x86\x92 NO_KEY (gen bumped)");
}

void after_full_decrypt() {
  Session& s = S();
  {
    std::lock_guard<std::mutex> g(s.mu);
    forget_key_locked(s);
    // Opened after the forget; the rescan below closes it again if any Type 10 file remains.
    g_gate.store(false);
  }
  log_info(CAT_CRYPT, "T10-SESSION: after_full_decrypt \xE2\x86\x92 NO_KEY (PD-5)");
  password_session_refresh_encrypted_cache();
}

// Tries the published key when its salt matches, allowed only by state or for the confirming
// thread; then requires a confirmed salt, checks the cache, and last derives without the lock. A
// derived key is kept only if the generation did not move meanwhile, filling a free slot or
// replacing the slot at next_eviction.
ResultCode key_for_salt(const uint8_t salt[kSessionSaltSize], Secret* key) {
  if (!salt || !key) return RC_INVALID_PARAM;
  key->clear();
  Session& s = S();
  Secret password;
  uint64_t g0;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Numbers decrypted with a candidate key may be a wrong password's garbage: only the load
    // confirming it reads through it, so no health pass or deposit judges a coin by them.
    if (published_for(salt, key)) {
      if (s.state == SESSION_CONFIRMED || s.state == SESSION_ESTABLISHING || t_confirming) return RC_OK;
      key->clear();
      return RC_KEY_UNCONFIRMED;
    }
    if (s.state == SESSION_NO_KEY || s.password.empty()) return RC_LOCKED;
    // A key for a salt the KOVRA never confirmed would turn a wrong password's garbage into a
    // verdict on the coin: such files are not read until their salt is confirmed.
    if (!salt_confirmed_locked(s, salt)) return RC_KEY_UNCONFIRMED;
    for (const CacheEntry& e : s.cache) {
      if (e.valid && std::memcmp(e.salt, salt, 16) == 0) {
        *key = e.key;
        return RC_OK;
      }
    }
    password = s.password;
    g0 = s.generation;
  }
  uint8_t derived[kSessionKeySize];
  ResultCode rc = password_derive_key(password.data(), password.size(), salt, kKdfArgon2id, derived);
  if (rc != RC_OK) return rc;
  std::lock_guard<std::mutex> g(s.mu);
  // E.g. a logout during the derivation bumps the generation, so the derived key is wiped and
  // RC_LOCKED returned.
  if (s.generation != g0 || s.password.empty() || s.state == SESSION_NO_KEY) {
    OPENSSL_cleanse(derived, sizeof derived);
    log_warn(CAT_CRYPT,
             "T10-SESSION: key_for_salt discarded \xE2\x80\x94 generation/state changed during KDF (logout race)");
    return RC_LOCKED;
  }
  int slot = -1;
  for (int i = 0; i < kCacheEntries; ++i) {
    if (!s.cache[i].valid) {
      slot = i;
      break;
    }
  }
  // E.g. with every slot full and next_eviction at 2, slot 2 is replaced and next_eviction becomes
  // 3; from 3 it wraps to 0.
  if (slot < 0) {
    slot = s.next_eviction;
    s.cache[slot].key.clear();
    s.cache[slot].valid = false;
    s.next_eviction = (s.next_eviction + 1) % kCacheEntries;
  } else if (slot == s.next_eviction) {
    s.next_eviction = (s.next_eviction + 1) % kCacheEntries;
  }
  std::memcpy(s.cache[slot].salt, salt, 16);
  s.cache[slot].key.assign(derived, sizeof derived);
  s.cache[slot].valid = true;
  key->assign(derived, sizeof derived);
  OPENSSL_cleanse(derived, sizeof derived);
  return RC_OK;
}

PasswordSessionState password_session_state() {
  Session& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.state;
}

const char* password_session_key_state() {
  Session& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  switch (s.state) {
    case SESSION_CANDIDATE:
      return "candidate";
    case SESSION_ESTABLISHING:
      return "establishing";
    case SESSION_CONFIRMED:
      return "confirmed";
    default:
      // NO_KEY with a stored password is what a load leaves when there are no Type 10 files.
      return s.password.empty() ? "none" : "establishing_ready";
  }
}

bool password_session_key_set() {
  Session& s = S();
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.state != SESSION_NO_KEY || !s.password.empty()) return true;
  }
  return published_present();
}

bool password_session_epoch_salt(uint8_t salt[kSessionSaltSize]) {
  Session& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.salt_minted) return false;
  std::memcpy(salt, s.epoch_salt, kSessionSaltSize);
  return true;
}

ResultCode session_authority_take(SessionAuthority* a) {
  if (!a) return RC_INVALID_PARAM;
  a->clear();
  Session& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // Only ESTABLISHING and CONFIRMED sessions hand out authorities; the operation id is set only
  // for ESTABLISHING.
  if (s.state != SESSION_ESTABLISHING && s.state != SESSION_CONFIRMED) return RC_LOCKED;
  a->generation = s.generation;
  a->operation_id = s.state == SESSION_ESTABLISHING ? s.operation_id : 0;
  // The published lock is taken inside the session lock, the one order this file uses.
  Published& p = P();
  std::lock_guard<std::mutex> gp(p.mu);
  if (!p.present) {
    a->clear();
    return RC_LOCKED;
  }
  // Key and salt come from the published record in the same critical section that read the
  // generation.
  a->key = p.key;
  std::memcpy(a->salt, p.salt, kSessionSaltSize);
  a->valid = true;
  return RC_OK;
}

bool session_authority_valid(const SessionAuthority& a) {
  Session& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return authority_current_locked(s, a);
}

// On RC_OK the session lock stays held until commit_fence_leave, so no state change slips in while
// the caller commits. Each RC_OK needs exactly one leave on the same thread, with no call in
// between that takes the session lock, since std::mutex is not recursive.
ResultCode commit_fence_enter(const SessionAuthority& a) {
  if (!a.valid) return RC_INVALID_PARAM;
  Session& s = S();
  s.mu.lock();
  if (!authority_current_locked(s, a)) {
    s.mu.unlock();
    return RC_CANCELLED;
  }
  return RC_OK;
}

void commit_fence_leave() { S().mu.unlock(); }

// Unlike the refresh below it returns RC_OK even after an incomplete scan, though the gate is
// still forced true then.
ResultCode password_session_update_from_census(CensusCounts* counts) {
  CensusCounts local;
  CensusCounts* c = counts ? counts : &local;
  encrypted_file_census("", c);
  g_gate.store(c->complete ? c->valid_type10 > 0 : true);
  return RC_OK;
}

ResultCode password_session_refresh_encrypted_cache() {
  CensusCounts c;
  ResultCode rc = encrypted_file_census("", &c);
  if (rc != RC_OK) {
    g_gate.store(true);
    log_error(CAT_CRYPT,
              "T10-SESSION: refresh_encrypted_cache scan failed (%d) \xE2\x80\x94 cache forced TRUE (fail closed)",
              static_cast<int>(rc));
    return rc;
  }
  if (!c.complete) {
    g_gate.store(true);
    log_warn(CAT_CRYPT,
             "T10-SESSION: refresh_encrypted_cache incomplete scan \xE2\x80\x94 cache forced TRUE (fail closed)");
    return RC_ERROR;
  }
  g_gate.store(c.valid_type10 > 0);
  return RC_OK;
}

bool wallet_is_encrypted() { return g_gate.load(); }

// Only the first non-empty provider is kept; later ones are logged and ignored, and an empty one
// is ignored silently.
void set_detect_provider(PasswordDetectProvider provider) {
  if (!provider) return;
  std::lock_guard<std::mutex> g(g_provider_mu);
  if (g_detect) {
    log_warn(
        CAT_CRYPT,
        "T10-SESSION: detect provider already installed \xE2\x80\x94 ignoring subsequent set (one-shot lock-down)");
    return;
  }
  g_detect = std::move(provider);
}

void set_detect_hash_provider(PasswordDetectHashProvider provider) {
  if (!provider) return;
  std::lock_guard<std::mutex> g(g_provider_mu);
  if (g_detect_hash) {
    log_warn(CAT_CRYPT,
             "T10-SESSION: detect_hash provider already installed \xE2\x80\x94 ignoring subsequent set (one-shot "
             "lock-down)");
    return;
  }
  g_detect_hash = std::move(provider);
}

// Counts only Bank and Fracked, and only for the boot log, skipping files whose header cannot be
// read; the write gate comes from the full census at the end.
void encrypted_file_census_at_boot() {
  int type10 = 0, legacy = 0, plaintext = 0;
  for (const WalletEntry& w : wallet_registry().entries()) {
    for (int idx : {WF_BANK, WF_FRACKED}) {
      std::string folder;
      if (wallet_folder_path(w.path, idx, &folder) != RC_OK) continue;
      std::vector<std::string> names;
      if (census_list_bin(folder, &names) != RC_OK) continue;
      for (const std::string& n : names) {
        CoinFileHeader h;
        if (coin_file_read_header(path_join(folder, n), &h, nullptr, nullptr) != RC_OK) continue;
        if (h.format == kFormat10)
          ++type10;
        else if (h.encryption_type != 0)
          ++legacy;
        else
          ++plaintext;
      }
    }
  }
  if (type10 > 0)
    log_warn(CAT_CRYPT,
             "BOOT: %d Type 10 encrypted .bin file(s) found (plaintext=%d). Password required via "
             "/api/system/load-password.",
             type10, plaintext);
  if (legacy > 0)
    log_warn(CAT_CRYPT,
             "BOOT: %d legacy interim-encrypted .bin file(s) found (plaintext=%d). This build does not support them "
             "\xE2\x80\x94 restore a plaintext backup of those coins.",
             legacy, plaintext);
  if (type10 == 0 && legacy == 0) {
    if (plaintext > 0)
      log_info(CAT_CRYPT, "BOOT: no encrypted .bin files; %d plaintext coin file(s) in Bank/Fracked.", plaintext);
    else
      log_info(CAT_CRYPT, "BOOT: no coin files found in Bank/Fracked of any wallet.");
  }
  ResultCode rc = password_session_refresh_encrypted_cache();
  if (rc != RC_OK)
    log_error(
        CAT_CRYPT,
        "BOOT: t10_session_refresh_encrypted_cache failed (%d) \xE2\x80\x94 assuming wallet may be encrypted (write "
        "gate TRUE)",
        static_cast<int>(rc));
  else
    log_info(CAT_CRYPT, "BOOT: Type 10 write-gate cache refreshed (wallet_is_encrypted=%s)",
             wallet_is_encrypted() ? "true" : "false");
}

void password_session_install() {
  // One adapter for the process, created on the first call and never freed; later calls install
  // the same object again.
  static VaultCoinSession* session = new VaultCoinSession();
  coin_session_install(session);
}

bool password_session_key_cached(const uint8_t salt[kSessionSaltSize]) {
  Session& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  for (const CacheEntry& e : s.cache)
    if (e.valid && std::memcmp(e.salt, salt, 16) == 0) return true;
  return false;
}
