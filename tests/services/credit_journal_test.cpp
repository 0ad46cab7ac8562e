// The credit journal: what is written reads back (in the clear and sealed), the first write of a
// run never replaces another batch's journal, the reader falls back to a lone `.tmp` of an
// earlier version, and damaged journals are refused without any guessing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_test_util.h"
#include "runtime/fs.h"
#include "services/credit_journal.h"
#include "support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Each byte i is set to i*7+1, so byte 0 is 1, byte 1 is 8 and byte 2 is 15; the identifiers are
// not all zero, and a read-back that lost or shifted bytes would not compare equal.
TransactionIds some_ids() {
  TransactionIds ids;
  for (size_t i = 0; i < ids.bytes.size(); ++i) ids.bytes[i] = uint8_t(i * 7 + 1);
  return ids;
}

// Target k gets denomination k%7, serial 1000+k, and every AN byte for server s set to k+s
// truncated to a byte, so two targets never share a serial and a swapped or misaligned target
// fails the comparisons.
std::vector<CreditTarget> some_targets(size_t n) {
  std::vector<CreditTarget> t(n);
  for (size_t k = 0; k < n; ++k) {
    t[k].denomination = int8_t(k % 7);
    t[k].serial_number = uint32_t(1000 + k);
    for (int s = 0; s < kServerCount; ++s) std::memset(t[k].an[s], int(k + s), kAnSize);
  }
  return t;
}

// The clear layout of a journal with `count` in its count field and `targets` whole targets.
std::string clear_journal(uint32_t count, size_t targets, bool good_magic = true) {
  // The layout is a 4-byte magic, 400 filler bytes, and the count as four little-endian bytes,
  // which makes a 408-byte header. Then come 405 bytes per target; for example, a count of 1411
  // (0x583) is written as 83 05 00 00.
  std::string b = good_magic ? std::string("CJ3!", 4) : std::string("CJ2!", 4);
  b.append(400, '\x11');
  for (int i = 0; i < 4; ++i) b.push_back(char(uint8_t(count >> (8 * i))));
  b.append(targets * 405, '\x01');
  return b;
}

TEST(CreditJournal, WhatIsWrittenReadsBack) {
  // These sizes cover an empty journal, a small one, and the largest batch a convert run allows.
  for (size_t n : {size_t(0), size_t(3), kConvertBatchMax}) {
    SCOPED_TRACE(n);
    TempDir d;
    const std::string path = credit_journal_path(d.path(), "task-b001");
    EXPECT_EQ(path, d.path() + "/Recovery/task-b001.cjournal");
    const std::vector<CreditTarget> targets = some_targets(n);
    ASSERT_EQ(credit_journal_write(some_ids(), path, targets.data(), n, JournalWrite::kCreateNew), RC_OK);
    EXPECT_EQ(read_file(path).substr(0, 4), "CJ3!");
    // The file is the 408-byte header plus 405 bytes per target, so 3 targets give 408 + 1215 =
    // 1623 bytes.
    EXPECT_EQ(read_file(path).size(), 408 + 405 * n);
    TransactionIds ids;
    std::vector<CreditTarget> back;
    ASSERT_EQ(credit_journal_read(path, &ids, &back), RC_OK);
    EXPECT_TRUE(ids.bytes == some_ids().bytes);
    ASSERT_EQ(back.size(), n);
    for (size_t k = 0; k < n; ++k) {
      EXPECT_EQ(back[k].denomination, targets[k].denomination);
      EXPECT_EQ(back[k].serial_number, targets[k].serial_number);
      EXPECT_EQ(std::memcmp(back[k].an, targets[k].an, sizeof back[k].an), 0);
    }
  }
}

TEST(CreditJournal, FirstWriteNeverReplacesAJournal) {
  TempDir d;
  const std::string path = credit_journal_path(d.path(), "b1");
  const std::vector<CreditTarget> two = some_targets(2);
  ASSERT_EQ(credit_journal_write(some_ids(), path, two.data(), 2), RC_OK);
  const std::string before = read_file(path);
  TransactionIds other;
  // kCreateNew on a path that already holds a journal returns RC_FILE, even with other identifiers
  // and no targets, and leaves the old bytes unchanged.
  EXPECT_EQ(credit_journal_write(other, path, nullptr, 0, JournalWrite::kCreateNew), RC_FILE);
  EXPECT_EQ(read_file(path), before) << "another batch's journal is never replaced";
  // A journal an earlier version left only as `.tmp` is a journal too.
  const std::string lone = credit_journal_path(d.path(), "b2");
  // Only the `.tmp` name exists here; the create-new write must still see it as a journal, refuse
  // with RC_FILE, and not create the live name.
  ASSERT_TRUE(write_file(lone + ".tmp", clear_journal(0, 0)));
  EXPECT_EQ(credit_journal_write(other, lone, nullptr, 0, JournalWrite::kCreateNew), RC_FILE);
  EXPECT_FALSE(exists(lone));
  // Later writes of a run replace.
  EXPECT_EQ(credit_journal_write(some_ids(), path, nullptr, 0), RC_OK);
  // With zero targets the replacement is exactly the 408-byte header.
  EXPECT_EQ(read_file(path).size(), 408u);
}

