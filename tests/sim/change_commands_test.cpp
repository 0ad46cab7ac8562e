// The servers' side of make change (9/90), get serial numbers (9/91) and join (9/93), driven by
// requests laid out by hand from the command tables: a matching number breaks the coin into ten of
// the next lower denomination with the proposed numbers, a used serial number refuses with 215;
// every server names the same free serial numbers; a join forgets its sources and creates the
// target, or refuses and changes nothing; every change is on disk before the answer leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_app.h"
#include "support/test_support.h"
#include "wire_helpers.h"

using simtest::HandRequest;
using simtest::HandResponse;
using simtest::put;
using simtest::put_coin;
using simtest::random_number;
using Bytes = std::vector<uint8_t>;

namespace {

// Group 9 with its three commands. ask sends make change unless a test passes kGetSns or kJoin as
// its command argument.
constexpr uint8_t kChange = 9, kMakeChange = 90, kGetSns = 91, kJoin = 93;

// Each test gets a fresh ephemeral simulator in its own temporary state folder. It then mints the
// same five coins in a fixed order, so an index into coins_ names the same kind of coin in every
// test.
class ChangeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(simtest::start_ephemeral(&app_, dir_.sub("state"), &ports_));
    MintRequest m;
    // Each batch is {denomination, count}. The coins come back in batch order: coins_[0..2] are of
    // denomination 1, coins_[3] is of -7 and coins_[4] is of -8.
    m.batches = {{1, 3}, {-7, 1}, {-8, 1}};
    MintResult r;
    ASSERT_EQ(app_.control().mint(m, &r), RC_OK);
    for (const MintedCoin& c : r.coins) coins_.push_back({c.denomination, c.serial});
  }

  // The control interface gives one hex string per server. The entry at index server is that
  // server's own number for c, decoded to bytes, so it only passes on that server.
  Bytes number(int server, SimCoinId c) { return simtest::from_hex(app_.control().numbers(c)[server]); }

  // The 185-byte body: the coin, the number presented for it, S, ten proposed numbers.
  static Bytes body(SimCoinId coin, const Bytes& presented, uint32_t start, const std::vector<Bytes>& proposed) {
    // Layout traced: put_coin writes 5 bytes, the presented number 16, S four bytes high byte
    // first, and the ten proposals 160, so 5 + 16 + 4 + 160 = 185. For S = 40000 (0x00009C40) the
    // S bytes are 00 00 9C 40.
    Bytes b;
    put_coin(&b, coin);
    put(&b, presented);
    b.push_back(uint8_t(start >> 24));
    b.push_back(uint8_t(start >> 16));
    b.push_back(uint8_t(start >> 8));
    b.push_back(uint8_t(start));
    for (const Bytes& p : proposed) put(&b, p);
    return b;
  }

  static std::vector<Bytes> ten_numbers() {
    // The number at index k is meant for the new coin at serial S + k.
    std::vector<Bytes> out;
    for (int k = 0; k < 10; ++k) out.push_back(random_number());
    return out;
  }

  // Keyed (type 1 unless told otherwise) with `key`'s number on the server.
  HandResponse ask(int server, SimCoinId key, const Bytes& payload, uint8_t type = 1, uint8_t command = kMakeChange) {
    // Key A is the caller's chosen coin with this server's number. Key B is always coins_[1] and
    // is filled whatever encryption type is asked for. The request goes over TCP to that server's
    // own port, and read_response checks the reply against the request.
    HandRequest r;
    r.server = uint8_t(server);
    r.group = kChange;
    r.command = command;
    r.enc_type = type;
    r.a = {key.denomination, key.serial, number(server, key)};
    r.b = {coins_[1].denomination, coins_[1].serial, number(server, coins_[1])};
    r.payload = payload;
    return simtest::read_response(r, simtest::tcp_exchange(ports_[server], simtest::build(&r)));
  }

  testsupport::TempDir dir_;
  SimApp app_;
  std::vector<int> ports_;
  std::vector<SimCoinId> coins_;  // three of denomination 1, one of -7, one of -8
};

