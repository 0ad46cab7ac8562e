// The local directory store: upsert and tombstone rules, cursors, batches, counts, the search's
// WHERE builder with its escaping and limits, orders and paging, and the store's behaviour once
// closed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "directory/drd_local_store.h"
#include "support/test_support.h"

namespace {

// Builds a user whose created_at is always ten below updated_at, so created orders and windows
// follow from the updated value; updated 300 gives created 290.
DrdUser user(int den, uint32_t sn, const char* first, const char* last, int64_t updated, uint64_t fee = 0,
             int sym1 = 0, int sym2 = 0) {
  DrdUser u;
  u.denomination = (int8_t)den;
  u.serial_number = sn;
  u.first_name = first;
  u.last_name = last;
  u.updated_at = updated;
  u.created_at = updated - 10;
  u.inbox_fee = fee;
  u.first_symbol = (uint8_t)sym1;
  u.second_symbol = (uint8_t)sym2;
  return u;
}

// The store functions take no handle, so each test opens the one store in its own temporary
// directory, and TearDown closes it.
class DrdStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(drd_store_open(dir_.path()), RC_OK); }
  void TearDown() override { drd_store_close(); }

  // Uses EXPECT, not ASSERT, so a failing call still returns the rows gathered; cap bounds the
  // rows accepted and total, when given, receives the count of all matches regardless of paging.
  std::vector<DrdLocalRow> search(const DrdSearchFilter& f, int64_t* total = nullptr, size_t cap = 500) {
    std::vector<DrdLocalRow> rows;
    EXPECT_EQ(drd_store_search(f, cap, &rows, total), RC_OK);
    return rows;
  }
  static std::vector<uint32_t> serials(const std::vector<DrdLocalRow>& rows) {
    std::vector<uint32_t> out;
    for (const auto& r : rows) out.push_back(r.user.serial_number);
    return out;
  }

  testsupport::TempDir dir_;
};

// Upsert keeps the larger updated_at and lets a tie overwrite: 99 < 100 leaves "Ann", while a
// second record at 100 replaces her with "Same".
TEST_F(DrdStore, OlderLiveRecordChangesNothingAndEqualOneOverwrites) {
  ASSERT_EQ(drd_store_upsert_live(user(1, 7, "Ann", "Lee", 100)), RC_OK);
  ASSERT_EQ(drd_store_upsert_live(user(1, 7, "Old", "Lee", 99)), RC_OK);
  DrdSearchFilter f;
  auto rows = search(f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user.first_name, "Ann");
  ASSERT_EQ(drd_store_upsert_live(user(1, 7, "Same", "Lee", 100)), RC_OK);
  rows = search(f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user.first_name, "Same");
}

// A tombstone for an unseen serial still inserts a row, with empty names and zero fee, so a live
// record older than the deletion cannot bring the user back.
TEST_F(DrdStore, TombstoneOfUnseenUserMakesDefaultRowAndNewerLiveRevivesIt) {
  ASSERT_EQ(drd_store_put_tombstone(2, 9, 500), RC_OK);
  int64_t live = -1, tomb = -1;
  ASSERT_EQ(drd_store_counts(&live, &tomb), RC_OK);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(tomb, 1);
  DrdSearchFilter f;
  f.include_deleted = true;
  auto rows = search(f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].deleted);
  EXPECT_EQ(rows[0].user.first_name, "");
  EXPECT_EQ(rows[0].user.updated_at, 500);
  EXPECT_EQ(rows[0].user.inbox_fee, 0u);

  // An older live record does not revive it; a newer one does.
  ASSERT_EQ(drd_store_upsert_live(user(2, 9, "Bo", "Ng", 400)), RC_OK);
  // The record at 400 is older than the tombstone at 500, so the row stays deleted; 501 then makes
  // it live and the tombstone count drops to zero.
  ASSERT_EQ(drd_store_counts(&live, &tomb), RC_OK);
  EXPECT_EQ(live, 0);
  ASSERT_EQ(drd_store_upsert_live(user(2, 9, "Bo", "Ng", 501)), RC_OK);
  ASSERT_EQ(drd_store_counts(&live, &tomb), RC_OK);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(tomb, 0);

  // A tombstone keeps the other columns of a known user.
  ASSERT_EQ(drd_store_put_tombstone(2, 9, 600), RC_OK);
  rows = search(f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].deleted);
  EXPECT_EQ(rows[0].user.first_name, "Bo");
  EXPECT_EQ(rows[0].user.updated_at, 600);
}

