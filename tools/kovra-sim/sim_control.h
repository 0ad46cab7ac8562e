// What the simulator's operator can do to it, whether it runs or not: mint coins (random numbers
// on every server, coin files written into a folder), corrupt a coin on chosen servers, read the
// numbers a coin has or set them, seed, purge and dump the servers' directories, and reset the
// state or the counters. The control endpoint and the command line both call these. Every change
// is saved to the state folder before the call returns. Safe from any thread; the coin table, the
// directory store and the counters lock themselves.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result_code.h"
#include "coin_table.h"
#include "directory_store.h"
#include "fault_plan.h"
#include "legacy_store.h"
#include "sim_counters.h"
#include "ticket_book.h"

struct MintRequest {
  std::vector<std::pair<int8_t, uint32_t>> batches;  // (denomination, how many)
  std::string folder;  // where the coin files go; empty mints into the servers only
  // With a data root (its index among the simulator's `--data-root`s), `folder` is relative to it
  // and defaults to the Default wallet's Bank; -1 for none.
  int root = -1;
  bool multi = false;  // one multi-coin file for the whole mint instead of one file per coin
  std::string tag;     // optional tag in the file names
};

struct MintedCoin {
  int8_t denomination = 0;
  uint32_t serial = 0;
};

struct MintResult {
  std::vector<MintedCoin> coins;
  std::vector<std::string> files;
};

enum class CorruptMode {
  kCounterfeit,  // new numbers on the chosen servers (all 25 when none are named)
  kFracked,      // new numbers on the chosen servers, which must be fewer than 13
  kForget,       // the chosen servers no longer know the coin
};

// Parses "counterfeit", "fracked" or "forget".
bool parse_corrupt_mode(const std::string& text, CorruptMode* mode);
// Parses "0:3,1:2" (denomination:count pairs; a bare "0" means one coin). Denominations -8..11,
// counts 1..20000 in total (each coin costs 25 table entries).
bool parse_mint_batches(const std::string& text, std::vector<std::pair<int8_t, uint32_t>>* out);
// Parses 32 hex digits, or several separated by commas, into 16-byte numbers.
bool parse_numbers(const std::string& text, std::vector<Secret>* out);
// Parses hex digits (any even number, none for an empty result) into bytes.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out);
// Parses "0,1,7" into server ids 0..24 (duplicates dropped); empty text gives an empty list.
bool parse_server_list(const std::string& text, std::vector<int>* out);

// Seeded directory users, the same on every server named. User k (0 <= k < count) is
// denomination k mod 7, serial start_serial + k, created_at = updated_at = at + k / 10 (integer
// division: ten users a second), first name "Seed<k>", last name "User<k>", fee k * 100000
// units, first_symbol k mod 256, second_symbol (k / 256) mod 256, class_rejection 0,
// description "seeded user <k>". A user already there is replaced.
struct SeedRequest {
  uint32_t count = 0;
  uint32_t start_serial = 1;
  int64_t at = 0;
  std::vector<int> servers;  // empty: all 25
};

// Legacy coins minted into files: `count` coins of `generation` with fresh numbers, genuine on
// every server, written `per_file` to a file (0: all in one) into `folder`. First-generation
// serials cycle through the five value bands, so a mint holds coins of mixed values.
struct LegacyMintRequest {
  uint8_t generation = kSimLegacyGen1;
  uint32_t count = 0;  // 1..100000
  uint32_t per_file = 0;
  std::string folder;
};

struct LegacyMintResult {
  std::vector<LegacyCoinId> coins;
  std::vector<std::string> files;
};

class SimControl {
 public:
  // `counters`, `faults`, `tickets`, `directory` and `legacy` are absent when working on a folder
  // without a running simulator.
  SimControl(CoinTable* table, SimCounters* counters, FaultPlan* faults = nullptr, TicketBooks* tickets = nullptr,
             DirectoryStore* directory = nullptr, LegacyStore* legacy = nullptr)
      : table_(table), counters_(counters), faults_(faults), tickets_(tickets), directory_(directory),
        legacy_(legacy) {}

