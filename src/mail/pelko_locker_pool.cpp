/*
 * Keeps a table of locker keys, each with a pool type, funded units and amount, and a status that
 * moves between 0, 1, 2 and 3. A key is added by locker_pool_insert; acquisition moves status 0
 * rows to 1 inside one immediate transaction and hands back their keys. After that, the caller
 * consumes each key (1 to 2, with a consumption time), returns it (1 to 0), or parks it at 3. The
 * remaining functions stamp a file identifier, purge old consumed rows, and count or sum rows;
 * each public function runs under PELKO_DB_GUARD.
 */
#include "mail/pelko_locker_pool.h"

#include <algorithm>
#include <climits>
#include <functional>

#include "mail/pelko_db_internal.h"
#include "runtime/log.h"

using pelkodb::Stmt;

namespace {

// SQLite integers are signed 64-bit, so larger unit counts are stored and compared as INT64_MAX;
// UINT64_MAX, for example, becomes 9223372036854775807.
int64_t clamp_units(uint64_t units) { return static_cast<int64_t>(std::min<uint64_t>(units, INT64_MAX)); }

// A key must be non-empty and no longer than kPelkoLockerKeyMax.
bool valid_key(const std::string& key) { return !key.empty() && key.size() <= kPelkoLockerKeyMax; }

// BEGIN IMMEDIATE, tried three times. RC_BUSY when the database stays busy or locked.
ResultCode begin_acquisition(sqlite3* db) {
  // rc is kept outside the loop so the final log reports the code of the last busy attempt.
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < 3; attempt++) {
    rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return RC_OK;
    // Masking with 0xff reduces an extended result code to its primary code, so every busy or
    // locked variant is retried; the three attempts follow each other with no pause in this loop.
    int primary = rc & 0xff;
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
      log_error(CAT_GEN, "locker_pool_acquire begin: %s", sqlite3_errmsg(db));
      return RC_ERROR;
    }
  }
  log_error(CAT_GEN,
            "locker_pool_acquire: DB busy (rc=%d) \xE2\x80\x94 pool NOT read; caller must not treat this as an empty "
            "pool",
            rc);
  // RC_BUSY, rather than an empty key list, tells the caller that the pool was never read.
  return RC_BUSY;
}

// Selects and reserves within one transaction; with `exact`, all `count` rows or none.
ResultCode acquire(int pool_type, uint64_t units, int count, bool exact, std::vector<std::string>* keys) {
  sqlite3* db = pelkodb::handle();
  const char* op = exact ? "locker_pool_acquire_exact" : "locker_pool_acquire";
  // The caller's list is cleared first, so on every failure path it stays empty.
  keys->clear();
  ResultCode rc = begin_acquisition(db);
  if (rc != RC_OK) return rc;
  std::vector<std::pair<int64_t, std::string>> rows;
  bool ok = true;
  {
    // Exact mode matches funded_units equal to `units`; otherwise any row with at least that many.
    // Rows come lowest id first, at most `count`.
    Stmt sel(db,
             exact ? "SELECT id, locker_key FROM pelko_locker_pool WHERE status = 0 AND pool_type = ? AND "
                     "funded_units = ? ORDER BY id LIMIT ?"
                   : "SELECT id, locker_key FROM pelko_locker_pool WHERE status = 0 AND pool_type = ? AND "
                     "funded_units >= ? ORDER BY id LIMIT ?",
             op);
    ok = sel.ok();
    if (ok) {
      sel.bind_int(1, pool_type);
      sel.bind_int(2, clamp_units(units));
      sel.bind_int(3, count);
      int step;
      while ((step = sel.step()) == SQLITE_ROW) rows.emplace_back(sel.col_int(0), sel.col_text(1, kPelkoLockerKeyMax));
      ok = step == SQLITE_DONE;
    }
  }
  // In exact mode a shortfall reserves nothing: asking for 5 when only 3 rows match rolls back and
  // gives RC_NOT_FOUND. Non-exact mode goes on with however many rows it found, even none.
  if (ok && exact && static_cast<int>(rows.size()) < count) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return RC_NOT_FOUND;
  }
  if (ok) {
    // The status = 0 condition reserves only rows still available. In exact mode, each update must
    // change exactly one row, or the whole transaction is rolled back.
    Stmt upd(db, "UPDATE pelko_locker_pool SET status = 1 WHERE id = ? AND status = 0", op);
    ok = upd.ok();
    for (size_t i = 0; ok && i < rows.size(); i++) {
      // The one prepared statement is reset before it is bound for the next row.
      upd.reset();
      upd.bind_int(1, rows[i].first);
      ok = upd.step() == SQLITE_DONE && (!exact || sqlite3_changes(db) == 1);
    }
  }
  // Keys reach the caller only after COMMIT succeeds, so every returned key belongs to a row that
  // is now at status 1.
  if (ok) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) {
    log_error(CAT_GEN, "%s: %s; rolled back", op, sqlite3_errmsg(db));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return RC_ERROR;
  }
  for (auto& r : rows) keys->push_back(std::move(r.second));
  return RC_OK;
}

