#include "coins/wallet_admin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/coin_folder.h"
#include "coins/coin_holding.h"
#include "coins/wallet.h"
#include "coins/wallet_journals.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_registry.h"
#include "runtime/data_root.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/path_policy.h"
#include "runtime/platform.h"
#include "runtime/startup.h"

namespace {
// The life-cycle lock: guards the intent file and the multi-step changes of the life-cycle
// operations and the recovery. Taken first: before the wallet lock (which the operations only try,
// see wallet_lock.h rule 6) and before the registry lock. The operations only try it too, since
// they run on the HTTP thread.
// A standard mutex: enter_lifecycle hands it, held, to its caller's unique_lock.
std::mutex g_lifecycle_mutex;

// The intent of one operation, as `wallet_intent.txt` holds it: four lines.
struct Intent {
  std::string op;         // "create", "rename" or "delete"
  std::string path;       // create: the new wallet; rename: the old path; delete: the wallet
  std::string other;      // create: the staging folder; rename: the new path; delete: the hidden name
  std::string made_from;  // create: the highest missing parent the create makes (empty when none)
};

std::string intent_path(const std::string& root) { return root + "/" + kWalletIntentFileName; }

ResultCode write_intent(const Intent& in) {
  std::string text = in.op + "\n" + in.path + "\n" + in.other + "\n" + in.made_from + "\n";
  ResultCode rc = durable_write(intent_path(data_root()), text);
  if (rc != RC_OK) log_error(CAT_GEN, "Wallet: cannot record the intent of a %s in %s", in.op.c_str(), kWalletIntentFileName);
  return rc;
}

void clear_intent(const std::string& root) {
  const std::string file = intent_path(root);
  if (remove_file(file) != RC_OK) {
    log_error(CAT_GEN, "Wallet: cannot remove %s", file.c_str());
    return;
  }
  sync_folder_of(file);
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

const char kStagingPrefix[] = ".rcwallet-new-";
const char kDeletingPrefix[] = ".rcwallet-del-";

// True when the intent has the shape this code writes: absolute paths, the second beside the
// first, and for create and delete a hidden name of ours. Recovery removes trees, so an intent
// that names anything else is never acted on.
bool intent_well_formed(const Intent& in) {
  if (in.path.size() < 2 || in.path[0] != '/' || in.other.size() < 2 || in.other[0] != '/') return false;
  if (parent_of(in.path) != parent_of(in.other) || in.path == in.other) return false;
  const std::string other_name = base_name(in.other);
  if (in.op == "rename") return is_plain_name(other_name);
  if (in.op == "delete") return other_name.rfind(kDeletingPrefix, 0) == 0;
  if (in.op != "create" || other_name.rfind(kStagingPrefix, 0) != 0) return false;
  return in.made_from.empty() || (in.made_from != "/" && path_within(parent_of(in.path), in.made_from));
}

// RC_OK with the intent, RC_NOT_FOUND when there is none, RC_FILE when it cannot be read or is
// not one this code wrote.
ResultCode read_intent(const std::string& root, Intent* out) {
  std::string text;
  ResultCode rc = read_regular_file(intent_path(root), &text, 65536);
  if (rc != RC_OK) return rc;
  std::istringstream in(text);
  std::getline(in, out->op);
  std::getline(in, out->path);
  std::getline(in, out->other);
  std::getline(in, out->made_from);
  return intent_well_formed(*out) ? RC_OK : RC_FILE;
}

// A hidden name beside `path` for a wallet being built or removed; the rename between the two
// stays on one file system.
std::string hidden_sibling(const std::string& path, const std::string& kind) {
  unsigned char rnd[8] = {};
  platform_random_fill(rnd, sizeof rnd);
  return path_join(parent_of(path), kind + hex_lower(rnd, sizeof rnd));
}

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The highest folder of `folder`'s chain that does not exist yet (empty when `folder` exists).
std::string highest_missing(const std::string& folder) {
  std::string top;
  std::string p = folder;
  while (!p.empty() && p != "/" && p != "." && !present(p)) {
    top = p;
    p = parent_of(p);
  }
  return top;
}

// Removes the empty folders from `folder` up to and including `top`, the parents a create made.
void remove_made_parents(const std::string& folder, const std::string& top) {
  if (top.empty()) return;
  std::string p = folder;
  while (path_within(p, top)) {
    if (::rmdir(p.c_str()) != 0) return;
    if (p == top) return;
    p = parent_of(p);
  }
}

// Every wallet the service knows: the registry's and the two standard ones, which exist whether
// or not they are registered.
std::vector<std::string> known_wallets() {
  std::vector<std::string> out;
  for (const WalletEntry& e : wallet_registry().entries()) out.push_back(e.path);
  for (const char* name : {"Default", "Mail"}) out.push_back(wallet_normalize_path(wallets_dir() + "/" + name));
  return out;
}

// The path with links resolved as far as it exists, so that a link cannot hide that one wallet
// lies inside another.
std::string resolved(const std::string& path) {
  std::string out;
  return final_path_of_nearest(path, &out) == RC_OK ? out : path;
}

enum Nesting { NEST_INSIDE, NEST_AROUND };
// A known wallet other than `path` itself that holds `path` (NEST_INSIDE) or that `path` would
// hold (NEST_AROUND); false when there is none.
bool nested_wallet(const std::string& path, Nesting kind, std::string* found) {
  const std::string self = resolved(path);
  for (const std::string& w : known_wallets()) {
    if (w == path) continue;
    const std::string other = resolved(w);
    if (other == self) continue;
    bool hit = kind == NEST_INSIDE ? path_within(self, other) : path_within(other, self);
    if (hit) {
      *found = w;
      return true;
    }
  }
  return false;
}

// The registry's letter-case rule for a path about to be registered; `except` is a path that
// may differ by case because it is the one being replaced (a rename that only changes case).
bool clashes(const std::string& path, const std::string& except, std::string* existing) {
  std::string found;
  if (!wallet_registry().case_clash(path, &found)) return false;
  if (found == except) return false;
  if (existing) *existing = found;
  return true;
}

size_t coin_file_count(const std::string& folder) {
  std::vector<std::string> names;
  if (list_coin_files(folder, &names) != RC_OK) return 0;
  return names.size();
}

// True when a regular file lies anywhere below `folder` (links not followed), leaving out the
// sub-folders named in `skip` and the temporary files of interrupted writes.
bool tree_holds_file(const std::string& folder, const std::vector<std::string>& skip, int depth = 0) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  std::vector<std::string> subs;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::lstat((folder + "/" + n).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      bool skipped = false;
      for (const std::string& s : skip) skipped = skipped || s == n;
      if (!skipped) subs.push_back(n);
    } else if (S_ISREG(st.st_mode) && !is_durable_temp_name(n)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  if (found) return true;
  if (depth >= 8) return false;
  for (const std::string& s : subs)
    if (tree_holds_file(folder + "/" + s, {}, depth + 1)) return true;
  return false;
}

// True when `folder` holds a file whose name ends in `suffix` (an unreadable folder counts as
// holding one: nothing is deleted on a guess).
bool folder_holds_suffix(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  const ResultCode rc = list_dir(folder, LIST_FILES, &names);
  if (rc == RC_NOT_FOUND) return false;
  if (rc != RC_OK) return true;
  for (const std::string& n : names)
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  return false;
}

// The folders that hold coins still in progress (Limbo, Suspect, Pending, Grade) or files not yet
// deposited (Import and its two upgrade folders), as "Limbo, Import"; empty when none does. A
// Limbo coin may still be owned on most servers, and an import file is often the only copy. A
// journal in Suspect or any file in Recovery may be the only record of coins the servers moved.
std::string folders_in_progress(const std::string& wallet) {
  std::string list;
  auto note = [&](int index) {
    if (!list.empty()) list += ", ";
    list += wallet_folder_name(index);
  };
  for (int index : {WF_LIMBO, WF_SUSPECT, WF_PENDING, WF_GRADE}) {
    const std::string folder = wallet + "/" + wallet_folder_name(index);
    if (coin_file_count(folder) > 0 ||
        (index == WF_SUSPECT && folder_holds_suffix(folder, kSuspectJournalSuffix)))
      note(index);
  }
  if (tree_holds_file(wallet + "/" + wallet_folder_name(WF_IMPORT), {"ZBv1", "ZBv2"})) note(WF_IMPORT);
  for (int index : {WF_IMPORT_ZBV1, WF_IMPORT_ZBV2})
    if (tree_holds_file(wallet + "/" + wallet_folder_name(index), {})) note(index);
  if (tree_holds_file(path_join(wallet, kRecoveryFolderName), {}))
    list += (list.empty() ? "" : ", ") + std::string(kRecoveryFolderName);
  // Coins a request may have changed on the servers: they are settled, never deleted.
  if (coin_hold_any(wallet)) list += (list.empty() ? "" : ", ") + std::string(kHoldingFolder);
  return list;
}

// Removes a wallet's tree that the delete moved to `hidden` without ever following a symbolic
// link: a wallet folder that is a link goes as a link (what it points to is not the service's),
// and a link inside the wallet goes without its target. The coin folders first (by their top
// folder, so "Z/..." never resolves through a link named Z), then the rest.
bool remove_wallet_tree(const std::string& hidden) {
  if (is_link(hidden)) {
    log_info(CAT_GEN, "wallet-delete: the wallet folder is a link; the link is removed, its target kept");
    return remove_tree(hidden) == RC_OK;
  }
  std::vector<std::string> tops;
  for (int i = 0; i < kWalletFolderCount; ++i) {
    std::string name = wallet_folder_name(i);
    name = name.substr(0, name.find('/'));
    bool seen = false;
    for (const std::string& t : tops) seen = seen || t == name;
    if (!seen) tops.push_back(name);
  }
  bool ok = true;
  for (size_t i = 0; i < tops.size() && ok; ++i) {
    // remove_tree never follows the last component, and `hidden` itself is no link.
    ok = remove_tree(path_join(hidden, tops[i])) == RC_OK;
    if (i == tops.size() / 2) test_crash_point("wallet_delete_mid_remove");
  }
  return ok && remove_tree(hidden) == RC_OK;
}

// ---- Recovery ----

// Each returns true when the registry changed; *settled false when something could not be done
// (the intent is then kept for the next start).
bool recover_create(const Intent& in, bool* settled) {
  WalletRegistry& reg = wallet_registry();
  if (is_dir(in.path)) {
    // Renamed into place: the wallet was complete then, so it stays and is registered.
    if (reg.contains(in.path)) return false;
    if (reg.add(in.path) != RC_OK) {
      log_error(CAT_GEN, "Wallet recovery: cannot register '%s'", in.path.c_str());
      *settled = false;
      return false;
    }
    log_info(CAT_GEN, "Wallet recovery: kept and registered the wallet '%s' created before a restart", in.path.c_str());
    return true;
  }
  if (present(in.other) && remove_tree(in.other) != RC_OK) {
    log_error(CAT_GEN, "Wallet recovery: cannot remove the unfinished wallet '%s'", in.other.c_str());
    *settled = false;
    return false;
  }
  remove_made_parents(parent_of(in.path), in.made_from);
  log_info(CAT_GEN, "Wallet recovery: removed the unfinished wallet '%s'", in.path.c_str());
  return reg.remove(in.path) == RC_OK;
}

bool recover_rename(const Intent& in, bool*) {
  WalletRegistry& reg = wallet_registry();
  const bool old_there = is_dir(in.path), new_there = is_dir(in.other);
  std::string from = in.path, to = in.other;  // the registry moves from `from` to `to`
  if (old_there && !new_there) {
    std::swap(from, to);
  } else if (!new_there || old_there) {
    log_warn(CAT_GEN, "Wallet recovery: cannot tell whether '%s' was renamed to '%s'; left as it is", in.path.c_str(),
             in.other.c_str());
    return false;
  }
  bool changed = false;
  if (reg.contains(from)) changed = reg.remove(from) == RC_OK;
  if (!reg.contains(to)) changed = reg.add(to) == RC_OK || changed;
  if (changed)
    log_info(CAT_GEN, "Wallet recovery: the wallet renamed before a restart is listed as '%s'", to.c_str());
  return changed;
}

bool recover_delete(const Intent& in, bool* settled) {
  WalletRegistry& reg = wallet_registry();
  const bool wallet_there = is_dir(in.path), hidden_there = present(in.other);
  if (wallet_there) {
    if (hidden_there) {
      log_warn(CAT_GEN, "Wallet recovery: both '%s' and '%s' exist; left as they are", in.path.c_str(), in.other.c_str());
      return false;
    }
    // Not moved away yet (or moved back): the wallet stays, listed.
    return !reg.contains(in.path) && reg.add(in.path) == RC_OK;
  }
  // Moved away: the delete had passed its checks, so it is finished.
  if (hidden_there && remove_tree(in.other) != RC_OK) {
    log_error(CAT_GEN, "wallet-delete failed to remove directory '%s': %d", in.other.c_str(), errno);
    *settled = false;
  }
  log_info(CAT_GEN, "Wallet recovery: finished deleting '%s'", in.path.c_str());
  return reg.remove(in.path) == RC_OK;
}

// Settles the intent in `root`, if any. False when it had to be kept.
bool settle_intent(const std::string& root) {
  Intent in;
  ResultCode rc = read_intent(root, &in);
  if (rc == RC_NOT_FOUND) return true;
  if (rc != RC_OK) {
    // Not written by this code (every write here is whole): nothing in it can be trusted.
    log_error(CAT_GEN, "Wallet recovery: %s is damaged; removed without acting on it", kWalletIntentFileName);
    clear_intent(root);
    return true;
  }
  bool settled = true;
  bool changed = in.op == "create"   ? recover_create(in, &settled)
                 : in.op == "rename" ? recover_rename(in, &settled)
                                     : recover_delete(in, &settled);
  if (changed && wallet_registry().save(root) != RC_OK) {
    log_error(CAT_GEN, "Wallet recovery: failed to save %s", kWalletRegistryFileName);
    settled = false;
  }
  if (settled) clear_intent(root);
  return settled;
}

// Takes the life-cycle lock without waiting and settles an operation a kill left behind, so each
// operation starts from a settled disk. False when another operation holds the lock.
bool enter_lifecycle(std::unique_lock<std::mutex>* lock) {
  *lock = std::unique_lock<std::mutex>(g_lifecycle_mutex, std::try_to_lock);
  if (!lock->owns_lock()) return false;
  settle_intent(data_root());
  return true;
}

// Undoes a create: the staging folder, the wallet when it was renamed into place, the parents
// the create made, and the intent (kept when something could not be removed).
void undo_create(const Intent& in, bool renamed) {
  bool ok = !present(in.other) || remove_tree(in.other) == RC_OK;
  if (renamed) ok = remove_tree(in.path) == RC_OK && ok;
  remove_made_parents(parent_of(in.path), in.made_from);
  if (ok)
    clear_intent(data_root());
  else
    log_error(CAT_GEN, "wallet-create: cannot remove the unfinished wallet '%s'", in.path.c_str());
}
}  // namespace

WalletAdminResult wallet_admin_create(const std::string& wallet_path_param) {
  WalletAdminResult r;
  if (wallet_path_param.size() > kWalletRequestPathMax || has_control_chars(wallet_path_param) ||
      has_dotdot_component(wallet_path_param)) {
    r.outcome = WA_INVALID_PATH;
    return r;
  }
  if (!wallet_name_is_utf8(wallet_path_param)) {
    r.outcome = WA_NOT_UTF8;
    return r;
  }
  std::string text = wallet_normalize_path(wallet_path_param);
  std::string parent, name;
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) {
    parent = wallets_dir();
    name = text;
  } else {
    // A relative path with folders would land wherever the service happens to run.
    if (text[0] != '/') {
      r.outcome = WA_INVALID_PATH;
      return r;
    }
    parent = slash == 0 ? "/" : text.substr(0, slash);
    name = text.substr(slash + 1);
  }
  if (name.empty()) {
    r.outcome = WA_NO_NAME;
    return r;
  }
  if (!is_plain_name(name)) {
    r.outcome = WA_INVALID_PATH;
    return r;
  }
  r.wallet_path = wallet_normalize_path(path_join(parent, name));
  r.wallet_name = name;
  if (r.wallet_path.size() > kWalletRegistryPathMax) {
    r.outcome = WA_PATH_TOO_LONG;
    return r;
  }
  std::unique_lock<std::mutex> life;
  if (!enter_lifecycle(&life)) {
    r.outcome = WA_BUSY;
    return r;
  }
  if (present(r.wallet_path)) {
    r.outcome = WA_EXISTS;
    return r;
  }
  if (clashes(r.wallet_path, "", &r.detail)) {
    r.outcome = WA_CASE_CLASH;
    return r;
  }
  if (!wallet_registry().contains(r.wallet_path) && wallet_registry().full()) {
    r.outcome = WA_REGISTRY_FULL;
    return r;
  }
  // A wallet inside another would be deleted with it; one around another would delete it.
  if (nested_wallet(r.wallet_path, NEST_INSIDE, &r.detail)) {
    r.outcome = WA_INSIDE_WALLET;
    return r;
  }
  if (nested_wallet(r.wallet_path, NEST_AROUND, &r.detail)) {
    r.outcome = WA_AROUND_WALLET;
    return r;
  }

