// The servers' side of detect, detect-hash, POWN, POWN SUM and find, driven by requests laid out
// by hand from the command tables and sent over loopback: each command judges coins by the
// server's own numbers, only the POWN commands change them, and what they change is on disk
// before the answer leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "sim_app.h"
#include "support/test_support.h"
#include "wire_helpers.h"

using simtest::body_of;
using simtest::HandRequest;
using simtest::HandResponse;
using simtest::numbers_in;
using simtest::put;
using simtest::put_coin;
using simtest::random_number;
using simtest::to_hex;
using Bytes = std::vector<uint8_t>;

namespace {

// Detect, detect-hash, POWN and POWN SUM are sent in group 1 and find in group 2, as the requests
// below show.
constexpr uint8_t kDetect = 10, kDetectHash = 12, kPown = 20, kPownSum = 21, kFind = 60;
// Denomination 1 at serial 900000, well past every serial these tests mint, so no server holds it.
const SimCoinId kUnknown{1, 900000};

// The simulator binary, started as a child process by the command-line and kill tests.
std::string sim_bin() { return KOVRA_SIM_BIN; }

Bytes flipped(Bytes b) {
  // Flips bit 4 of byte 7 of a copy; a byte 0x00 becomes 0x10. It gives a number, or a sum, that
  // is one bit wrong.
  b[7] ^= 0x10;
  return b;
}

Bytes xored(const Bytes& a, const Bytes& b) {
  Bytes out(16);
  // Reads the first 16 bytes of each input. POWN SUM's sum is the XOR of the listed coins'
  // numbers, and its new numbers are old XOR AD.
  for (size_t i = 0; i < 16; ++i) out[i] = a[i] ^ b[i];
  return out;
}

class CoinCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mints twelve coins of denomination 1 and two of -2. The two -2 coins, last in mint order,
    // become keys A and B, so tests can change coins_[0..11] without touching the keys.
    ASSERT_NO_FATAL_FAILURE(simtest::start_ephemeral(&app_, dir_.sub("state"), &ports_));
    MintRequest m;
    m.batches = {{1, 12}, {-2, 2}};
    MintResult r;
    ASSERT_EQ(app_.control().mint(m, &r), RC_OK);
    for (const MintedCoin& c : r.coins) coins_.push_back({c.denomination, c.serial});
    key_a_ = coins_[12];
    key_b_ = coins_[13];
  }

  Bytes number(int server, SimCoinId c) { return simtest::from_hex(app_.control().numbers(c)[server]); }
  // Each key is a coin plus that server's number for it. A key built for one server fails on any
  // other.
  simtest::Key key(int server, SimCoinId c) { return {c.denomination, c.serial, number(server, c)}; }

  // One request over TCP, keyed with the two key coins for types 1 and 8.
  HandResponse ask(int server, uint8_t group, uint8_t command, uint8_t type, const Bytes& payload,
                   HandRequest* keep = nullptr) {
    HandRequest local;
    // With keep, the caller's request object is used, so a test can set its own challenge before
    // sending and still have it for checking the reply.
    HandRequest& r = keep ? *keep : local;
    r.server = uint8_t(server);
    r.group = group;
    r.command = command;
    r.enc_type = type;
    // Both keys are filled whatever the encryption type.
    r.a = key(server, key_a_);
    r.b = key(server, key_b_);
    r.payload = payload;
    return simtest::read_response(r, simtest::tcp_exchange(ports_[server], simtest::build(&r)));
  }

  // Every server's numbers of every minted coin, to show that a command changed nothing.
  std::vector<std::vector<std::string>> snapshot() {
    // 14 coins × 25 servers of hex strings. Equal snapshots show no number changed anywhere.
    std::vector<std::vector<std::string>> out;
    for (SimCoinId c : coins_) out.push_back(app_.control().numbers(c));
    return out;
  }

  testsupport::TempDir dir_;
  SimApp app_;
  std::vector<int> ports_;
  std::vector<SimCoinId> coins_;  // 12 coins of denomination 1, then the two key coins
  SimCoinId key_a_, key_b_;
};

