// The servers' directory (group 16), driven by requests laid out by hand from the command tables:
// users with their times and tombstones, the owner's lists, server records under header version 2
// with the coin pair, the change feed paged per shard, the owner check, and the directory on disk
// across a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim_app.h"
#include "support/test_support.h"
#include "wire_helpers.h"

using simtest::HandRequest;
using simtest::HandResponse;
using simtest::put;
using simtest::put_coin;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kDrd = 16;
constexpr uint8_t kPostUser = 140, kGetUser = 141, kSearch = 142, kDeleteUser = 143, kListSet = 144,
                  kListRemove = 145, kListGet = 146, kChanges = 147, kServerPost = 149, kServerGet = 150;
constexpr int64_t kT0 = 1700000000;

// Writes v big-endian, high byte first: put16(0x1F90) appends 0x1F then 0x90. put32 and put64
// build on two calls of the next smaller writer, so every multi-byte field in these hand-made
// payloads has the same order.
void put16(Bytes* b, uint16_t v) {
  b->push_back(uint8_t(v >> 8));
  b->push_back(uint8_t(v));
}
void put32(Bytes* b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}
void put64(Bytes* b, uint64_t v) {
  put32(b, uint32_t(v >> 32));
  put32(b, uint32_t(v));
}
// One length byte, then the raw bytes. The malformed-payload test expects a name of 64 bytes to be
// refused, so the names sent here stay below that.
void put_text8(Bytes* b, const std::string& s) {
  b->push_back(uint8_t(s.size()));
  b->insert(b->end(), s.begin(), s.end());
}
// The readers mirror the writers. rd64 joins two rd32 halves and casts to signed, so times compare
// directly with kT0 and other int64 values.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
int64_t rd64(const uint8_t* p) { return int64_t(uint64_t(rd32(p)) << 32 | rd32(p + 4)); }

// A user record of an answer, read with the table's offsets.
struct User {
  int8_t denomination = 0;
  uint32_t serial = 0;
  uint64_t fee = 0;
  uint8_t first_symbol = 0, second_symbol = 0;
  int8_t class_rejection = 0;
  int64_t created_at = 0, updated_at = 0;
  std::string first, last, description;
};

// Reads one user record at *at. The layout is: denomination 1, serial 4, fee 8, two symbols,
// class_rejection 1, created_at 8 and updated_at 8 (32 fixed bytes). Then come a length byte and
// the first name, a length byte and the last name, and a 2-byte length and the description.
// "Alice", "Smith", "hello" takes 36+5+5+5 = 51 bytes. *at moves past the record only on success,
// so callers can walk several records in a row. It returns false on any short or oversize field.
bool read_user(const Bytes& b, size_t* at, User* u) {
  const uint8_t* p = b.data() + *at;
  size_t left = b.size() - *at;
  // 34 covers the 32 fixed bytes, the first-name length byte, and the last-name length byte when
  // the first name is empty.
  if (left < 34) return false;
  u->denomination = int8_t(p[0]);
  u->serial = rd32(p + 1);
  u->fee = uint64_t(rd64(p + 5));
  u->first_symbol = p[13];
  u->second_symbol = p[14];
  u->class_rejection = int8_t(p[15]);
  u->created_at = rd64(p + 16);
  u->updated_at = rd64(p + 24);
  size_t f = p[32];
  // Names of 64 bytes or more are rejected. left >= 34+f also guarantees that the last-name length
  // byte at 33+f is in range.
  if (f >= 64 || left < 34 + f) return false;
  u->first.assign(reinterpret_cast<const char*>(p + 33), f);
  size_t l = p[33 + f];
  // 36+f+l covers both names and the 2-byte description length that follows them.
  if (l >= 64 || left < 36 + f + l) return false;
  u->last.assign(reinterpret_cast<const char*>(p + 34 + f), l);
  size_t d = rd16(p + 34 + f + l);
  // A description of up to 512 bytes is accepted, the same bound as the 513-byte payload the
  // malformed test expects to be refused.
  if (d > 512 || left < 36 + f + l + d) return false;
  u->description.assign(reinterpret_cast<const char*>(p + 36 + f + l), d);
  *at += 36 + f + l + d;
  return true;
}

// One item of the change feed: either a full user record or a tombstone for a deleted user.
struct Entry {
  bool tombstone = false;
  User user;  // a tombstone fills denomination, serial and updated_at only
};

// The decoded answer to a change request. status is kept even when the body is absent or cut.
// parsed is true only when the announced count of entries used up the body exactly.
struct Page {
  uint8_t status = 0;
  bool has_more = false, resync = false;
  std::vector<Entry> entries;
  bool parsed = false;
};

// The key of the last entry a reader saw. The feed returns entries strictly after it, in
// (updated_at, denomination, serial) order. An all-zero cursor starts from the beginning.
struct Cursor {
  int64_t updated_at = 0;
  int8_t denomination = 0;
  uint32_t serial = 0;
};

