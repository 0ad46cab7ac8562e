// The mailbox: result codes, folders and trash, a message never overwritten by another sender,
// the full-text index kept in step, and permanent deletion with its attachment files.
#include <sys/stat.h>

#include <functional>
#include <set>

#include "mail/pelko_attachments.h"
#include "mail/pelko_db_test_util.h"
#include "mail/pelko_emails.h"
#include "mail/pelko_tells.h"
#include "runtime/path_policy.h"

using pelkotest::guid;
using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

namespace {

// Builds an inbox message with a fee of 1e8 units, a To and a Cc party, and a sent time one second
// before `at`.
PelkoEmail received(uint8_t id, uint32_t sender, const std::string& subject, const std::string& body,
                    int64_t at = 1000) {
  PelkoEmail e;
  e.email_id = guid(id);
  e.subject = subject;
  e.body = body;
  e.received_timestamp = at;
  e.sent_timestamp = at - 1;
  e.sender_sn = sender;
  e.sender_denomination = 1;
  e.inbox_fee_units = 100000000;
  e.parties = {{77, 2, PELKO_PARTY_TO}, {78, 9, PELKO_PARTY_CC}};
  return e;
}

// Pairs a label with a deferred call, so each operation's code is checked in one loop and a
// failure names its case.
struct CodeCase {
  const char* name;
  std::function<ResultCode()> call;
  ResultCode expected;
};

}  // namespace

