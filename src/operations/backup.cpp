/*
 * Builds the wallet's backup archive with libzip. After the destination checks and a non-waiting
 * try of the wallet's lock, it lists the .bin files of Bank then Fracked, reads each into a Secret
 * that stays alive until the archive is closed, and adds it under its folder name. The archive is
 * written under a random temporary name in the destination, synced and renamed over the final
 * name, and any failure after the temporary exists removes it. Leftover temporaries of the same
 * wallet are removed first, and the destination is recorded in BackupPlaces.txt only after a
 * successful rename.
 */
#include "operations/backup.h"

#include <openssl/crypto.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/secret.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "runtime/data_root.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/path_policy.h"

namespace {

constexpr char kPlacesFile[] = "BackupPlaces.txt";
constexpr size_t kPlacesMaxBytes = 1 << 20;
constexpr size_t kMaxCoinFileBytes = 64u << 20;

// Exact suffix test: "a.bin" ends with ".bin"; "bin" does not, being shorter than the suffix.
bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// For wallet name Main this gives ".Main_backup.zip.rctmp-"; the random hex of each run goes after
// it.
std::string temp_prefix(const std::string& wallet_name) { return "." + wallet_name + "_backup.zip.rctmp-"; }

// Removes what a killed backup of this wallet left in the destination: our temporary archive and
// libzip's own temporary beside it, both under our prefix. Nothing else is touched.
void remove_leftovers(const std::string& destination, const std::string& wallet_name) {
  std::vector<std::string> names;
  if (list_dir(destination, LIST_FILES, &names) != RC_OK) return;
  const std::string prefix = temp_prefix(wallet_name);
  for (const std::string& n : names) {
    // Only names strictly longer than the prefix and starting with it match, so another wallet's
    // temporaries stay: ".Main2_backup.zip.rctmp-…" does not start with ".Main_backup.zip.rctmp-".
    if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
    if (remove_file(path_join(destination, n)) == RC_OK)
      log_info(CAT_CMD, "Backup: removed an unfinished archive %s", n.c_str());
  }
}

// Appends the destination to BackupPlaces.txt unless the same line is there.
void remember_place(const std::string& destination) {
  const std::string path = path_join(data_root(), kPlacesFile);
  std::string text;
  const ResultCode rc = read_regular_file(path, &text, kPlacesMaxBytes);
  if (rc != RC_OK && rc != RC_NOT_FOUND) {
    log_warn(CAT_CMD, "Backup: %s unreadable; destination not recorded", kPlacesFile);
    return;
  }
  size_t at = 0;
  // Visits every line, including an empty last one after a final newline; for text "A\r\nB" the
  // lines are "A" and "B", and a destination equal to either returns without writing.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == destination) return;
    at = end + 1;
  }
  // Keeps the new line on its own when the file lacks a final newline.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += destination + "\n";
  if (durable_write(path, text) != RC_OK) log_warn(CAT_CMD, "Backup: could not record the destination");
}

// The checks of a destination: an existing folder, resolved, outside the data root as written and
// through links.
BackupOutcome check_destination(const std::string& given, std::string* resolved) {
  if (given.empty() || has_control_chars(given)) return BackupOutcome::kDestinationInvalid;
  const std::string full = full_path(given);
  if (full.empty() || !is_dir(full)) return BackupOutcome::kDestinationMissing;
  if (final_path(full, resolved) != RC_OK || resolved->empty()) return BackupOutcome::kDestinationUnresolved;
  std::string root_full, root_resolved;
  if (data_root_final(&root_full, &root_resolved) != RC_OK) return BackupOutcome::kDestinationUnresolved;
  // Any one containment rejects: the written path in the root as written, the resolved path in the
  // resolved root, or the resolved path in the root as written, so a link into the root is caught
  // either way.
  if (path_within(full, root_full) || path_within(*resolved, root_resolved) || path_within(*resolved, root_full))
    return BackupOutcome::kInsideDataRoot;
  return BackupOutcome::kDone;
}

struct Entry {
  std::string path;
  std::string name;  // "Bank/<file>"
};

}  // namespace