// The cursor key includes the second argument: a row saved under 5 is not found under 6.
// DrdCursor's fields are updated_at, denomination and serial_number, as the checks read them back.
TEST_F(DrdStore, CursorsBelongToServerAndShardCount) {
  DrdCursor c;
  int64_t last = 0;
  EXPECT_EQ(drd_store_get_cursor(3, 5, 1, &c, &last), RC_NOT_FOUND);
  int64_t max = 0;
  EXPECT_EQ(drd_store_max_cursor(5, 1, &max), RC_NOT_FOUND);
  EXPECT_EQ(drd_store_last_sync(&max), RC_NOT_FOUND);
  ASSERT_EQ(drd_store_save_cursor(3, 5, 1, DrdCursor{1000, -2, 77}, 0), RC_OK);
  ASSERT_EQ(drd_store_save_cursor(4, 5, 1, DrdCursor{2000, 1, 5}, 1234), RC_OK);
  ASSERT_EQ(drd_store_save_cursor(3, 5, 1, DrdCursor{1500, 3, 78}, 99), RC_OK);  // replaces
  ASSERT_EQ(drd_store_get_cursor(3, 5, 1, &c, &last), RC_OK);
  EXPECT_EQ(c.updated_at, 1500);
  EXPECT_EQ(c.denomination, 3);
  EXPECT_EQ(c.serial_number, 78u);
  EXPECT_EQ(last, 99);
  EXPECT_EQ(drd_store_get_cursor(3, 6, 1, &c, &last), RC_NOT_FOUND);
  // max_cursor gives the largest updated_at over the servers sharing the other two key values:
  // 2000 from server 4 beats 1500 from server 3.
  ASSERT_EQ(drd_store_max_cursor(5, 1, &max), RC_OK);
  EXPECT_EQ(max, 2000);
  // The 1234 saved with server 4 is reported although 99 was saved later for server 3, so
  // last_sync is not simply the latest write.
  ASSERT_EQ(drd_store_last_sync(&max), RC_OK);
  EXPECT_EQ(max, 1234);
  ASSERT_EQ(drd_store_clear_cursors(), RC_OK);
  EXPECT_EQ(drd_store_get_cursor(4, 5, 1, &c, &last), RC_NOT_FOUND);
}

// Commit and rollback with no open batch are refused, and with nested begins only the commit
// matching the outermost one makes the row visible.
TEST_F(DrdStore, RolledBackBatchLeavesNothingAndNestedCommitOnlyAtOutermost) {
  EXPECT_EQ(drd_store_commit_batch(), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_rollback_batch(), RC_INVALID_PARAM);
  ASSERT_EQ(drd_store_begin_batch(), RC_OK);
  ASSERT_EQ(drd_store_upsert_live(user(1, 1, "A", "B", 10)), RC_OK);
  ASSERT_EQ(drd_store_rollback_batch(), RC_OK);
  int64_t live = -1, tomb = -1;
  ASSERT_EQ(drd_store_counts(&live, &tomb), RC_OK);
  EXPECT_EQ(live, 0);

  ASSERT_EQ(drd_store_begin_batch(), RC_OK);
  ASSERT_EQ(drd_store_begin_batch(), RC_OK);
  ASSERT_EQ(drd_store_upsert_live(user(1, 2, "A", "B", 10)), RC_OK);
  ASSERT_EQ(drd_store_commit_batch(), RC_OK);
  // Still inside the outer transaction: another connection does not see the row yet.
  sqlite3* other = nullptr;
  // A second SQLite connection on the same file sees only what is committed, unlike the store's
  // own connection inside its transaction.
  ASSERT_EQ(sqlite3_open(dir_.sub(kDrdLocalFileName).c_str(), &other), SQLITE_OK);
  auto count_other = [&] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM drd_users", -1, &s, nullptr);
    sqlite3_step(s);
    int n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return n;
  };
  EXPECT_EQ(count_other(), 0);
  ASSERT_EQ(drd_store_commit_batch(), RC_OK);
  EXPECT_EQ(count_other(), 1);
  sqlite3_close(other);
}

