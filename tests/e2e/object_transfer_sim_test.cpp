// Object transfers in this process against the simulated mail servers: an object up and back with
// the same bytes, capabilities, deletion, a pause and resume that sends no committed range again,
// a cancel that aborts the session, a server down and back, a lost PUT_RANGE answer, a background
// commit, an absurd advertised chunk, and a server that serves no mail.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "e2e/sim_fixture.h"
#include "mail/object_transfer.h"
#include "net/server_directory.h"
#include "runtime/fs.h"
#include "runtime/send_log.h"

namespace {

// Id of the simulated server that every job here targets; the send log reports it as kovra_id 11
// and error texts as "KOVRA 11".
constexpr int kMailServer = 11;

// Each byte is the low 8 bits of one mt19937 draw, so the same seed always yields the same file.
// Returning the path lets a test write and name the source in one expression.
std::string write_random(const std::string& path, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<char> v(n);
  for (auto& b : v) b = char(rng());
  std::ofstream(path, std::ios::binary).write(v.data(), std::streamsize(v.size()));
  return path;
}

// Gives the 64-character lowercase hex form (high nibble first) that the server's object listing
// uses, so the two can be compared as strings. Returns an empty string when hashing fails.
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

// The requests one server counted for one command of group 6.
long requests_of(const std::string& json, int command) {
  // The trailing comma in the key keeps command 7 from matching an entry for 77. From the first
  // matching entry, it looks for the next "requests": field. A command the server never counted
  // gives 0.
  std::string key = "\"group\":6,\"command\":" + std::to_string(command) + ",";
  size_t p = json.find(key);
  if (p == std::string::npos) return 0;
  p = json.find("\"requests\":", p);
  // 11 is the length of "requests": with its quotes and colon. stol reads the digits and stops at
  // the following comma or brace.
  return std::stol(json.substr(p + 11));
}

class ObjectTransferSim : public e2e::InProcessSim {
 protected:
  // The minted identity coin becomes key_, the key of every job in this suite, so exactly one must
  // come back.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InProcessSim::SetUp());
    std::vector<Coin> coins = mint_coins("1:1", cl.dir() + "/identity");
    ASSERT_EQ(coins.size(), 1u);
    key_ = coins[0];
  }

  // The 16-byte object id is id_byte repeated, so 0x21 lists as "2121…21". Each test uses its own
  // byte so its object can be found in the shared listing. Retention of 86400 s is one day.
  void prepare_upload(ObjectTransferJob* job, const std::string& source, uint8_t id_byte) {
    job->direction = TransferDirection::kUpload;
    job->server = kMailServer;
    job->key = key_;
    job->source_path = source;
    job->object_id.fill(id_byte);
    job->file_type = 10;
    job->retention_s = 86400;
    job->attempt_timeout_ms = 3000;
  }
  // The download is written to temporary_path and only then given the destination name, so the
  // temporary file must be gone after success.
  void prepare_download(ObjectTransferJob* job, uint8_t id_byte, const std::string& dest) {
    job->direction = TransferDirection::kDownload;
    job->server = kMailServer;
    job->key = key_;
    job->object_id.fill(id_byte);
    job->file_type = 10;
    job->destination_path = dest;
    job->temporary_path = dest + ".op.pelko.part";
    job->attempt_timeout_ms = 3000;
  }
  // Only group 6 counters are asked for. requests_of reads PUT_RANGE (77), the commit/coverage
  // command (78) and the session abort (80) from them.
  std::string counters() { return cl.sim_get("/counters?server=" + std::to_string(kMailServer) + "&group=6").body; }
  std::string objects() { return cl.sim_get("/objects?server=" + std::to_string(kMailServer)).body; }

  Coin key_;
};

