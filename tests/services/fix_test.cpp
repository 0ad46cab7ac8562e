// Tickets, FIX2 and the encryption repair's answers, judged from tables of
// answers without any network: which servers' tickets count for which coins, when a refused key
// ends a ticket run, what a FIX2 answer fixes, the payload and its refusals.
#include "services/fix.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/json_scan.h"
#include "runtime/log.h"
#include "services/answer_vectors.h"
#include "services/encryption_repair.h"

using vectors::Ans;

namespace {

// Logging is limited to errors for each test and restored to info afterwards, because many table
// cases log refusals and errors on purpose.
class FixVectors : public ::testing::Test {
 protected:
  void SetUp() override { log_set_min_level(LOG_ERROR); }
  void TearDown() override { log_set_min_level(LOG_INFO); }
};

std::vector<int> all_servers() {
  std::vector<int> s;
  for (int i = 0; i < kServerCount; ++i) s.push_back(i);
  return s;
}

// Each FIX2 record is 21 bytes, plus 100 slot bytes. 3115*21+100 = 65515 fits the limit of 65517,
// while 3116*21+100 = 65536 would not, so 3115 is the largest batch.
TEST_F(FixVectors, BatchesStayUnderThePayloadLimit) {
  EXPECT_EQ(kGetTicketBatch, 3119u);
  EXPECT_EQ(kFix2Batch, 3115u);
  EXPECT_LE(kGetTicketBatch * kTicketRecordSize, kMaxCoinPayload);
  EXPECT_LE(kFix2Batch * kFixRecordSize + kFixSlotBytes, kMaxCoinPayload);
  EXPECT_GT((kFix2Batch + 1) * kFixRecordSize + kFixSlotBytes, kMaxCoinPayload);
}

struct TicketCase {
  const char* name;
  Ans ans;
  uint8_t status;
  std::vector<uint8_t> body;
  // `received` counts servers whose ticket counted for some coin. `errors` counts only malformed
  // or failed answers, so a 242 answer, a ticket covering no coin, or a skipped server is not an
  // error.
  uint8_t expect;           // server 3's TicketResult
  bool covers0, covers1;    // server 3's ticket covers coin 0 / coin 1
  int received, errors;
};

// Server 3 gives the answer under test; the 24 others give a ticket covering both coins.
const TicketCase kTicketCases[] = {
    {"241 with ticket", Ans::kStatus, 241, {1, 2, 3, 4}, TICKET_GOT, true, true, 25, 0},
    {"241 too short", Ans::kStatus, 241, {1, 2}, TICKET_PARSE_FAILED, false, false, 24, 1},
    {"242", Ans::kStatus, 242, {}, TICKET_ALL_FAILED, false, false, 24, 0},
    {"243 covering coin 1", Ans::kStatus, 243, {0x02, 9, 9, 9, 9}, TICKET_GOT, false, true, 25, 0},
    {"243 covering none", Ans::kStatus, 243, {0x00, 9, 9, 9, 9}, TICKET_PARSE_FAILED, false, false, 24, 0},
    {"243 too short", Ans::kStatus, 243, {0x01, 9, 9}, TICKET_PARSE_FAILED, false, false, 24, 1},
    {"another status", Ans::kStatus, 252, {}, TICKET_PARSE_FAILED, false, false, 24, 1},
    {"refused 34", Ans::kRefuse34, 0, {}, TICKET_PARSE_FAILED, false, false, 24, 1},
    {"time-out", Ans::kTimeout, 0, {}, TICKET_TIMEOUT, false, false, 24, 1},
    {"network error", Ans::kNetError, 0, {}, TICKET_NET_ERROR, false, false, 24, 1},
    {"skipped", Ans::kSkipped, 0, {}, TICKET_SKIPPED, false, false, 24, 0},
    {"unproven", Ans::kUnproven, 0, {}, TICKET_PARSE_FAILED, false, false, 24, 1},
};

TEST_F(FixVectors, EachTicketAnswerCountsAsItShould) {
  const std::vector<int> servers = all_servers();
  for (const TicketCase& c : kTicketCases) {
    SCOPED_TRACE(c.name);
    // Every server starts with a 241 ticket of {7,7,7,7} that covers both coins; only server 3 is
    // replaced.
    auto res = vectors::split(kServerCount, Ans::kStatus, Ans::kStatus, 241, {7, 7, 7, 7});
    res->servers[3] = vectors::answer(3, c.ans, c.status, c.body);
    TicketTable t;
    ASSERT_EQ(get_ticket_judge(*res, 1, servers.data(), kServerCount, 2, &t), RC_OK);
    EXPECT_EQ(t.result[3], c.expect);
    EXPECT_EQ(t.covered[0][3], c.covers0);
    EXPECT_EQ(t.covered[1][3], c.covers1);
    EXPECT_EQ(t.received, c.received);
    EXPECT_EQ(t.errors, c.errors);
    TicketEntry slots[kServerCount];
    ticket_slots(t, slots);
    EXPECT_EQ(slots[3].valid, c.expect == TICKET_GOT);
    if (c.expect == TICKET_GOT) {
      // The ticket is always the last four bytes. For 241 that is the whole body; for 243 it
      // follows a mask byte whose bit k marks coin k, so 0x02 covers coin 1 only.
      EXPECT_EQ(0, std::memcmp(slots[3].ticket, c.body.data() + c.body.size() - 4, 4));
    }
    // Server 4 is untouched by the case, so its slot must still carry the baseline ticket.
    EXPECT_TRUE(slots[4].valid);
    EXPECT_EQ(slots[4].ticket[0], 7);
  }
}

TEST_F(FixVectors, AMajorityOfRefusedKeysEndsTheTicketRun) {
  struct {
    int asked, refusing;
    ResultCode expect;
  } cases[] = {{10, 5, RC_OK}, {10, 6, RC_KEY_REJECTED}, {25, 12, RC_OK}, {25, 13, RC_KEY_REJECTED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.asked) + "/" + std::to_string(c.refusing));
    // The first `refusing` servers answer 34 and the rest give tickets. The run ends at a majority
    // of the servers asked: 6 of 10 and 13 of 25 end it, while 5 of 10 and 12 of 25 do not.
    auto res = vectors::split(c.refusing, Ans::kRefuse34, Ans::kStatus, 241, {1, 1, 1, 1});
    std::vector<int> servers;
    for (int i = 0; i < c.asked; ++i) servers.push_back(i);
    TicketTable t;
    EXPECT_EQ(get_ticket_judge(*res, 1, servers.data(), c.asked, 1, &t), c.expect);
  }
}

