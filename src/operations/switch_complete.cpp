/*
 * Finishes a switch journal by deriving its notes from the journal, detecting them on every server
 * with the wallet's key coin (or unencrypted), and sending the switch request to each server that
 * does not yet hold every note. Each note's count of holding servers is then compared with the
 * quorum through its weakest note. At quorum, finish_landed writes the notes to Grade, grades the
 * wallet, writes the ledger row, files the sources in Imported and deletes the journal, in that
 * order, so a failure at any step leaves the journal for another pass. convert_recovery detects
 * first and calls switch_complete only when a note is below quorum; switch_complete_now only tries
 * the locks before calling it.
 */
#include "operations/switch_complete.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/coin.h"
#include "coins/coin_file.h"
#include "coins/pown.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "net/status_codes.h"
#include "operations/convert_recovery.h"
#include "operations/deposit_files.h"
#include "operations/deposit_pown.h"
#include "operations/legacy_files.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "services/convert_credit.h"
#include "services/detect.h"
#include "services/pown_write_back.h"
#include "services/switch_journal.h"
#include "services/switch_request.h"

namespace {

// Drops the last four characters of the base name, so "abc.bin" gives "abc"; a name of four
// characters or fewer is kept whole. The stem tags the note files, the grading, the ledger row and
// the staged folder name.
std::string stem_of(const std::string& journal) {
  std::string name = base_name(journal);
  if (name.size() > 4) name.resize(name.size() - 4);
  return name;
}

// The journal's notes as coins, with their numbers derived from the session values.
ResultCode notes_as_coins(const SwitchJournal& j, std::vector<Coin>* coins) {
  // One default coin per note; on the first note whose numbers cannot be derived the error is
  // returned and later coins stay default.
  coins->assign(j.notes.size(), Coin());
  for (size_t k = 0; k < j.notes.size(); ++k) {
    Coin& c = (*coins)[k];
    c.serial_number = j.notes[k].serial_number;
    c.denomination = j.notes[k].denomination;
    const ResultCode rc = switch_note_numbers(j, c.denomination, c.serial_number, c.an);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

// The encryption the wallet's key coin gives, or none.
ConvertEncryption choose_encryption(const std::string& wallet) {
  ConvertContext ctx;
  ctx.wallet = wallet;
  ConvertEncryption e;
  // Any failure of convert_credit gives a default ConvertEncryption, whose type 0 makes
  // detect_notes detect unencrypted.
  if (convert_credit(ctx, &e) != RC_OK) e = ConvertEncryption();
  return e;
}

// Detects the notes with the key coin, or unencrypted without one.
ResultCode detect_notes(const ConvertEncryption& e, const std::vector<Coin>& coins, DetectSummary* summary,
                        std::vector<DetectDetail>* detail) {
  // Detail is sized to the coins before the empty check so callers can index it per note; with no
  // coins nothing is detected and the summary is untouched.
  detail->assign(coins.size(), DetectDetail());
  if (coins.empty()) return RC_OK;
  if (e.type != 0) return detect_execute(e.key, coins.data(), coins.size(), summary, detail->data());
  return detect_hash(coins.data(), coins.size(), summary, detail->data(), nullptr);
}

// Only codes in the authentic group count as a server holding a note; network errors, failures and
// untried codes do not.
bool passed(uint8_t code) { return pown_group(code) == POWN_GROUP_AUTHENTIC; }

// The sources of a completion: the folder's legacy files, one batch of one generation.
ResultCode read_source_folder(const std::string& folder, std::vector<SwitchSource>* sources, uint8_t* shard,
                              std::vector<std::string>* files) {
  std::vector<std::string> names;
  // A missing or unlistable folder reads as RC_NOT_FOUND, which switch_complete treats as a reason
  // to use the journal's embedded sources.
  if (list_dir(folder, LIST_FILES, &names) != RC_OK) return RC_NOT_FOUND;
  // Sorted names give a fixed file order, so the file index handed to legacy_read_file (the count
  // of files accepted so far) is the same on every run.
  std::sort(names.begin(), names.end());
  std::vector<LegacyCoin> coins;
  for (const std::string& n : names) {
    const std::string path = path_join(folder, n);
    const int gen = legacy_file_generation(path);
    // Files of another generation, and unparsable ones below, never enter `files`, so they are not
    // moved to Imported later.
    if (gen != 1 && gen != 2) continue;
    std::vector<LegacyCoin> read;
    const ResultCode rc = legacy_read_file(path, gen, uint32_t(files->size()), &read);
    if (rc != RC_OK) {
      log_warn(CAT_CMD, "Completion: cannot parse source file %s (error %d)", path.c_str(), int(rc));
      continue;
    }
    files->push_back(path);
    coins.insert(coins.end(), read.begin(), read.end());
  }
  // RC_INVALID_PARAM here, unlike RC_NOT_FOUND, makes switch_complete stop instead of falling back
  // to embedded sources.
  if (coins.size() > kSwitchMaxSources) {
    log_error(CAT_CMD, "Completion: source folder %s exceeds one batch (%d coins > %d) — it must hold exactly one journalled batch",
              folder.c_str(), int(coins.size()), int(kSwitchMaxSources));
    return RC_INVALID_PARAM;
  }
  if (coins.empty()) return RC_NOT_FOUND;
  // Every coin must share coins[0]'s generation; with generations 1, 1, 2 the check fails at k =
  // 2.
  for (size_t k = 1; k < coins.size(); ++k)
    if (coins[k].generation != coins[0].generation) {
      log_error(CAT_CMD, "Completion: mixed shards in %s (coin %d shard %d vs %d)", folder.c_str(), int(k),
                int(coins[k].generation), int(coins[0].generation));
      return RC_INVALID_PARAM;
    }
  *shard = coins[0].generation;
  sources->assign(coins.size(), SwitchSource());
  for (size_t k = 0; k < coins.size(); ++k) {
    (*sources)[k].group = coins[k].group;
    (*sources)[k].serial_number = coins[k].serial_number;
    std::memcpy((*sources)[k].an, coins[k].an, sizeof coins[k].an);
  }
  return RC_OK;
}

// The staged folder is <import folder>/Incomplete/<stem>; an unresolved wallet folder gives an
// empty string, which has_files reads as no files.
std::string staged_folder(const std::string& wallet, int index, const std::string& stem) {
  std::string import;
  if (wallet_folder_path(wallet, index, &import) != RC_OK) return std::string();
  return path_join(path_join(import, "Incomplete"), stem);
}

bool has_files(const std::string& folder) {
  std::vector<std::string> names;
  return !folder.empty() && list_dir(folder, LIST_FILES, &names) == RC_OK && !names.empty();
}

// Writes the notes to Grade with their per-server codes; a note whose pair the wallet already holds
// is not written again. RC_OK when every note is on disk; RC_FILE otherwise.
ResultCode write_notes(const std::string& wallet, const std::string& tag, std::vector<Coin>& notes) {
  std::string grade;
  if (wallet_folder_path(wallet, WF_GRADE, &grade) != RC_OK) return RC_FILE;
  // Without the wallet's list a note could be written over a file of the same pair.
  ExistingCoins existing;
  if (existing_coins_load(wallet, &existing) != RC_OK) return RC_FILE;
  std::vector<std::string> paths;
  std::vector<Coin> fresh;
  int on_disk = 0;
  for (const Coin& c : notes) {
    // A pair already in the wallet counts as on disk without being written again.
    if (existing.contains(c.denomination, c.serial_number)) {
      ++on_disk;
      continue;
    }
    std::string name;
    // The name is tried with the tag, then without; a note that gets no name is neither written
    // nor counted, so the result becomes RC_FILE.
    if (coin_single_file_name(c, tag, &name) != RC_OK && coin_single_file_name(c, "", &name) != RC_OK) {
      log_error(CAT_CMD, "Failed to write new coin SN %u", c.serial_number);
      continue;
    }
    // Adding the pair keeps a second note with the same denomination and serial in this batch from
    // being written twice; it then counts as on disk.
    existing.add(c.denomination, c.serial_number);
    paths.push_back(path_join(grade, name));
    fresh.push_back(c);
  }
  size_t done = 0;
  // `done` is how many of the batch were written; the ones from `done` on are logged as failed.
  if (!fresh.empty()) coin_file_write_batch(paths, fresh, &done);
  for (size_t k = done; k < fresh.size(); ++k) log_error(CAT_CMD, "Failed to write new coin SN %u", fresh[k].serial_number);
  on_disk += int(done);
  log_info(CAT_CMD, "Wrote %d of %d new ZBv3 coins to Grade", on_disk, int(notes.size()));
  // For example 10 notes, 3 already held and 6 written gives 9, not 10, so RC_FILE.
  return on_disk == int(notes.size()) ? RC_OK : RC_FILE;
}

// Files the sources read from staged folders in Imported and removes emptied folders.
int retire_sources(const std::string& wallet, const std::vector<std::string>& files,
                   const std::vector<std::string>& folders) {
  std::string imported;
  // Without an Imported path nothing is moved and no folder is removed.
  if (wallet_folder_path(wallet, WF_IMPORTED, &imported) != RC_OK) return 0;
  make_dirs(imported);
  int moved = 0;
  for (const std::string& f : files)
    if (move_into_folder(f, imported, base_name(f)) == RC_OK) ++moved;
  // The Imported folder is synced once, through a path inside it, and only when something moved.
  if (moved > 0) sync_folder_of(path_join(imported, "x"));
  for (const std::string& d : folders)
    if (is_dir(d) && ::rmdir(d.c_str()) != 0 && errno != ENOENT)
      log_warn(CAT_CMD, "Completion: staging folder %s kept (not empty)", d.c_str());
  return moved;
}

// The end of a landed switch: notes on disk, graded, sources filed, ledger row, journal deleted.
ResultCode finish_landed(const std::string& wallet, const std::string& journal, std::vector<Coin>& notes,
                         const std::vector<std::string>& source_files, const std::vector<std::string>& folders,
                         const char* who, SwitchCompletion* out) {
  const std::string stem = stem_of(journal);
  const ResultCode wrc = write_notes(wallet, stem, notes);
  if (wrc != RC_OK) return wrc;
  // A crash here leaves the notes in Grade with the journal kept; the next pass finds their pairs
  // held and does not write them again.
  test_crash_point("switch_complete:notes_written");
  CoinPhaseOptions opt;
  opt.wallet = wallet;
  opt.tag = stem;
  GradePhaseOutcome grade;
  // Grading runs with the stem as tag, and its bank and fracked counts are what convert_recovery
  // reports as returned.
  const ResultCode grc = deposit_grade_phase(opt, &grade);
  if (grc != RC_OK) {
    // The journal stays: the next pass finds the notes held, grades them and writes the row.
    log_error(CAT_CMD, "%s: grade failed (error %d); notes are in Grade/", who, int(grc));
    return grc;
  }
  out->bank = grade.bank;
  out->fracked = grade.fracked;
  log_info(CAT_CMD, "Convert recovery: graded bank=%d fracked=%d limbo=%d counterfeit=%d", grade.bank, grade.fracked,
           grade.limbo, grade.counterfeit);
  // The row before the sources are filed: a pass after a ledger failure still finds its sources.
  const ResultCode lrc = convert_ledger_catch_up(wallet, stem, stem);
  if (lrc != RC_OK) return lrc;
  const int moved = retire_sources(wallet, source_files, folders);
  log_info(CAT_CMD, "Completion: moved %d of %d consumed source files to Imported", moved, int(source_files.size()));
  // The journal is removed last; a failed remove counts only when the file still exists.
  const ResultCode drc = remove_file(journal);
  if (drc != RC_OK && exists(journal)) {
    log_error(CAT_CMD, "%s: journal %s could not be deleted (error %d)", who, journal.c_str(), int(drc));
    return drc;
  }
  // The deletion is synced before the completion is reported as landed.
  sync_folder_of(journal);
  out->landed = true;
  return RC_OK;
}

}  // namespace

ResultCode switch_complete(const std::string& wallet, const std::string& journal_path, const std::string& source_folder,
                           bool dry_run, uint32_t deadline_ms, const std::atomic<bool>* stop, SwitchCompletion* out) {
  // `out` is reset only after this check, so a call refused here leaves it untouched.
  if (!out || wallet.empty() || journal_path.empty()) return RC_INVALID_PARAM;
  *out = SwitchCompletion();
  out->journal = journal_path;
  out->dry_run = dry_run;
  // The start time bounds the whole run against `deadline_ms`, detection included.
  const uint64_t started = ticks_ms();
  SwitchJournal j;
  ResultCode rc = switch_journal_read(journal_path, &j);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Completion: unreadable journal %s (error %d)", journal_path.c_str(), int(rc));
    return rc;
  }
  out->note_count = int(j.notes.size());
  std::vector<Coin> notes;
  if ((rc = notes_as_coins(j, &notes)) != RC_OK) return rc;

  // Sources: the given folder, else the staged one, else those the journal carries.
  const std::string stem = stem_of(journal_path);
  std::string folder = source_folder;
  std::vector<std::string> folders;
  // A caller's folder leaves `folders` empty, so no staging folder is removed afterwards.
  if (folder.empty()) {
    const std::string v2 = staged_folder(wallet, WF_IMPORT_ZBV2, stem);
    const std::string v1 = staged_folder(wallet, WF_IMPORT_ZBV1, stem);
    // ZBv2 is used when it holds files, else ZBv1 even if empty; reading that then fails with
    // RC_NOT_FOUND and the embedded sources are tried.
    folder = has_files(v2) ? v2 : v1;
    folders = {v2, v1};
  }
  std::vector<SwitchSource> sources;
  std::vector<std::string> files;
  uint8_t shard = 0;
  rc = read_source_folder(folder, &sources, &shard, &files);
  // Only a too-large or mixed batch ends the run here; other read failures fall through to the
  // journal's embedded sources.
  if (rc == RC_INVALID_PARAM) return rc;
  if (rc != RC_OK) {
    // Cleared so files read before the failure are not filed in Imported when embedded sources are
    // used.
    files.clear();
    if (!j.has_tail || j.sources.empty()) {
      log_error(CAT_CMD, "Completion: no usable source batch in %s (error %d) — journal retained", folder.c_str(),
                int(rc));
      return rc;
    }
    log_info(CAT_CMD, "Completion: no staged folder (%s, error %d) — using %d source coins embedded in the v2 journal",
             folder.c_str(), int(rc), int(j.sources.size()));
    sources = j.sources;
    shard = j.shard;
  }
  out->source_count = int(sources.size());
  out->shard = shard;
  // A request the servers could not take is refused before anything is sent.
  if (j.notes.size() > 0xFFFF || switch_request_size(sources.size(), j.notes.size()) > kSwitchBodyMax) {
    log_error(CAT_CMD, "Completion: journal %s — %d notes and %d sources do not fit one request; nothing sent",
              journal_path.c_str(), int(j.notes.size()), int(sources.size()));
    return RC_INVALID_PARAM;
  }

  const ConvertEncryption enc = choose_encryption(wallet);
  DetectSummary summary;
  std::vector<DetectDetail> detail;
  rc = detect_notes(enc, notes, &summary, &detail);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Completion: detect failed (error %d) for %s — nothing sent, journal retained", int(rc),
              journal_path.c_str());
    return rc;
  }
  log_info(CAT_CMD, "Completion: journal %s — %d notes, %d source coins (shard %d), %s mode", journal_path.c_str(),
           out->note_count, out->source_count, int(shard), dry_run ? "DRY-RUN (175 test mode)" : "live");
  uint32_t session_id = 0;
  while (!dry_run && session_id == 0) random_fill_fallback(&session_id, sizeof session_id);

  // held[s][k]: note k passed on server s, before or through this run.
  std::vector<std::vector<uint8_t>> codes(kServerCount, std::vector<uint8_t>(notes.size(), POWN_UNTRIED));
  for (int s = 0; s < kServerCount; ++s) {
    // A server counts as done before only when every note already passed there; with no notes
    // `all` starts false and every server is contacted.
    bool all = !notes.empty();
    for (size_t k = 0; k < notes.size(); ++k) all = all && passed(detail[k].codes[s]);
    if (all) {
      out->nodes[s].done_before = true;
      std::fill(codes[s].begin(), codes[s].end(), uint8_t(POWN_AUTH_SUCCESS));
      continue;
    }
    // A stop leaves the server's codes at POWN_UNTRIED, which does not count as held.
    if (stop && stop->load()) continue;
    uint32_t left = 0;
    // A deadline of 0 means no limit and sends `left` as 0; with deadline 30000 and 12000 spent,
    // `left` is 18000.
    if (deadline_ms) {
      const uint64_t spent = ticks_ms() - started;
      if (spent >= deadline_ms) continue;  // not contacted: counts as not answered
      left = uint32_t(deadline_ms - spent);
    }
    std::vector<uint8_t> body;
    // Each server's body carries that server's session values and index.
    if (switch_request_body(session_id, shard, sources, j.sessions[s], j.notes, s, &body) != RC_OK) return RC_INVALID_PARAM;
    SwitchAnswer a;
    switch_send(s, shard, body, enc, sources.size(), notes.size(), left, &a);
    // Marked as replayed even when the transport then fails.
    out->nodes[s].replayed = true;
    ++out->replayed_count;
    out->nodes[s].status = a.status;
    if (a.transport_failed) {
      log_warn(CAT_CMD, "Completion KOVRA %2d: transport failed", s);
      std::fill(codes[s].begin(), codes[s].end(), uint8_t(POWN_NET_ERROR));
    } else if (a.refused) {
      log_warn(CAT_CMD, "Completion KOVRA %2d: refused with status %d (%s)", s, a.status,
               status_text(KovraStatus(a.status)));
      std::fill(codes[s].begin(), codes[s].end(), uint8_t(POWN_FAIL_SUCCESS));
    } else {
      log_info(CAT_CMD, "Completion KOVRA %2d: status %d, %d of %d targets minted%s", s, a.status, a.minted,
               int(notes.size()), dry_run ? " (test mode — nothing changed)" : "");
      // The first `minted` notes count as held; with 3 of 5 minted, notes 0 to 2 pass and 3 to 4
      // fail.
      for (size_t k = 0; k < notes.size(); ++k)
        codes[s][k] = int(k) < a.minted ? uint8_t(POWN_AUTH_SUCCESS) : uint8_t(POWN_FAIL_SUCCESS);
    }
  }
  // Starts at kServerCount and drops to the lowest per-note count; with no notes it is 0, which is
  // always below quorum.
  int weakest = notes.empty() ? 0 : kServerCount;
  for (size_t k = 0; k < notes.size(); ++k) {
    int held = 0;
    for (int s = 0; s < kServerCount; ++s) {
      // The codes go into each note's pown_status, which the written files and grading carry.
      notes[k].pown_status[s] = codes[s][k];
      held += passed(codes[s][k]) ? 1 : 0;
    }
    weakest = std::min(weakest, held);
  }
  out->min_note_auth = weakest;
  // A dry run reports the count it would reach but never writes, grades or deletes.
  if (dry_run) {
    log_info(CAT_CMD, "Completion DRY-RUN result: weakest note would be %d/25 authentic (quorum 13) — nothing was changed",
             weakest);
    return RC_RECOVERY_PENDING;
  }
  if (weakest < kQuorum) {
    log_warn(CAT_CMD, "Completion: weakest note at %d/25 (< 13) — journal and sources RETAINED; run again after the refusing KOVRA recover, or escalate",
             weakest);
    return RC_RECOVERY_PENDING;
  }
  rc = finish_landed(wallet, journal_path, notes, files, folders, "Completion", out);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Completion: switch landed but finishing it failed (error %d) — journal RETAINED", int(rc));
    return rc;
  }
  log_info(CAT_CMD, "Completion: switch landed — weakest note %d/25, %d notes graded, journal %s deleted", weakest,
           out->note_count, journal_path.c_str());
  return RC_OK;
}

