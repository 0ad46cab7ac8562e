/*
 * Walks the census folders of one wallet, or of every registered wallet, and tallies each file's
 * outcome in BulkCounts. Encryption turns plaintext single-coin files into Type 10 files;
 * decryption turns Type 10 files of the confirmed salt back into plaintext. bulk_encryption_start
 * queues a BulkJob whose run_job calls bulk_encrypt or bulk_decrypt and reports progress and
 * counts as JSON members. Afterwards run_job confirms or rolls back an establishment the job owns,
 * or updates the password session after decryption. The authority is rechecked before every file
 * and before every write. copy_undecryptable_files classifies Type 10 files and copies those that
 * cannot be decrypted into dedicated folders.
 */
#include "vault/bulk_encryption.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/json_writer.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/coin_file_format.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "vault/census_folders.h"
#include "vault/password_session.h"

namespace {

// This is the most files copy_undecryptable_files classifies in one call; reaching it sets
// truncated.
constexpr int kCopyCap = 2000;
// This is the most relative paths kept in each report list; further paths only set that list's
// truncated flag.
constexpr size_t kListCap = 100;

// An empty wallet means every wallet in the registry.
std::vector<std::string> wallets_of(const std::string& wallet) {
  std::vector<std::string> out;
  if (!wallet.empty()) {
    out.push_back(wallet);
  } else {
    for (const WalletEntry& w : wallet_registry().entries()) out.push_back(w.path);
  }
  return out;
}

// FILE_NEXT continues the walk, FILE_END_FOLDER stops it with RC_ERROR, and FILE_REVOKED stops it
// with RC_CANCELLED.
enum FileOutcome { FILE_NEXT, FILE_END_FOLDER, FILE_REVOKED };

// Walk holds references to the caller's arguments, so it lives only for one bulk_encrypt or
// bulk_decrypt call.
struct Walk {
  bool encrypt;
  const SessionAuthority& a;
  BulkCounts* c;
  const BulkProgress& progress;
  const std::function<bool()>& stop;
  const char* tag;  // log prefix
};

// Imported keeps deposited and converted files as they came, legacy coin files among them: one
// that is no coin file of this system is left alone there, never an error that would stop every
// encryption of the wallet for good.
bool foreign_source(const std::string& path, bool sources) {
  if (!sources) return false;
  int fd = -1;
  uint64_t size = 0;
  // A file that cannot be opened is not called foreign, so it stays counted as an error.
  if (open_regular_file(path, &fd, &size) != RC_OK) return false;
  uint8_t first = 0;
  const ssize_t n = ::read(fd, &first, 1);
  ::close(fd);
  // An empty file, or one whose first byte is not kFormat10, is foreign. A kFormat10 first byte
  // with an unreadable header remains an error.
  return n == 0 || (n == 1 && first != kFormat10);
}

FileOutcome encrypt_one(Walk& w, const std::string& path, bool sources) {
  BulkCounts& c = *w.c;
  CoinFileHeader h;
  if (coin_file_read_header(path, &h, nullptr, nullptr) != RC_OK) {
    if (foreign_source(path, sources)) {
      log_info(CAT_CRYPT, "T10-BULK-ENCRYPT: not a coin file, left as it is %s", path.c_str());
      ++c.skipped;
      return FILE_NEXT;
    }
    ++c.errors;
    log_warn(CAT_CRYPT, "T10-BULK-ENCRYPT: header unreadable %s", path.c_str());
    return FILE_NEXT;
  }
  if (h.format == kFormat10) {
    // A nonzero operation_id means a key is being established. Meeting an existing Type 10 file
    // then ends the walk with an error instead of counting it as done.
    if (w.a.operation_id != 0) {
      log_error(CAT_CRYPT, "T10-BULK-ENCRYPT: Type 10 encountered mid-ESTABLISHING \xE2\x80\x94 aborting: %s",
                path.c_str());
      ++c.errors;
      return FILE_END_FOLDER;
    }
    ++c.already_target;
    return FILE_NEXT;
  }
  // Only single-coin files are encrypted; multi-coin files count as both skipped and
  // skipped_multi.
  if (h.token_count >= 2 || !h.single_coin) {
    log_info(CAT_CRYPT, "T10-BULK-ENCRYPT: skipping multi-coin %s", path.c_str());
    ++c.skipped_multi;
    ++c.skipped;
    return FILE_NEXT;
  }
  // A file already under another encryption type is skipped, not re-encrypted.
  if (h.encryption_type != 0) {
    ++c.skipped;
    return FILE_NEXT;
  }
  OriginalBytesToken tok;
  // The token is taken before the coin is read and is passed to the write. A write answering
  // RC_BUSY counts as both a conflict and an error.
  ResultCode rc = original_bytes_token_take(path, &tok);
  if (rc != RC_OK) {
    log_warn(CAT_CRYPT,
             rc == RC_FILE ? "T10-BULK-ENCRYPT: open failed %s" : "T10-BULK-ENCRYPT: token capture failed %s",
             path.c_str());
    ++c.errors;
    return FILE_NEXT;
  }
  Coin coin;
  rc = coin_file_read(path, &coin);
  if (rc != RC_OK) {
    log_warn(CAT_CRYPT, "T10-BULK-ENCRYPT: read failed %s (%d)", path.c_str(), static_cast<int>(rc));
    ++c.errors;
    return FILE_NEXT;
  }
  // The authority is rechecked after the read, so a revocation during the read never leads to a
  // write. The coin's secrets are wiped on this path as well.
  if (!session_authority_valid(w.a)) {
    coin.wipe_secrets();
    return FILE_REVOKED;
  }
  rc = coin_file_write_type10_atomic(path, coin, w.a.key.data(), w.a.salt, &w.a, &tok);
  coin.wipe_secrets();
  switch (rc) {
    case RC_OK:
      ++c.encrypted;
      // The crash-point name carries the running count: after the third encrypted file it is
      // bulk_encrypt:after_file_3.
      test_crash_point(("bulk_encrypt:after_file_" + std::to_string(c.encrypted)).c_str());
      break;
    // RC_NO_CHANGE from the write counts as already being in the target form, not as an error.
    case RC_NO_CHANGE:
      ++c.already_target;
      break;
    case RC_BUSY:
      ++c.conflict;
      ++c.errors;
      break;
    case RC_CANCELLED:
      return FILE_REVOKED;
    default:
      log_warn(CAT_CRYPT, "T10-BULK-ENCRYPT: write failed %s (%d)", path.c_str(), static_cast<int>(rc));
      ++c.errors;
  }
  return FILE_NEXT;
}

FileOutcome decrypt_one(Walk& w, const std::string& path, bool sources) {
  BulkCounts& c = *w.c;
  CoinFileHeader h;
  if (coin_file_read_header(path, &h, nullptr, nullptr) != RC_OK) {
    if (foreign_source(path, sources)) {
      log_info(CAT_CRYPT, "T10-BULK-DECRYPT: not a coin file, left as it is %s", path.c_str());
      ++c.skipped;
      return FILE_NEXT;
    }
    // A file whose first byte says Type 10 but fails its check is an error; anything else that
    // is not a readable coin file is not this run's business either way.
    ++c.errors;
    log_warn(CAT_CRYPT, "T10-BULK-DECRYPT: header unreadable %s", path.c_str());
    return FILE_NEXT;
  }
  if (h.format != kFormat10) {
    ++c.already_target;
    return FILE_NEXT;
  }
  // Multi-token Type 10 files are skipped and counted in both skipped and skipped_multi.
  if (h.token_count >= 2) {
    ++c.skipped_multi;
    ++c.skipped;
    return FILE_NEXT;
  }
  // Only files of the confirmed epoch are decrypted: a file of another salt would be read with a
  // key nobody confirmed, and writing its garbage back as plaintext would destroy its only copy.
  uint8_t salt[kSessionSaltSize];
  if (coin_file_read_salt(path, salt) != RC_OK) {
    ++c.errors;
    return FILE_NEXT;
  }
  if (std::memcmp(salt, w.a.salt, kSessionSaltSize) != 0) {
    log_info(CAT_CRYPT, "T10-BULK-DECRYPT: other salt left as it is %s", path.c_str());
    ++c.cross_salt;
    ++c.skipped;
    return FILE_NEXT;
  }
  OriginalBytesToken tok;
  ResultCode rc = original_bytes_token_take(path, &tok);
  // A token whose size is not kType10FileSize is logged and counted as an error, and the file is
  // left untouched.
  if (rc != RC_OK || tok.size != kType10FileSize) {
    log_warn(CAT_CRYPT, rc == RC_FILE ? "T10-BULK-DECRYPT: open failed %s" : "T10-BULK-DECRYPT: short read (token) %s",
             path.c_str());
    ++c.errors;
    return FILE_NEXT;
  }
  Coin coin;
  rc = coin_file_read(path, &coin);
  if (rc != RC_OK) {
    // Locked and unconfirmed-key reads get their own log wording but count as errors like any
    // other failed read.
    if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED)
      log_warn(CAT_CRYPT, "T10-BULK-DECRYPT: locked/unreadable %s (%d)", path.c_str(), static_cast<int>(rc));
    else
      log_warn(CAT_CRYPT, "T10-BULK-DECRYPT: read failed %s (%d)", path.c_str(), static_cast<int>(rc));
    ++c.errors;
    return FILE_NEXT;
  }
  if (!session_authority_valid(w.a)) {
    coin.wipe_secrets();
    return FILE_REVOKED;
  }
  rc = coin_file_write_plaintext_atomic_tok(path, coin, &w.a, &tok);
  coin.wipe_secrets();
  switch (rc) {
    case RC_OK:
      ++c.decrypted;
      test_crash_point(("bulk_decrypt:after_file_" + std::to_string(c.decrypted)).c_str());
      break;
    case RC_BUSY:
      ++c.conflict;
      ++c.errors;
      break;
    case RC_CANCELLED:
      return FILE_REVOKED;
    default:
      log_warn(CAT_CRYPT, "T10-BULK-DECRYPT: write failed %s (%d)", path.c_str(), static_cast<int>(rc));
      ++c.errors;
  }
  return FILE_NEXT;
}

