/*
 * Converts one batch of legacy coins into new notes and drains any credit that a transaction still
 * holds. convert_credit_run draws one identifier per server and creates the journal. It then sends
 * the coins in runs per generation, tallies verdicts and hands over to credit_drain. credit_drain
 * drives a Drainer whose two steps alternate: finish_outstanding picks up targets left from
 * before, and pass queries the credit, splits it, asks for serial numbers and mints. Both steps
 * share the Drainer's stall counter, known credit and ExistingCoins set. The journal is always
 * rewritten before a pickup and after notes are written, so a crash leaves it naming every target
 * a server may hold.
 */
#include "services/convert_credit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "base/amount.h"
#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/coin_holding.h"
#include "coins/wallet.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "services/detect.h"
#include "services/pown_write_back.h"

namespace {

// Draws tried per server identifier in draw_ids before the run gives up with RC_ERROR.
constexpr int kMaxIdDraws = 9;
// Consecutive pickups or passes without progress, counted in Drainer::stall, after which the drain
// stops.
constexpr int kStallLimit = 3;
// The top denomination code: credit_split puts all remaining credit here, and make_targets fills
// it first.
constexpr int8_t kHighestCode = kConvertCodes - 1;

// ---- notes ----

Coin note_of(const CreditTarget& t) {
  // Carries the target's serial number, denomination, authenticity bytes and per-server status
  // into a Coin, so the written note records what each server said.
  Coin c;
  c.serial_number = t.serial_number;
  c.denomination = t.denomination;
  std::memcpy(c.an, t.an, sizeof c.an);
  std::memcpy(c.pown_status, t.pown_status, sizeof c.pown_status);
  return c;
}

// Value of one note of `code` in units: kUnitsPerZorbit times 10 to the power of code, so code 2
// is 100 Zorbit.
uint64_t note_units(int8_t code) {
  uint64_t u = kUnitsPerZorbit;
  for (int i = 0; i < code; ++i) u *= 10;
  return u;
}

// Writes the notes of `targets[which]` into Grade; `written[k]` tells which are on disk. A note whose
// file name is already taken is never replaced: it is taken as written before.
void write_notes(const ConvertContext& ctx, const std::string& grade, const std::vector<CreditTarget>& targets,
                 const std::vector<size_t>& which, ExistingCoins* existing, std::vector<bool>* written,
                 std::vector<bool>* existed) {
  // Both flag vectors are sized to `which`, so entry k always refers to targets[which[k]].
  written->assign(which.size(), false);
  existed->assign(which.size(), false);
  std::vector<std::string> paths;
  std::vector<Coin> notes;
  std::vector<size_t> slot;
  for (size_t k = 0; k < which.size(); ++k) {
    const CreditTarget& t = targets[which[k]];
    Coin note = note_of(t);
    std::string name;
    // The name is tried with the task tag first, then untagged; when both fail, the note is
    // neither written nor existed, and the caller keeps it as a failed save.
    if (coin_single_file_name(note, ctx.task_id, &name) != RC_OK && coin_single_file_name(note, "", &name) != RC_OK)
      continue;
    const std::string path = path_join(grade, name);
    // A file already on disk under this name is joined to `existing` and left untouched. A rerun
    // after a crash between the write and the journal update therefore does not write a second
    // copy.
    if (exists(path)) {
      (*existed)[k] = true;
      existing->add(t.denomination, t.serial_number);
      continue;
    }
    paths.push_back(path);
    notes.push_back(std::move(note));
    slot.push_back(k);
  }
  if (notes.empty()) return;
  // Only the first `done` paths of the batch count as written; `slot` maps each of them back to
  // its index k in `which`.
  size_t done = 0;
  coin_file_write_batch(paths, notes, &done);
  for (size_t j = 0; j < done && j < slot.size(); ++j) (*written)[slot[j]] = true;
}

// State of one credit_drain call. `stall` is shared by finish_outstanding and pass: any settled
// target or new note resets it, and each empty round adds one.
struct Drainer {
  const ConvertContext& ctx;
  const ConvertEncryption& enc;
  const TransactionIds& ids;
  const std::string& journal;
  std::string grade;
  ExistingCoins* existing;
  DrainOutcome* out;
  std::optional<uint64_t> known;  // the credit the last answers reported: no query needed
  int stall = 0;