  Intent in{"create", r.wallet_path, hidden_sibling(r.wallet_path, kStagingPrefix), highest_missing(parent)};
  if (write_intent(in) != RC_OK) {
    r.outcome = WA_CREATE_FAILED;
    return r;
  }
  test_crash_point("wallet_create_after_intent");
  if (make_dirs(parent) != RC_OK || wallet_build_structure(in.other, wallet_display_name(r.wallet_path)) != RC_OK) {
    log_error(CAT_GEN, "wallet-create: building '%s' failed", r.wallet_path.c_str());
    undo_create(in, false);
    r.outcome = WA_CREATE_FAILED;
    return r;
  }
  test_crash_point("wallet_create_after_files");
  int err = 0;
  if (rename_noreplace(in.other, r.wallet_path, &err) != RC_OK) {
    log_error(CAT_GEN, "wallet-create: cannot move the new wallet into place at '%s' (errno=%d)", r.wallet_path.c_str(),
              err);
    undo_create(in, false);
    r.outcome = err == EEXIST ? WA_EXISTS : WA_CREATE_FAILED;
    return r;
  }
  sync_folder_of(r.wallet_path);
  test_crash_point("wallet_create_after_rename");
  WalletRegistry& reg = wallet_registry();
  std::vector<WalletEntry> before = reg.entries();
  ResultCode rc = reg.add(r.wallet_path);
  if (rc == RC_OK) rc = reg.save(data_root());
  if (rc != RC_OK) {
    log_error(CAT_GEN, "wallet-create: registering %s failed (%s)", r.wallet_path.c_str(), short_name(rc));
    reg.assign(std::move(before));
    undo_create(in, true);
    r.outcome = WA_CREATE_FAILED;
    return r;
  }
  test_crash_point("wallet_create_after_registry");
  clear_intent(data_root());
  log_info(CAT_GEN, "wallet-create: created '%s'", r.wallet_path.c_str());
  return r;
}

