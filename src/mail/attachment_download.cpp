/*
 * Fetches one attachment of a received message on demand and stores it under the data root.
 * attachment_download checks the tell, the attachment row, the manifest entry and the size limit.
 * It then streams receive_file into "<final>.tmp", syncs the file and renames it into place. When
 * the row says zlib, it inflates into "<final>.qzdec" and renames that over the final file before
 * recording the path in the row. attachment_download_claimed and attachment_retry_start run the
 * same download under the pending-download claim taken by claim_download: the row is removed on
 * success and released with the error text otherwise. attachment_sweep_leftovers deletes the .tmp
 * and .qzdec files an interrupted run left.
 */
#include "mail/attachment_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>
#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "mail/cbdf.h"
#include "mail/attachment_codec.h"
#include "mail/identity.h"
#include "mail/pelko_attachments.h"
#include "mail/pelko_tells.h"
#include "mail/receive_file.h"
#include "operations/task_runner.h"
#include "runtime/config.h"
#include "runtime/data_root.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

int64_t now_s() { return int64_t(std::time(nullptr)); }

std::string guid_hex(const PelkoGuid& g) { return hex_lower(g.data(), g.size()); }

// "%02X.%s": letters and digits of the stored extension only, at most 31; "bin" when none left.
std::string file_name(uint8_t file_type, const std::string& extension) {
  // Only ASCII letters and digits are kept, up to 31 of them. For example, file type 0x0A with
  // extension "p.d-f" gives "0A.pdf", and with extension "" or "-." gives "0A.bin".
  std::string ext;
  for (char c : extension)
    if (std::isalnum(static_cast<unsigned char>(c)) && ext.size() < 31) ext += c;
  if (ext.empty()) ext = "bin";
  // A uint8_t prints as exactly two hex digits, so the head is always three characters plus the
  // terminator and fits in 8 bytes.
  char head[8];
  std::snprintf(head, sizeof head, "%02X.", unsigned(file_type));
  return head + ext;
}

// Formats one number into a 200-byte buffer; snprintf cuts any longer result.
std::string text(const char* pattern, long long v) {
  char buf[200];
  std::snprintf(buf, sizeof buf, pattern, v);
  return buf;
}

// Takes the row's pending-download claim, queueing the row first when it is not queued yet.
bool claim_download(const PelkoGuid& email_id, int64_t attachment_id, bool user_requested, std::string* error) {
  // The row is registered only when it exists and belongs to this email. The claim itself is still
  // attempted either way, with the negation of user_requested as its flag and the current time.
  PelkoAttachment a;
  if (attachment_get(attachment_id, &a) == RC_OK && a.email_id == email_id)
    pending_download_register(attachment_id, email_id, a.file_type);
  if (pending_download_claim(attachment_id, !user_requested, now_s()) == RC_OK) return true;
  *error = "Attachment retry is delayed, paused, or already running";
  return false;
}

}  // namespace

