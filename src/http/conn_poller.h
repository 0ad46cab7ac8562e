// The connection poller of a listening socket: one thread that accepts, reads every request and
// writes every reply, so that a client that is slow to send its request, sends nothing, or never
// reads its reply holds nobody else up. Each connection is read under its own read deadline and
// the size limits of http_parse.h; a connection whose request is complete, or must be refused, is
// queued for the consumer (the HTTP server's one handler thread, or the event stream), which takes
// it with next().
//
// Hand-over contract:
// - next() gives the consumer the connection's descriptor together with the request bytes. From
//   then on the consumer owns it and must give it back exactly once with reply(), or keep it for
//   good (the event stream keeps its subscribers) and close it itself.
// - reply() takes back the descriptor with the finished reply: the bytes to send and, optionally,
//   an open file whose next `file_bytes` bytes follow them, a file to remove once the reply is
//   done with, and whether the client is to be drained (a refusal) or simply closed afterwards.
//   It never blocks on the client: the poller sends what the socket takes, waits for room with
//   poll, and gives up (closing the connection) when the client has taken no byte for the send
//   time-out. Whatever
//   happens, the file descriptor is closed and the file removed when asked, once.
// - After reply() the consumer touches neither the connection nor the file again.
//
// Thread-safety: start and stop are called by the owner; next by the one consumer thread; reply,
// interrupt from any thread. Internal state is guarded by one lock (never held while calling out);
// the connections being read or written belong to the poller thread alone.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result_code.h"
#include "http/http_parse.h"

// Connections held at once (being read, complete and waiting for the consumer, or being written).
// When all are in use a new connection waits in the listen backlog, unless one of those held has
// not sent a byte: the oldest such is then dropped to make room.
inline constexpr size_t HTTP_POLLER_MAX_CONNECTIONS = 64;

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

// A finished reply handed to the poller with reply().
struct OutgoingReply {
  std::string bytes;          // sent first (the head, and a body held in memory)
  int file_fd = -1;           // when >= 0, `file_bytes` bytes read from here follow; closed by the poller
  uint64_t file_bytes = 0;
  std::string remove_path;    // when not empty, removed once the reply is done with (sent or not)
  // False: closed once sent. True (refusals): the write side is shut once sent, and what the
  // client still sends is read away for at most 500 ms (and 4 x 64 KiB) before the close, so the
  // refusal is not destroyed by a reset.
  bool drain = false;
};

class HttpConnPoller {
 public:
  HttpConnPoller() = default;
  ~HttpConnPoller();
  HttpConnPoller(const HttpConnPoller&) = delete;
  HttpConnPoller& operator=(const HttpConnPoller&) = delete;

  // Starts the poller thread on a listening socket (made non-blocking; it stays open and owned by
  // the caller). `read_timeout_ms` is each connection's read deadline from its accept,
  // `send_timeout_ms` how long a reply waits for the client to take more bytes. RC_ERROR when the thread or
  // its wake-up descriptor cannot be had (or it runs already).
  ResultCode start(int listen_fd, uint32_t read_timeout_ms, uint32_t send_timeout_ms) EXCLUDES(lock_);
  // Waits up to `wait_ms` for the next connection to serve. False on time-out, after interrupt or
  // stop, or once the listening socket has failed or been shut down (listener_gone()).
  bool next(ReadyConnection* out, int wait_ms) EXCLUDES(lock_);
  // Gives a connection back with its reply (see the contract above). When the poller is not
  // running, the connection and the file are closed (and the file removed when asked) at once.
  void reply(int fd, OutgoingReply out) EXCLUDES(lock_);
  // Makes next() return false from now on; the poller goes on writing the replies handed over.
  void interrupt() EXCLUDES(lock_);
  // interrupt(); stops reading and accepting, gives the replies already handed over up to 1 s to
  // go out, then ends the thread and closes every connection still held. Safe to repeat.
  void stop() EXCLUDES(lock_);
  bool listener_gone() const { return listener_gone_.load(); }

 private:
  enum class State { READING, WRITING, DRAINING };
  struct Conn {
    int fd = -1;
    State state = State::READING;
    std::string buf;       // reading: the request so far; writing: the bytes to send
    size_t sent = 0;       // writing: bytes of `buf` already sent
    int file_fd = -1;      // writing: the file body still to send
    uint64_t file_left = 0;
    std::string remove_path;
    bool drain = false;
    uint64_t deadline = 0;  // the read, send or drain deadline
    size_t drained = 0;
  };

  void loop() EXCLUDES(lock_);
  void wake();
  void accept_ready(uint64_t now);
  void take_replies(uint64_t now) EXCLUDES(lock_);
  // Each returns once the connection would block; the connection is done with when its fd is -1.
  void read_conn(Conn& c);
  void write_conn(Conn& c, uint64_t now);
  void drain_conn(Conn& c);
  // Queues a connection for the consumer; publish() passes the round's batch on.
  void hand_over(Conn& c, ReadyKind kind, const HttpError& error);
  void publish() EXCLUDES(lock_);
  void finish(Conn& c);  // closes the connection and the file, removes the file when asked
  size_t held() const EXCLUDES(lock_);

  int listen_fd_ = -1;
  uint32_t read_timeout_ms_ = 15000;
  uint32_t send_timeout_ms_ = 15000;
  std::atomic<int> wake_fd_{-1};
  std::thread thread_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> listener_gone_{false};
  std::atomic<bool> starved_{false};  // not accepting for lack of room: next() wakes the poller
  uint64_t accept_paused_until_ = 0;  // poller thread only: after running out of descriptors
  std::vector<Conn> conns_;           // poller thread only
  std::vector<ReadyConnection> handing_;  // poller thread only: this round's hand-overs
  std::vector<char> scratch_;         // poller thread only: what recv reads into
  std::atomic<bool> wake_pending_{false};
  // True while the poller is in (or about to enter) poll: only then does a reply need a wake-up.
  // A poller that is awake takes the replies at the top of its next round.
  std::atomic<bool> polling_{false};
  std::atomic<bool> replies_waiting_{false};  // replies_ is not empty (set and cleared under lock_)
  std::vector<Conn> taking_;          // poller thread only: kept to keep its capacity

  // Guards ready_, replies_, running_ and the setting of interrupted_ and listener_gone_; never
  // held while calling out. Comes after the server's serve_lock when both are held (a close
  // interrupts the poller under it).
  mutable Mutex lock_;
  CondVar ready_cv_;
  std::deque<ReadyConnection> ready_ GUARDED_BY(lock_);
  std::vector<Conn> replies_ GUARDED_BY(lock_);
  bool running_ GUARDED_BY(lock_) = false;  // the thread takes replies; false once it has ended
};
