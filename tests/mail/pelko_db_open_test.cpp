// Opening pelko.db: a fresh file, an older file's units migration, the repair of a migrated file,
// and a kill inside the migration.
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "mail/pelko_contacts.h"
#include "mail/pelko_db_test_util.h"
#include "mail/pelko_transfer_store.h"

using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

namespace {

// The file an older version left: whole-Zorbit money columns only, no units, user_version 0.
void build_older_file(const std::string& path) {
  // The raw connection creates the file when it does not exist yet and closes it when `raw` goes
  // out of scope, so the library's next open finds a finished file.
  RawDb raw(path);
  // The three contact fees sit around the clamp limit. A fee of 3 becomes 3×1e8 units.
  // 92233720368×1e8 = 9223372036800000000 still fits in int64. 92233720369×1e8 passes INT64_MAX
  // (9223372036854775807). The sent row with its 16-byte guid is expected to reappear later in
  // pelko_emails.
  raw.exec(
      "CREATE TABLE pelko_contacts (serial_number INTEGER PRIMARY KEY, denomination INTEGER, custom_sn INTEGER, "
      "first_name TEXT, last_name TEXT, auto_address TEXT UNIQUE, description TEXT, class_name TEXT, "
      "is_favorite INTEGER DEFAULT 0, created_at INTEGER, updated_at INTEGER, inbox_fee INTEGER DEFAULT 0);"
      "CREATE TABLE pelko_emails (email_id BLOB PRIMARY KEY, subject TEXT, body TEXT, received_timestamp INTEGER, "
      "sent_timestamp INTEGER, is_read INTEGER DEFAULT 0, is_starred INTEGER DEFAULT 0, is_trashed INTEGER DEFAULT 0, "
      "folder INTEGER DEFAULT 0, inbox_fee INTEGER DEFAULT 0);"
      "CREATE TABLE pelko_locker_pool (id INTEGER PRIMARY KEY AUTOINCREMENT, locker_key TEXT NOT NULL, "
      "pool_type INTEGER NOT NULL, funded_amount INTEGER NOT NULL, status INTEGER DEFAULT 0, created_at INTEGER, "
      "consumed_at INTEGER);"
      "CREATE TABLE pelko_sent_emails (id INTEGER PRIMARY KEY AUTOINCREMENT, file_guid BLOB UNIQUE, subject TEXT, "
      "recipients TEXT, body_preview TEXT, timestamp INTEGER);"
      "INSERT INTO pelko_contacts (serial_number, first_name, inbox_fee) VALUES (1, 'Three', 3);"
      "INSERT INTO pelko_contacts (serial_number, first_name, inbox_fee) VALUES (2, 'Huge', 92233720369);"
      "INSERT INTO pelko_contacts (serial_number, first_name, inbox_fee) VALUES (3, 'Edge', 92233720368);"
      "INSERT INTO pelko_emails (email_id, subject, body, inbox_fee) VALUES (x'01', 's', 'b', 7);"
      "INSERT INTO pelko_locker_pool (locker_key, pool_type, funded_amount) VALUES ('K1', 1, 5);"
      "INSERT INTO pelko_sent_emails (file_guid, subject, recipients, body_preview, timestamp) "
      "VALUES (x'00112233445566778899aabbccddeeff', 'old sent', 'A.Kilo@Mail', 'preview', 1234);");
}

// Joins the SQL text of every schema object with user_version into one string, so a change to any
// table, index, trigger or the version makes two snapshots differ.
std::string schema_snapshot(const std::string& path) {
  RawDb raw(path);
  return raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name") +
         raw.rows("PRAGMA user_version");
}

}  // namespace

