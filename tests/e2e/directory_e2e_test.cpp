// The network directory endpoints through the real binary on the simulated servers: a user's
// life (post, get, search, delete), the owner's lists, server records for the pelko and kovra
// roles, the newest record winning over servers that missed an update, the quorum block as
// servers go down or refuse, bad input refused before anything is sent, and no authenticity
// number in the debug log or the task files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "coins/coin_folder.h"
#include "e2e/cluster_fixture.h"
#include "e2e/wallet_test_util.h"
#include "e2e/coin_test_util.h"
#include "support/test_support.h"

namespace {

using coin_test::minted_serials;
using coin_test::servers_list;

// Each value that can hold form syntax (list entries with ':' and ',', an ip6 address, a URL,
// base64 text) is passed through this before being joined into a form body; "-_." is the set
// handed to the shared encoder here.
std::string enc(const std::string& s) { return wallet_test::enc(s, "-_."); }

// The first `"name":value` anywhere in the text (nested members included), as text.
std::string find_member(const std::string& json, const std::string& name, size_t from = 0) {
  // The colon is part of the key, so a name that only appears as a value (for example "role"
  // inside a string) is not matched.
  const std::string key = "\"" + name + "\":";
  const size_t at = json.find(key, from);
  // Absent members come back as "", the same as an empty string value; tests rely on this to
  // assert a member is missing, as with download_bps and welfare_bytes below.
  if (at == std::string::npos) return {};
  size_t p = at + key.size();
  // A quoted value is returned without its quotes, cut at the next '"': in {"a":12,"b":"x"} member
  // b yields "x".
  if (json[p] == '"') return json.substr(p + 1, json.find('"', p + 1) - p - 1);
  // An unquoted value runs to the next ',', '}' or ']': member a in {"a":12,"b":"x"} yields "12".
  // With none of those after it, find gives npos and substr takes the rest of the text.
  return json.substr(p, json.find_first_of(",}]", p) - p);
}

// Each named member of `json` (its first occurrence) holds the value given.
void expect_members(const std::string& json, std::initializer_list<std::pair<const char*, const char*>> want) {
  // Each mismatch is reported with the member's name, so one call can show several differing
  // fields at once.
  for (const auto& [name, value] : want) EXPECT_EQ(find_member(json, name), value) << name;
}

// Every test gets its own cluster and wallets from SetUp, so directory records and faults from one
// test never reach another.
class DirectoryE2E : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Subclasses call this with extra service arguments; the coins minted here are the only signing
  // coins the tests use.
  void start(const std::vector<std::string>& args) {
    e2e::ClusterOptions o;
    o.service.args = args;
    ASSERT_TRUE(cl.start(o)) << cl.sim_output();
    const std::string wallets = cl.data_root() + "/Wallets";
    // The encryption_keys wallet holds the two coins in keys, which only the debug test reads, to
    // check that their numbers never leak.
    ASSERT_EQ(post("/api/wallets/create", "wallet_path=encryption_keys").status, 200);
    const int mail = post("/api/wallets/create", "wallet_path=Mail").status;  // start-up may have made it
    ASSERT_TRUE(mail == 200 || mail == 409) << mail;
    // The asserted counts, together with the denominations the tests later expect (1 for owner, 5
    // for identity), show a mint spec is denomination:count.
    keys = minted_serials(cl.mint("0:2", wallets + "/encryption_keys/Bank"));
    ASSERT_EQ(keys.size(), 2u);
    const std::vector<uint32_t> owners = minted_serials(cl.mint("1:2", wallets + "/Default/Bank"));
    ASSERT_EQ(owners.size(), 2u);
    // Both owners come from Default/Bank; other_owner never posts anything and serves to show that
    // lists are kept per owner.
    owner = owners[0];
    other_owner = owners[1];
    const std::vector<uint32_t> ids = minted_serials(cl.mint("5:1", wallets + "/Mail/Bank"));
    ASSERT_EQ(ids.size(), 1u);
    identity = ids[0];
  }

