/*
 * Stores and reads mail messages in pelko_emails, with their parties in pelko_email_contacts,
 * their attachment rows and the sent-mail log. Every public function takes the database lock
 * through PELKO_DB_GUARD, which returns RC_INVALID_PARAM while the connection is closed; writes of
 * more than one statement run inside a Tx, which rolls back on any return before commit. Reads go
 * through query_emails, which maps each row of kEmailColumns with read_email and then loads the
 * parties with one reused statement. Stores go through store_email, whose upsert will not
 * overwrite a message of another sender or folder kind. Folders 1, 2 and 3 in the SQL are the
 * sent, drafts and trash folders.
 */
#include "mail/pelko_emails.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "base/test_seams.h"
#include "mail/pelko_attachments.h"
#include "mail/pelko_db_internal.h"
#include "runtime/fs.h"
#include "runtime/log.h"

using pelkodb::Stmt;
using pelkodb::change_one;

namespace {

// Fourteen result columns, in the order in which read_email reads them by index; the last counts
// the message's attachment rows. A change here must move read_email's indexes too.
constexpr const char* kEmailColumns =
    "e.email_id, e.subject, e.body, e.received_timestamp, e.sent_timestamp, e.is_read, e.is_starred, e.is_trashed, "
    "e.folder, e.sender_sn, e.sender_denomination, e.inbox_fee_units, e.inbox_fee, "
    "(SELECT COUNT(*) FROM pelko_attachments a WHERE a.email_id = e.email_id)";

// Any value from the inbox constant to the archive constant passes.
bool valid_folder(int folder) { return folder >= PELKO_FOLDER_INBOX && folder <= PELKO_FOLDER_ARCHIVE; }

// Denominations 0..4 are stored as they are; any other value is stored as -1, the column's unknown
// value, which load_parties reads back as 255.
int stored_denomination(uint8_t d) { return d <= 4 ? d : -1; }

// At most 50 parties per message, grouped by party type and kept in insertion order within each
// type.
constexpr const char* kPartiesSql =
    "SELECT serial_number, denomination, user_type FROM pelko_email_contacts WHERE email_id = ? "
    "ORDER BY user_type, rowid LIMIT 50";

// Reads the parties of `e` with `st` (kPartiesSql), which a list reuses for all its messages.
ResultCode load_parties(Stmt& st, PelkoEmail* e) {
  // Resetting first lets one prepared statement serve every message of a list; clearing the
  // parties keeps a reused PelkoEmail from holding old entries.
  st.reset();
  st.bind_guid(1, e->email_id);
  e->parties.clear();
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoParty p;
    p.serial_number = static_cast<uint32_t>(st.col_int(0));
    int64_t d = st.col_null(1) ? -1 : st.col_int(1);
    // A NULL or out-of-range denomination, such as a stored -1, reads as 255.
    p.denomination = (d >= 0 && d <= 4) ? static_cast<uint8_t>(d) : 255;
    p.user_type = static_cast<uint8_t>(st.col_int(2));
    e->parties.push_back(p);
  }
  // Any step result other than the end of the rows fails the whole load.
  return rc == SQLITE_DONE ? RC_OK : RC_ERROR;
}

// Resets `e` first, so fields not read here keep their defaults. The subject is cut to 255 bytes
// on read, as it is on store, and inbox_fee_units comes from pelko_units_read given the units
// column and the whole column.
void read_email(const Stmt& st, PelkoEmail* e) {
  *e = PelkoEmail{};
  st.col_guid(0, &e->email_id);
  e->subject = st.col_text(1, 255);
  e->body = st.col_text(2);
  e->received_timestamp = st.col_int(3);
  e->sent_timestamp = st.col_int(4);
  e->is_read = st.col_int(5) != 0;
  e->is_starred = st.col_int(6) != 0;
  e->is_trashed = st.col_int(7) != 0;
  e->folder = static_cast<int>(st.col_int(8));
  e->sender_sn = static_cast<uint32_t>(st.col_int(9));
  e->sender_denomination = static_cast<uint8_t>(st.col_int(10));
  e->inbox_fee_units = pelko_units_read(st.col_int(11), st.col_int(12));
  e->attachment_count = static_cast<int>(st.col_int(13));
}

