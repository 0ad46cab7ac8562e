// The schema of pelko.db and the upgrade of older files, run on every open: the table script, the
// column additions, the release of download claims left by a previous run, the units migration
// (or, on a migrated file, the repair of its triggers and index) and the backfills.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/test_seams.h"
#include "mail/pelko_db_internal.h"
#include "runtime/log.h"

namespace pelkodb {

namespace {

// The table script run first on every open. IF NOT EXISTS is used throughout, so a file that
// already has a table, index or trigger keeps it exactly as stored, and columns a table gained
// later are added by apply_schema instead. The pool index here is keyed on funded_amount, so on a
// fresh file (user_version 0) the units migration replaces it with the funded_units form in
// kPoolIndex. The three triggers keep the external-content full-text table in step with inserts,
// deletes and subject or body edits of pelko_emails.
const char* const kSchema = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
PRAGMA busy_timeout=5000;
CREATE TABLE IF NOT EXISTS pelko_contacts (
  serial_number INTEGER PRIMARY KEY,
  denomination INTEGER,
  custom_sn INTEGER,
  first_name TEXT,
  last_name TEXT,
  auto_address TEXT UNIQUE,
  description TEXT,
  class_name TEXT,
  beacon_kovra INTEGER DEFAULT 11,
  secondary_beacon_kovra INTEGER DEFAULT 14,
  inbox_fee INTEGER DEFAULT 0,
  inbox_fee_units INTEGER NOT NULL DEFAULT 0,
  is_favorite INTEGER DEFAULT 0,
  trust_level INTEGER DEFAULT 0,
  user_notes TEXT,
  send_count INTEGER DEFAULT 0,
  last_sent_at INTEGER DEFAULT 0,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS pelko_emails (
  email_id BLOB PRIMARY KEY,
  subject TEXT,
  body TEXT,
  received_timestamp INTEGER,
  sent_timestamp INTEGER,
  is_read INTEGER DEFAULT 0,
  is_starred INTEGER DEFAULT 0,
  is_trashed INTEGER DEFAULT 0,
  folder INTEGER DEFAULT 0,
  sender_sn INTEGER DEFAULT 0,
  sender_denomination INTEGER DEFAULT 2,
  inbox_fee INTEGER DEFAULT 0,
  inbox_fee_units INTEGER NOT NULL DEFAULT 0
);
CREATE VIRTUAL TABLE IF NOT EXISTS pelko_emails_fts USING fts5(
  subject, body, content='pelko_emails', content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS pelko_emails_ai AFTER INSERT ON pelko_emails BEGIN
  INSERT INTO pelko_emails_fts(rowid, subject, body) VALUES (new.rowid, new.subject, new.body);
END;
CREATE TRIGGER IF NOT EXISTS pelko_emails_ad AFTER DELETE ON pelko_emails BEGIN
  INSERT INTO pelko_emails_fts(pelko_emails_fts, rowid, subject, body) VALUES ('delete', old.rowid, old.subject, old.body);
END;
CREATE TRIGGER IF NOT EXISTS pelko_emails_au AFTER UPDATE OF subject, body ON pelko_emails BEGIN
  INSERT INTO pelko_emails_fts(pelko_emails_fts, rowid, subject, body) VALUES ('delete', old.rowid, old.subject, old.body);
  INSERT INTO pelko_emails_fts(rowid, subject, body) VALUES (new.rowid, new.subject, new.body);
END;
-- A folder's page, newest first, reads the folder's rows only, and its counts (unread among them)
-- read the index alone.
CREATE INDEX IF NOT EXISTS idx_pelko_emails_folder ON pelko_emails(folder, is_trashed, received_timestamp, is_read);
CREATE TABLE IF NOT EXISTS pelko_email_contacts (
  email_id BLOB,
  serial_number INTEGER,
  user_type INTEGER,
  denomination INTEGER DEFAULT -1,
  PRIMARY KEY (email_id, serial_number, user_type)
);
CREATE TABLE IF NOT EXISTS pelko_email_servers (
  email_id BLOB,
  server_kovra_index INTEGER,
  stripe_index INTEGER
);
CREATE TABLE IF NOT EXISTS pelko_attachments (
  attachment_id INTEGER PRIMARY KEY AUTOINCREMENT,
  email_id BLOB,
  file_type INTEGER DEFAULT 0,
  name TEXT,
  extension TEXT,
  storage_mode INTEGER,
  data_blob BLOB,
  file_path TEXT,
  path_kind INTEGER DEFAULT 0,
  size_bytes INTEGER,
  comp_algo INTEGER DEFAULT 0,
  comp_original_size INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_pelko_attachments_email_id ON pelko_attachments(email_id);
CREATE TABLE IF NOT EXISTS pelko_received_tells (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_guid BLOB UNIQUE,
  locker_code BLOB,
  sender_sn INTEGER,
  sender_denomination INTEGER DEFAULT 2,
  tell_type INTEGER,
  server_list_json TEXT,
  total_file_size INTEGER DEFAULT 0,
  manifest_version INTEGER DEFAULT 0,
  manifest_file_count INTEGER DEFAULT 0,
  manifest_entry_size INTEGER DEFAULT 0,
  manifest_len INTEGER DEFAULT 0,
  manifest_flags INTEGER DEFAULT 0,
  manifest_blob BLOB,
  downloaded INTEGER DEFAULT 0,
  is_trashed INTEGER DEFAULT 0,
  read_status INTEGER DEFAULT 0,
  payment_status INTEGER DEFAULT 0,
  purpose INTEGER DEFAULT 255,
  payment_amount_units INTEGER DEFAULT -1,
  download_attempts INTEGER DEFAULT 0,
  download_failed INTEGER DEFAULT 0,
  first_attempt_at INTEGER DEFAULT 0,
  download_state INTEGER DEFAULT 0,
  download_claim_token BLOB,
  download_claimed_at INTEGER DEFAULT 0,
  download_claim_expires_at INTEGER DEFAULT 0,
  timestamp INTEGER
);
CREATE TABLE IF NOT EXISTS pelko_sent_emails (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_guid BLOB UNIQUE,
  subject TEXT,
  recipients TEXT,
  body_preview TEXT,
  timestamp INTEGER
);
CREATE TABLE IF NOT EXISTS pelko_sent_payments (
  payment_guid BLOB PRIMARY KEY,
  recipient_sn INTEGER NOT NULL,
  recipient_denomination INTEGER NOT NULL,
  amount_units INTEGER NOT NULL,
  purpose INTEGER NOT NULL DEFAULT 255,
  locker_key BLOB NOT NULL,
  tell_status INTEGER NOT NULL,
  timestamp INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pelko_pending_tells (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_guid BLOB,
  recipient_sn INTEGER,
  recipient_denomination INTEGER,
  beacon_kovra INTEGER,
  tell_context_blob BLOB,
  status TEXT DEFAULT 'pending',
  retry_count INTEGER DEFAULT 0,
  last_error TEXT,
  created_at INTEGER,
  last_attempt INTEGER
);
CREATE TABLE IF NOT EXISTS pelko_pending_attachment_downloads (
  attachment_id INTEGER PRIMARY KEY,
  file_guid BLOB NOT NULL,
  file_type INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pelko_wallet_export_journals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  locker_code TEXT NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pelko_wallet_export_journal_coins (
  journal_id INTEGER NOT NULL,
  serial_number INTEGER NOT NULL,
  denomination INTEGER NOT NULL,
  ordinal INTEGER NOT NULL,
  PRIMARY KEY (journal_id, ordinal),
  FOREIGN KEY (journal_id) REFERENCES pelko_wallet_export_journals(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_wallet_export_journal_coins ON pelko_wallet_export_journal_coins(journal_id);
CREATE TABLE IF NOT EXISTS pelko_servers (
  server_id INTEGER PRIMARY KEY,
  kovra_index INTEGER UNIQUE,
  ip_address TEXT,
  port INTEGER,
  is_available INTEGER DEFAULT 1
);
CREATE TABLE IF NOT EXISTS pelko_locker_pool (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  locker_key TEXT NOT NULL,
  pool_type INTEGER NOT NULL,
  funded_amount INTEGER NOT NULL,
  funded_units INTEGER NOT NULL DEFAULT 0,
  status INTEGER DEFAULT 0,
  created_at INTEGER,
  consumed_at INTEGER,
  file_guid BLOB
);
CREATE INDEX IF NOT EXISTS idx_locker_pool_avail ON pelko_locker_pool(status, pool_type, funded_amount);
)SQL";

// The definitions the units migration installs and the repair compares against.
const char* const kFtsUpdateTrigger =
    "CREATE TRIGGER pelko_emails_au AFTER UPDATE OF subject, body ON pelko_emails BEGIN "
    "INSERT INTO pelko_emails_fts(pelko_emails_fts, rowid, subject, body) VALUES ('delete', old.rowid, old.subject, "
    "old.body); "
    "INSERT INTO pelko_emails_fts(rowid, subject, body) VALUES (new.rowid, new.subject, new.body); END";
// The index as it must stand after the units migration, keyed on funded_units; repair_units
// compares the stored definition with this text once white space is folded on both sides.
const char* const kPoolIndex =
    "CREATE INDEX idx_locker_pool_avail ON pelko_locker_pool(status, pool_type, funded_units)";

// One trigger of the set that keeps a units column filled when a writer sets only the whole
// column: name is what DROP TRIGGER uses, sql the full definition that is both installed and
// compared.
struct LegacyTrigger {
  const char* name;
  const char* sql;
};
// The units value of a whole amount: the amount times 100000000, or INT64_MAX when the amount
// exceeds INT64_MAX/1e8 and the product would not fit. For example 3 gives 300000000, and
// 92233720368 still gives 9223372036800000000.
#define PELKO_UNITS_OF(col) \
  "CASE WHEN NEW." col " > 92233720368 THEN 9223372036854775807 ELSE NEW." col " * 100000000 END"
// Each table gets an insert trigger and an update trigger. The insert trigger fills the units
// column when a row arrives with units 0 and a positive whole amount. The update trigger
// recomputes units when the whole amount changed but units were left as they were; IS and IS NOT
// let a NULL on either side compare as a value. A trigger's own UPDATE touches only the units
// column, so it does not set off the update trigger again.
const LegacyTrigger kLegacyTriggers[] = {
    {"trg_locker_pool_legacy_ai",
     "CREATE TRIGGER trg_locker_pool_legacy_ai AFTER INSERT ON pelko_locker_pool "
     "WHEN NEW.funded_units = 0 AND NEW.funded_amount > 0 BEGIN "
     "UPDATE pelko_locker_pool SET funded_units = " PELKO_UNITS_OF("funded_amount") " WHERE id = NEW.id; END"},
    {"trg_locker_pool_legacy_au",
     "CREATE TRIGGER trg_locker_pool_legacy_au AFTER UPDATE OF funded_amount ON pelko_locker_pool "
     "WHEN OLD.funded_amount IS NOT NEW.funded_amount AND NEW.funded_units IS OLD.funded_units BEGIN "
     "UPDATE pelko_locker_pool SET funded_units = " PELKO_UNITS_OF("funded_amount") " WHERE id = NEW.id; END"},
    {"trg_contacts_legacy_ai",
     "CREATE TRIGGER trg_contacts_legacy_ai AFTER INSERT ON pelko_contacts "
     "WHEN NEW.inbox_fee_units = 0 AND NEW.inbox_fee > 0 BEGIN "
     "UPDATE pelko_contacts SET inbox_fee_units = " PELKO_UNITS_OF("inbox_fee")
     " WHERE serial_number = NEW.serial_number; END"},
    {"trg_contacts_legacy_au",
     "CREATE TRIGGER trg_contacts_legacy_au AFTER UPDATE OF inbox_fee ON pelko_contacts "
     "WHEN OLD.inbox_fee IS NOT NEW.inbox_fee AND NEW.inbox_fee_units IS OLD.inbox_fee_units BEGIN "
     "UPDATE pelko_contacts SET inbox_fee_units = " PELKO_UNITS_OF("inbox_fee")
     " WHERE serial_number = NEW.serial_number; END"},
    {"trg_emails_legacy_ai",
     "CREATE TRIGGER trg_emails_legacy_ai AFTER INSERT ON pelko_emails "
     "WHEN NEW.inbox_fee_units = 0 AND NEW.inbox_fee > 0 BEGIN "
     "UPDATE pelko_emails SET inbox_fee_units = " PELKO_UNITS_OF("inbox_fee") " WHERE email_id = NEW.email_id; END"},
    {"trg_emails_legacy_au",
     "CREATE TRIGGER trg_emails_legacy_au AFTER UPDATE OF inbox_fee ON pelko_emails "
     "WHEN OLD.inbox_fee IS NOT NEW.inbox_fee AND NEW.inbox_fee_units IS OLD.inbox_fee_units BEGIN "
     "UPDATE pelko_emails SET inbox_fee_units = " PELKO_UNITS_OF("inbox_fee") " WHERE email_id = NEW.email_id; END"},
};
#undef PELKO_UNITS_OF

// A table that holds an amount twice: `whole` in whole units and `units` scaled by 100000000;
// add_step names the ALTER in the migration's log.
struct UnitsPair {
  const char* table;
  const char* whole;
  const char* units;
  const char* add_step;
};
const UnitsPair kUnitsPairs[] = {
    {"pelko_locker_pool", "funded_amount", "funded_units", "ADD funded_units"},
    {"pelko_contacts", "inbox_fee", "inbox_fee_units", "ADD contacts.inbox_fee_units"},
    {"pelko_emails", "inbox_fee", "inbox_fee_units", "ADD emails.inbox_fee_units"},
};

// An ALTER or UPDATE whose failure an older or newer file makes harmless.
void try_exec(sqlite3* db, const std::string& sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// Failures are ignored. SQLite refuses ADD COLUMN for a column that already exists, so calling
// this on every open leaves files that have the column unchanged.
void add_column(sqlite3* db, const char* table, const char* column_def) {
  try_exec(db, std::string("ALTER TABLE ") + table + " ADD COLUMN " + column_def);
}

bool has_column(sqlite3* db, const char* table, const char* column) {
  std::string sql = std::string("PRAGMA table_info(") + table + ")";
  Stmt st(db, sql.c_str(), "table_info");
  if (!st.ok()) return false;
  while (st.step() == SQLITE_ROW) {
    if (st.col_text(1) == column) return true;
  }
  return false;
}

// Leading and trailing white space removed, inner runs folded to one space, at most 4095 bytes.
std::string normalize_sql(const std::string& text) {
  // Example: "  CREATE  INDEX\n x " gives "CREATE INDEX x".
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A space is marked pending only once something has been written, and it is written only
      // before the next visible character, so leading and trailing runs both vanish.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  // Texts longer than this compare on their first 4095 bytes only.
  if (out.size() > 4095) out.resize(4095);
  return out;
}

// True only when sqlite_master holds an object of this type and name whose stored CREATE text
// equals `expected` after both are normalized. A missing object, a NULL sql or a failed lookup all
// count as a mismatch, so the caller recreates the object.
bool schema_object_matches(sqlite3* db, const char* type, const char* name, const char* expected) {
  Stmt st(db, "SELECT sql FROM sqlite_master WHERE type = ? AND name = ?", "schema compare");
  if (!st.ok()) return false;
  st.bind_text(1, type);
  st.bind_text(2, name);
  if (st.step() != SQLITE_ROW || st.col_null(0)) return false;
  return normalize_sql(st.col_text(0)) == normalize_sql(expected);
}

// Runs the steps of one migration transaction; the first failure is remembered with its name.
class Migration {
 public:
  explicit Migration(sqlite3* db) : db_(db) {}
  // Runs one script with sqlite3_exec and logs the step name with the engine's message, or with
  // the code's text when there is none, then frees that message. It returns false without rolling
  // back; refuse() does that.
  bool run(const char* step, const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      log_error(CAT_GEN, "units migration %s failed: %s", step, err ? err : sqlite3_errstr(rc));
      sqlite3_free(err);
      return false;
    }
    return true;
  }
  // Drops and recreates all six legacy triggers, so a stale definition of any of them is replaced;
  // it stops at the first statement that fails.
  bool install_legacy_triggers() {
    for (const auto& t : kLegacyTriggers) {
      if (!run("trigger install", std::string("DROP TRIGGER IF EXISTS ") + t.name) ||
          !run("trigger install", t.sql)) {
        return false;
      }
    }
    return true;
  }
  // Drop comes first because the CREATE text has no IF NOT EXISTS and would fail on an existing
  // trigger.
  bool recreate_fts_trigger() {
    return run("DROP pelko_emails_au", "DROP TRIGGER IF EXISTS pelko_emails_au") &&
           run("CREATE pelko_emails_au", kFtsUpdateTrigger);
  }
  // Same drop-then-create order as the trigger, for the same reason.
  bool recreate_pool_index() {
    return run("DROP idx_locker_pool_avail", "DROP INDEX IF EXISTS idx_locker_pool_avail") &&
           run("CREATE idx_locker_pool_avail", kPoolIndex);
  }
  // After a failed step: roll back and refuse the open.
  ResultCode refuse() {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      log_error(CAT_GEN, "units migration ROLLBACK failed: %s", err ? err : sqlite3_errstr(rc));
      sqlite3_free(err);
      log_error(CAT_GEN, "Pelko DB units migration failed and ROLLBACK also failed; refusing open");
    } else {
      log_error(CAT_GEN, "Pelko DB units migration rolled back; refusing open");
    }
    return RC_ERROR;
  }

 private:
  sqlite3* db_;
};

// The whole migration runs in one BEGIN IMMEDIATE transaction: it adds any missing units columns,
// clamps and then backfills each table, rebuilds the pool index and the triggers, sets
// user_version to 1 and commits. A failed step rolls everything back through refuse(), so the file
// stays at user_version 0 and the next open starts over. A failed BEGIN returns RC_ERROR directly,
// because there is no transaction to roll back.
ResultCode migrate_units(sqlite3* db) {
  Migration m(db);
  if (!m.run("BEGIN", "BEGIN IMMEDIATE")) return RC_ERROR;
  for (const auto& p : kUnitsPairs) {
    // On a file that kSchema has just created, the units columns already exist; has_column keeps
    // the ALTER from failing there and aborting the migration.
    if (!has_column(db, p.table, p.units) &&
        !m.run(p.add_step, std::string("ALTER TABLE ") + p.table + " ADD COLUMN " + p.units +
                               " INTEGER NOT NULL DEFAULT 0")) {
      return m.refuse();
    }
  }
  char sql[512];
  for (const auto& p : kUnitsPairs) {
    // Rows that still have units 0 and a whole amount above kPelkoWholeOverflow cannot be scaled
    // without passing INT64_MAX. They are counted first so that the clamp can be logged with its
    // number of rows.
    std::snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s WHERE %s = 0 AND %s > %lld", p.table, p.units, p.whole,
                  static_cast<long long>(kPelkoWholeOverflow));
    Stmt count(db, sql, "units migration overflow count");
    if (!count.ok() || count.step() != SQLITE_ROW) {
      log_error(CAT_GEN, "units migration %s failed: %s", "overflow clamp", sqlite3_errmsg(db));
      return m.refuse();
    }
    int over = static_cast<int>(count.col_int(0));
    if (over > 0) {
      log_warn(CAT_GEN, "units migration: clamping %d %s rows where %s exceeds INT64_MAX/1e8", over, p.table, p.whole);
      // Clamped rows get INT64_MAX, which takes them out of the backfill below, since that touches
      // only rows with units 0.
      std::snprintf(sql, sizeof sql, "UPDATE %s SET %s = 9223372036854775807 WHERE %s = 0 AND %s > %lld", p.table,
                    p.units, p.units, p.whole, static_cast<long long>(kPelkoWholeOverflow));
      if (!m.run("overflow clamp", sql)) return m.refuse();
    }
    // Converts the remaining rows, so a whole amount of 5 becomes 500000000. Rows whose whole
    // amount is 0 or less keep units 0.
    std::snprintf(sql, sizeof sql, "UPDATE %s SET %s = %s * 100000000 WHERE %s = 0 AND %s > 0 AND %s <= %lld",
                  p.table, p.units, p.whole, p.units, p.whole, p.whole, static_cast<long long>(kPelkoWholeOverflow));
    if (!m.run("units backfill", sql)) return m.refuse();
  }
  // The index is rebuilt first, then all six legacy triggers, then the FTS update trigger, all
  // inside the same transaction.
  if (!m.recreate_pool_index() || !m.install_legacy_triggers() || !m.recreate_fts_trigger()) return m.refuse();
  // Setting user_version to 1 inside the transaction marks the file as migrated, so units_step
  // takes the repair path on every later open.
  if (!m.run("user_version", "PRAGMA user_version = 1")) return m.refuse();
  // A kill here leaves the whole migration uncommitted; the next open runs it again.
  test_crash_point("pelko_db:units_migration_before_commit");
  if (!m.run("COMMIT", "COMMIT")) return m.refuse();
  log_info(CAT_GEN, "Pelko DB units migration complete (user_version=%d)", 1);
  return RC_OK;
}

// On a file already migrated, compares the FTS update trigger, the three legacy update triggers
// and the pool index with their expected text. It rebuilds only what differs or is missing, all in
// one IMMEDIATE transaction, and any failed rebuild refuses the open.
ResultCode repair_units(sqlite3* db) {
  Migration m(db);
  if (!m.run("BEGIN repair", "BEGIN IMMEDIATE")) return RC_ERROR;
  bool fts = !schema_object_matches(db, "trigger", "pelko_emails_au", kFtsUpdateTrigger);
  bool trigs = false;
  for (const auto& t : kLegacyTriggers) {
    // The three update triggers stand for the set: any of them off means all six are reinstalled.
    if (std::strstr(t.name, "_au") && !schema_object_matches(db, "trigger", t.name, t.sql)) trigs = true;
  }
  bool idx = !schema_object_matches(db, "index", "idx_locker_pool_avail", kPoolIndex);
  if (fts && !m.recreate_fts_trigger()) return m.refuse();
  if (trigs && !m.install_legacy_triggers()) return m.refuse();
  if (idx && !m.recreate_pool_index()) return m.refuse();
  // Nothing differed. The transaction is still committed to end it, but without the completion log
  // line.
  if (!fts && !trigs && !idx) {
    if (!m.run("COMMIT repair no-op", "COMMIT")) return m.refuse();
    return RC_OK;
  }
  if (!m.run("COMMIT repair", "COMMIT")) return m.refuse();
  log_info(CAT_GEN, "Pelko DB units schema repair complete (fts=%d trigs=%d idx=%d)", fts ? 1 : 0, trigs ? 1 : 0,
           idx ? 1 : 0);
  return RC_OK;
}

ResultCode units_step(sqlite3* db) {
  int64_t version = 0;
  {
    Stmt st(db, "PRAGMA user_version", "user_version");
    // A failed prepare passes its own code on, so the log shows why.
    int rc = st.ok() ? st.step() : st.prepare_rc();
    if (rc != SQLITE_ROW) {
      log_error(CAT_GEN, "PRAGMA user_version step failed: rc=%d %s", rc, sqlite3_errmsg(db));
      log_error(CAT_GEN, "Pelko DB open refused: cannot read user_version");
      return RC_ERROR;
    }
    version = st.col_int(0);
  }
  return version <= 0 ? migrate_units(db) : repair_units(db);
}

// A diagnostic run after the units step. For each table it counts rows whose units column is still
// 0 while the whole amount is positive, and only warns; it never changes data or fails the open,
// and a query that cannot run is skipped.
void units_consistency_check(sqlite3* db) {
  char sql[256];
  for (const auto& p : kUnitsPairs) {
    std::snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s WHERE %s = 0 AND %s > 0", p.table, p.units, p.whole);
    Stmt st(db, sql, "units consistency");
    if (!st.ok() || st.step() != SQLITE_ROW) continue;
    int n = static_cast<int>(st.col_int(0));
    if (n > 0) {
      log_warn(CAT_GEN, "units consistency: %s has %d row(s) with %s=0 and %s>0 (expected 0 after migration)",
               p.table, n, p.units, p.whole);
    }
  }
}

// Copies every sent record that has an identifier into pelko_emails as a read, untrashed message
// in folder 1, with the sent time as both timestamps and missing text as ''. INSERT OR IGNORE
// skips identifiers already present, so running this on every open adds only records that still
// lack a message row. inbox_fee is 0, so the legacy insert trigger leaves inbox_fee_units at 0.
void sent_backfill(sqlite3* db) {
  Stmt st(db,
          "INSERT OR IGNORE INTO pelko_emails (email_id, subject, body, received_timestamp, sent_timestamp, is_read, "
          "is_starred, is_trashed, folder, sender_sn, sender_denomination, inbox_fee) "
          "SELECT file_guid, COALESCE(subject, ''), COALESCE(body_preview, ''), COALESCE(timestamp, 0), "
          "COALESCE(timestamp, 0), 1, 0, 0, 1, 0, 2, 0 FROM pelko_sent_emails WHERE file_guid IS NOT NULL",
          "sent backfill");
  if (!st.ok()) return;  // logged as "sent backfill prepare: %s"
  st.step();             // logged as "sent backfill step: %s"
}

// The denomination code of a class name ("bit" .. "giga"), or -1. Party rows hold 0..4 only.
int party_denomination_of_class(const std::string& name) {
  // Matching needs the same length and ignores case: "Kilo" gives 2, while "kilobyte" gives -1.
  static const char* const kNames[] = {"bit", "byte", "kilo", "mega", "giga"};
  for (int i = 0; i < 5; i++) {
    if (name.size() == std::strlen(kNames[i]) && strncasecmp(name.c_str(), kNames[i], name.size()) == 0) return i;
  }
  return -1;
}

// Looks at sent records that have a 16-byte identifier and an '@' in their recipients text. It
// reads the class name after the first '@' and writes its code to every party row of that message
// whose denomination is still unknown (NULL or -1). Rows already set are left alone, so later
// opens change nothing more.
void recipient_denomination_backfill(sqlite3* db) {
  Stmt rows(db, "SELECT file_guid, recipients FROM pelko_sent_emails WHERE length(file_guid) = 16 AND "
                "instr(recipients, '@') > 0", "recipient denomination backfill");
  Stmt upd(db, "UPDATE pelko_email_contacts SET denomination = ? WHERE email_id = ? AND "
               "(denomination IS NULL OR denomination = -1)", "recipient denomination backfill");
  // Both statements are prepared before the loop; if either fails, the backfill is skipped for
  // this open.
  if (!rows.ok() || !upd.ok()) return;
  int changed = 0;
  while (rows.step() == SQLITE_ROW) {
    std::string guid = rows.col_blob(0);
    std::string text = rows.col_text(1);
    size_t at = text.find('@');
    if (at == std::string::npos || guid.size() != 16) continue;
    std::string cls;
    // The name ends at a tab, space, comma or semicolon, or after 15 bytes. For "ann@mega,
    // bo@kilo" it is "mega", code 3, and that one code goes to every unknown party row of the
    // message.
    for (size_t i = at + 1; i < text.size() && cls.size() < 15; i++) {
      char c = text[i];
      if (c == '\t' || c == ' ' || c == ',' || c == ';') break;
      cls += c;
    }
    int code = party_denomination_of_class(cls);
    if (code < 0) continue;
    // reset() lets the one prepared UPDATE be bound again for each sent record.
    upd.reset();
    upd.bind_int(1, code);
    upd.bind_blob(2, guid.data(), guid.size());
    // sqlite3_changes counts the rows of this UPDATE alone, so `changed` sums party rows across
    // all records.
    if (upd.step() == SQLITE_DONE) changed += sqlite3_changes(db);
  }
  if (changed > 0) log_info(CAT_GEN, "Backfilled recipient denomination on %d sent-mail rows", changed);
}

}  // namespace

// The order of the steps matters: the table script, then column additions, the release of download
// claims, the units step and the later backfills, each of which reads columns added before it.
// Only a failed table script, a failed download reset or a failed units step refuses the open;
// failed column additions and backfills are ignored.
ResultCode apply_schema(sqlite3* db) {
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    log_error(CAT_GEN, "Pelko DB schema creation failed: %s", err ? err : "(unknown)");
    sqlite3_free(err);
    return RC_ERROR;
  }

  // Pending downloads: columns of newer versions, and every claim of a previous run released.
  add_column(db, "pelko_pending_attachment_downloads", "retry_count INTEGER NOT NULL DEFAULT 0");
  add_column(db, "pelko_pending_attachment_downloads", "next_attempt INTEGER NOT NULL DEFAULT 0");
  add_column(db, "pelko_pending_attachment_downloads", "in_flight INTEGER NOT NULL DEFAULT 0");
  add_column(db, "pelko_pending_attachment_downloads", "last_error TEXT NOT NULL DEFAULT ''");
  // in_flight=0 releases every download a previous run had claimed. The SELECT with LIMIT 0 reads
  // no rows, but it fails unless retry_count, next_attempt and last_error all exist. An ALTER that
  // failed for any reason other than an existing column therefore refuses the open here.
  if (exec(db,
           "UPDATE pelko_pending_attachment_downloads SET in_flight=0; SELECT retry_count,next_attempt,last_error "
           "FROM pelko_pending_attachment_downloads LIMIT 0",
           "Pelko DB pending download reset") != SQLITE_OK) {
    return RC_ERROR;
  }

  // These ALTERs also fail harmlessly on files that already have the columns. inbox_fee on
  // contacts and emails must exist before units_step, whose queries read it.
  add_column(db, "pelko_contacts", "beacon_kovra INTEGER DEFAULT 11");
  add_column(db, "pelko_attachments", "comp_algo INTEGER DEFAULT 0");
  add_column(db, "pelko_attachments", "comp_original_size INTEGER DEFAULT 0");
  add_column(db, "pelko_received_tells", "is_trashed INTEGER DEFAULT 0");
  add_column(db, "pelko_received_tells", "read_status INTEGER DEFAULT 0");
  add_column(db, "pelko_received_tells", "payment_status INTEGER DEFAULT 0");
  add_column(db, "pelko_received_tells", "purpose INTEGER DEFAULT 255");
  add_column(db, "pelko_received_tells", "payment_amount_units INTEGER DEFAULT -1");
  add_column(db, "pelko_received_tells", "sender_denomination INTEGER DEFAULT 2");
  add_column(db, "pelko_contacts", "secondary_beacon_kovra INTEGER DEFAULT 14");
  add_column(db, "pelko_contacts", "inbox_fee INTEGER DEFAULT 0");
  add_column(db, "pelko_emails", "sender_sn INTEGER DEFAULT 0");
  add_column(db, "pelko_emails", "sender_denomination INTEGER DEFAULT 2");
  add_column(db, "pelko_emails", "inbox_fee INTEGER DEFAULT 0");
  add_column(db, "pelko_contacts", "trust_level INTEGER DEFAULT 0");
  add_column(db, "pelko_contacts", "user_notes TEXT");
  // Contacts an older version wrote with the beacon pair swapped and never touched by the user.
  try_exec(db,
           "UPDATE pelko_contacts SET beacon_kovra = 11, secondary_beacon_kovra = 14 WHERE beacon_kovra = 14 AND "
           "(secondary_beacon_kovra IS NULL OR secondary_beacon_kovra = 14) AND "
           "(user_notes IS NULL OR user_notes = '') AND (description IS NULL OR description = '')");
  add_column(db, "pelko_contacts", "send_count INTEGER DEFAULT 0");
  add_column(db, "pelko_contacts", "last_sent_at INTEGER DEFAULT 0");
  add_column(db, "pelko_locker_pool", "file_guid BLOB");

  if (units_step(db) != RC_OK) {
    log_error(CAT_GEN, "Pelko DB open refused: units schema migration failed");
    return RC_ERROR;
  }
  units_consistency_check(db);

  add_column(db, "pelko_attachments", "file_type INTEGER DEFAULT 0");
  add_column(db, "pelko_attachments", "path_kind INTEGER DEFAULT 0");
  for (const char* c : {"manifest_version", "manifest_file_count", "manifest_entry_size", "manifest_len",
                        "manifest_flags"}) {
    add_column(db, "pelko_received_tells", (std::string(c) + " INTEGER DEFAULT 0").c_str());
  }
  add_column(db, "pelko_received_tells", "manifest_blob BLOB");
  for (const char* c : {"download_attempts", "download_failed", "first_attempt_at", "download_state"}) {
    add_column(db, "pelko_received_tells", (std::string(c) + " INTEGER DEFAULT 0").c_str());
  }
  add_column(db, "pelko_received_tells", "download_claim_token BLOB");
  add_column(db, "pelko_received_tells", "download_claimed_at INTEGER DEFAULT 0");
  add_column(db, "pelko_received_tells", "download_claim_expires_at INTEGER DEFAULT 0");
  add_column(db, "pelko_received_tells", "failure_reason TEXT");
  // Derives download_state from the older flags on every open: downloaded rows become 2, failed
  // ones 3, and the rest keep their state. When both flags are set, downloaded wins.
  try_exec(db,
           "UPDATE pelko_received_tells SET download_state = CASE WHEN downloaded <> 0 THEN 2 WHEN download_failed <> "
           "0 THEN 3 ELSE download_state END");
  // Added before the recipient backfill, which writes this column.
  add_column(db, "pelko_email_contacts", "denomination INTEGER DEFAULT -1");

  sent_backfill(db);
  recipient_denomination_backfill(db);
  return RC_OK;
}

}  // namespace pelkodb