  // The journal is replaced by exactly `targets`. On failure the outcome is marked incomplete, and
  // every caller ends the drain.
  ResultCode save_journal(const std::vector<CreditTarget>& targets) {
    const ResultCode rc = credit_journal_write(ids, journal, targets.data(), targets.size());
    if (rc != RC_OK) out->incomplete = true;
    return rc;
  }

  // Only a pickup that some server answered with a body overwrites `landed`, so it keeps the last
  // nonzero count.
  void note_landed(const PickupCall& p) {
    if (p.bodies > 0) out->landed = p.bodies;
  }

  // Writes the minted targets of `targets[which]`; returns the indices whose write failed.
  std::vector<size_t> save_minted(const std::vector<CreditTarget>& targets, const std::vector<size_t>& which,
                                  int* settled) {
    std::vector<bool> written, existed;
    write_notes(ctx, grade, targets, which, existing, &written, &existed);
    std::vector<size_t> failed;
    for (size_t k = 0; k < which.size(); ++k) {
      const CreditTarget& t = targets[which[k]];
      // A file that already existed counts as written and settled, but minted_units is raised only
      // for notes this call actually wrote.
      if (existed[k]) {
        ++out->notes_written;
        ++*settled;
      } else if (written[k]) {
        existing->add(t.denomination, t.serial_number);
        ++out->notes_written;
        out->minted_units += note_units(t.denomination);
        ++*settled;
      } else {
        log_error(CAT_CMD, "convert credit: minted but save failed for ZBv3 SN %u", t.serial_number);
        // Failed indices go back to the caller, which keeps those targets outstanding and
        // journaled.
        failed.push_back(which[k]);
      }
    }
    return failed;
  }

  // Step 1: picks up the targets an earlier pass or run left outstanding until none is left or
  // three passes in a row settle nothing. False when the drain ends here.
  bool finish_outstanding(std::vector<CreditTarget>* outstanding) {
    while (!outstanding->empty()) {
      if (convert_stopping(ctx)) {
        out->incomplete = true;
        return false;
      }
      PickupCall p;
      // The pickup sends every outstanding target; target_minted_on then reads how many servers
      // hold each one.
      if (convert_pickup(ctx, enc, ids, outstanding, &p) != RC_OK) {
        out->incomplete = true;
        return false;
      }
      note_landed(p);
      // When a quorum no longer knows the transaction, pickups cannot answer, so settle_unknown
      // takes over and always ends the drain.
      if (p.unknown_txn >= kQuorum) return settle_unknown(outstanding);
      // The answers tell the credit left, so the query after the last target is not needed.
      known.reset();
      // Kept only when a quorum answered with bodies; credit() uses it only if this loop empties
      // the outstanding list.
      if (p.bodies >= kQuorum) known = consensus_credit_zorbit(p.credits, kServerCount);
      std::vector<CreditTarget> kept;
      std::vector<size_t> minted;
      int settled = 0;
      for (size_t k = 0; k < outstanding->size(); ++k) {
        const CreditTarget& t = (*outstanding)[k];
        const int on = target_minted_on(t);
        if (existing->contains(t.denomination, t.serial_number)) {
          ++settled;
        } else if (on >= kQuorum) {
          // A target held by a quorum is saved below; one held by some servers, or judged by too
          // few bodies, waits for another pickup.
          minted.push_back(k);
        } else if (on >= 1 || p.bodies < kQuorum) {
          kept.push_back(t);
        } else {
          ++settled;  // refused by 13 servers with nothing minted: its credit is still there
        }
      }
      // Targets that were minted but failed to save stay outstanding, so a later pass can write
      // them again.
      for (size_t k : save_minted(*outstanding, minted, &settled)) kept.push_back((*outstanding)[k]);
      *outstanding = std::move(kept);
      // The remaining list reaches the journal before the next pickup, so settled targets are not
      // retried after a crash.
      if (save_journal(*outstanding) != RC_OK) return false;
      if (outstanding->empty()) break;
      stall = settled > 0 ? 0 : stall + 1;
      if (stall >= kStallLimit) {
        // A nonzero unspent credit makes convert_credit_run retain the journal and park the batch.
        out->unspent_zorbit = 1;
        return false;
      }
    }
    return true;
  }

