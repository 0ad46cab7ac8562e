// The JSON document zorbit reads replies into.
#include "json_value.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonValue, ReadsObjectsArraysAndKeepsNumbersAsWritten) {
  JsonValue v;
  ASSERT_TRUE(
      json_parse(R"( {"a":1.10000001,"b":[true,null,"x\"y\u00e9"],"c":{"d":-3},"big":18446744073709551615} )", &v));
  ASSERT_TRUE(v.is_object());
  // Numbers keep their written text, so a fraction a double would round comes back digit for
  // digit.
  EXPECT_EQ(v.text_of("a"), "1.10000001");
  ASSERT_TRUE(v.get("b")->is_array());
  ASSERT_EQ(v.get("b")->items().size(), 3u);
  EXPECT_TRUE(v.get("b")->items()[0].boolean());
  EXPECT_TRUE(v.get("b")->items()[1].is_null());
  EXPECT_EQ(v.get("b")->items()[2].text(), "x\"y\xC3\xA9");
  EXPECT_EQ(v.get("c")->get("d")->integer(), -3);
  // This is 2^64-1, past any signed 64-bit integer; as text it survives intact.
  EXPECT_EQ(v.text_of("big"), "18446744073709551615");
  EXPECT_EQ(v.get("missing"), nullptr);
  EXPECT_EQ(v.text_of("missing", "fb"), "fb");
  // Members keep the order the service wrote them in.
  EXPECT_EQ(v.members()[3].first, "big");
}

TEST(JsonValue, RefusesWhatIsNotStrictJson) {
  // Each input breaks one strict rule: a trailing comma, a leading zero, trailing text, single
  // quotes, a raw newline in a string, or a bare minus or dot.
  for (const char* bad : {"", "{", "{\"a\":1,}", "[1 2]", "{\"a\":01}", "-01", "{\"a\":1} x", "{'a':1}", "\"a\nb\"",
                          "nul", "-", "1.", "{\"a\"}"}) {
    JsonValue v;
    EXPECT_FALSE(json_parse(bad, &v)) << bad;
  }
  // Two hundred levels of nesting is well-formed but deeper than the parser accepts, so it must
  // refuse.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  JsonValue v;
  EXPECT_FALSE(json_parse(deep, &v));
}

}  // namespace
