/*
 * Converts legacy coin files of two generations, found in a wallet's two import folders, into new
 * notes, then grades them, books them in the ledger and writes a receipt. legacy_convert runs a
 * pre-flight echo and returns staged batches that have no journal. It then runs one FolderSweep
 * per generation. Each sweep reads files into chunks, packs whole files into batches and hands
 * each batch to convert_credit_run with two hooks: one stages the files into Incomplete/<batch id>
 * before anything is sent, and one files them into Imported or Counterfeit once the batch settles.
 * A batch whose journal survives a failure is parked, and its files are not converted again as
 * new. upgrade_run wraps all this with locks, a health claim, move/unpack, grading, a ledger row
 * and a receipt, and releases the last held journal only after the row stands; upgrade_start,
 * legacy_startup_step and upgrade_tool are the ways into it.
 */
#include "operations/legacy_convert.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "base/amount.h"
#include "base/json_writer.h"
#include "base/server_array.h"
#include "base/test_seams.h"
#include "coins/ledger.h"
#include "coins/receipts.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_registry.h"
#include "net/echo_commands.h"
#include "net/transport.h"
#include "operations/deposit_files.h"
#include "operations/deposit_pown.h"
#include "operations/echo_worker.h"
#include "operations/heal.h"
#include "operations/health_manager.h"
#include "operations/legacy_files.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/startup.h"
#include "runtime/task_registry.h"
#include "services/convert_credit.h"

namespace {

// Names passed to test_crash_point, marking the moments a crash can be simulated: after staging,
// after filing, after grading, and before and after the ledger row.
constexpr char kCrashStaged[] = "upgrade:staged";
constexpr char kCrashFilesFiled[] = "upgrade:files_filed";
constexpr char kCrashGraded[] = "upgrade:graded";
constexpr char kCrashBeforeLedger[] = "upgrade:before_ledger";
constexpr char kCrashBooked[] = "upgrade:booked";
// Bound on coins read per chunk. read_chunk checks it before reading each file and always adds a
// file's live coins whole, so a chunk can pass this bound by one file's coins.
constexpr size_t kChunkCoins = 65536;
constexpr int kQuorumServers = 16;  // the pre-flight needs this many answers
// Backoff between batches. grow_pause starts at 5000 ms and doubles up to the cap: 0 → 5000 →
// 10000 → 20000 → 40000 → 80000 → 120000 → 120000.
constexpr int kPauseFirstMs = 5000;
constexpr int kPauseMaxMs = 120000;

// The status of wallet_folder_path is ignored, so a caller gets p exactly as that call left it.
std::string folder_of(const std::string& wallet, int index) {
  std::string p;
  wallet_folder_path(wallet, index, &p);
  return p;
}

// Builds a quoted JSON string value with escaping; used for the members handed to task_running and
// task_set_members.
std::string json_text(const std::string& s) {
  std::string out = "\"";
  json_escape_append(out, s);
  return out + "\"";
}

// A null stop pointer means the run cannot be stopped.
bool stopping(const std::atomic<bool>* stop) { return stop && stop->load(); }

// Sleeps `ms`, waking every 100 ms to look at the stop flag.
void pause_ms(int ms, const std::atomic<bool>* stop) {
  // The flag is checked before each slice, so a stop ends the pause within about 100 ms. The last
  // slice is shortened so the total matches ms: 250 ms sleeps 100 + 100 + 50.
  for (int waited = 0; waited < ms && !stopping(stop); waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, ms - waited)));
}

// Zero or a negative value restarts at the first pause; a positive value doubles, up to
// kPauseMaxMs.
int grow_pause(int pause) { return pause <= 0 ? kPauseFirstMs : std::min(pause * 2, kPauseMaxMs); }

// Removes a staging folder only when it is empty: a file that could not be moved out of it is
// never deleted with it.
void remove_staging(const std::string& staging) {
  // rmdir refuses a folder that still holds files. ENOENT means the folder is already gone and is
  // not logged.
  if (::rmdir(staging.c_str()) != 0 && errno != ENOENT)
    log_warn(CAT_CMD, "UPGRADE: staging folder %s kept (not empty)", staging.c_str());
}

// A staged batch belongs to its credit journal or, left by earlier versions, to the switch journal
// of the same name: either way its sources may already be spent on the servers.
bool journal_exists(const std::string& wallet, const std::string& id) {
  // The journal counts as present if the journal file, its .tmp sibling or Recovery/<id>.bin
  // exists.
  const std::string j = credit_journal_path(wallet, id);
  return exists(j) || exists(j + ".tmp") || exists(path_join(path_join(wallet, "Recovery"), id + ".bin"));
}

std::vector<std::string> plain_files(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be listed counts as empty, so a missing import folder gives no files and
  // no error.
  if (list_dir(folder, LIST_FILES, &names) != RC_OK) names.clear();
  return names;
}

// Moves `<from>/<name>` into `to` without replacing a file (a taken name gets a suffix).
bool move_in(const std::string& from, const std::string& name, const std::string& to) {
  // True only when move_into_folder reports RC_OK.
  return move_into_folder(path_join(from, name), to, name) == RC_OK;
}

// Per-file bookkeeping for one sweep. A file's position in files_ is the index passed to
// legacy_read_file, and the batch code reads it back from each coin's file_index. live is the
// number of unexpired coins. processed and counterfeit are counted from batch verdicts. done means
// the file is no longer waiting in the folder for a later batch of this sweep.
struct FileState {
  std::string name;
  int live = 0;
  int processed = 0;
  int counterfeit = 0;
  bool done = false;
};

// One folder of one generation.
class FolderSweep {
 public:
  // Generation 1 sweeps the ZBv1 import folder; any other value sweeps the ZBv2 one. start and
  // span are the percent range this sweep reports progress in.
  FolderSweep(const LegacyConvertOptions& o, int generation, int start, int span, LegacyConvertOutcome* out)
      : o_(o), gen_(generation), start_(start), span_(span), out_(out) {
    folder_ = folder_of(o.wallet, generation == 1 ? WF_IMPORT_ZBV1 : WF_IMPORT_ZBV2);
  }
  ResultCode run();

 private:
  void split_oversized();
  void read_chunk(size_t* next, std::vector<LegacyCoin>* chunk);
  ResultCode convert_batch(std::vector<LegacyCoin>& coins, const std::vector<size_t>& files, bool* stop_run);
  std::string next_batch_id();
  void hold_journal(const std::string& path);
  void report(int percent, const std::string& message) {
    if (o_.progress) o_.progress(percent, "CONVERT", message);
  }

  // Held by reference, so the options must outlive the sweep.
  const LegacyConvertOptions& o_;
  const int gen_;
  const int start_, span_;
  LegacyConvertOutcome* out_;
  std::string folder_, imported_, corrupted_, counterfeit_, expired_;
  std::vector<FileState> files_;
  int batch_no_ = 0;
  // Current backoff. It is applied before a batch only after the sweep has sent one.
  int pause_ms_ = 0;
  bool sent_any_ = false;
  // Counts of consecutive failures of each kind. A successful batch resets both, and convert_batch
  // stops the run when either grows too large.
  int infra_failures_ = 0, half_landed_ = 0;
  int moved_imported_ = 0, moved_counterfeit_ = 0, unmoved_ = 0, parked_ = 0;
  int converted_ = 0, counterfeit_count_ = 0, expired_count_ = 0;
  // Used only in progress messages.
  int accepted_so_far_ = 0;
  // Keeps the first hard error of the sweep; run() returns it.
  ResultCode result_ = RC_OK;
};

std::string FolderSweep::next_batch_id() {
  // Batch ids take the form <task>-zbv<gen>-b<NNN>; task "T1" in generation 2 gives "T1-zbv2-b001"
  // for the first free number. When the options carry no task id, each call makes a fresh base.
  const std::string base = (o_.task_id.empty() ? task_new_id() : o_.task_id) + "-zbv" + std::to_string(gen_);
  for (;;) {
    char id[160];
    std::snprintf(id, sizeof id, "%s-b%03d", base.c_str(), ++batch_no_);
    // Skips any number already used by a journal or a staging folder, so a rerun under the same
    // task never reuses a parked batch's id. batch_no_ keeps counting across calls.
    if (!journal_exists(o_.wallet, id) && !exists(path_join(path_join(folder_, "Incomplete"), id))) return id;
  }
}