// Each test gets a fresh simulator in its own temporary state folder, with the clock at kT0 and
// seven freshly minted coins.
class DirectoryCommands : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Called from SetUp only. The restart test calls app_.start itself, so coins_ and the roles
  // taken from it stay as minted here.
  void start() {
    ASSERT_NO_FATAL_FAILURE(simtest::start_ephemeral(&app_, dir_.sub("state"), &ports_));
    // The clock is set before any directory command, so every first stamp in these tests is kT0 or
    // an offset from it.
    app_.clock().set(kT0);
    MintRequest m;
    m.batches = {{1, 4}, {2, 3}};
    MintResult r;
    ASSERT_EQ(app_.control().mint(m, &r), RC_OK);
    // Only the ids are kept. Each coin's per-server number is fetched again through number()
    // whenever a request needs it.
    for (const MintedCoin& c : r.coins) coins_.push_back({c.denomination, c.serial});
    // Roles by mint order: 0 owns records, 1 is a second user, 2 signs read-only requests, 3 fills
    // lists, and 4 and 5 form the pair for type-8 requests.
    owner_ = coins_[0];
    other_ = coins_[1];
    key_ = coins_[2];
    pair_a_ = coins_[4];
    pair_b_ = coins_[5];
  }

  // Numbers differ per server. That is why prefix(7, owner) carries a number server 6 must refuse
  // in the owner-check test.
  Bytes number(int server, SimCoinId c) { return simtest::from_hex(app_.control().numbers(c)[server]); }

  // Type 1 keyed with `key`, unless another type is asked for.
  HandResponse ask(int server, uint8_t command, SimCoinId key, const Bytes& payload, uint8_t type = 1) {
    HandRequest r;
    r.server = uint8_t(server);
    r.group = kDrd;
    r.command = command;
    r.enc_type = type;
    r.a = {key.denomination, key.serial, number(server, key)};
    r.b = {pair_b_.denomination, pair_b_.serial, number(server, pair_b_)};
    r.payload = payload;
    return simtest::read_response(r, simtest::tcp_exchange(ports_[server], simtest::build(&r)));
  }

  // Type 8 with the coin pair, header version 2 unless told otherwise.
  HandResponse ask_pair(int server, uint8_t command, const Bytes& payload, uint8_t version = 2) {
    HandRequest r;
    r.server = uint8_t(server);
    r.group = kDrd;
    r.command = command;
    r.enc_type = 8;
    r.header_version = version;
    r.a = {pair_a_.denomination, pair_a_.serial, number(server, pair_a_)};
    r.b = {pair_b_.denomination, pair_b_.serial, number(server, pair_b_)};
    r.payload = payload;
    return simtest::read_response(r, simtest::tcp_exchange(ports_[server], simtest::build(&r)));
  }

  // The owner part that owner commands start with: the 5-byte coin id followed by that coin's
  // number on the given server.
  Bytes prefix(int server, SimCoinId owner) {
    Bytes b;
    put_coin(&b, owner);
    put(&b, number(server, owner));
    return b;
  }

  // After the prefix come fee 8, symbols 7 and 9, class_rejection, first name, last name, a 2-byte
  // description length and the description. This is the same order read_user expects after its
  // fixed times, minus the id and the stamps, which the server adds.
  Bytes post_body(int server, SimCoinId owner, uint64_t fee, const std::string& first, const std::string& last,
                  const std::string& description, int8_t class_rejection = 0) {
    Bytes b = prefix(server, owner);
    put64(&b, fee);
    b.push_back(7);   // first_symbol
    b.push_back(9);   // second_symbol
    b.push_back(uint8_t(class_rejection));
    put_text8(&b, first);
    put_text8(&b, last);
    put16(&b, uint16_t(description.size()));
    b.insert(b.end(), description.begin(), description.end());
    return b;
  }

  // Posts to every server with fee 150000000 and description "hello", the values the first test
  // reads back.
  void post_everywhere(SimCoinId owner, const std::string& first, const std::string& last) {
    for (int s = 0; s < kSimServers; ++s) {
      HandResponse r = ask(s, kPostUser, owner, post_body(s, owner, 150000000, first, last, "hello"));
      ASSERT_TRUE(r.proven);
      ASSERT_EQ(r.status, 250) << "server " << s;
    }
  }

  // Just the coin id. The owner test slices the first 5 bytes of a prefix as the coin, so put_coin
  // writes 5 bytes.
  Bytes coin_bytes(SimCoinId c) {
    Bytes b;
    put_coin(&b, c);
    return b;
  }

  // The one user a GET-USER answers, or none (status kept in *status).
  bool get_user(int server, SimCoinId c, User* u, uint8_t* status = nullptr) {
    HandResponse r = ask(server, kGetUser, key_, coin_bytes(c));
    EXPECT_TRUE(r.proven);
    if (status) *status = r.status;
    if (r.status != 250) return false;
    Bytes body = simtest::body_of(r);
    size_t at = 0;
    EXPECT_TRUE(read_user(body, &at, u));
    EXPECT_EQ(at, body.size());
    return true;
  }

  // The layout is: shards 0, shard 1, cursor updated_at 2-9, denomination 10, serial 11-14, before
  // 15-22, mode 23, page size 24-25. That is 26 bytes, zero-padded to the 42 the server requires.
  // Bytes 26-41 are reserved and must stay zero, as the malformed test checks by setting byte 30.
  static Bytes changes_body(int shards, int shard, Cursor c, uint16_t page, uint8_t mode = 0) {
    Bytes b;
    b.push_back(uint8_t(shards));
    b.push_back(uint8_t(shard));
    put64(&b, uint64_t(c.updated_at));
    b.push_back(uint8_t(c.denomination));
    put32(&b, c.serial);
    put64(&b, 0);  // before
    b.push_back(mode);
    put16(&b, page);
    b.resize(42, 0);
    return b;
  }

  // The body is a flags byte (bit 0 has_more, bit 1 resync), a 2-byte count, then entries that
  // each begin with a flag byte whose bit 0 marks a tombstone. On any short read it returns what
  // it has, with parsed false.
  Page changes(int server, int shards, int shard, Cursor c, uint16_t page) {
    Page out;
    HandResponse r = ask(server, kChanges, key_, changes_body(shards, shard, c, page));
    EXPECT_TRUE(r.proven);
    out.status = r.status;
    if (r.status != 250) return out;
    Bytes b = simtest::body_of(r);
    if (b.size() < 3) return out;
    out.has_more = b[0] & 1;
    out.resync = b[0] & 2;
    uint16_t count = rd16(&b[1]);
    size_t at = 3;
    for (uint16_t i = 0; i < count; ++i) {
      if (at >= b.size()) return out;
      Entry e;
      e.tombstone = b[at] & 1;
      if (e.tombstone) {
        // A tombstone is 14 bytes: flag 1, denomination 1, serial 4, updated_at 8.
        if (b.size() - at < 14) return out;
        e.user.denomination = int8_t(b[at + 1]);
        e.user.serial = rd32(&b[at + 2]);
        e.user.updated_at = rd64(&b[at + 6]);
        at += 14;
      } else {
        // Skips the flag byte. A live entry is then a full user record.
        ++at;
        if (!read_user(b, &at, &e.user)) return out;
      }
      out.entries.push_back(e);
    }
    // A trailing byte after the last entry leaves parsed false, so the paging test catches a count
    // that does not match the body.
    out.parsed = at == b.size();
    return out;
  }

  // Posts a form to the simulator's HTTP control port. A non-200 reply fails the test, but its
  // body is still returned for the caller to inspect.
  std::string control(const std::string& target, const std::string& form) {
    testsupport::HttpReply r = testsupport::http_post(app_.control_port(), target, form);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.body;
  }

  // Declared before app_, so the state folder is created first and destroyed only after the
  // simulator that uses it.
  testsupport::TempDir dir_;
  SimApp app_;
  std::vector<int> ports_;
  std::vector<SimCoinId> coins_;
  SimCoinId owner_, other_, key_, pair_a_, pair_b_;
};

