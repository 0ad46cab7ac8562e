/*
 * Keeps the list of known wallet paths, normalised, in memory behind one mutex and on disk as a
 * text file of one path per line in the data root. load fills the list, rebase repairs paths left
 * behind when the data root moved and drops duplicates, add and remove edit it with a letter-case
 * and capacity check, and save writes a snapshot durably. wallet_startup_registry runs these in a
 * fixed order at start-up: load, rebase, recover an interrupted life-cycle operation,
 * auto-register Default and Mail, sweep temporary files, rebuild each present wallet's folders,
 * and save only when something changed.
 */
#include "coins/wallet_registry.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/mutex.h"
#include "coins/wallet.h"
#include "coins/wallet_admin.h"
#include "runtime/startup.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {
// The size check is a quick reject; strcasecmp then compares the bytes with letter case ignored.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Splits on every '/', keeping empty parts: "/a/b" gives {"", "a", "b"}, "a/" gives {"a", ""}, and
// "" gives {""}.
std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

WalletEntry make_entry(const std::string& norm) { return WalletEntry{norm, wallet_display_name(norm)}; }
}  // namespace

// Clears the list first, so a failed read leaves the registry empty. A missing file is RC_OK with
// *file_missing set; any other read error is RC_FILE.
ResultCode WalletRegistry::load(const std::string& data_root, bool* file_missing) {
  if (file_missing) *file_missing = false;
  MutexLock g(mu_);
  entries_.clear();
  std::string file = data_root + "/" + kWalletRegistryFileName;
  std::string text;
  ResultCode rc = read_regular_file(file, &text);
  if (rc == RC_NOT_FOUND) {
    if (file_missing) *file_missing = true;
    return RC_OK;
  }
  if (rc != RC_OK) return RC_FILE;
  std::istringstream in(text);
  std::string line;
  // Lines past the capacity are ignored. Duplicates are kept here and collapsed later by rebase.
  while (entries_.size() < kWalletRegistryMax && std::getline(in, line)) {
    // Cutting at the first CR or LF also accepts files written with CRLF endings.
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.resize(cut);
    if (line.empty()) continue;
    std::string norm = wallet_normalize_path(line);
    if (norm.size() > kWalletRegistryPathMax) {
      log_warn(CAT_GEN, "Wallet registry: skipping over-long path (%zu characters)", norm.size());
      continue;
    }
    entries_.push_back(make_entry(norm));
  }
  return RC_OK;
}

// Caller holds mu_. An exact match is not a clash: registered "/w/Alice" clashes with "/w/alice"
// (existing set to "/w/Alice") but not with "/w/Alice".
bool WalletRegistry::case_clash_locked(const std::string& norm, std::string* existing) const {
  for (const WalletEntry& e : entries_) {
    if (e.path != norm && equal_ignoring_case(e.path, norm)) {
      if (existing) *existing = e.path;
      return true;
    }
  }
  return false;
}

// Re-adding a path already there is RC_OK with *added left false, and this is checked before
// capacity, so it still succeeds on a full registry. A case clash gives RC_INVALID_PARAM; a full
// registry gives RC_MEMORY.
ResultCode WalletRegistry::add(const std::string& path, bool* added) {
  if (added) *added = false;
  std::string norm = wallet_normalize_path(path);
  if (norm.empty() || norm.size() > kWalletRegistryPathMax) return RC_INVALID_PARAM;
  MutexLock g(mu_);
  for (const WalletEntry& e : entries_)
    if (e.path == norm) return RC_OK;
  if (case_clash_locked(norm, nullptr)) return RC_INVALID_PARAM;
  if (entries_.size() >= kWalletRegistryMax) return RC_MEMORY;
  entries_.push_back(make_entry(norm));
  if (added) *added = true;
  return RC_OK;
}

// Removes the first exact match only; the path is normalised first, so spellings that normalise
// alike match.
ResultCode WalletRegistry::remove(const std::string& path) {
  std::string norm = wallet_normalize_path(path);
  MutexLock g(mu_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].path == norm) {
      entries_.erase(entries_.begin() + static_cast<long>(i));
      return RC_OK;
    }
  }
  return RC_NOT_FOUND;
}

