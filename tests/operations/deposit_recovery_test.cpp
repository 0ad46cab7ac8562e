// The boot scan of interrupted deposits: which leftovers become recovery entries, which files
// are orphans, and what stays untouched.
#include "operations/deposit_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/coin_test_util.h"
#include "coins/wallet.h"
#include "operations/deposit_journal.h"
#include "operations/deposit_record.h"
#include "runtime/data_root.h"
#include "runtime/fs.h"
#include "support/test_support.h"

using testsupport::TempDir;

namespace {

// Points the data root at a temporary folder. The recovery table is global state that the scan
// fills, so the destructor clears it before the next test runs.
struct Wallets {
  TempDir root;
  Wallets() {
    set_data_root(root.path());
    make_dirs(root.sub("Tasks"));
    make_dirs(root.sub("Wallets"));
  }
  ~Wallets() { recovery_table_clear(); }
  std::string make(const std::string& name) {
    std::string w = root.sub("Wallets/" + name);
    EXPECT_EQ(wallet_create_structure(w), RC_OK);
    return w;
  }
};

// Writes a denomination-0 coin with serial sn into the given folder, tagged with tag, or untagged
// when tag is empty. Returns the file name it used.
std::string put(const std::string& wallet, int folder, uint32_t sn, const std::string& tag) {
  Coin c = coin_test::make_coin(sn, 0);
  std::string name, dir;
  coin_file_name(coin_units(c), 1, sn, tag, &name);
  wallet_folder_path(wallet, folder, &dir);
  EXPECT_EQ(coin_file_write_atomic(path_join(dir, name), c), RC_OK);
  return name;
}

std::string folder(const std::string& wallet, int index) {
  std::string p;
  wallet_folder_path(wallet, index, &p);
  return p;
}

// The returned pointer points into s, so it is valid only while s lives.
const RecoveryEntry* find_entry(const RecoverySnapshot& s, const std::string& task, const std::string& wallet) {
  for (const RecoveryEntry& e : s.entries)
    if (e.task_id == task && e.wallet_path == wallet) return &e;
  return nullptr;
}

}  // namespace

// Alice gets three tagged coins of t1, and the one in Grade counts as well. Bob gets one coin of
// t1, a t2 record with no coins, and one untagged coin named by a journal. These add up to 4
// entries and 3 + 1 + 0 + 1 = 5 coins. Only Alice's untagged coin is an orphan.
TEST(DepositRecoveryScan, TaggedCoinsRecordsAndJournalsBecomeEntriesAndOrphansGoToTrash) {
  Wallets ws;
  const std::string a = ws.make("Alice"), b = ws.make("Bob");
  ws.make(".hidden");
  const std::string t1 = "Dec-01-26_01-00-00-am-0001", t2 = "Dec-01-26_01-00-00-am-0002";
  put(a, WF_SUSPECT, 1, t1);
  put(a, WF_SUSPECT, 2, t1);
  put(a, WF_GRADE, 3, t1);  // written back, not graded
  put(b, WF_SUSPECT, 4, t1);  // the same tag in another wallet is another entry
  ASSERT_EQ(deposit_record_write(folder(b, WF_SUSPECT), {t2, "memo"}), RC_OK);  // a record alone
  const std::string orphan = put(a, WF_SUSPECT, 5, "");
  // An untagged coin a journal names is a coin of an interrupted POWN, never an orphan.
  const std::string journaled = put(b, WF_SUSPECT, 6, "");
  Coin jc = coin_test::make_coin(6, 0);
  jc.has_pans = true;
  PownJournal j;
  ASSERT_EQ(deposit_journal_from_coins(JOURNAL_POWN, nullptr, {jc}, {journaled}, &j), RC_OK);
  ASSERT_EQ(deposit_journal_write(folder(b, WF_SUSPECT), "pown-00112233.journal", j), RC_OK);
  // An encrypted-at-rest file stays.
  coin_test::TestSession session;
  Coin enc = coin_test::make_coin(7, 0);
  const std::string enc_path = path_join(folder(a, WF_SUSPECT), "encrypted.bin");
  ASSERT_EQ(coin_file_write_type10_atomic(enc_path, enc, session.key.data(), session.salt.data(), nullptr, nullptr),
            RC_OK);
  // The .hidden wallet's coin appears in neither the counts nor the Trash.
  put(ws.make(".hidden"), WF_SUSPECT, 8, "");  // never scanned

  // The scan returns the number of recovery entries it made.
  EXPECT_EQ(deposit_recovery_scan(ws.root.sub("Wallets")), 4);
  RecoverySnapshot s = recovery_table_snapshot();
  EXPECT_TRUE(s.scan_complete);
  EXPECT_FALSE(s.recovering);
  const RecoveryEntry* e = find_entry(s, t1, a);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->coin_count, 3);
  EXPECT_EQ(e->wallet_name, "Alice");
  EXPECT_EQ(e->status, RECOVERY_PENDING);
  EXPECT_EQ(e->phase, "pending");
  ASSERT_NE(find_entry(s, t1, b), nullptr);
  EXPECT_EQ(find_entry(s, t1, b)->coin_count, 1);
  ASSERT_NE(find_entry(s, t2, b), nullptr);
  EXPECT_TRUE(find_entry(s, t2, b)->has_record);
  EXPECT_EQ(s.total_coins, 5);
  EXPECT_EQ(s.orphan_count, 1);
  // The message is built from total_coins and the entry count.
  EXPECT_EQ(s.message, "Found 5 unprocessed coins across 4 tasks, finishing processing...");

  EXPECT_TRUE(testsupport::file_exists(path_join(folder(a, WF_TRASH), orphan)));
  EXPECT_FALSE(testsupport::file_exists(path_join(folder(a, WF_SUSPECT), orphan)));
  EXPECT_TRUE(testsupport::file_exists(path_join(folder(b, WF_SUSPECT), journaled)));
  EXPECT_TRUE(testsupport::file_exists(enc_path));
  std::vector<std::string> ids = recovery_task_ids();
  EXPECT_EQ(ids.size(), 4u);
}

