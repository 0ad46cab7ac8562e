// The directory each simulated server keeps (command group 16): user entries with their times,
// tombstones for deleted users, every owner's white and black list, and the server records by
// (role, identity coin). Each of the 25 servers has its own directory, so servers that missed a
// request disagree the way real ones would. The simulator's clock (settable and advanceable from
// the control endpoint) stamps every change. The directories are saved to the state folder, one
// file per server (`drd_NN.dat`, apart from the coin table's files), replaced through a temporary
// file and a rename before the change is reported. All functions may be called from any thread;
// the clock and the store each take their own lock.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/result_code.h"
#include "coin_table.h"

// Seconds since 1970 as the servers see them: the real clock until it is set, then frozen at the
// set value and moved only by set() and advance(). Memory only: a restart returns to the real
// clock.
class SimClock {
 public:
  int64_t now() const;
  void set(int64_t seconds);
  // Moves the clock by `seconds` (may be negative); a real clock becomes frozen at now + seconds.
  void advance(int64_t seconds);
  bool frozen() const;

 private:
  // Guards frozen_ and at_; stands alone in the lock order.
  mutable std::mutex mu_;
  bool frozen_ = false;
  int64_t at_ = 0;
};

struct DrdSimUser {
  int8_t denomination = 0;
  uint32_t serial = 0;
  bool deleted = false;  // a tombstone: only the key and updated_at (the deletion time) count
  uint64_t fee = 0;
  uint8_t first_symbol = 0, second_symbol = 0;
  int8_t class_rejection = 0;
  int64_t created_at = 0, updated_at = 0;
  std::string first_name, last_name, description;
};

struct DrdSimServer {
  uint8_t role = 0;
  int8_t denomination = 0;
  uint32_t serial = 0;
  int64_t created_at = 0, updated_at = 0, last_seen_at = 0;
  bool withdrawn = false;
  uint16_t tlv_count = 0;     // TLVs held, the final one not among them
  std::vector<uint8_t> tlvs;  // as posted: type (1), length (2), value, back to back
};

using DrdServerKey = std::tuple<uint8_t, int8_t, uint32_t>;  // role, denomination, serial

// One server's directory.
struct ServerDirectory {
  std::map<SimCoinId, DrdSimUser> users;                      // live users and tombstones
  std::map<SimCoinId, std::map<SimCoinId, uint8_t>> lists;    // owner -> listed coin -> 0 white, 1 black
  std::map<DrdServerKey, DrdSimServer> servers;
  int64_t purge_horizon = 0;  // tombstones older than this were purged
};

class DirectoryStore {
 public:
  explicit DirectoryStore(SimClock* clock) : clock_(clock), dirs_(kSimServers) {}
  DirectoryStore(const DirectoryStore&) = delete;
  DirectoryStore& operator=(const DirectoryStore&) = delete;

  // Loads every server's file from `folder` (a missing file is an empty directory) and remembers
  // the folder for saves. RC_OK, RC_FILE when a file cannot be read, RC_CORRUPT_FILE when one fails
  // its check (nothing is loaded then).
  ResultCode open(const std::string& folder);
  // Runs `change` on one server's directory under the store lock and saves that server before
  // returning, when `change` returns true (it changed something). A failed save restores the
  // directory as it was and returns the failure. RC_INVALID_PARAM for a bad server id. `change`
  // must not call the store.
  ResultCode modify(int server, const std::function<bool(ServerDirectory&)>& change);
  // Runs `read` on a server's directory under the store lock.
  void read(int server, const std::function<void(const ServerDirectory&)>& read) const;
  // Empties every server's directory and saves.
  ResultCode clear();
  SimClock& clock() { return *clock_; }
  int64_t now() const { return clock_->now(); }

 private:
  ResultCode save_locked(int server) const;

  SimClock* clock_;
  // Guards dirs_ and folder_. Stands alone in the lock order (the clock's lock may be taken
  // inside it, never the other way round).
  mutable std::mutex mu_;
  std::string folder_;
  std::vector<ServerDirectory> dirs_;
};

// The time a change stamps on an entry that had `previous` (0 for a new one): the clock, but always
// past the previous stamp, so every change moves the entry past a cursor that saw the old version.
int64_t drd_next_stamp(int64_t now, int64_t previous);
// The updated_at a change of user `key` gets on this server: the clock when (now, key) sorts after
// every user and tombstone the server holds, else one second past the newest stamp; never below
// the purge horizon. A reader whose cursor is on the newest entry therefore sees every later
// change, even one made in the same second for a smaller key.
int64_t drd_user_stamp(const ServerDirectory& directory, SimCoinId key, int64_t now);

// The shard a user belongs to among `shards` (1..25): its serial number modulo the shard count,
// the same on every server.
int drd_shard_of(uint32_t serial, int shards);
