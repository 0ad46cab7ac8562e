// The local directory replica through the binary on the simulator: a kicked sync fills it from
// 2,000 seeded users (and a few posted and deleted ones), local/status agrees with the servers,
// local/search answers a table of cases checked against the seed computed here from the
// simulator's documented generator, later cycles are incremental and converge after a tombstone
// purge, misbehaving servers are bounded, a crash inside a page leaves nothing of it, a worker
// held past its stop wait ends cleanly, and a store that cannot open leaves the local endpoints
// answering 503.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "coins/coin_file.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"

namespace {

using e2e::json_member;

// Base simulator clock for the seed. Users get created_at = kT0 + k / 10, so the 2,000 seed users
// span kT0 to kT0 + 199.
constexpr int64_t kT0 = 1750000000;
constexpr int64_t kDay = 86400;
// User 700 of the seed (denomination 700 mod 7 = 0) gets serial 51 * 256 + 254 = 13310.
constexpr uint32_t kSeedStart = 12610;
// These 2,000 seed users plus the 25 markers make the 2,025 seeded records the first cycle must
// apply.
constexpr uint32_t kSeedCount = 2000;
// Markers: 25 consecutive serials seeded a day later, so every shard (whatever K) has a recent
// entry and a cycle that changes servers starts an hour before it, not before the old seed.
constexpr uint32_t kMarkerStart = 9000000;
constexpr uint32_t kMarkerCount = 25;

// The test's own picture of one directory entry, used to compute the expected search results. A
// user is identified by (den, sn); post() and del() both match on that pair.
struct ModelUser {
  int den = 0;
  uint32_t sn = 0;
  std::string first, last, desc;
  uint64_t fee = 0;
  int sym1 = 0, sym2 = 0;
  int64_t created = 0, updated = 0;
  // A deleted user stays in the model as a tombstone, so the include_deleted case can still find
  // it. Every other matcher skips it.
  bool deleted = false;
};

// The simulator's seed generator, written from its documentation: user k is denomination k mod 7,
// serial start + k, created_at = updated_at = at + k / 10, "Seed<k>" "User<k>", fee k * 100000,
// symbols k mod 256 and (k / 256) mod 256, description "seeded user <k>".
void add_seed(std::vector<ModelUser>* users, uint32_t count, uint32_t start, int64_t at) {
  // k / 10 is integer division, so ten consecutive users share a timestamp. For example, k =
  // 1010..1019 all get kT0 + 101. This is why date sorts depend on the (den, sn) tie-break.
  for (uint32_t k = 0; k < count; ++k) {
    ModelUser u;
    u.den = (int)(k % 7);
    u.sn = start + k;
    u.created = u.updated = at + k / 10;
    u.first = "Seed" + std::to_string(k);
    u.last = "User" + std::to_string(k);
    u.fee = (uint64_t)k * 100000;
    u.sym1 = (int)(k % 256);
    u.sym2 = (int)((k / 256) % 256);
    u.desc = "seeded user " + std::to_string(k);
    users->push_back(u);
  }
}

// Lowercases byte by byte. Each char is cast to unsigned char first, because std::tolower is
// undefined for negative values other than EOF.
std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}
// rfind with position 0 can only match at the start, so this is a case-insensitive prefix test.
// For example, "User19" matches User19, User190..User199 and User1900..User1999.
bool starts_nocase(const std::string& text, const std::string& prefix) {
  return lower(text).rfind(lower(prefix), 0) == 0;
}

// Every "serial_number" of a search reply's users, in order.
std::vector<uint32_t> reply_serials(const std::string& body) {
  // Scans the raw text rather than parsing JSON, so it assumes the key appears only in user
  // objects. std::stoul stops at the first non-digit, so a trailing comma or brace is ignored.
  std::vector<uint32_t> out;
  const std::string key = "\"serial_number\":";
  for (size_t p = body.find(key); p != std::string::npos; p = body.find(key, p + 1))
    out.push_back((uint32_t)std::stoul(body.substr(p + key.size())));
  return out;
}

// json_member returns a quoted string value with its quotes, so they are stripped first. A missing
// member gives -1 instead of letting std::stoll throw on an empty string.
int64_t member_int(const std::string& json, const std::string& name) {
  std::string v = json_member(json, name);
  if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v.empty() ? -1 : std::stoll(v);
}