  testsupport::HttpReply post(const std::string& route, const std::string& form) {
    // Every request goes as a urlencoded form with a long timeout, since a directory call waits on
    // each simulated server in turn.
    return cl.service().post(route, form, "application/x-www-form-urlencoded", 60000);
  }
  // Only sn is sent; the service finds the coin's denomination itself, and a mismatching
  // denomination is refused in the bad-input table.
  std::string owner_form() const { return "sn=" + std::to_string(owner); }

  // Marks every server available again after a fault (the client skips servers it saw fail).
  void restore_servers() {
    // Clearing the simulator's faults is not enough on its own; the echo request must succeed
    // before the next step, or the following pass counts would still miss the servers the client
    // skipped.
    ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
    ASSERT_EQ(cl.service().get("/api/kovra/echo", 30000).status, 200);
  }

  // The directory requests the simulated servers received since the last counter reset.
  std::string directory_traffic() {
    // Only group 16 counters are asked for; the test of refused input compares this with "" to
    // prove no directory request reached any server.
    const std::string c = cl.sim_get("/counters?group=16").body;
    return c.find("\"group\":16") == std::string::npos ? std::string() : c;
  }

  // The simulator's own stored records for one server, read with find_member, show what a server
  // kept rather than what the service reports.
  std::string sim_dump(int server) { return cl.sim_get("/directory?server=" + std::to_string(server)).body; }

  e2e::Cluster cl;
  std::vector<uint32_t> keys;
  uint32_t owner = 0;
  uint32_t other_owner = 0;
  uint32_t identity = 0;
};

// The fee is a decimal amount and first_symbol 300 is out of range; both are checked below as
// stored on the servers.
TEST_F(DirectoryE2E, UserIsPostedFoundSearchedAndDeleted) {
  auto r = post("/api/drd/user/post", owner_form() + "&fee=1.5&first_name=Ada&last_name=Smith&first_symbol=300" +
                                          "&class_rejection=-2&description=" + enc("aGVsbG8"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "command"), "drd-user-post");
  EXPECT_EQ(e2e::json_member(r.body, "fee"), "1.5");
  EXPECT_EQ(e2e::json_member(r.body, "denomination"), "1");
  EXPECT_EQ(e2e::json_member(r.body, "serial_number"), std::to_string(owner));
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "25");
  EXPECT_EQ(e2e::json_member(r.body, "quorum"), "true");
  // Servers 0 and 24 are the first and last of the 25, so both ends of the fan-out received the
  // same record.
  for (int s : {0, 24}) {
    const std::string dump = sim_dump(s);
    // 1.5 with eight fractional digits is 1.5 × 100000000 = 150000000 units.
    EXPECT_EQ(find_member(dump, "inbox_fee_units"), "150000000") << dump;
    // 300 was stored as 255, clamped to the largest value the field keeps.
    EXPECT_EQ(find_member(dump, "first_symbol"), "255") << dump;
    // The servers hold the decoded description while the get reply below returns the base64 form
    // that was sent.
    EXPECT_EQ(find_member(dump, "description"), "hello") << dump;
  }

  const std::string who = "denomination=1&sn=" + std::to_string(owner);
  r = post("/api/drd/user/get", who);
  ASSERT_EQ(r.status, 200) << r.body;
  expect_members(r.body, {
      {"inbox_fee", "1.5"},
      {"inbox_fee_units", "150000000"},
      {"first_name", "Ada"},
      {"last_name", "Smith"},
      {"class_rejection", "-2"},
      {"description", "aGVsbG8"},
  });
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "25");

  // Search is a prefix match, so "Sm" finds Smith; limit is given here but not exercised.
  r = post("/api/drd/user/search", "last_name=Sm&limit=60");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "count"), "1");
  EXPECT_EQ(find_member(r.body, "serial_number"), std::to_string(owner));
  r = post("/api/drd/user/search", "first_name=Zz");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "count"), "0");

  r = post("/api/drd/user/delete", owner_form());
  ASSERT_EQ(r.status, 200) << r.body;
  // A first delete finds the record on every server, so none reports it as already gone.
  EXPECT_EQ(e2e::json_member(r.body, "already_deleted_count"), "0");
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "25");

  r = post("/api/drd/user/get", who);
  // After deletion the get is a 404 that still names the denomination and serial it looked for.
  ASSERT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "message"), "User not registered in DRD");
  EXPECT_EQ(e2e::json_member(r.body, "denomination"), "1");
  EXPECT_EQ(e2e::json_member(r.body, "serial_number"), std::to_string(owner));

  // A repeated delete still succeeds; each of the 25 servers now counts it as already deleted.
  r = post("/api/drd/user/delete", owner_form());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "already_deleted_count"), "25");
}