TEST_F(ChangeCommands, MatchingNumberForgetsTheCoinAndCreatesTenWithTheProposedNumbersOnDisk) {
  const int server = 6;
  const SimCoinId broken = coins_[0];
  const uint32_t start = 40000;
  auto proposed = ten_numbers();
  // The ten new coins are to be of denomination 0 at serials 40000 to 40009 on server 6 only.
  HandResponse resp = ask(server, broken, body(broken, number(server, broken), start, proposed));
  ASSERT_TRUE(resp.ok);
  EXPECT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 241);
  // Success is 241 with no body.
  EXPECT_TRUE(resp.plain.empty());

  CoinTable disk;
  // A second table opened from the same folder sees only what was written to disk. Finding the
  // change there shows it was saved before the reply arrived.
  ASSERT_EQ(disk.open(app_.table().folder()), RC_OK) << "the change is saved before the answer";
  EXPECT_FALSE(disk.contains(server, broken));
  for (int k = 0; k < 10; ++k) {
    Secret an;
    // Proposal k must sit at serial start + k. For example, proposed[3] is at serial 40003.
    ASSERT_TRUE(disk.lookup(server, {0, start + uint32_t(k)}, &an)) << k;
    EXPECT_EQ(Bytes(an.data(), an.data() + an.size()), proposed[k]) << k;
  }
  // Exactly ten coins: the serial one past the range, 40010, stays empty.
  EXPECT_FALSE(disk.contains(server, {0, start + 10}));
  // Server 7 still holds the coin that was broken and got none of the new ones.
  EXPECT_TRUE(disk.contains(server + 1, broken)) << "other servers are untouched";
  EXPECT_FALSE(disk.contains(server + 1, {0, start}));
  // The ten new serials run up to 40009, so the table's counter must now be past it.
  EXPECT_GT(app_.table().next_serial(), start + 9) << "no later mint reuses a new serial number";
}

TEST_F(ChangeCommands, RefusalsChangeNothing) {
  const int server = 3;
  const SimCoinId coin = coins_[1];
  // A coin of the lower denomination already at S+4 on this server.
  ASSERT_TRUE(app_.table().put(server, {0, 50004}, Secret(random_number().data(), 16)));
  Bytes good_number = number(server, coin);
  Bytes wrong = good_number;
  // A one-bit change in byte 3 of the right number.
  wrong[3] ^= 1;
  std::vector<Bytes> zero_one = ten_numbers();
  // Nine random proposals and one of sixteen zero bytes, at index 7.
  zero_one[7] = Bytes(16, 0);
  struct Case {
    const char* name;
    SimCoinId key;
    SimCoinId coin;
    Bytes presented;
    uint32_t start;
    std::vector<Bytes> proposed;
    uint8_t type;
    // A trim of 1 leaves a 184-byte body.
    int trim;  // bytes cut off the body
    uint8_t status;
  } cases[] = {
      {"used serial number", coin, coin, good_number, 50000, ten_numbers(), 1, 0, 215},
      {"wrong number", coin, coin, wrong, 60000, ten_numbers(), 1, 0, 242},
      {"keyed with another coin", coins_[2], coin, good_number, 60000, ten_numbers(), 1, 0, 198},
      {"denomination -8", coins_[4], coins_[4], number(server, coins_[4]), 60000, ten_numbers(), 1, 0, 198},
      {"an all-zero proposal", coin, coin, good_number, 60000, zero_one, 1, 0, 198},
      {"short body", coin, coin, good_number, 60000, ten_numbers(), 1, 1, 198},
      {"in clear", coin, coin, good_number, 60000, ten_numbers(), 0, 0, 27},
      {"dual key", coin, coin, good_number, 60000, ten_numbers(), 8, 0, 27},
  };
  // Expected results: a used serial gives 215 and a wrong number 242. Keying with coins_[2] while
  // breaking coins_[1], breaking the -8 coin, an all-zero proposal and a short body each give 198.
  // Type 0 and dual key (8) each give 27. After every case, coins_[1] must still be present and
  // nothing may exist at its S.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = body(c.coin, c.presented, c.start, c.proposed);
    b.resize(b.size() - size_t(c.trim));
    HandResponse resp = ask(server, c.key, b, c.type);
    ASSERT_TRUE(resp.ok);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_TRUE(app_.table().contains(server, coin));
    EXPECT_FALSE(app_.table().contains(server, {0, c.start}));
  }
  // Checked after the loop too, since later cases use other S values. The 215 conflict left even
  // the serials before 50004 empty.
  EXPECT_FALSE(app_.table().contains(server, {0, 50000})) << "a conflict creates none of the ten";
  // The smallest breakable denomination breaks into the smallest coin.
  const SimCoinId small = coins_[3];
  // coins_[3] is the -7 coin. Broken at S = 70000 it must yield -8 coins up to serial 70009, shown
  // by the last one.
  HandResponse resp = ask(server, small, body(small, number(server, small), 70000, ten_numbers()));
  EXPECT_EQ(resp.status, 241);
  EXPECT_TRUE(app_.table().contains(server, {-8, 70009}));
}

