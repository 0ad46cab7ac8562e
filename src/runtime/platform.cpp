/*
 * Clocks, sleeps, kernel random bytes, a stop flag, and threads that can be joined with a time
 * limit. TimedThread shares a heap Done record between the object and its worker. start hands the
 * worker its own shared_ptr to it; the worker runs fn, then sets finished under Done's lock and
 * signals. finished, join_timeout and the destructor read that flag to choose between waiting,
 * joining and detaching.
 */
#include "runtime/platform.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <climits>
#include <limits>
#include <new>

#include "base/mutex.h"
#include "runtime/crash_report.h"

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t ticks_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool local_time(time_t t, struct tm* out) {
  if (!out) return false;
  return localtime_r(&t, out) != nullptr;
}

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
// getrandom may return fewer bytes than asked for large requests or after a signal.
bool fill_from_kernel(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short read advances past the bytes received and asks only for the rest.
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}
}  // namespace

void platform_random_fill(void* buf, size_t n) {
  if (!buf || n == 0) return;
  // On failure the buffer is zeroed rather than left holding partial output.
  if (!fill_from_kernel(static_cast<uint8_t*>(buf), n)) std::memset(buf, 0, n);
}

ResultCode random_bytes(void* buf, size_t n) {
  if (!buf || n == 0 || n > std::numeric_limits<uint32_t>::max()) return RC_INVALID_PARAM;
  if (!fill_from_kernel(static_cast<uint8_t*>(buf), n)) {
    std::memset(buf, 0, n);
    return RC_ENCRYPTION;
  }
  return RC_OK;
}

void StopFlag::request_stop() {
  {
    MutexLock g(mu_);
    stop_ = true;
  }
  // Notifying after the lock is released lets woken waiters take it at once. stop_ is already set,
  // so no waiter can miss the stop.
  cv_.notify_all();
}

void StopFlag::reset() {
  MutexLock g(mu_);
  stop_ = false;
}

bool StopFlag::stop_requested() const {
  MutexLock g(mu_);
  return stop_;
}

bool StopFlag::wait_for(uint32_t ms) const {
  MutexLock lk(mu_);
  // The predicate returns true at once when the flag is already raised, and it absorbs spurious
  // wake-ups. false means the full ms passed with the flag down.
  return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this]() REQUIRES(mu_) { return stop_; });
}

TimedThread::~TimedThread() {
  if (!started_) return;
  if (finished()) {
    pthread_join(thread_, nullptr);
  } else {
    // The worker holds its own reference to the done record, so detaching is safe.
    pthread_detach(thread_);
  }
}

void* TimedThread::entry(void* arg) {
  // The heap shared_ptr made by start is owned here and freed when entry returns. The local copy
  // keeps Done alive until then, even if the TimedThread object is gone.
  std::unique_ptr<std::shared_ptr<Done>> hold(static_cast<std::shared_ptr<Done>*>(arg));
  std::shared_ptr<Done> done = *hold;
  // Its own signal stack, so a stack overflow in this worker still reaches the crash report.
  (void)crash_report_thread_attach();
  done->fn();
  done->fn = nullptr;  // what it captured goes with the worker, not with the last observer
  {
    MutexLock g(done->mu);
    done->finished = true;
  }
  done->cv.notify_all();
  return nullptr;
}

ResultCode TimedThread::start(std::function<void()> fn, size_t stack_bytes) {
  if (!fn || started_) return RC_INVALID_PARAM;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return RC_ERROR;
  if (stack_bytes != 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN);
    // With 4096-byte pages, a request of 70000 bytes (above the minimum) becomes 73728 bytes,
    // which is 18 pages.
    size = (size + page - 1) / page * page;
    if (pthread_attr_setstacksize(&attr, size) != 0) {
      pthread_attr_destroy(&attr);
      return RC_INVALID_PARAM;
    }
  }
  auto done = std::make_shared<Done>();
  done->fn = std::move(fn);
  auto* arg = new (std::nothrow) std::shared_ptr<Done>(done);
  int err = arg ? pthread_create(&thread_, &attr, &TimedThread::entry, arg) : ENOMEM;
  pthread_attr_destroy(&attr);
  if (err != 0) {
    // Either the allocation or pthread_create failed, so the worker never received arg. It is
    // freed here, and started_ and done_ stay unchanged.
    delete arg;
    return RC_ERROR;
  }
  started_ = true;
  done_ = std::move(done);
  return RC_OK;
}

bool TimedThread::finished() const {
  if (!done_) return false;
  MutexLock g(done_->mu);
  return done_->finished;
}

ResultCode TimedThread::join() {
  if (!started_) return RC_INVALID_PARAM;
  pthread_join(thread_, nullptr);
  started_ = false;
  return RC_OK;
}

ResultCode TimedThread::join_timeout(uint32_t ms) {
  if (!started_) return RC_INVALID_PARAM;
  {
    MutexLock lk(done_->mu);
    // On time-out started_ stays true, so a later join or join_timeout can wait again.
    if (!done_->cv.wait_for(lk, std::chrono::milliseconds(ms), [this]() REQUIRES(done_->mu) { return done_->finished; })) return RC_TIMEOUT;
  }
  pthread_join(thread_, nullptr);
  started_ = false;
  return RC_OK;
}