// Only the newest settled journal is kept: it names the same task as the ones before it, so it
// alone keeps every note of the run with the conversion recovery.
void FolderSweep::hold_journal(const std::string& path) {
  // The earlier held journal is deleted before the new path is stored. If that delete fails, the
  // earlier path is still replaced, so out only ever tracks the newest one.
  if (!out_->held_journal.empty() && out_->held_journal != path &&
      credit_journal_delete(out_->held_journal) != RC_OK)
    log_warn(CAT_CMD, "UPGRADE: settled journal %s could not be deleted; the conversion recovery finishes it",
             out_->held_journal.c_str());
  out_->held_journal = path;
}

void FolderSweep::split_oversized() {
  // Only the two known generations are split.
  if (gen_ != kLegacyGeneration1 && gen_ != kLegacyGeneration2) return;
  for (const std::string& name : plain_files(folder_)) {
    const std::string path = path_join(folder_, name);
    // Files of another generation are left alone here; read_chunk later marks them done.
    if (legacy_file_generation(path) != gen_) continue;
    std::vector<LegacyCoin> coins;
    // Unreadable files and files that fit one batch are not split. Corrupt ones are handled when
    // read_chunk reads them.
    if (legacy_read_file(path, gen_, 0, &coins) != RC_OK || !legacy_needs_split(coins)) continue;
    int parts = 0;
    // If the split fails, the file stays whole; read_chunk then finds it still over one batch and
    // skips it.
    if (legacy_split_file(folder_, name, gen_, coins, &parts) == RC_OK) {
      log_info(CAT_CMD, "UPGRADE: split oversized %s '%s' (%d coins) into %d batch-sized parts",
               gen_ == 1 ? "stack" : "file", name.c_str(), static_cast<int>(coins.size()), parts);
    } else {
      log_error(CAT_CMD, "UPGRADE: could not split oversized %s '%s' \xE2\x80\x94 it will be skipped this run",
                gen_ == 1 ? "stack" : "file", name.c_str());
    }
  }
}

void FolderSweep::read_chunk(size_t* next, std::vector<LegacyCoin>* chunk) {
  // One date for the whole call, so every file in the chunk is judged against the same day.
  const LegacyDate today = legacy_today();
  const size_t total = files_.size();
  // The size check comes before a file is read, so a chunk ends at the first file boundary at or
  // past kChunkCoins. next is left on the first unread file, and the caller resumes there.
  for (; *next < total && chunk->size() < kChunkCoins; ++*next) {
    const size_t i = *next;
    // Progress every 50 files, scaled into [start, start+span]. With start 20, span 40 and file
    // 100 of 400: 20 + 40*100/400 = 30. The 64-bit product keeps span*i from overflowing.
    if (i % 50 == 0 && i > 0 && o_.progress)
      report(start_ + static_cast<int>(static_cast<int64_t>(span_) * i / total),
             "Reading legacy coin files (" + std::to_string(i) + " of " + std::to_string(total) + ")...");
    FileState& f = files_[i];
    const std::string path = path_join(folder_, f.name);
    if (legacy_file_generation(path) != gen_) {
      f.done = true;  // not of this folder's generation: left where it is
      continue;
    }
    std::vector<LegacyCoin> coins;
    // Passing i stamps each coin with the index of its FileState.
    const ResultCode rc = legacy_read_file(path, gen_, static_cast<uint32_t>(i), &coins);
    if (rc != RC_OK) {
      f.done = true;
      // Only RC_CORRUPT_FILE moves a file to Corrupted. Other read errors leave the file where it
      // is, marked done so this sweep does not read it again.
      if (rc == RC_CORRUPT_FILE && move_in(folder_, f.name, corrupted_))
        log_warn(CAT_CMD, "UPGRADE: unparseable legacy file moved to Corrupted: %s", f.name.c_str());
      continue;
    }
    std::vector<LegacyCoin> live;
    live.reserve(coins.size());
    int expired = 0;
    // Expired coins are counted but never sent.
    for (const LegacyCoin& c : coins) {
      if (legacy_coin_expired(c, today))
        ++expired;
      else
        live.push_back(c);
    }
    // A file whose coins have all expired goes to Expired/. If that move fails, the file stays in
    // place and counts as unmoved.
    if (live.empty()) {
      f.done = true;
      expired_count_ += expired;
      make_dirs(expired_);
      if (move_in(folder_, f.name, expired_)) {
        log_info(CAT_CMD, "UPGRADE: moved fully expired file '%s' to Expired/", f.name.c_str());
      } else {
        ++unmoved_;
      }
      continue;
    }
    // Keeps the rule the batch builder relies on: a single file always fits within one batch.
    if (legacy_needs_split(live)) {
      log_warn(CAT_CMD, "UPGRADE: '%s' exceeds one batch (%d coins) and could not be split \xE2\x80\x94 left in place, skipped",
               f.name.c_str(), static_cast<int>(live.size()));
      f.done = true;
      continue;
    }
    // Expired coins in a partly live file are counted here. They stay inside the file, which is
    // later moved whole to Imported or Counterfeit.
    expired_count_ += expired;
    // live is what the filing step compares counterfeit verdicts against.
    f.live = static_cast<int>(live.size());
    chunk->insert(chunk->end(), live.begin(), live.end());
  }
}