// Each test gets a fresh cluster. The simulator holds 2,025 seeded users plus the posted ones, and
// model_ mirrors them so expected pages can be computed locally.
class DrdLocalE2E : public ::testing::Test {
 protected:
  // Starts the cluster, seeds the servers and posts a few users of minted coins: c[0] "50%_off",
  // c[1] "50xyoff" (both last name "Literal"), c[2] posted and deleted ("Soon"); c[3] stays free.
  void SetUp() override {
    e2e::ClusterOptions o;
    o.service.args = {"-debug"};
    ASSERT_TRUE(cl_.start(o));
    // The clock is set before seeding so the simulator stamps the seed at kT0, the same time
    // add_seed gives the model.
    ASSERT_EQ(cl_.sim_post("/clock", "set=" + std::to_string(kT0)).status, 200);
    ASSERT_EQ(cl_.sim_post("/directory/seed", "count=" + std::to_string(kSeedCount) +
                                                  "&start_serial=" + std::to_string(kSeedStart) +
                                                  "&at=" + std::to_string(kT0))
                  .status,
              200);
    add_seed(&model_, kSeedCount, kSeedStart, kT0);
    ASSERT_EQ(cl_.sim_post("/clock", "set=" + std::to_string(kT0 + kDay)).status, 200);
    ASSERT_EQ(cl_.sim_post("/directory/seed", "count=" + std::to_string(kMarkerCount) +
                                                  "&start_serial=" + std::to_string(kMarkerStart) +
                                                  "&at=" + std::to_string(kT0 + kDay))
                  .status,
              200);
    add_seed(&model_, kMarkerCount, kMarkerStart, kT0 + kDay);
    wallet_ = cl_.data_root() + "/Wallets/Default";
    // The four minted serials become c[0]..c[3] in the tests. The assertion guarantees each index
    // exists.
    coins_ = coin_test::minted_serials(cl_.mint("1:4", wallet_ + "/Bank"));
    ASSERT_EQ(coins_.size(), 4u);
    post(coins_[0], "50%_off", "Literal");
    post(coins_[1], "50xyoff", "Literal");
    post(coins_[2], "Gone", "Soon");
    del(coins_[2]);
  }

  // Posts through the service, then records the user in the model at denomination 1, stamped kT0 +
  // kDay because that is the simulator clock from SetUp onward.
  void post(uint32_t sn, const std::string& first, const std::string& last) {
    // Only the first name is escaped. The last names used here ("Literal", "Soon", "Arrival")
    // contain no '%'.
    auto r = cl_.service().post("/api/drd/user/post", "sn=" + std::to_string(sn) + "&wallet_path=" + wallet_ +
                                                          "&first_name=" + escape(first) + "&last_name=" + last,
                                "application/x-www-form-urlencoded", 60000);
    ASSERT_EQ(r.status, 200) << r.body;
    ModelUser u;
    u.den = 1;
    u.sn = sn;
    u.first = first;
    u.last = last;
    u.created = u.updated = kT0 + kDay;
    // Drops any earlier model entry for the same denomination-1 serial, so a re-post replaces the
    // user instead of duplicating it.
    model_.erase(std::remove_if(model_.begin(), model_.end(),
                                [&](const ModelUser& m) { return m.den == 1 && m.sn == sn; }),
                 model_.end());
    model_.push_back(u);
  }
  // Only flags the model entry, keeping its names and times, because the include_deleted search
  // still expects the row.
  void del(uint32_t sn) {
    auto r = cl_.service().post("/api/drd/user/delete", "sn=" + std::to_string(sn) + "&wallet_path=" + wallet_,
                                "application/x-www-form-urlencoded", 60000);
    ASSERT_EQ(r.status, 200) << r.body;
    for (ModelUser& m : model_)
      if (m.den == 1 && m.sn == sn) m.deleted = true;
  }
  // Escapes only '%': "50%_off" becomes "50%25_off", the same form the first_name search case
  // sends.
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '%') out += "%25";
      else out += c;
    }
    return out;
  }

  // Kicks a cycle and waits for it: the task's status, message and data object.
  struct CycleTask {
    std::string status, message, data;
  };
  CycleTask sync(bool full = false) {
    auto r = cl_.service().post("/api/drd/local/sync", full ? "full=1" : "");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string body;
    CycleTask t;
    // Waits up to 240 s. The status string comes back directly; the full task JSON lands in body
    // for the parsing below.
    t.status = cl_.wait_task(json_member(r.body, "task_id"), 240000, &body);
    const size_t payload = body.find("\"payload\"");
    // The offset 10 skips the 9-character "payload" token plus its colon. data takes everything
    // after "data":, and json_member reads members from the front of it.
    if (payload != std::string::npos) t.message = json_member(body.substr(payload + 10), "message");
    const size_t data = body.find("\"data\":");
    if (data != std::string::npos) t.data = body.substr(data + 7);
    return t;
  }
  // The worker's own log lines, for failure messages.
  std::string sync_log() {
    std::string out, log = cl_.service().main_log();
    for (size_t p = 0; p < log.size();) {
      size_t e = log.find('\n', p);
      if (e == std::string::npos) e = log.size();
      std::string line = log.substr(p, e - p);
      if (line.find("DRD-SYNC") != std::string::npos && line.find("DEBUG") == std::string::npos) out += line + "\n";
      p = e + 1;
    }
    return out;
  }
  // Finds this server's counter entry for command 147 and backs up to its enclosing '{', so
  // member_int reads that object's "requests". Returns 0 when the server has no such entry.
  int sim_changes_requests(int server) {
    auto r = cl_.sim_get("/counters?server=" + std::to_string(server) + "&group=16");
    size_t p = r.body.find("\"command\":147,");
    if (p == std::string::npos) return 0;
    return (int)member_int(r.body.substr(r.body.rfind('{', p)), "requests");
  }
  // Counts "deleted":false in server 0's raw dump. This is the live total the replica's
  // record_count must equal.
  int live_on_server0() {
    std::string dump = cl_.sim_get("/directory?server=0").body;
    int n = 0;
    for (size_t p = dump.find("\"deleted\":false"); p != std::string::npos; p = dump.find("\"deleted\":false", p + 1))
      ++n;
    return n;
  }

  e2e::Cluster cl_;
  std::vector<ModelUser> model_;
  std::string wallet_;
  std::vector<uint32_t> coins_;
};

