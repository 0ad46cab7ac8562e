// The executor's typed outcomes, its run deadline and its call observer, against hand-made
// servers on loopback: each server id is wired to one behaviour (honest, refusing, silent, closed
// port, over-long answer, UDP), and a run asks only the servers a case is about.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/call_log.h"
#include "net/executor.h"
#include "net/kovra_protocol.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "runtime/send_log.h"
#include "runtime/telemetry.h"
#include "support/loopback_servers.h"
#include "support/test_support.h"

// Outcomes print by name in failure messages.
void PrintTo(ServerOutcome outcome, std::ostream* os) { *os << server_outcome_name(outcome); }

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::LoopbackResponder;

// What each server id is wired to.
constexpr int kHonest = 0;
constexpr int kRefusing = 1;       // status 252, no body, no echo
constexpr int kSilent = 2;         // reads the request and never answers
constexpr int kSilentToo = 3;
constexpr int kClosedPort = 4;     // nothing listens
constexpr int kOverLong = 5;       // a 200-byte body
constexpr int kNoBody = 6;         // honest; the cases' body builder fails for it
constexpr int kOutsideSubset = 7;  // honest
constexpr int kUnavailable = 8;    // honest, but saved as unavailable in kovra_stats.csv
constexpr int kUdp = 9;            // honest over UDP only
// 10..24: honest

