// Bulk encryption and decryption of a wallet's existing coin files, and the copy tool for files
// the current epoch cannot open. A bulk run walks the census folders under a SessionAuthority taken
// when the request was accepted; a logout or a newer establishment invalidates it and the run
// stops at the next file or at the commit fence of the file being written. Each rewrite goes
// through the coin file writers, which re-check the file's original bytes and the authority at
// the rename, so a crash leaves every file in its old or its new form. Any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin_session.h"

struct BulkCounts {
  int processed = 0;
  int encrypted = 0;
  int decrypted = 0;
  int skipped = 0;
  int errors = 0;
  int already_target = 0;
  int skipped_multi = 0;
  int conflict = 0;
  int cross_salt = 0;  // Type 10 files of another salt left as they are (also in skipped)
  int total = 0;
};

using BulkProgress = std::function<void(const BulkCounts& counts)>;

// The number of `.bin` files in the census folders of `wallet` (every registered wallet when empty).
int bulk_encryption_count(const std::string& wallet);

// RC_OK when every folder was walked without an error; RC_CANCELLED when the authority became
// invalid (or `stop` was raised); RC_ERROR when a folder ended with errors; a listing result;
// RC_INVALID_PARAM for an invalid authority. Decryption also gives RC_LOCKED when the session is
// not CONFIRMED or the authority is an establishing one.
ResultCode bulk_encrypt(const std::string& wallet, const SessionAuthority& authority, BulkCounts* counts,
                        const BulkProgress& progress, const std::function<bool()>& stop = nullptr);
ResultCode bulk_decrypt(const std::string& wallet, const SessionAuthority& authority, BulkCounts* counts,
                        const BulkProgress& progress, const std::function<bool()>& stop = nullptr);

// The progress value of a run: processed x 85 / total + 10, clamped to 10..95 and never below
// `highest` (which it updates).
int bulk_progress_value(int processed, int total, int* highest);

// Starts a bulk run as a task. `owns_establishment` (encryption only): this run opened the
// establishment and must end it. The authority is copied. RC_OK with the task id, RC_MEMORY or
// RC_ERROR (the task is failed and an own establishment rolled back).
ResultCode bulk_encryption_start(bool encrypt, const std::string& wallet, const SessionAuthority& authority,
                                 bool owns_establishment, std::string* task_id);

enum CopyVerdict : int {
  COPY_DECRYPTABLE = 0,
  COPY_NOT_TYPE10 = 1,
  COPY_MULTI = 2,
  COPY_LOCKED = 3,
  COPY_CROSS_SALT = 4,
  COPY_CORRUPT = 5,
};

struct CopyReport {
  int scanned = 0, decryptable = 0, cross_salt = 0, corrupt = 0, multi = 0, not_type10 = 0;
  int copied = 0, already_present = 0, copy_errors = 0, scan_errors = 0;
  bool truncated = false;
  bool aborted = false;
  bool dry_run = false;
  std::vector<std::string> needs_decryption;
  bool needs_decryption_truncated = false;
  std::vector<std::string> encryption_failed;
  bool encryption_failed_truncated = false;
};

// Classifies every file of the wallet's census folders (at most 2000) and copies the files that
// need decryption into Z/NeedsDecryption and the corrupt ones into Z/Encryption_Failed, never
// replacing a file there. RC_OK (see report.aborted), RC_INVALID_PARAM.
ResultCode copy_undecryptable_files(const std::string& wallet, bool dry_run, CopyReport* report);