ResultCode walk(Walk& w, const std::string& wallet) {
  *w.c = BulkCounts{};
  if (!session_authority_valid(w.a)) return RC_CANCELLED;
  // total comes from a separate listing, so processed can end above or below it if folders change
  // during the walk.
  w.c->total = bulk_encryption_count(wallet);
  for (const std::string& wp : wallets_of(wallet)) {
    for (int idx : kCensusFolders) {
      std::string folder;
      std::vector<std::string> names;
      ResultCode rc = wallet_folder_path(wp, idx, &folder);
      if (rc == RC_OK) rc = census_list_bin(folder, &names);
      // A missing folder is skipped without counting an error.
      if (rc == RC_NOT_FOUND) continue;
      if (rc != RC_OK) {
        ++w.c->errors;
        log_warn(CAT_CRYPT, "%s: wallet_scan_folder failed (%d) for %s", w.tag, static_cast<int>(rc), folder.c_str());
        return rc;
      }
      ResultCode folder_rc = RC_OK;
      for (const std::string& n : names) {
        // Stop requests and revocation are checked before each file, so a stop takes effect
        // between files.
        if ((w.stop && w.stop()) || !session_authority_valid(w.a)) return RC_CANCELLED;
        ++w.c->processed;
        // Progress fires at the 25th, 50th and every later 25th file; run_job reports the final
        // counts after the walk.
        if (w.c->processed % 25 == 0 && w.progress) w.progress(*w.c);
        const std::string path = path_join(folder, n);
        const bool sources = idx == WF_IMPORTED;
        FileOutcome o = w.encrypt ? encrypt_one(w, path, sources) : decrypt_one(w, path, sources);
        if (o == FILE_REVOKED) return RC_CANCELLED;
        if (o == FILE_END_FOLDER) {
          folder_rc = RC_ERROR;
          break;
        }
      }
      if (folder_rc != RC_OK) return folder_rc;
      // Errors let the current folder finish, but they stop the walk before the next folder or
      // wallet with RC_ERROR.
      if (w.c->errors > 0) return RC_ERROR;
    }
  }
  return RC_OK;
}