// Sends one batch of whole files through convert_credit_run and settles those files. coins is the
// batch and files holds the FileState indexes it came from. Returns the run's code and sets
// stop_run when the sweep must end.
ResultCode FolderSweep::convert_batch(std::vector<LegacyCoin>& coins, const std::vector<size_t>& files,
                                      bool* stop_run) {
  // There is no pause before a sweep's first batch. Later pauses come from backoff after partial
  // landing or failure.
  if (sent_any_ && pause_ms_ > 0) {
    log_warn(CAT_CMD, "UPGRADE: pausing %dms before next batch", pause_ms_);
    pause_ms(pause_ms_, o_.stop);
  }
  // A stop seen before sending leaves the batch's files untouched.
  if (stopping(o_.stop)) {
    *stop_run = true;
    return RC_CANCELLED;
  }
  const std::string id = next_batch_id();
  // The staging folder is named by the batch id. That name lets journal_exists tie it to its
  // journal and lets legacy_return_unjournaled find it.
  const std::string staging = path_join(path_join(folder_, "Incomplete"), id);
  std::vector<size_t> staged;
  // Moves staged files back to the import folder and returns how many made it. A file that cannot
  // return is marked done so this sweep never puts it in another batch, which would convert its
  // coins twice.
  auto unstage = [&]() {
    size_t back = 0;
    for (size_t i : staged) {
      if (move_in(staging, files_[i].name, folder_))
        ++back;
      else
        files_[i].done = true;  // cannot come back: it stays staged, never converted twice
    }
    remove_staging(staging);
    return back;
  };
  // The journal exists when this runs; nothing has been sent yet.
  CreditJournalHook stage = [&]() -> ResultCode {
    if (make_dirs(staging) != RC_OK) return RC_FILE;
    for (size_t i : files) {
      if (move_file_noreplace(path_join(folder_, files_[i].name), path_join(staging, files_[i].name)) != RC_OK) {
        unstage();
        // Emptied so the failure path after convert_credit_run does not try to move these files
        // back a second time.
        staged.clear();
        log_error(CAT_CMD, "UPGRADE: could not stage batch %s \xE2\x80\x94 aborting (files back in place, nothing sent)",
                  id.c_str());
        return RC_FILE;
      }
      staged.push_back(i);
    }
    // Syncs the staging folder's directory entries so the moves are on disk before any request
    // goes out; the "x" only names a path inside it.
    sync_folder_of(path_join(staging, "x"));
    test_crash_point(kCrashStaged);
    return RC_OK;
  };
  bool filed = false;
  // Runs when the batch settles. It counts verdicts per file, then moves each staged file to
  // Counterfeit if every live coin in it was judged counterfeit, or to Imported otherwise.
  // Verdicts are matched to coins by position, and entries beyond the shorter list are ignored.
  // Example: a file with 3 live coins and 3 counterfeit verdicts goes to Counterfeit; with 2 of 3
  // it goes to Imported.
  auto file_staged = [&](const CreditRunResult& r) -> ResultCode {
    for (size_t k = 0; k < coins.size() && k < r.verdicts.size(); ++k) {
      FileState& f = files_[coins[k].file_index];
      ++f.processed;
      if (r.verdicts[k] == LegacyVerdict::kCounterfeit) ++f.counterfeit;
    }
    for (size_t i : staged) {
      FileState& f = files_[i];
      f.done = true;
      // The counterfeit > 0 test keeps a file with no verdicts out of Counterfeit.
      const bool all_counterfeit = f.counterfeit > 0 && f.counterfeit >= f.live;
      const std::string& to = all_counterfeit ? counterfeit_ : imported_;
      if (move_in(staging, f.name, to)) {
        ++(all_counterfeit ? moved_counterfeit_ : moved_imported_);
      } else {
        log_error(CAT_CMD, all_counterfeit ? "UPGRADE: failed to move '%s' to Counterfeit"
                                           : "UPGRADE: failed to move '%s' to Imported",
                  f.name.c_str());
        ++unmoved_;
      }
    }
    sync_folder_of(path_join(imported_, "x"));
    // Tells the success path below whether this hook already ran, so the files are not filed
    // twice.
    filed = true;
    test_crash_point(kCrashFilesFiled);
    // A file that could not be moved stays staged and is returned by the next run; the batch is settled.
    return RC_OK;
  };
  // Carries the task and batch ids into the run. hold_settled_journal asks that the settled
  // journal be kept; the run reports this back through journal_held and journal_path.
  ConvertContext ctx;
  ctx.wallet = o_.wallet;
  ctx.task_id = o_.task_id;
  ctx.batch_id = id;
  ctx.unencrypted = o_.unencrypted;
  ctx.call_id = o_.call_id;
  ctx.stop = o_.stop;
  ctx.hold_settled_journal = o_.hold_last_journal;
  CreditRunResult r;
  // Both hooks are called from inside this call. Afterwards, filed and staged show how far the
  // batch got.
  const ResultCode rc = convert_credit_run(coins.data(), coins.size(), ctx, &r, stage, file_staged);
  // Set even on failure: any attempt switches on the pause before the next batch.
  sent_any_ = true;
  ConvertTotals& t = out_->totals;
  // Totals are indexed by generation minus one: 0 is ZBv1 and 1 is ZBv2.
  const int g = gen_ - 1;
  // Adds this batch's counts to the sweep and to the outcome totals. Each path below calls it at
  // most once per batch.
  auto account = [&]() {
    converted_ += r.accepted;
    counterfeit_count_ += r.counterfeit;
    accepted_so_far_ += r.accepted;
    t.converted[g] += r.accepted;
    t.counterfeit[g] += r.counterfeit;
    t.accepted_units[g] += r.accepted_units;
    t.rejected_units[g] += r.rejected_units;
    t.minted_notes += r.notes_written;
    t.minted_units += r.minted_units;
    t.unminted_remainder_units += r.unminted_remainder_units;
  };
  if (rc == RC_OK) {
    account();
    if (r.counterfeit > 0)
      log_info(CAT_CMD, "UPGRADE: batch partial (%d legacy accepted, %d counterfeit, shard %d)", r.accepted,
               r.counterfeit, gen_);
    // If the run succeeded without calling the filing hook, the files are filed here so they still
    // leave staging.
    if (!filed) file_staged(r);
    // Staging is empty at this point unless a move failed; in that case remove_staging keeps the
    // folder.
    remove_staging(staging);
    // Only one settled journal is held at a time; see hold_journal.
    if (r.journal_held) hold_journal(r.journal_path);
    infra_failures_ = half_landed_ = 0;
    // A successful batch with r.landed from 1 to 14 grows the pause; any other value, 0 included,
    // clears it. Example: landed 10 with pause 0 gives 5000 ms before the next batch.
    if (r.landed >= 1 && r.landed <= 14) {
      pause_ms_ = grow_pause(pause_ms_);
      log_warn(CAT_CMD, "UPGRADE: batch landed at %d/25 \xE2\x80\x94 backing off to %dms before the next batch", r.landed,
               pause_ms_);
    } else {
      pause_ms_ = 0;
    }
    return RC_OK;
  }
  // RC_CONVERT_INCOMPLETE counts as half-landed only when no notes were written. Any other error
  // counts as an infrastructure failure. Each kind resets the other's count.
  if (rc == RC_CONVERT_INCOMPLETE) {
    infra_failures_ = 0;
    if (r.notes_written == 0) ++half_landed_;
  } else {
    ++infra_failures_;
    half_landed_ = 0;
  }
  // Every failed batch grows the pause, whatever its kind.
  pause_ms_ = grow_pause(pause_ms_);
  // A journal that survives the failure means the batch is parked. Its staged files stay in
  // Incomplete beside the journal for the conversion recovery.
  if (journal_exists(o_.wallet, id)) {
    // Parked: the old coins may be spent on some servers, so its files must never be converted
    // again as new. Only the coins the run judged count.
    ++parked_;
    ++t.parked_batches;
    // Partial results that wrote notes or accepted value still enter the totals, so those notes
    // are graded and booked.
    if (r.notes_written > 0 || r.accepted_units > 0) account();
    for (size_t i : staged) files_[i].done = true;
    // Files the stage hook moved back are marked done too, so none of this batch's files join
    // another batch in this sweep.
    for (size_t i : files) files_[i].done = true;
    log_warn(CAT_CMD,
             "UPGRADE: batch %s (error %d, shard %d) \xE2\x80\x94 batch %s PARKED (%d files in Incomplete + journal); "
             "continuing with remaining coins (next pause %dms)",
             id.c_str(), static_cast<int>(rc), gen_, rc == RC_CONVERT_INCOMPLETE ? "HALF-LANDED" : "error",
             static_cast<int>(staged.size()), pause_ms_);
  } else {
    // With no journal, nothing was sent. The files go back to the import folder and are not marked
    // done, so the end-of-sweep tally lists them as kept. The batch loop has already moved past
    // them, so they wait for a later run.
    const size_t back = unstage();
    log_warn(CAT_CMD,
             "UPGRADE: batch error %d (shard %d) with no surviving journal \xE2\x80\x94 nothing landed; %d of %d staged "
             "files returned to Import for a later run (next pause %dms)",
             static_cast<int>(rc), gen_, static_cast<int>(back), static_cast<int>(staged.size()), pause_ms_);
  }
  // Two infrastructure failures in a row end the run. For half-landed batches, the fourth one in a
  // row ends it.
  if (infra_failures_ >= 2) {
    log_error(CAT_CMD, "UPGRADE: %d consecutive infrastructure failures \xE2\x80\x94 stopping the run; unprocessed files retained",
              infra_failures_);
    *stop_run = true;
  } else if (half_landed_ > 3) {
    log_error(CAT_CMD,
              "UPGRADE: %d consecutive half-landed batches \xE2\x80\x94 the array looks sub-quorum; stopping the run before "
              "parking more (parked batches resolve via boot recovery)",
              half_landed_);
    *stop_run = true;
  }
  // A failure before anything was sent that will repeat for every batch ends the folder at once.
  if (rc == RC_NOT_FOUND || rc == RC_BAD_KEY || rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) *stop_run = true;
  return rc;
}

