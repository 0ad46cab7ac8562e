#include "coins/wallet.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "base/json_writer.h"
#include "base/test_seams.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/startup.h"

namespace {
const char* const kFolders[kWalletFolderCount] = {
    "Bank",           "Z/BillPay",       "Changed",          "Corrupted",         "Counterfeit",
    "Duplicates",     "Pelko/EmailIn",   "Pelko/EmailOut",   "Z/Encryption_Failed", "Z/Errored",
    "Export",         "Exported",        "Fracked",          "Z/Gallery",         "Grade",
    "Import",         "Imported",        "Limbo",            "Locker",            "Z/Logs",
    "Z/Mind",         "Z/NeedsDecryption", "Z/PayForward",   "Z/Payments",        "Pending",
    "Receipts",       "Z/Requests",      "Z/RequestResponses", "Z/Sent",          "Suspect",
    "Z/Temp",         "Trash",           "Z/TrustedTransfer", "Z/Vault",          "Withdrawn",
    "Import/ZBv1",    "Import/ZBv2",
};

bool make_folders(const std::string& path) { return make_dirs(path) == RC_OK; }
}  // namespace

const char* wallet_folder_name(int index) {
  if (index < 0 || index >= kWalletFolderCount) return nullptr;
  return kFolders[index];
}

ResultCode wallet_folder_path(const std::string& wallet, int index, std::string* out) {
  const char* name = wallet_folder_name(index);
  if (!name || wallet.empty() || !out) return RC_INVALID_PARAM;
  *out = wallet + "/" + name;
  return RC_OK;
}

namespace {
// Makes the wallet folder and its 37 sub-folders; false at the first that cannot be made.
// `crash_points` marks the steps of a new wallet's build for the kill tests.
bool make_wallet_folders(const std::string& path, bool crash_points) {
  if (!make_folders(path)) {
    log_error(CAT_GEN, "Wallet: failed to create folder %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  for (int i = 0; i < kWalletFolderCount; ++i) {
    std::string sub = path + "/" + kFolders[i];
    if (!make_folders(sub)) {
      log_error(CAT_GEN, "Wallet: failed to create folder %s: %s", sub.c_str(), std::strerror(errno));
      return false;
    }
    if (crash_points && i == kWalletFolderCount / 2) test_crash_point("wallet_create_mid_folders");
  }
  return true;
}

std::string config_text(const std::string& display_name) {
  return "wallet_name," + display_name + "\ncreated," + std::to_string(static_cast<long>(std::time(nullptr))) + "\n";
}

// An existing ledger or settings file is kept. One that is not a regular file (a FIFO, a folder)
// is reported and left alone: every reader refuses it without waiting on it.
bool keep_existing(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) log_warn(CAT_GEN, "Wallet: %s is not a regular file; left as it is", file.c_str());
  return true;
}
}  // namespace

ResultCode wallet_create_structure(const std::string& path) {
  if (path.empty()) return RC_INVALID_PARAM;
  if (!make_wallet_folders(path, false)) return RC_FILE;
  std::string ledger = path + "/" + kLedgerFileName;
  if (!keep_existing(ledger)) {
    if (durable_write(ledger, std::string(kLedgerHeader) + "\n") != RC_OK)
      log_error(CAT_GEN, "Wallet: failed to create transactions.csv: %s", ledger.c_str());
  }
  std::string config = path + "/" + kWalletConfigFileName;
  if (!keep_existing(config)) {
    if (durable_write(config, config_text(wallet_display_name(path))) != RC_OK)
      log_error(CAT_GEN, "Wallet: failed to create config.csv: %s", config.c_str());
  }
  return RC_OK;
}

