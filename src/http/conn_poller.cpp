#include "http/conn_poller.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/mutex.h"
#include "http/http_types.h"
#include "runtime/log.h"

namespace {

constexpr uint32_t kDrainMs = 500;
constexpr size_t kDrainBytes = 4 * HTTP_MAX_REQUEST_BYTES;
// How long stop() lets the replies already handed over go out.
constexpr uint64_t kFlushMs = 1000;
constexpr size_t kFileChunk = 65536;
// The poller looks at its flags at least this often even when nothing happens.
constexpr int kMaxPollMs = 1000;
// Connections accepted per wake-up, so a flood of connects cannot starve the reads and writes.
constexpr int kAcceptBurst = 16;
constexpr uint64_t kAcceptPauseMs = 100;

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void close_file(int fd, const std::string& remove_path) {
  if (fd >= 0) close(fd);
  if (!remove_path.empty()) unlink(remove_path.c_str());
}

}  // namespace

HttpConnPoller::~HttpConnPoller() { stop(); }

ResultCode HttpConnPoller::start(int listen_fd, uint32_t read_timeout_ms, uint32_t send_timeout_ms) {
  if (thread_.joinable() || listen_fd < 0) return RC_ERROR;
  listen_fd_ = listen_fd;
  read_timeout_ms_ = read_timeout_ms;
  send_timeout_ms_ = send_timeout_ms;
  interrupted_ = false;
  quit_ = false;
  listener_gone_ = false;
  starved_ = false;
  wake_pending_ = false;  // a stop's wake may have been left unread
  // A connection that vanishes between poll and accept must not block the poller in accept.
  int flags = fcntl(listen_fd, F_GETFL);
  if (flags >= 0) fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_.load() < 0) return RC_ERROR;
  {
    MutexLock g(lock_);
    running_ = true;
  }
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    {
      MutexLock g(lock_);
      running_ = false;
    }
    close(wake_fd_.exchange(-1));
    return RC_ERROR;
  }
  return RC_OK;
}

bool HttpConnPoller::next(ReadyConnection* out, int wait_ms) {
  MutexLock lk(lock_);
  ready_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms),
                     [this]() REQUIRES(lock_) { return !ready_.empty() || interrupted_.load() || listener_gone_.load(); });
  if (interrupted_.load() || ready_.empty()) return false;
  *out = std::move(ready_.front());
  ready_.pop_front();
  lk.unlock();
  // A place was freed: a poller that stopped accepting for lack of room may accept again.
  if (starved_.load()) wake();
  return true;
}

void HttpConnPoller::reply(int fd, OutgoingReply out) {
  Conn c;
  c.fd = fd;
  c.state = State::WRITING;
  c.buf = std::move(out.bytes);
  c.file_fd = out.file_fd;
  c.file_left = out.file_fd >= 0 ? out.file_bytes : 0;
  c.remove_path = std::move(out.remove_path);
  c.drain = out.drain;
  {
    MutexLock g(lock_);
    if (running_) {
      replies_.push_back(std::move(c));
      replies_waiting_ = true;
      c.fd = -1;
    }
  }
  if (c.fd < 0) {
    // Pairs with loop(): it sets polling_ before looking at replies_waiting_ a last time, so
    // either it sees this reply or this sees it polling.
    if (polling_.load()) wake();
    return;
  }
  // Nobody will write it: let go of everything at once.
  close(c.fd);
  close_file(c.file_fd, c.remove_path);
}

void HttpConnPoller::wake() {
  // One write until the poller has read it: more would only cost system calls.
  const int fd = wake_fd_.load();
  if (fd < 0 || wake_pending_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

void HttpConnPoller::interrupt() {
  {
    MutexLock g(lock_);
    interrupted_ = true;
  }
  ready_cv_.notify_all();
}

void HttpConnPoller::stop() {
  interrupt();
  quit_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  for (Conn& c : conns_)
    if (c.fd >= 0) finish(c);
  conns_.clear();
  MutexLock g(lock_);
  running_ = false;
  for (ReadyConnection& r : ready_)
    if (r.fd >= 0) close(r.fd);
  ready_.clear();
  for (Conn& c : replies_) finish(c);
  replies_.clear();
  replies_waiting_ = false;
  const int fd = wake_fd_.exchange(-1);
  if (fd >= 0) close(fd);
}

size_t HttpConnPoller::held() const {
  size_t open = 0;
  for (const Conn& c : conns_) open += c.state == State::DRAINING ? 0 : 1;
  MutexLock g(lock_);
  return open + handing_.size() + ready_.size() + replies_.size();
}

void HttpConnPoller::finish(Conn& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  close_file(c.file_fd, c.remove_path);
  c.file_fd = -1;
  c.remove_path.clear();
}

void HttpConnPoller::hand_over(Conn& c, ReadyKind kind, const HttpError& error) {
  ReadyConnection r;
  r.fd = c.fd;
  r.kind = kind;
  r.bytes = std::move(c.buf);
  r.error = error;
  c.fd = -1;
  handing_.push_back(std::move(r));
}

void HttpConnPoller::publish() {
  if (handing_.empty()) return;
  {
    MutexLock g(lock_);
    for (ReadyConnection& r : handing_) ready_.push_back(std::move(r));
  }
  handing_.clear();
  // Once per round rather than per request: the consumer takes the whole batch on one wake-up.
  ready_cv_.notify_one();
}

void HttpConnPoller::accept_ready(uint64_t now) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    if (held() >= HTTP_POLLER_MAX_CONNECTIONS) {
      // Full: make room by dropping the oldest connection that has not sent a byte, if any. One
      // that is sending, or being answered, keeps its place; the newcomer then waits in the backlog.
      auto idle = std::find_if(conns_.begin(), conns_.end(),
                               [](const Conn& c) { return c.state == State::READING && c.fd >= 0 && c.buf.empty(); });
      if (idle == conns_.end()) return;
      log_debug(CAT_HTTP, "HttpConnection: dropping an idle client to make room for another");
      finish(*idle);
      conns_.erase(idle);
    }
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the pending connection stays readable; pause rather than spin.
        accept_paused_until_ = now + kAcceptPauseMs;
      }
      return;
    }
    Conn c;
    c.fd = fd;
    c.deadline = now + read_timeout_ms_;
    conns_.push_back(std::move(c));
    // Most requests are there with the connection: read at once rather than after another poll.
    read_conn(conns_.back());
  }
}