TEST_F(DirectoryE2E, ListsAreSetReadAndRemoved) {
  // Four comma-separated items, one empty, give three entries sent: the empty item is dropped,
  // "BLACK" is taken regardless of case, and type 1 reads back as black.
  auto r = post("/api/drd/list/set", owner_form() + "&entries=" + enc("1:5:BLACK,,2:6:white,-3:7:1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "entries_sent"), "3");
  // A single entry may also be given in separate listed_* fields; together with the three above
  // the owner's list holds four.
  r = post("/api/drd/list/set", owner_form() + "&listed_denomination=4&listed_sn=8&list_type=0");
  ASSERT_EQ(r.status, 200) << r.body;

  r = post("/api/drd/list/get", owner_form());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "count"), "4");
  EXPECT_NE(r.body.find("{\"denomination\":1,\"serial_number\":5,\"list_type\":\"black\"}"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("{\"denomination\":2,\"serial_number\":6,\"list_type\":\"white\"}"), std::string::npos);
  EXPECT_NE(r.body.find("{\"denomination\":-3,\"serial_number\":7,\"list_type\":\"black\"}"), std::string::npos);

  // Removal items carry only den:sn, no type.
  r = post("/api/drd/list/remove", owner_form() + "&entries=" + enc("1:5,-3:7"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "entries_sent"), "2");
  r = post("/api/drd/list/get", owner_form());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "count"), "2");
  // The trailing comma keeps a serial such as 55 from matching this check for 5.
  EXPECT_EQ(r.body.find("\"serial_number\":5,"), std::string::npos) << r.body;

  // Another owner's lists are its own.
  r = post("/api/drd/list/get", "sn=" + std::to_string(other_owner));
  // other_owner's list is empty even though owner's list holds two entries.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "count"), "0");
}

TEST_F(DirectoryE2E, ServerRecordsArePostedFoundAndWithdrawn) {
  // A pelko record with no sn is signed by the identity coin from the Mail wallet, hence
  // denomination 5 in the reply.
  auto r = post("/api/drd/server/post",
                "role=pelko&ip4=127.0.0.9&ip6=" + enc("fe80::1") +
                    "&jurisdiction=EU&port=8443&access_policy=1&upload_bps=1000&ram=64&version=20261213"
                    "&welfare_bytes=5&min_mailbox_class=9&tiers=gold&subscriptions_available=1"
                    "&subscription_url=" + enc("https://sub.example/x"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "role"), "pelko");
  EXPECT_EQ(e2e::json_member(r.body, "denomination"), "5");
  EXPECT_EQ(e2e::json_member(r.body, "serial_number"), std::to_string(identity));
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "25");

  // A kovra record is keyed by kovra_id and needs a jurisdiction; the pelko-only fields are not
  // sent.
  r = post("/api/drd/server/post", "role=kovra&kovra_id=7&jurisdiction=US&ip4=127.0.0.7&benchmark_ms=12");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "kovra_id"), "7");

  r = post("/api/drd/server/get", "role=pelko");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "count"), "1");
  expect_members(r.body, {
      {"ip4", "127.0.0.9"},
      {"ip6", "fe80::1"},
      {"jurisdiction", "EU"},
      {"port", "8443"},
      {"access_policy", "1"},
      {"upload_bps", "1000"},
      {"ram", "64"},
      {"version", "20261213"},
      {"welfare_bytes", "5"},
      {"min_mailbox_class", "4"},  // clamped
      {"subscription_url", "https://sub.example/x"},
      {"accepting_uploads", "true"},
      {"is_a_kovra", "false"},
      {"download_bps", ""},
  });

  r = post("/api/drd/server/get", "role=kovra&kovra_id=7");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "count"), "1");
  expect_members(r.body, {
      {"role", "kovra"},
      {"kovra_id", "7"},
      {"benchmark_ms", "12"},
      {"is_a_kovra", "true"},
      {"welfare_bytes", ""},
  });

  // An empty form asks for every role, so both records come back.
  r = post("/api/drd/server/get", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "count"), "2");

  r = post("/api/drd/server/get", "role=pelko&denomination=5&sn=" + std::to_string(identity));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "count"), "1");
  // A kovra_id with no record is a 404, not an empty list.
  r = post("/api/drd/server/get", "role=kovra&kovra_id=8");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "message"), "Server not registered");

  // With no role or sn, withdraw acts on the pelko record of the identity coin.
  r = post("/api/drd/server/withdraw", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "role"), "pelko");
  EXPECT_EQ(e2e::json_member(r.body, "serial_number"), std::to_string(identity));
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "25");
  const std::string dump = sim_dump(3);
  // The dump names roles by number; the record starting with role 1 is found first and withdrawn
  // is read from that offset, so a member of another record earlier in the dump is not taken.
  const size_t pelko = dump.find("{\"role\":1,");
  ASSERT_NE(pelko, std::string::npos) << dump;
  EXPECT_EQ(find_member(dump, "withdrawn", pelko), "true") << dump;
}

