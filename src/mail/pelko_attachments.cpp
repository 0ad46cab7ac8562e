/*
 * Keeps mail attachments in the pelko_attachments table and tracks the downloads still owed for
 * them in pelko_pending_attachment_downloads. File paths are stored in a portable form:
 * data-relative when inside the data root, absolute otherwise. They are resolved back on every
 * read, and a raw path that no longer exists is looked for again under the current data root. The
 * database functions hold PELKO_DB_GUARD while using the handle. Pending downloads follow a
 * claim/release cycle: a claim sets in_flight and pushes next_attempt, a release clears it and
 * sets a backoff, and remove deletes the row when the download is done.
 */
#include "mail/pelko_attachments.h"

#include <strings.h>

#include <algorithm>
#include <climits>

#include "mail/pelko_db_internal.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/path_policy.h"

using pelkodb::Stmt;

namespace {

// Shared by get and list. Index 11 is the blob's length, used as a size fallback; attachment_get
// appends data_blob as index 12.
constexpr const char* kAttachmentColumns =
    "attachment_id, email_id, file_type, name, extension, storage_mode, file_path, path_kind, size_bytes, comp_algo, "
    "comp_original_size, length(data_blob)";

// Fills everything but the content; the path is resolved, or left empty (logged) when it cannot be.
void read_attachment(const Stmt& st, PelkoAttachment* a) {
  *a = PelkoAttachment{};
  a->attachment_id = st.col_int(0);
  st.col_guid(1, &a->email_id);
  a->file_type = static_cast<uint8_t>(st.col_int(2));
  a->name = st.col_text(3, 255);
  a->extension = st.col_text(4, 31);
  a->storage_mode = static_cast<int>(st.col_int(5));
  a->path_kind = static_cast<int>(st.col_int(7));
  // Read after path_kind because resolution needs the kind. A row with a path that cannot be
  // resolved is still returned, with an empty file_path.
  std::string stored = st.col_text(6);
  if (!stored.empty() && pelko_attachment_resolve_path(stored, a->path_kind, &a->file_path) != RC_OK) {
    log_warn(CAT_GEN, "attachment_list rejected persisted path for id %lld", static_cast<long long>(a->attachment_id));
    a->file_path.clear();
  }
  int64_t size = st.col_int(8);
  // When size_bytes is not positive, the blob length stands in: a row with size 0 and a 2048-byte
  // blob reports 2048.
  a->size_bytes = static_cast<uint64_t>(size > 0 ? size : st.col_int(11));
  a->comp_algo = static_cast<uint8_t>(st.col_int(9));
  // A negative stored original size reads as 0.
  a->comp_original_size = static_cast<uint64_t>(std::max<int64_t>(0, st.col_int(10)));
}

// Where the text from the last component named Pelko_Attachments (any case) on begins, or npos.
size_t attachments_component(const std::string& path) {
  static const std::string kName = "Pelko_Attachments";
  size_t found = std::string::npos;
  size_t start = 0;
  // Walks components split on '/' or '\'; `<=` lets the final component after the last separator
  // be checked. A later match overwrites an earlier one, so
  // "/a/Pelko_Attachments/b/pelko_attachments/f" gives the offset of the second.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (end - start == kName.size() && strncasecmp(path.c_str() + start, kName.c_str(), kName.size()) == 0) {
      found = start;
    }
    start = end + 1;
  }
  return found;
}

}  // namespace

ResultCode pelko_attachment_resolve_path(const std::string& stored, int kind, std::string* out) {
  if (!out || stored.empty()) return RC_INVALID_PARAM;
  ResultCode rc = path_resolve(stored, kind, out);
  // Only a raw path whose file is missing goes on to the fallback; resolve errors and other kinds
  // return as they are.
  if (rc != RC_OK || kind != PATH_RAW || exists(*out)) return rc;
  // The data root moved: find the file again under the current one.
  size_t at = attachments_component(stored);
  // With no such component, the unfound path is kept and RC_OK returned. Otherwise
  // "/old/Pelko_Attachments/a.pdf" is retried as "Pelko_Attachments/a.pdf" relative to the current
  // data root.
  if (at == std::string::npos) return RC_OK;
  std::string again;
  // If that retry fails, `out` keeps the first resolution and the call still succeeds.
  if (path_resolve(stored.substr(at), PATH_DATA_RELATIVE, &again) == RC_OK) *out = again;
  return RC_OK;
}

