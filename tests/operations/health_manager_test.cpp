// The health manager's claim: one holder at a time, refused before start and after stop, and a
// scoped claim that releases on every path.
#include "operations/health_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(HealthManager, AdmitsOneOperationAtATime) {
  health_manager_stop();
  EXPECT_FALSE(health_manager_try_begin("fix_fracked"));  // not started
  ASSERT_EQ(health_manager_start(), RC_OK);
  ASSERT_EQ(health_manager_start(), RC_OK);  // a second start changes nothing
  EXPECT_TRUE(health_manager_try_begin("fix_fracked"));
  EXPECT_TRUE(health_manager_busy());
  EXPECT_FALSE(health_manager_try_begin("health_check_wallet"));
  health_manager_end();
  EXPECT_FALSE(health_manager_busy());
  {
    HealthClaim a("upgrade_convert");
    ASSERT_TRUE(a.held());
    HealthClaim b("upgrade_fix_fracked");
    EXPECT_FALSE(b.held());
    HealthClaim moved(std::move(a));
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(a.held());
  }
  EXPECT_FALSE(health_manager_busy());
  health_manager_stop();
  EXPECT_FALSE(health_manager_try_begin("fix_fracked"));
}

TEST(HealthManager, ManyThreadsRacingGetOneClaim) {
  ASSERT_EQ(health_manager_start(), RC_OK);
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (health_manager_try_begin("fix_fracked")) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  health_manager_end();
  health_manager_stop();
}