WalletAdminResult wallet_admin_rename(const std::string& wallet, const std::string& new_name) {
  WalletAdminResult r;
  std::string old_path = wallet_normalize_path(wallet);
  r.wallet_path = old_path;
  std::unique_lock<std::mutex> life;
  if (!enter_lifecycle(&life)) {
    r.outcome = WA_BUSY;
    return r;
  }
  if (!is_dir(old_path)) {
    r.outcome = WA_NOT_FOUND;
    return r;
  }
  std::string old_name = wallet_display_name(old_path);
  // Only a known wallet may be renamed: any other folder on disk is not this service's to move.
  if (!wallet_registry().contains(old_path) && old_name != "Default" && old_name != "Mail") {
    r.outcome = WA_NOT_REGISTERED;
    return r;
  }
  if (old_name == "Default") {
    r.outcome = WA_PROTECTED_DEFAULT;
    return r;
  }
  if (old_name == "Mail") {
    r.outcome = WA_PROTECTED_MAIL;
    return r;
  }
  if (!is_plain_name(new_name)) {
    r.outcome = WA_BAD_NEW_NAME;
    return r;
  }
  if (!wallet_name_is_utf8(new_name)) {
    r.outcome = WA_NOT_UTF8;
    return r;
  }
  const std::string parent = parent_of(old_path);
  const std::string target = wallet_normalize_path(path_join(parent, new_name));
  if (present(target)) {
    r.outcome = WA_TARGET_EXISTS;
    return r;
  }
  if (target.size() > kWalletRegistryPathMax) {
    r.outcome = WA_PATH_TOO_LONG;
    return r;
  }
  if (clashes(target, old_path, &r.detail)) {
    r.outcome = WA_CASE_CLASH;
    return r;
  }
  // Moving the folder would move the other wallet away from its registered path.
  if (nested_wallet(old_path, NEST_AROUND, &r.detail)) {
    r.outcome = WA_HOLDS_WALLET;
    return r;
  }
  WalletLockSet lock;
  if (lock.acquire({old_path}, WALLET_LOCK_TRY) != RC_OK) {
    r.outcome = WA_BUSY;
    return r;
  }
  Intent in{"rename", old_path, target, ""};
  if (write_intent(in) != RC_OK) {
    r.outcome = WA_RENAME_FAILED;
    return r;
  }
  test_crash_point("wallet_rename_after_intent");
  int err = 0;
  if (rename_noreplace(old_path, target, &err) != RC_OK) {
    log_error(CAT_GEN, "wallet-rename: '%s' -> '%s' failed: %s", old_path.c_str(), target.c_str(), std::strerror(err));
    clear_intent(data_root());
    r.outcome = err == EXDEV ? WA_CROSS_DEVICE : err == EEXIST ? WA_TARGET_EXISTS : WA_RENAME_FAILED;
    return r;
  }
  sync_folder_of(target);
  test_crash_point("wallet_rename_after_rename");
  WalletRegistry& reg = wallet_registry();
  std::vector<WalletEntry> before = reg.entries();
  reg.remove(old_path);
  ResultCode rc = reg.add(target);
  if (rc == RC_OK) rc = reg.save(data_root());
  if (rc != RC_OK) {
    log_error(CAT_GEN, "wallet-rename: registering %s failed (%s); renaming it back", target.c_str(), short_name(rc));
    reg.assign(std::move(before));
    if (rename_noreplace(target, old_path, &err) == RC_OK) {
      sync_folder_of(old_path);
      clear_intent(data_root());
    } else {
      log_error(CAT_GEN, "wallet-rename: cannot rename '%s' back (errno=%d)", target.c_str(), err);
    }
    r.outcome = WA_RENAME_FAILED;
    return r;
  }
  test_crash_point("wallet_rename_after_registry");
  clear_intent(data_root());
  log_info(CAT_GEN, "wallet-rename: '%s' -> '%s'", old_path.c_str(), target.c_str());
  r.wallet_path = target;
  r.wallet_name = new_name;
  return r;
}

