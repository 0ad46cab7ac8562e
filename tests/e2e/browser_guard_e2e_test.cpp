// A real browser against the real service: a page from a foreign origin (another port of
// 127.0.0.1, another loopback address, or a foreign name that resolves to 127.0.0.1 as in DNS
// rebinding) can neither read the API or the event stream nor change anything through it, while
// a page whose origin is listed in `allowed_origins` can.
// Headless Chromium loads each page from a small static server of this test; the page runs its
// fetches and posts what it saw back to that server. Everything stays on loopback: the browser
// resolves no name but the mapped one and fetches nothing in the background.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kPageResultMs = 30000;

// Serves fixed pages on one loopback address and collects what they post to /result?page=<name>.
// Each connection gets its own thread, so a connection the browser opens ahead and leaves silent
// holds nothing up.
class PageServer {
 public:
  explicit PageServer(const char* address) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    ok_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 16) == 0;
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (ok_) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_) t.join();
    close(listen_fd_);
  }
  bool ok() const { return ok_; }
  // Set before any browser loads a page (the pages name the service, which starts after the
  // servers, since its configuration names one of them).
  void set_pages(std::map<std::string, std::string> pages) {
    std::lock_guard<std::mutex> g(lock_);
    pages_ = std::move(pages);
  }
  int port() const { return port_; }
  // The body the page `name` posted, or "" when none came within `ms`.
  std::string wait_result(const std::string& name, int ms) {
    std::unique_lock<std::mutex> lk(lock_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return results_.count(name) > 0; });
    return results_.count(name) ? results_[name] : "";
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t need = std::string::npos;
    while (!stop_ && std::chrono::steady_clock::now() < until && (need == std::string::npos || in.size() < need)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t blank = in.find("\r\n\r\n");
      if (blank != std::string::npos && need == std::string::npos) {
        size_t length = 0;
        size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < blank) length = std::stoul(in.substr(cl + 16));
        need = blank + 4 + length;
      }
    }
    if (need != std::string::npos && in.size() >= need) respond(fd, in, in.substr(in.find("\r\n\r\n") + 4));
    close(fd);
  }
  void respond(int fd, const std::string& request, const std::string& body) {
    const std::string target = request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) -
                                                                         request.find(' ') - 1);
    std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (request.rfind("POST /result?page=", 0) == 0) {
      {
        std::lock_guard<std::mutex> g(lock_);
        results_[target.substr(std::string("/result?page=").size())] = body;
      }
      cv_.notify_all();
      reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    } else if (std::string page = page_for(target); !page.empty()) {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
              "Content-Length: " +
              std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    }
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::string page_for(const std::string& target) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = pages_.find(target);
    return it == pages_.end() ? "" : it->second;
  }

  std::map<std::string, std::string> pages_;  // guarded by lock_
  int listen_fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // accept thread only until the destructor joins them
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<std::string, std::string> results_;
};

// The page: reads the wallet list, posts a wallet creation the way a form would (no CORS
// permission needed to send it, only to read the answer), asks for another one the way an image
// would (a GET without CORS, which carries no Origin), opens the event stream, reads the stream
// until a keep-alive and, when `attack` is set, posts a shutdown. Each step is bounded by 5 s.
// The results go back to the page server as JSON.
std::string page_html(const std::string& name, const std::string& api, const std::string& sse, const std::string& wallet,
                      bool attack) {
  return R"(<!doctype html><html><body><pre id="out">running</pre><script>
const API = ")" + api + R"(", SSE = ")" + sse + R"(", WALLET = ")" + wallet + R"(", ATTACK = )" +
         (attack ? "true" : "false") + R"(;
