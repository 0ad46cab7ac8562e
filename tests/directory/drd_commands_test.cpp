// The directory commands' wire bytes, argument checks, answer parsers and merges. The expected
// request bytes are written out by hand from the layouts, never produced by the builders under test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "directory/drd_commands.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the Secret's bytes into a plain vector so EXPECT_EQ can compare a whole body and print
// both sides when they differ.
Bytes bytes_of(const Secret& s) { return Bytes(s.data(), s.data() + s.size()); }

// A coin whose number on server i is 16 bytes of 0x10*i + k.
KeyCoin test_coin(int8_t denomination, uint32_t serial) {
  KeyCoin c;
  c.denomination = denomination;
  c.serial_number = serial;
  c.present = true;
  // Each byte is 0x10 * server + k cut to eight bits, so server 3 holds 0x30..0x3F while server 24
  // wraps from 384 to 0x80..0x8F, and servers 0 and 16 get identical numbers.
  for (int s = 0; s < kServerCount; ++s)
    for (size_t k = 0; k < kAnSize; ++k) c.an[s][k] = static_cast<uint8_t>(0x10 * s + k);
  return c;
}

// Writes the bytes test_coin put in that server's slot, so an expected body can hold the number
// that only that one server should receive, as the post-user bodies for servers 3 and 0 show.
void append_an(Bytes& b, int server) {
  for (size_t k = 0; k < kAnSize; ++k) b.push_back(static_cast<uint8_t>(0x10 * server + k));
}

// Emits the low n bytes of v, most significant first: v = 0x01020304 with n = 4 gives 01 02 03 04,
// and 513 with n = 2 gives 02 01; bits above 8 * n are dropped.
void append_be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies the characters only, with no length prefix and no terminator; every caller writes the
// length itself first.
void append_text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A user record as a server sends it (test-side encoder of the answer layout).
Bytes user_record(int8_t den, uint32_t sn, int64_t updated, const std::string& first, const std::string& last,
                  const std::string& desc = "", uint64_t fee = 0) {
  // The fixed part is 32 bytes (1 denomination, 4 serial, 8 fee, 2 symbols, 1 class_rejection, 8
  // created_at, 8 updated_at), so with empty names the first-name length sits at offset 32, the
  // last-name length at 33 and the two-byte description length at 34 and 35, the offsets the parse
  // test patches.
  Bytes b;
  b.push_back(static_cast<uint8_t>(den));
  append_be(b, sn, 4);
  append_be(b, fee, 8);
  b.push_back(7);     // first_symbol
  b.push_back(9);     // second_symbol
  b.push_back(0xFE);  // class_rejection -2
  append_be(b, 50, 8);  // created_at
  append_be(b, static_cast<uint64_t>(updated), 8);
  // Each name length is a single byte and the description length two bytes, the same widths
  // drd_body_post_user emits.
  b.push_back(static_cast<uint8_t>(first.size()));
  append_text(b, first);
  b.push_back(static_cast<uint8_t>(last.size()));
  append_text(b, last);
  append_be(b, desc.size(), 2);
  append_text(b, desc);
  return b;
}

// Slots past per_server's size stay value-initialized, and an empty vector yields a null pointer
// with size 0. The bodies point into per_server's vectors without copying them, so the merge that
// reads them must run while those vectors live; the tests pass temporaries and merge within the
// same full expression.
DrdBodies bodies_from(const std::vector<Bytes>& per_server) {
  DrdBodies out{};
  for (size_t i = 0; i < per_server.size() && i < out.size(); ++i) {
    out[i].data = per_server[i].empty() ? nullptr : per_server[i].data();
    out[i].size = per_server[i].size();
  }
  return out;
}

}  // namespace

TEST(DrdBodies, EmptyPostUserIs36BytesWithZeroLengths) {
  // Traced: 1 denomination byte, 4 serial bytes, the 16-byte number for server 3 only, 8 fee
  // bytes, 3 bytes for the two symbols and class_rejection, 1 first-name length, 1 last-name
  // length and 2 description-length bytes: 5 + 16 + 8 + 3 + 4 = 36.
  const KeyCoin owner = test_coin(1, 0x01020304);
  Secret body;
  drd_body_post_user(owner, 3, 0, 0, 0, 0, "", "", "", &body);
  Bytes want = {0x01, 0x01, 0x02, 0x03, 0x04};
  append_an(want, 3);
  want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // fee
  want.insert(want.end(), {0, 0, 0});                 // symbols, class_rejection
  want.insert(want.end(), {0, 0, 0, 0});              // F, L, D (16 bits)
  ASSERT_EQ(want.size(), 36u);
  EXPECT_EQ(bytes_of(body), want);
}

TEST(DrdBodies, PostUserCarriesFeeNamesAndDescriptionAtTheirOffsets) {
  // Denomination -2 encodes as 0xFE; the fee 150000000 is 0x08F0D180 in eight big-endian bytes;
  // the symbols 255 and 3 go as 0xFF and 0x03; class_rejection -8 is 0xF8; each name carries one
  // length byte and the description a two-byte length.
  const KeyCoin owner = test_coin(-2, 7);
  Secret body;
  drd_body_post_user(owner, 0, 150000000, 255, 3, -8, "Al", "Bo", "xyz", &body);
  Bytes want = {0xFE, 0, 0, 0, 7};
  append_an(want, 0);
  want.insert(want.end(), {0, 0, 0, 0, 0x08, 0xF0, 0xD1, 0x80});
  want.insert(want.end(), {0xFF, 0x03, 0xF8});
  want.insert(want.end(), {2, 'A', 'l', 2, 'B', 'o', 0, 3, 'x', 'y', 'z'});
  EXPECT_EQ(bytes_of(body), want);
}