TEST_F(PelkoDbTest, MessageOperationsReturnTheirCodes) {
  PelkoEmail out;
  std::vector<PelkoEmail> list;
  int64_t n = 0;
  const PelkoGuid missing = guid(200);
  std::string subject = "new subject";
  // While the database is closed, calls return RC_INVALID_PARAM.
  EXPECT_EQ(email_get(guid(1), &out), RC_INVALID_PARAM) << "closed";
  EXPECT_EQ(email_insert(received(1, 5, "a", "b")), RC_INVALID_PARAM) << "closed";
  open_db();
  ASSERT_EQ(email_insert(received(1, 5, "hello", "first body")), RC_OK);
  // guid 1 is a received message and guid 2 a draft, and the draft_update cases rely on that
  // split.
  ASSERT_EQ(draft_save(received(2, 0, "draft", "text")), RC_OK);
  // The cases run in order against shared rows. The draft update changes guid 2's subject, which
  // is checked after the loop. Folders 6 and 7 are out of range. guid 1 was never trashed, so
  // permanent deletion is refused. guid 1 lives in folder 0, so a rowid lookup in folder 1 finds
  // nothing.
  const std::vector<CodeCase> cases = {
      {"get", [&] { return email_get(guid(1), &out); }, RC_OK},
      {"get missing", [&] { return email_get(missing, &out); }, RC_NOT_FOUND},
      {"mark read", [&] { return email_mark_read(guid(1), true); }, RC_OK},
      {"mark read missing", [&] { return email_mark_read(missing, true); }, RC_NOT_FOUND},
      {"star missing", [&] { return email_mark_star(missing, true); }, RC_NOT_FOUND},
      {"move to folder 6", [&] { return email_move(guid(1), 6); }, RC_INVALID_PARAM},
      {"move missing", [&] { return email_move(missing, 5); }, RC_NOT_FOUND},
      {"trash missing", [&] { return email_trash(missing); }, RC_NOT_FOUND},
      {"delete not in trash", [&] { return email_delete_permanent(guid(1)); }, RC_INVALID_PARAM},
      {"delete missing", [&] { return email_delete_permanent(missing); }, RC_NOT_FOUND},
      {"draft update", [&] { return draft_update(guid(2), PelkoDraftChange{subject, {}, {}, {}}); }, RC_OK},
      {"draft update of a received message",
       [&] { return draft_update(guid(1), PelkoDraftChange{subject, {}, {}, {}}); }, RC_NOT_FOUND},
      {"draft recipients of a received message",
       [&] { return draft_update(guid(1), PelkoDraftChange{{}, {}, std::vector<PelkoParty>{}, {}}); }, RC_NOT_FOUND},
      {"list folder 7", [&] { return email_list_sorted(7, 0, 0, 0, &list, &n); }, RC_INVALID_PARAM},
      {"search empty", [&] { return email_search("", 10, &list); }, RC_INVALID_PARAM},
      {"search malformed", [&] { return email_search("\"unclosed", 10, &list); }, RC_INVALID_PARAM},
      {"rowid in wrong folder", [&] { return email_rowid(guid(1), 1, &n); }, RC_NOT_FOUND},
      {"rowid", [&] { return email_rowid(guid(1), 0, &n); }, RC_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  ASSERT_EQ(email_get(guid(2), &out), RC_OK);
  // The change named only a subject, so the body keeps "text", and the saved draft reads as read.
  EXPECT_EQ(out.subject, "new subject");
  EXPECT_EQ(out.body, "text");
  EXPECT_TRUE(out.is_read);
}

TEST_F(PelkoDbTest, StoredMessageIsNeverOverwrittenByAnotherSenderOrKind) {
  open_db();
  PelkoStoreOutcome outcome;
  ASSERT_EQ(email_insert(received(1, 5, "original", "from five"), &outcome), RC_OK);
  EXPECT_EQ(outcome, PELKO_STORE_NEW);
  // The message is marked read before the refresh so the test can see that the reader's flag
  // survives it.
  ASSERT_EQ(email_mark_read(guid(1), true), RC_OK);

  // The same sender refreshes content; the reader's flags stay.
  ASSERT_EQ(email_insert(received(1, 5, "refreshed", "from five again"), &outcome), RC_OK);
  EXPECT_EQ(outcome, PELKO_STORE_UPDATED);
  PelkoEmail e;
  ASSERT_EQ(email_get(guid(1), &e), RC_OK);
  EXPECT_EQ(e.subject, "refreshed");
  EXPECT_TRUE(e.is_read);

  // Another sender, or a draft or sent row, is left alone and the conflict reported.
  EXPECT_EQ(email_insert(received(1, 6, "forged", "from six"), &outcome), RC_NO_CHANGE);
  EXPECT_EQ(outcome, PELKO_STORE_CONFLICT);
  ASSERT_EQ(draft_save(received(2, 0, "my draft", "draft body")), RC_OK);
  // A received message cannot replace a draft with the same id, nor a sent record (guid 3 below).
  EXPECT_EQ(email_insert(received(2, 0, "incoming", "replaces a draft?")), RC_NO_CHANGE);
  PelkoSentRecord sent;
  sent.email_id = guid(3);
  sent.subject = "sent one";
  sent.body = "sent body";
  sent.time = 500;
  sent.sender_sn = 9;
  ASSERT_EQ(sent_insert(sent), RC_OK);
  EXPECT_EQ(email_insert(received(3, 9, "incoming", "replaces sent?")), RC_NO_CHANGE);
  // The reverse also holds: a draft cannot overwrite a received message.
  EXPECT_EQ(draft_save(received(1, 5, "draft over received", "x")), RC_NO_CHANGE);

  const std::pair<uint8_t, const char*> expected[] = {{1, "from five again"}, {2, "draft body"}, {3, "sent body"}};
  for (const auto& [id, body] : expected) {
    ASSERT_EQ(email_get(guid(id), &e), RC_OK);
    EXPECT_EQ(e.body, body);
  }
  // The conflicting stores added no parties either.
  ASSERT_EQ(email_get(guid(2), &e), RC_OK);
  // The draft was saved with two parties, and the refused insert would have added more.
  EXPECT_EQ(e.parties.size(), 2u);
}

TEST_F(PelkoDbTest, FoldersTrashAndListing) {
  open_db();
  // The messages get received times 1001 to 1005, so "newest" orders them 5, 4, 3, 2, 1.
  for (uint8_t i = 1; i <= 5; i++) ASSERT_EQ(email_insert(received(i, 5, "m", "b", 1000 + i)), RC_OK);
  // Moving into the trash folder sets is_trashed, and moving back to the inbox clears it.
  ASSERT_EQ(email_move(guid(1), PELKO_FOLDER_TRASH), RC_OK);
  PelkoEmail e;
  ASSERT_EQ(email_get(guid(1), &e), RC_OK);
  EXPECT_TRUE(e.is_trashed);
  ASSERT_EQ(email_move(guid(1), PELKO_FOLDER_INBOX), RC_OK);
  ASSERT_EQ(email_get(guid(1), &e), RC_OK);
  EXPECT_FALSE(e.is_trashed);
  ASSERT_EQ(email_trash(guid(2)), RC_OK);
  ASSERT_EQ(email_mark_read(guid(3), true), RC_OK);

  std::vector<PelkoEmail> list;
  int64_t total = 0;
  // The inbox now holds 5, 4, 3, 1 (2 is trashed), so total is 4. A limit of 2 from offset 1 skips
  // guid 5 and returns 4 then 3.
  ASSERT_EQ(email_list_sorted(PELKO_FOLDER_INBOX, 2, 1, PELKO_SORT_NEWEST, &list, &total), RC_OK);
  EXPECT_EQ(total, 4);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].email_id, guid(4));
  EXPECT_EQ(list[1].email_id, guid(3));
  EXPECT_EQ(list[0].parties.size(), 2u);
  // Offset 10 lies past the four inbox rows, so the list is empty.
  ASSERT_EQ(email_list_sorted(PELKO_FOLDER_INBOX, 0, 10, 0, &list, &total), RC_OK);
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(email_list_sorted(PELKO_FOLDER_INBOX, 0, 1, 0, &list, &total), RC_OK);
  EXPECT_EQ(list.size(), 3u);  // limit 0: the rest of the folder
  ASSERT_EQ(email_list_sorted(PELKO_FOLDER_INBOX, 0, 0, PELKO_SORT_UNREAD_FIRST, &list, &total), RC_OK);
  // guid 3 is the only read message, so unread-first puts it last.
  EXPECT_EQ(list.back().email_id, guid(3));
  ASSERT_EQ(email_list_sorted(PELKO_FOLDER_TRASH, 0, 0, 0, &list, &total), RC_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].email_id, guid(2));

  PelkoTell waiting;
  waiting.file_guid = guid(50);
  waiting.sender_sn = 8;
  // A notification not yet downloaded counts toward the inbox: total 4 + 1 = 5, and unread 1, 4, 5
  // plus the notification = 4.
  ASSERT_EQ(tell_insert(waiting), RC_OK);
  PelkoFolderCounts counts;
  ASSERT_EQ(email_folder_counts(&counts), RC_OK);
  EXPECT_EQ(counts.total[PELKO_FOLDER_INBOX], 5);  // four messages and one notification not yet downloaded
  EXPECT_EQ(counts.unread[PELKO_FOLDER_INBOX], 4);
  EXPECT_EQ(counts.total[PELKO_FOLDER_TRASH], 1);
  // The trashed guid 2 was never read, so it counts as unread there.
  EXPECT_EQ(counts.unread[PELKO_FOLDER_TRASH], 1);
}

