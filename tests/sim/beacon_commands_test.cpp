// PEEK (6/73) and PING (6/72) on the simulated mail servers, with requests laid out by hand from
// the 36-byte body table: the mailbox's notifications after `since`, oldest first, at most 255, in
// the answer layout (count byte, seven zero bytes, records); a PING with nothing to give held until
// a notification reaches that mailbox, its hold time passes or the control endpoint releases it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "minted_sim.h"

using simtest::HandRequest;
using simtest::HandResponse;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Reads four bytes in big-endian order, the order the answer uses for times.
uint32_t be32_at(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// coins_: a sender (code 2), the mailbox coin (code 1).
class BeaconCommands : public simtest::MintedSim {
 protected:
  // Coin 0 sends and coin 1 owns the mailbox.
  BeaconCommands() : MintedSim({{2, 1}, {1, 1}}) {}

  // A notification for the mailbox coin as TELL stores it, `stripes` entries and a manifest.
  SimTellRecord record(uint8_t guid_byte, int stripes = 2) {
    SimTellRecord r;
    // Every record is addressed to the mailbox coin and comes from coin 0.
    r.recipient = coins_[1];
    r.sender = coins_[0];
    for (int i = 0; i < 16; ++i) r.file_guid[size_t(i)] = uint8_t(guid_byte + i);
    // The first 16 header bytes carry the file guid, so byte 0 of a served record is guid_byte.
    // records_of uses that byte to tell records apart.
    std::copy(r.file_guid.begin(), r.file_guid.end(), r.header.begin());
    // Byte 29 holds the stripe count, which matches the number of entries pushed below.
    r.header[29] = uint8_t(stripes);
    r.header[51] = 1;
    r.header[52] = 1;
    r.header[53] = 16;
    r.header[55] = 16;
    for (int s = 0; s < stripes; ++s) {
      SimTellStripe t;
      t.index = uint8_t(s);
      t.server = uint8_t(s + 1);
      // Entry byte 0 is the stripe index and byte 2 is its server (s + 1). The PEEK test finds the
      // second stripe's server there.
      t.entry[0] = t.index;
      t.entry[2] = t.server;
      r.stripes.push_back(t);
    }
    // A 16-byte manifest of guid_byte follows the stripe entries in the answer.
    r.manifest.assign(16, guid_byte);
    return r;
  }
  void deliver(int server, std::vector<SimTellRecord> records) {
    ASSERT_EQ(app_->mailboxes().deliver(server, std::move(records), 1000), RC_OK);
  }
  // The 36-byte body: byte 9 is 6 (any other value is refused as a bad marker), byte 10 is the
  // denomination, and bytes 11 to 14 are the serial in big-endian order. Byte 15 is 1, bytes 16 to
  // 31 hold the 16-byte number, and bytes 32 to 35 hold `since` in big-endian order. `presented`
  // replaces the number, for example with another server's number.
  Bytes body(int server, uint32_t since, SimCoinId who, const Bytes* presented = nullptr) {
    Bytes b(36, 0);
    b[9] = 6;
    b[10] = uint8_t(who.denomination);
    for (int i = 0; i < 4; ++i) b[11 + size_t(i)] = uint8_t(who.serial >> (24 - 8 * i));
    b[15] = 1;
    Bytes n = presented ? *presented : number(server, who);
    std::copy(n.begin(), n.end(), b.begin() + 16);
    for (int i = 0; i < 4; ++i) b[32 + size_t(i)] = uint8_t(since >> (24 - 8 * i));
    return b;
  }
  HandResponse ask(int server, uint8_t command, const Bytes& payload, int timeout_ms = 5000) {
    HandRequest r;
    r.server = uint8_t(server);
    r.group = 6;
    r.command = command;
    r.enc_type = 1;
    // The request is made as the mailbox coin, using that coin's number at the server being asked.
    r.a = {coins_[1].denomination, coins_[1].serial, number(server, coins_[1])};
    r.payload = payload;
    return simtest::read_response(r, simtest::tcp_exchange(ports_[server], simtest::build(&r), timeout_ms));
  }
  HandResponse peek(int server, uint32_t since) { return ask(server, 73, body(server, since, coins_[1])); }
  // The records of an answer body (terminator removed): each record's guid byte and time.
  std::vector<std::pair<uint8_t, uint32_t>> records_of(const HandResponse& r, size_t record_bytes) {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    EXPECT_GE(r.plain.size(), 10u);
    if (r.plain.size() < 10) return out;
    // The last two bytes are the terminator. Of the rest, 8 bytes form the head (a count byte and
    // seven zeros), and the remainder must be a whole number of records matching the count.
    const size_t n = r.plain.size() - 2;
    EXPECT_EQ((n - 8) % record_bytes, 0u);
    EXPECT_EQ(size_t(r.plain[0]), (n - 8) / record_bytes);
    for (size_t i = 1; i < 8; ++i) EXPECT_EQ(r.plain[i], 0) << i;
    for (size_t at = 8; at + record_bytes <= n; at += record_bytes)
      out.push_back({r.plain[at], be32_at(&r.plain[at + 24])});
    return out;
  }

};

// The record size is the 64-byte header, two 32-byte stripe entries and the 16-byte manifest: 144
// bytes.
constexpr size_t kRecordBytes = 64 + 2 * 32 + 16;

TEST_F(BeaconCommands, PeekAnswersTheRecordsAfterSinceOldestFirstInTheStoredLayout) {
  ASSERT_NO_FATAL_FAILURE(deliver(11, {record(0x10), record(0x20), record(0x30)}));
  // Asks the mailbox store for the server times it gave the three records, so the answer can be
  // compared with them.
  const auto all = app_->mailboxes().newer(11, coins_[1], 0, 10);
  ASSERT_EQ(all.size(), 3u);

  HandResponse r = peek(11, 0);
  ASSERT_TRUE(r.ok && r.proven);
  EXPECT_EQ(r.status, 250);
  auto got = records_of(r, kRecordBytes);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, 0x10);
  EXPECT_EQ(got[2].first, 0x30);
  EXPECT_EQ(got[0].second, all[0].time);
  // The stripe entries follow the header, then the manifest.
  EXPECT_EQ(r.plain[8 + 64 + 32 + 2], 2);
  EXPECT_EQ(r.plain[8 + 64 + 64], 0x10);

  // `since` is exclusive: passing the first record's time returns only the second and third.
  got = records_of(peek(11, all[0].time), kRecordBytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 0x20);
  // Nothing newer: an empty list at once, and nothing on the other beacon.
  r = peek(11, all[2].time);
  EXPECT_EQ(r.status, 250);
  // With nothing newer, the answer is just the 8-byte head and the terminator. Server 14 has no
  // mail for this coin at all.
  EXPECT_EQ(r.plain.size(), 8u + 2u);
  EXPECT_EQ(r.plain[0], 0);
  EXPECT_EQ(peek(14, 0).plain[0], 0);
}