TEST_F(DirectoryCommands, UserIsPostedReadSearchedAndDeletedOnEveryServer) {
  // Every server keeps its own directory, so the user is posted to each before any of them is
  // read.
  post_everywhere(owner_, "Alice", "Smith");
  // A sample of servers, from the first to the last one used here.
  for (int s : {0, 12, 24}) {
    User u;
    ASSERT_TRUE(get_user(s, owner_, &u));
    EXPECT_EQ(u.denomination, owner_.denomination);
    EXPECT_EQ(u.serial, owner_.serial);
    EXPECT_EQ(u.fee, 150000000u);
    EXPECT_EQ(u.first_symbol, 7);
    EXPECT_EQ(u.second_symbol, 9);
    EXPECT_EQ(u.created_at, kT0);
    EXPECT_EQ(u.updated_at, kT0);
    EXPECT_EQ(u.first, "Alice");
    EXPECT_EQ(u.last, "Smith");
    EXPECT_EQ(u.description, "hello");
  }

  // Last-name prefix "Sm" only: flags 0x02, limit, then one length byte and the prefix.
  HandResponse found = ask(5, kSearch, key_, {0x02, 10, 2, 'S', 'm'});
  ASSERT_EQ(found.status, 250);
  Bytes body = simtest::body_of(found);
  ASSERT_GE(body.size(), 1u);
  EXPECT_EQ(body[0], 1);
  size_t at = 1;
  User u;
  ASSERT_TRUE(read_user(body, &at, &u));
  EXPECT_EQ(u.serial, owner_.serial);
  EXPECT_EQ(at, body.size());
  // Both prefixes must match; letters compare without case.
  EXPECT_EQ(simtest::body_of(ask(5, kSearch, key_, {0x03, 0, 2, 'a', 'L', 1, 's'}))[0], 1);
  EXPECT_EQ(simtest::body_of(ask(5, kSearch, key_, {0x03, 0, 2, 'A', 'l', 1, 'x'}))[0], 0);

  // Deletes are signed with the owner's own coin and carry its prefix, on every server.
  for (int s = 0; s < kSimServers; ++s) EXPECT_EQ(ask(s, kDeleteUser, owner_, prefix(s, owner_)).status, 250);
  uint8_t status = 0;
  EXPECT_FALSE(get_user(3, owner_, &u, &status));
  EXPECT_EQ(status, 193);
  EXPECT_EQ(ask(3, kDeleteUser, owner_, prefix(3, owner_)).status, 193);  // already deleted
  // The deleted user also drops out of search results.
  EXPECT_EQ(simtest::body_of(ask(5, kSearch, key_, {0x02, 0, 2, 'S', 'm'}))[0], 0);
  EXPECT_EQ(ask(3, kGetUser, key_, coin_bytes(other_)).status, 193);       // never posted
}

// Covers both stamps across an update, an update in the same second, and a post after a delete.
TEST_F(DirectoryCommands, ChangesKeepCreationTimeAndAlwaysMoveTheUpdateTime) {
  EXPECT_EQ(ask(2, kPostUser, owner_, post_body(2, owner_, 1, "A", "B", "")).status, 250);
  app_.clock().advance(50);
  // The second post replaces the record: created_at stays kT0, and updated_at takes the clock's
  // kT0+50.
  EXPECT_EQ(ask(2, kPostUser, owner_, post_body(2, owner_, 2, "A", "C", "")).status, 250);
  User u;
  ASSERT_TRUE(get_user(2, owner_, &u));
  EXPECT_EQ(u.created_at, kT0);
  EXPECT_EQ(u.updated_at, kT0 + 50);
  EXPECT_EQ(u.last, "C");
  // The clock stands still: a second change still moves past the first, or a reader holding a
  // cursor on the first would never see it.
  EXPECT_EQ(ask(2, kPostUser, owner_, post_body(2, owner_, 3, "A", "D", "")).status, 250);
  ASSERT_TRUE(get_user(2, owner_, &u));
  // The clock still reads kT0+50, so the stamp is the previous kT0+50 plus one.
  EXPECT_EQ(u.updated_at, kT0 + 51);
  EXPECT_EQ(ask(2, kDeleteUser, owner_, prefix(2, owner_)).status, 250);
  app_.clock().advance(100);
  EXPECT_EQ(ask(2, kPostUser, owner_, post_body(2, owner_, 4, "A", "E", "")).status, 250);
  ASSERT_TRUE(get_user(2, owner_, &u));
  // The clock is at kT0+50+100, and the new record does not inherit the deleted one's created_at.
  EXPECT_EQ(u.created_at, kT0 + 150);  // a user posted after a delete starts afresh
  EXPECT_EQ(u.updated_at, kT0 + 150);
}

TEST_F(DirectoryCommands, AChangeInTheSameSecondStillSortsAfterTheReadersCursor) {
  // The later post must have the smaller key, so that at the cursor's second it would sort before
  // the cursor.
  ASSERT_LT(owner_.serial, other_.serial);
  EXPECT_EQ(ask(2, kPostUser, other_, post_body(2, other_, 1, "Late", "Key", "")).status, 250);
  // One shard (K=1), shard 0, from the start, up to 10 entries.
  Page p = changes(2, 1, 0, {}, 10);
  ASSERT_EQ(p.entries.size(), 1u);
  Cursor seen{p.entries[0].user.updated_at, p.entries[0].user.denomination, p.entries[0].user.serial};
  EXPECT_EQ(seen.updated_at, kT0);
  // Same second, smaller key: stamped kT0 it would sort before the cursor and never be read.
  EXPECT_EQ(ask(2, kPostUser, owner_, post_body(2, owner_, 1, "Early", "Key", "")).status, 250);
  p = changes(2, 1, 0, seen, 10);
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].user.serial, owner_.serial);
  // It is stamped one past the cursor's second although the clock still reads kT0.
  EXPECT_EQ(p.entries[0].user.updated_at, kT0 + 1);
  // With the clock ahead again, stamps follow the clock.
  app_.clock().advance(60);
  EXPECT_EQ(ask(2, kDeleteUser, other_, prefix(2, other_)).status, 250);
  // The cursor sits on owner_'s entry, so only the later tombstone for other_ follows.
  p = changes(2, 1, 0, {kT0 + 1, owner_.denomination, owner_.serial}, 10);
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_TRUE(p.entries[0].tombstone);
  // The clock has moved past kT0+1, so the tombstone takes the clock's kT0+60.
  EXPECT_EQ(p.entries[0].user.updated_at, kT0 + 60);
}

