// Reads requests from many connections at once for the HTTP server, so that a client that is slow
// to send its request (or sends nothing) holds nobody else up. One reader thread accepts on the
// listening socket and reads every open connection with poll, each under its own read deadline and
// size limits (http_parse.h); a connection whose request is complete, or must be refused, is queued
// for the one handler thread, which takes it with next(). Handlers therefore still run one at a
// time, in the order requests became complete. A connection handed back with drain_and_close() is
// read away for a short, bounded time so that a refusal reaches the client, then closed.
//
// Thread-safety: start, stop and next are called by the handler thread; interrupt and
// drain_and_close from any thread. Internal state is guarded by one lock (never held while calling
// out); the connections being read belong to the reader thread alone.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result_code.h"
#include "http/http_parse.h"

// Connections held at once (being read, or complete and waiting for the handler). When all are in
// use a new connection waits in the listen backlog, unless one of those held has not sent a byte:
// the oldest such is then dropped to make room.
inline constexpr size_t HTTP_READER_MAX_CONNECTIONS = 64;

enum class ReadyKind {
  REQUEST,  // `bytes` holds the request as read; to be parsed and served
  REJECT,   // `error` holds the refusal (408 or 413) to send
};

struct ReadyConnection {
  int fd = -1;
  ReadyKind kind = ReadyKind::REQUEST;
  std::string bytes;
  HttpError error;
};

class HttpConnReader {
 public:
  HttpConnReader() = default;
  ~HttpConnReader();
  HttpConnReader(const HttpConnReader&) = delete;
  HttpConnReader& operator=(const HttpConnReader&) = delete;

  // Starts the reader thread on a listening socket (made non-blocking; it stays open and owned by
  // the caller). `read_timeout_ms` is each connection's read deadline from its accept. RC_ERROR
  // when the thread or its wake-up descriptor cannot be had (or it runs already).
  ResultCode start(int listen_fd, uint32_t read_timeout_ms);
  // Waits up to `wait_ms` for the next connection to serve; the caller owns its descriptor then.
  // False on time-out, after interrupt or stop, or once the listening socket has failed or been
  // shut down (listener_gone()).
  bool next(ReadyConnection* out, int wait_ms);
  // Takes back a connection after a refusal: its write side is shut, what the client still sends
  // is read away for at most 500 ms (and 4 x 64 KiB), then it is closed.
  void drain_and_close(int fd);
  // Makes next() return false from now on and wakes the reader thread; it stops soon after.
  void interrupt();
  // interrupt(), waits for the thread and closes every connection still held. Safe to repeat.
  void stop();
  bool listener_gone() const { return listener_gone_.load(); }

 private:
  struct Conn {
    int fd = -1;
    std::string buf;
    uint64_t deadline = 0;  // reading: the read deadline; draining: when to give up
    bool draining = false;
    size_t drained = 0;
  };

  void loop();
  void wake();
  void accept_ready(uint64_t now);
  // Reads what a connection has; true when it is done with (handed over or closed).
  bool read_conn(Conn& c);
  bool drain_conn(Conn& c);
  void hand_over(Conn& c, ReadyKind kind, const HttpError& error);
  void close_silently(Conn& c);
  size_t held() const;

  int listen_fd_ = -1;
  uint32_t read_timeout_ms_ = 15000;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listener_gone_{false};
  uint64_t accept_paused_until_ = 0;  // reader thread only: after running out of descriptors
  std::vector<Conn> conns_;           // reader thread only

  // Guards ready_, to_drain_ and the setting of stop_ and listener_gone_; never held while calling
  // out. Comes after the server's serve_lock when both are held (a close interrupts the reader
  // under it).
  mutable std::mutex lock_;
  std::condition_variable ready_cv_;
  std::deque<ReadyConnection> ready_;
  std::vector<int> to_drain_;
};