// Closing with a batch open discards its writes; each call afterwards returns RC_INVALID_PARAM,
// and reopening the directory shows the uncommitted row never reached the file.
TEST_F(DrdStore, ClosedStoreRefusesEveryOperationWithoutCrashing) {
  ASSERT_EQ(drd_store_begin_batch(), RC_OK);
  ASSERT_EQ(drd_store_upsert_live(user(1, 3, "A", "B", 10)), RC_OK);
  drd_store_close();  // rolls the open batch back
  EXPECT_FALSE(drd_store_is_open());
  DrdCursor c;
  int64_t a = 0, b = 0;
  std::vector<DrdLocalRow> rows;
  EXPECT_EQ(drd_store_upsert_live(user(1, 4, "A", "B", 10)), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_put_tombstone(1, 4, 10), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_begin_batch(), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_commit_batch(), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_save_cursor(1, 1, 0, c, 0), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_get_cursor(1, 1, 0, &c, &a), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_counts(&a, &b), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_last_sync(&a), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_search(DrdSearchFilter{}, 10, &rows, &a), RC_INVALID_PARAM);
  ASSERT_EQ(drd_store_open(dir_.path()), RC_OK);
  ASSERT_EQ(drd_store_counts(&a, &b), RC_OK);
  EXPECT_EQ(a, 0);  // the uncommitted row is gone
}

// A directory at the database path makes open fail and leaves the store closed; an empty path and
// a 600-character path are refused as parameters.
TEST(DrdStoreOpen, FolderInPlaceOfTheFileFailsToOpen) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.sub(kDrdLocalFileName).c_str(), 0700), 0);
  EXPECT_NE(drd_store_open(dir.path()), RC_OK);
  EXPECT_FALSE(drd_store_is_open());
  EXPECT_EQ(drd_store_open(""), RC_INVALID_PARAM);
  EXPECT_EQ(drd_store_open(std::string(600, 'a')), RC_INVALID_PARAM);
}

// mark_undelivered deletes live rows not delivered since the given millisecond; any upsert counts
// as delivery, even an older record that leaves the row unchanged.
TEST_F(DrdStore, UndeliveredLiveRowsAreMarkedDeleted) {
  ASSERT_EQ(drd_store_upsert_live(user(1, 1, "Gone", "X", 10)), RC_OK);
  ASSERT_EQ(drd_store_upsert_live(user(1, 2, "Kept", "X", 20)), RC_OK);
  // The busy wait lets the clock pass start, so serial 1's delivery lies before it and serial 2's
  // redelivery strictly after.
  const int64_t start = drd_store_now_ms() + 1;
  while (drd_store_now_ms() <= start) {
  }
  // Delivered again, even as an older record: it counts as delivered.
  ASSERT_EQ(drd_store_upsert_live(user(1, 2, "Kept", "X", 5)), RC_OK);
  int64_t marked = -1;
  ASSERT_EQ(drd_store_mark_undelivered(start, &marked), RC_OK);
  EXPECT_EQ(marked, 1);
  auto rows = search(DrdSearchFilter{});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user.first_name, "Kept");
}

// Six live users probe each filter's edges: wildcard characters and a backslash in names, a
// negative and a zero class, repeated symbols, plus a tombstone (serial 7) seen only with
// include_deleted.
class DrdSearch : public DrdStore {
 protected:
  void SetUp() override {
    DrdStore::SetUp();
    // sn: den, first, last, updated, fee, sym1, sym2
    ASSERT_EQ(drd_store_upsert_live(user(1, 1, "Anna", "smith", 100, 500, 3, 4)), RC_OK);
    ASSERT_EQ(drd_store_upsert_live(user(2, 2, "bob", "Smithers", 300, 100, 4, 9)), RC_OK);
    ASSERT_EQ(drd_store_upsert_live(user(-2, 3, "50%_off", "Zed", 200, 0, 0, 3)), RC_OK);
    ASSERT_EQ(drd_store_upsert_live(user(0, 4, "50xxoff", "Young", 400, 900, 7, 7)), RC_OK);
    ASSERT_EQ(drd_store_upsert_live(user(3, 5, "Carl", "Adams", 250, 250, 1, 2)), RC_OK);
    ASSERT_EQ(drd_store_upsert_live(user(1, 6, "Dora", "a\\b", 150, 50, 0, 0)), RC_OK);
    ASSERT_EQ(drd_store_put_tombstone(1, 7, 999), RC_OK);
  }
};

