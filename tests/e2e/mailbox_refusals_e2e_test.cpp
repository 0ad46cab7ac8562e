// The mailbox routes when things go wrong, through the binary on a planted mailbox: every refusal
// with its status, text and request id leaves every mailbox table as it was; a kill at each crash
// point leaves the mailbox whole for the restart; and two mailboxes on one cluster address each
// other without the second one's database being touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/cluster_fixture.h"
#include "e2e/mail_pair_fixture.h"
#include "e2e/mailbox_plant.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"

using namespace mailbox_test;
using wallet_test::enc;
using wallet_test::member;

namespace {

// A well-formed 32-hex-digit id that no planted row uses, so lookups reach "not found".
const std::string kUnknown = "0123456789abcdef0123456789abcdef";
// Right length, but the last character is not hex. Length checks pass and hex decoding fails, so
// routes answer with their hex messages rather than their length messages.
const std::string kNotHex = "0123456789abcdef0123456789abcdeZ";

// One expected refusal: the request target, its HTTP status and the exact message.
struct Refusal {
  std::string target;  // path and query
  int status;
  std::string message;
};

// An export is any file directly in the data root whose name starts with "attachment-"; rfind at
// position 0 is a prefix test.
bool no_export_left(const std::string& data_root) {
  std::vector<std::string> names;
  list_dir(data_root, LIST_FILES, &names);
  for (const std::string& n : names)
    if (n.rfind("attachment-", 0) == 0) return false;
  return true;
}

}  // namespace

