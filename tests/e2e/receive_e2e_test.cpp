// Receiving between two mailboxes on one simulated cluster: A's upload_and_tell to B with three
// attachments, B's notification stored, then messages/download: the message arrives with subject,
// body, sender and its attachments registered as pending; one stripe server down is rebuilt from
// the parity; two down fail with nothing stored and the notification still pending, and once they
// are back it arrives once; an object store that answers "no such object" falls back to the
// striped DOWNLOAD; a kill at each receive crash point leaves one complete row after restart.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "e2e/mail_pair_fixture.h"
#include "e2e/mail_test_text.h"
#include "mail/pelko_attachments.h"
#include "mail/pelko_tells.h"
#include "mail/striping.h"
#include "runtime/fs.h"

namespace {

using e2e::count_of;
using e2e::field;
using e2e::slurp;

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The notification as B's beacon would store it, from the simulator's record of B's mailbox.
bool tell_from_record(const std::string& record, PelkoTell* t) {
  const std::string guid = unhex(field(record, "file_guid"));
  if (guid.size() != 16) return false;
  std::copy(guid.begin(), guid.end(), t->file_guid.begin());
  t->locker_code = unhex(field(record, "locker_code"));
  t->sender_sn = uint32_t(std::stoul(field(record, "sender_serial")));
  t->sender_denomination = uint8_t(std::stoi(field(record, "sender_denomination")));
  t->timestamp = std::stoll(field(record, "time"));
  t->tell_type = std::stoi(field(record, "tell_type"));
  t->total_file_size = std::stoull(field(record, "total_size"));
  t->purpose = std::stoi(field(record, "purpose"));
  const std::string stripes = record.substr(record.find("\"stripes\":"), record.find("\"manifest\":") - record.find("\"stripes\":"));
  std::regex stripe_re("\\{\"index\":(\\d+),\"type\":(\\d+),\"server\":(\\d+)\\}");
  for (std::sregex_iterator i(stripes.begin(), stripes.end(), stripe_re), e; i != e; ++i)
    t->stripes.push_back({std::stoi((*i)[1]), std::stoi((*i)[2]), std::stoi((*i)[3])});
  const std::string manifest = record.substr(record.find("\"manifest\":"));
  std::regex file_re("\\{\"file_type\":(\\d+),\"size\":(\\d+),\"crc32\":(\\d+)\\}");
  std::vector<ManifestFile> files;
  for (std::sregex_iterator i(manifest.begin(), manifest.end(), file_re), e; i != e; ++i)
    files.push_back({uint8_t(std::stoi((*i)[1])), std::stoull((*i)[2]), uint32_t(std::stoul((*i)[3]))});
  std::vector<uint8_t> blob = manifest_bytes(files);
  t->manifest_version = 1;
  t->manifest_file_count = int(files.size());
  t->manifest_entry_size = int(kManifestEntryBytes);
  t->manifest_len = int(blob.size());
  t->manifest_flags = 3;
  t->manifest_blob.assign(blob.begin(), blob.end());
  return !t->stripes.empty() && !files.empty();
}

class ReceiveE2e : public ::testing::Test {
 protected:
  // B's beacon stays off: each test hands B the notification itself and downloads it by hand.
  void SetUp() override {
    e2e::MailPairOptions opts;
    opts.before_services = [this] {
      std::ofstream(pair.data_root(1) + "/rest_core.conf") << "beacon_enabled=false\n";
      return true;
    };
    ASSERT_TRUE(pair.start(opts)) << pair.cluster().sim_output();
  }