ResultCode FolderSweep::run() {
  // Only the Imported path is checked; the other folder paths come from folder_of without a
  // status.
  if (wallet_folder_path(o_.wallet, WF_IMPORTED, &imported_) != RC_OK) {
    log_error(CAT_CMD, "UPGRADE: cannot get Imported folder path");
    return RC_FILE;
  }
  corrupted_ = folder_of(o_.wallet, WF_CORRUPTED);
  // Counterfeit files go into a subfolder per generation.
  counterfeit_ = path_join(folder_of(o_.wallet, WF_COUNTERFEIT), gen_ == 1 ? "ZBv1" : "ZBv2");
  expired_ = path_join(o_.wallet, "Expired");
  make_dirs(counterfeit_);
  make_dirs(corrupted_);
  // Splitting comes before listing, so the parts are what gets swept.
  split_oversized();
  const std::vector<std::string> names = plain_files(folder_);
  // An empty folder returns RC_OK without creating Imported.
  if (names.empty()) return RC_OK;
  make_dirs(imported_);
  // files_ follows the listing order, and each coin's file_index points into it.
  for (const std::string& n : names) files_.push_back(FileState{n});
  log_info(CAT_CMD, "UPGRADE: %d files in %s, processing in chunks of up to %d coins", static_cast<int>(names.size()),
           folder_.c_str(), static_cast<int>(kChunkCoins));
  report(start_, "Converting legacy coins...");

  size_t next = 0;
  bool stop_run = false;
  // Each pass reads one chunk; read_chunk moves next past every file it looked at, even ones it
  // skipped.
  while (next < files_.size() && !stop_run) {
    const size_t first = next;
    std::vector<LegacyCoin> chunk;
    read_chunk(&next, &chunk);
    // A chunk is empty when every file read was expired, corrupt, oversized or of another
    // generation. next has already advanced, so the loop moves on.
    if (chunk.empty()) continue;
    log_info(CAT_CMD, "UPGRADE: chunk of %d legacy coins from files %d-%d", static_cast<int>(chunk.size()),
             static_cast<int>(first), static_cast<int>(next) - 1);
    report(start_, "Converting legacy coins: 0 of " + std::to_string(chunk.size()) + " in this pass, " +
                       std::to_string(accepted_so_far_) + " accepted so far");
    log_info(CAT_CMD, "UPGRADE: processing %d coins for shard %d", static_cast<int>(chunk.size()), gen_);
    size_t at = 0, done_coins = 0;
    // Packs consecutive whole files from the chunk into batches. A file's coins sit together in
    // the chunk because read_chunk appends them as one run.
    while (at < chunk.size() && !stop_run) {
      // Whole files while the batch stays within its bounds (a file alone always fits).
      std::vector<LegacyCoin> batch;
      std::vector<size_t> batch_files;
      uint64_t units = 0;
      size_t k = at;
      // Takes the next file's run of coins unless the batch already holds coins and adding them
      // would pass kLegacyBatchCoins or kLegacyBatchUnits; the first file always goes in. With a
      // coin limit of 100, a batch of 70 coins takes a 30-coin file but stops before a 31-coin
      // one.
      while (k < chunk.size()) {
        const uint32_t fi = chunk[k].file_index;
        size_t end = k;
        uint64_t file_units = 0;
        while (end < chunk.size() && chunk[end].file_index == fi) file_units += legacy_coin_units(chunk[end++]);
        if (!batch.empty() &&
            (batch.size() + (end - k) > kLegacyBatchCoins || units + file_units > kLegacyBatchUnits))
          break;
        batch.insert(batch.end(), chunk.begin() + static_cast<long>(k), chunk.begin() + static_cast<long>(end));
        batch_files.push_back(fi);
        units += file_units;
        k = end;
      }
      // Ends the sweep with RC_ERROR if a pass adds no coins, rather than looping in place.
      if (batch.empty()) {
        log_error(CAT_CMD, "UPGRADE: batch sizing stalled at offset %d \xE2\x80\x94 aborting shard", static_cast<int>(at));
        result_ = RC_ERROR;
        break;
      }
      const ResultCode rc = convert_batch(batch, batch_files, &stop_run);
      // Keeps the first hard error. RC_CONVERT_INCOMPLETE is kept here only when it also stopped
      // the run; otherwise parking reaches the result through parked_.
      if (rc != RC_OK && rc != RC_CONVERT_INCOMPLETE && result_ == RC_OK) result_ = rc;
      if (rc != RC_OK && stop_run && result_ == RC_OK) result_ = rc;
      // at moves past the batch whatever the outcome, so a failed batch's files are not retried in
      // this sweep.
      at = k;
      done_coins += batch.size();
      // Progress within the pass: span 40 with 3000 of 12000 coins done gives 40*3000/12000 = 10;
      // the value is capped at span.
      const int share = static_cast<int>(static_cast<int64_t>(span_) * static_cast<int64_t>(done_coins) /
                                         static_cast<int64_t>(chunk.size()));
      report(start_ + std::min(share, span_), "Converting legacy coins: " + std::to_string(done_coins) + " of " +
                                                   std::to_string(chunk.size()) + " in this pass, " +
                                                   std::to_string(accepted_so_far_) + " accepted so far");
    }
  }
  // Files read but not finished stay for a later run.
  int kept = 0, kept_coins = 0, kept_total = 0;
  std::string examples;
  for (FileState& f : files_) {
    if (f.done || f.live == 0) continue;
    ++kept;
    kept_coins += f.live - f.processed;
    kept_total += f.live;
    if (kept <= 3) examples += std::string(kept > 1 ? ", " : "") + "'" + f.name + "'";
  }
  if (moved_imported_ + moved_counterfeit_ + unmoved_ > 0)
    log_info(CAT_CMD, "UPGRADE: moved %d files to Imported, %d to Counterfeit from %s", moved_imported_,
             moved_counterfeit_, folder_.c_str());
  if (unmoved_ > 0)
    log_warn(CAT_CMD, "UPGRADE: %d files could not be moved and remain in %s (each logged above)", unmoved_,
             folder_.c_str());
  if (kept > 0) {
    if (kept > 3) examples += ", ... (" + std::to_string(kept - 3) + " more)";
    log_info(CAT_CMD, "UPGRADE: kept %d of %d files in %s for retry \xE2\x80\x94 %d of %d coins in them still unprocessed. Examples: %s",
             kept, static_cast<int>(files_.size()), folder_.c_str(), kept_coins, kept_total, examples.c_str());
  }
  if (parked_ > 0) {
    log_warn(CAT_CMD,
             "UPGRADE: %d batch(es) PARKED in %s/Incomplete with retained journals \xE2\x80\x94 boot recovery or "
             "/api/wallets/complete-conversion resolves them; they were NOT judged counterfeit",
             parked_, folder_.c_str());
    // Parked batches turn the result into RC_CONVERT_INCOMPLETE only when no harder error was
    // recorded.
    if (result_ == RC_OK) result_ = RC_CONVERT_INCOMPLETE;
  }
  // These counts add up across the sweeps of both generations.
  out_->converted += converted_;
  out_->expired += expired_count_;
  out_->counterfeit += counterfeit_count_;
  log_info(CAT_CMD, "UPGRADE: %d legacy converted, %d counterfeit, %d expired from %s", converted_, counterfeit_count_,
           expired_count_, folder_.c_str());
  return result_;
}

int count_subfolders(const std::string& folder) {
  std::vector<std::string> names;
  return list_dir(folder, LIST_DIRS, &names) == RC_OK ? static_cast<int>(names.size()) : 0;
}

int count_journals(const std::string& wallet) {
  std::vector<std::string> names;
  if (list_dir(path_join(wallet, "Recovery"), LIST_FILES, &names) != RC_OK) return 0;
  // Counts names longer than the ".cjournal" suffix that end with it.
  return static_cast<int>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return n.size() > 9 && n.compare(n.size() - 9, 9, ".cjournal") == 0;
  }));
}

}  // namespace

// Counts every plain file in the folder, of any generation.
int legacy_file_count(const std::string& folder) { return static_cast<int>(plain_files(folder).size()); }

// Returns the files of staged batches that have no journal to their import folder, since nothing
// of such a batch was sent. A staging folder is removed only if every file came back. Returns the
// number of files moved.
int legacy_return_unjournaled(const std::string& wallet) {
  int returned = 0;
  for (int index : {WF_IMPORT_ZBV1, WF_IMPORT_ZBV2}) {
    const std::string folder = folder_of(wallet, index);
    const std::string incomplete = path_join(folder, "Incomplete");
    std::vector<std::string> ids;
    if (list_dir(incomplete, LIST_DIRS, &ids) != RC_OK) continue;
    for (const std::string& id : ids) {
      // A folder with a journal is left for the conversion recovery.
      if (journal_exists(wallet, id)) continue;  // the conversion recovery owns it
      const std::string staging = path_join(incomplete, id);
      bool all_back = true;
      for (const std::string& name : plain_files(staging)) {
        if (move_in(staging, name, folder)) {
          ++returned;
        } else {
          all_back = false;
        }
      }
      if (all_back) remove_staging(staging);
      log_info(CAT_CMD, "UPGRADE: staged batch %s had no journal (nothing was sent); its files are back in %s",
               id.c_str(), folder.c_str());
    }
  }
  return returned;
}