bool recv_all(int fd, uint8_t* p, size_t n) {
  // recv can return fewer bytes than asked, so this keeps reading until all n have arrived. A
  // return of 0 (the peer closed) or an error gives false, and whatever was read so far stays in
  // p.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One version 1 request of type 0: the header and the body its 16-bit length announces.
Bytes read_request(int fd) {
  // The header is read first because only the header says how long the body is.
  Bytes r(kovra::kHeaderSize);
  if (!recv_all(fd, r.data(), r.size())) return {};
  // The body length is two big-endian bytes starting at kBodyLength. For example, the bytes 0x01
  // 0x02 give 258.
  const size_t body = size_t(r[kovra::req1::kBodyLength]) << 8 | r[kovra::req1::kBodyLength + 1];
  r.resize(kovra::kHeaderSize + body);
  // An empty body needs no second read. Any short read returns an empty vector, and every handler
  // below treats that as "no request, send nothing".
  if (body && !recv_all(fd, r.data() + kovra::kHeaderSize, body)) return {};
  return r;
}

// An answer to `request` with `status` and `body_bytes` bytes of body; the challenge is echoed
// unless `echo` is false.
Bytes answer(const Bytes& request, uint8_t status, size_t body_bytes = 0, bool echo = true) {
  // The whole answer starts as 0x41 filler, so any body bytes are non-zero. Only the header is
  // then zeroed before its fields are set.
  Bytes a(kovra::kHeaderSize + body_bytes, 0x41);
  std::fill(a.begin(), a.begin() + kovra::kHeaderSize, 0);
  // Byte 0 repeats the server id the request carried, and byte 2 holds the status.
  a[0] = request[kovra::req1::kServerId];
  a[2] = status;
  // The body length goes into bytes 9-11 as 24 bits, big-endian. For example, body_bytes 200 gives
  // 0x00 0x00 0xC8.
  a[9] = static_cast<uint8_t>(body_bytes >> 16);
  a[10] = static_cast<uint8_t>(body_bytes >> 8);
  a[11] = static_cast<uint8_t>(body_bytes);
  // This copies the request's first 16 body bytes (the challenge) into answer bytes 16-31. The
  // size check skips the copy for a request too short to hold them, and with echo false those
  // bytes stay zero.
  if (echo && request.size() >= kovra::kHeaderSize + 16)
    std::copy(request.begin() + kovra::kHeaderSize, request.begin() + kovra::kHeaderSize + 16, a.begin() + 16);
  return a;
}

void send_all(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL stops a peer that already closed from raising SIGPIPE in the test process. On
    // any error the rest of the answer is simply dropped.
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Elapsed wall time in whole milliseconds on the monotonic clock, so the bounds on how long runs
// take are not affected by clock changes.
long long ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The responders are members, so they are constructed, and have their ports, before SetUp runs.
// SetUp then writes those ports into the server list.
class ExecutorOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caller's log level is saved here and restored in TearDown. Raising it to errors keeps
    // the expected failures of these cases out of the output.
    level_ = log_min_level();
    log_set_min_level(LOG_ERROR);
    // Both CSV files written below go into the temporary directory set as the data root, so no
    // real configuration is touched.
    set_data_root(dir_.path());
    // A port nothing listens on, so a connection to the closed-port server id is refused.
    const int closed = testsupport::free_tcp_port();
    std::string ips;
    std::string stats =
        "# KOVRA Statistics\n# kovra_id,last_response_ms,is_available,success_count,error_count,timeout_count\n";
    // There is one line per server id in each file. Every id defaults to the shared honest
    // responder, and only the ids with another behaviour are pointed elsewhere.
    for (int i = 0; i < kovra::kServerCount; ++i) {
      int port = honest_.port();
      if (i == kRefusing) port = refusing_.port();
      if (i == kSilent || i == kSilentToo) port = silent_.port();
      if (i == kClosedPort) port = closed;
      if (i == kOverLong) port = over_long_.port();
      if (i == kUdp) port = udp_.port();
      ips += "127.0.0.1:" + std::to_string(port) + ",K\n";
      // The columns follow the stats header above. is_available is 0 only for kUnavailable, and
      // every counter starts at 0.
      stats += std::to_string(i) + ",0," + (i == kUnavailable ? "0" : "1") + ",0,0,0\n";
    }
    ASSERT_TRUE(testsupport::write_file(dir_.sub("kovra_ips.csv"), ips));
    ASSERT_TRUE(testsupport::write_file(dir_.sub("kovra_stats.csv"), stats));
    // The transport is set up once per test here and released in TearDown, after the call observer
    // has been cleared.
    ASSERT_EQ(transport_init(true), RC_OK);
    executor_options_init(&o_);
    // A 3 s attempt time-out is the default for every case. Cases that need another value set it
    // through their tweak, and the options are restored afterwards.
    o_.attempt_timeout_ms = 3000;
    o_.early_finish_count = 0;
  }
  void TearDown() override {
    // Clearing the observer first means a lambda from a finished test, which captures that test's
    // locals, can never be called again.
    executor_set_call_observer({});
    transport_cleanup();
    set_data_root("");
    log_set_min_level(level_);
  }
  // Runs an echo; no thread, socket or run of it may be left afterwards.
  ResultCode run(ExecutorResults* res, const BodyBuilder& builder = {}) {
    // Every run in these tests goes through here. The two checks prove that nothing outlives a
    // run, including runs cut off by a deadline or by cancellation.
    ResultCode rc = executor_run(kovra::group::kStatus, kovra::cmd::kEcho, builder, &o_, res);
    EXPECT_EQ(transport_active_sockets(), 0);
    EXPECT_EQ(executor_active_runs(), 0);
    return rc;
  }

  testsupport::TempDir dir_;
  int level_ = LOG_INFO;
  // The index is the id byte of the request taken modulo kServerCount, so even a stray id stays in
  // bounds. The counters are atomic because the responder's handler and the test body both touch
  // them.
  std::atomic<int> asked_[kovra::kServerCount] = {};  // requests the honest server got, per server id
  // This answers status 250 with the challenge echoed. A connection that closes before a whole
  // request arrives gets no answer.
  LoopbackResponder honest_{[this](int fd) {
    Bytes req = read_request(fd);
    if (req.empty()) return;
    ++asked_[req[kovra::req1::kServerId] % kovra::kServerCount];
    send_all(fd, answer(req, 250));
  }};
  // The answer carries no echo, so the refusal cannot prove anything beyond its status.
  LoopbackResponder refusing_{[](int fd) {
    Bytes req = read_request(fd);
    if (!req.empty()) send_all(fd, answer(req, 252, 0, false));
  }};
  // The request is read and then the socket is drained until the peer closes. The connection stays
  // open, so the executor sees no close, only silence that its time-out, deadline or cancel has to
  // end.
  LoopbackResponder silent_{[](int fd) {
    read_request(fd);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }};
  // A 200-byte body. The case that uses this server lowers response_limit to 64, so the answer is
  // too long.
  LoopbackResponder over_long_{[](int fd) {
    Bytes req = read_request(fd);
    if (!req.empty()) send_all(fd, answer(req, 250, 200));
  }};
  // Each datagram is handled on its own. One shorter than a header plus the 16-byte challenge is
  // ignored, and the answer goes back to the sender's address.
  LoopbackResponder udp_{[](int fd, const sockaddr_in& from, const Bytes& req) {
    if (req.size() < kovra::kHeaderSize + 16) return;
    Bytes a = answer(req, 250);
    ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  }};
  // executor_options_init in SetUp gives every test fresh options. Each case in the table saves
  // and restores them, so a tweak never leaks into the next case.
  ExecutorOptions o_;
};

