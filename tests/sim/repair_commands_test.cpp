// The servers' side of get-ticket, FIX2, GetEncryptTicket and FixEncrypted, driven by requests
// laid out by hand from the command tables and sent over loopback: vouchers count only from 13
// other servers, once per fixing server and before they expire; a repair takes two halves from two
// different helpers, once; what either changes is on disk before the answer leaves, and a restart
// forgets every ticket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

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

// Group codes go into the header's group byte and command codes into its command byte, through
// Wire::ask; detect is sent in group 1, written as a literal where it is used.
constexpr uint8_t kHeal = 2, kKeyRepair = 4;
constexpr uint8_t kDetect = 10, kGetTicket = 40, kFix2 = 61, kGetEncryptTicket = 44, kFixEncrypted = 45;
// A coin the servers do not hold, put into requests where an unknown coin is wanted; the
// FixEncrypted test also checks that no refused repair ever adds it to the table.
const SimCoinId kUnknown{1, 900000};

// The simulator executable, given to the build as a macro and started as a child process by the
// command-line and restart tests.
std::string sim_bin() { return KOVRA_SIM_BIN; }

// Takes the number by value and toggles bit 4 of byte 3, so the result differs from the input in
// exactly one bit and the caller's copy is untouched; the input needs at least 4 bytes.
Bytes flipped(Bytes b) {
  b[3] ^= 0x10;
  return b;
}

// Split 0 gives bytes 0 to 7 and split 1 bytes 8 to 15 of a 16-byte number; the split must be 0 or
// 1 for such a number.
Bytes half(const Bytes& number, int split) { return Bytes(number.begin() + 8 * split, number.begin() + 8 * split + 8); }

// Counts occurrences in the JSON dumps of the ticket books; the search resumes one byte after each
// hit, so overlapping matches are counted too.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Each find starts one past the last hit, so the loop ends when find returns npos.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Consecutive server ids starting at `first`; for example servers(10, 13) gives 10 to 22, and a
// count of 0 gives an empty list.
std::vector<int> servers(int first, int count) {
  std::vector<int> out;
  for (int s = first; s < first + count; ++s) out.push_back(s);
  return out;
}

// One entry of a FixEncrypted payload.
struct Entry {
  // Server id of the helper that issued the ticket, written as one byte.
  int helper = 0;
  // Which half of the number the ticket stands for: 0 or 1 in a well-formed payload.
  uint8_t split = 0;
  // The ticket bytes returned by GetEncryptTicket, written as they are, so a test can alter them
  // before sending.
  Bytes ticket;
};

// FixEncrypted: coin (5), ticket count (1), then per ticket helper (1), split (1), zero (1) and the
// 16 ticket bytes: 44 bytes.
Bytes fix_encrypted_payload(SimCoinId coin, const Entry& first, const Entry& second, uint8_t count = 2) {
  Bytes p;
  put_coin(&p, coin);
  // The count byte is written as given while exactly two entries always follow, so count = 3 makes
  // a payload whose count disagrees with its entries.
  p.push_back(count);
  for (const Entry* e : {&first, &second}) {
    p.push_back(uint8_t(e->helper));
    p.push_back(e->split);
    // The reserved byte; in the first entry it sits at offset 8 (coin 0 to 4, count 5, helper 6,
    // split 7), which is the byte the "reserved byte set" case changes.
    p.push_back(0);
    put(&p, e->ticket);
  }
  return p;
}

// Reads the ports file of a simulator started as a child process.
bool wait_for_ports(const std::string& path, SimPorts* ports) {
  // Polls every 20 ms, with `waited` counting milliseconds, so it gives up after about 10 seconds
  // (500 tries) if the file never reads cleanly.
  for (int waited = 0; waited < 10000; waited += 20) {
    if (read_ports_file(path, ports) == RC_OK) return true;
    usleep(20000);
  }
  return false;
}

// Talks to a simulator by its ports alone, so the same helpers serve one inside the test process and
// one started as a child. Keyed requests use `key` (type 1) or `key` and `key_b` (type 8).
struct Wire {
  // Indexed by server id, so ports[s] is where requests for server s go.
  std::vector<int> ports;
  // Gives the number a keyed request presents for a coin at a server; it is called at send time,
  // so a copy of Wire with a different callback presents different numbers.
  std::function<Bytes(int, SimCoinId)> number;
  SimCoinId key, key_b;

  HandResponse ask(int server, uint8_t group, uint8_t command, uint8_t type, const Bytes& payload,
                   uint8_t split = 0, int timeout_ms = 5000) const {
    HandRequest r;
    r.server = uint8_t(server);
    r.group = group;
    r.command = command;
    r.enc_type = type;
    r.split = split;
    // Type 0 carries no key; type 1 fills key a and type 8 fills both a and b, each with the key
    // coin's number at the addressed server.
    if (type != 0) r.a = {key.denomination, key.serial, number(server, key)};
    if (type == 8) r.b = {key_b.denomination, key_b.serial, number(server, key_b)};
    r.payload = payload;
    // The request is built, sent to that server's port with the given timeout, and the reply is
    // parsed against the same request.
    return simtest::read_response(r, simtest::tcp_exchange(ports[server], simtest::build(&r), timeout_ms));
  }

  // Get-ticket at `server` presenting each coin's number there: the voucher, empty when none.
  Bytes voucher(int server, const std::vector<SimCoinId>& coins) const {
    // One record per coin: the coin followed by its number at the addressed server, so every coin
    // should pass there.
    Bytes p;
    for (SimCoinId c : coins) {
      put_coin(&p, c);
      put(&p, number(server, c));
    }
    HandResponse r = ask(server, kHeal, kGetTicket, 1, p);
    EXPECT_TRUE(r.proven) << "server " << server;
    Bytes body = body_of(r);
    // Only statuses 241 and 243 carry a voucher; in both cases it is the last 4 bytes of the body,
    // after any bit field that 243 puts in front of it.
    if (r.status != 241 && r.status != 243) return {};
    EXPECT_GE(body.size(), 4u);
    return body.size() >= 4 ? Bytes(body.end() - 4, body.end()) : Bytes{};
  }