TEST_F(BeaconCommands, AnswersAtMost255Records) {
  std::vector<SimTellRecord> many;
  // Records without stripes are 80 bytes (64 + 16). Of 260 delivered, only the oldest 255 (guids 0
  // to 254) are answered.
  for (int i = 0; i < 260; ++i) many.push_back(record(uint8_t(i), 0));
  ASSERT_NO_FATAL_FAILURE(deliver(11, many));
  HandResponse r = peek(11, 0);
  auto got = records_of(r, 64 + 16);
  ASSERT_EQ(got.size(), 255u);
  EXPECT_EQ(got[0].first, 0);
  EXPECT_EQ(got[254].first, 254);
}

TEST_F(BeaconCommands, RefusalsAndOtherMailboxes) {
  ASSERT_NO_FATAL_FAILURE(deliver(11, {record(0x10)}));
  Bytes foreign = number(14, coins_[1]);
  Bytes short_body = body(11, 0, coins_[1]);
  short_body.pop_back();
  Bytes bad_marker = body(11, 0, coins_[1]);
  bad_marker[9] = 7;
  struct Case {
    const char* name;
    int server;
    uint8_t command;
    Bytes payload;
    uint8_t status;
  };
  // A number from server 14 is refused at server 11 with 200. A 35-byte body or a marker of 7 gets
  // 198. Server 3 answers 89 to PEEK because it is not a mail server.
  const Case cases[] = {
      {"peek with 14's number at 11", 11, 73, body(11, 0, coins_[1], &foreign), 200},
      {"ping with 14's number at 11", 11, 72, body(11, 0, coins_[1], &foreign), 200},
      {"short body", 11, 73, short_body, 198},
      {"marker", 11, 73, bad_marker, 198},
      {"not a mail server", 3, 73, body(3, 0, coins_[1]), 89},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.server, c.command, c.payload).status, c.status) << c.name;
  // The sender's own mailbox is empty: records are per recipient.
  EXPECT_EQ(ask(11, 73, body(11, 0, coins_[0])).plain[0], 0);
}

