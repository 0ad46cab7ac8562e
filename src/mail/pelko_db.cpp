/*
 * Holds the one process-wide SQLite connection and the recursive lock that serialises access to
 * it. Stmt owns a prepared statement from construction to destruction, and Tx wraps BEGIN
 * IMMEDIATE, rolling back unless commit succeeds. Open, close and the open check take the lock
 * before touching the handle. The money helpers convert between the units and whole-Zorbit
 * columns, and pelko_cut fits text to column byte limits.
 */
#include "mail/pelko_db.h"

#include <time.h>

#include <climits>
#include <cstring>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "mail/pelko_db_internal.h"
#include "runtime/log.h"

namespace pelkodb {

namespace {
// Recursive, so a public function that holds it can call others that take it again.
RecursiveMutex g_lock;
sqlite3* g_db = nullptr;  // guarded by g_lock
}  // namespace

RecursiveMutex& lock() RETURN_CAPABILITY(g_lock) { return g_lock; }
sqlite3* handle() { return g_db; }

// Only the low byte, the primary code, is compared: SQLITE_BUSY_SNAPSHOT (517) masks to
// SQLITE_BUSY (5) and gives RC_BUSY when busy_aware.
ResultCode code_of(int sqlite_rc, bool busy_aware) {
  int primary = sqlite_rc & 0xff;
  if (busy_aware && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)) return RC_BUSY;
  return RC_ERROR;
}

int exec(sqlite3* db, const char* sql, const char* op) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    log_error(CAT_GEN, "%s: %s", op, err ? err : sqlite3_errstr(rc));
  }
  sqlite3_free(err);
  return rc;
}

Stmt::Stmt(sqlite3* db, const char* sql, const char* op) : db_(db), op_(op) {
  if (!db) {
    prepare_rc_ = SQLITE_MISUSE;
    return;
  }
  prepare_rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
  if (prepare_rc_ != SQLITE_OK) {
    log_error(CAT_GEN, "%s prepare: %s", op_, sqlite3_errmsg(db));
    sqlite3_finalize(s_);
    s_ = nullptr;
  }
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

void Stmt::bind_int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
void Stmt::bind_null(int i) { sqlite3_bind_null(s_, i); }
void Stmt::bind_text(int i, const std::string& v) {
  sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void Stmt::bind_text_or_null(int i, const std::string& v) {
  if (v.empty()) {
    bind_null(i);
  } else {
    bind_text(i, v);
  }
}
void Stmt::bind_blob(int i, const void* data, size_t n) {
  if (!data) {
    bind_null(i);
    return;
  }
  // A zero-length blob stays a blob, not NULL.
  static const char kEmpty = 0;
  sqlite3_bind_blob(s_, i, n ? data : &kEmpty, static_cast<int>(n), SQLITE_TRANSIENT);
}

int Stmt::step(bool quiet) {
  int rc = sqlite3_step(s_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && !quiet) log_error(CAT_GEN, "%s step: %s", op_, sqlite3_errmsg(db_));
  return rc;
}
void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}
std::string Stmt::error_text() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
int64_t Stmt::col_int(int i) const { return sqlite3_column_int64(s_, i); }
bool Stmt::col_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
std::string Stmt::col_text(int i, size_t max) const {
  const unsigned char* t = sqlite3_column_text(s_, i);
  if (!t) return std::string();
  // The byte count is read after sqlite3_column_text so it matches the converted text. Text longer
  // than max is cut on a UTF-8 boundary.
  const std::string_view all(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, i)));
  return all.size() > max ? pelko_cut(all, max) : std::string(all);
}
std::string Stmt::col_blob(int i) const {
  const void* b = sqlite3_column_blob(s_, i);
  int n = sqlite3_column_bytes(s_, i);
  if (!b || n <= 0) return std::string();
  return std::string(static_cast<const char*>(b), static_cast<size_t>(n));
}
bool Stmt::col_guid(int i, PelkoGuid* out) const {
  const void* b = sqlite3_column_blob(s_, i);
  // Anything but exactly 16 bytes, NULL included, leaves `out` unchanged and returns false.
  if (!b || sqlite3_column_bytes(s_, i) != 16) return false;
  std::memcpy(out->data(), b, 16);
  return true;
}