// Takes the health claim so a conversion does not overlap a health check. It tries up to 30 times,
// 2 s apart (about 60 s), and goes ahead without a claim if the health manager is not running.
// Returns false on a stop or when time runs out. On success the caller's claim holds the claim.
bool legacy_health_gate(HealthClaim* claim, const std::atomic<bool>* stop) {
  if (!health_manager_running()) return true;
  for (int attempt = 0; attempt < 30; ++attempt) {
    *claim = HealthClaim("upgrade_convert");
    if (claim->held()) return true;
    if (!health_manager_running()) return true;
    log_info(CAT_CMD, "UPGRADE: waiting for health check to finish before convert");
    pause_ms(2000, stop);
    if (stopping(stop)) return false;
  }
  log_error(CAT_CMD, "UPGRADE: health manager busy for %ds \xE2\x80\x94 refusing convert", 60);
  return false;
}

// Converts one or both generations' import folders of one wallet. out is reset except
// held_journal, which carries over so a journal held from an earlier call is still tracked and
// released later.
ResultCode legacy_convert(const LegacyConvertOptions& o, LegacyConvertOutcome* out) {
  if (!out || o.wallet.empty()) return RC_INVALID_PARAM;
  const std::string held = out->held_journal;
  *out = LegacyConvertOutcome();
  out->held_journal = held;
  if (!transport_initialized()) return RC_INVALID_PARAM;
  // Journals already present are only logged; they do not block this run.
  const int journals = count_journals(o.wallet);
  if (journals > 0)
    log_info(CAT_CMD,
             "UPGRADE: %d convert journal(s) already in %s/Recovery \xE2\x80\x94 not blocking this convert; completion "
             "handles them separately",
             journals, o.wallet.c_str());
  // Without a span, progress runs from 20 to 60. With a span, a negative start becomes 0 and the
  // span is cut so start+span stays within 100; start 80 with span 40 gives span 20.
  int span = o.span > 0 ? o.span : 40;
  int start = o.span <= 0 ? 20 : o.start < 0 ? 0 : o.start;
  if (start + span > 100) span = 100 - start;

  EchoResult echo;
  // A failed echo lets the conversion go on. A successful echo with fewer than kQuorumServers
  // answers refuses it before any file moves.
  const ResultCode erc = cmd_echo(kServiceEchoTransport, false, true, 0, &echo, o.call_id);
  if (erc != RC_OK) {
    log_warn(CAT_CMD, "UPGRADE: pre-flight echo failed (error %d) \xE2\x80\x94 proceeding without the health gate",
             static_cast<int>(erc));
  } else if (echo.available < kQuorumServers) {
    log_error(CAT_CMD, "UPGRADE: pre-flight %d/%d KOVRAs reachable (need %d) \xE2\x80\x94 refusing convert; files untouched",
              echo.available, kServerCount, kQuorumServers);
    if (o.progress)
      o.progress(start, "UPGRADE", "Too few KOVRA servers are reachable to convert safely; try again when more are online");
    return RC_NETWORK;
  } else {
    log_info(CAT_CMD, "UPGRADE: pre-flight %d/%d KOVRAs reachable", echo.available, kServerCount);
  }
  // Unjournaled staging is returned before the sweeps so those files are swept again. Folders
  // whose journal exists stay in Incomplete and are not swept.
  legacy_return_unjournaled(o.wallet);
  const int left1 = count_subfolders(path_join(folder_of(o.wallet, WF_IMPORT_ZBV1), "Incomplete"));
  const int left2 = count_subfolders(path_join(folder_of(o.wallet, WF_IMPORT_ZBV2), "Incomplete"));
  if (left1 + left2 > 0)
    log_info(CAT_CMD,
             "UPGRADE: Import Incomplete/ still holds %d ZBv1 + %d ZBv2 leftover folder(s) \xE2\x80\x94 skipped by the sweep, "
             "not converted",
             left1, left2);

  LegacyConvertOptions opts = o;
  // One task id is shared by both sweeps, so batch ids of both generations use the same base.
  if (opts.task_id.empty()) opts.task_id = task_new_id();
  ResultCode result = RC_OK;
  bool parked = false;
  for (int gen : {1, 2}) {
    // kUpgradeBoth runs both generations; otherwise only the one matching mode runs. After
    // RC_MEMORY in generation 1, generation 2 is not run.
    if (o.mode != kUpgradeBoth && o.mode != gen) continue;
    if (gen == 2 && result == RC_MEMORY) break;
    FolderSweep sweep(opts, gen, start, span, out);
    const ResultCode rc = sweep.run();
    // Parking is tracked apart from errors, so any hard error takes precedence over
    // RC_CONVERT_INCOMPLETE.
    if (rc == RC_CONVERT_INCOMPLETE) {
      parked = true;
    } else if (rc != RC_OK) {
      log_error(CAT_CMD, "UPGRADE: ZBv%d processing error %d", gen, static_cast<int>(rc));
      if (result == RC_OK) result = rc;
    }
  }
  if (result == RC_OK && parked) result = RC_CONVERT_INCOMPLETE;
  std::string message;
  if (result != RC_OK && result != RC_CONVERT_INCOMPLETE) {
    message = "Legacy conversion interrupted (error " + std::to_string(static_cast<int>(result)) +
              "); unprocessed files retained";
  } else if (out->converted == 0 && result == RC_OK) {
    if (o.progress) o.progress(start + span, "CONVERT", "No legacy coins to convert");
    return RC_OK;
  } else {
    message = "Converted " + std::to_string(out->converted) + " legacy coins to ZBv3";
  }
  if (out->totals.unminted_remainder_units > 0)
    log_info(CAT_CMD, "UPGRADE: %s Zorbit of converted value is below one Zorbit and was not minted",
             format_units(out->totals.unminted_remainder_units).c_str());
  if (o.progress) o.progress(start + span, "CONVERT", message);
  return result;
}

// Returns true when nothing is held or the delete succeeded. On failure the path stays in out so a
// later call can try again.
bool legacy_release_journal(LegacyConvertOutcome* out) {
  if (!out || out->held_journal.empty()) return true;
  if (credit_journal_delete(out->held_journal) != RC_OK) {
    log_warn(CAT_CMD, "UPGRADE: journal %s could not be deleted; the conversion recovery finishes it",
             out->held_journal.c_str());
    return false;
  }
  out->held_journal.clear();
  return true;
}

ResultCode post_convert_fix(const std::string& wallet, const std::string& task_id, const UpgradeProgress& progress,
                            const std::atomic<bool>* stop) {
  (void)task_id;
  if (progress) progress(92, "FIX", "Fixing fracked notes from conversion...");
  FixFrackedOptions options;
  options.stop = stop;
  FixFrackedResult fix;
  // The calls in this file ignore this function's result, so a failed fix leaves the notes in
  // Fracked without failing the upgrade.
  const ResultCode rc = fix_fracked_coins(wallet, options, &fix);
  if (rc != RC_OK) {
    log_warn(CAT_CMD, "UPGRADE: Fix Fracked after convert failed (error %d) \xE2\x80\x94 notes stay in Fracked for a later health pass",
             static_cast<int>(rc));
    return rc;
  }
  log_info(CAT_CMD, "UPGRADE: Fix Fracked after convert: processed=%d fixed=%d failed=%d", fix.processed, fix.fixed,
           fix.failed);
  return RC_OK;
}

