/*
 * Keeps a local SQLite copy of a user directory, along with per-shard sync cursors. One
 * process-wide connection serves the store, and each function that touches the database first
 * takes store_lock and returns RC_INVALID_PARAM while the store is closed. During a sync cycle,
 * rows arrive through drd_store_upsert_live and drd_store_put_tombstone, which resolve conflicts
 * by updated_at and stamp synced_at. drd_store_mark_undelivered then turns every live row the
 * cycle did not stamp into a tombstone. Searches are built from a filter by drd_search_where and
 * drd_search_order, then run as a count query and a paged select. drd_store_open must come first;
 * batches nest through a depth counter, and drd_store_close rolls back any open batch.
 */
#include "directory/drd_local_store.h"

#include <sqlite3.h>

#include <chrono>

#include "base/mutex.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// The store lock: guards g_db, g_depth and the cached statements. Created once and never
// destroyed, so a worker that outlives the store's close still finds it; stands alone in the lock
// order.
Mutex& store_lock() {
  static Mutex* mu = new Mutex;
  return *mu;
}
// Null means the store is closed; drd_store_open sets it and drd_store_close clears it.
sqlite3* g_db = nullptr;
int g_depth = 0;  // open batches; 0 when no transaction is open
// Both are prepared lazily by cached() on first use, reused across calls, and finalized only by
// drd_store_close.
sqlite3_stmt* g_upsert = nullptr;
sqlite3_stmt* g_tombstone = nullptr;

// drd_search_where rejects a WHERE text at or above this length.
constexpr size_t kWhereMaxChars = 3072;
// Counts only the filter binds; the LIMIT and OFFSET binds that search adds are not included.
constexpr size_t kMaxBinds = 48;
// This caps the escaped LIKE text, before its wildcards are added.
constexpr size_t kEscapedMaxChars = 1031;
// drd_store_search refuses a full SELECT at or above this length.
constexpr size_t kStatementMaxChars = 4096;
// column_text truncates names read back from the table to this many bytes.
constexpr size_t kNameMaxBytes = 63;
// column_text truncates descriptions read back from the table to this many bytes.
constexpr size_t kDescriptionMaxBytes = 512;

// drd_store_open runs these statements in order. IF NOT EXISTS makes reopening an existing file
// harmless. A row with deleted=1 is a tombstone, and synced_at holds the store's clock at the
// row's last delivery.
const char* const kSchema[] = {
    "PRAGMA journal_mode=WAL",
    // Each page commits on its own; in WAL mode NORMAL keeps the file consistent through a crash
    // and only a power loss can drop the last commits, which the next cycle fetches again (the
    // cursors commit in the same log, so they never get ahead of the rows).
    "PRAGMA synchronous=NORMAL",
    "CREATE TABLE IF NOT EXISTS drd_users ("
    " denomination INTEGER NOT NULL,"
    " serial_number INTEGER NOT NULL,"
    " inbox_fee INTEGER NOT NULL DEFAULT 0,"
    " first_symbol INTEGER NOT NULL DEFAULT 0,"
    " second_symbol INTEGER NOT NULL DEFAULT 0,"
    " class_rejection INTEGER NOT NULL DEFAULT 0,"
    " created_at INTEGER NOT NULL DEFAULT 0,"
    " updated_at INTEGER NOT NULL DEFAULT 0,"
    " first_name TEXT NOT NULL DEFAULT '',"
    " last_name TEXT NOT NULL DEFAULT '',"
    " description TEXT NOT NULL DEFAULT '',"
    " deleted INTEGER NOT NULL DEFAULT 0,"
    " synced_at INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (denomination, serial_number))",
    "CREATE INDEX IF NOT EXISTS idx_drd_users_name ON drd_users (last_name COLLATE NOCASE, first_name COLLATE NOCASE)",
    "CREATE INDEX IF NOT EXISTS idx_drd_users_updated ON drd_users (updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_drd_users_created ON drd_users (created_at)",
    "CREATE INDEX IF NOT EXISTS idx_drd_users_class ON drd_users (denomination)",
    "CREATE INDEX IF NOT EXISTS idx_drd_users_sym1 ON drd_users (first_symbol)",
    "CREATE INDEX IF NOT EXISTS idx_drd_users_sym2 ON drd_users (second_symbol)",
    // A prefix of either name and a fee range are common searches; without these two they scan
    // the whole table (hundreds of milliseconds at a million users).
    "CREATE INDEX IF NOT EXISTS idx_drd_users_first ON drd_users (first_name COLLATE NOCASE)",
    "CREATE INDEX IF NOT EXISTS idx_drd_users_fee ON drd_users (inbox_fee)",
    "CREATE TABLE IF NOT EXISTS drd_sync_state ("
    " kovra_id INTEGER NOT NULL,"
    " shard_count INTEGER NOT NULL,"
    " shard_index INTEGER NOT NULL,"
    " cursor_updated_at INTEGER NOT NULL DEFAULT 0,"
    " cursor_denomination INTEGER NOT NULL DEFAULT 0,"
    " cursor_serial INTEGER NOT NULL DEFAULT 0,"
    " last_sync_at INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (kovra_id, shard_count, shard_index))",
};

