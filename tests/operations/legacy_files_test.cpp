// The legacy file readers, expiry and split on texts and files written from the format tables:
// what becomes a coin, what is dropped, what is corrupt, and that a split keeps every coin once.
#include "operations/legacy_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

// Thirty-two hex digits decode to the 16 bytes of one authenticity-number slot.
const std::string kHex32 = "00112233445566778899aabbccddeeff";

// Builds a JSON array of n quoted strings; the default 25 matches the slots an[0] through an[24]
// that the tests read back.
std::string an_array(int n = 25, const std::string& each = kHex32) {
  std::string s = "[";
  for (int k = 0; k < n; ++k) s += std::string(k ? "," : "") + "\"" + each + "\"";
  return s + "]";
}

// The serial member is pasted in raw, so each caller decides whether sn is quoted, bare, missing
// or malformed; extra members land after an.
std::string one_coin(const std::string& sn_member, const std::string& extra = "") {
  return "{\"zorbit\":[{" + sn_member + ",\"an\":" + an_array() + extra + "}]}";
}

struct StackCase {
  const char* name;
  std::string text;
  ResultCode rc;
  std::vector<uint32_t> serials;
};

TEST(LegacyStackReader, CaseTable) {
  const std::string an = an_array();
  // Serials run from 1 to 16,777,216; a coin outside that range, or missing sn or an, is dropped,
  // and a text that leaves no coin at all is RC_CORRUPT_FILE. Coins completed before a truncation
  // are kept, so a cut-off second coin still yields coin 1 and RC_OK.
  const std::vector<StackCase> cases = {
      {"quoted sn", one_coin("\"sn\":\"42\""), RC_OK, {42}},
      {"bare sn", one_coin("\"sn\":42"), RC_OK, {42}},
      {"zb key", "{\"zb\":[{\"sn\":7,\"an\":" + an + "}]}", RC_OK, {7}},
      {"zorbit preferred over zb", "{\"zb\":[{\"sn\":7,\"an\":" + an + "}],\"zorbit\":[{\"sn\":8,\"an\":" + an + "}]}",
       RC_OK, {8}},
      {"no key", "{\"coins\":[{\"sn\":7,\"an\":" + an + "}]}", RC_CORRUPT_FILE, {}},
      {"serial 0 dropped", one_coin("\"sn\":0"), RC_CORRUPT_FILE, {}},
      {"highest serial", one_coin("\"sn\":16777216"), RC_OK, {16777216}},
      {"serial above 24 bits dropped", one_coin("\"sn\":16777217"), RC_CORRUPT_FILE, {}},
      {"2^32+1 is not serial 1", one_coin("\"sn\":4294967297"), RC_CORRUPT_FILE, {}},
      {"huge quoted serial", one_coin("\"sn\":\"99999999999999999999999\""), RC_CORRUPT_FILE, {}},
      {"negative serial", one_coin("\"sn\":-5"), RC_CORRUPT_FILE, {}},
      {"no an", "{\"zorbit\":[{\"sn\":5}]}", RC_CORRUPT_FILE, {}},
      {"no sn", "{\"zorbit\":[{\"an\":" + an + "}]}", RC_CORRUPT_FILE, {}},
      {"skipped members with escapes and nesting",
       "{\"zorbit\":[{\"x\":\"a\\\"}]\\\\\",\"y\":{\"sn\":99,\"z\":[[{}],\"]\"]},\"sn\":3,\"n\":null,\"t\":true,"
       "\"an\":" + an + "}]}",
       RC_OK, {3}},
      {"sn inside a skipped object is not the coin's", "{\"zorbit\":[{\"meta\":{\"sn\":11},\"an\":" + an + "}]}",
       RC_CORRUPT_FILE, {}},
      {"several coins, whitespace", "{ \"zorbit\" : [ {\"sn\":1,\"an\":" + an + "} ,\n {\"sn\":\"2\",\"an\":" + an +
       "} ] }", RC_OK, {1, 2}},
      {"truncated after first coin", "{\"zorbit\":[{\"sn\":1,\"an\":" + an + "},{\"sn\":2,\"an\":[\"00", RC_OK, {1}},
      {"deep brackets", "{\"zorbit\":[" + std::string(100000, '['), RC_CORRUPT_FILE, {}},
      {"deep nesting skipped inside an object",
       "{\"zorbit\":[{\"sn\":1,\"an\":" + an + ",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}]}",
       RC_OK, {1}},
      {"unclosed nesting: the object never ends", "{\"zorbit\":[{\"sn\":1,\"an\":" + an + ",\"x\":" +
       std::string(100000, '{') + "}]}", RC_CORRUPT_FILE, {}},
      {"empty array", "{\"zorbit\":[]}", RC_CORRUPT_FILE, {}},
      {"empty text", "", RC_CORRUPT_FILE, {}},
  };
  // Every case is read with file index 3, so each coin returned must carry that index and
  // generation 1; serials are compared in file order.
  for (const StackCase& c : cases) {
    std::vector<LegacyCoin> coins;
    EXPECT_EQ(legacy_parse_stack(c.text, 3, &coins), c.rc) << c.name;
    std::vector<uint32_t> serials;
    for (const LegacyCoin& coin : coins) {
      serials.push_back(coin.serial_number);
      EXPECT_EQ(coin.generation, 1) << c.name;
      EXPECT_EQ(coin.file_index, 3u) << c.name;
    }
    EXPECT_EQ(serials, c.serials) << c.name;
  }
}