// query is sent verbatim. match, sort, desc, limit and offset rebuild the page the service should
// return from the model.
struct SearchCase {
  std::string query;
  std::function<bool(const ModelUser&)> match;
  int sort;  // 0 name, 1 created, 2 updated, 3 fee, 4 class
  bool desc;
  int limit, offset;
};

// Takes users by value, so filtering and sorting leave model_ untouched. total is the match count
// before paging, as the reply's "total" reports it.
std::vector<uint32_t> expected_page(std::vector<ModelUser> users, const SearchCase& c, int64_t* total) {
  users.erase(std::remove_if(users.begin(), users.end(), [&](const ModelUser& u) { return !c.match(u); }),
              users.end());
  *total = (int64_t)users.size();
  std::stable_sort(users.begin(), users.end(), [&](const ModelUser& a, const ModelUser& b) {
    // The tie-break is (den, sn) ascending even when desc is set, so equal keys keep the same
    // order in both directions.
    auto tie = std::make_tuple(a.den, a.sn) < std::make_tuple(b.den, b.sn);
    switch (c.sort) {
      case 0: {
        // Name order compares last name, then first name, both lowercased, so case never decides
        // order.
        auto ka = std::make_tuple(lower(a.last), lower(a.first)), kb = std::make_tuple(lower(b.last), lower(b.first));
        if (ka != kb) return c.desc ? kb < ka : ka < kb;
        return tie;
      }
      case 1:
      case 2: {
        int64_t va = c.sort == 1 ? a.created : a.updated, vb = c.sort == 1 ? b.created : b.updated;
        if (va != vb) return c.desc ? vb < va : va < vb;
        return tie;
      }
      case 3:
        if (a.fee != b.fee) return c.desc ? b.fee < a.fee : a.fee < b.fee;
        return tie;
      default:
        // Class order compares den, then sn ascending. Only den flips with desc.
        if (a.den != b.den) return c.desc ? b.den < a.den : a.den < b.den;
        return a.sn < b.sn;
    }
  });
  std::vector<uint32_t> out;
  // An offset past the end yields an empty page. Otherwise at most limit serials from offset on.
  for (size_t i = (size_t)c.offset; i < users.size() && (int)out.size() < c.limit; ++i) out.push_back(users[i].sn);
  return out;
}

