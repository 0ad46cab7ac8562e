// The beacon between two mailboxes on one simulated cluster: B's beacon/peek stores what A told
// it; B's running beacon hears a Tell through its held Ping within moments; the same notification
// through 11 and 14 is stored once; an unusable notification between two good ones is stored
// failed while both good ones arrive; the routes refuse bad input; a stop with a held Ping is
// quick and leaves the timestamp file behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mail_pair_fixture.h"
#include "e2e/mail_test_text.h"

namespace {

using e2e::count_of;
using e2e::field;
using e2e::slurp;

using Clock = std::chrono::steady_clock;

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// One notification record as a beacon server returns it: the 64-byte header, no stripes, and a
// manifest of `files` entries of `entry` bytes declared `len` long.
std::vector<uint8_t> record(uint8_t guid_byte, uint32_t sender, int sender_code, int files = 1, int entry = 16,
                            int len = -1) {
  std::vector<uint8_t> h(64, 0);
  for (int i = 0; i < 16; ++i) h[size_t(i)] = uint8_t(guid_byte + i);
  h[17] = 6;
  h[18] = uint8_t(sender_code);
  for (int i = 0; i < 4; ++i) h[19 + size_t(i)] = uint8_t(sender >> (24 - 8 * i));
  h[23] = 1;
  h[46 + 3] = 100;  // file size 100
  h[50] = 2;
  h[51] = 1;
  h[52] = uint8_t(files);
  h[53] = uint8_t(entry);
  const int l = len >= 0 ? len : files * entry;
  h[54] = uint8_t(l >> 8);
  h[55] = uint8_t(l);
  h.insert(h.end(), size_t(l), 0x11);
  return h;
}

// Rows of B's mail database: "guid|downloaded|download_failed|failure_reason" per notification.
std::string tells_of(const std::string& data_root) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2((data_root + "/pelko.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "unopenable";
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT lower(hex(file_guid)), downloaded, download_failed, ifnull(failure_reason, '') "
                         "FROM pelko_received_tells ORDER BY id",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < 4; ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        out += std::string(i ? "|" : "") + (t ? reinterpret_cast<const char*>(t) : "");
      }
      out += "\n";
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class BeaconE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::MailPairOptions o;
    o.cluster.service.env["RESTCORE_TEST_BEACON_IDLE_MS"] = "300";
    ASSERT_TRUE(pair.start(o)) << pair.cluster().sim_output();
  }

