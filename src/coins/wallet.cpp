/*
 * Maps the WalletFolder indices to sub-folder names, builds a wallet's folder tree with its ledger
 * and config files, moves coin files between sub-folders, and turns request parameters into a
 * wallet path. Every index-based function goes through wallet_folder_name, so an index outside
 * 0..36 ends as RC_INVALID_PARAM before any path is built. The address and name checks reject
 * control characters, dot components and separators first. Path strings are normalised
 * (backslashes to slashes, trailing slashes trimmed) before use.
 */
#include "coins/wallet.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/startup.h"

namespace {
// The order must match the WalletFolder indices, since each name is looked up by index. Names such
// as "Z/BillPay" are nested, so creating them relies on make_dirs also making the missing "Z"
// parent.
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

// Any result other than RC_OK counts as failure; the errno that callers log is whatever make_dirs
// left behind.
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

ResultCode wallet_create_structure(const std::string& path) {
  if (path.empty()) return RC_INVALID_PARAM;
  if (!make_folders(path)) {
    log_error(CAT_GEN, "Wallet: failed to create folder %s: %s", path.c_str(), std::strerror(errno));
    return RC_FILE;
  }
  for (int i = 0; i < kWalletFolderCount; ++i) {
    std::string sub = path + "/" + kFolders[i];
    if (!make_folders(sub)) {
      log_error(CAT_GEN, "Wallet: failed to create folder %s: %s", sub.c_str(), std::strerror(errno));
      return RC_FILE;
    }
  }
  std::string ledger = path + "/" + kLedgerFileName;
  // The ledger and config are written only when absent, so repeating the call keeps their
  // contents. A failed write is only logged, and the function still returns RC_OK.
  if (!exists(ledger)) {
    if (durable_write(ledger, std::string(kLedgerHeader) + "\n") != RC_OK)
      log_error(CAT_GEN, "Wallet: failed to create transactions.csv: %s", ledger.c_str());
  }
  std::string config = path + "/" + kWalletConfigFileName;
  if (!exists(config)) {
    // For a path "/w/Savings/" the text is "wallet_name,Savings" and then "created," followed by
    // the current time in seconds.
    std::string text = "wallet_name," + wallet_display_name(path) + "\ncreated," +
                       std::to_string(static_cast<long>(std::time(nullptr))) + "\n";
    if (durable_write(config, text) != RC_OK)
      log_error(CAT_GEN, "Wallet: failed to create config.csv: %s", config.c_str());
  }
  return RC_OK;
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
  // Every move_file failure is reported as RC_FILE, whatever its cause.
  return move_file(src, dst) == RC_OK ? RC_OK : RC_FILE;
}

ResultCode wallet_move_noreplace(const std::string& wallet, const std::string& file_name, int from, int to,
                                 bool* existed) {
  // Reset first so that an RC_INVALID_PARAM return never leaves a stale true in the caller's flag.
  if (existed) *existed = false;
  std::string src_dir, dst_dir;
  if (!is_plain_name(file_name) || wallet_folder_path(wallet, from, &src_dir) != RC_OK ||
      wallet_folder_path(wallet, to, &dst_dir) != RC_OK)
    return RC_INVALID_PARAM;
  return move_file_noreplace(src_dir + "/" + file_name, dst_dir + "/" + file_name, existed) == RC_OK ? RC_OK
                                                                                                     : RC_FILE;
}

bool wallet_is_mail(const std::string& path) {
  // The path is normalised first, so "C:\w\mail\" gives "mail", which matches because case is
  // ignored.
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
  // With no slash the whole string is the name. For "/" the slash is at 0, so the name is empty.
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.size() > kWalletNameMax) name.resize(kWalletNameMax);
  return name;
}

namespace {
// A wallet name names a folder inside the wallets folder; "." or ".." would let it name the
// wallets folder itself or the data root (and a delete would then remove them).
bool has_dot_component(const std::string& name) {
  size_t start = 0;
  // Using <= also checks the empty part after a trailing slash. The loop ends once start passes
  // size(). For "a/.." the parts are "a" and "..".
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
  // This catches a result longer than kWalletPathMax (4095), whichever branch built it.
  if (result.empty() || result.size() > kWalletPathMax) return RC_INVALID_PARAM;
  *out = result;
  return RC_OK;
}

bool has_control_chars(std::string_view text) {
  // Reading bytes as unsigned char keeps UTF-8 bytes of 0x80 and above from comparing as negative,
  // so they are not flagged.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool has_dotdot_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    // This splits on both separators because its input is not normalised, unlike
    // has_dot_component, whose name has already been normalised to '/'.
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_plain_name(std::string_view name) {
  // A name must be one path component, so it can never climb out of or into another folder.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return !has_control_chars(name);
}