// Runs a query whose rows are messages (kEmailColumns), each with its parties.
ResultCode query_emails(const std::string& sql, const char* op, const std::function<void(Stmt&)>& bind,
                        std::vector<PelkoEmail>* out) {
  // Parties are loaded only after every message row has been read, with one statement prepared
  // once for the whole list and not at all for an empty result. On failure the result is RC_ERROR,
  // and `out` may already hold some messages.
  out->clear();
  Stmt st(pelkodb::handle(), sql.c_str(), op);
  if (!st.ok()) return RC_ERROR;
  bind(st);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoEmail e;
    read_email(st, &e);
    out->push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return RC_ERROR;
  if (out->empty()) return RC_OK;
  Stmt parties(pelkodb::handle(), kPartiesSql, "email parties");
  if (!parties.ok()) return RC_ERROR;
  for (auto& e : *out) {
    if (load_parties(parties, &e) != RC_OK) return RC_ERROR;
  }
  return RC_OK;
}

// Whether the full-text parser takes `query`, tried on an empty index of the same columns that
// lives only in this connection: there nothing but the query text can make it fail, so a failure
// of the real search afterwards is the database's. RC_INVALID_PARAM with the parser's words in
// `refusal` when it refuses; RC_ERROR when the check itself cannot run.
ResultCode check_search_query(const std::string& query, PelkoSearchRefusal* refusal) {
  // The temporary table is created by the first search and reused by later ones on this
  // connection. It never holds rows, so a step ends with SQLITE_DONE or SQLITE_ROW unless the
  // query text is refused. step(true) keeps the refusal out of the statement's own error log; it
  // is logged once here as a warning instead.
  sqlite3* db = pelkodb::handle();
  if (pelkodb::exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.pelko_query_check USING fts5(subject, body)",
                    "email_search check") != SQLITE_OK)
    return RC_ERROR;
  Stmt st(db, "SELECT 1 FROM temp.pelko_query_check WHERE pelko_query_check MATCH ?", "email_search check");
  if (!st.ok()) return RC_ERROR;
  st.bind_text(1, query);
  const int rc = st.step(true);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return RC_OK;
  refusal->refused = true;
  refusal->message = st.error_text();
  log_warn(CAT_GEN, "email_search: query refused: %s", refusal->message.c_str());
  return RC_INVALID_PARAM;
}

// INSERT OR REPLACE keys on message, serial number and party type, so a repeated party overwrites
// its row, including its denomination, rather than failing. The first failing step ends the loop
// with RC_ERROR and leaves the caller's transaction to roll back.
ResultCode insert_parties(const PelkoGuid& id, const std::vector<PelkoParty>& parties, const char* op) {
  Stmt st(pelkodb::handle(),
          "INSERT OR REPLACE INTO pelko_email_contacts (email_id, serial_number, user_type, denomination) "
          "VALUES (?, ?, ?, ?)",
          op);
  if (!st.ok()) return RC_ERROR;
  for (const auto& p : parties) {
    st.reset();
    st.bind_guid(1, id);
    st.bind_int(2, p.serial_number);
    st.bind_int(3, p.user_type);
    st.bind_int(4, stored_denomination(p.denomination));
    if (st.step() != SQLITE_DONE) return RC_ERROR;
  }
  return RC_OK;
}

// The kind a folder stands for when deciding whether a store may refresh an existing row.
int kind_of_folder(int folder) { return (folder == PELKO_FOLDER_SENT || folder == PELKO_FOLDER_DRAFTS) ? folder : 0; }

