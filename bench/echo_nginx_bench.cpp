// /api/program/echo of the real binary, one request per connection ("Connection: close"), beside
// nginx serving the same reply bytes from a file on loopback. Rounds alternate between the two so
// that a drift of the machine's speed hits both alike; the figure is requests per second, each
// round's and the median, and the ratio of the service to nginx (1.0 or more is the goal); and,
// since a shared machine's load sways throughput far more than it sways work done, the CPU time
// each server spent per request (the service's process, nginx's master and workers). Both
// write an access line per request (the service its main.log request line, nginx its access log).
// Skipped with a notice when nginx is not installed (Debian package nginx-light).
// Run: ninja -C build/dev bench_echo_nginx && build/dev/bench/bench_echo_nginx [rounds] [seconds]
//      [clients] [nginx workers]   (defaults 6 rounds of 2 s, 8 clients, 1 worker)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Requests that took over 200 ms, counted by the clients of the round under way.
std::atomic<long> g_slow{0};

const char kRequest[] = "GET /api/program/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string find_nginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/nginx/sbin/nginx"}) {
    struct stat st;
    if (stat(p, &st) == 0 && (st.st_mode & S_IXUSR)) return p;
  }
  return "";
}

// One client's loop: connect, send the request, read to the server's close, close; counts the
// replies that began with a 200 status line. Each client of each round connects from a loopback
// address of its own (`source`): the server closes first and keeps every connection in TIME_WAIT,
// and a new connection that met one of them by reusing its port would wait a second for a retry.
void client_loop(int port, uint32_t source, Clock::time_point until, std::atomic<long>* ok, std::atomic<long>* failed) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  char buf[4096];
  long good = 0, bad = 0;
  long slow = 0;
  while (Clock::now() < until) {
    const auto started = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1)) {
      close(fd);
      ++bad;
      continue;
    }
    size_t got = 0;
    bool status_ok = false;
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (got == 0) status_ok = n >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
      got += static_cast<size_t>(n);
    }
    close(fd);
    if (Clock::now() - started > std::chrono::milliseconds(200)) ++slow;
    if (status_ok)
      ++good;
    else
      ++bad;
  }
  *ok += good;
  *failed += bad;
  g_slow += slow;
}

// Requests per second of `clients` clients against `port` for `seconds`.
double round_rps(int port, int clients, double seconds, long* failed_out) {
  static uint32_t round = 0;
  ++round;
  std::atomic<long> ok{0}, failed{0};
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    const uint32_t source = (127u << 24) | ((1 + round / 250) << 16) | ((round % 250) << 8) | static_cast<uint32_t>(1 + i);
    threads.emplace_back(client_loop, port, source, until, &ok, &failed);
  }
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  *failed_out += failed.load();
  return static_cast<double>(ok.load()) / took;
}

// CPU seconds (user + system) used so far by the processes whose id is in `pids` or whose parent
// is, read from /proc: the measure of work per request that a busy shared machine disturbs least.
double cpu_seconds(const std::vector<pid_t>& pids) {
  double total = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
    if (!f) continue;
    char line[1024];
    const size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    const char* p = strrchr(line, ')');  // the name may hold spaces
    if (!p) continue;
    int ppid = 0;
    unsigned long utime = 0, stime = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (sscanf(p + 2, "%*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ppid, &utime, &stime) != 3) continue;
    if (std::find(pids.begin(), pids.end(), pid) != pids.end() ||
        std::find(pids.begin(), pids.end(), ppid) != pids.end())
      total += static_cast<double>(utime + stime) / tick;
  }
  closedir(d);
  return total;
}

// The process running the service: the one whose command line names its data folder.
pid_t find_service(const std::string& data_dir) {
  pid_t found = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), "r");
    if (!f) continue;
    std::string cmd(4096, '\0');
    cmd.resize(fread(cmd.data(), 1, cmd.size(), f));
    fclose(f);
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find("rest_core") != std::string::npos && cmd.find(data_dir) != std::string::npos) found = pid;
  }
  closedir(d);
  return found;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// nginx in the foreground, one process per worker, serving `body_path` as the echo reply.
