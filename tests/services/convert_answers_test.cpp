// The pure pieces of the conversion: how the 176/177 and 178 answers are read (a short answer is
// an error, never a read past its end), the vote on free serial numbers, the consensus credit, the
// split of a credit into notes and what a legacy coin is worth.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/amount.h"
#include "services/convert_answers.h"
#include "services/convert_credit.h"
#include "services/legacy_coin.h"

namespace {

// Builds a credit answer: kCreditAnswerHead zero bytes with the credit big-endian at
// kCreditAnswerCreditAt, then the bitmap, then `extra` 0xEE filler bytes, then an optional
// two-byte '>' terminator. For example, 500 ends its credit with 0x01 0xF4.
std::vector<uint8_t> credit_body(uint64_t credit, std::vector<uint8_t> bitmap, size_t extra = 0, bool terminator = false) {
  std::vector<uint8_t> b(kCreditAnswerHead, 0);
  for (int i = 0; i < 8; ++i) b[kCreditAnswerCreditAt + size_t(i)] = uint8_t(credit >> (56 - 8 * i));
  b.insert(b.end(), bitmap.begin(), bitmap.end());
  b.insert(b.end(), extra, 0xEE);
  if (terminator) b.insert(b.end(), 2, '>');
  return b;
}

// The reader needs the full head plus (count + 7) / 8 bitmap bytes; for 9 coins that is 2. The
// 18-byte body of 16 zeros and '>' '>' is refused, so a trailing terminator does not count toward
// the length. Surplus bytes are ignored, and a failed read leaves the bitmap empty.
TEST(ConvertAnswers, CreditAnswerNeedsItsWholeBitmap) {
  const struct {
    const char* name;
    std::vector<uint8_t> body;
    size_t count;
    ResultCode rc;
  } cases[] = {
      {"credit query", credit_body(500, {}), 0, RC_OK},
      {"credit query with terminator", credit_body(500, {}, 0, true), 0, RC_OK},
      {"one byte short of the credit", std::vector<uint8_t>(17, 0), 0, RC_ERROR},
      {"the terminator does not count", std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '>', '>'},
       0, RC_ERROR},
      {"no bitmap for one coin", credit_body(500, {}), 1, RC_ERROR},
      {"bitmap one byte short for 9 coins", credit_body(500, {0x01}), 9, RC_ERROR},
      {"bitmap for 9 coins", credit_body(500, {0x01, 0x01}), 9, RC_OK},
      {"overlong body", credit_body(500, {0x01, 0x01}, 40), 9, RC_OK},
      {"empty body", {}, 0, RC_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreditAnswer a;
    EXPECT_EQ(read_credit_answer(c.body.data(), c.body.size(), c.count, &a), c.rc);
    if (c.rc != RC_OK) {
      EXPECT_TRUE(a.bitmap.empty());
      continue;
    }
    EXPECT_EQ(a.credit_units, 500u);
    EXPECT_EQ(a.bitmap.size(), (c.count + 7) / 8);
    if (c.count == 9) {
      // Byte 0x01 sets only bit 0 of that byte, so coin 0 and coin 8 read set and coin 1 reads
      // clear: coin k is bit k % 8 of byte k / 8, counting from the low bit.
      EXPECT_TRUE(a.bit(0));
      EXPECT_FALSE(a.bit(1));
      EXPECT_TRUE(a.bit(8));
      EXPECT_FALSE(a.bit(9)) << "past the bitmap reads as clear";
    }
  }
}

// Pads the type bytes with zeros to the 8-byte header and appends the data after it.
std::vector<uint8_t> serial_body(std::vector<uint8_t> types, std::vector<uint8_t> data) {
  types.resize(8, 0);
  types.insert(types.end(), data.begin(), data.end());
  return types;
}

// Serials are written big-endian, four bytes each.
std::vector<uint8_t> serials(uint32_t first, size_t n) {
  std::vector<uint8_t> out;
  for (size_t k = 0; k < n; ++k) {
    const uint32_t s = first + uint32_t(k);
    out.insert(out.end(), {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
  }
  return out;
}

// The blocks array gives the block count per code. Two blocks for code 1 read as 8 serials, and 7
// serials fall short and fail. An 8-byte type-2 block of zeros means none available, while any
// nonzero byte makes it kOther, and 7 bytes fail. An unknown type stops the reading with RC_OK and
// leaves the later codes unread.
TEST(ConvertAnswers, SerialAnswerDataMustFitTheBody) {
  const uint8_t two_blocks_code1[kConvertCodes] = {0, 2, 0, 0, 0, 0, 0};
  const uint8_t codes01[kConvertCodes] = {1, 1, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    std::vector<uint8_t> body;
    const uint8_t* blocks;
    ResultCode rc;
    SerialAnswerKind kind1;
    size_t serials1;
  } cases[] = {
      {"seven bytes", std::vector<uint8_t>(7, 1), two_blocks_code1, RC_ERROR, SerialAnswerKind::kUnread, 0},
      {"eight bytes with a terminator only", {1, 1, 1, 1, 1, 1, '>', '>'}, two_blocks_code1, RC_ERROR,
       SerialAnswerKind::kUnread, 0},
      {"two blocks", serial_body({1, 1, 1, 1, 1, 1, 1}, serials(100, 8)), two_blocks_code1, RC_OK,
       SerialAnswerKind::kList, 8},
      {"blocks pass the end", serial_body({1, 1, 1, 1, 1, 1, 1}, serials(100, 7)), two_blocks_code1, RC_ERROR,
       SerialAnswerKind::kUnread, 0},
      {"overlong", serial_body({1, 1, 1, 1, 1, 1, 1}, serials(100, 20)), two_blocks_code1, RC_OK,
       SerialAnswerKind::kList, 8},
      {"none available", serial_body({2, 2}, std::vector<uint8_t>(16, 0)), codes01, RC_OK,
       SerialAnswerKind::kNoneAvailable, 0},
      {"type 2 with data is no vote", serial_body({0, 2}, {0, 0, 0, 0, 0, 0, 0, 9}), codes01, RC_OK,
       SerialAnswerKind::kOther, 0},
      {"type 2 cut short", serial_body({0, 2}, {0, 0, 0, 0, 0, 0, 0}), codes01, RC_ERROR, SerialAnswerKind::kUnread,
       0},
      {"unknown type ends the reading", serial_body({7, 1}, serials(100, 8)), codes01, RC_OK,
       SerialAnswerKind::kUnread, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialAnswer a;
    EXPECT_EQ(read_serial_answer(c.body.data(), c.body.size(), c.blocks, &a), c.rc);
    EXPECT_EQ(a.kind[1], c.kind1);
    EXPECT_EQ(a.serials[1].size(), c.serials1);
  }
  SerialAnswer a;
  const std::vector<uint8_t> body = serial_body({1, 1, 1, 1, 1, 1, 1}, serials(100, 8));
  ASSERT_EQ(read_serial_answer(body.data(), body.size(), two_blocks_code1, &a), RC_OK);
  EXPECT_EQ(a.serials[1].front(), 100u);
  EXPECT_EQ(a.serials[1].back(), 107u);
}

SerialAnswer listing(int code, std::vector<uint32_t> list) {
  SerialAnswer a;
  // Every code is marked as a list so the vote counts this answer for whichever code it asks
  // about.
  for (SerialAnswerKind& k : a.kind) k = SerialAnswerKind::kList;
  a.serials[code] = std::move(list);
  return a;
}

// A number needs 13 of the 25 servers. Here 10, 11 and 12 get 14 votes, 9 gets 13 and 8 gets 1, so
// 8 is dropped and the rest come out by votes, then by lower number. With only 12 answering,
// nothing reaches 13.
TEST(ConvertAnswers, SerialVoteKeepsNumbersThirteenServersAgreeOn) {
  std::vector<SerialAnswer> answers(kServerCount);
  const SerialAnswer* use[kServerCount] = {};
  auto vote = [&](int answering, uint32_t hint = 0) {
    for (int i = 0; i < kServerCount; ++i) use[i] = i < answering ? &answers[size_t(i)] : nullptr;
    SerialVote v;
    serial_vote(use, 2, 255, hint, &v);
    return v;
  };
  // 14 servers list 10, 11, 12; 13 of them also 9; one lists 8 alone.
  for (int i = 0; i < kServerCount; ++i) answers[size_t(i)] = listing(2, i < 13 ? std::vector<uint32_t>{12, 11, 10, 9}
                                                                              : std::vector<uint32_t>{10, 11, 12, 8});
  SerialVote v = vote(14);
  EXPECT_EQ(v.counted, 14);
  EXPECT_FALSE(v.exhausted);
  EXPECT_EQ(v.list, (std::vector<uint32_t>{10, 11, 12, 9})) << "most votes first, then the lower number";
  EXPECT_TRUE(vote(12).list.empty()) << "12 servers are no agreement";

  for (SerialAnswer& a : answers) {
    a = SerialAnswer();
    for (SerialAnswerKind& k : a.kind) k = SerialAnswerKind::kNoneAvailable;
  }
  // Thirteen none-available answers mark the code exhausted, and twelve do not.
  EXPECT_TRUE(vote(13).exhausted);
  EXPECT_FALSE(vote(12).exhausted);

  for (SerialAnswer& a : answers)
    for (SerialAnswerKind& k : a.kind) k = SerialAnswerKind::kRangeFree;
  // When 13 servers report a free range, the hint starts a run of 1020 numbers, 30001 to 31020. A
  // hint of 0 gives no numbers.
  v = vote(13, 30001);
  ASSERT_EQ(v.list.size(), 1020u) << "the hinted range";
  EXPECT_EQ(v.list.front(), 30001u);
  EXPECT_EQ(v.list.back(), 31020u);
  EXPECT_TRUE(vote(13, 0).list.empty()) << "a range from 0 names no usable number";
}

// Credits are ranked and the 13th largest is taken, then cut down to whole zorbits. For 1 to 25
// zorbits that is 13, and 85 and one eighth becomes 85. Fewer than 13 nonzero credits give 0.
TEST(ConvertAnswers, ConsensusCreditIsTheThirteenthLargest) {
  const uint64_t z = kUnitsPerZorbit;
  const struct {
    const char* name;
    std::vector<uint64_t> credits;
    uint64_t zorbit;
  } cases[] = {
      {"twelve servers", std::vector<uint64_t>(12, 100 * z), 0},
      {"thirteen servers", std::vector<uint64_t>(13, 100 * z), 100},
      {"rounded down", std::vector<uint64_t>(25, 85 * z + z / 8), 85},
      {"zeros do not count", [] {
         std::vector<uint64_t> c(12, 7 * z);
         c.resize(25, 0);
         return c;
       }(), 0},
      {"the 13th largest", [&] {
         std::vector<uint64_t> c;
         for (uint64_t i = 1; i <= 25; ++i) c.push_back(i * z);
         return c;
       }(), 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(consensus_credit_zorbit(c.credits.data(), c.credits.size()), c.zorbit);
  }
}

// Codes 0 to 5 take the ones-through-hundred-thousands digits, and code 6 takes every whole
// million. For example, 12000009 gives 9 at code 0 and 12 at code 6.
TEST(ConvertAnswers, CreditSplitsIntoDecimalDigitsAndMillions) {
  const struct {
    uint64_t zorbit;
    std::vector<uint64_t> counts;  // codes 0..6
  } cases[] = {
      {1234567, {7, 6, 5, 4, 3, 2, 1}},
      {0, {0, 0, 0, 0, 0, 0, 0}},
      {85, {5, 8, 0, 0, 0, 0, 0}},
      {12000009, {9, 0, 0, 0, 0, 0, 12}},
  };
  for (const auto& c : cases) {
    uint64_t counts[kConvertCodes];
    credit_split(c.zorbit, counts);
    EXPECT_EQ(std::vector<uint64_t>(counts, counts + kConvertCodes), c.counts) << c.zorbit;
  }
}

// Generation 1 values change at the serials shown: 2097152 is still 1 zorbit, 2097153 is 5,
// 6291457 is 100, and past 16777216 the value is 0. The group byte becomes 2 from 6291457. Serial
// 0 and generation 3 are worth nothing.
TEST(ConvertAnswers, LegacyCoinValuesAndGroups) {
  const uint64_t z = kUnitsPerZorbit;
  const struct {
    uint8_t generation;
    uint32_t serial;
    uint64_t units;
    uint8_t group;
  } cases[] = {
      {1, 1, z, 0},           {1, 2097152, z, 0},         {1, 2097153, 5 * z, 0},   {1, 6291456, 25 * z, 0},
      {1, 6291457, 100 * z, 2}, {1, 16777216, 250 * z, 2}, {1, 16777217, 0, 2},     {1, 0, 0, 0},
      {2, 77, 8512500000ULL, 0}, {3, 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.generation) + "/" + std::to_string(c.serial));
    EXPECT_EQ(legacy_coin_units(c.generation, c.serial), c.units);
    EXPECT_EQ(legacy_group_byte(c.generation, c.serial), c.group);
  }
}

}  // namespace
