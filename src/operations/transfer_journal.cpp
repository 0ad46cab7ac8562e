/*
 * Keeps a write-ahead journal for moving coin files between wallets, stored as a key=value text
 * file in the source wallet's Suspect folder. transfer_journal_write records the planned move
 * before any file moves. transfer_journal_finish then moves the files and writes the withdrawal
 * row in the source ledger, plus a Deposit row in the target when an in-description is present. It
 * removes the journal only once every needed row stands. Because finish checks the existing files
 * and rows before acting, running it again after a kill settles the move instead of repeating it,
 * and settle_transfer_journals does this for each parsable journal of a wallet.
 */
#include "operations/transfer_journal.h"

#include "coins/ledger.h"
#include "coins/wallet.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

constexpr char kPrefix[] = "xfer-";
constexpr char kSuffix[] = ".journal";
constexpr size_t kMaxJournalBytes = 1 << 20;

// The name is "xfer-<task>.journal" in the source wallet's Suspect folder, so a task id names at
// most one journal per source wallet.
std::string journal_path(const std::string& from, const std::string& task_id) {
  std::string suspect;
  wallet_folder_path(from, WF_SUSPECT, &suspect);
  return path_join(suspect, kPrefix + task_id + kSuffix);
}

// One "key=value" per line; file lines are "file=<folder>:<units>:<name>". Values hold no line
// feed: paths and descriptions with one are refused by the writer.
bool clean(const std::string& s) { return s.find('\n') == std::string::npos && s.find('\r') == std::string::npos; }

// Lines without '=' and unknown keys are skipped. A file line fails the whole parse when it lacks
// two colons, names a folder other than Bank or Fracked, or has an empty name or one holding '/'.
// The name is everything after the second colon, so it may itself contain colons.
bool parse(const std::string& text, TransferJournal* j) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "from") j->from = value;
    else if (key == "to") j->to = value;
    else if (key == "task") j->task_id = value;
    else if (key == "out") j->out_description = value;
    else if (key == "in") j->in_description = value;
    else if (key == "folder") j->to_folder = std::atoi(value.c_str());
    else if (key == "remarks") j->out_remarks = value;
    else if (key == "pending") j->pending = value;
    else if (key == "file") {
      const size_t c1 = value.find(':'), c2 = c1 == std::string::npos ? c1 : value.find(':', c1 + 1);
      if (c2 == std::string::npos) return false;
      TransferJournalFile f;
      f.folder = std::atoi(value.substr(0, c1).c_str());
      f.units = std::strtoull(value.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 10);
      f.name = value.substr(c2 + 1);
      if ((f.folder != WF_BANK && f.folder != WF_FRACKED) || f.name.empty() || f.name.find('/') != std::string::npos)
        return false;
      j->files.push_back(f);
    }
  }
  // The same four values the writer insists on must be present, so finish never runs with an empty
  // wallet path, task id or remarks key.
  return !j->from.empty() && !j->to.empty() && !j->task_id.empty() && !j->out_remarks.empty();
}

// Moves `src` into `dir` under its own name, or with " (k)" before ".bin" when that is taken.
bool move_suffixed(const std::string& src, const std::string& dir, const std::string& name) {
  for (int k = 1; k <= 1000; ++k) {
    std::string candidate = name;
    // Attempt k above 1 inserts " (k)" four characters from the end, so "coin.bin" becomes "coin
    // (2).bin". A name shorter than four characters gets it appended instead.
    if (k > 1) candidate.insert(candidate.size() >= 4 ? candidate.size() - 4 : candidate.size(), " (" + std::to_string(k) + ")");
    bool existed = false;
    if (move_file_noreplace(src, path_join(dir, candidate), &existed) == RC_OK) return true;
    // Any failure other than a taken name ends the attempts at once rather than trying further
    // suffixes.
    if (!existed) return false;
  }
  return false;
}

