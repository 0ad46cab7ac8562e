// Internals shared by the mail database's source files: the one connection, the lock every
// operation takes, and a small prepared-statement wrapper that logs failures under the
// operation's name. Not for use outside src/mail/pelko_*.cpp.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "base/result_code.h"
#include "mail/pelko_db.h"

namespace pelkodb {

// The database lock. It guards the connection pointer and every statement run on it, so a
// transaction (BEGIN ... COMMIT/ROLLBACK) and a claim's update-then-read stay whole with respect to
// every other thread. Recursive so an operation may call another. Lock order: innermost; nothing
// else is locked while it is held, except the log lock.
RecursiveMutex& lock();
// The connection, or null when closed. Call with lock() held.
sqlite3* handle();

// RC_BUSY for a busy or locked database when `busy_aware`, else RC_ERROR.
ResultCode code_of(int sqlite_rc, bool busy_aware = false);
// Runs a script; on failure logs "<op>: <message>" and returns the SQLite code.
int exec(sqlite3* db, const char* sql, const char* op);

// A prepared statement. Failures are logged as "<op> prepare: %s" and "<op> step: %s".
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql, const char* op);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  int prepare_rc() const { return prepare_rc_; }
  void bind_int(int i, int64_t v);
  void bind_null(int i);
  void bind_text(int i, const std::string& v);
  void bind_text_or_null(int i, const std::string& v);  // NULL when empty
  void bind_blob(int i, const void* data, size_t n);
  void bind_guid(int i, const PelkoGuid& g) { bind_blob(i, g.data(), g.size()); }
  // SQLITE_ROW, SQLITE_DONE or an error code (logged, unless `quiet`: a failure the caller
  // reports itself, such as a search text the full-text parser refuses).
  int step(bool quiet = false);
  void reset();
  // The connection's message for the last failure.
  std::string error_text() const;
  int64_t col_int(int i) const;
  bool col_null(int i) const;
  std::string col_text(int i, size_t max = SIZE_MAX) const;
  std::string col_blob(int i) const;
  bool col_guid(int i, PelkoGuid* out) const;  // false unless exactly 16 bytes

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  const char* op_;
  int prepare_rc_ = SQLITE_OK;
};

// Runs one statement with no result rows and no parameters beyond those bound by `bind`.
// Returns RC_OK, or the code of the failure (RC_BUSY only when busy_aware).
template <typename Bind>
ResultCode run(const char* sql, const char* op, Bind bind, int* changes = nullptr, bool busy_aware = false) {
  sqlite3* db = handle();
  Stmt st(db, sql, op);
  if (!st.ok()) return code_of(st.prepare_rc(), busy_aware);
  bind(st);
  int rc = st.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return code_of(rc, busy_aware);
  if (changes) *changes = sqlite3_changes(db);
  return RC_OK;
}

// As run(), for a statement that must touch a row: RC_NOT_FOUND when it changed none.
template <typename Bind>
ResultCode change_one(const char* sql, const char* op, Bind bind, bool busy_aware = false) {
  int changes = 0;
  ResultCode rc = run(sql, op, bind, &changes, busy_aware);
  if (rc != RC_OK) return rc;
  return changes > 0 ? RC_OK : RC_NOT_FOUND;
}

// Steps a lookup of one row: RC_OK with the row ready to read, RC_NOT_FOUND when there is none,
// else the code of the failure (RC_BUSY only when busy_aware).
inline ResultCode step_one(Stmt& st, bool busy_aware = false) {
  int rc = st.step();
  if (rc == SQLITE_DONE) return RC_NOT_FOUND;
  if (rc != SQLITE_ROW) return code_of(rc, busy_aware);
  return RC_OK;
}

// A transaction on the one connection (BEGIN IMMEDIATE); rolled back unless committed. Taken with
// the database lock held, so no other thread's statement can land inside it.
class Tx {
 public:
  Tx(sqlite3* db, const char* op);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  int begin_rc() const { return begin_rc_; }
  bool ok() const { return begin_rc_ == SQLITE_OK; }
  // RC_OK, or RC_ERROR (the transaction is then rolled back).
  ResultCode commit();

 private:
  sqlite3* db_;
  const char* op_;
  int begin_rc_;
  bool open_ = false;
};

// Current time in whole seconds since 1970.
int64_t now_seconds();

// Schema creation and upgrade, steps 1 to 8 of an open (pelko_db_schema.cpp). RC_OK or RC_ERROR.
ResultCode apply_schema(sqlite3* db);

}  // namespace pelkodb

// Holds the database lock for a scope and returns RC_INVALID_PARAM from the caller when closed.
#define PELKO_DB_GUARD()                                                   \
  RecursiveMutexLock pelko_guard_(pelkodb::lock());     \
  if (!pelkodb::handle()) return RC_INVALID_PARAM
