// The object-transfer routes of the service against the simulated mail servers: an object up and
// back through the manager's tasks, an orderly stop mid-upload and a restart that finishes it
// without sending any range twice nor aborting the session, a cancel that aborts it, and the
// refusals of bad input (nothing started).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "e2e/cluster_fixture.h"

namespace {

// Every test uses this server index both as the kovra_id of its requests and as the simulator
// server whose counters and objects it reads.
constexpr int kMailServer = 13;

// Fills the file with n pseudo-random bytes from a seeded generator, so each test's content is the
// same on every run and different seeds give different files; the path is returned for use in a
// request.
std::string write_random(const std::string& path, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<char> v(n);
  for (auto& b : v) b = char(rng());
  std::ofstream(path, std::ios::binary).write(v.data(), std::streamsize(v.size()));
  return path;
}

// Returns the file's SHA-256 in lower-case hex, or an empty string when the file can't be hashed,
// so a missing file never matches a real hash.
std::string sha_hex(const std::string& path) {
  uint8_t sha[32];
  uint64_t n = 0;
  if (sha256_file(path, sha, &n) != RC_OK) return "";
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : sha) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// The first member `name` anywhere in a reply, as text (strings without their quotes).
std::string field(const std::string& body, const std::string& name) {
  // The match is textual, so a member of the same name in a nested object earlier in the reply
  // wins.
  size_t p = body.find("\"" + name + "\":");
  if (p == std::string::npos) return "";
  // Skips the two quotes, the name and the colon: for state that is 5 + 3 = 8 characters.
  p += name.size() + 3;
  if (p < body.size() && body[p] == '"') return body.substr(p + 1, body.find('"', p + 1) - p - 1);
  // A value that is not a string runs up to the next comma or closing brace; for example,
  // completed_bytes followed by 3145728 and a comma yields 3145728.
  return body.substr(p, body.find_first_of(",}", p) - p);
}

// A counter of one command of group 6 on one server ("requests", "applied").
long counter_of(const std::string& json, int command, const char* which) {
  // The key ends with a comma so that command 7 does not match the entry for 77, and a command
  // absent from the reply counts as 0.
  std::string key = "\"group\":6,\"command\":" + std::to_string(command) + ",";
  size_t p = json.find(key);
  if (p == std::string::npos) return 0;
  // The member is searched for from the command's entry onward, so the first such member at or
  // after that entry is taken.
  p = json.find(std::string("\"") + which + "\":", p);
  // std::stol reads the leading digits and stops at the comma or brace that follows them.
  return std::stol(json.substr(p + std::string(which).size() + 3));
}

class ObjectTransferE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::ClusterOptions o;
    // A coin is minted into the Mail wallet's Bank before the services start, and the hook reports
    // failure when mint_into returns an empty result.
    o.before_services = [this] { return !cl.mint_into(0, "2:1", "Wallets/Mail/Bank").empty(); };
    ASSERT_TRUE(cl.start(o)) << cl.sim_output();
  }
  // Group 6 counters of the mail server, as the JSON that counter_of reads.
  std::string counters() { return cl.sim_get("/counters?server=" + std::to_string(kMailServer) + "&group=6").body; }
  // A member missing from the status reply comes back as an empty string.
  std::string op_member(const std::string& op, const std::string& name) {
    auto r = cl.service().get("/api/pelko/net/object-transfers/status?operation_id=" + op);
    return field(r.body, name);
  }

  e2e::Cluster cl;
};