TEST_F(ExecutorOutcomes, EachWayARequestCanEndHasItsOwnOutcome) {
  // Only kNoBody fails here. That server ends with LOCAL_ERROR and is never attempted, while every
  // other server is unaffected by the builder.
  const BodyBuilder fails_for_no_body = [](int id, Secret*) { return id == kNoBody ? RC_ERROR : RC_OK; };
  // subset lists the ids the run asks, and an empty subset asks nobody. The expected flags record
  // whether a request went out and whether any answer came back.
  struct Case {
    const char* name;
    int server;
    std::vector<int> subset;
    std::function<void(ExecutorOptions&)> tweak;
    bool cancel;  // executor_cancel from another thread while the run waits
    ServerOutcome outcome;
    bool attempted;
    bool responded;
  } cases[] = {
      {"answered", kHonest, {kHonest}, {}, false, ServerOutcome::ANSWERED, true, true},
      {"refusal status", kRefusing, {kRefusing}, {}, false, ServerOutcome::REFUSED, true, true},
      {"attempt time-out", kSilent, {kSilent}, [](ExecutorOptions& o) { o.attempt_timeout_ms = 300; }, false,
       ServerOutcome::TIMED_OUT, true, false},
      {"executor_cancel", kSilent, {kSilent}, [](ExecutorOptions& o) { o.attempt_timeout_ms = 10000; }, true,
       ServerOutcome::CANCELLED, true, false},
      {"closed port", kClosedPort, {kClosedPort}, {}, false, ServerOutcome::NETWORK_ERROR, true, false},
      {"answer above the response limit", kOverLong, {kOverLong}, [](ExecutorOptions& o) { o.response_limit = 64; },
       false, ServerOutcome::BAD_RESPONSE, true, false},
      {"body not built", kNoBody, {kNoBody}, {}, false, ServerOutcome::LOCAL_ERROR, false, false},
      {"outside the subset", kOutsideSubset, {}, {}, false, ServerOutcome::SKIPPED, false, false},
      {"unavailable", kUnavailable, {kUnavailable}, [](ExecutorOptions& o) { o.skip_unavailable = true; }, false,
       ServerOutcome::SKIPPED, false, false},
      {"answered over UDP", kUdp, {kUdp}, [](ExecutorOptions& o) { o.transport = TRANSPORT_UDP; }, false,
       ServerOutcome::ANSWERED, true, true},
  };
  // Each case is one run that asks only the servers in its subset. The outcome is then read from
  // the entry of the case's own server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutorOptions saved = o_;
    o_.server_subset = c.subset;
    // Each case gets its own call id, for example 0xC0DE0002 for server 2. The canceller hands
    // this id to executor_cancel.
    o_.call_id = 0xC0DE0000u + static_cast<uint32_t>(c.server);
    if (c.tweak) c.tweak(o_);
    std::thread canceller;
    // The canceller polls for up to 400 × 5 ms = 2 s until the run shows as active. It then waits
    // 150 ms more so the request to the silent server is in flight before cancelling. With a 10 s
    // attempt time-out, only the cancel can end this run early.
    if (c.cancel)
      canceller = std::thread([id = o_.call_id] {
        for (int i = 0; i < 400 && executor_active_runs() == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        executor_cancel(id);
      });
    auto res = std::make_unique<ExecutorResults>();
    const auto t0 = std::chrono::steady_clock::now();
    ResultCode rc = run(res.get(), fails_for_no_body);
    const long long ms = ms_since(t0);
    // The join comes before the options are restored and before any ASSERT can return. That way
    // the thread never outlives its case.
    if (canceller.joinable()) canceller.join();
    o_ = saved;
    // The run as a whole succeeds even when its one server fails. Per-server failures show only in
    // the results.
    ASSERT_EQ(rc, RC_OK);

    // servers is indexed by server id, so the entry exists even for a server the run skipped.
    const ServerResult& r = res->servers[c.server];
    EXPECT_EQ(r.outcome, c.outcome) << server_outcome_name(r.outcome) << ": " << r.error_text;
    EXPECT_EQ(r.attempted, c.attempted);
    EXPECT_EQ(r.responded, c.responded);
    // timed_out and success must agree with the outcome. success is set only for ANSWERED, so a
    // refusal has success false while responded is true.
    EXPECT_EQ(r.timed_out, c.outcome == ServerOutcome::TIMED_OUT);
    EXPECT_EQ(r.success, c.outcome == ServerOutcome::ANSWERED);
    if (c.outcome == ServerOutcome::REFUSED) {
      EXPECT_EQ(r.status, 252);
    }
    if (c.cancel) {
      EXPECT_LT(ms, 5000) << "a cancelled run must not wait for its 10 s time-out";
    }
    // The counters follow the outcomes; servers outside the subset are skipped.
    const bool asked = std::find(c.subset.begin(), c.subset.end(), c.server) != c.subset.end();
    // A time-out has its own counter, and a refusal counts as neither error nor time-out. The four
    // outcomes listed here are the ones counted as errors.
    const bool error = c.outcome == ServerOutcome::CANCELLED || c.outcome == ServerOutcome::NETWORK_ERROR ||
                       c.outcome == ServerOutcome::BAD_RESPONSE || c.outcome == ServerOutcome::LOCAL_ERROR;
    // The success counter follows responded, not success. So a refusal adds 1 here even though its
    // server result has success false.
    EXPECT_EQ(res->success, c.responded ? 1 : 0);
    EXPECT_EQ(res->timeout, c.outcome == ServerOutcome::TIMED_OUT ? 1 : 0);
    EXPECT_EQ(res->error, error ? 1 : 0);
    // There are 25 ids (0 to 24); every id outside the subset is skipped, plus the asked server
    // when it was skipped itself. Worked: unavailable gives 25 − 1 + 1 = 25, outside the subset
    // gives 25 − 0 = 25, and answered gives 25 − 1 = 24.
    EXPECT_EQ(res->skipped,
              25 - static_cast<int>(c.subset.size()) + (asked && c.outcome == ServerOutcome::SKIPPED ? 1 : 0));
    // No server the case left out of its subset may have been touched.
    for (int i = 0; i < kovra::kServerCount; ++i) {
      if (std::find(c.subset.begin(), c.subset.end(), i) == c.subset.end()) {
        EXPECT_EQ(res->servers[i].outcome, ServerOutcome::SKIPPED) << i;
      }
    }
  }
}