bool pelko_attachment_path_allowed(const std::string& path, std::string* real_out) {
  std::string root;
  if (data_root_final(nullptr, &root) != RC_OK) return false;
  std::string real;
  if (final_path_of_nearest(path, &real) != RC_OK) return false;
  for (const char* folder : {"Pelko_Attachments", "Pelko_Sent"}) {
    const std::string base = root + "/" + folder;
    // The path's final form must lie strictly below one of the two folders; the folder itself is
    // refused.
    if (real != base && path_within(real, base)) {
      if (real_out) *real_out = real;
      return true;
    }
  }
  return false;
}

ResultCode pelko_attachment_store_path(const std::string& path, std::string* stored, int* kind) {
  if (!stored || !kind) return RC_INVALID_PARAM;
  // An empty path is stored with no text and PATH_RAW, which is how a non-file attachment clears
  // its path.
  if (path.empty()) {
    stored->clear();
    *kind = PATH_RAW;
    return RC_OK;
  }
  // Paths outside the data root, or not storable in relative form, fall back to the absolute form,
  // which can itself fail.
  if (path_classify(path) == PATH_INSIDE && store_form(path, PATH_DATA_RELATIVE, stored) == RC_OK) {
    *kind = PATH_DATA_RELATIVE;
    return RC_OK;
  }
  *kind = PATH_ABSOLUTE;
  return store_form(path, PATH_ABSOLUTE, stored);
}

ResultCode attachment_insert(const PelkoAttachment& a, int64_t* id) {
  if (a.storage_mode < PELKO_STORAGE_INLINE || a.storage_mode > PELKO_STORAGE_PENDING) return RC_INVALID_PARAM;
  std::string stored;
  int kind = 0;
  // Only file-mode rows keep a path; inline and pending rows store none, with kind 0.
  if (a.storage_mode == PELKO_STORAGE_FILE) {
    ResultCode rc = pelko_attachment_store_path(a.file_path, &stored, &kind);
    if (rc != RC_OK) {
      log_error(CAT_GEN, "attachment_insert: path not storable: %s", a.file_path.c_str());
      return rc;
    }
  }
  PELKO_DB_GUARD();
  sqlite3* db = pelkodb::handle();
  // The placeholder check, delete and insert run in one transaction; the early returns leave it
  // uncommitted.
  pelkodb::Tx tx(db, "attachment_insert");
  if (!tx.ok()) return RC_ERROR;
  if (a.storage_mode == PELKO_STORAGE_PENDING) {
    // A downloaded attachment is never replaced by a placeholder.
    Stmt st(db, "SELECT attachment_id FROM pelko_attachments WHERE email_id = ? AND file_type = ? AND "
                "storage_mode <> 2 LIMIT 1", "attachment_insert");
    if (!st.ok()) return RC_ERROR;
    st.bind_guid(1, a.email_id);
    st.bind_int(2, a.file_type);
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      if (id) *id = st.col_int(0);
      return RC_OK;
    }
    if (rc != SQLITE_DONE) return RC_ERROR;
  }
  // At most one attachment per email and file_type: the old row is deleted before the new one is
  // inserted.
  ResultCode rc = pelkodb::run("DELETE FROM pelko_attachments WHERE email_id = ? AND file_type = ?",
                               "attachment_insert", [&](Stmt& st) {
                                 st.bind_guid(1, a.email_id);
                                 st.bind_int(2, a.file_type);
                               });
  if (rc != RC_OK) return rc;
  rc = pelkodb::run(
      "INSERT INTO pelko_attachments (email_id, file_type, name, extension, storage_mode, data_blob, file_path, "
      "path_kind, size_bytes, comp_algo, comp_original_size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "attachment_insert", [&](Stmt& st) {
        st.bind_guid(1, a.email_id);
        st.bind_int(2, a.file_type);
        st.bind_text(3, pelko_cut(a.name, 255));
        st.bind_text(4, pelko_cut(a.extension, 31));
        st.bind_int(5, a.storage_mode);
        // Content is stored in the database only for inline attachments.
        if (a.storage_mode == PELKO_STORAGE_INLINE) {
          st.bind_blob(6, a.data.data(), a.data.size());
        } else {
          st.bind_null(6);
        }
        st.bind_text_or_null(7, stored);
        st.bind_int(8, kind);
        // A zero size falls back to the data length. Sizes are clamped to INT64_MAX because SQLite
        // integers are signed 64-bit.
        uint64_t size = a.size_bytes ? a.size_bytes : a.data.size();
        st.bind_int(9, static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)));
        st.bind_int(10, a.comp_algo);
        st.bind_int(11, static_cast<int64_t>(std::min<uint64_t>(a.comp_original_size, INT64_MAX)));
      });
  if (rc != RC_OK) return rc;
  // The rowid is read on the same connection before commit, so it is this insert's.
  if (id) *id = sqlite3_last_insert_rowid(db);
  return tx.commit();
}

