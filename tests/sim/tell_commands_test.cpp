// TELL (group 6, 71) on the simulated mail servers, with bodies laid out by hand from the command's
// table: one notification per recipient in its mailbox, stamped with a server time that rises per
// mailbox, on disk before the answer; a foreign sender number, an unknown recipient or a body whose
// counts do not add up store nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "minted_sim.h"

using simtest::HandRequest;
using simtest::HandResponse;
using Bytes = std::vector<uint8_t>;

namespace {

// Writes v big-endian into b at offset `at`; b must already hold at + 4 bytes.
void be32(Bytes* b, size_t at, uint32_t v) {
  (*b)[at] = uint8_t(v >> 24);
  (*b)[at + 1] = uint8_t(v >> 16);
  (*b)[at + 2] = uint8_t(v >> 8);
  (*b)[at + 3] = uint8_t(v);
}

// coins_: the sender (code 2), then two recipients (code 1).
class TellCommands : public simtest::MintedSim {
 protected:
  // coins_ holds one coin of denomination 2, then two of denomination 1.
  TellCommands() : MintedSim({{2, 1}, {1, 2}}) {}

  // A TELL body from `sender` to `recipients` with `stripes` entries and a one-file manifest.
  Bytes body(int server, const std::vector<SimCoinId>& recipients, int stripes, uint8_t guid_byte = 0x42) {
    const SimCoinId sender = coins_[0];
    const size_t r = recipients.size();
    Bytes b(80 + 32 * r + 64 + 32 * size_t(stripes) + 16, 0);
    b[9] = 6;
    // Sender denomination at 10, serial at 11–14, the sender's number on `server` at 16–31, and
    // the object id at 32–47 counting up from guid_byte.
    b[10] = uint8_t(sender.denomination);
    be32(&b, 11, sender.serial);
    b[15] = 1;
    Bytes n = number(server, sender);
    std::copy(n.begin(), n.end(), b.begin() + 16);
    for (int i = 0; i < 16; ++i) b[32 + size_t(i)] = uint8_t(guid_byte + i);
    be32(&b, 48, 999);
    be32(&b, 56, 1234);
    // Recipient count at 61 and stripe count at 62; the counts refusal case changes one of them so
    // it no longer matches the body.
    b[61] = uint8_t(r);
    b[62] = uint8_t(stripes);
    for (size_t i = 0; i < r; ++i) {
      uint8_t* p = &b[80 + 32 * i];
      // Each 32-byte recipient entry holds 0 and 1 alternately at byte 0, 6 at byte 2, the coin at
      // bytes 3–7 and 'L' at byte 8.
      p[0] = uint8_t(i % 2);
      p[2] = 6;
      p[3] = uint8_t(recipients[i].denomination);
      p[4] = uint8_t(recipients[i].serial >> 24);
      p[5] = uint8_t(recipients[i].serial >> 16);
      p[6] = uint8_t(recipients[i].serial >> 8);
      p[7] = uint8_t(recipients[i].serial);
      p[8] = 'L';
    }
    uint8_t* h = &b[80 + 32 * r];
    // The 64-byte header repeats the object id at its start and the stripe count at byte 29.
    std::copy(b.begin() + 32, b.begin() + 48, h);
    h[29] = uint8_t(stripes);
    h[50] = 2;
    h[51] = 1;
    h[52] = 1;
    h[53] = 16;
    h[55] = 16;
    for (int s = 0; s < stripes; ++s) {
      uint8_t* e = h + 64 + 32 * s;
      e[0] = uint8_t(s);
      // Byte 2 of stripe entry s holds s * 3, so stripe 2 names server 6, as the first test
      // checks.
      e[2] = uint8_t(s * 3);
    }
    uint8_t* m = h + 64 + 32 * stripes;
    // The manifest entry has file type 10, with the low bytes of size and CRC-32 set to 77 and 9.
    m[0] = 10;
    m[11] = 77;  // size 77
    m[15] = 9;   // CRC-32 9
    return b;
  }
  HandResponse tell(int server, const Bytes& payload) {
    HandRequest r;
    r.server = uint8_t(server);
    r.group = 6;
    r.command = 71;
    r.enc_type = 1;
    r.a = {coins_[0].denomination, coins_[0].serial, number(server, coins_[0])};
    r.payload = payload;
    HandResponse resp = simtest::read_response(r, simtest::tcp_exchange(ports_[server], simtest::build(&r)));
    EXPECT_TRUE(resp.ok);
    return resp;
  }

};

TEST_F(TellCommands, StoresOneRecordPerRecipientWithRisingTimesAndKeepsThem) {
  const std::vector<SimCoinId> to = {coins_[1], coins_[2]};
  // Two TELLs to server 11: the first to both recipients, the second to coins_[1] alone with
  // another object id. So coins_[1] gets two records and coins_[2] one.
  EXPECT_EQ(tell(11, body(11, to, 3)).status, 250);
  EXPECT_EQ(tell(11, body(11, {coins_[1]}, 3, 0x50)).status, 250);
  auto records = app_->mailboxes().list(11, &coins_[1]);
  ASSERT_EQ(records.size(), 2u);
  const SimTellRecord& first = records[0].second;
  EXPECT_EQ(first.sender, coins_[0]);
  EXPECT_EQ(first.stripes.size(), 3u);
  EXPECT_EQ(first.stripes[2].server, 6);
  EXPECT_EQ(first.locker_code[0], 'L');
  EXPECT_GT(records[1].second.time, first.time);
  // The server time is stored big-endian in header bytes 24–27 and must equal the record's time.
  EXPECT_EQ(uint32_t(first.header[24]) << 24 | uint32_t(first.header[25]) << 16 | uint32_t(first.header[26]) << 8 |
                first.header[27],
            first.time);
  ASSERT_EQ(sim_manifest_entries(first.manifest).size(), 1u);
  EXPECT_EQ(sim_manifest_entries(first.manifest)[0].crc32, 9u);
  EXPECT_EQ(app_->mailboxes().list(11, &coins_[2]).size(), 1u);
  // Nothing appears on server 14, another mail server, since only server 11 was told.
  EXPECT_EQ(app_->mailboxes().list(14, nullptr).size(), 0u);
  const std::string json = mailboxes_json(app_->mailboxes(), 11, &coins_[2]);
  EXPECT_NE(json.find("\"manifest\":[{\"file_type\":10,\"size\":77,\"crc32\":9}]"), std::string::npos) << json;

  restart();  // saved before the answers
  // After the restart, server 11 still holds all three records: two for coins_[1] and one for
  // coins_[2].
  EXPECT_EQ(app_->mailboxes().list(11, nullptr).size(), 3u);
  ASSERT_EQ(app_->mailboxes().clear(), RC_OK);
  restart();
  EXPECT_EQ(app_->mailboxes().list(-1, nullptr).size(), 0u);
}

TEST_F(TellCommands, RefusalsStoreNothing) {
  struct Case {
    const char* name;
    int server;
    Bytes payload;
    uint8_t status;
  };
  Bytes foreign = body(11, {coins_[1]}, 2);
  Bytes other = number(14, coins_[0]);
  // The body carries server 14's number while the request header carries server 11's, so only the
  // body check can refuse it.
  std::copy(other.begin(), other.end(), foreign.begin() + 16);  // 14's number presented to 11
  Bytes short_body = body(11, {coins_[1]}, 2);
  short_body.pop_back();
  Bytes wrong_count = body(11, {coins_[1]}, 2);
  // A stripe count of 3 over a body sized for 2 stripes does not add up.
  wrong_count[62] = 3;
  // 51 entries of the same recipient, with the body sized to match, so only the count itself is
  // refused.
  std::vector<SimCoinId> many(51, coins_[1]);
  const Case cases[] = {
      {"foreign number", 11, foreign, 200},
      {"unknown recipient", 11, body(11, {coins_[1], SimCoinId{1, 999999}}, 2), 8},
      {"short", 11, short_body, 198},
      {"counts", 11, wrong_count, 198},
      {"51 recipients", 11, body(11, many, 2), 198},
      {"not a mail server", 2, body(2, {coins_[1]}, 2), 89},
  };
  for (const Case& c : cases) EXPECT_EQ(tell(c.server, c.payload).status, c.status) << c.name;
  // Even the unknown-recipient case, whose first recipient exists, must have stored nothing.
  EXPECT_EQ(app_->mailboxes().list(-1, nullptr).size(), 0u);
}

}  // namespace