TEST_F(PelkoDbTest, SearchIndexAnswersAsATableScanAfterChanges) {
  open_db();
  const char* words[] = {"apple", "banana", "cherry"};
  // Body word i%3 and subject word (i+1)%3 put each fruit in 10 bodies and 10 subjects.
  for (uint8_t i = 0; i < 30; i++) {
    std::string body = std::string(words[i % 3]) + " note " + std::to_string(i);
    ASSERT_EQ(email_insert(received(i, 5, std::string("subject ") + words[(i + 1) % 3], body)), RC_OK);
  }
  // Updates through every path that rewrites subject or body, and deletions.
  for (uint8_t i = 0; i < 30; i += 4) ASSERT_EQ(email_insert(received(i, 5, "plain", "durian only")), RC_OK);
  ASSERT_EQ(draft_save(received(100, 0, "draft apple", "draft body")), RC_OK);
  ASSERT_EQ(draft_update(guid(100), PelkoDraftChange{{}, "edited banana", {}, {}}), RC_OK);
  // Ids 1, 6, 11, 16, 21 and 26 are trashed first because permanent deletion needs the trash. guid
  // 16 was also rewritten above.
  for (uint8_t i = 1; i < 30; i += 5) {
    ASSERT_EQ(email_trash(guid(i)), RC_OK);
    ASSERT_EQ(email_delete_permanent(guid(i)), RC_OK);
  }
  pelko_db_close();
  {
    RawDb raw(db_path());
    // SQLite's full-text integrity-check fails when the index disagrees with the table, and `exec`
    // turns that into a test failure.
    raw.exec("INSERT INTO pelko_emails_fts(pelko_emails_fts) VALUES('integrity-check')");
  }
  open_db();
  RawDb raw(db_path());
  // Each word's index results are compared with a LIKE scan, which ignores ASCII case. "plain"
  // matches only the rewritten rows.
  for (const char* word : {"apple", "banana", "cherry", "durian", "note", "plain"}) {
    std::vector<PelkoEmail> found;
    ASSERT_EQ(email_search(word, 1000, &found), RC_OK);
    std::set<std::string> by_index;
    for (const auto& e : found) by_index.insert(std::string(e.email_id.begin(), e.email_id.end()));
    std::string pattern = std::string("'%") + word + "%'";
    // `hex()` yields upper-case digits ordered by `ORDER BY 1`. The index ids are hex-encoded the
    // same way into a `std::set`, so equal results give equal strings.
    std::string scan = raw.rows("SELECT hex(email_id) FROM pelko_emails WHERE subject LIKE " + pattern +
                                " OR body LIKE " + pattern + " ORDER BY 1");
    std::string indexed;
    std::set<std::string> hexes;
    for (const auto& id : by_index) {
      static const char* kHex = "0123456789ABCDEF";
      std::string h;
      for (unsigned char c : id) {
        h += kHex[c >> 4];
        h += kHex[c & 15];
      }
      hexes.insert(h);
    }
    for (const auto& h : hexes) indexed += h + "\n";
    EXPECT_EQ(indexed, scan) << word;
    // Every word must match something, so an empty index cannot pass by agreeing with an empty
    // scan.
    EXPECT_FALSE(scan.empty()) << word;
  }
}

