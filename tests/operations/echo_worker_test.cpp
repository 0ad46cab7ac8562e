// The service's own echoes: the boot echo reports its request as the start-up task and feeds the
// mail-health tracker from a worker; the refresh worker repeats it every interval and stops at
// once, cancelling an echo still waiting for its servers.
#include "operations/echo_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "runtime/timing_policy.h"
#include "services/services_fixture.h"
#include "support/loopback_servers.h"

namespace {

class EchoWorkerTest : public servicestest::ServicesTest {
 protected:
  void TearDown() override {
    echo_refresh_stop(2000);
    echo_set_health_hooks({});
    timing_policy_reset_live();
    ServicesTest::TearDown();
  }
  // Hooks that count what the tracker is handed.
  void count_hooks() {
    echo_set_health_hooks({[this] {
                             ++inits_;
                             init_on_caller_ = pthread_equal(pthread_self(), caller_);
                           },
                           [this](const EchoResult& r) {
                             ++records_;
                             last_available_ = r.available;
                             last_error_ = r.error;
                           }});
  }
  template <typename F>
  static bool eventually(F done, int ms = 10000) {
    for (int waited = 0; waited < ms && !done(); waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }

  const pthread_t caller_ = pthread_self();
  std::atomic<int> inits_{0}, records_{0}, last_available_{-1}, last_error_{-1};
  std::atomic<bool> init_on_caller_{true};
};

TEST_F(EchoWorkerTest, BootEchoReportsItsTaskAndFeedsTheTrackerFromAWorker) {
  servers_at(testsupport::free_tcp_port());  // nobody listens: every server refuses at once
  count_hooks();
  testing::internal::CaptureStdout();
  EXPECT_EQ(boot_echo(), RC_OK);  // a failed echo never stops start-up
  const std::string out = testing::internal::GetCapturedStdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("Starting echo\\.\\.\\.\nTask ID: ([A-Za-z0-9_-]+)\nEcho complete\\.\n")))
      << out;
  const std::string id = m[1];
  EXPECT_EQ(inits_.load(), 1);
  EXPECT_FALSE(init_on_caller_.load()) << "the echo runs on a worker of the task runner";
  EXPECT_EQ(records_.load(), 1);
  EXPECT_EQ(last_available_.load(), 0);
  EXPECT_EQ(last_error_.load(), kovra::kServerCount);
  const std::string log = log_text();
  EXPECT_NE(log.find("Starting echo (TCP, no encryption, parallel, 2000 ms)"), std::string::npos) << log;
  EXPECT_NE(log.find("Echo task ID: " + id), std::string::npos) << log;
  EXPECT_NE(log.find("Echo complete: 0 pass, 25 fail, 0 timeout"), std::string::npos) << log;
  // Start-up reports the echo's request; no task file is left behind for it.
  EXPECT_FALSE(testsupport::file_exists(task_file_path(id)));
}

TEST_F(EchoWorkerTest, RefreshRepeatsEveryIntervalAndFeedsTheTracker) {
  servers_at(testsupport::free_tcp_port());
  count_hooks();
  EXPECT_EQ(echo_refresh_start(0), RC_OK);
  EXPECT_FALSE(echo_refresh_running()) << "0 turns the refresh off";
  ASSERT_EQ(echo_refresh_start(1), RC_OK);
  EXPECT_TRUE(echo_refresh_running());
  EXPECT_EQ(echo_refresh_start(1), RC_BUSY);
  EXPECT_TRUE(eventually([] { return echo_refresh_runs() >= 2; }));
  EXPECT_GE(records_.load(), 2);
  EXPECT_EQ(inits_.load(), 0) << "only the boot echo sets the tracker up";
  EXPECT_EQ(echo_refresh_stop(2000), RC_OK);
  EXPECT_FALSE(echo_refresh_running());
  EXPECT_NE(log_text().find("Pelko health refresh: started (interval=1"), std::string::npos);

  // It can be started again after a stop.
  ASSERT_EQ(echo_refresh_start(1), RC_OK);
  EXPECT_TRUE(echo_refresh_running());
  EXPECT_EQ(echo_refresh_stop(2000), RC_OK);
  EXPECT_EQ(echo_refresh_stop(2000), RC_OK) << "nothing left to stop";
}

TEST_F(EchoWorkerTest, StopCancelsARefreshEchoWaitingForItsServers) {
  std::atomic<int> connected{0};
  testsupport::LoopbackResponder silent([&connected](int fd) {
    ++connected;
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  servers_at(silent.port());
  TimingPolicy p = timing_policy_defaults();
  p.attempt_timeout_ms[ATTEMPT_ECHO] = 60000;
  ASSERT_EQ(timing_policy_publish(p), RC_OK);
  count_hooks();
  ASSERT_EQ(echo_refresh_start(1), RC_OK);
  ASSERT_TRUE(eventually([&] { return connected.load() == kovra::kServerCount; })) << connected.load();
  // The echo would wait a minute; the stop ends it well within its two seconds.
  EXPECT_EQ(echo_refresh_stop(2000), RC_OK);
  EXPECT_FALSE(echo_refresh_running());
  EXPECT_EQ(echo_refresh_runs(), 0u) << "a cancelled echo is not counted";
  EXPECT_EQ(records_.load(), 0) << "nor handed to the tracker";
  EXPECT_EQ(log_text().find("did not stop within 2s"), std::string::npos);
}

}  // namespace
