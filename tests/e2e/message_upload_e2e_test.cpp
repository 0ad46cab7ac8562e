// Storing a message through /api/pelko/net/messages/upload against the simulated mail servers: the
// receipt says "success", every mail server holds one object per file and any eight rebuild each
// attachment; with two mail servers down from the start the upload still lands on seven with
// k = 6; a send cut by a crash, a kill or a stop is failed at the next start with its sessions
// aborted and nothing staged; attachments are compressed where that pays; refusals write no
// receipt and begin no object.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cluster_fixture.h"
#include "mail/striping.h"
#include "runtime/fs.h"

namespace {

// Returns the value after the first `"name":` in a flat JSON text, or "" when the key is absent. A
// quoted value comes back without its quotes; any other value runs up to the next comma or closing
// brace. For example, in `{"task_id":"t7","n":5}`, "task_id" gives t7 and "n" gives 5. Only the
// first match counts, so callers pass a substring to reach a later entry.
std::string field(const std::string& body, const std::string& name) {
  size_t p = body.find("\"" + name + "\":");
  if (p == std::string::npos) return "";
  // Skips the two quotes and the colon around the name: "n" gives `"n":`, which is four
  // characters, 1 + 3.
  p += name.size() + 3;
  if (p < body.size() && body[p] == '"') return body.substr(p + 1, body.find('"', p + 1) - p - 1);
  return body.substr(p, body.find_first_of(",}", p) - p);
}

// Writes n pseudo-random bytes, each the low byte of an mt19937 draw, so the same seed always
// gives the same file. Such data does not shrink under compression, which the photo cases depend
// on.
std::string write_random(const std::string& path, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<char> v(n);
  for (auto& b : v) b = char(rng());
  std::ofstream(path, std::ios::binary).write(v.data(), std::streamsize(v.size()));
  return path;
}

// Counts occurrences of piece in text, including overlapping ones, because each search restarts
// one character past the last hit. It returns 0 when there is none.
size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

class MessageUploadE2e : public ::testing::Test {
 protected:
  // before_services runs before the service boots. With two_down it first marks servers 20 and 22
  // down, so the boot sees them silent. It then mints a coin into node 0's Wallets/Mail/Bank. A
  // false return from either step makes cl.start fail the test.
  void start(bool two_down) {
    e2e::ClusterOptions o;
    o.before_services = [this, two_down] {
      if (two_down && cl.fault("kind=down&servers=20,22") == 0) return false;
      return !cl.mint_into(0, "2:1", "Wallets/Mail/Bank").empty();
    };
    ASSERT_TRUE(cl.start(o)) << cl.sim_output();
  }
  // Posts the form with a 10 s timeout and reports the HTTP status through *status. The body is
  // returned so callers can read task_id or the error message.
  std::string upload(const std::string& form, int* status) {
    auto r = cl.service().post("/api/pelko/net/messages/upload", form, "application/x-www-form-urlencoded", 10000);
    *status = r.status;
    return r.body;
  }
  std::string receipt(const std::string& guid) {
    return cl.service().get("/api/pelko/receipts?guid=" + guid).body;
  }
  e2e::Cluster cl;
};

TEST_F(MessageUploadE2e, ThreeAttachmentsStoredOnEveryMailServer) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  std::ofstream(cl.dir() + "/note.txt") << "hello, this is a note\n";
  write_random(cl.dir() + "/photo.jpg", 70000, 1);
  write_random(cl.dir() + "/big.bin", 20u << 20, 2);
  const std::string guid = "00112233445566778899aabbccddeef0";
  int status = 0;
  // The attachments value is a URL-encoded JSON array of three paths (%5B, %22, %2C and %2F are [,
  // ", comma and /).
  std::string body = upload("wallet_path=" + cl.data_root() + "/Wallets/Default&body=Hello%20there&subject=Hi&file_guid=" + guid +
                                "&attachments=%5B%22" + cl.dir() + "%2Fnote.txt%22%2C%22" + cl.dir() +
                                "%2Fphoto.jpg%22%2C%22" + cl.dir() + "%2Fbig.bin%22%5D",
                            &status);
  ASSERT_EQ(status, 200) << body;
  // The 200 answer only starts a task; the receipt is read after wait_task reports its final
  // state.
  EXPECT_EQ(cl.wait_task(field(body, "task_id"), 120000), "success");
  std::string r = receipt(guid);
  EXPECT_NE(r.find("\"upload\":{\"status\":\"success\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"servers\":{\"total\":9,\"ok\":9,\"fail\":0}"), std::string::npos) << r;
  for (int server : {0, 1, 11, 13, 14, 18, 20, 22, 24}) {
    std::string listed = cl.sim_get("/objects?server=" + std::to_string(server) + "&object_id=" + guid).body;
    // The expected count of five is one object each for meta and body plus three attachments,
    // under the same GUID.
    EXPECT_EQ(count_of(listed, "\"object_id\""), 5u) << server << " " << listed;  // meta, body, 3 attachments
  }
  // Every stripe's COMMIT line in the send log names the one send.
  std::ifstream log(cl.data_root() + "/send.log");
  std::string line, send_id;
  size_t commits = 0;
  while (std::getline(log, line)) {
    // Only COMMIT lines for this GUID are counted; other phases and other sends in the log are
    // skipped.
    if (line.find("\"phase\":\"COMMIT\"") == std::string::npos || line.find(guid) == std::string::npos) continue;
    ++commits;
    const std::string id = field(line, "send_id");
    // The first send_id seen becomes the reference, and every later COMMIT line must carry the
    // same one.
    EXPECT_EQ(id.size(), 17u) << line;
    if (send_id.empty()) send_id = id;
    EXPECT_EQ(id, send_id) << line;
  }
  // The expected 45 commits come from 5 files on each of the 9 servers.
  EXPECT_EQ(commits, 45u);  // five files on nine servers