TEST_F(CoinCommands, DetectPassesACoinOnlyWhereItsNumberIsTheServersOwn) {
  enum Kind { kGood, kWrong, kOtherServers, kUnknownCoin };
  struct Case {
    // Expected results: 241 when all pass and 242 when none do, both with no body. Otherwise 243
    // and a bitmap with coin k at bit k % 8 of byte k / 8. For "only the last passes", coin 7 is
    // bit 7 of byte 0, giving 0x80.
    const char* name;
    std::vector<Kind> coins;
    uint8_t status;
    Bytes body;
  } cases[] = {
      {"every number right", {kGood, kGood, kGood}, 241, {}},
      {"every number wrong, an unknown coin among them", {kWrong, kUnknownCoin, kOtherServers}, 242, {}},
      // Passes at 0, 2, 3 and 8: bits 0, 2, 3 of byte 0 and bit 0 of byte 1.
      {"ten coins, mixed",
       {kGood, kWrong, kGood, kGood, kUnknownCoin, kOtherServers, kWrong, kWrong, kGood, kWrong},
       243,
       {0x0D, 0x01}},
      {"eight coins, only the last passes",
       {kWrong, kWrong, kWrong, kWrong, kWrong, kWrong, kWrong, kGood},
       243,
       {0x80}},
  };
  auto before = snapshot();
  int server = 0;
  for (uint8_t type : {1, 8}) {
    for (const Case& c : cases) {
      // Eight runs step the server by three: 3, 6, 9, 12, 15, 18, 21, 24.
      server = (server + 3) % 25;
      SCOPED_TRACE(testing::Message() << c.name << ", type " << int(type) << ", server " << server);
      Bytes payload;
      for (size_t k = 0; k < c.coins.size(); ++k) {
        // Position k uses coins_[k] unless it is the unknown coin. In the ten-coin case, position
        // 4 is kUnknown.
        SimCoinId coin = c.coins[k] == kUnknownCoin ? kUnknown : coins_[k];
        put_coin(&payload, coin);
        switch (c.coins[k]) {
          case kGood: put(&payload, number(server, coin)); break;
          case kWrong: put(&payload, flipped(number(server, coin))); break;
          // A number that really belongs to the coin, but on the next server, so this server must
          // still fail it.
          case kOtherServers: put(&payload, number((server + 1) % 25, coin)); break;
          case kUnknownCoin: put(&payload, random_number()); break;
        }
      }
      // Each detect record is 5 coin bytes and a 16-byte number.
      ASSERT_EQ(payload.size(), c.coins.size() * 21);
      HandResponse resp = ask(server, 1, kDetect, type, payload);
      ASSERT_TRUE(resp.ok);
      EXPECT_TRUE(resp.proven);
      EXPECT_EQ(resp.status, c.status);
      EXPECT_EQ(body_of(resp), c.body);
      if (c.body.empty()) {
        EXPECT_EQ(resp.body_length, 0u) << "241 and 242 carry no body";
      }
    }
  }
  EXPECT_EQ(snapshot(), before) << "detect changes nothing";
  // Numbers in clear are refused: detect needs a key.
  Bytes payload;
  put_coin(&payload, coins_[0]);
  put(&payload, number(4, coins_[0]));
  // Type 0 sends the numbers in clear. It must come back proven, with status 27 and no body.
  HandResponse resp = ask(4, 1, kDetect, 0, payload);
  EXPECT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 27);
  EXPECT_TRUE(resp.plain.empty());
}

TEST_F(CoinCommands, DetectHashRecomputesTheHashFromTheRequestsChallengeAndItsOwnNumber) {
  const int server = 17;
  HandRequest r;
  // The test picks the challenge so it can compute the hashes the server should expect.
  r.own_challenge = true;
  simtest::make_challenge(r.challenge);
  uint8_t other_challenge[16];
  simtest::make_challenge(other_challenge);
  // SHA-256 over challenge (16) ‖ coin (5) ‖ number (16) gives 32 bytes. A record is then 5 + 32 =
  // 37 bytes.
  auto hash = [&](const uint8_t* challenge, SimCoinId c, const Bytes& an) {
    Bytes in(challenge, challenge + 16);
    put_coin(&in, c);
    put(&in, an);
    Bytes out(32);
    EXPECT_EQ(sha256(in.data(), in.size(), out.data()), RC_OK);
    return out;
  };
  Bytes payload;
  // Coin 0: right. Coin 1: hashed with another challenge. Coin 2: right. Coin 3: hashed with
  // another server's number. Coin 4: unknown to the server. Passes at 0 and 2.
  put_coin(&payload, coins_[0]);
  put(&payload, hash(r.challenge, coins_[0], number(server, coins_[0])));
  put_coin(&payload, coins_[1]);
  put(&payload, hash(other_challenge, coins_[1], number(server, coins_[1])));
  put_coin(&payload, coins_[2]);
  put(&payload, hash(r.challenge, coins_[2], number(server, coins_[2])));
  put_coin(&payload, coins_[3]);
  put(&payload, hash(r.challenge, coins_[3], number(server + 1, coins_[3])));
  put_coin(&payload, kUnknown);
  put(&payload, hash(r.challenge, kUnknown, random_number()));
  ASSERT_EQ(payload.size(), 5u * 37);
  auto before = snapshot();
  HandResponse resp = ask(server, 1, kDetectHash, 0, payload, &r);
  ASSERT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 243);
  // Coins 0 and 2 pass: bits 0 and 2 make 0x05.
  EXPECT_EQ(body_of(resp), (Bytes{0x05}));

  HandRequest all;
  all.own_challenge = true;
  simtest::make_challenge(all.challenge);
  Bytes good;
  for (int k = 0; k < 3; ++k) {
    put_coin(&good, coins_[k]);
    put(&good, hash(all.challenge, coins_[k], number(server, coins_[k])));
  }
  resp = ask(server, 1, kDetectHash, 0, good, &all);
  EXPECT_EQ(resp.status, 241);
  EXPECT_TRUE(resp.plain.empty());
  // The same hashes under a fresh challenge prove nothing.
  resp = ask(server, 1, kDetectHash, 0, good);
  EXPECT_EQ(resp.status, 242);
  EXPECT_EQ(snapshot(), before) << "detect-hash changes nothing";
  // Detect-hash travels in clear; a keyed one is refused.
  resp = ask(server, 1, kDetectHash, 1, good);
  EXPECT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 27);
}