TEST_F(DrdLocalE2E, KickedSyncFillsReplicaAndSearchMatchesTheSeed) {
  const CycleTask task = sync();
  EXPECT_EQ(task.status, "success") << task.message;
  // 2,025 seeded, two posted users and one tombstone.
  EXPECT_EQ(member_int(task.data, "records_applied"), 2028) << task.data;
  EXPECT_EQ(member_int(task.data, "tombstones"), 1) << task.data;
  // Only the message prefix is fixed; whatever follows it is not checked.
  EXPECT_EQ(task.message.rfind("DRD sync complete: 2028 records (2027 live, 1 tombstones), ", 0), 0u) << task.message;

  auto status = cl_.service().get("/api/drd/local/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(member_int(status.body, "record_count"), live_on_server0()) << status.body;
  EXPECT_EQ(member_int(status.body, "record_count"), 2027) << status.body;
  EXPECT_EQ(member_int(status.body, "tombstone_count"), 1);
  EXPECT_GT(member_int(status.body, "last_sync_at"), 0);
  const int64_t k = member_int(status.body, "shard_count");
  EXPECT_GE(k, 1);
  // One "completed":true per shard must appear, so every one of the shard_count shards finished.
  size_t completed = 0;
  for (size_t p = status.body.find("\"completed\":true"); p != std::string::npos;
       p = status.body.find("\"completed\":true", p + 1))
    ++completed;
  EXPECT_EQ((int64_t)completed, k) << status.body;

  const std::string gone_sn = std::to_string(coins_[2]);
  // Worked examples for some cases. fee_min=1&fee_max=2 keeps fees 100,000,000..200,000,000, that
  // is k = 1000..2000 of the seed; ascending fee with limit 5 gives serials 13610..13614.
  // created_after/created_before are strict, so k / 10 must be 101..104: k = 1010..1049, 40 users.
  // limit=0 is modelled as a one-row page.
  const std::vector<SearchCase> cases = {
      {"last_name=User19", [](const ModelUser& u) { return !u.deleted && starts_nocase(u.last, "User19"); }, 0, false,
       50, 0},
      {"name=seed5&limit=20&offset=3",
       [](const ModelUser& u) { return !u.deleted && (starts_nocase(u.first, "seed5") || starts_nocase(u.last, "seed5")); },
       0, false, 20, 3},
      {"last_name=user1&sort=name&order=desc&limit=15",
       [](const ModelUser& u) { return !u.deleted && starts_nocase(u.last, "user1"); }, 0, true, 15, 0},
      {"class=3&sort=fee&order=desc&limit=7&offset=2", [](const ModelUser& u) { return !u.deleted && u.den == 3; }, 3,
       true, 7, 2},
      {"fee_min=1&fee_max=2&sort=fee&limit=5",
       [](const ModelUser& u) { return !u.deleted && u.fee >= 100000000 && u.fee <= 200000000; }, 3, false, 5, 0},
      {"class_min=5&sort=class&order=desc&limit=9",
       [](const ModelUser& u) { return !u.deleted && u.den >= 5; }, 4, true, 9, 0},
      {"symbol=5&sort=class", [](const ModelUser& u) { return !u.deleted && (u.sym1 == 5 || u.sym2 == 5); }, 4, false,
       50, 0},
      {"symbol=5&symbol_b=4&sort=updated_at",
       [](const ModelUser& u) {
         // Both symbols must be present, in either slot. Among seed users (sym2 = k / 256 ≤ 7)
         // that means k = 1029 (sym1 5, sym2 4) and k = 1284 (sym1 4, sym2 5), serials 13639 and
         // 13894. Markers have sym2 0 and sym1 < 25, so neither qualifies.
         return !u.deleted && (u.sym1 == 5 || u.sym2 == 5) && (u.sym1 == 4 || u.sym2 == 4);
       },
       2, false, 50, 0},
      {"symbol=5&symbol=4&symbol_b=9",
       [](const ModelUser& u) {
         // The expected set is the same two users as the case above: the repeated symbol acts as
         // the second symbol, and symbol_b=9 does not change the result.
         return !u.deleted && (u.sym1 == 5 || u.sym2 == 5) && (u.sym1 == 4 || u.sym2 == 4);
       },
       0, false, 50, 0},
      {"symbol1=7&symbol2=1", [](const ModelUser& u) { return !u.deleted && u.sym1 == 7 && u.sym2 == 1; }, 0, false,
       50, 0},
      {"created_after=" + std::to_string(kT0 + 100) + "&created_before=" + std::to_string(kT0 + 105) +
           "&sort=created_at&order=desc",
       [](const ModelUser& u) { return !u.deleted && u.created > kT0 + 100 && u.created < kT0 + 105; }, 1, true, 50,
       0},
      {"description=user%20123&sort=class",
       [](const ModelUser& u) { return !u.deleted && u.desc.find("user 123") != std::string::npos; }, 4, false, 50, 0},
      {"first_name=50%25_off", [](const ModelUser& u) { return !u.deleted && u.first == "50%_off"; }, 0, false, 50, 0},
      // The replica never saw c[2] alive: its tombstone row has no names, so it is found by serial.
      {"sn=" + gone_sn + "&include_deleted=1", [&](const ModelUser& u) { return u.sn == coins_[2]; }, 0, false, 50,
       0},
      {"sn=" + gone_sn, [&](const ModelUser& u) { return !u.deleted && u.sn == coins_[2]; }, 0, false, 50, 0},
      {"last_name=Soon", [](const ModelUser& u) { return !u.deleted && u.last == "Soon"; }, 0, false, 50, 0},
      {"limit=0", [](const ModelUser& u) { return !u.deleted; }, 0, false, 1, 0},
      {"sn_min=13000&sn_max=13100&sort=updated_at&order=desc&offset=95",
       [](const ModelUser& u) { return !u.deleted && u.sn >= 13000 && u.sn <= 13100; }, 2, true, 50, 95},
  };
  // Each case checks three things against the model: total before paging, the page size, and the
  // exact serial order.
  for (const SearchCase& c : cases) {
    auto r = cl_.service().get(std::string("/api/drd/local/search?") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    int64_t total = 0;
    const std::vector<uint32_t> want = expected_page(model_, c, &total);
    EXPECT_EQ(member_int(r.body, "total"), total) << c.query;
    EXPECT_EQ(member_int(r.body, "count"), (int64_t)want.size()) << c.query;
    EXPECT_EQ(reply_serials(r.body), want) << c.query;
  }

  // One user in full: seed user 700 (denomination 0, serial 13310) and its mail address.
  auto one = cl_.service().get("/api/drd/local/search?sn=13310");
  // Traced from add_seed for k = 700: den 700 mod 7 = 0, serial 12610 + 700 = 13310, fee
  // 70,000,000 units shown as "0.7", symbols 700 mod 256 = 188 and 700 / 256 = 2, times kT0 + 70.
  EXPECT_NE(one.body.find("\"denomination\":0,\"serial_number\":13310,\"inbox_fee\":\"0.7\","
                          "\"inbox_fee_units\":70000000,\"first_symbol\":188,\"second_symbol\":2,"
                          "\"class_rejection\":0,\"created_at\":" +
                          std::to_string(kT0 + 70) + ",\"updated_at\":" + std::to_string(kT0 + 70)),
            std::string::npos)
      << one.body;
  EXPECT_NE(one.body.find("\"first_name\":\"Seed700\",\"last_name\":\"User700\""), std::string::npos);
  EXPECT_NE(one.body.find("\"deleted\":false,\"address\":\"51.254@bit\""), std::string::npos) << one.body;
  // A denomination-6 user is expected with a null address, unlike the denomination-0 user above.
  auto six = cl_.service().get("/api/drd/local/search?class=6&limit=1");
  EXPECT_NE(six.body.find("\"address\":null"), std::string::npos) << six.body;
  auto gone = cl_.service().get("/api/drd/local/search?sn=" + std::to_string(coins_[2]) + "&include_deleted=1");
  EXPECT_NE(gone.body.find("\"deleted\":true"), std::string::npos) << gone.body;

  // Each must give 400: a sort name in the wrong case, a non-numeric class, a negative fee, an
  // unknown order, and a symbol outside 0..255.
  for (const char* bad : {"sort=Name", "class=x", "fee_min=-1", "order=up", "symbol=256"}) {
    auto r = cl_.service().get(std::string("/api/drd/local/search?") + bad);
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
  }
  // The rejection is logged with the parameter and value as sent.
  EXPECT_NE(cl_.service().main_log().find("DRD-LOCAL-API invalid class=x"), std::string::npos);
}

TEST_F(DrdLocalE2E, CyclesAreIncrementalAndConvergeAfterAPurge) {
  ASSERT_EQ(sync().status, "success");
  // A post and a delete reach the replica in the next cycle, which reads little.
  post(coins_[3], "Fresh", "Arrival");
  del(coins_[1]);
  CycleTask task = sync();
  EXPECT_EQ(task.status, "success") << task.message;
  // At least the new post and the delete are applied. At most 60 means the cycle started after the
  // seed and read none of its 2,000 users again.
  const int64_t applied = member_int(task.data, "records_applied");
  EXPECT_GE(applied, 2) << task.data;
  EXPECT_LE(applied, 60) << task.data;  // the markers and posts of the last hour at most, never the seed
  auto r = cl_.service().get("/api/drd/local/search?last_name=Arrival");
  EXPECT_EQ(member_int(r.body, "total"), 1) << r.body;
  // c[1] is now a tombstone, so a search without include_deleted finds nothing.
  r = cl_.service().get("/api/drd/local/search?first_name=50xyoff");
  EXPECT_EQ(member_int(r.body, "total"), 0) << r.body;

  // c[0] is deleted and its tombstone purged before the replica hears of it: the servers ask for
  // a resync, and the full cycle that follows removes the user. The seed is stamped again a day
  // later first, so that every shard has entries past the purge horizon (a cursor resting below
  // the horizon is always asked to resync).
  del(coins_[0]);
  // Reseeding the same serials at kT0 + 2 days restamps every seeded entry, so each shard holds
  // entries newer than the purge horizon below.
  ASSERT_EQ(cl_.sim_post("/clock", "set=" + std::to_string(kT0 + 2 * kDay)).status, 200);
  for (auto [count, start] : {std::pair<uint32_t, uint32_t>{kSeedCount, kSeedStart}, {kMarkerCount, kMarkerStart}})
    ASSERT_EQ(cl_.sim_post("/directory/seed", "count=" + std::to_string(count) + "&start_serial=" +
                                                  std::to_string(start) + "&at=" + std::to_string(kT0 + 2 * kDay))
                  .status,
              200);
  // The horizon kT0 + kDay + 1000 lies past c[0]'s delete, so its tombstone is gone before the
  // replica has read it.
  ASSERT_EQ(cl_.sim_post("/directory/purge", "before=" + std::to_string(kT0 + kDay + 1000)).status, 200);
  // The first cycle still succeeds but is told to resync. The second one must run as full=1 and
  // drop c[0] from the replica.
  task = sync();
  EXPECT_EQ(task.status, "success") << task.message << "\n" << sync_log();
  EXPECT_NE(cl_.service().main_log().find("resync_required"), std::string::npos);
  task = sync();
  EXPECT_EQ(task.status, "success") << task.message;
  EXPECT_NE(cl_.service().main_log().find("full=1"), std::string::npos);
  r = cl_.service().get("/api/drd/local/search?first_name=50%25_off");
  EXPECT_EQ(member_int(r.body, "total"), 0) << r.body;
  auto status = cl_.service().get("/api/drd/local/status");
  // After the full cycle the replica's live count agrees with server 0 again.
  EXPECT_EQ(member_int(status.body, "record_count"), live_on_server0()) << status.body;
}

TEST_F(DrdLocalE2E, MisbehavingServersAreBounded) {
  // Status 89 from server 1: marked, never asked again in the cycle, its shard done elsewhere.
  ASSERT_GT(cl_.fault("kind=status&status=89&servers=1&group=16&command=147"), 0);
  CycleTask task = sync();
  EXPECT_EQ(task.status, "success") << task.message;
  // Exactly one request reached server 1 for this command: after the status 89 reply it was never
  // asked again in the cycle.
  EXPECT_EQ(sim_changes_requests(1), 1);
  EXPECT_EQ(member_int(task.data, "shards_failed"), 0) << task.data;
  EXPECT_NE(cl_.service().main_log().find("is non-DRD (status=89)"), std::string::npos);

  // Server 11 down: its shard is reassigned and completes.
  ASSERT_EQ(cl_.sim_post("/reset", "what=faults").status, 200);
  // Server 11 answers nothing. The cycle must still finish every shard by moving its work to
  // another server.
  ASSERT_GT(cl_.fault("kind=down&servers=11"), 0);
  task = sync();
  EXPECT_EQ(task.status, "success") << task.message;
  EXPECT_EQ(member_int(task.data, "shards_failed"), 0) << task.data;
  EXPECT_NE(cl_.service().main_log().find("reassigning shard"), std::string::npos);

  // Every server promises more but sends nothing: each shard fails after three tries on two
  // servers and the cycle ends.
  ASSERT_EQ(cl_.sim_post("/reset", "what=faults").status, 200);
  ASSERT_EQ(cl_.sim_post("/reset", "what=counters").status, 200);
  // No servers filter, so every server gives this reply to command 147. Counters are reset first
  // so the total below counts only this cycle.
  ASSERT_GT(cl_.fault("kind=reply&status=250&body=010000&group=16&command=147"), 0);
  // One shard keeps this quick: the configured K is read at start-up.
  cl_.service().stop();
  std::string conf = testsupport::read_file(cl_.data_root() + "/rest_core.conf");
  ASSERT_TRUE(testsupport::write_file(cl_.data_root() + "/rest_core.conf", conf + "\ndrd_sync_shards=1\n"));
  ASSERT_TRUE(cl_.restart_service());
  task = sync();
  EXPECT_EQ(task.status, "failed") << task.message;
  EXPECT_EQ(task.message, "All 1 shards failed (records applied: 0)");
  int total = 0;
  // Sums over servers 0..24. Six requests is three tries on each of two servers for the single
  // shard.
  for (int s = 0; s < 25; ++s) total += sim_changes_requests(s);
  EXPECT_EQ(total, 6);

  // A shutdown during the back-off ends the cycle at once as interrupted.
  auto retries = [&] {
    const std::string log = cl_.service().main_log();
    size_t n = 0;
    for (size_t p = log.find("page retry 3/3"); p != std::string::npos; p = log.find("page retry 3/3", p + 1)) ++n;
    return n;
  };
  const size_t before = retries();
  auto kick = cl_.service().post("/api/drd/local/sync", "");
  const std::string id = json_member(kick.body, "task_id");
  // Polls every 100 ms for up to 10 s until a new final retry shows the cycle is in its back-off.
  for (int i = 0; i < 100 && retries() == before; ++i) usleep(100000);
  ASSERT_GT(retries(), before);
  EXPECT_EQ(cl_.service().stop(), 0);
  // The task file is read from disk because the service has already stopped; it must record the
  // shutdown as the cycle's end.
  const std::string task_file = testsupport::read_file(cl_.data_root() + "/Tasks/" + id + ".json");
  EXPECT_NE(task_file.find("DRD sync interrupted by shutdown"), std::string::npos) << task_file;
  // The stop-wait warning must be absent: the worker left its back-off within the wait.
  EXPECT_EQ(cl_.service().main_log().find("did not stop within 10 s"), std::string::npos);
}

// Opens the database read-only and returns the first column of the first row as text, or an empty
// string if opening, preparing or stepping fails. Finalizing or closing a null handle is a no-op
// in SQLite.
std::string sql_value(const std::string& db, const char* sql) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out = t ? (const char*)t : "";
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return out;
}

// The injected crash happens inside a page before its commit, and the process must exit with
// status 86.
TEST_F(DrdLocalE2E, CrashInsideAPageLeavesNothingOfIt) {
  ASSERT_TRUE(cl_.restart_service({{"RESTCORE_TEST_CRASH_AT", "drd_sync:page_before_commit"}}));
  cl_.service().post("/api/drd/local/sync", "");
  EXPECT_EQ(cl_.service().wait_exit(60000), 86);
  const std::string db = cl_.data_root() + "/drd_local.db";
  ASSERT_TRUE(cl_.restart_service());
  auto status = cl_.service().get("/api/drd/local/status");
  // Nothing of the interrupted page remains: both live and tombstone counts are zero after the
  // restart.
  EXPECT_EQ(member_int(status.body, "record_count"), 0) << status.body;
  EXPECT_EQ(member_int(status.body, "tombstone_count"), 0) << status.body;
  const CycleTask task = sync();
  // The next cycle applies all 2,028 records again, so no cursor moved past the lost page.
  EXPECT_EQ(member_int(task.data, "records_applied"), 2028) << task.data;
  status = cl_.service().get("/api/drd/local/status");
  EXPECT_EQ(member_int(status.body, "record_count"), 2027) << status.body;
  EXPECT_EQ(cl_.service().stop(), 0);
  // The integrity check runs only after stop, so the read-only handle does not race the service.
  EXPECT_EQ(sql_value(db, "PRAGMA integrity_check"), "ok");
}

TEST_F(DrdLocalE2E, WorkerHeldPastItsStopWaitEndsCleanly) {
  ASSERT_EQ(sync().status, "success");
  // The worker is held 10 s past a stop request. Stop gets a 40 s budget, so the service must
  // still exit 0 after logging that the wait ran out.
  ASSERT_TRUE(cl_.restart_service({{"RESTCORE_TEST_DRD_SYNC_STOP_HOLD_MS", "10000"}}));
  EXPECT_EQ(cl_.service().stop(40000), 0);
  const std::string log = cl_.service().main_log();
  EXPECT_NE(log.find("DRD-SYNC worker did not stop within 10 s"), std::string::npos);
  // No crash text in the output and no crash.log in either data directory: the late worker ended
  // without faulting.
  EXPECT_EQ(cl_.service().output().find("crash"), std::string::npos) << cl_.service().output();
  EXPECT_FALSE(testsupport::file_exists(cl_.service().data_dir() + "/crash.log"));
  EXPECT_FALSE(testsupport::file_exists(cl_.data_root() + "/crash.log"));
  EXPECT_EQ(sql_value(cl_.data_root() + "/drd_local.db", "PRAGMA integrity_check"), "ok");
  // 2,027 live rows are the 2,025 seeded plus the two posted users still alive after the first
  // cycle.
  EXPECT_EQ(sql_value(cl_.data_root() + "/drd_local.db", "SELECT COUNT(*) FROM drd_users WHERE deleted=0"), "2027");
}

// The database and its -wal and -shm files are removed, and a directory takes the database's path,
// so the store cannot open at start-up.
TEST_F(DrdLocalE2E, StoreThatCannotOpenLeavesLocalEndpointsAt503) {
  cl_.service().stop();
  const std::string db = cl_.data_root() + "/drd_local.db";
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db + suffix).c_str());
  ASSERT_EQ(::mkdir(db.c_str(), 0700), 0);
  ASSERT_TRUE(cl_.restart_service());
  for (const char* path : {"/api/drd/local/search?name=a", "/api/drd/local/status"}) {
    auto r = cl_.service().get(path);
    // Both local endpoints must answer 503 with the not-initialized message while the rest of the
    // service keeps running.
    EXPECT_EQ(r.status, 503) << path << "\n" << cl_.service().output();
    EXPECT_NE(r.body.find("Local DRD replica not initialized"), std::string::npos) << r.body;
  }
  EXPECT_NE(cl_.service().main_log().find("DRD local store init failed"), std::string::npos);
}