// A newer or equal delivery replaces the data; an older one only refreshes synced_at, which marks
// the row as delivered in this cycle.
#define DRD_NEWER "excluded.updated_at>=drd_users.updated_at"
// For example, DRD_TAKE("inbox_fee") yields inbox_fee=CASE WHEN
// excluded.updated_at>=drd_users.updated_at THEN excluded.inbox_fee ELSE drd_users.inbox_fee END.
#define DRD_TAKE(c) c "=CASE WHEN " DRD_NEWER " THEN excluded." c " ELSE drd_users." c " END"
// A new row is always inserted live. On conflict, a newer or equal delivery also revives a
// tombstone by setting deleted to 0. Example: the stored updated_at is 200 and the incoming one is
// 150, so every data column and deleted stay as they are and only synced_at moves. The twelve
// placeholders match binds 1 to 12 in drd_store_upsert_live.
const char kUpsertSql[] =
    "INSERT INTO drd_users (denomination, serial_number, inbox_fee, first_symbol, second_symbol, class_rejection,"
    " created_at, updated_at, first_name, last_name, description, deleted, synced_at)"
    " VALUES (?,?,?,?,?,?,?,?,?,?,?,0,?)"
    " ON CONFLICT(denomination, serial_number) DO UPDATE SET " DRD_TAKE("inbox_fee") ", " DRD_TAKE(
        "first_symbol") ", " DRD_TAKE("second_symbol") ", " DRD_TAKE("class_rejection") ", " DRD_TAKE("created_at") ", "
        DRD_TAKE("updated_at") ", " DRD_TAKE("first_name") ", " DRD_TAKE("last_name") ", " DRD_TAKE("description") ","
    " deleted=CASE WHEN " DRD_NEWER " THEN 0 ELSE drd_users.deleted END, synced_at=excluded.synced_at";
// A tombstone for an unknown key inserts a row with the key, updated_at and the flags set; every
// other column takes its schema default. On conflict, a deletion at or after the stored updated_at
// sets deleted=1 and advances updated_at to the deletion time. Example: stored 300 and deletion
// 250 leave the row live, with only synced_at refreshed.
const char kTombstoneSql[] =
    "INSERT INTO drd_users (denomination, serial_number, updated_at, deleted, synced_at) VALUES (?,?,?,1,?)"
    " ON CONFLICT(denomination, serial_number) DO UPDATE SET"
    " deleted=CASE WHEN " DRD_NEWER " THEN 1 ELSE drd_users.deleted END, " DRD_TAKE("updated_at") ","
    " synced_at=excluded.synced_at";
#undef DRD_TAKE
#undef DRD_NEWER

// Gives the text for log lines, and still works after the store is closed.
const char* db_message() { return g_db ? sqlite3_errmsg(g_db) : "no db"; }

// SQLite's result as a ResultCode, logged with the step's name.
ResultCode map_rc(int rc, const char* step) {
  // ROW and DONE both count as success here, so callers that need a row check the step result
  // themselves before calling this.
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return RC_OK;
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    log_error(CAT_GEN, "DRD-LOCAL %s busy: %s", step, db_message());
    return RC_BUSY;
  }
  log_error(CAT_GEN, "DRD-LOCAL %s failed rc=%d: %s", step, rc, db_message());
  return RC_ERROR;
}

void finalize_cached() {
  sqlite3_finalize(g_upsert);
  sqlite3_finalize(g_tombstone);
  g_upsert = g_tombstone = nullptr;
}

// A cached statement, reset and cleared for new binds.
ResultCode cached(sqlite3_stmt** slot, const char* sql, const char* step) {
  // On a prepare failure the slot is left null, so the next call tries to prepare again.
  if (*slot == nullptr) {
    ResultCode rc = map_rc(sqlite3_prepare_v3(g_db, sql, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr), step);
    if (rc != RC_OK) {
      *slot = nullptr;
      return rc;
    }
  } else {
    // Resetting and clearing here means values bound by an earlier call can never reach this one,
    // even if that call failed before its own reset.
    sqlite3_reset(*slot);
    sqlite3_clear_bindings(*slot);
  }
  return RC_OK;
}