TEST_F(FixVectors, Fix2PayloadNeedsTwentyFiveSlotsAndThirteenTickets) {
  Coin coins[2] = {vectors::coin(5, 10, 0, 1), vectors::coin(6, 10, 3, 2)};
  TicketEntry slots[kServerCount];
  for (int i = 0; i < kServerCount; ++i) {
    slots[i].server_id = static_cast<uint8_t>(i);
    slots[i].valid = i < 13;
    for (int b = 0; b < 4; ++b) slots[i].ticket[b] = static_cast<uint8_t>(i + b);
  }
  Secret p;
  ASSERT_EQ(fix2_payload_build(coins, 2, 7, slots, kServerCount, &p), RC_OK);
  // The payload is two 21-byte coin records followed by 25 four-byte ticket slots starting at
  // offset 42.
  ASSERT_EQ(p.size(), 2 * 21 + 100u);
  EXPECT_EQ(p.data()[0], 1);
  EXPECT_EQ(p.data()[4], 5);
  EXPECT_EQ(0, std::memcmp(p.data() + 5, coins[0].an[7], 16));
  EXPECT_EQ(0, std::memcmp(p.data() + 26, coins[1].an[7], 16));
  EXPECT_EQ(p.data()[42 + 4 * 12], 12);                  // slot 12: server 12's ticket
  // Slot 13 has no valid ticket, so it is written as zeros; copying it would have put 13+1 = 14 in
  // this byte.
  EXPECT_EQ(p.data()[42 + 4 * 13 + 1], 0);               // slot 13: no ticket, zeros
  // A payload needs all 25 slots, so 24 are refused. With slot 12 cleared only servers 0 to 11
  // hold tickets, 12 in all, which is one short of the 13 required.
  EXPECT_EQ(fix2_payload_build(coins, 2, 7, slots, 24, &p), RC_INVALID_PARAM);
  slots[12].valid = false;
  EXPECT_EQ(fix2_payload_build(coins, 2, 7, slots, kServerCount, &p), RC_INVALID_PARAM);
  FixResult fr;
  const int failing[1] = {20};
  EXPECT_EQ(fix_execute(coins, 2, failing, 1, slots, kServerCount, &fr, nullptr), RC_INVALID_PARAM);
  // With no failing servers there is nothing to send, and the call succeeds despite the short
  // ticket set.
  EXPECT_EQ(fix_execute(coins, 2, failing, 0, slots, kServerCount, &fr, nullptr), RC_OK);  // nothing to fix
}

