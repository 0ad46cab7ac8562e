// The world of the money soak: one simulator, one rest_core on it, three wallets (the third on a
// small tmpfs of its own when the test may mount one, so the disk can fill up), the folders of coin
// files outside every wallet (minted and not yet deposited, or exported), the locker keys used, the
// value minted so far, a seeded random generator and the step log. Operations and disruptions act
// on it; the checker reads it. Test-only; one thread, except that an operation may run on a second
// thread while the soak kills the service at a random moment (it only sends requests then).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/cluster_fixture.h"
#include "e2e/tiny_tmpfs.h"

namespace soak {

inline constexpr char kPassword[] = "soak password 42";
// Coins on file beyond which no more are minted (breaks still add change).
inline constexpr size_t kMaxCoins = 90;

class World {
 public:
  explicit World(uint64_t seed);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Starts the cluster with short server time-outs and creates the wallets. False with `*why`.
  bool start(std::string* why);

  // The random generator: every choice of the soak comes from it, so a seed replays a run.
  uint64_t seed() const { return seed_; }
  int below(int n);  // 0 .. n-1 (0 when n <= 0)
  bool chance(int percent);
  // Starts the generator afresh for step `n`: each step makes its choices from its own stream, so
  // a replay of some steps only (a shrunk sequence) makes the same choices where it can.
  void begin_step(int n);
  template <typename T>
  const T& pick(const std::vector<T>& v) { return v[size_t(below(int(v.size())))]; }

  e2e::Cluster& cl() { return *cl_; }
  // A request to the service (form-encoded); status 0 or less when it could not be sent.
  testsupport::HttpReply post(const std::string& route, const std::string& form, int timeout_ms = 90000);
  testsupport::HttpReply get(const std::string& target, int timeout_ms = 10000);
  // Waits for the task named in a reply; its final status, "" when the service stopped answering.
  std::string wait_task(const testsupport::HttpReply& started, int timeout_ms = 180000);

  // Starts the service again when it is not running (a crash point fired, or the soak killed it);
  // with the password loaded when `with_password`. False when it does not come back.
  bool ensure_running(bool with_password = false);
  // Stops or reaps the service and starts it again with `env` (a crash point); false when it does
  // not answer (it may have crashed at start-up: ensure_running then starts it clean).
  bool restart(const std::map<std::string, std::string>& env = {});
  bool load_password();
  // False once a start of the service failed for good (a broken invariant of its own).
  bool service_up() const { return service_up_; }

  // Wallet paths: [0] Default, [1] Second, [2] the small one.
  const std::vector<std::string>& wallets() const { return wallets_; }
  const std::string& small_wallet() const { return wallets_[2]; }
  bool has_small_disk() const { return tmpfs_ && tmpfs_->mounted(); }
  // The tmpfs's filler file (fill it to make the disk full; removed after every step).
  std::string filler() const;
  // The name a wallet path goes by in the log.
  std::string label(const std::string& wallet) const;

  // Folders of coin files outside every wallet live under this root, one per step and purpose.
  std::string outside_root() const;
  std::string new_outside_folder(const std::string& what);
  std::vector<std::string> outside_folders() const;  // those that still hold a file

  std::set<std::string>& locker_keys() { return locker_keys_; }
  // The keys of puts without a sum: their "To Locker" rows have no receipt.
  std::set<std::string>& no_sum_keys() { return no_sum_keys_; }
  // A step that filled the small disk may cost a receipt (the service logs it), never a row or a
  // coin: the tasks whose receipt that step could not write.
  bool disk_filled() const { return disk_filled_; }
  void set_disk_filled() { disk_filled_ = true; }
  std::set<std::string>& receipts_lost_to_full_disk() { return receipts_lost_; }
  // Minted value, converted legacy files included.
  uint64_t minted_units() const;
  void add_minted(uint64_t units) { minted_units_ += units; }
  // A legacy file planted for a conversion, named uniquely, with its value in whole Zorbit.
  void add_legacy(const std::string& name, uint64_t units);
  size_t coins_on_file() const;  // every coin of the wallets and the outside folders

  // The set of operations steps pick from (see Operation::generation).
  int generation() const { return generation_; }
  void set_generation(int g) { generation_ = g; }

  int step() const { return step_; }
  void set_step(int n) { step_ = n; }
  void log(const std::string& line);
  const std::vector<std::string>& step_log() const { return log_; }
  std::string log_text(size_t last = 0) const;  // the log, or its last `last` lines

 private:
  uint64_t seed_;
  std::mt19937_64 rng_;
  std::unique_ptr<e2e::TinyTmpfs> tmpfs_;
  std::unique_ptr<e2e::Cluster> cl_;
  std::vector<std::string> wallets_;
  std::set<std::string> locker_keys_;
  std::set<std::string> no_sum_keys_;
  std::set<std::string> receipts_lost_;
  bool disk_filled_ = false;
  uint64_t minted_units_ = 0;
  std::map<std::string, uint64_t> legacy_;  // planted legacy file name -> value
  int step_ = 0;
  int generation_ = 0;
  int folders_made_ = 0;
  bool service_up_ = true;
  std::vector<std::string> log_;
};

// "%" escapes for form values.
std::string enc(const std::string& s);
// A member of a JSON reply.
std::string member(const std::string& json, const char* name);

}  // namespace soak