TEST_F(DrdSearch, FiltersSelectExactlyTheirRows) {
  struct Case {
    const char* what;
    DrdSearchFilter f;
    std::vector<uint32_t> expect;  // sorted by name: last, first
  };
  auto make = [](auto edit) {
    DrdSearchFilter f;
    edit(f);
    return f;
  };
  // Default order is last then first name, ignoring case: "a\b" precedes "Adams" since backslash
  // sorts before 'd'. Fee, serial and class ranges include their bounds; the updated window
  // excludes them, dropping 150 and 300. created_after 300 keeps serial 4 (390), not serial 2
  // (290). "50xxoff" missing from the 50%_off case shows % and _ are taken literally.
  const std::vector<Case> cases = {
      {"all live", make([](DrdSearchFilter&) {}), {6, 5, 1, 2, 4, 3}},
      {"last prefix ignores case", make([](DrdSearchFilter& f) { f.last_name = "SMITH"; }), {1, 2}},
      {"first prefix", make([](DrdSearchFilter& f) { f.first_name = "bo"; }), {2}},
      {"literal 50%_off", make([](DrdSearchFilter& f) { f.first_name = "50%_off"; }), {3}},
      {"literal backslash", make([](DrdSearchFilter& f) { f.last_name = "a\\"; }), {6}},
      {"either name", make([](DrdSearchFilter& f) { f.name = "a"; }), {6, 5, 1}},
      {"description none", make([](DrdSearchFilter& f) { f.description = "x"; }), {}},
      {"class", make([](DrdSearchFilter& f) { f.cls = 1; }), {6, 1}},
      {"class range", make([](DrdSearchFilter& f) { f.cls_min = 0; f.cls_max = 2; }), {6, 1, 2, 4}},
      {"symbol either column", make([](DrdSearchFilter& f) { f.symbol_a = 3; }), {1, 3}},
      {"two symbols", make([](DrdSearchFilter& f) { f.symbol_a = 3; f.symbol_b = 4; }), {1}},
      {"symbol1", make([](DrdSearchFilter& f) { f.symbol1 = 4; }), {2}},
      {"symbol2", make([](DrdSearchFilter& f) { f.symbol2 = 7; }), {4}},
      {"fee range", make([](DrdSearchFilter& f) { f.fee_min = 100; f.fee_max = 500; }), {5, 1, 2}},
      {"serial exact", make([](DrdSearchFilter& f) { f.sn = 5; }), {5}},
      {"serial range", make([](DrdSearchFilter& f) { f.sn_min = 2; f.sn_max = 3; }), {2, 3}},
      {"updated window", make([](DrdSearchFilter& f) { f.updated_after = 150; f.updated_before = 300; }), {5, 3}},
      {"created after", make([](DrdSearchFilter& f) { f.created_after = 300; }), {4}},
      {"include deleted", make([](DrdSearchFilter& f) { f.include_deleted = true; f.sn = 7; }), {7}},
  };
  for (const Case& c : cases) {
    int64_t total = -1;
    auto rows = search(c.f, &total);
    EXPECT_EQ(serials(rows), c.expect) << c.what;
    EXPECT_EQ(total, (int64_t)c.expect.size()) << c.what;
  }
}

// The bound value escapes % and _ with backslashes and gains a trailing % so LIKE matches a
// prefix; no filter text enters the SQL itself.
TEST_F(DrdSearch, EscapedPrefixIsBoundAsOneParameter) {
  DrdSearchFilter f;
  f.first_name = "50%_off";
  std::string where;
  std::vector<DrdBind> binds;
  ASSERT_EQ(drd_search_where(f, &where, &binds), RC_OK);
  EXPECT_EQ(where, " WHERE 1=1 AND deleted=0 AND first_name LIKE ? ESCAPE '\\'");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].text, "50\\%\\_off%");
}

