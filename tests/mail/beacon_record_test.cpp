// The Peek/Ping answer reader: good records with stripes and manifests, the older version-0 form,
// and unusable records that must be skipped alone by the length their header implies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "mail/beacon_record.h"

namespace {

// Settings for one synthetic record; the defaults give a good version-1 record with two stripes
// and a one-file, 16-byte manifest.
struct Rec {
  uint8_t id = 1;
  uint32_t time = 1000;
  uint8_t type = 0;
  int stripes = 2;
  int version = 1;
  int files = 1;
  int entry = 16;
  int manifest_len = -1;  // -1: files x entry
  int manifest_bytes = -1;  // bytes actually appended; -1: manifest_len
  bool trailer = false;
};

std::vector<uint8_t> record(const Rec& r) {
  // A 64-byte header, as the first test reads it back. It holds the guid in bytes 0-15, a
  // big-endian sender serial at 19, the time at 24, the tell type at 28 and the stripe count at
  // 29. The locker code starts at 30 and the total file size sits at 46. Manifest version, file
  // count and entry size are at 51-53, the manifest length is a big-endian 16-bit value at 54, and
  // the purpose is at 59.
  std::vector<uint8_t> h(64, 0);
  for (int i = 0; i < 16; ++i) h[size_t(i)] = uint8_t(r.id + i);
  h[17] = 6;
  h[18] = 2;
  put_be32(&h[19], 700 + r.id);
  h[23] = 1;
  put_be32(&h[24], r.time);
  h[28] = r.type;
  h[29] = uint8_t(r.stripes);
  h[30] = 0xAB;
  put_be32(&h[46], 4321);
  h[50] = 2;
  h[51] = uint8_t(r.version);
  h[52] = uint8_t(r.files);
  h[53] = uint8_t(r.entry);
  const int len = r.manifest_len >= 0 ? r.manifest_len : r.files * r.entry;
  put_be16(&h[54], uint16_t(len));
  h[56] = 3;
  h[59] = 9;
  // Each stripe entry is 32 bytes: the index, a type of 1 only on the last entry, and the server
  // as index + 3.
  for (int s = 0; s < r.stripes; ++s) {
    std::vector<uint8_t> e(32, 0);
    e[0] = uint8_t(s);
    e[1] = s == r.stripes - 1 ? 1 : 0;
    e[2] = uint8_t(s + 3);
    h.insert(h.end(), e.begin(), e.end());
  }
  // Version 0 carries no manifest; an optional trailer of two bytes plus 16 more may follow and
  // must be skipped.
  if (r.version == 0 && r.trailer) {
    h.push_back(0x50);
    h.push_back(0x10);
    h.insert(h.end(), 16, 0x77);
  }
  // manifest_bytes lets the body hold fewer manifest bytes than the header announces.
  if (r.version != 0) h.insert(h.end(), size_t(r.manifest_bytes >= 0 ? r.manifest_bytes : len), 0x5A);
  return h;
}

std::vector<uint8_t> answer(const std::vector<Rec>& recs, int count = -1) {
  // An 8-byte answer head whose first byte is the record count, which may differ from the records
  // actually appended.
  std::vector<uint8_t> b(8, 0);
  b[0] = uint8_t(count >= 0 ? count : int(recs.size()));
  for (const Rec& r : recs) {
    std::vector<uint8_t> one = record(r);
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}

BeaconAnswer parse(const std::vector<uint8_t>& b) { return beacon_answer_parse(b.data(), b.size(), "test"); }

TEST(BeaconRecord, ReadsHeaderStripesAndManifest) {
  Rec r;
  r.type = 3;
  r.files = 3;
  BeaconAnswer a = parse(answer({r}));
  ASSERT_EQ(a.records.size(), 1u);
  const BeaconRecord& x = a.records[0];
  EXPECT_FALSE(x.bad);
  EXPECT_FALSE(a.truncated);
  EXPECT_EQ(x.tell.file_guid[0], 1);
  EXPECT_EQ(x.tell.file_guid[15], 16);
  EXPECT_EQ(x.tell.sender_sn, 701u);
  EXPECT_EQ(x.tell.sender_denomination, 2);
  EXPECT_EQ(x.time, 1000u);
  EXPECT_EQ(x.tell.timestamp, 1000);
  EXPECT_EQ(x.tell.tell_type, 3);
  EXPECT_EQ(x.tell.purpose, 9);
  EXPECT_EQ(x.tell.total_file_size, 4321u);
  ASSERT_EQ(x.tell.locker_code.size(), 16u);
  EXPECT_EQ(uint8_t(x.tell.locker_code[0]), 0xAB);
  ASSERT_EQ(x.tell.stripes.size(), 2u);
  EXPECT_EQ(x.tell.stripes[1].stripe, 1);
  EXPECT_EQ(x.tell.stripes[1].type, 1);
  EXPECT_EQ(x.tell.stripes[1].server, 4);
  EXPECT_EQ(x.entries.size(), 2u);
  EXPECT_EQ(x.tell.manifest_file_count, 3);
  // Three files of 16 bytes give a 48-byte manifest.
  EXPECT_EQ(x.tell.manifest_blob.size(), 48u);
  EXPECT_TRUE(pelko_manifest_well_formed(x.tell));
}

TEST(BeaconRecord, EmptyAndShortBodiesHoldNothing) {
  // Each body is shorter than the 8-byte head, so even a count of 5 yields nothing.
  for (size_t n : {0u, 1u, 7u}) {
    std::vector<uint8_t> b(n, 0);
    if (n) b[0] = 5;
    EXPECT_TRUE(parse(b).records.empty()) << n;
  }
  // A count of three with one record present: the one is read, the answer is marked short.
  BeaconAnswer a = parse(answer({Rec{}}, 3));
  EXPECT_EQ(a.records.size(), 1u);
  EXPECT_TRUE(a.truncated);
  // Bytes beyond the declared count are ignored.
  Rec second;
  second.id = 2;
  a = parse(answer({Rec{}, second}, 1));
  EXPECT_EQ(a.records.size(), 1u);
}

TEST(BeaconRecord, VersionZeroGetsAOneFileManifest) {
  // A version-0 header has zero manifest fields. The reader builds a 16-byte one-file manifest
  // whose first byte is 1 and whose big-endian 64-bit value at offset 4 is the total file size,
  // 4321.
  for (bool trailer : {false, true}) {
    Rec old;
    old.version = 0;
    old.files = 0;
    old.entry = 0;
    old.manifest_len = 0;
    old.trailer = trailer;
    Rec next;
    next.id = 9;
    // The record after the old one shows the reader moved past it, with and without its trailer.
    BeaconAnswer a = parse(answer({old, next}));
    ASSERT_EQ(a.records.size(), 2u) << trailer;
    const PelkoTell& t = a.records[0].tell;
    EXPECT_FALSE(a.records[0].bad);
    EXPECT_EQ(t.manifest_version, 1);
    EXPECT_EQ(t.manifest_file_count, 1);
    ASSERT_EQ(t.manifest_blob.size(), 16u);
    EXPECT_EQ(t.manifest_blob[0], 1);
    EXPECT_EQ(get_be64(reinterpret_cast<const uint8_t*>(t.manifest_blob.data()) + 4), 4321u);
    EXPECT_TRUE(pelko_manifest_well_formed(t));
    // The trailer was skipped: the next record is read whole.
    EXPECT_EQ(a.records[1].tell.file_guid[0], 9);
    EXPECT_FALSE(a.records[1].bad);
  }
}

// Unusable records in the middle: each is kept as bad with its reason, the records after it are
// still read from where the header says the bad one ends.
TEST(BeaconRecord, BadRecordBetweenGoodOnesIsSkippedAlone) {
  struct Case {
    const char* name;
    Rec bad;
    const char* reason;
  };
  // Each bad case breaks one manifest rule. The length must equal files x entry, and there must be
  // at least one file. An entry size of 20 is refused, the length has a ceiling, and the version
  // must be known.
  Rec len72;
  len72.entry = 72;
  len72.files = 2;
  len72.manifest_len = 100;  // not 2 x 72
  Rec files0;
  files0.files = 0;
  files0.manifest_len = 32;
  Rec entry20;
  entry20.entry = 20;
  Rec toolarge;
  toolarge.files = 246;
  toolarge.entry = 72;  // 17712 is the limit: 246 x 72 = 17712 fits; one more byte does not
  toolarge.manifest_len = 17713;
  Rec version7;
  version7.version = 7;
  version7.manifest_len = 40;
  const Case cases[] = {
      {"72-byte entries, length not a multiple", len72, "invalid manifest (version=1 files=2 entry=72 len=100)"},
      {"no files", files0, "invalid manifest (version=1 files=0 entry=16 len=32)"},
      {"entry size 20", entry20, "invalid manifest (version=1 files=1 entry=20 len=20)"},
      {"past the limit", toolarge, "invalid manifest (version=1 files=246 entry=72 len=17713)"},
      {"unknown version", version7, "uses unsupported manifest version 7"},
  };
  for (const Case& c : cases) {
    Rec first, last;
    first.id = 1;
    last.id = 3;
    last.time = 1002;
    // The bad record sits between two good ones and keeps its guid, but its manifest is dropped.
    Rec bad = c.bad;
    bad.id = 2;
    BeaconAnswer a = parse(answer({first, bad, last}));
    ASSERT_EQ(a.records.size(), 3u) << c.name;
    EXPECT_FALSE(a.records[0].bad) << c.name;
    EXPECT_TRUE(a.records[1].bad) << c.name;
    // Matched as a substring, since the reason carries more than the manifest detail.
    EXPECT_NE(a.records[1].reason.find(c.reason), std::string::npos) << c.name << ": " << a.records[1].reason;
    EXPECT_EQ(a.records[1].tell.file_guid[0], 2) << c.name;
    EXPECT_TRUE(a.records[1].tell.manifest_blob.empty()) << c.name;
    EXPECT_FALSE(a.records[2].bad) << c.name;
    EXPECT_EQ(a.records[2].tell.file_guid[0], 3) << c.name;
    EXPECT_EQ(a.records[2].time, 1002u) << c.name;
    EXPECT_FALSE(a.truncated) << c.name;
  }
}

TEST(BeaconRecord, RecordRunningPastTheBodyStopsThere) {
  Rec first, cut;
  cut.id = 2;
  cut.files = 4;
  cut.manifest_bytes = 20;  // announces 64 bytes of manifest, has 20
  // The second record's end lies past the body, so it is kept as bad and the answer is marked
  // truncated.
  BeaconAnswer a = parse(answer({first, cut}));
  ASSERT_EQ(a.records.size(), 2u);
  EXPECT_FALSE(a.records[0].bad);
  EXPECT_TRUE(a.records[1].bad);
  EXPECT_TRUE(a.truncated);
}

TEST(BeaconRecord, KeepsTheFirst25StripesOfMore) {
  Rec many;
  many.stripes = 30;
  Rec next;
  next.id = 5;
  // Only 25 stripes are kept, but all 30 are counted in servers_reported and skipped, so the next
  // record is read from the right place.
  BeaconAnswer a = parse(answer({many, next}));
  ASSERT_EQ(a.records.size(), 2u);
  EXPECT_EQ(a.records[0].tell.stripes.size(), 25u);
  EXPECT_EQ(a.records[0].servers_reported, 30);
  EXPECT_FALSE(a.records[0].bad);
  EXPECT_EQ(a.records[1].tell.file_guid[0], 5);
}

}  // namespace