TEST_F(ExecutorOutcomes, ParallelRunEndsAtItsDeadlineAndTimesOutTheServersStillWaitedFor) {
  // Three honest servers and two silent ones. The silent two can only end through the deadline.
  o_.server_subset = std::vector<int>{kHonest, kSilent, kSilentToo, 10, 11};
  o_.attempt_timeout_ms = 10000;
  // 500 ms is far below the 10 s attempt time-out, so the run's end time shows which of the two
  // limits acted.
  o_.deadline_ms = 500;
  auto res = std::make_unique<ExecutorResults>();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(res.get()), RC_OK);
  const long long ms = ms_since(t0);
  // The run cannot end before the deadline, because the silent servers never answer. The 20 ms
  // margin allows for timer slack.
  EXPECT_GE(ms, 480);
  EXPECT_LT(ms, 5000) << "the run must end at its deadline, not at the 10 s attempt time-out";
  EXPECT_TRUE(res->deadline_passed);
  // 3 honest successes plus 2 time-outs account for all five asked servers. cut_off counts the two
  // still waiting when the deadline passed.
  EXPECT_EQ(res->success, 3);
  EXPECT_EQ(res->timeout, 2);
  EXPECT_EQ(res->cut_off, 2);
  EXPECT_EQ(res->error, 0);
  for (int id : {kSilent, kSilentToo}) {
    const ServerResult& r = res->servers[id];
    EXPECT_EQ(r.outcome, ServerOutcome::TIMED_OUT) << server_outcome_name(r.outcome);
    EXPECT_TRUE(r.attempted);
    EXPECT_TRUE(r.timed_out);
    // Their elapsed time runs until the deadline ended them, not until a time-out of their own.
    EXPECT_GE(r.elapsed_ms, 480u);
  }
  for (int id : {kHonest, 10, 11}) EXPECT_EQ(res->servers[id].outcome, ServerOutcome::ANSWERED) << id;

  // Without a deadline the same run waits for the silent servers' own time-out.
  o_.attempt_timeout_ms = 700;
  o_.deadline_ms = 0;
  ASSERT_EQ(run(res.get()), RC_OK);
  EXPECT_FALSE(res->deadline_passed);
  EXPECT_EQ(res->cut_off, 0);
  EXPECT_EQ(res->servers[kSilent].outcome, ServerOutcome::TIMED_OUT);
  // About 700 ms: the silent server waited for its full attempt time-out.
  EXPECT_GE(res->servers[kSilent].elapsed_ms, 680u);
}

