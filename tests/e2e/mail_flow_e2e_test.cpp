// Mail from A to B with B's beacon running, the way a user gets it: A's upload_and_tell with three
// attachments, B's held Ping wakes, the message is downloaded and stored and B's event stream
// carries one "new-mail"; the attachments come back byte for byte. Also through the beacon: one
// server down at send and another at receive is rebuilt from the parity; a record declaring less
// than the stored stripes stops at its size and stores nothing; a second sender reusing a stored
// identifier changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mail_pair_fixture.h"
#include "e2e/mail_test_text.h"
#include "http/sse_client.h"
#include "mail/striping.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using e2e::count_of;
using e2e::field;
using e2e::slurp;

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

void put_be(std::vector<uint8_t>* b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) (*b)[at + size_t(i)] = uint8_t(v >> (8 * (n - 1 - i)));
}

struct StripeSlot {
  int index, type, server;
};

// A notification record as a beacon server keeps it (64-byte header, 32-byte stripe entries,
// manifest), rebuilt from the simulator's description of a stored one; `sender_sn` and `files`
// may be changed to make a hostile copy.
struct Record {
  std::string guid, locker;
  uint32_t sender_sn = 0;
  int sender_code = 0;
  uint32_t time = 0;
  int tell_type = 0;
  uint64_t total = 0;
  std::vector<StripeSlot> stripes;
  std::vector<ManifestFile> files;

  static bool from_json(const std::string& j, Record* r) {
    r->guid = field(j, "file_guid");
    r->locker = field(j, "locker_code");
    if (r->guid.size() != 32 || r->locker.size() != 32) return false;
    r->sender_sn = uint32_t(std::stoul(field(j, "sender_serial")));
    r->sender_code = std::stoi(field(j, "sender_denomination"));
    r->time = uint32_t(std::stoul(field(j, "time")));
    r->tell_type = std::stoi(field(j, "tell_type"));
    r->total = std::stoull(field(j, "total_size"));
    const size_t s = j.find("\"stripes\":"), m = j.find("\"manifest\":");
    if (s == std::string::npos || m == std::string::npos) return false;
    const std::string stripes = j.substr(s, m - s), manifest = j.substr(m);
    std::regex stripe_re("\\{\"index\":(\\d+),\"type\":(\\d+),\"server\":(\\d+)\\}");
    for (std::sregex_iterator i(stripes.begin(), stripes.end(), stripe_re), e; i != e; ++i)
      r->stripes.push_back({std::stoi((*i)[1]), std::stoi((*i)[2]), std::stoi((*i)[3])});
    std::regex file_re("\\{\"file_type\":(\\d+),\"size\":(\\d+),\"crc32\":(\\d+)\\}");
    for (std::sregex_iterator i(manifest.begin(), manifest.end(), file_re), e; i != e; ++i)
      r->files.push_back({uint8_t(std::stoi((*i)[1])), std::stoull((*i)[2]), uint32_t(std::stoul((*i)[3]))});
    return !r->stripes.empty() && !r->files.empty();
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> h(64, 0);
    const std::vector<uint8_t> g = unhex(guid), l = unhex(locker);
    std::copy(g.begin(), g.end(), h.begin());
    h[17] = 6;
    h[18] = uint8_t(sender_code);
    put_be(&h, 19, sender_sn, 4);
    h[23] = 1;
    put_be(&h, 24, time, 4);
    h[28] = uint8_t(tell_type);
    h[29] = uint8_t(stripes.size());
    std::copy(l.begin(), l.end(), h.begin() + 30);
    put_be(&h, 46, total, 4);
    h[50] = 2;
    const std::vector<uint8_t> m = manifest_bytes(files);
    h[51] = 1;
    h[52] = uint8_t(files.size());
    h[53] = uint8_t(kManifestEntryBytes);
    put_be(&h, 54, m.size(), 2);
    h[56] = 3;
    for (const StripeSlot& s : stripes) {
      std::vector<uint8_t> e(32, 0);
      e[0] = uint8_t(s.index);
      e[1] = uint8_t(s.type);
      e[2] = uint8_t(s.server);
      h.insert(h.end(), e.begin(), e.end());
    }
    h.insert(h.end(), m.begin(), m.end());
    return h;
  }
};

