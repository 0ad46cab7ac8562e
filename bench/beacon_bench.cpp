// Notification-to-handler latency while the beacon holds a Ping, against the simulator in this
// process: 200 times, a notification is delivered to the mailbox the beacon listens on and the
// time until the beacon hands it to the new-mail handler is measured (p50 and p99), beside the
// round trip of a Ping the server answers at once (a mailbox that already has mail) measured in the
// same run. Goal: the latency at most that round trip plus 100 ms. Also the answer reader's speed
// over 255-record bodies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "mail/beacon.h"
#include "mail/beacon_poll.h"
#include "mail/beacon_process.h"
#include "mail/beacon_record.h"
#include "mail/identity.h"
#include "mail/pelko_db.h"
#include "mail/pelko_tells.h"
#include "net/transport.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "in_process_sim.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 200;

struct Setup {
  testsupport::TempDir dir;
  SimApp app;
  bool ok = false;
  SimCoinId mailbox;
  Setup() {
    setenv("RESTCORE_TEST_BEACON_IDLE_MS", "1", 1);
    if (!start_in_process_sim(dir, app)) return;
    make_dirs(dir.sub("root") + "/Wallets/Mail/Bank");
    MintRequest identity;
    identity.batches = {{1, 1}};
    identity.folder = dir.sub("root") + "/Wallets/Mail/Bank";
    MintResult mi;
    if (app.control().mint(identity, &mi) != RC_OK) return;
    mailbox = {mi.coins[0].denomination, mi.coins[0].serial};
    ok = transport_init(true) == RC_OK && pelko_db_open(dir.sub("root")) == RC_OK &&
         identity_load(dir.sub("root") + "/Wallets").registered;
  }
  ~Setup() {
    beacon_stop(5000);
    pelko_db_close();
    transport_cleanup();
    app.stop();
  }
};

SimTellRecord notification(const SimCoinId& to, int n) {
  SimTellRecord r;
  r.recipient = to;
  r.sender = {2, 12345};
  r.file_guid[0] = 0xB7;
  r.file_guid[14] = uint8_t(n >> 8);
  r.file_guid[15] = uint8_t(n);
  std::copy(r.file_guid.begin(), r.file_guid.end(), r.header.begin());
  r.header[17] = 6;
  r.header[18] = 2;
  r.header[22] = 0x39;
  r.header[51] = 1;
  r.header[52] = 1;
  r.header[53] = 16;
  r.header[55] = 16;
  r.manifest.assign(16, 1);
  return r;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_BeaconNotificationLatency(benchmark::State& state) {
  static Setup s;
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  int handed = 0;
  BeaconHandlers h;
  h.on_mail = [&](const PelkoTell& t) {
    tell_mark_downloaded(t.file_guid);
    std::lock_guard<std::mutex> lock(mu);
    ++handed;
    cv.notify_all();
    return BeaconMailOutcome{true, false, ""};
  };
  beacon_set_handlers(h);
  if (beacon_start() != BeaconStart::kStarted) {
    state.SkipWithError("beacon did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<double> latency, round_trip;
    for (int i = 0; i < kMessages; ++i) {
      // Wait until the beacon on 11 holds a Ping again.
      for (int w = 0; w < 4000; ++w) {
        bool held = false;
        for (const SimHeldPing& p : s.app.mailboxes().held_pings()) held = held || p.server == 11;
        if (held) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      int before = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        before = handed;
      }
      const Clock::time_point t0 = Clock::now();
      if (s.app.mailboxes().deliver(11, {notification(s.mailbox, i + 1)}, 0) != RC_OK) {
        state.SkipWithError("the simulator could not store a notification");
        beacon_stop(5000);
        return;
      }
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return handed > before; })) {
        state.SkipWithError("a notification was not handed over");
        return;
      }
      latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // A Ping answered at once (the mailbox has mail after since 0), same transport and key.
    Coin coin;
    identity_load_coin(&coin);
    for (int i = 0; i < 50; ++i) {
      const Clock::time_point t0 = Clock::now();
      BeaconPollResult r = beacon_poll(11, true, coin, 0, 5000, 0, "bench");
      if (!r.responded) {
        state.SkipWithError("ping failed");
        return;
      }
      round_trip.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    state.counters["p50_ms"] = percentile(latency, 0.5);
    state.counters["p99_ms"] = percentile(latency, 0.99);
    state.counters["ping_rt_p50_ms"] = percentile(round_trip, 0.5);
  }
  beacon_stop(5000);
}
BENCHMARK(BM_BeaconNotificationLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_BeaconAnswerParse255(benchmark::State& state) {
  std::vector<uint8_t> body(8, 0);
  body[0] = 255;
  for (int i = 0; i < 255; ++i) {
    std::vector<uint8_t> rec(64 + 5 * 32 + 3 * 16, 0);
    rec[15] = uint8_t(i);
    rec[29] = 5;
    rec[51] = 1;
    rec[52] = 3;
    rec[53] = 16;
    rec[55] = 48;
    body.insert(body.end(), rec.begin(), rec.end());
  }
  log_set_min_level(LOG_ERROR);
  for (auto _ : state) benchmark::DoNotOptimize(beacon_answer_parse(body.data(), body.size(), "bench"));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_BeaconAnswerParse255);

}  // namespace

BENCHMARK_MAIN();
