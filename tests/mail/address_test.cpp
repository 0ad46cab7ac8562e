/*
 * Tests the mail address text form in both directions. mail_address_build turns a serial number
 * and a denomination code 0-5 into "groups@name" text. mail_address_parse reads that form or an
 * all-numeric dotted form whose last group is the code. Every case starts its outputs with stale
 * values to show what a failure clears or leaves. A round-trip test ties the two functions
 * together, and base32 encoding of a 32-bit value is tested alongside.
 */
#include "mail/address.h"

#include <gtest/gtest.h>

namespace {

TEST(MailAddress, BuildsEachSerialWidthAndRefusesBadInput) {
  struct Case {
    uint32_t serial;
    int code;
    ResultCode rc;
    const char* text;
  };
  // The serial is written as base-256 groups with no leading zero group, so 13310 = 51 x 256 + 254
  // gives "51.254". Serial 0 and anything above 16777215 (three full groups) get RC_INVALID_PARAM,
  // a code outside 0-5 gets RC_ERROR, and each failure empties out.
  const Case cases[] = {
      {13310, 0, RC_OK, "51.254@bit"},
      {200, 1, RC_OK, "200@byte"},
      {65536, 4, RC_OK, "1.0.0@giga"},
      {256, 2, RC_OK, "1.0@kilo"},
      {255, 3, RC_OK, "255@mega"},
      {16777215, 5, RC_OK, "255.255.255@epic"},
      {1, 0, RC_OK, "1@bit"},
      {0, 0, RC_INVALID_PARAM, ""},
      {16777216, 0, RC_INVALID_PARAM, ""},
      {5, 6, RC_ERROR, ""},
      {5, -1, RC_ERROR, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(mail_address_build(c.serial, c.code, &out), c.rc) << c.serial << "/" << c.code;
    EXPECT_EQ(out, c.text) << c.serial << "/" << c.code;
  }
}

TEST(MailAddress, ParsesBothFormsAndNamesEveryFault) {
  const std::string hint = kMailAddressHint;
  struct Case {
    std::string text;
    uint32_t serial;
    int code;
    std::string message;  // empty: parses
  };
  const Case cases[] = {
      {"51.254.0", 13310, 0, ""},
      {"0.51.254.0", 13310, 0, ""},
      {"51.254@BIT", 13310, 0, ""},
      {"51.254@bit", 13310, 0, ""},
      {"1.0.0@Giga", 65536, 4, ""},
      {"200@byte", 200, 1, ""},
      {"255.255.255.5", 16777215, 5, ""},
      {"7.3", 7, 3, ""},
      {"", 0, 0, "Address is empty"},
      {"@bit", 0, 0, "Address must not start with '@'" + hint},
      {std::string(255, '1'), 0, 0, "Each number in the address must be 0-255" + hint},
      {std::string(256, '1'), 0, 0, "Address is too long" + hint},
      {"1@bit@bit", 0, 0, "Address has more than one '@'" + hint},
      {"51.254@", 0, 0, "Missing denomination after '@'" + hint},
      {"51..254@bit", 0, 0, "Address has an empty number group" + hint},
      {".51.0", 0, 0, "Address has an empty number group" + hint},
      {"51.254.@bit", 0, 0, "Address has an empty number group" + hint},
      {"51.256@bit", 0, 0, "Each number in the address must be 0-255" + hint},
      {"0051.0", 0, 0, "Each number in the address must be 0-255" + hint},
      {"5a.0", 0, 0, "Address numbers may only contain digits" + hint},
      {"-1.0", 0, 0, "Address numbers may only contain digits" + hint},
      {"1.2.3.4.5", 0, 0, "Address has too many number groups" + hint},
      {"51.254.", 0, 0, "Address must not end with '.'" + hint},
      {"1.2.3.4@bit", 0, 0, "Address has too many number groups before '@'" + hint},
      {"51.254@bits", 0, 0, "Denomination after '@' must be bit, byte, kilo, mega, giga or epic"},
      {"51", 0, 0, "Address needs a serial number and a denomination" + hint},
      {"51.254.6", 0, 0, "Denomination code must be 0-5 (bit, byte, kilo, mega, giga, epic)"},
      {"0.0@bit", 0, 0, "Serial number 0 is reserved and not a valid address"},
      {"0.0.0.0", 0, 0, "Serial number 0 is reserved and not a valid address"},
  };
  for (const Case& c : cases) {
    uint32_t serial = 99;
    int code = 99;
    std::string message = "stale";
    const ResultCode rc = mail_address_parse(c.text, &serial, &code, &message);
    if (c.message.empty()) {
      EXPECT_EQ(rc, RC_OK) << c.text << ": " << message;
      EXPECT_EQ(serial, c.serial) << c.text;
      EXPECT_EQ(code, c.code) << c.text;
      EXPECT_EQ(message, "") << c.text;
    } else {
      // A failed parse leaves the serial untouched, so the 99 set above must survive.
      EXPECT_EQ(rc, RC_INVALID_PARAM) << c.text;
      EXPECT_EQ(message, c.message) << c.text;
      EXPECT_EQ(serial, 99u) << c.text;
    }
  }
}

TEST(MailAddress, EveryBuiltAddressParsesBack) {
  for (uint32_t serial : {1u, 255u, 256u, 13310u, 65535u, 65536u, 16777215u})
    for (int code = 0; code <= 5; ++code) {
      std::string text;
      ASSERT_EQ(mail_address_build(serial, code, &text), RC_OK);
      uint32_t s = 0;
      int c = -1;
      // A null message pointer is accepted when the caller wants no text.
      ASSERT_EQ(mail_address_parse(text, &s, &c, nullptr), RC_OK) << text;
      EXPECT_EQ(s, serial) << text;
      EXPECT_EQ(c, code) << text;
    }
}

TEST(Base32, EncodesAndDecodesAndRefusesOutsideTheAlphabet) {
  struct Case {
    uint32_t value;
    const char* text;
  };
  // Base 32 with the most significant digit first, "A" as 0 and "9" as 31, so 32 is "BA" and the
  // largest 32-bit value needs seven digits.
  const Case cases[] = {{0, "A"}, {1, "B"}, {31, "9"}, {32, "BA"}, {1024, "BAA"}, {4294967295u, "D999999"}};
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(base32_encode(c.value, &out), RC_OK);
    EXPECT_EQ(out, c.text);
    uint32_t back = 1;
    ASSERT_EQ(base32_decode(c.text, &back), RC_OK) << c.text;
    EXPECT_EQ(back, c.value);
  }
  uint32_t v = 0;
  EXPECT_EQ(base32_decode("ba", &v), RC_OK);
  EXPECT_EQ(v, 32u);
  EXPECT_EQ(base32_decode("AAAAAAAAAAAAAAAAAAAAB", &v), RC_OK);  // leading zeros do not overflow
  EXPECT_EQ(v, 1u);
  for (const char* bad : {"", "I", "O", "0", "1", "A-B", "E999999", "BAAAAAAA", "A B"})
    EXPECT_EQ(base32_decode(bad, &v), RC_INVALID_PARAM) << bad;
  // An embedded NUL is refused rather than ending the text early.
  EXPECT_EQ(base32_decode(std::string_view("A\0B", 3), &v), RC_INVALID_PARAM);
}

}  // namespace
