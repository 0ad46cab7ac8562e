/*
 * Stores journal files that hold secrets. They are sealed with AES-256-GCM under the installed
 * coin session's key when the wallet is encrypted, and written as plain bytes otherwise. The
 * sealed form is recognized by its magic and version, so secret_journal_read accepts both forms.
 * The salt stored in each header lets the session find the file's key. secret_journal_salt reads
 * only that salt, and secret_journal_opens tests whether a given key authenticates a file.
 */
#include "coins/secret_journal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "base/crypto.h"
#include "coins/coin_session.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// "RCSJ", version 1, three zero bytes, salt, nonce, tag; the 36 bytes before the tag are the
// additional data, so a header changed on disk fails the tag.
constexpr uint8_t kMagic[4] = {'R', 'C', 'S', 'J'};
constexpr uint8_t kVersion = 1;
constexpr size_t kSaltAt = 8;
constexpr size_t kNonceAt = kSaltAt + kSessionSaltSize;  // 24
constexpr size_t kTagAt = kNonceAt + 12;                 // 36
// A sealed file is therefore 52 bytes longer than its plaintext: 100 bytes of journal become a
// 152-byte file.
constexpr size_t kHeader = kTagAt + 16;                  // 52

bool sealed(const std::string& b) {
  // Anything shorter than a header, or with another magic or version, counts as unsealed.
  return b.size() >= kHeader && std::memcmp(b.data(), kMagic, 4) == 0 && static_cast<uint8_t>(b[4]) == kVersion;
}

}  // namespace

ResultCode secret_journal_write(const std::string& path, const uint8_t* data, size_t n, JournalWrite mode) {
  if (path.empty() || (!data && n > 0)) return RC_INVALID_PARAM;
  DurableOptions opt;
  opt.no_replace = mode == JournalWrite::kCreateNew;
  CoinSession* session = coin_session_installed();
  if (!session || !session->wallet_is_encrypted()) return durable_write(path, data, n, opt);
  SessionAuthority a;
  // On an encrypted wallet nothing is written in the clear. Without a confirmed session and a
  // full-size key, the call fails with RC_LOCKED.
  if (!session->is_confirmed() || session->authority_take(&a) != RC_OK || !a.valid ||
      a.key.size() != kSessionKeySize) {
    log_error(CAT_CRYPT, "Journal not written: wallet is encrypted and the session is not confirmed: %s", path.c_str());
    return RC_LOCKED;
  }
  Secret b(kHeader + n);
  std::memcpy(b.data(), kMagic, 4);
  b[4] = kVersion;
  std::memcpy(b.data() + kSaltAt, a.salt, kSessionSaltSize);
  // Each write gets a fresh nonce, so rewriting the same journal under the same key never reuses
  // one. If random bytes cannot be had, nothing is written.
  ResultCode rc = random_fill_named_strict(b.data() + kNonceAt, 12);
  if (rc != RC_OK) return rc;
  if (n > 0) std::memcpy(b.data() + kHeader, data, n);
  // Encrypts the copied data in place after the header, authenticates the first 36 header bytes as
  // additional data and writes the tag into its slot.
  rc = aes256_gcm(true, a.key.data(), b.data() + kNonceAt, b.data(), kTagAt, b.data() + kHeader, n, b.data() + kTagAt);
  // The key is cleared before the result is checked, so it is wiped on both paths.
  a.clear();
  if (rc != RC_OK) return RC_ENCRYPTION;
  return durable_write(path, b.data(), b.size(), opt);
}

ResultCode secret_journal_read(const std::string& path, size_t max_bytes, Secret* out) {
  if (path.empty() || !out) return RC_INVALID_PARAM;
  out->clear();
  std::string b;
  // The cap allows for the header, so a sealed file of max_bytes plaintext still fits. It is
  // clamped to SIZE_MAX instead of overflowing.
  ResultCode rc = read_regular_file(path, &b, max_bytes > SIZE_MAX - kHeader ? SIZE_MAX : max_bytes + kHeader);
  if (rc != RC_OK) return rc;
  auto wipe = [&b] { OPENSSL_cleanse(b.data(), b.size()); };
  if (!sealed(b)) {
    // A plain journal has no header, so it must fit within max_bytes itself.
    if (b.size() > max_bytes) {
      wipe();
      return RC_FILE;
    }
    out->assign(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    wipe();
    return RC_OK;
  }
  CoinSession* session = coin_session_installed();
  if (!session) return RC_LOCKED;
  Secret key;
  rc = session->key_for_salt(reinterpret_cast<const uint8_t*>(b.data()) + kSaltAt, &key);
  if (rc != RC_OK) return rc;
  if (key.size() != kSessionKeySize) return RC_LOCKED;
  Secret plain(reinterpret_cast<const uint8_t*>(b.data()) + kHeader, b.size() - kHeader);
  uint8_t tag[16];
  std::memcpy(tag, b.data() + kTagAt, 16);
  rc = aes256_gcm(false, key.data(), reinterpret_cast<const uint8_t*>(b.data()) + kNonceAt,
                  reinterpret_cast<const uint8_t*>(b.data()), kTagAt, plain.data(), plain.size(), tag);
  // A wrong key and any change to the header, nonce, tag or ciphertext all fail here the same way.
  if (rc != RC_OK) return RC_CORRUPT_FILE;
  *out = std::move(plain);
  return RC_OK;
}

ResultCode secret_journal_salt(const std::string& path, uint8_t salt[kSessionSaltSize]) {
  int fd = -1;
  uint64_t size = 0;
  const ResultCode rc = open_regular_file(path, &fd, &size);
  if (rc != RC_OK) return rc == RC_NOT_FOUND ? RC_NOT_FOUND : RC_FILE;
  std::string b(kHeader, '\0');
  size_t got = 0;
  while (got < kHeader) {
    const ssize_t r = ::read(fd, b.data() + got, kHeader - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  b.resize(got);
  // Only the header is read, and a plain or truncated journal reports RC_NOT_FOUND, the same as a
  // missing file.
  if (!sealed(b)) return RC_NOT_FOUND;
  std::memcpy(salt, b.data() + kSaltAt, kSessionSaltSize);
  return RC_OK;
}

bool secret_journal_opens(const std::string& path, const uint8_t* key) {
  std::string b;
  if (!key || read_regular_file(path, &b, SIZE_MAX) != RC_OK || !sealed(b)) return false;
  Secret plain(reinterpret_cast<const uint8_t*>(b.data()) + kHeader, b.size() - kHeader);
  uint8_t tag[16];
  std::memcpy(tag, b.data() + kTagAt, 16);
  const ResultCode rc = aes256_gcm(false, key, reinterpret_cast<const uint8_t*>(b.data()) + kNonceAt,
                                   reinterpret_cast<const uint8_t*>(b.data()), kTagAt, plain.data(), plain.size(), tag);
  OPENSSL_cleanse(b.data(), b.size());
  return rc == RC_OK;
}
