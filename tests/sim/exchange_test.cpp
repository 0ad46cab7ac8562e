// The servers' side of the packet contract, driven by requests built by hand from the layout
// tables and sent over real loopback sockets.
#include <gtest/gtest.h>

#include <cstring>

#include "sim_app.h"
#include "support/test_support.h"
#include "wire_helpers.h"

using simtest::HandRequest;
using simtest::HandResponse;

namespace {

// Fixture: each test gets a fresh ephemeral simulator under a temporary directory, the port of
// each server, and coins minted in three batches, which the tests pick by index into minted_.
class RunningSim : public ::testing::Test {
 protected:
  void SetUp() override {
    SimOptions o;
    o.state_dir = dir_.sub("state");
    o.ephemeral = true;
    o.read_timeout_ms = 500;  // a stalled request is refused quickly
    std::string error;
    ASSERT_EQ(app_.start(o, &error), RC_OK) << error;
    ports_ = app_.server_ports();
    MintRequest m;
    // The count case below expects -8 (0xF8 as a signed byte) with 2 coins, 0 with 2 and 1 with 1,
    // so changing these batches means changing that byte table too.
    m.batches = {{0, 2}, {1, 1}, {-8, 2}};
    MintResult r;
    ASSERT_EQ(app_.control().mint(m, &r), RC_OK);
    minted_ = r.coins;
  }

  // Builds the key a given server should accept for a coin: denomination and serial come from the
  // coin, the number from the hex string the control interface reports for that server. Servers
  // hold different numbers for the same coin, which is why another server's number counts as a
  // wrong key.
  simtest::Key key(int server, const MintedCoin& c) {
    simtest::Key k{c.denomination, c.serial, {}};
    // numbers() yields one hex string per server, indexed by server; after a kForget that server's
    // entry is an empty string.
    k.number = simtest::from_hex(app_.control().numbers({c.denomination, c.serial})[server]);
    return k;
  }

  // Returns the raw reply bytes from the chosen server's port, so callers can inspect the header
  // directly or parse it with read_response.
  std::vector<uint8_t> send(bool tcp, int server, const std::vector<uint8_t>& bytes) {
    return tcp ? simtest::tcp_exchange(ports_[server], bytes) : simtest::udp_exchange(ports_[server], bytes);
  }