  // The transaction is gone on 13 or more servers (settled and expired, or the servers lost it)
  // while targets are outstanding: no pickup can tell any more, so each target is looked up by its
  // journaled numbers. Held by 13 or more servers: its note is written; refused by 13 or more:
  // dropped (never minted); anything else stays outstanding. Always ends the drain.
  bool settle_unknown(std::vector<CreditTarget>* outstanding) {
    log_warn(CAT_CMD, "convert credit: txid unknown with %d unsaved targets \xE2\x80\x94 settling them by detect-hash",
             int(outstanding->size()));
    // The transaction is gone, so no credit can be left on it to spend.
    out->unspent_zorbit = 0;
    const size_t n = outstanding->size();
    std::vector<Coin> notes;
    notes.reserve(n);
    for (const CreditTarget& t : *outstanding) notes.push_back(note_of(t));
    DetectSummary summary;
    std::vector<DetectDetail> detail(n);
    // detect_hash asks each server about the notes themselves, by serial number and authenticity
    // bytes, without needing the transaction.
    if (detect_hash(notes.data(), n, &summary, detail.data(), nullptr) != RC_OK) {
      out->incomplete = true;
      return false;
    }
    std::vector<CreditTarget> kept;
    std::vector<size_t> held;
    int settled = 0;
    for (size_t k = 0; k < n; ++k) {
      CreditTarget& t = (*outstanding)[k];
      // The per-server codes are copied into the target, so the journal written below records
      // them.
      std::memcpy(t.pown_status, detail[k].codes, sizeof t.pown_status);
      if (existing->contains(t.denomination, t.serial_number)) {
        ++settled;
      } else if (detail[k].passes >= kQuorum) {
        held.push_back(k);
      } else if (detail[k].fails >= kQuorum) {
        log_info(CAT_CMD, "convert credit: target SN %u den %d refused by %d KOVRA \xE2\x80\x94 never minted, dropped",
                 t.serial_number, t.denomination, detail[k].fails);
        ++settled;
      } else {
        kept.push_back(t);
      }
    }
    for (size_t k : save_minted(*outstanding, held, &settled)) kept.push_back((*outstanding)[k]);
    *outstanding = std::move(kept);
    // A failed write already marks the outcome incomplete; nothing else depends on the result
    // here.
    save_journal(*outstanding);
    if (!outstanding->empty()) out->incomplete = true;
    return false;
  }

  // Step 2: the consensus credit, or false when the drain ends (failed query, unknown transaction).
  bool credit(const std::vector<CreditTarget>& outstanding, uint64_t* zorbit) {
    // The reported credit is used only when no target is outstanding; otherwise a pickup may have
    // changed it, and the servers are asked again.
    if (known && outstanding.empty()) {
      *zorbit = *known;
      known.reset();
      log_info(CAT_CMD, "convert credit: %llu ZB credited, as 13 or more KOVRA just reported",
               (unsigned long long)*zorbit);
      out->unspent_zorbit = *zorbit;
      // A zero credit ends the drain as finished: nothing is left to mint.
      return *zorbit > 0;
    }
    known.reset();
    AuthenticateCall a;
    std::vector<CoinMarks> none;
    // Sent with no coins; only the answers' credits and unknown-transaction count are read.
    if (convert_authenticate(ctx, enc, ids, kLegacyGeneration1, nullptr, {}, &none, &a) != RC_OK) {
      out->incomplete = true;
      return false;
    }
    if (a.unknown_txn >= kQuorum) {
      if (!outstanding.empty()) {
        log_error(CAT_CMD, "convert credit: txid unknown with %d unsaved targets", int(outstanding.size()));
        out->incomplete = true;
      } else {
        log_info(CAT_CMD, "convert credit: txid unknown/expired on %d KOVRA — empty session", a.unknown_txn);
        out->unspent_zorbit = 0;
      }
      return false;
    }
    *zorbit = consensus_credit_zorbit(a.credits, kServerCount);
    out->unspent_zorbit = *zorbit;
    return *zorbit > 0;
  }

