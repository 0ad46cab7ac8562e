// What a Recovery folder holds: the count takes every switch journal and every credit journal it
// recognises by its magic or its sealed frame; a `.tmp` beside its live journal is the same
// journal; a journal name whose bytes are neither is moved to Recovery/Unreadable and never
// deleted, so nothing that may be the only record of a transaction is lost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/fs.h"
#include "services/credit_recovery.h"
#include "support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

std::string credit_bytes() { return std::string("CJ3!", 4) + std::string(404, '\0'); }
// The frame a sealed journal starts with: magic, version 1, three zero bytes, salt, nonce, tag.
std::string sealed_bytes() { return std::string("RCSJ\x01\0\0\0", 8) + std::string(44 + 40, '\x5a'); }

TEST(CreditRecoveryFiles, CountRecognisesJournalsAndSetsTheRestAside) {
  TempDir dir;
  const std::string rec = dir.path() + "/Recovery";
  ASSERT_EQ(make_dirs(rec), RC_OK);
  const struct {
    const char* name;
    std::string bytes;
    RecoveryFileKind kind;
  } cases[] = {
      {"switch.bin", "anything at all", RecoveryFileKind::kSwitchJournal},
      {"plain.cjournal", credit_bytes(), RecoveryFileKind::kCreditJournal},
      {"sealed.cjournal", sealed_bytes(), RecoveryFileKind::kCreditJournal},
      {"lone.cjournal.tmp", credit_bytes(), RecoveryFileKind::kCreditJournal},
      {"beside.cjournal", credit_bytes(), RecoveryFileKind::kCreditJournal},
      {"beside.cjournal.tmp", "half written", RecoveryFileKind::kIgnored},
      {"old.cjournal", std::string("CJ2!", 4) + std::string(404, '\0'), RecoveryFileKind::kUnreadable},
      {"short.cjournal", "CJ", RecoveryFileKind::kUnreadable},
      {"junk.cjournal.tmp", "garbage", RecoveryFileKind::kUnreadable},
      {"notes.txt", "not a journal", RecoveryFileKind::kIgnored},
  };
  for (const auto& c : cases) ASSERT_TRUE(write_file(rec + "/" + c.name, c.bytes));
  for (const auto& c : cases) EXPECT_EQ(recovery_file_kind(rec, c.name), c.kind) << c.name;

  EXPECT_EQ(journal_count(rec), 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool aside = c.kind == RecoveryFileKind::kUnreadable;
    EXPECT_EQ(exists(rec + "/" + c.name), !aside);
    if (aside) {
      EXPECT_EQ(read_file(rec + "/Unreadable/" + c.name), c.bytes) << "moved whole, never deleted";
    }
  }
  // A second count finds the same journals and moves nothing more.
  EXPECT_EQ(journal_count(rec), 5);
  std::vector<std::string> journals = credit_journals(rec);
  EXPECT_EQ(journals, (std::vector<std::string>{rec + "/beside.cjournal", rec + "/lone.cjournal",
                                                rec + "/plain.cjournal", rec + "/sealed.cjournal"}));
  EXPECT_EQ(journal_count(dir.path() + "/missing"), 0);
}

TEST(CreditRecoveryFiles, AnUnreadableNameAlreadySetAsideIsNotOverwritten) {
  TempDir dir;
  const std::string rec = dir.path() + "/Recovery";
  ASSERT_EQ(make_dirs(rec + "/Unreadable"), RC_OK);
  ASSERT_TRUE(write_file(rec + "/Unreadable/x.cjournal", "first"));
  ASSERT_TRUE(write_file(rec + "/x.cjournal", "second"));
  EXPECT_EQ(journal_count(rec), 0);
  EXPECT_EQ(read_file(rec + "/Unreadable/x.cjournal"), "first");
  EXPECT_EQ(read_file(rec + "/Unreadable/x.cjournal.1"), "second");
}

}  // namespace