// Inserts the message, or for an existing identifier refreshes only its subject, body, sent time,
// sender and fee; received time, read and star flags and folder stay as stored. The refresh
// happens only when the stored row has the same kind (1, 2, or 0 for every other folder) and,
// except for drafts, the same sender. Example: an inbox store of an id already in folder 1
// compares kind 1 with ?14 = 0, updates nothing, and returns RC_NO_CHANGE. The probe only decides
// whether the outcome is new or updated.
ResultCode store_email(const PelkoEmail& e, int folder, bool is_read, const char* op, PelkoStoreOutcome* outcome) {
  sqlite3* db = pelkodb::handle();
  pelkodb::Tx tx(db, op);
  if (!tx.ok()) return pelkodb::code_of(tx.begin_rc());
  bool existed = false;
  {
    Stmt probe(db, "SELECT 1 FROM pelko_emails WHERE email_id = ?", op);
    if (!probe.ok()) return RC_ERROR;
    probe.bind_guid(1, e.email_id);
    int rc = probe.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return RC_ERROR;
    existed = rc == SQLITE_ROW;
  }
  int changes = 0;
  ResultCode rc = pelkodb::run(
      "INSERT INTO pelko_emails (email_id, subject, body, received_timestamp, sent_timestamp, is_read, is_starred, "
      "is_trashed, folder, sender_sn, sender_denomination, inbox_fee, inbox_fee_units) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT(email_id) DO UPDATE SET subject = excluded.subject, body = excluded.body, "
      "sent_timestamp = excluded.sent_timestamp, sender_sn = excluded.sender_sn, "
      "sender_denomination = excluded.sender_denomination, inbox_fee = excluded.inbox_fee, "
      "inbox_fee_units = excluded.inbox_fee_units "
      "WHERE (CASE WHEN pelko_emails.folder IN (1, 2) THEN pelko_emails.folder ELSE 0 END) = ?14 "
      "AND (?14 = 2 OR pelko_emails.sender_sn IS ?10)",
      op,
      [&](Stmt& st) {
        st.bind_guid(1, e.email_id);
        st.bind_text(2, pelko_cut(e.subject, 255));
        st.bind_text(3, e.body);
        st.bind_int(4, e.received_timestamp);
        st.bind_int(5, e.sent_timestamp);
        st.bind_int(6, is_read ? 1 : 0);
        st.bind_int(7, e.is_starred ? 1 : 0);
        // The trash flag follows the folder, so a store into the trash folder marks the row as
        // trashed.
        st.bind_int(8, folder == PELKO_FOLDER_TRASH ? 1 : 0);
        st.bind_int(9, folder);
        st.bind_int(10, e.sender_sn);
        st.bind_int(11, e.sender_denomination);
        // Both amount columns are written: the whole value derived from the units, and the units
        // capped at INT64_MAX to fit a signed column.
        st.bind_int(12, pelko_whole_from_units(e.inbox_fee_units));
        st.bind_int(13, static_cast<int64_t>(std::min<uint64_t>(e.inbox_fee_units, INT64_MAX)));
        st.bind_int(14, kind_of_folder(folder));
      },
      &changes);
  if (rc != RC_OK) return rc;
  if (changes == 0) {
    log_warn(CAT_GEN, "%s: message id belongs to another sender or folder kind; stored message left alone", op);
    if (outcome) *outcome = PELKO_STORE_CONFLICT;
    return RC_NO_CHANGE;  // the transaction wrote nothing
  }
  // Parties are added to, never replaced: a party stored earlier but absent from `e` stays.
  rc = insert_parties(e.email_id, e.parties, op);
  if (rc != RC_OK) return rc;
  rc = tx.commit();
  if (rc == RC_OK && outcome) *outcome = existed ? PELKO_STORE_UPDATED : PELKO_STORE_NEW;
  return rc;
}

// Reads the first column of the first row of a one-row query such as COUNT(*). Having no row is an
// error, and `out` is left untouched on any failure.
ResultCode count_of(const char* sql, const char* op, const std::function<void(Stmt&)>& bind, int64_t* out) {
  Stmt st(pelkodb::handle(), sql, op);
  if (!st.ok()) return RC_ERROR;
  bind(st);
  if (st.step() != SQLITE_ROW) return RC_ERROR;
  *out = st.col_int(0);
  return RC_OK;
}