ResultCode convert_recovery(const std::string& wallet, const std::string& journal_path, int* coins_returned) {
  // Zeroed first so every failing path reports no coins returned.
  if (coins_returned) *coins_returned = 0;
  SwitchJournal j;
  ResultCode rc = switch_journal_read(journal_path, &j);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Convert recovery: unreadable journal %s (error %d) — left in place", journal_path.c_str(), int(rc));
    return rc;
  }
  std::vector<Coin> notes;
  if ((rc = notes_as_coins(j, &notes)) != RC_OK) return rc;
  const ConvertEncryption enc = choose_encryption(wallet);
  if (enc.type == 0) log_info(CAT_CMD, "Convert recovery: no encryption key, detecting unencrypted");
  DetectSummary summary;
  std::vector<DetectDetail> detail;
  rc = detect_notes(enc, notes, &summary, &detail);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Convert recovery: detect failed (error %d) for %s — journal RETAINED for a later attempt",
              int(rc), journal_path.c_str());
    return rc;
  }
  log_info(CAT_CMD, "Convert recovery: detect on %d coins — authentic=%d fracked=%d counterfeit=%d errors=%d",
           summary.coins, summary.authentic, summary.fracked, summary.counterfeit, summary.errors);
  // The weakest count here comes from detection alone; nothing has been sent yet.
  int weakest = notes.empty() ? 0 : kServerCount;
  for (size_t k = 0; k < notes.size(); ++k) {
    int held = 0;
    for (int s = 0; s < kServerCount; ++s) held += passed(detail[k].codes[s]) ? 1 : 0;
    weakest = std::min(weakest, held);
  }
  SwitchCompletion report;
  if (weakest < kQuorum) {
    log_warn(CAT_CMD, "Convert recovery: journal %s has a note at only %d/25 authentic (< 13 quorum) — switch did not fully land; attempting completion",
             journal_path.c_str(), weakest);
    // A live completion with default sources, no deadline and no stop; any failure is reported as
    // RC_RECOVERY_PENDING with the journal kept.
    rc = switch_complete(wallet, journal_path, "", false, 0, nullptr, &report);
    if (rc != RC_OK) {
      log_warn(CAT_CMD, "Convert recovery: completion did not land (error %d) — journal RETAINED", int(rc));
      return RC_RECOVERY_PENDING;
    }
  } else {
    // The detect codes become the notes' status, as the servers' answers do in switch_complete.
    for (size_t k = 0; k < notes.size(); ++k) std::memcpy(notes[k].pown_status, detail[k].codes, kServerCount);
    const std::string stem = stem_of(journal_path);
    std::vector<std::string> files, folders;
    // Every file in both staged folders is filed, without parsing them as read_source_folder does.
    for (int index : {WF_IMPORT_ZBV1, WF_IMPORT_ZBV2}) {
      const std::string d = staged_folder(wallet, index, stem);
      if (d.empty()) continue;
      folders.push_back(d);
      std::vector<std::string> names;
      if (list_dir(d, LIST_FILES, &names) == RC_OK)
        for (const std::string& n : names) files.push_back(path_join(d, n));
    }
    rc = finish_landed(wallet, journal_path, notes, files, folders, "Convert recovery", &report);
    if (rc != RC_OK) {
      log_error(CAT_CMD, "Convert recovery: could not write recovered coins (error %d) — journal RETAINED", int(rc));
      return rc;
    }
    if (!files.empty())
      log_info(CAT_CMD, "Convert recovery: retired %d consumed source file(s) to Imported", int(files.size()));
  }
  // Bank plus fracked from whichever path graded the notes; the report stays zero if neither did.
  if (coins_returned) *coins_returned = report.bank + report.fracked;
  return RC_OK;
}

ResultCode switch_complete_now(const std::string& wallet, const std::string& journal_path,
                               const std::string& source_folder, bool dry_run, SwitchCompletion* out) {
  DepositLock deposit_lock;
  // Only tries, never waits; the deposit lock is taken before the wallet lock, in the same order
  // the other callers use.
  if (deposit_lock.acquire(WALLET_LOCK_TRY) != RC_OK) return RC_BUSY;
  WalletLockSet wallet_lock;
  if (wallet_lock.acquire({wallet}, WALLET_LOCK_TRY) != RC_OK) return RC_BUSY;
  // The fixed overall deadline bounds a handler's wait on the network.
  return switch_complete(wallet, journal_path, source_folder, dry_run, kSwitchCompleteDeadlineMs, nullptr, out);
}