namespace {

// Conversion with the one unencrypted retry when no key coin exists.
ResultCode convert_with_retry(LegacyConvertOptions o, LegacyConvertOutcome* out, const char* retry_log) {
  // The retry happens only on RC_NOT_FOUND with nothing converted and encryption still requested.
  // The second outcome replaces the first; it keeps the held journal and adds the first pass's
  // expired count.
  ResultCode rc = legacy_convert(o, out);
  if (rc == RC_NOT_FOUND && out->converted == 0 && !o.unencrypted) {
    log_info(CAT_CMD, "%s", retry_log);
    LegacyConvertOutcome again;
    again.held_journal = out->held_journal;
    o.unencrypted = true;
    rc = legacy_convert(o, &again);
    again.expired += out->expired;
    *out = again;
  }
  return rc;
}

// Grades the conversion's notes (tagged with the task) and fixes fracked ones.
ResultCode grade_converted(const std::string& wallet, const std::string& tag, const UpgradeProgress& progress,
                           const std::atomic<bool>* stop, GradePhaseOutcome* grade) {
  CoinPhaseOptions opt;
  opt.wallet = wallet;
  opt.tag = tag;
  opt.stop = stop;
  // Grades only the notes tagged with the task. Fracked notes are fixed only after grading
  // succeeds, and the fix result is ignored.
  const ResultCode rc = deposit_grade_phase(opt, grade);
  if (rc != RC_OK) return rc;
  test_crash_point(kCrashGraded);
  if (grade->fracked > 0) post_convert_fix(wallet, tag, progress, stop);
  return RC_OK;
}

// Books the graded notes of a conversion once: a row of the task that already stands (a pass
// before a crash wrote it) is not written again. RC_OK when the row stands; otherwise the caller
// keeps its journal so the conversion recovery books the notes.
ResultCode book_upgrade(const std::string& wallet, const std::string& task_id, const char* remarks, uint64_t units,
                        const std::string& description) {
  // Reading the ledger first makes booking happen once per task id: a row already written under
  // the same task returns RC_OK without a second row.
  test_crash_point(kCrashBeforeLedger);
  LedgerContents ledger;
  if (ledger_read(wallet, &ledger) != RC_OK) {
    log_error(CAT_CMD, "UPGRADE: ledger unreadable; row for %s not written", task_id.c_str());
    return RC_FILE;
  }
  for (const LedgerRow& row : ledger.rows)
    if (row.task_id == task_id) return RC_OK;
  LedgerEntry e;
  // Units above INT64_MAX are capped when stored in the signed amount.
  e.amount_units = units > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(units);
  e.remarks = remarks;
  e.description = description;
  e.task_id = task_id;
  const ResultCode rc = ledger_append(wallet, e);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "UPGRADE: ledger row failed (%d)", static_cast<int>(rc));
    return rc;
  }
  test_crash_point(kCrashBooked);
  return RC_OK;
}

// The legacy side of an upgrade's receipt: what each generation converted or refused, and the
// notes minted for it.
void legacy_totals(const LegacyConvertOutcome& conv, ReceiptInput* in) {
  // Index 0 of each total is ZBv1 and index 1 is ZBv2.
  in->zbv1_converted_count = conv.totals.converted[0];
  in->zbv1_counterfeit_count = conv.totals.counterfeit[0];
  in->zbv2_converted_count = conv.totals.converted[1];
  in->zbv2_counterfeit_count = conv.totals.counterfeit[1];
  in->zbv1_converted_value = conv.totals.accepted_units[0];
  in->zbv1_counterfeit_value = conv.totals.rejected_units[0];
  in->zbv2_converted_value = conv.totals.accepted_units[1];
  in->zbv2_counterfeit_value = conv.totals.rejected_units[1];
  in->zbv3_minted_count = conv.totals.minted_notes;
  in->zbv3_minted_value = conv.totals.minted_units;
}

// The start-up step's receipt, on disk before its row (a full disk costs the receipt, not the row).
void startup_receipt(const std::string& wallet, const std::string& task, const GradePhaseOutcome& grade,
                     const LegacyConvertOutcome& conv) {
  // The receipt's deposited total is the graded spendable value, not the converted legacy value.
  ReceiptInput in;
  in.kind = RECEIPT_UPGRADE;
  in.wallet_path = wallet;
  in.task_id = task;
  in.memo = "Upgraded legacy coins to ZBv3";
  in.bank_count = grade.bank;
  in.fracked_count = grade.fracked;
  in.counterfeit_count = grade.counterfeit;
  in.limbo_count = grade.limbo;
  in.converted_count = conv.converted;
  in.expired_count = conv.expired;
  in.legacy_counterfeit_count = conv.counterfeit;
  legacy_totals(conv, &in);
  in.total_deposited = grade.spendable_units();
  if (receipt_write_and_emit(in, nullptr, nullptr) != RC_OK)
    log_error(CAT_GEN, "Upgrade: receipt for %s could not be written", task.c_str());
}

// Mode 1 gives "Upgrade-ZBv1", mode 2 gives "Upgrade-ZBv2", and anything else gives "Upgrade".
const char* mode_remarks(int mode) { return mode == 1 ? "Upgrade-ZBv1" : mode == 2 ? "Upgrade-ZBv2" : "Upgrade"; }

}  // namespace