TEST(DrdBodies, SearchBodies) {
  // The first byte flags which names follow (0x01 first, 0x02 last, 0x03 both), the second carries
  // the limit, and each present name follows as a length byte and its characters, first before
  // last. A limit of 60 goes out as 0 while 50 and 10 go as given, so 50 is the largest limit sent
  // unchanged.
  struct Case {
    const char* first;
    const char* last;
    int limit;
    Bytes want;
  } cases[] = {
      {"", "Sm", 10, {0x02, 10, 0x02, 'S', 'm'}},
      {"", "Sm", 60, {0x02, 0, 0x02, 'S', 'm'}},  // above 50: the servers choose
      {"", "Sm", 50, {0x02, 50, 0x02, 'S', 'm'}},
      {"Jo", "", 0, {0x01, 0, 0x02, 'J', 'o'}},
      {"Jo", "Sm", 5, {0x03, 5, 0x02, 'J', 'o', 0x02, 'S', 'm'}},
  };
  for (const Case& c : cases) {
    Secret body;
    drd_body_search(c.first, c.last, c.limit, &body);
    // Every row shares this one EXPECT, so the streamed names and limit identify which row failed.
    EXPECT_EQ(bytes_of(body), c.want) << c.first << "/" << c.last << " limit " << c.limit;
  }
}

TEST(DrdBodies, GetUserListAndServerGetBodies) {
  Secret body;
  // A get-user body is only the coin: -3 becomes 0xFD, then the serial in four big-endian bytes.
  drd_body_get_user(-3, 0xA1B2C3D4, &body);
  EXPECT_EQ(bytes_of(body), (Bytes{0xFD, 0xA1, 0xB2, 0xC3, 0xD4}));

  const KeyCoin owner = test_coin(2, 0x100);
  // Entries are {denomination, serial_number, list_type}. Adding sends the owner's coin (serial
  // 0x100 as 00 00 01 00) and server 24's number, then six bytes per entry (denomination, four
  // serial bytes, list type) with no count prefix; removing drops the list-type byte, so the two
  // entries take 12 bytes in one body and 10 in the other.
  std::vector<DrdListEntry> entries = {{1, 5, 0}, {-1, 0x01000000, 1}};
  drd_body_list(owner, 24, entries, true, &body);
  Bytes want = {0x02, 0, 0, 0x01, 0};
  append_an(want, 24);
  want.insert(want.end(), {0x01, 0, 0, 0, 5, 0, 0xFF, 0x01, 0, 0, 0, 1});
  EXPECT_EQ(bytes_of(body), want);
  drd_body_list(owner, 24, entries, false, &body);
  Bytes want_remove = {0x02, 0, 0, 0x01, 0};
  append_an(want_remove, 24);
  want_remove.insert(want_remove.end(), {0x01, 0, 0, 0, 5, 0xFF, 0x01, 0, 0, 0});
  EXPECT_EQ(bytes_of(body), want_remove);

  // The first two arguments become the first two bytes, and the second chooses what follows: 0
  // adds nothing, 1 adds the third argument as one byte and the fourth as four big-endian bytes
  // (0x102 gives 00 00 01 02), and 2 adds only the fifth argument as one byte.
  drd_body_server_get(255, 0, 0, 0, 0, &body);
  EXPECT_EQ(bytes_of(body), (Bytes{0xFF, 0}));
  drd_body_server_get(1, 1, 5, 0x00000102, 0, &body);
  EXPECT_EQ(bytes_of(body), (Bytes{1, 1, 5, 0, 0, 1, 2}));
  drd_body_server_get(0, 2, 0, 0, 17, &body);
  EXPECT_EQ(bytes_of(body), (Bytes{0, 2, 17}));
}

TEST(DrdBodies, ChangesBodyIs42Bytes) {
  Secret body;
  // DrdCursor is {updated_at, denomination, serial_number}, the same order the change-page parse
  // fills next_cursor in.
  DrdCursor cursor{0x0102030405060708LL, -1, 0xDEADBEEF};
  // Traced: the first two arguments as one byte each, the cursor as 8 + 1 + 4 bytes, 8 zero bytes
  // for before, one mode byte, the last number as two bytes ({0, 200}), then 16 zero bytes: 2 + 13
  // + 8 + 1 + 2 + 16 = 42. The builder takes 25 as its first argument here, a value drd_changes
  // refuses.
  drd_body_changes(25, 24, cursor, 0, 0, 200, &body);
  Bytes want = {25, 24, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF};
  want.insert(want.end(), 8, 0);  // before
  want.push_back(0);              // mode
  want.insert(want.end(), {0, 200});
  want.insert(want.end(), 16, 0);
  ASSERT_EQ(want.size(), 42u);
  EXPECT_EQ(bytes_of(body), want);
}