TEST_F(CoinCommands, PownInstallsTheProposedNumberOnlyWherePresentedMatches) {
  const int server = 7;
  Bytes p0 = random_number(), p1 = random_number(), p4 = random_number();
  Bytes old0 = number(server, coins_[0]), old1 = number(server, coins_[1]), old3 = number(server, coins_[3]);
  // Each record is coin (5), presented (16), proposed (16): 37 bytes. Coins pass at positions 0
  // and 4, so the bitmap is bits 0 and 4, or 0x11.
  Bytes payload;
  put_coin(&payload, coins_[0]);  // right number: owned
  put(&payload, old0);
  put(&payload, p0);
  put_coin(&payload, coins_[1]);  // wrong number: stays
  put(&payload, flipped(old1));
  put(&payload, p1);
  put_coin(&payload, kUnknown);   // unknown: not created
  put(&payload, random_number());
  put(&payload, random_number());
  put_coin(&payload, coins_[3]);  // right number, but an all-zero proposal: refused
  put(&payload, old3);
  put(&payload, Bytes(16, 0));
  put_coin(&payload, coins_[4]);  // right number: owned
  put(&payload, number(server, coins_[4]));
  put(&payload, p4);
  ASSERT_EQ(payload.size(), 5u * 37);
  // Every server's numbers for coins_[0] before the POWN, to show that only server 7 changes.
  auto others_before = app_.control().numbers(coins_[0]);
  HandResponse resp = ask(server, 1, kPown, 1, payload);
  ASSERT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 243);
  EXPECT_EQ(body_of(resp), (Bytes{0x11}));
  EXPECT_EQ(number(server, coins_[0]), p0);
  EXPECT_EQ(number(server, coins_[4]), p4);
  EXPECT_EQ(number(server, coins_[1]), old1);
  EXPECT_EQ(number(server, coins_[3]), old3);
  EXPECT_FALSE(app_.table().contains(server, kUnknown));
  auto others_after = app_.control().numbers(coins_[0]);
  for (int s = 0; s < 25; ++s) {
    if (s != server) {
      EXPECT_EQ(others_after[s], others_before[s]) << "server " << s << " was not asked";
    }
  }

  // The coin now answers to its new number only.
  Bytes detect;
  put_coin(&detect, coins_[0]);
  put(&detect, p0);
  EXPECT_EQ(ask(server, 1, kDetect, 1, detect).status, 241);
  // Keeps only the 5 coin bytes and appends the old number in place of p0.
  detect.resize(5);
  put(&detect, old0);
  EXPECT_EQ(ask(server, 1, kDetect, 1, detect).status, 242);
  // Presenting the old number again takes nothing.
  Bytes again(payload.begin(), payload.begin() + 37);
  EXPECT_EQ(ask(server, 1, kPown, 1, again).status, 242);
  EXPECT_EQ(number(server, coins_[0]), p0);

  // Over the dual key every coin with its right number is owned: 241 without a body.
  Bytes pair;
  Bytes p5 = random_number(), p6 = random_number();
  for (auto [k, p] : {std::pair<int, Bytes>{5, p5}, {6, p6}}) {
    put_coin(&pair, coins_[k]);
    put(&pair, number(server, coins_[k]));
    put(&pair, p);
  }
  // Type 8 sends with both keys. Both coins have their right numbers, so the reply is 241 with no
  // body.
  resp = ask(server, 1, kPown, 8, pair);
  ASSERT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 241);
  EXPECT_TRUE(resp.plain.empty());
  EXPECT_EQ(number(server, coins_[5]), p5);
  EXPECT_EQ(number(server, coins_[6]), p6);

  // Numbers in clear are refused and change nothing.
  Bytes clear;
  put_coin(&clear, coins_[7]);
  Bytes old7 = number(server, coins_[7]);
  put(&clear, old7);
  put(&clear, random_number());
  // Type 0 is refused with 27 before anything is installed.
  resp = ask(server, 1, kPown, 0, clear);
  EXPECT_EQ(resp.status, 27);
  EXPECT_EQ(number(server, coins_[7]), old7);
}

