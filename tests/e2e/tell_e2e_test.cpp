// Telling recipients between two mailboxes on one simulated cluster: A's upload_and_tell (or upload,
// then tell) reaches B's beacon with the stripes and the CRC-32 of every file; the secondary beacon
// takes over when 11 is down; a definitive refusal is neither retried elsewhere nor queued; with
// both beacons down the tell is queued; a restart in the middle of a tell never leaves it running;
// bad requests are refused before anything is sent; a funded payment whose tell fails for good
// leaves its locker in limbo with its coins listed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "e2e/mail_pair_fixture.h"
#include "e2e/mail_test_text.h"
#include "mail/pelko_locker_pool.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using e2e::count_of;
using e2e::field;
using e2e::slurp;

// Counts only plain files directly in `folder`. The funded payment-refusal test uses it on the
// wallet's Bank folder to check how many coin files the lockers left there.
size_t files_of(const std::string& folder) {
  std::vector<std::string> names;
  list_dir(folder, LIST_FILES, &names);
  return names.size();
}

// The pool rows stamped with a message's GUID, oldest first: "key|type|units|status".
std::vector<std::string> pool_rows(const std::string& data_root, const std::string& guid) {
  // Stays empty when the database cannot be opened read-only or has no row for the GUID. Callers
  // therefore cannot tell a missing database from a message with no pool rows.
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data_root + "/pelko.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  // The service may be writing to the same database while the test reads it. The busy timeout
  // makes each step wait up to 5 s for a lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT locker_key || '|' || pool_type || '|' || funded_units || '|' || status FROM "
                     "pelko_locker_pool WHERE lower(hex(file_guid)) = ?1 ORDER BY id",
                     -1, &st, nullptr);
  // The query compares against lower(hex(file_guid)), so `guid` must be given as lowercase hex to
  // match. Every GUID in these tests is written that way. SQLITE_TRANSIENT makes SQLite copy the
  // text, so the temporary `c_str()` need not outlive the statement.
  sqlite3_bind_text(st, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
  while (st && sqlite3_step(st) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  // Each row is a key plus three '|'-joined fields. A planted 14-character key followed by its
  // fields looks like "PAYA-AAAA-0001|1|100000000|3".
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Waits (30 s at most) for the start-up pool sweep: coins minted before it would be taken by it.
bool pool_init_done(e2e::Service& svc) {
  // Polls 300 times at 100 ms, which gives the 30 s limit.
  for (int i = 0; i < 300; ++i) {
    const std::string log = svc.main_log();
    // rfind picks the most recent start-up, because a restart appends a fresh initialization to
    // the same log. Searching for either ending message from that point means a sweep logged
    // before an earlier start cannot count.
    const size_t at = log.rfind("Initializing Pelko subsystem");
    if (at != std::string::npos && (log.find("pool will fill when coins are available", at) != std::string::npos ||
                                    log.find("Locker pool: wallet balance low", at) != std::string::npos))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class TellE2e : public ::testing::Test {
 protected:
  // An ASSERT in SetUp aborts the test before its body runs. The simulator's output is attached so
  // that a failed cluster start can be diagnosed.
  void SetUp() override { ASSERT_TRUE(pair.start()) << pair.cluster().sim_output(); }

  std::string wallet() const { return pair.data_root(0) + "/Wallets/Default"; }
  std::string b_address() const { return pair.identity(1).address; }
  // B's notifications on one server (every server for -1).
  std::string b_mailbox(int server) {
    // For server 11 the path is "/mailboxes?server=11&denomination=…&serial=…". For -1 the server
    // parameter is left out, and the query then covers every server.
    return pair.cluster()
        .sim_get("/mailboxes?" + (server < 0 ? std::string() : "server=" + std::to_string(server) + "&") + "denomination=" +
                 std::to_string(pair.identity(1).denomination) + "&serial=" +
                 std::to_string(pair.identity(1).serial_number))
        .body;
  }
  // Starts a send on A and waits for its task; the task's final payload.
  std::string send(const std::string& route, const std::string& form, std::string* status_out, int* http = nullptr) {
    // Only a 200 reply starts a task. Any other status is reported as "refused", and the reply
    // body is returned so the caller can check the error text and, through `http`, the code.
    auto r = pair.service(0).post(route, form, "application/x-www-form-urlencoded", 10000);
    if (http) *http = r.status;
    if (r.status != 200) {
      *status_out = "refused";
      return r.body;
    }
    // A task id is taken from the 200 reply and waited on for up to 120 s. wait_task returns the
    // task's final status and fills `body` with its final payload.
    std::string body;
    *status_out = pair.cluster().wait_task(field(r.body, "task_id"), 120000, &body);
    return body;
  }
  std::string receipt(const std::string& guid) { return pair.service(0).get("/api/pelko/receipts?guid=" + guid).body; }

 public:
  // receipt is protected. This public wrapper lets the free helper receipt_shows poll A's receipt
  // through a fixture pointer.
  std::string receipt_text(const std::string& guid) { return receipt(guid); }

 protected:
  // `extra` is appended to the form as given, so it must begin with "&" and already be
  // URL-encoded.
  std::string upload_and_tell(const std::string& guid, const std::string& extra, std::string* status) {
    return send("/api/pelko/net/messages/upload_and_tell",
                "wallet_path=" + wallet() + "&body=Hello%20B&subject=Hi&file_guid=" + guid + "&to=" + b_address() + extra,
                status);
  }

  // Holds the two mailboxes: index 0 is the sender A and index 1 is the recipient B. SetUp starts
  // the pair before each test.
  e2e::MailPair pair;
};

// Three attachments come from two folders, and two of them share the name note.txt with different
// contents. This exercises both the per-file CRC-32s in B's record and name clashes in A's
// archive.
TEST_F(TellE2e, UploadAndTellReachesBWithEveryAttachment) {
  const std::string d1 = pair.cluster().dir() + "/one", d2 = pair.cluster().dir() + "/two";
  make_dirs(d1);
  make_dirs(d2);
  std::ofstream(d1 + "/note.txt") << "first note\n";
  std::ofstream(d2 + "/note.txt") << "second note, not the same\n";
  std::ofstream(d1 + "/list.csv") << "a,b\n1,2\n";
  const std::string guid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  std::string status;
  // The attachments field is a URL-encoded JSON array of the three paths, with %5B/%5D for
  // brackets, %22 for quotes, %2C for commas and %2F for the slash before each file name.
  std::string task = upload_and_tell(
      guid,
      "&attachments=%5B%22" + d1 + "%2Fnote.txt%22%2C%22" + d2 + "%2Fnote.txt%22%2C%22" + d1 + "%2Flist.csv%22%5D",
      &status);
  ASSERT_EQ(status, "success") << task;
  EXPECT_NE(task.find("\"all_accepted\":true"), std::string::npos) << task;
  // Nine upload successes match the nine stripe servers that B's record lists.
  EXPECT_NE(task.find("\"upload_successes\":9"), std::string::npos) << task;
  EXPECT_NE(task.find("Upload + Tell complete: all beacons accepted"), std::string::npos) << task;

  const std::string r = receipt(guid);
  EXPECT_NE(r.find("\"tell\":{\"status\":\"success\""), std::string::npos) << r;
  // The receipt must hold exactly one "sent" entry: the one recipient.
  EXPECT_EQ(count_of(r, "\"status\":\"sent\""), 1u) << r;

  const std::string box = b_mailbox(11);
  EXPECT_EQ(count_of(box, "\"file_guid\":\"" + guid + "\""), 1u) << box;
  EXPECT_EQ(count_of(box, "\"server\":"), 1u + 9u) << box;  // the record, then its 9 stripe servers
  EXPECT_EQ(field(box, "sender_serial"), std::to_string(pair.identity(0).serial_number)) << box;
  // Size and CRC-32 must appear side by side for each file. This keeps the two note.txt files
  // apart, since their bytes differ.
  for (const std::string& f : {d1 + "/note.txt", d2 + "/note.txt", d1 + "/list.csv"}) {
    const std::string bytes = slurp(f);
    EXPECT_NE(box.find("\"size\":" + std::to_string(bytes.size()) +
                       ",\"crc32\":" + std::to_string(crc32_ieee(bytes.data(), bytes.size()))),
              std::string::npos)
        << f << " " << box;
  }
  // Beacon 14 must stay empty, because 11 accepted the tell.
  EXPECT_EQ(count_of(b_mailbox(14), "\"file_guid\""), 0u);

  // The Sent row and the archive hold every attachment; the two of one name both survive.
  const std::string sent = pair.service(0).get("/api/pelko/db/messages/list?folder=1").body;
  EXPECT_NE(sent.find(guid), std::string::npos) << sent;
  const std::string archive = pair.data_root(0) + "/Pelko_Sent/" + guid + "/attachments/";
  EXPECT_EQ(slurp(archive + "note.txt"), "first note\n");
  // The second note.txt is archived as "note (2).txt", so neither copy overwrites the other.
  EXPECT_EQ(slurp(archive + "note (2).txt"), "second note, not the same\n");
  EXPECT_EQ(slurp(archive + "list.csv"), "a,b\n1,2\n");
  EXPECT_TRUE(is_file(pair.data_root(0) + "/Pelko_Sent/" + guid + "/body.txt"));
  EXPECT_TRUE(is_file(pair.data_root(0) + "/Pelko_Sent/" + guid + "/message.cbdf"));
  const std::string atts = pair.service(0).get("/api/pelko/db/attachments/list?email_id=" + guid).body;
  // Both archived names begin with "note", so the attachment list must show two such entries.
  EXPECT_EQ(count_of(atts, "\"name\":\"note"), 2u) << atts;

  // None of A's 25 numbers reaches the mail database or its write-ahead log.
  const std::string coin = pair.cluster()
                               .sim_get("/coin?denomination=" + std::to_string(pair.identity(0).denomination) +
                                        "&serial=" + std::to_string(pair.identity(0).serial_number))
                               .body;
  // Pages written since the last checkpoint may still sit in the write-ahead log. Both files are
  // searched, and the non-empty check keeps the scan from passing on nothing.
  std::string db = slurp(pair.data_root(0) + "/pelko.db") + slurp(pair.data_root(0) + "/pelko.db-wal");
  ASSERT_FALSE(db.empty());
  int numbers = 0;
  // Walks every quoted token in the coin reply, keys included. After a token ends at q, the loop
  // resumes from q + 1 to find the next opening quote.
  for (size_t p = coin.find('"'); p != std::string::npos; p = coin.find('"', p + 1)) {
    size_t q = coin.find('"', p + 1);
    if (q == std::string::npos) break;
    std::string hex = coin.substr(p + 1, q - p - 1);
    // Only tokens of exactly 32 lowercase hex digits are taken as numbers. Each one is turned into
    // its 16 raw bytes and looked for in the database bytes.
    if (hex.size() == 32 && hex.find_first_not_of("0123456789abcdef") == std::string::npos) {
      std::string raw;
      // Each pair of hex digits becomes one byte; for example, "1f" gives the byte 31.
      for (size_t i = 0; i < 32; i += 2) raw += char(std::stoi(hex.substr(i, 2), nullptr, 16));
      EXPECT_EQ(db.find(raw), std::string::npos) << "server " << numbers;
      ++numbers;
    }
    p = q;
  }
  // Exactly 25 such tokens must be found. Otherwise the scan might have checked the wrong shape of
  // reply and passed vacuously.
  EXPECT_EQ(numbers, 25) << coin;
}

TEST_F(TellE2e, UploadThenTellAndItsRefusals) {
  const std::string guid = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  std::ofstream(pair.cluster().dir() + "/a.txt") << "attached\n";
  std::string status;
  // A plain upload with one attachment stores the receipt, but B must not be told yet.
  std::string task = send("/api/pelko/net/messages/upload",
                          "wallet_path=" + wallet() + "&body=Later&file_guid=" + guid + "&to=" + b_address() +
                              "&attachment_file_path=" + pair.cluster().dir() + "/a.txt",
                          &status);
  ASSERT_EQ(status, "success") << task;
  EXPECT_EQ(count_of(b_mailbox(11), "\"file_guid\""), 0u);

  // This tell names recipients. The reply's text requires recipients to come from the receipt, so
  // the request is refused with 409.
  auto overrides = pair.service(0).post("/api/pelko/net/messages/tell", "file_guid=" + guid + "&to=" + b_address(),
                                        "application/x-www-form-urlencoded");
  EXPECT_EQ(overrides.status, 409);
  EXPECT_NE(overrides.body.find("Recipient overrides are not allowed; recipients come from the receipt"), std::string::npos);
  // A GUID with no receipt gives 404.
  auto missing = pair.service(0).post("/api/pelko/net/messages/tell", "file_guid=00000000000000000000000000000001",
                                      "application/x-www-form-urlencoded");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Receipt not found"), std::string::npos) << missing.body;

  // A tell with only the GUID takes its one recipient from the upload's receipt, hence one tell
  // success.
  task = send("/api/pelko/net/messages/tell", "file_guid=" + guid, &status);
  ASSERT_EQ(status, "success") << task;
  EXPECT_NE(task.find("Tell complete: all beacons accepted"), std::string::npos) << task;
  EXPECT_NE(task.find("\"tell_successes\":1"), std::string::npos) << task;
  EXPECT_NE(receipt(guid).find("\"tell\":{\"status\":\"success\""), std::string::npos);
  const std::string box = b_mailbox(11);
  EXPECT_EQ(count_of(box, "\"file_guid\":\"" + guid + "\""), 1u) << box;
  EXPECT_TRUE(is_file(pair.data_root(0) + "/Pelko_Sent/" + guid + "/attachments/a.txt"));
  EXPECT_TRUE(is_file(pair.data_root(0) + "/Pelko_Sent/" + guid + "/message.cbdf"));

  // A second tell for the same GUID is refused with 409, and B's mailbox still holds one record.
  auto again = pair.service(0).post("/api/pelko/net/messages/tell", "file_guid=" + guid, "application/x-www-form-urlencoded");
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("Tell already complete for this email"), std::string::npos) << again.body;
  EXPECT_EQ(count_of(b_mailbox(11), "\"file_guid\""), 1u);
}

TEST_F(TellE2e, BadSendsAreRefusedBeforeAnythingIsSent) {
  int http = 0;
  std::string status;
  // With no to, cc or bcc, the request is refused with 400 before any task starts.
  std::string body = send("/api/pelko/net/messages/upload_and_tell", "wallet_path=" + wallet() + "&body=x", &status, &http);
  EXPECT_EQ(http, 400);
  EXPECT_NE(body.find("At least one recipient required (to/cc/bcc)"), std::string::npos) << body;
  std::string many;
  // Builds 51 comma-separated numbers, "1000,1001,…,1050", which the route refuses with 400.
  for (int i = 0; i < 51; ++i) many += (i ? "," : "") + std::to_string(1000 + i);
  body = send("/api/pelko/net/messages/upload_and_tell", "wallet_path=" + wallet() + "&body=x&to=" + many, &status, &http);
  EXPECT_EQ(http, 400);
  body = send("/api/pelko/net/messages/upload_and_tell", "wallet_path=" + wallet() + "&body=x&to=not..an@@address", &status,
              &http);
  EXPECT_EQ(http, 400);
  EXPECT_NE(body.find("Invalid To address"), std::string::npos) << body;
  // No object on the simulator and no record in any mailbox show that none of the three refusals
  // uploaded or told anything.
  EXPECT_EQ(pair.cluster().sim_get("/objects").body.find("object_id"), std::string::npos);
  EXPECT_EQ(count_of(b_mailbox(-1), "\"file_guid\""), 0u);

  // A failed upload cannot be told.
  ASSERT_NE(pair.cluster().fault("kind=down&servers=0,1,11,13,14,18,20,22,24&group=6"), 0);
  // Nine servers are made unreachable first, so this upload ends "failed". A tell for it is then
  // refused with 409, giving the upload status.
  const std::string guid = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
  send("/api/pelko/net/messages/upload", "wallet_path=" + wallet() + "&body=x&file_guid=" + guid + "&to=" + b_address(),
       &status);
  EXPECT_EQ(status, "failed");
  auto tell = pair.service(0).post("/api/pelko/net/messages/tell", "file_guid=" + guid, "application/x-www-form-urlencoded");
  EXPECT_EQ(tell.status, 409);
  EXPECT_NE(tell.body.find("Upload is not complete; current upload status is failed"), std::string::npos) << tell.body;
}

TEST_F(TellE2e, BeaconOutcomes) {
  std::string status;
  // 11 down: 14 takes it.
  int rule = pair.cluster().fault("kind=down&servers=11&group=6&command=71");
  // fault returns a rule id. A non-zero id means the rule is in place, and the same id later
  // removes it.
  ASSERT_NE(rule, 0);
  // With only 11 down, the tell reaches 14, and 11's mailbox has no record of it.
  std::string task = upload_and_tell("d0000000000000000000000000000001", "", &status);
  ASSERT_EQ(status, "success") << task;
  EXPECT_NE(task.find("\"all_accepted\":true"), std::string::npos) << task;
  EXPECT_EQ(count_of(b_mailbox(14), "d0000000000000000000000000000001"), 1u);
  EXPECT_EQ(count_of(b_mailbox(11), "d0000000000000000000000000000001"), 0u);
  // Each case removes its rule, so the next case starts with both beacons up.
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(rule));

  // 11 refuses for good (236): no fallback, nothing queued, the row failed.
  rule = pair.cluster().fault("kind=refuse&status=236&servers=11&group=6&command=71");
  // With status 236 from 11, the task fails with 0/1 accepted. Beacon 14 gets nothing, and the
  // pending-tell list has no entries.
  task = upload_and_tell("d0000000000000000000000000000002", "", &status);
  EXPECT_EQ(status, "failed") << task;
  EXPECT_NE(task.find("Tell failed: 0/1 beacons accepted"), std::string::npos) << task;
  EXPECT_EQ(count_of(b_mailbox(14), "d0000000000000000000000000000002"), 0u);
  std::string r = receipt("d0000000000000000000000000000002");
  EXPECT_NE(r.find("\"tell\":{\"status\":\"failed\""), std::string::npos) << r;
  EXPECT_EQ(count_of(pair.service(0).get("/api/pelko/db/tells/list-pending").body, "\"id\""), 0u);
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(rule));

  // Both down: queued for the retry worker, the task still succeeds.
  rule = pair.cluster().fault("kind=down&servers=11,14&group=6&command=71");
  // With both beacons down, the task still succeeds. The tell is counted as queued, the receipt
  // shows "retry_queued", and one pending tell waits for the retry worker.
  task = upload_and_tell("d0000000000000000000000000000003", "", &status);
  ASSERT_EQ(status, "success") << task;
  EXPECT_NE(task.find("\"tell_retries_queued\":1"), std::string::npos) << task;
  EXPECT_NE(task.find("some beacons failed (queued for retry)"), std::string::npos) << task;
  r = receipt("d0000000000000000000000000000003");
  EXPECT_NE(r.find("\"status\":\"retry_queued\""), std::string::npos) << r;
  const std::string pending = pair.service(0).get("/api/pelko/db/tells/list-pending").body;
  EXPECT_EQ(count_of(pending, "\"status\":\"pending\""), 1u) << pending;
}

TEST_F(TellE2e, RestartAfterAnAcceptedTellLeavesNothingInProgress) {
  const std::string guid = "e0e1e2e3e4e5e6e7e8e9eaebecedeeef";
  std::string status;
  // The upload runs before the crash hook is set, so only the tell meets it.
  send("/api/pelko/net/messages/upload", "wallet_path=" + wallet() + "&body=x&file_guid=" + guid + "&to=" + b_address(),
       &status);
  ASSERT_EQ(status, "success");
  // The environment variable makes A's service exit at the point named "pelko_tell:accepted"
  // during the tell. The tell route still replies 200, having started its task, and the process
  // then exits with code 86.
  ASSERT_TRUE(pair.cluster().restart_service_at(0, {{"RESTCORE_TEST_CRASH_AT", "pelko_tell:accepted"}}));
  auto r = pair.service(0).post("/api/pelko/net/messages/tell", "file_guid=" + guid, "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(pair.service(0).wait_exit(30000), 86);
  // Restarting without the hook must not leave the receipt "in_progress" or "sending". The
  // follow-up tell can then run and end in success.
  ASSERT_TRUE(pair.cluster().restart_service_at(0));
  std::string rec = receipt(guid);
  EXPECT_EQ(rec.find("\"tell\":{\"status\":\"in_progress\""), std::string::npos) << rec;
  EXPECT_EQ(rec.find("\"status\":\"sending\""), std::string::npos) << rec;
  std::string task = send("/api/pelko/net/messages/tell", "file_guid=" + guid, &status);
  EXPECT_EQ(status, "success") << task;
  EXPECT_NE(receipt(guid).find("\"tell\":{\"status\":\"success\""), std::string::npos);
}

TEST_F(TellE2e, PausedFundingRoutes) {
  // Each call here is checked on the synchronous reply; no task is awaited.
  auto post = [&](const std::string& route, const std::string& form) {
    return pair.service(0).post(route, form, "application/x-www-form-urlencoded");
  };
  // Without the funding seam, enabling funding is saved to rest_core.conf as configured, while the
  // effective setting stays false and the reply says funding is paused.
  auto r = post("/api/pelko/local/locker-funding", "enabled=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"command\":\"locker-funding\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"configured_enabled\":true"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"effective_enabled\":false"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Locker funding is PAUSED"), std::string::npos) << r.body;
  EXPECT_NE(slurp(pair.data_root(0) + "/rest_core.conf").find("pelko_locker_funding_enabled=true"), std::string::npos);

  // can-send reports the pause under the code FUNDING_PAUSED rather than failing the request.
  r = post("/api/pelko/local/can-send", "wallet_path=" + wallet() + "&upload_lockers=9000000&inbox_fee_units=125000000");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"code\":\"FUNDING_PAUSED\""), std::string::npos) << r.body;

  r = post("/api/pelko/local/locker-pool/status", "wallet_path=" + wallet());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"inbox_fee\":{\"available\":0"), std::string::npos) << r.body;
  // The replenish call names the Mail wallet rather than Default and is refused with 400.
  r = post("/api/pelko/kovra/locker-pool/replenish", "wallet_path=" + pair.data_root(0) + "/Wallets/Mail");
  EXPECT_EQ(r.status, 400) << r.body;

  // A 1000 ZB payment with paused funding gets no locker, so it is refused with 409. 499.99999999
  // ZB is below the 500 ZB minimum, and a payment with no recipient is refused with 400.
  r = post("/api/pelko/kovra/payments/send", "to=" + b_address() + "&amount=1000&purpose=1");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("Could not fund payment locker"), std::string::npos) << r.body;
  r = post("/api/pelko/kovra/payments/send", "to=" + b_address() + "&amount=499.99999999");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("Payment amount is below the minimum of 500 ZB"), std::string::npos) << r.body;
  r = post("/api/pelko/kovra/payments/send", "amount=1000");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(count_of(b_mailbox(-1), "\"file_guid\""), 0u);
}