std::string counts_member(bool encrypt, const BulkCounts& c) {
  char buf[400];
  snprintf(buf, sizeof buf,
           "\"counts\": {\"processed\": %d, \"%s\": %d, \"skipped\": %d, \"errors\": %d, \"already_target\": %d, "
           "\"skipped_multi\": %d, \"conflict\": %d, \"cross_salt\": %d}",
           c.processed, encrypt ? "encrypted" : "decrypted", encrypt ? c.encrypted : c.decrypted, c.skipped, c.errors,
           c.already_target, c.skipped_multi, c.conflict, c.cross_salt);
  return buf;
}

std::string wallet_member(const std::string& wallet) {
  std::string m = "\"wallet_path\": \"";
  // The path is JSON-escaped, so quotes or backslashes in it keep the member valid.
  json_escape_append(m, wallet);
  m += "\"";
  return m;
}

struct BulkJob {
  bool encrypt = true;
  std::string wallet;
  SessionAuthority authority;
  // When true, the job confirms the establishment after a clean encryption and rolls it back
  // otherwise.
  bool owns_establishment = false;
};

ResultCode run_job(BulkJob& job, TaskContext& ctx) {
  const char* running = job.encrypt ? "Encrypting plaintext coin files" : "Decrypting Type 10 coin files";
  const std::string wm = wallet_member(job.wallet);
  ctx.set_members(wm.c_str());
  ctx.set_progress(5, running);
  // Counting up front gives the first progress values a denominator; a zero count is replaced by
  // the walk's own total.
  int total = bulk_encryption_count(job.wallet);
  int highest = 0;
  BulkCounts c;
  auto progress = [&](const BulkCounts& now) {
    if (total == 0) total = now.total;
    // highest keeps the reported percentage from moving backwards between callbacks.
    const int value = bulk_progress_value(now.processed, total, &highest);
    ctx.set_progress(value, running);
    ctx.set_members((wm + ", " + counts_member(job.encrypt, now)).c_str());
  };
  auto stop = [&ctx] { return ctx.stopping(); };
  ResultCode rc = job.encrypt ? bulk_encrypt(job.wallet, job.authority, &c, progress, stop)
                              : bulk_decrypt(job.wallet, job.authority, &c, progress, stop);
  const std::string members = wm + ", " + counts_member(job.encrypt, c);
  ctx.set_members(members.c_str());
  ctx.set_progress(90, job.encrypt ? "Encrypt pass complete" : "Decrypt pass complete");
  char msg[300];
  ResultCode out = RC_OK;
  if (job.encrypt) {
    if (rc == RC_CANCELLED) {
      // A rollback answering RC_KEY_UNCONFIRMED leaves a newer establishment in place; only a
      // warning is logged.
      if (job.owns_establishment && rollback_establish(job.authority) == RC_KEY_UNCONFIRMED)
        log_warn(CAT_CRYPT, "ENCRYPT: rollback no-op \xE2\x80\x94 newer establishment preserved");
      ctx.set_failure("authority revoked \xE2\x80\x94 logout during run");
      out = RC_CANCELLED;
    } else if (rc == RC_OK && c.errors == 0 && c.conflict == 0) {
      if (job.owns_establishment) {
        // A failed confirmation rolls the establishment back and makes the run RC_ERROR, with no
        // result set.
        if (confirm_established(job.authority) != RC_OK) {
          if (rollback_establish(job.authority) == RC_KEY_UNCONFIRMED)
            log_warn(CAT_CRYPT,
                     "ENCRYPT: rollback after failed confirm no-op \xE2\x80\x94 newer establishment preserved");
          ctx.set_failure(
              "confirm_established failed \xE2\x80\x94 establishment rolled back (password retained for retry)");
          out = RC_ERROR;
        }
      }
      if (out == RC_OK) {
        // Without an owned establishment nothing is confirmed here; the encrypted-file cache is
        // refreshed instead, and again at the end.
        if (!job.owns_establishment) password_session_refresh_encrypted_cache();
        snprintf(msg, sizeof msg,
                 "Encrypt-existing-files done: processed=%d encrypted=%d skipped=%d errors=%d already_target=%d",
                 c.processed, c.encrypted, c.skipped, c.errors, c.already_target);
        ctx.set_progress(100, msg);
        ctx.set_result(msg, "{" + counts_member(true, c) + "}");
      }
    } else {
      if (job.owns_establishment && rollback_establish(job.authority) == RC_KEY_UNCONFIRMED)
        log_warn(CAT_CRYPT, "ENCRYPT: rollback no-op \xE2\x80\x94 newer establishment preserved");
      snprintf(msg, sizeof msg,
               "Encrypt-existing-files failed: processed=%d encrypted=%d skipped=%d errors=%d conflict=%d", c.processed,
               c.encrypted, c.skipped, c.errors, c.conflict);
      ctx.set_failure(msg);
      // A walk that returned RC_OK but left errors or conflicts is still reported as RC_ERROR.
      out = rc == RC_OK ? RC_ERROR : rc;
    }
  } else {
    // The decrypt branches never call rollback_establish.
    if (rc == RC_CANCELLED) {
      ctx.set_failure("authority revoked \xE2\x80\x94 logout during run");
      out = RC_CANCELLED;
    } else if (rc == RC_OK && c.errors == 0 && c.conflict == 0) {
      CensusCounts counts;
      // A census after the pass decides whether the session ends. An incomplete census (reported
      // as -1) or any remaining valid Type 10 file keeps it.
      password_session_update_from_census(&counts);
      if (!counts.complete || counts.valid_type10 > 0) {
        snprintf(msg, sizeof msg,
                 "Decrypt-existing-files done: processed=%d decrypted=%d skipped=%d errors=%d already_target=%d "
                 "(session retained; type10_remaining=%d)",
                 c.processed, c.decrypted, c.skipped, c.errors, c.already_target,
                 counts.complete ? counts.valid_type10 : -1);
      } else {
        // Only a complete census with no valid Type 10 files left clears the session.
        after_full_decrypt();
        snprintf(msg, sizeof msg,
                 "Decrypt-existing-files done: processed=%d decrypted=%d skipped=%d errors=%d already_target=%d "
                 "(session cleared)",
                 c.processed, c.decrypted, c.skipped, c.errors, c.already_target);
      }
      ctx.set_progress(100, msg);
      ctx.set_result(msg, "{" + counts_member(false, c) + "}");
    } else {
      snprintf(msg, sizeof msg,
               "Decrypt-existing-files failed: processed=%d decrypted=%d skipped=%d errors=%d conflict=%d", c.processed,
               c.decrypted, c.skipped, c.errors, c.conflict);
      ctx.set_failure(msg);
      out = rc == RC_OK ? RC_ERROR : rc;
    }
  }
  // Every outcome ends with a refresh, so the gate never stays open beside Type 10 files a
  // failed or revoked run left behind.
  password_session_refresh_encrypted_cache();
  // The job's copy of the authority is cleared after every outcome.
  job.authority.clear();
  return out;
}