// Ten coins of denomination 0 minted for a join.
std::vector<SimCoinId> mint_zeros(SimApp& app, int n) {
  // Mints n coins of denomination 0 in one batch. It takes the app because it is a free function,
  // not a fixture member.
  MintRequest m;
  m.batches = {{0, n}};
  MintResult r;
  EXPECT_EQ(app.control().mint(m, &r), RC_OK);
  std::vector<SimCoinId> out;
  for (const MintedCoin& c : r.coins) out.push_back({c.denomination, c.serial});
  return out;
}

TEST_F(ChangeCommands, GetSerialNumbersNamesTheSameFreeNumbersOnEveryServer) {
  // Taken before any request, since the replies must start at this serial.
  const uint32_t next = app_.table().next_serial();
  std::vector<uint8_t> first;
  // Three servers, each asked in clear and keyed, six replies in all; each must match the first
  // byte for byte.
  for (int server : {0, 12, 24}) {
    for (uint8_t type : {uint8_t(0), uint8_t(1)}) {
      // The payload is the single byte 1.
      HandResponse resp = ask(server, coins_[0], Bytes{1}, type, kGetSns);
      ASSERT_TRUE(resp.ok);
      EXPECT_EQ(resp.status, 250);
      ASSERT_GE(resp.plain.size(), 2u);
      // The count is two bytes, high byte first: 0x00 0x10 gives 16.
      const size_t count = size_t(resp.plain[0]) << 8 | resp.plain[1];
      EXPECT_EQ(count, 16u);
      // For 16 serials: 2 count bytes + 64 serial bytes + 2 trailing bytes = 68, the last being
      // '>'.
      ASSERT_EQ(resp.plain.size(), 2 + 4 * count + 2) << "the list and the terminator";
      EXPECT_EQ(resp.plain[resp.plain.size() - 1], '>');
      // The first serial is bytes 2 to 5, high byte first. It must equal the table's next serial
      // and be unused at denomination 1 on that server.
      const uint32_t sn0 = uint32_t(resp.plain[2]) << 24 | uint32_t(resp.plain[3]) << 16 |
                           uint32_t(resp.plain[4]) << 8 | resp.plain[5];
      EXPECT_EQ(sn0, next);
      EXPECT_FALSE(app_.table().contains(server, {1, sn0}));
      if (first.empty()) first = resp.plain;
      EXPECT_EQ(resp.plain, first) << "server " << server;
    }
  }
  // An empty payload, two bytes, and the single byte 12 are each refused with 198.
  for (const Bytes& bad : {Bytes{}, Bytes{1, 1}, Bytes{12}}) {
    HandResponse resp = ask(3, coins_[0], bad, 1, kGetSns);
    ASSERT_TRUE(resp.ok);
    EXPECT_EQ(resp.status, 198);
  }
}

// The join body: target coin, its proposed number, then each source with its presented number.
Bytes join_body(SimCoinId target, const Bytes& proposed, const std::vector<SimCoinId>& sources,
                const std::vector<Bytes>& presented) {
  // Each part is a 5-byte coin followed by a 16-byte number. Ten sources give 21 + 10 × 21 = 231
  // bytes. presented must have at least as many entries as sources.
  Bytes b;
  put_coin(&b, target);
  put(&b, proposed);
  for (size_t k = 0; k < sources.size(); ++k) {
    put_coin(&b, sources[k]);
    put(&b, presented[k]);
  }
  return b;
}