  // Creates the coins with fresh random numbers on all 25 servers and writes their files.
  // RC_INVALID_PARAM for an empty or oversized request, a data root index out of range or a folder
  // that leaves its data root, RC_FILE when the folder or a file cannot
  // be written, or the table's save failure. The coins stay minted when a file fails.
  ResultCode mint(const MintRequest& request, MintResult* result);
  // Corrupts the coin on the servers. RC_NOT_FOUND when no server knows the coin,
  // RC_INVALID_PARAM for a fracked request naming 13 servers or more (or none).
  ResultCode corrupt(SimCoinId coin, CorruptMode mode, const std::vector<int>& servers);
  // Sets the coin's number on the servers (all 25 when none are named), creating the coin where a
  // server does not know it: one number for every server, or one per server in the order named.
  // RC_INVALID_PARAM when the count of numbers fits neither, or the table's save failure.
  ResultCode set_numbers(SimCoinId coin, const std::vector<Secret>& numbers, const std::vector<int>& servers);
  // Each server's number for the coin, as 32 lowercase hex digits, or "" where it is unknown.
  std::vector<std::string> numbers(SimCoinId coin) const;
  // "counters", "coins", "faults", "tickets", "directory", "transactions" (the conversion
  // transactions; spent legacy coins stay spent), "legacy" (legacy coins and transactions) or
  // "all". RC_INVALID_PARAM for anything else.
  ResultCode reset(const std::string& what);
  // The lockers of one server (or every server for -1) as JSON: all of them, or with `numbers`
  // (one per server, or one for every server) only that locker, `"exists":false` where the server
  // never had it.
  std::string lockers_json(int server, const std::vector<LockerNumber>* numbers) const;
  FaultPlan* faults() { return faults_; }
  TicketBooks* tickets() { return tickets_; }
  DirectoryStore* directory() { return directory_; }
  LegacyStore* legacy() { return legacy_; }

  // Reads a legacy coin file with the simulator's own reader and makes its coins genuine under
  // the file's numbers on the servers (all when none are named). RC_INVALID_PARAM for a file that
  // is no legacy file, RC_FILE, RC_CORRUPT_FILE (no coin), or the store's save failure.
  ResultCode legacy_register(const std::string& file, const std::vector<int>& servers, uint8_t* generation,
                             size_t* registered);
  // Mints legacy coins (see LegacyMintRequest). RC_INVALID_PARAM for a bad request, RC_FILE, or
  // the store's save failure.
  ResultCode legacy_mint(const LegacyMintRequest& request, LegacyMintResult* result);
  // Each server's state of one legacy coin as JSON: "unknown", "genuine" or "spent".
  std::string legacy_json(LegacyCoinId coin) const;

  // Writes the seeded users (see SeedRequest) on the servers and saves them. RC_INVALID_PARAM for
  // a count of 0 or above 100000, or serials past 2^32 - 1; otherwise the first failed save.
  ResultCode seed_users(const SeedRequest& request);
  // Forgets the tombstones stamped before `before` on the servers (all when none are named) and
  // raises their purge horizon to it. The number of tombstones forgotten goes to `purged`.
  ResultCode purge_tombstones(int64_t before, const std::vector<int>& servers, size_t* purged);
  // One server's directory as JSON: clock, purge horizon, users (tombstones marked deleted), lists
  // and server records (their TLVs as hex).
  std::string directory_json(int server) const;
  // The data roots the running simulator writes server lists into; a mint may name one by index.
  void set_data_roots(std::vector<std::string> roots) { data_roots_ = std::move(roots); }
  const std::vector<std::string>& data_roots() const { return data_roots_; }

 private:
  CoinTable* table_;
  SimCounters* counters_;
  FaultPlan* faults_;
  TicketBooks* tickets_;
  DirectoryStore* directory_;
  LegacyStore* legacy_;
  std::vector<std::string> data_roots_;
};

// JSON texts the control endpoint and the command line print.
std::string mint_result_json(const MintResult& result);
// `only_group` -1 for every command group.
std::string counters_json(const SimCounters& counters, int only_server, int only_group = -1);
std::string numbers_json(SimCoinId coin, const std::vector<std::string>& numbers);
std::string faults_json(const std::vector<FaultRule>& rules);
std::string json_escape(const std::string& s);