WalletAdminResult wallet_admin_delete(const std::string& wallet) {
  WalletAdminResult r;
  std::string path = wallet_normalize_path(wallet);
  r.wallet_path = path;
  std::unique_lock<std::mutex> life;
  if (!enter_lifecycle(&life)) {
    r.outcome = WA_BUSY;
    return r;
  }
  if (!is_dir(path)) {
    r.outcome = WA_NOT_FOUND;
    return r;
  }
  if (!wallet_registry().contains(path)) {
    r.outcome = WA_NOT_REGISTERED;
    return r;
  }
  std::string name = wallet_display_name(path);
  if (name == "Default") {
    r.outcome = WA_PROTECTED_DEFAULT;
    return r;
  }
  if (name == "Mail") {
    r.outcome = WA_PROTECTED_MAIL;
    return r;
  }
  WalletLockSet lock;
  if (lock.acquire({path}, WALLET_LOCK_TRY) != RC_OK) {
    r.outcome = WA_BUSY;
    return r;
  }
  if (nested_wallet(path, NEST_AROUND, &r.detail)) {
    log_warn(CAT_GEN, "wallet-delete blocked for '%s': it holds the wallet '%s'", path.c_str(), r.detail.c_str());
    r.outcome = WA_HOLDS_WALLET;
    return r;
  }
  size_t bank = coin_file_count(path + "/Bank");
  size_t fracked = coin_file_count(path + "/Fracked");
  if (bank > 0 || fracked > 0) {
    log_warn(CAT_GEN, "wallet-delete blocked for '%s': bank=%d fracked=%d", path.c_str(), static_cast<int>(bank),
             static_cast<int>(fracked));
    r.outcome = WA_NOT_EMPTY;
    return r;
  }
  r.detail = folders_in_progress(path);
  if (!r.detail.empty()) {
    log_warn(CAT_GEN, "wallet-delete blocked for '%s': coins in progress in %s", path.c_str(), r.detail.c_str());
    r.outcome = WA_IN_PROGRESS;
    return r;
  }

  Intent in{"delete", path, hidden_sibling(path, kDeletingPrefix), ""};
  if (write_intent(in) != RC_OK) {
    r.outcome = WA_DELETE_FAILED;
    return r;
  }
  test_crash_point("wallet_delete_after_intent");
  int err = 0;
  if (rename_noreplace(path, in.other, &err) != RC_OK) {
    log_error(CAT_GEN, "wallet-delete failed to remove directory '%s': %d", path.c_str(), err);
    clear_intent(data_root());
    r.outcome = WA_DELETE_FAILED;
    return r;
  }
  sync_folder_of(path);
  test_crash_point("wallet_delete_after_rename");
  WalletRegistry& reg = wallet_registry();
  std::vector<WalletEntry> before = reg.entries();
  ResultCode rc = reg.remove(path);
  if (rc == RC_OK) rc = reg.save(data_root());
  bool removed = false;
  if (rc == RC_OK) {
    test_crash_point("wallet_delete_after_registry");
    removed = remove_wallet_tree(in.other);
    if (!removed) log_error(CAT_GEN, "wallet-delete failed to remove directory '%s': %d", path.c_str(), errno);
  } else {
    log_error(CAT_GEN, "wallet-delete: registry save failed for '%s'", path.c_str());
  }
  if (!removed) {
    // Put back what is left: the wallet stays listed, and its structure is made whole again (the
    // folders already removed held no coins). Whatever cannot be put back, the kept intent lets
    // the next start settle.
    if (rename_noreplace(in.other, path, &err) == RC_OK) {
      sync_folder_of(path);
      reg.assign(std::move(before));
      wallet_create_structure(path);
      if (rc != RC_OK || reg.save(data_root()) == RC_OK) clear_intent(data_root());
    } else {
      log_error(CAT_GEN, "wallet-delete: cannot put '%s' back (errno=%d); the next start finishes the delete",
                path.c_str(), err);
    }
    r.outcome = WA_DELETE_FAILED;
    return r;
  }
  clear_intent(data_root());
  log_info(CAT_GEN, "wallet-delete removed '%s' and updated %s", path.c_str(), kWalletRegistryFileName);
  return r;
}

void wallet_admin_recover(const std::string& root) {
  std::lock_guard<std::mutex> life(g_lifecycle_mutex);
  if (!settle_intent(root))
    log_error(CAT_GEN, "Wallet recovery: could not settle %s; it is kept for the next start", kWalletIntentFileName);
}