TEST_F(DrdSearch, OrdersAndPaging) {
  struct Case {
    DrdSort sort;
    bool desc;
    std::vector<uint32_t> expect;
  };
  // Fee ascending is 0, 50, 100, 250, 500, 900 for serials 3, 6, 2, 5, 1, 4. Serials 1 and 6 share
  // class 1 and come as 1, 6 in both directions, so the tie-break does not flip with descending.
  const std::vector<Case> cases = {
      {DRD_SORT_NAME, true, {3, 4, 2, 1, 5, 6}},
      {DRD_SORT_CREATED, false, {1, 6, 3, 5, 2, 4}},
      {DRD_SORT_UPDATED, true, {4, 2, 5, 3, 6, 1}},
      {DRD_SORT_FEE, false, {3, 6, 2, 5, 1, 4}},
      {DRD_SORT_CLASS, false, {3, 4, 1, 6, 2, 5}},
      {DRD_SORT_CLASS, true, {5, 2, 1, 6, 4, 3}},
  };
  for (const Case& c : cases) {
    DrdSearchFilter f;
    f.sort = c.sort;
    f.descending = c.desc;
    EXPECT_EQ(serials(search(f)), c.expect) << (int)c.sort << " desc=" << c.desc;
  }
  // On the fee order 3, 6, 2, 5, 1, 4, offset 2 with limit 2 yields 2 and 5, while total still
  // counts all six.
  DrdSearchFilter f;
  f.sort = DRD_SORT_FEE;
  f.limit = 2;
  f.offset = 2;
  int64_t total = 0;
  EXPECT_EQ(serials(search(f, &total)), (std::vector<uint32_t>{2, 5}));
  EXPECT_EQ(total, 6);
  f.offset = -5;  // reads as 0
  EXPECT_EQ(serials(search(f)), (std::vector<uint32_t>{3, 6}));
  f.limit = 0;  // reads as 50; the capacity still caps it
  f.offset = 0;
  EXPECT_EQ(search(f, nullptr, 3).size(), 3u);
}

// Both prefixes are 1031 raw characters and only the second grows under escaping, so the length
// limit applies to the escaped pattern.
TEST_F(DrdSearch, OverlongPrefixOverflows) {
  DrdSearchFilter f;
  f.first_name = std::string(1031, 'a');
  std::vector<DrdLocalRow> rows;
  EXPECT_EQ(drd_store_search(f, 10, &rows, nullptr), RC_OK);
  f.first_name = std::string(1030, 'a') + "%";  // escapes to 1032 characters
  EXPECT_EQ(drd_store_search(f, 10, &rows, nullptr), RC_INVALID_PARAM);
}

// Each plan must name the listed indexes, one per name column for the either-name search, and none
// may fall back to a full table scan.
TEST_F(DrdSearch, PrefixAndFeeSearchesUseTheirIndexes) {
  struct Case {
    const char* what;
    DrdSearchFilter f;
    std::vector<const char*> indexes;
  };
  std::vector<Case> cases(3);
  cases[0].what = "last-name prefix";
  cases[0].f.last_name = "Smi";
  cases[0].indexes = {"idx_drd_users_name"};
  cases[1].what = "either name";
  cases[1].f.name = "Smi";
  cases[1].indexes = {"idx_drd_users_name", "idx_drd_users_first"};
  cases[2].what = "fee range";
  cases[2].f.fee_min = 100;
  cases[2].f.fee_max = 200;
  cases[2].f.sort = DRD_SORT_FEE;
  cases[2].indexes = {"idx_drd_users_fee"};
  for (const Case& c : cases) {
    std::string plan;
    ASSERT_EQ(drd_store_query_plan(c.f, &plan), RC_OK);
    for (const char* index : c.indexes) EXPECT_NE(plan.find(index), std::string::npos) << c.what << ":\n" << plan;
    // The trailing newline limits the match to a plain scan line, so "SCAN drd_users USING INDEX"
    // does not trip it.
    EXPECT_EQ(plan.find("SCAN drd_users\n"), std::string::npos) << c.what << ":\n" << plan;
  }
}

}  // namespace