// Runs unbound SQL such as transaction control. The error text is freed without being logged, and
// callers see only BUSY or ERROR.
ResultCode exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(g_db, sql, nullptr, nullptr, &err);
  if (err != nullptr) sqlite3_free(err);
  return rc == SQLITE_OK ? RC_OK : (rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? RC_BUSY : RC_ERROR);
}

// A prepared statement freed with its scope.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
  // Passes the explicit length, so the string's size bounds what is parsed.
  ResultCode prepare(const std::string& sql, const char* step) {
    return map_rc(sqlite3_prepare_v2(g_db, sql.c_str(), (int)sql.size(), &s, nullptr), step);
  }
};

// Binds positions from 1 in vector order, so the binds must be pushed in the same order as their
// placeholders appear in the WHERE text. Callers then bind LIMIT and OFFSET at size+1 and size+2.
// With SQLITE_TRANSIENT, SQLite takes its own copy of each text.
void bind_all(sqlite3_stmt* s, const std::vector<DrdBind>& binds) {
  int i = 1;
  for (const DrdBind& b : binds) {
    if (b.is_text)
      sqlite3_bind_text(s, i++, b.text.data(), (int)b.text.size(), SQLITE_TRANSIENT);
    else
      sqlite3_bind_int64(s, i++, b.number);
  }
}

// Copies the column's bytes, cut to max_bytes. A NULL or empty value yields an empty string.
std::string column_text(sqlite3_stmt* s, int col, size_t max_bytes) {
  const unsigned char* t = sqlite3_column_text(s, col);
  int n = sqlite3_column_bytes(s, col);
  if (t == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(t), std::min<size_t>((size_t)n, max_bytes));
}

// The column order here fixes the indices 0 to 11 that drd_store_search reads. The WHERE binds
// come before the final LIMIT and OFFSET placeholders.
std::string select_sql(const std::string& where, const DrdSearchFilter& f) {
  return "SELECT denomination, serial_number, inbox_fee, first_symbol, second_symbol, class_rejection, created_at, "
         "updated_at, first_name, last_name, description, deleted FROM drd_users" +
         where + drd_search_order(f.sort, f.descending) + " LIMIT ? OFFSET ?";
}

}  // namespace