TEST_F(DirectoryCommands, OwnerCommandsRefuseAPrefixWithAnotherNumberAndChangeNothing) {
  // A user and a list on server 6 are stored first, so a refused command would have something to
  // change.
  EXPECT_EQ(ask(6, kPostUser, owner_, post_body(6, owner_, 1, "Ann", "Lee", "")).status, 250);
  ASSERT_EQ(ask(6, kListSet, owner_, [&] {
              Bytes b = prefix(6, owner_);
              put_coin(&b, other_);
              b.push_back(1);
              return b;
            }()).status,
            250);
  // A dump of server 6's directory as JSON, compared at the end to prove that no refused command
  // touched it.
  std::string before = app_.control().directory_json(6);

  // The owner's number on another server, and a coin this server never heard of.
  Bytes wrong = prefix(7, owner_);
  Bytes unknown;
  // An unknown serial paired with the owner's real number on server 6.
  put_coin(&unknown, {1, 999999});
  put(&unknown, number(6, owner_));
  for (const Bytes& bad_prefix : {wrong, unknown}) {
    Bytes post = post_body(6, owner_, 9, "Eve", "X", "");
    // Each bad prefix has the same length as the real one, so overwriting the start keeps the rest
    // of the post body aligned.
    std::copy(bad_prefix.begin(), bad_prefix.end(), post.begin());
    Bytes list = bad_prefix;
    put_coin(&list, coins_[3]);
    list.push_back(0);
    Bytes remove = bad_prefix;
    put_coin(&remove, other_);
    // A server record head: 8 zero bytes and the 2-byte value 6, then the coin, a zero byte, the
    // number, the role, the TLV count and TLVs. It is the same shape as head() in the
    // server-record test, but carries the bad coin or number.
    Bytes server = {0, 0, 0, 0, 0, 0, 0, 0, 0, 6};
    put(&server, Bytes(bad_prefix.begin(), bad_prefix.begin() + 5));
    server.push_back(0);
    put(&server, Bytes(bad_prefix.begin() + 5, bad_prefix.end()));
    server.push_back(1);       // role pelko
    // A count with the top bit set, as in the withdrawal of the server-record test.
    put16(&server, 0x8001);    // a withdrawal
    put(&server, {67, 0, 1, 1});
    struct Case {
      const char* what;
      uint8_t command;
      Bytes payload;
    };
    for (const Case& c : {Case{"post", kPostUser, post}, Case{"delete", kDeleteUser, bad_prefix},
                          Case{"list set", kListSet, list}, Case{"list remove", kListRemove, remove},
                          Case{"list get", kListGet, bad_prefix}}) {
      HandResponse r = ask(6, c.command, owner_, c.payload);
      EXPECT_TRUE(r.proven) << c.what;
      // Status 200 with an empty body is the refusal for a prefix that does not prove ownership.
      EXPECT_EQ(r.status, 200) << c.what;
      EXPECT_TRUE(r.body.empty()) << c.what;
    }
    // Server records go through the pair and header version 2, but get the same refusal for a bad
    // prefix.
    EXPECT_EQ(ask_pair(6, kServerPost, server).status, 200);
  }
  EXPECT_EQ(app_.control().directory_json(6), before);
}

TEST_F(DirectoryCommands, MalformedPayloadsAreRefusedAndChangeNothing) {
  std::string before = app_.control().directory_json(8);
  // A 64-byte name is one byte past what read_user and the server accept.
  Bytes long_name = post_body(8, owner_, 1, std::string(64, 'a'), "b", "");
  Bytes long_description = post_body(8, owner_, 1, "a", "b", std::string(513, 'd'));
  Bytes trailing = post_body(8, owner_, 1, "a", "b", "");
  trailing.push_back(0);
  Bytes cut = post_body(8, owner_, 1, "a", "b", "xyz");
  cut.pop_back();
  Bytes class7 = post_body(8, owner_, 1, "a", "b", "", 7);
  // The only list types sent elsewhere are 0 and 1, so type 2 is expected to be refused.
  Bytes white_black_other = prefix(8, owner_);
  put_coin(&white_black_other, other_);
  white_black_other.push_back(2);  // list type 2
  Bytes ragged_remove = prefix(8, owner_);
  // Five bytes make one whole 5-byte coin. These four are not a whole entry.
  put(&ragged_remove, {1, 0, 0, 0});
  Bytes reserved = changes_body(1, 0, {}, 10);
  // Byte 30 lies in the reserved area 26-41.
  reserved[30] = 1;
  Bytes short_changes = changes_body(1, 0, {}, 10);
  short_changes.pop_back();
  struct Case {
    const char* what;
    uint8_t command;
    Bytes payload;
  };
  const Case cases[] = {
      {"name of 64 bytes", kPostUser, long_name},
      {"description of 513 bytes", kPostUser, long_description},
      {"a byte past the description", kPostUser, trailing},
      {"description cut short", kPostUser, cut},
      {"class_rejection 7", kPostUser, class7},
      {"post shorter than its fixed part", kPostUser, Bytes(35, 0)},
      {"get of 4 bytes", kGetUser, {1, 0, 0, 0}},
      {"search without a prefix", kSearch, {0x00, 5}},
      {"search with an unknown flag", kSearch, {0x06, 5, 1, 'a'}},
      {"search prefix longer than sent", kSearch, {0x01, 5, 3, 'a'}},
      {"delete with a byte more", kDeleteUser, [&] { Bytes b = prefix(8, owner_); b.push_back(0); return b; }()},
      {"list set of type 2", kListSet, white_black_other},
      {"list set without entries", kListSet, prefix(8, owner_)},
      {"list remove not whole entries", kListRemove, ragged_remove},
      {"changes with K 0", kChanges, changes_body(0, 0, {}, 10)},
      {"changes with K 26", kChanges, changes_body(26, 0, {}, 10)},
      {"changes shard not below K", kChanges, changes_body(4, 4, {}, 10)},
      {"changes mode 3", kChanges, changes_body(1, 0, {}, 10, 3)},
      {"changes page of 0", kChanges, changes_body(1, 0, {}, 0)},
      {"changes reserved bytes set", kChanges, reserved},
      {"changes of 41 bytes", kChanges, short_changes},
  };
  // Status 198 is the answer to a malformed payload for every case, signed with the owner's key.
  for (const Case& c : cases) {
    HandResponse r = ask(8, c.command, owner_, c.payload);
    EXPECT_TRUE(r.proven) << c.what;
    EXPECT_EQ(r.status, 198) << c.what;
  }
  // A server get is role byte, selector and argument. Selector 0 means all records, 1 means by
  // identity coin (5 bytes) and 2 means by a 1-byte kovra_id. Role 255 means every role. The cases
  // refuse combinations the record test never uses.
  const Case pair_cases[] = {
      {"server get of role 255 by coin", kServerGet, {255, 1, 1, 0, 0, 0, 1}},
      {"server get by kovra_id for role 1", kServerGet, {1, 2, 7}},
      {"server get selector 3", kServerGet, {0, 3}},
      {"server get role 5", kServerGet, {5, 0}},
      {"server get by coin of 3 bytes", kServerGet, {1, 1, 1}},
      {"server post with a bad head", kServerPost, Bytes(40, 0)},
  };
  for (const Case& c : pair_cases) {
    HandResponse r = ask_pair(8, c.command, c.payload);
    EXPECT_TRUE(r.proven) << c.what;
    EXPECT_EQ(r.status, 198) << c.what;
  }
  // The snapshot is unchanged after all refusals, including the refused server post.
  EXPECT_EQ(app_.control().directory_json(8), before);
}