ResultCode attachment_download(const PelkoGuid& email_id, int64_t attachment_id, const std::atomic<bool>* stop,
                               std::string* stored_path, std::string* error) {
  // The checks run in this order, each with its own code: no tell or no row gives RC_NOT_FOUND, a
  // row of another email gives RC_INVALID_PARAM, and a file type missing from the manifest gives
  // RC_NOT_FOUND.
  PelkoTell tell;
  if (tell_get_by_guid(email_id, &tell) != RC_OK) {
    *error = "No stored tell for this email";
    return RC_NOT_FOUND;
  }
  PelkoAttachment a;
  if (attachment_get(attachment_id, &a) != RC_OK) {
    *error = text("Attachment row %lld not found", (long long)attachment_id);
    return RC_NOT_FOUND;
  }
  if (a.email_id != email_id) {
    *error = "Attachment row does not match the requested email";
    return RC_INVALID_PARAM;
  }
  ReceiveEntry entry;
  if (receive_manifest_entry(tell, a.file_type, &entry) != RC_OK) {
    *error = text("Attachment file_type 0x%02X not in tell manifest", a.file_type);
    return RC_NOT_FOUND;
  }
  // Both the stored size and, for zlib, the declared original size are held to the limit before
  // anything is fetched. With a 10 MB limit, a 2 MB stored file that inflates to 50 MB is refused
  // here.
  const uint64_t limit = config_snapshot().max_attachment_bytes;
  if (entry.file.size > limit || (a.comp_algo == CBDF_ZLIB && a.comp_original_size > limit)) {
    *error = "Attachment exceeds configured maximum size";
    return RC_INVALID_PARAM;
  }
  Coin key;
  if (identity_load_coin(&key) != RC_OK) {
    *error = "No Mail identity key available";
    return RC_NOT_FOUND;
  }
  const std::string folder = data_root() + "/Pelko_Attachments/" + guid_hex(email_id);
  const std::string final_path = folder + "/" + file_name(a.file_type, a.extension);
  // The sweep at start-up recognises exactly these two suffixes.
  const std::string tmp = final_path + ".tmp", inflated = final_path + ".qzdec";
  if (make_dirs(folder) != RC_OK) {
    *error = "Attachment download failed (the attachment folder cannot be created)";
    return RC_FILE;
  }
  // Leftovers of a run that was cut short are never taken for content.
  remove_file(tmp);
  remove_file(inflated);
  // The file is owner-only and truncated. Each received block goes straight to this descriptor
  // through the callback below.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_warn(CAT_GEN, "Pelko RECEIVE: cannot create attachment file %s (errno=%d: %s)", tmp.c_str(), errno,
             std::strerror(errno));
    *error = "Attachment download failed (cannot create the attachment file)";
    return RC_FILE;
  }
  ReceiveFileStats stats;
  std::string why;
  // Set by the callback so that a failed disk write can be told apart from receive_file's own
  // errors.
  bool write_failed = false;
  ResultCode rc = receive_file(
      key, tell, entry,
      [&](const uint8_t* data, size_t length) {
        if (write_all_fd(fd, data, length)) return true;
        write_failed = true;
        return false;
      },
      stop, &stats, &why);
  // Only a successful receive is synced. The descriptor is closed on every path.
  if (rc == RC_OK && ::fsync(fd) != 0) write_failed = true;
  if (::close(fd) != 0) write_failed = true;
  // A write, sync or close failure only overrides RC_OK; otherwise receive_file's code and text
  // stand. The errno logged is the one left by the last failing call.
  if (rc == RC_OK && write_failed) {
    log_warn(CAT_GEN, "Pelko RECEIVE: failed writing attachment file %s (errno=%d: %s)", tmp.c_str(), errno,
             std::strerror(errno));
    rc = RC_FILE;
    why = "cannot write the attachment file";
  }
  // The partial file is removed before the result code is mapped to the user's text.
  if (rc != RC_OK) {
    remove_file(tmp);
    if (rc == RC_CORRUPT_FILE)
      *error = "Attachment failed manifest CRC32 verification";
    else if (rc == RC_NOT_FOUND)
      *error = "The attachment is not available on Pelko servers yet or has expired. Try again later or delete the "
               "message.";
    else
      *error = "Attachment download failed (" + why + ")";
    return rc;
  }
  test_crash_point("attachment:written");
  // Only a fully written, synced and verified file ever takes the final name. If the rename fails,
  // the temporary file is removed.
  if (atomic_rename(tmp, final_path) != RC_OK) {
    remove_file(tmp);
    *error = "Attachment download failed (cannot move the attachment into place)";
    return RC_FILE;
  }
  uint64_t size = entry.file.size;
  // Inflation reads the final file and writes the .qzdec file, capped by the declared original
  // size and the configured limit. Any failure removes both files and returns RC_CORRUPT_FILE,
  // whatever the detailed outcome was.
  if (a.comp_algo == CBDF_ZLIB) {
    DecompressOutcome outcome = DecompressOutcome::kOk;
    if (attachment_decompress(final_path, inflated, a.comp_original_size, limit, &outcome) != RC_OK ||
        atomic_rename(inflated, final_path) != RC_OK) {
      remove_file(inflated);
      remove_file(final_path);
      *error = "Attachment decompression failed";
      return RC_CORRUPT_FILE;
    }
    // The row records the inflated size, not the stored one.
    size = a.comp_original_size;
  }
  // The row is switched to file storage last. If that update fails, the file is deleted so that no
  // file is left for a row that was not updated.
  if (attachment_update_storage(attachment_id, PELKO_STORAGE_FILE, final_path, size) != RC_OK) {
    remove_file(final_path);
    *error = "Attachment download failed (the attachment row could not be updated)";
    return RC_ERROR;
  }
  log_info(CAT_GEN, "Pelko RECEIVE (on-demand): stored attachment %lld file_type=0x%02X size=%zu path=%s",
           (long long)attachment_id, unsigned(a.file_type), size_t(size), final_path.c_str());
  *stored_path = final_path;
  return RC_OK;
}

