// Send receipts: written and read back into the same record, the load refusals, the upload-failed
// mark guarded by the parent task, recipient updates and the tell recount.
#include "mail/send_receipt.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// The same 32-character guid names the receipt file for save and load, and the "another guid" case
// finds it in the written text to swap it out.
const std::string kGuid = "00112233445566778899aabbccddeeff";

// Builds one receipt whose fields take edge values: escapes in the subject, JSON-like text in the
// preview, a failed stripe, a 32-bit and a 64-bit maximum, and three recipients split over two
// beacons.
SendReceipt sample() {
  SendReceipt r;
  r.file_guid = kGuid;
  r.request_id = "req-1";
  r.parent_task_id = "task-1";
  r.created_at = 1700000000;
  r.wallet_path = "/w/Default";
  r.sender_serial = 4242;
  r.sender_denomination = 1;
  r.sender_email = "a@b";
  r.upload_status = "in_progress";
  r.upload_started_at = 1700000001;
  // A quote, a backslash, a newline and a two-byte UTF-8 letter all have to survive the text form
  // and come back unchanged in the read-back test.
  r.subject = "Quote \" back\\slash\nline \xc3\xa9";
  r.body_preview = "{not json}, [nor this]";
  ReceiptFile f;
  f.role = "attachment";
  f.file_type = 10;
  f.source = "/tmp/a.jpg";
  f.size_bytes = 12345;
  f.stripes.push_back({0, 11, 1544, "data", "op1", "t1", "lk", 1800000000, "ok", ""});
  // Only this stripe carries an error, so the written text shows the error member for a failed
  // stripe and leaves it out for the ok one.
  f.stripes.push_back({8, 24, 1544, "parity", "op2", "t2", "lk", 1800000000, "failed", "KOVRA 24 timed out"});
  f.stripes_uploaded = 1;
  f.stripes_failed = 1;
  f.status = "failed";
  r.files.push_back(f);
  r.servers_total = 9;
  r.servers_ok = 8;
  r.servers_fail = 1;
  r.total_group_size = 12345;
  r.manifest.push_back({10, 2, 12345, 4294967295u});
  // The largest uint64_t value; the read-back check shows that the text form keeps all 64 bits.
  r.required_inbox_fee_units = 18446744073709551615ull;
  r.inbox_fee_locker = "ABC-1234";
  ReceiptRecipient to;
  to.address = "x@y";
  to.kind = "to";
  to.serial_number = 7;
  to.beacon_kovra = 11;
  ReceiptRecipient cc = to;
  cc.kind = "cc";
  cc.serial_number = 8;
  cc.beacon_kovra = 14;
  // Bcc is copied from the To entry, so it keeps beacon 11; only the Cc recipient is told on
  // beacon 14, which the update tests rely on.
  ReceiptRecipient bcc = to;
  bcc.kind = "bcc";
  bcc.serial_number = 9;
  r.recipients = {to, cc, bcc};
  // The recount runs before tell_status is set, so the stored tell status is "not_started"
  // whatever the recount left there.
  send_receipt_recount(&r, 0);
  r.tell_status = "not_started";
  return r;
}

TEST(SendReceipt, ReadsBackIntoTheSameRecord) {
  SendReceipt r = sample();
  std::string text = send_receipt_json(r);
  SendReceipt back;
  ASSERT_EQ(send_receipt_parse(text, &back), RC_OK) << text;
  EXPECT_EQ(back.subject, r.subject);
  EXPECT_EQ(back.files.at(0).stripes.at(1).error, "KOVRA 24 timed out");
  EXPECT_EQ(back.required_inbox_fee_units, r.required_inbox_fee_units);
  EXPECT_EQ(back.recipients.at(1).beacon_kovra, 14);
  // Writing the parsed record again must give the same text byte for byte, so the writer is
  // deterministic and every field survives the round trip.
  EXPECT_EQ(send_receipt_json(back), text);
  // The error member is only written for a failed stripe.
  EXPECT_EQ(text.find("\"error\":\"\"}"), std::string::npos);
  // The single manifest entry is 16 bytes, which gives manifest_len 16.
  EXPECT_NE(text.find("\"manifest_len\":16,"), std::string::npos);
}