  // The 25 FIX2 slots with the vouchers of `issuers` for `coins`, zero elsewhere.
  std::vector<Bytes> slots(const std::vector<int>& issuers, const std::vector<SimCoinId>& coins) const {
    // Slots start as four zero bytes, which a FIX2 reads as no ticket; a server that gives no
    // voucher leaves its slot empty rather than zero, which shortens the payload.
    std::vector<Bytes> out(25, Bytes(4, 0));
    for (int s : issuers) out[s] = voucher(s, coins);
    return out;
  }

  // GetEncryptTicket at `helper`: for `broken`, the coin and half `split` of `an`.
  HandResponse encrypt_ticket(int helper, int broken, SimCoinId coin, const Bytes& an, uint8_t split,
                              uint8_t header_split) const {
    // 14 bytes in all: broken server (1), coin (5), half (8); the header split is passed
    // separately so that a test can make it disagree with the half that was sent.
    Bytes p;
    p.push_back(uint8_t(broken));
    put_coin(&p, coin);
    put(&p, half(an, split));
    return ask(helper, kKeyRepair, kGetEncryptTicket, 1, p, header_split);
  }
  Bytes ticket(int helper, int broken, SimCoinId coin, const Bytes& an, uint8_t split) const {
    // Uses the same split for the half and for the header, and expects 250 with a 16-byte ticket.
    HandResponse r = encrypt_ticket(helper, broken, coin, an, split, split);
    EXPECT_TRUE(r.proven);
    EXPECT_EQ(r.status, 250) << "helper " << helper;
    Bytes body = body_of(r);
    EXPECT_EQ(body.size(), 16u);
    return body;
  }
  // The two entries of a repair of `coin` on `broken` to `an`, from helpers h0 (split 0) and h1.
  std::pair<Entry, Entry> repair(int broken, SimCoinId coin, const Bytes& an, int h0, int h1) const {
    // The first entry always has split 0 and the second split 1; sending them in the other order
    // is refused, as the "splits 1 then 0" case shows.
    return {Entry{h0, 0, ticket(h0, broken, coin, an, 0)}, Entry{h1, 1, ticket(h1, broken, coin, an, 1)}};
  }
};

// FIX2: per coin the coin (5) and the number for the fixing server (16), then the 25 slots of 4
// bytes in server order: count x 21 + 100 bytes.
Bytes fix2_payload(const std::vector<std::pair<SimCoinId, Bytes>>& records, const std::vector<Bytes>& slots) {
  // For example, one record gives 21 + 100 = 121 bytes and two records give 142.
  Bytes p;
  for (const auto& [coin, an] : records) {
    put_coin(&p, coin);
    put(&p, an);
  }
  // Slots are written in vector order, so slot index equals server id.
  for (const Bytes& s : slots) put(&p, s);
  return p;
}

// Each test gets its own simulator over a temporary state folder, with 12 coins of denomination 1
// minted and then 2 of denomination -2, which Wire uses as its keys.
class RepairCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(simtest::start_ephemeral(&app_, dir_.sub("state")));
    MintRequest m;
    // The tests rely on coins_ following the batch order, so that coins_[12] and coins_[13] are
    // the two key coins.
    m.batches = {{1, 12}, {-2, 2}};
    MintResult r;
    ASSERT_EQ(app_.control().mint(m, &r), RC_OK);
    for (const MintedCoin& c : r.coins) coins_.push_back({c.denomination, c.serial});
    wire_.ports = app_.server_ports();
    // Reads live numbers through the control interface, so after a fix the wire presents the new
    // number; copies of wire_ still call this fixture.
    wire_.number = [this](int server, SimCoinId c) { return number(server, c); };
    // The key coins are never broken by these tests, so keyed requests stay valid throughout.
    wire_.key = coins_[12];
    wire_.key_b = coins_[13];
  }

  // numbers(c) holds one hex string per server, indexed by server id.
  Bytes number(int server, SimCoinId c) { return simtest::from_hex(app_.control().numbers(c)[server]); }

  // Every server's numbers of every minted coin, to show that a request changed nothing.
  std::vector<std::vector<std::string>> snapshot() {
    std::vector<std::vector<std::string>> out;
    // Compared before and after with ==, so any change to any coin on any server shows up.
    for (SimCoinId c : coins_) out.push_back(app_.control().numbers(c));
    return out;
  }

  // Gives `coin` a fresh random number on `server` and returns the number it had.
  Bytes break_coin(SimCoinId coin, int server) {
    // The number is read before the corruption because the tests use it as the right number to
    // restore.
    Bytes before = number(server, coin);
    // Fracks the coin on that one server only; the check that follows shows the number really
    // changed.
    EXPECT_EQ(app_.control().corrupt(coin, CorruptMode::kFracked, {server}), RC_OK);
    EXPECT_NE(number(server, coin), before);
    return before;
  }

  // Tests that count tickets or redemptions across several servers call this with no server.
  std::string books(int server = -1) { return app_.tickets().json(server); }

  testsupport::TempDir dir_;
  SimApp app_;
  Wire wire_;
  std::vector<SimCoinId> coins_;  // 12 coins of denomination 1, then the two key coins
};

