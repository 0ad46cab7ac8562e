/*
 * Files coin files from a wallet's Grade folder into the folder that matches their verdict.
 * grade_verdict turns a coin's per-server codes into one of four verdicts, and
 * grade_verdict_folder maps that verdict to a wallet folder. grade_coin reads one Grade file under
 * a wallet lock the caller already holds and moves it to its verdict folder. It then deletes
 * same-named copies from the other verdict folders and, when options are given, may delete the
 * Pending twin. grade_folder takes the lock itself, lists Grade (optionally by tag), grades each
 * .bin name, and sends listed non-.bin leftovers that do not read as coins to Trash through
 * wallet_move_to_trash, which never overwrites anything.
 */
#include "services/grade.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/denomination.h"
#include "coins/wallet.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// These are the four folders a graded coin can land in. After one coin is filed, its name is
// removed from the other three so it sits in only one of them.
constexpr int kVerdictFolders[] = {WF_BANK, WF_FRACKED, WF_LIMBO, WF_COUNTERFEIT};

// These read results can come from a real coin that cannot be read right now. Both grading and the
// clean-up leave such a file where it is.
bool leaves_file_in_place(ResultCode rc) {
  return rc == RC_UNSUPPORTED_FORMAT || rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED;
}

bool has_bin_suffix(const std::string& name) {
  // The suffix check ignores case, so "a.BIN" matches. Names shorter than four characters never
  // match.
  return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".bin") == 0;
}

std::string in_folder(const std::string& wallet, int index, const std::string& name) {
  std::string folder;
  wallet_folder_path(wallet, index, &folder);
  return folder + "/" + name;
}

}  // namespace

// The checks run in a fixed order, and the order matters. With 25 servers and a quorum of 13 (as
// the header states), 13 failed and 12 authentic is Counterfeit because failures are tested first.
// 24 authentic and 1 unknown is Fracked, and 12 authentic with the rest unknown is Limbo.
int grade_verdict(const uint8_t codes[kServerCount]) {
  if (!codes) return GRADE_LIMBO;
  const PownCounts c = pown_counts(codes);
  if (c.failed >= kQuorum) return GRADE_COUNTERFEIT;
  if (c.authentic == kServerCount) return GRADE_BANK;
  if (c.authentic >= kQuorum) return GRADE_FRACKED;
  return GRADE_LIMBO;
}

int grade_verdict_folder(int verdict) {
  switch (verdict) {
    case GRADE_BANK: return WF_BANK;
    case GRADE_FRACKED: return WF_FRACKED;
    case GRADE_LIMBO: return WF_LIMBO;
    case GRADE_COUNTERFEIT: return WF_COUNTERFEIT;
    // Any value outside the four verdicts falls back to Grade. That includes the 0 that grade_coin
    // returns when nothing was filed.
    default: return WF_GRADE;
  }
}

ResultCode wallet_move_to_trash(const std::string& wallet, const std::string& file_name, int from) {
  std::string src_dir, trash;
  // The name must be a plain name, and both folder paths must resolve. Otherwise nothing is moved.
  if (!is_plain_name(file_name) || wallet_folder_path(wallet, from, &src_dir) != RC_OK ||
      wallet_folder_path(wallet, WF_TRASH, &trash) != RC_OK)
    return RC_FILE;
  // Trash is created on demand, so the first move into a fresh wallet works.
  make_dirs(trash);
  const std::string src = src_dir + "/" + file_name;
  // Tries the bare name, then name.1 up to name.999. For example, if x.bin and x.bin.1 are taken,
  // the file lands as x.bin.2.
  for (int n = 0; n < 1000; ++n) {
    const std::string target = trash + "/" + (n == 0 ? file_name : file_name + "." + std::to_string(n));
    bool existed = false;
    if (move_file_noreplace(src, target, &existed) == RC_OK) return RC_OK;
    // Only a taken target name moves on to the next suffix. Any other failure ends the loop at
    // once and the source stays.
    if (!existed) return RC_FILE;
  }
  // All 1000 candidate names were taken, so the source stays where it was.
  return RC_FILE;
}