// Deletes the files of externally stored attachments (storage_mode 1 with a path) before their
// rows are removed. Each stored path is resolved and checked with pelko_attachment_path_allowed.
// Rejected, missing or unremovable files are logged or skipped and never fail the deletion.
void remove_attachment_files(const PelkoGuid& id) {
  Stmt st(pelkodb::handle(),
          "SELECT file_path, path_kind FROM pelko_attachments WHERE email_id = ? AND storage_mode = 1 AND "
          "file_path IS NOT NULL AND file_path <> ''",
          "email_delete_permanent");
  if (!st.ok()) return;
  st.bind_guid(1, id);
  while (st.step() == SQLITE_ROW) {
    std::string stored = st.col_text(0);
    std::string path;
    if (pelko_attachment_resolve_path(stored, static_cast<int>(st.col_int(1)), &path) != RC_OK ||
        !pelko_attachment_path_allowed(path)) {
      log_warn(CAT_GEN, "external attachment cleanup rejected path %s", stored.c_str());
      continue;
    }
    if (!exists(path)) continue;
    if (remove_file(path) != RC_OK) {
      log_warn(CAT_GEN, "external attachment cleanup could not remove %s", path.c_str());
      continue;
    }
    // The message's own folder goes when its last file does; a folder still holding files stays.
    std::string parent = path.substr(0, path.find_last_of('/'));
    if (pelko_attachment_path_allowed(parent)) ::rmdir(parent.c_str());
  }
}

}  // namespace

// The folder comes from `e` and is checked before the lock is taken.
ResultCode email_insert(const PelkoEmail& e, PelkoStoreOutcome* outcome) {
  if (!valid_folder(e.folder)) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  return store_email(e, e.folder, e.is_read, "email_insert", outcome);
}

// Drafts are always stored as read and in the drafts folder, whatever `e` holds. Because
// store_email compares only the drafts kind there, an existing draft is updated regardless of its
// sender.
ResultCode draft_save(const PelkoEmail& e, PelkoStoreOutcome* outcome) {
  PELKO_DB_GUARD();
  return store_email(e, PELKO_FOLDER_DRAFTS, true, "draft_save", outcome);
}

// Updates a draft in one transaction: the text first, then each party list that was given. The
// UPDATE matches only a row in folder 2, so a message that is not a draft yields RC_NOT_FOUND and
// nothing changes. sent_timestamp becomes the current time on every update, which is the order
// drafts_list sorts by.
ResultCode draft_update(const PelkoGuid& id, const PelkoDraftChange& change) {
  PELKO_DB_GUARD();
  pelkodb::Tx tx(pelkodb::handle(), "draft_update");
  if (!tx.ok()) return pelkodb::code_of(tx.begin_rc());
  ResultCode rc = change_one(
      "UPDATE pelko_emails SET sent_timestamp = ?1, subject = CASE WHEN ?2 THEN ?3 ELSE subject END, "
      "body = CASE WHEN ?4 THEN ?5 ELSE body END WHERE email_id = ?6 AND folder = 2",
      "draft_update", [&](Stmt& st) {
        st.bind_int(1, pelkodb::now_seconds());
        // The flag tells the CASE whether ?3 holds new text. When it is 0, ?3 stays unbound and
        // the subject is kept, so an absent subject is distinct from an empty one.
        st.bind_int(2, change.subject ? 1 : 0);
        if (change.subject) st.bind_text(3, pelko_cut(*change.subject, 255));
        st.bind_int(4, change.body ? 1 : 0);
        if (change.body) st.bind_text(5, *change.body);
        st.bind_guid(6, id);
      });
  if (rc != RC_OK) return rc;
  const std::pair<uint8_t, const std::optional<std::vector<PelkoParty>>*> lists[] = {{PELKO_PARTY_TO, &change.to},
                                                                                      {PELKO_PARTY_CC, &change.cc}};
  // Every list being replaced goes first, so the new ones share the 50 places between them.
  for (const auto& [party_type, list] : lists) {
    // A list left unset keeps its stored parties, while an empty list that is given clears them.
    if (!*list) continue;
    const uint8_t type = party_type;  // a lambda may not capture a structured binding before clang 16
    rc = pelkodb::run("DELETE FROM pelko_email_contacts WHERE email_id = ? AND user_type = ?", "draft_update",
                      [&, party = type](Stmt& st) {
                        st.bind_guid(1, id);
                        st.bind_int(2, party);
                      });
    if (rc != RC_OK) return rc;
  }
  for (const auto& [type, list] : lists) {
    if (!*list) continue;
    // The count includes parties of other types and lists already inserted. With the limit of 50
    // and 3 parties of other types left, a To list of 60 stores 47, and a Cc list after it then
    // stores none.
    int64_t kept = 0;
    rc = count_of("SELECT COUNT(*) FROM pelko_email_contacts WHERE email_id = ?", "draft_update",
                  [&](Stmt& st) { st.bind_guid(1, id); }, &kept);
    if (rc != RC_OK) return rc;
    std::vector<PelkoParty> parties;
    for (const PelkoParty& p : **list) {
      if (static_cast<int64_t>(parties.size()) + kept >= static_cast<int64_t>(kPelkoMaxParties)) break;
      parties.push_back(p);
      // The party type comes from the list an entry was given in, overriding the entry's own
      // user_type.
      parties.back().user_type = type;
    }
    rc = insert_parties(id, parties, "draft_update");
    if (rc != RC_OK) return rc;
  }
  test_crash_point("drafts_update:before_commit");
  return tx.commit();
}