TEST_F(BeaconCommands, PingIsHeldUntilMailArrives) {
  app_->mailboxes().set_ping_hold_ms(20000);
  const Clock::time_point t0 = Clock::now();
  // The PING runs on its own thread with a 25 s limit, longer than the 20 s hold, so it can only
  // end through mail arriving.
  auto held = std::async(std::launch::async, [&] { return ask(11, 72, body(11, 0, coins_[1]), 25000); });
  // It shows as held on the control endpoint.
  std::string pings;
  // Polls the control endpoint every 20 ms, for at most about 2 s, until server 11's held PING is
  // listed.
  for (int i = 0; i < 100 && pings.find("\"server\":11") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pings = testsupport::http_get(app_->control_port(), "/pings").body;
  }
  EXPECT_NE(pings.find("\"serial\":" + std::to_string(coins_[1].serial)), std::string::npos) << pings;
  // A notification for another mailbox does not end it; one for this mailbox does.
  SimTellRecord other = record(0x70);
  other.recipient = coins_[0];
  ASSERT_NO_FATAL_FAILURE(deliver(11, {other}));
  // After mail for coin 0 only, the PING is still waiting 300 ms later.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_NO_FATAL_FAILURE(deliver(11, {record(0x40)}));
  HandResponse r = held.get();
  // Mail for this mailbox ends the hold well inside 5 s, far short of the 20 s hold. The list of
  // held pings is empty afterwards.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 250);
  auto got = records_of(r, kRecordBytes);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 0x40);
  EXPECT_NE(testsupport::http_get(app_->control_port(), "/pings").body.find("\"pings\":[]"), std::string::npos);
  // Mail already there: answered at once.
  EXPECT_EQ(ask(11, 72, body(11, 0, coins_[1])).status, 250);
}

TEST_F(BeaconCommands, PingEndsWith245AfterItsHoldOrARelease) {
  app_->mailboxes().set_ping_hold_ms(300);
  Clock::time_point t0 = Clock::now();
  HandResponse r = ask(11, 72, body(11, 0, coins_[1]));
  // With a 300 ms hold and no mail, the PING ends with 245 after the hold. The check allows 10 ms
  // of timer slack.
  EXPECT_EQ(r.status, 245);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(290));

  app_->mailboxes().set_ping_hold_ms(20000);
  t0 = Clock::now();
  auto held = std::async(std::launch::async, [&] { return ask(14, 72, body(14, 0, coins_[1]), 25000); });
  for (int i = 0; i < 100 && app_->mailboxes().held_pings().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Releasing server 14 reports one PING released, which then answers 245 long before its 20 s
  // hold ends. The release endpoint refuses GET with 405.
  testsupport::HttpReply rel = testsupport::http_post(app_->control_port(), "/pings/release", "server=14");
  EXPECT_NE(rel.body.find("\"released\":1"), std::string::npos) << rel.body;
  EXPECT_EQ(held.get().status, 245);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(testsupport::http_get(app_->control_port(), "/pings/release").status, 405);
}

TEST_F(BeaconCommands, StoppingAnswersAHeldPing) {
  app_->mailboxes().set_ping_hold_ms(60000);
  auto held = std::async(std::launch::async, [&] { return ask(11, 72, body(11, 0, coins_[1]), 20000); });
  for (int i = 0; i < 100 && app_->mailboxes().held_pings().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Clock::time_point t0 = Clock::now();
  // Stopping must answer the held PING within 5 s, not after its 60 s hold.
  app_->stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  held.get();
  // The stopped app is replaced with a new, started one before the test ends.
  app_ = std::make_unique<SimApp>();
  start();
}

TEST_F(BeaconCommands, PlantedRawRecordIsServedAsGivenAndKept) {
  // A 69-byte raw record of 0xEE, whose first byte is 0x99.
  Bytes raw(64 + 5, 0xEE);
  raw[0] = 0x99;
  const std::string form = "server=11&denomination=" + std::to_string(int(coins_[1].denomination)) +
                           "&serial=" + std::to_string(coins_[1].serial) + "&hex=" + simtest::to_hex(raw);
  testsupport::HttpReply rep = testsupport::http_post(app_->control_port(), "/mailboxes/record", form);
  ASSERT_EQ(rep.status, 200) << rep.body;
  // The store refuses a record for server 3, which is not a mail server, and also refuses hex that
  // does not parse. Both get 400.
  EXPECT_EQ(testsupport::http_post(app_->control_port(), "/mailboxes/record", "server=3&denomination=1&serial=1&hex=00")
                .status,
            400);
  EXPECT_EQ(testsupport::http_post(app_->control_port(), "/mailboxes/record",
                                   "server=11&denomination=1&serial=" + std::to_string(coins_[1].serial) + "&hex=zz")
                .status,
            400);
  // Restarting before the PEEK shows that the planted record is kept across a restart.
  restart();
  HandResponse r = peek(11, 0);
  // The record is served at its planted length of 69 bytes. Byte 23 and the last byte are still
  // 0xEE, while bytes 24 to 27 now hold the server time.
  ASSERT_EQ(r.plain.size(), 8u + raw.size() + 2u);
  EXPECT_EQ(r.plain[0], 1);
  EXPECT_EQ(r.plain[8], 0x99);
  EXPECT_EQ(r.plain[8 + 23], 0xEE);
  EXPECT_EQ(r.plain[8 + 68], 0xEE);
  // The server time sits in the header as for any other record.
  EXPECT_EQ(be32_at(&r.plain[8 + 24]), app_->mailboxes().newer(11, coins_[1], 0, 1)[0].time);
}

}  // namespace
