// The object stores of the simulated mail servers: per server, the committed objects (their bytes
// in files, their records in a checksummed table with owner, generation, size, hash and expiry)
// and the open upload sessions with the byte ranges each has received. Everything a command
// changes is saved (data file written, table replaced through a temporary file and a rename)
// before the command's answer is framed, so a killed simulator keeps what it acknowledged. The
// server-side limits (`ObjectConfig`) live in memory only, like the fault rules. All functions
// may be called from any thread; each server has its own lock, the configuration another; neither
// is held while the other is taken.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result_code.h"
#include "coin_table.h"

using ObjectKey16 = std::array<uint8_t, 16>;
using ObjectHash = std::array<uint8_t, 32>;

struct ObjectConfig {
  bool async_commit = false;          // honour the client's wish for a background commit (answer 246)
  uint32_t commit_delay_ms = 300;     // how long a background commit takes
  uint32_t preferred_chunk_bytes = 1u << 20;
  uint32_t max_chunk_bytes = 64u << 20;
  uint32_t max_range_bytes = 8u << 20;  // the download range offered and the largest GET_RANGE served
  uint16_t max_parallel = 8;
  uint64_t max_object_bytes = 8ull << 30;
  uint64_t default_retention_s = 28ull * 86400;
};

struct SimStoredObject {
  ObjectKey16 object_id{};
  uint8_t file_type = 0;
  uint64_t generation = 0;
  uint64_t size = 0;
  ObjectHash sha256{};
  uint16_t storage_class = 0;
  uint64_t expires_at = 0;  // seconds since 1970
  SimCoinId owner;
};

enum class SessionState : uint8_t { kOpen = 1, kCommitted = 2, kAborted = 3, kFailed = 4, kCommitting = 5 };

struct SimSession {
  ObjectKey16 transfer_id{};
  ObjectKey16 object_id{};
  uint8_t file_type = 0;
  SimCoinId owner;
  uint8_t operation = 0;  // 0 create, 1 replace
  uint64_t expected_generation = 0, target_generation = 0;
  uint64_t total = 0;
  ObjectHash sha256{};
  uint32_t chunk = 0;        // granted
  uint16_t max_parallel = 1;
  uint16_t storage_class = 0;
  uint64_t retention_s = 0;  // granted
  uint64_t expires_at = 0;   // the session's own expiry
  SessionState state = SessionState::kOpen;
  uint64_t commit_ready_ms = 0;  // kCommitting: when the background commit is over (wall clock)
  std::map<uint64_t, uint64_t> covered;  // offset -> length, merged, received ranges
};

class ObjectStore {
 public:
  // Loads `<state_dir>/objects/sNN/` of every server (a table with a bad checksum is refused:
  // RC_CORRUPT_FILE). RC_OK for a fresh folder.
  ResultCode open(const std::string& state_dir);

  ObjectConfig config() const;
  void set_config(const ObjectConfig& config);

  // Runs `fn` on one server's objects and sessions under its lock; when it returns true the
  // table is saved before the lock is released. RC_OK, or RC_FILE when the save fails (the
  // in-memory change is then rolled back).
  struct ServerObjects {
    std::vector<SimStoredObject> objects;
    std::map<ObjectKey16, SimSession> sessions;
    std::string dir;  // the server's folder
  };
  ResultCode modify(int server, const std::function<bool(ServerObjects&)>& fn);
  // A copy of one server's objects (listing and tests).
  std::vector<SimStoredObject> objects(int server) const;

  // The file that holds an object's bytes, and a session's partial bytes.
  static std::string object_file(const std::string& dir, const ObjectKey16& id, uint8_t type, uint64_t generation);
  static std::string session_file(const std::string& dir, const ObjectKey16& transfer_id);

 private:
  ResultCode save(int server, const ServerObjects& s) const;
  ResultCode load(int server, ServerObjects* s) const;

  mutable std::mutex config_mu_;  // guards config_
  ObjectConfig config_;
  std::string root_;
  std::array<std::unique_ptr<std::mutex>, kSimServers> mu_;  // one per server, guards servers_[i]
  std::array<ServerObjects, kSimServers> servers_;
};

std::string object_hex(const uint8_t* bytes, size_t n);
// {"objects":[{"server","object_id","file_type","generation","size","sha256"},...]} of every server
// (or of `only_server` when not -1), of one object id when `object_id` is not empty.
std::string objects_json(const ObjectStore& store, int only_server, const std::string& object_id);