bool has_row(const std::string& wallet, const std::string& task_id, const char* remarks) {
  LedgerContents l;
  // A ledger that cannot be read counts as holding no such row.
  if (ledger_read(wallet, &l) != RC_OK) return false;
  for (const LedgerRow& r : l.rows)
    if (r.task_id == task_id && r.remarks == remarks) return true;
  return false;
}

}  // namespace

bool transfer_journal_is_name(const std::string& n) {
  // At least one character must sit between prefix and suffix, so the 13-character "xfer-.journal"
  // alone is not a journal name.
  return n.size() > sizeof kPrefix - 1 + sizeof kSuffix - 1 && n.compare(0, sizeof kPrefix - 1, kPrefix) == 0 &&
         n.compare(n.size() - (sizeof kSuffix - 1), sizeof kSuffix - 1, kSuffix) == 0;
}

ResultCode transfer_journal_write(const TransferJournal& j) {
  // Each value written as a line must hold no CR or LF, because parse splits on line feeds. The
  // task id must hold no '/', because it becomes part of the file name.
  if (j.from.empty() || j.to.empty() || j.task_id.empty() || !clean(j.from) || !clean(j.to) ||
      !clean(j.out_description) || !clean(j.in_description) || j.task_id.find('/') != std::string::npos ||
      j.out_remarks.empty() || !clean(j.out_remarks) || !clean(j.pending))
    return RC_INVALID_PARAM;
  std::string text = "from=" + j.from + "\nto=" + j.to + "\ntask=" + j.task_id + "\nout=" + j.out_description +
                     "\nin=" + j.in_description + "\nremarks=" + j.out_remarks + "\n";
  if (j.to_folder >= 0) text += "folder=" + std::to_string(j.to_folder) + "\n";
  if (!j.pending.empty()) text += "pending=" + j.pending + "\n";
  for (const TransferJournalFile& f : j.files) {
    if (!clean(f.name)) return RC_INVALID_PARAM;
    text += "file=" + std::to_string(f.folder) + ":" + std::to_string(f.units) + ":" + f.name + "\n";
  }
  DurableOptions o;
  // With no_replace, a journal already present for this task id is not overwritten, and the write
  // fails instead.
  o.no_replace = true;
  return durable_write(journal_path(j.from, j.task_id), text, o) == RC_OK ? RC_OK : RC_FILE;
}

void transfer_journal_remove(const TransferJournal& j) { remove_file(journal_path(j.from, j.task_id)); }