// Each case is posted once and must fail with its status and message, while the database digest
// stays the same.
TEST(MailboxRefusalsE2e, EveryBadRequestIsRefusedWithItsTextAndChangesNothing) {
  e2e::Cluster cl;
  Planted planted;
  e2e::ClusterOptions o;
  // The mailbox is planted before the services start, so the service opens a database that already
  // holds it.
  o.before_services = [&] { return plant(cl.data_root(), cl.dir() + "/outside", &planted); };
  ASSERT_TRUE(cl.start(o)) << cl.sim_output();
  // kQuarterly sits in the inbox, is not a draft and owns attachment[0]; several cases rely on all
  // three facts.
  const std::string q = hex(kQuarterly);
  const std::string att = std::to_string(planted.attachment[0]);
  // Cases of note: kQuarterly cannot be deleted because it is not in the trash, and drafts/update
  // refuses it because it is not a draft. tell_pending is not failed, so it cannot be retried.
  // kTellWaiting is a mail tell, not a payment. The plant claimed kPaymentClaimed, so refunding it
  // conflicts. attachment[0] belongs to kQuarterly, hence 403 against kArchived. 4294967296 is one
  // past the largest 32-bit serial.
  const std::vector<Refusal> cases = {
      {"messages/list?folder=6", 400, "Invalid folder (0-5)"},
      {"messages/list?folder=abc", 400, "Invalid folder (0-5)"},
      {"messages/get", 400, "Missing required parameter: email_id"},
      {"messages/get?email_id=abc", 400, "Invalid email_id format"},
      {"messages/get?email_id=" + kNotHex, 400, "Invalid email_id format"},
      {"messages/get?email_id=" + kUnknown, 404, "Email not found"},
      {"messages/search", 400, "Missing required parameter: query"},
      {"messages/search?query=" + enc("\"unclosed"), 400, "Invalid search query"},
      {"messages/search?query=" + enc("apple AND"), 400, "Invalid search query"},
      {"messages/search?query=" + enc("nosuchcolumn: apple"), 400, "Invalid search query"},
      {"messages/set-read?email_id=" + q, 400, "Missing required parameter: is_read"},
      {"messages/set-read?is_read=1", 400, "Missing required parameter: email_id"},
      {"messages/set-read?is_read=1&email_id=" + kNotHex, 400, "Invalid email_id format"},
      {"messages/set-read?is_read=0&email_id=" + kUnknown, 404, "Email not found"},
      {"messages/set-star?email_id=" + q, 400, "Missing required parameter: starred"},
      {"messages/set-star?starred=0&email_id=" + kUnknown, 404, "Email not found"},
      {"messages/move?email_id=" + q, 400, "Missing 'folder' parameter"},
      {"messages/move?folder=6&email_id=" + q, 400,
       "Invalid folder (0=inbox, 1=sent, 2=drafts, 3=trash, 4=starred, 5=archive)"},
      {"messages/move?folder=-1&email_id=" + q, 400,
       "Invalid folder (0=inbox, 1=sent, 2=drafts, 3=trash, 4=starred, 5=archive)"},
      {"messages/move?folder=1&email_id=abc", 400, "Missing or invalid 'email_id' parameter (32 hex chars)"},
      {"messages/move?folder=1&email_id=" + kNotHex, 400, "Invalid hex format for email_id"},
      {"messages/move?folder=1&email_id=" + kUnknown, 404, "Email not found"},
      {"messages/trash", 400, "Missing or invalid 'email_id' parameter (32 hex chars)"},
      {"messages/trash?email_id=" + kNotHex, 400, "Invalid hex for email_id"},
      {"messages/trash?email_id=" + kUnknown, 404, "Email not found"},
      {"messages/delete?email_id=" + q, 400,
       "Email must be in trash before permanent deletion. Use DELETE /api/pelko/trash first."},
      {"messages/delete?email_id=" + kNotHex, 400, "Invalid hex for email_id"},
      {"messages/delete?email_id=" + kUnknown, 404, "Email not found"},
      {"contacts/create", 400, "Missing required parameter: serial_number"},
      {"contacts/create?serial_number=0", 400, "Invalid serial_number"},
      {"contacts/create?serial_number=-5", 400, "Invalid serial_number"},
      {"contacts/create?serial_number=4294967296", 400, "Invalid serial_number"},
      {"contacts/create?serial_number=9&denomination=7", 400, "Invalid denomination (must be -7 to 6)"},
      {"contacts/create?serial_number=9&denomination=-8", 400, "Invalid denomination (must be -7 to 6)"},
      {"contacts/create?serial_number=16777216", 400, "Contact fields too long to form a valid address"},
      {"contacts/delete", 400, "Missing required parameter: serial_number"},
      {"contacts/delete?serial_number=x", 400, "Invalid serial_number"},
      {"contacts/delete?serial_number=999", 404, "Contact not found"},
      {"contacts/favorite?value=1", 400, "Missing required parameter: sn"},
      {"contacts/favorite?sn=0&value=1", 400, "Invalid sn"},
      {"contacts/favorite?sn=200", 400, "Missing required parameter: value"},
      {"contacts/favorite?sn=999&value=1", 404, "Contact not found"},
      {"drafts/update", 400, "Missing 'email_id' parameter"},
      {"drafts/update?email_id=12", 400, "Invalid email_id format"},
      {"drafts/update?subject=x&email_id=" + q, 404, "Draft not found or email is not a draft"},
      {"attachments/list", 400, "Missing or invalid 'email_id' parameter (32 hex chars required)"},
      {"attachments/list?email_id=" + kNotHex, 400, "Invalid hex format for email_id"},
      {"attachments/get?email_id=" + q, 400, "Missing 'attachment_id' parameter"},
      {"attachments/get?attachment_id=" + att, 400, "Missing or invalid 'email_id' parameter"},
      {"attachments/get?attachment_id=" + att + "&email_id=" + kNotHex, 400, "Invalid hex format for email_id"},
      {"attachments/get?attachment_id=0&email_id=" + q, 400, "Invalid attachment_id"},
      {"attachments/get?attachment_id=99999&email_id=" + q, 404, "Attachment not found"},
      {"attachments/get?attachment_id=" + att + "&email_id=" + hex(kArchived), 403,
       "Attachment does not belong to the specified email"},
      {"notifications/dismiss", 400, "Missing 'id' or 'file_guid' parameter"},
      {"notifications/dismiss?id=abc", 400, "Invalid notification id"},
      {"notifications/dismiss?id=999999", 404, "Notification not found"},
      {"notifications/dismiss?file_guid=xyz", 400, "Invalid file_guid"},
      {"notifications/dismiss?file_guid=" + kUnknown, 404, "Notification not found"},
      {"tells/retry", 400, "Missing 'tell_id' parameter"},
      {"tells/retry?tell_id=-1", 400, "Invalid tell_id"},
      {"tells/retry?tell_id=" + std::to_string(planted.tell_pending), 404, "Tell not found or not in 'failed' status"},
      {"payments/get", 400, "Missing 'file_guid' parameter"},
      {"payments/get?file_guid=12", 400, "Invalid file_guid"},
      {"payments/get?file_guid=" + kUnknown, 404, "Payment not found"},
      {"payments/get?file_guid=" + hex(kTellWaiting), 404, "Payment not found"},
      {"payments/mark-refunded", 400, "Missing 'file_guid' parameter"},
      {"payments/mark-refunded?file_guid=" + hex(kTellWaiting), 404, "Payment not found"},
      {"payments/mark-refunded?file_guid=" + hex(kPaymentClaimed), 409, "Payment already claimed"},
      {"/api/pelko/local/inbox-fee", 400, "Missing required parameter: serial_number"},
      {"/api/pelko/local/inbox-fee?serial_number=x", 400, "Invalid serial_number"},
      {"/api/pelko/local/inbox-fee?serial_number=200&inbox_fee=abc", 400, "Invalid inbox_fee"},
      {"/api/pelko/local/inbox-fee?serial_number=200&inbox_fee=-1", 400, "Invalid inbox_fee"},
      {"/api/pelko/local/inbox-fee?serial_number=200&inbox_fee=1000000.0001", 400, "Invalid inbox_fee"},
      {"/api/pelko/inbox-fee?serial_number=999&inbox_fee=1", 404, "Contact not found"},
      {"/api/pelko/inbox-fee?serial_number=999", 404, "Contact not found"},
  };
  const std::string db = cl.data_root() + "/pelko.db";
  // A served request shows start-up has finished, so anything start-up writes is not counted as a
  // change.
  ASSERT_EQ(cl.service().get("/api/pelko/db/folders/list").status, 200);  // start-up is over
  // An empty digest means the database file could not be opened read-only.
  const std::string before = db_digest(db);
  ASSERT_FALSE(before.empty());
  for (const Refusal& c : cases) {
    // Targets starting with '/' are full paths; the rest go under /api/pelko/db/. Every case is
    // sent as POST, including read routes.
    const std::string target = c.target[0] == '/' ? c.target : "/api/pelko/db/" + c.target;
    auto r = cl.service().post(target);
    EXPECT_EQ(r.status, c.status) << target << " " << r.body;
    // Every refusal must carry error true, the message, the status repeated as code, and a
    // 16-character request id.
    EXPECT_EQ(member(r.body, "error"), "true") << target;
    EXPECT_EQ(member(r.body, "message"), c.message) << target;
    EXPECT_EQ(member(r.body, "code"), std::to_string(c.status)) << target;
    EXPECT_EQ(member(r.body, "request_id").size(), 16u) << target << " " << r.body;
  }
  // The parser's own words come back as the detail; the query was the user's, not a failure.
  auto r = cl.service().get("/api/pelko/db/messages/search?query=" + enc("\"unclosed"));
  // The failing search is repeated as a GET to read its detail, which must contain the parser's
  // message.
  EXPECT_NE(member(r.body, "detail").find("unterminated string"), std::string::npos) << r.body;
  // Neither the refused requests nor the failed search may have written anything to any table.
  EXPECT_EQ(db_digest(db), before);
  // No refused attachments request may leave an export file behind in the data root.
  EXPECT_TRUE(no_export_left(cl.data_root()));
  cl.stop();
}

