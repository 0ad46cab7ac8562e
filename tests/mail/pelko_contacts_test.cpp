// The address book: result codes of every operation, what a stored contact reads back as, and the
// send counter.
#include <functional>

#include "mail/pelko_contacts.h"
#include "mail/pelko_db_test_util.h"

using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

namespace {

// Exercises the address book's contact calls against a fresh test database. sample fills every
// field of a contact with fixed values for a given serial and address, including created and
// updated times of 100 and 200 and beacon values the store overrides. CodeCase pairs a label with
// a deferred call and its expected result code. run_cases runs the cases in list order, so a case
// may rely on what earlier cases stored.
PelkoContact sample(uint32_t sn, const std::string& address) {
  PelkoContact c;
  c.serial_number = sn;
  c.denomination = 2;
  c.first_name = "Ada";
  c.last_name = "Lind";
  c.auto_address = address;
  c.description = "friend";
  c.class_name = "Byte";
  c.beacon_kovra = 3;  // ignored: contacts always carry 11 and 14
  c.secondary_beacon_kovra = 4;
  c.inbox_fee_units = 250000000;
  c.user_notes = "notes";
  c.created_at = 100;
  c.updated_at = 200;
  return c;
}

struct CodeCase {
  const char* name;
  // The call is held unevaluated, so the closed-database cases run before open_db and each open
  // case runs after the ones listed above it.
  std::function<ResultCode()> call;
  ResultCode expected;
};

void run_cases(const std::vector<CodeCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

}  // namespace

TEST_F(PelkoDbTest, ContactOperationsReturnTheirCodes) {
  PelkoContact out;
  std::vector<PelkoContact> list;
  int64_t n = 0;
  run_cases({
      {"get while closed", [&] { return contact_get(1, &out); }, RC_INVALID_PARAM},
      {"add while closed", [&] { return contact_add(sample(1, "a")); }, RC_INVALID_PARAM},
      {"list while closed", [&] { return contact_list(&list); }, RC_INVALID_PARAM},
      {"count while closed", [&] { return contact_count(&n); }, RC_INVALID_PARAM},
      {"record send while closed", [&] { return contact_record_send(1, 2, "", 5); }, RC_INVALID_PARAM},
  });
  open_db();
  // Cases depend on order: get and by address find contact 7 only because add ran first, and
  // record send creates contact 9, which the two delete cases then remove and miss.
  run_cases({
      {"add", [&] { return contact_add(sample(7, "Ada.Lind@Byte")); }, RC_OK},
      {"get", [&] { return contact_get(7, &out); }, RC_OK},
      {"get missing", [&] { return contact_get(8, &out); }, RC_NOT_FOUND},
      {"get without output", [&] { return contact_get(7, nullptr); }, RC_INVALID_PARAM},
      {"by address", [&] { return contact_get_by_address("Ada.Lind@Byte", &out); }, RC_OK},
      {"by unknown address", [&] { return contact_get_by_address("Bo@Kilo", &out); }, RC_NOT_FOUND},
      {"by empty address", [&] { return contact_get_by_address("", &out); }, RC_INVALID_PARAM},
      {"favorite", [&] { return contact_set_favorite(7, true); }, RC_OK},
      {"favorite missing", [&] { return contact_set_favorite(8, true); }, RC_NOT_FOUND},
      {"popular", [&] { return contact_list_popular(5, &list); }, RC_OK},
      {"popular limit 0", [&] { return contact_list_popular(0, &list); }, RC_INVALID_PARAM},
      {"record send", [&] { return contact_record_send(9, 1, "", 50); }, RC_OK},
      {"count", [&] { return contact_count(&n); }, RC_OK},
      {"delete", [&] { return contact_delete(9); }, RC_OK},
      {"delete again", [&] { return contact_delete(9); }, RC_NOT_FOUND},
  });
}

TEST_F(PelkoDbTest, ContactReadsBackWithFixedBeaconsAndBothMoneyColumns) {
  open_db();
  ASSERT_EQ(contact_add(sample(7, "Ada.Lind@Byte")), RC_OK);
  PelkoContact c;
  ASSERT_EQ(contact_get_by_address("Ada.Lind@Byte", &c), RC_OK);
  EXPECT_EQ(c.serial_number, 7u);
  EXPECT_EQ(c.first_name, "Ada");
  EXPECT_EQ(c.beacon_kovra, 11);
  EXPECT_EQ(c.secondary_beacon_kovra, 14);
  EXPECT_EQ(c.inbox_fee_units, 250000000u);
  EXPECT_EQ(c.user_notes, "notes");
  pelko_db_close();
  RawDb raw(db_path());
  // The raw columns show beacons 11 and 14 stored despite sample's 3 and 4, with inbox_fee holding
  // 2 next to inbox_fee_units holding the full 250000000.
  EXPECT_EQ(raw.rows("SELECT beacon_kovra, secondary_beacon_kovra, inbox_fee, inbox_fee_units FROM pelko_contacts"),
            "11|14|2|250000000\n");
}

TEST_F(PelkoDbTest, AddingAContactNeverDeletesAnother) {
  open_db();
  // Two contacts with an empty address are both kept, so empty addresses do not collide with each
  // other.
  ASSERT_EQ(contact_add(sample(1, "")), RC_OK);
  ASSERT_EQ(contact_add(sample(2, "")), RC_OK);
  ASSERT_EQ(contact_add(sample(3, "Ada.Lind@Byte")), RC_OK);
  EXPECT_EQ(contact_add(sample(4, "Ada.Lind@Byte")), RC_NO_CHANGE);  // the address is contact 3's
  PelkoContact c = sample(3, "Ada.Lind@Byte");
  c.first_name = "Edited";
  ASSERT_EQ(contact_add(c), RC_OK);  // its own address: replaced in place
  int64_t n = 0;
  ASSERT_EQ(contact_count(&n), RC_OK);
  // Contact 4 was refused rather than stored, so the count of 3 is contacts 1, 2 and 3.
  EXPECT_EQ(n, 3);
  ASSERT_EQ(contact_get_by_address("Ada.Lind@Byte", &c), RC_OK);
  EXPECT_EQ(c.serial_number, 3u);
  EXPECT_EQ(c.first_name, "Edited");
  EXPECT_EQ(contact_get(4, &c), RC_NOT_FOUND);
}

TEST_F(PelkoDbTest, SendCountSurvivesReAddingTheContact) {
  open_db();
  ASSERT_EQ(contact_record_send(5, 3, "New@Mega", 1000), RC_OK);  // creates the contact
  ASSERT_EQ(contact_record_send(5, 3, "New@Mega", 2000), RC_OK);
  PelkoContact c;
  ASSERT_EQ(contact_get(5, &c), RC_OK);
  EXPECT_EQ(c.send_count, 2);
  EXPECT_EQ(c.last_sent_at, 2000);
  EXPECT_EQ(c.auto_address, "New@Mega");
  // The contact created by the first send takes that send's time, 1000, as its creation time, not
  // a later one.
  EXPECT_EQ(c.created_at, 1000);

  PelkoContact edited = sample(5, "New@Mega");
  // sample sets no send count or last send time; re-adding keeps the stored 2 and 2000 while the
  // name fields are updated from sample.
  ASSERT_EQ(contact_add(edited), RC_OK);
  ASSERT_EQ(contact_get(5, &c), RC_OK);
  EXPECT_EQ(c.send_count, 2);
  EXPECT_EQ(c.last_sent_at, 2000);
  EXPECT_EQ(c.first_name, "Ada");

  ASSERT_EQ(contact_add(sample(6, "")), RC_OK);
  ASSERT_EQ(contact_set_favorite(6, true), RC_OK);
  std::vector<PelkoContact> popular;
  ASSERT_EQ(contact_list_popular(10, &popular), RC_OK);
  // Contact 6 has no sends but is a favourite, and contact 5 has two sends but is not, so
  // favourite status outranks send count in this ordering.
  ASSERT_EQ(popular.size(), 2u);
  EXPECT_EQ(popular[0].serial_number, 6u);  // favourite first
  EXPECT_EQ(popular[1].serial_number, 5u);
}
