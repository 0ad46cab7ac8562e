// POWN and POWN SUM without any network: each kind of answer against the code it leaves, the
// payloads, committing proposed numbers, and a failing random source stopping the run before
// anything is sent.
#include "services/pown.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/log.h"
#include "services/answer_vectors.h"
#include "services/grade.h"

using vectors::Ans;

namespace {

// Fixture for the POWN tests: it raises the log threshold for the length of each test and lowers
// it again afterwards.
class PownTest : public ::testing::Test {
 protected:
  // While a test runs, only errors are logged; TearDown sets the level back to info, so later
  // tests in the same process see the usual level.
  void SetUp() override { log_set_min_level(LOG_ERROR); }
  void TearDown() override { log_set_min_level(LOG_INFO); }
};

// Server 3 gives the answer under test; the codes start from 0 as after the run's reset.
TEST_F(PownTest, EachAnswerKindGivesItsCode) {
  // One row per answer kind: what server 3 sends, how many coins the request holds, the answer
  // body, and the codes expected for the first two coins on server 3.
  struct Case {
    const char* name;
    Ans ans;
    size_t coins;
    std::vector<uint8_t> body;
    uint8_t expect[2];
  };
  // In the "243" rows, the single body byte 0x02 with two coins marks coin 0 failed and coin 1
  // authentic. The same one byte with nine coins is too short, so every coin gets a server error
  // rather than a partial reading.
  const Case cases[] = {
      {"241", Ans::kPass, 2, {}, {POWN_AUTH_SUCCESS, POWN_AUTH_SUCCESS}},
      {"242", Ans::kFail, 2, {}, {POWN_FAIL_SUCCESS, POWN_FAIL_SUCCESS}},
      {"243 enough bytes", Ans::kMixed, 2, {0x02}, {POWN_FAIL_SUCCESS, POWN_AUTH_SUCCESS}},
      {"243 too few bytes", Ans::kMixed, 9, {0xFF}, {POWN_SERVER_ERROR, POWN_SERVER_ERROR}},
      {"16", Ans::kRefuse16, 2, {}, {POWN_SERVER_ERROR, POWN_SERVER_ERROR}},
      {"25", Ans::kRefuse25, 2, {}, {POWN_SERVER_ERROR, POWN_SERVER_ERROR}},
      {"34", Ans::kRefuse34, 2, {}, {POWN_SERVER_ERROR, POWN_SERVER_ERROR}},
      {"37", Ans::kRefuse37, 2, {}, {POWN_SERVER_ERROR, POWN_SERVER_ERROR}},
      {"another status", Ans::kStatus, 2, {}, {POWN_SERVER_ERROR, POWN_SERVER_ERROR}},
      {"time-out", Ans::kTimeout, 2, {}, {POWN_TIMEOUT, POWN_TIMEOUT}},
      {"network error", Ans::kNetError, 2, {}, {POWN_NET_ERROR, POWN_NET_ERROR}},
      {"cut off by early finish", Ans::kCutOff, 2, {}, {POWN_TIMEOUT, POWN_TIMEOUT}},
      {"unproven echo", Ans::kUnproven, 2, {}, {POWN_SERVER_ERROR, POWN_SERVER_ERROR}},
      {"not attempted", Ans::kSkipped, 2, {}, {POWN_UNTRIED, POWN_UNTRIED}},
  };
  // Each table runs twice. The flag 1 is judged as POWN and 0 as POWN SUM, as the trace label
  // shows.
  for (uint32_t enc : {1u, 0u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enc ? " (POWN)" : " (POWN SUM)"));
      // Both answer kinds are kPass, so every server starts with a passing answer. Only server 3
      // is then replaced with the answer under test.
      auto res = vectors::split(kServerCount, Ans::kPass, Ans::kPass);
      res->servers[3] = vectors::answer(3, c.ans, 252, c.body);
      std::vector<Coin> coins;
      // Serial numbers 10, 11, and so on. Every coin starts untried, so any code left on server 3
      // comes from the judgement.
      for (size_t k = 0; k < c.coins; ++k) coins.push_back(vectors::coin(10 + k, POWN_UNTRIED));
      int skipped = 0;
      pown_judge_array(*res, enc, coins.data(), coins.size(), &skipped);
      EXPECT_EQ(coins[0].pown_status[3], c.expect[0]);
      EXPECT_EQ(coins[1].pown_status[3], c.expect[1]);
      // Server 4 must stay authentic whatever server 3 answered, which shows that one server's
      // answer touches only its own column.
      EXPECT_EQ(coins[0].pown_status[4], POWN_AUTH_SUCCESS);
      // The count is per server, not per coin: two coins under one skipped server give 1, not 2.
      EXPECT_EQ(skipped, c.ans == Ans::kSkipped ? 1 : 0);
    }
  }
}