ResultCode transfer_journal_finish(const TransferJournal& j, uint64_t* units_moved, int* coins_moved) {
  uint64_t moved = 0;
  int coins = 0;
  const bool deposit_row = !j.in_description.empty();
  if (!j.pending.empty() && is_file(j.pending)) {
    // The exported file never took its name: nothing left the wallet. The journal goes first, so
    // a kill between the two leaves a stray temporary, never coins retired without their file.
    transfer_journal_remove(j);
    remove_file(j.pending);
    if (units_moved) *units_moved = 0;
    if (coins_moved) *coins_moved = 0;
    return RC_OK;
  }
  // Once a row stands, what moved is settled: no file moves after it, so both rows carry one value.
  const bool rows_started =
      has_row(j.from, j.task_id, j.out_remarks.c_str()) || (deposit_row && has_row(j.to, j.task_id, "Deposit"));
  // For an export (to_folder of 0 or more), each source file is retired into the target's
  // to_folder and counted whatever happened. A plain transfer counts a coin only when its file is
  // at the destination and gone from the source.
  for (const TransferJournalFile& f : j.files) {
    std::string src_dir, dst_dir;
    wallet_folder_path(j.from, f.folder, &src_dir);
    wallet_folder_path(j.to, j.to_folder >= 0 ? j.to_folder : f.folder, &dst_dir);
    const std::string src = path_join(src_dir, f.name), dst = path_join(dst_dir, f.name);
    if (j.to_folder >= 0) {
      // Exported: the file handed out holds every listed coin; the source copy only retires.
      if (!rows_started && is_file(src)) {
        make_dirs(dst_dir);
        if (!move_suffixed(src, dst_dir, f.name)) {
          log_error(CAT_CMD, "Export: %s could not be retired; removed (its exported file holds it)", src.c_str());
          remove_file(src);
        }
      }
      moved += f.units;
      ++coins;
      continue;
    }
    if (!rows_started && is_file(src)) {
      bool existed = false;
      if (move_file_noreplace(src, dst, &existed) != RC_OK && existed) {
        // A copy across file systems was linked into place and the kill came before the source
        // was removed: the target is complete, the source is the second copy.
        log_warn(CAT_CMD, "Transfer: %s is in both wallets; the copy in %s is removed", f.name.c_str(),
                 j.from.c_str());
        remove_file(src);
      } else if (is_file(src)) {
        log_error(CAT_CMD, "Transfer: failed to move %s from %s to %s", f.name.c_str(), j.from.c_str(), j.to.c_str());
      }
    }
    // Counting by where the file lies now lets a rerun after a kill count coins an earlier run
    // already moved.
    if (is_file(dst) && !is_file(src)) {
      moved += f.units;
      ++coins;
    }
  }
  if (units_moved) *units_moved = moved;
  if (coins_moved) *coins_moved = coins;
  if (coins == 0 && !rows_started) {
    // Nothing moved, so nothing to write down.
    transfer_journal_remove(j);
    return RC_OK;
  }
  bool rows = true;
  // Each row is looked up before it is appended, so a rerun after a half-written pair adds only
  // the missing row. Both rows carry the same `moved` value.
  if (!has_row(j.from, j.task_id, j.out_remarks.c_str())) {
    LedgerEntry w;
    w.amount_units = -static_cast<int64_t>(moved);
    w.remarks = j.out_remarks;
    w.description = j.out_description;
    w.task_id = j.task_id;
    if (ledger_append(j.from, w) != RC_OK) rows = false;
  }
  if (deposit_row && !has_row(j.to, j.task_id, "Deposit")) {
    LedgerEntry d;
    d.amount_units = static_cast<int64_t>(moved);
    d.remarks = "Deposit";
    d.description = j.in_description;
    d.task_id = j.task_id;
    if (ledger_append(j.to, d) != RC_OK) rows = false;
  }
  if (!rows) {
    log_error(CAT_CMD, "Transfer %s: a ledger row could not be written; its journal stays until it is",
              j.task_id.c_str());
    // The journal stays in place, so the next settlement of the source wallet retries the missing
    // row with the files left untouched.
    return RC_FILE;
  }
  transfer_journal_remove(j);
  return RC_OK;
}

int settle_transfer_journals(const std::string& wallet) {
  std::string suspect;
  std::vector<std::string> names;
  if (wallet_folder_path(wallet, WF_SUSPECT, &suspect) != RC_OK || list_dir(suspect, LIST_FILES, &names) != RC_OK)
    return 0;
  int finished = 0;
  for (const std::string& n : names) {
    if (!transfer_journal_is_name(n)) continue;
    std::string text;
    TransferJournal j;
    // A journal that cannot be read or parsed is skipped here and remains for a later call.
    if (read_regular_file(path_join(suspect, n), &text, kMaxJournalBytes) != RC_OK || !parse(text, &j)) {
      log_error(CAT_CMD, "Transfer journal %s in %s cannot be read; left in place", n.c_str(), wallet.c_str());
      continue;
    }
    uint64_t moved = 0;
    // Only journals that finish with RC_OK are counted. One whose ledger row still fails keeps its
    // file and is retried next time.
    if (transfer_journal_finish(j, &moved) == RC_OK) {
      ++finished;
      log_info(CAT_CMD, "Transfer %s from %s to %s finished by its journal (%llu units)", j.task_id.c_str(),
               j.from.c_str(), j.to.c_str(), static_cast<unsigned long long>(moved));
    }
  }
  return finished;
}