  // Another client fetches eight of the nine stripes of each attachment through the object routes
  // and rebuilds every file.
  const std::vector<int> mail = {0, 1, 11, 13, 14, 18, 20, 22, 24};
  const std::string names[] = {"note.txt", "photo.jpg", "big.bin"};
  for (int a = 0; a < 3; ++a) {
    std::vector<std::vector<uint8_t>> got(9);
    for (int slot = 0; slot < 9; ++slot) {
      // Leaving out slot 5 (server 18) shows that eight stripes are enough to rebuild each file.
      if (slot == 5) continue;  // the one left out
      const std::string dest = cl.dir() + "/stripe-" + std::to_string(a) + "-" + std::to_string(slot);
      auto down = cl.service().post("/api/pelko/net/objects/download",
                                    "destination_path=" + dest + "&object_id=" + guid + "&kovra_id=" +
                                        std::to_string(mail[size_t(slot)]) + "&file_type=" + std::to_string(10 + a));
      ASSERT_EQ(down.status, 202) << down.body;
      ASSERT_EQ(cl.wait_task(field(down.body, "task_id"), 60000), "success") << a << " " << slot;
      std::ifstream in(dest, std::ios::binary);
      got[size_t(slot)].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ifstream orig(cl.dir() + "/" + names[a], std::ios::binary);
    const std::vector<uint8_t> want((std::istreambuf_iterator<char>(orig)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> rebuilt(want.size()), scratch(kStripeBlockBytes);
    // Each block rebuilds 8 × kStripeBlockBytes of the file from block b of every stripe. For the
    // 20 MiB big.bin with one-MiB blocks, blocks start at 0, 8 and 16 MiB, and the last one is 4
    // MiB long.
    for (uint64_t at = 0, b = 0; at < want.size(); at += 8 * kStripeBlockBytes, ++b) {
      const size_t len = size_t(std::min<uint64_t>(8 * kStripeBlockBytes, want.size() - at));
      std::vector<const uint8_t*> parts;
      for (int slot = 0; slot < 9; ++slot)
        parts.push_back(slot == 5 ? nullptr : got[size_t(slot)].data() + b * kStripeBlockBytes);
      ASSERT_EQ(unstripe_block(parts.data(), len, 8, rebuilt.data() + at, scratch.data()), RC_OK);
    }
    EXPECT_TRUE(rebuilt == want) << names[a];
  }
  // The same GUID again is refused.
  upload("wallet_path=" + cl.data_root() + "/Wallets/Default&body=x&file_guid=" + guid, &status);
  // The GUID is already used by the finished send, so a second upload with it answers 409.
  EXPECT_EQ(status, 409);
}

TEST_F(MessageUploadE2e, TwoMailServersDownGiveSixOnSeven) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // The boot echo saw 20 and 22 silent; the healthy set is the other seven.
  const std::string guid = "00112233445566778899aabbccddeef1";
  int status = 0;
  std::string body = upload("wallet_path=" + cl.data_root() + "/Wallets/Default&body=Hello&file_guid=" + guid, &status);
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(cl.wait_task(field(body, "task_id"), 120000), "success");
  std::string r = receipt(guid);
  EXPECT_NE(r.find("\"servers\":{\"total\":7,\"ok\":7,\"fail\":0}"), std::string::npos) << r;
  // Server 20 was down before the boot, so it must hold no object at all.
  EXPECT_EQ(cl.sim_get("/objects?server=20").body, "{\"objects\":[]}");
}

TEST_F(MessageUploadE2e, ACrashAnywhereLeavesNoReceiptInProgressNorStagedFiles) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  // Each named point makes the service exit when the send reaches it, and each point is tested in
  // turn.
  const char* points[] = {"pelko_send:receipt_written", "object_upload:begun", "pelko_send:file_committed"};
  int n = 0;
  for (const char* point : points) {
    ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", point}})) << point;
    // The suffix keeps each GUID at 32 hex characters: 31 fixed characters plus one digit, giving
    // ...ee00, ...ee01 and ...ee02.
    const std::string guid = "00112233445566778899aabbccddee0" + std::to_string(n++);
    int status = 0;
    upload("wallet_path=" + cl.data_root() + "/Wallets/Default&body=Hello&file_guid=" + guid, &status);
    // Waits up to 10 s (100 × 100 ms) for the crash point to end the process.
    for (int i = 0; i < 100 && cl.service().running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(cl.service().running()) << point;
    // Restarting without the crash variable lets the start-up recovery settle the interrupted
    // send.
    ASSERT_TRUE(cl.restart_service()) << point;
    std::string r = receipt(guid);
    EXPECT_EQ(r.find("\"in_progress\""), std::string::npos) << point << " " << r;
    EXPECT_NE(r.find("\"upload\":{\"status\":\"failed\",\"error\":\"Interrupted by restart: the previous instance "
                     "exited before this upload finished\""),
              std::string::npos)
        << point << " " << r;
    std::vector<std::string> left;
    // list_dir failing means the GUID's ObjectTransfers directory no longer exists, so nothing is
    // left staged.
    EXPECT_NE(list_dir(cl.data_root() + "/ObjectTransfers/" + guid, LIST_ALL, &left), RC_OK) << point;
  }
}

// Finds the `"group":6,"command":N,` entry and parses the first `"which":` after it as a number.
// It returns 0 when that command never appears. The +3 skips the two quotes and the colon around
// which.
long counter_of(const std::string& json, int command, const char* which) {
  const std::string key = "\"group\":6,\"command\":" + std::to_string(command) + ",";
  size_t p = json.find(key);
  if (p == std::string::npos) return 0;
  p = json.find(std::string("\"") + which + "\":", p);
  return std::stol(json.substr(p + std::string(which).size() + 3));
}

// A send killed while its attachment's stripes go up never resumes: at the next start its receipt
// fails with the restart message, every begun session is aborted, nothing of the attachment is
// committed and nothing stays staged.
TEST_F(MessageUploadE2e, AKilledSendIsFailedAtStartAndItsSessionsAborted) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::vector<int> mail = {0, 1, 11, 13, 14, 18, 20, 22, 24};
  // With 64 KiB ranges sent one at a time and a 200 ms delay on each command 77, the 6 MiB
  // attachment goes up slowly. At k = 8 each stripe is 786432 bytes, which is 12 ranges per
  // server, so the kill lands mid-upload.
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=65536&max_parallel=1").status, 200);
  ASSERT_GT(cl.fault("kind=delay&delay_ms=200&group=6&command=77"), 0);
  write_random(cl.dir() + "/cut.bin", 6u << 20, 5);
  const std::string guid = "00112233445566778899aabbccddeef7";
  int status = 0;
  std::string body = upload("wallet_path=" + cl.data_root() + "/Wallets/Default&body=Hi&file_guid=" + guid +
                                "&attachments=%5B%22" + cl.dir() + "%2Fcut.bin%22%5D",
                            &status);
  ASSERT_EQ(status, 200) << body;
  // Meta and body are committed; the attachment's sessions are begun with some ranges sent.
  auto begun_everywhere = [&]() {
    for (int server : mail) {
      std::string c = cl.sim_get("/counters?server=" + std::to_string(server) + "&group=6").body;
      // The threshold of three matches the send's three files: meta, body and the one attachment.
      if (counter_of(c, 76, "applied") < 3 || counter_of(c, 77, "applied") < 3) return false;
    }
    return true;
  };
  // Polls for up to 30 s (600 × 50 ms) until every mail server shows the counts.
  for (int i = 0; i < 600 && !begun_everywhere(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(begun_everywhere());
  // Signal 9 ends the process at once, with no orderly shutdown of the send.
  cl.service().kill(9);
  ASSERT_TRUE(cl.restart_service());
  std::string r = receipt(guid);
  EXPECT_NE(r.find("\"upload\":{\"status\":\"failed\",\"error\":\"Interrupted by restart: the previous instance "
                   "exited before this upload finished\""),
            std::string::npos)
      << r;
  // The task that the upload started is reported failed after the restart, not left running.
  EXPECT_EQ(cl.wait_task(field(body, "task_id"), 10000), "failed");
  for (int server : mail) {
    std::string c = cl.sim_get("/counters?server=" + std::to_string(server) + "&group=6").body;
    EXPECT_GE(counter_of(c, 80, "requests"), 1) << server << " " << c;  // the attachment's session aborted
    std::string listed = cl.sim_get("/objects?server=" + std::to_string(server) + "&object_id=" + guid).body;
    EXPECT_EQ(listed.find("\"file_type\":10,"), std::string::npos) << server << " " << listed;
  }
  std::vector<std::string> left;
  EXPECT_NE(list_dir(cl.data_root() + "/ObjectTransfers/" + guid, LIST_ALL, &left), RC_OK);
  // Nothing resumes the send's uploads later.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int server : mail) {
    std::string listed = cl.sim_get("/objects?server=" + std::to_string(server) + "&object_id=" + guid).body;
    EXPECT_EQ(listed.find("\"file_type\":10,"), std::string::npos) << server << " " << listed;
  }
}

// A send whose range answers are held by the servers does not hold up an orderly stop; the stop
// aborts nothing, and the next start fails the send with the restart message and aborts its
// sessions.
TEST_F(MessageUploadE2e, AHeldAnswerDoesNotHoldUpShutdownAndTheSendFailsAtStart) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  // Dropping every command 77 answer leaves the send waiting on a range that never completes.
  ASSERT_GT(cl.fault("kind=drop&group=6&command=77"), 0);
  const std::string guid = "00112233445566778899aabbccddeef8";
  int status = 0;
  std::string body = upload("wallet_path=" + cl.data_root() + "/Wallets/Default&body=Held&file_guid=" + guid, &status);
  ASSERT_EQ(status, 200) << body;
  // Server 0 having received at least one command 77 shows the send is already waiting on a
  // dropped answer.
  auto held = [&]() { return counter_of(cl.sim_get("/counters?server=0&group=6").body, 77, "requests") >= 1; };
  for (int i = 0; i < 200 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(held());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cl.service().stop(15000), 0);
  // The stop must finish in under 8 s, well within the 15 s allowed, despite the held answer.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count(), 8);
  // No command 80 reached server 0 during the stop, so the stop itself aborted nothing.
  EXPECT_EQ(counter_of(cl.sim_get("/counters?server=0&group=6").body, 80, "requests"), 0);
  // Faults are cleared so the requests sent at the next start reach the server and are counted.
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  ASSERT_TRUE(cl.restart_service());
  std::string r = receipt(guid);
  EXPECT_NE(r.find("\"upload\":{\"status\":\"failed\",\"error\":\"Interrupted by restart: the previous instance "
                   "exited before this upload finished\""),
            std::string::npos)
      << r;
  // The start after the stop is what sends the abort, shown by command 80 now being counted.
  EXPECT_GE(counter_of(cl.sim_get("/counters?server=0&group=6").body, 80, "requests"), 1);
  std::vector<std::string> left;
  EXPECT_NE(list_dir(cl.data_root() + "/ObjectTransfers/" + guid, LIST_ALL, &left), RC_OK);
}

TEST_F(MessageUploadE2e, RefusalsWriteNoReceiptAndSendNothing) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  // The body file is one byte over 524288, and the service refuses it as plain_text_pelko_path
  // with the not-readable message.
  std::ofstream(cl.dir() + "/body.txt") << std::string(524289, 'a');
  std::ofstream(cl.dir() + "/doc.cbdf") << std::string("\x1c\x1c\x02body");
  // This attachment is used only together with email_file, where a large attachment is refused.
  write_random(cl.dir() + "/large.bin", 261789, 9);
  std::vector<std::string> coins;
  // A real coin file name from Mail/Bank lets the cases below check that coin files are never
  // accepted as an attachment or as email_file.
  ASSERT_EQ(list_dir(cl.data_root() + "/Wallets/Mail/Bank", LIST_FILES, &coins), RC_OK);
  ASSERT_FALSE(coins.empty());
  struct Case {
    std::string form;
    int status;
    std::string message;
  } cases[] = {
      {"wallet_path=" + cl.data_root() + "/Wallets/Default", 400, "Missing body source: supply one of body, plain_text_pelko_path, or email_file"},
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&body=x&email_file=/nonexistent", 400,
       "body, plain_text_pelko_path and email_file are mutually exclusive"},
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&body=x&file_guid=zz", 400, "Invalid file_guid format (expected 32 hex chars)"},
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&body=x&to=not%20an%20address", 400, "Invalid To address"},
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&body=x&attachments=%5B%22/nonexistent/file%22%5D", 400,
       "Attachment not found or not readable: /nonexistent/file"},
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&body=x&attachments=nope", 400, "Invalid attachment list"},
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&body=x&attachment_file_path=" + cl.data_root() +
           "/Wallets/Mail/Bank/../config.csv",
       400, "Attachment not found or not readable"},
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&plain_text_pelko_path=" + cl.dir() + "/body.txt", 400,
       "plain_text_pelko_path not found or not readable"},
      // A coin file is never sent.
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&body=x&attachment_file_path=" + cl.data_root() +
           "/Wallets/Mail/Bank/" + coins[0],
       400, "Attachment not found or not readable"},
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&email_file=" + cl.data_root() + "/Wallets/Mail/Bank/" + coins[0],
       400, "email_file not found or not readable"},
      // A ready document cannot describe the pages of a large attachment.
      {"wallet_path=" + cl.data_root() + "/Wallets/Default&email_file=" + cl.dir() + "/doc.cbdf&attachment_file_path=" +
           cl.dir() + "/large.bin",
       400, "email_file mode cannot add paging metadata for large attachments; use body or plain_text_pelko_path"},
  };
  // Every case must give its status and contain its message; receipts and servers are checked once
  // after all cases.
  for (const Case& c : cases) {
    int status = 0;
    std::string body = upload(c.form, &status);
    EXPECT_EQ(status, c.status) << c.form << " " << body;
    EXPECT_NE(body.find(c.message), std::string::npos) << c.form << " " << body;
  }
  std::string many = "[";
  // Builds 245 entries of "/a", one over the maximum. The count error comes back even though no
  // such file exists, so the count is checked before any path.
  for (int i = 0; i < 245; ++i) many += std::string(i ? "," : "") + "\"/a\"";
  many += "]";
  int status = 0;
  std::string body = upload("wallet_path=" + cl.data_root() + "/Wallets/Default&body=x&attachments=" + many, &status);
  EXPECT_EQ(status, 400);
  EXPECT_NE(body.find("Too many attachments: maximum is 244"), std::string::npos) << body;
  // No command 76 on any server shows that no refusal began an object.
  EXPECT_EQ(cl.sim_get("/counters?group=6").body.find("\"command\":76"), std::string::npos);
  std::vector<std::string> receipts;
  // None of the refused uploads wrote a receipt.
  list_dir(cl.data_root() + "/Wallets/Mail/Receipts", LIST_FILES, &receipts);
  EXPECT_TRUE(receipts.empty());
}