TEST(DrdBodies, ServerPostKovraRoleCarriesThreeTlvsIn79Bytes) {
  const KeyCoin identity = test_coin(5, 0x00ABCDEF);
  DrdServerRecord r;
  r.role = DRD_ROLE_KOVRA;
  r.kovra_id = 7;
  r.jurisdiction = "US";
  ASSERT_EQ(drd_check_server_post(r, false), RC_OK);
  Secret body;
  ASSERT_EQ(drd_body_server_post(identity, 9, r, false, &body), RC_OK);
  // Traced: 8 zero bytes, the bytes 00 06, the identity's denomination and serial (05, 00 AB CD
  // EF), a 00 byte and server 9's number fill 32 bytes; then the role byte (0 for kovra), a
  // two-byte TLV count and TLVs of type byte, two-byte length and value. The count of 3 includes
  // the closing 0x7F TLV with 32 zero bytes: 32 + 1 + 2 + 4 + 5 + 35 = 79.
  Bytes want(8, 0);
  want.insert(want.end(), {0x00, 0x06, 0x05, 0x00, 0xAB, 0xCD, 0xEF, 0x00});
  append_an(want, 9);
  want.push_back(0x00);                                  // role
  want.insert(want.end(), {0x00, 0x03});                 // count
  want.insert(want.end(), {0x01, 0x00, 0x01, 0x07});     // kovra_id
  want.insert(want.end(), {0x02, 0x00, 0x02, 'U', 'S'});  // jurisdiction
  want.insert(want.end(), {0x7F, 0x00, 0x20});           // final
  want.insert(want.end(), 32, 0);
  ASSERT_EQ(want.size(), 79u);
  EXPECT_EQ(bytes_of(body), want);
}

TEST(DrdBodies, WithdrawalIs39BytesWithTopBitCount) {
  const KeyCoin identity = test_coin(5, 3);
  DrdServerRecord r;
  r.role = DRD_ROLE_PELKO;
  Secret body;
  ASSERT_EQ(drd_body_server_post(identity, 1, r, true, &body), RC_OK);
  // A withdrawal keeps the same 32-byte prefix, then role 1, a count of 0x8001 whose top bit marks
  // withdrawal and whose low bits give one TLV, and that TLV is type 0x43 with value 1; no closing
  // 0x7F TLV follows, so 32 + 1 + 2 + 4 = 39.
  Bytes want(8, 0);
  want.insert(want.end(), {0x00, 0x06, 0x05, 0, 0, 0, 3, 0x00});
  append_an(want, 1);
  want.insert(want.end(), {0x01, 0x80, 0x01, 0x43, 0x00, 0x01, 0x01});
  ASSERT_EQ(want.size(), 39u);
  EXPECT_EQ(bytes_of(body), want);
}

TEST(DrdBodies, PelkoServerPostTlvOrder) {
  const KeyCoin identity = test_coin(5, 3);
  DrdServerRecord r;
  r.role = DRD_ROLE_PELKO;
  r.ip4 = "127.0.0.9";
  r.jurisdiction = "EU";
  r.presence = DRD_HAS_PORT;
  r.port = 8443;
  r.welfare_bytes = 1;
  Secret body;
  ASSERT_EQ(drd_body_server_post(identity, 0, r, false, &body), RC_OK);
  // TLVs come in the builder's fixed order, not sorted by type (16, 36, 2, 38, 48, 50, 51, 0x7F).
  // accepting_uploads, min_mailbox_class and subscriptions_available go out at their defaults
  // though the record never set them; the ip4 text goes as four raw octets, port 8443 as 0x20 0xFB
  // and welfare as eight bytes.
  Bytes tail = {0x00, 0x08,                                    // count
                16, 0, 4, 127, 0, 0, 9,                        // ip4
                36, 0, 1, 1,                                   // accepting_uploads
                2, 0, 2, 'E', 'U',                             // jurisdiction
                38, 0, 2, 0x20, 0xFB,                          // port
                48, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1,              // welfare
                50, 0, 1, 0,                                   // min_mailbox_class
                51, 0, 1, 0,                                   // subscriptions_available
                0x7F, 0, 0x20};
  tail.insert(tail.end(), 32, 0);
  const Bytes got = bytes_of(body);
  // Only offset 32 onward is compared: the bytes before follow the prefix layout checked in the
  // kovra and withdrawal tests, and offset 32 holds the role, 1 for pelko.
  ASSERT_EQ(got.size(), 33 + tail.size());
  EXPECT_EQ(got[32], 1);
  EXPECT_EQ(Bytes(got.begin() + 33, got.end()), tail);
}