BackupOutcome backup_wallet(const std::string& wallet, const std::string& destination, BackupResult* out) {
  *out = BackupResult();
  if (wallet.empty() || !is_dir(wallet)) return BackupOutcome::kWalletMissing;
  std::string dest;
  const BackupOutcome checked = check_destination(destination, &dest);
  if (checked != BackupOutcome::kDone) return checked;
  out->destination = dest;
  out->wallet_name = wallet_display_name(wallet);
  out->zip_path = path_join(dest, out->wallet_name + "_backup.zip");

  WalletLockSet lock;
  if (wallet_lock_one(wallet, WALLET_LOCK_TRY, &lock) != RC_OK) return BackupOutcome::kBusy;
  // Runs after the lock is taken, so a backup of the same wallet still writing its temporary,
  // which would hold that lock, is not disturbed.
  remove_leftovers(dest, out->wallet_name);

  std::vector<Entry> entries;
  // Bank entries come before Fracked ones, each folder sorted by name; a missing or unlistable
  // folder is skipped without counting any file as skipped.
  for (int f : {WF_BANK, WF_FRACKED}) {
    std::string folder;
    wallet_folder_path(wallet, f, &folder);
    std::vector<std::string> names;
    if (!is_dir(folder) || list_dir(folder, LIST_FILES, &names) != RC_OK) {
      log_info(CAT_CMD, "Backup: skipping missing folder: %s", folder.c_str());
      continue;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
      if (ends_with(n, ".bin")) entries.push_back({path_join(folder, n), std::string(wallet_folder_name(f)) + "/" + n});
  }

  // Eight random bytes become sixteen hex digits after the prefix; ZIP_EXCL makes the open fail
  // instead of reusing an existing file of that name.
  uint8_t id[8];
  if (random_fill_strict(id, sizeof id) != RC_OK) return BackupOutcome::kCreateFailed;
  const std::string tmp = path_join(dest, temp_prefix(out->wallet_name) + hex_lower(id, sizeof id));
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!za) {
    log_error(CAT_CMD, "Backup: failed to create %s (libzip error %d)", tmp.c_str(), err);
    return BackupOutcome::kCreateFailed;
  }
  std::vector<std::unique_ptr<Secret>> held;
  held.reserve(entries.size());
  for (const Entry& e : entries) {
    // Read now, so a file that cannot be read is skipped and counted here instead of failing the
    // whole archive when it is written.
    zip_source_t* src = nullptr;
    CoinFileHeader h;
    bool header = false;
    std::string bytes;
    // A file that cannot be read leaves src null and is counted as skipped below.
    if (read_regular_file(e.path, &bytes, kMaxCoinFileBytes) == RC_OK) {
      // Kept (and wiped) by us until the archive is closed: coin files hold their numbers.
      held.push_back(std::make_unique<Secret>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      OPENSSL_cleanse(bytes.data(), bytes.size());
      const Secret& b = *held.back();
      header = coin_header_parse(b.data(), b.size(), &h) == RC_OK;
      // Flag 0 leaves the buffer with the caller: libzip reads it when the archive is closed,
      // which is why the Secret stays in `held` until then. An empty file is passed as a null
      // buffer of size 0.
      src = zip_source_buffer(za, b.size() ? b.data() : nullptr, b.size(), 0);
    }
    const zip_int64_t index = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // A source that zip_file_add did not take is still ours to free.
      if (src) zip_source_free(src);
      log_warn(CAT_CMD, "Backup: failed to add: %s", e.path.c_str());
      ++out->files_skipped;
      continue;
    }
    zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 1);
    ++out->files_added;
    // Counted only for a file whose header parsed with a format other than kFormat10; more than
    // one token goes to the warned count, otherwise to the plaintext count.
    if (header && h.format != kFormat10 && h.token_count > 1) {
      log_warn(CAT_CMD,
               "Backup: unexpected multi-coin file in wallet folder %s (token_count=%u). Adding verbatim \xE2\x80\x94 "
               "fix the source per Step 3' of docs/file.encryption.plan.txt.",
               e.path.c_str(), unsigned(h.token_count));
      ++out->files_added_multi_warned;
    } else if (header && h.format != kFormat10) {
      ++out->files_added_plaintext;
    }
  }
  // Files existed but none were added, so the temporary is discarded and removed and any previous
  // archive stays as it was.
  if (!entries.empty() && out->files_added == 0) {
    zip_discard(za);
    remove_file(tmp);
    return BackupOutcome::kNothingAdded;
  }
  // A failed close discards the whole archive; the previous one is untouched.
  if (zip_close(za) != 0) {
    log_error(CAT_CMD, "Backup: failed to write %s: %s", tmp.c_str(), zip_strerror(za));
    zip_discard(za);
    remove_file(tmp);
    return BackupOutcome::kCreateFailed;
  }
  if (entries.empty()) {
    // libzip writes no file for an archive without entries: an empty archive is 22 bytes.
    static const uint8_t kEmptyZip[22] = {0x50, 0x4b, 0x05, 0x06};
    if (durable_write(tmp, kEmptyZip, sizeof kEmptyZip) != RC_OK) return BackupOutcome::kCreateFailed;
  }
  // Synced before the rename, so the final name is never given to bytes that are not yet on disk.
  if (!sync_file(tmp)) {
    remove_file(tmp);
    return BackupOutcome::kCreateFailed;
  }
  test_crash_point("backup:before_rename");
  if (atomic_rename(tmp, out->zip_path) != RC_OK) {
    remove_file(tmp);
    return BackupOutcome::kCreateFailed;
  }
  // The folder sync makes the rename itself durable; only then is the destination recorded.
  sync_folder_of(out->zip_path);
  remember_place(dest);
  // kPartial whenever any file was skipped, even when others were added.
  return out->files_skipped > 0 ? BackupOutcome::kPartial : BackupOutcome::kDone;
}
