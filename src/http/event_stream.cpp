#include "http/event_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/test_seams.h"
#include "http/conn_poller.h"
#include "http/http_server.h"
#include "http/request_guard.h"
#include "runtime/log.h"

namespace {

const char kHeadStart[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache, no-transform\r\n"
    "Connection: keep-alive\r\nX-Accel-Buffering: no\r\n";
// No wildcard: a page reads the stream only when its Origin passed the guard and is named here.
const char kHeadEnd[] = "Vary: Origin\r\n\r\n: connected\n\n";
const char kKeepAlive[] = ": keepalive\n\n";
// A new client's whole request must arrive within this time.
constexpr uint32_t kRequestTimeoutMs = 2000;
constexpr int kSendTimeoutMs = 250;
constexpr int kPollStepMs = 500;

struct Stream {
  std::atomic<bool> running{false};
  int listen_fd = -1;
  uint16_t port = 0;
  // Serialises whole send passes so frames and keep-alives never interleave; taken before
  // registry_lock.
  Mutex send_lock;
  // Guards clients; taken after send_lock when both are held.
  Mutex registry_lock ACQUIRED_AFTER(send_lock);
  std::vector<int> clients GUARDED_BY(registry_lock);
  // Wakes the keep-alive thread early on stop.
  Mutex wake_lock;
  CondVar wake;
  // Accepts and reads new clients' requests, and writes the refusals.
  HttpConnPoller poller;
  std::thread acceptor;
  std::thread keepalive;
};

Stream g_stream;
// Serialises start and stop against each other.
Mutex g_lifecycle_lock;

void set_timeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Sends all of `data`; false when a send returns 0 or less (including the 250 ms time-out).
bool send_all(int fd, const char* data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = ::send(fd, data + sent, len - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void send_pass(const char* frame, size_t len) {
  MutexLock send_guard(g_stream.send_lock);
  std::vector<int> copy;
  {
    MutexLock reg(g_stream.registry_lock);
    copy = g_stream.clients;
  }
  std::vector<int> failed;
  for (int fd : copy)
    if (!send_all(fd, frame, len)) failed.push_back(fd);
  if (failed.empty()) return;
  MutexLock reg(g_stream.registry_lock);
  std::vector<int> kept;
  for (int fd : g_stream.clients) {
    bool drop = false;
    for (int f : failed) drop = drop || f == fd;
    if (drop) {
      log_debug(CAT_HTTP, "SSE: dropping client (send failed)");
      ::close(fd);
    } else {
      kept.push_back(fd);
    }
  }
  g_stream.clients = kept;
}

// Sends the stream head to an admitted client and keeps it, unless eight are kept already.
void subscribe(int fd, const std::string& allow_origin) {
  set_timeout(fd, SO_SNDTIMEO, kSendTimeoutMs);
  std::string head = kHeadStart;
  if (!allow_origin.empty()) head += "Access-Control-Allow-Origin: " + allow_origin + "\r\n";
  head += kHeadEnd;
  if (!send_all(fd, head.data(), head.size())) {
    ::close(fd);
    return;
  }
  MutexLock reg(g_stream.registry_lock);
  if (static_cast<int>(g_stream.clients.size()) < SSE_MAX_CLIENTS) {
    g_stream.clients.push_back(fd);
    log_info(CAT_HTTP, "SSE: client connected (now %d)", static_cast<int>(g_stream.clients.size()));
  } else {
    log_debug(CAT_HTTP, "SSE: registry full, rejecting client");
    ::close(fd);
  }
}

// Takes each complete request from the poller, which reads every new client side by side, so a
// client that sends nothing holds no other up.
void acceptor_loop() {
  while (g_stream.running.load()) {
    ReadyConnection conn;
    if (!g_stream.poller.next(&conn, kPollStepMs)) continue;
    const int fd = conn.fd;
    HttpResponse refused;
    if (conn.kind == ReadyKind::REJECT) {
      http_set_json_error(refused, conn.error.status, conn.error.reason, conn.error.message);
    } else {
      // The path is not looked at, but who is asking is, as on the API port: the stream tells when
      // mail arrives, which no foreign page may learn.
      const GuardResult guard = http_guard_check(http_guard_header_lines(conn.bytes));
      if (guard.verdict == GuardVerdict::ALLOW) {
        subscribe(fd, guard.allow_origin);
        continue;
      }
      http_guard_log_refusal("SSE", guard);
      http_set_json_error(refused, 403, "Forbidden", http_guard_message(guard.verdict));
    }
    OutgoingReply out = http_make_reply(refused);
    out.drain = true;
    g_stream.poller.reply(fd, std::move(out));
  }
}

// Clears `running` and wakes both threads; the acceptor's wait for a request ends at once.
void signal_stop() {
  g_stream.running.store(false);
  {
    MutexLock lk(g_stream.wake_lock);
    g_stream.wake.notify_all();
  }
  g_stream.poller.interrupt();
}

void keepalive_loop() {
  const uint32_t interval = test_seam_ms("SSE_KEEPALIVE_MS", SSE_KEEPALIVE_MS);
  while (g_stream.running.load()) {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
    {
      MutexLock lk(g_stream.wake_lock);
      while (g_stream.running.load() && std::chrono::steady_clock::now() < due) {
        auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(kPollStepMs),
                                                                  due - std::chrono::steady_clock::now());
        g_stream.wake.wait_for(lk, step);
      }
    }
    if (!g_stream.running.load()) break;
    send_pass(kKeepAlive, sizeof kKeepAlive - 1);
  }
}

}  // namespace

ResultCode event_stream_start(uint16_t port) {
  MutexLock life(g_lifecycle_lock);
  if (g_stream.running.load()) return RC_OK;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error(CAT_HTTP, "SSE: socket() failed");
    return RC_ERROR;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    log_error(CAT_HTTP, "SSE: bind() failed on port %u", static_cast<unsigned>(port));
    ::close(fd);
    return RC_ERROR;
  }
  if (::listen(fd, 4) != 0) {
    log_error(CAT_HTTP, "SSE: listen() failed on port %u", static_cast<unsigned>(port));
    ::close(fd);
    return RC_ERROR;
  }
  // The refusals go out at once or not at all: the stream answers nothing else.
  if (g_stream.poller.start(fd, kRequestTimeoutMs, kSendTimeoutMs) != RC_OK) {
    log_error(CAT_HTTP, "SSE: cannot start reading connections");
    ::close(fd);
    return RC_ERROR;
  }
  g_stream.listen_fd = fd;
  g_stream.port = port;
  g_stream.running.store(true);
  try {
    g_stream.acceptor = std::thread(acceptor_loop);
    g_stream.keepalive = std::thread(keepalive_loop);
  } catch (const std::system_error&) {
    log_error(CAT_HTTP, "SSE: _beginthreadex failed");
    signal_stop();
    if (g_stream.acceptor.joinable()) g_stream.acceptor.join();
    g_stream.poller.stop();
    ::close(fd);
    g_stream.listen_fd = -1;
    return RC_ERROR;
  }
  log_info(CAT_HTTP, "SSE: listening on 127.0.0.1:%u/events", static_cast<unsigned>(port));
  return RC_OK;
}

void event_stream_broadcast(const char* event, const char* data) {
  if (!g_stream.running.load() || !event || !data) return;
  // A line break would end the frame early and let the rest pose as a frame of its own.
  if (std::strpbrk(event, "\r\n") || std::strpbrk(data, "\r\n")) {
    log_warn(CAT_HTTP, "SSE: broadcast frame holds a line break, skipping");
    return;
  }
  char frame[SSE_FRAME_BYTES];
  int n = std::snprintf(frame, sizeof frame, "event: %s\ndata: %s\n\n", event, data);
  if (n <= 0 || n > static_cast<int>(SSE_FRAME_BYTES) - 1) {
    log_warn(CAT_HTTP, "SSE: broadcast frame too large, skipping");
    return;
  }
  int clients = event_stream_client_count();
  send_pass(frame, static_cast<size_t>(n));
  if (clients > 0) log_debug(CAT_HTTP, "SSE: broadcast '%s' to %d client(s)", event, clients);
}

void event_stream_stop() {
  MutexLock life(g_lifecycle_lock);
  if (!g_stream.running.load() && !g_stream.acceptor.joinable()) return;
  signal_stop();
  // The listener is closed only after the poller has stopped polling it, so its descriptor number
  // cannot be reused under it.
  if (g_stream.acceptor.joinable()) g_stream.acceptor.join();
  if (g_stream.keepalive.joinable()) g_stream.keepalive.join();
  g_stream.poller.stop();
  if (g_stream.listen_fd >= 0) {
    ::close(g_stream.listen_fd);
    g_stream.listen_fd = -1;
  }
  {
    MutexLock send_guard(g_stream.send_lock);
    MutexLock reg(g_stream.registry_lock);
    for (int fd : g_stream.clients) ::close(fd);
    g_stream.clients.clear();
  }
  log_info(CAT_HTTP, "SSE: stopped");
}

bool event_stream_running() { return g_stream.running.load(); }

int event_stream_client_count() {
  MutexLock reg(g_stream.registry_lock);
  return static_cast<int>(g_stream.clients.size());
}