// Wall-clock milliseconds since the epoch. This becomes synced_at on each delivery, so
// mark_undelivered must be given a cycle start taken from the same clock.
int64_t drd_store_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Prefixes each LIKE wildcard and the escape character with a backslash, matching ESCAPE '\'. For
// example, 50%_a\b becomes 50\%\_a\\b, so the pattern matches those characters literally.
std::string drd_like_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Starts from " WHERE 1=1" so that every filter can append an " AND ..." clause, and each clause
// pushes its binds in placeholder order. On overflow it returns RC_INVALID_PARAM with the outputs
// partly built, and callers stop there.
ResultCode drd_search_where(const DrdSearchFilter& f, std::string* where, std::vector<DrdBind>* binds) {
  where->assign(" WHERE 1=1");
  binds->clear();
  bool overflow = false;
  auto text = [&](std::string value) {
    // The limit allows two extra characters, for the pair of wildcards around a description.
    if (value.size() > kEscapedMaxChars + 2) overflow = true;  // escaped text plus its wildcards
    DrdBind b;
    b.is_text = true;
    b.text = std::move(value);
    binds->push_back(std::move(b));
  };
  auto number = [&](int64_t v) {
    DrdBind b;
    b.number = v;
    binds->push_back(std::move(b));
  };
  // A prefix is bound whole (escaped text then `%`): SQLite uses the name index only for a bound
  // pattern, never for an expression such as `? || '%'`.
  auto prefix = [&](const std::string& raw) {
    std::string e = drd_like_escape(raw);
    if (e.size() > kEscapedMaxChars) overflow = true;
    text(e + "%");
  };
  // Tombstones are left out unless the filter asks for them.
  if (!f.include_deleted) where->append(" AND deleted=0");
  if (!f.first_name.empty()) {
    where->append(" AND first_name LIKE ? ESCAPE '\\'");
    prefix(f.first_name);
  }
  if (!f.last_name.empty()) {
    where->append(" AND last_name LIKE ? ESCAPE '\\'");
    prefix(f.last_name);
  }
  if (!f.name.empty()) {
    where->append(" AND (first_name LIKE ? ESCAPE '\\' OR last_name LIKE ? ESCAPE '\\')");
    // One pattern is bound twice, once for each placeholder. For example, a name of Jo binds Jo%
    // to both, so a row matches if either name starts with Jo.
    prefix(f.name);
    prefix(f.name);
  }
  if (!f.description.empty()) {
    // The description is a substring match with % on both sides, so unlike the prefixes it cannot
    // use an index.
    std::string e = drd_like_escape(f.description);
    if (e.size() > kEscapedMaxChars) overflow = true;
    where->append(" AND description LIKE ? ESCAPE '\\'");
    text("%" + e + "%");
  }
  // Appends the clause and its single bind only when the field differs from its unset sentinel.
  auto cmp = [&](bool set, const char* clause, int64_t v) {
    if (!set) return;
    where->append(clause);
    number(v);
  };
  cmp(f.cls != kDrdUnsetClass, " AND denomination=?", f.cls);
  cmp(f.cls_min != kDrdUnsetClass, " AND denomination>=?", f.cls_min);
  cmp(f.cls_max != kDrdUnsetClass, " AND denomination<=?", f.cls_max);
  // Each set symbol may sit in either column, and two set symbols must both be present. For
  // example, a=3 and b=7 match a row with first_symbol 7 and second_symbol 3.
  for (int sym : {f.symbol_a, f.symbol_b}) {
    if (sym == kDrdUnsetSymbol) continue;
    where->append(" AND (first_symbol=? OR second_symbol=?)");
    number(sym);
    number(sym);
  }
  cmp(f.symbol1 != kDrdUnsetSymbol, " AND first_symbol=?", f.symbol1);
  cmp(f.symbol2 != kDrdUnsetSymbol, " AND second_symbol=?", f.symbol2);
  cmp(f.class_rejection != kDrdUnsetClass, " AND class_rejection=?", f.class_rejection);
  cmp(f.class_rejection_min != kDrdUnsetClass, " AND class_rejection>=?", f.class_rejection_min);
  cmp(f.class_rejection_max != kDrdUnsetClass, " AND class_rejection<=?", f.class_rejection_max);
  // Unsigned bounds are cast to int64, the same way drd_store_upsert_live stores inbox_fee.
  cmp(f.fee_min != kDrdUnsetU64, " AND inbox_fee>=?", (int64_t)f.fee_min);
  cmp(f.fee_max != kDrdUnsetU64, " AND inbox_fee<=?", (int64_t)f.fee_max);
  cmp(f.sn != kDrdUnsetU64, " AND serial_number=?", (int64_t)f.sn);
  cmp(f.sn_min != kDrdUnsetU64, " AND serial_number>=?", (int64_t)f.sn_min);
  cmp(f.sn_max != kDrdUnsetU64, " AND serial_number<=?", (int64_t)f.sn_max);
  // Zero marks an unset time bound, and the set bounds are strict comparisons.
  cmp(f.created_after != 0, " AND created_at>?", f.created_after);
  cmp(f.created_before != 0, " AND created_at<?", f.created_before);
  cmp(f.updated_after != 0, " AND updated_at>?", f.updated_after);
  cmp(f.updated_before != 0, " AND updated_at<?", f.updated_before);
  // All three limits are checked once, after building, so any single cause rejects the whole
  // filter.
  if (overflow || where->size() >= kWhereMaxChars || binds->size() > kMaxBinds) {
    log_error(CAT_GEN, "DRD-LOCAL search WHERE overflow");
    return RC_INVALID_PARAM;
  }
  return RC_OK;
}

// Each order ends with the primary key in ascending order. Rows with equal sort values therefore
// keep a fixed order, so LIMIT/OFFSET pages over unchanged data neither repeat nor skip rows.
// Unknown sort values fall back to the name order.
const char* drd_search_order(DrdSort sort, bool desc) {
  switch (sort) {
    case DRD_SORT_CREATED:
      return desc ? " ORDER BY created_at DESC, denomination ASC, serial_number ASC"
                  : " ORDER BY created_at ASC, denomination ASC, serial_number ASC";
    case DRD_SORT_UPDATED:
      return desc ? " ORDER BY updated_at DESC, denomination ASC, serial_number ASC"
                  : " ORDER BY updated_at ASC, denomination ASC, serial_number ASC";
    case DRD_SORT_FEE:
      return desc ? " ORDER BY inbox_fee DESC, denomination ASC, serial_number ASC"
                  : " ORDER BY inbox_fee ASC, denomination ASC, serial_number ASC";
    case DRD_SORT_CLASS:
      return desc ? " ORDER BY denomination DESC, serial_number ASC" : " ORDER BY denomination ASC, serial_number ASC";
    case DRD_SORT_NAME:
    default:
      return desc ? " ORDER BY last_name COLLATE NOCASE DESC, first_name COLLATE NOCASE DESC, denomination ASC, "
                    "serial_number ASC"
                  : " ORDER BY last_name COLLATE NOCASE ASC, first_name COLLATE NOCASE ASC, denomination ASC, "
                    "serial_number ASC";
  }
}