TEST_F(ObjectTransferE2e, UploadAndDownloadThroughTheRoutes) {
  // 3u << 20 is 3 MiB (3145728 bytes), which completed_bytes must equal once the upload is done.
  std::string src = write_random(cl.dir() + "/object.bin", 3u << 20, 11);
  auto up = cl.service().post("/api/pelko/net/objects/upload",
                              "source_path=" + src + "&kovra_id=" + std::to_string(kMailServer) +
                                  "&file_type=12&object_id=0123456789abcdef0123456789abcdef");
  ASSERT_EQ(up.status, 202) << up.body;
  EXPECT_NE(up.body.find("\"message\":\"Object upload accepted\""), std::string::npos) << up.body;
  std::string op = field(up.body, "operation_id");
  std::string task = field(up.body, "task_id");
  ASSERT_EQ(op.size(), 32u);
  EXPECT_EQ(cl.wait_task(task, 60000), "success");
  EXPECT_EQ(op_member(op, "state"), "completed");
  EXPECT_EQ(op_member(op, "completed_bytes"), std::to_string(3u << 20));
  // The simulator's object list must contain the source file's hash, so the server holds exactly
  // the uploaded bytes.
  EXPECT_NE(cl.sim_get("/objects?server=" + std::to_string(kMailServer)).body.find(sha_hex(src)), std::string::npos);

  std::string dest = cl.dir() + "/back.bin";
  auto down = cl.service().post("/api/pelko/net/objects/download",
                                "destination_path=" + dest + "&object_id=0123456789abcdef0123456789abcdef&kovra_id=" +
                                    std::to_string(kMailServer) + "&file_type=12");
  ASSERT_EQ(down.status, 202) << down.body;
  EXPECT_EQ(cl.wait_task(field(down.body, "task_id"), 60000), "success");
  EXPECT_EQ(sha_hex(dest), sha_hex(src));
  // The file now there is never replaced.
  auto again = cl.service().post("/api/pelko/net/objects/download",
                                 "destination_path=" + dest + "&object_id=0123456789abcdef0123456789abcdef&kovra_id=" +
                                     std::to_string(kMailServer) + "&file_type=12");
  EXPECT_EQ(again.status, 409) << again.body;

  auto caps = cl.service().get("/api/pelko/net/objects/capabilities?kovra_id=" + std::to_string(kMailServer));
  ASSERT_EQ(caps.status, 200) << caps.body;
  EXPECT_NE(caps.body.find("\"message\":\"Object Transfer capabilities\""), std::string::npos);
  // The capabilities reply must advertise a chunk limit of 67108864 bytes, which is 64 << 20.
  EXPECT_NE(caps.body.find("\"max_chunk_bytes\":67108864"), std::string::npos) << caps.body;
}