// Each part restarts the service with RESTCORE_TEST_CRASH_AT naming a point where it exits. It
// then restarts normally and checks what the next start finds.
TEST(MailboxRefusalsE2e, AKillAtEachCrashPointLeavesTheMailboxWhole) {
  e2e::Cluster cl;
  Planted planted;
  e2e::ClusterOptions o;
  o.before_services = [&] { return plant(cl.data_root(), cl.dir() + "/outside", &planted); };
  ASSERT_TRUE(cl.start(o)) << cl.sim_output();
  // kTrashed is in the trash with one file attachment, so it qualifies for permanent deletion.
  const std::string trashed = hex(kTrashed);

  // Killed with the message's files gone but its rows still there: still in the trash, and a
  // second delete completes.
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "email_delete:files_removed"}}));
  // No reply is read, because the service exits at the crash point.
  cl.service().post("/api/pelko/db/messages/delete", "email_id=" + trashed);
  // The service must exit with status 86 within 10000 ms, showing it reached the named point.
  EXPECT_EQ(cl.service().wait_exit(10000), 86);
  // The file is removed before the rows, so the crash leaves the message without its file.
  EXPECT_FALSE(exists(planted.trashed_file));
  ASSERT_TRUE(cl.restart_service());
  auto r = cl.service().get("/api/pelko/db/messages/get?email_id=" + trashed);
  ASSERT_EQ(r.status, 200) << r.body;
  // The row survived the crash and is still in folder 3, the trash.
  EXPECT_EQ(member(r.body, "folder"), "3");
  // The second delete must succeed even though the file is already gone; afterwards the message is
  // not found.
  r = cl.service().post("/api/pelko/db/messages/delete", "email_id=" + trashed);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cl.service().get("/api/pelko/db/messages/get?email_id=" + trashed).status, 404);

  // Killed before a draft update commits: the draft is as it was, fields and recipients.
  const std::string d = hex(draft(0));
  // A snapshot of draft 0 taken before the killed update, used to compare its timestamp and
  // recipient lists afterwards.
  const std::string before = cl.service().get("/api/pelko/db/messages/get?email_id=" + d).body;
  // The update posted next would change the subject, the body and both recipient lists.
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "drafts_update:before_commit"}}));
  cl.service().post("/api/pelko/db/drafts/update",
                    "email_id=" + d + "&subject=changed&body=changed&to=" + enc("51.254@bit") + "&cc=13310");
  EXPECT_EQ(cl.service().wait_exit(10000), 86);
  ASSERT_TRUE(cl.restart_service());
  r = cl.service().get("/api/pelko/db/messages/get?email_id=" + d);
  // These are the planted values. One To plus one Cc gives recipient_count 2.
  EXPECT_EQ(member(r.body, "subject"), "draft 0");
  EXPECT_EQ(member(r.body, "body"), "draft body 0");
  EXPECT_EQ(member(r.body, "recipient_count"), "2");
  EXPECT_EQ(member(r.body, "sent_timestamp"), member(before, "sent_timestamp"));
  // items compares the recipient arrays element by element, in order.
  EXPECT_EQ(items(r.body, "to"), items(before, "to"));
  EXPECT_EQ(items(r.body, "cc"), items(before, "cc"));

  // Killed with an export written and its reply not sent: start-up removes the export.
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "attachments_get:exported"}}));
  // Fetching the inline notes attachment writes an export file, and the crash comes right after
  // that write.
  cl.service().get("/api/pelko/db/attachments/get?email_id=" + hex(kQuarterly) +
                   "&attachment_id=" + std::to_string(planted.attachment[0]));
  EXPECT_EQ(cl.service().wait_exit(10000), 86);
  // The killed request left its export in the data root.
  EXPECT_FALSE(no_export_left(cl.data_root()));
  ASSERT_TRUE(cl.restart_service());
  // A served request means start-up, which removes the export, has finished.
  EXPECT_EQ(cl.service().get("/api/pelko/db/folders/list").status, 200);
  // The restart removed the leftover export before serving any request.
  EXPECT_TRUE(no_export_left(cl.data_root()));
  // The same request now completes and returns the notes text unchanged.
  EXPECT_EQ(cl.service().get("/api/pelko/db/attachments/get?email_id=" + hex(kQuarterly) +
                             "&attachment_id=" + std::to_string(planted.attachment[0])).body,
            kNotes);
  cl.stop();
}