// For wallet /w, the path /w/Bank/a.bin gives Bank/a.bin. A path that does not start with the
// wallet gives only its last component. An empty result returns false, so nothing is listed.
bool relative_of(const std::string& wallet, const std::string& path, std::string* rel) {
  if (path.compare(0, wallet.size(), wallet) == 0) {
    size_t i = wallet.size();
    while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
    *rel = path.substr(i);
  } else {
    const size_t cut = path.find_last_of("/\\");
    *rel = cut == std::string::npos ? path : path.substr(cut + 1);
  }
  return !rel->empty();
}

void list_add(std::vector<std::string>* list, bool* truncated, const std::string& rel) {
  // Names of 512 characters or more, or a full list, are not added and set the truncated flag
  // instead.
  if (rel.size() < 512 && list->size() < kListCap)
    list->push_back(rel);
  else
    *truncated = true;
}

CopyVerdict classify(const std::string& path, bool* size_error) {
  *size_error = false;
  CoinFileHeader h;
  if (coin_file_read_header(path, &h, nullptr, nullptr) != RC_OK) {
    uint64_t size = 0;
    if (!file_size(path, &size)) {
      *size_error = true;
      return COPY_NOT_TYPE10;
    }
    // Without a readable header, a file of exactly the Type 10 size is taken as a damaged Type 10
    // file. Files of any other size are not Type 10 at all.
    return size == kType10FileSize ? COPY_CORRUPT : COPY_NOT_TYPE10;
  }
  if (h.format != kFormat10) return COPY_NOT_TYPE10;
  if (!h.single_coin || h.token_count >= 2) return COPY_MULTI;
  uint8_t salt[kSessionSaltSize], epoch[kSessionSaltSize];
  // Cross-salt is decided only when both salts are known; if either is missing, the trial read
  // below decides.
  if (coin_file_read_salt(path, salt) == RC_OK && password_session_epoch_salt(epoch) &&
      std::memcmp(salt, epoch, sizeof salt) != 0)
    return COPY_CROSS_SALT;
  Coin coin;
  // This is a trial decryption: its secrets are wiped at once and only the result code is used.
  ResultCode rc = coin_file_read(path, &coin);
  coin.wipe_secrets();
  if (rc == RC_OK) return COPY_DECRYPTABLE;
  // Locked and unconfirmed-key files need a key the session lacks. A read failing in any other way
  // means the file is corrupt.
  if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) return COPY_LOCKED;
  return COPY_CORRUPT;
}

}  // namespace

