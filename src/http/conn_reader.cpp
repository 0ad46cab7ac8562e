#include "http/conn_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include "http/http_types.h"
#include "runtime/log.h"

namespace {

constexpr uint32_t kDrainMs = 500;
constexpr size_t kDrainBytes = 4 * HTTP_MAX_REQUEST_BYTES;
// The reader thread looks at its stop flag at least this often even when nothing happens.
constexpr int kMaxPollMs = 1000;
// Connections accepted per wake-up, so a flood of connects cannot starve the reads.
constexpr int kAcceptBurst = 16;
constexpr uint64_t kAcceptPauseMs = 100;

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

HttpConnReader::~HttpConnReader() { stop(); }

ResultCode HttpConnReader::start(int listen_fd, uint32_t read_timeout_ms) {
  if (thread_.joinable() || listen_fd < 0) return RC_ERROR;
  listen_fd_ = listen_fd;
  read_timeout_ms_ = read_timeout_ms;
  stop_ = false;
  listener_gone_ = false;
  // A connection that vanishes between poll and accept must not block the reader in accept.
  int flags = fcntl(listen_fd, F_GETFL);
  if (flags >= 0) fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return RC_ERROR;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    close(wake_fd_);
    wake_fd_ = -1;
    return RC_ERROR;
  }
  return RC_OK;
}

bool HttpConnReader::next(ReadyConnection* out, int wait_ms) {
  std::unique_lock<std::mutex> lk(lock_);
  ready_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms),
                     [this] { return !ready_.empty() || stop_.load() || listener_gone_.load(); });
  if (stop_.load() || ready_.empty()) return false;
  *out = std::move(ready_.front());
  ready_.pop_front();
  lk.unlock();
  // A place was freed: the reader may accept again.
  wake();
  return true;
}

void HttpConnReader::drain_and_close(int fd) {
  if (fd < 0) return;
  // The client reads the reply up to our end of file, while what it still sends is read away.
  shutdown(fd, SHUT_WR);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!stop_.load() && thread_.joinable()) {
      to_drain_.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0)
    close(fd);
  else
    wake();
}

void HttpConnReader::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void HttpConnReader::interrupt() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  ready_cv_.notify_all();
  wake();
}

void HttpConnReader::stop() {
  interrupt();
  if (thread_.joinable()) thread_.join();
  for (Conn& c : conns_)
    if (c.fd >= 0) close(c.fd);
  conns_.clear();
  std::lock_guard<std::mutex> g(lock_);
  for (ReadyConnection& r : ready_)
    if (r.fd >= 0) close(r.fd);
  ready_.clear();
  for (int fd : to_drain_) close(fd);
  to_drain_.clear();
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

size_t HttpConnReader::held() const {
  size_t reading = 0;
  for (const Conn& c : conns_) reading += c.draining ? 0 : 1;
  std::lock_guard<std::mutex> g(lock_);
  return reading + ready_.size();
}

void HttpConnReader::close_silently(Conn& c) {
  close(c.fd);
  c.fd = -1;
}

void HttpConnReader::hand_over(Conn& c, ReadyKind kind, const HttpError& error) {
  ReadyConnection r;
  r.fd = c.fd;
  r.kind = kind;
  r.bytes = std::move(c.buf);
  r.error = error;
  c.fd = -1;
  {
    std::lock_guard<std::mutex> g(lock_);
    ready_.push_back(std::move(r));
  }
  ready_cv_.notify_one();
}

void HttpConnReader::accept_ready(uint64_t now) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    if (held() >= HTTP_READER_MAX_CONNECTIONS) {
      // Full: make room by dropping the oldest connection that has not sent a byte, if any. One
      // that is sending keeps its place; the newcomer then waits in the backlog.
      auto idle = std::find_if(conns_.begin(), conns_.end(),
                               [](const Conn& c) { return !c.draining && c.fd >= 0 && c.buf.empty(); });
      if (idle == conns_.end()) return;
      log_debug(CAT_HTTP, "HttpConnection: dropping an idle client to make room for another");
      close_silently(*idle);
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
  }
}