TEST_F(PelkoDbTest, PermanentDeletionRemovesOnlyFilesOfTheMailFolders) {
  open_db();
  ASSERT_EQ(email_insert(received(1, 5, "with files", "b")), RC_OK);
  // The folder name is guid(1) in hex, its bytes 1 through 16.
  std::string folder = dir_.sub("Pelko_Attachments/0102030405060708090A0B0C0D0E0F10");
  ASSERT_EQ(::mkdir(dir_.sub("Pelko_Attachments").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string inside = folder + "/0A.txt";
  ASSERT_TRUE(testsupport::write_file(inside, "attachment"));
  // The second file lives in an unrelated temporary directory, the third in the data root but
  // outside any mail folder.
  testsupport::TempDir elsewhere;
  std::string outside = elsewhere.sub("planted.txt");
  ASSERT_TRUE(testsupport::write_file(outside, "not mail's to delete"));
  std::string in_root = dir_.sub("rest_core.conf");
  ASSERT_TRUE(testsupport::write_file(in_root, "settings"));

  PelkoAttachment a;
  a.email_id = guid(1);
  a.storage_mode = PELKO_STORAGE_FILE;
  a.file_type = 10;
  a.name = "notes";
  a.extension = "txt";
  a.file_path = inside;
  int64_t inside_id = 0;
  ASSERT_EQ(attachment_insert(a, &inside_id), RC_OK);
  a.file_type = 11;
  a.file_path = outside;
  ASSERT_EQ(attachment_insert(a), RC_OK);
  a.file_type = 12;
  a.file_path = in_root;  // inside the data root but not a mail folder
  ASSERT_EQ(attachment_insert(a), RC_OK);
  // A legacy row holding a path that climbs out of the attachments folder.
  {
    RawDb raw(db_path());
    // A legacy absolute path (kind 0) whose ".." resolves to x.txt directly in the data root.
    raw.exec("INSERT INTO pelko_attachments (email_id, file_type, storage_mode, file_path, path_kind) VALUES (x'" +
             std::string("0102030405060708090A0B0C0D0E0F10") + "', 13, 1, '" + dir_.sub("Pelko_Attachments/../x.txt") +
             "', 0)");
  }
  ASSERT_TRUE(testsupport::write_file(dir_.sub("x.txt"), "climbed"));

  std::vector<PelkoAttachment> listed;
  ASSERT_EQ(attachment_list(guid(1), &listed), RC_OK);
  ASSERT_EQ(listed.size(), 4u);
  // The attachment under the data root is stored as kind 1, while the file outside it gets kind 2.
  EXPECT_EQ(listed[0].path_kind, 1);  // stored relative to the data root
  EXPECT_EQ(listed[1].path_kind, 2);

  ASSERT_EQ(email_trash(guid(1)), RC_OK);
  ASSERT_EQ(email_delete_permanent(guid(1)), RC_OK);
  // Only the file in the message's attachment folder is removed, along with the emptied folder.
  // The outside file, the root file and the one reached through ".." all remain.
  EXPECT_FALSE(testsupport::file_exists(inside));
  EXPECT_FALSE(testsupport::file_exists(folder));
  EXPECT_TRUE(testsupport::file_exists(outside));
  EXPECT_TRUE(testsupport::file_exists(in_root));
  EXPECT_TRUE(testsupport::file_exists(dir_.sub("x.txt")));
  EXPECT_NE(log_text().find("external attachment cleanup rejected path " + outside), std::string::npos);
  PelkoAttachment gone;
  EXPECT_EQ(attachment_get(inside_id, &gone), RC_NOT_FOUND);
  PelkoEmail e;
  EXPECT_EQ(email_get(guid(1), &e), RC_NOT_FOUND);
  RawDb raw(db_path());
  // Deleting the message also removes its party rows.
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pelko_email_contacts"), 0);
}

TEST_F(PelkoDbTest, AttachmentPlaceholderNeverReplacesAStoredFile) {
  open_db();
  ASSERT_EQ(email_insert(received(1, 5, "s", "b")), RC_OK);
  PelkoAttachment a;
  a.email_id = guid(1);
  a.file_type = 10;
  a.storage_mode = PELKO_STORAGE_INLINE;
  a.data = "inline bytes";
  int64_t id = 0;
  ASSERT_EQ(attachment_insert(a, &id), RC_OK);
  PelkoAttachment pending = a;
  pending.storage_mode = PELKO_STORAGE_PENDING;
  pending.data.clear();
  int64_t kept = 0;
  // A pending placeholder for an attachment already stored returns the existing id instead of
  // adding a row.
  ASSERT_EQ(attachment_insert(pending, &kept), RC_OK);
  EXPECT_EQ(kept, id);
  PelkoAttachment got;
  ASSERT_EQ(attachment_get(id, &got), RC_OK);
  EXPECT_EQ(got.storage_mode, PELKO_STORAGE_INLINE);
  EXPECT_EQ(got.data, "inline bytes");
  // 12 is the length of "inline bytes".
  EXPECT_EQ(got.size_bytes, 12u);
  EXPECT_EQ(attachment_update_storage(id + 100, 1, "", 0), RC_NOT_FOUND);
  PelkoEmail e;
  ASSERT_EQ(email_get(guid(1), &e), RC_OK);
  // A count of 1 confirms the placeholder did not add a second row.
  EXPECT_EQ(e.attachment_count, 1);
}

TEST_F(PelkoDbTest, PendingDownloadClaimsAndBackOff) {
  open_db();
  ASSERT_EQ(pending_download_register(7, guid(1), 10), RC_OK);
  const int64_t t0 = 10000;
  struct Step {
    const char* name;
    std::function<ResultCode()> call;
    ResultCode expected;
  };
  // The first release sets the next attempt 30 s later, so t0+29 is busy and t0+30 claims. The
  // second release doubles the wait to 60 s, giving t0+90, so a scheduled claim at t0+89 is busy
  // while a user claim ignores the wait. An unknown id reports RC_BUSY, not RC_NOT_FOUND.
  const Step steps[] = {
      {"scheduled claim", [&] { return pending_download_claim(7, true, t0); }, RC_OK},
      {"second claim while in flight", [&] { return pending_download_claim(7, false, t0); }, RC_BUSY},
      {"release", [&] { return pending_download_release(7, t0, "timeout"); }, RC_OK},
      {"release when not in flight", [&] { return pending_download_release(7, t0, "x"); }, RC_NOT_FOUND},
      {"scheduled claim before next attempt", [&] { return pending_download_claim(7, true, t0 + 29); }, RC_BUSY},
      {"scheduled claim at next attempt", [&] { return pending_download_claim(7, true, t0 + 30); }, RC_OK},
      {"release after second", [&] { return pending_download_release(7, t0 + 30, "again"); }, RC_OK},
      {"scheduled claim before doubled back-off", [&] { return pending_download_claim(7, true, t0 + 89); }, RC_BUSY},
      {"user claim ignores back-off", [&] { return pending_download_claim(7, false, t0 + 89); }, RC_OK},
      {"unknown id", [&] { return pending_download_claim(8, false, t0); }, RC_BUSY},
      {"remove", [&] { return pending_download_remove(7); }, RC_OK},
      {"remove again", [&] { return pending_download_remove(7); }, RC_NOT_FOUND},
  };
  for (const auto& s : steps) EXPECT_EQ(s.call(), s.expected) << s.name;

  // Scheduled claims stop after eight.
  ASSERT_EQ(pending_download_register(9, guid(2), 11), RC_OK);
  int claimed = 0;
  for (int i = 0; i < 12; i++) {
    // Claims 4000 s apart stay clear of the short waits seen above, so the count is limited by the
    // cap on scheduled claims.
    int64_t now = t0 + i * 4000;
    if (pending_download_claim(9, true, now) == RC_OK) {
      claimed++;
      ASSERT_EQ(pending_download_release(9, now, "fail"), RC_OK);
    }
  }
  EXPECT_EQ(claimed, kPelkoPendingMaxScheduled);
}

TEST_F(PelkoDbTest, StoredAttachmentPathsResolveUnderTheCurrentDataRoot) {
  open_db();
  ASSERT_EQ(::mkdir(dir_.sub("Pelko_Attachments").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.sub("Pelko_Attachments/m1").c_str(), 0700), 0);
  ASSERT_TRUE(testsupport::write_file(dir_.sub("Pelko_Attachments/m1/0A.txt"), "x"));
  {
    RawDb raw(db_path());
    // A legacy absolute path from a data root that has since moved, one with nothing to relocate,
    // and a relative one that climbs out of the data root.
    const std::string id = "x'0102030405060708090A0B0C0D0E0F10'";
    // The first row keeps a Pelko_Attachments segment that can be rebased onto the current root.
    // The second has no such segment. The third is relative (kind 1) and climbs out of the data
    // root.
    raw.exec("INSERT INTO pelko_attachments (email_id, file_type, storage_mode, file_path, path_kind) VALUES "
             "(" + id + ", 10, 1, '/gone/old root/Pelko_Attachments/m1/0A.txt', 0), "
             "(" + id + ", 11, 1, '/gone/elsewhere/0C.txt', 0), "
             "(" + id + ", 12, 1, '../outside.txt', 1)");
  }
  std::string expected;
  // The expected value is resolved against the current data root, the same way the listing must
  // resolve it.
  ASSERT_EQ(path_resolve("Pelko_Attachments/m1/0A.txt", PATH_DATA_RELATIVE, &expected), RC_OK);
  std::vector<PelkoAttachment> listed;
  ASSERT_EQ(attachment_list(guid(1), &listed), RC_OK);
  ASSERT_EQ(listed.size(), 3u);
  // The old root is replaced from Pelko_Attachments onward, yielding the file under the current
  // root.
  EXPECT_EQ(listed[0].file_path, expected);
  // With nothing to relocate, the stored absolute path is returned as is.
  EXPECT_EQ(listed[1].file_path, "/gone/elsewhere/0C.txt");
  // The climbing relative path is blanked, and its rejection is logged with the row id.
  EXPECT_EQ(listed[2].file_path, "");
  EXPECT_NE(log_text().find("attachment_list rejected persisted path for id " +
                            std::to_string(listed[2].attachment_id)),
            std::string::npos);
}