// What those codes grade to at the boundaries that matter for POWN: the answers lost on 13
// servers leave a coin in Limbo, 5 down a coin Fracked, and 13 failing verdicts Counterfeit.
TEST_F(PownTest, LostAnswersGradeLimboAndFailedVerdictsCounterfeit) {
  // Here n is how many servers give the answer `first`, and the rest pass. The verdict is the
  // grade expected from the codes that result.
  struct Case {
    int n;
    Ans first;
    int verdict;
  } cases[] = {
      {0, Ans::kPass, GRADE_BANK},          {5, Ans::kNetError, GRADE_FRACKED},
      {12, Ans::kTimeout, GRADE_FRACKED},   {13, Ans::kTimeout, GRADE_LIMBO},
      {13, Ans::kCutOff, GRADE_LIMBO},      {13, Ans::kUnproven, GRADE_LIMBO},
      {12, Ans::kFail, GRADE_FRACKED},      {13, Ans::kFail, GRADE_COUNTERFEIT},
      {13, Ans::kRefuse34, GRADE_LIMBO},
  };
  // The pairs straddle each boundary. For example, 12 time-outs grade Fracked and 13 grade Limbo,
  // and 12 failures grade Fracked while 13 grade Counterfeit. 13 refusals of kind 34 grade Limbo,
  // not Counterfeit, because a refusal leaves a server error rather than a failing verdict.
  for (const auto& c : cases) {
    auto res = vectors::split(c.n, c.first, Ans::kPass);
    Coin coin = vectors::coin(1);
    // The skip counter may be null.
    pown_judge_array(*res, 1, &coin, 1, nullptr);
    EXPECT_EQ(grade_verdict(coin.pown_status), c.verdict) << c.n;
  }
}

TEST_F(PownTest, CommitCopiesProposedNumbersOnlyWhereAuthentic) {
  Coin c = vectors::coin(42);
  for (int i = 0; i < kServerCount; ++i) {
    // Each server's proposed number is filled with its own byte (0xA0 + i), so a copied number can
    // be told from the old one.
    std::memset(c.pan[i], 0xA0 + i, kAnSize);
    // Servers 0 to 19 are authentic and servers 20 to 24 are lost to network errors.
    c.pown_status[i] = i < 20 ? POWN_AUTH_SUCCESS : POWN_NET_ERROR;
  }
  Coin before = c;
  // A fresh test coin has no proposed numbers flagged, so this first commit must leave every old
  // number as it was.
  pown_commit_pans(&c);
  EXPECT_EQ(std::memcmp(c.an, before.an, sizeof c.an), 0) << "nothing without has_pans";
  c.has_pans = true;
  // With the flag set, the commit copies pan into an only for the 20 authentic servers, and the 5
  // others keep their old numbers.
  pown_commit_pans(&c);
  for (int i = 0; i < kServerCount; ++i)
    EXPECT_EQ(std::memcmp(c.an[i], i < 20 ? before.pan[i] : before.an[i], kAnSize), 0) << i;
  // A null coin is accepted and does nothing.
  pown_commit_pans(nullptr);
}