ResultCode drd_store_open(const std::string& root) {
  if (root.empty()) return RC_INVALID_PARAM;
  MutexLock lock(store_lock());
  // A second open succeeds without checking that root matches the file already open.
  if (g_db != nullptr) return RC_OK;
  const std::string path = path_join(root, kDrdLocalFileName);
  if (path.size() >= 512) {
    log_error(CAT_GEN, "DRD-LOCAL init path too long");
    return RC_INVALID_PARAM;
  }
  log_debug(CAT_GEN, "DRD-LOCAL init path=%s", path.c_str());
  sqlite3* db = nullptr;
  // NOMUTEX leaves the connection without SQLite's own serialization; store_lock serializes every
  // use of it instead.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    log_error(CAT_GEN, "DRD-LOCAL open failed: %s", db ? sqlite3_errmsg(db) : "unknown");
    sqlite3_close(db);
    return RC_FILE;
  }
  // Waits up to five seconds on another connection's lock before a statement reports BUSY.
  sqlite3_busy_timeout(db, 5000);
  g_db = db;
  for (const char* sql : kSchema) {
    char* err = nullptr;
    if (sqlite3_exec(g_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // On any schema failure the connection is closed and g_db is reset, so the store reads as
      // closed rather than half set up.
      log_error(CAT_GEN, "DRD-LOCAL schema failed: %s", err ? err : sqlite3_errmsg(g_db));
      sqlite3_free(err);
      sqlite3_close(g_db);
      g_db = nullptr;
      return RC_ERROR;
    }
  }
  g_depth = 0;
  return RC_OK;
}

bool drd_store_is_open() {
  MutexLock lock(store_lock());
  return g_db != nullptr;
}

// The cached statements are finalized before the close, so sqlite3_close_v2 can release the
// connection at once instead of deferring. An open batch is rolled back, which drops its
// uncommitted writes.
void drd_store_close() {
  MutexLock lock(store_lock());
  if (g_db == nullptr) return;
  finalize_cached();
  if (g_depth > 0) exec("ROLLBACK");
  g_depth = 0;
  sqlite3_close_v2(g_db);
  g_db = nullptr;
}

ResultCode drd_store_begin_batch() {
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  // Nested batches only count depth. For example, begin, begin, commit, commit issues one BEGIN
  // and sends COMMIT only on the second commit.
  if (g_depth > 0) {
    ++g_depth;
    return RC_OK;
  }
  // IMMEDIATE takes the write lock at begin, so a conflict with another writer shows up here as
  // RC_BUSY rather than partway through the batch.
  ResultCode rc = exec("BEGIN IMMEDIATE");
  if (rc != RC_OK) return rc;
  g_depth = 1;
  log_debug(CAT_GEN, "DRD-LOCAL batch begin");
  return RC_OK;
}

ResultCode drd_store_commit_batch() {
  MutexLock lock(store_lock());
  if (g_db == nullptr || g_depth <= 0) return RC_INVALID_PARAM;
  // The decrement happens first, so after a failed COMMIT the depth is already 0.
  if (--g_depth > 0) return RC_OK;
  ResultCode rc = exec("COMMIT");
  if (rc != RC_OK) {
    // A failed COMMIT rolls back the whole batch, leaving no transaction open; the caller only
    // gets the error code.
    exec("ROLLBACK");
    return rc;
  }
  log_debug(CAT_GEN, "DRD-LOCAL batch commit");
  return RC_OK;
}

// A rollback at any depth ends the outer transaction and resets the depth to 0. Commits from the
// outer callers then return RC_INVALID_PARAM.
ResultCode drd_store_rollback_batch() {
  MutexLock lock(store_lock());
  if (g_db == nullptr || g_depth <= 0) return RC_INVALID_PARAM;
  g_depth = 0;
  ResultCode rc = exec("ROLLBACK");
  log_debug(CAT_GEN, "DRD-LOCAL batch rollback");
  return rc;
}