TEST(LegacyStackReader, AuthenticityNumbersFillSlotsInOrder) {
  // Slot 0 full, slot 1 short (kept zero but taken), slot 2 upper case, slot 3 stops at a bad pair.
  std::string an = "[\"" + kHex32 + "\",\"abcd\",\"FFEEDDCCBBAA99887766554433221100\",\"0011zz33445566778899aabbccddeeff\"";
  // Strings 4 to 26 repeat kHex32, giving 27 in all; only 25 slots exist, so the last two have
  // nowhere to go.
  for (int k = 4; k < 27; ++k) an += ",\"" + kHex32 + "\"";  // 27 strings: the last two fill nothing
  an += "]";
  std::vector<LegacyCoin> coins;
  // Serial 6,291,457 is one past the group boundary checked below, and ed "7-2031" is read as
  // month 7, year 2031.
  ASSERT_EQ(legacy_parse_stack("{\"zorbit\":[{\"sn\":6291457,\"an\":" + an + ",\"ed\":\"7-2031\"}]}", 0, &coins), RC_OK);
  ASSERT_EQ(coins.size(), 1u);
  const LegacyCoin& c = coins[0];
  EXPECT_EQ(c.an[0][0], 0x00);
  EXPECT_EQ(c.an[0][15], 0xff);
  // "abcd" is too short for a slot, so slot 1 stays all zero while slot 2 still takes the next
  // string.
  for (int b = 0; b < 16; ++b) EXPECT_EQ(c.an[1][b], 0) << b;
  EXPECT_EQ(c.an[2][0], 0xff);
  EXPECT_EQ(c.an[2][15], 0x00);
  EXPECT_EQ(c.an[3][1], 0x11);
  EXPECT_EQ(c.an[3][2], 0x00) << "decoding stops at the first pair that is not hex";
  EXPECT_EQ(c.an[3][3], 0x00);
  EXPECT_EQ(c.an[24][15], 0xff);
  EXPECT_EQ(c.group, 2) << "serial above 6,291,456";
  EXPECT_EQ(c.expiry_month, 7);
  EXPECT_EQ(c.expiry_year, 2031);
}