TEST_F(PownTest, SumPayloadHoldsRecordsThenTheXorOfNumbersThenTheAd) {
  // The first serial, 0x01000001, has a 1 in its highest and lowest bytes. That makes its
  // big-endian position in the record visible at bytes 1 and 4.
  Coin coins[3] = {vectors::coin(0x01000001, 0, 1), vectors::coin(2, 0, 50), vectors::coin(3, 0, 99)};
  Coin* ptrs[3] = {&coins[0], &coins[1], &coins[2]};
  uint8_t ad[16];
  for (int b = 0; b < 16; ++b) ad[b] = static_cast<uint8_t>(0x5A ^ b);
  Secret payload;
  // The payload for server 6 is three 5-byte records (bytes 0 to 14), then the XOR of the three
  // coins' numbers for that server (bytes 15 to 30), then the 16 bytes of ad (bytes 31 to 46).
  pown_sum_payload(ptrs, 3, 6, ad, &payload);
  ASSERT_EQ(payload.size(), 3u * 5 + 32);  // 47
  EXPECT_EQ(payload[1], 1);
  EXPECT_EQ(payload[4], 1);
  // Byte 9 is the last byte of the second record, so it holds the low byte of serial 2.
  EXPECT_EQ(payload[9], 2);
  for (int b = 0; b < 16; ++b) {
    EXPECT_EQ(payload[15 + b], coins[0].an[6][b] ^ coins[1].an[6][b] ^ coins[2].an[6][b]) << b;
    EXPECT_EQ(payload[31 + b], ad[b]);
  }
  // Each proposed number is built as the old number XOR ad; here that is checked at byte 15 of
  // server 24 for the third coin. Building them also sets has_pans.
  ASSERT_EQ(pown_sum_generate_pans(coins, 3, ad), RC_OK);
  EXPECT_TRUE(coins[2].has_pans);
  EXPECT_EQ(coins[2].pan[24][15], coins[2].an[24][15] ^ ad[15]);
  EXPECT_EQ(pown_sum_generate_pans(nullptr, 3, ad), RC_INVALID_PARAM);

  // The default random source gives coin 0 fresh proposed numbers before the plain POWN payload is
  // built.
  pown_random_pans(&coins[0]);
  Secret p20;
  // A plain POWN record is 37 bytes: 5 bytes for the coin, its 16-byte current number for server
  // 24 at offset 5, then the 16-byte proposed number at offset 21.
  pown_payload(ptrs, 3, 24, &p20);
  ASSERT_EQ(p20.size(), 3u * 37);
  EXPECT_EQ(std::memcmp(p20.data() + 5, coins[0].an[24], 16), 0);
  EXPECT_EQ(std::memcmp(p20.data() + 21, coins[0].pan[24], 16), 0);
}

// A failing random source stops the run before the transport is even looked at.
TEST_F(PownTest, FailingRandomSourceStopsBeforeAnythingIsSent) {
  int calls = 0;
  // This source counts its calls, zero-fills the buffer and still reports RC_ENCRYPTION. The run
  // must therefore trust the return code, not the bytes.
  RandomSource failing = [&calls](void* buffer, size_t length) {
    ++calls;
    std::memset(buffer, 0, length);
    return RC_ENCRYPTION;
  };
  Coin c = vectors::coin(5);
  EXPECT_EQ(pown_random_pans(&c, failing), RC_ENCRYPTION);
  // The failed draw leaves the coin without proposed numbers.
  EXPECT_FALSE(c.has_pans);

  KeyCoin k;
  k.present = true;
  k.serial_number = 9;
  EncryptionKey key = encryption_key_of(k);
  // Encrypted POWN gets a key made from key coin 9, and POWN SUM runs without one. Both must stop
  // on the random failure.
  for (bool sum : {false, true}) {
    Coin coins[2] = {vectors::coin(5), vectors::coin(6)};
    PownOptions o;
    o.key = sum ? nullptr : &key;
    o.sum = sum;
    o.random = failing;
    PownResults r;
    EXPECT_EQ(pown_execute(coins, 2, o, &r), RC_ENCRYPTION) << sum;
    // Zero requests means the run returned before sending anything, and the first coin never took
    // on proposed numbers.
    EXPECT_EQ(r.requests, 0);
    EXPECT_FALSE(coins[0].has_pans);
  }
  // At least three calls are expected: the direct draw above, plus at least one inside each of the
  // two runs.
  EXPECT_GE(calls, 3);
}

TEST_F(PownTest, EncryptedPownNeedsAKey) {
  Coin c = vectors::coin(5);
  PownOptions o;
  PownResults r;
  // Default options ask for encrypted POWN without a key, which is refused. A null coin array is
  // refused as well.
  EXPECT_EQ(pown_execute(&c, 1, o, &r), RC_INVALID_PARAM);
  EXPECT_EQ(pown_execute(nullptr, 1, o, &r), RC_INVALID_PARAM);
}

}  // namespace
