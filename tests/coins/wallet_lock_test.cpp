// The wallet lock: recursive per wallet, try-only callers get RC_BUSY, waiting callers block
// until release or stop, and sets taken in opposite orders never deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "coins/wallet_lock.h"

TEST(WalletLock, TryFromAnotherThreadIsBusyWhileHeldAndRecursiveOnTheSameThread) {
  WalletLockSet a;
  ASSERT_EQ(a.acquire({"/w/Alice"}, WALLET_LOCK_TRY), RC_OK);
  WalletLockSet again;
  EXPECT_EQ(again.acquire({"/w/Alice/"}, WALLET_LOCK_TRY), RC_OK);  // same thread, same wallet
  again.release();

  ResultCode other = RC_OK, unrelated = RC_ERROR;
  std::thread t([&] {
    WalletLockSet s;
    other = s.acquire({"/w/Bob", "\\w\\Alice"}, WALLET_LOCK_TRY);
    EXPECT_FALSE(s.held());  // nothing half-taken after a refusal
    WalletLockSet u;
    unrelated = u.acquire({"/w/Bob"}, WALLET_LOCK_TRY);
  });
  t.join();
  EXPECT_EQ(other, RC_BUSY);
  EXPECT_EQ(unrelated, RC_OK);

  a.release();
  std::thread t2([&] {
    WalletLockSet s;
    other = s.acquire({"/w/Alice"}, WALLET_LOCK_TRY);
  });
  t2.join();
  EXPECT_EQ(other, RC_OK);
}

TEST(WalletLock, WaitingWorkerGetsTheLockAfterReleaseOrStopsOnItsFlag) {
  WalletLockSet held;
  ASSERT_EQ(held.acquire({"/w/Carol"}, WALLET_LOCK_WAIT), RC_OK);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    WalletLockSet s;
    if (s.acquire({"/w/Carol"}, WALLET_LOCK_WAIT) == RC_OK) got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  held.release();
  waiter.join();
  EXPECT_TRUE(got.load());

  ASSERT_EQ(held.acquire({"/w/Carol"}, WALLET_LOCK_WAIT), RC_OK);
  std::atomic<bool> stop{false};
  ResultCode rc = RC_OK;
  std::thread stopped([&] {
    WalletLockSet s;
    rc = s.acquire({"/w/Carol"}, WALLET_LOCK_WAIT, &stop);
  });
  stop = true;
  stopped.join();
  EXPECT_EQ(rc, RC_CANCELLED);
}

TEST(WalletLock, SetsTakenInOppositeOrdersDoNotDeadlock) {
  std::atomic<int> done{0};
  auto worker = [&](std::vector<std::string> order) {
    for (int i = 0; i < 2000; ++i) {
      WalletLockSet s;
      ASSERT_EQ(s.acquire(order, WALLET_LOCK_WAIT), RC_OK);
    }
    ++done;
  };
  std::thread x(worker, std::vector<std::string>{"/w/X", "/w/Y"});
  std::thread y(worker, std::vector<std::string>{"/w/Y", "/w/X"});
  x.join();
  y.join();
  EXPECT_EQ(done.load(), 2);
}

TEST(DepositLock, OneHolderAtATimeWaitersStopOnTheirFlag) {
  DepositLock held;
  ASSERT_EQ(held.acquire(WALLET_LOCK_TRY), RC_OK);
  EXPECT_EQ(held.acquire(WALLET_LOCK_TRY), RC_INVALID_PARAM) << "not recursive";

  ResultCode tried = RC_OK, stopped = RC_OK, waited = RC_ERROR;
  std::atomic<bool> stop{false};
  std::thread t([&] {
    DepositLock l;
    tried = l.acquire(WALLET_LOCK_TRY);
    stopped = l.acquire(WALLET_LOCK_WAIT, &stop);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  t.join();
  EXPECT_EQ(tried, RC_BUSY);
  EXPECT_EQ(stopped, RC_CANCELLED);

  std::thread t2([&] {
    DepositLock l;
    waited = l.acquire(WALLET_LOCK_WAIT);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held.release();
  t2.join();
  EXPECT_EQ(waited, RC_OK);
  EXPECT_FALSE(held.held());
}

TEST(WalletLock, HoldsNamesOnlyTheWalletsOfThisSetInAnySpelling) {
  WalletLockSet set;
  EXPECT_FALSE(set.holds("/w/Dan"));
  ASSERT_EQ(set.acquire({"/w/Dan", "/w/Eve"}, WALLET_LOCK_WAIT), RC_OK);
  EXPECT_TRUE(set.holds("/w/Dan/"));
  EXPECT_TRUE(set.holds("\\w\\Eve"));
  EXPECT_FALSE(set.holds("/w/Frank"));
  EXPECT_FALSE(set.holds(""));
  // Another set of the same thread takes the same lock again (it is recursive) but holds only
  // what it asked for.
  WalletLockSet other;
  ASSERT_EQ(other.acquire({"/w/Dan"}, WALLET_LOCK_WAIT), RC_OK);
  EXPECT_TRUE(other.holds("/w/Dan"));
  EXPECT_FALSE(other.holds("/w/Eve"));
  set.release();
  EXPECT_FALSE(set.holds("/w/Dan"));
  EXPECT_TRUE(other.holds("/w/Dan"));
}