int grade_coin(const WalletLockSet& held, const std::string& wallet, const std::string& file_name,
               const GradeOptions* options, int8_t* denomination, GradeOutcome* outcome) {
  GradeOutcome local;
  // The outcome argument is optional. A local value absorbs the writes so every path can set it.
  GradeOutcome& out = outcome ? *outcome : local;
  // Starts as kSkipped so each early return below reports a skip.
  out = GradeOutcome::kSkipped;
  if (wallet.empty() || !is_plain_name(file_name)) return 0;
  if (!held.holds(wallet)) {
    log_error(CAT_CMD, "grade: the wallet lock is not held; %s stays in Grade", file_name.c_str());
    return 0;
  }
  const std::string path = in_folder(wallet, WF_GRADE, file_name);
  Coin coin;
  ResultCode rc = coin_file_read(path, &coin);
  if (leaves_file_in_place(rc)) {
    log_info(CAT_CMD, "Grade: skipping %s (locked/unconfirmed/unsupported) — leaving file in place", file_name.c_str());
    return 0;
  }
  // Any other read failure means the file is not a coin. It goes to Trash, and grade_folder counts
  // that as an error.
  if (rc != RC_OK) {
    log_warn(CAT_CMD, "Failed to read coin %s — moving to Trash", file_name.c_str());
    out = wallet_move_to_trash(wallet, file_name, WF_GRADE) == RC_OK ? GradeOutcome::kTrashed
                                                                      : GradeOutcome::kMoveFailed;
    return 0;
  }
  // The denomination is reported only once the read succeeded. On a skip or a trash, the caller's
  // value is left unchanged.
  if (denomination) *denomination = coin.denomination;
  const int verdict = grade_verdict(coin.pown_status);
  const int folder = grade_verdict_folder(verdict);
  // The graded copy is the newer one: this move replaces a same-named file on purpose.
  if (move_file(path, in_folder(wallet, folder, file_name)) != RC_OK) {
    // A good coin is never trashed for a failed move; the next grade tries again.
    log_error(CAT_CMD, "Failed to move coin %s to %s — leaving it in Grade for the next grade", file_name.c_str(),
              wallet_folder_name(folder));
    out = GradeOutcome::kMoveFailed;
    return 0;
  }
  out = GradeOutcome::kGraded;
  // Removes stale copies of the same name from the other verdict folders. The folder just written
  // is skipped.
  for (int other : kVerdictFolders) {
    if (other == folder) continue;
    const std::string dup = in_folder(wallet, other, file_name);
    if (!exists(dup)) continue;
    // ENOENT is tolerated because the file may vanish between the exists check and the unlink.
    if (::unlink(dup.c_str()) == 0)
      log_info(CAT_CMD, "Removed duplicate coin from %s: %s", wallet_folder_name(other), file_name.c_str());
    else if (errno != ENOENT)
      log_warn(CAT_CMD, "Failed to remove duplicate %s from %s: %s", file_name.c_str(), wallet_folder_name(other),
               std::strerror(errno));
  }
  // Pending is handled only when options are given. With null options the Pending copy is never
  // touched.
  if (options) {
    if (verdict == GRADE_LIMBO && options->keep_pending_for_limbo) {
      log_info(CAT_CMD, "Keeping Pending copy for Limbo coin: %s", file_name.c_str());
    } else {
      const std::string pending = in_folder(wallet, WF_PENDING, file_name);
      // ENOENT only means there was no Pending twin.
      if (::unlink(pending.c_str()) != 0 && errno != ENOENT)
        log_warn(CAT_CMD, "grade: Failed to remove Pending file %s: %s", file_name.c_str(), std::strerror(errno));
    }
  }
  return verdict;
}

ResultCode grade_folder(const GradeOptions& options, GradeSummary* summary) {
  GradeSummary local;
  GradeSummary& s = summary ? *summary : local;
  // The summary is reset before any early return, so a caller always sees zeros or this pass's
  // counts.
  s = GradeSummary{};
  if (options.wallet.empty()) return RC_INVALID_PARAM;
  WalletLockSet lock;
  // The lock is taken before the listing, so every grade_coin call below sees it held. With TRY
  // mode a busy lock returns here.
  ResultCode rc = wallet_lock_one(options.wallet, options.lock_mode, &lock);
  if (rc != RC_OK) return rc;
  std::string grade;
  rc = wallet_folder_path(options.wallet, WF_GRADE, &grade);
  if (rc != RC_OK) return rc;
  // The listing (flat, for a Grade folder of a whole large deposit) holds only this pass's files.
  const std::string& tag = options.tag;
  FolderNames names;
  rc = list_folder_names(
      grade, "", [&tag](std::string_view n) { return tag.empty() || coin_file_name_has_tag(n, tag); },
      &names);
  // A missing Grade folder means there is nothing to grade. The result is success with an empty
  // summary.
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return rc;

  // Of what this pass listed, only the files it did not grade (those without the coin suffix) may
  // go to Trash at the clean-up, so a filtered grade or an operation beside it never loses a coin.
  std::vector<std::string> not_graded;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = names.at(i);
    if (!has_bin_suffix(name)) {
      not_graded.push_back(name);
      continue;
    }
    int8_t dn = 0;
    GradeOutcome outcome;
    const int verdict = grade_coin(lock, options.wallet, name, &options, &dn, &outcome);
    // dn stays 0 unless the coin was read. Its units are only added when a verdict was returned.
    const uint64_t units = denomination_units(dn);
    if (verdict != 0) {
      s.add(verdict, units);
    } else if (outcome == GradeOutcome::kTrashed || outcome == GradeOutcome::kMoveFailed) {
      ++s.errors;
    }
  }
  log_info(CAT_CMD, "Graded: %d bank, %d fracked, %d limbo, %d counterfeit, %d errors", s.bank, s.fracked, s.limbo,
           s.counterfeit, s.errors);

  int moved = 0;
  for (const std::string& name : not_graded) {
    const std::string path = grade + "/" + name;
    // Skips directories and names that disappeared after the listing.
    if (!is_file(path)) continue;
    Coin coin;
    const ResultCode read = coin_file_read(path, &coin);
    // Anything that reads as a coin (or is only locked) is somebody's coin: it stays.
    if (read == RC_OK || leaves_file_in_place(read)) continue;
    // Only successful moves are counted. A file that cannot go to Trash stays in Grade.
    if (wallet_move_to_trash(options.wallet, name, WF_GRADE) == RC_OK) ++moved;
  }
  if (moved > 0) log_info(CAT_CMD, "Grade cleanup: moved %d residual files from Grade to Trash", moved);
  return RC_OK;
}