void HttpConnPoller::read_conn(Conn& c) {
  for (;;) {
    const size_t room = HTTP_MAX_REQUEST_BYTES - c.buf.size();
    ssize_t n = recv(c.fd, scratch_.data(), std::min(room, scratch_.size()), MSG_DONTWAIT);
    if (n > 0) c.buf.append(scratch_.data(), static_cast<size_t>(n));
    if (n == 0) {
      log_debug(CAT_HTTP, "HttpConnection: client closed connection after %zu byte(s)", c.buf.size());
      if (c.buf.empty())
        finish(c);
      else
        hand_over(c, ReadyKind::REQUEST, HttpError{});
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      log_warn(CAT_HTTP, "HttpRead: recv failed while reading request");
      if (c.buf.empty())
        finish(c);
      else
        hand_over(c, ReadyKind::REQUEST, HttpError{});
      return;
    }
    HttpReadCheck check = http_read_check(c.buf);
    if (check.step == HttpReadStep::COMPLETE) {
      hand_over(c, ReadyKind::REQUEST, HttpError{});
      return;
    }
    if (check.step == HttpReadStep::REJECT) {
      if (check.error.warning) log_warn(CAT_HTTP, "%s", check.error.warning);
      hand_over(c, ReadyKind::REJECT, check.error);
      return;
    }
  }
}

void HttpConnPoller::write_conn(Conn& c, uint64_t now) {
  for (;;) {
    if (c.sent == c.buf.size()) {
      if (c.file_left == 0) break;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kFileChunk, c.file_left));
      c.buf.resize(want);
      ssize_t n = read(c.file_fd, c.buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log_warn(CAT_HTTP, "HTTP file body ended %llu byte(s) early", static_cast<unsigned long long>(c.file_left));
        finish(c);
        return;
      }
      c.buf.resize(static_cast<size_t>(n));
      c.sent = 0;
      c.file_left -= static_cast<uint64_t>(n);
    }
    ssize_t n = send(c.fd, c.buf.data() + c.sent, c.buf.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      log_warn(CAT_NET, "HTTP response send failed (errno %d)", errno);
      finish(c);
      return;
    }
    c.sent += static_cast<size_t>(n);
    // The deadline bounds a wait for the client to take bytes, as a send time-out would.
    c.deadline = now + send_timeout_ms_;
  }
  // All sent.
  close_file(c.file_fd, c.remove_path);
  c.file_fd = -1;
  c.remove_path.clear();
  std::string().swap(c.buf);
  if (!c.drain) {
    finish(c);
    return;
  }
  // The client reads the reply up to our end of file, while what it still sends is read away.
  shutdown(c.fd, SHUT_WR);
  c.state = State::DRAINING;
  c.deadline = now + kDrainMs;
  drain_conn(c);
}

void HttpConnPoller::drain_conn(Conn& c) {
  char sink[4096];
  for (;;) {
    ssize_t n = recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) break;
    c.drained += static_cast<size_t>(n);
    if (c.drained >= kDrainBytes) break;
  }
  finish(c);
}

void HttpConnPoller::take_replies(uint64_t now) {
  std::vector<Conn>& taken = taking_;
  taken.clear();
  {
    MutexLock g(lock_);
    replies_waiting_ = false;
    if (replies_.empty()) return;
    taken.swap(replies_);
  }
  for (Conn& c : taken) {
    c.deadline = now + send_timeout_ms_;
    // Most replies fit the socket at once: no poll round for them.
    write_conn(c, now);
    if (c.fd < 0) continue;
    if (c.state == State::WRITING)
      log_debug(CAT_HTTP, "HttpConnection: reply waits for the client to take %llu more byte(s)",
                static_cast<unsigned long long>(c.buf.size() - c.sent + c.file_left));
    conns_.push_back(std::move(c));
  }
  taken.clear();
}