TEST_F(ExecutorOutcomes, SerialRunTimesOutServersNotStartedByTheDeadlineWithoutSendingToThem) {
  // Serial mode asks the servers one after another in id order: 0, 2, 10, then 11.
  o_.mode = EXEC_SERIAL;
  o_.server_subset = std::vector<int>{kHonest, kSilent, 10, 11};
  o_.attempt_timeout_ms = 10000;
  // The honest server answers almost at once. The silent one then takes the rest of the 600 ms, so
  // the deadline has passed before 10 and 11 could start.
  o_.deadline_ms = 600;
  std::vector<int> progress;
  o_.progress_callback = [&](int done, int) { progress.push_back(done); };
  auto res = std::make_unique<ExecutorResults>();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(res.get()), RC_OK);
  const long long ms = ms_since(t0);
  // The run lasts about as long as the deadline, never the 10 s attempt time-out.
  EXPECT_GE(ms, 550);
  EXPECT_LT(ms, 5000) << "the silent server gets only the time the run has left";
  EXPECT_TRUE(res->deadline_passed);
  EXPECT_EQ(res->servers[kHonest].outcome, ServerOutcome::ANSWERED);
  EXPECT_EQ(res->servers[kSilent].outcome, ServerOutcome::TIMED_OUT);
  EXPECT_TRUE(res->servers[kSilent].attempted);
  for (int id : {10, 11}) {
    const ServerResult& r = res->servers[id];
    EXPECT_EQ(r.outcome, ServerOutcome::TIMED_OUT) << id;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.attempted) << id;
    // asked_ proves on the server side that no request reached these ids, not only that the
    // executor reports them unattempted.
    EXPECT_EQ(asked_[id].load(), 0) << "server " << id << " was sent a request after the deadline";
  }
  EXPECT_EQ(asked_[kHonest].load(), 1);
  EXPECT_EQ(res->success, 1);
  // 3 time-outs = the silent server + servers 10 and 11. 21 skipped = 25 ids − 4 asked.
  EXPECT_EQ(res->timeout, 3);
  EXPECT_EQ(res->skipped, 21);
  // The callback fires once per server id, 25 times in all, whether the server was asked, skipped
  // or never started.
  EXPECT_EQ(progress.size(), 25u) << "every server is still reported";
}

