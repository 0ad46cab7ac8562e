// The tell context blob in its three accepted layouts, the local checks in their order, and the
// Tell body a beacon reads: the sender's number is the one for the target server, and a stored blob
// never holds it.
#include "mail/tell_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The context has two recipients (To and Cc), three stripes on servers 0, 11 and 14 with the last
// one of type 1, and a 32-byte manifest of two 16-byte entries. Its header is built last, from
// these fields.
TellContext mail_context() {
  TellContext c;
  for (size_t i = 0; i < 16; ++i) c.file_guid[i] = uint8_t(0xA0 + i);
  c.total_size = 1234;
  c.time = 1700000000;
  c.sender_denomination = 2;
  c.sender_serial = 51254;
  c.recipients = {{777, 1, 0}, {778, 1, 1}};
  for (int s = 0; s < 3; ++s) {
    TellStripe t;
    t.index = uint8_t(s);
    t.type = s == 2 ? 1 : 0;
    t.server = uint8_t(s == 0 ? 0 : s == 1 ? 11 : 14);
    // Only the index and server bytes of the 32-byte stripe entry are set; the rest stays zero.
    t.entry[0] = t.index;
    t.entry[2] = t.server;
    c.stripes.push_back(t);
  }
  c.manifest_version = 1;
  c.manifest_count = 2;
  c.manifest_entry_size = 16;
  c.manifest_flags = 3;
  c.manifest.assign(32, 0x5A);
  c.fee_decided = true;
  tell_build_header(&c, TellCode16{});
  return c;
}

TEST(TellContext, BlobRoundTripsAndCarriesNoNumber) {
  TellContext c = mail_context();
  c.required_fee_units = 125000000;
  // Both lockers get the same code, so the fee checks in the validation test pass on this context.
  c.recipient_locker = c.beacon_locker = tell_code_of_key("ABCD-EFGH-IJKL");
  const std::string blob = tell_blob_write(c);
  ASSERT_EQ(blob.size(), kTellBlobBytes);
  EXPECT_EQ(blob.substr(0, 4), "TCX1");
  // After the 8-byte "TCX1" prefix, a 16-byte slot at offset 64 is the sender's number; a written
  // blob always leaves it zero.
  EXPECT_EQ(blob.substr(8 + 64, 16), std::string(16, '\0'));  // the sender's number slot
  TellContext back;
  bool legacy = true;
  std::string error;
  ASSERT_EQ(tell_blob_read(blob, &back, &legacy, &error), RC_OK) << error;
  EXPECT_FALSE(legacy);
  EXPECT_EQ(back.file_guid, c.file_guid);
  EXPECT_EQ(back.recipients.size(), 2u);
  EXPECT_EQ(back.recipients[1].serial_number, 778u);
  EXPECT_EQ(back.recipients[1].type, 1);
  EXPECT_EQ(back.stripes.size(), 3u);
  EXPECT_EQ(back.stripes[2].server, 14);
  EXPECT_EQ(back.header, c.header);
  EXPECT_EQ(back.manifest, c.manifest);
  EXPECT_EQ(back.required_fee_units, 125000000u);
  EXPECT_TRUE(back.fee_decided);
  EXPECT_EQ(back.recipient_locker, c.recipient_locker);
  // Writing the context read back yields the same blob, so every stored field survives the round
  // trip.
  EXPECT_EQ(tell_blob_write(back), blob);
}

TEST(TellContext, KeyAndCodeRoundTrip) {
  EXPECT_EQ(tell_key_of_code(tell_code_of_key("ABCD-EFGH-IJKL")), "ABCD-EFGH-IJKL");
  // A key is kept up to 16 characters; the 18-character key comes back cut to its first 16.
  EXPECT_EQ(tell_key_of_code(tell_code_of_key("0123456789ABCDEF")), "0123456789ABCDEF");  // full width
  EXPECT_EQ(tell_key_of_code(tell_code_of_key("0123456789ABCDEFGH")), "0123456789ABCDEF");
  // An all-zero code turns back into an empty key.
  EXPECT_EQ(tell_key_of_code(TellCode16{}), "");
}

