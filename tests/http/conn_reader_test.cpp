/*
 * Exercises HttpConnReader with the same loopback harness as the poller tests. The reader only
 * reads: next() hands over a connection as REQUEST bytes or as a REJECT status, and the test
 * writes any answer itself on the handed-over fd. drain_and_close takes back a refused connection
 * to read off what follows and then close it. The fixture starts the reader with a read deadline
 * only and stops it in TearDown before closing the client and listener fds.
 */
#include "http/conn_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Port zero lets the kernel pick a free port, read back with getsockname. Backlog 64 holds every
// test client before the reader accepts.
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

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. A failed ASSERT leaves only
// this helper.
void send_text(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Everything the peer sends until it closes or `ms` pass; `closed` tells whether it closed.
std::string read_to_close(int fd, int ms, bool* closed) {
  std::string out;
  *closed = false;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms slice keeps the deadline checked. A zero or negative recv ends the loop as closed.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ConnReader : public ::testing::Test {
 protected:
  // Unlike the poller, the reader has no send deadline because it never writes replies.
  void start(uint32_t read_timeout_ms) {
    listen_fd_ = listen_loopback(&port_);
    ASSERT_EQ(reader_.start(listen_fd_, read_timeout_ms), RC_OK);
  }
  void TearDown() override {
    reader_.stop();
    for (int fd : clients_) close(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  int client() {
    clients_.push_back(connect_to(port_));
    return clients_.back();
  }
  HttpConnReader reader_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

TEST_F(ConnReader, CompleteRequestIsHandedOverWhileOthersHaveSentNothingOrTrickle) {
  // The read deadline is far away: only reading connections side by side lets the request through.
  start(10000);
  // With a 10 s read deadline, the complete request beats the 3 s wait only if silent and
  // trickling connections are read side by side.
  for (int i = 0; i < 3; ++i) client();
  const int trickler = client();
  send_text(trickler, "GET /api/wa");
  const int good = client();
  const std::string request = "GET /api/wallets/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send_text(good, request);

  ReadyConnection c;
  ASSERT_TRUE(reader_.next(&c, 3000)) << "a complete request waited behind connections still being read";
  EXPECT_EQ(c.kind, ReadyKind::REQUEST);
  EXPECT_EQ(c.bytes, request);
  close(c.fd);
  // Nothing else is complete.
  EXPECT_FALSE(reader_.next(&c, 200));
  // The trickler finishing makes it ready in turn.
  send_text(trickler, "llets/list HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reader_.next(&c, 3000));
  // Both fragments from the trickler come out joined.
  EXPECT_EQ(c.bytes, "GET /api/wallets/list HTTP/1.1\r\n\r\n");
  close(c.fd);
}

struct OutcomeCase {
  const char* name;
  std::string bytes;     // sent by the client
  bool half_close;       // the client shuts its write side after sending
  bool handed_over;      // false: closed by the reader without a word
  ReadyKind kind;
  int status;            // REJECT only
};

TEST_F(ConnReader, OutcomesOfOneConnection) {
  // The 400 ms deadline settles every case within next()'s 2000 ms wait. The expected outcomes
  // match the poller's table.
  start(400);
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
    const bool got = reader_.next(&r, 2000);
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
      bool closed = false;
      // A connection closed without a hand-over must show the client EOF and no bytes.
      EXPECT_EQ(read_to_close(fd, 2000, &closed), "") << c.name;
      EXPECT_TRUE(closed) << c.name;
    }
  }
}

TEST_F(ConnReader, RefusedConnectionIsDrainedThenClosed) {
  start(5000);
  const int fd = client();
  send_text(fd, "POST / HTTP/1.1\r\nContent-Length: 99999\r\n\r\n");
  ReadyConnection r;
  ASSERT_TRUE(reader_.next(&r, 2000));
  ASSERT_EQ(r.kind, ReadyKind::REJECT);
  // The test writes the refusal itself on the handed-over fd before returning it to the reader.
  send_text(r.fd, "refused");
  // The reader keeps reading the announced body the client goes on sending, then closes. Closing
  // with unread data could reset the connection and lose "refused".
  reader_.drain_and_close(r.fd);
  // The client may go on sending the body it announced; it still gets the reply and the close.
  send_text(fd, std::string(20000, 'b'));
  bool closed = false;
  EXPECT_EQ(read_to_close(fd, 3000, &closed), "refused");
  EXPECT_TRUE(closed);
}

TEST_F(ConnReader, InterruptEndsAWaitAtOnce) {
  start(5000);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // interrupt() from another thread ends a 10 s wait after about 100 ms.
    reader_.interrupt();
  });
  ReadyConnection r;
  const auto t0 = Clock::now();
  EXPECT_FALSE(reader_.next(&r, 10000));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  stopper.join();
}

TEST_F(ConnReader, ShutListenerEndsTheWait) {
  start(5000);
  // A shut listener ends next() with false and sets listener_gone().
  shutdown(listen_fd_, SHUT_RDWR);
  ReadyConnection r;
  EXPECT_FALSE(reader_.next(&r, 5000));
  EXPECT_TRUE(reader_.listener_gone());
}

}  // namespace