TEST(SendReceipt, LoadRefusesWhatIsNotItsReceipt) {
  testsupport::TempDir dir;
  SendReceipt r = sample();
  ASSERT_EQ(send_receipt_save(dir.path(), &r), RC_OK);
  SendReceipt got;
  ASSERT_EQ(send_receipt_load(dir.path(), kGuid, &got), RC_OK);
  // The sample never sets updated_at, so a positive value shows that save stamps it.
  EXPECT_GT(got.updated_at, 0);
  EXPECT_EQ(send_receipt_load(dir.path(), std::string(32, 'f'), &got), RC_NOT_FOUND);

  const std::string text = send_receipt_json(r);
  const std::string other = std::string(32, 'a');
  struct Case {
    const char* what;
    std::string body;
  };
  // Each body is refused as corrupt: half a document, a JSON array, a string where a number
  // belongs, an object holding only a guid, and a well-formed receipt whose guid is not the one
  // asked for. The replaced span is 23 characters, the length of "\"created_at\":1700000000".
  const Case cases[] = {
      {"cut short", text.substr(0, text.size() / 2)},
      {"not an object", "[1,2]"},
      {"a string where a number belongs", std::string(text).replace(text.find("\"created_at\":1700000000"), 23,
                                                                   "\"created_at\":\"soon\"")},
      {"no upload", "{\"file_guid\":\"" + other + "\"}"},
      {"another guid", std::string(text).replace(text.find(kGuid), 32, std::string(32, 'b'))},
  };
  for (const Case& c : cases) {
    // Every case writes over the same file, named for the guid that is then loaded, so each load
    // sees only that case's body.
    ASSERT_TRUE(testsupport::write_file(send_receipt_file(dir.path(), other), c.body));
    EXPECT_EQ(send_receipt_load(dir.path(), other, &got), RC_CORRUPT_FILE) << c.what;
  }
}

TEST(SendReceipt, UploadFailedMarkNeedsTheParentTask) {
  testsupport::TempDir dir;
  SendReceipt r = sample();
  ASSERT_EQ(send_receipt_save(dir.path(), &r), RC_OK);
  const std::string before = testsupport::read_file(send_receipt_file(dir.path(), kGuid));
  // The parent task does not match "task-1", so the call is refused, and the next line checks that
  // the file is byte-identical to what was saved.
  EXPECT_EQ(send_receipt_mark_upload_failed(dir.path(), kGuid, "task-2", "x"), RC_INVALID_PARAM);
  EXPECT_EQ(testsupport::read_file(send_receipt_file(dir.path(), kGuid)), before);

  // An empty error text is stored as "Upload failed".
  ASSERT_EQ(send_receipt_mark_upload_failed(dir.path(), kGuid, "task-1", ""), RC_OK);
  SendReceipt got;
  ASSERT_EQ(send_receipt_load(dir.path(), kGuid, &got), RC_OK);
  EXPECT_EQ(got.upload_status, "failed");
  EXPECT_EQ(got.upload_error, "Upload failed");
  EXPECT_GT(got.upload_finished_at, 0);
  EXPECT_EQ(got.recipients.size(), 3u);  // the rest of the record is kept
  // A receipt that is already marked failed can be marked again, and the new error text replaces
  // the old one.
  ASSERT_EQ(send_receipt_mark_upload_failed(dir.path(), kGuid, "task-1", "Servers gone"), RC_OK);
  ASSERT_EQ(send_receipt_load(dir.path(), kGuid, &got), RC_OK);
  EXPECT_EQ(got.upload_error, "Servers gone");
}