TEST_F(DirectoryCommands, CommandsAreServedOnlyWithTheirEncryption) {
  // A directory user command sent as type 8 through ask, which keeps the request's default header,
  // is answered 27.
  HandResponse r = ask(4, kGetUser, key_, coin_bytes(owner_), 8);  // version 1, dual key
  EXPECT_TRUE(r.proven);
  EXPECT_EQ(r.status, 27);
  // A server command sent as type 1 is also answered 27, so the check works in both directions.
  r = ask(4, kServerGet, key_, {255, 0});
  EXPECT_TRUE(r.proven);
  EXPECT_EQ(r.status, 27);
  // The right type with header version 1 gets its own status, 28.
  r = ask_pair(4, kServerGet, {255, 0}, 1);
  EXPECT_TRUE(r.proven);
  EXPECT_EQ(r.status, 28);
  r = ask_pair(4, kServerGet, {255, 0});
  EXPECT_TRUE(r.proven);
  EXPECT_EQ(r.status, 250);
  // With no records posted, the count is 0 and nothing follows.
  EXPECT_EQ(simtest::body_of(r), Bytes({0, 0}));
}

TEST_F(DirectoryCommands, ListsAreKeptPerOwnerAndChangedEntryByEntry) {
  // Each entry is a coin followed by a type byte, 0 white or 1 black. The owner's prefix and key
  // sign the request on server 9.
  auto set = [&](SimCoinId owner, std::vector<std::pair<SimCoinId, uint8_t>> entries) {
    Bytes b = prefix(9, owner);
    for (auto& [c, t] : entries) {
      put_coin(&b, c);
      b.push_back(t);
    }
    return ask(9, kListSet, owner, b).status;
  };
  // The list body is a 2-byte count followed by 6-byte entries: a 5-byte coin, then the type. The
  // map is keyed by serial at offset 1 of each entry.
  auto get = [&](SimCoinId owner) {
    HandResponse r = ask(9, kListGet, owner, prefix(9, owner));
    EXPECT_EQ(r.status, 250);
    Bytes b = simtest::body_of(r);
    std::map<uint32_t, uint8_t> out;
    EXPECT_GE(b.size(), 2u);
    EXPECT_EQ(b.size(), 2u + 6u * rd16(b.data()));
    for (size_t at = 2; at + 6 <= b.size(); at += 6) out[rd32(&b[at + 1])] = b[at + 5];
    return out;
  };
  EXPECT_TRUE(get(owner_).empty());
  // Setting adds or changes entries. The next set for owner_ names only other_, yet coins_[3]
  // stays.
  EXPECT_EQ(set(owner_, {{other_, 0}, {coins_[3], 1}}), 250);
  EXPECT_EQ(set(other_, {{owner_, 1}}), 250);
  EXPECT_EQ(get(owner_), (std::map<uint32_t, uint8_t>{{other_.serial, 0}, {coins_[3].serial, 1}}));
  EXPECT_EQ(set(owner_, {{other_, 1}}), 250);  // white becomes black
  EXPECT_EQ(get(owner_), (std::map<uint32_t, uint8_t>{{other_.serial, 1}, {coins_[3].serial, 1}}));

  // One held coin and one never listed. Removal succeeds when any of them is held.
  Bytes remove = prefix(9, owner_);
  put_coin(&remove, other_);
  put_coin(&remove, {1, 424242});
  EXPECT_EQ(ask(9, kListRemove, owner_, remove).status, 250);
  EXPECT_EQ(get(owner_), (std::map<uint32_t, uint8_t>{{coins_[3].serial, 1}}));
  // Status 193 when none of the named coins is held.
  EXPECT_EQ(ask(9, kListRemove, owner_, remove).status, 193);  // holds none of them any more
  // other_'s own list is untouched by changes to owner_'s.
  EXPECT_EQ(get(other_), (std::map<uint32_t, uint8_t>{{owner_.serial, 1}}));
}