int bulk_encryption_count(const std::string& wallet) {
  int n = 0;
  for (const std::string& wp : wallets_of(wallet)) {
    for (int idx : kCensusFolders) {
      std::string folder;
      std::vector<std::string> names;
      // Folders that cannot be resolved or listed add nothing instead of failing the count.
      if (wallet_folder_path(wp, idx, &folder) != RC_OK || census_list_bin(folder, &names) != RC_OK) continue;
      n += static_cast<int>(names.size());
    }
  }
  return n;
}

int bulk_progress_value(int processed, int total, int* highest) {
  // processed is mapped onto 10 to 95 in 64 bits. 50 of 200 gives 50 × 85 / 200 = 21, plus 10,
  // which is 31. A zero total gives 10.
  int v = total > 0 ? static_cast<int>(static_cast<int64_t>(processed) * 85 / total) + 10 : 10;
  v = std::clamp(v, 10, 95);
  if (highest) {
    // When highest is given, the value never drops below the last one returned, and highest
    // follows it.
    if (v < *highest) v = *highest;
    *highest = v;
  }
  return v;
}

ResultCode bulk_encrypt(const std::string& wallet, const SessionAuthority& authority, BulkCounts* counts,
                        const BulkProgress& progress, const std::function<bool()>& stop) {
  // authority.valid is only the entry check; the walk rechecks the authority with
  // session_authority_valid.
  if (!counts || !authority.valid) return RC_INVALID_PARAM;
  Walk w{true, authority, counts, progress, stop, "T10-BULK-ENCRYPT"};
  return walk(w, wallet);
}