function bounded() { const c = new AbortController(); setTimeout(() => c.abort(), 5000); return c.signal; }
async function readList() {
  try {
    const r = await fetch(API + "/api/wallets/list", {signal: bounded()});
    const t = await r.text();
    return "status " + r.status + (t.includes('"Default"') ? " with wallets" : "");
  } catch (e) { return "failed " + e.name; }
}
async function getBlind(path) {
  try {
    await fetch(API + path, {mode: "no-cors", signal: bounded()});
    return "sent";
  } catch (e) { return "failed " + e.name; }
}
async function post(path, form) {
  try {
    await fetch(API + path, {method: "POST", mode: "no-cors", body: new URLSearchParams(form), signal: bounded()});
    return "sent";
  } catch (e) { return "failed " + e.name; }
}
function openStream() {
  return new Promise(resolve => {
    const es = new EventSource(SSE + "/events");
    const t = setTimeout(() => { es.close(); resolve("no answer"); }, 5000);
    es.onopen = () => { clearTimeout(t); es.close(); resolve("open"); };
    es.onerror = () => { clearTimeout(t); es.close(); resolve("error"); };
  });
}
async function keepAlive() {
  try {
    const r = await fetch(SSE + "/events", {signal: bounded()});
    const reader = r.body.getReader(), dec = new TextDecoder();
    let text = "";
    while (!text.includes(": keepalive")) {
      const {value, done} = await reader.read();
      if (done) break;
      text += dec.decode(value);
    }
    reader.cancel();
    return text.includes(": keepalive") ? "keepalive" : "no keepalive";
  } catch (e) { return "failed " + e.name; }
}
(async () => {
  const res = {};
  res.list = await readList();
  res.create = await post("/api/wallets/create", {wallet_path: WALLET});
  res.image = await getBlind("/api/wallets/create?wallet_path=" + WALLET + "-image");
  res.events = await openStream();
  res.keepalive = await keepAlive();
  if (ATTACK) res.shutdown = await post("/api/system/shutdown", {});
  const text = JSON.stringify(res);
  document.getElementById("out").textContent = text;
  await fetch("/result?page=)" + name + R"(", {method: "POST", body: text});
})();
</script></body></html>)";
}

// Loads `url` in a fresh headless Chromium and returns what the page posted ("" when nothing
// came back in time). The browser is ended by its process id afterwards.
std::string run_page(const std::string& url, PageServer& server, const std::string& name,
                     const testsupport::TempDir& tmp) {
  const std::string profile = tmp.sub("profile-" + name);
  EXPECT_EQ(make_dirs(profile), RC_OK);
  testsupport::Child chrome;
  const std::vector<std::string> argv = {
      kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + profile,
      // The one foreign name maps to loopback; every other name but the two addresses in use fails
      // without a lookup.
      "--host-resolver-rules=MAP evil.example 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE 127.0.0.2",
      "--no-proxy-server", url};
  if (!chrome.start(argv, {}, tmp.sub("chromium-" + name + ".log"))) return "";
  std::string result = server.wait_result(name, kPageResultMs);
  chrome.kill_now(SIGTERM);
  if (chrome.running()) chrome.kill_now(SIGKILL);
  return result;
}

struct PageCase {
  const char* name;
  bool foreign;           // a page the service must refuse
  const char* page_host;  // where the browser loads the page from
  bool listed;            // served by the page server whose origin `allowed_origins` lists
  const char* api_host;   // how the page names the service
};