// Goes through the list query, so the message comes with its parties and attachment count; an
// unknown id gives RC_NOT_FOUND.
ResultCode email_get(const PelkoGuid& id, PelkoEmail* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  std::vector<PelkoEmail> rows;
  ResultCode rc = query_emails(std::string("SELECT ") + kEmailColumns + " FROM pelko_emails e WHERE e.email_id = ?",
                               "email_get", [&](Stmt& st) { st.bind_guid(1, id); }, &rows);
  if (rc != RC_OK) return rc;
  if (rows.empty()) return RC_NOT_FOUND;
  *out = std::move(rows[0]);
  return RC_OK;
}

// An unknown id gives RC_NOT_FOUND. Writing the value already stored still counts as a change,
// since SQLite counts every row the UPDATE matched.
ResultCode email_mark_read(const PelkoGuid& id, bool read) {
  PELKO_DB_GUARD();
  return change_one("UPDATE pelko_emails SET is_read = ? WHERE email_id = ?", "email_mark_read", [&](Stmt& st) {
    st.bind_int(1, read ? 1 : 0);
    st.bind_guid(2, id);
  });
}

ResultCode email_mark_star(const PelkoGuid& id, bool starred) {
  PELKO_DB_GUARD();
  return change_one("UPDATE pelko_emails SET is_starred = ? WHERE email_id = ?", "email_mark_star", [&](Stmt& st) {
    st.bind_int(1, starred ? 1 : 0);
    st.bind_guid(2, id);
  });
}

// is_trashed is kept in step with the folder, so moving a message out of the trash clears the flag
// that the folder queries filter on.
ResultCode email_move(const PelkoGuid& id, int folder) {
  if (!valid_folder(folder)) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  return change_one("UPDATE pelko_emails SET folder = ?, is_trashed = ? WHERE email_id = ?", "email_move",
                    [&](Stmt& st) {
                      st.bind_int(1, folder);
                      st.bind_int(2, folder == PELKO_FOLDER_TRASH ? 1 : 0);
                      st.bind_guid(3, id);
                    });
}

// Folder 3 plus the trash flag, the same state that email_move gives for PELKO_FOLDER_TRASH.
ResultCode email_trash(const PelkoGuid& id) {
  PELKO_DB_GUARD();
  return change_one("UPDATE pelko_emails SET folder = 3, is_trashed = 1 WHERE email_id = ?", "email_trash",
                    [&](Stmt& st) { st.bind_guid(1, id); });
}

// Counts only rows whose trash flag matches the folder: set in the trash, clear elsewhere. SUM
// over no rows is NULL, hence the COALESCE to 0.
ResultCode email_count_folder(int folder, int64_t* out, int64_t* unread) {
  if (!out || !valid_folder(folder)) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  Stmt st(pelkodb::handle(),
          "SELECT COUNT(*), COALESCE(SUM(is_read = 0), 0) FROM pelko_emails WHERE folder = ? AND is_trashed = ?",
          "email_count_folder");
  if (!st.ok()) return RC_ERROR;
  st.bind_int(1, folder);
  st.bind_int(2, folder == PELKO_FOLDER_TRASH ? 1 : 0);
  if (st.step() != SQLITE_ROW) return RC_ERROR;
  *out = st.col_int(0);
  if (unread) *unread = st.col_int(1);
  return RC_OK;
}