TEST_F(RepairCommands, GetTicketVouchesForTheCoinsWhoseNumberIsTheServersOwn) {
  // kGood is the server's own number, kWrong that number with one bit flipped, kOtherServers the
  // number held by the next server, and kUnknownCoin a coin the servers do not have.
  enum Kind { kGood, kWrong, kOtherServers, kUnknownCoin };
  struct Case {
    const char* name;
    std::vector<Kind> coins;
    uint8_t status;
    Bytes bits;  // the bit field in front of the voucher (243 only)
  } cases[] = {
      {"every number right", {kGood, kGood, kGood}, 241, {}},
      {"every number wrong, an unknown coin among them", {kWrong, kUnknownCoin, kOtherServers}, 242, {}},
      // Passes at 0, 2, 3 and 8: bits 0, 2, 3 of byte 0 and bit 0 of byte 1.
      {"ten coins, mixed",
       {kGood, kWrong, kGood, kGood, kUnknownCoin, kOtherServers, kWrong, kWrong, kGood, kWrong},
       243,
       {0x0D, 0x01}},
  };
  // Taken once before both loops: no get-ticket, whatever its outcome, may change a number.
  auto before = snapshot();
  int server = 0;
  for (uint8_t type : {1, 8}) {
    for (const Case& c : cases) {
      // Steps by 4 modulo 25, so the six requests (three cases for each type) go to servers 4, 8,
      // 12, 16, 20 and 24, each with its own fresh book.
      server = (server + 4) % 25;
      SCOPED_TRACE(testing::Message() << c.name << ", type " << int(type) << ", server " << server);
      Bytes payload;
      size_t passes = 0;
      for (size_t k = 0; k < c.coins.size(); ++k) {
        // Position k uses coins_[k], so the ten-coin case needs coins_[0] to coins_[9], all among
        // the twelve minted.
        SimCoinId coin = c.coins[k] == kUnknownCoin ? kUnknown : coins_[k];
        put_coin(&payload, coin);
        switch (c.coins[k]) {
          case kGood:
            put(&payload, number(server, coin));
            ++passes;
            break;
          case kWrong: put(&payload, flipped(number(server, coin))); break;
          // A real number of this coin, but the one held by the next server, so it still fails
          // here.
          case kOtherServers: put(&payload, number((server + 1) % 25, coin)); break;
          case kUnknownCoin: put(&payload, random_number()); break;
        }
      }
      // Counted before the request: a voucher adds exactly one ticket, whatever the number of
      // coins it covers.
      size_t booked = count_of(books(server), "\"ticket\"");
      HandResponse resp = wire_.ask(server, kHeal, kGetTicket, type, payload);
      ASSERT_TRUE(resp.ok);
      EXPECT_TRUE(resp.proven);
      EXPECT_EQ(resp.status, c.status);
      Bytes body = body_of(resp);
      if (c.status == 242) {
        EXPECT_EQ(resp.body_length, 0u) << "no voucher when nothing is covered";
        EXPECT_EQ(count_of(books(server), "\"ticket\""), booked) << "and nothing booked";
        continue;
      }
      // The bit field takes one bit per coin, for example 2 bytes for ten coins; with 241 it is
      // empty, so the body is just the 4-byte voucher.
      ASSERT_EQ(body.size(), c.bits.size() + 4);
      EXPECT_EQ(Bytes(body.begin(), body.end() - 4), c.bits);
      Bytes voucher(body.end() - 4, body.end());
      EXPECT_NE(voucher, Bytes(4, 0)) << "0 means no ticket in a FIX2 slot";
      std::string book = books(server);
      EXPECT_EQ(count_of(book, "\"ticket\""), booked + 1);
      // The booked ticket records how many coins passed, which is why `passes` counts only the
      // kGood entries.
      EXPECT_NE(book.find("\"ticket\":\"" + to_hex(voucher) + "\",\"coins\":" + std::to_string(passes)),
                std::string::npos)
          << book;
    }
  }
  EXPECT_EQ(snapshot(), before) << "get-ticket changes no number";
}

TEST_F(RepairCommands, Fix2SetsANumberOnlyOnTheWordOfThirteenOtherServers) {
  // Server 20 is not among the issuers 0 to 12, so the twelve vouchers built below are all from
  // other servers.
  const int broken = 20;
  SimCoinId coin = coins_[0];
  Bytes right = break_coin(coin, broken);
  Bytes broken_number = number(broken, coin);
  // Vouchers from servers 0 to 11 only; server 12's voucher is kept apart so each case can add a
  // thirteenth of a different kind.
  std::vector<Bytes> twelve = wire_.slots(servers(0, 12), {coin});
  Bytes thirteenth = wire_.voucher(12, {coin});
  struct Case {
    const char* name;
    int slot;
    Bytes voucher;
  } not_enough[] = {
      {"twelve vouchers", -1, {}},
      {"twelve and the fixing server's own", broken, wire_.voucher(broken, {coin})},
      {"twelve and one covering another coin", 13, wire_.voucher(13, {coins_[1]})},
      {"twelve and the thirteenth in another server's slot", 14, thirteenth},
      {"twelve and a made-up one", 15, {0x12, 0x34, 0x56, 0x78}},
  };
  for (const Case& c : not_enough) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> slots = twelve;
    // A slot of -1 leaves the twelve vouchers alone.
    if (c.slot >= 0) slots[c.slot] = c.voucher;
    // FIX2 is sent with type 0 (no key); the malformed-request test shows that a keyed FIX2 is
    // refused.
    HandResponse resp = wire_.ask(broken, kHeal, kFix2, 0, fix2_payload({{coin, right}}, slots));
    ASSERT_TRUE(resp.proven);
    EXPECT_EQ(resp.status, 242);
    EXPECT_TRUE(resp.plain.empty());
    EXPECT_EQ(number(broken, coin), broken_number);
  }
  std::vector<Bytes> slots = twelve;
  // The thirteenth voucher in its own issuer's slot gives 13 from servers 0 to 12, none of them
  // the fixing server.
  slots[12] = thirteenth;
  HandResponse resp = wire_.ask(broken, kHeal, kFix2, 0, fix2_payload({{coin, right}}, slots));
  ASSERT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 241);
  EXPECT_TRUE(resp.plain.empty());
  EXPECT_EQ(number(broken, coin), right);
  Bytes detect;
  put_coin(&detect, coin);
  put(&detect, right);
  // Detect with the restored number now passes, so the change is in effect and not only stored.
  EXPECT_EQ(wire_.ask(broken, 1, kDetect, 1, detect).status, 241) << "the server judges by the fixed number";
  // Saved before the answer.
  CoinTable disk;
  // A second CoinTable opened on the same folder reads what is on disk; because the answer has
  // already arrived, this shows the write came before the reply.
  ASSERT_EQ(disk.open(app_.table().folder()), RC_OK);
  Secret an;
  ASSERT_TRUE(disk.lookup(broken, coin, &an));
  EXPECT_EQ(Bytes(an.data(), an.data() + 16), right);
}

