// Locker numbers, tokens, the put answers and the seeded download numbers: the pure parts of the
// locker commands, checked against vectors computed by hand from their definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "services/locker.h"
#include "services/locker_download.h"

namespace {

// Returns one server's locker number as lower-case hex, so a case can compare it with a
// hand-computed digest.
std::string number_hex(const std::string& key, int server) {
  LockerNumbers n;
  EXPECT_EQ(locker_numbers(key, &n), RC_OK);
  return hex_lower(n.n[server], kLockerNumberSize);
}

struct NumberCase {
  const char* name;
  std::string key;
  int server;
  const char* expected;  // MD5("<server><hashed text>") with bytes 12-15 set to FF
};

// The cases pin how the key is split: text after a second hyphen leaves the number unchanged, but
// once the P-M part reaches 64 characters the whole key is used, so "-M-X" and "-M" then give
// different numbers.
TEST(LockerNumbers, MatchHandComputedDigests) {
  const NumberCase cases[] = {
      {"no hyphen, server 0", "abc", 0, "e9113758e0ff881ab2770f05ffffffff"},
      {"no hyphen, server 24", "abc", 24, "16e7e2fa1603700b058b0199ffffffff"},
      {"P-M form, server 7", "P-M", 7, "cb82d911d3548deb2241f7b4ffffffff"},
      {"text after a second hyphen plays no part", "P-M-X", 7, "cb82d911d3548deb2241f7b4ffffffff"},
      {"trailing hyphen: empty M", "nodash-", 5, "b33df5812b2ec539f886cd5fffffffff"},
      {"P-M of 64 or more characters: whole key", std::string(70, 'A') + "-M-X", 3,
       "fa2a0eda4d28b77bfcec4128ffffffff"},
      {"P-M of 64 or more characters without X", std::string(70, 'A') + "-M", 3,
       "1635bf4f5b274bb963e6e9eaffffffff"},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(number_hex(c.key, c.server), c.expected) << c.name;
}

// Each of the kServerCount numbers is compared with every earlier one, so any two equal numbers
// would fail.
TEST(LockerNumbers, EveryServerDiffersAndEndsInFF) {
  LockerNumbers n;
  ASSERT_EQ(locker_numbers("some-locker-key", &n), RC_OK);
  for (int i = 0; i < kServerCount; ++i) {
    for (int b = 12; b < 16; ++b) EXPECT_EQ(n.n[i][b], 0xFF);
    for (int k = 0; k < i; ++k) EXPECT_NE(hex_lower(n.n[i], 16), hex_lower(n.n[k], 16));
  }
}

TEST(LockerNumbers, EmptyKeyRefused) {
  LockerNumbers n;
  EXPECT_EQ(locker_numbers("", &n), RC_INVALID_PARAM);
}

TEST(LockerKeyShort, KeepsFourCharactersAndLength) {
  // Only the length is kept; the result holds none of the key's characters.
  EXPECT_EQ(locker_key_short("ABCDEFGHIJK"), "[redacted, 11 chars]");
  EXPECT_EQ(locker_key_short("AB"), "[redacted, 2 chars]");
}

TEST(LockerTokens, ParseWholeTokensOnly) {
  const uint8_t two[] = {2, 0, 0, 1, 0, 0xFE, 0x80, 0, 0, 7};
  std::vector<LockerToken> t = locker_parse_tokens(two, sizeof two);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].denomination, 2);
  EXPECT_EQ(t[0].serial_number, 256u);
  EXPECT_EQ(t[1].denomination, -2);
  EXPECT_EQ(t[1].serial_number, 0x80000007u);
  // Ten bytes give two tokens but nine do not split evenly, and a partial token empties the whole
  // result.
  EXPECT_TRUE(locker_parse_tokens(two, 9).empty());  // not a whole number of tokens
  EXPECT_TRUE(locker_parse_tokens(two, 0).empty());
  // Three hundred tokens are more than the parser keeps; it stops at kLockerMaxTokens.
  std::vector<uint8_t> many(300 * kLockerTokenSize, 1);
  EXPECT_EQ(locker_parse_tokens(many.data(), many.size()).size(), kLockerMaxTokens);
  uint8_t back[kLockerTokenSize];
  locker_token_put(t[1], back);
  // Writing the second token back gives its original five input bytes.
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(two + 5, two + 10));
}