// The count comes first (the recursive lock lets email_count_folder take it again) and bounds the
// page. With 120 messages, offset 100 and limit 50, n is 20; an offset at or past the end returns
// an empty list without querying. A limit of 0 or less takes all remaining rows, and an unknown
// sort falls back to newest first.
ResultCode email_list_sorted(int folder, int limit, int offset, int sort, std::vector<PelkoEmail>* out,
                             int64_t* total, int64_t* unread) {
  if (!out || !valid_folder(folder)) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  out->clear();
  int64_t count = 0;
  ResultCode rc = email_count_folder(folder, &count, unread);
  if (rc != RC_OK) return rc;
  if (total) *total = count;
  if (offset < 0) offset = 0;
  int64_t remaining = count - offset;
  int64_t n = limit <= 0 ? remaining : std::min<int64_t>(limit, remaining);
  if (n <= 0) return RC_OK;
  const char* order = "ORDER BY e.received_timestamp DESC";
  if (sort == PELKO_SORT_UNREAD_FIRST) order = "ORDER BY e.is_read ASC, e.received_timestamp DESC";
  if (sort == PELKO_SORT_FEE) order = "ORDER BY e.inbox_fee_units DESC, e.received_timestamp DESC";
  if (sort == PELKO_SORT_STARRED) order = "ORDER BY e.is_starred DESC, e.received_timestamp DESC";
  std::string sql = std::string("SELECT ") + kEmailColumns +
                    " FROM pelko_emails e WHERE e.folder = ? AND e.is_trashed = ? " + order + " LIMIT ? OFFSET ?";
  return query_emails(sql, "email_list_sorted",
                      [&](Stmt& st) {
                        st.bind_int(1, folder);
                        st.bind_int(2, folder == PELKO_FOLDER_TRASH ? 1 : 0);
                        st.bind_int(3, n);
                        st.bind_int(4, offset);
                      },
                      out);
}

// Defaults to 50 rows, most recently edited first by the sent_timestamp that draft_update
// refreshes. The count is taken only when a place for it is given.
ResultCode drafts_list(int limit, int offset, std::vector<PelkoEmail>* out, int64_t* count) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  if (limit <= 0) limit = 50;
  if (offset < 0) offset = 0;
  if (count) {
    ResultCode rc = count_of("SELECT COUNT(*) FROM pelko_emails WHERE folder = 2 AND is_trashed = 0", "drafts_list",
                             [](Stmt&) {}, count);
    if (rc != RC_OK) return rc;
  }
  return query_emails(std::string("SELECT ") + kEmailColumns +
                          " FROM pelko_emails e WHERE e.folder = 2 AND e.is_trashed = 0 "
                          "ORDER BY e.sent_timestamp DESC LIMIT ? OFFSET ?",
                      "drafts_list",
                      [&](Stmt& st) {
                        st.bind_int(1, limit);
                        st.bind_int(2, offset);
                      },
                      out);
}

// The query is first tried on an empty index, so a refused query returns RC_INVALID_PARAM with the
// parser's message, and the real search runs only once it passes. Results follow the full-text
// rank, best match first, 50 at most by default.
ResultCode email_search(const std::string& query, int limit, std::vector<PelkoEmail>* out,
                        PelkoSearchRefusal* refusal) {
  if (!out || query.empty()) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  out->clear();
  if (limit <= 0) limit = 50;
  // Without a caller's refusal record, the parser's words go to a local one and are dropped.
  PelkoSearchRefusal own;
  ResultCode rc = check_search_query(query, refusal ? refusal : &own);
  if (rc != RC_OK) return rc;
  return query_emails(std::string("SELECT ") + kEmailColumns +
                          " FROM pelko_emails_fts f JOIN pelko_emails e ON e.rowid = f.rowid "
                          "WHERE pelko_emails_fts MATCH ? ORDER BY rank LIMIT ?",
                      "email_search",
                      [&](Stmt& st) {
                        st.bind_text(1, query);
                        st.bind_int(2, limit);
                      },
                      out);
}