TEST_F(ChangeCommands, JoinForgetsTheSourcesAndCreatesTheTargetOnDisk) {
  const int server = 9;
  // Ten coins of denomination 0 are joined into one of denomination 1 on server 9. The key is
  // coins_[0], which is not among the sources.
  const std::vector<SimCoinId> zeros = mint_zeros(app_, 10);
  std::vector<Bytes> presented;
  for (const SimCoinId& z : zeros) presented.push_back(number(server, z));
  // The target takes the table's next serial, as a GetSNs reply would name.
  const SimCoinId target{1, app_.table().next_serial()};
  const Bytes proposed = random_number();
  HandResponse resp = ask(server, coins_[0], join_body(target, proposed, zeros, presented), 1, kJoin);
  ASSERT_TRUE(resp.ok);
  EXPECT_TRUE(resp.proven);
  // A join succeeds with 250, not the 241 of make change.
  EXPECT_EQ(resp.status, 250);

  CoinTable disk;
  ASSERT_EQ(disk.open(app_.table().folder()), RC_OK) << "the join is saved before the answer";
  // All ten sources are gone from disk, and the target holds exactly the proposed number.
  for (const SimCoinId& z : zeros) EXPECT_FALSE(disk.contains(server, z));
  Secret an;
  ASSERT_TRUE(disk.lookup(server, target, &an));
  EXPECT_EQ(Bytes(an.data(), an.data() + an.size()), proposed);
  EXPECT_TRUE(disk.contains(server + 1, zeros[0])) << "other servers are untouched";
  EXPECT_GT(app_.table().next_serial(), target.serial) << "the next GetSNs names another serial";
}

TEST_F(ChangeCommands, JoinRefusalsChangeNothing) {
  const int server = 4;
  const std::vector<SimCoinId> zeros = mint_zeros(app_, 10);
  std::vector<Bytes> good;
  for (const SimCoinId& z : zeros) good.push_back(number(server, z));
  std::vector<Bytes> wrong = good;
  // Flips bit 0 of the first byte of source 6's number; the other nine stay right.
  wrong[6][0] ^= 1;
  // coins_[0] is a denomination-1 coin this server already holds, so a target at its serial
  // collides and must answer 215.
  const uint32_t taken = coins_[0].serial;  // a denomination-1 serial this server holds
  // Far enough past the counter that no minted coin holds it. Every case but the 215 one targets
  // this serial, and it must stay empty.
  const uint32_t fresh = app_.table().next_serial() + 100;
  std::vector<SimCoinId> nine(zeros.begin(), zeros.begin() + 9);
  std::vector<Bytes> nine_good(good.begin(), good.begin() + 9);
  // The list still has ten entries, but slot 9 repeats source 0 with its right number, so only
  // nine distinct coins are named.
  std::vector<SimCoinId> twice = zeros;
  twice[9] = zeros[0];
  std::vector<Bytes> twice_good = good;
  twice_good[9] = good[0];
  struct Case {
    const char* name;
    SimCoinId target;
    Bytes proposed;
    std::vector<SimCoinId> sources;
    std::vector<Bytes> presented;
    uint8_t type;
    uint8_t status;
  } cases[] = {
      {"wrong number", {1, fresh}, random_number(), zeros, wrong, 1, 242},
      {"used target serial", {1, taken}, random_number(), zeros, good, 1, 215},
      {"values do not add up", {1, fresh}, random_number(), nine, nine_good, 1, 198},
      {"a source twice", {1, fresh}, random_number(), twice, twice_good, 1, 198},
      {"target code out of range", {12, fresh}, random_number(), zeros, good, 1, 198},
      {"an all-zero proposal", {1, fresh}, Bytes(16, 0), zeros, good, 1, 198},
      {"in clear", {1, fresh}, random_number(), zeros, good, 0, 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandResponse resp = ask(server, coins_[1], join_body(c.target, c.proposed, c.sources, c.presented), c.type, kJoin);
    ASSERT_TRUE(resp.ok);
    EXPECT_EQ(resp.status, c.status);
    // Every refusal must leave all ten sources and create no target.
    for (const SimCoinId& z : zeros) EXPECT_TRUE(app_.table().contains(server, z));
    EXPECT_FALSE(app_.table().contains(server, {1, fresh}));
  }
  Secret an;
  // The 215 case must not have overwritten the existing coin's number with its proposal.
  ASSERT_TRUE(app_.table().lookup(server, coins_[0], &an));
  EXPECT_EQ(Bytes(an.data(), an.data() + an.size()), number(server, coins_[0])) << "the taken serial keeps its number";
}

}  // namespace
