/*
 * Drives a simulator child process and one or more service fixtures for end-to-end tests. start()
 * creates every data root, launches the simulator with all of them, and polls its ports file and
 * /status until they are ready. It then runs the optional before_services hook and starts the
 * services with a discovery URL aimed at the simulator's control port. The control port, server
 * ports and service options found during start are kept in members, so restarts and the
 * sim_get/sim_post helpers reuse them. stop() takes the services down before the simulator; mint,
 * fault and wait_task are form posts and polls over those endpoints.
 */
#include "e2e/cluster_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/json_scan.h"
#include "coins/coin_file.h"
#include "runtime/fs.h"

namespace e2e {

namespace {
// Percent-encodes one form value: letters, digits and - _ . / : , pass through, so "0:3,1:2" or a
// folder path stays as written. Every other byte, including bytes from 0x80 up, becomes %XX in
// upper-case hex, so a space gives "%20" and '&' gives "%26".
std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == ',') {
      out += char(c);
    } else {
      // Three characters of "%XX" plus the terminating NUL.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}
}  // namespace

// dir_ is declared before service_, so the scratch folder exists before the main service is built
// on its path.
Cluster::Cluster() : service_(std::make_unique<Service>(dir_.path())) {}

Cluster::~Cluster() { stop(); }

std::string Cluster::sim_output() const { return testsupport::read_file(dir_.sub("kovra-sim.out")); }

bool Cluster::start_sim(int sim_base_port, int ready_timeout_ms) {
  std::string ports_file = dir_.sub("sim.ports");
  // Removes a ports file left by an earlier simulator run, so the poll below cannot accept old
  // ports after a restart.
  unlink(ports_file.c_str());
  std::vector<std::string> argv = {KOVRA_SIM_BIN, "serve", "--state", state_dir(), "--data-root", data_root(),
                                   "--ports-file", ports_file};
  // Every extra service's data root is handed to the simulator as well, so it can write its server
  // list into each of them.
  for (const auto& extra : extra_) {
    argv.push_back("--data-root");
    argv.push_back(extra->data_root());
  }
  if (sim_base_port > 0) {
    argv.push_back("--base-port");
    argv.push_back(std::to_string(sim_base_port));
  } else {
    argv.push_back("--ephemeral");
  }
  sim_ = std::make_unique<testsupport::Child>();
  if (!sim_->start(argv, {}, dir_.sub("kovra-sim.out"))) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ready_timeout_ms);
  while (std::chrono::steady_clock::now() < until && sim_->running()) {
    // The ports file is written last: once it is complete, every server port listens.
    std::istringstream in(testsupport::read_file(ports_file));
    std::string line;
    // Both values are reset on every poll, so a half-written file read earlier cannot leave stale
    // or duplicated ports behind.
    control_port_ = 0;
    server_ports_.clear();
    while (std::getline(in, line)) {
      // 13 is the length of "control_port=", so atoi reads the digits that follow the prefix.
      if (line.rfind("control_port=", 0) == 0) control_port_ = std::atoi(line.c_str() + 13);
      if (line.rfind("server_ports=", 0) == 0) {
        std::istringstream ports(line.substr(13));
        std::string p;
        while (std::getline(ports, p, ',')) server_ports_.push_back(std::atoi(p.c_str()));
      }
    }
    // Ready only when the control port is known, all 25 server ports are listed and /status
    // answers 200; a 200 alone is not enough.
    if (control_port_ > 0 && server_ports_.size() == 25 && sim_get("/status").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached on timeout or when the child exits early; the child is killed and reaped so no
  // simulator outlives a failed start.
  sim_->kill_now();
  sim_->wait(5000);
  return false;
}

bool Cluster::start(const ClusterOptions& opts) {
  // Extra services are numbered from 1 and get a Client_Data folder up front, because start_sim
  // passes their roots to the simulator.
  for (int i = 0; i < opts.extra_services; ++i) {
    const std::string dir = dir_.sub("service-" + std::to_string(i + 1));
    make_dirs(dir + "/Client_Data");
    extra_.push_back(std::make_unique<Service>(dir));
  }
  make_dirs(data_root());
  if (!start_sim(opts.sim_base_port, opts.ready_timeout_ms)) return false;
  // A hook that returns false stops start() before any service runs, while the simulator keeps
  // running until stop().
  if (opts.before_services && !opts.before_services()) return false;
  if (!opts.start_service) return true;
  ServiceOptions so = opts.service;
  so.ready_timeout_ms = opts.ready_timeout_ms;
  // Discovery asks the simulator's web endpoint, never a host beyond loopback.
  so.env.emplace("RESTCORE_TEST_DISCOVERY_URL", "http://127.0.0.1:" + std::to_string(control_port_));
  // Stored for restart_service_at, which rebuilds its options from this copy.
  service_opts_ = so;
  if (!service_->start(so)) return false;
  // The extra services receive the same options, discovery URL included, as the main one.
  for (auto& extra : extra_)
    if (!extra->start(so)) return false;
  return true;
}

int Cluster::stop_sim(int timeout_ms) {
  // -1 also covers a simulator that has already exited, so stop() may call this more than once.
  if (!sim_ || !sim_->running()) return -1;
  sim_post("/shutdown");
  int code = sim_->wait(timeout_ms);
  // wait returns -1 when the timeout passes, so the child is sent signal 9 (SIGKILL) and given 5 s
  // more to be reaped.
  if (code == -1) {
    sim_->kill_now(9);
    code = sim_->wait(5000);
  }
  return code;
}

// Services go first so none of them is left talking to a simulator that has already stopped.
void Cluster::stop() {
  for (auto& extra : extra_)
    if (extra->running()) extra->stop();
  if (service_ && service_->running()) service_->stop();
  stop_sim();
}

bool Cluster::restart_service(const std::map<std::string, std::string>& env) { return restart_service_at(0, env); }

bool Cluster::restart_service_at(size_t i, const std::map<std::string, std::string>& env) {
  Service& svc = service(i);
  if (svc.running()) {
    svc.stop();
  } else {
    // A service that ended on its own, for example at a crash point, is reaped here before it is
    // started again.
    svc.wait_exit(0);
  }
  ServiceOptions so = service_opts_;
  // emplace leaves an existing entry in place; the copy taken at start() already holds this key.
  so.env.emplace("RESTCORE_TEST_DISCOVERY_URL", "http://127.0.0.1:" + std::to_string(control_port_));
  // Entries from the caller replace options of the same name, so a restart can add or override any
  // variable.
  for (const auto& [k, v] : env) so.env[k] = v;
  return svc.start(so);
}

std::string Cluster::wait_task(const std::string& task_id, int timeout_ms, std::string* body) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string status;
  for (;;) {
    // The deadline is checked only after each request, so at least one poll is made even when
    // timeout_ms is 0.
    testsupport::HttpReply r = service_->get("/api/system/tasks?id=" + url_encode(task_id), 10000);
    if (r.status == 200) {
      // The payload's own status follows its id; the envelope's "status" comes first.
      size_t at = r.body.find("\"payload\"");
      // at + 10 skips the 9 characters of "payload" with its quotes, plus the colon after it. When
      // no payload is found, the status becomes "".
      status = at == std::string::npos ? "" : json_member(r.body.substr(at + 10), "status");
      if (body) *body = r.body;
      // An empty status or "running" keeps the poll going; any other value ends it at once.
      if (!status.empty() && status != "running") return status;
    }
    // On timeout this returns the last status seen, which can be "running" or "".
    if (std::chrono::steady_clock::now() >= until) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

FolderCoins folder_coins(const std::string& wallet_path, const std::string& folder) {
  FolderCoins out;
  std::vector<std::string> names;
  // A folder that cannot be listed yields all counts at zero.
  if (list_dir(path_join(wallet_path, folder), LIST_FILES, &names) != RC_OK) return out;
  for (const std::string& n : names) {
    // Only names ending in ".bin" are counted; other files are ignored.
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".bin") != 0) continue;
    ++out.files;
    std::vector<Coin> coins;
    // A file that fails to read, or reads as zero coins, still counts in files and is also counted
    // as unreadable.
    if (coin_file_read_multi(path_join(path_join(wallet_path, folder), n), &coins) != RC_OK || coins.empty()) {
      ++out.unreadable;
      continue;
    }
    out.coins += coins.size();
    for (const Coin& c : coins) out.units += coin_units(c);
  }
  return out;
}

std::string json_member(const std::string& json, const std::string& name) {
  std::string out;
  // Any scan failure, not only a missing member, returns "".
  return json_scan_member(json, name, out) == RC_OK ? out : std::string();
}

testsupport::HttpReply Cluster::sim_get(const std::string& target) const {
  return testsupport::http_get(control_port_, target, 10000);
}

testsupport::HttpReply Cluster::sim_post(const std::string& target, const std::string& form) const {
  // The 60 s limit is longer than sim_get's 10 s; both talk to the control port.
  return testsupport::http_post(control_port_, target, form, "application/x-www-form-urlencoded", 60000);
}

std::string Cluster::mint(const std::string& denominations, const std::string& folder, bool multi) const {
  std::string form = "denominations=" + url_encode(denominations) + "&folder=" + url_encode(folder);
  // multi=1 asks the simulator for one file that holds every minted coin.
  if (multi) form += "&multi=1";
  testsupport::HttpReply r = sim_post("/mint", form);
  return r.status == 200 ? r.body : "";
}

std::string Cluster::mint_into(size_t root, const std::string& denominations, const std::string& folder) const {
  const std::string form = "denominations=" + url_encode(denominations) + "&root=" + std::to_string(root) +
                           "&folder=" + url_encode(folder);
  testsupport::HttpReply r = sim_post("/mint", form);
  return r.status == 200 ? r.body : "";
}

int Cluster::fault(const std::string& form) const {
  testsupport::HttpReply r = sim_post("/fault", form);
  // 6 is the length of {"id":, so atoi reads the id digits; for example {"id":1,...} gives 1. Any
  // other reply gives 0.
  return r.status == 200 && r.body.rfind("{\"id\":", 0) == 0 ? std::atoi(r.body.c_str() + 6) : 0;
}

}  // namespace e2e