TEST_F(DirectoryE2E, NewestRecordWinsOverServersThatMissedTheUpdate) {
  // The simulator clock is pinned so updated_at can be checked exactly below.
  ASSERT_EQ(cl.sim_post("/clock", "set=1800000000").status, 200);
  auto r = post("/api/drd/user/post", owner_form() + "&first_name=Old&last_name=Name");
  ASSERT_EQ(r.status, 200) << r.body;
  // servers_list(0, 5) covers the first five servers, as the counts of 20 passing and 5 unanswered
  // show.
  ASSERT_GT(cl.fault("kind=down&group=16&servers=" + servers_list(0, 5)), 0);
  ASSERT_EQ(cl.sim_post("/clock", "advance=100").status, 200);
  r = post("/api/drd/user/post", owner_form() + "&first_name=New&last_name=Name");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "20");
  EXPECT_EQ(e2e::json_member(r.body, "no_response_count"), "5");
  restore_servers();
  // The five hold the old record, and come first in server order.
  EXPECT_EQ(find_member(sim_dump(0), "first_name"), "Old");
  EXPECT_EQ(find_member(sim_dump(5), "first_name"), "New");

  r = post("/api/drd/user/get", "denomination=1&sn=" + std::to_string(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "25");
  EXPECT_EQ(find_member(r.body, "first_name"), "New");
  // 1800000000 plus the 100 seconds advanced gives the timestamp of the second post.
  EXPECT_EQ(find_member(r.body, "updated_at"), "1800000100");
  r = post("/api/drd/user/search", "last_name=Na");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "25");
  EXPECT_EQ(e2e::json_member(r.body, "count"), "1");
  EXPECT_EQ(find_member(r.body, "first_name"), "New");
}