TEST(CreditJournal, ReaderRefusesDamagedJournals) {
  // Count 1411 is accepted and 1412 is refused, so 1411 is the largest count read. "short header"
  // is 407 bytes, one short of the header. "short target" is 408+405+404 = 1217 bytes, which
  // leaves the second target one byte short.
  const struct {
    const char* name;
    std::string live;  // "" for none
    std::string tmp;
    ResultCode rc;
    size_t targets;
  } cases[] = {
      {"1411 targets", clear_journal(1411, 1411), "", RC_OK, 1411},
      {"count 1412", clear_journal(1412, 1412), "", RC_FILE, 0},
      {"short header", clear_journal(0, 0).substr(0, 407), "", RC_FILE, 0},
      {"wrong magic", clear_journal(0, 0, false), "", RC_FILE, 0},
      {"short target", clear_journal(2, 2).substr(0, 408 + 405 + 404), "", RC_FILE, 0},
      {"lone tmp", "", clear_journal(1, 1), RC_OK, 1},
      {"tmp beside its live file", clear_journal(0, 0), clear_journal(1, 1), RC_OK, 0},
      {"neither", "", "", RC_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d.sub("x.cjournal");
    // An empty string in a case means that file is not created at all.
    if (!c.live.empty()) {
      ASSERT_TRUE(write_file(path, c.live));
    }
    if (!c.tmp.empty()) {
      ASSERT_TRUE(write_file(path + ".tmp", c.tmp));
    }
    TransactionIds ids;
    std::vector<CreditTarget> targets;
    EXPECT_EQ(credit_journal_read(path, &ids, &targets), c.rc);
    // Refused cases expect no targets, so a failed read must leave the output vector empty.
    EXPECT_EQ(targets.size(), c.targets);
    // The `.tmp` name is read as its live journal.
    EXPECT_EQ(credit_journal_read(path + ".TMP", &ids, &targets), c.rc);
    if (!c.live.empty()) {
      EXPECT_EQ(read_file(path), c.live) << "reading changes nothing";
    }
  }
}

TEST(CreditJournal, DeleteRemovesTheLiveFileAndItsTmp) {
  TempDir d;
  const std::string path = d.sub("b.cjournal");
  ASSERT_TRUE(write_file(path, clear_journal(0, 0)));
  ASSERT_TRUE(write_file(path + ".tmp", clear_journal(0, 0)));
  // Deleting by the `.tmp` name also removes the live journal beside it.
  EXPECT_EQ(credit_journal_delete(path + ".tmp"), RC_OK);
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(path + ".tmp"));
  EXPECT_EQ(credit_journal_delete(path), RC_OK) << "nothing to delete is no failure";
}

TEST(CreditJournal, SealedWhileTheWalletIsEncrypted) {
  TempDir d;
  coin_test::TestSession session;
  coin_session_install(&session);
  const std::string path = credit_journal_path(d.path(), "sealed");
  const std::vector<CreditTarget> one = some_targets(1);
  ASSERT_EQ(credit_journal_write(some_ids(), path, one.data(), 1, JournalWrite::kCreateNew), RC_OK);
  EXPECT_NE(read_file(path).substr(0, 4), "CJ3!") << "the identifiers never lie in the clear";
  // A sealed journal still counts as existing for create-new.
  EXPECT_EQ(credit_journal_write(some_ids(), path, nullptr, 0, JournalWrite::kCreateNew), RC_FILE);
  TransactionIds ids;
  std::vector<CreditTarget> back;
  ASSERT_EQ(credit_journal_read(path, &ids, &back), RC_OK);
  EXPECT_TRUE(ids.bytes == some_ids().bytes);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].serial_number, 1000u);
  // Once the session reports no key, the read returns RC_LOCKED instead of failing as damaged, and
  // the file stays in place.
  session.key_present = false;
  EXPECT_EQ(credit_journal_read(path, &ids, &back), RC_LOCKED) << "a sealed journal waits for its key";
  EXPECT_TRUE(exists(path));
  coin_session_install(nullptr);
}

}  // namespace
