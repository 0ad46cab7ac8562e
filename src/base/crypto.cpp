/*
 * Implements the header's primitives on top of OpenSSL libcrypto. Both counter-mode entry points
 * share one ECB-based keystream routine. The fixed-length hashes share one chunking digest routine
 * that logs each failing step with its own message. The two CRCs share a table builder and a byte
 * loop. Every random source draws from one generator wrapper that a test seam can force to fail;
 * the sources differ only in what they do after a failure. Between calls the only state is the two
 * CRC tables and the fallback generator's seed, each set up on first use.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/mutex.h"
#include "base/test_seams.h"
#include "base/log_sink.h"

namespace {

// Caps each length handed to the library in one call; larger inputs are split, or refused where a
// function allows no more.
constexpr size_t kMaxU32 = 0xFFFFFFFFull;

// Pops the oldest queued OpenSSL error code for the log line and clears the rest of this thread's
// queue, so a later call never reports a stale error.
unsigned long last_ssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  return e;
}

// Deleters that let unique_ptr free OpenSSL contexts on every return path, including the early
// error returns.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // wipes the key schedule
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The generator itself, or a failure when a test asks for one: lets the tests show what each
// source does when the platform generator breaks.
bool system_random(void* buffer, size_t length) {
  if (test_seam_on("RNG_FAIL")) return false;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    // RAND_bytes takes an int length, so larger requests are filled in pieces of at most 2^31 - 1
    // bytes; any failing piece fails the whole fill.
    size_t piece = length > 0x7FFFFFFF ? 0x7FFFFFFF : length;
    if (RAND_bytes(p, static_cast<int>(piece)) != 1) {
      last_ssl_error();
      return false;
    }
    p += piece;
    length -= piece;
  }
  return true;
}

// Big-endian increment of bytes 8-15 only: ...00 FF becomes ...01 00, and all-FF wraps to zero
// without carrying into bytes 0-7.
void increment_low64(uint8_t block[16]) {
  for (int i = 15; i >= 8; --i) {
    if (++block[i] != 0) break;
  }
}

// Counter mode built from ECB so the counter layout is ours (OpenSSL's CTR carries across all 16
// bytes). Counters are encrypted in strides of 64 blocks to keep provider calls few.
ResultCode ctr_xor(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t first_counter[16], uint8_t* data,
                   size_t length, bool log_failures) {
  // Each pass encrypts up to 64 counter blocks (1 KiB) and XORs that keystream into the data.
  constexpr size_t kStride = 64;
  uint8_t counter[16];
  uint8_t blocks[kStride * 16];
  uint8_t stream[kStride * 16];
  std::memcpy(counter, first_counter, 16);
  ResultCode rc = RC_OK;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    if (log_failures) base_log(LOG_ERROR, CAT_CRYPT, "BCryptOpenAlgorithmProvider failed: 0x%08X", (unsigned)last_ssl_error());
    rc = RC_ENCRYPTION;
  } else if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr) != 1) {
    if (log_failures) base_log(LOG_ERROR, CAT_CRYPT, "BCryptGenerateSymmetricKey failed: 0x%08X", (unsigned)last_ssl_error());
    rc = RC_ENCRYPTION;
  } else if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    if (log_failures) base_log(LOG_ERROR, CAT_CRYPT, "BCryptSetProperty ECB failed: 0x%08X", (unsigned)last_ssl_error());
    rc = RC_ENCRYPTION;
  } else {
    size_t done = 0;
    while (done < length) {
      size_t remaining = length - done;
      // Rounds up to whole blocks, capped at the stride. For 1030 bytes the first pass covers 64
      // blocks (1024 bytes); the second uses 1 block and XORs only the 6 bytes left. A partial
      // last block still uses up one counter value.
      size_t nblocks = (remaining + 15) / 16;
      if (nblocks > kStride) nblocks = kStride;
      for (size_t b = 0; b < nblocks; ++b) {
        std::memcpy(blocks + b * 16, counter, 16);
        increment_low64(counter);
      }
      int outl = 0;
      if (EVP_EncryptUpdate(ctx.get(), stream, &outl, blocks, static_cast<int>(nblocks * 16)) != 1 ||
          outl != static_cast<int>(nblocks * 16)) {
        if (log_failures) base_log(LOG_ERROR, CAT_CRYPT, "BCryptEncrypt counter block failed: 0x%08X", (unsigned)last_ssl_error());
        rc = RC_ENCRYPTION;
        break;
      }
      size_t n = nblocks * 16 < remaining ? nblocks * 16 : remaining;
      for (size_t i = 0; i < n; ++i) data[done + i] ^= stream[i];
      done += n;
    }
  }
  // The counters and keystream could rebuild the plaintext of this call, so all three stack
  // buffers are wiped on both success and failure.
  OPENSSL_cleanse(counter, sizeof counter);
  OPENSSL_cleanse(blocks, sizeof blocks);
  OPENSSL_cleanse(stream, sizeof stream);
  return rc;
}

// `msgs` gives one log format per step, in order: context creation, init, update, final. The input
// is fed in pieces no larger than kMaxU32.
ResultCode digest(const EVP_MD* md, const void* data, size_t length, uint8_t* out, const char* const msgs[4]) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) {
    base_log(LOG_ERROR, CAT_CRYPT, msgs[0], (unsigned)last_ssl_error());
    return RC_ERROR;
  }
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    base_log(LOG_ERROR, CAT_CRYPT, msgs[1], (unsigned)last_ssl_error());
    return RC_ERROR;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t piece = length > kMaxU32 ? kMaxU32 : length;
    if (EVP_DigestUpdate(ctx.get(), p, piece) != 1) {
      base_log(LOG_ERROR, CAT_CRYPT, msgs[2], (unsigned)last_ssl_error());
      return RC_ERROR;
    }
    p += piece;
    length -= piece;
  }
  unsigned int outl = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &outl) != 1) {
    base_log(LOG_ERROR, CAT_CRYPT, msgs[3], (unsigned)last_ssl_error());
    return RC_ERROR;
  }
  return RC_OK;
}

const char* const kShaMsgs[4] = {"BCryptOpenAlgorithmProvider SHA256 failed: 0x%08X", "BCryptCreateHash SHA256 failed: 0x%08X",
                                 "BCryptHashData SHA256 failed: 0x%08X", "BCryptFinishHash SHA256 failed: 0x%08X"};
const char* const kShaLargeMsgs[4] = {"SHA256: BCryptOpenAlgorithmProvider failed: 0x%08X",
                                      "SHA256: BCryptCreateHash failed: 0x%08X", "SHA256: BCryptHashData failed: 0x%08X",
                                      "SHA256: BCryptFinishHash failed: 0x%08X"};
const char* const kMd5Msgs[4] = {"BCryptOpenAlgorithmProvider MD5 failed: 0x%08X", "BCryptCreateHash MD5 failed: 0x%08X",
                                 "BCryptHashData MD5 failed: 0x%08X", "BCryptFinishHash MD5 failed: 0x%08X"};

// Reflected CRC table: entry i is byte i run through eight LSB-first shift-and-XOR steps with the
// polynomial.
struct Crc32Table {
  uint32_t t[256];
  explicit Crc32Table(uint32_t poly) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (poly ^ (c >> 1)) : (c >> 1);
      t[i] = c;
    }
  }
};

// Starts from all ones and complements at the end. A zero length with non-null data gives 0, and
// the usual check input "123456789" gives 0xCBF43926 for the IEEE table.
uint32_t crc_run(const uint32_t* table, const void* data, size_t length) {
  if (!data) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

ResultCode aes128_ctr_nonce8(const uint8_t key16[16], const uint8_t nonce8[8], uint8_t* data, size_t length) {
  if (!key16 || !nonce8 || !data || length == 0) return RC_INVALID_PARAM;
  // First counter block is the nonce followed by eight zero bytes, so the counter starts at zero
  // in bytes 8-15.
  uint8_t first[16] = {0};
  std::memcpy(first, nonce8, 8);
  ResultCode rc = ctr_xor(EVP_aes_128_ecb(), key16, first, data, length, true);
  OPENSSL_cleanse(first, sizeof first);
  return rc;
}

ResultCode aes256_ctr_block16(const uint8_t key32[32], const uint8_t counter16[16], uint8_t* data, size_t length) {
  if (!key32 || !counter16 || !data || length == 0) return RC_INVALID_PARAM;
  // Passes false for log_failures, so cipher failures on this path are returned without a log
  // line.
  return ctr_xor(EVP_aes_256_ecb(), key32, counter16, data, length, false);
}

ResultCode aes256_gcm(bool encrypt, const uint8_t key32[32], const uint8_t nonce12[12], const uint8_t* aad,
                      size_t aad_length, uint8_t* data, size_t length, uint8_t tag16[16]) {
  // Argument and size errors here return RC_ENCRYPTION, not RC_INVALID_PARAM, so callers see one
  // failure code.
  if (!key32 || !nonce12 || !tag16 || (length > 0 && !data) || (aad_length > 0 && !aad)) return RC_ENCRYPTION;
  if (length > kMaxU32 || aad_length > kMaxU32) return RC_ENCRYPTION;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx != nullptr;
  if (ok) {
    // Two-stage init: the first call picks the cipher, the IV-length control must then come before
    // the second call, which installs the key and the 12-byte nonce.
    ok = (encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                  : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1;
  }
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1;
  if (ok) {
    ok = (encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key32, nonce12)
                  : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key32, nonce12)) == 1;
  }
  // Feed in pieces that fit an int; the library streams GCM across calls.
  auto feed = [&](const uint8_t* in, uint8_t* out, size_t n) {
    size_t total = 0;
    while (ok && n > 0) {
      // Pieces are capped at 2^30 bytes to stay inside the int length the update call takes.
      int piece = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
      int outl = 0;
      ok = (encrypt ? EVP_EncryptUpdate(ctx.get(), out, &outl, in, piece)
                    : EVP_DecryptUpdate(ctx.get(), out, &outl, in, piece)) == 1;
      if (ok && out && outl != piece) ok = false;  // output must match input length
      in += piece;
      if (out) out += piece;
      n -= piece;
      total += piece;
    }
    return total;
  };
  // Additional data goes in with a null output pointer, which GCM treats as authenticated-only
  // input. It must come before the payload.
  if (ok && aad_length > 0) feed(aad, nullptr, aad_length);
  if (ok && length > 0) feed(data, data, length);
  // The expected tag has to be installed before the decrypt final call, because that call is where
  // the tag is checked.
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag16) == 1;
  if (ok) {
    uint8_t tail[16];
    int outl = 0;
    ok = (encrypt ? EVP_EncryptFinal_ex(ctx.get(), tail, &outl) : EVP_DecryptFinal_ex(ctx.get(), tail, &outl)) == 1;
    // GCM produces no bytes at finalisation; any output there is treated as failure.
    if (ok && outl != 0) ok = false;
    OPENSSL_cleanse(tail, sizeof tail);
  }
  // The tag can only be read after the final call has completed the authentication.
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag16) == 1;
  if (!ok) {
    last_ssl_error();
    // Decryption ran in place before the tag was checked, so the buffer holds unauthenticated
    // plaintext and is wiped.
    if (!encrypt && data && length > 0) OPENSSL_cleanse(data, length);
    return RC_ENCRYPTION;
  }
  return RC_OK;
}

ResultCode sha256(const void* data, size_t length, uint8_t out32[32]) {
  // Inputs of 2^31 bytes or more are refused here; sha256_large has no such cap.
  if (!out32 || (!data && length > 0) || length > 0x7FFFFFFF) return RC_INVALID_PARAM;
  return digest(EVP_sha256(), data, length, out32, kShaMsgs);
}

ResultCode sha256_large(const void* data, size_t length, uint8_t out32[32]) {
  if (!out32 || (!data && length > 0)) return RC_ERROR;
  // Every digest failure is folded into RC_ERROR.
  return digest(EVP_sha256(), data, length, out32, kShaLargeMsgs) == RC_OK ? RC_OK : RC_ERROR;
}

ResultCode sha256_hex(const void* data, size_t length, std::string* out) {
  if (!out) return RC_ERROR;
  // Cleared first, so any failure leaves `out` empty rather than holding an older value.
  out->clear();
  uint8_t d[32];
  if (sha256_large(data, length, d) != RC_OK) return RC_ERROR;
  *out = hex_lower(d, sizeof d);
  return RC_OK;
}

ResultCode sha256_file(const std::string& path, uint8_t out32[32], uint64_t* bytes_hashed) {
  // Zeroed up front and set only on success, so a failed call never reports a partial count.
  if (bytes_hashed) *bytes_hashed = 0;
  if (!out32) return RC_INVALID_PARAM;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return RC_FILE;
  constexpr size_t kPiece = 1u << 20;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
  if (!buf) {
    std::fclose(f);
    return RC_MEMORY;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  ResultCode rc = RC_OK;
  uint64_t total = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    rc = RC_ERROR;
  } else {
    for (;;) {
      size_t n = std::fread(buf.get(), 1, kPiece, f);
      if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.get(), n) != 1) {
        rc = RC_ERROR;
        break;
      }
      total += n;
      // A short read means end of file or an error, and ferror tells them apart. A file of exactly
      // 1 MiB takes one full read and then a read of 0 bytes before the loop stops.
      if (n < kPiece) {
        if (std::ferror(f)) rc = RC_ERROR;
        break;
      }
    }
    unsigned int outl = 0;
    if (rc == RC_OK && EVP_DigestFinal_ex(ctx.get(), out32, &outl) != 1) rc = RC_ERROR;
  }
  std::fclose(f);
  if (rc != RC_OK) last_ssl_error();
  if (rc == RC_OK && bytes_hashed) *bytes_hashed = total;
  return rc;
}

ResultCode md5(const void* data, size_t length, uint8_t out16[16]) {
  if (!out16 || (!data && length > 0)) return RC_INVALID_PARAM;
  return digest(EVP_md5(), data, length, out16, kMd5Msgs);
}

uint32_t crc32_ieee(const void* data, size_t length) {
  static const Crc32Table table(0xEDB88320u);  // built once, thread-safe static init
  return crc_run(table.t, data, length);
}

uint32_t crc32c(const void* data, size_t length) {
  static const Crc32Table table(0x82F63B78u);
  return crc_run(table.t, data, length);
}

ResultCode random_fill(void* buffer, size_t length) {
  // A zero length succeeds even with a null buffer; a null buffer with a nonzero length is
  // RC_INVALID_PARAM.
  if (!buffer || length == 0) return length == 0 ? RC_OK : RC_INVALID_PARAM;
  if (system_random(buffer, length)) return RC_OK;
  // The failed fill may have written part of the buffer, so it is zeroed before the failure is
  // reported.
  OPENSSL_cleanse(buffer, length);
  base_log(LOG_ERROR, CAT_CRYPT, "random_fill: system generator failed (%zu bytes)", length);
  return RC_ENCRYPTION;
}

ResultCode random_fill_strict(void* buffer, size_t length) {
  if (!buffer || length == 0 || length > kMaxU32) return RC_INVALID_PARAM;
  if (system_random(buffer, length)) return RC_OK;
  OPENSSL_cleanse(buffer, length);
  return RC_ENCRYPTION;
}

void random_fill_fallback(void* buffer, size_t length) {
  if (!buffer || length == 0) return;
  if (system_random(buffer, length)) return;
  base_log(LOG_WARN, CAT_CRYPT, "BCrypt RNG failed, using fallback");
  // The ordinary generator needs a seed once; its draws are shared, so take them under a lock.
  static Mutex fallback_mutex;  // guards rand(); stands alone in the lock order
  // The lock covers both the one-time seeding and the draws, so two threads falling back together
  // neither seed twice nor interleave rand() calls.
  MutexLock lock(fallback_mutex);
  static bool seeded = false;
  if (!seeded) {
    // Seed mixes the current time with the address of the static flag.
    std::srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(&seeded)));
    seeded = true;
  }
  uint8_t* p = static_cast<uint8_t*>(buffer);
  // Overwrites every byte, including any the failed system fill left behind; each byte is the low
  // 8 bits of one rand() draw.
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(std::rand() & 0xFF);
}

ResultCode random_fill_named_strict(void* buffer, size_t length) {
  // A null buffer is RC_ERROR even for length 0, because it is checked before the length.
  if (!buffer) return RC_ERROR;
  if (length == 0) return RC_OK;
  // Lengths above kMaxU32 never reach the generator; they fall through to the wipe and RC_ERROR.
  if (length <= kMaxU32 && system_random(buffer, length)) return RC_OK;
  OPENSSL_cleanse(buffer, length);
  return RC_ERROR;
}

std::string hex_lower(const void* data, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  if (!data) return s;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Two characters per byte, high nibble first: bytes 0A FF give "0aff". A null `data` gives an
  // empty string.
  s.resize(length * 2);
  for (size_t i = 0; i < length; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 0xF];
  }
  return s;
}
