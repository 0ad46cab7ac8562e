// Switch journals as their layout table lays them out: notes with and without the embedded
// sources, counts that claim more than the file holds, and the numbers a note gets from the
// session values. A damaged journal is refused without a guess and without reading past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/crypto.h"
#include "services/switch_journal.h"
#include "support/test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

// Appends v low byte first. For example, 101 becomes 0x65 0 0 0.
void le32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
}

// A journal of `notes` notes (serial 100 + k, code k % 7) and, when `sources` > 0, the tail.
std::string journal(uint32_t count_field, uint32_t notes, uint32_t source_field = 0, uint32_t sources = 0) {
  // Layout built here: a 4-byte note count, then 25 session values of 16 bytes (404 bytes so far).
  // Each note is 430 bytes: a 4-byte serial, a code byte, 25 bytes of 0x01 and 400 bytes of
  // numbers. An optional tail follows with the magic, a byte, a 4-byte source count and 405-byte
  // sources.
  std::string b;
  le32(b, count_field);
  // Server s's session value is 16 bytes of s + 1, so server 24's first byte is 25.
  for (int s = 0; s < 25; ++s) b.append(16, char(s + 1));
  for (uint32_t k = 0; k < notes; ++k) {
    le32(b, 100 + k);
    b.push_back(char(k % 7));
    b.append(25, '\x01');
    // Note k's numbers are all 0x40 + k, so note 1 reads 0x41 at every position.
    b.append(400, char(0x40 + k));
  }
  if (source_field > 0 || sources > 0) {
    b += std::string(kSwitchTailMagic, 4);
    // The parser reports this byte as the journal's shard.
    b.push_back('\x02');
    le32(b, source_field);
    for (uint32_t k = 0; k < sources; ++k) {
      b.push_back('\0');
      le32(b, 7000 + k);
      b.append(400, char(0x70 + k));
    }
  }
  return b;
}

// A tail whose count exceeds the sources present, such as 5 claimed with 2 present, or 1412
// claimed with 1 present, is dropped while the notes still read. A wrong note count fails the
// whole journal: 3 claimed with 2 present, 1000001, 0xFFFFFFFF, or 0. A 300-byte file fails
// because it is shorter than the 404-byte header.
TEST(SwitchJournal, ReadsTheLayoutAndRefusesWhatDoesNotFit) {
  const struct {
    const char* name;
    std::string bytes;
    ResultCode rc;
    size_t notes;
    bool tail;
    size_t sources;
  } cases[] = {
      {"two notes, no tail", journal(2, 2), RC_OK, 2, false, 0},
      {"two notes with three sources", journal(2, 2, 3, 3), RC_OK, 2, true, 3},
      {"a tail claiming more sources than it holds is ignored", journal(1, 1, 5, 2), RC_OK, 1, false, 0},
      {"a tail claiming 1412 sources is ignored", journal(1, 1, 1412, 1), RC_OK, 1, false, 0},
      {"note count past the end", journal(3, 2), RC_CORRUPT_FILE, 0, false, 0},
      {"note count of a million and one", journal(1000001, 1), RC_CORRUPT_FILE, 0, false, 0},
      {"huge note count in a small file", journal(0xFFFFFFFF, 1), RC_CORRUPT_FILE, 0, false, 0},
      {"no note", journal(0, 0), RC_CORRUPT_FILE, 0, false, 0},
      {"short header", journal(1, 1).substr(0, 300), RC_CORRUPT_FILE, 0, false, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchJournal j;
    EXPECT_EQ(switch_journal_parse(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &j), c.rc);
    // A refused journal leaves no notes, tail or sources in the result.
    EXPECT_EQ(j.notes.size(), c.notes);
    EXPECT_EQ(j.has_tail, c.tail);
    EXPECT_EQ(j.sources.size(), c.sources);
    const std::string path = dir.path() + "/j.bin";
    ASSERT_TRUE(write_file(path, c.bytes));
    SwitchJournal f;
    // Reading from disk must give the same code and note count as parsing the same bytes.
    EXPECT_EQ(switch_journal_read(path, &f), c.rc) << "the file reads as its bytes do";
    EXPECT_EQ(f.notes.size(), c.notes);
  }
  SwitchJournal j;
  const std::string b = journal(2, 2, 3, 3);
  ASSERT_EQ(switch_journal_parse(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &j), RC_OK);
  // Note 1 was written with serial 100 + 1, low byte first. Its code, 1 % 7, is read back as the
  // denomination.
  EXPECT_EQ(j.notes[1].serial_number, 101u) << "little-endian serial numbers";
  EXPECT_EQ(j.notes[1].denomination, 1);
  EXPECT_EQ(j.notes[1].an[24][15], 0x41);
  EXPECT_EQ(j.shard, 2);
  EXPECT_EQ(j.sources[2].serial_number, 7002u);
  EXPECT_EQ(j.sessions[24][0], 25);
  // A missing file reports RC_NOT_FOUND rather than a corrupt journal.
  EXPECT_EQ(switch_journal_read(dir.path() + "/missing.bin", &j), RC_NOT_FOUND);
}

TEST(SwitchJournal, NoteNumbersComeFromTheSessionValues) {
  const std::string b = journal(1, 1);
  SwitchJournal j;
  ASSERT_EQ(switch_journal_parse(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &j), RC_OK);
  uint8_t numbers[25][16];
  // Each server's number is the MD5 of 16 bytes: the 3 passed in, the serial 0x01020304 in
  // big-endian order, then bytes 5 to 15 of that server's session value. For server 0 this is {3,
  // 1, 2, 3, 4} followed by eleven bytes of 1.
  ASSERT_EQ(switch_note_numbers(j, 3, 0x01020304, numbers), RC_OK);
  for (int s : {0, 12, 24}) {
    uint8_t in[16] = {3, 1, 2, 3, 4};
    std::memset(in + 5, s + 1, 11);  // bytes 5 to 15 of the server's session value
    uint8_t want[16];
    ASSERT_EQ(md5(in, 16, want), RC_OK);
    EXPECT_EQ(std::memcmp(numbers[s], want, 16), 0) << "server " << s;
  }
  // Servers 0 and 1 have different session values (1s and 2s), so their numbers differ.
  EXPECT_NE(std::memcmp(numbers[0], numbers[1], 16), 0) << "each server its own number";
}

}  // namespace
