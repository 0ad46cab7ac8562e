// Detect and detect-hash judged from tables of 25 answers, without any network: what each kind of
// answer does to a coin's code, the refused key deciding the run before any coin is judged, and
// the hashed record.
#include "services/detect.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto.h"
#include "runtime/log.h"
#include "services/answer_vectors.h"

using vectors::Ans;

namespace {

EncryptionKey test_key() {
  KeyCoin k;
  k.present = true;
  k.denomination = 1;
  k.serial_number = 777;
  return encryption_key_of(k);
}

struct Case {
  const char* name;
  Ans ans;
  size_t coins;
  std::vector<uint8_t> body;
  uint8_t expect[2];  // server 3's code of coin 0 and coin 1 (old codes are 10: authentic)
  int passes, fails, errors;  // of coin 0, over all 25 servers
  int summary_errors;
};

// Server 3 gives the answer under test, the 24 others pass. The old codes are 10, so a server
// error there keeps the coin authentic (9) and only a verdict can make it fail.
const Case kCases[] = {
    {"241", Ans::kPass, 2, {}, {10, 10}, 25, 0, 0, 0},
    {"242", Ans::kFail, 2, {}, {15, 15}, 24, 1, 0, 0},
    {"243 enough bytes", Ans::kMixed, 2, {0x01}, {10, 15}, 25, 0, 0, 0},
    {"243 too few bytes", Ans::kMixed, 9, {0xFF}, {9, 9}, 24, 0, 1, 1},
    {"16", Ans::kRefuse16, 2, {}, {9, 9}, 24, 0, 1, 1},
    {"25", Ans::kRefuse25, 2, {}, {9, 9}, 24, 0, 1, 1},
    {"34", Ans::kRefuse34, 2, {}, {9, 9}, 24, 0, 1, 1},
    {"37", Ans::kRefuse37, 2, {}, {9, 9}, 24, 0, 1, 1},
    {"another status", Ans::kStatus, 2, {}, {9, 9}, 24, 0, 1, 1},
    {"time-out", Ans::kTimeout, 2, {}, {8, 8}, 24, 0, 1, 1},
    {"network error", Ans::kNetError, 2, {}, {8, 8}, 24, 0, 1, 1},
    {"cut off by early finish", Ans::kCutOff, 2, {}, {8, 8}, 24, 0, 1, 1},
    {"unproven echo", Ans::kUnproven, 2, {}, {9, 9}, 24, 0, 1, 1},
};

class DetectVectors : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { log_set_min_level(LOG_ERROR); }
  void TearDown() override { log_set_min_level(LOG_INFO); }
};

TEST_P(DetectVectors, EachAnswerKindGivesItsCode) {
  const bool hash = GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = vectors::split(kServerCount, Ans::kPass, Ans::kPass);
    res->servers[3] = vectors::answer(3, c.ans, 252, c.body);
    std::vector<Coin> coins;
    for (size_t k = 0; k < c.coins; ++k) coins.push_back(vectors::coin(100 + k, POWN_AUTH_SUCCESS));
    std::vector<DetectDetail> detail(c.coins);
    DetectSummary s;
    uint8_t statuses[kServerCount];
    if (hash) {
      detect_hash_judge(*res, coins.data(), coins.size(), &s, detail.data(), statuses);
    } else {
      ASSERT_EQ(detect_judge(*res, test_key(), coins.data(), coins.size(), &s, detail.data(), statuses), RC_OK);
    }
    EXPECT_EQ(detail[0].codes[3], c.expect[0]);
    EXPECT_EQ(detail[1].codes[3], c.expect[1]);
    EXPECT_EQ(detail[0].codes[0], POWN_AUTH_SUCCESS);
    EXPECT_EQ(detail[0].passes, c.passes);
    EXPECT_EQ(detail[0].fails, c.fails);
    EXPECT_EQ(detail[0].errors, c.errors);
    EXPECT_EQ(s.errors, c.summary_errors);
    EXPECT_EQ(coins[0].pown_status[3], POWN_AUTH_SUCCESS) << "the coins themselves are not modified";
  }
}

INSTANTIATE_TEST_SUITE_P(EncryptedAndHashed, DetectVectors, ::testing::Bool());

TEST(Detect, SkippedServersAreCountedAndLeaveTheCode) {
  log_set_min_level(LOG_ERROR);
  auto res = vectors::split(5, Ans::kSkipped, Ans::kPass);
  Coin coin = vectors::coin(5, POWN_UNTRIED);
  DetectDetail d;
  DetectSummary s;
  ASSERT_EQ(detect_judge(*res, test_key(), &coin, 1, &s, &d, nullptr), RC_OK);
  EXPECT_EQ(s.skipped, 5);
  EXPECT_EQ(d.codes[0], POWN_UNTRIED);
  EXPECT_EQ(d.codes[5], POWN_AUTH_SUCCESS);
  detect_tally(&d, 1, &s);
  EXPECT_EQ(s.fracked, 1);
  log_set_min_level(LOG_INFO);
}