TEST_F(RepairCommands, Fix2CountsAVoucherOnceAtEachServerAndGivesBackForgottenCoins) {
  SimCoinId coin = coins_[2], other = coins_[3];
  Bytes right20 = break_coin(coin, 20);
  Bytes right21 = break_coin(coin, 21);
  Bytes right22 = number(22, coin);
  // kForget takes the coin out of server 22's table, and the check that follows confirms it; FIX2
  // there must then add the coin back.
  ASSERT_EQ(app_.control().corrupt(coin, CorruptMode::kForget, {22}), RC_OK);
  ASSERT_FALSE(app_.table().contains(22, coin));
  // All 13 vouchers come from servers 0 to 12 and cover `coin` alone, so the same set can serve
  // servers 20, 21 and 22.
  std::vector<Bytes> slots = wire_.slots(servers(0, 13), {coin});

  // The vouchers cover `coin` only: the other coin of the request fails and keeps its number.
  Bytes other20 = number(20, other);
  // Two records: the vouched coin passes (bit 0 set) and `other`, not covered, fails (bit 1
  // clear), so the body is the single byte 0x01.
  HandResponse resp =
      wire_.ask(20, kHeal, kFix2, 0, fix2_payload({{coin, right20}, {other, random_number()}}, slots));
  ASSERT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 243);
  EXPECT_EQ(body_of(resp), (Bytes{0x01}));
  EXPECT_EQ(number(20, coin), right20);
  EXPECT_EQ(number(20, other), other20);

  // Redeemed at 20: the same vouchers no longer count there, even for the same coin.
  Bytes broken_again = flipped(right20);
  // Breaks the coin again at 20 so that a refused FIX2 would show as an unchanged number.
  ASSERT_EQ(app_.control().set_numbers(coin, {Secret(broken_again.data(), 16)}, {20}), RC_OK);
  // The same slots are refused at 20 because every voucher in them has already been redeemed
  // there.
  EXPECT_EQ(wire_.ask(20, kHeal, kFix2, 0, fix2_payload({{coin, right20}}, slots)).status, 242);
  EXPECT_EQ(number(20, coin), broken_again);

  // Elsewhere they still do, and a server that forgot the coin gets it back.
  EXPECT_EQ(wire_.ask(21, kHeal, kFix2, 0, fix2_payload({{coin, right21}}, slots)).status, 241);
  EXPECT_EQ(number(21, coin), right21);
  EXPECT_EQ(wire_.ask(22, kHeal, kFix2, 0, fix2_payload({{coin, right22}}, slots)).status, 241);
  EXPECT_EQ(number(22, coin), right22);
  // Each of the 13 vouchers lists 20, 21 and 22 once, in the order of use; the refused second try
  // at 20 added nothing.
  EXPECT_EQ(count_of(books(), "\"redeemed_at\":[20,21,22]"), 13u) << books();
}

TEST_F(RepairCommands, ExpiredVouchersAreNotCounted) {
  const int port = app_.control_port();
  SimCoinId coin = coins_[4];
  Bytes right = break_coin(coin, 9);
  Bytes broken_number = number(9, coin);
  // Shortens the voucher lifetime to 150 ms through the control endpoint before any voucher is
  // issued.
  auto set = testsupport::http_post(port, "/tickets", "expiry_ms=150");
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_NE(set.body.find("\"expiry_ms\":150"), std::string::npos) << set.body;
  // Issuers 10 to 22: thirteen servers, none of them the fixing server 9.
  std::vector<Bytes> slots = wire_.slots(servers(10, 13), {coin});
  // Waits 400 ms, well past the 150 ms lifetime, so every voucher is expired when FIX2 arrives.
  usleep(400 * 1000);
  EXPECT_EQ(count_of(testsupport::http_get(port, "/tickets").body, "\"expired\":true"), 13u);
  EXPECT_EQ(wire_.ask(9, kHeal, kFix2, 0, fix2_payload({{coin, right}}, slots)).status, 242);
  EXPECT_EQ(number(9, coin), broken_number);
  // Only the age mattered: fresh vouchers under the default lifetime fix it.
  ASSERT_EQ(testsupport::http_post(port, "/tickets", "expiry_ms=60000").status, 200);
  slots = wire_.slots(servers(10, 13), {coin});
  EXPECT_EQ(wire_.ask(9, kHeal, kFix2, 0, fix2_payload({{coin, right}}, slots)).status, 241);
  EXPECT_EQ(number(9, coin), right);
}

TEST_F(RepairCommands, MalformedTicketAndFixRequestsAreRefusedAndChangeNothing) {
  const int broken = 6;
  SimCoinId coin = coins_[5];
  Bytes right = break_coin(coin, broken);
  std::vector<Bytes> slots = wire_.slots(servers(7, 13), {coin});
  Bytes good = fix2_payload({{coin, right}}, slots);
  Bytes ticket_record;
  put_coin(&ticket_record, coin);
  put(&ticket_record, number(broken, coin));
  // Appends n bytes of filler, so a payload becomes longer than its record layout allows.
  auto plus = [](Bytes b, size_t n) {
    b.resize(b.size() + n, 0x5A);
    return b;
  };
  struct Case {
    const char* name;
    uint8_t command, type;
    Bytes payload;
    uint8_t status;
  } cases[] = {
      {"get-ticket in clear", kGetTicket, 0, ticket_record, 27},
      {"get-ticket, a record and a byte", kGetTicket, 1, plus(ticket_record, 1), 198},
      {"get-ticket, no coin", kGetTicket, 8, {}, 198},
      {"FIX2 keyed", kFix2, 1, good, 27},
      {"FIX2, the slots alone", kFix2, 0, Bytes(good.end() - 100, good.end()), 198},
      {"FIX2, a record short of a byte", kFix2, 0, Bytes(good.begin() + 1, good.end()), 198},
      {"FIX2, a byte after the slots", kFix2, 0, plus(good, 1), 198},
      {"FIX2, a coin listed twice", kFix2, 0, fix2_payload({{coin, right}, {coin, right}}, slots), 198},
  };
  // Both snapshots are taken before any case, so a single bad request that changed a number or
  // used up a voucher would show at the end.
  auto before = snapshot();
  std::string books_before = books();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandResponse resp = wire_.ask(broken, kHeal, c.command, c.type, c.payload);
    ASSERT_TRUE(resp.ok);
    EXPECT_TRUE(resp.proven);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_TRUE(resp.plain.empty());
  }
  EXPECT_EQ(snapshot(), before);
  // Counts vouchers never redeemed; the count is the same only if no malformed request used one
  // up.
  EXPECT_EQ(count_of(books(), "\"redeemed_at\":[]"), count_of(books_before, "\"redeemed_at\":[]"))
      << "no voucher was used up";
  // An all-zero number, which anyone could guess, is refused for its coin and uses up nothing.
  EXPECT_EQ(wire_.ask(broken, kHeal, kFix2, 0, fix2_payload({{coin, Bytes(16, 0)}}, slots)).status, 242);
  EXPECT_EQ(snapshot(), before);
  // The same slots still fix the coin, which shows that none of the refused requests above used up
  // any of the 13 vouchers.
  EXPECT_EQ(wire_.ask(broken, kHeal, kFix2, 0, good).status, 241);
  EXPECT_EQ(number(broken, coin), right);
}

