/*
 * Exercises HttpConnPoller over real loopback TCP sockets. The fixture opens a listener on a
 * kernel-chosen port, starts the poller on it with a read deadline and a send deadline, and opens
 * client sockets that TearDown closes after stopping the poller. Each test feeds client bytes in,
 * collects ready connections with next() as either REQUEST with the raw bytes or REJECT with a
 * status, and answers through reply() with an OutgoingReply. The client side is watched with
 * read_to_close and read_slowly, which poll in 50 ms slices until the peer closes or a time budget
 * runs out. Timing bounds are kept wide so that only a poller that blocks or serializes would miss
 * them.
 */
#include "http/conn_poller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// sin_port stays zero from the value-initialisation, so bind takes any free port and getsockname
// reads back the one chosen. The backlog of 64 lets every client in a test connect before the
// poller accepts any.
int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 64), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The loopback connect on a blocking socket completes once the kernel queues it in the listener's
// backlog, so a test can send right away without waiting for the poller to accept.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. A failed ASSERT
// here returns only from this helper, not from the calling test.
void send_text(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Everything the peer sends until it closes or `ms` pass; `closed` tells whether it closed.
std::string read_to_close(int fd, int ms, bool* closed) {
  std::string out;
  *closed = false;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms poll slice lets the loop recheck the deadline even when the peer stays silent.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // recv returns 0 on an orderly close and a negative value on an error such as a reset, and
    // both count as closed.
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ConnPoller : public ::testing::Test {
 protected:
  void start(uint32_t read_timeout_ms, uint32_t send_timeout_ms = 5000) {
    listen_fd_ = listen_loopback(&port_);
    ASSERT_EQ(poller_.start(listen_fd_, read_timeout_ms, send_timeout_ms), RC_OK);
  }
  // The poller is stopped before the fds are closed. listen_fd_ stays at -1 when start never ran,
  // so nothing is closed in that case.
  void TearDown() override {
    poller_.stop();
    for (int fd : clients_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  int client() {
    clients_.push_back(connect_to(port_));
    return clients_.back();
  }
  HttpConnPoller poller_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

TEST_F(ConnPoller, CompleteRequestIsHandedOverWhileOthersHaveSentNothingOrTrickle) {
  // The read deadline is far away: only reading connections side by side lets the request through.
  start(10000);
  // Three clients send nothing and one sends half a head. With a 10 s deadline, `good` can only
  // arrive within the 3 s wait if these four do not block it.
  for (int i = 0; i < 3; ++i) client();
  const int trickler = client();
  send_text(trickler, "GET /api/wa");
  const int good = client();
  const std::string request = "GET /api/wallets/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send_text(good, request);

  ReadyConnection c;
  ASSERT_TRUE(poller_.next(&c, 3000)) << "a complete request waited behind connections still being read";
  EXPECT_EQ(c.kind, ReadyKind::REQUEST);
  EXPECT_EQ(c.bytes, request);
  close(c.fd);
  // Nothing else is complete.
  EXPECT_FALSE(poller_.next(&c, 200));
  // The trickler finishing makes it ready in turn.
  send_text(trickler, "llets/list HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(poller_.next(&c, 3000));
  // The handed-over bytes are both sends joined, so the poller kept the first fragment while it
  // waited for the rest.
  EXPECT_EQ(c.bytes, "GET /api/wallets/list HTTP/1.1\r\n\r\n");
  close(c.fd);
}

// One row per single-connection scenario, checked in turn against the same poller.
struct OutcomeCase {
  const char* name;
  std::string bytes;     // sent by the client
  bool half_close;       // the client shuts its write side after sending
  bool handed_over;      // false: closed by the reader without a word
  ReadyKind kind;
  int status;            // REJECT only
};

TEST_F(ConnPoller, OutcomesOfOneConnection) {
  // The 400 ms read deadline falls well inside next()'s 2000 ms wait, so the deadline cases settle
  // before the wait ends.
  start(400);
  // A connection that sends nothing is closed silently, whether it idles or half-closes. A partial
  // head at the deadline gets 408. A half-closed head with no blank line is still handed over as
  // sent. A Content-Length of 65500 and an unparsable one both get 413.
  const OutcomeCase cases[] = {
      {"idle until the deadline", "", false, false, ReadyKind::REQUEST, 0},
      {"closes before a byte", "", true, false, ReadyKind::REQUEST, 0},
      {"part of a head, then nothing", "GET / HTTP/1.1\r\n", false, true, ReadyKind::REJECT, 408},
      {"half-closed head without blank line", "GET / HTTP/1.1\r\nHost: x\r\n", true, true, ReadyKind::REQUEST, 0},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 65500\r\n\r\n", false, true, ReadyKind::REJECT, 413},
      {"bad Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false, true, ReadyKind::REJECT, 413},
      {"head and body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, true, ReadyKind::REQUEST, 0},
  };
  for (const auto& c : cases) {
    const int fd = client();
    if (!c.bytes.empty()) send_text(fd, c.bytes);
    if (c.half_close) shutdown(fd, SHUT_WR);
    ReadyConnection r;
    const bool got = poller_.next(&r, 2000);
    EXPECT_EQ(got, c.handed_over) << c.name;
    if (got) {
      EXPECT_EQ(r.kind, c.kind) << c.name;
      if (c.kind == ReadyKind::REJECT) {
        EXPECT_EQ(r.error.status, c.status) << c.name;
      } else {
        EXPECT_EQ(r.bytes, c.bytes) << c.name;
      }
      close(r.fd);
    } else {
      // A connection that is not handed over must show the client an EOF with no bytes at all.
      bool closed = false;
      EXPECT_EQ(read_to_close(fd, 2000, &closed), "") << c.name;
      EXPECT_TRUE(closed) << c.name;
    }
  }
}

TEST_F(ConnPoller, RefusedConnectionIsDrainedThenClosed) {
  start(5000);
  const int fd = client();
  // A Content-Length of 99999 gets a REJECT before any body is sent.
  send_text(fd, "POST / HTTP/1.1\r\nContent-Length: 99999\r\n\r\n");
  ReadyConnection r;
  ASSERT_TRUE(poller_.next(&r, 2000));
  ASSERT_EQ(r.kind, ReadyKind::REJECT);
  OutgoingReply out;
  out.bytes = "refused";
  // drain asks the poller to keep reading after the reply before it closes. Closing a TCP socket
  // with unread data can send a reset, which may discard the reply before the client reads it.
  out.drain = true;
  poller_.reply(r.fd, std::move(out));
  // The client may go on sending the body it announced; it still gets the reply and the close.
  send_text(fd, std::string(20000, 'b'));
  bool closed = false;
  EXPECT_EQ(read_to_close(fd, 3000, &closed), "refused");
  EXPECT_TRUE(closed);
}

TEST_F(ConnPoller, InterruptEndsAWaitAtOnce) {
  start(5000);
  // interrupt() comes from a second thread 100 ms into a 10 s wait, and the wait must end far
  // short of that.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poller_.interrupt();
  });
  ReadyConnection r;
  const auto t0 = Clock::now();
  EXPECT_FALSE(poller_.next(&r, 10000));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  stopper.join();
}

TEST_F(ConnPoller, ShutListenerEndsTheWait) {
  start(5000);
  // Shutting the listening socket wakes the poller. next() should then return false and report the
  // listener as gone, with no connection to hand over.
  shutdown(listen_fd_, SHUT_RDWR);
  ReadyConnection r;
  EXPECT_FALSE(poller_.next(&r, 5000));
  EXPECT_TRUE(poller_.listener_gone());
}

// A client that sends its request and reads slowly, or not at all.
struct Reader {
  // Bytes received so far, in order.
  std::string got;
  // Set when recv reported an EOF or an error.
  bool closed = false;
};

// Reads `fd` in small bites with a pause between them, until the peer closes or `ms` pass.
void read_slowly(int fd, int bite, int pause_ms, int ms, Reader* r) {
  // The pause after each successful read throttles the reader. With bite 65536 and 1 ms the rate
  // stays near 64 KiB per millisecond, so the sender keeps filling the socket buffer.
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  std::vector<char> buf(static_cast<size_t>(bite));
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      r->closed = true;
      return;
    }
    r->got.append(buf.data(), static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

// A complete head with no body, handed over as soon as it arrives.
const std::string kRequest = "GET /x HTTP/1.1\r\n\r\n";

TEST_F(ConnPoller, ClientsThatNeverReadHoldNoOneUpAndAreCutOffAtTheSendDeadline) {
  // Send deadline of 1500 ms. The later 2500 ms sleep must outlast it.
  start(10000, 1500);
  const std::string big(24 * 1024 * 1024, 'b');  // far more than the socket buffers hold
  std::vector<int> stuck;
  for (int i = 0; i < 5; ++i) {
    stuck.push_back(client());
    send_text(stuck.back(), kRequest);
    ReadyConnection r;
    ASSERT_TRUE(poller_.next(&r, 3000));
    OutgoingReply out;
    out.bytes = big;
    const auto t0 = Clock::now();
    // Each reply carries 24 MiB to a client that never reads. Returning within 500 ms means
    // reply() queues the data rather than writing it through.
    poller_.reply(r.fd, std::move(out));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500)) << "reply() waited on the client";
  }
  // Another client is read and answered while those hold on.
  const int other = client();
  send_text(other, kRequest);
  ReadyConnection r;
  ASSERT_TRUE(poller_.next(&r, 3000));
  OutgoingReply small;
  small.bytes = "answered";
  poller_.reply(r.fd, std::move(small));
  bool closed = false;
  EXPECT_EQ(read_to_close(other, 1000, &closed), "answered");
  EXPECT_TRUE(closed);
  // The ones that never read are closed once their send deadline passes, their reply cut short.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int fd : stuck) {
    Reader rd;
    // A 1 MiB bite with no pause takes whatever was buffered before the close, which must be less
    // than the full reply.
    read_slowly(fd, 1 << 20, 0, 5000, &rd);
    EXPECT_TRUE(rd.closed);
    EXPECT_LT(rd.got.size(), big.size());
  }
}

struct FileCase {
  const char* name;
  // Asks the poller, through remove_path, to delete the file once the reply ends.
  bool remove;
  bool reader_reads;  // false: the client never reads, and the send deadline ends the reply
};

TEST_F(ConnPoller, FileBodyReachesASlowReaderWholeAndTheFileIsRemovedOnlyWhenAsked) {
  start(10000, 2000);
  testsupport::TempDir tmp;
  std::string data(24 * 1024 * 1024 + 123, '\0');  // far more than the socket buffers hold
  // Bytes vary with position, so a lost, repeated or reordered chunk fails the whole-body
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  const FileCase cases[] = {
      {"slow reader, removed after", true, true},
      {"slow reader, kept", false, true},
      {"never reads, removed after the deadline", true, false},
  };
  for (const auto& c : cases) {
    // Every case reuses the same path. The std::remove at the end of each case leaves none of it
    // behind for the next.
    const std::string path = tmp.sub("body.bin");
    ASSERT_TRUE(testsupport::write_file(path, data));
    const int fd = client();
    send_text(fd, kRequest);
    ReadyConnection r;
    ASSERT_TRUE(poller_.next(&r, 3000)) << c.name;
    OutgoingReply out;
    out.bytes = "HEAD\n";
    // The body goes as a file descriptor plus a length. The reply is the head text followed by
    // file_bytes from the file.
    out.file_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    out.file_bytes = data.size();
    if (c.remove) out.remove_path = path;
    poller_.reply(r.fd, std::move(out));
    // Meanwhile another request is served.
    const int other = client();
    send_text(other, kRequest);
    ReadyConnection o;
    ASSERT_TRUE(poller_.next(&o, 3000)) << c.name;
    OutgoingReply small;
    small.bytes = "quick";
    poller_.reply(o.fd, std::move(small));
    bool closed = false;
    EXPECT_EQ(read_to_close(other, 1000, &closed), "quick") << c.name;

    Reader rd;
    if (c.reader_reads) {
      // 64 KiB a millisecond: the reply takes a while, and the poller waits for room in between.
      read_slowly(fd, 65536, 1, 20000, &rd);
      EXPECT_TRUE(rd.closed) << c.name;
      EXPECT_TRUE(rd.got == "HEAD\n" + data) << c.name << ": got " << rd.got.size() << " bytes";
    } else {
      // 3000 ms is past the 2000 ms send deadline, so the poller has given up on this reply before
      // the client reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      read_slowly(fd, 1 << 20, 0, 3000, &rd);
      EXPECT_TRUE(rd.closed) << c.name;
      EXPECT_LT(rd.got.size(), data.size()) << c.name;
    }
    // The file must be gone exactly when remove_path was set, including when the deadline cut the
    // reply short.
    EXPECT_EQ(testsupport::file_exists(path), !c.remove) << c.name;
    std::remove(path.c_str());
  }
}

TEST_F(ConnPoller, StopLetsTheRepliesHandedOverGoOutAndAReplyAfterItLetsGoAtOnce) {
  start(5000);
  const int fd = client();
  send_text(fd, kRequest);
  ReadyConnection r;
  ASSERT_TRUE(poller_.next(&r, 3000));
  OutgoingReply out;
  out.bytes = "last words";
  poller_.reply(r.fd, std::move(out));
  // stop() still sends the reply that is already queued and then closes, as the next check
  // requires.
  poller_.stop();
  bool closed = false;
  EXPECT_EQ(read_to_close(fd, 2000, &closed), "last words");
  EXPECT_TRUE(closed);

  // After the stop: the connection is closed unanswered and the file removed when asked.
  testsupport::TempDir tmp;
  const std::string path = tmp.sub("late.bin");
  ASSERT_TRUE(testsupport::write_file(path, "late"));
  int sv[2];
  // A socketpair stands in for a client, since the poller no longer accepts after stop().
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  OutgoingReply late;
  late.bytes = "never sent";
  late.file_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  late.file_bytes = 4;
  late.remove_path = path;
  // A reply after stop() must send nothing, close sv[0] (sv[1] then sees EOF) and still remove the
  // file.
  poller_.reply(sv[0], std::move(late));
  EXPECT_EQ(read_to_close(sv[1], 1000, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(testsupport::file_exists(path));
  close(sv[1]);
}

}  // namespace