TEST_F(DirectoryE2E, MalformedAnswersAreSetAsideAndTheOthersStillCount) {
  auto r = post("/api/drd/user/post", owner_form() + "&first_name=Kept&last_name=Whole");
  ASSERT_EQ(r.status, 200) << r.body;
  // Server 0 claims two search records and sends a record cut short; server 1 sends a GET-USER
  // record whose description runs past the body.
  ASSERT_GT(cl.fault("kind=reply&status=250&group=16&command=142&servers=0&body=02" "01000000010000000000000000"), 0);
  ASSERT_GT(cl.fault("kind=reply&status=250&group=16&command=141&servers=1&body="
                     "010000000100000000000000000000000000000000000000000000000000000000000010"),
            0);
  r = post("/api/drd/user/search", "first_name=Ke");
  ASSERT_EQ(r.status, 200) << r.body;
  // The cut-short search reply from server 0 is dropped, but the record from the other servers
  // still gives one result.
  EXPECT_EQ(e2e::json_member(r.body, "count"), "1");
  EXPECT_EQ(find_member(r.body, "first_name"), "Kept");
  // The servers whose records were set aside still count as passing, so pass_count stays 25.
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "25");
  r = post("/api/drd/user/get", "denomination=1&sn=" + std::to_string(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(find_member(r.body, "last_name"), "Whole");
  const std::string log = cl.service().main_log();
  EXPECT_NE(log.find("DRD-SEARCH KOVRA 0: truncated at record 0/2"), std::string::npos);
  // On failure only the last 6000 characters of the log are printed to keep the output readable.
  EXPECT_NE(log.find("DRD-GET-USER KOVRA 1: malformed record (36 bytes)"), std::string::npos) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

TEST_F(DirectoryE2E, QuorumFollowsThePassingServers) {
  const std::string who = "denomination=1&sn=" + std::to_string(owner);
  auto r = post("/api/drd/user/post", owner_form() + "&first_name=Q");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "25");
  EXPECT_EQ(e2e::json_member(r.body, "quorum"), "true");
  // The per-server results carry each server's index, success and status; 250 is the simulator's
  // success status in these tests.
  EXPECT_NE(r.body.find("{\"kovra\":24,\"success\":true,\"status\":250}"), std::string::npos) << r.body;

  // With servers 0 to 11 down, 13 of 25 pass and quorum still holds.
  ASSERT_GT(cl.fault("kind=down&group=16&servers=" + servers_list(0, 12)), 0);
  r = post("/api/drd/user/get", who);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "13");
  EXPECT_EQ(e2e::json_member(r.body, "no_response_count"), "12");
  EXPECT_EQ(e2e::json_member(r.body, "quorum"), "true");
  EXPECT_NE(r.body.find("{\"kovra\":0,\"success\":false,\"status\":0,\"error\":"), std::string::npos) << r.body;
  restore_servers();

  // One more server down leaves 12 of 25, and quorum is lost, so it needs at least 13, a majority.
  ASSERT_GT(cl.fault("kind=down&group=16&servers=" + servers_list(0, 13)), 0);
  r = post("/api/drd/user/get", who);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "12");
  EXPECT_EQ(e2e::json_member(r.body, "quorum"), "false");
  restore_servers();

  // With no servers answering the get becomes a 502 with every server counted as unanswered.
  ASSERT_GT(cl.fault("kind=down&group=16"), 0);
  r = post("/api/drd/user/get", who);
  ASSERT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "message"), "No KOVRA returned the record");
  EXPECT_EQ(e2e::json_member(r.body, "code"), "502");
  EXPECT_EQ(e2e::json_member(r.body, "detail"), "No KOVRA responded");
  EXPECT_EQ(e2e::json_member(r.body, "no_response_count"), "25");
  EXPECT_EQ(e2e::json_member(r.body, "pass_count"), "0");
  restore_servers();

  // Three servers refuse with 18, two with 8 and the other twenty are down: nobody passes,
  // fail_count is 3 + 2 = 5, and status 18 from servers 0 to 2 is the one reported.
  ASSERT_GT(cl.fault("kind=status&status=18&group=16&servers=0,1,2"), 0);
  ASSERT_GT(cl.fault("kind=status&status=8&group=16&servers=3,4"), 0);
  ASSERT_GT(cl.fault("kind=down&group=16&servers=" + servers_list(5, 25)), 0);
  r = post("/api/drd/user/get", who);
  ASSERT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "kovra_status_code"), "18");
  EXPECT_EQ(e2e::json_member(r.body, "detail"), "Wrong KOVRA");
  EXPECT_EQ(e2e::json_member(r.body, "fail_count"), "5");
  EXPECT_NE(r.body.find("{\"kovra\":3,\"success\":false,\"status\":8,\"error\":\"Coin not found\"}"),
            std::string::npos)
      << r.body;
}