TEST_F(CoinCommands, PownSumChangesEveryListedCoinOnlyWhenTheSumIsRight) {
  const int server = 11;
  std::vector<SimCoinId> three = {coins_[0], coins_[1], coins_[2]};
  // Payload: each coin's 5 bytes, then the 16-byte sum, then the 16-byte AD. For three coins, 3 ×
  // 5 + 32 = 47 bytes.
  auto request = [&](const std::vector<SimCoinId>& coins, const Bytes& sum, const Bytes& ad) {
    Bytes p;
    for (SimCoinId c : coins) put_coin(&p, c);
    put(&p, sum);
    put(&p, ad);
    return p;
  };
  Bytes sum(16, 0);
  std::vector<Bytes> old;
  // Starts from sixteen zero bytes, so the result is n0 XOR n1 XOR n2 of this server's numbers.
  for (SimCoinId c : three) {
    old.push_back(number(server, c));
    sum = xored(sum, old.back());
  }
  Bytes ad = random_number();
  auto before = snapshot();

  struct Case {
    const char* name;
    Bytes payload;
    uint8_t status;
  } refused[] = {
      {"sum one bit off", request(three, flipped(sum), ad), 242},
      {"an unknown coin in the list", request({coins_[0], coins_[1], coins_[2], kUnknown}, sum, ad), 242},
      {"a coin missing from the list", request({coins_[0], coins_[1]}, sum, ad), 242},
      {"a coin listed twice", request({coins_[0], coins_[1], coins_[2], coins_[2], coins_[2]}, sum, ad), 198},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    HandResponse resp = ask(server, 1, kPownSum, 0, c.payload);
    ASSERT_TRUE(resp.proven);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_TRUE(resp.plain.empty());
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(ask(server, 1, kPownSum, 1, request(three, sum, ad)).status, 27) << "POWN SUM travels in clear";
  EXPECT_EQ(snapshot(), before);

  Bytes payload = request(three, sum, ad);
  ASSERT_EQ(payload.size(), 3u * 5 + 32);
  // On success each listed coin's number on this server becomes its old number XOR AD. Other
  // servers keep theirs.
  HandResponse resp = ask(server, 1, kPownSum, 0, payload);
  ASSERT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 241);
  EXPECT_TRUE(resp.plain.empty());
  for (size_t k = 0; k < three.size(); ++k) {
    EXPECT_EQ(number(server, three[k]), xored(old[k], ad)) << "coin " << k;
    auto all = app_.control().numbers(three[k]);
    for (int s = 0; s < 25; ++s) {
      if (s != server) {
        EXPECT_EQ(all[s], before[k][s]) << "server " << s << " was not asked";
      }
    }
  }
  // The old sum no longer proves anything.
  EXPECT_EQ(ask(server, 1, kPownSum, 0, payload).status, 242);
  EXPECT_EQ(number(server, three[0]), xored(old[0], ad));
}