TEST(DrdChecks, ServerPostArguments) {
  // Each factory returns a minimal record the check accepts, and the cases below start from these
  // bases.
  auto kovra = [] {
    DrdServerRecord r;
    r.role = DRD_ROLE_KOVRA;
    r.kovra_id = 3;
    r.jurisdiction = "US";
    return r;
  };
  auto pelko = [] {
    DrdServerRecord r;
    r.role = DRD_ROLE_PELKO;
    return r;
  };
  struct Case {
    const char* name;
    DrdServerRecord record;
    bool withdrawal;
    ResultCode want;
  };
  std::vector<Case> cases;
  cases.push_back({"kovra ok", kovra(), false, RC_OK});
  cases.push_back({"pelko ok", pelko(), false, RC_OK});
  {
    DrdServerRecord r = kovra();
    r.kovra_id = 25;
    cases.push_back({"kovra_id 25", r, false, RC_INVALID_PARAM});
    r = kovra();
    r.jurisdiction.clear();
    cases.push_back({"kovra without jurisdiction", r, false, RC_INVALID_PARAM});
    r = kovra();
    r.jurisdiction = std::string(65, 'j');
    cases.push_back({"jurisdiction 65", r, false, RC_INVALID_PARAM});
    r = pelko();
    r.role = 5;
    cases.push_back({"role 5", r, false, RC_INVALID_PARAM});
    r = pelko();
    r.role = DRD_ROLE_BEACON;
    r.jurisdiction = "US";
    cases.push_back({"beacon with jurisdiction", r, false, RC_INVALID_PARAM});
    r = pelko();
    r.role = DRD_ROLE_BEACON;
    cases.push_back({"beacon withdrawal", r, true, RC_INVALID_PARAM});
    cases.push_back({"pelko withdrawal", pelko(), true, RC_OK});
    r = pelko();
    r.subscriptions_available = true;
    cases.push_back({"subscriptions without url", r, false, RC_INVALID_PARAM});
    // r keeps subscriptions_available from the row before, so each url row differs from it only in
    // the url.
    r.subscription_url = "http://x";
    cases.push_back({"url not https", r, false, RC_INVALID_PARAM});
    r.subscription_url = "https://x";
    cases.push_back({"https url", r, false, RC_OK});
    r = pelko();
    r.min_mailbox_class = 5;
    cases.push_back({"class 5", r, false, RC_INVALID_PARAM});
    r = kovra();
    r.presence = DRD_HAS_PORT;
    r.port = 80;
    cases.push_back({"port on kovra", r, false, RC_INVALID_PARAM});
    r = pelko();
    r.presence = DRD_HAS_PORT;
    r.port = 0;
    cases.push_back({"port 0", r, false, RC_INVALID_PARAM});
    r = pelko();
    r.presence = DRD_HAS_ACCESS_POLICY;
    r.access_policy = 2;
    cases.push_back({"access_policy 2", r, false, RC_INVALID_PARAM});
    r = pelko();
    r.welfare_bytes = -1;
    cases.push_back({"negative welfare", r, false, RC_INVALID_PARAM});
    r = pelko();
    r.ip4 = "10.0.0";
    cases.push_back({"ip4 typo", r, false, RC_INVALID_PARAM});
    // ip4 stays valid for the ip6 rows, so their outcomes turn on ip6 alone.
    r.ip4 = "10.0.0.1";
    cases.push_back({"ip4 ok", r, false, RC_OK});
    r.ip6 = "fe80::zz";
    cases.push_back({"ip6 typo", r, false, RC_INVALID_PARAM});
    r.ip6 = "fe80::1";
    cases.push_back({"ip6 ok", r, false, RC_OK});
    r = pelko();
    r.encryption_types = std::string(64, 'e');
    cases.push_back({"encryption_types 64", r, false, RC_INVALID_PARAM});
  }
  for (const Case& c : cases) EXPECT_EQ(drd_check_server_post(c.record, c.withdrawal), c.want) << c.name;
}