ResultCode attachment_get(int64_t id, PelkoAttachment* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  std::string sql = std::string("SELECT ") + kAttachmentColumns + ", data_blob FROM pelko_attachments WHERE "
                    "attachment_id = ?";
  Stmt st(pelkodb::handle(), sql.c_str(), "attachment_get");
  if (!st.ok()) return RC_ERROR;
  st.bind_int(1, id);
  if (ResultCode found = pelkodb::step_one(st); found != RC_OK) return found;
  read_attachment(st, out);
  // data_blob follows the shared columns, at index 12.
  out->data = st.col_blob(12);
  return RC_OK;
}

ResultCode attachment_list(const PelkoGuid& email_id, std::vector<PelkoAttachment>* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  out->clear();
  std::string sql = std::string("SELECT ") + kAttachmentColumns +
                    " FROM pelko_attachments WHERE email_id = ? ORDER BY attachment_id";
  Stmt st(pelkodb::handle(), sql.c_str(), "attachment_list");
  if (!st.ok()) return RC_ERROR;
  st.bind_guid(1, email_id);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoAttachment a;
    read_attachment(st, &a);
    out->push_back(std::move(a));
  }
  // Any step error gives RC_ERROR, even though `out` may already hold some rows.
  return rc == SQLITE_DONE ? RC_OK : RC_ERROR;
}

ResultCode attachment_update_storage(int64_t id, int mode, const std::string& path, uint64_t size) {
  if (mode < PELKO_STORAGE_INLINE || mode > PELKO_STORAGE_PENDING) return RC_INVALID_PARAM;
  std::string stored;
  int kind = 0;
  ResultCode rc = pelko_attachment_store_path(path, &stored, &kind);
  if (rc != RC_OK) return rc;
  PELKO_DB_GUARD();
  int changes = 0;
  rc = pelkodb::run(
      "UPDATE pelko_attachments SET storage_mode = ?, file_path = ?, path_kind = ?, size_bytes = ? "
      "WHERE attachment_id = ?",
      "attachment_update_storage",
      [&](Stmt& st) {
        st.bind_int(1, mode);
        st.bind_text_or_null(2, stored);
        st.bind_int(3, kind);
        st.bind_int(4, static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)));
        st.bind_int(5, id);
      },
      &changes);
  if (rc != RC_OK) return rc;
  // No matching attachment gives RC_NOT_FOUND. An empty `path` clears the stored path.
  return changes > 0 ? RC_OK : RC_NOT_FOUND;
}

ResultCode pending_download_register(int64_t attachment_id, const PelkoGuid& file_guid, int file_type) {
  PELKO_DB_GUARD();
  // A row that conflicts is left untouched, so registering again keeps its retry state.
  return pelkodb::run(
      "INSERT OR IGNORE INTO pelko_pending_attachment_downloads (attachment_id, file_guid, file_type, created_at) "
      "VALUES (?, ?, ?, ?)",
      "pending_download_register", [&](Stmt& st) {
        st.bind_int(1, attachment_id);
        st.bind_guid(2, file_guid);
        st.bind_int(3, file_type);
        st.bind_int(4, pelkodb::now_seconds());
      });
}