TEST_F(ExecutorOutcomes, SingleRequestsAttemptTimeoutIsCappedByTheDeadline) {
  o_.attempt_timeout_ms = 10000;
  o_.deadline_ms = 300;
  ServerResult r;
  const auto t0 = std::chrono::steady_clock::now();
  // The deadline of 300 ms caps the 10 s attempt time-out. Unlike a run, a single request reports
  // its time-out in its return code.
  EXPECT_EQ(executor_run_single(kSilent, kovra::group::kStatus, kovra::cmd::kEcho, nullptr, 0, o_, &r), RC_TIMEOUT);
  EXPECT_LT(ms_since(t0), 5000);
  EXPECT_EQ(r.outcome, ServerOutcome::TIMED_OUT);
}

TEST_F(ExecutorOutcomes, CallsReachTheObserverAfterTheRunOnTheCallersThreadInTheOrderTheyEnded) {
  struct Delivery {
    std::thread::id thread;
    std::vector<ServerCallRecord> calls;
  };
  std::vector<Delivery> seen;
  // The observer captures seen by reference, so it is removed at the end of this test and again in
  // TearDown before seen goes out of scope.
  executor_set_call_observer([&](const std::vector<ServerCallRecord>& calls) {
    seen.push_back({std::this_thread::get_id(), calls});
  });
  // Four servers that end at different times. The silent one can only end at the 400 ms attempt
  // time-out, after all the others.
  o_.server_subset = std::vector<int>{kHonest, kSilent, kClosedPort, 10};
  o_.attempt_timeout_ms = 400;
  o_.call_id = 4321;
  auto res = std::make_unique<ExecutorResults>();
  ASSERT_EQ(run(res.get()), RC_OK);
  ASSERT_EQ(seen.size(), 1u) << "one delivery per run";
  // The delivery happens on the thread that called the run, not on a worker thread.
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  const std::vector<ServerCallRecord>& calls = seen[0].calls;
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back().server_id, kSilent) << "the silent server ended last";
  EXPECT_EQ(calls.back().outcome, ServerOutcome::TIMED_OUT);
  EXPECT_EQ(calls.back().fail_cause, CAUSE_TIMEOUT);
  // Each record carries the attempt time-out it ran under.
  EXPECT_EQ(calls.back().timeout_ms, 400u);
  // The records must be in the order the calls ended, so ended_ms never decreases along the list.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].ended_ms, calls[i].ended_ms);
  for (const ServerCallRecord& c : calls) {
    EXPECT_EQ(c.call_id, 4321u);
    EXPECT_EQ(c.transport, TRANSPORT_TCP);
    // Each record's outcome must match the run's own result for that server.
    EXPECT_EQ(c.outcome, res->servers[c.server_id].outcome) << c.server_id;
    if (c.server_id == kClosedPort) {
      EXPECT_EQ(c.fail_cause, CAUSE_NETWORK);
    }
    if (c.server_id == kHonest) {
      EXPECT_GT(c.request_bytes, 0u);
    }
  }

  // Serial: in server order; a single request: one call of its own.
  seen.clear();
  // In serial mode the records follow server order 0, 2, 4, 10, so index 2 is the closed port.
  o_.mode = EXEC_SERIAL;
  ASSERT_EQ(run(res.get()), RC_OK);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].calls.size(), 4u);
  EXPECT_EQ(seen[0].calls[2].server_id, kClosedPort);
  ServerResult single;
  seen.clear();
  // A single request delivers a list of its own with exactly one record. Server 10 is honest, so
  // it answers.
  executor_run_single(10, kovra::group::kStatus, kovra::cmd::kEcho, nullptr, 0, o_, &single);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].calls.size(), 1u);
  EXPECT_EQ(seen[0].calls[0].outcome, ServerOutcome::ANSWERED);

  // Removed: nothing more arrives.
  seen.clear();
  // Once the observer is cleared, a full run must deliver nothing.
  executor_set_call_observer({});
  ASSERT_EQ(run(res.get()), RC_OK);
  EXPECT_TRUE(seen.empty());
}

