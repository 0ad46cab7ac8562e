/*
 * Tests runtime/platform: random bytes, wall and monotonic clocks, local time conversion, StopFlag
 * and TimedThread. TimedThread runs one worker at a time: start is refused while one runs,
 * join_timeout returns RC_TIMEOUT and leaves a stuck worker running, and a successful join leaves
 * the object not started. The workers here end when a StopFlag they wait on is set.
 */
#include "runtime/platform.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

TEST(Platform, RandomBytesChecksItsArguments) {
  std::vector<uint8_t> a(64, 0), b(64, 0);
  EXPECT_EQ(random_bytes(a.data(), a.size()), RC_OK);
  EXPECT_EQ(random_bytes(b.data(), b.size()), RC_OK);
  // Two 64-byte draws must differ from each other and from all zeros.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(random_bytes(nullptr, 4), RC_INVALID_PARAM);
  // A zero length is a parameter error, not a quiet no-op.
  EXPECT_EQ(random_bytes(a.data(), 0), RC_INVALID_PARAM);
  platform_random_fill(a.data(), a.size());
  platform_random_fill(nullptr, 4);
}

TEST(Platform, ClocksAndLocalTime) {
  uint64_t w = now_ms();
  EXPECT_GT(w, 1700000000000ull);  // after 2023
  uint64_t t1 = ticks_ms();
  sleep_ms(5);
  // ticks_ms must advance by at least the 5 ms slept.
  EXPECT_GE(ticks_ms(), t1 + 5);
  struct tm tm {};
  EXPECT_TRUE(local_time(static_cast<time_t>(w / 1000), &tm));
  EXPECT_FALSE(local_time(0, nullptr));
}

TEST(Platform, TimedJoinLeavesAStuckWorkerAndJoinsAStoppedOne) {
  StopFlag stop;
  std::atomic<int> polls{0};
  TimedThread worker;
  // Joining before any start is a parameter error.
  EXPECT_EQ(worker.join_timeout(10), RC_INVALID_PARAM);
  // wait_for returns true once a stop is requested, so the worker polls once a second until then.
  ASSERT_EQ(worker.start([&] {
    while (!stop.wait_for(1000)) ++polls;
  }),
            RC_OK);
  EXPECT_EQ(worker.start([] {}), RC_INVALID_PARAM);
  // 20 ms is far shorter than the worker's wait, so the join gives up and the worker keeps
  // running.
  EXPECT_EQ(worker.join_timeout(20), RC_TIMEOUT);
  EXPECT_FALSE(worker.finished());
  stop.request_stop();
  EXPECT_EQ(worker.join_timeout(5000), RC_OK);
  // After the join the object is not started again, while the stop request stays set until reset.
  EXPECT_FALSE(worker.started());
  EXPECT_TRUE(stop.stop_requested());
  stop.reset();
  // After reset the flag is clear, so a 1 ms wait times out and returns false.
  EXPECT_FALSE(stop.wait_for(1));
}

TEST(Platform, AbandonedWorkerIsDetachedSafely) {
  // Held by shared_ptr and copied into the worker, so the flag outlives the scope in which the
  // worker is abandoned.
  auto release = std::make_shared<StopFlag>();
  {
    TimedThread worker;
    ASSERT_EQ(worker.start([release] { release->wait_for(60000); }), RC_OK);
    EXPECT_EQ(worker.join_timeout(1), RC_TIMEOUT);
  }  // destroyed while the worker still runs: detached, not terminated
  release->request_stop();
}

TEST(Platform, WorkerGetsTheStackSizeAskedForAndItsOwnSignalStack) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    size_t asked;
    size_t expected;  // 0: the system default, whatever it is
  } cases[] = {{512 * 1024, 512 * 1024}, {3 * 1024 * 1024 + 1, 3 * 1024 * 1024 + page}, {0, 0}};
  for (const Case& c : cases) {
    size_t got = 0;
    bool alt_stack = false;
    TimedThread worker;
    ASSERT_EQ(worker.start(
                  [&] {
                    pthread_attr_t attr;
                    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
                    pthread_attr_getstacksize(&attr, &got);
                    pthread_attr_destroy(&attr);
                    stack_t ss{};
                    // True only when the worker has an alternate signal stack that is enabled.
                    alt_stack = sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE);
                  },
                  c.asked),
              RC_OK);
    ASSERT_EQ(worker.join(), RC_OK);
    // The C library may hand over a cached stack that is larger, never more than four times.
    if (c.expected) {
      EXPECT_GE(got, c.expected) << c.asked;
      EXPECT_LE(got, 4 * c.expected) << c.asked;
    }
    EXPECT_GT(got, 0u);
    EXPECT_TRUE(alt_stack) << "a stack overflow in the worker must still reach the crash report";
  }
}