// Two services on one cluster: a contact and a draft made on the first from the second's identity
// must resolve to the second's address, and the second's database digest must not change.
TEST(MailPairE2e, AContactMadeFromTheOtherMailboxAddressesIt) {
  e2e::MailPair pair;
  ASSERT_TRUE(pair.start()) << pair.cluster().sim_output();
  e2e::Service& a = pair.service(0);
  e2e::Service& b = pair.service(1);
  const e2e::MailIdentity& idb = pair.identity(1);
  // A served request means start-up has opened the mail database.
  auto who = b.get("/api/pelko/local/identity/whoami");
  ASSERT_EQ(who.status, 200) << who.body;
  // b's digest is taken only after whoami has been served, so b's own start-up writes are
  // excluded.
  const std::string b_db = pair.data_root(1) + "/pelko.db";
  const std::string b_before = db_digest(b_db);
  ASSERT_FALSE(b_before.empty());
  EXPECT_EQ(member(who.body, "registered"), "true");
  EXPECT_EQ(member(who.body, "email"), idb.address);
  EXPECT_EQ(member(a.get("/api/pelko/local/identity/whoami").body, "email"), pair.identity(0).address);

  // The serial comes from b's whoami reply and the denomination from b's identity. The contact's
  // auto address must come out as b's address.
  auto r = a.post("/api/pelko/db/contacts/create", "serial_number=" + member(who.body, "serial_number") +
                                                      "&denomination=" + std::to_string(idb.denomination) +
                                                      "&first_name=Bea");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "auto_address"), idb.address);

  // Creating a draft answers 201 with the new email_id, which is then fetched.
  r = a.post("/api/pelko/db/drafts/create", "subject=hello&to=" + enc(idb.address));
  ASSERT_EQ(r.status, 201) << r.body;
  r = a.get("/api/pelko/db/messages/get?email_id=" + member(r.body, "email_id"));
  // The recipient given only by address must resolve to b's serial, denomination and address.
  EXPECT_EQ(member(r.body, "recipient_sn"), std::to_string(idb.serial_number));
  EXPECT_EQ(member(r.body, "recipient_denomination_code"), std::to_string(idb.denomination));
  EXPECT_EQ(member(r.body, "recipient_address"), idb.address);

  // Creating the contact and the draft on a must have written nothing into b's database.
  EXPECT_EQ(db_digest(b_db), b_before);
  pair.stop();
}
