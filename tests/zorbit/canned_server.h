// A canned HTTP server on 127.0.0.1 for the client's tests: answers each request with the next of
// its (status, JSON body) replies, the last one again once they run out, and remembers the first
// request line. Serves from its own thread; the counters are atomic or locked.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_servers.h"

namespace zorbit_test {

class CannedServer {
 public:
  explicit CannedServer(std::vector<std::pair<int, std::string>> replies) : replies_(std::move(replies)) {
    fd_ = testsupport::bind_loopback(SOCK_STREAM, &port_);
    listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() { close_now(); }
  // Stops answering and closes the port (the service went away).
  void close_now() {
    if (stop_.exchange(true)) return;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return served_.load(); }
  std::string first_target() {
    std::lock_guard<std::mutex> l(m_);
    return first_target_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> l(m_);
        if (first_target_.empty()) first_target_ = req.substr(0, req.find("\r\n"));
      }
      const size_t i = std::min(static_cast<size_t>(served_.load()), replies_.size() - 1);
      const auto& r = replies_[i];
      const std::string out = "HTTP/1.1 " + std::to_string(r.first) + " X\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(r.second.size()) + "\r\nConnection: close\r\n\r\n" +
                              r.second;
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
      ++served_;
    }
  }

  std::vector<std::pair<int, std::string>> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::mutex m_;
  std::string first_target_;
  std::thread thread_;
};

}  // namespace zorbit_test