// Stamps synced_at with the store's clock, which marks the row as delivered for the current cycle.
// The texts are bound without a copy, so u must stay alive until the step and reset below have
// run.
ResultCode drd_store_upsert_live(const DrdUser& u) {
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  log_debug(CAT_GEN, "DRD-LOCAL upsert den=%d sn=%u updated_at=%lld", u.denomination, u.serial_number,
            (long long)u.updated_at);
  ResultCode rc = cached(&g_upsert, kUpsertSql, "upsert prepare");
  if (rc != RC_OK) return rc;
  sqlite3_stmt* s = g_upsert;
  sqlite3_bind_int(s, 1, u.denomination);
  sqlite3_bind_int64(s, 2, u.serial_number);
  sqlite3_bind_int64(s, 3, (int64_t)u.inbox_fee);
  sqlite3_bind_int(s, 4, u.first_symbol);
  sqlite3_bind_int(s, 5, u.second_symbol);
  sqlite3_bind_int(s, 6, u.class_rejection);
  sqlite3_bind_int64(s, 7, u.created_at);
  sqlite3_bind_int64(s, 8, u.updated_at);
  sqlite3_bind_text(s, 9, u.first_name.data(), (int)u.first_name.size(), SQLITE_STATIC);
  sqlite3_bind_text(s, 10, u.last_name.data(), (int)u.last_name.size(), SQLITE_STATIC);
  sqlite3_bind_text(s, 11, u.description.data(), (int)u.description.size(), SQLITE_STATIC);
  sqlite3_bind_int64(s, 12, drd_store_now_ms());
  rc = map_rc(sqlite3_step(s), "upsert step");
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);  // the texts were bound without a copy
  return rc;
}

// The deletion time becomes the row's updated_at. No texts are bound, so reset is enough here;
// cached() clears the bindings on next use.
ResultCode drd_store_put_tombstone(int8_t denomination, uint32_t serial_number, int64_t deleted_at) {
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  log_debug(CAT_GEN, "DRD-LOCAL tombstone den=%d sn=%u deleted_at=%lld", denomination, serial_number,
            (long long)deleted_at);
  ResultCode rc = cached(&g_tombstone, kTombstoneSql, "tombstone prepare");
  if (rc != RC_OK) return rc;
  sqlite3_stmt* s = g_tombstone;
  sqlite3_bind_int(s, 1, denomination);
  sqlite3_bind_int64(s, 2, serial_number);
  sqlite3_bind_int64(s, 3, deleted_at);
  sqlite3_bind_int64(s, 4, drd_store_now_ms());
  rc = map_rc(sqlite3_step(s), "tombstone step");
  sqlite3_reset(s);
  return rc;
}

ResultCode drd_store_save_cursor(uint32_t kovra_id, uint32_t shard_count, uint32_t shard_index, const DrdCursor& c,
                                 int64_t last_sync_at) {
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  log_debug(CAT_GEN, "DRD-LOCAL save_cursor kovra=%u shard=%u/%u cur=%lld", kovra_id, shard_index, shard_count,
            (long long)c.updated_at);
  // Prepared for each call, not cached. There is one row per (kovra_id, shard_count, shard_index),
  // and a save replaces all of its cursor fields.
  Stmt st;
  ResultCode rc = st.prepare(
      "INSERT INTO drd_sync_state (kovra_id, shard_count, shard_index, cursor_updated_at, cursor_denomination,"
      " cursor_serial, last_sync_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT(kovra_id, shard_count, shard_index) DO UPDATE"
      " SET cursor_updated_at=excluded.cursor_updated_at, cursor_denomination=excluded.cursor_denomination,"
      " cursor_serial=excluded.cursor_serial, last_sync_at=excluded.last_sync_at",
      "save_cursor prepare");
  if (rc != RC_OK) return rc;
  // The uint32 keys are bound as int64 so their full range stays non-negative.
  sqlite3_bind_int64(st.s, 1, kovra_id);
  sqlite3_bind_int64(st.s, 2, shard_count);
  sqlite3_bind_int64(st.s, 3, shard_index);
  sqlite3_bind_int64(st.s, 4, c.updated_at);
  sqlite3_bind_int(st.s, 5, c.denomination);
  sqlite3_bind_int64(st.s, 6, c.serial_number);
  sqlite3_bind_int64(st.s, 7, last_sync_at);
  return map_rc(sqlite3_step(st.s), "save_cursor step");
}

// Returns RC_NOT_FOUND when the shard has no saved row. last_sync_at is optional, but cursor is
// required.
ResultCode drd_store_get_cursor(uint32_t kovra_id, uint32_t shard_count, uint32_t shard_index, DrdCursor* cursor,
                                int64_t* last_sync_at) {
  if (cursor == nullptr) return RC_INVALID_PARAM;
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  Stmt st;
  ResultCode rc = st.prepare(
      "SELECT cursor_updated_at, cursor_denomination, cursor_serial, last_sync_at FROM drd_sync_state WHERE "
      "kovra_id=? AND shard_count=? AND shard_index=?",
      "get_cursor prepare");
  if (rc != RC_OK) return rc;
  sqlite3_bind_int64(st.s, 1, kovra_id);
  sqlite3_bind_int64(st.s, 2, shard_count);
  sqlite3_bind_int64(st.s, 3, shard_index);
  int step = sqlite3_step(st.s);
  if (step == SQLITE_DONE) return RC_NOT_FOUND;
  if (step != SQLITE_ROW) return map_rc(step, "get_cursor step");
  cursor->updated_at = sqlite3_column_int64(st.s, 0);
  cursor->denomination = (int8_t)sqlite3_column_int(st.s, 1);
  cursor->serial_number = (uint32_t)sqlite3_column_int64(st.s, 2);
  if (last_sync_at != nullptr) *last_sync_at = sqlite3_column_int64(st.s, 3);
  return RC_OK;
}

