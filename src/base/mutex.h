// The service's mutex, the scoped lock that holds it, and a condition variable that waits on that
// lock: thin wrappers over the standard ones that carry clang's thread-safety attributes, so a
// field marked GUARDED_BY(mu) touched without `mu` held fails the clang build. Take a Mutex only
// through MutexLock; the standard lock_guard and unique_lock do not tell the
// analysis what they hold. The types are as thread-safe as the standard ones they wrap.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// A mutex that one thread may take again while it holds it (the mailbox database, whose
// operations call one another). The analysis treats it as a plain mutex: take it once per scope.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() let go of it and take it
// again inside the scope (work done outside the lock). A CondVar waits on it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Holds a RecursiveMutex for a scope.
template <class M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicLock() RELEASE() { mu_.unlock(); }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

 private:
  M& mu_;
};
using RecursiveMutexLock = BasicLock<RecursiveMutex>;

// A condition variable over a MutexLock. The predicate runs with the lock held; a lambda that
// reads guarded fields says so: `[&]() REQUIRES(mu) { return done; }`. Waits return as the
// standard ones do: false when the time ran out with the predicate still false.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Pred>
  void wait(MutexLock& lock, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, pred);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred)
      NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, d, pred);
  }
  // One wait of at most `d`, woken early by a notify (or spuriously): the caller loops.
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lock.lock_, d);
  }

 private:
  std::condition_variable cv_;
};