TEST_F(CoinCommands, FindTellsPerCoinWhetherThePresentedOrTheProposedNumberMatches) {
  const int server = 3;
  // A coin whose number on this server is all zero: an all-zero proposal must not match it.
  SimCoinId zeroed = coins_[9];
  // Sets the number only on server 3 to sixteen zero bytes. The other servers keep their numbers.
  ASSERT_EQ(app_.control().set_numbers(zeroed, {Secret(16)}, {server}), RC_OK);
  enum Kind { kAn, kPan, kNeither, kUnknownCoin, kZeroPan };
  struct Case {
    const char* name;
    std::vector<Kind> coins;
    uint8_t status;
    Bytes body;
  } cases[] = {
      {"every presented number matches", {kAn, kAn, kAn}, 209, {}},
      {"every proposed number matches", {kPan, kPan}, 210, {}},
      {"nothing matches", {kNeither, kUnknownCoin, kZeroPan}, 208, {}},
      {"mixed", {kAn, kPan, kNeither, kUnknownCoin, kZeroPan, kAn}, 211, {1, 2, 0, 0, 0, 1}},
  };
  auto before = snapshot();
  for (uint8_t type : {1, 8}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", type " << int(type));
      Bytes payload;
      for (size_t k = 0; k < c.coins.size(); ++k) {
        // A kZeroPan entry always names the zeroed coin, coins_[9]. The other entries use
        // coins_[k]; with at most six coins per case they never reach index 9.
        SimCoinId coin = c.coins[k] == kUnknownCoin ? kUnknown : c.coins[k] == kZeroPan ? zeroed : coins_[k];
        put_coin(&payload, coin);
        switch (c.coins[k]) {
          case kAn:
            put(&payload, number(server, coin));
            // Odd positions get a random proposal and even ones an all-zero one. A presented match
            // must win either way.
            put(&payload, k % 2 ? random_number() : Bytes(16, 0));
            break;
          case kPan:
            put(&payload, random_number());
            put(&payload, number(server, coin));
            break;
          case kNeither:
          case kUnknownCoin:
            put(&payload, random_number());
            put(&payload, random_number());
            break;
          case kZeroPan:
            put(&payload, random_number());
            put(&payload, Bytes(16, 0));
            break;
        }
      }
      HandResponse resp = ask(server, 2, kFind, type, payload);
      ASSERT_TRUE(resp.proven);
      EXPECT_EQ(resp.status, c.status);
      EXPECT_EQ(body_of(resp), c.body);
      if (type == 1 && !c.body.empty()) {
        // For type 1 the raw body, without its last two bytes, must differ from the plain codes.
        EXPECT_NE(Bytes(resp.body.begin(), resp.body.end() - 2), c.body) << "the codes travel encrypted";
      }
    }
  }
  // Find is a query: every number on every server is unchanged.
  EXPECT_EQ(snapshot(), before) << "find changes nothing";
  Bytes clear;
  put_coin(&clear, coins_[0]);
  put(&clear, number(server, coins_[0]));
  put(&clear, random_number());
  EXPECT_EQ(ask(server, 2, kFind, 0, clear).status, 27) << "find carries numbers: it must be keyed";
}

TEST_F(CoinCommands, PayloadThatIsNotWholeRecordsIsRefusedAndChangesNothing) {
  const int server = 20;
  auto record = [&](uint8_t command, SimCoinId c) {
    Bytes p;
    put_coin(&p, c);
    Bytes an = number(server, c);
    // A detect-hash record is 5 coin bytes and 32 zero bytes. The other commands take the coin's
    // number, and POWN and find add a random proposal, giving 21 or 37 bytes.
    if (command == kDetectHash) {
      p.resize(5 + 32);
    } else {
      put(&p, an);
    }
    if (command == kPown || command == kFind) put(&p, random_number());
    return p;
  };
  auto plus = [](Bytes b, size_t n) {
    // Pads a copy with n bytes of 0x5A after a whole record.
    b.resize(b.size() + n, 0x5A);
    return b;
  };
  // A coin and a half in front of a right sum and an AD: the last 32 bytes no longer are those.
  Bytes coin_and_a_half;
  put_coin(&coin_and_a_half, coins_[0]);
  coin_and_a_half.insert(coin_and_a_half.end(), {0x01, 0x00, 0x00});
  put(&coin_and_a_half, number(server, coins_[0]));
  put(&coin_and_a_half, random_number());
  struct Case {
    const char* name;
    uint8_t group, command, type;
    Bytes payload;
  } cases[] = {
      {"detect, a record and a byte", 1, kDetect, 1, plus(record(kDetect, coins_[0]), 1)},
      {"detect, no coin", 1, kDetect, 8, {}},
      {"detect-hash, a record short of a byte", 1, kDetectHash, 0, Bytes(36, 1)},
      {"POWN, a right record and twenty bytes", 1, kPown, 1, plus(record(kPown, coins_[0]), 20)},
      {"POWN, no coin", 1, kPown, 1, {}},
      {"POWN SUM, the trailer alone", 1, kPownSum, 0, Bytes(32, 0)},
      {"POWN SUM, a right sum after a coin and a half", 1, kPownSum, 0, coin_and_a_half},
      {"find, a record and a byte", 2, kFind, 1, plus(record(kFind, coins_[0]), 1)},
  };
  auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandResponse resp = ask(server, c.group, c.command, c.type, c.payload);
    ASSERT_TRUE(resp.ok);
    EXPECT_TRUE(resp.proven);
    EXPECT_EQ(resp.status, 198) << "neither a verdict nor an encryption refusal";
    EXPECT_TRUE(resp.plain.empty());
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CoinCommands, FaultRulesApplyToPownAndADroppedAnswerStillOwnsTheCoin) {
  const int server = 9;
  struct Case {
    const char* name;
    FaultKind kind;
    uint8_t status;      // the rule's status (refuse, status)
    bool answered;
    uint8_t seen;        // the status the client sees when answered
    bool changed;
  } cases[] = {
      {"drop: applied, the answer lost", FaultKind::kDropReply, 0, false, 0, true},
      {"down: nothing runs", FaultKind::kDown, 0, false, 0, false},
      {"refuse: nothing runs", FaultKind::kRefuse, 252, true, 252, false},
      {"status: runs, answers another status", FaultKind::kForceStatus, 242, true, 242, true},
  };
  // Each case uses its own coin, coins_[0] to coins_[3], so a POWN applied in one case cannot
  // affect the next.
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimCoinId coin = coins_[k++];
    FaultRule rule;
    rule.kind = c.kind;
    rule.servers = {server};
    rule.group = 1;
    rule.command = kPown;
    rule.status = c.status;
    // The rule is set for a single request.
    rule.remaining = 1;
    app_.faults().add(rule);
    Bytes old = number(server, coin), proposed = random_number();
    Bytes payload;
    put_coin(&payload, coin);
    put(&payload, old);
    put(&payload, proposed);
    HandRequest r;
    r.server = server;
    r.group = 1;
    r.command = kPown;
    r.enc_type = 1;
    r.a = key(server, key_a_);
    r.payload = payload;
    CommandCounter counted = app_.counters().get(server, 1, kPown);
    // A 1500 ms timeout ends the exchange when the drop and down cases never answer.
    std::vector<uint8_t> bytes = simtest::tcp_exchange(ports_[server], simtest::build(&r), 1500);
    HandResponse resp = simtest::read_response(r, bytes);
    EXPECT_EQ(resp.ok, c.answered);
    if (c.answered) {
      EXPECT_EQ(resp.status, c.seen);
    }
    EXPECT_EQ(number(server, coin), c.changed ? proposed : old);
    CommandCounter now = app_.counters().get(server, 1, kPown);
    // Every case counts as a request, even "down" where nothing runs. Applied follows whether the
    // number changed, and unanswered whether the client got no reply.
    EXPECT_EQ(now.requests, counted.requests + 1);
    EXPECT_EQ(now.applied, counted.applied + (c.changed ? 1 : 0));
    EXPECT_EQ(now.unanswered, counted.unanswered + (c.answered ? 0 : 1));
  }
}