bool HttpConnReader::read_conn(Conn& c) {
  for (;;) {
    const size_t room = HTTP_MAX_REQUEST_BYTES - c.buf.size();
    const size_t old = c.buf.size();
    c.buf.resize(old + room);
    ssize_t n = recv(c.fd, c.buf.data() + old, room, MSG_DONTWAIT);
    c.buf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) {
      log_debug(CAT_HTTP, "HttpConnection: client closed connection after %zu byte(s)", c.buf.size());
      if (c.buf.empty())
        close_silently(c);
      else
        hand_over(c, ReadyKind::REQUEST, HttpError{});
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      log_warn(CAT_HTTP, "HttpRead: recv failed while reading request");
      if (c.buf.empty())
        close_silently(c);
      else
        hand_over(c, ReadyKind::REQUEST, HttpError{});
      return true;
    }
    HttpReadCheck check = http_read_check(c.buf);
    if (check.step == HttpReadStep::COMPLETE) {
      hand_over(c, ReadyKind::REQUEST, HttpError{});
      return true;
    }
    if (check.step == HttpReadStep::REJECT) {
      if (check.error.warning) log_warn(CAT_HTTP, "%s", check.error.warning);
      hand_over(c, ReadyKind::REJECT, check.error);
      return true;
    }
  }
}

bool HttpConnReader::drain_conn(Conn& c) {
  char sink[4096];
  for (;;) {
    ssize_t n = recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) break;
    c.drained += static_cast<size_t>(n);
    if (c.drained >= kDrainBytes) break;
  }
  close_silently(c);
  return true;
}

void HttpConnReader::loop() {
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    {
      std::lock_guard<std::mutex> g(lock_);
      for (int fd : to_drain_) {
        Conn c;
        c.fd = fd;
        c.draining = true;
        c.deadline = now_ms() + kDrainMs;
        conns_.push_back(std::move(c));
      }
      to_drain_.clear();
    }

    // Deadlines first, so a client that keeps sending cannot outlive its own.
    uint64_t now = now_ms();
    for (Conn& c : conns_) {
      if (now < c.deadline) continue;
      if (c.draining) {
        close_silently(c);
      } else if (c.buf.empty()) {
        log_debug(CAT_HTTP, "HttpConnection: idle client timed out before sending request bytes");
        close_silently(c);
      } else {
        log_warn(CAT_HTTP, "HttpRead: request exceeded %u ms deadline", read_timeout_ms_);
        hand_over(c, ReadyKind::REJECT, HttpError{408, "Request Timeout", "Request read timed out", nullptr});
      }
    }
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd < 0; }), conns_.end());

    fds.clear();
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    // Accepting stops while every place is taken by a client that is sending; the reader is woken
    // when the handler takes one.
    bool room = held() < HTTP_READER_MAX_CONNECTIONS ||
                std::any_of(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.draining && c.buf.empty(); });
    const bool accepting = !listener_gone_.load() && now >= accept_paused_until_ && room;
    if (accepting) fds.push_back(pollfd{listen_fd_, POLLIN, 0});
    const size_t first_conn = fds.size();
    uint64_t next_deadline = now + kMaxPollMs;
    if (!accepting && accept_paused_until_ > now) next_deadline = std::min(next_deadline, accept_paused_until_);
    for (const Conn& c : conns_) {
      fds.push_back(pollfd{c.fd, POLLIN, 0});
      next_deadline = std::min(next_deadline, c.deadline);
    }
    const int timeout = static_cast<int>(next_deadline > now ? next_deadline - now : 0);
    int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) {
      log_warn(CAT_HTTP, "HttpConnection: poll failed (errno %d)", errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (stop_.load()) break;
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    // Connections accepted now are read from the next round on, so their indices stay apart.
    const size_t polled = fds.size() - first_conn;
    for (size_t i = 0; i < polled; ++i) {
      const short ev = fds[first_conn + i].revents;
      if (ev == 0) continue;
      Conn& c = conns_[i];
      if (c.draining)
        drain_conn(c);
      else
        read_conn(c);
    }
    if (accepting) {
      const short ev = fds[1].revents;
      if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
        // The server shut its listener down (or it failed): no more connections will come.
        {
          std::lock_guard<std::mutex> g(lock_);
          listener_gone_ = true;
        }
        ready_cv_.notify_all();
      } else if (ev & POLLIN) {
        accept_ready(now_ms());
      }
    }
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd < 0; }), conns_.end());
  }
}