TEST_F(DirectoryCommands, ServerRecordsArePostedLookedUpAndWithdrawn) {
  // Role 0, kovra_id 7, jurisdiction "US": TLVs 1, 2 and the final one, 79 bytes.
  auto head = [&](int s, uint8_t role) {
    // The head is 8 zero bytes, 2-byte 6, coin 5, zero byte, number, role. The assert on 79 bytes
    // below gives 79-2-9-35 = 33 bytes of head, so the number takes 16.
    Bytes b(8, 0);
    put16(&b, 6);
    put_coin(&b, owner_);
    b.push_back(0);
    put(&b, number(s, owner_));
    b.push_back(role);
    return b;
  };
  // The final TLV is type 127, a 2-byte length of 32, and 32 zero bytes, 35 in all. Each TLV is a
  // type byte, a 2-byte length and the value.
  Bytes final_tlv = {127, 0, 32};
  final_tlv.resize(35, 0);
  for (int s = 0; s < kSimServers; ++s) {
    Bytes kovra = head(s, 0);
    put16(&kovra, 3);
    put(&kovra, {1, 0, 1, 7, 2, 0, 2, 'U', 'S'});
    put(&kovra, final_tlv);
    ASSERT_EQ(kovra.size(), 79u);
    ASSERT_EQ(ask_pair(s, kServerPost, kovra).status, 250) << s;
    Bytes pelko = head(s, 1);
    put16(&pelko, 3);
    // TLV 38 holds 2 bytes, 0x1F90 = 8080. TLV 36 holds the byte 1.
    put(&pelko, {38, 0, 2, 0x1F, 0x90, 36, 0, 1, 1});  // port 8080, accepting uploads
    put(&pelko, final_tlv);
    ASSERT_EQ(ask_pair(s, kServerPost, pelko).status, 250) << s;
  }

  // By kovra_id: one record, its TLVs as posted plus is_a_kovra.
  HandResponse r = ask_pair(11, kServerGet, {0, 2, 7});
  ASSERT_EQ(r.status, 250);
  Bytes b = simtest::body_of(r);
  ASSERT_GE(b.size(), 34u);
  EXPECT_EQ(rd16(b.data()), 1);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(int8_t(b[3]), owner_.denomination);
  EXPECT_EQ(rd32(&b[4]), owner_.serial);
  EXPECT_EQ(rd64(&b[8]), kT0);   // created_at
  EXPECT_EQ(rd64(&b[16]), kT0);  // updated_at
  EXPECT_EQ(rd64(&b[24]), kT0);  // last_seen_at
  EXPECT_EQ(rd16(&b[32]), 3);
  EXPECT_EQ(Bytes(b.begin() + 34, b.end()), Bytes({1, 0, 1, 7, 2, 0, 2, 'U', 'S', 64, 0, 1, 1}));
  // No record has kovra_id 8, so the answer is 193.
  EXPECT_EQ(ask_pair(11, kServerGet, {0, 2, 8}).status, 193);

  // By identity coin, and every record of every role.
  Bytes by_coin = {1, 1};
  put_coin(&by_coin, owner_);
  r = ask_pair(11, kServerGet, by_coin);
  ASSERT_EQ(r.status, 250);
  b = simtest::body_of(r);
  EXPECT_EQ(rd16(b.data()), 1);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(Bytes(b.begin() + 34, b.end()), Bytes({38, 0, 2, 0x1F, 0x90, 36, 0, 1, 1, 64, 0, 1, 0}));
  // Role 255 with selector 0 returns both records posted on server 11.
  EXPECT_EQ(rd16(simtest::body_of(ask_pair(11, kServerGet, {255, 0})).data()), 2);
  // Role 3 was never posted, so the count is 0.
  EXPECT_EQ(simtest::body_of(ask_pair(11, kServerGet, {3, 0})), Bytes({0, 0}));

  // The 39-byte withdrawal: count 0x8001 and TLV 67 of value 1.
  app_.clock().advance(30);
  Bytes withdraw = head(11, 1);
  put16(&withdraw, 0x8001);
  put(&withdraw, {67, 0, 1, 1});
  // Head 33 + count 2 + TLV 4 = 39.
  ASSERT_EQ(withdraw.size(), 39u);
  EXPECT_EQ(ask_pair(11, kServerPost, withdraw).status, 250);
  b = simtest::body_of(ask_pair(11, kServerGet, by_coin));
  ASSERT_GE(b.size(), 34u);
  // The withdrawal moves updated_at to the clock's kT0+30, and adds TLV 67 as a fourth TLV.
  EXPECT_EQ(rd64(&b[16]), kT0 + 30);
  EXPECT_EQ(rd16(&b[32]), 4);
  EXPECT_EQ(Bytes(b.end() - 4, b.end()), Bytes({67, 0, 1, 1}));
  // A server that never held the record has nothing to withdraw.
  Bytes other = Bytes(8, 0);
  put16(&other, 6);
  put_coin(&other, other_);
  other.push_back(0);
  put(&other, number(11, other_));
  other.push_back(1);
  put16(&other, 0x8001);
  put(&other, {67, 0, 1, 1});
  // Built like head() but for other_, which never posted a record on server 11.
  EXPECT_EQ(ask_pair(11, kServerPost, other).status, 193);
}

TEST_F(DirectoryCommands, ChangesPageSeededUsersOncePerShardInOrder) {
  // The seed generator, computed here on its own: user k is denomination k mod 7, serial
  // 5000 + k, stamped at + k / 10.
  const int64_t at = kT0 - 1000;
  // Seeds 1000 users with serials 5000-5999, stamped from kT0-1000. The checks below recompute
  // each field from k.
  control("/directory/seed", "count=1000&start_serial=5000&at=" + std::to_string(at));
  const int shards = 4;
  std::set<uint32_t> seen;
  for (int shard = 0; shard < shards; ++shard) {
    // Servers 3, 8, 13 and 18. Each serves one shard, so matching results show that the shard
    // split is the same on every server.
    int server = 3 + 5 * shard;  // each shard from another server: the shards agree everywhere
    Cursor cursor;
    bool more = true;
    int pages = 0;
    // The updated_at of -1 sorts below every seeded stamp, so the first entry of each shard passes
    // the order check.
    Cursor last{-1, 0, 0};
    while (more) {
      Page p = changes(server, shards, shard, cursor, 200);
      ASSERT_EQ(p.status, 250);
      ASSERT_TRUE(p.parsed);
      ASSERT_FALSE(p.resync);
      ASSERT_LE(p.entries.size(), 200u);
      // 1000 users over 4 shards gives 250 per shard, which is two pages of 200. The cap stops a
      // feed that never ends.
      ASSERT_TRUE(++pages < 10);
      for (const Entry& e : p.entries) {
        ASSERT_FALSE(e.tombstone);
        const User& u = e.user;
        uint32_t k = u.serial - 5000;
        ASSERT_LT(k, 1000u);
        // A user's shard is its serial mod K.
        EXPECT_EQ(u.serial % shards, uint32_t(shard));
        EXPECT_EQ(u.denomination, int8_t(k % 7));
        EXPECT_EQ(u.updated_at, at + k / 10);
        EXPECT_EQ(u.created_at, at + k / 10);
        EXPECT_EQ(u.first, "Seed" + std::to_string(k));
        EXPECT_EQ(u.last, "User" + std::to_string(k));
        EXPECT_EQ(u.fee, uint64_t(k) * 100000);
        // Strictly increasing in (updated_at, denomination, serial).
        bool after = u.updated_at != last.updated_at
                         ? u.updated_at > last.updated_at
                         : (u.denomination != last.denomination ? u.denomination > last.denomination
                                                                : u.serial > last.serial);
        EXPECT_TRUE(after) << u.serial;
        last = {u.updated_at, u.denomination, u.serial};
        EXPECT_TRUE(seen.insert(u.serial).second) << "twice: " << u.serial;
      }
      more = p.has_more;
      // The cursor moves to the last entry read. An empty page leaves it where it was.
      if (!p.entries.empty()) cursor = last;
      if (more) {
        // Only a full page may claim more, so has_more never comes with a short page.
        ASSERT_EQ(p.entries.size(), 200u);
      }
    }
  }
  // Every seeded user came exactly once across the four shards.
  EXPECT_EQ(seen.size(), 1000u);

  // The cursor is exclusive: a page starting at an entry's own key begins after it.
  Page whole = changes(0, 1, 0, {}, 5);
  ASSERT_EQ(whole.entries.size(), 5u);
  EXPECT_TRUE(whole.has_more);
  const User& third = whole.entries[2].user;
  Page rest = changes(0, 1, 0, {third.updated_at, third.denomination, third.serial}, 2);
  ASSERT_EQ(rest.entries.size(), 2u);
  EXPECT_EQ(rest.entries[0].user.serial, whole.entries[3].user.serial);
  EXPECT_EQ(rest.entries[1].user.serial, whole.entries[4].user.serial);
}

