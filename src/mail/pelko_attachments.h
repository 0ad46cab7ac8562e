// Attachments of the mail database (inline, as files, or pending download) and the queue of
// pending attachment downloads with their claims. File paths are stored in persisted form: relative
// to the data root when inside it, absolute otherwise, through the path policy. Every function may
// be called from any thread (the database lock); all return RC_INVALID_PARAM when the database is
// closed or an argument is missing and RC_ERROR when SQLite fails.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/pelko_db.h"

enum PelkoStorageMode : int {
  PELKO_STORAGE_INLINE = 0,
  PELKO_STORAGE_FILE = 1,
  PELKO_STORAGE_PENDING = 2,
};

struct PelkoAttachment {
  int64_t attachment_id = 0;
  PelkoGuid email_id{};
  uint8_t file_type = 0;
  std::string name;       // at most 255 characters
  std::string extension;  // at most 31
  int storage_mode = PELKO_STORAGE_INLINE;
  std::string data;       // inline content (mode 0); empty in lists
  std::string file_path;  // resolved path on disk (mode 1); empty when unresolvable
  int path_kind = 0;      // the stored path's kind: 0 legacy, 1 data-root relative, 2 absolute
  uint64_t size_bytes = 0;
  uint8_t comp_algo = 0;
  uint64_t comp_original_size = 0;
};

// Stores the attachment of (email, file type), replacing an earlier one, except that a pending
// placeholder never replaces a stored attachment (then nothing is written and RC_OK returned).
// `id` (optional) receives the row id (that of the kept row when nothing was written).
ResultCode attachment_insert(const PelkoAttachment& a, int64_t* id = nullptr);
// One attachment with its content; RC_NOT_FOUND when absent.
ResultCode attachment_get(int64_t id, PelkoAttachment* out);
// The attachments of a message without content, in id order.
ResultCode attachment_list(const PelkoGuid& email_id, std::vector<PelkoAttachment>* out);
// Rewrites mode, path (persisted form) and size; RC_NOT_FOUND when absent.
ResultCode attachment_update_storage(int64_t id, int mode, const std::string& path, uint64_t size);

// The path on disk of a stored path of `kind`. A legacy absolute path that no longer exists is
// looked for again under the data root from its last "Pelko_Attachments" component on.
ResultCode pelko_attachment_resolve_path(const std::string& stored, int kind, std::string* out);
// Whether `path` (resolved) lies inside Pelko_Attachments or Pelko_Sent of the data root, after
// symbolic links are followed: the only files the mailbox hands out or deletes as attachments.
// `real` (optional) receives the path with the links followed, the one to open.
bool pelko_attachment_path_allowed(const std::string& path, std::string* real = nullptr);
// The persisted form of `path` and its kind (1 inside the data root, 2 outside; 0 for empty).
ResultCode pelko_attachment_store_path(const std::string& path, std::string* stored, int* kind);

struct PelkoPendingDownload {
  int64_t attachment_id = 0;
  PelkoGuid file_guid{};
  int file_type = 0;
  int64_t created_at = 0;
  int retry_count = 0;
  int64_t next_attempt = 0;
  bool in_flight = false;
  std::string last_error;
};
constexpr int kPelkoPendingMaxScheduled = 8;

ResultCode pending_download_register(int64_t attachment_id, const PelkoGuid& file_guid, int file_type);
// RC_NOT_FOUND when absent.
ResultCode pending_download_remove(int64_t attachment_id);
ResultCode pending_download_list(std::vector<PelkoPendingDownload>* out);
// Claims the download: a scheduled claim at most 8 times and never before its next attempt; a
// user claim restarts the count. RC_BUSY when not claimable (in flight, exhausted or too early).
ResultCode pending_download_claim(int64_t attachment_id, bool scheduled, int64_t now);
// Releases a failed claim with a back-off of 30 s doubling per attempt, at most one hour.
// RC_NOT_FOUND when the download was not in flight.
ResultCode pending_download_release(int64_t attachment_id, int64_t now, const std::string& error);