// A download killed halfway resumes at the next start from the ranges it still misses: its stored
// ranges survive every progress save, so no range is fetched twice beyond those in flight at the kill.
TEST_F(ObjectTransferE2e, KilledMidDownloadResumesWithTheRangesItStillMisses) {
  // The simulator serves 64 KiB ranges one at a time, so the 4 MiB object (64 × 65536 bytes)
  // downloads as 64 range requests of command 82.
  ASSERT_EQ(cl.sim_post("/objects/config", "max_range_bytes=65536&max_parallel=1").status, 200);
  std::string src = write_random(cl.dir() + "/ranged.bin", 64 * 65536, 19);
  auto up = cl.service().post("/api/pelko/net/objects/upload",
                              "source_path=" + src + "&kovra_id=" + std::to_string(kMailServer) +
                                  "&file_type=12&object_id=00112233445566778899aabbccddeeff");
  ASSERT_EQ(up.status, 202) << up.body;
  ASSERT_EQ(cl.wait_task(field(up.body, "task_id"), 60000), "success");
  // Each command 82 answer on the mail server is delayed by 60 ms, so 24 applied ranges take about
  // 1.44 s.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=60&group=6&command=82&servers=" + std::to_string(kMailServer)), 0);
  const std::string dest = cl.dir() + "/ranged-back.bin";
  auto down = cl.service().post("/api/pelko/net/objects/download",
                                "destination_path=" + dest + "&object_id=00112233445566778899aabbccddeeff&kovra_id=" +
                                    std::to_string(kMailServer) + "&file_type=12&preferred_range_bytes=65536");
  ASSERT_EQ(down.status, 202) << down.body;
  const std::string op = field(down.body, "operation_id");
  // Past a second, so the stored progress was saved at least once with ranges still missing.
  for (int i = 0; i < 300 && counter_of(counters(), 82, "applied") < 24; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(counter_of(counters(), 82, "applied"), 24);
  // Signal 9 ends the service without an orderly shutdown, so only progress it had already stored
  // survives.
  cl.service().kill(9);
  // before serves only the failure message below, to show how far the first run got.
  const long before = counter_of(counters(), 82, "applied");
  ASSERT_TRUE(cl.restart_service());
  for (int i = 0; i < 600 && op_member(op, "state") != "completed"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(op_member(op, "state"), "completed") << op_member(op, "error");
  EXPECT_EQ(sha_hex(dest), sha_hex(src));
  // The bound allows two ranges fetched again on top of the 64 the object needs.
  EXPECT_LE(counter_of(counters(), 82, "applied"), 64 + 2) << "before the kill: " << before;
}

TEST_F(ObjectTransferE2e, OrderlyStopMidUploadThenRestartFinishesWithoutResendingOrAborting) {
  // With 64 KiB chunks sent one at a time, the 8 MiB source goes up as 128 ranges of command 77,
  // each delayed by 60 ms through the fault below.
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=65536&max_parallel=1").status, 200);
  ASSERT_GT(cl.fault("kind=delay&delay_ms=60&group=6&command=77&servers=" + std::to_string(kMailServer)), 0);
  std::string src = write_random(cl.dir() + "/slow.bin", 128 * 65536, 12);
  auto up = cl.service().post("/api/pelko/net/objects/upload",
                              "source_path=" + src + "&kovra_id=" + std::to_string(kMailServer) + "&file_type=10");
  ASSERT_EQ(up.status, 202) << up.body;
  std::string op = field(up.body, "operation_id");
  for (int i = 0; i < 200 && counter_of(counters(), 77, "applied") < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Ten applied ranges ensure the restart lands mid-upload, with most of the 128 still to send.
  ASSERT_GE(counter_of(counters(), 77, "applied"), 10);
  // No kill precedes this restart, unlike in the killed tests, so the service goes through the
  // stop this test is about.
  ASSERT_TRUE(cl.restart_service());
  EXPECT_EQ(counter_of(counters(), 80, "requests"), 0);  // the stop never aborted the session
  for (int i = 0; i < 600 && op_member(op, "state") != "completed"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(op_member(op, "state"), "completed") << op_member(op, "error");
  // Exactly 128 applied ranges means each range reached the server once across both runs.
  EXPECT_EQ(counter_of(counters(), 77, "applied"), 128);  // no range the server held went twice
  EXPECT_EQ(counter_of(counters(), 80, "requests"), 0);
  EXPECT_NE(cl.sim_get("/objects?server=" + std::to_string(kMailServer)).body.find(sha_hex(src)), std::string::npos);
}

TEST_F(ObjectTransferE2e, KilledMidUploadResumesAtStartAndALostSourceFailsIt) {
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=65536&max_parallel=1").status, 200);
  ASSERT_GT(cl.fault("kind=delay&delay_ms=60&group=6&command=77&servers=" + std::to_string(kMailServer)), 0);
  std::string kept = write_random(cl.dir() + "/kept.bin", 48 * 65536, 15);
  std::string lost = write_random(cl.dir() + "/lost.bin", 48 * 65536, 16);
  std::string ops[2], tasks[2];
  const std::string* files[2] = {&kept, &lost};
  // Two uploads of 48 chunks each are started together, with file_type 10 and 11 built from the
  // loop index.
  for (int i = 0; i < 2; ++i) {
    auto up = cl.service().post("/api/pelko/net/objects/upload",
                                "source_path=" + *files[i] + "&kovra_id=" + std::to_string(kMailServer) +
                                    "&file_type=1" + std::to_string(i));
    ASSERT_EQ(up.status, 202) << up.body;
    ops[i] = field(up.body, "operation_id");
    tasks[i] = field(up.body, "task_id");
  }
  // The wait for 8 applied ranges in all is not asserted, so the kill may come sooner if the
  // server is slow.
  for (int i = 0; i < 200 && counter_of(counters(), 77, "applied") < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cl.service().kill(9);
  // The second source is deleted while the service is down, so after the restart its upload has no
  // source to read from.
  ASSERT_EQ(std::remove(lost.c_str()), 0);
  ASSERT_TRUE(cl.restart_service());
  for (int i = 0; i < 600 && op_member(ops[0], "state") != "completed"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(op_member(ops[0], "state"), "completed") << op_member(ops[0], "error");
  EXPECT_EQ(op_member(ops[1], "state"), "failed");
  EXPECT_EQ(op_member(ops[1], "error"), "Staged upload data lost across restart");
  // The resumed upload still reports through the task the front end had.
  EXPECT_EQ(op_member(ops[0], "task_id"), tasks[0]);
  // The front end's original task, not only the operation, must also reach success.
  EXPECT_EQ(cl.wait_task(tasks[0], 30000), "success");
  EXPECT_NE(cl.sim_get("/objects?server=" + std::to_string(kMailServer)).body.find(sha_hex(kept)), std::string::npos);
}

TEST_F(ObjectTransferE2e, AHeldAnswerDoesNotHoldUpShutdown) {
  // Every PUT_RANGE answer is lost and its connection held open by the server.
  ASSERT_GT(cl.fault("kind=drop&group=6&command=77&servers=" + std::to_string(kMailServer)), 0);
  std::string src = write_random(cl.dir() + "/held.bin", 200000, 17);
  auto up = cl.service().post("/api/pelko/net/objects/upload",
                              "source_path=" + src + "&kovra_id=" + std::to_string(kMailServer) + "&file_type=10");
  ASSERT_EQ(up.status, 202) << up.body;
  for (int i = 0; i < 200 && counter_of(counters(), 77, "requests") < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(counter_of(counters(), 77, "requests"), 1);
  // Timing starts only after the first command 77 request has reached the server, so the stop
  // begins with that request's answer outstanding.
  auto started = std::chrono::steady_clock::now();
  // The stop is allowed up to 15 s, but it must return 0 in under 8 s.
  EXPECT_EQ(cl.service().stop(15000), 0);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count(), 8);
  // The stop sent no command 80 request, so the session was not aborted.
  EXPECT_EQ(counter_of(counters(), 80, "requests"), 0);
}

TEST_F(ObjectTransferE2e, CancelAbortsTheSession) {
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=65536&max_parallel=1").status, 200);
  ASSERT_GT(cl.fault("kind=delay&delay_ms=60&group=6&command=77&servers=" + std::to_string(kMailServer)), 0);
  std::string src = write_random(cl.dir() + "/cancel.bin", 64 * 65536, 13);
  auto up = cl.service().post("/api/pelko/net/objects/upload",
                              "source_path=" + src + "&kovra_id=" + std::to_string(kMailServer) + "&file_type=10");
  ASSERT_EQ(up.status, 202) << up.body;
  std::string op = field(up.body, "operation_id");
  for (int i = 0; i < 200 && counter_of(counters(), 77, "applied") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Cancel is posted once three ranges are applied, or after about 10 s of polling, since the wait
  // is not asserted.
  auto c = cl.service().post("/api/pelko/net/object-transfers/cancel", "operation_id=" + op);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_NE(c.body.find("Cancellation requested"), std::string::npos);
  for (int i = 0; i < 100 && op_member(op, "state") != "cancelled"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(op_member(op, "state"), "cancelled");
  // The cancel sent exactly one command 80 request, the session abort that the stop tests expect
  // never to see.
  EXPECT_EQ(counter_of(counters(), 80, "requests"), 1);
  auto again = cl.service().post("/api/pelko/net/object-transfers/resume", "operation_id=" + op);
  // A cancelled operation can't be resumed, so the resume is refused with 409.
  EXPECT_EQ(again.status, 409) << again.body;
}

TEST_F(ObjectTransferE2e, BadInputIsRefusedAndStartsNothing) {
  std::string src = write_random(cl.dir() + "/small.bin", 1000, 14);
  // Each case gives the method, the target, the form body, the expected status and the message the
  // reply must carry.
  struct Case {
    bool post;
    std::string target, form;
    int status;
    const char* message;
  } cases[] = {
      {false, "/api/pelko/net/objects/upload?source_path=" + src, "", 405, "Method not allowed"},
      {true, "/api/pelko/net/objects/upload", "kovra_id=1", 400, "source_path is required"},
      {true, "/api/pelko/net/objects/upload", "source_path=" + src + "&kovra_id=25", 400, "kovra_id is out of range"},
      {true, "/api/pelko/net/objects/upload", "source_path=" + src + "&kovra_id=x", 400, "Invalid kovra_id"},
      {true, "/api/pelko/net/objects/upload", "source_path=" + src + "&expected_generation=3", 400,
       "Create requires expected_generation=0"},
      {true, "/api/pelko/net/objects/upload", "source_path=" + src + "&object_id=abc", 400, "Invalid object_id"},
      {true, "/api/pelko/net/objects/delete", "object_id=0123456789abcdef0123456789abcdef&expected_generation=5&target_generation=5",
       400, "target_generation must be greater than expected_generation"},
      {true, "/api/pelko/net/objects/download", "object_id=0123456789abcdef0123456789abcdef", 400,
       "destination_path is required"},
      {true, "/api/pelko/net/objects/upload", "source_path=" + cl.data_root() + "/Wallets/Default/config.csv", 400,
       "source_path may not lie inside a wallet"},
      {true, "/api/pelko/net/objects/download",
       "object_id=0123456789abcdef0123456789abcdef&destination_path=" + cl.data_root() + "/Wallets/Default/Bank/x.bin",
       400, "destination_path may not lie inside a wallet"},
      {false, "/api/pelko/net/object-transfers/status?operation_id=12", "", 400, "Invalid operation_id"},
      {false, "/api/pelko/net/object-transfers/status", "", 400, "operation_id is required"},
      {false, "/api/pelko/net/object-transfers/status?operation_id=0123456789abcdef0123456789abcdef", "", 404,
       "Transfer not found"},
      {true, "/api/pelko/net/object-transfers/cancel", "operation_id=0123456789abcdef0123456789abcdef", 404,
       "Transfer could not be cancelled"},
  };
  // GET cases carry their parameters in the target's query, and their form is left empty.
  for (const Case& c : cases) {
    auto r = c.post ? cl.service().post(c.target, c.form) : cl.service().get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.form << " " << r.body;
    EXPECT_NE(r.body.find(std::string("\"message\":\"") + c.message + "\""), std::string::npos)
        << c.target << " " << c.form << " " << r.body;
  }
  // None of the refused requests reached the server, since command 76 counted no request.
  EXPECT_EQ(counter_of(counters(), 76, "requests"), 0);
}

TEST_F(ObjectTransferE2e, ReceiptRouteReturnsTheFileAsStored) {
  // The receipt is written straight into the Mail wallet's Receipts folder, which is created
  // first, so the route is tested without an upload.
  const std::string receipts = cl.data_root() + "/Wallets/Mail/Receipts";
  ASSERT_EQ(std::system(("mkdir -p '" + receipts + "'").c_str()), 0);
  const std::string stored = "{\"version\":1,\"file_guid\":\"00112233445566778899aabbccddeeff\",\"upload\":{}}";
  std::ofstream(receipts + "/00112233445566778899aabbccddeeff.json") << stored;
  // In the first case the guid is upper-case, and it must still find the file stored under its
  // lower-case name.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"?guid=00112233445566778899AABBCCDDEEFF", 200, stored},
      {"", 400, "Missing required parameter: guid"},
      {"?guid=0011", 400, "Invalid guid format (expected 32 hex chars)"},
      {"?guid=00112233445566778899aabbccddeefg", 400, "Invalid guid format (expected 32 hex chars)"},
      {"?guid=ffffffffffffffffffffffffffffffff", 404, "Receipt not found"},
  };
  for (const Case& c : cases) {
    auto r = cl.service().get("/api/pelko/receipts" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    // Errors are matched by their message only, while a success must equal the stored text
    // exactly.
    if (c.status == 200)
      EXPECT_EQ(r.body, c.body);
    else
      EXPECT_NE(r.body.find("\"message\":\"" + c.body + "\""), std::string::npos) << r.body;
  }
}

}  // namespace