ResultCode upgrade_run(const UpgradeRequest& q, const UpgradeProgress& progress_in, UpgradeResult* r,
                       const std::atomic<bool>* stop) {
  // Order of steps: the deposit lock, then the health claim, then the wallet lock, all before any
  // file moves; then move/unpack, convert, grade, receipt and booking. The last held journal is
  // released only after a successful booking.
  if (!r || q.wallet_path.empty()) return RC_INVALID_PARAM;
  if (!transport_initialized()) return RC_INVALID_PARAM;
  log_info(CAT_CMD, "UPGRADE: starting upgrade pipeline for wallet %s", q.wallet_path.c_str());
  *r = UpgradeResult();
  r->task_id = q.task_id.empty() ? task_new_id() : q.task_id;
  const std::string& task = r->task_id;
  // Posts each update to the task registry with a phase member, then forwards it to the caller's
  // callback if one was given.
  const UpgradeProgress progress = [&](int percent, const char* phase, const std::string& message) {
    const std::string text = std::string("[") + phase + "] " + message;
    const std::string members = std::string("\"phase\": ") + json_text(phase);
    task_running(task, percent, text.c_str(), members.c_str());
    if (progress_in) progress_in(percent, phase, message);
  };
  DepositLock deposit_lock;
  ResultCode rc = deposit_lock.acquire(WALLET_LOCK_WAIT, stop);
  if (rc != RC_OK) return rc;
  HealthClaim claim;
  if (!legacy_health_gate(&claim, stop)) {
    r->final_message = "Health check busy; the legacy files wait for a later run";
    // RC_CANCELLED when the stop flag was set, RC_BUSY otherwise.
    return stopping(stop) ? RC_CANCELLED : RC_BUSY;
  }
  WalletLockSet wallet_lock;
  rc = wallet_lock.acquire({q.wallet_path}, WALLET_LOCK_WAIT, stop);
  if (rc != RC_OK) return rc;

  const std::string wallet_member = "\"wallet_path\": " + json_text(q.wallet_path);
  task_running(task, 0, "Starting upgrade...", wallet_member.c_str());

  // The move phase runs only when files or a source folder are given, and files take precedence.
  // Failed file moves are only counted in move_failures, while a failed folder move ends the run.
  if (!q.source_folder.empty() || !q.files.empty()) {
    progress(5, "MOVE", "Moving files to Import folder...");
    MoveOutcome mv;
    if (!q.files.empty()) {
      deposit_move_files(q.wallet_path, q.files, &mv);
    } else if (deposit_move_folder(q.wallet_path, q.source_folder, &mv) != RC_OK) {
      r->final_message = "MOVE phase failed";
      return RC_FILE;
    }
    r->move_failures = mv.failed;
    progress(10, "UNPACK", "Unpacking files...");
    UnpackOutcome unpack;
    rc = deposit_unpack(q.wallet_path, task, &unpack);
    if (rc != RC_OK) {
      r->final_message = "UNPACK phase failed";
      return rc;
    }
  }

  progress(15, "CONVERT", "Starting conversion...");
  LegacyConvertOptions o;
  o.wallet = q.wallet_path;
  o.mode = q.mode;
  o.unencrypted = q.unencrypted;
  o.task_id = task;
  o.progress = progress;
  o.stop = stop;
  // Keeps the last settled journal until the notes are booked.
  o.hold_last_journal = true;
  LegacyConvertOutcome conv;
  const ResultCode convert_rc = convert_with_retry(o, &conv, "UPGRADE: no encryption key, retrying with ENC_TYPE_NONE");
  r->converted = conv.converted;
  r->expired = conv.expired;
  r->legacy_counterfeit = conv.counterfeit;
  r->unminted_remainder_units = conv.totals.unminted_remainder_units;
  r->parked_batches = conv.totals.parked_batches;
  // Parking is not counted as an error.
  if (convert_rc != RC_OK && convert_rc != RC_CONVERT_INCOMPLETE) ++r->errors;

  ResultCode grade_rc = RC_OK;
  // Grading also runs when notes were minted even though no legacy coin was counted as converted.
  if (conv.converted > 0 || conv.totals.minted_notes > 0) {
    progress(70, "GRADE", "Grading converted coins...");
    GradePhaseOutcome grade;
    grade_rc = grade_converted(q.wallet_path, task, progress, stop, &grade);
    if (grade_rc != RC_OK) {
      log_error(CAT_CMD, "UPGRADE: GRADE phase failed (error %d)", static_cast<int>(grade_rc));
      ++r->errors;
    } else {
      r->bank = grade.bank;
      r->fracked = grade.fracked;
      r->grade_counterfeit = grade.counterfeit;
      r->limbo = grade.limbo;
      r->graded_units = grade.spendable_units();
    }
  } else {
    progress(90, "GRADE", "No coins to grade");
  }

  char remainder[96];
  std::snprintf(remainder, sizeof remainder, "\"unminted_remainder\": %s",
                format_units(r->unminted_remainder_units).c_str());
  task_set_members(task, remainder);
  // A receipt is written whenever any count is set or a batch was parked, even if nothing was
  // graded.
  const bool anything = r->bank || r->fracked || r->limbo || r->grade_counterfeit || r->errors || r->converted ||
                        r->expired || r->legacy_counterfeit || r->move_failures || r->graded_units ||
                        convert_rc == RC_CONVERT_INCOMPLETE;
  if (anything) {
    ReceiptInput in;
    in.kind = RECEIPT_UPGRADE;
    in.wallet_path = q.wallet_path;
    in.task_id = task;
    in.memo = q.memo;
    in.bank_count = r->bank;
    in.fracked_count = r->fracked;
    in.limbo_count = r->limbo;
    in.counterfeit_count = r->grade_counterfeit;
    in.error_count = r->errors;
    in.move_failures = r->move_failures;
    in.converted_count = r->converted;
    in.expired_count = r->expired;
    in.legacy_counterfeit_count = r->legacy_counterfeit;
    legacy_totals(conv, &in);
    in.total_deposited = r->graded_units;
    std::string json;
    task_set_counts(task, r->bank, r->fracked, r->grade_counterfeit, r->limbo, 0, r->errors);
    if (receipt_write_and_emit(in, &r->receipt_path, &json) == RC_OK) {
      std::string m = "\"receipt_id\": " + json_text(r->receipt_path);
      // The receipt JSON is inlined only while it stays under kTaskResultMaxBytes * 64 bytes;
      // otherwise only its id is attached.
      if (json.size() < kTaskResultMaxBytes * 64) m += ", \"receipt\": " + json;
      task_set_members(task, m.c_str());
    }
  } else {
    log_info(CAT_CMD, "UPGRADE: no legacy files found and no coins processed \xE2\x80\x94 skipping receipt for task %s",
             task.c_str());
    task_set_counts(task, 0, 0, 0, 0, 0, 0);
  }

  // The last journal goes only once the notes are graded and booked: a crash before that leaves it
  // to the conversion recovery, which grades what is left and books what no row holds. Notes of
  // batches that landed before a later one failed are booked too: they are in the wallet.
  ResultCode book_rc = RC_OK;
  // A row is written only when grading succeeded with spendable value. With zero value, book_rc
  // stays RC_OK and the journal is released without a row.
  if (grade_rc == RC_OK && r->graded_units > 0)
    book_rc = book_upgrade(q.wallet_path, task, mode_remarks(q.mode), r->graded_units,
                           q.memo.empty() ? "Upgraded legacy coins to ZBv3" : q.memo);
  if (grade_rc == RC_OK && book_rc == RC_OK) legacy_release_journal(&conv);
  if (book_rc != RC_OK) ++r->errors;

  // The first failing stage decides the result: convert, then grade, then booking. A parked
  // convert with a good grade returns RC_CONVERT_INCOMPLETE.
  const ResultCode result = convert_rc != RC_OK ? convert_rc : grade_rc != RC_OK ? grade_rc : book_rc;
  const char* outcome = "complete";
  if (result == RC_OK) {
    r->final_message = "Upgrade complete";
    progress(100, "COMPLETE", "Upgrade finished");
  } else if (result == RC_CONVERT_INCOMPLETE) {
    outcome = "parked";
    r->final_message =
        "Upgrade finished with batches parked for automatic completion. Do not retry those files as a new conversion.";
    task_set_members(task, "\"recovery_pending\": true");
    progress(100, "COMPLETE", r->final_message);
  } else {
    outcome = "failed";
    r->final_message =
        "Upgrade incomplete (error " + std::to_string(static_cast<int>(result)) + "); unprocessed legacy files retained";
    progress(100, "ERROR", r->final_message);
  }
  log_info(CAT_CMD,
           "Upgrade %s: converted=%d expired=%d counterfeit=%d bank=%d fracked=%d grade_counterfeit=%d limbo=%d "
           "value=%llu",
           outcome, r->converted, r->expired, r->legacy_counterfeit, r->bank, r->fracked, r->grade_counterfeit,
           r->limbo, static_cast<unsigned long long>(r->graded_units));
  return result;
}

namespace {

// Runs on the task's thread under its own task id. Parking counts as success for the task, and its
// message is set as the task's result.
ResultCode upgrade_body(UpgradeRequest q, TaskContext& ctx) {
  q.task_id = ctx.task_id();
  log_info(CAT_CMD, "Upgrade thread started: task=%s wallet=%s mode=%d", q.task_id.c_str(), q.wallet_path.c_str(),
           q.mode);
  TaskCall call(ctx);
  UpgradeResult r;
  const ResultCode rc = upgrade_run(q, nullptr, &r, ctx.stop_flag());
  char members[256];
  std::snprintf(members, sizeof members,
                "\"total_value\": %s, \"converted_count\": %d, \"expired_count\": %d, \"legacy_counterfeit_count\": %d",
                format_units(r.graded_units).c_str(), r.converted, r.expired, r.legacy_counterfeit);
  ctx.set_members(members);
  if (rc == RC_OK || rc == RC_CONVERT_INCOMPLETE) {
    log_info(CAT_CMD, "Upgrade complete: task=%s", q.task_id.c_str());
    ctx.set_result(r.final_message);
    return RC_OK;
  }
  log_error(CAT_CMD, "Upgrade failed: task=%s code=%d", q.task_id.c_str(), static_cast<int>(rc));
  // Without a final message, the failure text falls back to the code's explanation.
  ctx.set_failure(r.final_message.empty() ? std::string("Upgrade incomplete: ") + explanation(rc) : r.final_message);
  return rc;
}

}  // namespace

// The request is captured by value, so the caller's copy need not outlive the thread.
ResultCode upgrade_start(const UpgradeRequest& request, const std::string& command, const std::string& source_text,
                         std::string* task_id) {
  TaskSpec spec;
  spec.name = "UPGRADE";
  spec.message = command + " task created from " + source_text;
  spec.stack_bytes = kUpgradeStackBytes;
  const ResultCode rc = task_runner().start(
      spec, [request](TaskContext& ctx) { return upgrade_body(request, ctx); }, task_id);
  // When thread creation fails after an id was issued, that task is marked failed.
  if (rc == RC_ERROR && task_id && !task_id->empty()) task_fail(*task_id, "Failed to create upgrade thread");
  return rc;
}