TEST_F(CoinCommands, FullSizeRequestsAreServedAndCountedOncePerRequest) {
  // The largest requests a 16-bit body length allows (65,517 payload bytes): 3,119 detect
  // records, 1,770 POWN or find records.
  MintRequest m;
  // Denomination 2 keeps these coins apart from the fixture's coins of denomination 1 and -2.
  m.batches = {{2, 3119}};
  MintResult minted;
  ASSERT_EQ(app_.control().mint(m, &minted), RC_OK);
  const int server = 22;
  Bytes detect;
  for (const MintedCoin& c : minted.coins) {
    put_coin(&detect, {c.denomination, c.serial});
    put(&detect, number(server, {c.denomination, c.serial}));
  }
  ASSERT_EQ(detect.size(), 3119u * 21);
  EXPECT_EQ(ask(server, 1, kDetect, 1, detect).status, 241);

  Bytes pown, find;
  std::vector<Bytes> proposed;
  // The first 1770 coins get both a POWN record and a find record with the same presented and
  // proposed numbers. Find runs after the POWN.
  for (size_t i = 0; i < 1770; ++i) {
    SimCoinId c{minted.coins[i].denomination, minted.coins[i].serial};
    proposed.push_back(random_number());
    Bytes old = number(server, c);
    put_coin(&pown, c);
    put(&pown, old);
    put(&pown, proposed.back());
    put_coin(&find, c);
    put(&find, old);
    put(&find, proposed.back());
  }
  EXPECT_EQ(ask(server, 1, kPown, 1, pown).status, 241);
  EXPECT_EQ(ask(server, 2, kFind, 1, find).status, 210) << "every coin now holds its proposed number";

  // Saved before the answer: a second table read from the folder sees every new number.
  CoinTable disk;
  ASSERT_EQ(disk.open(app_.table().folder()), RC_OK);
  // Samples every 59th coin, serials at index 0, 59, …, 1711: thirty coins.
  for (size_t i = 0; i < 1770; i += 59) {
    Secret an;
    ASSERT_TRUE(disk.lookup(server, {minted.coins[i].denomination, minted.coins[i].serial}, &an));
    EXPECT_EQ(Bytes(an.data(), an.data() + 16), proposed[i]) << "coin " << i;
  }
  // A full-size request counts once, not once per record.
  for (auto [command, group] : {std::pair<uint8_t, uint8_t>{kDetect, 1}, {kPown, 1}, {kFind, 2}}) {
    CommandCounter c = app_.counters().get(server, group, command);
    EXPECT_EQ(c.requests, 1u) << "command " << int(command);
    EXPECT_EQ(c.applied, 1u) << "command " << int(command);
  }
  // The server's counters as JSON must name each of the three commands.
  std::string json = counters_json(app_.counters(), server);
  for (const char* name : {"\"name\":\"detect\"", "\"name\":\"pown\"", "\"name\":\"find\""})
    EXPECT_NE(json.find(name), std::string::npos) << name << " in " << json;
}