TEST_F(FixVectors, Fix2AnswersMarkTheFixedCoins) {
  struct {
    const char* name;
    Ans ans;
    uint8_t status;
    std::vector<uint8_t> body;
    bool c0, c1;
    int fixed, failed, errors;
  } cases[] = {
      {"241", Ans::kStatus, 241, {}, true, true, 1, 0, 0},
      {"242", Ans::kStatus, 242, {}, false, false, 0, 1, 0},
      {"243 first coin only", Ans::kStatus, 243, {0x01}, true, false, 1, 0, 0},
      {"243 short", Ans::kStatus, 243, {}, false, false, 0, 0, 1},
      {"another status", Ans::kStatus, 198, {}, false, false, 0, 0, 1},
      {"time-out", Ans::kTimeout, 0, {}, false, false, 0, 0, 1},
  };
  const int failing[1] = {9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only server 9, the one failing server passed in, gives an answer; all the others are
    // skipped.
    auto res = vectors::split(kServerCount, Ans::kSkipped, Ans::kSkipped);
    res->servers[9] = vectors::answer(9, c.ans, c.status, c.body);
    FixResult fr;
    std::vector<ServerRow> fixed(2, ServerRow{});
    fix_judge(*res, failing, 1, 2, &fr, &fixed);
    EXPECT_EQ(fixed[0][9], c.c0);
    EXPECT_EQ(fixed[1][9], c.c1);
    // fixed, failed and errors count servers, not coins: a 243 answer with mask 0x01 fixes coin 0
    // only, yet it still adds one to fixed.
    EXPECT_EQ(fr.fixed, c.fixed);
    EXPECT_EQ(fr.failed, c.failed);
    EXPECT_EQ(fr.errors, c.errors);
  }
}

TEST_F(FixVectors, FixEncryptedAnswersAcceptOnlyBothHalves) {
  struct {
    const char* name;
    uint8_t status;
    std::vector<uint8_t> body;
    ResultCode rc;
    bool part0, part1, success;
  } cases[] = {
      {"01 01", 250, {1, 1}, RC_OK, true, true, true},
      {"01 00", 250, {1, 0}, RC_OK, true, false, false},
      {"00 01", 250, {0, 1}, RC_OK, false, true, false},
      {"short", 250, {1}, RC_ERROR, false, false, false},
      {"198", 198, {}, RC_ERROR, false, false, false},
  };
  // A 250 answer carries one byte per half, and success needs both to be 1. A short body or any
  // other status returns RC_ERROR with every flag false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerResult r = vectors::answer(4, Ans::kStatus, c.status, c.body);
    FixEncryptionResult out;
    EXPECT_EQ(fix_encrypted_read(r, &out), c.rc);
    EXPECT_EQ(out.part0, c.part0);
    EXPECT_EQ(out.part1, c.part1);
    EXPECT_EQ(out.success, c.success);
  }
}

TEST_F(FixVectors, FixEncryptedBodyCarriesBothTicketsInOrder) {
  Coin c = vectors::coin(0x01020304, 10, 0, 3);
  EncryptTicket a, b;
  a.helper = 5, a.split = 0, a.valid = true;
  b.helper = 9, b.split = 1, b.valid = true;
  std::memset(a.ticket, 0xAA, 16);
  std::memset(b.ticket, 0xBB, 16);
  uint8_t body[kFixEncryptedBody];
  ASSERT_EQ(fix_encrypted_body(c, a, b, body), RC_OK);
  // Bytes 1 to 4 are the serial 0x01020304 high byte first. Byte 6 is helper 5 and byte 7 is split
  // 0, followed by ticket a in bytes 9 to 24. The second ticket repeats that shape at bytes 25 to
  // 43.
  const uint8_t head[9] = {3, 1, 2, 3, 4, 2, 5, 0, 0};
  EXPECT_EQ(0, std::memcmp(body, head, 9));
  EXPECT_EQ(body[9], 0xAA);
  EXPECT_EQ(body[24], 0xAA);
  EXPECT_EQ(body[25], 9);
  EXPECT_EQ(body[26], 1);
  EXPECT_EQ(body[27], 0);
  EXPECT_EQ(body[28], 0xBB);
  EXPECT_EQ(body[43], 0xBB);
  b.valid = false;
  // Both tickets must be valid, or the body is refused.
  EXPECT_EQ(fix_encrypted_body(c, a, b, body), RC_INVALID_PARAM);
}

// This availability check reports every server as reachable except server 7.
bool down_7(int server) { return server != 7; }

TEST_F(FixVectors, EscalationPlanRepairsOnlyReachableRefusingServers) {
  uint8_t st[kServerCount];
  for (int i = 0; i < kServerCount; ++i) st[i] = 241;
  st[2] = st[7] = st[11] = 34;  // refused the key; 7 is unavailable
  st[3] = 25;                   // unknown key: neither broken nor helper
  st[4] = 0;                    // no answer
  EscalationPlan p;
  // Servers 2, 7 and 11 refused the key, but 7 is unreachable, so 2 and 11 are broken and 7 is
  // dropped. Removing servers 2, 3, 4, 7 and 11 from 25 leaves 20 helpers.
  escalation_plan(st, down_7, &p);
  EXPECT_EQ(p.broken_count, 2);
  EXPECT_EQ(p.broken[0], 2);
  EXPECT_EQ(p.broken[1], 11);
  EXPECT_EQ(p.dropped, 1);
  EXPECT_EQ(p.helper_count, 20);
}

}  // namespace