// Only a trashed message may be deleted; an unknown id gives RC_NOT_FOUND. External files are
// removed first, outside the transaction, and then the rows go in one transaction. Pending
// downloads are deleted before the attachments because their subquery finds the ids through the
// attachment rows.
ResultCode email_delete_permanent(const PelkoGuid& id) {
  PELKO_DB_GUARD();
  int64_t trashed = -1;
  {
    Stmt st(pelkodb::handle(), "SELECT is_trashed FROM pelko_emails WHERE email_id = ?", "email_delete_permanent");
    if (!st.ok()) return RC_ERROR;
    st.bind_guid(1, id);
    if (ResultCode found = pelkodb::step_one(st); found != RC_OK) return found;
    trashed = st.col_int(0);
  }
  if (trashed == 0) {
    log_warn(CAT_GEN, "email_delete_permanent: email not in trash");
    return RC_INVALID_PARAM;
  }
  remove_attachment_files(id);
  // A kill here leaves the rows in place with their files already gone; a later delete finds the
  // files missing and skips them.
  test_crash_point("email_delete:files_removed");
  pelkodb::Tx tx(pelkodb::handle(), "email_delete_permanent");
  if (!tx.ok()) return RC_ERROR;
  const char* const kDeletes[] = {
      "DELETE FROM pelko_email_contacts WHERE email_id = ?",
      "DELETE FROM pelko_email_servers WHERE email_id = ?",
      // Queued downloads of the deleted attachments would otherwise be retried for nothing.
      ("DELETE FROM pelko_pending_attachment_downloads WHERE attachment_id IN "
       "(SELECT attachment_id FROM pelko_attachments WHERE email_id = ?)"),
      "DELETE FROM pelko_attachments WHERE email_id = ?",
      "DELETE FROM pelko_emails WHERE email_id = ?",
  };
  for (const char* sql : kDeletes) {
    ResultCode rc = pelkodb::run(sql, "email_delete_permanent", [&](Stmt& st) { st.bind_guid(1, id); });
    if (rc != RC_OK) return rc;
  }
  return tx.commit();
}

// Unread messages in every folder, leaving out trashed ones.
ResultCode email_count_unread(int64_t* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  return count_of("SELECT COUNT(*) FROM pelko_emails WHERE is_read = 0 AND is_trashed = 0", "email_count_unread",
                  [](Stmt&) {}, out);
}

// Counts every folder in one pass. Trashed rows count as folder 3 whatever their folder, rows in
// folder 3 without the flag are left out, and any folder outside 0..5 is skipped. Received tells
// are then added: trashed ones to the trash total, and ones not yet downloaded to the inbox as
// both total and unread.
ResultCode email_folder_counts(PelkoFolderCounts* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  *out = PelkoFolderCounts{};
  Stmt st(pelkodb::handle(),
          "SELECT CASE WHEN is_trashed <> 0 THEN 3 ELSE folder END AS f, COUNT(*), SUM(is_read = 0) "
          "FROM pelko_emails WHERE is_trashed <> 0 OR folder <> 3 GROUP BY f",
          "email_folder_counts");
  if (!st.ok()) return RC_ERROR;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    int64_t f = st.col_int(0);
    if (f < 0 || f > 5) continue;
    out->total[f] = st.col_int(1);
    out->unread[f] = st.col_int(2);
  }
  if (rc != SQLITE_DONE) return RC_ERROR;
  int64_t trashed_tells = 0, waiting_tells = 0;
  ResultCode r = count_of("SELECT COUNT(*) FROM pelko_received_tells WHERE is_trashed <> 0", "email_folder_counts",
                          [](Stmt&) {}, &trashed_tells);
  if (r != RC_OK) return r;
  r = count_of("SELECT COUNT(*) FROM pelko_received_tells WHERE downloaded = 0 AND is_trashed = 0",
               "email_folder_counts", [](Stmt&) {}, &waiting_tells);
  if (r != RC_OK) return r;
  out->total[PELKO_FOLDER_TRASH] += trashed_tells;
  out->total[PELKO_FOLDER_INBOX] += waiting_tells;
  out->unread[PELKO_FOLDER_INBOX] += waiting_tells;
  return RC_OK;
}