// The text is built under the lock, but the file is written after it is released, so readers are
// not held up by disk I/O.
ResultCode WalletRegistry::save(const std::string& data_root) const {
  std::string text;
  {
    MutexLock g(mu_);
    for (const WalletEntry& e : entries_) text += e.path + "\n";
  }
  return durable_write(data_root + "/" + kWalletRegistryFileName, text) == RC_OK ? RC_OK : RC_FILE;
}

// For each entry, finds the last pair of components root_name then "Wallets" and rebuilds the path
// under the current data root. Example: root "/new/Data", entry "/old/Data/Wallets/Alice" splits
// to {"", "old", "Data", "Wallets", "Alice"}, found is 2, moved is "/new/Data/Wallets/Alice".
ResultCode WalletRegistry::rebase(const std::string& data_root, int* repairs) {
  if (repairs) *repairs = 0;
  std::string base = wallet_normalize_path(data_root);
  std::string root_name = wallet_display_name(base);
  if (base.empty() || root_name.empty() || base.size() > kWalletRequestPathMax) return RC_INVALID_PARAM;
  int count = 0;
  MutexLock g(mu_);
  std::vector<WalletEntry> kept;
  for (WalletEntry e : entries_) {
    std::vector<std::string> parts = split_components(e.path);
    int found = -1;
    // The loop does not stop at a match, so the last occurrence wins.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      if (parts[i] == root_name && parts[i + 1] == "Wallets") found = static_cast<int>(i);
    if (found >= 0) {
      std::string moved = base;
      for (size_t i = static_cast<size_t>(found) + 1; i < parts.size(); ++i) moved += "/" + parts[i];
      moved = wallet_normalize_path(moved);
      // The entry is only rewritten when the new folder exists, fits a registry entry and differs,
      // so a path that merely looks moved stays as it was.
      if (!moved.empty() && moved.size() <= kWalletRegistryPathMax && is_dir(moved) && moved != e.path) {
        log_info(CAT_GEN, "Wallet registry: rebased moved path '%s' -> '%s'", e.path.c_str(), moved.c_str());
        e = make_entry(moved);
        ++count;
      }
    }
    // Checked after rebasing, so two entries that now name one folder collapse into the first;
    // each drop counts as a repair.
    bool duplicate = false;
    for (const WalletEntry& k : kept)
      if (k.path == e.path) duplicate = true;
    if (duplicate) {
      log_info(CAT_GEN, "Wallet registry: removed duplicate path '%s'", e.path.c_str());
      ++count;
      continue;
    }
    kept.push_back(e);
  }
  entries_ = std::move(kept);
  if (repairs) *repairs = count;
  return RC_OK;
}

size_t WalletRegistry::count() const {
  MutexLock g(mu_);
  return entries_.size();
}

bool WalletRegistry::full() const {
  MutexLock g(mu_);
  return entries_.size() >= kWalletRegistryMax;
}

bool WalletRegistry::entry(size_t i, WalletEntry* out) const {
  MutexLock g(mu_);
  if (i >= entries_.size()) return false;
  if (out) *out = entries_[i];
  return true;
}

std::vector<WalletEntry> WalletRegistry::entries() const {
  MutexLock g(mu_);
  return entries_;
}

bool WalletRegistry::contains(const std::string& path) const {
  std::string norm = wallet_normalize_path(path);
  MutexLock g(mu_);
  for (const WalletEntry& e : entries_)
    if (e.path == norm) return true;
  return false;
}

bool WalletRegistry::case_clash(const std::string& path, std::string* existing) const {
  std::string norm = wallet_normalize_path(path);
  MutexLock g(mu_);
  return case_clash_locked(norm, existing);
}

void WalletRegistry::clear() {
  MutexLock g(mu_);
  entries_.clear();
}

void WalletRegistry::assign(std::vector<WalletEntry> entries) {
  MutexLock g(mu_);
  entries_ = std::move(entries);
}

// A function-local static: one registry for the whole process, built on first use.
WalletRegistry& wallet_registry() {
  static WalletRegistry registry;
  return registry;
}

// Default first, then Mail; the first failure returns at once, so Mail is not attempted when
// Default fails.
ResultCode wallet_startup_create_defaults(const std::string& wallets) {
  for (const char* name : {"Default", "Mail"}) {
    ResultCode rc = wallet_create_named(wallets, name);
    if (rc != RC_OK) {
      std::fprintf(stderr, "ERROR: Failed to create %s wallet structure\n", name);
      return rc;
    }
  }
  return RC_OK;
}

