// Starts the simulated server cluster (`kovra-sim`) and a `rest_core` on it for an end-to-end
// test, and stops both again.
//
//   e2e::Cluster cl;                        // own scratch folder (removed at the end)
//   ASSERT_TRUE(cl.start());                // simulator on ephemeral ports, then the service
//   std::string coins = cl.mint("0:3", cl.dir() + "/coins");   // coin files ready to deposit
//   auto r = cl.service().get("/api/kovra/echo");
//   cl.stop();                              // service first, then the simulator
//
// The simulator keeps its state in `<dir>/sim-state` and writes `kovra_ips.csv` (its ports) into
// the service's data root before the service starts; discovery is pointed at the simulator's
// own web endpoint, so nothing leaves 127.0.0.1. Every port is chosen by the kernel or probed
// free, so clusters run in parallel. The destructor stops what still runs. Test-only; one thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/test_support.h"

namespace e2e {

struct ClusterOptions {
  ServiceOptions service;      // options for the service (the discovery override is added)
  bool start_service = true;   // false: the simulator alone
  int sim_base_port = 0;       // 0: ephemeral ports; else server i on base + i
  int ready_timeout_ms = 20000;
  // More services, each on its own data root against the same simulator (two wallets' owners
  // trading coins); reached through service(1), service(2), ...
  int extra_services = 0;
  // Runs once the simulator answers and every data root exists, before any service starts (to
  // mint into a data root with mint_into or plant files the service must find at start-up);
  // false stops start() with false.
  std::function<bool()> before_services;
};

class Cluster {
 public:
  Cluster();
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Starts the simulator, waits until its ports file is written and its control endpoint
  // answers, then (unless told not to) starts the service and waits until it answers.
  bool start(const ClusterOptions& opts = {});
  // The simulator alone, on the same state folder (for restarts).
  bool start_sim(int sim_base_port = 0, int ready_timeout_ms = 20000);
  // Asks the simulator to stop, kills it after `timeout_ms`; its exit code (-1 when not running).
  int stop_sim(int timeout_ms = 10000);
  // Stops the service (through its API) and then the simulator.
  void stop();
  // Starts the service again on the same data root with the options of start() plus `env` (a
  // crash point, say), after stopping it or reaping it when it ended by itself (a crash point
  // fired). The same readiness rules as start().
  bool restart_service(const std::map<std::string, std::string>& env = {});
  // Polls /api/system/tasks for `task_id` until its status is no longer "running" or `timeout_ms`
  // has passed; the last payload's status ("success", "failed", "running", or "" when no reply
  // parsed). `*body` (optional) receives the last reply body.
  std::string wait_task(const std::string& task_id, int timeout_ms = 120000, std::string* body = nullptr);

  Service& service() { return *service_; }
  // Service `i`: 0 is service(), 1.. the extra services.
  Service& service(size_t i) { return i == 0 ? *service_ : *extra_[i - 1]; }
  // restart_service for service `i`.
  bool restart_service_at(size_t i, const std::map<std::string, std::string>& env = {});
  const std::string& dir() const { return dir_.path(); }
  std::string state_dir() const { return dir_.sub("sim-state"); }
  std::string data_root() const { return service_->data_root(); }
  // The data root of service `i`, known (and created) before the services start.
  std::string data_root(size_t i) const { return i == 0 ? service_->data_root() : extra_[i - 1]->data_root(); }
  int control_port() const { return control_port_; }
  const std::vector<int>& server_ports() const { return server_ports_; }
  std::string sim_output() const;

  testsupport::HttpReply sim_get(const std::string& target) const;
  testsupport::HttpReply sim_post(const std::string& target, const std::string& form = "") const;
  // Mints coins ("0:3,1:2") into `folder` (one multi-coin file when `multi`); the control reply
  // body, or "" when the mint failed.
  std::string mint(const std::string& denominations, const std::string& folder, bool multi = false) const;
  // Mints into the data root of service `root` (0 is service()), `folder` relative to it (the
  // simulator's `root=` form); the control reply body, or "" when the mint failed.
  std::string mint_into(size_t root, const std::string& denominations, const std::string& folder) const;
  // Adds a fault rule ("kind=delay&servers=0,1&delay_ms=500", the control endpoint's form);
  // its id, or 0 when the simulator refused it.
  int fault(const std::string& form) const;

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<Service>> extra_;
  std::unique_ptr<testsupport::Child> sim_;
  ServiceOptions service_opts_;
  int control_port_ = 0;
  std::vector<int> server_ports_;
};

// The coin files of one folder of a wallet: how many, how many coins they hold (a multi-coin file
// counts each coin) and their value in units; files that do not read as coins are counted apart.
struct FolderCoins {
  size_t files = 0;
  size_t coins = 0;
  uint64_t units = 0;
  size_t unreadable = 0;
};
FolderCoins folder_coins(const std::string& wallet_path, const std::string& folder);

// A member of a JSON text as text (the member scanner's rules), "" when absent.
std::string json_member(const std::string& json, const std::string& name);

}  // namespace e2e