namespace {
// A one-value query: RC_NOT_FOUND when it yields NULL.
ResultCode single_value(const char* sql, const char* prep_step, const char* run_step,
                        std::initializer_list<int64_t> args, int64_t* out) {
  if (out == nullptr) return RC_INVALID_PARAM;
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  Stmt st;
  ResultCode rc = st.prepare(sql, prep_step);
  if (rc != RC_OK) return rc;
  int i = 1;
  for (int64_t a : args) sqlite3_bind_int64(st.s, i++, a);
  int step = sqlite3_step(st.s);
  if (step != SQLITE_ROW) return map_rc(step == SQLITE_DONE ? SQLITE_ERROR : step, run_step);
  if (sqlite3_column_type(st.s, 0) == SQLITE_NULL) return RC_NOT_FOUND;
  *out = sqlite3_column_int64(st.s, 0);
  return RC_OK;
}
}  // namespace

// Takes the maximum over every kovra_id that shares this shard layout.
ResultCode drd_store_max_cursor(uint32_t shard_count, uint32_t shard_index, int64_t* updated_at) {
  return single_value("SELECT MAX(cursor_updated_at) FROM drd_sync_state WHERE shard_count=? AND shard_index=?",
                      "max_cursor prepare", "max_cursor step", {shard_count, shard_index}, updated_at);
}

ResultCode drd_store_last_sync(int64_t* last_sync_at) {
  return single_value("SELECT MAX(last_sync_at) FROM drd_sync_state", "last_sync_at prepare", "last_sync_at step", {},
                      last_sync_at);
}

// COALESCE turns the NULL sums of an empty table into 0 and 0.
ResultCode drd_store_counts(int64_t* live, int64_t* tombstones) {
  if (live == nullptr || tombstones == nullptr) return RC_INVALID_PARAM;
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  Stmt st;
  ResultCode rc = st.prepare(
      "SELECT  COALESCE(SUM(CASE WHEN deleted=0 THEN 1 ELSE 0 END),0),  COALESCE(SUM(CASE WHEN deleted=1 THEN 1 ELSE 0 "
      "END),0) FROM drd_users",
      "counts prepare");
  if (rc != RC_OK) return rc;
  int step = sqlite3_step(st.s);
  if (step != SQLITE_ROW) return map_rc(step == SQLITE_DONE ? SQLITE_ERROR : step, "counts step");
  *live = sqlite3_column_int64(st.s, 0);
  *tombstones = sqlite3_column_int64(st.s, 1);
  return RC_OK;
}

// Removes every cursor. After this, get_cursor, max_cursor and last_sync all return RC_NOT_FOUND
// until a cursor is saved again.
ResultCode drd_store_clear_cursors() {
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  log_debug(CAT_GEN, "DRD-LOCAL clear_cursors");
  char* err = nullptr;
  if (sqlite3_exec(g_db, "DELETE FROM drd_sync_state", nullptr, nullptr, &err) != SQLITE_OK) {
    log_error(CAT_GEN, "DRD-LOCAL clear_cursors failed: %s", err ? err : db_message());
    sqlite3_free(err);
    return RC_ERROR;
  }
  return RC_OK;
}

// Both delivery paths set synced_at to now, so a live row stamped before cycle_start_ms was not
// delivered this cycle. For example, with a start of 1000, a row synced at 900 becomes a tombstone
// and a row synced at 1200 stays live. updated_at is left alone, so a later newer-or-equal upsert
// revives the row.
ResultCode drd_store_mark_undelivered(int64_t cycle_start_ms, int64_t* marked) {
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  Stmt st;
  ResultCode rc = st.prepare("UPDATE drd_users SET deleted=1 WHERE deleted=0 AND synced_at<?", "sweep prepare");
  if (rc != RC_OK) return rc;
  sqlite3_bind_int64(st.s, 1, cycle_start_ms);
  rc = map_rc(sqlite3_step(st.s), "sweep step");
  // Reports how many rows the sweep changed.
  if (rc == RC_OK && marked != nullptr) *marked = sqlite3_changes64(g_db);
  return rc;
}

