// The mailbox operations behind the mailbox routes: a draft update that changes one recipient
// kind and is all or nothing, a search that tells a refused query from a failure, contacts as the
// user edits them, inbox fees, payment refunds, sent payments, what sent mail cost, the texts cut
// between characters, and attachments handed out only from their folders.
#include <sys/stat.h>

#include <climits>
#include <functional>

#include "mail/attachment_export.h"
#include "mail/drafts.h"
#include "mail/pelko_attachments.h"
#include "mail/pelko_contacts.h"
#include "mail/pelko_db_test_util.h"
#include "mail/pelko_emails.h"
#include "mail/pelko_locker_pool.h"
#include "mail/pelko_tells.h"
#include "mail/sent_payments_report.h"
#include "runtime/fs.h"

using pelkotest::guid;
using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

namespace {

// The draft starts with two To parties, one Cc party and sent_timestamp 5, the baseline the update
// tests compare against.
PelkoEmail draft_with(uint8_t n) {
  PelkoEmail d;
  d.email_id = guid(n);
  d.subject = "first";
  d.body = "body";
  d.sent_timestamp = 5;
  d.parties = {{10, 1, PELKO_PARTY_TO}, {11, 1, PELKO_PARTY_TO}, {20, 2, PELKO_PARTY_CC}};
  return d;
}

std::vector<PelkoParty> parties_of(const PelkoGuid& id) {
  PelkoEmail e;
  EXPECT_EQ(email_get(id, &e), RC_OK);
  return e.parties;
}

// Each party becomes its serial plus "t" for To or "c" for any other type, so a party list
// compares as one string.
std::string serials(const std::vector<PelkoParty>& parties) {
  std::string s;
  for (const PelkoParty& p : parties) s += std::to_string(p.serial_number) + (p.user_type == PELKO_PARTY_TO ? "t " : "c ");
  return s;
}

}  // namespace

TEST_F(PelkoDbTest, DraftUpdateReplacesOnlyTheRecipientKindGiven) {
  open_db();
  ASSERT_EQ(draft_save(draft_with(1)), RC_OK);
  const struct {
    const char* name;
    PelkoDraftChange change;
    const char* parties;
  } cases[] = {
      {"subject only", {std::string("second"), {}, {}, {}}, "10t 11t 20c "},
      {"To only", {{}, {}, std::vector<PelkoParty>{{12, 0, PELKO_PARTY_CC}}, {}}, "12t 20c "},
      {"Cc only", {{}, {}, {}, std::vector<PelkoParty>{{21, 3, PELKO_PARTY_TO}, {22, 3, PELKO_PARTY_TO}}},
       "12t 21c 22c "},
      {"both emptied", {{}, {}, std::vector<PelkoParty>{}, std::vector<PelkoParty>{}}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(draft_update(guid(1), c.change), RC_OK) << c.name;
    EXPECT_EQ(serials(parties_of(guid(1))), c.parties) << c.name;
  }
  PelkoEmail e;
  ASSERT_EQ(email_get(guid(1), &e), RC_OK);
  EXPECT_EQ(e.subject, "second");
  EXPECT_EQ(e.body, "body");
  // Each applied update moves sent_timestamp past the 5 the draft was saved with.
  EXPECT_GT(e.sent_timestamp, 5);

  // The new lists share the fifty places, To first, whatever the draft held before.
  std::vector<PelkoParty> to, cc;
  for (uint32_t i = 0; i < 40; ++i) to.push_back({100 + i, 1, PELKO_PARTY_TO});
  for (uint32_t i = 0; i < 40; ++i) cc.push_back({200 + i, 1, PELKO_PARTY_CC});
  // The first call leaves 40 Cc parties in place. The second keeps all 40 To parties and cuts Cc
  // to the remaining 10.
  ASSERT_EQ(draft_update(guid(1), PelkoDraftChange{{}, {}, {}, cc}), RC_OK);
  ASSERT_EQ(draft_update(guid(1), PelkoDraftChange{{}, {}, to, cc}), RC_OK);
  const std::vector<PelkoParty> all = parties_of(guid(1));
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const PelkoParty& p) { return p.user_type == PELKO_PARTY_TO; }),
            40);
}