  // A sends "Hello B" with three attachments as `guid`; its task must succeed.
  void send(const std::string& guid, const std::string& extra = "", size_t to = 1) {
    const std::string d = pair.cluster().dir() + "/att-" + guid.substr(0, 4);
    sent_dir = d;
    make_dirs(d);
    std::ofstream(d + "/note.txt") << "first note\n";
    std::ofstream(d + "/list.csv") << "a,b\n1,2\n";
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7 + i / 1000) % 26);
    std::ofstream(d + "/big.txt") << big;
    const std::string form = "wallet_path=" + pair.data_root(0) + "/Wallets/Default" +
                             "&body=Hello%20B&subject=Hi%20there&file_guid=" + guid + "&to=" + pair.identity(to).address +
                             "&attachments=%5B%22" + d + "%2Fnote.txt%22%2C%22" + d + "%2Flist.csv%22%2C%22" + d +
                             "%2Fbig.txt%22%5D" + extra;
    auto r = pair.service(0).post("/api/pelko/net/messages/upload_and_tell", form,
                                  "application/x-www-form-urlencoded", 10000);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string body;
    ASSERT_EQ(pair.cluster().wait_task(field(r.body, "task_id"), 120000, &body), "success") << body;
  }

  // Puts the notification B's beacon received for `guid` into B's mailbox (B restarted around it).
  void deliver(const std::string& guid, const std::map<std::string, std::string>& env = {}, size_t who = 1) {
    const std::string box = pair.cluster()
                                .sim_get("/mailboxes?server=11&denomination=" +
                                         std::to_string(pair.identity(who).denomination) +
                                         "&serial=" + std::to_string(pair.identity(who).serial_number))
                                .body;
    const size_t at = box.rfind("{\"server\":11", box.find("\"file_guid\":\"" + guid + "\""));
    ASSERT_NE(at, std::string::npos) << box;
    ASSERT_NE(box.find(guid), std::string::npos) << box;
    PelkoTell t;
    ASSERT_TRUE(tell_from_record(box.substr(at), &t)) << box;
    stripe_servers = {};
    for (const PelkoStripe& s : t.stripes) stripe_servers.push_back(s.server);
    pair.service(who).stop();
    ASSERT_TRUE(e2e::plant_mailbox(pair.data_root(who), [&] { return tell_insert(t) == RC_OK; }));
    ASSERT_TRUE(pair.cluster().restart_service_at(who, env));
  }

  testsupport::HttpReply download(const std::string& guid, const std::string& extra = "") {
    return pair.service(1).post("/api/pelko/net/messages/download", "file_guid=" + guid + extra,
                                "application/x-www-form-urlencoded", 60000);
  }
  std::string message(const std::string& guid) {
    return pair.service(1).get("/api/pelko/db/messages/get?email_id=" + guid).body;
  }
  void expect_message(const std::string& guid) {
    const std::string m = message(guid);
    EXPECT_NE(m.find("\"subject\":\"Hi there\""), std::string::npos) << m;
    EXPECT_NE(m.find("\"body\":\"Hello B\""), std::string::npos) << m;
    EXPECT_NE(m.find(pair.identity(0).address), std::string::npos) << m;
    const std::string atts = pair.service(1).get("/api/pelko/db/attachments/list?email_id=" + guid).body;
    for (const char* name : {"note.txt", "list.csv", "big.txt"})
      EXPECT_EQ(count_of(atts, std::string("\"name\":\"") + name + "\""), 1u) << atts;
  }
  // Polls B's task until it is no longer running; its final status.
  std::string wait_b_task(const std::string& id, std::string* body) {
    for (int i = 0; i < 600; ++i) {
      *body = pair.service(1).get("/api/system/tasks?id=" + id).body;
      const size_t at = body->find("\"payload\"");
      const std::string status = at == std::string::npos ? "" : field(body->substr(at), "status");
      if (!status.empty() && status != "running") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "running";
  }
  int inbox_rows(const std::string& guid) {
    return int(count_of(pair.service(1).get("/api/pelko/db/messages/list?folder=0").body, guid));
  }

  e2e::MailPair pair;
  std::vector<int> stripe_servers;
  std::string sent_dir;  // the attachments of the last send
};