// Visits every registered wallet except those whose name begins with '.', and skips wallets with
// no files in either import folder. A failed lock ends the whole step, while a busy health gate
// skips only the current wallet.
void legacy_startup_step(const std::atomic<bool>* stop) {
  if (!transport_initialized()) {
    log_error(CAT_GEN, "Cannot process legacy coins: transport not available");
    return;
  }
  int total_converted = 0, total_counterfeit = 0, wallets = 0;
  for (const WalletEntry& w : wallet_registry().entries()) {
    if (stopping(stop)) break;
    if (!w.name.empty() && w.name[0] == '.') continue;
    const int n1 = legacy_file_count(folder_of(w.path, WF_IMPORT_ZBV1));
    const int n2 = legacy_file_count(folder_of(w.path, WF_IMPORT_ZBV2));
    if (n1 + n2 == 0) continue;
    ++wallets;
    log_info(CAT_GEN, "Processing %d ZBv1 + %d ZBv2 coins in wallet %s", n1, n2, w.path.c_str());
    printf("  Upgrading legacy coins in wallet %s (%d ZBv1, %d ZBv2)...\n", w.path.c_str(), n1, n2);
    DepositLock deposit_lock;
    if (deposit_lock.acquire(WALLET_LOCK_WAIT, stop) != RC_OK) break;
    HealthClaim claim;
    if (!legacy_health_gate(&claim, stop)) {
      printf("    Upgrade failed (error %d)\n", static_cast<int>(RC_BUSY));
      continue;
    }
    WalletLockSet wallet_lock;
    if (wallet_lock.acquire({w.path}, WALLET_LOCK_WAIT, stop) != RC_OK) break;
    LegacyConvertOptions o;
    o.wallet = w.path;
    o.task_id = task_new_id();
    o.stop = stop;
    o.hold_last_journal = true;
    o.progress = [](int percent, const char* phase, const std::string& message) {
      printf("    [%s] %d%% %s\n", phase ? phase : "?", percent, message.c_str());
    };
    LegacyConvertOutcome conv;
    ResultCode rc = legacy_convert(o, &conv);
    // The retry reuses conv; legacy_convert resets it but keeps the held journal.
    if (rc == RC_NOT_FOUND && conv.converted == 0) {
      log_info(CAT_GEN, "No encryption key, retrying with ENC_TYPE_NONE");
      printf("    No encryption key available, using unencrypted mode...\n");
      o.unencrypted = true;
      rc = legacy_convert(o, &conv);
    }
    // A failure is reported only when nothing was converted. The held journal is released then
    // only if no notes were minted.
    if (rc != RC_OK && rc != RC_CONVERT_INCOMPLETE && conv.converted == 0) {
      log_error(CAT_GEN, "Upgrade failed (error %d) for wallet %s", static_cast<int>(rc), w.path.c_str());
      printf("    Upgrade failed (error %d)\n", static_cast<int>(rc));
      // A batch settled with every coin refused left no note: nothing waits for its journal.
      if (conv.totals.minted_notes == 0) legacy_release_journal(&conv);
      continue;
    }
    printf("    Converted: %d, Expired: %d, Counterfeit: %d\n", conv.converted, conv.expired, conv.counterfeit);
    total_converted += conv.converted;
    total_counterfeit += conv.counterfeit;
    if (conv.converted > 0 || conv.totals.minted_notes > 0) {
      printf("    Grading ZBv3 notes from %d converted legacy coins...\n", conv.converted);
      GradePhaseOutcome grade;
      CoinPhaseOptions opt;
      opt.wallet = w.path;
      opt.tag = o.task_id;
      opt.stop = stop;
      // Until the row stands the last journal stays: a crash or a failed grade leaves the notes to
      // the conversion recovery.
      if (deposit_grade_phase(opt, &grade) == RC_OK) {
        test_crash_point(kCrashGraded);
        printf("    Graded: %d bank, %d fracked, %d counterfeit\n", grade.bank, grade.fracked, grade.counterfeit);
        if (grade.fracked > 0) {
          printf("    Fixing %d fracked notes...\n", grade.fracked);
          post_convert_fix(w.path, o.task_id, nullptr, stop);
        }
        const uint64_t units = grade.spendable_units();
        if (units > 0) startup_receipt(w.path, o.task_id, grade, conv);
        if (units == 0 || book_upgrade(w.path, o.task_id, "Upgrade", units, "Upgraded legacy coins to ZBv3") == RC_OK)
          legacy_release_journal(&conv);
      }
    } else {
      legacy_release_journal(&conv);
    }
    if (rc == RC_CONVERT_INCOMPLETE) printf("    Some batches parked for automatic completion (do not retry those files)\n");
  }
  printf("Upgrade processing complete: %d converted, %d counterfeit across %d wallet%s\n", total_converted,
         total_counterfeit, wallets, wallets == 1 ? "" : "s");
  fflush(stdout);
}

// Scans exe_dir for legacy files of the requested mode (generation 0 marks a file that is not
// legacy) and converts them into the Default wallet, creating its structure if missing. Returns 0
// on success or when no files are found, and 1 on failure or when batches were parked.
int upgrade_tool(int mode, const std::string& exe_dir) {
  printf("\n=== Zorbit Upgrade Tool v%s ===\n\n", "2026-10-16");
  printf("Looking for coins in: %s\n", exe_dir.c_str());
  std::vector<std::string> files;
  for (const std::string& name : plain_files(exe_dir)) {
    const std::string path = path_join(exe_dir, name);
    const int gen = legacy_file_generation(path);
    if (gen == 0 || (mode != kUpgradeBoth && mode != gen)) continue;
    files.push_back(path);
  }
  if (files.empty()) {
    printf("No coin files found.\n");
    return 0;
  }
  printf("Found %d coin file%s.\n", static_cast<int>(files.size()), files.size() == 1 ? "" : "s");
  if (!transport_initialized()) {
    fprintf(stderr, "ERROR: Transport not available\n");
    return 1;
  }
  const std::string wallet = path_join(wallets_dir(), "Default");
  if (!is_dir(wallet)) wallet_create_structure(wallet);
  printf("Upgrade starting...\n");
  fflush(stdout);
  UpgradeRequest q;
  q.files = files;
  q.wallet_path = wallet;
  q.mode = mode;
  q.memo = "CLI upgrade";
  std::string task;
  // The task is created up front so upgrade_run reports into it; the tool itself completes or
  // fails it afterwards.
  task_create(&task, "upgrade task created from the command line");
  q.task_id = task;
  // A key coin is used when the wallet has one; the conversion falls back to unencrypted itself.
  q.unencrypted = false;
  UpgradeResult r;
  const ResultCode rc = upgrade_run(
      q,
      [](int, const char*, const std::string&) {
        printf(".");
        fflush(stdout);
      },
      &r);
  printf("\n");
  if (rc != RC_OK && rc != RC_CONVERT_INCOMPLETE) {
    task_fail(task, r.final_message.c_str());
    fprintf(stderr, "ERROR: Upgrade failed: %s\n", short_name(rc));
    return 1;
  }
  task_complete(task, r.final_message.c_str(), nullptr);
  char date[32];
  const time_t now = time(nullptr);
  struct tm tm_local {};
  localtime_r(&now, &tm_local);
  strftime(date, sizeof date, "%Y%m%d_%H%M%S", &tm_local);
  printf("%s\n\n", rc == RC_OK ? "Upgrade complete!" : "Upgrade finished with batches parked.");
  printf("=== UPGRADE RECEIPT ===\n");
  printf("Date: %s\n", date);
  printf("Results:\n");
  printf("  Converted to ZBv3: %d\n", r.converted);
  printf("  Bank (authentic): %d\n", r.bank);
  printf("  Fracked (needs fixing): %d\n", r.fracked);
  if (r.expired > 0) printf("  Expired (not converted): %d\n", r.expired);
  if (r.legacy_counterfeit > 0) printf("  Legacy counterfeit/spent: %d\n", r.legacy_counterfeit);
  if (r.grade_counterfeit > 0) printf("  Counterfeit (grading): %d\n", r.grade_counterfeit);
  if (r.limbo > 0) printf("  Limbo (uncertain): %d\n", r.limbo);
  if (r.parked_batches > 0) printf("  Parked batches (finished automatically later): %d\n", r.parked_batches);
  // Integer division keeps only whole units; any fraction is dropped from the printed total.
  const unsigned long long whole = static_cast<unsigned long long>(r.graded_units / kUnitsPerZorbit);
  printf("Total deposited: %llu Zorbit%s\n", whole, whole == 1 ? "" : "s");
  printf("========================\n\n");
  printf("Your coins are in: %s\n", wallet.c_str());
  fflush(stdout);
  return rc == RC_OK ? 0 : 1;
}