ResultCode bulk_decrypt(const std::string& wallet, const SessionAuthority& authority, BulkCounts* counts,
                        const BulkProgress& progress, const std::function<bool()>& stop) {
  if (!counts || !authority.valid) return RC_INVALID_PARAM;
  *counts = BulkCounts{};
  const PasswordSessionState st = password_session_state();
  // Decryption needs a confirmed session and an authority with a zero operation_id; otherwise it
  // returns RC_LOCKED and walks nothing.
  if (st != SESSION_CONFIRMED || authority.operation_id != 0) {
    log_warn(CAT_CRYPT, "T10-BULK-DECRYPT: refused \xE2\x80\x94 requires CONFIRMED authority (state=%d op_id=%llu)",
             static_cast<int>(st), static_cast<unsigned long long>(authority.operation_id));
    return RC_LOCKED;
  }
  Walk w{false, authority, counts, progress, stop, "T10-BULK-DECRYPT"};
  return walk(w, wallet);
}

ResultCode bulk_encryption_start(bool encrypt, const std::string& wallet, const SessionAuthority& authority,
                                 bool owns_establishment, std::string* task_id) {
  // The shared job is captured by the task's lambda, so it stays alive until the task finishes.
  auto job = std::make_shared<BulkJob>();
  job->encrypt = encrypt;
  job->wallet = wallet;
  job->authority = authority;
  job->owns_establishment = owns_establishment;
  TaskSpec spec;
  spec.name = encrypt ? "ENCRYPT-EXISTING" : "DECRYPT-EXISTING";
  spec.message = encrypt ? "Encrypt existing files: starting" : "Decrypt existing files: starting";
  spec.wallets.push_back(wallet);
  ResultCode rc = task_runner().start(
      spec, [job](TaskContext& ctx) { return run_job(*job, ctx); }, task_id);
  // If the task never starts, run_job never runs to roll the establishment back, so the rollback
  // is done here.
  if (rc != RC_OK && owns_establishment) {
    rollback_establish(job->authority);
    job->authority.clear();
  }
  return rc;
}