class MailFlowE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::MailPairOptions o;
    o.cluster.service.env["RESTCORE_TEST_BEACON_IDLE_MS"] = "300";
    ASSERT_TRUE(pair.start(o)) << pair.cluster().sim_output();
    // B's stream listens at its port + 100; a simulator server may hold that port, then B runs
    // without a stream and is started again on another port.
    for (int i = 0; i < 5 && !streaming(); ++i) ASSERT_TRUE(pair.cluster().restart_service_at(1));
    ASSERT_TRUE(streaming()) << b().main_log();
    ASSERT_TRUE(events.open_stream(b().port() + 100));
    ASSERT_TRUE(events.read_until(": connected\n\n", 5000)) << events.received;
  }

  e2e::Service& b() { return pair.service(1); }
  bool streaming() {
    return b().main_log().find("SSE: listening on 127.0.0.1:" + std::to_string(b().port() + 100) + "/events") !=
           std::string::npos;
  }
  std::string b_box(int server) {
    return pair.cluster()
        .sim_get("/mailboxes?server=" + std::to_string(server) + "&denomination=" +
                 std::to_string(pair.identity(1).denomination) + "&serial=" +
                 std::to_string(pair.identity(1).serial_number))
        .body;
  }
  // The simulator's description of the record of `guid` in B's mailbox on `server`.
  bool stored_record(int server, const std::string& guid, Record* r) {
    const std::string box = b_box(server);
    const size_t g = box.find("\"file_guid\":\"" + guid + "\"");
    if (g == std::string::npos) return false;
    const size_t at = box.rfind("{\"server\":", g);
    return at != std::string::npos && Record::from_json(box.substr(at), r);
  }
  void plant(int server, const Record& r) {
    auto rep = pair.cluster().sim_post("/mailboxes/record",
                                       "server=" + std::to_string(server) + "&denomination=" +
                                           std::to_string(pair.identity(1).denomination) + "&serial=" +
                                           std::to_string(pair.identity(1).serial_number) + "&hex=" + hex(r.bytes()));
    ASSERT_EQ(rep.status, 200) << rep.body;
  }
  void beacon(const std::string& action) {
    auto r = b().post("/api/pelko/local/beacon/control", "action=" + action, "application/x-www-form-urlencoded",
                      35000);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  size_t held_pings() {
    return count_of(pair.cluster().sim_get("/pings").body,
                    "\"serial\":" + std::to_string(pair.identity(1).serial_number));
  }
  bool wait_held(size_t n, int ms) {
    for (Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
      if (held_pings() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A sends "Hello B" with three attachments as `guid`; its task must succeed.
  void send(const std::string& guid) {
    const std::string d = pair.cluster().dir() + "/att-" + guid.substr(0, 4);
    sent_dir = d;
    make_dirs(d);
    std::ofstream(d + "/note.txt") << "first note\n";
    std::ofstream(d + "/list.csv") << "a,b\n1,2\n";
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7 + i / 1000) % 26);
    std::ofstream(d + "/big.txt") << big;
    const std::string form = "wallet_path=" + pair.data_root(0) + "/Wallets/Default" +
                             "&body=Hello%20B&subject=Hi%20there&file_guid=" + guid + "&to=" + pair.identity(1).address +
                             "&attachments=%5B%22" + d + "%2Fnote.txt%22%2C%22" + d + "%2Flist.csv%22%2C%22" + d +
                             "%2Fbig.txt%22%5D";
    auto r = pair.service(0).post("/api/pelko/net/messages/upload_and_tell", form,
                                  "application/x-www-form-urlencoded", 10000);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string body;
    ASSERT_EQ(pair.cluster().wait_task(field(r.body, "task_id"), 120000, &body), "success") << body;
  }
  // B's message `guid` as messages/get shows it, less the answer's own request id.
  std::string message(const std::string& guid) {
    const std::string m = b().get("/api/pelko/db/messages/get?email_id=" + guid).body;
    return std::regex_replace(m, std::regex("\"request_id\":\"[0-9a-f]*\","), "");
  }
  bool wait_message(const std::string& guid, int ms) {
    for (Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
      if (message(guid).find("\"success\":true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The message as A sent it, each attachment fetched on demand with A's exact bytes.
  void expect_as_sent(const std::string& guid) {
    const std::string m = message(guid);
    EXPECT_NE(m.find("\"subject\":\"Hi there\""), std::string::npos) << m;
    EXPECT_NE(m.find("\"body\":\"Hello B\""), std::string::npos) << m;
    EXPECT_NE(m.find(pair.identity(0).address), std::string::npos) << m;
    EXPECT_NE(m.find(pair.identity(1).address), std::string::npos) << m;
    const std::string atts = b().get("/api/pelko/db/attachments/list?email_id=" + guid).body;
    std::regex object_re("\\{[^{}]*\\}");
    int fetched = 0;
    for (std::sregex_iterator i(atts.begin(), atts.end(), object_re), e; i != e; ++i) {
      const std::string a = i->str();
      const std::string name = field(a, "name"), id = field(a, "attachment_id");
      if (name.empty() || id.empty()) continue;
      auto got = b().get("/api/pelko/db/attachments/get?email_id=" + guid + "&attachment_id=" + id, 30000);
      ASSERT_EQ(got.status, 200) << name << " " << got.body;
      EXPECT_TRUE(got.body == slurp(sent_dir + "/" + name)) << name << " differs from what A sent";
      ++fetched;
    }
    EXPECT_EQ(fetched, 3) << atts;
  }
  std::string new_mail_frame(const std::string& guid) {
    return "event: new-mail\ndata: {\"guid\":\"" + guid + "\",\"sender_sn\":" +
           std::to_string(pair.identity(0).serial_number) + "}\n\n";
  }
  size_t handled() {
    const std::string log = b().main_log();
    return count_of(log, "Pelko beacon: processing notification") + count_of(log, "Pelko beacon: duplicate ");
  }
  void mark_processed() { processed = handled(); }
  // Waits until B's beacon has dealt with `n` more notifications (handled or ignored as known).
  bool wait_processed(size_t n, int ms) {
    for (Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
      const size_t now = handled();
      if (now >= processed + n) {
        processed = now;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  int inbox_rows(const std::string& guid) {
    return int(count_of(b().get("/api/pelko/db/messages/list?folder=0").body, guid));
  }

  e2e::MailPair pair;
  sse_test::Client events;
  size_t processed = 0;  // notifications B's beacon handled, as last counted
  std::string sent_dir;
};

TEST_F(MailFlowE2e, RunningBeaconStoresTheMessageAndAnnouncesItOnce) {
  ASSERT_TRUE(wait_held(2, 20000)) << pair.cluster().sim_get("/pings").body;
  const std::string guid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  ASSERT_NO_FATAL_FAILURE(send(guid));
  ASSERT_TRUE(events.read_until(new_mail_frame(guid), 20000)) << events.received << b().main_log();
  ASSERT_TRUE(wait_message(guid, 5000));
  // The same record arriving later through the secondary beacon is not announced again.
  Record on11;
  ASSERT_TRUE(stored_record(11, guid, &on11)) << b_box(11);
  ASSERT_TRUE(wait_held(2, 10000));
  mark_processed();
  ASSERT_NO_FATAL_FAILURE(plant(14, on11));
  ASSERT_TRUE(wait_processed(1, 10000)) << b().main_log();
  events.read_until("event: new-mail\ndata: {\"guid\":\"never", 1500);
  EXPECT_EQ(count_of(events.received, "event: new-mail"), 1u) << events.received;
  EXPECT_EQ(inbox_rows(guid), 1);
  expect_as_sent(guid);
}

TEST_F(MailFlowE2e, ServerDownAtSendAndAnotherAtReceiveIsRebuilt) {
  ASSERT_NO_FATAL_FAILURE(beacon("stop"));
  const std::string guid = "b1b2b3b4b5b6b7b8b9babbbcbdbebfb0";
  // Server 0 keeps mail but is down while A uploads: the stripes go elsewhere.
  const int at_send = pair.cluster().fault("kind=down&servers=0");
  ASSERT_GT(at_send, 0);
  ASSERT_NO_FATAL_FAILURE(send(guid));
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(at_send));
  // Its stripes were left to finish in the background; they resume when A starts again.
  ASSERT_TRUE(pair.cluster().restart_service_at(0));
  std::string on0, on1;
  for (Clock::time_point end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    on0 = pair.cluster().sim_get("/objects?server=0").body;
    on1 = pair.cluster().sim_get("/objects?server=1").body;
    if (count_of(on0, "\"object_id\"") == count_of(on1, "\"object_id\"")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(count_of(on0, "\"object_id\""), count_of(on1, "\"object_id\"")) << on0 << "\n" << on1;
  Record r;
  ASSERT_TRUE(stored_record(11, guid, &r)) << b_box(11);
  int other = -1;
  for (const StripeSlot& s : r.stripes) {
    if (s.server != 11 && s.server != 14 && s.type == 0) other = s.server;
  }
  ASSERT_GE(other, 0);
  ASSERT_GT(pair.cluster().fault("kind=down&servers=" + std::to_string(other)), 0);
  ASSERT_NO_FATAL_FAILURE(beacon("start"));
  ASSERT_TRUE(events.read_until(new_mail_frame(guid), 30000)) << events.received << b().main_log();
  EXPECT_NE(b().main_log().find("Pelko: recovered missing stripe"), std::string::npos);
  expect_as_sent(guid);
}

TEST_F(MailFlowE2e, HostileRecordsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(beacon("stop"));
  const std::string guid = "c1c2c3c4c5c6c7c8c9cacbcccdcecfc0";
  ASSERT_NO_FATAL_FAILURE(send(guid));
  Record real;
  ASSERT_TRUE(stored_record(11, guid, &real)) << b_box(11);
  // Only a copy that declares every file shorter than its stripes is left in the mailboxes.
  ASSERT_EQ(pair.cluster().sim_post("/reset", "what=mail").status, 200);
  Record shorter = real;
  for (ManifestFile& f : shorter.files) f.size /= 2;
  shorter.total /= 2;
  ASSERT_NO_FATAL_FAILURE(plant(11, shorter));
  ASSERT_NO_FATAL_FAILURE(beacon("start"));
  std::string log;
  for (Clock::time_point end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
    log = b().main_log();
    if (log.find("Beacon: email download failed guid=" + guid) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(log.find("Beacon: email download failed guid=" + guid), std::string::npos) << log;
  EXPECT_NE(log.find("CRC mismatch"), std::string::npos);
  EXPECT_EQ(inbox_rows(guid), 0);
  EXPECT_EQ(count_of(events.received, "event: new-mail"), 0u) << events.received;
  std::vector<std::string> left;
  list_dir(pair.data_root(1) + "/Pelko_Attachments/" + guid, LIST_ALL, &left);
  EXPECT_TRUE(left.empty()) << left.size();

  // The real record arrives through both beacons at once: stored and announced once.
  ASSERT_NO_FATAL_FAILURE(beacon("stop"));
  ASSERT_NO_FATAL_FAILURE(plant(11, real));
  ASSERT_NO_FATAL_FAILURE(plant(14, real));
  ASSERT_NO_FATAL_FAILURE(beacon("start"));
  ASSERT_TRUE(events.read_until(new_mail_frame(guid), 30000)) << events.received;
  ASSERT_TRUE(wait_message(guid, 5000));
  const std::string before = message(guid);

  // Another sender claims the same identifier with other contents: nothing changes.
  Record forged = real;
  forged.sender_sn = real.sender_sn + 7;
  forged.time = real.time + 5;
  for (ManifestFile& f : forged.files) f.crc32 ^= 0x5a5a5a5au;
  mark_processed();
  ASSERT_NO_FATAL_FAILURE(plant(11, forged));
  ASSERT_NO_FATAL_FAILURE(plant(14, forged));
  EXPECT_TRUE(wait_processed(2, 10000)) << b().main_log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(message(guid), before);
  EXPECT_EQ(inbox_rows(guid), 1);
  EXPECT_EQ(count_of(events.received, "event: new-mail"), 1u) << events.received;
  expect_as_sent(guid);
}

// The attachment's ".tmp" file written whole when the process dies before moving it into place:
// after the restart it is gone, the row still says pending, and a new fetch brings the bytes.
TEST_F(MailFlowE2e, KillBeforeAnAttachmentIsMovedIntoPlaceLeavesNoFileAndItStillDownloads) {
  const std::string guid = "d1d2d3d4d5d6d7d8d9dadbdcdddedfd0";
  ASSERT_NO_FATAL_FAILURE(send(guid));
  ASSERT_TRUE(events.read_until(new_mail_frame(guid), 20000)) << events.received << b().main_log();
  ASSERT_TRUE(wait_message(guid, 5000));
  const std::string atts = b().get("/api/pelko/db/attachments/list?email_id=" + guid).body;
  const size_t at = atts.rfind("{", atts.find("\"name\":\"big.txt\""));
  ASSERT_NE(at, std::string::npos) << atts;
  const std::string id = field(atts.substr(at), "attachment_id");
  const std::string folder = pair.data_root(1) + "/Pelko_Attachments/" + guid;

  ASSERT_TRUE(pair.cluster().restart_service_at(1, {{"RESTCORE_TEST_CRASH_AT", "attachment:written"}}));
  b().get("/api/pelko/db/attachments/get?email_id=" + guid + "&attachment_id=" + id, 30000);
  ASSERT_EQ(b().wait_exit(10000), 86);
  std::vector<std::string> left;
  list_dir(folder, LIST_FILES, &left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].substr(left[0].size() - 4), ".tmp");

  ASSERT_TRUE(pair.cluster().restart_service_at(1));
  // The service answers its first request once start-up (and its sweep) has run.
  const std::string listed = b().get("/api/pelko/db/attachments/list?email_id=" + guid).body;
  left.clear();
  list_dir(folder, LIST_FILES, &left);
  EXPECT_TRUE(left.empty()) << left[0];
  EXPECT_EQ(count_of(listed, "\"storage_mode\":1"), 0u);
  auto got = b().get("/api/pelko/db/attachments/get?email_id=" + guid + "&attachment_id=" + id, 30000);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.body == slurp(sent_dir + "/big.txt"));
  left.clear();
  list_dir(folder, LIST_FILES, &left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].find(".tmp"), std::string::npos) << left[0];
}

// A receive waiting on slow servers does not hold up the shutdown.
TEST_F(MailFlowE2e, ShutdownDuringAReceiveIsPrompt) {
  ASSERT_NO_FATAL_FAILURE(beacon("stop"));
  const std::string guid = "e1e2e3e4e5e6e7e8e9eaebecedeeefe0";
  ASSERT_NO_FATAL_FAILURE(send(guid));
  // Every stripe server but the two beacons answers only after 20 s.
  const int slow = pair.cluster().fault("kind=delay&servers=0,1,13,18,20,22,24&delay_ms=20000");
  ASSERT_GT(slow, 0);
  mark_processed();
  ASSERT_NO_FATAL_FAILURE(beacon("start"));
  ASSERT_TRUE(wait_processed(1, 10000)) << b().main_log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(b().stop(15000), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // Nothing of it is lost: once the servers are quick again the next start receives it, once.
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(slow));
  ASSERT_TRUE(pair.cluster().restart_service_at(1));
  EXPECT_TRUE(wait_message(guid, 20000)) << b().main_log();
  EXPECT_EQ(inbox_rows(guid), 1);
}

// An attachment too large to fetch on the request's own thread: 202 with a task, and when the
// task ends the file is stored with A's bytes.
TEST_F(MailFlowE2e, LargeAttachmentIsFetchedByATask) {
  const std::string guid = "f1f2f3f4f5f6f7f8f9fafbfcfdfefff0";
  const std::string d = pair.cluster().dir() + "/att-large";
  make_dirs(d);
  std::string big(17u << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < big.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    big[i] = char(x);
  }
  std::ofstream(d + "/large.bin", std::ios::binary) << big;
  auto r = pair.service(0).post("/api/pelko/net/messages/upload_and_tell",
                                "wallet_path=" + pair.data_root(0) + "/Wallets/Default" +
                                    "&body=Large&subject=Large&file_guid=" + guid + "&to=" + pair.identity(1).address +
                                    "&attachments=%5B%22" + d + "%2Flarge.bin%22%5D",
                                "application/x-www-form-urlencoded", 10000);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string body;
  ASSERT_EQ(pair.cluster().wait_task(field(r.body, "task_id"), 300000, &body), "success") << body;
  ASSERT_TRUE(wait_message(guid, 30000)) << b().main_log();
  const std::string atts = b().get("/api/pelko/db/attachments/list?email_id=" + guid).body;
  const std::string id = field(atts, "attachment_id");
  ASSERT_FALSE(id.empty()) << atts;
  const std::string target = "/api/pelko/db/attachments/get?email_id=" + guid + "&attachment_id=" + id;
  auto got = b().get(target, 30000);
  ASSERT_EQ(got.status, 202) << got.body;
  EXPECT_EQ(field(got.body, "status"), "accepted") << got.body;
  const std::string task = field(got.body, "task_id");
  ASSERT_FALSE(task.empty()) << got.body;
  std::string state;
  for (int i = 0; i < 1200; ++i) {
    body = b().get("/api/system/tasks?id=" + task).body;
    const size_t at = body.find("\"payload\"");
    state = at == std::string::npos ? "" : field(body.substr(at), "status");
    if (!state.empty() && state != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(state, "success") << body;
  got = b().get(target, 60000);
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 300);
  EXPECT_EQ(got.body.size(), big.size());
  EXPECT_TRUE(got.body == big);
}

// A long outage of the mail servers, made seconds long by the seams: first the stripe servers
// are down while B's beacon still hears its notifications, then every mail server. Nothing is lost
// and each message arrives once when the servers are back; mail sent after it arrives too.
TEST_F(MailFlowE2e, OutageOfTheMailServersLosesNothing) {
  ASSERT_TRUE(pair.cluster().restart_service_at(1, {{"RESTCORE_TEST_DOWNLOAD_RETRY_INTERVAL_MS", "1000"}}));
  ASSERT_NO_FATAL_FAILURE(beacon("stop"));
  const std::string guids[] = {"1a1b1c1d1e1f10111213141516171819", "2a2b2c2d2e2f20212223242526272829"};
  for (const std::string& g : guids) ASSERT_NO_FATAL_FAILURE(send(g));
  const int stripes_down = pair.cluster().fault("kind=down&servers=0,1,13,14,18,20,22,24");
  ASSERT_GT(stripes_down, 0);
  mark_processed();
  ASSERT_NO_FATAL_FAILURE(beacon("start"));
  ASSERT_TRUE(wait_processed(2, 15000)) << b().main_log();
  const int beacon_down = pair.cluster().fault("kind=down&servers=11");
  ASSERT_GT(beacon_down, 0);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  for (const std::string& g : guids) EXPECT_EQ(inbox_rows(g), 0);
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(beacon_down));
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(stripes_down));

  for (const std::string& g : guids) EXPECT_TRUE(wait_message(g, 30000)) << g << "\n" << b().main_log();
  const std::string after = "3a3b3c3d3e3f30313233343536373839";
  ASSERT_NO_FATAL_FAILURE(send(after));
  EXPECT_TRUE(wait_message(after, 30000)) << b().main_log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const std::string& g : {guids[0], guids[1], after}) EXPECT_EQ(inbox_rows(g), 1) << g;
  const std::string pending = b().get("/api/pelko/db/notifications/list").body;
  for (const std::string& g : {guids[0], guids[1], after}) EXPECT_EQ(pending.find(g), std::string::npos) << pending;
}

}  // namespace