ResultCode pending_download_remove(int64_t attachment_id) {
  PELKO_DB_GUARD();
  int changes = 0;
  ResultCode rc = pelkodb::run("DELETE FROM pelko_pending_attachment_downloads WHERE attachment_id = ?",
                               "pending_download_remove", [&](Stmt& st) { st.bind_int(1, attachment_id); }, &changes);
  if (rc != RC_OK) return rc;
  return changes > 0 ? RC_OK : RC_NOT_FOUND;
}

ResultCode pending_download_list(std::vector<PelkoPendingDownload>* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  out->clear();
  Stmt st(pelkodb::handle(),
          "SELECT attachment_id, file_guid, file_type, created_at, retry_count, next_attempt, in_flight, last_error "
          "FROM pelko_pending_attachment_downloads ORDER BY created_at, attachment_id",
          "pending_download_list");
  if (!st.ok()) return RC_ERROR;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoPendingDownload p;
    p.attachment_id = st.col_int(0);
    st.col_guid(1, &p.file_guid);
    p.file_type = static_cast<int>(st.col_int(2));
    p.created_at = st.col_int(3);
    p.retry_count = static_cast<int>(st.col_int(4));
    p.next_attempt = st.col_int(5);
    p.in_flight = st.col_int(6) != 0;
    p.last_error = st.col_text(7);
    out->push_back(std::move(p));
  }
  return rc == SQLITE_DONE ? RC_OK : RC_ERROR;
}

ResultCode pending_download_claim(int64_t attachment_id, bool scheduled, int64_t now) {
  PELKO_DB_GUARD();
  // A scheduled claim needs the row idle, due, and under 8 tries; it counts one more try. A manual
  // claim ignores the schedule, restarts the count at 1 and clears the error. Either way
  // next_attempt moves 30 s ahead while in flight.
  const char* sql = scheduled ? "UPDATE pelko_pending_attachment_downloads SET in_flight=1,retry_count=retry_count+1,"
                                "next_attempt=?1+30 WHERE attachment_id=?2 AND in_flight=0 AND retry_count<8 AND "
                                "next_attempt<=?1"
                              : "UPDATE pelko_pending_attachment_downloads SET in_flight=1,retry_count=1,"
                                "next_attempt=?1+30,last_error='' WHERE attachment_id=?2 AND in_flight=0";
  int changes = 0;
  ResultCode rc = pelkodb::run(sql, "pending_download_claim",
                               [&](Stmt& st) {
                                 st.bind_int(1, now);
                                 st.bind_int(2, attachment_id);
                               },
                               &changes, true);
  if (rc != RC_OK) return rc;
  // A row that is in flight, not yet due, out of tries or absent all give RC_BUSY.
  return changes > 0 ? RC_OK : RC_BUSY;
}

ResultCode pending_download_release(int64_t attachment_id, int64_t now, const std::string& error) {
  PELKO_DB_GUARD();
  int changes = 0;
  // Backoff is now + min(3600, 30 * 2^min(7, retry_count-1)): 30 s after try 1, 120 s after try 3.
  // After try 8 it would be 3840 s, capped at 3600. Only in-flight rows are released.
  ResultCode rc = pelkodb::run(
      "UPDATE pelko_pending_attachment_downloads SET in_flight=0,"
      "next_attempt=?+MIN(3600,30*(1 << MIN(7,MAX(0,retry_count-1)))),last_error=? WHERE attachment_id=? AND "
      "in_flight=1",
      "pending_download_release",
      [&](Stmt& st) {
        st.bind_int(1, now);
        st.bind_text(2, error);
        st.bind_int(3, attachment_id);
      },
      &changes);
  if (rc != RC_OK) return rc;
  return changes > 0 ? RC_OK : RC_NOT_FOUND;
}