// 33 tags but only 32 entries. The scan caps entries at 32 and leaves the last task's coin in
// Suspect, where all 33 files remain.
TEST(DepositRecoveryScan, ThirtyThirdTaskIsLeftForALaterStart) {
  Wallets ws;
  const std::string a = ws.make("A");
  for (int i = 1; i <= 33; ++i) {
    char tag[64];
    snprintf(tag, sizeof tag, "Dec-01-26_01-00-00-am-%04d", i);
    put(a, WF_SUSPECT, static_cast<uint32_t>(i), tag);
  }
  EXPECT_EQ(deposit_recovery_scan(ws.root.sub("Wallets")), 32);
  RecoverySnapshot s = recovery_table_snapshot();
  EXPECT_EQ(s.entries.size(), 32u);
  EXPECT_EQ(s.orphan_count, 0);
  EXPECT_EQ(s.total_coins, 32);
  std::vector<std::string> left;
  list_coin_files(folder(a, WF_SUSPECT), &left);
  EXPECT_EQ(left.size(), 33u) << "the 33rd task's file stays in Suspect";
}

// Each scan replaces the table, so the second scan's message reports only the orphan. An empty
// path gives 0.
TEST(DepositRecoveryScan, EmptyAndOrphanOnlyMessages) {
  Wallets ws;
  const std::string a = ws.make("A");
  EXPECT_EQ(deposit_recovery_scan(ws.root.sub("Wallets")), 0);
  EXPECT_EQ(recovery_table_snapshot().message, "No unprocessed coins found");
  put(a, WF_SUSPECT, 9, "");
  EXPECT_EQ(deposit_recovery_scan(ws.root.sub("Wallets")), 0);
  EXPECT_EQ(recovery_table_snapshot().message, "Cleaned up 1 orphan coins (moved to Trash)");
  EXPECT_EQ(deposit_recovery_scan(""), 0);
  // The tag is the text between the quotes before .bin. Empty quotes and no quotes both give an
  // empty tag.
  EXPECT_EQ(coin_file_tag("1 Zorbit #5 'abc'.bin"), "abc");
  EXPECT_EQ(coin_file_tag("1 Zorbit #5 ''.bin"), "");
  EXPECT_EQ(coin_file_tag("1 Zorbit #5.bin"), "");
  EXPECT_EQ(std::string(recovery_status_name(7)), "unknown");
}

// Notes a conversion left in Grade are its own recovery's when one of its journals is in the
// wallet's Recovery folder; otherwise (or when its deposit left a record) they are a deposit's.
TEST(DepositRecoveryScan, GradeNotesAConversionJournalOwnsAreLeftToTheConversionRecovery) {
  // Both Grade notes carry this tag.
  const std::string task = "Dec-01-26_01-00-00-am-0007";
  // A byte string the scan accepts as a credit journal, where "XXXX" is refused.
  const std::string credit_journal = std::string("CJ3!") + std::string(404, '\0');
  // file is appended to the task tag unless it begins with "other". entry is whether the scan
  // should list the task.
  const struct {
    const char* what;
    const char* file;  // in Recovery ("": none)
    std::string bytes;
    bool record;  // the task's deposit record in Suspect
    bool entry;
  } cases[] = {
      {"a credit journal of one of the task's batches", "-zbv2-b002.cjournal", credit_journal, false, false},
      {"a lone temporary credit journal of the task", "-zbv1-b001.cjournal.tmp", credit_journal, false, false},
      {"a credit journal of the batch the notes are tagged with", ".cjournal", credit_journal, false, false},
      {"the switch journal of the tag", ".bin", std::string(834, '\1'), false, false},
      {"no journal", "", "", false, true},
      {"a credit journal name holding no journal", "-zbv1-b001.cjournal", "XXXX", false, true},
      {"a journal of another task", "other-zbv1-b001.cjournal", credit_journal, false, true},
      {"the task's deposit record beside its journal", "-zbv1-b001.cjournal", credit_journal, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wallets ws;
    const std::string a = ws.make("A");
    put(a, WF_GRADE, 11, task);
    put(a, WF_GRADE, 12, task);
    if (*c.file) {
      // A name starting with "other" is used as it is, so that journal belongs to another task.
      const std::string name = std::string(c.file).rfind("other", 0) == 0 ? c.file : task + c.file;
      ASSERT_EQ(make_dirs(path_join(a, "Recovery")), RC_OK);
      ASSERT_TRUE(testsupport::write_file(path_join(path_join(a, "Recovery"), name), c.bytes));
    }
    if (c.record) {
      ASSERT_EQ(deposit_record_write(folder(a, WF_SUSPECT), {task, ""}), RC_OK);
    }
    // An entry is made only when no journal of the task is present, or when its deposit record is.
    EXPECT_EQ(deposit_recovery_scan(ws.root.sub("Wallets")), c.entry ? 1 : 0);
    // Kept in a local because find_entry returns a pointer into it.
    const RecoverySnapshot snap = recovery_table_snapshot();  // the entry points into it
    const RecoveryEntry* e = find_entry(snap, task, a);
    ASSERT_EQ(e != nullptr, c.entry);
    if (e) {
      EXPECT_EQ(e->coin_count, 2);
    }
    std::vector<std::string> grade;
    list_coin_files(folder(a, WF_GRADE), &grade);
    // In every case both notes stay in Grade.
    EXPECT_EQ(grade.size(), 2u) << "the scan moves no note";
  }
}
