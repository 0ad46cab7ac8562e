// The process-wide list of known wallets (at most 1000), kept as `wallet_paths.txt` in the data
// root, one normalised path per line. Start-up loads it, repairs paths left behind by a moved
// data root, registers Default and Mail and re-creates every wallet's folders; the create, rename
// and delete endpoints change it. Paths compare exactly (Linux folders are case-sensitive), but a
// new path that differs from a registered one only by letter case is refused, since the user
// would hardly tell the two apart. All members may be called from any thread; each takes the
// registry lock, which stands alone (no other lock is taken while it is held).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result_code.h"

inline constexpr size_t kWalletRegistryMax = 1000;
inline constexpr char kWalletRegistryFileName[] = "wallet_paths.txt";

struct WalletEntry {
  std::string path;  // normalised, at most 511 characters
  std::string name;  // display name, at most 63 characters
};

class WalletRegistry {
 public:
  // Replaces the table with `<data_root>/wallet_paths.txt`. A missing file leaves it empty and
  // is RC_OK with *file_missing set; RC_FILE when the file exists but cannot be read.
  ResultCode load(const std::string& data_root, bool* file_missing = nullptr) EXCLUDES(mu_);
  // Adds a path (normalised first). An exact duplicate is RC_OK without change (*added false).
  // RC_MEMORY when 1000 wallets are registered; RC_INVALID_PARAM for an empty or over-long path
  // or one that differs from a registered path only by letter case.
  ResultCode add(const std::string& path, bool* added = nullptr) EXCLUDES(mu_);
  // Removes the entry equal to the normalised path; RC_NOT_FOUND when there is none.
  ResultCode remove(const std::string& path) EXCLUDES(mu_);
  // Writes the whole table to `<data_root>/wallet_paths.txt` durably; RC_FILE on failure.
  ResultCode save(const std::string& data_root) const EXCLUDES(mu_);
  // Repairs entries whose data root moved (`.../<old root name>/Wallets/...` now found under the
  // current root) and drops exact duplicates; *repairs counts both. RC_INVALID_PARAM when the
  // data root is empty or has no last component.
  ResultCode rebase(const std::string& data_root, int* repairs) EXCLUDES(mu_);

  size_t count() const EXCLUDES(mu_);
  bool full() const EXCLUDES(mu_);
  // Entry `i`; false when out of range.
  bool entry(size_t i, WalletEntry* out) const EXCLUDES(mu_);
  std::vector<WalletEntry> entries() const EXCLUDES(mu_);
  // True when the normalised path is registered exactly.
  bool contains(const std::string& path) const EXCLUDES(mu_);
  // True when a registered path differs from `path` only by letter case; *existing receives it.
  bool case_clash(const std::string& path, std::string* existing) const EXCLUDES(mu_);
  void clear() EXCLUDES(mu_);
  // Replaces the table with `entries` (a snapshot taken with entries()), to undo a change.
  void assign(std::vector<WalletEntry> entries) EXCLUDES(mu_);

 private:
  bool case_clash_locked(const std::string& norm, std::string* existing) const REQUIRES(mu_);
  // Guards entries_. Stands alone in the lock order.
  mutable Mutex mu_;
  std::vector<WalletEntry> entries_ GUARDED_BY(mu_);
};

// The one registry of the process.
WalletRegistry& wallet_registry();

// Start-up: makes the Default and Mail wallets under `wallets`. Prints
// "ERROR: Failed to create %s wallet structure" and returns the failure (fatal for the caller).
ResultCode wallet_startup_create_defaults(const std::string& wallets);
// Start-up: load, rebase, auto-register Default and Mail, drop empty legacy `Lockered` folders,
// finish or roll back a wallet operation a kill interrupted (wallet_admin.h), remove temporary
// files that interrupted writes left in the data root and the wallets, re-create every registered
// wallet's structure, save when anything changed, print the count. Prints its own messages; a
// failure is fatal for the caller.
ResultCode wallet_startup_registry(const std::string& root, const std::string& wallets);