// Writes the sent-log row and the message row in one transaction. Both use INSERT OR IGNORE, so a
// repeated identifier keeps the first record. The message lands in folder 1 as read, with the sent
// time as both timestamps and the preview as body when no body is given, and a denomination
// outside 0..4 is stored as 2.
ResultCode sent_insert(const PelkoSentRecord& s) {
  PELKO_DB_GUARD();
  pelkodb::Tx tx(pelkodb::handle(), "sent_insert");
  if (!tx.ok()) return RC_ERROR;
  ResultCode rc = pelkodb::run(
      "INSERT OR IGNORE INTO pelko_sent_emails (file_guid, subject, recipients, body_preview, timestamp) "
      "VALUES (?, ?, ?, ?, ?)",
      "sent_insert", [&](Stmt& st) {
        st.bind_guid(1, s.email_id);
        st.bind_text(2, s.subject);
        st.bind_text(3, pelko_cut(s.recipients, 12849));
        st.bind_text(4, s.body_preview);
        st.bind_int(5, s.time);
      });
  if (rc != RC_OK) return rc;
  int changes = 0;
  rc = pelkodb::run(
      "INSERT OR IGNORE INTO pelko_emails (email_id, subject, body, received_timestamp, sent_timestamp, is_read, "
      "is_starred, is_trashed, folder, sender_sn, sender_denomination, inbox_fee, inbox_fee_units) "
      "VALUES (?1, ?2, ?3, ?4, ?4, 1, 0, 0, 1, ?5, ?6, 0, 0)",
      "sent_insert",
      [&](Stmt& st) {
        st.bind_guid(1, s.email_id);
        st.bind_text(2, pelko_cut(s.subject, 255));
        st.bind_text(3, s.body.empty() ? s.body_preview : s.body);
        st.bind_int(4, s.time);
        st.bind_int(5, s.sender_sn);
        st.bind_int(6, (s.sender_denomination >= 0 && s.sender_denomination <= 4) ? s.sender_denomination : 2);
      },
      &changes);
  if (rc != RC_OK) return rc;
  // own starts at 1 because a fresh insert is our own row; only an ignored insert makes the
  // existing row's folder get checked.
  int64_t own = 1;
  if (changes == 0) {
    // Parties go only to our own sent row, never to a received message of the same identifier.
    rc = count_of("SELECT COUNT(*) FROM pelko_emails WHERE email_id = ? AND folder = 1", "sent_insert",
                  [&](Stmt& st) { st.bind_guid(1, s.email_id); }, &own);
    if (rc != RC_OK) return rc;
  }
  if (own > 0) {
    rc = insert_parties(s.email_id, s.parties, "sent_insert");
    if (rc != RC_OK) return rc;
  }
  return tx.commit();
}

// Pages of 50 rows by default and 200 at most, newest first, with id breaking ties in time.
ResultCode sent_list(int limit, int offset, std::vector<PelkoSentRow>* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  if (limit <= 0) limit = 50;
  if (limit > 200) limit = 200;
  if (offset < 0) offset = 0;
  out->clear();
  Stmt st(pelkodb::handle(),
          "SELECT id, file_guid, subject, recipients, body_preview, timestamp FROM pelko_sent_emails "
          "ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?",
          "sent_list");
  if (!st.ok()) return RC_ERROR;
  st.bind_int(1, limit);
  st.bind_int(2, offset);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoSentRow r;
    r.id = st.col_int(0);
    st.col_guid(1, &r.file_guid);
    r.subject = st.col_text(2);
    r.recipients = st.col_text(3);
    r.body_preview = st.col_text(4);
    r.timestamp = st.col_int(5);
    out->push_back(std::move(r));
  }
  return rc == SQLITE_DONE ? RC_OK : RC_ERROR;
}

ResultCode sent_count(int64_t* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  return count_of("SELECT COUNT(*) FROM pelko_sent_emails", "sent_count", [](Stmt&) {}, out);
}

// The rowid links a message to its full-text row; it is returned only when the message is in
// `folder`, and RC_NOT_FOUND otherwise.
ResultCode email_rowid(const PelkoGuid& id, int folder, int64_t* rowid) {
  if (!rowid) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  Stmt st(pelkodb::handle(), "SELECT rowid FROM pelko_emails WHERE email_id = ? AND folder = ?", "email_rowid");
  if (!st.ok()) return RC_ERROR;
  st.bind_guid(1, id);
  st.bind_int(2, folder);
  if (ResultCode found = pelkodb::step_one(st); found != RC_OK) return found;
  *rowid = st.col_int(0);
  return RC_OK;
}