TEST_F(DirectoryCommands, ChangesCarryTombstonesUntilPurgedThenAskForResync) {
  EXPECT_EQ(ask(1, kPostUser, owner_, post_body(1, owner_, 1, "A", "A", "")).status, 250);
  app_.clock().advance(10);
  EXPECT_EQ(ask(1, kPostUser, other_, post_body(1, other_, 1, "B", "B", "")).status, 250);
  app_.clock().advance(10);
  EXPECT_EQ(ask(1, kDeleteUser, owner_, prefix(1, owner_)).status, 250);

  // other_ at kT0+10 sorts before owner_'s tombstone at kT0+20.
  Page p = changes(1, 1, 0, {}, 50);
  ASSERT_TRUE(p.parsed);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_FALSE(p.has_more);
  EXPECT_FALSE(p.entries[0].tombstone);
  EXPECT_EQ(p.entries[0].user.serial, other_.serial);
  EXPECT_TRUE(p.entries[1].tombstone);
  EXPECT_EQ(p.entries[1].user.serial, owner_.serial);
  EXPECT_EQ(p.entries[1].user.updated_at, kT0 + 20);

  // Purging what is older than kT0 + 25 forgets the tombstone and sets the horizon there.
  EXPECT_NE(control("/directory/purge", "before=" + std::to_string(kT0 + 25) + "&servers=1").find("\"purged\":1"),
            std::string::npos);
  p = changes(1, 1, 0, {}, 50);  // a fresh start is never told to start again
  ASSERT_TRUE(p.parsed);
  EXPECT_FALSE(p.resync);
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].user.serial, other_.serial);
  // This cursor lies below the horizon kT0+25, so the reader may have missed the purged tombstone.
  // The answer asks for a resync and carries no entries.
  p = changes(1, 1, 0, {kT0 + 10, other_.denomination, other_.serial}, 50);
  EXPECT_TRUE(p.parsed);
  EXPECT_TRUE(p.resync);
  EXPECT_TRUE(p.entries.empty());
  // A cursor at the horizon itself is not told to resync.
  p = changes(1, 1, 0, {kT0 + 25, 0, 0}, 50);
  EXPECT_FALSE(p.resync);
  EXPECT_TRUE(p.entries.empty());
  // Every server keeps its own horizon: one that purged nothing never asks for a resync.
  EXPECT_FALSE(changes(2, 1, 0, {kT0 + 10, 0, 0}, 50).resync);
}

TEST_F(DirectoryCommands, RestartKeepsTheDirectory) {
  post_everywhere(owner_, "Keep", "Me");
  // Server 0 also gets a list and server 1 a delete, so the dumps cover all three kinds of state.
  Bytes list = prefix(0, owner_);
  put_coin(&list, other_);
  list.push_back(1);
  ASSERT_EQ(ask(0, kListSet, owner_, list).status, 250);
  ASSERT_EQ(ask(1, kDeleteUser, owner_, prefix(1, owner_)).status, 250);
  std::vector<std::string> before;
  for (int s = 0; s < 3; ++s) before.push_back(app_.control().directory_json(s));

  // The simulator restarts on the same state folder. Ports are new each start, so ports_ is read
  // again, and the clock is set back to kT0.
  app_.stop();
  SimOptions o;
  o.state_dir = dir_.sub("state");
  o.ephemeral = true;
  std::string error;
  ASSERT_EQ(app_.start(o, &error), RC_OK) << error;
  ports_ = app_.server_ports();
  app_.clock().set(kT0);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(app_.control().directory_json(s), before[s]);
  User u;
  ASSERT_TRUE(get_user(0, owner_, &u));
  EXPECT_EQ(u.first, "Keep");
  EXPECT_EQ(u.description, "hello");
  uint8_t status = 0;
  // The delete done on server 1 before the restart still holds.
  EXPECT_FALSE(get_user(1, owner_, &u, &status));
  EXPECT_EQ(status, 193);

  // A damaged directory file stops the start instead of being replaced by an empty one.
  app_.stop();
  std::string path = dir_.sub("state/drd_00.dat");
  std::string bytes = testsupport::read_file(path);
  ASSERT_FALSE(bytes.empty());
  // Flips one bit at byte 20 of server 0's directory file.
  bytes[20] ^= 0x40;
  ASSERT_TRUE(testsupport::write_file(path, bytes));
  EXPECT_EQ(app_.start(o, &error), RC_CORRUPT_FILE);
}

TEST_F(DirectoryCommands, AChangeThatCannotBeSavedIsRefusedAndUndone) {
  // A folder where server 5's file belongs: the rename that would replace it fails.
  std::string blocker = dir_.sub("state/drd_05.dat");
  // A non-empty folder at the file's path makes the replace fail.
  ASSERT_EQ(mkdir(blocker.c_str(), 0755), 0);
  ASSERT_TRUE(testsupport::write_file(blocker + "/keep", "x"));
  HandResponse r = ask(5, kPostUser, owner_, post_body(5, owner_, 1, "Lost", "Post", ""));
  EXPECT_TRUE(r.proven);
  // Status 252 when the change cannot be saved.
  EXPECT_EQ(r.status, 252);
  uint8_t status = 0;
  User u;
  // The post is also undone in memory: the user is absent from both the reply and the dump.
  EXPECT_FALSE(get_user(5, owner_, &u, &status));
  EXPECT_EQ(status, 193);
  EXPECT_EQ(app_.control().directory_json(5).find("Lost"), std::string::npos);
  testsupport::remove_tree(blocker);
  // Once the folder is gone, saving works again.
  EXPECT_EQ(ask(5, kPostUser, owner_, post_body(5, owner_, 1, "Kept", "Post", "")).status, 250);
  EXPECT_TRUE(get_user(5, owner_, &u));
}