  testsupport::TempDir dir_;
  SimApp app_;
  std::vector<int> ports_;
  std::vector<MintedCoin> minted_;
};

TEST_F(RunningSim, StatusCommandsAnswerProvenOverTcpAndUdpForEveryEncryptionType) {
  struct Case {
    uint8_t command;
    std::vector<uint8_t> plain;  // expected plaintext body, terminator included when not empty
  };
  // Count: one record per denomination, lowest code first, count big-endian.
  std::vector<uint8_t> count = {0xF8, 0, 0, 0, 2, 0x00, 0, 0, 0, 2, 0x01, 0, 0, 0, 1, '>', '>'};
  // Command 0 expects an empty plaintext, command 1 a fixed text ending in the terminator, and
  // command 3 the count records above.
  std::vector<Case> cases = {{0, {}}, {1, {'2', '0', '2', '6', '1', '2', '0', '1', '>', '>'}}, {3, count}};
  for (bool tcp : {true, false}) {
    for (uint8_t type : {0, 1, 8}) {
      for (const Case& c : cases) {
        // Spreads the 18 exchanges over the 25 servers so no single server answers them all; for
        // example TCP, type 8, command 3 gives (21 + 24 + 1) % 25 = 21.
        int server = (c.command * 7 + type * 3 + (tcp ? 1 : 0)) % 25;
        HandRequest r;
        r.server = uint8_t(server);
        r.command = c.command;
        r.enc_type = type;
        r.a = key(server, minted_[0]);
        r.b = key(server, minted_[2]);
        HandResponse resp = simtest::read_response(r, send(tcp, server, simtest::build(&r)));
        SCOPED_TRACE(testing::Message() << (tcp ? "TCP" : "UDP") << " type " << int(type) << " command "
                                        << int(c.command) << " server " << server);
        ASSERT_TRUE(resp.ok);
        EXPECT_EQ(resp.server, server);
        EXPECT_EQ(resp.status, 250);
        EXPECT_TRUE(resp.proven);
        // The length announced in the header must equal the body bytes actually received.
        EXPECT_EQ(resp.body_length, resp.body.size());
        EXPECT_EQ(resp.plain, c.plain);
        // For the empty echo body, and for type 0, there is nothing that must differ, so only
        // keyed types with a body are checked for encryption.
        if (type != 0 && !c.plain.empty()) {
          EXPECT_NE(resp.body, c.plain) << "the body must travel encrypted";
        }
      }
    }
  }
  // Command 0 ran once per transport and type, 2 × 3 = 6 times, half of them over TCP. The counts
  // are summed over all servers because the formula above scatters them.
  uint64_t echoes = 0, over_tcp = 0;
  for (int s = 0; s < 25; ++s) {
    echoes += app_.counters().get(s, 0, 0).requests;
    over_tcp += app_.counters().get(s, 0, 0).tcp;
  }
  EXPECT_EQ(echoes, 6u);
  EXPECT_EQ(over_tcp, 3u);
}

// Every case sends a version request to server 4 with one bad key and expects the case's status
// with no proof, no body, a zero announced length and an all-zero echo.
TEST_F(RunningSim, WrongOrUnknownKeyIsRefusedNeverAnswered) {
  const int server = 4;
  simtest::Key good = key(server, minted_[0]);
  simtest::Key wrong = good;
  // One flipped bit keeps the coin known but its number wrong, so these cases expect a different
  // status from the unknown-coin cases.
  wrong.number[5] ^= 0x01;
  // Serial 999999 is never minted in SetUp; the good number is kept so that only the coin id is
  // wrong.
  simtest::Key unknown{0, 999999, good.number};
  // The same coin with server 5's number: server 4 checks the key against its own number only.
  simtest::Key other_servers_number = key(server + 1, minted_[0]);
  struct Case {
    const char* name;
    uint8_t type;
    simtest::Key a, b;
    uint8_t status;
  } cases[] = {
      {"type 1, one bit off", 1, wrong, good, 34},
      {"type 1, the coin's number on another server", 1, other_servers_number, good, 34},
      {"type 1, unknown key coin", 1, unknown, good, 25},
      {"type 8, key B wrong", 8, good, wrong, 34},
      {"type 8, key A wrong", 8, wrong, good, 34},
      {"type 8, unknown key coin B", 8, good, unknown, 25},
  };
  for (bool tcp : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (tcp ? " over TCP" : " over UDP"));
      HandRequest r;
      r.server = server;
      r.command = 1;
      r.enc_type = c.type;
      r.a = c.a;
      r.b = c.b;
      HandResponse resp = simtest::read_response(r, send(tcp, server, simtest::build(&r)));
      ASSERT_TRUE(resp.ok);
      EXPECT_EQ(resp.status, c.status);
      EXPECT_FALSE(resp.proven);
      EXPECT_TRUE(resp.body.empty());
      EXPECT_EQ(resp.body_length, 0u);
      static const uint8_t zero[16] = {};
      EXPECT_EQ(std::memcmp(resp.echo, zero, 16), 0) << "a refusal must not echo anything";
      // Only the type 8 refusals are expected to set plain_error.
      if (c.type == 8) {
        EXPECT_TRUE(resp.plain_error);
      }
    }
  }
}

// Each case starts from a valid echo request to server 2 (type 0, or type 8 for the last case) and
// damages one byte; the reply must be a bare 32-byte header carrying the case's status in byte 2.
TEST_F(RunningSim, MalformedRequestsGetTheirOwnRefusal) {
  auto echo = [&](uint8_t type) {
    HandRequest r;
    r.server = 2;
    r.enc_type = type;
    r.a = key(2, minted_[0]);
    r.b = key(2, minted_[1]);
    return simtest::build(&r);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t status;
  };
  std::vector<Case> cases;
  {
    auto b = echo(0);
    // Replaces the final byte, so the request no longer ends with the terminator.
    b.back() = '<';
    cases.push_back({"missing terminator", b, 33});
  }
  {
    auto b = echo(0);
    b[23] += 1;  // announces one byte more than sent
    cases.push_back({"body length larger than the body", b, 16});
  }
  {
    auto b = echo(0);
    b[32] ^= 0xFF;  // breaks the challenge's CRC
    cases.push_back({"type 0 challenge with a bad CRC", b, 37});
  }
  {
    auto b = echo(0);
    // The bytes still go to server 2's port, so server 2 receives a header naming server 3.
    b[2] = 3;
    cases.push_back({"addressed to another server", b, 18});
  }
  {
    auto b = echo(0);
    b[5] = 2;
    cases.push_back({"command the servers do not serve", b, 89});
  }
  {
    auto b = echo(0);
    b[0] = 2;
    cases.push_back({"header version 2", b, 28});
  }
  {
    auto b = echo(0);
    b[16] = 2;
    cases.push_back({"locker-key type naming a locker the server never had", b, 25});
  }
  {
    auto b = echo(0);
    b[16] = 3;
    cases.push_back({"encryption type not served", b, 27});
  }
  {
    auto b = echo(0);
    b[7] = 5;
    cases.push_back({"coin id other than 6", b, 7});
  }
  {
    auto b = echo(8);
    b[10] ^= 1;  // an authenticated header byte
    cases.push_back({"type 8 header changed in transit", b, 34});
  }
  for (const Case& c : cases) {
    for (bool tcp : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (tcp ? " over TCP" : " over UDP"));
      if (!tcp && c.status == 16) continue;  // a datagram carries its own length
      std::vector<uint8_t> bytes = c.bytes;
      std::vector<uint8_t> out = send(tcp, 2, bytes);
      // Asserted before out[2] is read, so a short reply stops the case instead of indexing past
      // the end.
      ASSERT_GE(out.size(), 32u);
      EXPECT_EQ(out[2], c.status);
      // A refusal carries the header and nothing more.
      EXPECT_EQ(out.size(), 32u);
    }
  }
}

