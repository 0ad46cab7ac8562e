/*
 * Turns a POWN journal into one byte buffer and back. The buffer is a 28-byte header (magic,
 * version, mode, two unwritten reserved bytes, a big-endian coin count at offset 8, and the AD at
 * offset 12), then one record per coin, then a SHA-256 digest of everything before it.
 * deposit_journal_write builds and hashes the buffer and hands it to secret_journal_write.
 * deposit_journal_read gets it back through secret_journal_read, checks the digest and header,
 * then walks the records, bounding each one against the body. deposit_journal_apply rebuilds a
 * coin's proposed numbers from one record.
 */
#include "operations/deposit_journal.h"

#include <cstring>

#include "base/crypto.h"
#include "coins/coin_folder.h"
#include "coins/secret_journal.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

const char kMagic[4] = {'Z', 'P', 'J', 'N'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 4 + 1 + 1 + 2 + 4 + 16;  // magic, version, mode, reserved, count, AD
constexpr size_t kDigestSize = 32;
constexpr size_t kMaxCoins = 65535;
constexpr size_t kMaxNameBytes = 255;
const char kPrefix[] = "pown-";
const char kSuffix[] = ".journal";

void put_u16(Secret& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put_u32(Secret& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get_u16(const Secret& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t get_u32(const Secret& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A record is a 2-byte name length, the name, a denomination byte, a 4-byte serial number and, in
// JOURNAL_POWN, the proposed-number block; e.g. "a.bin" in JOURNAL_POWN_SUM takes 2+5+1+4 = 12
// bytes.
size_t record_size(JournalMode mode, size_t name_len) {
  return 2 + name_len + 1 + 4 + (mode == JOURNAL_POWN ? kAnBlockSize : 0);
}

// A name without '/' cannot point path_join at any folder other than Suspect.
bool name_ok(const std::string& name) {
  return deposit_journal_is_name(name) && name.find('/') == std::string::npos;
}

}  // namespace

ResultCode deposit_journal_new_name(std::string* name) {
  if (!name) return RC_INVALID_PARAM;
  uint8_t r[8];
  ResultCode rc = random_fill(r, sizeof r);
  if (rc != RC_OK) return rc;
  *name = std::string(kPrefix) + hex_lower(r, sizeof r) + kSuffix;
  return RC_OK;
}

bool deposit_journal_is_name(const std::string& file_name) {
  // sizeof counts the terminating NUL, hence the -1: p = 5 and s = 8, and the strict > requires at
  // least one character between prefix and suffix.
  const size_t p = sizeof kPrefix - 1, s = sizeof kSuffix - 1;
  return file_name.size() > p + s && file_name.compare(0, p, kPrefix) == 0 &&
         file_name.compare(file_name.size() - s, s, kSuffix) == 0;
}

ResultCode deposit_journal_from_coins(JournalMode mode, const uint8_t* ad16, const std::vector<Coin>& coins,
                                      const std::vector<std::string>& file_names, PownJournal* out) {
  if (!out || coins.size() != file_names.size() || (mode == JOURNAL_POWN_SUM && !ad16)) return RC_INVALID_PARAM;
  PownJournal j;
  j.mode = mode;
  if (mode == JOURNAL_POWN_SUM) j.ad.assign(ad16, 16);
  j.coins.resize(coins.size());
  for (size_t i = 0; i < coins.size(); ++i) {
    const Coin& c = coins[i];
    if (mode == JOURNAL_POWN && !c.has_pans) return RC_INVALID_PARAM;
    JournalCoin& jc = j.coins[i];
    jc.file_name = file_names[i];
    jc.denomination = c.denomination;
    jc.serial_number = c.serial_number;
    if (mode == JOURNAL_POWN) jc.pans.assign(&c.pan[0][0], kAnBlockSize);
  }
  *out = std::move(j);
  return RC_OK;
}

ResultCode deposit_journal_write(const std::string& suspect_folder, const std::string& name, const PownJournal& j) {
  if (suspect_folder.empty() || !name_ok(name) || j.coins.size() > kMaxCoins) return RC_INVALID_PARAM;
  // The AD must be exactly 16 bytes in POWN SUM mode and absent in POWN mode, so the header's AD
  // slot is filled only when it has meaning.
  if (j.mode == JOURNAL_POWN_SUM ? j.ad.size() != 16 : !j.ad.empty()) return RC_INVALID_PARAM;
  size_t total = kHeaderSize + kDigestSize;
  for (const JournalCoin& c : j.coins) {
    if (c.file_name.empty() || c.file_name.size() > kMaxNameBytes) return RC_INVALID_PARAM;
    if (c.pans.size() != (j.mode == JOURNAL_POWN ? kAnBlockSize : 0)) return RC_INVALID_PARAM;
    total += record_size(j.mode, c.file_name.size());
  }
  // `total` already includes the digest, so after the record loop `at` is total - 32 and the
  // digest lands in the last 32 bytes.
  Secret b(total);
  std::memcpy(b.data(), kMagic, 4);
  b[4] = kVersion;
  b[5] = static_cast<uint8_t>(j.mode);
  put_u32(b, 8, static_cast<uint32_t>(j.coins.size()));
  if (j.mode == JOURNAL_POWN_SUM) std::memcpy(b.data() + 12, j.ad.data(), 16);
  size_t at = kHeaderSize;
  for (const JournalCoin& c : j.coins) {
    put_u16(b, at, static_cast<uint16_t>(c.file_name.size()));
    std::memcpy(b.data() + at + 2, c.file_name.data(), c.file_name.size());
    at += 2 + c.file_name.size();
    b[at] = static_cast<uint8_t>(c.denomination);
    put_u32(b, at + 1, c.serial_number);
    at += 5;
    if (j.mode == JOURNAL_POWN) {
      std::memcpy(b.data() + at, c.pans.data(), kAnBlockSize);
      at += kAnBlockSize;
    }
  }
  // The digest covers the header and every record, and read checks it before trusting any field.
  if (sha256_large(b.data(), at, b.data() + at) != RC_OK) return RC_ERROR;
  ResultCode rc = secret_journal_write(path_join(suspect_folder, name), b.data(), b.size());
  if (rc != RC_OK) log_error(CAT_CMD, "POWN journal: cannot write %s (%d)", name.c_str(), static_cast<int>(rc));
  return rc;
}

ResultCode deposit_journal_read(const std::string& suspect_folder, const std::string& name, PownJournal* out) {
  if (suspect_folder.empty() || !name_ok(name) || !out) return RC_INVALID_PARAM;
  const std::string path = path_join(suspect_folder, name);
  // The read limit is the largest journal possible: 65535 records in JOURNAL_POWN mode, each with
  // a 255-byte name.
  const uint64_t max_size = kHeaderSize + kDigestSize + kMaxCoins * record_size(JOURNAL_POWN, kMaxNameBytes);
  Secret b;
  ResultCode read_rc = secret_journal_read(path, static_cast<size_t>(max_size), &b);
  // A locked wallet or an unconfirmed key is passed through unchanged, so the caller can tell
  // "cannot unseal yet" from a damaged file.
  if (read_rc == RC_LOCKED || read_rc == RC_KEY_UNCONFIRMED) return read_rc;
  if (read_rc == RC_CORRUPT_FILE) return RC_CORRUPT_FILE;
  if (read_rc != RC_OK) return RC_FILE;
  // Anything shorter than a header plus a digest cannot be a journal.
  if (b.size() < kHeaderSize + kDigestSize) return RC_CORRUPT_FILE;

  const size_t body = b.size() - kDigestSize;
  uint8_t digest[32];
  if (sha256_large(b.data(), body, digest) != RC_OK || std::memcmp(digest, b.data() + body, 32) != 0 ||
      std::memcmp(b.data(), kMagic, 4) != 0 || b[4] != kVersion || b[5] > JOURNAL_POWN_SUM) {
    return RC_CORRUPT_FILE;
  }
  PownJournal j;
  j.mode = static_cast<JournalMode>(b[5]);
  const uint32_t count = get_u32(b, 8);
  // The count comes from the file, so it is bounded before resize allocates records.
  if (count > kMaxCoins) return RC_CORRUPT_FILE;
  if (j.mode == JOURNAL_POWN_SUM) j.ad.assign(b.data() + 12, 16);
  j.coins.resize(count);
  size_t at = kHeaderSize;
  for (JournalCoin& c : j.coins) {
    // Each length field and each whole record is checked against the body first, so a bad count or
    // length never reads into the digest or past the buffer.
    if (at + 2 > body) return RC_CORRUPT_FILE;
    const size_t len = get_u16(b, at);
    if (len == 0 || len > kMaxNameBytes || at + record_size(j.mode, len) > body) return RC_CORRUPT_FILE;
    c.file_name.assign(reinterpret_cast<const char*>(b.data() + at + 2), len);
    at += 2 + len;
    c.denomination = static_cast<int8_t>(b[at]);
    c.serial_number = get_u32(b, at + 1);
    at += 5;
    if (j.mode == JOURNAL_POWN) {
      c.pans.assign(b.data() + at, kAnBlockSize);
      at += kAnBlockSize;
    }
  }
  // Bytes left over after the last record also mark the file corrupt.
  if (at != body) return RC_CORRUPT_FILE;
  *out = std::move(j);
  return RC_OK;
}

ResultCode deposit_journal_list(const std::string& suspect_folder, std::vector<std::string>* names) {
  if (!names) return RC_INVALID_PARAM;
  names->clear();
  std::vector<std::string> all;
  ResultCode rc = list_folder_files(suspect_folder, kSuffix, &all);
  // A Suspect folder that does not exist yet simply holds no journals.
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return rc;
  for (std::string& n : all) {
    if (deposit_journal_is_name(n)) names->push_back(std::move(n));
  }
  return RC_OK;
}

ResultCode deposit_journal_remove(const std::string& suspect_folder, const std::string& name) {
  if (suspect_folder.empty() || !name_ok(name)) return RC_INVALID_PARAM;
  const std::string path = path_join(suspect_folder, name);
  ResultCode rc = remove_file(path);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "POWN journal: cannot remove %s", name.c_str());
    return rc;
  }
  // Syncing the folder makes the removal itself durable, so a crash cannot bring back a journal
  // that was already settled.
  sync_folder_of(path);
  return RC_OK;
}

ResultCode deposit_journal_apply(const PownJournal& j, const JournalCoin& jc, Coin* coin) {
  // The record must name the same serial number and denomination as the coin, so it is never
  // applied to another coin that has the same file name.
  if (!coin || coin->serial_number != jc.serial_number || coin->denomination != jc.denomination) {
    return RC_INVALID_PARAM;
  }
  if (j.mode == JOURNAL_POWN) {
    if (jc.pans.size() != kAnBlockSize) return RC_INVALID_PARAM;
    std::memcpy(&coin->pan[0][0], jc.pans.data(), kAnBlockSize);
  } else {
    if (j.ad.size() != 16) return RC_INVALID_PARAM;
    // POWN SUM derives each server's proposed number as the old number XOR the shared AD, byte by
    // byte; e.g. old byte 0x0F with AD byte 0xF0 gives 0xFF.
    for (int s = 0; s < kServerCount; ++s) {
      for (size_t k = 0; k < kAnSize; ++k) coin->pan[s][k] = coin->an[s][k] ^ j.ad[k];
    }
  }
  coin->has_pans = true;
  return RC_OK;
}