TEST_F(DirectoryCommands, ReplyFaultAnswersTheChosenStatusAndBodyKeyed) {
  // Server 2 answers list get with status 250 and the given body, instead of running the command.
  control("/fault", "kind=reply&status=250&body=000a0102&servers=2&group=16&command=146");
  HandResponse r = ask(2, kListGet, owner_, prefix(2, owner_));
  EXPECT_TRUE(r.proven);
  EXPECT_EQ(r.status, 250);
  EXPECT_EQ(simtest::body_of(r), Bytes({0x00, 0x0A, 0x01, 0x02}));
  // The made-up answer replaced the command: a list set under the fault leaves no list behind.
  control("/fault", "kind=reply&status=250&servers=3&group=16&command=144");
  Bytes list = prefix(3, owner_);
  put_coin(&list, other_);
  list.push_back(0);
  EXPECT_EQ(ask(3, kListSet, owner_, list).status, 250);
  EXPECT_EQ(app_.control().directory_json(3).find(std::to_string(other_.serial)), std::string::npos);
  // Under header version 2 too, with the GCM tag valid.
  control("/fault", "kind=reply&status=250&body=0005&servers=4&group=16&command=150");
  // The fault also applies to a pair request under header version 2.
  r = ask_pair(4, kServerGet, {255, 0});
  EXPECT_TRUE(r.proven);
  EXPECT_EQ(simtest::body_of(r), Bytes({0x00, 0x05}));
  // The counters show the list set on server 3 as answered but not applied.
  std::string counters = control("/counters", "server=3&group=16");
  EXPECT_NE(counters.find("\"name\":\"drd-list-set\""), std::string::npos);
  EXPECT_NE(counters.find("\"applied\":0"), std::string::npos);
  // A reply fault with body abc and no status is refused with 400.
  testsupport::HttpReply bad = testsupport::http_post(app_.control_port(), "/fault", "kind=reply&body=abc");
  EXPECT_EQ(bad.status, 400);
}

TEST_F(DirectoryCommands, ExistingFaultsApplyToTheDirectory) {
  // Server 5 is down for the whole group, server 6 answers status 18 to command 150 only, and
  // server 7 refuses every command with 252.
  control("/fault", "kind=down&servers=5&group=16");
  control("/fault", "kind=status&status=18&servers=6&group=16&command=150");
  control("/fault", "kind=refuse&status=252&servers=7&group=16");
  // Built by hand instead of through ask, because a downed server sends back no bytes and there is
  // no reply to decode.
  HandRequest r;
  r.server = 5;
  r.group = kDrd;
  r.command = kGetUser;
  r.enc_type = 1;
  r.a = {key_.denomination, key_.serial, number(5, key_)};
  r.payload = coin_bytes(owner_);
  EXPECT_TRUE(simtest::tcp_exchange(ports_[5], simtest::build(&r)).empty());
  HandResponse st = ask_pair(6, kServerGet, {255, 0});
  EXPECT_TRUE(st.proven);
  EXPECT_EQ(st.status, 18);
  HandResponse refused = ask(7, kPostUser, owner_, post_body(7, owner_, 1, "R", "R", ""));
  EXPECT_EQ(refused.status, 252);
  // The refused post on server 7 stored no user.
  EXPECT_EQ(app_.control().directory_json(7).find("\"first_name\""), std::string::npos);
  // The downed server still counts the request, as unanswered and not applied.
  CommandCounter c = app_.counters().get(5, kDrd, kGetUser);
  EXPECT_EQ(c.requests, 1u);
  EXPECT_EQ(c.unanswered, 1u);
  EXPECT_EQ(c.applied, 0u);
}

TEST_F(DirectoryCommands, ControlMovesTheClockAndDumpsOneServer) {
  std::string clock = control("/clock", "advance=15");
  EXPECT_NE(clock.find("\"now\":" + std::to_string(kT0 + 15)), std::string::npos);
  // Setting the clock reports it as frozen at the new time.
  clock = control("/clock", "set=1800000000");
  EXPECT_NE(clock.find("\"now\":1800000000"), std::string::npos);
  EXPECT_NE(clock.find("\"frozen\":true"), std::string::npos);
  // The clock only accepts POST, so a GET gets 405.
  EXPECT_EQ(testsupport::http_get(app_.control_port(), "/clock?advance=5").status, 405);
  EXPECT_EQ(ask(10, kPostUser, owner_, post_body(10, owner_, 5, "Dee", "Dump", "d")).status, 250);
  std::string dump = control("/directory", "server=10");
  EXPECT_NE(dump.find("\"first_name\":\"Dee\""), std::string::npos);
  // The user is stamped with the frozen clock's time.
  EXPECT_NE(dump.find("\"updated_at\":1800000000"), std::string::npos);
  EXPECT_EQ(control("/directory", "server=11").find("Dee"), std::string::npos);
  // A dump without a server field gets 400.
  EXPECT_EQ(testsupport::http_post(app_.control_port(), "/directory", "").status, 400);
  // Clears the directory, so server 10 loses the user.
  control("/reset", "what=directory");
  EXPECT_EQ(control("/directory", "server=10").find("Dee"), std::string::npos);
}

TEST_F(DirectoryCommands, CommandLineSeedsAndDumpsAFolderWithoutASimulator) {
  std::string state = dir_.sub("offline");
  // Runs the simulator binary with the given arguments on the offline folder. The output file is
  // removed before each run, so a failed start cannot leave the previous run's output to be read.
  auto cli = [&](std::vector<std::string> args, int* exit_code) {
    testsupport::Child c;
    std::vector<std::string> argv = {KOVRA_SIM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--state");
    argv.push_back(state);
    std::string out = dir_.sub("cli.out");
    unlink(out.c_str());
    EXPECT_TRUE(c.start(argv, {}, out));
    *exit_code = c.wait(30000);
    return testsupport::read_file(out);
  };
  int rc = -1;
  // Three users with serials 70-72, stamped at 1000. The dumps show server 4 gets them and server
  // 5 does not.
  cli({"seed", "--count", "3", "--start_serial", "70", "--at", "1000", "--servers", "4"}, &rc);
  EXPECT_EQ(rc, 0);
  std::string dump = cli({"directory", "--server", "4"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(dump.find("\"serial_number\":72,\"deleted\":false"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"first_name\":\"Seed2\""), std::string::npos);
  EXPECT_EQ(cli({"directory", "--server", "5"}, &rc).find("Seed"), std::string::npos);
  // The purge names no server, yet server 9 still records the horizon 5000.
  cli({"purge", "--before", "5000"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(cli({"directory", "--server", "9"}, &rc).find("\"purge_horizon\":5000"), std::string::npos);
}

}  // namespace