TEST_F(ObjectTransferSim, ObjectGoesUpAndComesBackWithTheSameBytes) {
  // 50u << 20 is 52428800 bytes, the size the listing must show.
  std::string src = write_random(cl.dir() + "/up.bin", 50u << 20, 1);
  ObjectTransferJob up;
  prepare_upload(&up, src, 0x21);
  ASSERT_EQ(object_transfer_run(&up), TransferOutcome::kCompleted) << up.error;
  EXPECT_EQ(up.completed.load(), 50ull << 20);
  std::string listed = objects();
  EXPECT_NE(listed.find("\"object_id\":\"21212121212121212121212121212121\",\"file_type\":10,\"generation\":1,"
                        "\"size\":52428800,\"sha256\":\"" + sha_hex(src) + "\""),
            std::string::npos)
      << listed;

  ObjectTransferJob down;
  prepare_download(&down, 0x21, cl.dir() + "/down.bin");
  ASSERT_EQ(object_transfer_run(&down), TransferOutcome::kCompleted) << down.error;
  EXPECT_EQ(sha_hex(cl.dir() + "/down.bin"), sha_hex(src));
  EXPECT_FALSE(exists(down.temporary_path));

  // A second download never replaces the file now there.
  ObjectTransferJob again;
  prepare_download(&again, 0x21, cl.dir() + "/down.bin");
  // The destination written by the first download is still present, so this run must refuse rather
  // than overwrite.
  EXPECT_EQ(object_transfer_run(&again), TransferOutcome::kFailed);
  EXPECT_EQ(again.error, "Download destination already exists");
}