TEST_F(RepairCommands, GetEncryptTicketBooksOneHalfForAnotherServer) {
  const int helper = 3, broken = 5;
  SimCoinId coin = coins_[6];
  Bytes an = number(broken, coin);
  // Broken server (1), coin (5), half of its number there (8); the split in header byte 1.
  Bytes payload{uint8_t(broken)};
  put_coin(&payload, coin);
  put(&payload, half(an, 1));
  // 1 + 5 + 8 = 14 bytes, the only length accepted, as the 13 and 15 byte cases below show.
  ASSERT_EQ(payload.size(), 14u);
  for (uint8_t type : {1, 8}) {
    // Split 1 goes in the header (the last argument) and matches the half that was sent.
    HandResponse resp = wire_.ask(helper, kKeyRepair, kGetEncryptTicket, type, payload, 1);
    ASSERT_TRUE(resp.proven);
    EXPECT_EQ(resp.status, 250);
    Bytes ticket = body_of(resp);
    ASSERT_EQ(ticket.size(), 16u);
    std::string book = books(helper);
    // The book records the broken server, the coin and the split from the header next to the
    // ticket it returned.
    EXPECT_NE(book.find("{\"ticket\":\"" + to_hex(ticket) + "\",\"broken\":5,\"denomination\":1,\"serial\":" +
                        std::to_string(coin.serial) + ",\"split\":1,"),
              std::string::npos)
        << book;
    EXPECT_EQ(book.find(to_hex(half(an, 1))), std::string::npos) << "the half is never shown";
  }

  // The payload is padded with filler or cut to `length`, so 13 drops the last byte of the half
  // and 15 adds one byte.
  auto request = [&](int to, int broken_id, SimCoinId c, size_t length, uint8_t split) {
    Bytes p{uint8_t(broken_id)};
    put_coin(&p, c);
    put(&p, half(an, 0));
    p.resize(length, 0x33);
    return std::make_tuple(to, p, split);
  };
  struct Case {
    const char* name;
    uint8_t type;
    std::tuple<int, Bytes, uint8_t> req;
    uint8_t status;
  } cases[] = {
      {"in clear", 0, request(helper, broken, coin, 14, 0), 27},
      {"13 bytes", 1, request(helper, broken, coin, 13, 0), 198},
      {"15 bytes", 1, request(helper, broken, coin, 15, 0), 198},
      {"split 2", 1, request(helper, broken, coin, 14, 2), 2},
      {"broken server 25", 1, request(helper, 25, coin, 14, 0), 3},
      {"the helper itself as the broken server", 1, request(helper, helper, coin, 14, 0), 3},
      {"a coin the helper does not know", 1, request(helper, broken, kUnknown, 14, 0), 8},
  };
  // Server 7 forgets the coin before the refused cases, for the check after the loop.
  ASSERT_EQ(app_.control().corrupt(coin, CorruptMode::kForget, {7}), RC_OK);
  // Counted over every server, so a ticket booked by any refused request would show.
  size_t before = count_of(books(), "\"ticket\"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [to, payload, split] = c.req;
    HandResponse resp = wire_.ask(to, kKeyRepair, kGetEncryptTicket, c.type, payload, split);
    ASSERT_TRUE(resp.ok);
    EXPECT_TRUE(resp.proven);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_TRUE(resp.plain.empty());
  }
  // A helper that forgot the coin issues nothing either.
  EXPECT_EQ(wire_.encrypt_ticket(7, broken, coin, an, 0, 0).status, 8);
  EXPECT_EQ(count_of(books(), "\"ticket\""), before) << "no refused request booked a ticket";
}

TEST_F(RepairCommands, FixEncryptedGivesAKeyCoinBackItsNumberFromTwoHelpers) {
  const int broken = 5;
  SimCoinId key = coins_[7];
  Bytes right = break_coin(key, broken);
  // The broken server refuses the coin as a key: its number there is not the owner's.
  Wire with_key = wire_;
  with_key.key = key;
  with_key.number = [&](int server, SimCoinId c) { return c == key && server == broken ? right : number(server, c); };
  Bytes detect;
  put_coin(&detect, key);
  put(&detect, right);
  // 34 is the status the comment above describes: the broken server does not accept the coin as a
  // key.
  EXPECT_EQ(with_key.ask(broken, 1, kDetect, 1, detect).status, 34);

  // Helpers 2 and 9 each book one half of the right number for server 5.
  auto [first, second] = wire_.repair(broken, key, right, 2, 9);
  HandResponse resp = wire_.ask(broken, kKeyRepair, kFixEncrypted, 0, fix_encrypted_payload(key, first, second));
  ASSERT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 250);
  // One byte per ticket, 1 when it was accepted; both halves passed, so the number was set.
  EXPECT_EQ(body_of(resp), (Bytes{1, 1}));
  EXPECT_EQ(number(broken, key), right);
  resp = with_key.ask(broken, 1, kDetect, 1, detect);
  EXPECT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 241) << "the repaired key is accepted";
  // Both tickets are now marked used.
  EXPECT_EQ(count_of(books(), "\"used\":true"), 2u);
  CoinTable disk;
  ASSERT_EQ(disk.open(app_.table().folder()), RC_OK);
  Secret an;
  ASSERT_TRUE(disk.lookup(broken, key, &an));
  EXPECT_EQ(Bytes(an.data(), an.data() + 16), right) << "saved before the answer";

  // A server that forgot the coin gets it back.
  Bytes right11 = number(11, key);
  ASSERT_EQ(app_.control().corrupt(key, CorruptMode::kForget, {11}), RC_OK);
  auto [a, b] = wire_.repair(11, key, right11, 0, 24);
  EXPECT_EQ(body_of(wire_.ask(11, kKeyRepair, kFixEncrypted, 0, fix_encrypted_payload(key, a, b))), (Bytes{1, 1}));
  EXPECT_EQ(number(11, key), right11);
}