// Under the funding seam, with lockers planted in A's pool: a payment takes the locker of exactly
// its amount (never a larger one), reaches B's beacon as a payment tell and is recorded; with the
// beacons down it is recorded "queued" and becomes "accepted" once the retry worker delivers it.
TEST_F(TellE2e, FundedPaymentUsesTheExactLockerAndIsRecorded) {
  // The service is stopped before its database is written, so the planted rows are in place before
  // it starts again.
  pair.service(0).stop();
  ASSERT_TRUE(e2e::plant_mailbox(pair.data_root(0), [] {
    // Plants two 1000 ZB lockers and one of 2000 ZB, all available. The units are 100000000 per
    // ZB, so 1000 ZB is 100000000000 units.
    return locker_pool_insert("PAYA-AAAA-0001", PELKO_POOL_INBOX_FEE, 1000, 100000000000ull, PELKO_POOL_AVAILABLE) == RC_OK &&
           locker_pool_insert("PAYB-BBBB-0002", PELKO_POOL_INBOX_FEE, 2000, 200000000000ull, PELKO_POOL_AVAILABLE) == RC_OK &&
           locker_pool_insert("PAYC-CCCC-0003", PELKO_POOL_INBOX_FEE, 1000, 100000000000ull, PELKO_POOL_AVAILABLE) == RC_OK;
  }));
  // The funding seam puts funding in effect, and the 300 ms retry interval lets queued tells be
  // retried within the test's waits.
  ASSERT_TRUE(pair.cluster().restart_service_at(
      0, {{"RESTCORE_TEST_FORCE_LOCKER_FUNDING", "1"}, {"RESTCORE_TEST_TELL_RETRY_INTERVAL_MS", "300"}}));
  auto post = [&](const std::string& form) {
    return pair.service(0).post("/api/pelko/kovra/payments/send", form, "application/x-www-form-urlencoded");
  };
  // A 1000 ZB payment with purpose 3 must use PAYA-AAAA-0001, the first planted 1000 ZB locker. It
  // reaches beacon 11 as tell type 3 with no stripes.
  auto r = post("to=" + b_address() + "&amount=1000&purpose=3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"tell_status\":\"accepted\""), std::string::npos) << r.body;
  const std::string box = b_mailbox(11);
  EXPECT_NE(box.find("\"tell_type\":3"), std::string::npos) << box;
  EXPECT_NE(box.find("\"purpose\":3"), std::string::npos) << box;
  EXPECT_NE(box.find("\"stripes\":[]"), std::string::npos) << box;
  std::string hex_key;
  // Hex-encodes each character of the key: "P" (0x50) becomes "50". The 14 characters give 28
  // digits, and the expected locker_code adds "0000" to make 32.
  for (char c : std::string("PAYA-AAAA-0001")) {
    static const char* d = "0123456789abcdef";
    hex_key += d[uint8_t(c) >> 4];
    hex_key += d[uint8_t(c) & 15];
  }
  EXPECT_NE(box.find("\"locker_code\":\"" + hex_key + "0000\""), std::string::npos) << box;

  // Beacons down: recorded "queued", then delivered by the worker and recorded "accepted".
  const int rule = pair.cluster().fault("kind=down&servers=11,14&group=6&command=71");
  // The second 1000 ZB payment uses the other 1000 ZB locker. With both beacons down, it is
  // recorded "queued" in both the reply and the payment list.
  r = post("to=" + b_address() + "&amount=1000");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"tell_status\":\"queued\""), std::string::npos) << r.body;
  std::string list = pair.service(0).get("/api/pelko/db/payments/list").body;
  EXPECT_NE(list.find("\"tell_status\":\"queued\""), std::string::npos) << list;
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(rule));
  bool delivered = false;
  // Polls for up to 30 s until no payment is still queued. Both payments must then be "accepted",
  // with two payment tells in 11's mailbox.
  for (int i = 0; i < 300 && !delivered; ++i) {
    list = pair.service(0).get("/api/pelko/db/payments/list").body;
    delivered = list.find("\"tell_status\":\"queued\"") == std::string::npos;
    if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(delivered) << list;
  EXPECT_EQ(count_of(list, "\"tell_status\":\"accepted\""), 2u) << list;
  EXPECT_EQ(count_of(b_mailbox(11), "\"tell_type\":3"), 2u);

  // Only the 2000 ZB locker is left: it would overpay a 1000 ZB payment.
  r = post("to=" + b_address() + "&amount=1000");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find("Could not fund payment locker"), std::string::npos) << r.body;
}