  // Steps 5 and 6: targets for the counts from the lists, with fresh numbers. `next[c]` walks list c.
  ResultCode make_targets(const uint64_t counts[kConvertCodes], const std::vector<uint32_t> lists[kConvertCodes],
                          size_t next[kConvertCodes], std::vector<CreditTarget>* targets) {
    targets->clear();
    // Highest code first, so large notes take batch slots first. Example: a credit of 1,000,003
    // makes the code-6 target before the three code-0 targets.
    for (int c = kHighestCode; c >= 0; --c) {
      // Stops at the wanted count, at the end of the list, or when the batch reaches
      // kConvertBatchMax. next[c] also moves past skipped serials, so replacement continues after
      // them.
      for (uint64_t want = counts[c]; want > 0 && next[c] < lists[c].size() && targets->size() < kConvertBatchMax;) {
        const uint32_t serial = lists[c][next[c]++];
        // A serial number already in the wallet is skipped without lowering `want`, and the next
        // list entry is tried.
        if (existing->contains(int8_t(c), serial)) continue;
        CreditTarget t;
        t.denomination = int8_t(c);
        t.serial_number = serial;
        targets->push_back(t);
        --want;
      }
    }
    // Authenticity bytes are drawn only after all targets are chosen; one failed draw aborts the
    // whole list, before anything is journaled or sent.
    for (CreditTarget& t : *targets)
      if (random_fill_strict(t.an, sizeof t.an) != RC_OK) return RC_ENCRYPTION;
    return RC_OK;
  }

  // The next unused serial number of a code's list for a target refused everywhere.
  bool replacement(int8_t code, const std::vector<uint32_t>& list, size_t* next, const std::vector<CreditTarget>& pass,
                   const std::vector<CreditTarget>& outstanding, CreditTarget* t) {
    // A serial number is taken if the wallet holds it, or if any target of this pass or of the
    // outstanding list uses it under this code.
    auto taken = [&](uint32_t s) {
      auto same = [&](const CreditTarget& x) { return x.denomination == code && x.serial_number == s; };
      return existing->contains(code, s) || std::any_of(pass.begin(), pass.end(), same) ||
             std::any_of(outstanding.begin(), outstanding.end(), same);
    };
    while (*next < list.size()) {
      const uint32_t s = list[(*next)++];
      if (taken(s)) continue;
      t->serial_number = s;
      // The new serial number has no server history, so the copied statuses are cleared.
      std::memset(t->pown_status, 0, sizeof t->pown_status);
      return random_fill_strict(t->an, sizeof t->an) == RC_OK;
    }
    // False when the list is used up; the caller then logs that no spare is left.
    return false;
  }

