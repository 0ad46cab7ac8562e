#include "e2e/service_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "support/openapi_check.h"

namespace e2e {

namespace {
int output_counter = 0;

// When the port file was last written (0 when there is none); a change tells a fresh write.
long long modified_ns(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}
}  // namespace

Service::Service() : own_dir_(std::make_unique<testsupport::TempDir>()), data_dir_(own_dir_->path()) {
  output_path_ = own_dir_->sub("rest_core." + std::to_string(++output_counter) + ".out");
}

Service::Service(const std::string& data_dir) : data_dir_(data_dir) {
  output_path_ = data_dir_ + "/rest_core." + std::to_string(getpid()) + "." + std::to_string(++output_counter) + ".out";
}

Service::~Service() {
  if (child_ && child_->running()) stop(5000);
}

bool Service::start(const ServiceOptions& opts) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::string> argv = {RESTCORE_BIN};
    if (opts.pass_data_dir) {
      argv.push_back("-data-dir");
      argv.push_back(data_dir_);
    }
    port_ = 0;
    if (opts.pass_port) {
      port_ = testsupport::free_tcp_port();
      argv.push_back("-port");
      argv.push_back(std::to_string(port_));
    }
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    const std::string port_file = data_root() + "/core.port";
    const long long port_file_before = modified_ns(port_file);
    child_ = std::make_unique<testsupport::Child>();
    exit_code_ = -1;
    // The boot health sweep would run a pass over the wallets at a random moment of the first hour;
    // unless a test asks for it, it is put off for a day so it never moves a test's coins.
    std::map<std::string, std::string> env = opts.env;
    env.emplace("RESTCORE_TEST_HEALTH_BOOT_DELAY_MS", "86400000");
    // Likewise the directory sync's first cycle: it runs only when a test kicks it.
    env.emplace("RESTCORE_TEST_DRD_SYNC_BOOT_DELAY_MS", "86400000");
    if (!child_->start(argv, env, output_path_)) return false;
    if (!opts.wait_ready) return true;

    // The service writes core.port once it listens. Only a fresh write naming the port proves
    // that the listener is ours: the chosen port may have been taken by another process (the
    // simulated servers of a parallel test use the same ephemeral range) before our service could
    // bind it, and a port file may be left from an earlier run. Connecting alone would then talk
    // to a stranger while our service fails to start.
    const int wanted = port_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.ready_timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (!child_->running()) break;
      std::string text = testsupport::read_file(port_file);
      if (modified_ns(port_file) != port_file_before && !text.empty() && text.back() == '\n') {
        const int written = std::atoi(text.c_str());
        if (wanted == 0 || written == wanted) {
          port_ = written;
          if (port_ > 0 && testsupport::wait_for_port(port_, 50) && child_->running()) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (child_->running()) {
      child_->kill_now();
      return false;
    }
    exit_code_ = child_->wait(0);
    // A port taken between our probe and the bind makes the service exit 1: try another one.
    if (!opts.pass_port || exit_code_ != 1) return false;
  }
  return false;
}

int Service::stop(int timeout_ms) {
  if (!child_) return -1;
  if (child_->running()) {
    post("/api/system/shutdown", "", "application/x-www-form-urlencoded", 5000);
    int code = child_->wait(timeout_ms);
    if (code == -1) {
      child_->kill_now(9);
      code = child_->wait(5000);
    }
    exit_code_ = code;
  } else if (exit_code_ == -1) {
    exit_code_ = child_->wait(0);
  }
  return exit_code_;
}

int Service::wait_exit(int timeout_ms) {
  if (!child_) return -1;
  int code = child_->wait(timeout_ms);
  if (code != -1) exit_code_ = code;
  return code;
}

int Service::kill(int sig) {
  if (!child_ || !child_->running()) return -1;
  child_->kill_now(sig);
  exit_code_ = child_->wait(5000);
  return exit_code_;
}

bool Service::running() { return child_ && child_->running(); }

std::string Service::output() const { return testsupport::read_file(output_path_); }
std::string Service::main_log() const { return testsupport::read_file(data_root() + "/main.log"); }

namespace {

// Every JSON reply a test reads through the fixture must be one the API description documents
// for its route and status, so the description cannot drift from what the handlers answer.
void check_against_description(const char* method, const std::string& target, const testsupport::HttpReply& r) {
  if (r.status == 0) return;
  std::string head = r.head;
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("content-type: application/json") == std::string::npos) return;
  const std::string path = target.substr(0, target.find('?'));
  const std::string why = openapi::check_reply(path, r.status, r.body);
  if (!why.empty())
    ADD_FAILURE() << method << " " << path << " answered " << r.status << " unlike docs/openapi.yaml: " << why
                  << "\n" << r.body.substr(0, 600);
}

}  // namespace

testsupport::HttpReply Service::get(const std::string& target, int timeout_ms) const {
  testsupport::HttpReply r = testsupport::http_get(port_, target, timeout_ms);
  check_against_description("GET", target, r);
  return r;
}

testsupport::HttpReply Service::post(const std::string& target, const std::string& body,
                                     const std::string& content_type, int timeout_ms) const {
  testsupport::HttpReply r = testsupport::http_post(port_, target, body, content_type, timeout_ms);
  check_against_description("POST", target, r);
  return r;
}

testsupport::HttpReply Service::raw(const std::string& bytes, int timeout_ms) const {
  return testsupport::raw_request(port_, bytes, timeout_ms);
}

}  // namespace e2e