TEST(BrowserGuardE2E, ForeignPagesCanNeitherReadNorChangeWhileAListedPageCan) {
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << kChromium << " is not installed (Debian package chromium; scripts/setup.sh installs it)";
  testsupport::TempDir tmp;
  // Two page servers on 127.0.0.1 (one listed, one a stranger on another loopback port, also
  // serving the rebound name) and one on 127.0.0.2.
  PageServer stranger("127.0.0.1");
  PageServer listed("127.0.0.1");
  PageServer other("127.0.0.2");
  ASSERT_TRUE(stranger.ok());
  ASSERT_TRUE(listed.ok());
  ASSERT_TRUE(other.ok()) << "cannot bind 127.0.0.2";

  e2e::Service svc;
  e2e::ServiceOptions o;
  o.env["RESTCORE_TEST_SSE_KEEPALIVE_MS"] = "300";
  ASSERT_EQ(make_dirs(svc.data_root()), RC_OK);
  ASSERT_TRUE(testsupport::write_file(svc.data_root() + "/rest_core.conf",
                                      "allowed_origins=http://127.0.0.1:" + std::to_string(listed.port()) + "\n"));
  ASSERT_TRUE(svc.start(o)) << svc.output();
  const int api_port = svc.port();

  const PageCase cases[] = {
      {"other-loopback-port", true, "127.0.0.1", false, "127.0.0.1"},
      {"other-loopback-address", true, "127.0.0.2", false, "127.0.0.1"},
      {"rebound-name", true, "evil.example", false, "evil.example"},
      {"listed-page", false, "127.0.0.1", true, "127.0.0.1"},
  };
  auto server_of = [&](const PageCase& c) -> PageServer& {
    if (std::string(c.page_host) == "127.0.0.2") return other;
    return c.listed ? listed : stranger;  // evil.example resolves to 127.0.0.1
  };
  std::map<PageServer*, std::map<std::string, std::string>> pages;
  for (const auto& c : cases) {
    const std::string api = std::string("http://") + c.api_host + ":" + std::to_string(api_port);
    const std::string sse = std::string("http://") + c.api_host + ":" + std::to_string(api_port + 100);
    pages[&server_of(c)]["/" + std::string(c.name)] =
        page_html(c.name, api, sse, std::string("Wallet-") + c.name, c.foreign);
  }
  for (auto& entry : pages) entry.first->set_pages(entry.second);

  for (const auto& c : cases) {
    PageServer& server = server_of(c);
    const std::string url =
        std::string("http://") + c.page_host + ":" + std::to_string(server.port()) + "/" + c.name;
    const std::string result = run_page(url, server, c.name, tmp);
    ASSERT_FALSE(result.empty()) << c.name << ": the page reported nothing\n"
                                 << testsupport::read_file(tmp.sub(std::string("chromium-") + c.name + ".log"));
    const std::string wallets = svc.data_root() + "/Wallets/Wallet-" + c.name;
    if (c.foreign) {
      EXPECT_NE(result.find("\"list\":\"failed TypeError\""), std::string::npos) << c.name << " " << result;
      EXPECT_NE(result.find("\"events\":\"error\""), std::string::npos) << c.name << " " << result;
      EXPECT_NE(result.find("\"keepalive\":\"failed TypeError\""), std::string::npos) << c.name << " " << result;
      EXPECT_FALSE(is_dir(wallets)) << c.name << ": a foreign page created a wallet";
      EXPECT_FALSE(is_dir(wallets + "-image")) << c.name << ": a foreign page's image created a wallet";
      EXPECT_TRUE(svc.running()) << c.name << ": a foreign page shut the service down";
      EXPECT_EQ(svc.get("/api/program/echo").status, 200) << c.name;
    } else {
      EXPECT_NE(result.find("\"list\":\"status 200 with wallets\""), std::string::npos) << result;
      EXPECT_NE(result.find("\"events\":\"open\""), std::string::npos) << result;
      EXPECT_NE(result.find("\"keepalive\":\"keepalive\""), std::string::npos) << result;
      EXPECT_TRUE(is_dir(wallets)) << "the listed page could not create a wallet: " << result;
    }
  }
  EXPECT_EQ(svc.stop(), 0);
  // The service, not only the browser, refused them.
  const std::string log = svc.main_log();
  const std::string stranger_origin = "'http://127.0.0.1:" + std::to_string(stranger.port()) + "'";
  EXPECT_NE(log.find("HttpRequest: refused request from Origin " + stranger_origin), std::string::npos) << log;
  EXPECT_NE(log.find("SSE: refused request from Origin " + stranger_origin), std::string::npos);
  EXPECT_NE(log.find("HttpRequest: refused cross-site request without an allowed Origin"), std::string::npos);
  EXPECT_NE(log.find("HttpRequest: refused request from Origin 'http://127.0.0.2:"), std::string::npos);
  EXPECT_NE(log.find("HttpRequest: refused request with Host 'evil.example:"), std::string::npos);
  EXPECT_NE(log.find("SSE: refused request from Origin 'http://127.0.0.2:"), std::string::npos);
  EXPECT_NE(log.find("SSE: refused request with Host 'evil.example:"), std::string::npos);
}

}  // namespace