TEST_F(RepairCommands, FixEncryptedRefusesTicketsItCannotTrust) {
  const int broken = 5;
  SimCoinId coin = coins_[8];
  Bytes right = break_coin(coin, broken);
  Bytes broken_number = number(broken, coin);
  // Each call books a fresh pair, so every case uses tickets that have never been used.
  auto pair = [&] { return wire_.repair(broken, coin, right, 2, 9); };
  auto payload = [&](const std::pair<Entry, Entry>& p) { return fix_encrypted_payload(coin, p.first, p.second); };
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    uint8_t type;
    uint8_t status;
    Bytes accepted;  // the body of a 250
  } cases[] = {
      {"keyed", [&] { return payload(pair()); }, 1, 27, {}},
      {"43 bytes", [&] { Bytes p = payload(pair()); p.pop_back(); return p; }, 0, 198, {}},
      {"ticket count 3", [&] { auto p = pair(); return fix_encrypted_payload(coin, p.first, p.second, 3); }, 0, 198, {}},
      {"a reserved byte set", [&] { Bytes p = payload(pair()); p[8] = 1; return p; }, 0, 198, {}},
      {"helper 25", [&] { auto p = pair(); p.second.helper = 25; return payload(p); }, 0, 198, {}},
      {"both halves from one helper",
       [&] { return fix_encrypted_payload(coin, {2, 0, wire_.ticket(2, broken, coin, right, 0)},
                                          {2, 1, wire_.ticket(2, broken, coin, right, 1)}); },
       0, 198, {}},
      {"splits 1 then 0",
       [&] { auto p = pair(); std::swap(p.first, p.second); return payload(p); }, 0, 2, {}},
      {"the second ticket altered", [&] { auto p = pair(); p.second.ticket[0] ^= 1; return payload(p); }, 0, 250,
       {1, 0}},
      {"the first named as from a helper that did not issue it",
       [&] { auto p = pair(); p.first.helper = 3; return payload(p); }, 0, 250, {0, 1}},
      {"the second booked as the first half",
       [&] {
         // Half 1 is sent while the header says split 0, so helper 9 books the ticket as the first
         // half, and it is refused as a second half.
         HandResponse r = wire_.encrypt_ticket(9, broken, coin, right, 1, 0);  // header split 0
         return fix_encrypted_payload(coin, pair().first, {9, 1, body_of(r)});
       },
       0, 250, {1, 0}},
      {"tickets for another broken server",
       [&] { return payload(wire_.repair(broken + 1, coin, right, 2, 9)); }, 0, 250, {0, 0}},
      {"tickets for another coin",
       [&] {
         // Tickets booked for coins_[9], sent in a payload that names `coin`, so neither entry
         // matches.
         auto p = wire_.repair(broken, coins_[9], right, 2, 9);
         return fix_encrypted_payload(coin, p.first, p.second);
       },
       0, 250, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // make() runs inside the loop, so each case books its tickets just before they are sent.
    HandResponse resp = wire_.ask(broken, kKeyRepair, kFixEncrypted, c.type, c.make());
    ASSERT_TRUE(resp.ok);
    EXPECT_TRUE(resp.proven);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(body_of(resp), c.accepted);
    // Even the cases that accept one of the two tickets leave the number as it was broken: a
    // repair needs both halves.
    EXPECT_EQ(number(broken, coin), broken_number);
    EXPECT_FALSE(app_.table().contains(broken, kUnknown));
  }
  // The cases that answer 1 0 or 0 1 did not use up the ticket they accepted either.
  EXPECT_EQ(count_of(books(), "\"used\":true"), 0u) << "a refused repair uses up no ticket";
}

TEST_F(RepairCommands, RepairTicketsServeOnceAndNotAfterTheyExpire) {
  const int broken = 14;
  SimCoinId coin = coins_[10];
  Bytes right = break_coin(coin, broken);
  auto [first, second] = wire_.repair(broken, coin, right, 1, 2);
  Bytes good = fix_encrypted_payload(coin, first, second);

  // One good ticket next to a bad one: 01 00, nothing changes and the good one stays unused.
  Entry bad = second;
  // Flips the top bit of the last ticket byte, so this ticket no longer matches what helper 2
  // booked.
  bad.ticket[15] ^= 0x80;
  Bytes broken_number = number(broken, coin);
  EXPECT_EQ(body_of(wire_.ask(broken, kKeyRepair, kFixEncrypted, 0, fix_encrypted_payload(coin, first, bad))),
            (Bytes{1, 0}));
  EXPECT_EQ(number(broken, coin), broken_number);
  // The same first ticket still works, which shows the half-bad request above did not use it.
  EXPECT_EQ(body_of(wire_.ask(broken, kKeyRepair, kFixEncrypted, 0, good)), (Bytes{1, 1}));
  EXPECT_EQ(number(broken, coin), right);

  // Used: the same pair again is refused and the number a later change left stays.
  Bytes later = flipped(right);
  // A later change to the number; a replay of the used pair must not undo it.
  ASSERT_EQ(app_.control().set_numbers(coin, {Secret(later.data(), 16)}, {broken}), RC_OK);
  HandResponse resp = wire_.ask(broken, kKeyRepair, kFixEncrypted, 0, good);
  // A reused pair still gets 250, with both tickets reported as not accepted.
  EXPECT_EQ(resp.status, 250);
  EXPECT_EQ(body_of(resp), (Bytes{0, 0}));
  EXPECT_EQ(number(broken, coin), later);

  // Expired.
  app_.tickets().set_expiry_ms(150);
  // A fresh pair from helpers 3 and 4, issued under the 150 ms lifetime and sent after 400 ms.
  auto [a, b] = wire_.repair(broken, coin, right, 3, 4);
  usleep(400 * 1000);
  resp = wire_.ask(broken, kKeyRepair, kFixEncrypted, 0, fix_encrypted_payload(coin, a, b));
  EXPECT_EQ(resp.status, 250);
  EXPECT_EQ(body_of(resp), (Bytes{0, 0}));
  EXPECT_EQ(number(broken, coin), later);
}