// The bytes of every authenticity number of the wallet's coins, raw and as hex.
std::vector<std::string> wallet_secrets(const std::string& bank) {
  std::vector<std::string> out;
  for (const std::string& name : coin_test::files_in(bank)) {
    Coin c;
    if (coin_file_read(bank + "/" + name, &c) != RC_OK) continue;
    for (size_t s = 0; s < kServerCount; ++s) {
      std::string raw((const char*)c.an[s], kAnSize), hex, HEX;
      for (unsigned char b : raw) {
        static const char* d = "0123456789abcdef";
        static const char* D = "0123456789ABCDEF";
        hex += d[b >> 4];
        hex += d[b & 15];
        HEX += D[b >> 4];
        HEX += D[b & 15];
      }
      out.push_back(raw);
      out.push_back(hex);
      out.push_back(HEX);
    }
  }
  return out;
}

// After a full cycle and stop, the replica database, its WAL, the main log and every task file are
// searched for every encoding of every authenticity number.
TEST_F(DrdLocalE2E, NoAuthenticityNumberReachesTheReplicaLogOrTasks) {
  ASSERT_EQ(sync().status, "success");
  cl_.service().stop();
  const std::vector<std::string> secrets = wallet_secrets(wallet_ + "/Bank");
  // A non-empty list proves the coins were read, so the checks below cannot pass vacuously.
  ASSERT_FALSE(secrets.empty());
  std::vector<std::string> files = {cl_.data_root() + "/drd_local.db", cl_.data_root() + "/drd_local.db-wal",
                                    cl_.data_root() + "/main.log"};
  for (const std::string& t : coin_test::files_in(cl_.data_root() + "/Tasks"))
    files.push_back(cl_.data_root() + "/Tasks/" + t);
  for (const std::string& f : files) {
    const std::string text = testsupport::read_file(f);
    for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << f;
  }
}

}  // namespace
