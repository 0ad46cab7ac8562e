// The sent copy of a told message: its document is reported stored only when it is durably in the
// archive, since the sender's kept copy is let go on that word alone.
#include "mail/sent_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "mail/pelko_db_test_util.h"
#include "runtime/fs.h"

using pelkotest::PelkoDbTest;

namespace {

SentArchiveInput message(uint8_t n) {
  SentArchiveInput in;
  in.file_guid = pelkotest::guid(n);
  in.subject = "Hello";
  in.body = "Body text";
  in.document = {0x43, 0x42, 0x1C, 0x1C, 0x02, 0x41};
  in.recipients = {{77, 1, 0, "Ann.Example#77"}};
  in.sender_serial = 5;
  in.sender_denomination = 1;
  return in;
}

}  // namespace

TEST_F(PelkoDbTest, SentArchiveReportsWhetherTheDocumentIsStored) {
  open_db();
  struct Case {
    const char* name;
    bool block_document;  // a directory where the document goes: its write fails
    bool stored;
  } cases[] = {{"written", false, true}, {"blocked", true, false}};
  uint8_t n = 1;
  for (const Case& c : cases) {
    SentArchiveInput in = message(n++);
    const std::string folder = sent_archive_folder(in.file_guid);
    if (c.block_document) {
      ASSERT_EQ(make_dirs(path_join(folder, "message.cbdf")), RC_OK);
    }
    bool stored = !c.stored;
    sent_archive_record(in, &stored);
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_EQ(testsupport::read_file(path_join(folder, "body.txt")), "Body text") << c.name;
    if (c.stored) {
      EXPECT_EQ(testsupport::read_file(path_join(folder, "message.cbdf")),
                std::string(in.document.begin(), in.document.end()));
    }
  }
  // A second tell of a message: the archive stays as it was, save a document it still lacked.
  SentArchiveInput again = message(1);
  again.body = "Preview only";
  bool stored_again = false;
  EXPECT_EQ(sent_archive_record(again, &stored_again), 0);
  EXPECT_TRUE(stored_again);
  EXPECT_EQ(testsupport::read_file(path_join(sent_archive_folder(again.file_guid), "body.txt")), "Body text");
  SentArchiveInput blocked = message(2);
  const std::string blocked_doc = path_join(sent_archive_folder(blocked.file_guid), "message.cbdf");
  ASSERT_EQ(::rmdir(blocked_doc.c_str()), 0);
  bool now_stored = false;
  sent_archive_record(blocked, &now_stored);
  EXPECT_TRUE(now_stored);
  EXPECT_EQ(testsupport::read_file(blocked_doc), std::string(blocked.document.begin(), blocked.document.end()));

  // A message without its document has nothing stored to report.
  SentArchiveInput bare = message(n);
  bare.document.clear();
  bool stored = true;
  sent_archive_record(bare, &stored);
  EXPECT_FALSE(stored);
}