TEST_F(RepairCommands, FaultRulesApplyToTicketsAndRepairs) {
  SimCoinId coin = coins_[11];
  struct Case {
    const char* name;
    uint8_t group, command;
    FaultKind kind;
    uint8_t status;  // the rule's status (refuse, status)
    // `answered` is whether any reply arrived (resp.ok); `ran` is whether the command took effect:
    // a number set for the fixes, or a ticket booked for the ticket commands.
    bool answered, ran;
  } cases[] = {
      {"get-ticket refused", kHeal, kGetTicket, FaultKind::kRefuse, 252, true, false},
      {"get-ticket dropped", kHeal, kGetTicket, FaultKind::kDropReply, 0, false, true},
      {"FIX2 down", kHeal, kFix2, FaultKind::kDown, 0, false, false},
      {"FIX2 dropped", kHeal, kFix2, FaultKind::kDropReply, 0, false, true},
      {"GetEncryptTicket refused", kKeyRepair, kGetEncryptTicket, FaultKind::kRefuse, 43, true, false},
      {"GetEncryptTicket with another status", kKeyRepair, kGetEncryptTicket, FaultKind::kForceStatus, 252, true,
       true},
      {"FixEncrypted dropped", kKeyRepair, kFixEncrypted, FaultKind::kDropReply, 0, false, true},
      {"FixEncrypted refused", kKeyRepair, kFixEncrypted, FaultKind::kRefuse, 252, true, false},
  };
  const int server = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Breaks the coin again at 16 in every case, so each one starts broken and a fix is visible.
    Bytes right = break_coin(coin, server);
    Bytes payload;
    if (c.command == kGetTicket) {
      put_coin(&payload, coin);
      put(&payload, number(server, coin));
    } else if (c.command == kFix2) {
      payload = fix2_payload({{coin, right}}, wire_.slots(servers(0, 13), {coin}));
    } else if (c.command == kGetEncryptTicket) {
      // The broken server named here is 17, with 16 as the helper, so the ticket is booked in
      // server 16's book, the one counted below.
      payload = {uint8_t(server + 1)};
      put_coin(&payload, coin);
      put(&payload, half(right, 0));
    } else {
      auto [a, b] = wire_.repair(server, coin, right, 3, 4);
      payload = fix_encrypted_payload(coin, a, b);
    }
    FaultRule rule;
    rule.kind = c.kind;
    rule.servers = {server};
    rule.group = c.group;
    rule.command = c.command;
    rule.status = c.status;
    // The rule applies to one request only, so helper requests made while building later payloads
    // are not affected.
    rule.remaining = 1;
    app_.faults().add(rule);
    Bytes before = number(server, coin);
    size_t booked = count_of(books(server), "\"ticket\"");
    CommandCounter counted = app_.counters().get(server, c.group, c.command);
    // Ticket commands are keyed with type 1 and the fixes are sent with type 0, the types each
    // command accepts.
    uint8_t type = c.command == kGetTicket || c.command == kGetEncryptTicket ? 1 : 0;
    // A short timeout keeps the down and dropped-reply cases from waiting the default 5 seconds.
    HandResponse resp = wire_.ask(server, c.group, c.command, type, payload, 0, 1500);
    EXPECT_EQ(resp.ok, c.answered);
    if (c.answered) {
      EXPECT_EQ(resp.status, c.status);
    }
    // A fix shows it ran by the changed number, and a ticket command by one more entry in server
    // 16's book.
    bool changed = c.command == kFix2 || c.command == kFixEncrypted ? number(server, coin) != before
                                                                    : count_of(books(server), "\"ticket\"") != booked;
    EXPECT_EQ(changed, c.ran) << "numbers are set and tickets booked exactly when the command ran";
    if (c.command == kFix2 || c.command == kFixEncrypted) {
      EXPECT_EQ(number(server, coin), c.ran ? right : before);
    }
    CommandCounter now = app_.counters().get(server, c.group, c.command);
    // Every request is counted once, whether or not it ran or was answered.
    EXPECT_EQ(now.requests, counted.requests + 1);
    EXPECT_EQ(now.applied, counted.applied + (c.ran ? 1 : 0));
    EXPECT_EQ(now.unanswered, counted.unanswered + (c.answered ? 0 : 1));
  }
  // The counters' JSON for server 16 must name all four commands.
  std::string json = counters_json(app_.counters(), server);
  for (const char* name : {"\"name\":\"get-ticket\"", "\"name\":\"fix2\"", "\"name\":\"get-encrypt-ticket\"",
                           "\"name\":\"fix-encrypted\""})
    EXPECT_NE(json.find(name), std::string::npos) << name << " in " << json;
}