ResultCode copy_undecryptable_files(const std::string& wallet, bool dry_run, CopyReport* r) {
  if (wallet.empty() || !r) return RC_INVALID_PARAM;
  *r = CopyReport{};
  r->dry_run = dry_run;
  log_info(CAT_CRYPT, "COPY-UNDECRYPTABLE: start wallet=%s dry_run=%d", wallet.c_str(), dry_run ? 1 : 0);
  // taken counts the files classified across all folders, checked against kCopyCap.
  int taken = 0;
  for (int idx : kCensusFolders) {
    if (r->truncated || r->aborted) break;
    std::string folder;
    if (wallet_folder_path(wallet, idx, &folder) != RC_OK) {
      ++r->scan_errors;
      continue;
    }
    std::vector<std::string> names;
    ResultCode rc = census_list_bin(folder, &names);
    if (rc == RC_NOT_FOUND) continue;
    // A listing error is counted, but the walk still goes over whatever names came back.
    if (rc != RC_OK) ++r->scan_errors;
    for (const std::string& n : names) {
      if (taken >= kCopyCap) {
        r->truncated = true;
        break;
      }
      const std::string path = path_join(folder, n);
      // Paths over 511 characters count as scan errors and are neither classified nor counted
      // against the cap.
      if (path.size() > 511) {
        ++r->scan_errors;
        continue;
      }
      ++taken;
      ++r->scanned;
      bool size_error = false;
      const CopyVerdict v = classify(path, &size_error);
      if (size_error) {
        ++r->scan_errors;
        continue;
      }
      log_info(CAT_CRYPT, "COPY-UNDECRYPTABLE: classified %s verdict=%d", path.c_str(), static_cast<int>(v));
      int target_index = -1;
      std::string rel;
      switch (v) {
        case COPY_DECRYPTABLE:
          ++r->decryptable;
          break;
        case COPY_MULTI:
          ++r->multi;
          break;
        case COPY_LOCKED:
        // Locked and cross-salt files both count as cross_salt and go to the needs-decryption
        // folder.
        case COPY_CROSS_SALT:
          ++r->cross_salt;
          if (relative_of(wallet, path, &rel)) list_add(&r->needs_decryption, &r->needs_decryption_truncated, rel);
          target_index = WF_NEEDS_DECRYPTION;
          break;
        case COPY_CORRUPT:
          ++r->corrupt;
          if (relative_of(wallet, path, &rel)) list_add(&r->encryption_failed, &r->encryption_failed_truncated, rel);
          target_index = WF_ENCRYPTION_FAILED;
          break;
        default:
          ++r->not_type10;
      }
      if (target_index < 0) continue;
      // Copies happen only while the session stays confirmed. Losing confirmation ends this
      // folder, and the outer loop then stops as well.
      if (password_session_state() != SESSION_CONFIRMED) {
        r->aborted = true;
        break;
      }
      std::string target_folder;
      ResultCode crc = wallet_folder_path(wallet, target_index, &target_folder);
      // Names longer than 255 characters are cut to their first 255 characters in the target
      // folder.
      const std::string target = path_join(target_folder, n.size() > 255 ? n.substr(0, 255) : n);
      // A dry run copies nothing and only counts targets that already exist.
      if (crc == RC_OK && dry_run) {
        if (exists(target)) ++r->already_present;
        continue;
      }
      // The target folder is created on demand; failing to create it counts as a copy error.
      if (crc == RC_OK && !is_dir(target_folder) && make_dirs(target_folder) != RC_OK) crc = RC_FILE;
      bool existed = false;
      // An existing target is reported through existed and counted as already_present instead of
      // copied.
      if (crc == RC_OK) crc = copy_file_noreplace(path, target, &existed);
      if (crc != RC_OK) {
        ++r->copy_errors;
        log_warn(CAT_CRYPT, "COPY-UNDECRYPTABLE: copy failed %s \xE2\x86\x92 folder %d (%s)", path.c_str(),
                 target_index, short_name(crc));
      } else if (existed) {
        ++r->already_present;
      } else {
        ++r->copied;
      }
    }
  }
  // An aborted walk still returns RC_OK; the caller learns of it through aborted, and no summary
  // is logged.
  if (r->aborted) {
    log_warn(CAT_CRYPT, "COPY-UNDECRYPTABLE: session lost CONFIRMED mid-walk \xE2\x80\x94 copies aborted");
    return RC_OK;
  }
  if (r->truncated)
    log_warn(CAT_CRYPT, "COPY-UNDECRYPTABLE: classified-file cap %d reached \xE2\x80\x94 truncated", kCopyCap);
  log_info(CAT_CRYPT,
           "COPY-UNDECRYPTABLE: wallet=%s dry_run=%d scanned=%d decryptable=%d cross_salt=%d corrupt=%d multi=%d "
           "not_type10=%d copied=%d already_present=%d copy_errors=%d scan_errors=%d truncated=%d",
           wallet.c_str(), dry_run ? 1 : 0, r->scanned, r->decryptable, r->cross_salt, r->corrupt, r->multi,
           r->not_type10, r->copied, r->already_present, r->copy_errors, r->scan_errors, r->truncated ? 1 : 0);
  return RC_OK;
}