// The older file goes through the real open path, and its converted values are then read both
// through the contact API and directly with SQLite.
TEST_F(PelkoDbTest, OlderFileMigratesItsMoneyToUnits) {
  build_older_file(db_path());
  open_db();

  PelkoContact c;
  ASSERT_EQ(contact_get(1, &c), RC_OK);
  // 3 whole Zorbit × 1e8 units = 300000000.
  EXPECT_EQ(c.inbox_fee_units, 300000000u);
  ASSERT_EQ(contact_get(2, &c), RC_OK);
  // 92233720369 × 1e8 would pass INT64_MAX, so the migration stores INT64_MAX. This is the single
  // clamped row counted in the log check at the end.
  EXPECT_EQ(c.inbox_fee_units, static_cast<uint64_t>(INT64_MAX));
  ASSERT_EQ(contact_get(3, &c), RC_OK);
  // 92233720368 × 1e8 = 9223372036800000000 is just under INT64_MAX, so it converts exactly
  // without clamping.
  EXPECT_EQ(c.inbox_fee_units, 9223372036800000000u);
  pelko_db_close();

  RawDb raw(db_path());
  // user_version 1 marks the migration as done, and a later open relies on it to skip the
  // migration.
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
  EXPECT_EQ(raw.integer("SELECT inbox_fee_units FROM pelko_contacts WHERE serial_number = 2"), INT64_MAX);
  // Email fee 7 becomes 700000000, and the locker's funded_amount 5 becomes funded_units
  // 500000000.
  EXPECT_EQ(raw.integer("SELECT inbox_fee_units FROM pelko_emails"), 700000000);
  EXPECT_EQ(raw.integer("SELECT funded_units FROM pelko_locker_pool"), 500000000);
  // The older writer's later changes keep units in step through the legacy triggers.
  raw.exec("UPDATE pelko_contacts SET inbox_fee = 4 WHERE serial_number = 1");
  // Writing only the legacy column, as an older writer would, fires the update trigger that
  // recomputes units: 4 → 400000000.
  EXPECT_EQ(raw.integer("SELECT inbox_fee_units FROM pelko_contacts WHERE serial_number = 1"), 400000000);
  raw.exec("INSERT INTO pelko_locker_pool (locker_key, pool_type, funded_amount) VALUES ('K2', 1, 92233720369)");
  // The insert trigger applies the same clamp as the migration: 92233720369 exceeds INT64_MAX/1e8,
  // so the units become INT64_MAX.
  EXPECT_EQ(raw.integer("SELECT funded_units FROM pelko_locker_pool WHERE locker_key = 'K2'"), INT64_MAX);
  // The index now covers the units column; the historical sent row is listed in the sent folder.
  EXPECT_NE(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'idx_locker_pool_avail'").find("funded_units"),
            std::string::npos);
  // The historical sent row is copied into pelko_emails under its file_guid. body_preview becomes
  // body, timestamp becomes received_timestamp, and the row gets folder 1 with is_read 1.
  EXPECT_EQ(raw.rows("SELECT subject, body, folder, is_read, received_timestamp FROM pelko_emails "
                     "WHERE email_id = x'00112233445566778899aabbccddeeff'"),
            "old sent|preview|1|1|1234\n");
  EXPECT_NE(log_text().find("Pelko DB units migration complete (user_version=1)"), std::string::npos);
  // Only serial 2 exceeds the limit, so the clamp message reports 1 row. These log strings are
  // matched exactly.
  EXPECT_NE(log_text().find("units migration: clamping 1 pelko_contacts rows where inbox_fee exceeds INT64_MAX/1e8"),
            std::string::npos);
}

// Reopening a migrated file must be idempotent: the schema text and version stay identical and
// nothing is repaired or migrated.
TEST_F(PelkoDbTest, SecondOpenChangesNothing) {
  build_older_file(db_path());
  open_db();
  EXPECT_EQ(pelko_db_open(dir_.path()), RC_OK);  // already open: succeeds without touching the file
  pelko_db_close();
  // The snapshot is taken after a full open and close, so the comparison covers only the next
  // open.
  std::string before = schema_snapshot(db_path());
  // The log length is remembered so `substr` below looks only at lines written by the second open.
  size_t log_before = log_text().size();

  open_db();
  pelko_db_close();
  EXPECT_EQ(schema_snapshot(db_path()), before);
  std::string later = log_text().substr(log_before);
  EXPECT_EQ(later.find("repair complete"), std::string::npos) << later;
  EXPECT_EQ(later.find("migration complete"), std::string::npos) << later;
  // The ordinary open message must still appear, which proves the second open actually ran.
  EXPECT_NE(later.find("Pelko DB opened: "), std::string::npos) << later;
}

