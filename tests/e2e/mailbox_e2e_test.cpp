// The mailbox routes through the binary on a mailbox planted before start (mailbox_plant.h):
// listing with its edge cases, reading, search against a scan of the rows, folder counts through
// moves, trash, dismissals and deletion, contacts, drafts, attachments served as downloads only
// from their folders, notifications, outgoing tells, payments and the sent-payments report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/cluster_fixture.h"
#include "e2e/mailbox_plant.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"

using namespace mailbox_test;
using wallet_test::enc;
using wallet_test::member;

namespace {

// gtest builds a new fixture object for each test, so each test starts its own cluster and plants
// its own mailbox before the service opens it. `planted` receives what the plant records, such as
// attachment ids, file paths and the failed tell's id, so tests can address those rows.
class MailboxE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::ClusterOptions o;
    // The plant writes into the service's data root and into an `outside` directory under the
    // cluster directory. That directory lies outside the attachment folders, and later tests use
    // it as a file that must never be served or deleted.
    o.before_services = [&] { return plant(cl.data_root(), cl.dir() + "/outside", &planted); };
    // If the start fails, the simulator's output is printed with the assertion.
    ASSERT_TRUE(cl.start(o)) << cl.sim_output();
  }
  void TearDown() override { cl.stop(); }

  // Both helpers go to the cluster's one service, and a post without a form sends an empty body.
  testsupport::HttpReply get(const std::string& target) { return cl.service().get(target); }
  testsupport::HttpReply post(const std::string& target, const std::string& form = "") {
    return cl.service().post(target, form);
  }
  // The email ids of a list or search reply, in order.
  std::vector<std::string> ids(const std::string& body, const char* array = "emails") {
    // Search replies keep their messages in `results` rather than `emails`, which is why the array
    // name is a parameter.
    std::vector<std::string> out;
    for (const std::string& e : items(body, array)) out.push_back(member(e, "email_id"));
    return out;
  }
  // Only the `folders` object is returned, and count_of below reads it by folder name.
  std::string folder_counts() { return object_of(get("/api/pelko/db/folders/counts").body, "folders"); }

  e2e::Cluster cl;
  Planted planted;
};

// "total/unread" of a folder in a folder-counts reply.
std::string count_of(const std::string& folders, const char* name) {
  // For example, an inbox object with total 216 and unread 145 gives "216/145".
  const std::string f = object_of(folders, name);
  return member(f, "total") + "/" + member(f, "unread");
}