TEST_F(ReceiveE2e, MessageArrivesWithSubjectBodySenderAndPendingAttachments) {
  const std::string guid = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  ASSERT_NO_FATAL_FAILURE(send(guid));
  ASSERT_NO_FATAL_FAILURE(deliver(guid));
  auto r = download(guid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Email downloaded and stored"), std::string::npos) << r.body;
  EXPECT_EQ(field(r.body, "subject"), "Hi there");
  EXPECT_EQ(field(r.body, "sender_sn"), std::to_string(pair.identity(0).serial_number));
  EXPECT_EQ(field(r.body, "sender_address"), pair.identity(0).address);
  EXPECT_EQ(field(r.body, "stripes_recovered"), "0");
  EXPECT_NE(field(r.body, "stripes_downloaded"), "0");
  expect_message(guid);
  // Each attachment, fetched on demand, has exactly the bytes A sent; then it is a stored file.
  const std::string atts = pair.service(1).get("/api/pelko/db/attachments/list?email_id=" + guid).body;
  std::regex object_re("\\{[^{}]*\\}");
  int fetched = 0;
  for (std::sregex_iterator i(atts.begin(), atts.end(), object_re), e; i != e; ++i) {
    const std::string a = i->str();
    const std::string name = field(a, "name"), id = field(a, "attachment_id");
    if (name.empty() || id.empty()) continue;
    auto got = pair.service(1).get("/api/pelko/db/attachments/get?email_id=" + guid + "&attachment_id=" + id, 30000);
    ASSERT_EQ(got.status, 200) << name << " " << got.body;
    EXPECT_EQ(got.body, slurp(sent_dir + "/" + name)) << name;
    ++fetched;
  }
  EXPECT_EQ(fetched, 3) << atts;
  const std::string after = pair.service(1).get("/api/pelko/db/attachments/list?email_id=" + guid).body;
  EXPECT_EQ(count_of(after, "\"storage_mode\":1"), 3u) << after;
  // A second download finds it downloaded: the same answer, still one row.
  r = download(guid);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(inbox_rows(guid), 1);
  // Unknown and malformed identifiers are refused clearly.
  r = download("00000000000000000000000000000001");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_NE(r.body.find("not available in the local inbox queue"), std::string::npos) << r.body;
  EXPECT_EQ(download("xyz").status, 400);
  EXPECT_EQ(pair.service(1).post("/api/pelko/net/messages/download", "", "application/x-www-form-urlencoded").status,
            400);
}

TEST_F(ReceiveE2e, OneServerDownIsRebuiltTwoDownFailsAndArrivesOnceWhenBack) {
  const std::string guid = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
  ASSERT_NO_FATAL_FAILURE(send(guid));
  ASSERT_NO_FATAL_FAILURE(deliver(guid));
  ASSERT_GE(stripe_servers.size(), 3u);
  const std::string s0 = std::to_string(stripe_servers[0]), s1 = std::to_string(stripe_servers[1]);

  int both = pair.cluster().fault("kind=down&servers=" + s0 + "," + s1);
  ASSERT_GT(both, 0);
  auto r = download(guid);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(r.body.find("Download failed"), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.find("Missing 2 data stripes") != std::string::npos ||
              r.body.find("Insufficient stripes") != std::string::npos)
      << r.body;
  EXPECT_EQ(inbox_rows(guid), 0);
  EXPECT_NE(pair.service(1).get("/api/pelko/db/notifications/list").body.find(guid), std::string::npos);
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(both));

  ASSERT_GT(pair.cluster().fault("kind=down&servers=" + s1), 0);
  r = download(guid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r.body, "stripes_recovered"), "1") << r.body;
  expect_message(guid);
  EXPECT_EQ(inbox_rows(guid), 1);
}