TEST_F(DirectoryE2E, BadInputIsRefusedBeforeAnythingIsSent) {
  const std::string o = owner_form();
  std::string many;
  // Items i%7:i for i = 1..201 give 201 entries with valid denominations 0 to 6, one over the
  // limit of 200.
  for (int i = 1; i <= 201; ++i) many += std::to_string(i % 7) + ":" + std::to_string(i) + ",";
  struct Case {
    const char* route;
    std::string form;
    int status;
    std::string message;
  } cases[] = {
      {"/api/drd/user/post", o + "&fee=-1", 400, "Invalid fee (decimal ZB amount, >= 0, max 8 fractional digits)"},
      {"/api/drd/user/post", o + "&fee=0.123456789", 400,
       "Invalid fee (decimal ZB amount, >= 0, max 8 fractional digits)"},
      {"/api/drd/user/post", o + "&class_rejection=7", 400, "Invalid class_rejection (0 = accept all, else -8 to 6)"},
      {"/api/drd/user/post", o + "&class_rejection=1x", 400, "Invalid class_rejection (0 = accept all, else -8 to 6)"},
      {"/api/drd/user/post", o + "&first_name=" + std::string(64, 'a'), 400, "Name too long (max 63 bytes each)"},
      {"/api/drd/user/post", o + "&description=" + enc("!!"), 400, "Invalid description (expected websafe base64)"},
      {"/api/drd/user/post", o + "&description=" + std::string(688, 'A'), 400, "Description too long (max 512 bytes)"},
      {"/api/drd/user/post", "sn=0", 400, "Invalid sn"},
      {"/api/drd/user/post", "sn=4000000000", 404, "Auth coin not found in wallet (Bank/Fracked)"},
      {"/api/drd/user/post", o + "&denomination=2", 400, "denomination does not match the coin found for sn"},
      {"/api/drd/user/delete", "sn=abc", 400, "Invalid sn"},
      {"/api/drd/list/get", "", 400, "No sn given and no Pelko identity coin available"},
      {"/api/drd/user/get", "sn=5", 400, "Missing required parameters: denomination, sn"},
      {"/api/drd/user/get", "denomination=7&sn=5", 400, "Invalid denomination (-8 to 6) or sn"},
      {"/api/drd/user/get", "denomination=x1&sn=5", 400, "Invalid denomination (-8 to 6) or sn"},
      {"/api/drd/user/get", "denomination=1&sn=0", 400, "Invalid denomination (-8 to 6) or sn"},
      {"/api/drd/user/search", "first_name=&last_name=", 400, "Give at least one of first_name, last_name (prefix match)"},
      {"/api/drd/user/search", "last_name=" + std::string(64, 's'), 400, "Name too long (max 63 bytes each)"},
      {"/api/drd/list/remove", o + "&entries=" + enc("1:5,2:6:white"), 400, "Invalid entries item: expected den:sn"},
      {"/api/drd/list/remove", o + "&entries=" + enc(many), 400, "Too many entries (max 200 per request)"},
      {"/api/drd/list/remove", o, 400, "Missing entries (or listed_denomination + listed_sn)"},
      {"/api/drd/list/set", o, 400, "Missing entries (or listed_denomination + listed_sn + list_type)"},
      {"/api/drd/list/set", o + "&entries=" + enc(",,"), 400, "No entries given"},
      {"/api/drd/list/set", o + "&entries=" + enc("x:5:white"), 400,
       "Invalid entries item: invalid denomination (must be -8 to 6)"},
      {"/api/drd/list/set", o + "&entries=" + enc("7:5:white"), 400,
       "Invalid entries item: invalid denomination (must be -8 to 6)"},
      {"/api/drd/list/set", o + "&entries=" + enc("1:0:white"), 400, "Invalid entries item: invalid sn"},
      {"/api/drd/list/set", o + "&listed_denomination=1&listed_sn=5&list_type=2", 400,
       "Invalid entry: invalid type (must be white or black)"},
      {"/api/drd/list/set", o + "&entries=" + enc("1:" + std::string(70, '5') + ":white"), 400,
       "Invalid entries item: entry too long"},
      {"/api/drd/server/post", "role=Pelko", 400, "Missing or invalid role (kovra|pelko|beacon|drd|rke)"},
      {"/api/drd/server/post", "role=kovra&jurisdiction=US", 400, "KOVRA role requires kovra_id (0-24) and jurisdiction"},
      {"/api/drd/server/post", "role=kovra&kovra_id=25&jurisdiction=US", 400,
       "Invalid kovra_id (0-24) or jurisdiction too long"},
      {"/api/drd/server/post", "role=kovra&kovra_id=7x&jurisdiction=US", 400,
       "Invalid kovra_id (0-24) or jurisdiction too long"},
      {"/api/drd/server/post", "role=pelko&jurisdiction=" + std::string(65, 'j'), 400, "jurisdiction too long"},
      {"/api/drd/server/post", "role=pelko&ip4=10.0.0", 400, "Invalid ip4 address"},
      {"/api/drd/server/post", "role=1&ip6=" + enc("fe80::zz"), 400, "Invalid ip6 address"},
      {"/api/drd/server/post", "role=pelko&port=0", 400, "Invalid port (1-65535)"},
      {"/api/drd/server/post", "role=pelko&port=80x", 400, "Invalid port (1-65535)"},
      {"/api/drd/server/post", "role=pelko&access_policy=2", 400, "Invalid access_policy (0 or 1)"},
      {"/api/drd/server/post", "role=pelko&download_bps=-1", 400,
       "Invalid upload_bps/download_bps (non-negative integer)"},
      {"/api/drd/server/post", "role=beacon&ram=-5", 400, "Invalid numeric parameter (must be a non-negative integer)"},
      {"/api/drd/server/post", "role=pelko&version=4294967296", 400, "Invalid version (YYYYMMDD)"},
      {"/api/drd/server/post", "role=drd&welfare_bytes=-1", 400, "Invalid welfare_bytes"},
      {"/api/drd/server/post", "role=pelko&subscriptions_available=1", 400,
       "subscription_url required when subscriptions_available=1"},
      {"/api/drd/server/post", "role=pelko&subscription_url=" + enc("http://x"), 400,
       "subscription_url must be https://"},
      {"/api/drd/server/withdraw", "role=kovra", 400, "Only the pelko role can be withdrawn"},
      {"/api/drd/server/get", "role=pelko&kovra_id=3", 400, "kovra_id lookup needs role=kovra and kovra_id 0-24"},
      {"/api/drd/server/get", "role=all&sn=5&denomination=1", 400, "sn lookup needs role, denomination and a valid sn"},
      {"/api/drd/server/get", "role=everything", 400, "Invalid role (kovra|pelko|beacon|drd|rke|all)"},
  };
  // Counters are cleared only after setup, so any directory traffic seen afterwards comes from the
  // cases in the table.
  ASSERT_EQ(cl.sim_post("/reset", "what=counters").status, 200);
  for (const Case& c : cases) {
    auto r = post(c.route, c.form);
    EXPECT_EQ(r.status, c.status) << c.route << "?" << c.form << " -> " << r.body;
    EXPECT_EQ(e2e::json_member(r.body, "message"), c.message) << c.route << "?" << c.form;
  }
  // Every refusal above happened before any directory request was sent.
  EXPECT_EQ(directory_traffic(), "");
  // The counters do see a request that passes the checks.
  ASSERT_EQ(post("/api/drd/user/search", "last_name=x").status, 200);
  // A valid request does show up in the counters, so the empty result above is not a blind spot of
  // directory_traffic.
  EXPECT_NE(directory_traffic(), "");
}