TEST_F(RepairCommands, TicketBooksAreShownAndTunedThroughTheControlEndpoint) {
  const int port = app_.control_port();
  // A voucher from server 2 covering two coins, so its book entry reads coins 2.
  Bytes voucher = wire_.voucher(2, {coins_[0], coins_[1]});
  auto got = testsupport::http_get(port, "/tickets?server=2");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_NE(got.body.find("\"expiry_ms\":60000"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("{\"id\":2,\"vouchers\":[{\"ticket\":\"" + to_hex(voucher) + "\",\"coins\":2,"),
            std::string::npos)
      << got.body;
  // Only server 2 was asked for, so server 3's book must not appear.
  EXPECT_EQ(got.body.find("\"id\":3"), std::string::npos) << "one server asked, one shown";
  struct Bad {
    const char* form;
  } bad[] = {{"expiry_ms=0"}, {"expiry_ms=3600001"}, {"expiry_ms=x"}, {"server=25"}};
  // Zero, 3600001, a non-number and server 25 are each refused with 400.
  for (const Bad& b : bad) EXPECT_EQ(testsupport::http_post(port, "/tickets", b.form).status, 400) << b.form;
  // Settings are only taken by POST; a GET carrying one answers 405.
  EXPECT_EQ(testsupport::http_get(port, "/tickets?expiry_ms=500").status, 405);

  // The command line tunes the running simulator's books the same way.
  testsupport::Child cli;
  std::string out = dir_.sub("cli.out");
  // The command line is pointed at the same state folder and reaches the running simulator, whose
  // lifetime then reads 500.
  ASSERT_TRUE(cli.start({sim_bin(), "tickets", "--state", dir_.sub("state"), "--expiry_ms", "500"}, {}, out));
  ASSERT_EQ(cli.wait(30000), 0) << testsupport::read_file(out);
  EXPECT_NE(testsupport::read_file(out).find("\"expiry_ms\":500"), std::string::npos);
  EXPECT_EQ(app_.tickets().expiry_ms(), 500u);

  // A reset of the tickets forgets them and restores the default lifetime.
  ASSERT_EQ(testsupport::http_post(port, "/reset", "what=tickets").status, 200);
  EXPECT_EQ(app_.tickets().expiry_ms(), 60000u);
  EXPECT_EQ(count_of(books(), "\"ticket\""), 0u);

  // Without a running simulator there are no books.
  SimControl folder_only(&app_.table(), nullptr);
  EXPECT_EQ(handle_control(&folder_only, nullptr, {"GET", "/tickets", {}}).status, 409);
}

TEST(RepairCommandsState, RepairsSurviveAKillAndARestartForgetsEveryTicket) {
  testsupport::TempDir dir;
  std::string state = dir.sub("state");
  std::string ports_file = dir.sub("ports");
  auto start = [&](testsupport::Child* sim, SimPorts* ports, const char* log) {
    // A killed simulator leaves its ports file behind; removing it first means wait_for_ports
    // reads the new simulator's ports.
    unlink(ports_file.c_str());  // a killed simulator leaves its ports file behind
    ASSERT_TRUE(sim->start({sim_bin(), "serve", "--state", state, "--ephemeral", "--ports-file", ports_file}, {},
                           dir.sub(log)));
    ASSERT_TRUE(wait_for_ports(ports_file, ports)) << testsupport::read_file(dir.sub(log));
  };
  testsupport::Child sim;
  SimPorts ports;
  start(&sim, &ports, "sim1.out");
  auto control = [&](const std::string& path, const std::string& form) {
    auto r = testsupport::http_post(ports.control_port, path, form);
    EXPECT_EQ(r.status, 200) << path << " " << form << ": " << r.raw;
    return r.body;
  };
  // Mints four coins of denomination 0, with serials 1 to 4.
  control("/mint", "denominations=0:4");
  std::vector<std::vector<std::string>> minted;
  // The numbers as minted, read once; wire.number below uses this record and not live numbers, so
  // it always presents the right number.
  for (uint32_t sn = 1; sn <= 4; ++sn) minted.push_back(numbers_in(control("/coin", "denomination=0&serial=" + std::to_string(sn))));
  Wire wire;
  wire.ports = ports.server_ports;
  // Indexes by serial alone, since every coin in this test has denomination 0.
  wire.number = [&](int server, SimCoinId c) { return simtest::from_hex(minted[c.serial - 1][server]); };
  // Coin 4 serves as both keys and is never broken.
  wire.key = {0, 4};
  wire.key_b = {0, 4};
  auto breaks = [&](uint32_t sn, int server) {
    control("/corrupt", "denomination=0&serial=" + std::to_string(sn) + "&mode=fracked&servers=" + std::to_string(server));
  };
  auto now = [&](uint32_t sn) { return numbers_in(control("/coin", "denomination=0&serial=" + std::to_string(sn))); };

  // FIX2 on server 4 and FixEncrypted on server 6, both answered.
  breaks(1, 4);
  // Vouchers from servers 10 to 22 for coin 1; server 4, the one being fixed, is not among them.
  std::vector<Bytes> slots = wire.slots(servers(10, 13), {{0, 1}});
  ASSERT_EQ(wire.ask(4, kHeal, kFix2, 0, fix2_payload({{{0, 1}, wire.number(4, {0, 1})}}, slots)).status, 241);
  breaks(2, 6);
  // Helpers 1 and 2 book the halves of coin 2's minted number at server 6.
  auto [a, b] = wire.repair(6, {0, 2}, wire.number(6, {0, 2}), 1, 2);
  ASSERT_EQ(body_of(wire.ask(6, kKeyRepair, kFixEncrypted, 0, fix_encrypted_payload({0, 2}, a, b))), (Bytes{1, 1}));
  // Tickets booked but not used yet: a voucher set for coin 3 on server 7, a pair for coin 2 on 8.
  breaks(3, 7);
  breaks(2, 8);
  std::vector<Bytes> spare_slots = wire.slots(servers(10, 13), {{0, 3}});
  auto [c, d] = wire.repair(8, {0, 2}, wire.number(8, {0, 2}), 1, 2);
  // Kept as hex, matching what numbers_in returns, for comparison after the restart.
  std::string broken7 = now(3)[7], broken8 = now(2)[8];

  // Signal 9 stops the process at once, so only what was saved before each answer survives.
  sim.kill_now(9);  // no orderly save
  sim.wait(5000);
  CoinTable disk;
  // Opened straight from the state folder while no simulator is running.
  ASSERT_EQ(disk.open(state), RC_OK);
  auto on_disk = [&](int server, uint32_t sn) {
    Secret an;
    EXPECT_TRUE(disk.lookup(server, {0, sn}, &an));
    return Bytes(an.data(), an.data() + an.size());
  };
  EXPECT_EQ(on_disk(4, 1), wire.number(4, {0, 1}));
  EXPECT_EQ(on_disk(6, 2), wire.number(6, {0, 2}));

  // The restarted simulator honours none of the tickets the first one issued.
  testsupport::Child again;
  // Starts a new simulator over the same state; its ports can differ, so the wire takes the new
  // ones.
  start(&again, &ports, "sim2.out");
  wire.ports = ports.server_ports;
  // The restarted servers hold none of the earlier vouchers, so FIX2 with them is refused.
  EXPECT_EQ(wire.ask(7, kHeal, kFix2, 0, fix2_payload({{{0, 3}, wire.number(7, {0, 3})}}, spare_slots)).status, 242);
  HandResponse resp = wire.ask(8, kKeyRepair, kFixEncrypted, 0, fix_encrypted_payload({0, 2}, c, d));
  EXPECT_EQ(resp.status, 250);
  // Neither ticket of the earlier pair is accepted by the new simulator.
  EXPECT_EQ(body_of(resp), (Bytes{0, 0}));
  EXPECT_EQ(now(3)[7], broken7);
  EXPECT_EQ(now(2)[8], broken8);
  // Coin 1's repair at server 4 survived both the kill and the restart.
  EXPECT_EQ(now(1)[4], to_hex(wire.number(4, {0, 1})));
  // Asks the simulator to stop through the control endpoint, then waits for it to exit.
  control("/shutdown", "");
  again.wait(10000);
}

}  // namespace
