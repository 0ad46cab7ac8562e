// The 175 request a switch journal becomes for one server, and the reading of its answer: the body
// lays out the sources with that server's numbers, its session value and the notes; a body past
// 65,535 bytes is refused before anything is built; an answer shorter than the count and the
// sources' bitmap is refused and a count above the notes reads as none.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "services/switch_request.h"

namespace {

std::vector<SwitchSource> sources(size_t n) {
  std::vector<SwitchSource> out(n);
  for (size_t k = 0; k < n; ++k) {
    out[k].group = uint8_t(0x40 + k);
    out[k].serial_number = 0x01020300 + uint32_t(k);
    for (int s = 0; s < kServerCount; ++s) std::memset(out[k].an[s], s + 1, kAnSize);
  }
  return out;
}
std::vector<SwitchNote> notes(size_t n) {
  std::vector<SwitchNote> out(n);
  for (size_t k = 0; k < n; ++k) {
    out[k].denomination = int8_t(k % 7);
    out[k].serial_number = 0xA0B0C000 + uint32_t(k);
  }
  return out;
}

TEST(SwitchRequest, TheBodyCarriesThisServersNumbersAndSessionValue) {
  uint8_t session[16];
  for (int i = 0; i < 16; ++i) session[i] = uint8_t(0xE0 + i);
  std::vector<uint8_t> b;
  ASSERT_EQ(switch_request_body(0x11223344, 2, sources(2), session, notes(3), 7, &b), RC_OK);
  ASSERT_EQ(b.size(), 26u + 2 * 21 + 3 * 5);
  const std::vector<uint8_t> head = {0x11, 0x22, 0x33, 0x44, 2, 0, 0, 2};
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8), head);
  EXPECT_EQ(b[8], 0x40);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 9, b.begin() + 13), (std::vector<uint8_t>{1, 2, 3, 0}));
  EXPECT_EQ(b[13], 8) << "server 7's number";
  EXPECT_EQ(b[29 + 5], 8);
  EXPECT_EQ(0, std::memcmp(b.data() + 50, session, 16));
  EXPECT_EQ(b[66], 0);
  EXPECT_EQ(b[67], 3);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 68 + 10, b.end()), (std::vector<uint8_t>{2, 0xA0, 0xB0, 0xC0, 2}));
}

TEST(SwitchRequest, ABodyPastOneRequestOrWithoutSourcesOrNotesIsRefused) {
  uint8_t session[16] = {};
  const struct {
    size_t sources, notes;
    int server;
    ResultCode rc;
  } cases[] = {
      {1, 13097, 0, RC_OK},              // 26 + 21 + 65,485 bytes
      {1, 13098, 0, RC_INVALID_PARAM},   // 65,537 bytes
      {1411, 7176, 0, RC_INVALID_PARAM},  // 29,657 + 35,880 bytes
      {1411, 7175, 24, RC_OK},
      {0, 1, 0, RC_INVALID_PARAM},
      {1, 0, 0, RC_INVALID_PARAM},
      {1, 1, 25, RC_INVALID_PARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sources << " sources, " << c.notes << " notes, server " << c.server);
    std::vector<uint8_t> b;
    EXPECT_EQ(switch_request_body(1, 1, sources(c.sources), session, notes(c.notes), c.server, &b), c.rc);
    if (c.rc == RC_OK)
      EXPECT_LE(b.size(), kSwitchBodyMax);
    else
      EXPECT_TRUE(b.empty());
  }
}

TEST(SwitchRequest, AnswersGiveTheMintedCountOnlyWhenTheyHoldIt) {
  const struct {
    std::vector<uint8_t> body;
    size_t sources, notes;
    ResultCode rc;
    int minted;
  } cases[] = {
      {{0, 3, 0xFF}, 8, 5, RC_OK, 3},
      {{0, 6, 0xFF}, 8, 5, RC_OK, 0},          // more than asked reads as none
      {{0, 3}, 8, 5, RC_CORRUPT_FILE, 0},      // no bitmap
      {{0, 3, 1}, 9, 5, RC_CORRUPT_FILE, 0},   // nine sources need two bitmap bytes
      {{0x01, 0x00, 1, 1}, 9, 300, RC_OK, 256},
      {{}, 0, 5, RC_CORRUPT_FILE, 0},
  };
  for (const auto& c : cases) {
    int minted = -1;
    EXPECT_EQ(switch_answer_read(c.body.data(), c.body.size(), c.sources, c.notes, &minted), c.rc);
    EXPECT_EQ(minted, c.minted);
  }
}

}  // namespace