// Looks one level deep: each folder directly under Pelko_Attachments and the files directly in it.
// Only successful removals are counted and logged.
void attachment_sweep_leftovers() {
  const std::string root = data_root() + "/Pelko_Attachments";
  std::vector<std::string> folders;
  if (list_dir(root, LIST_DIRS, &folders) != RC_OK) return;
  int removed = 0;
  for (const std::string& f : folders) {
    std::vector<std::string> names;
    if (list_dir(root + "/" + f, LIST_FILES, &names) != RC_OK) continue;
    for (const std::string& n : names) {
      // The length tests keep a file named just ".tmp" or ".qzdec" from matching.
      const bool leftover = (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) ||
                            (n.size() > 6 && n.compare(n.size() - 6, 6, ".qzdec") == 0);
      if (leftover && remove_file(root + "/" + f + "/" + n) == RC_OK) ++removed;
    }
  }
  if (removed) log_info(CAT_GEN, "Pelko RECEIVE: removed %d unfinished attachment file(s)", removed);
}

// Returns RC_BUSY without downloading when the claim fails. On success the pending row is removed;
// on failure the claim is released with the current time and the error text.
ResultCode attachment_download_claimed(const PelkoGuid& email_id, int64_t attachment_id, bool user_requested,
                                       const std::atomic<bool>* stop, std::string* stored_path, std::string* error) {
  if (!claim_download(email_id, attachment_id, user_requested, error)) return RC_BUSY;
  ResultCode rc = attachment_download(email_id, attachment_id, stop, stored_path, error);
  if (rc == RC_OK) {
    pending_download_remove(attachment_id);
    return RC_OK;
  }
  pending_download_release(attachment_id, now_s(), *error);
  return rc;
}

ResultCode attachment_retry_start(const PelkoGuid& email_id, int64_t attachment_id, bool user_requested,
                                  std::string* task_id, std::string* error) {
  // The claim is taken on the caller's thread, so RC_BUSY is returned at once instead of from
  // inside the task.
  if (!claim_download(email_id, attachment_id, user_requested, error)) return RC_BUSY;
  TaskSpec spec;
  spec.name = text("attachment-receive-%lld", (long long)attachment_id);
  spec.message = "Downloading attachment";
  ResultCode rc = task_runner().start(
      spec,
      [email_id, attachment_id](TaskContext& ctx) {
        ctx.set_progress(5, "Downloading attachment");
        std::string path, why;
        ResultCode drc = attachment_download(email_id, attachment_id, ctx.stop_flag(), &path, &why);
        if (drc == RC_OK) {
          pending_download_remove(attachment_id);
          ctx.set_result("Attachment downloaded");
          return RC_OK;
        }
        // If the retry state cannot be saved, the task reports RC_ERROR instead of the download's
        // own code.
        if (pending_download_release(attachment_id, now_s(), why) != RC_OK) {
          ctx.set_failure("Unable to persist attachment retry state; restart before retrying");
          return RC_ERROR;
        }
        std::vector<PelkoPendingDownload> rows;
        // When the row is not found in the list, the default-constructed row's values are
        // reported.
        PelkoPendingDownload row;
        if (pending_download_list(&rows) == RC_OK)
          for (const PelkoPendingDownload& r : rows)
            if (r.attachment_id == attachment_id) row = r;
        // Automatic retries count as paused once the retry count reaches
        // kPelkoPendingMaxScheduled; the failure text tells the user which case applies.
        const bool paused = row.retry_count >= kPelkoPendingMaxScheduled;
        char detail[160];
        std::snprintf(detail, sizeof detail, "\"retry_count\":%d,\"next_attempt\":%lld,\"retry_paused\":%s",
                      row.retry_count, (long long)row.next_attempt, paused ? "true" : "false");
        log_info(CAT_GEN, "Pelko RECEIVE: attachment %lld download failed: %s {%s}", (long long)attachment_id,
                 why.c_str(), detail);
        ctx.set_failure(why + (paused ? " \xE2\x80\x94 Automatic retries paused; use Download to retry"
                                      : " \xE2\x80\x94 Automatic retry scheduled"));
        return drc;
      },
      task_id);
  // A task that never started still holds the claim, so the claim is released here with its own
  // message.
  if (rc != RC_OK) {
    pending_download_release(attachment_id, now_s(), "Could not start the attachment task");
    *error = "Could not start the attachment task";
    return RC_ERROR;
  }
  return RC_OK;
}