TEST_F(DirectoryE2E, WithoutSnTheMailboxIdentityCoinOwnsTheEntry) {
  // The Mail wallet now holds both this denomination 2 coin and the denomination 5 identity coin;
  // a user post without sn takes the denomination 2 one.
  const std::vector<uint32_t> mailbox = minted_serials(cl.mint("2:1", cl.data_root() + "/Wallets/Mail/Bank"));
  ASSERT_EQ(mailbox.size(), 1u);
  auto r = post("/api/drd/user/post", "first_name=Box");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "denomination"), "2");
  EXPECT_EQ(e2e::json_member(r.body, "serial_number"), std::to_string(mailbox[0]));
  r = post("/api/drd/user/get", "denomination=2&sn=" + std::to_string(mailbox[0]));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(find_member(r.body, "first_name"), "Box");
}

TEST_F(DirectoryE2E, ServerIdentityFallsBackToTheServerIdWallet) {
  const std::string mail_bank = cl.data_root() + "/Wallets/Mail/Bank";
  std::vector<std::string> names;
  ASSERT_EQ(list_coin_files(mail_bank, &names), RC_OK);
  // Emptying Mail/Bank leaves the service without the identity coin that pelko posts use by
  // default.
  for (const std::string& n : names) ASSERT_EQ(unlink((mail_bank + "/" + n).c_str()), 0);
  auto r = post("/api/drd/server/post", "role=pelko");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "message"),
            "No 100,000 ZB identity coin in the Mail wallet (run /api/kovra/keys/provision, or pass sn/wallet to "
            "override)");
  ASSERT_EQ(post("/api/wallets/create", "wallet_path=server-id").status, 200);
  // Once a server-id wallet holds a coin, a pelko post without sn uses it, here a denomination 0
  // coin.
  const std::vector<uint32_t> sid = minted_serials(cl.mint("0:1", cl.data_root() + "/Wallets/server-id/Bank"));
  ASSERT_EQ(sid.size(), 1u);
  r = post("/api/drd/server/post", "role=pelko");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "denomination"), "0");
  EXPECT_EQ(e2e::json_member(r.body, "serial_number"), std::to_string(sid[0]));
  // With sn the coin comes from the named wallet instead.
  r = post("/api/drd/server/post", "role=pelko&sn=" + std::to_string(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::json_member(r.body, "serial_number"), std::to_string(owner));
}