  // One pass of steps 2 to 8. False when the drain ends.
  bool pass(std::vector<CreditTarget>* outstanding) {
    uint64_t zorbit = 0;
    if (!credit(*outstanding, &zorbit)) return false;
    uint64_t counts[kConvertCodes];
    // Example: a credit of 12,345,678 splits into codes 0 to 5 as 8, 7, 6, 5, 4, 3 and code 6 as
    // 12.
    credit_split(zorbit, counts);
    std::vector<uint32_t> lists[kConvertCodes];
    if (convert_serial_lists(ctx, enc, ids, counts, lists) != RC_OK) {
      out->incomplete = true;
      return false;
    }
    // One cursor per code, shared by make_targets and replacement, so no list entry is used twice
    // in a pass.
    size_t next[kConvertCodes] = {};
    std::vector<CreditTarget> targets;
    if (make_targets(counts, lists, next, &targets) != RC_OK) {
      log_error(CAT_CMD, "convert credit: random source failed; nothing sent");
      out->incomplete = true;
      return false;
    }
    if (targets.empty()) {
      log_warn(CAT_CMD, "convert credit: 178 returned no usable SNs with %llu ZB spendable",
               (unsigned long long)zorbit);
      // An empty target list counts as a stalled round; the drain goes on until kStallLimit such
      // rounds in a row.
      return ++stall < kStallLimit;
    }
    // The numbers are on disk before any server can hold them.
    if (save_journal(targets) != RC_OK) return false;
    test_crash_point("convert:targets_journaled");
    PickupCall p;
    if (convert_pickup(ctx, enc, ids, &targets, &p) != RC_OK) {
      *outstanding = std::move(targets);
      out->incomplete = true;
      return false;
    }
    note_landed(p);
    test_crash_point("convert:pickup_answered");
    std::vector<size_t> minted;
    for (size_t k = 0; k < targets.size(); ++k) {
      CreditTarget& t = targets[k];
      const int on = target_minted_on(t);
      if (on >= kQuorum) {
        // Already in the wallet: counted as written without writing, and without adding to
        // minted_units.
        if (existing->contains(t.denomination, t.serial_number)) {
          ++out->notes_written;
        } else {
          minted.push_back(k);
        }
      } else if (on >= 1 || p.bodies < kQuorum) {
        outstanding->push_back(t);
      } else {
        // No server minted it and a quorum answered: the serial number was refused, so a
        // replacement from the same list is queued. The next finish_outstanding picks it up.
        CreditTarget spare = t;
        if (replacement(t.denomination, lists[t.denomination], &next[t.denomination], targets, *outstanding, &spare)) {
          outstanding->push_back(spare);
        } else {
          log_warn(CAT_CMD, "convert credit: occupied SN %u den %d — no spare", t.serial_number, t.denomination);
        }
      }
    }
    // Progress is judged by whether notes_written grew during this pass.
    const int written_before = out->notes_written;
    int settled = 0;
    for (size_t k : save_minted(targets, minted, &settled)) outstanding->push_back(targets[k]);
    test_crash_point("convert:notes_written");
    // Saved notes drop out of the journal here; the partial, failed and replacement targets stay
    // in it.
    if (save_journal(*outstanding) != RC_OK) return false;
    if (out->notes_written == written_before) return ++stall < kStallLimit;
    stall = 0;
    return true;
  }
};

ResultCode draw_ids(TransactionIds* ids) {
  // Each server's identifier is drawn again while it equals kZero or equals an earlier server's
  // identifier.
  static const uint8_t kZero[kTransactionIdSize] = {};
  for (int i = 0; i < kServerCount; ++i) {
    bool usable = false;
    for (int d = 0; d < kMaxIdDraws && !usable; ++d) {
      if (random_fill_strict(ids->of(i), kTransactionIdSize) != RC_OK) {
        log_error(CAT_CMD, "convert_txn_init: RNG failed");
        return RC_ENCRYPTION;
      }
      usable = std::memcmp(ids->of(i), kZero, kTransactionIdSize) != 0;
      for (int j = 0; j < i && usable; ++j) usable = std::memcmp(ids->of(i), ids->of(j), kTransactionIdSize) != 0;
    }
    // After kMaxIdDraws unusable draws for one server, the whole run stops before the journal
    // exists.
    if (!usable) {
      log_error(CAT_CMD, "convert_txn_init: no usable transaction identifier for KOVRA %d", i);
      return RC_ERROR;
    }
  }
  return RC_OK;
}

void add_file_pairs(const std::string& folder, const std::string& name, ExistingCoins* out) {
  const std::string path = path_join(folder, name);
  CoinFileHeader h;
  uint32_t serial = 0;
  int8_t denomination = 0;
  if (coin_file_read_header(path, &h, &serial, &denomination) == RC_OK) {
    // A format-9 file holding several coins adds each coin. If reading the coins fails, the
    // header's single pair is added instead.
    if (h.format == kFormat9 && h.token_count > 1) {
      std::vector<Coin> coins;
      if (coin_file_read_multi(path, &coins) == RC_OK) {
        for (const Coin& c : coins) out->add(c.denomination, c.serial_number);
        return;
      }
    }
    out->add(denomination, serial);
    return;
  }
  // A file that cannot be read still names its coin.
  CoinFileNameInfo info;
  // A name that does not parse, or parses to serial number 0, adds nothing.
  if (parse_coin_file_name(name, &info) == RC_OK && info.serial_number != 0)
    out->add(info.denomination, info.serial_number);
}

}  // namespace

ResultCode existing_coins_load(const std::string& wallet, ExistingCoins* out) {
  if (wallet.empty() || !out) return RC_INVALID_PARAM;
  std::vector<std::string> folders;
  // A folder path that cannot be formed fails the load; a folder that does not exist is skipped
  // below.
  for (int f : {WF_BANK, WF_FRACKED, WF_LIMBO, WF_COUNTERFEIT, WF_GRADE, WF_SUSPECT}) {
    std::string folder;
    if (wallet_folder_path(wallet, f, &folder) != RC_OK) return RC_INVALID_PARAM;
    folders.push_back(folder);
  }
  // A coin held while a request is out is the wallet's until it settles.
  folders.push_back(coin_hold_folder(wallet));
  // `out` is not cleared, so pairs already in it stay and the new ones are added.
  for (const std::string& folder : folders) {
    std::vector<std::string> names;
    const ResultCode rc = list_coin_files(folder, &names);
    if (rc == RC_NOT_FOUND) continue;
    if (rc != RC_OK) return RC_FILE;
    for (const std::string& n : names) add_file_pairs(folder, n, out);
  }
  return RC_OK;
}

void credit_split(uint64_t zorbit, uint64_t counts[kConvertCodes]) {
  // Codes below kHighestCode each take one decimal digit, lowest first, so each of them asks for
  // at most 9 notes.
  for (int c = 0; c < kHighestCode; ++c) {
    counts[c] = zorbit % 10;
    zorbit /= 10;
  }
  counts[kHighestCode] = zorbit;
}