// A file created from scratch gets the same legacy triggers and side tables as a migrated one and
// ends at user_version 1.
TEST_F(PelkoDbTest, FreshFileIsMigratedAndStable) {
  open_db();
  pelko_db_close();
  std::string first = schema_snapshot(db_path());
  EXPECT_NE(first.find("trg_emails_legacy_au"), std::string::npos);
  EXPECT_NE(first.find("pelko_pending_attachment_downloads"), std::string::npos);
  open_db();
  pelko_db_close();
  EXPECT_EQ(schema_snapshot(db_path()), first);
  RawDb raw(db_path());
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
  // WAL mode is recorded in the file itself, so a separate connection also reports it. `rows()`
  // appends the newline.
  EXPECT_EQ(raw.rows("PRAGMA journal_mode"), "wal\n");
  // Pins pelko_pending_attachment_downloads at 8 columns, so adding or dropping a column must
  // update this number.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pragma_table_info('pelko_pending_attachment_downloads')"), 8);
}

TEST_F(PelkoDbTest, TriggerRepairIgnoresWhiteSpaceOnly) {
  struct Case {
    const char* name;
    const char* trigger_sql;
    bool repaired;
  };
  // The first case only re-spaces the canonical trigger text and must be left untouched. The
  // second drops the FTS 'delete' insert and must be reinstalled.
  const Case cases[] = {
      {"white space only",
       "CREATE TRIGGER   pelko_emails_au\n  AFTER UPDATE OF subject, body ON pelko_emails\tBEGIN\n"
       "    INSERT INTO pelko_emails_fts(pelko_emails_fts, rowid, subject, body) VALUES ('delete', old.rowid, "
       "old.subject, old.body);\n    INSERT INTO pelko_emails_fts(rowid, subject, body) VALUES (new.rowid, "
       "new.subject, new.body);\n  END",
       false},
      {"missing the delete row",
       "CREATE TRIGGER pelko_emails_au AFTER UPDATE OF subject, body ON pelko_emails BEGIN "
       "INSERT INTO pelko_emails_fts(rowid, subject, body) VALUES (new.rowid, new.subject, new.body); END",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass starts with an open and close, so the trigger is in its canonical state before it
    // is dropped and replaced.
    open_db();
    pelko_db_close();
    {
      // The raw connection is scoped so it closes before the library reopens the file.
      RawDb raw(db_path());
      raw.exec("DROP TRIGGER pelko_emails_au");
      raw.exec(c.trigger_sql);
    }
    size_t log_before = log_text().size();
    open_db();
    pelko_db_close();
    RawDb raw(db_path());
    std::string stored = raw.rows("SELECT sql FROM sqlite_master WHERE name = 'pelko_emails_au'");
    std::string later = log_text().substr(log_before);
    if (c.repaired) {
      // fts=1 trigs=0 idx=0 shows only the full-text trigger was reinstalled, not any legacy
      // trigger or index.
      EXPECT_NE(later.find("Pelko DB units schema repair complete (fts=1 trigs=0 idx=0)"), std::string::npos) << later;
      EXPECT_NE(stored.find("'delete'"), std::string::npos) << stored;
    } else {
      EXPECT_EQ(later.find("repair complete"), std::string::npos) << later;
      EXPECT_NE(stored.find("\tBEGIN\n"), std::string::npos) << stored;  // the hand-made text is kept
    }
  }
}

TEST_F(PelkoDbTest, ChangedLegacyTriggerOrIndexIsReinstalled) {
  open_db();
  pelko_db_close();
  {
    RawDb raw(db_path());
    // One of the six legacy triggers is dropped, and the index is rebuilt on funded_amount instead
    // of funded_units. The repair must notice both.
    raw.exec("DROP TRIGGER trg_contacts_legacy_au");
    raw.exec("DROP INDEX idx_locker_pool_avail");
    raw.exec("CREATE INDEX idx_locker_pool_avail ON pelko_locker_pool(status, pool_type, funded_amount)");
  }
  open_db();
  pelko_db_close();
  // trigs=1 counts the dropped trigger and idx=1 the rebuilt index. fts=0 because the full-text
  // triggers were not touched.
  EXPECT_NE(log_text().find("Pelko DB units schema repair complete (fts=0 trigs=1 idx=1)"), std::string::npos);
  RawDb raw(db_path());
  // After the repair, the six legacy triggers matching trg_%_legacy_% are all present again, as
  // after a fresh open.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_%_legacy_%'"), 6);
  EXPECT_NE(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'idx_locker_pool_avail'").find("funded_units"),
            std::string::npos);
}

TEST_F(PelkoDbTest, KillInsideMigrationLeavesFileToMigrateCleanly) {
  build_older_file(db_path());
  // With the threadsafe style, gtest re-runs the test binary for the child instead of forking the
  // current process state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable makes the open path exit with code 86 at a named point just before the migration
  // commits. `_exit(0)` runs only if that point is never reached, which fails the expected exit
  // code.
  EXPECT_EXIT(
      {
        setenv("RESTCORE_TEST_CRASH_AT", "pelko_db:units_migration_before_commit", 1);
        pelko_db_open(dir_.path());
        _exit(0);
      },
      ::testing::ExitedWithCode(86), "");
  {
    // Nothing of the interrupted migration is visible.
    RawDb raw(db_path());
    // Version 0 and no legacy trigger show that the migration's work was rolled back as a whole.
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_contacts_legacy_ai'"), 0);
  }
  // A normal open then redoes the whole migration on the untouched older file.
  open_db();
  PelkoContact c;
  ASSERT_EQ(contact_get(1, &c), RC_OK);
  EXPECT_EQ(c.inbox_fee_units, 300000000u);
  pelko_db_close();
  RawDb raw(db_path());
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_%_legacy_%'"), 6);
}

TEST_F(PelkoDbTest, OpenRefusesBadPathsAndUnreadableFiles) {
  EXPECT_EQ(pelko_db_open(""), RC_INVALID_PARAM);
  // A 600-character path is refused as a parameter error, while a missing parent folder is a file
  // error.
  EXPECT_EQ(pelko_db_open(std::string(600, 'a')), RC_INVALID_PARAM);
  EXPECT_EQ(pelko_db_open(dir_.sub("no/such/folder")), RC_FILE);
  EXPECT_FALSE(pelko_db_is_open());
  // 4096 bytes of 'x' are not an SQLite database, so the open fails at schema creation and leaves
  // the database closed.
  ASSERT_TRUE(testsupport::write_file(db_path(), std::string(4096, 'x')));  // not a database
  EXPECT_EQ(pelko_db_open(dir_.path()), RC_ERROR);
  EXPECT_FALSE(pelko_db_is_open());
  EXPECT_NE(log_text().find("Pelko DB schema creation failed: "), std::string::npos);
}

TEST_F(PelkoDbTest, PendingDownloadClaimsOfAPreviousRunAreReleased) {
  open_db();
  pelko_db_close();
  {
    RawDb raw(db_path());
    // in_flight = 1 mimics a claim left by a run that ended without releasing it.
    raw.exec("INSERT INTO pelko_pending_attachment_downloads (attachment_id, file_guid, file_type, created_at, "
             "in_flight) VALUES (5, x'01', 10, 1, 1)");
  }
  open_db();
  pelko_db_close();
  RawDb raw(db_path());
  // Opening resets the flag to 0 so the download can be claimed again.
  EXPECT_EQ(raw.integer("SELECT in_flight FROM pelko_pending_attachment_downloads WHERE attachment_id = 5"), 0);
}

TEST_F(PelkoDbTest, TransferStoreSharesTheFileOnItsOwnConnection) {
  open_db();
  ASSERT_EQ(transfer_store_open(dir_.path()), RC_OK);
  // Opening the transfer store again while it is open also returns RC_OK.
  EXPECT_EQ(transfer_store_open(dir_.path()), RC_OK);
  {
    // The store's connection is used only while its lock is held.
    MutexLock guard(transfer_store_lock());
    char* err = nullptr;
    // A parent row is inserted, then every transfer is deleted, on the store's own connection. The
    // raw check below shows the parent row went with it.
    EXPECT_EQ(sqlite3_exec(transfer_store_db(),
                           "INSERT INTO pelko_object_transfers (operation_id, direction, state, kovra_id, object_id, "
                           "file_type) VALUES (x'01', 0, 0, 3, x'02', 10);"
                           "INSERT INTO pelko_object_transfer_parents VALUES (x'01', 'task');"
                           "DELETE FROM pelko_object_transfers",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << (err ? err : "");
    // `sqlite3_free` accepts null, so `err` is freed whether or not an error was set.
    sqlite3_free(err);
  }
  transfer_store_close();
  EXPECT_FALSE(transfer_store_is_open());
  RawDb raw(db_path());
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pelko_object_transfer_parents"), 0);  // cascaded
  // Pins pelko_object_transfers at 45 columns.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pragma_table_info('pelko_object_transfers')"), 45);
}

TEST_F(PelkoDbTest, OpenBackfillsRecipientDenominationsOfSentMail) {
  struct Case {
    const char* recipients;
    int denomination;  // what the unknown party row reads after the open
  };
  // The cases vary separators (';', ',', tab) and letter case ("GIGA"). -1 means no denomination
  // was found, including "kilobyte", which only begins with the known word "kilo".
  const Case cases[] = {
      {"Bob@Kilo; Ann@giga", 2},
      {"Ann@GIGA,Bob@bit", 4},
      {"Cy@bit\tDee@byte", 0},
      {"Eve@epic", -1},  // not a mailbox denomination
      {"no address here", -1},
      {"Fay@kilobyte", -1},
  };
  open_db();
  pelko_db_close();
  {
    RawDb raw(db_path());
    int n = 0;
    for (const auto& c : cases) {
      char id[40];
      // Formats the counter as a zero-padded 32-digit hex blob literal, e.g. n = 1 gives
      // x'000…01', so each case gets its own 16-byte guid. The 35 characters plus terminator fit
      // in `id[40]`.
      std::snprintf(id, sizeof id, "x'%032x'", ++n);
      raw.exec(std::string("INSERT INTO pelko_sent_emails (file_guid, recipients) VALUES (") + id + ", '" +
               c.recipients + "')");
      // Serial 7 is stored without a denomination and is the unknown party the open fills in.
      // Serial 8 is given 3, which the open must keep.
      raw.exec(std::string("INSERT INTO pelko_email_contacts (email_id, serial_number, user_type) VALUES (") + id +
               ", 7, 0)");
      raw.exec(std::string("INSERT INTO pelko_email_contacts (email_id, serial_number, user_type, denomination) "
                           "VALUES (") + id + ", 8, 0, 3)");
    }
  }
  open_db();
  pelko_db_close();
  RawDb raw(db_path());
  int n = 0;
  for (const auto& c : cases) {
    char id[40];
    // The literal is rebuilt with the same counter so each check reads the rows its case inserted.
    std::snprintf(id, sizeof id, "x'%032x'", ++n);
    EXPECT_EQ(raw.integer(std::string("SELECT denomination FROM pelko_email_contacts WHERE serial_number = 7 AND "
                                      "email_id = ") + id),
              c.denomination)
        << c.recipients;
    EXPECT_EQ(raw.integer(std::string("SELECT denomination FROM pelko_email_contacts WHERE serial_number = 8 AND "
                                      "email_id = ") + id),
              3)
        << "a known denomination is kept: " << c.recipients;
  }
  // Each historical sent row is listed in the sent folder too.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pelko_emails WHERE folder = 1 AND is_read = 1"), 6);
}