// The refused key decides the run before any coin is judged: helper rejection at a majority of
// the servers attempted, bad key at 13 refusals of any kind.
TEST(Detect, RefusedKeyThresholdsDecideBeforeAnyCoinIsJudged) {
  log_set_min_level(LOG_ERROR);
  struct Refusal {
    const char* name;
    int skipped;   // servers 0.. not attempted
    int refusing;  // the next servers refuse with `ans`
    Ans ans;
    ResultCode expect;
  };
  const Refusal cases[] = {
      {"12 of 25 answer 34", 0, 12, Ans::kRefuse34, RC_OK},
      {"13 of 25 answer 34", 0, 13, Ans::kRefuse34, RC_KEY_REJECTED},
      {"6 of 10 attempted answer 34", 15, 6, Ans::kRefuse34, RC_KEY_REJECTED},
      {"5 of 10 attempted answer 34", 15, 5, Ans::kRefuse34, RC_OK},
      {"13 answer 25 (key coin unknown)", 0, 13, Ans::kRefuse25, RC_BAD_KEY},
      {"12 answer 25", 0, 12, Ans::kRefuse25, RC_OK},
      {"13 answer 37", 0, 13, Ans::kRefuse37, RC_BAD_KEY},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = vectors::split(kServerCount, Ans::kPass, Ans::kPass);
    for (int i = 0; i < c.skipped; ++i) res->servers[i] = vectors::answer(i, Ans::kSkipped);
    for (int i = c.skipped; i < c.skipped + c.refusing; ++i) res->servers[i] = vectors::answer(i, c.ans);
    Coin coin = vectors::coin(9, POWN_AUTH_SUCCESS);
    DetectDetail d;
    std::memset(d.codes, 0xEE, sizeof d.codes);
    DetectSummary s;
    EXPECT_EQ(detect_judge(*res, test_key(), &coin, 1, &s, &d, nullptr), c.expect);
    if (c.expect != RC_OK) {
      EXPECT_EQ(d.codes[20], 0xEE) << "no coin judged";
    } else {
      // Refusals below the thresholds keep the coin in its group: a bad key never fails a coin.
      EXPECT_EQ(d.fails, 0);
      EXPECT_EQ(pown_counts(d.codes).authentic, kServerCount);
      EXPECT_EQ(d.passes, kServerCount - c.skipped - c.refusing);
    }
  }
  log_set_min_level(LOG_INFO);
}

TEST(Detect, ThresholdForNoneAttemptedIsThirteen) {
  EXPECT_EQ(helper_rejection_threshold(0), 13);
  EXPECT_EQ(helper_rejection_threshold(25), 13);
  EXPECT_EQ(helper_rejection_threshold(10), 6);
  EXPECT_EQ(helper_rejection_threshold(1), 1);
}

TEST(Detect, HashRecordIsTheDigestOfChallengeDenominationSerialAndNumber) {
  Coin c = vectors::coin(0x01020304, 0, 0, -2);
  uint8_t challenge[16];
  for (int i = 0; i < 16; ++i) challenge[i] = static_cast<uint8_t>(0xC0 + i);
  uint8_t rec[37];
  ASSERT_EQ(detect_hash_record(c, 7, challenge, rec), RC_OK);
  EXPECT_EQ(rec[0], 0xFE);
  EXPECT_EQ(rec[1], 1);
  EXPECT_EQ(rec[4], 4);
  uint8_t input[37];
  std::memcpy(input, challenge, 16);
  input[16] = 0xFE;
  input[17] = 1, input[18] = 2, input[19] = 3, input[20] = 4;
  std::memcpy(input + 21, c.an[7], 16);
  uint8_t digest[32];
  ASSERT_EQ(sha256(input, sizeof input, digest), RC_OK);
  EXPECT_EQ(std::memcmp(rec + 5, digest, 32), 0);
  EXPECT_EQ(detect_hash_record(c, 25, challenge, rec), RC_INVALID_PARAM);
}

TEST(Detect, RequestSizesStayUnderThePacketLimit) {
  EXPECT_EQ(kDetectBatch, 3119u);
  EXPECT_EQ(kDetectHashBatch, 1770u);
  EXPECT_EQ(kPownBatch, 1770u);
  EXPECT_EQ(kFindBatch, 1770u);
  EXPECT_EQ(kPownSumBatch, 13097u);
  EXPECT_LE(kDetectBatch * 21, kMaxCoinPayload);
  EXPECT_GT((kDetectBatch + 1) * 21, kMaxCoinPayload);
  EXPECT_LE(kPownSumBatch * 5 + 32, kMaxCoinPayload);
  EXPECT_GT((kPownSumBatch + 1) * 5 + 32, kMaxCoinPayload);
  EXPECT_EQ(kMaxCoinPayload, 65517u);
}

TEST(Detect, RefusesMissingKeyAndEmptyInput) {
  log_set_min_level(LOG_ERROR);
  Coin c = vectors::coin(1);
  DetectSummary s;
  DetectDetail d;
  EncryptionKey none;
  EXPECT_EQ(detect_execute(none, &c, 1, &s, &d), RC_INVALID_PARAM);
  EXPECT_EQ(detect_execute(test_key(), &c, 0, &s, &d), RC_INVALID_PARAM);
  log_set_min_level(LOG_INFO);
}

}  // namespace