// The comma-separated fields of every line after the header.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  // The first line is always dropped as the header. A blank line gives an empty row, and a
  // trailing comma adds no empty field.
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream l(line);
    std::string f;
    while (std::getline(l, f, ',')) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

TEST_F(ExecutorOutcomes, TelemetryKeepsItsOwnTransportCodesOneForTcpZeroForUdp) {
  // The API numbers TCP 0 and UDP 1. The telemetry file uses the reverse, TCP 1 and UDP 0, so both
  // the mapping and its use are checked.
  static_assert(TRANSPORT_TCP == 0 && TRANSPORT_UDP == 1, "the API's numbering");
  // rest_transport_choice keeps the API's numbering, not the telemetry codes.
  EXPECT_EQ(rest_transport_choice(0), TRANSPORT_TCP);
  EXPECT_EQ(rest_transport_choice(1), TRANSPORT_UDP);
  const struct {
    TransportKind transport;
    uint32_t csv_code;
    int server;
  } cases[] = {{TRANSPORT_TCP, 1, kHonest}, {TRANSPORT_UDP, 0, kUdp}};
  for (const auto& c : cases) {
    // A record with only the transport set is enough to check the mapping that call_log_telemetry
    // applies.
    ServerCallRecord call;
    call.transport = c.transport;
    EXPECT_EQ(telemetry_transport_code(c.transport), c.csv_code);
    EXPECT_EQ(call_log_telemetry(call).transport, c.csv_code);
  }

  // Through a run into the file, with the call log installed as start-up does.
  testsupport::TempDir logs;
  // Both logs open in their own temporary directory before the call log is installed, so every
  // call of the two runs below is recorded.
  ASSERT_EQ(telemetry_open(logs.path()), RC_OK);
  ASSERT_EQ(send_log_open(logs.path(), true), RC_OK);
  call_log_install();
  auto res = std::make_unique<ExecutorResults>();
  // One run per case, TCP then UDP. Each run asks only its case's server, so the file gets exactly
  // one row per run, in case order.
  for (const auto& c : cases) {
    o_.transport = c.transport;
    o_.server_subset = std::vector<int>{c.server};
    ASSERT_EQ(run(res.get()), RC_OK);
    ASSERT_EQ(res->servers[c.server].outcome, ServerOutcome::ANSWERED) << res->servers[c.server].error_text;
  }
  // The observer is cleared before the telemetry and send log close.
  executor_set_call_observer({});
  telemetry_close();
  send_log_close();
  const std::string csv = testsupport::read_file(logs.path() + "/kovra_telemetry.csv");
  // rfind at position 0 is a starts-with test: the file must open with exactly the header line.
  EXPECT_EQ(csv.rfind(std::string(kTelemetryHeader) + "\n", 0), 0u) << csv;
  const auto rows = csv_rows(csv);
  ASSERT_EQ(rows.size(), 2u) << csv;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Every row must have 20 fields. The field numbers in the comments below index into those.
    ASSERT_EQ(rows[i].size(), 20u) << csv;
    EXPECT_EQ(rows[i][7], std::to_string(cases[i].server));             // kovra_id
    EXPECT_EQ(rows[i][5], std::to_string(cases[i].csv_code)) << csv;    // transport
    EXPECT_EQ(rows[i][16], "1");                                        // success
  }
  const std::string sends = testsupport::read_file(logs.path() + "/send.log");
  // The send log holds JSON records. Here the call phase and its call id must appear.
  EXPECT_NE(sends.find("\"phase\":\"KOVRA_CALL\",\"call_id\":"), std::string::npos) << sends;
  // The UDP call must show up under its server id with status 250. Group 0 and command 0 are the
  // values the runs send for the status echo.
  EXPECT_NE(sends.find("\"kovra\":" + std::to_string(kUdp) + ",\"group\":0,\"command\":0,\"status\":250"),
            std::string::npos)
      << sends;
}

}  // namespace