Tx::Tx(sqlite3* db, const char* op) : db_(db), op_(op) {
  // IMMEDIATE takes the write lock at the start, so any busy wait happens here rather than at a
  // later write inside the transaction.
  begin_rc_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (begin_rc_ != SQLITE_OK) {
    log_error(CAT_GEN, "%s begin: %s", op_, sqlite3_errmsg(db_));
  } else {
    open_ = true;
  }
}

Tx::~Tx() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

ResultCode Tx::commit() {
  if (!open_) return RC_ERROR;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    log_error(CAT_GEN, "%s commit: %s", op_, sqlite3_errmsg(db_));
    return RC_ERROR;  // the destructor rolls back
  }
  open_ = false;
  return RC_OK;
}

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace pelkodb

uint64_t pelko_units_read(int64_t units, int64_t whole) {
  if (units > 0) return static_cast<uint64_t>(units);
  if (whole <= 0) return 0;
  // kPelkoWholeOverflow times 10^8 is 9223372036800000000, still below INT64_MAX. One whole more
  // would overflow, so such values clamp.
  if (whole > kPelkoWholeOverflow) return static_cast<uint64_t>(INT64_MAX);
  return static_cast<uint64_t>(whole) * 100000000ULL;
}

int64_t pelko_whole_from_units(uint64_t units) {
  // kPelkoUnitsWholeCap is (INT32_MAX + 1) times 10^8, so 214748364799999999 units still gives
  // 2147483647 whole, and anything larger pins to INT32_MAX.
  if (units >= static_cast<uint64_t>(kPelkoUnitsWholeCap)) return INT32_MAX;
  return static_cast<int64_t>(units / 100000000ULL);
}

std::string pelko_cut(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return utf8_safe_copy(text, max_bytes + 1);
}

ResultCode pelko_db_open(const std::string& data_root, std::string* db_path) {
  RecursiveMutexLock guard(pelkodb::lock());
  if (data_root.empty()) return RC_INVALID_PARAM;
  std::string path = data_root;
  char last = path.back();
  if (last != '/' && last != '\\') path += '/';
  path += "pelko.db";
  if (path.size() >= 512) return RC_INVALID_PARAM;
  // Set before the open attempt, so callers get the path even when opening fails.
  if (db_path) *db_path = path;
  if (pelkodb::g_db) {
    log_info(CAT_GEN, "Pelko DB already open");
    return RC_OK;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    log_error(CAT_GEN, "Pelko DB open failed: %s", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // sqlite3_open_v2 may hand back a connection even on failure, so it is closed before
    // returning.
    sqlite3_close(db);
    return RC_FILE;
  }
  sqlite3_busy_timeout(db, 5000);
  if (pelkodb::apply_schema(db) != RC_OK) {
    sqlite3_close(db);
    return RC_ERROR;
  }
  // Published only after the schema succeeded, so other functions never see a half-prepared
  // database.
  pelkodb::g_db = db;
  log_info(CAT_GEN, "Pelko DB opened: %s", path.c_str());
  return RC_OK;
}

void pelko_db_close() {
  RecursiveMutexLock guard(pelkodb::lock());
  if (!pelkodb::g_db) return;
  // close_v2 defers freeing the connection until any unfinalized statements are finalized; the
  // pointer is cleared at once.
  sqlite3_close_v2(pelkodb::g_db);
  pelkodb::g_db = nullptr;
  log_info(CAT_GEN, "Pelko DB closed");
}

bool pelko_db_is_open() {
  RecursiveMutexLock guard(pelkodb::lock());
  return pelkodb::g_db != nullptr;
}