namespace {
// Removes `<wallet>/Lockered` when it exists and is empty; never fatal.
void drop_legacy_lockered(const std::string& wallet) {
  // Only an empty folder is removed; any entry other than "." and ".." leaves it in place with a
  // warning.
  std::string legacy = wallet + "/Lockered";
  if (!is_dir(legacy)) return;
  DIR* d = ::opendir(legacy.c_str());
  if (!d) {
    std::fprintf(stderr, "WARNING: Failed to inspect legacy folder %s\n", legacy.c_str());
    return;
  }
  bool empty = true;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (!empty) {
    std::fprintf(stderr, "WARNING: Leaving non-empty legacy folder in place: %s\n", legacy.c_str());
    return;
  }
  if (::rmdir(legacy.c_str()) != 0) {
    std::fprintf(stderr, "WARNING: Failed to remove legacy folder %s\n", legacy.c_str());
    return;
  }
  std::printf("Removed empty legacy folder: %s\n", legacy.c_str());
}
}  // namespace

ResultCode wallet_startup_registry(const std::string& root, const std::string& wallets) {
  WalletRegistry& reg = wallet_registry();
  bool missing = false;
  // A failed read is not fatal: load has already cleared the list, so start-up goes on with an
  // empty registry.
  ResultCode rc = reg.load(root, &missing);
  if (rc != RC_OK) log_warn(CAT_GEN, "Wallet registry: could not read %s; starting empty", kWalletRegistryFileName);
  if (missing) std::printf("No wallet registry found, starting with empty registry.\n");
  int repairs = 0;
  // Rebase failing means the data root itself is unusable, and that stops start-up.
  rc = reg.rebase(root, &repairs);
  if (rc != RC_OK) {
    std::fprintf(stderr, "ERROR: Failed to repair relocated wallet paths\n");
    return rc;
  }
  if (repairs > 0) std::printf("Wallet registry: repaired %d relocated/duplicate path(s)\n", repairs);
  // Before anything below re-creates folders: a wallet caught half-way by a kill is first put
  // back under its old name or moved on to its new one.
  wallet_admin_recover(root);
  bool registered = false;
  for (const char* name : {"Default", "Mail"}) {
    std::string path = wallets + "/" + name;
    // A wallet is auto-registered only when its Bank folder exists; add is idempotent, so a wallet
    // already listed sets no flag.
    if (!is_dir(path + "/Bank")) continue;
    bool added = false;
    rc = reg.add(path, &added);
    if (rc != RC_OK) {
      std::fprintf(stderr, "ERROR: Failed to auto-register %s wallet\n", name);
      return rc;
    }
    if (added) {
      registered = true;
      std::printf("Auto-registering %s wallet: %s\n", name, path.c_str());
    }
  }
  // The snapshot is taken after auto-registration, so the sweeps and structure checks below also
  // cover Default and Mail.
  std::vector<WalletEntry> all = reg.entries();
  for (const WalletEntry& e : all) drop_legacy_lockered(e.path);
  // Temporary files of writes a kill cut short: the registry's own, and those in the wallets.
  durable_sweep_temps(root, false);
  durable_sweep_temps(wallets, false);
  for (const WalletEntry& e : all) durable_sweep_temps(e.path, true);
  for (const WalletEntry& e : all) {
    // A wallet on a drive that is not mounted now stays offline; re-creating it empty would
    // hide the real one and could fail start-up for a mere unplugged disk.
    if (!is_dir(e.path)) {
      log_warn(CAT_GEN, "Wallet registry: wallet folder missing, left offline: %s", e.path.c_str());
      continue;
    }
    // Re-creates any wallet folders missing inside a wallet that is present; a failure here stops
    // start-up.
    rc = wallet_create_structure(e.path);
    if (rc != RC_OK) {
      std::fprintf(stderr, "ERROR: Failed to reconcile registered wallet structures\n");
      return rc;
    }
  }
  // Saved only for repairs or new registrations; wallet_admin_recover saves its own changes.
  if (repairs > 0 || registered) {
    rc = reg.save(root);
    if (rc != RC_OK) {
      std::fprintf(stderr, "ERROR: Failed to save %s\n", kWalletRegistryFileName);
      return rc;
    }
  }
  std::printf("Wallet registry:  %zu wallet(s) loaded\n", reg.count());
  std::fflush(stdout);
  return RC_OK;
}