TEST(LockerTokens, OneTrailingTerminatorIsDropped) {
  const uint8_t with[] = {2, 0, 0, 1, 0, '>', '>'};
  EXPECT_EQ(locker_body_length(with, sizeof with), 5u);
  // Tokens that themselves end in ">>" lose only the terminator after them.
  const uint8_t tricky[] = {2, 0, 0, '>', '>', '>', '>'};
  EXPECT_EQ(locker_body_length(tricky, sizeof tricky), 5u);
  const uint8_t bare[] = {2, 0, 0, 1, 0};
  EXPECT_EQ(locker_body_length(bare, sizeof bare), 5u);
  EXPECT_EQ(locker_body_length(nullptr, 0), 0u);
}

struct PutCase {
  const char* name;
  int status;
  std::vector<uint8_t> body;
  size_t coins;
  bool usable;
  std::vector<bool> pass;
};

TEST(LockerPutAnswer, StatusesAndBitmap) {
  const PutCase cases[] = {
      {"241 passes every coin", 241, {}, 3, true, {true, true, true}},
      {"242 fails every coin", 242, {}, 3, true, {false, false, false}},
      {"243 reads bit k mod 8 of byte k div 8", 243, {0x05, 0x01}, 9, true,
       {true, false, true, false, false, false, false, false, true}},
      {"243 with a short bitmap counts as no answer", 243, {0xFF}, 9, false, {}},
      {"another status counts as no answer", 250, {}, 2, false, {}},
  };
  for (const PutCase& c : cases) {
    std::vector<bool> pass;
    EXPECT_EQ(locker_put_answer(c.status, c.body.data(), c.body.size(), c.coins, &pass), c.usable) << c.name;
    if (c.usable) {
      EXPECT_EQ(pass, c.pass) << c.name;
    }
  }
}

// Three refusals with 242 and three with 25 tie, and the lower status 25 is chosen; the 241
// successes are ignored.
TEST(LockerFailedStatus, MostFrequentRefusalLowestOnTie) {
  LockerServer s[kServerCount];
  EXPECT_EQ(locker_failed_status(s), -1);  // nobody answered
  for (int i = 0; i < 3; ++i) {
    s[i].responded = true;
    s[i].status = 242;
    s[i].reply = LockerReply::kRefused;
  }
  for (int i = 3; i < 6; ++i) {
    s[i].responded = true;
    s[i].status = 25;
    s[i].reply = LockerReply::kRefused;
  }
  for (int i = 6; i < 20; ++i) {
    s[i].responded = true;
    s[i].status = 241;
    s[i].reply = LockerReply::kSuccess;  // successes are not counted
  }
  EXPECT_EQ(locker_failed_status(s), 25);
  // Turning one success into a 242 refusal makes four against three, so 242 wins.
  s[6].reply = LockerReply::kRefused;
  s[6].status = 242;
  EXPECT_EQ(locker_failed_status(s), 242);
}

// The expected digests are fixed vectors; a negative denomination goes through the same call.
TEST(LockerSeededNumber, IsMd5OfDenominationSerialAndSeed) {
  uint8_t seed[16];
  for (int i = 0; i < 16; ++i) seed[i] = uint8_t(i);
  uint8_t out[16];
  ASSERT_EQ(locker_seeded_number(2, 0x01020304, seed, out), RC_OK);
  EXPECT_EQ(hex_lower(out, 16), "ed59ad066ad99362b3f30db8d763a736");
  uint8_t aa[16];
  std::fill(aa, aa + 16, 0xAA);
  ASSERT_EQ(locker_seeded_number(-2, 7, aa, out), RC_OK);
  EXPECT_EQ(hex_lower(out, 16), "7681248ea2a1f07029c6035a8637a0d7");
}

TEST(LockerDownloadJournal, NamesAreRecognised) {
  // A name with the ldl- prefix, a 16-character hex id and the .journal suffix is accepted; a
  // different suffix, the pown- prefix or a four-character id is refused.
  EXPECT_TRUE(locker_download_is_journal_name("ldl-0123456789abcdef.journal"));
  EXPECT_FALSE(locker_download_is_journal_name("ldl-0123456789abcdef.bin"));
  EXPECT_FALSE(locker_download_is_journal_name("pown-0123456789abcdef.journal"));
  EXPECT_FALSE(locker_download_is_journal_name("ldl-0123.journal"));
}

}  // namespace