// Attachments go compressed where that pays (auto unless told otherwise): the stored object is the
// zlib stream and the receipt names the file the user gave; "off" stores the file as it is, and a
// photo is left alone in auto mode.
TEST_F(MessageUploadE2e, AttachmentsAreCompressedWhereThatPays) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  std::string text;
  // Grows about 1 MiB of text from 100 repeating lines, which compresses far below a quarter of
  // its size.
  for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i % 100) + " of a long report\n";
  std::ofstream(cl.dir() + "/report.txt") << text;
  write_random(cl.dir() + "/photo.jpg", 50000, 3);
  struct Case {
    std::string guid, mode;
    bool smaller;
  } cases[] = {{"00112233445566778899aabbccddeea1", "", true},
               {"00112233445566778899aabbccddeea2", "&compression=off", false}};
  for (const Case& c : cases) {
    int status = 0;
    std::string body = upload("wallet_path=" + cl.data_root() + "/Wallets/Default&body=See%20attached&file_guid=" + c.guid +
                                  c.mode + "&attachments=%5B%22" + cl.dir() + "%2Freport.txt%22%2C%22" + cl.dir() +
                                  "%2Fphoto.jpg%22%5D",
                              &status);
    ASSERT_EQ(status, 200) << body;
    ASSERT_EQ(cl.wait_task(field(body, "task_id"), 120000), "success") << c.mode;
    const std::string r = receipt(c.guid);
    // The report: stored as the user's file, its size the stored form's.
    size_t at = r.find("\"source\":\"" + cl.dir() + "/report.txt\"");
    ASSERT_NE(at, std::string::npos) << r;
    const uint64_t stored = std::stoull(field(r.substr(at), "size_bytes"));
    if (c.smaller)
      EXPECT_LT(stored, text.size() / 4) << r;
    else
      EXPECT_EQ(stored, text.size()) << r;
    at = r.find("\"source\":\"" + cl.dir() + "/photo.jpg\"");
    ASSERT_NE(at, std::string::npos) << r;
    // The random photo keeps its 50000 bytes in both modes, so auto mode stored it as it was.
    EXPECT_EQ(field(r.substr(at), "size_bytes"), "50000");
    // What the server holds is a stripe of the stored form.
    std::string listed = cl.sim_get("/objects?server=0&object_id=" + c.guid).body;
    size_t obj = listed.find("\"file_type\":10,");
    ASSERT_NE(obj, std::string::npos) << listed;
    // Each stripe holds the stored size divided by k = 8, rounded up; a stored size of 100 gives a
    // stripe of 13.
    EXPECT_EQ(std::stoull(field(listed.substr(obj), "size")), (stored + 7) / 8) << listed;  // k = 8
    std::vector<std::string> left;
    // The "-src" directory under ObjectTransfers is the staging place for this GUID, and it must
    // be gone once the send has finished.
    EXPECT_NE(list_dir(cl.data_root() + "/ObjectTransfers/" + c.guid + "-src", LIST_ALL, &left), RC_OK);
  }
}

}  // namespace
