/*
 * Lays out, writes, reads and removes a conversion batch's credit journal: the transaction
 * identifiers and the targets still to mint. They are serialized into a Secret buffer for
 * secret_journal_write, and come back from secret_journal_read. Every entry point first maps a
 * `.tmp` path to its live name. Writes therefore always land on the live file, while reads fall
 * back to `.tmp` only when the live file is missing. credit_journal_parse holds the byte format
 * and reads the opened bytes for credit_journal_read.
 */
#include "services/credit_journal.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/byte_order.h"
#include "coins/wallet_journals.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// Made of the 4-byte magic, 25 × 16 identifier bytes and the 32-bit target count.
constexpr size_t kHeaderSize = 4 + size_t(kServerCount) * kTransactionIdSize + 4;  // 408
// Made of the denomination byte, the big-endian serial number and kAnBlockSize bytes of numbers.
constexpr size_t kTargetSize = 1 + 4 + kAnBlockSize;                               // 405
// For 1411 targets: 408 + 1411 × 405 = 571863 bytes, the most secret_journal_read may return here.
constexpr size_t kMaxJournalBytes = kHeaderSize + kConvertBatchMax * kTargetSize;
// Leaves room for the `.tmp` suffix: a path is accepted only while it plus four characters stays
// under 516.
constexpr size_t kMaxPathChars = 516;
// Highest denomination code a written target may carry.
constexpr int8_t kHighestCode = 6;

// Ignores case by setting bit 0x20, so ".TMP" and ".tmp" both match; the dot must match exactly.
bool ends_with_tmp(const std::string& p) {
  if (p.size() < 4) return false;
  const char* t = p.c_str() + p.size() - 4;
  return t[0] == '.' && (t[1] | 0x20) == 't' && (t[2] | 0x20) == 'm' && (t[3] | 0x20) == 'p';
}

// The target count is stored little-endian, unlike the big-endian serial numbers.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Returns "." for a bare file name, so make_dirs always gets a folder.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Wipes the numbers when a target is destroyed; pown_status is left as it is.
CreditTarget::~CreditTarget() { OPENSSL_cleanse(an, sizeof an); }

std::string credit_journal_path(const std::string& wallet, const std::string& id) {
  return path_join(path_join(wallet, kRecoveryFolderName), id + kCreditJournalSuffix);
}

// "a.cjournal.tmp" becomes "a.cjournal"; any other path comes back unchanged.
std::string credit_journal_live_path(const std::string& path) {
  return ends_with_tmp(path) ? path.substr(0, path.size() - 4) : path;
}

ResultCode credit_journal_write(const TransactionIds& ids, const std::string& path_in, const CreditTarget* targets,
                                size_t count, JournalWrite mode) {
  const std::string path = credit_journal_live_path(path_in);
  // These checks run before make_dirs, so a rejected call touches no folder or file.
  if (path.empty() || count > kConvertBatchMax || (count > 0 && !targets)) return RC_INVALID_PARAM;
  for (size_t i = 0; i < count; ++i)
    if (targets[i].denomination < 0 || targets[i].denomination > kHighestCode) return RC_INVALID_PARAM;
  if (path.size() + 4 >= kMaxPathChars) {
    log_error(CAT_CMD, "credit journal: path too long");
    return RC_FILE;
  }
  if (make_dirs(folder_of(path)) != RC_OK) {
    log_error(CAT_CMD, "credit journal: write failed");
    return RC_FILE;
  }
  // kCreateNew refuses when a journal exists under either name, so an unfinished batch's record is
  // never overwritten.
  if (mode == JournalWrite::kCreateNew && (exists(path) || exists(path + ".tmp"))) {
    log_error(CAT_CMD, "credit journal: %s already exists; not replaced", path.c_str());
    return RC_FILE;
  }
  Secret b(kHeaderSize + count * kTargetSize);
  std::memcpy(b.data(), kCreditJournalMagic, 4);
  std::memcpy(b.data() + 4, ids.bytes.data(), ids.bytes.size());
  // The count fills the last four header bytes, right before the first target.
  put_le32(b.data() + kHeaderSize - 4, uint32_t(count));
  for (size_t i = 0; i < count; ++i) {
    uint8_t* t = b.data() + kHeaderSize + i * kTargetSize;
    t[0] = uint8_t(targets[i].denomination);
    put_be32(t + 1, targets[i].serial_number);
    std::memcpy(t + 5, targets[i].an, kAnBlockSize);
  }
  const ResultCode rc = secret_journal_write(path, b.data(), b.size(), mode);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "credit journal: write failed");
    return rc;
  }
  log_info(CAT_CMD, "credit journal: %d outstanding targets", int(count));
  return RC_OK;
}

ResultCode credit_journal_read(const std::string& path_in, TransactionIds* ids, std::vector<CreditTarget>* targets) {
  if (path_in.empty() || !ids || !targets) return RC_INVALID_PARAM;
  targets->clear();
  const std::string path = credit_journal_live_path(path_in);
  Secret b;
  ResultCode rc = secret_journal_read(path, kMaxJournalBytes, &b);
  // Only a missing live file leads to the `.tmp` fallback; any other failure of the live read is
  // final.
  if (rc == RC_NOT_FOUND) {
    // A crash of an earlier version between its write and its rename left only the `.tmp`.
    const std::string tmp = path + ".tmp";
    if (!exists(tmp)) return RC_NOT_FOUND;
    log_warn(CAT_CMD, "credit journal: live file missing, reading tmp");
    rc = secret_journal_read(tmp, kMaxJournalBytes, &b);
  }
  // Lock, key and seal failures reach the caller as they are; every other failure becomes RC_FILE.
  if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED || rc == RC_CORRUPT_FILE) return rc;
  if (rc != RC_OK) return RC_FILE;
  return credit_journal_parse(b.data(), b.size(), ids, targets);
}

ResultCode credit_journal_parse(const uint8_t* data, size_t n, TransactionIds* ids, std::vector<CreditTarget>* targets) {
  if ((!data && n > 0) || !ids || !targets) return RC_INVALID_PARAM;
  targets->clear();
  // Null data with n == 0 passes the first check and is rejected here as a short header.
  if (n < kHeaderSize || std::memcmp(data, kCreditJournalMagic, 4) != 0) return RC_FILE;
  const uint32_t count = get_le32(data + kHeaderSize - 4);
  // Here n ≥ kHeaderSize, so the subtraction cannot wrap. Bytes past the counted targets are
  // ignored.
  if (count > kConvertBatchMax || n - kHeaderSize < size_t(count) * kTargetSize) return RC_FILE;
  std::memcpy(ids->bytes.data(), data + 4, ids->bytes.size());
  targets->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* t = data + kHeaderSize + size_t(i) * kTargetSize;
    CreditTarget& out = (*targets)[i];
    out.denomination = int8_t(t[0]);
    out.serial_number = get_be32(t + 1);
    std::memcpy(out.an, t + 5, kAnBlockSize);
  }
  return RC_OK;
}

ResultCode credit_journal_delete(const std::string& path_in) {
  const std::string path = credit_journal_live_path(path_in);
  if (path.empty()) return RC_INVALID_PARAM;
  const bool had = exists(path);
  ResultCode rc = remove_file(path);
  // Both names are always tried. A failed `.tmp` removal turns the result into RC_FILE even when
  // the live removal succeeded.
  if (remove_file(path + ".tmp") != RC_OK) rc = RC_FILE;
  if (had && rc == RC_OK) log_info(CAT_CMD, "credit journal: deleted");
  // The folder is synced after both removals, whatever they returned.
  sync_folder_of(path);
  return rc;
}