TEST(DrdChecks, BadArgumentsReturnFourBeforeAnythingIsSent) {
  // None of these reaches the transport: a run would need a transport and servers, and there are
  // none in this test process, so a code other than 4 means a request was attempted.
  const KeyCoin coin = test_coin(1, 9);
  DrdSummary s;
  // Each call breaks one argument rule, so the expected 4 shows the check ran before any send:
  // list type 2, an empty entry list for set or remove, -1 in post_user's second argument or 7 in
  // its fifth, a 64-byte first name, a 513-byte description.
  EXPECT_EQ(drd_list_set(coin, {{1, 5, 2}}, &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_list_set(coin, {}, &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_list_remove(coin, {}, &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_post_user(coin, -1, 0, 0, 0, "", "", "", &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_post_user(coin, 0, 0, 0, 7, "", "", "", &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_post_user(coin, 0, 0, 0, 0, std::string(64, 'a'), "", "", &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_post_user(coin, 0, 0, 0, 0, "", "", std::string(513, 'd'), &s), RC_INVALID_PARAM);
  std::vector<DrdUser> users;
  // Search fails with both names empty, with a 64-byte last name, and with 0 in the fifth argument
  // where the other calls pass 50.
  EXPECT_EQ(drd_search("", "", 0, coin, 50, &users, &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_search("", std::string(64, 's'), 0, coin, 50, &users, &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_search("a", "", 0, coin, 0, &users, &s), RC_INVALID_PARAM);
  KeyCoinPair pair;
  pair.a = coin;
  pair.b = test_coin(1, 10);
  pair.dual = true;
  std::vector<DrdServerRecord> servers;
  // drd_server_get refuses these combinations of first, second and fifth arguments, and also a
  // KeyCoinPair whose dual flag is false.
  EXPECT_EQ(drd_server_get(255, 1, 0, 0, 0, pair, 100, &servers, &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_server_get(1, 2, 0, 0, 3, pair, 100, &servers, &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_server_get(0, 2, 0, 0, 25, pair, 100, &servers, &s), RC_INVALID_PARAM);
  EXPECT_EQ(drd_server_get(5, 0, 0, 0, 0, pair, 100, &servers, &s), RC_INVALID_PARAM);
  KeyCoinPair single = pair;
  single.dual = false;
  EXPECT_EQ(drd_server_get(1, 0, 0, 0, 0, single, 100, &servers, &s), RC_INVALID_PARAM);
  DrdServerRecord bad_ip;
  bad_ip.role = DRD_ROLE_PELKO;
  bad_ip.ip4 = "300.1.1.1";
  // An ip4 octet of 300 exceeds 255, and the full command rejects it just as drd_check_server_post
  // would; a beacon withdrawal is likewise refused here.
  EXPECT_EQ(drd_server_post(coin, bad_ip, false, pair, &s), RC_INVALID_PARAM);
  DrdServerRecord beacon;
  beacon.role = DRD_ROLE_BEACON;
  EXPECT_EQ(drd_server_post(coin, beacon, true, pair, &s), RC_INVALID_PARAM);
  DrdChangesPage page;
  // drd_changes refuses 25 in the first argument, 26 in the second, 4 in the third and 3 in the
  // sixth, and refuses a KeyCoin left default-constructed, where test_coin would have set present.
  EXPECT_EQ(drd_changes(25, 1, 0, {}, 0, 0, 10, coin, nullptr, &page, nullptr, nullptr), RC_INVALID_PARAM);
  EXPECT_EQ(drd_changes(0, 26, 0, {}, 0, 0, 10, coin, nullptr, &page, nullptr, nullptr), RC_INVALID_PARAM);
  EXPECT_EQ(drd_changes(0, 4, 4, {}, 0, 0, 10, coin, nullptr, &page, nullptr, nullptr), RC_INVALID_PARAM);
  EXPECT_EQ(drd_changes(0, 4, 0, {}, 0, 3, 10, coin, nullptr, &page, nullptr, nullptr), RC_INVALID_PARAM);
  KeyCoin absent;
  EXPECT_EQ(drd_changes(0, 4, 0, {}, 0, 0, 10, absent, nullptr, &page, nullptr, nullptr), RC_INVALID_PARAM);
}

TEST(DrdParse, UserRecordNeedsEveryLengthToFit) {
  // The description holds a zero byte inside its five declared bytes; the parse consumes all five
  // but keeps only "ab", and used must equal the whole record so a caller can step to the next
  // one.
  const Bytes good = user_record(3, 77, 100, "Ann", "Lee", std::string("ab\0cd", 5), 42);
  DrdUser u;
  size_t used = 0;
  ASSERT_TRUE(drd_parse_user_record(good.data(), good.size(), &u, &used));
  EXPECT_EQ(used, good.size());
  EXPECT_EQ(u.denomination, 3);
  EXPECT_EQ(u.serial_number, 77u);
  EXPECT_EQ(u.inbox_fee, 42u);
  EXPECT_EQ(u.first_symbol, 7);
  EXPECT_EQ(u.second_symbol, 9);
  EXPECT_EQ(u.class_rejection, -2);
  EXPECT_EQ(u.created_at, 50);
  EXPECT_EQ(u.updated_at, 100);
  EXPECT_EQ(u.first_name, "Ann");
  EXPECT_EQ(u.last_name, "Lee");
  EXPECT_EQ(u.description, "ab");  // up to its first zero byte
  // Every strict prefix, from 0 bytes up to one short, must fail, so no declared length may be
  // read past the end.
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(drd_parse_user_record(good.data(), cut, &u, &used)) << "cut at " << cut;
  Bytes long_name = user_record(3, 77, 100, "", "");
  // Offset 32 is the first-name length: 64 with all 64 bytes supplied still fails, so a name must
  // stay under 64 bytes even when the bytes are present.
  long_name[32] = 64;
  long_name.resize(long_name.size() + 64, 'x');
  EXPECT_FALSE(drd_parse_user_record(long_name.data(), long_name.size(), &u, &used));
  Bytes long_desc = user_record(3, 77, 100, "", "");
  // The two-byte length at offsets 34 and 35 becomes 0x0201 = 513, the same description length
  // drd_post_user refuses.
  long_desc[34] = 0x02;  // D = 513
  long_desc[35] = 0x01;
  long_desc.resize(long_desc.size() + 513, 'd');
  EXPECT_FALSE(drd_parse_user_record(long_desc.data(), long_desc.size(), &u, &used));
}

TEST(DrdParse, ServerRecordSkipsWrongLengthAndUnknownTlvs) {
  // Answer layout: a two-byte record count, then per record the role, denomination, four-byte
  // serial, created_at, updated_at and last_seen_at as eight bytes each, a two-byte TLV count and
  // the TLVs.
  Bytes b = {0, 1};  // count
  b.push_back(1);    // role pelko
  b.push_back(5);
  append_be(b, 1234, 4);
  append_be(b, 10, 8);
  append_be(b, 20, 8);
  append_be(b, 30, 8);
  append_be(b, 6, 2);                                  // TLV count
  b.insert(b.end(), {38, 0, 4, 0, 0, 0x1F, 0x90});     // port with 4 bytes: ignored
  b.insert(b.end(), {99, 0, 3, 1, 2, 3});              // unknown type
  b.insert(b.end(), {2, 0, 2, 'E', 'U'});              // jurisdiction
  b.insert(b.end(), {16, 0, 4, 10, 1, 2, 3});          // ip4
  b.insert(b.end(), {67, 0, 1, 1});                    // withdrawn
  b.insert(b.end(), {17, 0, 16, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  std::vector<DrdServerRecord> out;
  // The port TLV with length 4 instead of 2 and the unknown type 99 are skipped without ending the
  // record, so later TLVs still apply; addresses come back as text, with the sixteen ip6 bytes
  // compressed to "fe80::1".
  drd_merge_server_get(bodies_from({b}), 100, &out);
  ASSERT_EQ(out.size(), 1u);
  const DrdServerRecord& r = out[0];
  EXPECT_EQ(r.role, 1);
  EXPECT_EQ(r.denomination, 5);
  EXPECT_EQ(r.serial_number, 1234u);
  EXPECT_EQ(r.created_at, 10);
  EXPECT_EQ(r.updated_at, 20);
  EXPECT_EQ(r.last_seen_at, 30);
  EXPECT_EQ(r.presence & DRD_HAS_PORT, 0);
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.jurisdiction, "EU");
  EXPECT_EQ(r.ip4, "10.1.2.3");
  EXPECT_EQ(r.ip6, "fe80::1");
  EXPECT_TRUE(r.withdrawn);
  // Fields with no TLV keep their defaults: kovra_id -1 and accepting_uploads true.
  EXPECT_EQ(r.kovra_id, -1);
  EXPECT_TRUE(r.accepting_uploads);

  // A TLV whose value runs past the body ends that server's contribution.
  Bytes cut(b.begin(), b.end() - 3);
  out.clear();
  // Dropping 3 bytes leaves the ip6 TLV declaring 16 bytes with 13 present, and the whole record
  // is dropped, including the TLVs that parsed before it.
  drd_merge_server_get(bodies_from({cut}), 100, &out);
  EXPECT_TRUE(out.empty());
}

TEST(DrdMerge, ServerRecordsNewestWinsPerRoleAndCoin) {
  // Each record carries exactly one TLV, the jurisdiction (type 2), so the jurisdiction shows
  // whose copy survived the merge.
  auto record = [](uint8_t role, uint32_t sn, int64_t updated, const char* juris) {
    Bytes b = {role, 5};
    append_be(b, sn, 4);
    append_be(b, 1, 8);
    append_be(b, static_cast<uint64_t>(updated), 8);
    append_be(b, 1, 8);
    append_be(b, 1, 2);
    b.push_back(2);
    append_be(b, std::strlen(juris), 2);
    append_text(b, juris);
    return b;
  };
  auto answer = [](std::vector<Bytes> records) {
    Bytes b;
    append_be(b, records.size(), 2);
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  // The key is role, denomination and serial. Traced: s0 gives pelko 9 "A" then kovra 9 "K"; s1's
  // pelko 9 ties at 100 and "A" stays; s2's pelko 9 at 101 replaces "A" in place at index 0; pelko
  // 10 would be a third key while the capacity is 2.
  const Bytes s0 = answer({record(1, 9, 100, "A"), record(0, 9, 100, "K")});
  const Bytes s1 = answer({record(1, 9, 100, "B")});
  const Bytes s2 = answer({record(1, 9, 101, "C"), record(1, 10, 5, "D")});
  std::vector<DrdServerRecord> out;
  drd_merge_server_get(bodies_from({s0, s1, s2}), 2, &out);
  ASSERT_EQ(out.size(), 2u);  // the third distinct record is past the capacity
  EXPECT_EQ(out[0].jurisdiction, "C");
  EXPECT_EQ(out[1].role, 0);
}

TEST(DrdMerge, GetUserTiesKeepTheFirstAndNewerReplaces) {
  // A tie on updated_at keeps the answer from the lower-numbered server; only a strictly newer
  // updated_at replaces it.
  const Bytes a = user_record(1, 5, 100, "First", "");
  const Bytes b = user_record(1, 5, 100, "Second", "");
  const Bytes c = user_record(1, 5, 101, "Third", "");
  DrdUser u;
  bool found = false;
  drd_merge_get_user(bodies_from({a, b}), &u, &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(u.first_name, "First");
  drd_merge_get_user(bodies_from({a, c}), &u, &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(u.first_name, "Third");
  // A malformed answer sets nothing.
  const Bytes broken(a.begin(), a.begin() + 20);
  // found was true from the call before and ends false, so each merge clears found itself; 20
  // bytes stop short of the first-name length at offset 32, and the empty second body holds
  // nothing.
  drd_merge_get_user(bodies_from({broken, {}}), &u, &found);
  EXPECT_FALSE(found);
}

TEST(DrdMerge, SearchUnitesByCoinKeepsOrderAndStopsAtABadRecord) {
  // A search answer is one count byte, then the records back to back, unlike the two-byte count of
  // server answers.
  auto answer = [](std::vector<Bytes> records, int claimed) {
    Bytes b = {static_cast<uint8_t>(claimed)};
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  const Bytes s0 = answer({user_record(1, 1, 100, "A", "x"), user_record(1, 2, 100, "B", "x")}, 2);
  const Bytes s1 = answer({user_record(1, 2, 100, "B2", "x"), user_record(1, 1, 101, "A2", "x")}, 2);
  // Claims three records; the third is cut short, the two before it stay.
  Bytes s2 = answer({user_record(1, 3, 1, "C", "x"), user_record(1, 4, 1, "D", "x"), user_record(1, 5, 1, "E", "x")}, 3);
  // Trimming 2 bytes cuts into record E, so C and D survive and E is dropped; unlike a change
  // page, records before the bad one stay.
  s2.resize(s2.size() - 2);
  std::vector<DrdUser> out;
  // Traced: s0 adds A (1.1) and B (1.2); s1's B2 ties at 100 so B stays, and A2 at 101 replaces A
  // at index 0; s2 adds C and D. With a capacity of 3 the second merge stops at three records.
  drd_merge_search(bodies_from({s0, s1, s2}), 50, &out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].first_name, "A2");  // 101 replaced 100 in place
  EXPECT_EQ(out[1].first_name, "B");   // tie: the first stays
  EXPECT_EQ(out[2].first_name, "C");
  EXPECT_EQ(out[3].first_name, "D");
  out.clear();
  drd_merge_search(bodies_from({s0, s1, s2}), 3, &out);
  EXPECT_EQ(out.size(), 3u);
}

TEST(DrdMerge, ListGetCountBeyondBodyTakesWhatFits) {
  // A two-byte count, then six-byte entries (denomination, four serial bytes, list type); the
  // claimed 10 would need 62 bytes, but only the 3 whole entries in 20 bytes are taken.
  Bytes b = {0, 10};  // claims 10 entries in a 20-byte body
  b.insert(b.end(), {1, 0, 0, 0, 1, 0});
  b.insert(b.end(), {2, 0, 0, 0, 2, 1});
  b.insert(b.end(), {0xFF, 0, 0, 0, 3, 1});
  ASSERT_EQ(b.size(), 20u);
  Bytes other = {0, 2, 1, 0, 0, 0, 1, 1, 4, 0, 0, 0, 9, 0};  // DN1.1 again (as black) and a new one
  std::vector<DrdListEntry> out;
  // The body {7} is too short for the count and adds nothing. In other, 1.1 comes again with list
  // type 1, but the key is denomination and serial, so the first copy with type 0 stays and 4.9 is
  // appended: 1.1, 2.2, -1.3, 4.9.
  drd_merge_list_get(bodies_from({b, {7}, other}), 1000, &out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].denomination, 1);
  EXPECT_EQ(out[0].list_type, 0);  // the first one seen stays
  EXPECT_EQ(out[2].denomination, -1);
  EXPECT_EQ(out[2].serial_number, 3u);
  EXPECT_EQ(out[3].serial_number, 9u);
}

TEST(DrdParse, ChangePageIsAllOrNothing) {
  // Header: a flag byte (0x01 has_more, 0x02 resync_required) and a two-byte entry count. A
  // tombstone is kind 0x01, denomination, four serial bytes and an eight-byte updated_at, 14 bytes
  // in all; a live entry is kind 0x00 followed by a full user record.
  Bytes page = {0x01, 0, 2};
  page.insert(page.end(), {0x01, 0x02, 0, 0, 0, 9});  // tombstone DN2.9
  append_be(page, 500, 8);
  page.push_back(0x00);  // live entry
  const Bytes live = user_record(3, 11, 600, "Zed", "Q");
  page.insert(page.end(), live.begin(), live.end());

  DrdChangesPage p;
  ASSERT_EQ(drd_parse_changes(page.data(), page.size(), &p), RC_OK);
  EXPECT_TRUE(p.has_more);
  EXPECT_FALSE(p.resync_required);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_TRUE(p.entries[0].tombstone);
  EXPECT_EQ(p.entries[0].user.serial_number, 9u);
  EXPECT_EQ(p.entries[0].user.updated_at, 500);
  EXPECT_FALSE(p.entries[1].tombstone);
  EXPECT_EQ(p.entries[1].user.first_name, "Zed");
  // next_cursor matches the last entry, the live one: 600, 3, 11.
  ASSERT_TRUE(p.has_cursor);
  EXPECT_EQ(p.next_cursor.updated_at, 600);
  EXPECT_EQ(p.next_cursor.denomination, 3);
  EXPECT_EQ(p.next_cursor.serial_number, 11u);

  // Every cut inside the second entry discards the page, the good first entry too.
  for (size_t len = 3 + 14; len < page.size(); ++len) {
    // Lengths from 17, the end of the tombstone, up to one short cover a missing second entry and
    // every cut inside the live record; each must fail and leave entries empty though it held two
    // entries before. 3 + 10 stops inside the tombstone's updated_at.
    EXPECT_NE(drd_parse_changes(page.data(), len, &p), RC_OK) << len;
    EXPECT_TRUE(p.entries.empty()) << len;
  }
  // A tombstone cut short.
  EXPECT_NE(drd_parse_changes(page.data(), 3 + 10, &p), RC_OK);

  const Bytes empty = {0x02, 0, 0};
  // Zero entries with only the 0x02 flag is a valid page: resync_required is set, and with no
  // entry there is no cursor.
  ASSERT_EQ(drd_parse_changes(empty.data(), empty.size(), &p), RC_OK);
  EXPECT_TRUE(p.resync_required);
  EXPECT_FALSE(p.has_cursor);
  const Bytes short_body = {0, 1};
  // Two bytes cannot hold the three-byte header, and this case must return RC_ERROR exactly, where
  // the cut pages above are checked only as not RC_OK.
  EXPECT_EQ(drd_parse_changes(short_body.data(), short_body.size(), &p), RC_ERROR);
}

TEST(DrdSummaryTest, CountsAndQuorum) {
  auto results = std::make_unique<ExecutorResults>();
  // Every server starts as an answered success with status 250; the loops below turn servers 13 to
  // 24 into four refusals, four timeouts and four skips.
  for (int i = 0; i < kServerCount; ++i) {
    ServerResult& r = results->servers[i];
    r.server_id = i;
    r.attempted = true;
    r.responded = true;
    r.status = 250;
    r.success = true;
    r.outcome = ServerOutcome::ANSWERED;
  }
  DrdSummary s;
  // 13 pass: the remaining 12 split into a fail, no response and skipped.
  for (int i = 13; i < 17; ++i) {
    results->servers[i].success = false;
    results->servers[i].status = 193;
    results->servers[i].outcome = ServerOutcome::REFUSED;
  }
  for (int i = 17; i < 21; ++i) {
    ServerResult& r = results->servers[i];
    r.responded = false;
    r.success = false;
    r.status = 0;
    r.outcome = ServerOutcome::TIMED_OUT;
    // Server 17 leaves error_text empty to reach the fallback text, while 18 to 20 carry their
    // own.
    r.error_text = i == 17 ? "" : "Timed out";
  }
  for (int i = 21; i < 25; ++i) {
    ServerResult& r = results->servers[i];
    // Skipped servers are reset to a default ServerResult, and the counts below show them tallied
    // as skipped rather than failed.
    r = ServerResult{};
    r.server_id = i;
    r.outcome = ServerOutcome::SKIPPED;
  }
  drd_summarize("TEST", *results, &s);
  // Counts follow outcome and success: 13 passes, 4 refusals, 4 timeouts and 4 skips add up to 25.
  EXPECT_EQ(s.pass, 13);
  EXPECT_EQ(s.fail, 4);
  EXPECT_EQ(s.no_response, 4);
  EXPECT_EQ(s.skipped, 4);
  EXPECT_TRUE(drd_quorum(s));
  EXPECT_EQ(drd_status_count(s, 193), 4);
  // Refusals with status 193 read "No entry found", an empty error_text on a timeout becomes "no
  // response", a supplied text is kept, skips read "skipped (marked offline)" and a success
  // carries no error.
  EXPECT_EQ(s.servers[13].error, "No entry found");
  EXPECT_EQ(s.servers[17].error, "no response");
  EXPECT_EQ(s.servers[18].error, "Timed out");
  EXPECT_EQ(s.servers[21].error, "skipped (marked offline)");
  EXPECT_TRUE(s.servers[0].success);
  EXPECT_TRUE(s.servers[0].error.empty());

  results->servers[12].success = false;
  results->servers[12].status = 18;
  // Summarizing into the same s replaces the counts rather than adding to them: pass drops from 13
  // to 12 and quorum is lost, so here quorum turns between 12 and 13 passes out of 25.
  drd_summarize("TEST", *results, &s);
  EXPECT_EQ(s.pass, 12);
  EXPECT_FALSE(drd_quorum(s));
}

namespace {

// The record rules name the field at fault and the message the route replies with.
TEST(DrdChecks, ServerPostErrorsNameTheFieldAndTheReply) {
  auto record = [](uint8_t role) {
    // Kovra records get kovra_id kServerCount - 1, the highest value the rule accepts, plus a
    // jurisdiction; other roles stay default.
    DrdServerRecord r;
    r.role = role;
    if (role == DRD_ROLE_KOVRA) {
      r.kovra_id = kServerCount - 1;
      r.jurisdiction = "US";
    }
    return r;
  };
  struct Case {
    const char* name;
    DrdServerRecord record;
    const char* field;  // null: may be posted
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"last server", record(DRD_ROLE_KOVRA), nullptr, nullptr});
  DrdServerRecord r = record(DRD_ROLE_KOVRA);
  r.kovra_id = kServerCount;
  // kServerCount and -1 both fail with the same kovra_id message.
  cases.push_back({"past the last server", r, "kovra_id", "Invalid kovra_id (0-24) or jurisdiction too long"});
  r.kovra_id = -1;
  cases.push_back({"not a number", r, "kovra_id", "Invalid kovra_id (0-24) or jurisdiction too long"});
  r = record(DRD_ROLE_KOVRA);
  r.jurisdiction.clear();
  // An empty jurisdiction on kovra and a 65-byte one on pelko both name jurisdiction but reply
  // with different messages.
  cases.push_back({"no jurisdiction", r, "jurisdiction", "KOVRA role requires kovra_id (0-24) and jurisdiction"});
  r = record(DRD_ROLE_PELKO);
  r.jurisdiction = std::string(65, 'j');
  cases.push_back({"long jurisdiction", r, "jurisdiction", "jurisdiction too long"});
  r = record(DRD_ROLE_PELKO);
  r.ip4 = "10.0.0";
  cases.push_back({"ip4", r, "ip4", "Invalid ip4 address"});
  r = record(DRD_ROLE_PELKO);
  r.ip6 = "fe80::zz";
  cases.push_back({"ip6", r, "ip6", "Invalid ip6 address"});
  r = record(DRD_ROLE_PELKO);
  r.subscriptions_available = true;
  cases.push_back({"no url", r, "subscription_url", "subscription_url required when subscriptions_available=1"});
  r.subscription_url = "http://x";
  cases.push_back({"plain url", r, "subscription_url", "subscription_url must be https://"});
  r = record(DRD_ROLE_BEACON);
  r.presence = DRD_HAS_PORT;
  r.port = 80;
  // A port on a beacon names port and replies with the message shared by the pelko-only fields.
  cases.push_back({"port off pelko", r, "port", "port, access_policy, upload_bps and download_bps are only for the pelko role"});
  for (const Case& c : cases) {
    const DrdFieldError e = drd_server_post_error(c.record, false);
    // DrdFieldError converts to true only when a rule failed; rows expecting an acceptable record
    // check nothing more.
    EXPECT_EQ(static_cast<bool>(e), c.field != nullptr) << c.name;
    // Skipped when either side is null, since STREQ on a null field would only repeat the mismatch
    // already reported above.
    if (!c.field || !e) continue;
    EXPECT_STREQ(e.field, c.field) << c.name;
    EXPECT_STREQ(e.message, c.message) << c.name;
  }
  // A beacon withdrawal is refused with role as the field at fault.
  const DrdFieldError withdraw = drd_server_post_error(record(DRD_ROLE_BEACON), true);
  ASSERT_TRUE(withdraw);
  EXPECT_STREQ(withdraw.field, "role");
}

}  // namespace
