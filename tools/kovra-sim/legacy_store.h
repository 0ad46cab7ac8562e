// What the simulated servers know of the two legacy coin generations, and the conversion
// transactions that turn them into new notes. Each server keeps its own table per generation,
// keyed by serial number, with its own 16-byte number for each coin and whether the coin is still
// genuine or already spent; and its own transactions, keyed by the 16-byte identifier the client
// drew for that server, each with the credit left, the legacy coins it credited and the notes it
// minted. Both live in memory and are saved per server (`legacy_NN.dat`, apart from the coin
// table's files) through a temporary file and a rename before a change is reported. All functions
// may be called from any thread; the store's lock comes before the coin table's in the lock order
// (a pickup mints notes into the coin table while it holds the store).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/secret.h"
#include "coin_table.h"

constexpr size_t kSimTransactionIdBytes = 16;
constexpr uint8_t kSimLegacyGen1 = 1;
constexpr uint8_t kSimLegacyGen2 = 2;

struct LegacyCoinId {
  uint8_t generation = kSimLegacyGen1;
  uint32_t serial = 0;
  bool operator<(const LegacyCoinId& o) const {
    return generation != o.generation ? generation < o.generation : serial < o.serial;
  }
};

struct LegacyRecord {
  Secret number;       // this server's number for the coin
  bool spent = false;  // credited to some transaction: it can never be credited again
};

using TransactionId = std::array<uint8_t, kSimTransactionIdBytes>;

struct SimTransaction {
  uint64_t credit_units = 0;        // credit not yet spent on notes
  std::set<LegacyCoinId> credited;  // the legacy coins this transaction took
  std::set<SimCoinId> minted;       // the notes it minted
};

// One server's legacy tables and transactions.
struct ServerLegacy {
  std::map<LegacyCoinId, LegacyRecord> coins;
  std::map<TransactionId, SimTransaction> transactions;
};

// What a server says of a legacy coin.
enum class LegacyState { kUnknown, kGenuine, kSpent };

class LegacyStore {
 public:
  LegacyStore() : servers_(kSimServers) {}
  LegacyStore(const LegacyStore&) = delete;
  LegacyStore& operator=(const LegacyStore&) = delete;

  // Loads every server's file from `folder` (a missing file is an empty server) and remembers the
  // folder for saves. RC_OK, RC_FILE when a file cannot be read, RC_CORRUPT_FILE when one fails its
  // check (nothing is loaded then).
  ResultCode open(const std::string& folder);
  // Runs `change` on one server under the store lock and, when it returns true (it changed
  // something), saves that server before returning; a failed save reloads the server as it was
  // last saved and returns the failure. RC_INVALID_PARAM for a bad server id. `change` may use
  // the coin table, never the store.
  ResultCode modify(int server, const std::function<bool(ServerLegacy&)>& change);
  // Runs `read` on a server under the store lock.
  void read(int server, const std::function<void(const ServerLegacy&)>& read) const;
  // Makes the coins genuine under their numbers on the servers (all 25 when none are named);
  // `numbers[c][s]` is coin c's number on server s. Saves each server once.
  ResultCode make_genuine(const std::vector<LegacyCoinId>& coins, const std::vector<std::vector<Secret>>& numbers,
                          const std::vector<int>& servers);
  // Each server's state for the coin.
  std::vector<LegacyState> states(LegacyCoinId coin) const;
  // The highest serial any server holds for the generation within [low, high]; 0 for none.
  uint32_t highest_serial(uint8_t generation, uint32_t low, uint32_t high) const;
  // Forgets every transaction (spent coins stay spent) and saves.
  ResultCode clear_transactions();
  // Forgets every legacy coin and transaction and saves.
  ResultCode clear();

 private:
  ResultCode save_locked(int server) const;
  ResultCode load_file(int server, ServerLegacy* out) const;

  // Guards servers_ and folder_; taken before the coin table's lock, never after it.
  mutable std::mutex mu_;
  std::string folder_;
  std::vector<ServerLegacy> servers_;
};

// What a legacy coin is worth in units: 85.125 Zorbit for the second generation; for the first by
// serial band (1, 5, 25, 100 or 250 Zorbit), 0 outside 1..16,777,216.
uint64_t sim_legacy_units(LegacyCoinId coin);
// The group byte a legacy coin must be presented with: 2 for a first-generation serial above
// 6,291,456, else 0.
uint8_t sim_legacy_group(LegacyCoinId coin);