ResultCode wallet_build_structure(const std::string& path, const std::string& display_name) {
  if (path.empty()) return RC_INVALID_PARAM;
  if (!make_wallet_folders(path, true)) return RC_FILE;
  test_crash_point("wallet_create_after_folders");
  std::string ledger = path + "/" + kLedgerFileName;
  if (durable_write(ledger, std::string(kLedgerHeader) + "\n") != RC_OK) {
    log_error(CAT_GEN, "Wallet: failed to create transactions.csv: %s", ledger.c_str());
    return RC_FILE;
  }
  std::string config = path + "/" + kWalletConfigFileName;
  if (durable_write(config, config_text(display_name)) != RC_OK) {
    log_error(CAT_GEN, "Wallet: failed to create config.csv: %s", config.c_str());
    return RC_FILE;
  }
  // The new folders' entries must be on disk before the wallet is renamed into place.
  std::set<std::string> synced;
  for (int i = 0; i < kWalletFolderCount; ++i) {
    std::string sub = path + "/" + kFolders[i];
    std::string parent = sub.substr(0, sub.rfind('/'));
    if (synced.insert(parent).second && !sync_folder_of(sub)) {
      log_error(CAT_GEN, "Wallet: cannot sync folder %s", parent.c_str());
      return RC_FILE;
    }
  }
  return RC_OK;
}

bool wallet_structure_complete(const std::string& path) {
  for (int i = 0; i < kWalletFolderCount; ++i)
    if (!is_dir(path + "/" + kFolders[i])) return false;
  return is_file(path + "/" + kLedgerFileName) && is_file(path + "/" + kWalletConfigFileName);
}

ResultCode wallet_create_named(const std::string& parent, const std::string& name) {
  if (parent.empty() || !is_plain_name(name)) return RC_INVALID_PARAM;
  return wallet_create_structure(parent + "/" + name);
}

ResultCode wallet_move_between(const std::string& wallet, const std::string& file_name, int from, int to) {
  std::string src_dir, dst_dir;
  if (!is_plain_name(file_name) || wallet_folder_path(wallet, from, &src_dir) != RC_OK ||
      wallet_folder_path(wallet, to, &dst_dir) != RC_OK)
    return RC_INVALID_PARAM;
  std::string src = src_dir + "/" + file_name;
  std::string dst = dst_dir + "/" + file_name;
  return move_file(src, dst) == RC_OK ? RC_OK : RC_FILE;
}

ResultCode wallet_move_noreplace(const std::string& wallet, const std::string& file_name, int from, int to,
                                 bool* existed) {
  if (existed) *existed = false;
  std::string src_dir, dst_dir;
  if (!is_plain_name(file_name) || wallet_folder_path(wallet, from, &src_dir) != RC_OK ||
      wallet_folder_path(wallet, to, &dst_dir) != RC_OK)
    return RC_INVALID_PARAM;
  return move_file_noreplace(src_dir + "/" + file_name, dst_dir + "/" + file_name, existed) == RC_OK ? RC_OK
                                                                                                     : RC_FILE;
}

bool wallet_is_mail(const std::string& path) {
  return strcasecmp(wallet_display_name(wallet_normalize_path(path)).c_str(), "Mail") == 0;
}

std::string wallet_normalize_path(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string wallet_display_name(const std::string& path) {
  std::string p = wallet_normalize_path(path);
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.size() > kWalletNameMax) name.resize(kWalletNameMax);
  return name;
}

namespace {
// A wallet name names a folder inside the wallets folder; "." or ".." would let it name the
// wallets folder itself or the data root (and a delete would then remove them).
bool has_dot_component(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}
}  // namespace

// The one rule for every caller that addresses a wallet. A control character has no place in a
// folder name; a NUL would even cut the path short where the system reads it.
ResultCode wallet_resolve_address(const std::string& wallet_path, const std::string& wallet, std::string* out) {
  if (!out) return RC_INVALID_PARAM;
  std::string result;
  if (!wallet_path.empty()) {
    if (has_control_chars(wallet_path)) return RC_INVALID_PARAM;
    result = wallet_normalize_path(wallet_path);
  } else {
    if (has_control_chars(wallet)) return RC_INVALID_PARAM;
    std::string name = wallet_normalize_path(wallet.empty() ? std::string_view("Default") : std::string_view(wallet));
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty() || has_dot_component(name)) return RC_INVALID_PARAM;
    result = wallet_normalize_path(wallets_dir() + "/" + name);
  }
  if (result.empty() || result.size() > kWalletPathMax) return RC_INVALID_PARAM;
  *out = result;
  return RC_OK;
}

bool has_control_chars(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool has_dotdot_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return !has_control_chars(name);
}

bool wallet_name_is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = utf8_sequence_length(p + i, text.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}