ResultCode credit_drain(const ConvertContext& ctx, const ConvertEncryption& enc, const TransactionIds& ids,
                        const std::string& journal_path, ExistingCoins* existing,
                        std::vector<CreditTarget>* outstanding, DrainOutcome* out,
                        std::optional<uint64_t> known_credit_zorbit) {
  if (!out || !existing || !outstanding || ctx.wallet.empty() || journal_path.empty()) return RC_INVALID_PARAM;
  *out = DrainOutcome();
  std::string grade;
  ResultCode rc = wallet_folder_path(ctx.wallet, WF_GRADE, &grade);
  if (rc != RC_OK) return rc;
  if (make_dirs(grade) != RC_OK) {
    out->incomplete = true;
    // An unusable Grade folder is reported through the outcome, not the result, so the caller
    // keeps its journal.
    return RC_OK;
  }
  if (!convert_has_transport()) {
    log_error(CAT_CMD, "convert credit: no transport");
    return RC_NETWORK;
  }
  Drainer d{ctx, enc, ids, journal_path, grade, existing, out, known_credit_zorbit};
  // Outstanding targets are always finished before the next pass asks the credit again. A pass
  // that leaves targets outstanding makes the next loop pick them up first.
  while (d.finish_outstanding(outstanding)) {
    if (convert_stopping(ctx)) {
      out->incomplete = true;
      break;
    }
    if (!d.pass(outstanding)) break;
  }
  return RC_OK;
}