TEST_F(PelkoDbTest, DraftUpdateThatFailsLeavesTheDraftAsItWas) {
  open_db();
  ASSERT_EQ(draft_save(draft_with(1)), RC_OK);
  {
    // A party the store refuses fails the update after the fields and the To rows were changed.
    RawDb raw(db_path());
    // The trigger aborts any insert of serial 666, which is the Cc party given below.
    raw.exec("CREATE TRIGGER refuse_666 BEFORE INSERT ON pelko_email_contacts WHEN NEW.serial_number = 666 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  PelkoDraftChange change{std::string("changed"), std::string("changed"),
                          std::vector<PelkoParty>{{30, 1, PELKO_PARTY_TO}},
                          std::vector<PelkoParty>{{666, 1, PELKO_PARTY_CC}}};
  // RC_ERROR, and the subject, body, timestamp and parties all read back as before the call.
  EXPECT_EQ(draft_update(guid(1), change), RC_ERROR);
  PelkoEmail e;
  ASSERT_EQ(email_get(guid(1), &e), RC_OK);
  EXPECT_EQ(e.subject, "first");
  EXPECT_EQ(e.body, "body");
  EXPECT_EQ(e.sent_timestamp, 5);
  EXPECT_EQ(serials(e.parties), "10t 11t 20c ");
  std::vector<PelkoEmail> found;
  // Nothing matches "changed", so the text index was rolled back along with the row.
  ASSERT_EQ(email_search("changed", 10, &found), RC_OK);
  EXPECT_TRUE(found.empty()) << "the index holds what the row holds";
}

TEST_F(PelkoDbTest, DraftsFromTypedTextResolveRecipientsAndCutBetweenCharacters) {
  open_db();
  PelkoContact bo;
  bo.serial_number = 200;
  bo.denomination = 1;
  bo.auto_address = "200@byte";
  ASSERT_EQ(contact_add(bo), RC_OK);
  DraftText text;
  text.subject = std::string(254, 's') + "\xC3\xA9";  // 256 bytes: the last character would not fit
  text.body = std::string(65534, 'b') + "\xE2\x82\xAC";
  text.to = "200@byte; 51.254@bit, nonsense";
  text.cc = "7";
  PelkoGuid id;
  // draft_create resolves 200@byte through the saved contact and 51.254@bit to serial 13310 with
  // denomination 0, and drops "nonsense"; semicolons and commas both separate entries. A bare
  // number in Cc is taken as a serial, and 1234 becomes received_timestamp.
  ASSERT_EQ(draft_create(text, 1234, &id), RC_OK);
  PelkoEmail e;
  ASSERT_EQ(email_get(id, &e), RC_OK);
  EXPECT_EQ(e.folder, PELKO_FOLDER_DRAFTS);
  // The é and € that would cross the limits are dropped whole, leaving 254 and 65534 bytes.
  EXPECT_EQ(e.subject, std::string(254, 's'));
  EXPECT_EQ(e.body, std::string(65534, 'b'));
  EXPECT_EQ(e.received_timestamp, 1234);
  EXPECT_EQ(serials(e.parties), "200t 13310t 7c ");
  EXPECT_EQ(e.parties[1].denomination, 0);

  DraftText edit;
  edit.cc = "";
  // Only Cc is set in this edit; the To parties, left unset, survive.
  ASSERT_EQ(draft_edit(id, edit), RC_OK);
  EXPECT_EQ(serials(parties_of(id)), "200t 13310t ") << "an empty Cc list removes the Cc recipients";
  EXPECT_EQ(draft_edit(guid(99), edit), RC_NOT_FOUND);
}

TEST_F(PelkoDbTest, SearchTellsARefusedQueryFromAFailure) {
  open_db();
  PelkoEmail e = draft_with(1);
  e.subject = "apple pie";
  ASSERT_EQ(email_insert(e), RC_OK);
  const struct {
    const char* query;
    bool refused;
    size_t found;
  } cases[] = {
      {"apple", false, 1},     {"app*", false, 1},          {"\"apple pie\"", false, 1},
      {"subject:pie", false, 1}, {"body:pie", false, 0},    {"\"apple", true, 0},
      {"apple AND", true, 0},  {"nocolumn:apple", true, 0}, {"(apple", true, 0},
  };
  // A query the index cannot accept gives RC_INVALID_PARAM with refused set and a message. A valid
  // one gives RC_OK and no message even when it finds nothing, as with body:pie. Phrases, prefixes
  // and column filters are accepted; an unclosed quote or bracket, a dangling AND and an unknown
  // column are refused.
  for (const auto& c : cases) {
    std::vector<PelkoEmail> found;
    PelkoSearchRefusal refusal;
    const ResultCode rc = email_search(c.query, 10, &found, &refusal);
    EXPECT_EQ(rc, c.refused ? RC_INVALID_PARAM : RC_OK) << c.query;
    EXPECT_EQ(refusal.refused, c.refused) << c.query;
    EXPECT_EQ(refusal.message.empty(), !c.refused) << c.query << ": " << refusal.message;
    EXPECT_EQ(found.size(), c.found) << c.query;
  }
  // A broken index is a failure, not the user's query.
  {
    RawDb raw(db_path());
    // Dropping the full-text table turns the same search into RC_ERROR with refused false, so
    // store failures are not reported as bad queries.
    raw.exec("DROP TABLE pelko_emails_fts");
  }
  std::vector<PelkoEmail> found;
  PelkoSearchRefusal refusal;
  EXPECT_EQ(email_search("apple", 10, &found, &refusal), RC_ERROR);
  EXPECT_FALSE(refusal.refused);
}

TEST_F(PelkoDbTest, ContactsAsTheUserEditsThem) {
  open_db();
  const struct {
    uint32_t serial;
    int8_t code;
    const char* class_given;
    ContactEditOutcome outcome;
    const char* address;
    const char* class_stored;
  } cases[] = {
      {13310, 0, "", ContactEditOutcome::kSaved, "51.254@bit", "bit"},
      {777, 5, "mine", ContactEditOutcome::kSaved, "3.9@epic", "mine"},
      {778, 6, "", ContactEditOutcome::kSaved, "", ""},  // no class: no address
      {779, -7, "", ContactEditOutcome::kSaved, "", ""},
      {16777216, 1, "", ContactEditOutcome::kNoAddressPossible, "", ""},
  };
  // A given class is stored as entered without changing the address ("3.9@epic" for "mine"). Codes
  // 6 and -7 are saved with no address or class. Serial 16777216 cannot have an address, so
  // nothing is stored and the call returns RC_INVALID_PARAM.
  for (const auto& c : cases) {
    PelkoContact in;
    in.serial_number = c.serial;
    in.denomination = c.code;
    in.class_name = c.class_given;
    in.first_name = "Ann";
    ContactEditOutcome outcome = ContactEditOutcome::kSaved;
    // address starts as "unset", so each saved case proves it is overwritten, with "" when there
    // is no address.
    std::string address = "unset";
    const ResultCode rc = contact_save_edit(in, &outcome, &address);
    EXPECT_EQ(outcome, c.outcome) << c.serial;
    PelkoContact out;
    if (c.outcome != ContactEditOutcome::kSaved) {
      EXPECT_EQ(rc, RC_INVALID_PARAM);
      EXPECT_EQ(contact_get(c.serial, &out), RC_NOT_FOUND);
      continue;
    }
    EXPECT_EQ(rc, RC_OK) << c.serial;
    EXPECT_EQ(address, c.address) << c.serial;
    ASSERT_EQ(contact_get(c.serial, &out), RC_OK);
    EXPECT_EQ(out.auto_address, c.address);
    EXPECT_EQ(out.class_name, c.class_stored);
    EXPECT_EQ(out.denomination, c.code);
  }

  // An edit keeps what the user did not enter: favourite, inbox fee, creation, send count.
  ASSERT_EQ(contact_set_favorite(13310, true), RC_OK);
  ASSERT_EQ(contact_set_inbox_fee(13310, 125000000), RC_OK);
  ASSERT_EQ(contact_record_send(13310, 0, "51.254@bit", 99), RC_OK);
  PelkoContact before;
  ASSERT_EQ(contact_get(13310, &before), RC_OK);
  PelkoContact edit;
  edit.serial_number = 13310;
  edit.denomination = 0;
  edit.last_name = "New";
  ContactEditOutcome outcome;
  ASSERT_EQ(contact_save_edit(edit, &outcome), RC_OK);
  PelkoContact after;
  ASSERT_EQ(contact_get(13310, &after), RC_OK);
  EXPECT_EQ(after.last_name, "New");
  EXPECT_TRUE(after.is_favorite);
  EXPECT_EQ(after.inbox_fee_units, 125000000u);
  EXPECT_EQ(after.created_at, before.created_at);
  // The send count of 1 comes from contact_record_send and is not reset by the edit.
  EXPECT_EQ(after.send_count, 1);

  // Another contact holding the address: nothing written.
  RawDb raw(db_path());
  // The address is put on 777 directly in the store. Editing 778 to code 2 would form that same
  // address, so the edit returns RC_NO_CHANGE with kAddressTaken, and one row still holds it.
  raw.exec("UPDATE pelko_contacts SET auto_address = '3.10@kilo' WHERE serial_number = 777");
  edit.serial_number = 778;
  edit.denomination = 2;
  EXPECT_EQ(contact_save_edit(edit, &outcome), RC_NO_CHANGE);
  EXPECT_EQ(outcome, ContactEditOutcome::kAddressTaken);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pelko_contacts WHERE auto_address = '3.10@kilo'"), 1);

  EXPECT_EQ(contact_set_inbox_fee(4242, 1), RC_NOT_FOUND);
  ASSERT_EQ(contact_set_inbox_fee(13310, 300000000000000000ULL), RC_OK);
  // An unknown contact gives RC_NOT_FOUND, and a fee far beyond the column's range is stored
  // clamped to INT32_MAX.
  EXPECT_EQ(raw.integer("SELECT inbox_fee FROM pelko_contacts WHERE serial_number = 13310"), INT32_MAX);
}

TEST_F(PelkoDbTest, PaymentsRefundedUnlessClaimedAndSentPaymentsNewestFirst) {
  open_db();
  auto tell = [](uint8_t n, int type) {
    PelkoTell t;
    t.file_guid = guid(n);
    t.tell_type = type;
    t.sender_sn = 9;
    return tell_insert(t);
  };
  ASSERT_EQ(tell(1, PELKO_TELL_PAYMENT), RC_OK);
  ASSERT_EQ(tell(2, PELKO_TELL_PAYMENT), RC_OK);
  ASSERT_EQ(tell(3, PELKO_TELL_NEW_EMAIL), RC_OK);
  // Tell 2 is marked claimed before the cases run.
  ASSERT_EQ(tell_set_payment_status(guid(2), PELKO_PAYMENT_CLAIMED), RC_OK);
  const struct {
    uint8_t n;
    ResultCode rc;
    PaymentRefundOutcome outcome;
    int status_after;
  } cases[] = {
      {1, RC_OK, PaymentRefundOutcome::kMarked, PELKO_PAYMENT_REFUNDED},
      {1, RC_OK, PaymentRefundOutcome::kMarked, PELKO_PAYMENT_REFUNDED},  // again: still refunded
      {2, RC_OK, PaymentRefundOutcome::kClaimed, PELKO_PAYMENT_CLAIMED},
      {3, RC_OK, PaymentRefundOutcome::kNotPayment, PELKO_PAYMENT_PENDING},
  };
  // A refund can be repeated. A claimed payment keeps its status and reports kClaimed with RC_OK,
  // and a new-mail tell reports kNotPayment and keeps the pending status.
  for (const auto& c : cases) {
    PaymentRefundOutcome outcome = PaymentRefundOutcome::kMarked;
    EXPECT_EQ(payment_mark_refunded(guid(c.n), &outcome), c.rc) << int(c.n);
    EXPECT_EQ(outcome, c.outcome) << int(c.n);
    PelkoTell t;
    ASSERT_EQ(tell_get_by_guid(guid(c.n), &t), RC_OK);
    EXPECT_EQ(t.payment_status, c.status_after) << int(c.n);
  }
  PaymentRefundOutcome outcome;
  EXPECT_EQ(payment_mark_refunded(guid(9), &outcome), RC_NOT_FOUND);

  for (int i = 0; i < 3; ++i) {
    PelkoSentPayment p;
    p.payment_guid = guid(static_cast<uint8_t>(40 + i));
    p.recipient_sn = 7;
    p.amount_units = 100 + i;
    p.locker_key = "KEY";
    p.tell_status = i;
    p.timestamp = 1000 + i;
    ASSERT_EQ(sent_payment_insert(p), RC_OK);
  }
  std::vector<PelkoSentPayment> sent;
  // A limit of 2 returns the two newest by timestamp, 102 then 101, leaving 100 out.
  ASSERT_EQ(sent_payment_list(2, &sent), RC_OK);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].amount_units, 102);
  EXPECT_EQ(sent[1].amount_units, 101);
  // tell_status values 2 and 1 are named failed and queued; 7, like payment status -1 below, gives
  // "unknown".
  EXPECT_STREQ(pelko_sent_tell_status_name(sent[0].tell_status), "failed");
  EXPECT_STREQ(pelko_sent_tell_status_name(sent[1].tell_status), "queued");
  EXPECT_STREQ(pelko_sent_tell_status_name(7), "unknown");
  EXPECT_STREQ(pelko_payment_status_name(PELKO_PAYMENT_PENDING), "pending");
  EXPECT_STREQ(pelko_payment_status_name(-1), "unknown");
}