void HttpConnPoller::loop() {
  std::vector<pollfd> fds;
  scratch_.resize(HTTP_MAX_REQUEST_BYTES);
  uint64_t quit_deadline = 0;
  for (;;) {
    uint64_t now = now_ms();
    take_replies(now);
    if (quit_.load()) {
      // Stopping: no more reading; what was handed over gets a short time to go out.
      if (quit_deadline == 0) quit_deadline = now + kFlushMs;
      for (Conn& c : conns_)
        if (c.state != State::WRITING || now >= quit_deadline) finish(c);
    }

    // Deadlines first, so a client that keeps sending (or reading) cannot outlive its own.
    for (Conn& c : conns_) {
      if (c.fd < 0 || now < c.deadline) continue;
      if (c.state == State::WRITING) {
        log_warn(CAT_NET, "HTTP response send timed out after %u ms", send_timeout_ms_);
        finish(c);
      } else if (c.state == State::DRAINING) {
        finish(c);
      } else if (c.buf.empty()) {
        log_debug(CAT_HTTP, "HttpConnection: idle client timed out before sending request bytes");
        finish(c);
      } else {
        log_warn(CAT_HTTP, "HttpRead: request exceeded %u ms deadline", read_timeout_ms_);
        hand_over(c, ReadyKind::REJECT, HttpError{408, "Request Timeout", "Request read timed out", nullptr});
      }
    }
    publish();
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd < 0; }), conns_.end());
    if (quit_.load() && conns_.empty()) break;

    fds.clear();
    fds.push_back(pollfd{wake_fd_.load(), POLLIN, 0});
    // Accepting stops while every place is taken by a client that is sending or being answered;
    // the poller is woken when the consumer takes one.
    bool room = held() < HTTP_POLLER_MAX_CONNECTIONS ||
                std::any_of(conns_.begin(), conns_.end(),
                            [](const Conn& c) { return c.state == State::READING && c.buf.empty(); });
    starved_ = !room;
    const bool accepting = !quit_.load() && !listener_gone_.load() && now >= accept_paused_until_ && room;
    if (accepting) fds.push_back(pollfd{listen_fd_, POLLIN, 0});
    const size_t first_conn = fds.size();
    uint64_t next_deadline = now + kMaxPollMs;
    if (!accepting && accept_paused_until_ > now) next_deadline = std::min(next_deadline, accept_paused_until_);
    for (const Conn& c : conns_) {
      fds.push_back(pollfd{c.fd, static_cast<short>(c.state == State::WRITING ? POLLOUT : POLLIN), 0});
      next_deadline = std::min(next_deadline, c.deadline);
    }
    if (quit_deadline != 0) next_deadline = std::min(next_deadline, quit_deadline);
    int timeout = static_cast<int>(next_deadline > now ? next_deadline - now : 0);
    polling_ = true;
    // A reply handed over since the top of the round did not wake us: do not sleep on it.
    if (replies_waiting_.load()) timeout = 0;
    int r = poll(fds.data(), fds.size(), timeout);
    polling_ = false;
    if (r < 0 && errno != EINTR) {
      log_warn(CAT_HTTP, "HttpConnection: poll failed (errno %d)", errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(fds[0].fd, &count, sizeof count);
      // Cleared after the read, never before: a wake written between the two would otherwise be
      // read away while the flag stayed set, and every later wake skipped. What a skipped wake
      // handed over is taken at the top of the next round.
      wake_pending_ = false;
    }
    now = now_ms();
    // Connections accepted now are read from the next round on, so their indices stay apart.
    const size_t polled = fds.size() - first_conn;
    for (size_t i = 0; i < polled; ++i) {
      const short ev = fds[first_conn + i].revents;
      if (ev == 0) continue;
      Conn& c = conns_[i];
      switch (c.state) {
        case State::READING: read_conn(c); break;
        case State::WRITING: write_conn(c, now); break;
        case State::DRAINING: drain_conn(c); break;
      }
    }
    if (accepting) {
      const short ev = fds[1].revents;
      if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
        // The owner shut its listener down (or it failed): no more connections will come.
        {
          MutexLock g(lock_);
          listener_gone_ = true;
        }
        ready_cv_.notify_all();
      } else if (ev & POLLIN) {
        accept_ready(now);
      }
    }
    publish();
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd < 0; }), conns_.end());
  }
  // From now on reply() lets go of what it is given at once.
  std::vector<Conn> left;
  {
    MutexLock g(lock_);
    running_ = false;
    left.swap(replies_);
    replies_waiting_ = false;
  }
  for (Conn& c : left) finish(c);
}