// The lower-case words of a text, split at anything that is not a letter or digit (ASCII).
std::vector<std::string> words(const std::string& text) {
  // The vector starts with one empty word so that out.back() always exists. A separator opens a
  // new word only when the current one is non-empty, so runs of separators make no empty words,
  // and a trailing empty word is dropped. "Plan, B!" gives plan and b, and an empty text gives no
  // words. Bytes of 128 and above, such as UTF-8 letters, count as separators in the default C
  // locale.
  std::vector<std::string> out(1);
  for (char c : text) {
    if (isalnum(static_cast<unsigned char>(c))) {
      out.back() += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    } else if (!out.back().empty()) {
      out.emplace_back();
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

// The edge cases of the mail routes, one row each: the request and what its reply must hold.
TEST_F(MailboxE2e, EdgeCasesOfTheMailRoutes) {
  using Pick = std::function<std::string(const std::string&)>;
  // `top` reads a member of the whole reply. `first` reads a member of an array's first item, or
  // "(none)" when the array is empty. `of_contact` reads a member of the contact whose
  // serial_number matches, or "(none)".
  auto top = [](const char* name) -> Pick { return [=](const std::string& b) { return member(b, name); }; };
  auto first = [](const char* array, const char* name) -> Pick {
    return [=](const std::string& b) {
      const std::vector<std::string> all = items(b, array);
      return all.empty() ? std::string("(none)") : member(all.front(), name);
    };
  };
  auto of_contact = [](uint32_t sn, const char* name) -> Pick {
    return [=](const std::string& b) {
      for (const std::string& c : items(b, "contacts"))
        if (member(c, "serial_number") == std::to_string(sn)) return member(c, name);
      return std::string("(none)");
    };
  };
  // This asks for the metadata of the planted run.PS1 attachment rather than its content, and two
  // rows share it.
  const std::string info = "attachments/get?info=1&email_id=" + hex(kQuarterly) +
                           "&attachment_id=" + std::to_string(planted.attachment[3]);
  // Each row names the case, the route under /api/pelko/db/, how to pick the value out of the
  // reply, and what that value must be.
  const struct {
    const char* what;
    std::string target;
    Pick pick;
    std::string expected;
  } edges[] = {
      {"a limit of 0 reads as 1", "messages/list?limit=0", top("count"), "1"},
      {"a limit that is no number reads as 1", "messages/list?limit=abc", top("limit"), "1"},
      {"a limit of 1000 reads as 200", "messages/list?limit=1000", top("count"), "200"},
      {"sort oldest sorts newest first", "messages/list?sort=oldest", first("emails", "email_id"), hex(bulk(209))},
      {"an offset past the total is empty", "messages/list?offset=500", top("count"), "0"},
      {"... and still counts the folder", "messages/list?offset=500", top("total_in_folder"), std::to_string(kBulk + 1)},
      {"a draft without subject", "drafts/list", first("drafts", "subject"), "(No Subject)"},
      {"twenty drafts at a limit of 7 are three pages", "drafts/list?limit=7",
       [](const std::string& b) { return member(object_of(b, "pagination"), "total_pages"); }, "3"},
      {"days since never written to", "contacts/list-popular", of_contact(kAda, "days_since_last_contact"), "-1"},
      {"days since a send in the future", "contacts/list-popular", of_contact(kCy, "days_since_last_contact"), "-1"},
      {"days since a send three days ago", "contacts/list-popular", of_contact(kBo, "days_since_last_contact"), "3"},
      {"an inbox fee of INT64_MAX units", "messages/get?email_id=" + hex(kQuarterly), top("inbox_fee"), "2147483647"},
      // 200 bytes would end inside a two-byte character: it is left out whole.
      {"a preview of two-byte characters", "messages/list?sort=fee&limit=1", first("emails", "body_preview"),
       quarterly_body().substr(0, 199)},
      {"information on a .PS1 is dangerous", info, top("dangerous"), "true"},
      {"... with the warning", info, top("warning"), "This file type is potentially dangerous. Exercise caution."},
  };
  // Worked rows from the table: a limit of 1000 is cut to 200 and a limit of 0 raised to 1. Twenty
  // drafts at seven a page make 7 + 7 + 6, so three pages. A 200-byte preview would split a
  // two-byte character, so 199 bytes are kept. Every row must answer 200 first, and the assertion
  // stops the loop at the first route that does not.
  for (const auto& e : edges) {
    auto r = get("/api/pelko/db/" + e.target);
    ASSERT_EQ(r.status, 200) << e.what << ": " << r.body;
    EXPECT_EQ(e.pick(r.body), e.expected) << e.what;
  }
}

TEST_F(MailboxE2e, ListsEachFolderInEachOrderAndReadsAMessage) {
  // The default listing is the inbox, newest first, 50 to a page, so the first id is bulk(209).
  // The folder total is the kBulk bulk messages plus one more.
  auto r = get("/api/pelko/db/messages/list");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "success"), "true");
  // Only the request_id's length of 16 is fixed, so only the length is checked.
  EXPECT_EQ(member(r.body, "request_id").size(), 16u);
  EXPECT_EQ(member(r.body, "count"), "50");
  EXPECT_EQ(member(r.body, "total_in_folder"), std::to_string(kBulk + 1));
  EXPECT_EQ(member(r.body, "unread_count"), "140");
  EXPECT_EQ(ids(r.body).front(), hex(bulk(209)));

  // Each row gives the query, the expected count, the echoed limit and the first id. As the tests
  // use them, folder numbers are 0 inbox, 1 sent, 2 drafts, 3 trash, 4 starred and 5 archive. With
  // kBulk + 1 = 211 inbox rows, offset 210 leaves just one: the oldest, bulk(0).
  const struct {
    const char* query;
    const char* count;
    const char* limit;
    std::string first;  // "" when the list is empty
  } cases[] = {
      {"sort=unread", "50", "50", hex(bulk(208))},
      {"sort=fee", "50", "50", hex(kQuarterly)},
      {"sort=starred", "50", "50", hex(kQuarterly)},
      {"offset=210&limit=5", "1", "5", hex(bulk(0))},
      {"folder=5", "1", "50", hex(kArchived)},
      {"folder=3", "1", "50", hex(kTrashed)},
      {"folder=1", "2", "50", hex(kSentInvoice)},
      {"folder=2&limit=3", "3", "3", hex(draft(19))},
  };
  for (const auto& c : cases) {
    // `r` is reused, so a failure message shows the latest reply.
    r = get(std::string("/api/pelko/db/messages/list?") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(member(r.body, "count"), c.count) << c.query;
    EXPECT_EQ(member(r.body, "limit"), c.limit) << c.query;
    const std::vector<std::string> got = ids(r.body);
    EXPECT_EQ(got.empty() ? "" : got.front(), c.first) << c.query;
  }

  // The message with everything, as a list shows it.
  r = get("/api/pelko/db/messages/list?sort=fee&limit=1");
  // Sorting by fee with limit 1 picks kQuarterly, the message with every field filled. at(0)
  // throws, and so fails the test, when the list is empty.
  const std::string q = items(r.body, "emails").at(0);
  EXPECT_EQ(member(q, "subject"), "Quarterly report");
  EXPECT_EQ(member(q, "sender_sn"), std::to_string(kAda));
  // Code and denomination are reported separately: code 0 shows as 1, and code 1 as 10.
  EXPECT_EQ(member(q, "sender_denomination_code"), "0");
  EXPECT_EQ(member(q, "sender_denomination"), "1");
  EXPECT_EQ(member(q, "sender_address"), "51.254@bit");
  EXPECT_EQ(member(q, "recipient_count"), "4");
  EXPECT_EQ(member(q, "recipient_sn"), "200");
  EXPECT_EQ(member(q, "recipient_denomination_code"), "1");
  EXPECT_EQ(member(q, "recipient_denomination"), "10");
  EXPECT_EQ(member(q, "recipient_address"), "200@byte");
  EXPECT_EQ(items(q, "to"), (std::vector<std::string>{"\"200@byte\"", "\"1.0.0@giga\""}));
  EXPECT_EQ(items(q, "cc"), (std::vector<std::string>{"\"77@kilo\""}));
  EXPECT_EQ(member(q, "is_read"), "true");
  EXPECT_EQ(member(q, "is_starred"), "true");
  EXPECT_EQ(member(q, "attachment_count"), "5");

  // The single-message route returns the full body and its length, 301, but not the list-only
  // members: the preview and the attachment count.
  r = get("/api/pelko/db/messages/get?email_id=" + hex(kQuarterly));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "email_id"), hex(kQuarterly));
  EXPECT_EQ(member(r.body, "body"), quarterly_body());
  EXPECT_EQ(member(r.body, "body_length"), "301");
  EXPECT_EQ(r.body.find("body_preview"), std::string::npos);
  EXPECT_EQ(r.body.find("attachment_count"), std::string::npos);

  // The six folders are listed so that index 4 is starred, matching folder number 4.
  r = get("/api/pelko/db/folders/list");
  EXPECT_EQ(items(r.body, "folders").size(), 6u);
  EXPECT_EQ(member(items(r.body, "folders").at(4), "name"), "starred");
}