TEST(SendReceipt, RecipientUpdatesAndTheTellRecount) {
  testsupport::TempDir dir;
  SendReceipt r = sample();
  ASSERT_EQ(send_receipt_save(dir.path(), &r), RC_OK);
  struct Step {
    uint64_t serial;
    int beacon;
    const char* status;
    const char* error;
    ResultCode rc;
    const char* tell;  // tell status after the step
    const char* statuses;  // of the three recipients, first letters
  };
  // Recipients: 7 (beacon 11), 8 (beacon 14), 9 (beacon 11).
  const Step steps[] = {
      {0, 11, "sending", nullptr, RC_OK, "in_progress", "sqs"},
      {8, 11, "sent", nullptr, RC_NOT_FOUND, "in_progress", "sqs"},  // 8 is told on 14
      {55, 11, "sent", nullptr, RC_NOT_FOUND, "in_progress", "sqs"},
      {7, 11, "failed", "refused", RC_OK, "partial", "fqs"},
      {9, 0, "sent", nullptr, RC_OK, "partial", "fqS"},
      {8, 14, "retry_queued", "busy", RC_OK, "partial", "frS"},
      {0, 14, "failed", "gone", RC_OK, "partial", "ffS"},
      {9, 11, "failed", "late", RC_OK, "failed", "fff"},
      {0, 11, "sent", nullptr, RC_OK, "partial", "SfS"},
      {0, 14, "sent", nullptr, RC_OK, "success", "SSS"},
  };
  // Serial 0 applies the status to every recipient on the given beacon. Beacon 0 matched recipient
  // 9 in the fifth step. A nonzero beacon must match, which is why serial 8 with beacon 11 is
  // RC_NOT_FOUND and changes nothing.
  for (const Step& s : steps) {
    EXPECT_EQ(send_receipt_update_recipients(dir.path(), kGuid, s.serial, s.beacon, s.status, s.error), s.rc)
        << s.status << " " << s.serial;
    SendReceipt got;
    ASSERT_EQ(send_receipt_load(dir.path(), kGuid, &got), RC_OK);
    // From the table: all sent gives "success", all failed gives "failed", any failure beside
    // other states gives "partial", and otherwise, with no failure and not all sent, the status is
    // "in_progress".
    EXPECT_EQ(got.tell_status, s.tell) << s.status << " " << s.serial;
    std::string letters;
    // "sent" becomes 'S' so that it is not confused with 's' for "sending"; "queued" and
    // "retry_queued" give 'q' and 'r'.
    for (const ReceiptRecipient& p : got.recipients) letters += p.status == "sent" ? 'S' : p.status[0];
    EXPECT_EQ(letters, s.statuses) << s.status << " " << s.serial;
    EXPECT_EQ(got.summary_total, 3);
    // The five counters always add up to the three recipients, so each recipient is counted in
    // exactly one state after every step.
    EXPECT_EQ(got.summary_sent + got.summary_failed + got.summary_queued + got.summary_sending +
                  got.summary_retry_queued,
              3);
  }
  SendReceipt end;
  ASSERT_EQ(send_receipt_load(dir.path(), kGuid, &end), RC_OK);
  // 7: sending, failed, sent; the sent clears its error; started at the first sending.
  EXPECT_EQ(end.recipients[0].attempts, 3);
  EXPECT_EQ(end.recipients[0].last_error, "");
  EXPECT_GT(end.recipients[0].started_at, 0);
  EXPECT_GT(end.recipients[0].finished_at, 0);
  // 8: retry_queued, failed, sent; never "sending", so no start time.
  EXPECT_EQ(end.recipients[1].attempts, 3);
  EXPECT_EQ(end.recipients[1].started_at, 0);
  EXPECT_GT(end.tell_finished_at, 0);
}

TEST(SendReceipt, AGroupOfRecipientsIsUpdatedAtOnce) {
  testsupport::TempDir dir;
  SendReceipt r = sample();
  ASSERT_EQ(send_receipt_save(dir.path(), &r), RC_OK);
  // Recipients: 7 (beacon 11), 8 (beacon 14), 9 (beacon 11).
  EXPECT_EQ(send_receipt_update_recipients(dir.path(), kGuid, std::vector<uint64_t>{8, 55}, 11, "sent", nullptr),
            RC_NOT_FOUND);
  // The earlier call fails because neither 8 nor 55 is a recipient on beacon 11. This call returns
  // RC_OK even though 8 is on beacon 14: only 7 and 9 are updated, and 8 is skipped.
  ASSERT_EQ(send_receipt_update_recipients(dir.path(), kGuid, std::vector<uint64_t>{7, 8, 9}, 11, "retry_queued", "busy"),
            RC_OK);
  SendReceipt got;
  ASSERT_EQ(send_receipt_load(dir.path(), kGuid, &got), RC_OK);
  std::string letters;
  for (const ReceiptRecipient& p : got.recipients) letters += p.status[0];
  EXPECT_EQ(letters, "rqr");  // 8 is told on 14: untouched
  EXPECT_EQ(got.summary_retry_queued, 2);
  EXPECT_EQ(got.recipients[0].attempts, 1);
  // Recipient 8 was not touched by either call, so its attempt count stays at 0, while 7 counts
  // its one retry_queued update.
  EXPECT_EQ(got.recipients[1].attempts, 0);
  EXPECT_EQ(got.recipients[2].last_error, "busy");
}

}  // namespace
