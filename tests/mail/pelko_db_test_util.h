// Shared pieces of the mail database tests: a scratch data root with the database open, and a
// second raw SQLite connection for building older files and looking behind the operations.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "mail/pelko_db.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "support/test_support.h"

namespace pelkotest {

// A raw connection to a database file, for set-up and inspection only.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // The first column of the first row as integer (or `missing` when no row).
  int64_t integer(const std::string& sql, int64_t missing = -999) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    int64_t v = missing;
    if (st && sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  // Every row of the query, columns joined by '|', rows by '\n'.
  std::string rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    std::string out;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        if (i) out += '|';
        const unsigned char* t = sqlite3_column_text(st, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out += '\n';
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A scratch data root with pelko.db open and the main log written inside it.
class PelkoDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_data_root(dir_.path());
    log_open(dir_.sub("main.log"));
  }
  void TearDown() override {
    pelko_db_close();
    log_close();
    set_data_root("");
  }
  void open_db() { ASSERT_EQ(pelko_db_open(dir_.path()), RC_OK); }
  std::string db_path() const { return dir_.sub("pelko.db"); }
  std::string log_text() const { return testsupport::read_file(dir_.sub("main.log")); }

  testsupport::TempDir dir_;
};

inline PelkoGuid guid(uint8_t n) {
  PelkoGuid g{};
  for (size_t i = 0; i < g.size(); i++) g[i] = static_cast<uint8_t>(n + i);
  return g;
}

}  // namespace pelkotest