// Fracking on servers 3 and 17 must change the coin's number there and nowhere else. The rest of
// the test checks corrupt()'s argument limits and the counterfeit and forget modes.
TEST_F(RunningSim, CorruptedCoinFailsOnlyOnTheChosenServers) {
  const MintedCoin& coin = minted_[1];
  std::vector<std::string> before = app_.control().numbers({coin.denomination, coin.serial});
  ASSERT_EQ(app_.control().corrupt({coin.denomination, coin.serial}, CorruptMode::kFracked, {3, 17}), RC_OK);
  std::vector<std::string> after = app_.control().numbers({coin.denomination, coin.serial});
  for (int s = 0; s < 25; ++s) {
    HandRequest r;
    r.server = uint8_t(s);
    r.enc_type = 1;
    // Uses the number from before the corruption, so exactly the changed servers refuse it.
    r.a = {coin.denomination, coin.serial, simtest::from_hex(before[s])};
    HandResponse resp = simtest::read_response(r, simtest::udp_exchange(ports_[s], simtest::build(&r)));
    bool chosen = s == 3 || s == 17;
    EXPECT_EQ(resp.status, chosen ? 34 : 250) << "server " << s;
    EXPECT_EQ(before[s] != after[s], chosen) << "server " << s;
  }
  // Both an empty server list and a list of 13 servers are rejected for kFracked.
  EXPECT_EQ(app_.control().corrupt({coin.denomination, coin.serial}, CorruptMode::kFracked, {}), RC_INVALID_PARAM);
  std::vector<int> thirteen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(app_.control().corrupt({coin.denomination, coin.serial}, CorruptMode::kFracked, thirteen),
            RC_INVALID_PARAM);
  // An unminted coin gives RC_NOT_FOUND before the mode is considered.
  EXPECT_EQ(app_.control().corrupt({0, 424242}, CorruptMode::kCounterfeit, {}), RC_NOT_FOUND);
  // Counterfeit with an empty list changes the number on every server, as the loop below checks.
  ASSERT_EQ(app_.control().corrupt({coin.denomination, coin.serial}, CorruptMode::kCounterfeit, {}), RC_OK);
  std::vector<std::string> fake = app_.control().numbers({coin.denomination, coin.serial});
  for (int s = 0; s < 25; ++s) EXPECT_NE(fake[s], after[s]) << "server " << s;
  ASSERT_EQ(app_.control().corrupt({coin.denomination, coin.serial}, CorruptMode::kForget, {9}), RC_OK);
  EXPECT_EQ(app_.control().numbers({coin.denomination, coin.serial})[9], "");
}

TEST_F(RunningSim, CountersFollowServerCommandAndTransport) {
  app_.counters().reset();
  for (bool tcp : {true, true, false}) {
    HandRequest r;
    r.server = 11;
    r.command = 3;
    send(tcp, 11, simtest::build(&r));
  }
  HandRequest bad;
  bad.server = 11;
  bad.enc_type = 1;
  // Serial 777777 is never minted, so this echo is refused and lands in command 0's counters, with
  // statuses[] indexed by the status returned.
  bad.a = {0, 777777, std::vector<uint8_t>(16, 1)};
  send(true, 11, simtest::build(&bad));
  CommandCounter count = app_.counters().get(11, 0, 3);
  EXPECT_EQ(count.requests, 3u);
  EXPECT_EQ(count.tcp, 2u);
  EXPECT_EQ(count.udp, 1u);
  EXPECT_EQ(count.succeeded, 3u);
  CommandCounter echo = app_.counters().get(11, 0, 0);
  EXPECT_EQ(echo.refused, 1u);
  EXPECT_EQ(echo.statuses[25], 1u);
  EXPECT_EQ(app_.counters().requests(10), 0u);
  // Three count requests plus the refused echo make 4; server 10 received nothing.
  EXPECT_EQ(app_.counters().requests(11), 4u);
  ASSERT_EQ(app_.control().reset("counters"), RC_OK);
  EXPECT_EQ(app_.counters().requests(11), 0u);
  // Resetting the counters leaves the minted coins in the table.
  EXPECT_TRUE(app_.table().contains(0, {minted_[0].denomination, minted_[0].serial}));
}

}  // namespace