TEST_F(CoinCommands, PostCoinSetsNumbersOnChosenServersAndCreatesUnknownCoins) {
  int port = app_.control_port();
  Bytes a = random_number(), b = random_number(), c = random_number();
  // The form names the coin, one number and servers 2 and 4. The reply lists 25 numbers, with
  // empty strings for servers that do not hold the coin.
  auto r = testsupport::http_post(port, "/coin", "denomination=3&serial=500&an=" + to_hex(a) + "&servers=2,4");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> n = numbers_in(r.body);
  ASSERT_EQ(n.size(), 25u) << r.body;
  for (int s = 0; s < 25; ++s) EXPECT_EQ(n[s], s == 2 || s == 4 ? to_hex(a) : "") << "server " << s;
  // One number per named server, in the order named.
  r = testsupport::http_post(port, "/coin",
                             "denomination=3&serial=500&an=" + to_hex(b) + "," + to_hex(c) + "&servers=4,9");
  ASSERT_EQ(r.status, 200) << r.raw;
  n = numbers_in(r.body);
  EXPECT_EQ(n[2], to_hex(a));
  EXPECT_EQ(n[4], to_hex(b));
  EXPECT_EQ(n[9], to_hex(c));
  // The servers judge by the number set: server 9 now passes the coin with it.
  Bytes detect;
  put_coin(&detect, {3, 500});
  put(&detect, c);
  EXPECT_EQ(ask(9, 1, kDetect, 1, detect).status, 241);
  // No servers named: all 25; the serial counter moves past the coin.
  r = testsupport::http_post(port, "/coin", "denomination=-1&serial=700&an=" + to_hex(a));
  ASSERT_EQ(r.status, 200) << r.raw;
  n = numbers_in(r.body);
  for (int s = 0; s < 25; ++s) EXPECT_EQ(n[s], to_hex(a));
  EXPECT_EQ(app_.table().next_serial(), 701u);

  struct Bad {
    const char* form;
    int status;
  } bad[] = {
      {"denomination=3&serial=500&an=0011", 400},
      {"denomination=3&serial=500&an=zz112233445566778899aabbccddeeff", 400},
      {"denomination=3&serial=500&an=00112233445566778899aabbccddeeff,00112233445566778899aabbccddeeff&servers=1,2,3",
       400},
      {"denomination=3&serial=500&an=00112233445566778899aabbccddeeff&servers=25", 400},
      {"denomination=12&serial=500&an=00112233445566778899aabbccddeeff", 400},
  };
  for (const Bad& x : bad) EXPECT_EQ(testsupport::http_post(port, "/coin", x.form).status, x.status) << x.form;
  // A GET that carries a number is refused with 405. A GET with only the coin reads it, and server
  // 4 still shows b.
  EXPECT_EQ(testsupport::http_get(port, "/coin?denomination=3&serial=500&an=" + to_hex(a)).status, 405);
  EXPECT_EQ(numbers_in(testsupport::http_get(port, "/coin?denomination=3&serial=500").body)[4], to_hex(b))
      << "refused requests change nothing";

  // The command line sets through the running simulator the same way.
  testsupport::Child cli;
  std::string out = dir_.sub("cli.out");
  // The coin subcommand reaches the simulator running on this state folder and writes the reply to
  // out. The reply is the same list of 25 numbers.
  ASSERT_TRUE(cli.start({sim_bin(), "coin", "--state", dir_.sub("state"), "--denomination", "3", "--serial", "500",
                         "--an", to_hex(c), "--servers", "0"},
                        {}, out));
  ASSERT_EQ(cli.wait(30000), 0) << testsupport::read_file(out);
  n = numbers_in(testsupport::read_file(out));
  ASSERT_EQ(n.size(), 25u);
  EXPECT_EQ(n[0], to_hex(c));

  // Saved before the reply.
  CoinTable disk;
  ASSERT_EQ(disk.open(app_.table().folder()), RC_OK);
  Secret an;
  ASSERT_TRUE(disk.lookup(0, {3, 500}, &an));
  EXPECT_EQ(Bytes(an.data(), an.data() + 16), c);
}