// Polls A's receipt until `piece` shows up (or 30 s pass).
bool receipt_shows(TellE2e* t, const std::string& guid, const std::string& piece) {
  // Polls 300 times at 100 ms and stops at the first receipt that contains `piece`.
  for (int i = 0; i < 300; ++i) {
    if (t->receipt_text(guid).find(piece) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(TellE2e, QueuedTellIsDeliveredOnceWhenTheBeaconsReturn) {
  // The fast retry interval gives several retry passes in the one-second wait that follows.
  ASSERT_TRUE(pair.cluster().restart_service_at(0, {{"RESTCORE_TEST_TELL_RETRY_INTERVAL_MS", "300"}}));
  const int rule = pair.cluster().fault("kind=down&servers=11,14&group=6&command=71");
  const std::string guid = "f0000000000000000000000000000001";
  std::string status;
  std::string task = upload_and_tell(guid, "", &status);
  ASSERT_EQ(status, "success") << task;
  EXPECT_NE(task.find("\"tell_retries_queued\":1"), std::string::npos) << task;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // a few passes against the dead beacons
  EXPECT_EQ(count_of(b_mailbox(-1), guid), 0u);
  pair.cluster().sim_post("/fault/remove", "id=" + std::to_string(rule));
  // Success is waited for through the receipt. The final counts must then show one record at 11,
  // none at 14, and one pending row marked "sent".
  ASSERT_TRUE(receipt_shows(this, guid, "\"tell\":{\"status\":\"success\"")) << receipt(guid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // later passes send nothing more
  EXPECT_EQ(count_of(b_mailbox(11), guid), 1u);
  EXPECT_EQ(count_of(b_mailbox(14), guid), 0u);
  const std::string pending = pair.service(0).get("/api/pelko/db/tells/list-pending").body;
  EXPECT_EQ(count_of(pending, "\"status\":\"sent\""), 1u) << pending;
}

// A lasting payment rejection (169 from both beacons) ends the queued tell 'failed' after five tries.
// With funding in effect and an inbox fee due, the send pays with a locker funded then, and the
// rejections fund one fresh locker for the tell and no more: the replaced one goes to limbo with its
// coin listed, and the wallet gives exactly two coins whatever the number of tries; once the tell
// has failed for good the fresh locker goes to limbo too.
TEST_F(TellE2e, LastingPaymentRefusalEndsFailedAfterFiveTries) {
  // The same flow runs with funding paused and then with funding in effect. Each row has its own
  // GUID so that its receipt and pool rows do not mix with the other's.
  const struct {
    const char* name;
    bool funded;
    const char* guid;
  } rows[] = {
      {"paused", false, "f0000000000000000000000000000002"},
      {"funded", true, "f0000000000000000000000000000004"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row restarts A with its own environment, and the funded row also gets the seam.
    std::map<std::string, std::string> env = {{"RESTCORE_TEST_TELL_RETRY_INTERVAL_MS", "300"}};
    if (row.funded) {
      pair.service(0).stop();
      const std::string conf = slurp(pair.data_root(0) + "/rest_core.conf");
      // The service is stopped before rest_core.conf is rewritten. The appended line sets a 1 ZB
      // default inbox fee, which the restart then reads.
      ASSERT_TRUE(testsupport::write_file(pair.data_root(0) + "/rest_core.conf", conf + "\npelko_default_inbox_fee_zb=1\n"));
      env["RESTCORE_TEST_FORCE_LOCKER_FUNDING"] = "1";
    }
    ASSERT_TRUE(pair.cluster().restart_service_at(0, env));
    // Both beacons answer 169 to every tell from here on. The upload succeeds, but each retry is
    // refused until the tell ends "failed".
    ASSERT_NE(pair.cluster().fault("kind=refuse&status=169&servers=11,14&group=6&command=71"), 0);
    if (row.funded) {
      // Coins minted before the start-up sweep would be taken by it, so the test waits for the
      // sweep first.
      ASSERT_TRUE(pool_init_done(pair.service(0))) << pair.service(0).main_log();
      // An empty wallet cannot pay the inbox fee: refused before anything is sent.
      const std::string objects = pair.cluster().sim_get("/objects").body;
      // The wallet is still empty, so the 1 ZB fee (100000000 units) cannot be paid. The objects
      // on the simulator must be unchanged, showing that nothing was uploaded.
      auto r = pair.service(0).post("/api/pelko/net/messages/upload_and_tell",
                                    "wallet_path=" + wallet() + "&body=x&to=" + b_address(),
                                    "application/x-www-form-urlencoded");
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_NE(r.body.find("You do not have enough Zorbits to send this mail. It needs 1 ZB but your wallet total is 0 "
                            "ZB. Add funds, then try again."),
                std::string::npos)
          << r.body;
      EXPECT_NE(r.body.find("\"required_units\":100000000,\"wallet_units\":0"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("\"verdict\":\"INSUFFICIENT_FUNDS\""), std::string::npos) << r.body;
      EXPECT_EQ(pair.cluster().sim_get("/objects").body, objects);
      // Coins are minted into the Bank only after the refusal, so the following send can fund its
      // fee locker.
      ASSERT_FALSE(pair.cluster().mint("0:3", wallet() + "/Bank").empty());
    }
    std::string status;
    std::string task = upload_and_tell(row.guid, "", &status);
    ASSERT_EQ(status, "success") << task;
    ASSERT_TRUE(receipt_shows(this, row.guid, "\"tell\":{\"status\":\"failed\"")) << receipt(row.guid);
    const std::string pending = pair.service(0).get("/api/pelko/db/tells/list-pending").body;
    // The pending row must show five retries and the "Max retries exceeded" reason.
    EXPECT_NE(pending.find("\"retry_count\":5"), std::string::npos) << pending;
    EXPECT_NE(pending.find("Max retries exceeded"), std::string::npos) << pending;
    const std::string log = pair.service(0).main_log();
    const std::vector<std::string> lockers = pool_rows(pair.data_root(0), row.guid);
    // With funding paused, no fee locker is funded, so the GUID has no pool rows.
    if (!row.funded) {
      EXPECT_TRUE(lockers.empty());
      continue;
    }
    // The send's locker, replaced once, and the fresh one the later tries paid with: both in limbo
    // once the tell failed for good, each with its coin listed.
    ASSERT_EQ(lockers.size(), 2u) << log;
    for (const std::string& l : lockers) {
      // The key is 14 characters, so the row's fields start at offset 14. Each locker must be pool
      // type 1 with 100000000 units (1 ZB) and status 3.
      EXPECT_EQ(l.substr(14), "|1|100000000|3") << l;
      EXPECT_EQ(log.find(l.substr(0, 14)), std::string::npos) << "the key stays out of the log";
    }
    EXPECT_EQ(count_of(log, "inbox-fee locker replaced after a payment rejection"), 1u) << log;
    // After the two lockers were funded, the wallet's Bank holds one file.
    EXPECT_EQ(files_of(wallet() + "/Bank"), 1u) << "two coins paid, one for each locker";
    // Both reasons must be logged. The whole log line around each one must list exactly one ":DN0"
    // entry.
    for (const char* reason : {"reason=inbox_fee_locker_replaced", "reason=inbox_fee_tell_failed"}) {
      const size_t at = log.find(reason);
      ASSERT_NE(at, std::string::npos) << reason << log;
      // rfind gives npos when the reason is on the first line, and npos + 1 wraps to 0, which is
      // the start of the log.
      const size_t from = log.rfind('\n', at) + 1;
      const std::string line = log.substr(from, log.find('\n', at) - from);
      EXPECT_EQ(count_of(line, ":DN0"), 1u) << line;
    }
  }
}

// A funded payment whose tell never gets through: after five tries it is "failed", its locker is in
// limbo with a recovery line listing the coins the servers hold in it (the key stays out of the
// log), and those coins come back with a locker download of the limbo row's key.
TEST_F(TellE2e, FailedQueuedPaymentLeavesItsLockerInLimboWithItsCoinsListed) {
  ASSERT_TRUE(pair.cluster().restart_service_at(
      0, {{"RESTCORE_TEST_FORCE_LOCKER_FUNDING", "1"}, {"RESTCORE_TEST_TELL_RETRY_INTERVAL_MS", "300"}}));
  // Coins minted before the start-up sweep would be taken by it: wait until it has run.
  bool swept = false;
  // Repeats pool_init_done's check inline: a 30 s wait for the start-up sweep, since coins minted
  // before it would be taken by it.
  for (int i = 0; i < 300 && !swept; ++i) {
    const std::string log = pair.service(0).main_log();
    const size_t at = log.rfind("Initializing Pelko subsystem");
    swept = at != std::string::npos && (log.find("pool will fill when coins are available", at) != std::string::npos ||
                                        log.find("Locker pool: wallet balance low", at) != std::string::npos);
    if (!swept) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(swept) << pair.service(0).main_log();
  // Minting is followed by a down rule on both beacons. The 500 ZB payment is then funded but its
  // tell is queued.
  ASSERT_FALSE(pair.cluster().mint("2:5", wallet() + "/Bank").empty());
  ASSERT_NE(pair.cluster().fault("kind=down&servers=11,14&group=6&command=71"), 0);
  // 500 ZB is the minimum amount. The call is given 120 s because funding the locker runs before
  // the reply.
  auto r = pair.service(0).post("/api/pelko/kovra/payments/send", "to=" + b_address() + "&amount=500",
                                "application/x-www-form-urlencoded", 120000);
  ASSERT_EQ(r.status, 200) << r.body << pair.service(0).main_log();
  EXPECT_NE(r.body.find("\"tell_status\":\"queued\""), std::string::npos) << r.body;
  // The payment moved every coin out of the Bank into the payment locker.
  EXPECT_TRUE(std::filesystem::is_empty(wallet() + "/Bank")) << "the five coins are in the locker";
  std::string list;
  // Polls the payment list for up to 30 s until the queued tell has failed after its retries.
  for (int i = 0; i < 300; ++i) {
    list = pair.service(0).get("/api/pelko/db/payments/list").body;
    if (list.find("\"tell_status\":\"failed\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(list.find("\"tell_status\":\"failed\""), std::string::npos) << list;

  std::string key;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((pair.data_root(0) + "/pelko.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  // Picks the status-3 row funded with 50000000000 units, that is 500 ZB at 100000000 units per
  // ZB. If several rows match, the loop keeps the last one.
  sqlite3_prepare_v2(db, "SELECT locker_key FROM pelko_locker_pool WHERE status = 3 AND funded_units = 50000000000", -1,
                     &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) key = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The key must have the 14-character shape of the planted keys, or the log search and download
  // below would test nothing.
  ASSERT_EQ(key.size(), 14u);

  const std::string log = pair.service(0).main_log();
  // The recovery line must list five ":DN2" entries, matching the five coins in the locker. It
  // must also give the payment_tell_failed reason, while the key itself appears nowhere in the
  // log.
  const size_t at = log.find("FUNDING-RECOVERY locker_key=[pool row ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(count_of(line, ":DN2"), 5u) << line;
  EXPECT_NE(line.find("reason=payment_tell_failed"), std::string::npos) << line;
  EXPECT_EQ(log.find(key), std::string::npos) << "the key stays out of the log";

  // Downloading the locker with the limbo row's key must find all five coins. This shows the
  // listed coins can be recovered.
  r = pair.service(0).post("/api/locker/download", "locker_key=" + key, "application/x-www-form-urlencoded", 120000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r.body, "coins_found"), "5") << r.body;
}

}  // namespace