TEST(LegacyZbv2Reader, SizesAndRecords) {
  // Builds a zero header plus records; each record holds its serial as three big-endian bytes at 0
  // to 2 and its authenticity numbers from byte 16, so byte 16 is an[0][0] and byte 415 is
  // an[24][15].
  auto file = [](size_t records, uint32_t first_serial) {
    std::string b(kZbv2HeaderBytes + records * kZbv2RecordBytes, '\0');
    for (size_t k = 0; k < records; ++k) {
      // A first serial of 0 makes every record serial 0, which the reader drops.
      const uint32_t sn = first_serial == 0 ? 0 : first_serial + static_cast<uint32_t>(k);
      char* r = b.data() + kZbv2HeaderBytes + k * kZbv2RecordBytes;
      r[0] = static_cast<char>(sn >> 16);
      r[1] = static_cast<char>(sn >> 8);
      r[2] = static_cast<char>(sn);
      r[16] = static_cast<char>(0xA0 + k);
      r[415] = 0x5c;
    }
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    ResultCode rc;
    size_t coins;
  };
  // Three records from 16,777,213 end at 16,777,215, still inside 24 bits; a record cut one byte
  // short, or a file with no records, is corrupt.
  const std::vector<Case> cases = {
      {"header only", file(0, 1), RC_CORRUPT_FILE, 0},
      {"short header", std::string(31, '\0'), RC_CORRUPT_FILE, 0},
      {"one record short", file(1, 1).substr(0, kZbv2HeaderBytes + 415), RC_CORRUPT_FILE, 0},
      {"one record", file(1, 0x123456), RC_OK, 1},
      {"three records", file(3, 16777213), RC_OK, 3},
      {"serial 0 records only", file(2, 0), RC_CORRUPT_FILE, 0},
  };
  for (const Case& c : cases) {
    std::vector<LegacyCoin> coins;
    EXPECT_EQ(legacy_parse_zbv2(c.bytes, 1, &coins), c.rc) << c.name;
    EXPECT_EQ(coins.size(), c.coins) << c.name;
  }
  std::vector<LegacyCoin> coins;
  ASSERT_EQ(legacy_parse_zbv2(file(1, 0x123456), 1, &coins), RC_OK);
  EXPECT_EQ(coins[0].serial_number, 0x123456u);
  // Records from this format read as generation 2 with group 0.
  EXPECT_EQ(coins[0].generation, 2);
  EXPECT_EQ(coins[0].group, 0);
  EXPECT_EQ(coins[0].an[0][0], 0xA0);
  EXPECT_EQ(coins[0].an[24][15], 0x5c);
  EXPECT_EQ(legacy_coin_units(coins[0]), 8512500000ULL);
}

TEST(LegacyExpiry, Table) {
  // Today is December 2026; a coin expires only when its month and year fall before that, and
  // month 0 with year 0 means no expiry date.
  const LegacyDate today{2026, 12};
  struct Case {
    uint8_t month;
    uint16_t year;
    bool expired;
  } cases[] = {{0, 0, false}, {0, 2020, true}, {12, 2026, false}, {11, 2026, true}, {0, 2026, true},
               {1, 2027, false}, {12, 2025, true}};
  for (const Case& c : cases) {
    LegacyCoin coin;
    coin.expiry_month = c.month;
    coin.expiry_year = c.year;
    EXPECT_EQ(legacy_coin_expired(coin, today), c.expired) << int(c.month) << "-" << c.year;
  }
}

TEST(LegacyValues, FirstGenerationBySerial) {
  struct Case {
    uint32_t serial;
    uint64_t zorbit;
    uint8_t group;
  } cases[] = {{1, 1, 0},         {2097152, 1, 0},    {2097153, 5, 0},     {4194304, 5, 0},
               {4194305, 25, 0},  {6291456, 25, 0},   {6291457, 100, 2},   {14680064, 100, 2},
               {14680065, 250, 2}, {16777216, 250, 2}, {16777217, 0, 2},   {0, 0, 0}};
  for (const Case& c : cases) {
    // Units are Zorbit times 10^8, so serial 2097153 at 5 Zorbit gives 500,000,000.
    EXPECT_EQ(legacy_coin_units(1, c.serial), c.zorbit * 100000000ULL) << c.serial;
    EXPECT_EQ(legacy_group_byte(1, c.serial), c.group) << c.serial;
  }
}

