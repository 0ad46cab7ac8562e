/*
 * Keeps one process-wide SQLite connection to pelko.db for resumable object transfers, guarded by
 * a single mutex. transfer_store_open builds the path, opens the file in full-mutex mode, sets a
 * busy timeout and runs the schema script. The handle is published in g_db only after the script
 * succeeds, so no caller ever sees a half-initialised connection. Close and the open check take
 * the same lock, and callers run their statements through transfer_store_db() while holding
 * transfer_store_lock().
 */
#include "mail/pelko_transfer_store.h"

#include "base/mutex.h"
#include "runtime/log.h"

namespace {

Mutex g_lock;
// Null means closed. It is set only by a fully successful open and cleared by close, both under
// g_lock.
sqlite3* g_db GUARDED_BY(g_lock) = nullptr;

// Run as one script by sqlite3_exec on every open; IF NOT EXISTS makes repeats harmless. WAL with
// FULL sync makes each commit durable. foreign_keys=ON is set per connection, and it is what lets
// ON DELETE CASCADE drop a transfer's range and parent rows with its main row.
const char* const kTransferSchema = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS pelko_object_transfers (
  operation_id BLOB PRIMARY KEY,
  direction INTEGER NOT NULL,
  state INTEGER NOT NULL,
  kovra_id INTEGER NOT NULL,
  transfer_id BLOB,
  object_id BLOB NOT NULL,
  locker_code BLOB,
  locker_key TEXT,
  file_type INTEGER NOT NULL,
  operation INTEGER DEFAULT 0,
  requested_storage_class INTEGER DEFAULT 0,
  storage_class INTEGER DEFAULT 0,
  requested_retention TEXT DEFAULT '0',
  accepted_retention TEXT DEFAULT '0',
  expected_generation TEXT DEFAULT '0',
  target_generation TEXT DEFAULT '0',
  generation TEXT DEFAULT '0',
  total_size TEXT DEFAULT '0',
  completed_bytes TEXT DEFAULT '0',
  preferred_chunk INTEGER DEFAULT 0,
  accepted_chunk INTEGER DEFAULT 0,
  requested_range INTEGER DEFAULT 0,
  recommended_range INTEGER DEFAULT 0,
  max_parallel INTEGER DEFAULT 1,
  expires_at TEXT DEFAULT '0',
  object_hash BLOB,
  source_path TEXT,
  destination_path TEXT,
  temporary_path TEXT,
  wallet_path TEXT,
  task_id TEXT,
  cancel_requested INTEGER DEFAULT 0,
  locker_consumed INTEGER DEFAULT 0,
  begin_request_frozen INTEGER DEFAULT 0,
  retry_count INTEGER DEFAULT 0,
  last_result INTEGER DEFAULT 0,
  last_status INTEGER DEFAULT 0,
  error_message TEXT,
  created_at INTEGER,
  updated_at INTEGER,
  source_path_kind INTEGER DEFAULT 0,
  destination_path_kind INTEGER DEFAULT 0,
  temporary_path_kind INTEGER DEFAULT 0,
  wallet_path_kind INTEGER DEFAULT 0,
  pause_requested INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_pelko_object_transfers_state ON pelko_object_transfers(state, updated_at);
CREATE TABLE IF NOT EXISTS pelko_object_transfer_ranges (
  operation_id BLOB NOT NULL,
  range_offset TEXT NOT NULL,
  range_length TEXT NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  retries INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  updated_at INTEGER,
  PRIMARY KEY (operation_id, range_offset),
  FOREIGN KEY (operation_id) REFERENCES pelko_object_transfers(operation_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS pelko_object_transfer_parents (
  operation_id BLOB PRIMARY KEY NOT NULL,
  parent_task_id TEXT NOT NULL,
  FOREIGN KEY (operation_id) REFERENCES pelko_object_transfers(operation_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_pelko_transfer_parent ON pelko_object_transfer_parents(parent_task_id);
)SQL";

}  // namespace

ResultCode transfer_store_open(const std::string& data_root) {
  MutexLock guard(g_lock);
  if (data_root.empty()) return RC_INVALID_PARAM;
  // A repeat open returns RC_OK and keeps the existing connection, even when data_root differs.
  if (g_db) return RC_OK;
  std::string path = data_root;
  // The empty check above keeps back() valid. A separator is added only when missing, so "/data"
  // and "/data/" both give "/data/pelko.db".
  if (path.back() != '/' && path.back() != '\\') path += '/';
  path += "pelko.db";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle carrying the message, so its text is preferred, and
    // that handle must still be closed.
    log_error(CAT_GEN, "Object transfer store open failed: %s", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return RC_FILE;
  }
  // Waits up to 5 s on locks held by other connections to the same file before reporting busy.
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  if (sqlite3_exec(db, kTransferSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    log_error(CAT_GEN, "Object transfer store schema creation failed: %s", err ? err : "(unknown)");
    sqlite3_free(err);
    sqlite3_close(db);
    return RC_ERROR;
  }
  // Published only now, after the schema exists.
  g_db = db;
  return RC_OK;
}

void transfer_store_close() {
  MutexLock guard(g_lock);
  if (!g_db) return;
  sqlite3_close_v2(g_db);
  g_db = nullptr;
}

bool transfer_store_is_open() {
  MutexLock guard(g_lock);
  return g_db != nullptr;
}

// Both accessors return without locking. The header requires callers of transfer_store_db() to
// hold this lock.
Mutex& transfer_store_lock() RETURN_CAPABILITY(g_lock) { return g_lock; }
sqlite3* transfer_store_db() { return g_db; }