TEST_F(PelkoDbTest, SentMailCostSumsSaturateInsteadOfWrapping) {
  open_db();
  PelkoSentRecord s;
  s.email_id = guid(1);
  s.subject = "paid";
  s.time = 10;
  ASSERT_EQ(sent_insert(s), RC_OK);
  s.email_id = guid(2);
  s.time = 20;
  ASSERT_EQ(sent_insert(s), RC_OK);
  // Each locker is reserved, stamped with an email's guid and consumed, which is how the report
  // ties lockers to a sent email.
  auto locker = [](const std::string& key, int type, int64_t whole, uint64_t units, uint8_t n) {
    return locker_pool_insert(key, type, whole, units, PELKO_POOL_RESERVED) == RC_OK &&
           locker_pool_stamp_guid(key, guid(n)) == RC_OK && locker_pool_consume(key) == RC_OK;
  };
  ASSERT_TRUE(locker("A", PELKO_POOL_UPLOAD, 0, 300, 1));
  ASSERT_TRUE(locker("B", PELKO_POOL_INBOX_FEE, 0, 700, 1));
  ASSERT_TRUE(locker("C", PELKO_POOL_UPLOAD, 3, 0, 1));  // whole Zorbit only
  // Three legacy rows read INT64_MAX units each: a plain sum would wrap even in 64 unsigned bits.
  for (const char* key : {"L1", "L2", "L3"}) ASSERT_TRUE(locker(key, PELKO_POOL_UPLOAD, 100000000000, 0, 2));
  SentPaymentsPage page;
  // Page size 50 at offset 0. total counts the two sent emails, and guid 2 comes first because it
  // has the later time.
  ASSERT_EQ(sent_payments_report(50, 0, "rid", &page), RC_OK);
  EXPECT_EQ(page.total, 2);
  ASSERT_EQ(page.emails.size(), 2u);
  EXPECT_EQ(page.emails[0].sent.file_guid, guid(2));
  // Three INT64_MAX readings stop at INT64_MAX instead of wrapping, and no inbox fee was stamped
  // with guid 2.
  EXPECT_EQ(page.emails[0].total_units, static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(page.emails[0].inbox_fee_units, 0u);
  EXPECT_EQ(page.emails[1].lockers.size(), 3u);
  // For guid 1, upload is A's 300 units plus C's 3 whole at 100000000 each, giving 300000300;
  // adding B's 700 inbox fee gives 300001000.
  EXPECT_EQ(page.emails[1].total_units, 300000000u + 1000u);
  EXPECT_EQ(page.emails[1].upload_units, 300000300u);
  EXPECT_EQ(page.emails[1].inbox_fee_units, 700u);
  // The page total saturates as well, while the page's inbox-fee total is just B's 700.
  EXPECT_EQ(page.total_units, static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(page.inbox_fee_units, 700u);
  ASSERT_EQ(sent_payments_report(50, 1, "rid", &page), RC_OK);
  EXPECT_EQ(page.emails.size(), 1u);
  // sent_units_add clamps at INT64_MAX, even for an input already above it with nothing added.
  EXPECT_EQ(sent_units_add(INT64_MAX - 1, 1), static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(sent_units_add(UINT64_MAX, 0), static_cast<uint64_t>(INT64_MAX));
}

TEST(PelkoCut, CutsBetweenCharacters) {
  const struct {
    std::string text;
    size_t max;
    std::string cut;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xC3\xA9", 2, "a"},                // é would need bytes 2 and 3
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 3, ""},
      {"", 0, ""},
  };
  // The result is the longest prefix of at most max bytes that ends between characters. "€€" at 5
  // keeps one € (3 bytes), and a four-byte character at 3 leaves "".
  for (const auto& c : cases) EXPECT_EQ(pelko_cut(c.text, c.max), c.cut) << c.text << " " << c.max;
}

TEST(AttachmentNames, ShownNameTypeAndDanger) {
  const struct {
    const char* stored;
    const char* shown;
  } names[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\x\\evil.exe", "evil.exe"},
      {"../../etc/passwd", "passwd"},
      {"a\"b<c>d|e*f?g:h.txt", "abcdefgh.txt"},
      {"..\x01\x7f..", "unnamed"},
      {"x....y", "xy"},
      {"", "unnamed"},
  };
  // Only the last component of either path style is kept. Quotes, angle brackets, pipe, star,
  // question mark and colon are removed, and so are control characters and runs of dots ("x....y"
  // becomes "xy"). "unnamed" is used when nothing is left.
  for (const auto& n : names) EXPECT_EQ(attachment_shown_name(n.stored), n.shown) << n.stored;
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";
  // 200 é make 400 bytes; the shown name is cut to 254, a whole number of two-byte characters.
  EXPECT_EQ(attachment_shown_name(long_name).size(), 254u);

  const struct {
    const char* extension;
    const char* type;
    bool dangerous;
  } kinds[] = {
      {"pdf", "application/pdf", false},  {"JPEG", "image/jpeg", false},   {"html", "text/html", false},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false},
      {"PS1", "application/octet-stream", true}, {"exe", "application/octet-stream", true},
      {"Js", "application/octet-stream", true},  {"", "application/octet-stream", false},
      {"htm", "application/octet-stream", false},
  };
  // Extensions match regardless of case. htm gets no type though html does, and an empty extension
  // maps to octet-stream without being dangerous; the dangerous ones also come back as
  // octet-stream.
  for (const auto& k : kinds) {
    EXPECT_STREQ(attachment_content_type(k.extension), k.type) << k.extension;
    EXPECT_EQ(attachment_extension_dangerous(k.extension), k.dangerous) << k.extension;
  }
  PelkoAttachment a;
  a.name = "photo.PNG";
  // With no extension column the name's extension is used with its case kept; once the column is
  // set, it takes precedence.
  EXPECT_EQ(attachment_extension(a), "PNG");
  a.extension = "txt";
  EXPECT_EQ(attachment_extension(a), "txt");
  EXPECT_FALSE(attachment_dangerous(a));
  a.name = "invoice.pdf.exe";  // a harmless extension column does not hide the name's
  EXPECT_TRUE(attachment_dangerous(a));
}

TEST_F(PelkoDbTest, AttachmentsExportOnlyFromTheirFoldersAndStartUpClearsExports) {
  const std::string folder = dir_.sub("Pelko_Attachments/ab");
  make_dirs(folder);
  make_dirs(dir_.sub("elsewhere"));
  testsupport::write_file(folder + "/0A.txt", "inside");
  testsupport::write_file(dir_.sub("elsewhere/x.txt"), "outside");
  ::symlink(dir_.sub("elsewhere/x.txt").c_str(), (folder + "/0B.txt").c_str());
  auto file = [](const std::string& path) {
    PelkoAttachment a;
    a.storage_mode = PELKO_STORAGE_FILE;
    a.file_path = path;
    return a;
  };
  PelkoAttachment inline_one;
  inline_one.storage_mode = PELKO_STORAGE_INLINE;
  inline_one.data = "inline bytes";
  PelkoAttachment pending;
  pending.storage_mode = PELKO_STORAGE_PENDING;
  const struct {
    const char* name;
    PelkoAttachment a;
    uint64_t max;
    AttachmentExportOutcome outcome;
    const char* content;  // null: no export file
  } cases[] = {
      {"inline", inline_one, 100, AttachmentExportOutcome::kExported, "inline bytes"},
      {"inline over the limit", inline_one, 5, AttachmentExportOutcome::kTooLarge, nullptr},
      {"file", file(folder + "/0A.txt"), 100, AttachmentExportOutcome::kExported, "inside"},
      {"file over the limit", file(folder + "/0A.txt"), 5, AttachmentExportOutcome::kTooLarge, nullptr},
      {"link out of the folder", file(folder + "/0B.txt"), 100, AttachmentExportOutcome::kPathRefused, nullptr},
      {"file outside", file(dir_.sub("elsewhere/x.txt")), 100, AttachmentExportOutcome::kPathRefused, nullptr},
      {"the folder itself", file(dir_.sub("Pelko_Attachments")), 100, AttachmentExportOutcome::kPathRefused, nullptr},
      {"missing file", file(folder + "/0C.txt"), 100, AttachmentExportOutcome::kSizeInvalid, nullptr},
      {"pending", pending, 100, AttachmentExportOutcome::kPending, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dest = attachment_export_path(dir_.path(), "rid" + std::to_string(n++));
    AttachmentExportOutcome outcome = AttachmentExportOutcome::kFailed;
    // outcome starts at kFailed so each case proves it is set. rc is RC_OK, and an export file
    // exists, only for kExported; inline data and files both face the size limit.
    const ResultCode rc = attachment_export(c.a, dest, c.max, &outcome);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(rc == RC_OK, c.content != nullptr) << c.name;
    EXPECT_EQ(testsupport::file_exists(dest), c.content != nullptr) << c.name;
    if (c.content) {
      EXPECT_EQ(testsupport::read_file(dest), c.content) << c.name;
      struct stat st;
      ASSERT_EQ(stat(dest.c_str(), &st), 0);
      // Exported files get mode 0600, readable and writable by their owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
  }
  testsupport::write_file(dir_.sub("attachment-leftover.tmp"), "x");
  testsupport::write_file(dir_.sub("attachment-keep.txt"), "x");
  EXPECT_EQ(attachment_export_cleanup(dir_.path()), 3);  // the two exports above and the leftover
  EXPECT_FALSE(testsupport::file_exists(dir_.sub("attachment-leftover.tmp")));
  // attachment-keep.txt survives the cleanup, although its name shares the attachment- prefix.
  EXPECT_TRUE(testsupport::file_exists(dir_.sub("attachment-keep.txt")));
}