TEST(TellContext, BlobSizes) {
  const std::string current = tell_blob_write(mail_context());
  struct Case {
    std::string blob;
    ResultCode rc;
    bool legacy;
    uint64_t fee;
    const char* error_part;
  };
  // Without the 8-byte prefix the blob is 23992 bytes, which is read as the legacy unversioned
  // layout.
  std::string unversioned = current.substr(8);  // 23992 bytes
  std::string old = unversioned.substr(0, kTellLegacyBlobBytes);
  const int32_t whole = 3;
  // In the older, shorter layout, a 32-bit count at offset 23976 and a 1 at offset 23980 read back
  // as a fee of 300000000 units.
  std::memcpy(&old[23976], &whole, 4);
  old[23980] = 1;
  std::string negative = old;
  const int32_t minus = -5;
  // A negative count in the same place gives a fee of 0.
  std::memcpy(&negative[23976], &minus, 4);
  std::string bad_magic = current;
  bad_magic[0] = 'X';
  std::string bad_version = current;
  // Byte 4 is the version; anything other than the current one is refused with its number in the
  // message.
  bad_version[4] = 2;
  const Case cases[] = {
      {current, RC_OK, false, 0, ""},
      {unversioned, RC_OK, true, 0, ""},
      {old, RC_OK, true, 300000000, ""},
      {negative, RC_OK, true, 0, ""},
      {current.substr(0, 23999), RC_CORRUPT_FILE, false, 0, "size unrecognized (23999;"},
      {std::string(), RC_CORRUPT_FILE, false, 0, "size unrecognized (0;"},
      {bad_magic, RC_CORRUPT_FILE, false, 0, "bad magic"},
      {bad_version, RC_CORRUPT_FILE, false, 0, "unsupported version 2"},
  };
  for (const Case& k : cases) {
    TellContext out;
    bool legacy = false;
    std::string error;
    EXPECT_EQ(tell_blob_read(k.blob, &out, &legacy, &error), k.rc) << k.blob.size();
    if (k.rc != RC_OK) {
      EXPECT_NE(error.find(k.error_part), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(legacy, k.legacy) << k.blob.size();
    EXPECT_EQ(out.required_fee_units, k.fee) << k.blob.size();
    EXPECT_EQ(out.recipients.size(), 2u);
    // An older layout is written back in the current one.
    EXPECT_EQ(tell_blob_write(out).size(), kTellBlobBytes);
  }
}

TEST(TellContext, LocalChecksInOrder) {
  struct Case {
    const char* name;
    void (*change)(TellContext*);
    bool key;
    int target;
    const char* expect;
  };
  // Each case breaks one field and expects the first failing check's message. "no key first"
  // clears the recipients too but still reports the missing key, so the key check comes before the
  // recipient count check.
  const Case cases[] = {
      {"fine", [](TellContext*) {}, true, 11, ""},
      {"no key first", [](TellContext* c) { c->recipients.clear(); }, false, 11, "encryption key is required"},
      {"fee undecided", [](TellContext* c) { c->fee_decided = false; }, true, 11, "required inbox fee decision is missing"},
      {"bad sender code", [](TellContext* c) { c->sender_denomination = 12; }, true, 11, "invalid denomination"},
      {"no sender", [](TellContext* c) { c->sender_serial = 0; }, true, 11, "invalid serial number"},
      {"no guid", [](TellContext* c) { c->file_guid = {}; }, true, 11, "file_guid is empty"},
      {"fee without locker", [](TellContext* c) { c->required_fee_units = 1; }, true, 11, "locker_code is empty"},
      {"fee without beacon locker",
       [](TellContext* c) {
         c->required_fee_units = 1;
         // Setting the recipient locker alone moves the failure on to the missing beacon locker,
         // so that is checked after the recipient locker.
         c->recipient_locker = tell_code_of_key("K");
       },
       true, 11, "beacon_payment_locker is empty"},
      {"51 recipients", [](TellContext* c) { c->recipients.assign(51, {5, 1, 0}); }, true, 11,
       "recipient_count out of range"},
      {"no recipient", [](TellContext* c) { c->recipients.clear(); }, true, 11, "recipient_count out of range"},
      {"mail without stripes", [](TellContext* c) { c->stripes.clear(); }, true, 11, "server_count out of range"},
      {"bad recipient code", [](TellContext* c) { c->recipients[1].denomination = 0xF0; }, true, 11,
       "recipient denomination is invalid"},
      {"recipient 0", [](TellContext* c) { c->recipients[0].serial_number = 0; }, true, 11,
       "recipient serial number is invalid"},
      {"recipient type 5", [](TellContext* c) { c->recipients[0].type = 5; }, true, 11, "recipient type is invalid"},
      {"manifest too large",
       [](TellContext* c) { c->manifest.assign(17728, 0); }, true, 11, "notification manifest is too large"},
      {"manifest entry size", [](TellContext* c) { c->manifest_entry_size = 72; }, true, 11,
       "notification manifest format is invalid"},
      {"no files", [](TellContext* c) { c->manifest_count = 0; }, true, 11, "notification file_count is invalid"},
      {"length", [](TellContext* c) { c->manifest_count = 3; }, true, 11, "notification manifest length mismatch"},
      {"target 25", [](TellContext*) {}, true, 25, "target KOVRA id out of range"},
  };
  for (const Case& k : cases) {
    TellContext c = mail_context();
    k.change(&c);
    // A successful validation returns an empty string.
    EXPECT_EQ(tell_validate(c, k.key, k.target), k.expect) << k.name;
  }
}

TEST(TellContext, PaymentContract) {
  TellContext p;
  p.file_guid[0] = 1;
  p.tell_type = kTellTypePayment;
  p.sender_denomination = 1;
  p.sender_serial = 9;
  p.fee_decided = true;
  p.recipients = {{44, 1, 0}};
  p.recipient_locker = tell_code_of_key("AAAA-BBBB-CCCC");
  // This overload builds the header from the given locker code and puts the 7 at header byte 59.
  tell_build_header(&p, p.recipient_locker, 7);
  EXPECT_EQ(p.header[59], 7);
  EXPECT_EQ(tell_validate(p, true, 11), "");
  TellContext cc = p;
  cc.recipients[0].type = 1;
  // A payment tell must have a single To recipient, a zero total size and a recipient locker
  // matching the one in its header; breaking any one of these gives the same message.
  EXPECT_EQ(tell_validate(cc, true, 11), "payment tell contract mismatch");
  TellContext sized = p;
  sized.total_size = 10;
  EXPECT_EQ(tell_validate(sized, true, 11), "payment tell contract mismatch");
  TellContext other_locker = p;
  other_locker.recipient_locker = tell_code_of_key("ZZZZ-BBBB-CCCC");
  EXPECT_EQ(tell_validate(other_locker, true, 11), "payment tell contract mismatch");
}

TEST(TellContext, BodyFollowsTheLayoutWithTheTargetsNumber) {
  TellContext c = mail_context();
  c.recipient_locker = tell_code_of_key("ABCD-EFGH-IJKL");
  Coin id;
  id.denomination = 2;
  id.serial_number = 51254;
  for (int s = 0; s < 25; ++s) std::memset(id.an[s], s + 1, 16);
  const std::vector<uint8_t> b = tell_command_body(c, id, 14);
  // The body is an 80-byte head, 32 bytes per recipient, a 64-byte header, 32 bytes per stripe and
  // the 32-byte manifest.
  ASSERT_EQ(b.size(), 80u + 32 * 2 + 64 + 32 * 3 + 32);
  EXPECT_EQ(b[9], 6);
  EXPECT_EQ(b[10], 2);
  // The sender's serial number is stored big-endian in bytes 11 to 14.
  EXPECT_EQ((b[11] << 24 | b[12] << 16 | b[13] << 8 | b[14]), 51254);
  // Each of the 25 numbers is filled with s + 1, so a 15 shows that the number for target server
  // 14 was copied.
  EXPECT_EQ(b[16], 15);  // server 14's number
  EXPECT_EQ(std::memcmp(b.data() + 32, c.file_guid.data(), 16), 0);
  EXPECT_EQ(b[61], 2);
  EXPECT_EQ(b[62], 3);
  EXPECT_EQ(b[80 + 32], 1);  // the second recipient is Cc
  // The recipient locker's key text sits at offset 8 inside the first recipient's 32-byte entry.
  EXPECT_EQ(std::memcmp(b.data() + 80 + 8, "ABCD-EFGH-IJKL", 14), 0);
  const uint8_t* h = b.data() + 80 + 64;
  EXPECT_EQ(std::memcmp(h, c.file_guid.data(), 16), 0);
  EXPECT_EQ(h[29], 3);
  EXPECT_EQ(h[50], 2);
  EXPECT_EQ(h[51], 1);
  // Bytes 54 and 55 of the header give 32, the manifest's length, in big-endian order.
  EXPECT_EQ(h[54] << 8 | h[55], 32);
}

}  // namespace
