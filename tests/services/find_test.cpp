// Find judged from tables of 25 answers, without any network: the code each answer gives, the
// proposed number taken over where a server holds it, and the per-coin verdict of the counts.
#include "services/find.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/log.h"
#include "services/answer_vectors.h"

using vectors::Ans;

namespace {

// Logging is raised to errors only for each test and set back to info afterwards, so the refusal
// and error answers in these tables do not flood the output.
class FindTest : public ::testing::Test {
 protected:
  void SetUp() override { log_set_min_level(LOG_ERROR); }
  void TearDown() override { log_set_min_level(LOG_INFO); }
};

// Server i's proposed number is filled with byte 0xC0+i, so the test can tell which server's
// proposed number ended up in the coin's AN.
Coin with_pans(uint32_t serial) {
  Coin c = vectors::coin(serial);
  for (int i = 0; i < kServerCount; ++i) std::memset(c.pan[i], 0xC0 + i, kAnSize);
  c.has_pans = true;
  return c;
}

TEST_F(FindTest, EachAnswerKindGivesItsCode) {
  struct Case {
    const char* name;
    Ans ans;
    uint8_t status;
    size_t coins;
    std::vector<uint8_t> body;
    uint8_t expect[2];
  } cases[] = {
      {"208", Ans::kStatus, 208, 2, {}, {FIND_NEITHER, FIND_NEITHER}},
      {"209", Ans::kStatus, 209, 2, {}, {FIND_AN, FIND_AN}},
      {"210", Ans::kStatus, 210, 2, {}, {FIND_PAN, FIND_PAN}},
      {"211 one byte per coin", Ans::kStatus, 211, 2, {2, 7}, {FIND_PAN, FIND_NEITHER}},
      {"211 too short", Ans::kStatus, 211, 2, {1}, {FIND_ERROR, FIND_ERROR}},
      {"another status", Ans::kStatus, 252, 2, {}, {FIND_ERROR, FIND_ERROR}},
      {"241 is no find answer", Ans::kPass, 0, 2, {}, {FIND_ERROR, FIND_ERROR}},
      {"34", Ans::kRefuse34, 0, 2, {}, {FIND_ERROR, FIND_ERROR}},
      {"25", Ans::kRefuse25, 0, 2, {}, {FIND_ERROR, FIND_ERROR}},
      {"time-out", Ans::kTimeout, 0, 2, {}, {FIND_ERROR, FIND_ERROR}},
      {"network error", Ans::kNetError, 0, 2, {}, {FIND_ERROR, FIND_ERROR}},
      {"cut off", Ans::kCutOff, 0, 2, {}, {FIND_ERROR, FIND_ERROR}},
      {"unproven", Ans::kUnproven, 0, 2, {}, {FIND_ERROR, FIND_ERROR}},
      {"not attempted", Ans::kSkipped, 0, 2, {}, {FIND_UNASKED, FIND_UNASKED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every server first answers 209, which gives FIND_AN; then server 5 alone is replaced with
    // the answer under test.
    auto res = vectors::split(kServerCount, Ans::kStatus, Ans::kStatus, 209);
    res->servers[5] = vectors::answer(5, c.ans, c.status, c.body);
    Coin coins[2] = {with_pans(1), with_pans(2)};
    // This copy is kept so the test can check whether server 5's AN was replaced by its proposed
    // number.
    const Coin before = coins[0];
    FindRecord rec[2];
    int skipped = 0;
    find_judge(*res, 1, coins, 2, true, rec, &skipped);
    EXPECT_EQ(rec[0].codes[5], c.expect[0]);
    EXPECT_EQ(rec[1].codes[5], c.expect[1]);
    EXPECT_EQ(rec[0].codes[0], FIND_AN);
    // A PAN match is the number that server holds now.
    EXPECT_EQ(std::memcmp(coins[0].an[5], c.expect[0] == FIND_PAN ? before.pan[5] : before.an[5], kAnSize), 0);
    // Only a server that was not attempted adds to the skipped count.
    EXPECT_EQ(skipped, c.ans == Ans::kSkipped ? 1 : 0);
  }
}

// 20 servers answer 209 and 5 answer 210, so all 25 match. The coin is neither fracked nor
// counterfeit, and servers 20 to 24 take over their proposed numbers.
TEST_F(FindTest, TwentyAnAndFivePanMatchesAreAuthenticWithFiveNumbersTakenOver) {
  auto res = vectors::split(20, Ans::kStatus, Ans::kStatus, 209);
  for (int i = 20; i < 25; ++i) res->servers[i] = vectors::answer(i, Ans::kStatus, 210);
  Coin c = with_pans(3);
  const Coin before = c;
  FindRecord rec;
  rec.serial_number = 3;
  find_judge(*res, 1, &c, 1, true, &rec, nullptr);
  FindSummary s;
  find_tally(&rec, &s);
  EXPECT_EQ(rec.an_matches, 20);
  EXPECT_EQ(rec.pan_matches, 5);
  EXPECT_FALSE(rec.fracked);
  EXPECT_FALSE(rec.counterfeit);
  EXPECT_EQ(s.authentic, 1);
  EXPECT_EQ(s.pan_matched, 1);
  for (int i = 0; i < kServerCount; ++i)
    EXPECT_EQ(std::memcmp(c.an[i], i < 20 ? before.an[i] : before.pan[i], kAnSize), 0) << i;
}

TEST_F(FindTest, CountsGiveFrackedAndCounterfeitAtThirteen) {
  struct Case {
    int matches;
    int errors;
    bool fracked, counterfeit;
  } cases[] = {{25, 0, false, false}, {24, 1, true, false}, {13, 12, true, false}, {12, 13, false, true}};
  for (const auto& c : cases) {
    FindRecord rec;
    for (int i = 0; i < kServerCount; ++i) rec.codes[i] = i < c.matches ? FIND_PAN : FIND_ERROR;
    FindSummary s;
    find_tally(&rec, &s);
    EXPECT_EQ(rec.fracked, c.fracked) << c.matches;
    EXPECT_EQ(rec.counterfeit, c.counterfeit) << c.matches;
    EXPECT_EQ(s.with_errors, c.errors > 0 ? 1 : 0);
  }
}

TEST_F(FindTest, RecordsCarryProposedNumbersOnlyWhenAsked) {
  Coin c = with_pans(0x0A0B0C0D);
  uint8_t rec[37];
  // Byte 1 holds the top serial byte (0x0A) and byte 4 the bottom one (0x0D). Bytes 5 to 20 hold
  // the AN and bytes 21 to 36 the proposed number, which are zeros when not asked for or when the
  // coin has none.
  find_record_bytes(c, 9, true, rec);
  EXPECT_EQ(rec[1], 0x0A);
  EXPECT_EQ(rec[4], 0x0D);
  EXPECT_EQ(std::memcmp(rec + 5, c.an[9], 16), 0);
  EXPECT_EQ(std::memcmp(rec + 21, c.pan[9], 16), 0);
  find_record_bytes(c, 9, false, rec);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(std::memcmp(rec + 21, zeros, 16), 0);
  c.has_pans = false;
  find_record_bytes(c, 9, true, rec);
  EXPECT_EQ(std::memcmp(rec + 21, zeros, 16), 0);
}

TEST_F(FindTest, WithoutAWalletNothingIsAsked) {
  Coin c = with_pans(1);
  FindOptions o;
  FindSummary s;
  FindRecord r;
  // Default-constructed options are refused with RC_INVALID_PARAM, both for a find and for the
  // limbo search.
  EXPECT_EQ(find_execute(o, &c, 1, &s, &r), RC_INVALID_PARAM);
  FindLimboSummary ls;
  EXPECT_EQ(find_limbo_coins(o, &ls), RC_INVALID_PARAM);
}

}  // namespace