class Nginx {
 public:
  bool start(const std::string& binary, const std::string& dir, const std::string& body_path, int workers) {
    port_ = testsupport::free_tcp_port();
    const std::string conf = dir + "/nginx.conf";
    // As root its workers would otherwise become nobody, who cannot read the scratch folder.
    std::string text = std::string(geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nworker_processes " +
                       std::to_string(workers) +
                       ";\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n"
                       "events { worker_connections 1024; }\n"
                       "http {\n  access_log " + dir + "/access.log;\n"
                       "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
                       "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n"
                       "  scgi_temp_path " + dir + "/scgi;\n  keepalive_timeout 0;\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                       "    location = /api/program/echo { default_type application/json; alias " + body_path +
                       "; }\n  }\n}\n";
    if (!testsupport::write_file(conf, text)) return false;
    pid_ = fork();
    if (pid_ == 0) {
      execl(binary.c_str(), binary.c_str(), "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
            conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0 && testsupport::wait_for_port(port_, 5000);
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    kill(pid_, SIGQUIT);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 6;
  const double seconds = argc > 2 ? std::max(0.2, atof(argv[2])) : 2.0;
  const int clients = argc > 3 ? std::max(1, atoi(argv[3])) : 8;
  const int workers = argc > 4 ? std::max(1, atoi(argv[4])) : 1;
  const std::string nginx_bin = find_nginx();
  if (nginx_bin.empty()) {
    printf("nginx not installed (Debian package nginx-light): echo beside nginx skipped\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);

  e2e::Service svc;
  if (!svc.start()) {
    fprintf(stderr, "the service did not start\n%s", svc.output().c_str());
    return 1;
  }
  const testsupport::HttpReply echo = svc.get("/api/program/echo");
  if (echo.status != 200) {
    fprintf(stderr, "the echo failed: %s\n", echo.raw.c_str());
    return 1;
  }
  testsupport::TempDir dir;
  const std::string body_path = dir.sub("echo.json");
  testsupport::write_file(body_path, echo.body);
  Nginx nginx;
  if (!nginx.start(nginx_bin, dir.path(), body_path, workers)) {
    fprintf(stderr, "nginx did not start (see %s/error.log)\n", dir.path().c_str());
    return 1;
  }
  const testsupport::HttpReply same = testsupport::http_get(nginx.port(), "/api/program/echo");
  if (same.status != 200 || same.body != echo.body) {
    fprintf(stderr, "nginx does not serve the same bytes: %s\n", same.raw.c_str());
    return 1;
  }

  printf("echo, Connection: close, %d clients, %d rounds of %.1f s each, nginx %d worker(s), %zu-byte body\n",
         clients, rounds, seconds, workers, echo.body.size());
  long failed_svc = 0, failed_nginx = 0;
  round_rps(svc.port(), clients, 0.5, &failed_svc);  // warm-up, not counted
  round_rps(nginx.port(), clients, 0.5, &failed_nginx);
  failed_svc = failed_nginx = 0;
  std::vector<double> svc_rps, nginx_rps, ratios, svc_cpu_us, nginx_cpu_us;
  const pid_t svc_pid = find_service(svc.data_dir());
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so neither always follows the other.
    double a, b;
    long slow_a = 0, slow_b = 0;
    auto run_service = [&] {
      g_slow = 0;
      const double cpu0 = cpu_seconds({svc_pid});
      a = round_rps(svc.port(), clients, seconds, &failed_svc);
      svc_cpu_us.push_back((cpu_seconds({svc_pid}) - cpu0) * 1e6 / (a * seconds));
      slow_a = g_slow.load();
    };
    auto run_nginx = [&] {
      g_slow = 0;
      const double cpu0 = cpu_seconds({nginx.pid()});
      b = round_rps(nginx.port(), clients, seconds, &failed_nginx);
      nginx_cpu_us.push_back((cpu_seconds({nginx.pid()}) - cpu0) * 1e6 / (b * seconds));
      slow_b = g_slow.load();
    };
    if (r % 2 == 0) {
      run_service();
      run_nginx();
    } else {
      run_nginx();
      run_service();
    }
    svc_rps.push_back(a);
    nginx_rps.push_back(b);
    ratios.push_back(a / b);
    printf("round %d: service %8.0f req/s %5.1f us CPU/req   nginx %8.0f req/s %5.1f us CPU/req   ratio %.2f"
           "   (over 200 ms: %ld / %ld)\n",
           r + 1, a, svc_cpu_us.back(), b, nginx_cpu_us.back(), a / b, slow_a, slow_b);
  }
  printf("median: service %8.0f req/s   nginx %8.0f req/s   ratio of medians %.2f   median ratio %.2f\n",
         median(svc_rps), median(nginx_rps), median(svc_rps) / median(nginx_rps), median(ratios));
  printf("CPU per request (median): service %.1f us, nginx %.1f us; nginx/service %.2f\n", median(svc_cpu_us),
         median(nginx_cpu_us), median(nginx_cpu_us) / median(svc_cpu_us));
  printf("failed requests: service %ld, nginx %ld\n", failed_svc, failed_nginx);
  svc.stop();
  return 0;
}