// A statement that changes no row becomes RC_NOT_FOUND; consuming a key that is not at status 1 is
// one example.
ResultCode change_key(const char* sql, const char* op, const std::function<void(Stmt&)>& bind) {
  int changes = 0;
  ResultCode rc = pelkodb::run(sql, op, bind, &changes);
  if (rc != RC_OK) return rc;
  return changes > 0 ? RC_OK : RC_NOT_FOUND;
}

// Reads the first column of the first row. No row at all gives RC_ERROR, and that includes a
// lookup for a key that is absent.
ResultCode scalar(const char* sql, const char* op, const std::function<void(Stmt&)>& bind, int64_t* out) {
  if (!out) return RC_INVALID_PARAM;
  Stmt st(pelkodb::handle(), sql, op);
  if (!st.ok()) return RC_ERROR;
  bind(st);
  if (st.step() != SQLITE_ROW) return RC_ERROR;
  *out = st.col_int(0);
  return RC_OK;
}

}  // namespace

// Any pool type other than the two named ones gives "unknown".
const char* pelko_pool_type_name(int pool_type) {
  if (pool_type == PELKO_POOL_UPLOAD) return "upload";
  if (pool_type == PELKO_POOL_INBOX_FEE) return "inbox_fee";
  return "unknown";
}

// The key is checked before the lock is taken. The row gets the current time as created_at, and
// `id`, when given, receives its rowid.
ResultCode locker_pool_insert(const std::string& key, int pool_type, int64_t whole_amount, uint64_t units, int status,
                              int64_t* id) {
  if (!valid_key(key)) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  ResultCode rc = pelkodb::run(
      "INSERT INTO pelko_locker_pool (locker_key, pool_type, funded_amount, funded_units, status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      "locker_pool_insert", [&](Stmt& st) {
        st.bind_text(1, key);
        st.bind_int(2, pool_type);
        st.bind_int(3, whole_amount);
        st.bind_int(4, clamp_units(units));
        st.bind_int(5, status);
        st.bind_int(6, pelkodb::now_seconds());
      });
  if (rc == RC_OK && id) *id = sqlite3_last_insert_rowid(pelkodb::handle());
  return rc;
}

// This may return fewer than `count` keys, or none, and still give RC_OK.
ResultCode locker_pool_acquire(int pool_type, uint64_t min_units, int count, std::vector<std::string>* keys) {
  if (!keys || count <= 0) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  return acquire(pool_type, min_units, count, false, keys);
}

// `count` is also bounded by kPelkoExactAcquireMax.
ResultCode locker_pool_acquire_exact(int pool_type, uint64_t units, int count, std::vector<std::string>* keys) {
  if (!keys || count <= 0 || count > kPelkoExactAcquireMax) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  return acquire(pool_type, units, count, true, keys);
}

// Only reserved rows move to status 2, and consumed_at records when, so the purge can age them.
ResultCode locker_pool_consume(const std::string& key) {
  PELKO_DB_GUARD();
  return change_key("UPDATE pelko_locker_pool SET status = 2, consumed_at = ? WHERE locker_key = ? AND status = 1",
                    "locker_pool_consume", [&](Stmt& st) {
                      st.bind_int(1, pelkodb::now_seconds());
                      st.bind_text(2, key);
                    });
}

// Only a reserved row goes back to available; a row at any other status is left as it is and gives
// RC_NOT_FOUND.
ResultCode locker_pool_return(const std::string& key) {
  PELKO_DB_GUARD();
  return change_key("UPDATE pelko_locker_pool SET status = 0 WHERE locker_key = ? AND status = 1", "locker_pool_return",
                    [&](Stmt& st) { st.bind_text(1, key); });
}

// This sets status 3 whatever the row's current status, available or consumed included.
ResultCode locker_pool_to_limbo(const std::string& key) {
  PELKO_DB_GUARD();
  return change_key("UPDATE pelko_locker_pool SET status = 3 WHERE locker_key = ?", "locker_pool_to_limbo",
                    [&](Stmt& st) { st.bind_text(1, key); });
}

// Compare-and-set: the row changes only while its status still equals `from`.
ResultCode locker_pool_set_status(const std::string& key, int from, int to) {
  PELKO_DB_GUARD();
  return change_key("UPDATE pelko_locker_pool SET status = ? WHERE locker_key = ? AND status = ?",
                    "locker_pool_set_status", [&](Stmt& st) {
                      st.bind_int(1, to);
                      st.bind_text(2, key);
                      st.bind_int(3, from);
                    });
}

// Only a row already at status 3 is deleted.
ResultCode locker_pool_forget_limbo(const std::string& key) {
  PELKO_DB_GUARD();
  return change_key("DELETE FROM pelko_locker_pool WHERE locker_key = ? AND status = 3", "locker_pool_forget_limbo",
                    [&](Stmt& st) { st.bind_text(1, key); });
}

// Every reserved row moves to status 3 in a single statement, and `moved` receives how many did.
ResultCode locker_pool_reserved_to_limbo(int* moved) {
  PELKO_DB_GUARD();
  int changes = 0;
  ResultCode rc = pelkodb::run("UPDATE pelko_locker_pool SET status = 3 WHERE status = 1",
                               "locker_pool_reserved_to_limbo", [](Stmt&) {}, &changes);
  if (rc == RC_OK && moved) *moved = changes;
  return rc;
}