TEST_F(MailboxE2e, MarksMovesAndTrashesOneMessage) {
  const std::string id0 = hex(bulk(0));
  // set-read takes is_read=no as false and set-star takes starred=1 as true. The get that follows
  // shows that both were stored, not only echoed.
  auto r = post("/api/pelko/db/messages/set-read", "is_read=no&email_id=" + id0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Read status updated");
  EXPECT_EQ(member(r.body, "is_read"), "false");
  r = post("/api/pelko/db/messages/set-star", "starred=1&email_id=" + id0);
  EXPECT_EQ(member(r.body, "message"), "Star updated");
  EXPECT_EQ(member(r.body, "is_starred"), "true");
  r = get("/api/pelko/db/messages/get?email_id=" + id0);
  EXPECT_EQ(member(r.body, "is_read"), "false");
  EXPECT_EQ(member(r.body, "is_starred"), "true");

  // After the move, folder 4 lists this message alone. Trashing it then sets folder 3 and drops
  // the inbox total from kBulk + 1 to kBulk.
  r = post("/api/pelko/db/messages/move", "folder=4&email_id=" + id0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Email moved");
  EXPECT_EQ(member(r.body, "folder"), "4");
  EXPECT_EQ(ids(get("/api/pelko/db/messages/list?folder=4").body), std::vector<std::string>{id0});
  r = post("/api/pelko/db/messages/trash", "email_id=" + id0);
  EXPECT_EQ(member(r.body, "message"), "Email moved to trash");
  r = get("/api/pelko/db/messages/get?email_id=" + id0);
  EXPECT_EQ(member(r.body, "folder"), "3");
  EXPECT_EQ(member(get("/api/pelko/db/messages/list").body, "total_in_folder"), std::to_string(kBulk));
  // Moving out of the trash clears the trashed flag: the inbox lists it again.
  post("/api/pelko/db/messages/move", "folder=0&email_id=" + id0);
  // The inbox is back to kBulk + 1, while the trash again holds only the planted kTrashed.
  EXPECT_EQ(member(get("/api/pelko/db/messages/list").body, "total_in_folder"), std::to_string(kBulk + 1));
  EXPECT_EQ(member(get("/api/pelko/db/messages/list?folder=3").body, "total_in_folder"), "1");
}

TEST_F(MailboxE2e, SearchAnswersAsAScanOfTheRowsBeforeAndAfterChanges) {
  // What a search must find, from the rows as the test knows them: subject and body words.
  struct Row {
    std::string id, subject, body;
  };
  // Each row mirrors a planted message with the subject and body the plant wrote, across the
  // inbox, drafts, archive, trash and sent. The search must therefore cover all of them, trashed
  // ones included. The last draft has an empty subject.
  std::vector<Row> rows;
  for (int i = 0; i < kBulk; ++i) rows.push_back({hex(bulk(i)), "bulk " + std::to_string(i), bulk_body(i)});
  for (int i = 0; i < kDrafts; ++i)
    rows.push_back({hex(draft(i)), i == kDrafts - 1 ? "" : "draft " + std::to_string(i), "draft body " + std::to_string(i)});
  rows.push_back({hex(kQuarterly), "Quarterly report", quarterly_body()});
  rows.push_back({hex(kArchived), "Archived note", "kept for later"});
  rows.push_back({hex(kTrashed), "Old invoice", "trash me"});
  rows.push_back({hex(kSentInvoice), "Invoice sent", "see attached"});
  rows.push_back({hex(kSentLegacy), "Legacy fees", "see attached"});
  // The expected answer is every row with a word equal to the query word, or starting with it when
  // `prefix` is set (rfind at 0 is a starts-with test). `subject_only` ignores body words.
  auto scan = [&](const std::string& word, bool prefix, bool subject_only) {
    std::set<std::string> found;
    for (const Row& r : rows) {
      std::vector<std::string> w = words(r.subject);
      if (!subject_only) {
        const std::vector<std::string> b = words(r.body);
        w.insert(w.end(), b.begin(), b.end());
      }
      for (const std::string& x : w)
        if (prefix ? x.rfind(word, 0) == 0 : x == word) found.insert(r.id);
    }
    return found;
  };
  // The reply must echo the query and give a count equal to its number of results. Ids are
  // compared as sets, so the order of results does not matter.
  auto search = [&](const std::string& query) {
    auto r = get("/api/pelko/db/messages/search?limit=200&query=" + enc(query));
    EXPECT_EQ(r.status, 200) << query << r.body;
    EXPECT_EQ(member(r.body, "query"), query);
    const std::vector<std::string> got = ids(r.body, "results");
    EXPECT_EQ(member(r.body, "count"), std::to_string(got.size()));
    return std::set<std::string>(got.begin(), got.end());
  };
  // check runs both on the planted state and after the changes below, so the search must follow
  // trashing, deletion and draft edits.
  auto check = [&](const char* when) {
    EXPECT_EQ(search("banana"), scan("banana", false, false)) << when;
    EXPECT_EQ(search("ban*"), scan("ban", true, false)) << when;
    EXPECT_EQ(search("subject:invoice"), scan("invoice", false, true)) << when;
    EXPECT_EQ(search("quarterly"), scan("quarterly", false, false)) << when;
    EXPECT_EQ(search("draft"), scan("draft", false, false)) << when;
    // A phrase: only the message whose words follow each other.
    EXPECT_EQ(search("\"12 fig\""), std::set<std::string>{hex(bulk(12))}) << when;
  };
  check("as planted");

  // A search result is a message object without the star and fee, with a preview.
  auto r = get("/api/pelko/db/messages/search?query=quarterly");
  const std::string q = items(r.body, "results").at(0);
  EXPECT_EQ(member(q, "subject"), "Quarterly report");
  EXPECT_EQ(member(q, "attachment_count"), "5");
  EXPECT_EQ(q.find("is_starred"), std::string::npos);
  EXPECT_EQ(q.find("inbox_fee"), std::string::npos);

  // Trash and delete some bananas, and give a draft new words through the route.
  for (int i = 1; i < 30; i += 7) {
    // i runs 1, 8, 15, 22, 29, so five bulk messages are each trashed and then deleted. Each is
    // also erased from `rows`, so the scan stops expecting it.
    ASSERT_EQ(post("/api/pelko/db/messages/trash", "email_id=" + hex(bulk(i))).status, 200);
    ASSERT_EQ(post("/api/pelko/db/messages/delete", "email_id=" + hex(bulk(i))).status, 200);
    rows.erase(std::find_if(rows.begin(), rows.end(), [&](const Row& x) { return x.id == hex(bulk(i)); }));
  }
  // draft(0) had subject "draft 0" and body "draft body 0". After this update a search for "draft"
  // must no longer return it, while "quarterly", "banana" and "ban*" must.
  r = post("/api/pelko/db/drafts/update",
           "email_id=" + hex(draft(0)) + "&subject=" + enc("quarterly plan") + "&body=" + enc("banana split"));
  ASSERT_EQ(r.status, 200) << r.body;
  for (Row& x : rows)
    if (x.id == hex(draft(0))) x = {x.id, "quarterly plan", "banana split"};
  check("after trash, delete and a draft update");
}

TEST_F(MailboxE2e, FolderCountsFollowMovesTrashDismissalsAndDeletion) {
  // Inbox: 211 messages and 5 notifications still to download (the trashed and the downloaded
  // ones not). Trash: the trashed message and the trashed notification.
  std::string f = folder_counts();
  // 216 is 211 messages plus 5 notifications, and the 145 unread is five more than the list's
  // unread_count of 140. The archive and trash start with the planted kArchived and kTrashed.
  EXPECT_EQ(count_of(f, "inbox"), "216/145");
  EXPECT_EQ(count_of(f, "sent"), "2/0");
  EXPECT_EQ(count_of(f, "drafts"), "20/0");
  EXPECT_EQ(count_of(f, "trash"), "2/1");
  EXPECT_EQ(count_of(f, "starred"), "0/0");
  EXPECT_EQ(count_of(f, "archive"), "1/1");

  // Moving unread bulk(0) and read bulk(2), trashing unread bulk(1) and dismissing one
  // notification take four from the inbox total and three from its unread, giving 212/142. Starred
  // gains a read message (1/0) and archive an unread one (2/2).
  post("/api/pelko/db/messages/move", "folder=5&email_id=" + hex(bulk(0)));     // unread
  post("/api/pelko/db/messages/move", "folder=4&email_id=" + hex(bulk(2)));     // read
  post("/api/pelko/db/messages/trash", "email_id=" + hex(bulk(1)));             // unread
  post("/api/pelko/db/notifications/dismiss", "file_guid=" + hex(kTellWaiting));
  f = folder_counts();
  EXPECT_EQ(count_of(f, "inbox"), "212/142");
  EXPECT_EQ(count_of(f, "archive"), "2/2");
  EXPECT_EQ(count_of(f, "starred"), "1/0");
  EXPECT_EQ(count_of(f, "trash"), "4/2");

  // Deleting the trashed message removes its file, and only its file.
  ASSERT_TRUE(exists(planted.trashed_file));
  // kTrashed's file, kQuarterly's page file and the file under `outside` all exist before the
  // delete, so the checks after it show that only the first vanished.
  auto r = post("/api/pelko/db/messages/delete", "email_id=" + hex(kTrashed));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Email permanently deleted");
  EXPECT_FALSE(exists(planted.trashed_file));
  EXPECT_TRUE(exists(planted.page_file));
  EXPECT_TRUE(exists(cl.dir() + "/outside/outside.txt"));
  // Once deleted, the message answers 404 and has no attachment rows left, and the trash loses one
  // total and one unread.
  EXPECT_EQ(get("/api/pelko/db/messages/get?email_id=" + hex(kTrashed)).status, 404);
  EXPECT_EQ(member(get("/api/pelko/db/attachments/list?email_id=" + hex(kTrashed)).body, "count"), "0");
  EXPECT_EQ(count_of(folder_counts(), "trash"), "3/1");
}

TEST_F(MailboxE2e, ContactsAndDrafts) {
  auto r = get("/api/pelko/db/contacts/list");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> contacts = items(r.body, "contacts");
  ASSERT_EQ(contacts.size(), 3u);
  EXPECT_EQ(member(contacts[0], "last_name"), "Berg");  // by last name
  EXPECT_EQ(member(contacts[0], "auto_address"), "200@byte");
  EXPECT_EQ(member(contacts[0], "is_favorite"), "true");

  // Popular: the favourite first, then by messages sent.
  r = get("/api/pelko/db/contacts/list-popular");
  ASSERT_EQ(r.status, 200) << r.body;
  // The popular list defaults to 10 entries, and a limit of 500 is cut to 100.
  EXPECT_EQ(member(r.body, "limit"), "10");
  contacts = items(r.body, "contacts");
  ASSERT_EQ(contacts.size(), 3u);
  EXPECT_EQ(member(contacts[0], "serial_number"), std::to_string(kBo));
  EXPECT_EQ(member(contacts[0], "days_since_last_contact"), "3");
  EXPECT_EQ(member(contacts[0], "popularity"), "1");
  EXPECT_EQ(member(contacts[0], "user_id"), "200@byte");
  EXPECT_EQ(member(contacts[1], "serial_number"), std::to_string(kCy));
  EXPECT_EQ(member(contacts[2], "serial_number"), std::to_string(kAda));
  EXPECT_EQ(member(get("/api/pelko/db/contacts/list-popular?limit=500").body, "limit"), "100");

  // A new contact's address is that of serial and code alone; a code without a class has none.
  // Names are kept to 63 bytes, cut between characters.
  std::string long_name;
  // Each ö is two bytes, so 40 of them make 80 bytes. A 63-byte cut would split the 32nd character
  // at bytes 62 and 63, so 62 bytes (31 characters) are kept, as the check against substr(0, 62)
  // expects.
  for (int i = 0; i < 40; ++i) long_name += "\xC3\xB6";  // 80 bytes of ö
  // A negative trust_level is accepted and stored as given.
  r = post("/api/pelko/db/contacts/create", "serial_number=777&denomination=2&first_name=" + enc(long_name) +
                                                 "&last_name=Zed&trust_level=-1&user_notes=hi");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Contact added");
  EXPECT_EQ(member(r.body, "auto_address"), "3.9@kilo");
  // A negative code is stored as given but has no class name, and so no address.
  r = post("/api/pelko/db/contacts/create", "serial_number=778&denomination=-3&first_name=Neg");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "auto_address"), "");
  // Editing a favourite keeps it a favourite.
  r = post("/api/pelko/db/contacts/create", "serial_number=200&denomination=1&first_name=Bob&last_name=Berg");
  ASSERT_EQ(r.status, 200) << r.body;
  // Creating serial 200 again edits the existing contact rather than adding one. Besides the three
  // planted, the list gains only 777 and 778.
  r = get("/api/pelko/db/contacts/list");
  for (const std::string& c : items(r.body, "contacts")) {
    const std::string sn = member(c, "serial_number");
    if (sn == "777") {
      EXPECT_EQ(member(c, "first_name"), long_name.substr(0, 62));
      EXPECT_EQ(member(c, "class_name"), "kilo");
      EXPECT_EQ(member(c, "trust_level"), "-1");
    }
    if (sn == "778") {
      EXPECT_EQ(member(c, "denomination"), "-3");
      EXPECT_EQ(member(c, "class_name"), "");
    }
    if (sn == "200") {
      EXPECT_EQ(member(c, "first_name"), "Bob");
      EXPECT_EQ(member(c, "is_favorite"), "true");
    }
  }
  r = post("/api/pelko/db/contacts/favorite", "sn=200&value=false");
  EXPECT_EQ(member(r.body, "message"), "Favorite updated");
  EXPECT_EQ(member(r.body, "is_favorite"), "false");
  r = post("/api/pelko/db/contacts/delete", "serial_number=778");
  EXPECT_EQ(member(r.body, "message"), "Contact deleted");
  // Three planted contacts, plus 777 and 778, minus the deleted 778, make four.
  EXPECT_EQ(items(get("/api/pelko/db/contacts/list").body, "contacts").size(), 4u);

  // Drafts, seven to a page.
  r = get("/api/pelko/db/drafts/list?limit=7");
  // Drafts come newest first: the first is draft 19 with two recipients, and the second is draft
  // 18.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(object_of(r.body, "pagination"), "total"), "20");
  std::vector<std::string> drafts = items(r.body, "drafts");
  ASSERT_EQ(drafts.size(), 7u);
  EXPECT_EQ(member(drafts[0], "recipient_count"), "2");
  EXPECT_EQ(member(drafts[1], "subject"), "draft 18");
  // Page 3 holds the remaining 20 - 14 = 6 drafts. A page number of INT32_MAX yields no drafts.
  EXPECT_EQ(items(get("/api/pelko/db/drafts/list?limit=7&page=3").body, "drafts").size(), 6u);
  EXPECT_EQ(items(get("/api/pelko/db/drafts/list?limit=7&page=2147483647").body, "drafts").size(), 0u);

  // Created from a JSON body (members there win over the query), then only its To list replaced.
  r = cl.service().post("/api/pelko/db/drafts/create?subject=ignored",
                        "{\"subject\":\"Plan \\\"B\\\"\",\"body\":\"line\\none\",\"to\":\"200@byte, 13310\","
                        "\"cc\":\"1.0.0@giga\"}",
                        "application/json");
  // Creation answers 201 and returns the new id as both email_id and id. The JSON subject wins
  // over subject=ignored in the query, and its escaped quotes and newline come back decoded.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Draft created successfully");
  const std::string draft_id = member(r.body, "email_id");
  EXPECT_EQ(member(r.body, "id"), draft_id);
  r = get("/api/pelko/db/messages/get?email_id=" + draft_id);
  EXPECT_EQ(member(r.body, "subject"), "Plan \"B\"");
  EXPECT_EQ(member(r.body, "body"), "line\none");
  EXPECT_EQ(member(r.body, "folder"), "2");
  // There are three recipients: two in To and one in Cc. The To entry given as a bare number is
  // stored as an address.
  EXPECT_EQ(member(r.body, "recipient_count"), "3");
  EXPECT_EQ(items(r.body, "to"), (std::vector<std::string>{"\"200@byte\"", "\"51.254@bit\""}));
  // Updating only To keeps the subject and Cc, so the count falls to one To plus one Cc, which is
  // 2.
  r = post("/api/pelko/db/drafts/update", "email_id=" + draft_id + "&to=" + enc("3.9@kilo"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Draft updated");
  const std::string d = object_of(r.body, "draft");
  EXPECT_EQ(member(d, "subject"), "Plan \"B\"");
  EXPECT_EQ(member(d, "recipient_count"), "2");
  r = get("/api/pelko/db/messages/get?email_id=" + draft_id);
  EXPECT_EQ(items(r.body, "to"), std::vector<std::string>{"\"3.9@kilo\""});
  EXPECT_EQ(items(r.body, "cc"), std::vector<std::string>{"\"1.0.0@giga\""});
  // A subject cut to 255 bytes keeps whole characters: the 255th byte would start one.
  std::string subject = "xy";
  // "xy" plus 200 two-byte é characters is 402 bytes. Each é starts at an even offset, so the
  // 255th byte (offset 254) begins one. The cut therefore keeps 254 bytes: xy and 126 whole
  // characters.
  for (int i = 0; i < 200; ++i) subject += "\xC3\xA9";
  r = post("/api/pelko/db/drafts/update", "email_id=" + draft_id + "&subject=" + enc(subject));
  EXPECT_EQ(member(object_of(r.body, "draft"), "subject"), subject.substr(0, 254));
}

TEST_F(MailboxE2e, AttachmentsAreDownloadsServedOnlyFromTheirFolders) {
  // kQuarterly's five attachments come in planted order: notes.txt, the page stored under
  // Pelko_Attachments/<message id>/, a pending one with storage mode 2, run.PS1 flagged dangerous,
  // and one whose stored path lies outside the attachment folders.
  auto r = get("/api/pelko/db/attachments/list?email_id=" + hex(kQuarterly));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> list = items(r.body, "attachments");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(member(list[0], "name"), "notes.txt");
  EXPECT_EQ(member(list[0], "dangerous"), "false");
  const std::string page_path = member(list[1], "file_path");
  EXPECT_NE(page_path.find("/Pelko_Attachments/" + hex(kQuarterly) + "/0B.html"), std::string::npos) << page_path;
  EXPECT_EQ(member(list[2], "storage_mode"), "2");
  EXPECT_EQ(member(list[3], "dangerous"), "true");

  const std::string base = "/api/pelko/db/attachments/get?email_id=" + hex(kQuarterly) + "&attachment_id=";
  // info=1 answers with metadata only, so run.PS1's content must not appear. A harmless file's
  // metadata has no dangerous member at all.
  r = get(base + std::to_string(planted.attachment[3]) + "&info=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "name"), "run.PS1");
  EXPECT_EQ(member(r.body, "storage_mode"), "0");
  EXPECT_EQ(r.body.find("Write-Host"), std::string::npos);
  r = get(base + std::to_string(planted.attachment[0]) + "&info=1");
  EXPECT_EQ(r.body.find("dangerous"), std::string::npos) << r.body;

  const struct {
    int index;
    const char* content_type;
    std::string body;
    const char* file_name;
  } served[] = {
      {0, "text/plain", kNotes, "notes.txt"},
      {1, "text/html", kPage, "page.html"},
      {3, "application/octet-stream", "Write-Host hi", "run.PS1"},
  };
  // Each served file is a download carrying its exact content, the expected Content-Type, an
  // attachment disposition with its name, nosniff and a sandbox policy. run.PS1 goes out as
  // octet-stream.
  for (const auto& s : served) {
    r = get(base + std::to_string(planted.attachment[s.index]));
    ASSERT_EQ(r.status, 200) << s.file_name << r.body;
    EXPECT_EQ(r.body, s.body);
    EXPECT_NE(r.head.find(std::string("Content-Type: ") + s.content_type + "\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find(std::string("Content-Disposition: attachment; filename=\"") + s.file_name + "\""),
              std::string::npos)
        << r.head;
    EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Content-Security-Policy: sandbox\r\n"), std::string::npos) << r.head;
  }
  // A pending attachment is fetched on demand, which needs the message's notification: the
  // planted one has none.
  r = get(base + std::to_string(planted.attachment[2]));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(member(r.body, "message"), "No stored tell for this email");
  // A stored path outside the attachment folders is never served.
  r = get(base + std::to_string(planted.attachment[4]));
  // The reply carries only a generic message, and the reason appears in the service's main log.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(member(r.body, "message"), "Failed to export attachment");
  EXPECT_EQ(r.body.find("not yours"), std::string::npos);
  EXPECT_NE(cl.service().main_log().find("lies outside the attachment folders"), std::string::npos);
  // A file swapped for a link to a file outside is refused too.
  ASSERT_EQ(::unlink(planted.page_file.c_str()), 0);
  // The page file is replaced with a symbolic link to the file under `outside`, so the route must
  // refuse to follow it.
  ASSERT_EQ(::symlink((cl.dir() + "/outside/outside.txt").c_str(), planted.page_file.c_str()), 0);
  r = get(base + std::to_string(planted.attachment[1]));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body.find("not yours"), std::string::npos);
  // No export is left behind.
  std::vector<std::string> names;
  // No file whose name starts with "attachment-" may remain in the data root after the served and
  // the refused requests.
  list_dir(cl.data_root(), LIST_FILES, &names);
  for (const std::string& n : names) EXPECT_NE(n.rfind("attachment-", 0), 0u) << n;
}

TEST_F(MailboxE2e, NotificationsTellsPaymentsAndWhatSentMailCost) {
  // The first notification is kPaymentRefunded, and its sender is named from the contact as Bo
  // Berg at 200@byte.
  auto r = get("/api/pelko/db/notifications/list");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> n = items(r.body, "notifications");
  ASSERT_EQ(n.size(), 5u);  // neither the downloaded nor the dismissed one
  EXPECT_EQ(member(n[0], "file_guid"), hex(kPaymentRefunded));
  EXPECT_EQ(member(n[0], "tell_type"), "payment");
  EXPECT_EQ(member(n[0], "sender_name"), "Bo Berg");
  EXPECT_EQ(member(n[0], "sender_address"), "200@byte");
  EXPECT_EQ(member(n[3], "file_guid"), hex(kTellFailed));
  EXPECT_EQ(member(n[3], "download_status"), "failed");
  EXPECT_EQ(member(n[3], "sender_name"), "SN#502");
  EXPECT_EQ(member(n[4], "file_guid"), hex(kTellWaiting));
  EXPECT_EQ(member(n[4], "tell_type"), "new_email");
  EXPECT_EQ(member(n[4], "download_status"), "pending");
  // A notification's id appears twice, as id and notification_id. Dismissing here uses id, while
  // the folder-counts test dismisses by file_guid.
  EXPECT_EQ(member(n[4], "id"), member(n[4], "notification_id"));
  r = post("/api/pelko/db/notifications/dismiss", "id=" + member(n[4], "id"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Notification dismissed");
  EXPECT_EQ(member(r.body, "id"), member(n[4], "id"));
  // Four notifications remain, yet limit=0 returns one, just as a limit of 0 reads as 1 on the
  // message list.
  EXPECT_EQ(items(get("/api/pelko/db/notifications/list?limit=0").body, "notifications").size(), 1u);

  // Outgoing tells: filter, retry a failed one, clear the sent ones.
  r = get("/api/pelko/db/tells/list-pending");
  // Of three outgoing tells, one failed and keeps its last error. Retrying resets it to pending,
  // bringing pending to two, and clearing removes the single sent one.
  EXPECT_EQ(member(r.body, "count"), "3");
  r = get("/api/pelko/db/tells/list-pending?status=failed");
  ASSERT_EQ(items(r.body, "pending_tells").size(), 1u);
  EXPECT_EQ(member(items(r.body, "pending_tells")[0], "last_error"), "beacon refused");
  r = post("/api/pelko/db/tells/retry", "tell_id=" + std::to_string(planted.tell_failed));
  EXPECT_EQ(member(r.body, "message"), "Tell reset to pending for retry");
  EXPECT_EQ(member(get("/api/pelko/db/tells/list-pending?status=pending").body, "count"), "2");
  r = post("/api/pelko/db/tells/clear-sent");
  EXPECT_EQ(member(r.body, "message"), "Sent tells cleared");
  EXPECT_EQ(member(r.body, "deleted_count"), "1");

  // Payments received, newest first, with their state; sent ones without their locker key.
  r = get("/api/pelko/db/payments/list");
  ASSERT_EQ(r.status, 200) << r.body;
  // Received payments come newest first. The reply must contain neither SECRETKEY nor the word
  // "locker" anywhere, so the sent payment shows no locker key.
  const std::vector<std::string> p = items(r.body, "payments");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(member(r.body, "count"), "3");
  EXPECT_EQ(member(p[0], "payment_status"), "refunded");
  EXPECT_EQ(member(p[1], "payment_status"), "claimed");
  EXPECT_EQ(member(p[1], "payment_status_code"), "1");
  EXPECT_EQ(member(p[1], "payment_amount_units"), "12300000000");
  EXPECT_EQ(member(p[2], "payment_status"), "pending");
  EXPECT_EQ(member(p[2], "payment_amount_units"), "-1");
  EXPECT_EQ(member(p[2], "purpose"), "7");
  const std::vector<std::string> sent = items(r.body, "sent_payments");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(member(sent[0], "payment_guid"), hex(kSentPayment));
  EXPECT_EQ(member(sent[0], "tell_status"), "queued");
  EXPECT_EQ(member(sent[0], "amount_units"), "50000000000");
  EXPECT_EQ(r.body.find("SECRETKEY"), std::string::npos);
  EXPECT_EQ(r.body.find("locker"), std::string::npos);

  r = get("/api/pelko/db/payments/get?file_guid=" + hex(kPaymentPending));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(object_of(r.body, "payment"), "payment_status"), "pending");
  // mark-refunded changes the stored state: a fresh get shows code 2, where claimed showed 1.
  r = post("/api/pelko/db/payments/mark-refunded", "file_guid=" + hex(kPaymentPending));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Payment marked refunded");
  EXPECT_EQ(member(r.body, "payment_status"), "refunded");
  r = get("/api/pelko/db/payments/get?file_guid=" + hex(kPaymentPending));
  EXPECT_EQ(member(object_of(r.body, "payment"), "payment_status_code"), "2");

  // What sent mail cost: amounts in units summed by pool type; legacy rows saturate.
  r = get("/api/pelko/db/reports/sent-payments");
  // Amounts are 10^8 units per coin, as the inbox fee below shows (1.25 gives 125000000).
  // kSentInvoice's 0.001 upload plus 2 inbox fee gives 2.001. The legacy row's sums stop at
  // INT64_MAX units, 92233720368.54775807, and the page totals stay there instead of wrapping when
  // 2.001 is added.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "total"), "2");
  const std::vector<std::string> emails = items(r.body, "emails");
  ASSERT_EQ(emails.size(), 2u);
  EXPECT_EQ(member(emails[0], "file_guid"), hex(kSentInvoice));
  EXPECT_EQ(member(emails[0], "total_coins"), "2.001");
  EXPECT_EQ(member(emails[0], "total_upload_coins"), "0.001");
  EXPECT_EQ(member(emails[0], "total_inbox_fee_coins"), "2");
  EXPECT_EQ(member(emails[0], "locker_count"), "2");
  const std::vector<std::string> lockers = items(emails[0], "lockers");
  ASSERT_EQ(lockers.size(), 2u);
  EXPECT_EQ(member(lockers[0], "type_name"), "upload");
  EXPECT_EQ(member(lockers[1], "type_name"), "inbox_fee");
  EXPECT_EQ(member(lockers[1], "funded_amount"), "2");
  const char* kSaturated = "92233720368.54775807";  // INT64_MAX units
  EXPECT_EQ(member(emails[1], "total_coins"), kSaturated);
  EXPECT_EQ(member(emails[1], "total_upload_coins"), kSaturated);
  EXPECT_EQ(member(r.body, "page_total_coins"), kSaturated);
  EXPECT_EQ(member(r.body, "page_total_upload_coins"), kSaturated);
  EXPECT_EQ(member(r.body, "page_total_inbox_fee_coins"), kSaturated);
  // offset=1 skips kSentInvoice, leaving one email.
  EXPECT_EQ(items(get("/api/pelko/db/reports/sent-payments?offset=1").body, "emails").size(), 1u);

  // A contact's inbox fee, read and set (both paths).
  r = get("/api/pelko/local/inbox-fee?serial_number=200");
  // The local route reads a contact's fee and has no message member. The other route sets the fee
  // from a coin amount and reports it both in units and in coins.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "inbox_fee_units"), "0");
  EXPECT_EQ(r.body.find("\"message\""), std::string::npos);
  r = post("/api/pelko/inbox-fee", "serial_number=200&inbox_fee=1.25");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Inbox fee updated");
  EXPECT_EQ(member(r.body, "inbox_fee_units"), "125000000");
  EXPECT_EQ(member(r.body, "inbox_fee"), "1.25");
  EXPECT_EQ(member(get("/api/pelko/local/inbox-fee?serial_number=200").body, "inbox_fee"), "1.25");
}