TEST(LegacySplit, PartsKeepEveryCoinOnceAndTheWholeIsGone) {
  testsupport::TempDir dir;
  const std::string folder = dir.path();
  for (int gen : {1, 2}) {
    std::vector<LegacyCoin> coins(1412);
    for (size_t k = 0; k < coins.size(); ++k) {
      coins[k].generation = static_cast<uint8_t>(gen);
      coins[k].serial_number = static_cast<uint32_t>(k + 1);
      coins[k].group = legacy_group_byte(static_cast<uint8_t>(gen), coins[k].serial_number);
      // Each coin is tagged in one authenticity byte so the split parts can be checked for order.
      coins[k].an[7][3] = static_cast<uint8_t>(k);
      // One stack coin has an expiry so the test can see it survive the write, the split and the
      // reread.
      if (gen == 1 && k == 5) {
        coins[k].expiry_month = 3;
        coins[k].expiry_year = 2030;
      }
    }
    EXPECT_TRUE(legacy_needs_split(coins));
    const std::string name = gen == 1 ? "big.stack" : "big.bin";
    if (gen == 1) {
      ASSERT_EQ(legacy_write_stack(folder + "/" + name, coins.data(), coins.size()), RC_OK);
    } else {
      // The generation 2 file is built by hand; serials up to 1412 fit in the low two bytes, so
      // byte 0 of each record stays zero.
      std::string b(kZbv2HeaderBytes + coins.size() * kZbv2RecordBytes, '\0');
      // Byte 5 of the header is marked so the test can see whether a part file copies the original
      // header.
      b[5] = 0x42;  // header bytes are kept as they are
      for (size_t k = 0; k < coins.size(); ++k) {
        char* r = b.data() + kZbv2HeaderBytes + k * kZbv2RecordBytes;
        r[2] = static_cast<char>((k + 1) & 0xff);
        r[1] = static_cast<char>((k + 1) >> 8);
        std::memcpy(r + 16, coins[k].an, 400);
      }
      ASSERT_TRUE(testsupport::write_file(folder + "/" + name, b));
    }
    EXPECT_EQ(legacy_file_generation(folder + "/" + name), gen);
    std::vector<LegacyCoin> read;
    ASSERT_EQ(legacy_read_file(folder + "/" + name, gen, 0, &read), RC_OK);
    ASSERT_EQ(read.size(), coins.size());
    int parts = 0;
    // The split writes name.p00 and name.p01 with the original extension and deletes the whole
    // file.
    ASSERT_EQ(legacy_split_file(folder, name, gen, read, &parts), RC_OK);
    EXPECT_EQ(parts, 2);
    EXPECT_FALSE(exists(folder + "/" + name));
    const std::string ext = gen == 1 ? ".stack" : ".bin";
    std::vector<LegacyCoin> p0, p1;
    ASSERT_EQ(legacy_read_file(folder + "/" + name + ".p00" + ext, gen, 0, &p0), RC_OK);
    ASSERT_EQ(legacy_read_file(folder + "/" + name + ".p01" + ext, gen, 0, &p1), RC_OK);
    // 1412 coins split into a full part of 1411 and a last part holding only serial 1412.
    EXPECT_EQ(p0.size(), 1411u);
    EXPECT_EQ(p1.size(), 1u);
    EXPECT_EQ(p1[0].serial_number, 1412u);
    EXPECT_EQ(p0[100].an[7][3], static_cast<uint8_t>(100));
    if (gen == 1) {
      EXPECT_EQ(p0[5].expiry_year, 2030);
    }
    if (gen == 2) {
      std::string part;
      ASSERT_EQ(read_regular_file(folder + "/" + name + ".p01" + ext, &part), RC_OK);
      // A generation 2 part holds the header followed by exactly one record.
      EXPECT_EQ(part.size(), kZbv2HeaderBytes + kZbv2RecordBytes);
      EXPECT_EQ(part[5], 0x42);
    }
  }
}

TEST(LegacySplit, PartSizesFollowCountAndValue) {
  // 1,411 coins of 250 Zorbit stay below 10^14 units, so the count binds.
  std::vector<LegacyCoin> coins(2823);
  for (auto& c : coins) {
    c.generation = 1;
    c.serial_number = 16000000;
  }
  EXPECT_EQ(legacy_part_sizes(coins), (std::vector<size_t>{1411, 1411, 1}));
  // A single coin makes one part of one, and needs no split.
  std::vector<LegacyCoin> one(1);
  one[0].generation = 1;
  one[0].serial_number = 3;
  EXPECT_EQ(legacy_part_sizes(one), (std::vector<size_t>{1}));
  EXPECT_FALSE(legacy_needs_split(one));
}

TEST(LegacyRecognition, ByNameAndFirstByte) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    int generation;
  } cases[] = {{"a.stack", "x", 1},          {"B.STACK", "", 1},          {"c.bin", std::string(4, '\0'), 2},
               {"d.BIN", std::string("\0abc", 4), 2}, {"e.bin", std::string("\1\0\0\0", 4), 0},
               {"f.bin", std::string(3, '\0'), 0},    {"g.txt", std::string(4, '\0'), 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(testsupport::write_file(dir.path() + "/" + c.name, c.bytes));
    EXPECT_EQ(legacy_file_generation(dir.path() + "/" + c.name), c.generation) << c.name;
  }
}

}  // namespace
