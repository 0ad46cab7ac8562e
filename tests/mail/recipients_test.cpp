/*
 * Resolves recipient tokens against an address book holding one contact, which SetUp adds after
 * opening the database. A token can match an address or serial in the book, or be parsed as an
 * address and then matched to a contact or returned in canonical form. List resolution splits on
 * ';' and ',', trims whitespace, drops entries that do not resolve, keeps unknown bare serials and
 * caps the result.
 */
#include "mail/recipients.h"

#include <gtest/gtest.h>

#include "mail/address.h"
#include "mail/identity_contact.h"
#include "mail/pelko_contacts.h"
#include "mail/pelko_db_test_util.h"

namespace {

class RecipientsTest : public pelkotest::PelkoDbTest {
 protected:
  void SetUp() override {
    PelkoDbTest::SetUp();
    open_db();
    PelkoContact c;
    c.serial_number = 13310;
    c.denomination = 0;
    c.first_name = "Ada";
    c.last_name = "Lane";
    c.auto_address = "ada.lane";
    c.class_name = "bit";
    ASSERT_EQ(contact_add(c), RC_OK);
  }
};

TEST_F(RecipientsTest, TokensResolveThroughTheAddressBookOrTheParser) {
  struct Case {
    std::string token;
    ResultCode rc;
    uint32_t serial;
    int denomination;
    std::string address;
    std::string message;
  };
  // Parsed addresses yield serial = a·256 + b: 51.254 gives 51·256 + 254 = 13310, the known
  // contact, and 1.0 gives 256, which comes back as "1.0@mega".
  const Case cases[] = {
      {"ada.lane", RC_OK, 13310, 0, "ada.lane", ""},         // exact address in the book
      {"13310", RC_OK, 13310, 0, "ada.lane", ""},            // known serial
      {"51.254@bit", RC_OK, 13310, 0, "ada.lane", ""},       // parsed, then the known contact
      {"0.1.0.3", RC_OK, 256, 3, "1.0@mega", ""},            // parsed, unknown: canonical form
      {"99", RC_NOT_FOUND, 0, 0, "", ""},                    // digits, no such contact
      {"bob", RC_NOT_FOUND, 0, 0, "", ""},
      {"51.256@bit", RC_INVALID_PARAM, 0, 0, "", std::string("Each number in the address must be 0-255") + kMailAddressHint},
  };
  for (const Case& c : cases) {
    PelkoContact out;
    std::string message;
    EXPECT_EQ(recipient_resolve_token(c.token, &out, &message), c.rc) << c.token;
    EXPECT_EQ(message, c.message) << c.token;
    if (c.rc != RC_OK) continue;
    EXPECT_EQ(out.serial_number, c.serial) << c.token;
    EXPECT_EQ(out.denomination, c.denomination) << c.token;
    EXPECT_EQ(out.auto_address, c.address) << c.token;
    // Every resolved contact gets beacons 11 and 14, whether it came from the book or from the
    // parser.
    EXPECT_EQ(out.beacon_kovra, 11);
    EXPECT_EQ(out.secondary_beacon_kovra, 14);
  }
}

TEST_F(RecipientsTest, ListSplitsTrimsSkipsAndFallsBackToBareSerials) {
  // The entries are "ada.lane", "77", an empty one, "bob", "1.0@mega" and "0"; the empty entry,
  // "bob" and "0" are dropped, which leaves three.
  const auto list = recipient_resolve_list(" ada.lane ;\t77 ,, bob; 1.0@mega;0", RECIPIENT_CC, 10);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].serial_number, 13310u);
  EXPECT_EQ(list[0].display, "ada.lane");
  EXPECT_EQ(list[0].type, RECIPIENT_CC);
  EXPECT_EQ(list[1].serial_number, 77u);  // unknown bare serial: denomination 1
  EXPECT_EQ(list[1].denomination, 1);
  EXPECT_EQ(list[1].display, "77");
  EXPECT_EQ(list[2].serial_number, 256u);
  EXPECT_EQ(list[2].denomination, 3);
  EXPECT_EQ(list[2].display, "1.0@mega");
  // The last argument caps the result, so four serials yield two.
  EXPECT_EQ(recipient_resolve_list("1,2,3,4", RECIPIENT_TO, 2).size(), 2u);
}

TEST_F(RecipientsTest, KnownContactNamesTheIdentity) {
  IdentityContact c;
  // Lookup is by serial and returns the stored contact's address and names; a neighbouring serial
  // finds nothing.
  ASSERT_TRUE(identity_contact_lookup(13310, &c));
  EXPECT_EQ(c.address, "ada.lane");
  EXPECT_EQ(c.first_name, "Ada");
  EXPECT_FALSE(identity_contact_lookup(13311, &c));
}

}  // namespace
