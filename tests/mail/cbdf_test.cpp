/*
 * Checks the CBDF encoder and parser against each other. A fixed message must encode to an exact
 * byte sequence and parse back to the same fields. Further cases cover the encoder's refusals and
 * clamps, the caps on subject length and attachment lists, and the page-count arithmetic and
 * attachment naming. The last cases cover damaged input: the parser still returns RC_OK, with the
 * whole document as the body under a fixed error subject, except for a document declaring no
 * pairs, which is a hard error.
 */
#include "mail/cbdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The sender serial 0x01020304 equals the sender passed to cbdf_parse in the first test; the guid
// bytes run 0xA0 to 0xAF.
CbdfMessage plain_message() {
  CbdfMessage m;
  m.has_guid = true;
  for (int i = 0; i < 16; ++i) m.guid[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
  m.subject = "Hi";
  m.body = "Body!";
  m.sender = {0x01020304, 2};
  m.time = 0x11223344;
  return m;
}

std::vector<uint8_t> encode(const CbdfMessage& m) {
  std::vector<uint8_t> out;
  EXPECT_EQ(cbdf_encode(m, &out), RC_OK);
  return out;
}

TEST(Cbdf, SixPairDocumentIsByteExact) {
  const std::vector<uint8_t> doc = encode(plain_message());
  // The whole expected document is spelled out, so any change to pair order, lengths or the
  // separator fails the comparison below.
  std::vector<uint8_t> want = {6, 0, 0x00, 1, 1, 0x01, 16};
  for (int i = 0; i < 16; ++i) want.push_back(static_cast<uint8_t>(0xA0 + i));
  for (int b : std::initializer_list<int>{0x02, 2, 'H', 'i', 0x0C, 1, 0, 0x13, 7, 0x00, 0x06, 2, 0x04, 0x03, 0x02, 0x01, 0x19, 4, 0x44, 0x33,
                    0x22, 0x11, 0x1C, 0x1C, 0x02, 'B', 'o', 'd', 'y', '!'})
    want.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(doc, want);

  CbdfParsed p;
  ASSERT_EQ(cbdf_parse(doc.data(), doc.size(), 0x01020304, &p), RC_OK);
  EXPECT_TRUE(p.separator_found);
  EXPECT_EQ(p.subject, "Hi");
  EXPECT_EQ(p.body, "Body!");
  EXPECT_EQ(p.meta_type, 1);
  EXPECT_EQ(p.attachment_count, 0);
  // sender_from_document is true only because the third argument to cbdf_parse equals the
  // message's sender serial; the attachment test passes 5 and gets false.
  EXPECT_TRUE(p.sender_from_document);
  EXPECT_EQ(p.sender_denomination, 2);
}

TEST(Cbdf, EncoderRefusesMissingGuidOrBodyAndClampsMetaType) {
  CbdfMessage m = plain_message();
  std::vector<uint8_t> out;
  m.has_guid = false;
  EXPECT_EQ(cbdf_encode(m, &out), RC_INVALID_PARAM);
  m = plain_message();
  m.body.clear();
  EXPECT_EQ(cbdf_encode(m, &out), RC_INVALID_PARAM);
  // Requests 0 and 3 are written unchanged, while 4, -1 and 200 all fall back to 1; the test reads
  // the written value from byte 4 of the document.
  for (const auto& [req, written] : std::vector<std::pair<int, int>>{{0, 0}, {3, 3}, {4, 1}, {-1, 1}, {200, 1}}) {
    m = plain_message();
    m.meta_type_request = req;
    const auto doc = encode(m);
    EXPECT_EQ(doc[4], written) << req;
  }
}

TEST(Cbdf, EmptySubjectAndLongSubjectAreWrittenWithinOneByteLength) {
  CbdfMessage m = plain_message();
  m.subject.clear();
  auto doc = encode(m);
  EXPECT_EQ(doc[23], 0x02);
  EXPECT_EQ(doc[24], 0);  // empty subject: key 0x02 with length 0
  CbdfParsed p;
  ASSERT_EQ(cbdf_parse(doc.data(), doc.size(), 0, &p), RC_OK);
  EXPECT_EQ(p.subject, "");
  // 300 characters come back as 255, so the encoder cuts the subject to fit rather than failing,
  // and the body after it still parses.
  m.subject = std::string(300, 's');
  doc = encode(m);
  ASSERT_EQ(cbdf_parse(doc.data(), doc.size(), 0, &p), RC_OK);
  EXPECT_EQ(p.subject, std::string(255, 's'));
  EXPECT_EQ(p.body, "Body!");
}

TEST(Cbdf, AttachmentListsRoundTripUpToTheirCaps) {
  CbdfMessage m = plain_message();
  for (int i = 0; i < 250; ++i) {
    m.attachment_names.push_back("file" + std::to_string(i) + ".txt");
    m.page_counts.push_back(static_cast<uint16_t>(i % 3));
    m.compression.push_back({CBDF_ZLIB, static_cast<uint64_t>(1000 + i), static_cast<uint64_t>(10 + i)});
  }
  m.to = {{77, 1}, {78, 2}};
  m.cc = {{79, 3}};
  const auto doc = encode(m);
  // The pair count, read little-endian from the first two bytes, is the six pairs of the plain
  // message plus three for each of the 244 kept attachments and one per recipient (two To, one
  // Cc).
  EXPECT_EQ(doc[0] | (doc[1] << 8), 6 + 3 * 244 + 3);
  CbdfParsed p;
  ASSERT_EQ(cbdf_parse(doc.data(), doc.size(), 5, &p), RC_OK);
  ASSERT_TRUE(p.separator_found);
  // 250 attachments were given; names, page entries and compression records are each capped at
  // 244.
  ASSERT_EQ(p.attachment_names.size(), 244u);
  EXPECT_EQ(p.attachment_names[243], "file243.txt");
  EXPECT_EQ(p.page_entries, 244);
  ASSERT_EQ(p.compression.size(), 244u);
  EXPECT_EQ(p.compression[7].algorithm, CBDF_ZLIB);
  EXPECT_EQ(p.compression[7].uncompressed_size, 1007u);
  EXPECT_EQ(p.attachment_count, 244);
  EXPECT_EQ(cbdf_expected_attachments(p), 244);
  ASSERT_EQ(p.recipients.size(), 3u);
  EXPECT_EQ(p.recipients[1].serial_number, 78u);
  EXPECT_EQ(p.recipients[1].denomination, 2);
  EXPECT_EQ(p.recipients[2].type, 1);
  EXPECT_FALSE(p.sender_from_document);  // From differs from the notification's sender: ignored
  std::string message;
  // The manifest counts as complete only when the available count reaches the expected 244; one
  // short gives false and a message naming both numbers.
  EXPECT_FALSE(cbdf_manifest_complete(p, 243, &message));
  EXPECT_EQ(message, "Attachment manifest incomplete (244 expected, 243 available)");
  EXPECT_TRUE(cbdf_manifest_complete(p, 244, &message));
}

TEST(Cbdf, PageInfoAtTheBoundaries) {
  struct Case {
    uint64_t size;
    bool paged;
    uint16_t pages;
  };
  // The paging threshold lies between 261788 and 261789 bytes. Above it the page count is the size
  // in 1048576-byte pages rounded up (1048577 gives 2), capped at 65535.
  const Case cases[] = {{0, false, 0},           {261788, false, 0},       {261789, true, 1},
                        {1048576, true, 1},      {1048577, true, 2},       {3 * 1048576, true, 3},
                        {65535ull * 1048576, true, 65535}, {70000ull * 1048576, true, 65535}};
  for (const Case& c : cases) {
    // The outputs start at the opposite flag and at 9, so every case proves both are written,
    // including pages reset to 0 when nothing is paged.
    bool paged = !c.paged;
    uint16_t pages = 9;
    cbdf_page_info(c.size, &paged, &pages);
    EXPECT_EQ(paged, c.paged) << c.size;
    EXPECT_EQ(pages, c.pages) << c.size;
  }
  // Only the last path component is kept, for either slash style; a path ending in a separator
  // falls back to "attachment".
  EXPECT_EQ(cbdf_attachment_name("/tmp/a/report.pdf"), "report.pdf");
  EXPECT_EQ(cbdf_attachment_name("C:\\docs\\x.txt"), "x.txt");
  EXPECT_EQ(cbdf_attachment_name("/tmp/dir/"), "attachment");
}

TEST(Cbdf, MalformedDocumentsDegradeToRawBody) {
  const std::vector<uint8_t> good = encode(plain_message());
  struct Case {
    const char* what;
    std::vector<uint8_t> doc;
  };
  std::vector<Case> cases;
  {
    // The last pair claims more bytes than remain.
    std::vector<uint8_t> d = {3, 0, 0x00, 1, 1, 0x02, 200, 'a', 'b'};
    cases.push_back({"overrunning pair", d});
  }
  {
    std::vector<uint8_t> d = good;
    d[d.size() - 6] = 0x1D;  // spoil the separator
    cases.push_back({"missing separator", d});
  }
  {
    std::vector<uint8_t> d = good;
    d[0] = 7;  // one pair more than present: the separator is read as a pair
    cases.push_back({"pair count too high", d});
  }
  // Each damaged document still parses as RC_OK but degrades: no separator found, the fixed error
  // subject, the raw input as body and no attachments.
  for (const Case& c : cases) {
    CbdfParsed p;
    ASSERT_EQ(cbdf_parse(c.doc.data(), c.doc.size(), 0x01020304, &p), RC_OK) << c.what;
    EXPECT_FALSE(p.separator_found) << c.what;
    EXPECT_EQ(p.subject, kCbdfParseErrorSubject) << c.what;
    EXPECT_EQ(p.body, std::string(c.doc.begin(), c.doc.end())) << c.what;
    EXPECT_EQ(p.attachment_count, 0) << c.what;
  }
  CbdfParsed p;
  const uint8_t four[4] = {0, 0, 0x1C, 0x1C};
  // A document declaring zero pairs is refused as RC_CORRUPT_FILE instead of falling back to a raw
  // body.
  EXPECT_EQ(cbdf_parse(four, 4, 0, &p), RC_CORRUPT_FILE);
  // Unknown keys and known keys of the wrong length are skipped.
  std::vector<uint8_t> odd = {4, 0, 0x7F, 2, 'x', 'y', 0x13, 3, 1, 2, 3, 0x0D, 1, 9, 0x02, 1, 'S', 0x1C, 0x1C, 0x02, 'b'};
  ASSERT_EQ(cbdf_parse(odd.data(), odd.size(), 0, &p), RC_OK);
  EXPECT_TRUE(p.separator_found);
  EXPECT_EQ(p.subject, "S");
  EXPECT_EQ(p.body, "b");
  // None of the skipped pairs leaves a recipient behind.
  EXPECT_TRUE(p.recipients.empty());
}

}  // namespace