TEST_F(ReceiveE2e, ObjectStoreMissFallsBackToStripedDownload) {
  const std::string guid = "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
  ASSERT_NO_FATAL_FAILURE(send(guid));
  ASSERT_NO_FATAL_FAILURE(deliver(guid));
  // Every INFO answers "no such object"; DOWNLOAD (74) still serves the stripes.
  ASSERT_GT(pair.cluster().fault("kind=refuse&group=6&command=81&status=202"), 0);
  auto r = download(guid, "&async=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r.body, "status"), "accepted");
  std::string body;
  EXPECT_EQ(wait_b_task(field(r.body, "task_id"), &body), "success") << body;
  expect_message(guid);
  const std::string counters = pair.cluster().sim_get("/counters").body;
  EXPECT_NE(counters.find("mail-download"), std::string::npos) << counters;
}

TEST_F(ReceiveE2e, KillAtEachCrashPointLeavesOneCompleteRowAfterRestart) {
  const char* points[] = {"receive:claimed", "receive:stored"};
  const std::string guids[] = {"e0e1e2e3e4e5e6e7e8e9eaebecedeeef", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(points[i]);
    ASSERT_NO_FATAL_FAILURE(send(guids[i]));
    ASSERT_NO_FATAL_FAILURE(deliver(guids[i]));
    ASSERT_TRUE(pair.cluster().restart_service_at(1, {{"RESTCORE_TEST_CRASH_AT", points[i]}}));
    download(guids[i]);
    EXPECT_EQ(pair.service(1).wait_exit(10000), 86);
    ASSERT_TRUE(pair.cluster().restart_service_at(1));
    // The claim of the killed run is released at start-up: no lease to wait out.
    auto r = download(guids[i]);
    ASSERT_EQ(r.status, 200) << r.body;
    expect_message(guids[i]);
    EXPECT_EQ(inbox_rows(guids[i]), 1);
  }
}

TEST_F(ReceiveE2e, AttachmentInflatingPastItsDeclaredSizeFailsAndLeavesNoFile) {
  const std::string guid = "a1a2a3a4a5a6a7a8a9aaabacadaeafa0";
  ASSERT_NO_FATAL_FAILURE(send(guid, "&compression=on"));
  ASSERT_NO_FATAL_FAILURE(deliver(guid));
  ASSERT_EQ(download(guid).status, 200);
  // B's row of big.txt is made to declare a far smaller inflated size than the stream holds.
  const std::string atts = pair.service(1).get("/api/pelko/db/attachments/list?email_id=" + guid).body;
  const size_t at = atts.rfind("{", atts.find("\"name\":\"big.txt\""));
  ASSERT_NE(at, std::string::npos) << atts;
  const std::string row = atts.substr(at, atts.find('}', at) - at + 1);
  const int64_t id = std::stoll(field(row, "attachment_id"));
  pair.service(1).stop();
  ASSERT_TRUE(e2e::plant_mailbox(pair.data_root(1), [&] {
    PelkoAttachment a;
    // Sent compressed, so its row carries the inflated size the document declared.
    if (attachment_get(id, &a) != RC_OK || a.comp_algo != 1) return false;
    a.comp_original_size = 1000;
    return attachment_insert(a) == RC_OK;
  }));
  ASSERT_TRUE(pair.cluster().restart_service_at(1));
  const std::string replanted = pair.service(1).get("/api/pelko/db/attachments/list?email_id=" + guid).body;
  const size_t again = replanted.rfind("{", replanted.find("\"name\":\"big.txt\""));
  ASSERT_NE(again, std::string::npos) << replanted;
  const std::string big_id = field(replanted.substr(again), "attachment_id");
  auto r = pair.service(1).get("/api/pelko/db/attachments/get?email_id=" + guid + "&attachment_id=" + big_id, 30000);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(r.body.find("Attachment decompression failed"), std::string::npos) << r.body;
  std::vector<std::string> left;
  list_dir(pair.data_root(1) + "/Pelko_Attachments/" + guid, LIST_ALL, &left);
  EXPECT_TRUE(left.empty()) << left.size();
  const std::string after = pair.service(1).get("/api/pelko/db/attachments/list?email_id=" + guid).body;
  EXPECT_EQ(count_of(after, "\"storage_mode\":2"), 3u) << after;
}

TEST_F(ReceiveE2e, DownloadRetryWorkerBringsTheMessageOnceServersAreBack) {
  const std::string guid = "9091929394959697989a9b9c9d9e9f90";
  ASSERT_NO_FATAL_FAILURE(send(guid));
  ASSERT_NO_FATAL_FAILURE(deliver(guid, {{"RESTCORE_TEST_DOWNLOAD_RETRY_INTERVAL_MS", "1000"}}));
  ASSERT_GE(stripe_servers.size(), 3u);
  const int down = pair.cluster().fault("kind=down&servers=" + std::to_string(stripe_servers[0]) + "," +
                                        std::to_string(stripe_servers[1]));
  ASSERT_GT(down, 0);
  // Refused either way while two are down: it cannot be rebuilt (502), or the worker's own pass
  // holds the claim at that moment (409).
  const int status = download(guid).status;
  EXPECT_TRUE(status == 502 || status == 409) << status;
  EXPECT_EQ(inbox_rows(guid), 0);
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(down));
  // No one asks again: the worker's next pass receives it, once.
  for (int i = 0; i < 300 && inbox_rows(guid) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(inbox_rows(guid), 1);
  expect_message(guid);
  EXPECT_EQ(pair.service(1).get("/api/pelko/db/notifications/list").body.find(guid), std::string::npos);
}

TEST_F(ReceiveE2e, MailToSelfCountsAsDownloadedAndLeavesTheSentCopyAlone) {
  const std::string guid = "8081828384858687888988aa8b8c8d8e";
  ASSERT_NO_FATAL_FAILURE(send(guid, "", 0));
  ASSERT_NO_FATAL_FAILURE(deliver(guid, {}, 0));
  auto r = pair.service(0).post("/api/pelko/net/messages/download", "file_guid=" + guid,
                                "application/x-www-form-urlencoded", 60000);
  EXPECT_EQ(r.status, 200) << r.body;
  // The identifier stays the Sent copy's; nothing lands in the inbox and nothing is pending.
  EXPECT_NE(pair.service(0).get("/api/pelko/db/messages/list?folder=1").body.find(guid), std::string::npos);
  EXPECT_EQ(pair.service(0).get("/api/pelko/db/messages/list?folder=0").body.find(guid), std::string::npos);
  EXPECT_EQ(pair.service(0).get("/api/pelko/db/notifications/list").body.find(guid), std::string::npos);
}

}  // namespace