// Reads the ports file of a simulator started as a child process.
bool wait_for_ports(const std::string& path, SimPorts* ports) {
  // Polls every 20 ms and gives up after 500 tries. Only sleep time is counted, so the real wait
  // can be longer.
  for (int waited = 0; waited < 10000; waited += 20) {
    if (read_ports_file(path, ports) == RC_OK) return true;
    usleep(20000);
  }
  return false;
}

TEST(CoinCommandsState, AKilledSimulatorKeepsEveryNumberItsPownConfirmedOrDropped) {
  testsupport::TempDir dir;
  std::string state = dir.sub("state");
  std::string ports_file = dir.sub("ports");
  testsupport::Child sim;
  // A separate process, so it can be killed outright. Its ports are only known from the ports file
  // it writes.
  ASSERT_TRUE(sim.start({sim_bin(), "serve", "--state", state, "--ephemeral", "--ports-file", ports_file}, {},
                        dir.sub("sim.out")));
  SimPorts ports;
  ASSERT_TRUE(wait_for_ports(ports_file, &ports)) << testsupport::read_file(dir.sub("sim.out"));
  auto r = testsupport::http_post(ports.control_port, "/mint", "denominations=0:4");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::vector<std::string>> numbers;
  // Reads the 25 numbers of serials 1 to 4 before any command changes them. Later expectations are
  // built from this first reading.
  for (uint32_t sn = 1; sn <= 4; ++sn)
    numbers.push_back(
        numbers_in(testsupport::http_get(ports.control_port, "/coin?denomination=0&serial=" + std::to_string(sn)).body));
  auto num = [&](uint32_t sn, int server) { return simtest::from_hex(numbers[sn - 1][server]); };
  auto keyed = [&](int server, uint8_t command, const Bytes& payload, int timeout_ms = 5000) {
    HandRequest q;
    q.server = uint8_t(server);
    q.group = 1;
    q.command = command;
    // POWN SUM is accepted only in clear; the other commands are keyed with coin 4's number on the
    // server asked.
    q.enc_type = command == kPownSum ? 0 : 1;
    q.a = {0, 4, num(4, server)};  // coin 4 is the key coin
    q.payload = payload;
    return simtest::read_response(q, simtest::tcp_exchange(ports.server_ports[server], simtest::build(&q), timeout_ms));
  };
  // POWN on server 5, answered.
  Bytes p5 = random_number();
  Bytes pown;
  put_coin(&pown, {0, 1});
  put(&pown, num(1, 5));
  put(&pown, p5);
  ASSERT_EQ(keyed(5, kPown, pown).status, 241);
  // POWN SUM on server 6, answered.
  Bytes ad = random_number();
  Bytes sum;
  put_coin(&sum, {0, 2});
  put_coin(&sum, {0, 3});
  put(&sum, xored(num(2, 6), num(3, 6)));
  put(&sum, ad);
  ASSERT_EQ(keyed(6, kPownSum, sum).status, 241);
  // POWN on server 8 whose answer is dropped: the client never hears it, the server did it.
  r = testsupport::http_post(ports.control_port, "/fault", "kind=drop&servers=8&group=1&command=20");
  ASSERT_EQ(r.status, 200) << r.raw;
  Bytes p8 = random_number();
  Bytes dropped;
  put_coin(&dropped, {0, 1});
  put(&dropped, num(1, 8));
  put(&dropped, p8);
  // A short timeout, since no reply comes.
  EXPECT_FALSE(keyed(8, kPown, dropped, 1000).ok);

  // Signal 9 gives the simulator no chance to save on exit. Only what each command wrote before
  // answering can be on disk.
  sim.kill_now(9);  // no orderly save
  sim.wait(5000);
  CoinTable disk;
  // Opened from the state folder of the killed process, not through a running simulator.
  ASSERT_EQ(disk.open(state), RC_OK);
  auto on_disk = [&](int server, uint32_t sn) {
    Secret an;
    EXPECT_TRUE(disk.lookup(server, {0, sn}, &an));
    return Bytes(an.data(), an.data() + an.size());
  };
  EXPECT_EQ(on_disk(5, 1), p5);
  // Both coins of the POWN SUM hold their old number XOR AD on server 6.
  EXPECT_EQ(on_disk(6, 2), xored(num(2, 6), ad));
  EXPECT_EQ(on_disk(6, 3), xored(num(3, 6), ad));
  // The dropped POWN was still applied and saved.
  EXPECT_EQ(on_disk(8, 1), p8);
  EXPECT_EQ(on_disk(9, 1), num(1, 9)) << "a server that was not asked keeps its number";
}

}  // namespace