ResultCode drd_store_search(const DrdSearchFilter& f, size_t capacity, std::vector<DrdLocalRow>* rows,
                            int64_t* total) {
  if (rows == nullptr || capacity == 0) return RC_INVALID_PARAM;
  rows->clear();
  std::string where;
  std::vector<DrdBind> binds;
  ResultCode rc = drd_search_where(f, &where, &binds);
  if (rc != RC_OK) return rc;
  // Example: with a limit of 0 and a capacity of 20, the limit becomes the default 50 and is then
  // cut to 20. Any request is capped at 500.
  int limit = f.limit <= 0 ? 50 : std::min(f.limit, 500);
  if ((size_t)limit > capacity) limit = (int)capacity;
  const int offset = f.offset < 0 ? 0 : f.offset;
  log_debug(CAT_GEN, "DRD-LOCAL search limit=%d offset=%d sort=%d", limit, offset, (int)f.sort);
  // The WHERE clause and SQL text are built before the lock is taken. The count ignores LIMIT and
  // OFFSET, so it reports every match.
  const std::string count_sql = "SELECT COUNT(*) FROM drd_users" + where;
  const std::string sql = select_sql(where, f);
  if (sql.size() >= kStatementMaxChars) return RC_ERROR;

  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  // The count and the page run under one hold of the lock, so no write through this store can come
  // between them.
  if (total != nullptr) {
    Stmt st;
    rc = st.prepare(count_sql, "search count prepare");
    if (rc != RC_OK) return rc;
    bind_all(st.s, binds);
    int step = sqlite3_step(st.s);
    if (step != SQLITE_ROW) return map_rc(step == SQLITE_DONE ? SQLITE_ERROR : step, "search count step");
    *total = sqlite3_column_int64(st.s, 0);
  }
  Stmt st;
  rc = st.prepare(sql, "search prepare");
  if (rc != RC_OK) return rc;
  bind_all(st.s, binds);
  sqlite3_bind_int(st.s, (int)binds.size() + 1, limit);
  sqlite3_bind_int(st.s, (int)binds.size() + 2, offset);
  for (;;) {
    int step = sqlite3_step(st.s);
    if (step == SQLITE_DONE) break;
    // On an error the partial page is discarded, so the caller never sees a mix of rows and a
    // failure.
    if (step != SQLITE_ROW) {
      rows->clear();
      return map_rc(step, "search step");
    }
    DrdLocalRow r;
    // Column indices follow select_sql's order, and each value is narrowed to its field's type.
    r.user.denomination = (int8_t)sqlite3_column_int(st.s, 0);
    r.user.serial_number = (uint32_t)sqlite3_column_int64(st.s, 1);
    r.user.inbox_fee = (uint64_t)sqlite3_column_int64(st.s, 2);
    r.user.first_symbol = (uint8_t)sqlite3_column_int(st.s, 3);
    r.user.second_symbol = (uint8_t)sqlite3_column_int(st.s, 4);
    r.user.class_rejection = (int8_t)sqlite3_column_int(st.s, 5);
    r.user.created_at = sqlite3_column_int64(st.s, 6);
    r.user.updated_at = sqlite3_column_int64(st.s, 7);
    r.user.first_name = column_text(st.s, 8, kNameMaxBytes);
    r.user.last_name = column_text(st.s, 9, kNameMaxBytes);
    r.user.description = column_text(st.s, 10, kDescriptionMaxBytes);
    r.deleted = sqlite3_column_int(st.s, 11) != 0;
    rows->push_back(std::move(r));
  }
  return RC_OK;
}

// Prepares the same SELECT that search would run, with fixed LIMIT 50 and OFFSET 0, and collects
// one line of plan text per row. This shows which index a filter uses.
ResultCode drd_store_query_plan(const DrdSearchFilter& f, std::string* plan) {
  if (plan == nullptr) return RC_INVALID_PARAM;
  plan->clear();
  std::string where;
  std::vector<DrdBind> binds;
  ResultCode rc = drd_search_where(f, &where, &binds);
  if (rc != RC_OK) return rc;
  MutexLock lock(store_lock());
  if (g_db == nullptr) return RC_INVALID_PARAM;
  Stmt st;
  rc = st.prepare("EXPLAIN QUERY PLAN " + select_sql(where, f), "search prepare");
  if (rc != RC_OK) return rc;
  bind_all(st.s, binds);
  sqlite3_bind_int(st.s, (int)binds.size() + 1, 50);
  sqlite3_bind_int(st.s, (int)binds.size() + 2, 0);
  int step;
  while ((step = sqlite3_step(st.s)) == SQLITE_ROW) {
    // Column 3 of an EXPLAIN QUERY PLAN row is its detail text.
    plan->append(column_text(st.s, 3, 1024));
    plan->push_back('\n');
  }
  // The loop ends on DONE, which becomes RC_OK, or on an error code.
  return map_rc(step, "search step");
}
