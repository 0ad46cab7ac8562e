/*
 * Builds the soak world and drives the running service for the soak's steps. start brings up the
 * cluster, adds the soak's settings to the service's config and restarts it, then creates the
 * second and third wallets, putting the third on the tmpfs when one is mounted. Every random
 * choice comes from one mt19937_64 that begin_step reseeds from the seed and the step number, so
 * below, chance and pick draw from a stream of their own for each step. Requests go to the
 * cluster's service; wait_task polls a started task until it ends, and ensure_running restarts a
 * service that stopped answering. Log lines are kept in memory for log_text.
 */
#include "soak/soak_world.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json_scan.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"

namespace soak {

namespace {

// Short attempts so lost answers and slow servers cost little; no cool-down, so a server that
// failed once is asked again by the next request (the settlement must reach every server).
constexpr char kConf[] =
    "\n"
    "kovra_default_attempt_timeout_ms=1500\n"
    "kovra_make_change_attempt_timeout_ms=1500\n"
    "kovra_locker_attempt_timeout_ms=1500\n"
    "kovra_detect_attempt_timeout_ms=1500\n"
    "kovra_pown_attempt_timeout_ms=1500\n"
    "kovra_find_attempt_timeout_ms=1500\n"
    "kovra_fix_attempt_timeout_ms=1500\n"
    "kovra_fix2_attempt_timeout_ms=1500\n"
    "kovra_get_ticket_attempt_timeout_ms=1500\n"
    "health_detect_attempt_timeout_ms=1500\n"
    "health_fix_attempt_timeout_ms=1500\n"
    "health_get_ticket_attempt_timeout_ms=1500\n"
    "kovra_unavailable_cooldown_ms=0\n";

}  // namespace

std::string enc(const std::string& s) { return wallet_test::enc(s); }
std::string member(const std::string& json, const char* name) { return wallet_test::member(json, name); }

// Only the cluster is made here; the tmpfs is made in start, so tmpfs_ stays null until then and
// also when start does not run as root.
World::World(uint64_t seed) : seed_(seed), rng_(seed), cl_(std::make_unique<e2e::Cluster>()) {}

World::~World() {
  cl_.reset();  // the service lets go of the small disk before it is unmounted
  tmpfs_.reset();
}

bool World::start(std::string* why) {
  // Mounting a tmpfs needs root. Otherwise tmpfs_ stays null, has_small_disk() is false and the
  // third wallet goes under the data root.
  if (::geteuid() == 0) tmpfs_ = std::make_unique<e2e::TinyTmpfs>("8m");
  if (!cl_->start()) {
    *why = "cluster did not start: " + cl_->sim_output();
    return false;
  }
  const std::string conf_path = cl_->data_root() + "/rest_core.conf";
  // The settings are appended to the config the cluster wrote. kConf opens with a newline, so its
  // first key starts a fresh line even when the file has no final newline. The service reads them
  // only after the restart.
  if (!testsupport::write_file(conf_path, testsupport::read_file(conf_path) + kConf) || !cl_->restart_service()) {
    *why = "service did not restart with the soak's settings: " + cl_->service().output();
    return false;
  }
  // The order is fixed: label() and small_wallet() rely on index 0 being Default, 1 Second and 2
  // the small one.
  wallets_ = {cl_->data_root() + "/Wallets/Default", cl_->data_root() + "/Wallets/Second",
              has_small_disk() ? tmpfs_->path() + "/Small" : cl_->data_root() + "/Wallets/Third"};
  // Starts at 1: Default is not created here.
  for (size_t i = 1; i < wallets_.size(); ++i) {
    auto r = post("/api/wallets/create", "wallet_path=" + enc(wallets_[i]));
    if (r.status != 200) {
      *why = "wallet " + wallets_[i] + " not created: " + r.body;
      return false;
    }
  }
  return make_dirs(outside_root()) == RC_OK;
}

int World::below(int n) {
  if (n <= 0) return 0;
  // The result is the remainder of one 64-bit draw, e.g. a draw of 20 with n = 6 gives 2.
  return int(rng_() % uint64_t(n));
}

// below(100) gives 0..99, so chance(30) is true for 30 of the 100 values, chance(0) is never true
// and chance(100) is always true.
bool World::chance(int percent) { return below(100) < percent; }

void World::begin_step(int n) {
  step_ = n;
  // The full-disk mark belongs to one step, so it is cleared when the next step begins.
  disk_filled_ = false;
  // Using n + 1 keeps the multiplier from being zero, so step 0 does not reuse the bare seed.
  // Reseeding with the same seed and step number repeats the same choices.
  rng_.seed(seed_ ^ (uint64_t(n + 1) * 0x9E3779B97F4A7C15ULL));
}

testsupport::HttpReply World::post(const std::string& route, const std::string& form, int timeout_ms) {
  return cl_->service().post(route, form, "application/x-www-form-urlencoded", timeout_ms);
}

testsupport::HttpReply World::get(const std::string& target, int timeout_ms) {
  return cl_->service().get(target, timeout_ms);
}

std::string World::wait_task(const testsupport::HttpReply& started, int timeout_ms) {
  const std::string id = member(started.body, "task_id");
  // Without a 200 reply or a task id there is nothing to wait for, so it returns "" as it does for
  // a service that has gone.
  if (started.status != 200 || id.empty()) return "";
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int unanswered = 0;
  while (std::chrono::steady_clock::now() < until) {
    testsupport::HttpReply r = get("/api/system/tasks?id=" + enc(id));
    if (r.status <= 0) {
      // Five unanswered polls in a row, about half a second apart, count as a dead service. Any
      // answer resets the count.
      if (++unanswered >= 5) return "";  // the service is gone (killed, or a crash point fired)
    } else {
      unanswered = 0;
      const size_t at = r.body.find("\"payload\"");
      // Only the text after the "payload" key is searched, skipping the key and the character
      // after it, so a "status" earlier in the reply is not read.
      const std::string status = at == std::string::npos ? "" : e2e::json_member(r.body.substr(at + 10), "status");
      if (!status.empty() && status != "running") return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // On a time-out the task is reported as still running, which is not the same as "" for a lost
  // service.
  return "running";
}

bool World::restart(const std::map<std::string, std::string>& env) { return cl_->restart_service(env); }

bool World::ensure_running(bool with_password) {
  // The process must be alive and must also answer the echo route. A process that runs but does
  // not answer is restarted.
  if (cl_->service().running() && get("/api/program/echo").status > 0) return true;
  // Three restart attempts. service_up_ turns false only after all three fail.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (cl_->restart_service()) {
      service_up_ = true;
      log(with_password ? "  restart with the password" : "  restart without the password");
      // With a password the result is that of loading it, so a service that restarted but refused
      // the password still gives false.
      return !with_password || load_password();
    }
  }
  log("  the service did not come back: " + cl_->service().output());
  service_up_ = false;
  return false;
}

bool World::load_password() {
  auto r = post("/api/system/load-password", std::string("password=") + enc(kPassword));
  return r.status == 200;
}

// Empty when there is no tmpfs object, i.e. when start did not run as root.
std::string World::filler() const { return tmpfs_ ? tmpfs_->path() + "/filler" : ""; }

std::string World::label(const std::string& wallet) const {
  for (size_t i = 0; i < wallets_.size(); ++i)
    if (wallets_[i] == wallet) return i == 0 ? "Default" : i == 1 ? "Second" : "Small";
  return wallet;
}

std::string World::outside_root() const { return cl_->dir() + "/outside"; }

std::string World::new_outside_folder(const std::string& what) {
  // The counter is never reset, so names stay unique even when a step number comes back. Step 4's
  // third folder for "mint" is outside/4-3-mint.
  const std::string f = outside_root() + "/" + std::to_string(step_) + "-" + std::to_string(++folders_made_) + "-" + what;
  make_dirs(f);
  return f;
}

std::vector<std::string> World::outside_folders() const {
  std::vector<std::string> names, out;
  list_dir(outside_root(), LIST_DIRS, &names);
  for (const std::string& n : names) {
    std::vector<std::string> files;
    list_dir(outside_root() + "/" + n, LIST_FILES, &files);
    // Folders emptied by a deposit stay on disk but are left out here.
    if (!files.empty()) out.push_back(outside_root() + "/" + n);
  }
  return out;
}

size_t World::coins_on_file() const {
  size_t n = 0;
  for (const std::string& w : wallets_)
    for (const char* f : {"Bank", "Fracked", "Limbo", "Held"}) n += e2e::folder_coins(w, f).coins;
  for (const std::string& f : outside_folders()) {
    std::vector<std::string> files;
    list_dir(f, LIST_FILES, &files);
    n += files.size();  // an export file may hold several coins: close enough for a cap
  }
  return n;
}

void World::log(const std::string& line) { log_.push_back(line); }

std::string World::log_text(size_t last) const {
  std::string t;
  const size_t from = last == 0 || log_.size() <= last ? 0 : log_.size() - last;
  for (size_t i = from; i < log_.size(); ++i) t += log_[i] + "\n";
  return t;
}

}  // namespace soak