ResultCode convert_credit_run(const LegacyCoin* coins, size_t count, const ConvertContext& ctx, CreditRunResult* out,
                              const CreditJournalHook& on_journal, const CreditSettledHook& on_settled) {
  if (!out) return RC_INVALID_PARAM;
  *out = CreditRunResult();
  if (!coins || count == 0 || ctx.wallet.empty()) {
    log_error(CAT_CMD, "convert_credit_run: no coins or no wallet");
    return RC_INVALID_PARAM;
  }
  // Every coin is checked before anything is written or sent, so a bad generation leaves no
  // journal behind.
  for (size_t k = 0; k < count; ++k) {
    if (coins[k].generation != kLegacyGeneration1 && coins[k].generation != kLegacyGeneration2) {
      log_error(CAT_CMD, "convert_credit_run: coin %zu has generation %u", k, unsigned(coins[k].generation));
      return RC_INVALID_PARAM;
    }
  }
  // The id names the journal file, so it falls back from batch id to task id to "unknown" and must
  // be a plain name.
  const std::string id = !ctx.batch_id.empty() ? ctx.batch_id : !ctx.task_id.empty() ? ctx.task_id : "unknown";
  if (!is_plain_name(id)) {
    log_error(CAT_CMD, "convert_credit_run: batch id is not a plain name");
    return RC_INVALID_PARAM;
  }
  // Every coin starts undecided, so an early network failure still returns one verdict per coin.
  out->verdicts.assign(count, LegacyVerdict::kUndecided);
  if (!convert_has_transport()) {
    log_error(CAT_CMD, "176 authenticate: no transport");
    return RC_NETWORK;
  }
  ConvertEncryption enc;
  ResultCode rc = convert_credit(ctx, &enc);
  if (rc != RC_OK) return rc;
  auto ids = std::make_unique<TransactionIds>();
  rc = draw_ids(ids.get());
  if (rc != RC_OK) return rc;
  std::string grade;
  rc = wallet_folder_path(ctx.wallet, WF_GRADE, &grade);
  if (rc != RC_OK) return rc;
  const std::string journal = credit_journal_path(ctx.wallet, id);
  out->journal_path = journal;
  // The journal holds the identifiers before any request is sent, so credit from a crashed run can
  // be found under them.
  rc = credit_journal_write(*ids, journal, nullptr, 0, JournalWrite::kCreateNew);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "convert_credit_run: cannot write session journal; aborting");
    return rc;
  }
  test_crash_point("convert:journal_created");
  if (on_journal) {
    rc = on_journal();
    if (rc != RC_OK) {
      log_error(CAT_CMD, "convert_credit_run: batch %s not staged (%s); journal removed, nothing sent", id.c_str(),
                short_name(rc));
      credit_journal_delete(journal);
      return rc;
    }
  }

  // Credit: generation 1, then 2, in runs of consecutive coins of at most 1411 per command.
  std::vector<CoinMarks> marks(count, CoinMarks{});
  // True only for coins whose 176 request returned RC_OK; credit_tally_verdicts leaves the others
  // undecided.
  std::vector<bool> sent(count, false);
  ResultCode stopped = RC_OK;
  bool may_hold = false, any_credited = false;
  int key_refused = 0;
  // The credit 13 servers reported in their answers to the last 176: every earlier one is in it.
  std::optional<uint64_t> reported;
  // Each answer replaces `reported`, so only the last call's credit reaches the drain. The landed
  // count and refusals keep their maximum, and the flags are ORed.
  auto fold = [&](const AuthenticateCall& a) {
    reported.reset();
    if (a.bodies >= kQuorum) reported = consensus_credit_zorbit(a.credits, kServerCount);
    out->landed = std::max(out->landed, a.bodies);
    may_hold = may_hold || a.may_hold;
    any_credited = any_credited || a.any_credited;
    key_refused = std::max(key_refused, a.key_refused);
  };
  for (uint8_t gen : {kLegacyGeneration1, kLegacyGeneration2}) {
    // Each run is a stretch of consecutive coins of one generation, at most kConvertBatchMax long.
    // Example: generations 1, 1, 2, 1 send [0, 1] and [3] in the first loop and [2] in the second.
    for (size_t i = 0; i < count && stopped == RC_OK;) {
      if (coins[i].generation != gen) {
        ++i;
        continue;
      }
      std::vector<size_t> idx;
      for (; i < count && coins[i].generation == gen && idx.size() < kConvertBatchMax; ++i) idx.push_back(i);
      AuthenticateCall a;
      rc = convert_authenticate(ctx, enc, *ids, gen, coins, idx, &marks, &a);
      if (rc == RC_OK) {
        for (size_t k : idx) sent[k] = true;
        fold(a);
        // Only coins credited by some servers but short of a quorum are sent once more; the
        // retry's result code decides whether the run stops.
        if (a.skipped || a.timeouts || a.errors) {
          std::vector<size_t> again;
          for (size_t k : idx) {
            const int credited = count_marks(marks[k], kMarkCredited);
            if (credited >= 1 && credited < kQuorum) again.push_back(k);
          }
          if (!again.empty()) {
            log_info(CAT_CMD, "convert_credit_run: retrying 176 for %d timeout-short coin(s)", int(again.size()));
            rc = convert_authenticate(ctx, enc, *ids, gen, coins, again, &marks, &a);
            if (rc == RC_OK) fold(a);
          }
        }
      }
      if (rc != RC_OK) {
        log_error(CAT_CMD, "convert_credit_run: 176 batch at offset %d failed (%d)", int(idx.front()), int(rc));
        stopped = rc;
      }
    }
  }
  test_crash_point("convert:credit_answered");

  // credit_tally_verdicts adds to `out`, which was reset at entry.
  credit_tally_verdicts(coins, count, sent, marks, out);
  // A coin listed twice is credited once: the servers answer its second copy credited under the
  // same transaction, which would count its value twice and leave the batch parked for ever.
  std::set<std::pair<uint8_t, uint32_t>> credited_once;
  for (size_t k = 0; k < count; ++k) {
    if (out->verdicts[k] != LegacyVerdict::kAccepted) continue;
    // The first accepted copy of a generation and serial pair keeps its verdict; each later copy
    // is moved to counterfeit, with its value and counts.
    if (credited_once.insert({coins[k].generation, coins[k].serial_number}).second) continue;
    const uint64_t units = legacy_coin_units(coins[k]);
    out->verdicts[k] = LegacyVerdict::kCounterfeit;
    --out->accepted;
    ++out->counterfeit;
    out->accepted_units -= units;
    out->rejected_units += units;
    log_warn(CAT_CMD, "convert_credit_run: coin %zu repeats serial %u of generation %u; counted once", k,
             coins[k].serial_number, unsigned(coins[k].generation));
  }
  // The remainder is what accepted_units leaves modulo kUnitsPerZorbit.
  out->unminted_remainder_units = out->accepted_units % kUnitsPerZorbit;

  if (!any_credited && !may_hold) {
    // No server credited anything, and every server that was asked said so: nothing is left to
    // spend, and nothing to recover.
    if (stopped == RC_OK && out->undecided == 0 && on_settled) {
      if (on_settled(*out) != RC_OK) {
        out->journal_kept = true;
        return RC_CONVERT_INCOMPLETE;
      }
    }
    credit_journal_delete(journal);
    if (stopped != RC_OK) return stopped;
    if (out->undecided > 0) {
      log_error(CAT_CMD, "convert_credit_run: nothing credited on any KOVRA, %d coin(s) without a verdict; journal removed",
                out->undecided);
      // A quorum of key refusals reports a bad key; anything else with undecided coins reports a
      // network failure.
      return key_refused >= kQuorum ? RC_BAD_KEY : RC_NETWORK;
    }
    log_info(CAT_CMD,
             "convert_credit_run: %d ZBv3 notes written, accepted=%llu rejected=%llu minted=%llu units, %llu ZB left "
             "unspent, result=%s",
             0, 0ULL, (unsigned long long)out->rejected_units, 0ULL, 0ULL, "SUCCESS");
    return RC_OK;
  }

  DrainOutcome drain;
  std::vector<CreditTarget> outstanding;
  auto existing = std::make_unique<ExistingCoins>();
  // The wallet's pairs are loaded first so the drain never writes over a coin already there;
  // `reported` can spare the drain's first credit query.
  bool drained = existing_coins_load(ctx.wallet, existing.get()) == RC_OK &&
                 credit_drain(ctx, enc, *ids, journal, existing.get(), &outstanding, &drain, reported) == RC_OK;
  if (!drained) drain.incomplete = true;
  out->notes_written = drain.notes_written;
  out->minted_units = drain.minted_units;
  out->unspent_zorbit = drain.unspent_zorbit;
  out->unsaved_targets = outstanding.size();
  if (drain.landed > 0) out->landed = drain.landed;

  // The last test compares whole Zorbit. Example: 170.25 Zorbit accepted and 170 minted compare as
  // 170 and 170, so the remainder alone does not retain the journal.
  bool retain = stopped != RC_OK || drain.incomplete || drain.unspent_zorbit > 0 || !outstanding.empty() ||
                out->undecided > 0 || out->minted_units / kUnitsPerZorbit < out->accepted_units / kUnitsPerZorbit;
  // What settling the batch needs must be on disk before the journal that protects it goes.
  if (!retain && on_settled && on_settled(*out) != RC_OK) retain = true;
  if (retain) {
    log_warn(CAT_CMD, "convert_credit_run: retaining credit journal (%llu ZB unspent, %d unsaved)",
             (unsigned long long)out->unspent_zorbit, int(outstanding.size()));
    out->journal_kept = true;
  } else if (ctx.hold_settled_journal) {
    out->journal_held = true;
  } else {
    credit_journal_delete(journal);
  }
  if (out->unminted_remainder_units > 0)
    log_info(CAT_CMD, "convert_credit_run: %s Zorbit of the accepted value is below one Zorbit and stays unminted",
             format_units(out->unminted_remainder_units).c_str());
  log_info(CAT_CMD,
           "convert_credit_run: %d ZBv3 notes written, accepted=%llu rejected=%llu minted=%llu units, %llu ZB left "
           "unspent, result=%s",
           out->notes_written, (unsigned long long)out->accepted_units, (unsigned long long)out->rejected_units,
           (unsigned long long)out->minted_units, (unsigned long long)out->unspent_zorbit,
           retain ? "INCOMPLETE" : "SUCCESS");
  return retain ? RC_CONVERT_INCOMPLETE : RC_OK;
}

void credit_tally_verdicts(const LegacyCoin* coins, size_t count, const std::vector<bool>& sent,
                           const std::vector<CoinMarks>& marks, CreditRunResult* out) {
  for (size_t k = 0; k < count; ++k) {
    const uint64_t units = legacy_coin_units(coins[k]);
    // Only coins that were sent can be judged. Quorum crediting is checked first; coins neither
    // credited nor refused by a quorum, and unsent coins, count as undecided.
    if (sent[k] && count_marks(marks[k], kMarkCredited) >= kQuorum) {
      out->verdicts[k] = LegacyVerdict::kAccepted;
      ++out->accepted;
      out->accepted_units += units;
    } else if (sent[k] && count_marks(marks[k], kMarkRefused) >= kQuorum) {
      out->verdicts[k] = LegacyVerdict::kCounterfeit;
      ++out->counterfeit;
      out->rejected_units += units;
    } else {
      ++out->undecided;
    }
  }
}