// The file identifier is written whatever the status; the per-file count and the consumed list
// select rows by it.
ResultCode locker_pool_stamp_guid(const std::string& key, const PelkoGuid& guid) {
  PELKO_DB_GUARD();
  return change_key("UPDATE pelko_locker_pool SET file_guid = ? WHERE locker_key = ?", "locker_pool_stamp_guid",
                    [&](Stmt& st) {
                      st.bind_guid(1, guid);
                      st.bind_text(2, key);
                    });
}

// The cutoff is now minus `age_seconds`. With now at 1000 and an age of 300, consumed rows stamped
// at 700 or earlier are deleted.
ResultCode locker_pool_purge_consumed(int64_t age_seconds, int* removed) {
  PELKO_DB_GUARD();
  int changes = 0;
  ResultCode rc = pelkodb::run("DELETE FROM pelko_locker_pool WHERE status = 2 AND consumed_at <= ?",
                               "locker_pool_purge_consumed",
                               [&](Stmt& st) { st.bind_int(1, pelkodb::now_seconds() - age_seconds); }, &changes);
  if (rc == RC_OK && removed) *removed = changes;
  return rc;
}

ResultCode locker_pool_count(int pool_type, int status, int64_t* out) {
  PELKO_DB_GUARD();
  return scalar("SELECT COUNT(*) FROM pelko_locker_pool WHERE pool_type = ? AND status = ?", "locker_pool_count",
                [&](Stmt& st) {
                  st.bind_int(1, pool_type);
                  st.bind_int(2, status);
                },
                out);
}

// A key with no row gives RC_ERROR from scalar, not RC_NOT_FOUND.
ResultCode locker_pool_row_of(const std::string& key, int64_t* id) {
  PELKO_DB_GUARD();
  return scalar("SELECT id FROM pelko_locker_pool WHERE locker_key = ?", "locker_pool_row_of",
                [&](Stmt& st) { st.bind_text(1, key); }, id);
}

ResultCode locker_pool_count_for_file(const PelkoGuid& guid, int pool_type, int status, int64_t* out) {
  PELKO_DB_GUARD();
  return scalar("SELECT COUNT(*) FROM pelko_locker_pool WHERE file_guid = ? AND pool_type = ? AND status = ?",
                "locker_pool_count_for_file",
                [&](Stmt& st) {
                  st.bind_guid(1, guid);
                  st.bind_int(2, pool_type);
                  st.bind_int(3, status);
                },
                out);
}

// min_units is clamped the same way as in acquisition, so this count matches what a non-exact
// acquire could select.
ResultCode locker_pool_count_min(int pool_type, int status, uint64_t min_units, int64_t* out) {
  PELKO_DB_GUARD();
  return scalar("SELECT COUNT(*) FROM pelko_locker_pool WHERE pool_type = ? AND status = ? AND funded_units >= ?",
                "locker_pool_count_min",
                [&](Stmt& st) {
                  st.bind_int(1, pool_type);
                  st.bind_int(2, status);
                  st.bind_int(3, clamp_units(min_units));
                },
                out);
}

// COALESCE turns the NULL sum of an empty set into 0.
ResultCode locker_pool_sum_units(int pool_type, int status, int64_t* out) {
  PELKO_DB_GUARD();
  return scalar("SELECT COALESCE(SUM(funded_units), 0) FROM pelko_locker_pool WHERE pool_type = ? AND status = ?",
                "locker_pool_sum_units",
                [&](Stmt& st) {
                  st.bind_int(1, pool_type);
                  st.bind_int(2, status);
                },
                out);
}

// Returns the consumed rows of one file, earliest consumption first and then by id. On a step
// failure, `out` keeps whatever rows were read before it.
ResultCode locker_pool_consumed_for_file(const PelkoGuid& guid, std::vector<PelkoPoolLocker>* out) {
  if (!out) return RC_INVALID_PARAM;
  PELKO_DB_GUARD();
  out->clear();
  Stmt st(pelkodb::handle(),
          "SELECT id, locker_key, pool_type, funded_units, funded_amount, status, created_at, consumed_at "
          "FROM pelko_locker_pool WHERE file_guid = ? AND status = 2 ORDER BY consumed_at, id",
          "locker_pool_consumed_for_file");
  if (!st.ok()) return RC_ERROR;
  st.bind_guid(1, guid);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    PelkoPoolLocker l;
    l.id = st.col_int(0);
    l.locker_key = st.col_text(1, kPelkoLockerKeyMax);
    l.pool_type = static_cast<int>(st.col_int(2));
    // The funded units are rebuilt by pelko_units_read from both the units column and the
    // whole-amount column.
    l.funded_units = pelko_units_read(st.col_int(3), st.col_int(4));
    l.status = static_cast<int>(st.col_int(5));
    l.created_at = st.col_int(6);
    l.consumed_at = st.col_int(7);
    out->push_back(std::move(l));
  }
  return rc == SQLITE_DONE ? RC_OK : RC_ERROR;
}