  e2e::Service& b() { return pair.service(1); }
  std::string b_tells() { return tells_of(pair.data_root(1)); }
  // Waits until B's database shows `piece` `n` times; the last rows read.
  std::string wait_tells(const std::string& piece, size_t n, int ms) {
    std::string rows;
    for (Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
      rows = b_tells();
      if (count_of(rows, piece) >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return rows;
  }
  // Plants a record in B's mailbox on `server`.
  void plant(int server, const std::vector<uint8_t>& r) {
    auto rep = pair.cluster().sim_post("/mailboxes/record",
                                       "server=" + std::to_string(server) + "&denomination=" +
                                           std::to_string(pair.identity(1).denomination) + "&serial=" +
                                           std::to_string(pair.identity(1).serial_number) + "&hex=" + hex(r));
    ASSERT_EQ(rep.status, 200) << rep.body;
  }
  // B's pings the simulator is holding.
  size_t held_pings() { return count_of(pair.cluster().sim_get("/pings").body, "\"serial\":" + std::to_string(pair.identity(1).serial_number)); }
  bool wait_held(size_t n, int ms) {
    for (Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
      if (held_pings() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop_beacon() {
    auto r = b().post("/api/pelko/local/beacon/control", "action=stop", "application/x-www-form-urlencoded", 35000);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(field(r.body, "running"), "false") << r.body;
  }
  std::string a_wallet() const { return pair.data_root(0) + "/Wallets/Default"; }
  // A's upload_and_tell to B; the task's final status.
  std::string tell_b(const std::string& guid) {
    auto r = pair.service(0).post("/api/pelko/net/messages/upload_and_tell",
                                  "wallet_path=" + a_wallet() + "&body=Hello%20B&subject=Hi&file_guid=" + guid +
                                      "&to=" + pair.identity(1).address,
                                  "application/x-www-form-urlencoded", 10000);
    if (r.status != 200) return r.body;
    return pair.cluster().wait_task(field(r.body, "task_id"), 120000);
  }

  e2e::MailPair pair;
};

TEST_F(BeaconE2e, PeekStoresWhatATold) {
  ASSERT_NO_FATAL_FAILURE(stop_beacon());
  const std::string guid = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  ASSERT_EQ(tell_b(guid), "success");
  auto r = b().get("/api/pelko/net/beacon/peek?debug=1", 15000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r.body, "new_mail_count"), "1") << r.body;
  EXPECT_EQ(field(r.body, "timed_out"), "false") << r.body;
  EXPECT_EQ(field(r.body, "kovra_status"), "250") << r.body;
  EXPECT_EQ(field(r.body, "total_remaining"), "1") << r.body;
  EXPECT_EQ(field(r.body, "beacon_kovra"), "11") << r.body;
  EXPECT_EQ(field(r.body, "serial_number"), std::to_string(pair.identity(1).serial_number)) << r.body;
  EXPECT_EQ(field(r.body, "an_preview").size(), 11u) << r.body;  // 8 hex digits and "..."
  EXPECT_EQ(b_tells(), guid + "|0|0|\n");
  // Asked again: the same answer, still one row.
  r = b().get("/api/pelko/net/beacon/peek", 15000);
  EXPECT_EQ(field(r.body, "new_mail_count"), "1") << r.body;
  EXPECT_EQ(count_of(b_tells(), guid), 1u);
  // A later `since` has nothing.
  r = b().get("/api/pelko/net/beacon/peek?since=4000000000", 15000);
  EXPECT_EQ(field(r.body, "new_mail_count"), "0") << r.body;

  const std::string status = b().get("/api/pelko/local/status").body;
  EXPECT_NE(status.find("\"open\":true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"running\":false"), std::string::npos) << status;
  EXPECT_NE(status.find("\"kovra_index\":11"), std::string::npos) << status;
}

TEST_F(BeaconE2e, RunningBeaconHearsATellThroughItsHeldPing) {
  ASSERT_TRUE(wait_held(2, 20000)) << pair.cluster().sim_get("/pings").body;
  const std::string ctl = b().get("/api/pelko/local/beacon/control").body;
  EXPECT_EQ(field(ctl, "running"), "true") << ctl;
  EXPECT_EQ(field(ctl, "healthy"), "true") << ctl;

  const std::string guid = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
  ASSERT_EQ(tell_b(guid), "success");
  const Clock::time_point told = Clock::now();
  const std::string rows = wait_tells(guid, 1, 10000);
  EXPECT_EQ(rows.substr(0, guid.size() + 1), guid + "|") << rows;
  EXPECT_LT(Clock::now() - told, std::chrono::seconds(3));
  // The new-mail handler receives it: the message reaches B's inbox.
  std::string got;
  for (int i = 0; i < 200 && got.find("\"success\":true") == std::string::npos; ++i) {
    got = b().get("/api/pelko/db/messages/get?email_id=" + guid).body;
    if (got.find("\"success\":true") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(got.find("\"success\":true"), std::string::npos) << got;
  // The beacon polls again and holds another Ping; the cursor moved past the notification.
  EXPECT_TRUE(wait_held(2, 10000));
  const std::string after = b().get("/api/pelko/local/beacon/control?action=status").body;
  EXPECT_NE(field(after, "last_tell_timestamp"), "0") << after;
  EXPECT_EQ(count_of(b_tells(), guid), 1u);

  // A stop with Pings held is quick and leaves the times behind.
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(b().stop(15000), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  const std::string ts = slurp(pair.data_root(1) + "/pelko_beacon_ts.dat");
  EXPECT_EQ(ts.rfind("global=", 0), 0u) << ts;
  EXPECT_NE(ts.find("\n11="), std::string::npos) << ts;
  EXPECT_EQ(field("{\"g\":" + ts.substr(7, ts.find('\n') - 7) + "}", "g"), field(after, "last_tell_timestamp"));
}

TEST_F(BeaconE2e, SameRecordThroughBothBeaconsIsStoredOnceAndABadOneAlone) {
  const uint32_t a_sn = pair.identity(0).serial_number;
  const int a_code = pair.identity(0).denomination;
  ASSERT_TRUE(wait_held(2, 20000)) << pair.cluster().sim_get("/pings").body;
  const std::vector<uint8_t> same = record(0x20, a_sn, a_code);
  ASSERT_NO_FATAL_FAILURE(plant(11, same));
  ASSERT_NO_FATAL_FAILURE(plant(14, same));
  const std::string guid20 = "202122232425262728292a2b2c2d2e2f";
  std::string rows = wait_tells(guid20, 1, 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count_of(b_tells(), guid20), 1u) << rows;

  // Good, bad (72-byte entries, a length that is not a multiple), good: in one answer.
  ASSERT_NO_FATAL_FAILURE(stop_beacon());
  ASSERT_NO_FATAL_FAILURE(plant(11, record(0x30, a_sn, a_code)));
  ASSERT_NO_FATAL_FAILURE(plant(11, record(0x40, a_sn, a_code, 2, 72, 100)));
  ASSERT_NO_FATAL_FAILURE(plant(11, record(0x50, a_sn, a_code, 3)));
  auto r = b().post("/api/pelko/local/beacon/control", "action=start");
  ASSERT_EQ(r.status, 200) << r.body;
  rows = wait_tells("505152535455565758595a5b5c5d5e5f", 1, 10000);
  EXPECT_NE(rows.find("303132333435363738393a3b3c3d3e3f|0|0|\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("404142434445464748494a4b4c4d4e4f|0|1|Pelko beacon KOVRA11: notification 1 has invalid manifest "
                      "(version=1 files=2 entry=72 len=100)"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("505152535455565758595a5b5c5d5e5f|0|0|\n"), std::string::npos) << rows;
}

TEST_F(BeaconE2e, RoutesRefuseBadInput) {
  struct Case {
    const char* target;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"/api/pelko/net/beacon/ping?timeout_ms=1000&timeout=1", 400, "Specify either timeout_ms or timeout, not both"},
      {"/api/pelko/net/beacon/ping?timeout=600", 400, "timeout exceeds configured maximum (30000 ms)"},
      {"/api/pelko/net/beacon/ping?timeout_ms=30001", 400, "timeout exceeds configured maximum (30000 ms)"},
      {"/api/pelko/net/beacon/ping?timeout_ms=10", 400, "timeout below minimum (50 ms)"},
      {"/api/pelko/net/beacon/ping?timeout_ms=abc", 400, "Invalid timeout_ms: must be a positive integer"},
      {"/api/pelko/net/beacon/ping?timeout=-1", 400, "Invalid timeout: must be a positive integer"},
      {"/api/pelko/net/beacon/ping?timeout=9999999", 400, "timeout too large (max 4294967 seconds)"},
      {"/api/pelko/net/beacon/peek?since=yesterday", 400, "Invalid since: must be a non-negative integer"},
      {"/api/pelko/local/beacon/control?action=bogus", 400, "Invalid action: use start, stop, or status"},
  };
  for (const Case& c : cases) {
    auto r = b().get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(field(r.body, "message"), c.message) << c.target << " " << r.body;
  }
  // A Ping the server holds longer than asked: the wait ends at the time-out.
  ASSERT_NO_FATAL_FAILURE(stop_beacon());
  const Clock::time_point t0 = Clock::now();
  auto r = b().get("/api/pelko/net/beacon/ping?timeout_ms=800", 10000);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(field(r.body, "message"), "Poll timed out or failed") << r.body;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // With a notification waiting the Ping answers at once.
  ASSERT_NO_FATAL_FAILURE(plant(11, record(0x60, pair.identity(0).serial_number, pair.identity(0).denomination)));
  r = b().get("/api/pelko/net/beacon/ping?timeout=10", 15000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r.body, "new_mail_count"), "1") << r.body;
  EXPECT_NE(field(r.body, "elapsed_ms"), "") << r.body;
}

// The primary server no longer takes B's identity number: re-reading the same coin cannot help,
// so the primary's backoff keeps growing while the secondary stays healthy; a stop cancels the
// secondary's held Ping at once.
TEST_F(BeaconE2e, RefusedIdentityKeepsTheBackoffGrowingAndStopIsQuick) {
  ASSERT_TRUE(wait_held(2, 20000)) << pair.cluster().sim_get("/pings").body;
  auto c = pair.cluster().sim_post("/corrupt", "denomination=" + std::to_string(pair.identity(1).denomination) +
                                                   "&serial=" + std::to_string(pair.identity(1).serial_number) +
                                                   "&mode=fracked&servers=11");
  ASSERT_EQ(c.status, 200) << c.body;
  // The Ping held on 11 ends; from then on 11 refuses every request.
  ASSERT_EQ(pair.cluster().sim_post("/pings/release", "server=11").status, 200);
  std::string st;
  for (Clock::time_point end = Clock::now() + std::chrono::seconds(15); Clock::now() < end;) {
    st = b().get("/api/pelko/local/beacon/control").body;
    if (std::stoi("0" + field(st, "consecutive_errors")) >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(std::stoi("0" + field(st, "consecutive_errors")), 2) << st;
  EXPECT_GE(std::stoi("0" + field(st, "backoff_seconds")), 4) << st;
  EXPECT_EQ(field(st, "healthy"), "false") << st;
  EXPECT_NE(st.find("\"beacon_kovra\":14,\"role\":\"secondary\",\"running\":true,\"last_tell_timestamp\":0,"
                    "\"backoff_seconds\":1,\"consecutive_errors\":0"),
            std::string::npos)
      << st;
  EXPECT_NE(b().main_log().find("unchanged in Mail wallet, will retry with backoff"), std::string::npos);

  ASSERT_TRUE(wait_held(1, 10000));
  const Clock::time_point t0 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(stop_beacon());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_NE(b().main_log().find("Pelko beacon KOVRA14 thread stopped"), std::string::npos);
}

}  // namespace
