// DOWNLOAD (group 6, 74) on the simulated mail servers, with bodies laid out by hand from the
// command's table: pages of 262144 bytes of a committed stripe, the page past an exact multiple
// empty, and refusals for a foreign number, an unknown object, a bad body and a non-mail server.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim_app.h"
#include "support/test_support.h"
#include "wire_helpers.h"

using simtest::HandRequest;
using simtest::HandResponse;
using Bytes = std::vector<uint8_t>;

namespace {

// One DOWNLOAD page is 262144 bytes. A stripe of n bytes gives n / kPage full pages and one last
// page of n % kPage bytes, which may be empty.
constexpr size_t kPage = 262144;

class StripeDownload : public ::testing::Test {
 protected:
  // Mints one coin of denomination 1 to own the objects and fixes the object id to the bytes
  // 0xA0–0xAF.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(simtest::start_ephemeral(app_.get(), dir_.sub("state"), &ports_));
    MintRequest m;
    m.batches = {{1, 1}};
    MintResult r;
    ASSERT_EQ(app_->control().mint(m, &r), RC_OK);
    coin_ = {r.coins[0].denomination, r.coins[0].serial};
    for (int i = 0; i < 16; ++i) guid_[size_t(i)] = uint8_t(0xA0 + i);
  }
  // Returns the coin's number on `server`, decoded from hex.
  Bytes number(int server) { return simtest::from_hex(app_->control().numbers(coin_)[server]); }

  // Commits `bytes` as the object (guid_, type) on `server`, as a finished upload leaves it.
  void plant(int server, uint8_t type, const Bytes& bytes) {
    // Registers a generation-1 object owned by the coin and writes its bytes to that generation's
    // file in the server's folder.
    ASSERT_EQ(app_->objects().modify(server,
                                     [&](ObjectStore::ServerObjects& s) {
                                       SimStoredObject o;
                                       o.object_id = guid_;
                                       o.file_type = type;
                                       o.generation = 1;
                                       o.size = bytes.size();
                                       o.owner = coin_;
                                       std::ofstream f(ObjectStore::object_file(s.dir, guid_, type, 1),
                                                       std::ios::binary);
                                       f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
                                       s.objects.push_back(o);
                                       return true;
                                     }),
              RC_OK);
  }
  // Builds a 69-byte body: denomination at 10, big-endian serial at 11–14, the server's 16-byte
  // number at 16, the object id at 32, sixteen 'L' bytes at 48, the file type at 64, bytes 65–66
  // zero and the big-endian page at 67–68.
  Bytes body(int server, uint8_t type, uint16_t page) {
    Bytes b(69, 0);
    b[9] = 6;
    b[10] = uint8_t(coin_.denomination);
    b[11] = uint8_t(coin_.serial >> 24);
    b[12] = uint8_t(coin_.serial >> 16);
    b[13] = uint8_t(coin_.serial >> 8);
    b[14] = uint8_t(coin_.serial);
    b[15] = 1;
    Bytes n = number(server);
    std::copy(n.begin(), n.end(), b.begin() + 16);
    std::copy(guid_.begin(), guid_.end(), b.begin() + 32);
    std::fill(b.begin() + 48, b.begin() + 64, uint8_t('L'));
    b[64] = type;
    b[67] = uint8_t(page >> 8);
    b[68] = uint8_t(page);
    return b;
  }
  HandResponse send(int server, const Bytes& payload) {
    HandRequest r;
    r.server = uint8_t(server);
    r.group = 6;
    r.command = 74;
    r.enc_type = 1;
    // The request header presents the same coin and number as the body, so a change made only in
    // the body is judged by the body check.
    r.a = {coin_.denomination, coin_.serial, number(server)};
    r.payload = payload;
    HandResponse resp = simtest::read_response(r, simtest::tcp_exchange(ports_[size_t(server)], simtest::build(&r)));
    EXPECT_TRUE(resp.ok);
    return resp;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<SimApp> app_ = std::make_unique<SimApp>();
  std::vector<int> ports_;
  SimCoinId coin_;
  ObjectKey16 guid_{};
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Without the i >> 11 term the bytes would repeat every 256, and since kPage is a multiple of
  // 256 every page would look alike. With it, page 1 starts 128 higher than page 0, because 262144
  // >> 11 = 128.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed + (i >> 11));
  return b;
}

TEST_F(StripeDownload, ServesPagesAndAnEmptyPagePastAnExactMultiple) {
  struct Case {
    size_t size;
    std::vector<size_t> pages;  // the length of each page until the first short one
  };
  // 100 bytes fit one short page. Exactly kPage needs a full page and then an empty one. 2·kPage +
  // 7 gives pages of 262144, 262144 and 7. An empty stripe gives one empty page.
  const Case cases[] = {
      {100, {100}},
      {kPage, {kPage, 0}},
      {2 * kPage + 7, {kPage, kPage, 7}},
      {0, {0}},
  };
  // The type rises with each case, so each case plants a separate object under the same id.
  uint8_t type = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes stripe = pattern(c.size, type);
    plant(13, type, stripe);
    Bytes got;
    for (size_t p = 0; p < c.pages.size(); ++p) {
      HandResponse r = send(13, body(13, type, uint16_t(p)));
      ASSERT_EQ(r.status, 250);
      Bytes page = simtest::body_of(r);
      EXPECT_EQ(page.size(), c.pages[p]) << "page " << p;
      got.insert(got.end(), page.begin(), page.end());
    }
    EXPECT_EQ(got, stripe);
    // Asks for the page after the first short one, which must be answered with 229.
    EXPECT_EQ(send(13, body(13, type, uint16_t(c.pages.size() + 1))).status, 229) << "past the end";
    ++type;
  }
}

TEST_F(StripeDownload, RefusesForeignNumbersUnknownObjectsBadBodiesAndOtherServers) {
  plant(13, 0, pattern(50, 1));
  Bytes foreign = body(13, 0, 0);
  // Byte 20 lies in the body's number (16–31), so the number no longer matches and the answer must
  // be 200.
  foreign[20] ^= 1;
  EXPECT_EQ(send(13, foreign).status, 200);
  EXPECT_EQ(send(13, body(13, 1, 0)).status, 202) << "no body file stored";
  EXPECT_EQ(send(0, body(0, 0, 0)).status, 202) << "stored on another server only";
  Bytes nonzero = body(13, 0, 0);
  // Byte 65 must be zero, and a 68-byte body is one byte short; both must be answered with 198.
  nonzero[65] = 1;
  EXPECT_EQ(send(13, nonzero).status, 198);
  Bytes shorter = body(13, 0, 0);
  shorter.pop_back();
  EXPECT_EQ(send(13, shorter).status, 198);
  // Server 2 is a K server in the list, so DOWNLOAD there must be answered with 89.
  EXPECT_EQ(send(2, body(2, 0, 0)).status, 89) << "not a mail server";
  // After all the refusals, the planted object is still served whole.
  EXPECT_EQ(simtest::body_of(send(13, body(13, 0, 0))), pattern(50, 1));
}

}  // namespace