// The send log gets one COMMIT line per committed upload and one range summary per range run,
// with the figures of that run; a range to a server that just failed is not sent.
TEST_F(ObjectTransferSim, SendLogRecordsCommitAndRangeSummaries) {
  // With 65536-byte chunks and two workers, the figures in the send log below are predictable.
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=65536&max_parallel=2").status, 200);
  ASSERT_EQ(send_log_open(cl.dir(), true), RC_OK);
  // 5 * 65536 + 7 = 327687 bytes: five full chunks and one of 7 bytes, hence chunks_ok 6 and
  // bytes_ok 327687.
  std::string src = write_random(cl.dir() + "/logged.bin", 5 * 65536 + 7, 3);
  ObjectTransferJob up;
  prepare_upload(&up, src, 0x33);
  up.send_id = "s00112233445566ff";
  // Fills operation_id with 0x44, so it logs as 32 '4' characters. The download sets none, and its
  // summary shows 32 '0'.
  up.operation_id.fill(0x44);
  ASSERT_EQ(object_transfer_run(&up), TransferOutcome::kCompleted) << up.error;
  ObjectTransferJob down;
  prepare_download(&down, 0x33, cl.dir() + "/logged.back");
  ASSERT_EQ(object_transfer_run(&down), TransferOutcome::kCompleted) << down.error;
  send_log_close();
  std::ifstream in(cl.dir() + "/send.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string oid = "33333333333333333333333333333333";
  EXPECT_NE(text.find("\"send_id\":\"s00112233445566ff\",\"phase\":\"RANGE_SUM\",\"operation_id\":\"" +
                      std::string(32, '4') + "\",\"object_id\":\"" + oid +
                      "\",\"file_type\":10,\"kovra_id\":11,\"op\":\"put_range\",\"bytes_ok\":327687,\"chunks_ok\":6,"
                      "\"retries\":0,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"workers\":2,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"total_size\":327687,\"failed\":false,\"cancelled\":false,\"last_status\":250,\"error\":\"\"}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"phase\":\"COMMIT\",\"object_id\":\"" + oid +
                      "\",\"file_type\":10,\"kovra_id\":11,\"total_size\":327687,\"attempts\":1,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"status\":250,\"ok\":true}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"phase\":\"RANGE_SUM_DOWN\",\"operation_id\":\"" + std::string(32, '0') +
                      "\",\"object_id\":\"" + oid + "\",\"file_type\":10,\"kovra_id\":11,\"op\":\"get_range\","
                      "\"bytes_ok\":327687,"),
            std::string::npos)
      << text;

  // The server fails just before the ranges start: they wait (the job pauses), nothing is sent.
  std::string other = write_random(cl.dir() + "/cool.bin", 3 * 65536, 4);
  ObjectTransferJob cool;
  prepare_upload(&cool, other, 0x34);
  long before = requests_of(counters(), 77);
  std::atomic<bool> once{false};
  cool.on_progress = [&once](const ObjectTransferJob&) {
    // The exchange makes the failure record happen on the first progress callback only, even when
    // several workers report at once.
    if (!once.exchange(true)) record_result(kMailServer, 5, false, true);
  };
  EXPECT_EQ(object_transfer_run(&cool), TransferOutcome::kPaused);
  EXPECT_EQ(cool.error, "PUT_RANGE skipped: KOVRA 11 recently unavailable");
  EXPECT_EQ(requests_of(counters(), 77), before);
  // Its next run finds the server answering again and finishes.
  cool.on_progress = nullptr;
  // The same job object is run again and resumes from the state it kept when it paused.
  EXPECT_EQ(object_transfer_run(&cool), TransferOutcome::kCompleted) << cool.error;
}

// A server that no longer accepts the identity coin's number has it repaired through two helper
// servers, once, and the refused command is sent again; when the repair cannot be done the job
// ends with a clear failure instead of retrying.
TEST_F(ObjectTransferSim, RefusedIdentityCoinIsRepairedOnceThenRetried) {
  const std::string coin = "denomination=" + std::to_string(int(key_.denomination)) +
                           "&serial=" + std::to_string(key_.serial_number);
  // Changes the coin's number on server 11 only, so the other servers still hold the client's
  // number and can act as helpers.
  ASSERT_EQ(cl.sim_post("/coin", coin + "&an=" + std::string(32, 'e') + "&servers=" + std::to_string(kMailServer)).status,
            200);
  std::string src = write_random(cl.dir() + "/repair.bin", 100000, 9);
  ObjectTransferJob job;
  prepare_upload(&job, src, 0x35);
  ASSERT_EQ(object_transfer_run(&job), TransferOutcome::kCompleted) << job.error;
  // Exactly one repair was needed before the upload went through.
  EXPECT_EQ(job.key_repair, 1);
  EXPECT_NE(objects().find(sha_hex(src)), std::string::npos);

  // Now the number is wrong everywhere: no helper can vouch for it.
  ASSERT_EQ(cl.sim_post("/coin", coin + "&an=" + std::string(32, 'd')).status, 200);
  ObjectTransferJob lost;
  prepare_upload(&lost, src, 0x36);
  EXPECT_EQ(object_transfer_run(&lost), TransferOutcome::kFailed);
  EXPECT_EQ(lost.error, "Object transfer helper repair failed");
  EXPECT_EQ(lost.key_repair, 2);
}

TEST_F(ObjectTransferSim, CapabilitiesAndANonMailServer) {
  ObjectCapabilities caps;
  std::string why;
  // The mail server advertises 64 MiB as its largest chunk and a single object class.
  ASSERT_EQ(object_capabilities_query(kMailServer, key_, &caps, &why), RC_OK) << why;
  EXPECT_EQ(caps.protocol_min, 1);
  EXPECT_EQ(caps.max_chunk_bytes, 64u << 20);
  ASSERT_EQ(caps.classes.size(), 1u);
  EXPECT_EQ(caps.classes[0].media_type, 1);
  // Server 2 does not serve mail, and the query must fail with its status 89 named in why.
  EXPECT_NE(object_capabilities_query(2, key_, &caps, &why), RC_OK);
  EXPECT_NE(why.find("status 89"), std::string::npos) << why;
}

TEST_F(ObjectTransferSim, DeletedObjectIsNotFound) {
  std::string src = write_random(cl.dir() + "/del.bin", 3000, 2);
  ObjectTransferJob up;
  prepare_upload(&up, src, 0x31);
  ASSERT_EQ(object_transfer_run(&up), TransferOutcome::kCompleted) << up.error;
  ObjectTransferJob del;
  del.direction = TransferDirection::kDelete;
  del.server = kMailServer;
  del.key = key_;
  del.object_id.fill(0x31);
  del.file_type = 10;
  // The first upload created generation 1. The delete succeeds only against that generation and
  // moves the object to 2.
  del.expected_generation = 1;
  del.target_generation = 2;
  ASSERT_EQ(object_transfer_run(&del), TransferOutcome::kCompleted) << del.error;
  EXPECT_EQ(objects().find("31313131"), std::string::npos);
  ObjectTransferJob down;
  prepare_download(&down, 0x31, cl.dir() + "/gone.bin");
  EXPECT_EQ(object_transfer_run(&down), TransferOutcome::kFailed);
  // The failure must be classed as not found, not as a transport error, and its text carries the
  // server's status 202.
  EXPECT_EQ(down.last_result, RC_NOT_FOUND);
  EXPECT_NE(down.error.find("could not find the message or attachment on Pelko servers (KOVRA 11 status 202)"),
            std::string::npos)
      << down.error;
}

TEST_F(ObjectTransferSim, PausedUploadResumesWithoutResendingWhatTheServerHolds) {
  // One worker sends ranges one at a time, so the PUT_RANGE count follows progress closely. The
  // file is 64 chunks.
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=65536&max_parallel=1").status, 200);
  std::string src = write_random(cl.dir() + "/pause.bin", 64 * 65536, 3);
  std::atomic<bool> pause{false};
  ObjectTransferJob job;
  prepare_upload(&job, src, 0x41);
  job.pause = &pause;
  job.on_progress = [&](const ObjectTransferJob& j) {
    // The pause is requested once 20 chunks are done. With one worker the first run therefore
    // sends at least 20 and fewer than all 64 ranges.
    if (j.completed.load() >= 20 * 65536) pause = true;
  };
  ASSERT_EQ(object_transfer_run(&job), TransferOutcome::kPaused) << job.error;
  long sent_first = requests_of(counters(), 77);
  EXPECT_GE(sent_first, 20);
  EXPECT_LT(sent_first, 64);
  EXPECT_EQ(requests_of(counters(), 80), 0);  // a pause never aborts the session

  pause = false;
  job.on_progress = nullptr;
  ASSERT_EQ(object_transfer_run(&job), TransferOutcome::kCompleted) << job.error;
  // 64 over both runs means the resumed run sent only the ranges the server did not yet hold.
  EXPECT_EQ(requests_of(counters(), 77), 64);  // every range exactly once over both runs
  EXPECT_EQ(requests_of(counters(), 80), 0);
  EXPECT_NE(objects().find("41414141"), std::string::npos);
}

TEST_F(ObjectTransferSim, CancelAbortsTheServerSession) {
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=65536&max_parallel=1").status, 200);
  // 32 chunks, with the cancel requested after 4 are done, well before the end.
  std::string src = write_random(cl.dir() + "/cancel.bin", 32 * 65536, 4);
  std::atomic<bool> cancel{false};
  ObjectTransferJob job;
  prepare_upload(&job, src, 0x51);
  job.cancel = &cancel;
  job.on_progress = [&](const ObjectTransferJob& j) {
    if (j.completed.load() >= 4 * 65536) cancel = true;
  };
  ASSERT_EQ(object_transfer_run(&job), TransferOutcome::kCancelled);
  // Command 80 is the session abort, and a cancel sends it exactly once.
  EXPECT_EQ(requests_of(counters(), 80), 1);
  cancel = false;
  job.on_progress = nullptr;
  // The aborted session cannot be taken up again.
  EXPECT_EQ(object_transfer_run(&job), TransferOutcome::kFailed);
  EXPECT_EQ(objects().find("51515151"), std::string::npos);
}

TEST_F(ObjectTransferSim, ServerDownMidTransferThenBack) {
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=65536&max_parallel=2").status, 200);
  std::string src = write_random(cl.dir() + "/down.bin", 40 * 65536, 5);
  std::atomic<bool> once{false};
  std::atomic<int> fault_id{0};
  ObjectTransferJob job;
  prepare_upload(&job, src, 0x61);
  // A short attempt timeout lets attempts against the downed server fail quickly, so the job
  // pauses instead of waiting.
  job.attempt_timeout_ms = 1000;
  job.on_progress = [&](const ObjectTransferJob& j) {
    // The fault is injected only on the call that first sees 8 chunks done. At 7 chunks the
    // exchange stores false and the condition fails. At 8 it returns the old false and the
    // condition holds. After that it always returns true.
    if (!once.exchange(j.completed.load() >= 8 * 65536 || once.load()) && j.completed.load() >= 8 * 65536)
      fault_id = cl.fault("kind=down&servers=" + std::to_string(kMailServer));
  };
  ASSERT_EQ(object_transfer_run(&job), TransferOutcome::kPaused) << job.error;
  // A positive id shows the fault was actually injected and can be removed.
  ASSERT_GT(fault_id.load(), 0);
  ASSERT_EQ(cl.sim_post("/fault/remove", "id=" + std::to_string(fault_id.load())).status, 200);
  job.on_progress = nullptr;
  ASSERT_EQ(object_transfer_run(&job), TransferOutcome::kCompleted) << job.error;
  EXPECT_NE(objects().find(sha_hex(src)), std::string::npos);
}

TEST_F(ObjectTransferSim, LostPutRangeAnswerIsRetriedAndTheObjectCompletes) {
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=65536").status, 200);
  std::string src = write_random(cl.dir() + "/drop.bin", 6 * 65536, 6);
  // Exactly one PUT_RANGE answer from server 11 is dropped, so one range times out and is sent
  // again.
  cl.fault("kind=drop&group=6&command=77&count=1&servers=" + std::to_string(kMailServer));
  ObjectTransferJob job;
  prepare_upload(&job, src, 0x71);
  job.attempt_timeout_ms = 1500;
  ASSERT_EQ(object_transfer_run(&job), TransferOutcome::kCompleted) << job.error;
  EXPECT_GE(job.retries, 1u);
  // Six ranges plus the one resend give seven requests.
  EXPECT_EQ(requests_of(counters(), 77), 7);
}

TEST_F(ObjectTransferSim, BackgroundCommitIsPolledToTheEnd) {
  // The server finishes the commit in the background after 700 ms, so the client must poll until
  // it is done.
  ASSERT_EQ(cl.sim_post("/objects/config", "async_commit=1&commit_delay_ms=700").status, 200);
  std::string src = write_random(cl.dir() + "/async.bin", 200000, 7);
  ObjectTransferJob job;
  prepare_upload(&job, src, 0x81);
  ASSERT_EQ(object_transfer_run(&job), TransferOutcome::kCompleted) << job.error;
  EXPECT_GE(requests_of(counters(), 78), 2);  // coverage, then at least one poll
  EXPECT_NE(objects().find("81818181"), std::string::npos);
}

TEST_F(ObjectTransferSim, AnAdvertisedFourGibChunkIsNotBelieved) {
  // 4294967295 is 2^32 - 1 bytes. The job must cap its chunk at kMaxObjectChunk instead of taking
  // the advertised size.
  ASSERT_EQ(cl.sim_post("/objects/config", "preferred_chunk_bytes=4294967295&max_chunk_bytes=4294967295").status, 200);
  std::string src = write_random(cl.dir() + "/big.bin", 100000, 8);
  ObjectTransferJob job;
  prepare_upload(&job, src, 0x91);
  ASSERT_EQ(object_transfer_run(&job), TransferOutcome::kCompleted) << job.error;
  EXPECT_LE(job.chunk, kMaxObjectChunk);
}

}  // namespace