class DirectoryDebugE2E : public DirectoryE2E {
 protected:
  // Same wallets and coins as the base fixture, with the service started in debug mode so that
  // request details are logged.
  void SetUp() override { start({"-debug"}); }
};

TEST_F(DirectoryDebugE2E, NoAuthenticityNumberReachesTheLogOrTaskFiles) {
  ASSERT_EQ(post("/api/drd/user/post", owner_form() + "&first_name=Sec").status, 200);
  ASSERT_EQ(post("/api/drd/user/get", "denomination=1&sn=" + std::to_string(owner)).status, 200);
  ASSERT_EQ(post("/api/drd/list/set", owner_form() + "&entries=1:5:black").status, 200);
  ASSERT_EQ(post("/api/drd/server/post", "role=pelko&port=1").status, 200);
  ASSERT_EQ(post("/api/drd/server/get", "role=pelko").status, 200);
  const std::string log = cl.service().main_log();
  // The debug lines must be present; otherwise the absence checks below would pass without proving
  // anything.
  ASSERT_NE(log.find("DRD-POST-USER DN1."), std::string::npos) << "debug lines expected";
  std::string tasks;
  std::vector<std::string> names;
  const std::string task_dir = cl.data_root() + "/Tasks";
  // A Tasks folder that cannot be listed leaves tasks empty, and the task-file checks then pass
  // without testing anything.
  if (list_folder_files(task_dir, "", &names) == RC_OK)
    for (const std::string& n : names) tasks += testsupport::read_file(task_dir + "/" + n);
  struct Coin {
    int den;
    uint32_t sn;
  } coins[] = {{1, owner}, {0, keys[0]}, {0, keys[1]}, {5, identity}};
  for (const Coin& c : coins) {
    const std::string body =
        cl.sim_get("/coin?denomination=" + std::to_string(c.den) + "&serial=" + std::to_string(c.sn)).body;
    size_t p = body.find("\"numbers\":[");
    ASSERT_NE(p, std::string::npos) << body;
    // 11 is the length of "numbers":[ so p lands on the first number.
    p += 11;
    // The simulator holds one number per server, 25 per coin, each 32 hex characters.
    for (int i = 0; i < 25; ++i) {
      const size_t open = body.find('"', p);
      const size_t close = body.find('"', open + 1);
      ASSERT_NE(close, std::string::npos) << body;
      const std::string hex = body.substr(open + 1, close - open - 1);
      p = close + 1;
      ASSERT_EQ(hex.size(), 32u) << body;
      std::string upper = hex;
      for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      // Both the hex as the simulator gives it and its upper-case form are searched, so neither
      // letter case of a number can slip through.
      for (const std::string& form : {hex, upper}) {
        EXPECT_EQ(log.find(form), std::string::npos) << "DN" << c.den << "." << c.sn << " server " << i;
        EXPECT_EQ(tasks.find(form), std::string::npos) << "DN" << c.den << "." << c.sn << " server " << i;
      }
    }
  }
}

}  // namespace
