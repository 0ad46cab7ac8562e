/*
 * Heals the single-coin files of a wallet's Fracked folder and reports on each coin.
 * heal_wallet_fracked takes the wallet lock and passes one HealRun through fixed steps: read the
 * coins, refresh their codes with a live Detect, sort them into authentic, counterfeit or
 * undecided, fix the undecided ones batch by batch with tickets, move changed coins to Grade,
 * count the outcomes, then grade the moved coins. Each step reads what the one before it left in
 * the HealRun: codes, undecided indexes, server lists and detail rows. fix_fracked_coins builds
 * the context with a key coin from outside Fracked. heal_report_json renders the report.
 */
#include "operations/heal.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "base/json_writer.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/denomination.h"
#include "coins/pown.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "net/server_directory.h"
#include "net/transport.h"
#include "operations/balance_row.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "services/detect.h"
#include "services/encryption_repair.h"
#include "services/fix.h"
#include "services/grade.h"

namespace {

// Counts the servers whose code pown_counts treats as authentic. classify compares this count with
// kServerCount and kQuorum.
int authentic_count(const uint8_t codes[kServerCount]) { return pown_counts(codes).authentic; }

// The coins of one heal run, in parallel arrays so the commands can take `coins` as it is.
struct Run {
  std::vector<Coin> coins;
  std::vector<std::string> names;
  std::vector<HealDetail>* details = nullptr;
};

// Reads the single-coin files of Fracked; multi-coin files are left alone (rewriting one coin
// would drop the others).
void load_coins(const std::string& folder, const std::vector<std::string>& names, Run* run) {
  // Coins and names are pushed together, so index k of run.coins, run.names and, later,
  // rep.details always refers to the same file.
  for (const std::string& n : names) {
    const std::string path = folder + "/" + n;
    CoinFileHeader h;
    Coin c;
    // A multi-coin file fails the single_coin test and is logged as unreadable, just like a file
    // that really could not be read.
    if (coin_file_read_header(path, &h, nullptr, nullptr) != RC_OK || !h.single_coin || coin_file_read(path, &c) != RC_OK) {
      log_warn(CAT_CMD, "Heal: Failed to read coin %s", n.c_str());
      continue;
    }
    run->coins.push_back(c);
    run->names.push_back(n);
  }
}

// Only used for the grouped log lines. Every status other than healed or partial prints as FAILED,
// and log_outcome_groups has already dropped HEAL_ERROR.
const char* group_outcome(int status) {
  switch (status) {
    case HEAL_HEALED: return "HEALED";
    case HEAL_PARTIAL: return "PARTIAL";
    default: return "FAILED";
  }
}

}  // namespace

// Status names for the JSON report. Any value outside the listed statuses becomes "unknown".
const char* heal_status_name(int status) {
  switch (status) {
    case HEAL_NOT_PROCESSED: return "not_processed";
    case HEAL_AUTHENTIC: return "authentic";
    case HEAL_HEALED: return "healed";
    case HEAL_PARTIAL: return "partially_healed";
    case HEAL_COUNTERFEIT: return "counterfeit";
    case HEAL_FAILED: return "failed";
    case HEAL_ERROR: return "error";
    default: return "unknown";
  }
}

// Serials of the single-coin files in Fracked, used so the key coin is never one of the coins
// being healed. A missing folder gives an empty list and RC_OK. Files whose header cannot be read,
// multi-coin files and serial 0 are skipped without an error.
ResultCode fracked_serials(const std::string& wallet, std::vector<uint32_t>* serials) {
  serials->clear();
  std::string folder;
  if (wallet_folder_path(wallet, WF_FRACKED, &folder) != RC_OK) return RC_FILE;
  if (!is_dir(folder)) return RC_OK;
  std::vector<std::string> names;
  if (list_coin_files(folder, &names) != RC_OK) return RC_FILE;
  for (const std::string& n : names) {
    CoinFileHeader h;
    uint32_t sn = 0;
    if (coin_file_read_header(folder + "/" + n, &h, &sn, nullptr) == RC_OK && h.single_coin && sn != 0)
      serials->push_back(sn);
  }
  return RC_OK;
}

namespace {

// One heal run's state, handed from step to step.
struct HealRun {
  // The key is copied out of the context so that a reseat changes only this run. The references
  // held, ctx and rep must outlive the run.
  HealRun(const WalletLockSet& l, const HealContext& c, HealReport& r) : held(l), ctx(c), rep(r), key(c.key) {}
  const WalletLockSet& held;  // the wallet's lock, for the grade
  const HealContext& ctx;
  HealReport& rep;
  std::string fracked;            // the Fracked folder
  Run run;                        // the single coins read from it
  size_t n() const { return run.coins.size(); }
  // Filled by load_fracked and passed to key_coin_excluding, so that a reseat never picks a coin
  // under repair.
  std::vector<uint32_t> serials;  // theirs, never to be used as the key coin
  KeyCoin key;                    // reseated when the servers reject it
  EncryptionRepairContext repair;
  // Indexes into run.coins and rep.details, in load order. fix_batch slices them kFixBatch at a
  // time.
  std::vector<size_t> undecided;  // coins neither authentic everywhere nor counterfeit
  std::vector<int> cand, fail;    // servers passing some undecided coin; servers failing one
  int fix_fixed = 0, fix_failed = 0, fix_errors = 0;
  // Filled by relocate_to_grade only after a successful rewrite and move. grade_relocated and
  // tally's relocated count depend on it.
  std::vector<size_t> moved;      // coins this run moved to Grade
};

// What a step with a key coin says when the servers reject it.
struct KeyRetryTexts {
  const char* step;               // "Detect", "get_ticket"
  const char* without_alternate;  // tail when no other key coin is at hand
  const char* given_up;           // tail when the escalation did not help
  bool same_key_is_none;          // an alternate with the same serial number counts as none
};

// One escalation per call: the key coin that was refused twice is repaired on the servers that
// refused it (their statuses in `statuses`), and the refused request is tried once more.
int escalate(HealRun& h, const uint8_t statuses[kServerCount]) {
  // The repair context is given the key coin in use at that moment, which after a reseat is the
  // alternate. A failed escalation returns 0 fixed, so the caller does not retry.
  h.repair.key = h.key;
  int fixed = 0;
  if (fix_encryption_escalate(h.repair, statuses, &fixed) != RC_OK) return 0;
  return fixed;
}

// `rc` is the first answer of `call`. When the servers rejected the key coin: reseats to another
// key coin of the wallet and calls again; when that is rejected too, escalates and calls once more.
ResultCode retry_rejected_key(HealRun& h, ResultCode rc, const uint8_t statuses[kServerCount], const KeyRetryTexts& t,
                              const std::function<ResultCode()>& call) {
  // At most two more calls: one after the reseat, and one after escalation, made only when
  // escalation fixed at least one server. The call lambdas read h.key and write the shared status
  // array each time they run, so setting h.key before call() is what makes the retry use the new
  // coin. escalate then sees the statuses of the latest refusal.
  if (rc != RC_KEY_REJECTED) return rc;
  log_warn(CAT_CMD, "Heal: %s — helper SN %u rejected; reseating + retrying", t.step, h.key.serial_number);
  KeyCoin other;
  // The current key and every coin of the run are excluded. With same_key_is_none (get_ticket), an
  // alternate with the refused serial is treated as no alternate.
  const ResultCode sel = key_coin_excluding(h.ctx.wallet, h.key.serial_number, h.serials.data(), h.serials.size(), &other);
  if (sel != RC_OK || (t.same_key_is_none && other.serial_number == h.key.serial_number)) {
    log_warn(CAT_CMD, "Heal: %s — no alternate helper available (sel=%d); %s", t.step, (int)sel, t.without_alternate);
    return rc;
  }
  h.key = other;
  log_info(CAT_CMD, "Heal: %s — reseated to SN %u; retrying", t.step, h.key.serial_number);
  rc = call();
  if (rc != RC_KEY_REJECTED) return rc;
  log_warn(CAT_CMD, "Heal: %s — reseated helper SN %u also rejected", t.step, h.key.serial_number);
  const int fixed = escalate(h, statuses);
  if (fixed > 0) {
    log_info(CAT_CMD, "Heal: %s — fix_encryption fixed %d KOVRAs; retrying %s once", t.step, fixed, t.step);
    rc = call();
  }
  if (rc == RC_KEY_REJECTED) log_warn(CAT_CMD, "Heal: %s — still rejected after escalation; %s", t.step, t.given_up);
  return rc;
}

// Reads Fracked. False when the run ends here, with `*rc` its result.
bool load_fracked(HealRun& h, ResultCode* rc) {
  *rc = RC_OK;
  // Returning false with *rc still RC_OK, as for a missing folder, an empty folder or no readable
  // coin, ends the heal as a success with an empty report.
  if (wallet_folder_path(h.ctx.wallet, WF_FRACKED, &h.fracked) != RC_OK) {
    log_error(CAT_CMD, "Heal: Failed to get Fracked folder path");
    *rc = RC_FILE;
    return false;
  }
  if (!is_dir(h.fracked)) {
    log_info(CAT_CMD, "Heal: No coins in Fracked folder");
    return false;
  }
  std::vector<std::string> names;
  if (list_coin_files(h.fracked, &names) != RC_OK) {
    log_error(CAT_CMD, "Heal: Failed to scan Fracked folder");
    *rc = RC_FILE;
    return false;
  }
  if (names.empty()) {
    log_info(CAT_CMD, "Heal: No coins to heal");
    return false;
  }
  log_info(CAT_CMD, "Heal: Found %d fracked coins", (int)names.size());
  load_coins(h.fracked, names, &h.run);
  if (h.n() == 0) {
    log_warn(CAT_CMD, "Heal: No coins could be loaded");
    return false;
  }
  if (h.n() < names.size())
    log_warn(CAT_CMD, "Heal: loaded %d of %d fracked coins — %d could not be read (each logged above)", (int)h.n(),
             (int)names.size(), (int)(names.size() - h.n()));
  // One detail row per loaded coin, in the same order. pown_before starts as the file's cached
  // codes and refresh_with_detect may overwrite it.
  h.rep.details.resize(h.n());
  for (size_t k = 0; k < h.n(); ++k) {
    HealDetail& d = h.rep.details[k];
    d.serial_number = h.run.coins[k].serial_number;
    d.denomination = h.run.coins[k].denomination;
    std::memcpy(d.pown_before, h.run.coins[k].pown_status, kServerCount);
    h.serials.push_back(d.serial_number);
  }
  return true;
}

// Live detect: the servers' current view replaces the cached codes (and is persisted when asked).
void refresh_with_detect(HealRun& h) {
  // Without a key coin the cached codes are used unchanged for classification.
  if (!h.key.present) {
    log_warn(CAT_CMD, "Heal: no encryption key provided; skipping live Detect and proceeding with cached pown_status");
    return;
  }
  DetectOptions dopt;
  dopt.attempt_timeout_ms = h.ctx.attempt_timeout_ms;
  std::vector<DetectDetail> dd(h.n());
  DetectSummary ds;
  uint8_t st[kServerCount] = {};
  auto detect = [&]() {
    return detect_execute_ex(encryption_key_of(h.key), h.run.coins.data(), h.n(), &ds, dd.data(), st, &dopt);
  };
  ResultCode rc = detect();
  // A rejected key is not logged here because retry_rejected_key handles and logs it.
  if (rc != RC_OK && rc != RC_KEY_REJECTED)
    log_warn(CAT_CMD, "Heal: Detect failed (res=%d); proceeding with cached pown_status", (int)rc);
  rc = retry_rejected_key(h, rc, st,
                          {"Detect", "proceeding with cached pown_status", "proceeding with cached pown_status", false},
                          detect);
  // Any failure left after the retries keeps the cached codes for every coin. The Detect result is
  // used only when the whole call succeeded.
  if (rc != RC_OK) return;
  int changed = 0, persisted = 0;
  for (size_t k = 0; k < h.n(); ++k) {
    Coin& c = h.run.coins[k];
    // Only coins whose codes changed are updated, and they are rewritten to Fracked only when
    // persist is set. A failed write is logged and the coin still goes on with the new codes in
    // memory.
    if (std::memcmp(c.pown_status, dd[k].codes, kServerCount) == 0) continue;
    ++changed;
    std::memcpy(c.pown_status, dd[k].codes, kServerCount);
    if (h.ctx.persist) {
      const ResultCode w = coin_file_write_atomic(h.fracked + "/" + h.run.names[k], c);
      if (w != RC_OK)
        log_warn(CAT_CMD, "Heal: Detect — failed to persist SN %u (err %d)", c.serial_number, (int)w);
      else
        ++persisted;
    }
  }
  log_info(CAT_CMD, "Heal: Detect refreshed pown_status on %d/%d coins (auth=%d, fracked=%d, counterfeit=%d, errors=%d)",
           changed, (int)h.n(), ds.authentic, ds.fracked, ds.counterfeit, ds.errors);
  if (h.ctx.persist && changed > 0) log_info(CAT_CMD, "Heal: Detect — persisted %d changed coins", persisted);
  // pown_before in the report therefore shows the servers' live view, not what was stored on disk.
  for (size_t k = 0; k < h.n(); ++k) std::memcpy(h.rep.details[k].pown_before, h.run.coins[k].pown_status, kServerCount);
}

// Authentic everywhere, counterfeit, or undecided; and the servers to ask for tickets (passing)
// and to fix (failing).
void classify(HealRun& h) {
  // A server becomes a ticket candidate when any undecided coin is authentic there, and a fix
  // target when any undecided coin is not. One server can therefore be both. Fully authentic and
  // counterfeit coins add no servers.
  bool candidate[kServerCount] = {}, failing[kServerCount] = {};
  for (size_t k = 0; k < h.n(); ++k) {
    HealDetail& d = h.rep.details[k];
    const int a = authentic_count(h.run.coins[k].pown_status);
    d.pass_before = d.pass_after = a;
    // For example, with kQuorum authentic codes exactly, a coin is undecided; with one fewer it is
    // counterfeit; with all kServerCount it is authentic and left alone.
    if (a == kServerCount) {
      d.status = HEAL_AUTHENTIC;
    } else if (a < kQuorum) {
      d.status = HEAL_COUNTERFEIT;
    } else {
      h.undecided.push_back(k);
      for (int i = 0; i < kServerCount; ++i) {
        if (pown_group(h.run.coins[k].pown_status[i]) == POWN_GROUP_AUTHENTIC)
          candidate[i] = true;
        else
          failing[i] = true;
      }
    }
  }
  // Unavailable servers are dropped only from the candidates, not from the fix targets. Both lists
  // come out in ascending server order.
  for (int i = 0; i < kServerCount; ++i) {
    if (candidate[i] && !is_available(i)) {
      log_info(CAT_CMD, "Heal: KOVRA %d unavailable, skipping for tickets", i);
      candidate[i] = false;
    }
    if (candidate[i]) h.cand.push_back(i);
    if (failing[i]) h.fail.push_back(i);
  }
  log_info(CAT_CMD, "Heal: %d candidate KOVRA (passing), %d failing KOVRA", (int)h.cand.size(), (int)h.fail.size());
}

// Sets the status of every undecided coin from position `from` to the end, covering later batches
// too.
void mark_undecided(HealRun& h, size_t from, int status) {
  for (size_t u = from; u < h.undecided.size(); ++u) h.rep.details[h.undecided[u]].status = status;
}

// Tickets, then the fix, for the undecided coins from `first` (at most kFixBatch of them). False
// when the run stops fixing (the tickets could not be had).
bool fix_batch(HealRun& h, FixCallOptions& fopt, size_t first) {
  // The last batch may be shorter. For example, with a kFixBatch of 100 and 250 undecided coins,
  // first=200 gives m=50.
  const size_t m = std::min(kFixBatch, h.undecided.size() - first);
  std::vector<Coin> chunk;
  chunk.reserve(m);
  for (size_t u = 0; u < m; ++u) chunk.push_back(h.run.coins[h.undecided[first + u]]);
  TicketTable tt;
  uint8_t st[kServerCount] = {};
  const uint64_t t0 = now_ms();
  auto tickets = [&]() {
    // A fresh call id per run: a run's early finish cancels its id for good.
    std::unique_ptr<TaskCall> call;
    // A new TaskCall is created on every run of the lambda because retry_rejected_key may invoke
    // it up to three times.
    if (h.ctx.task) call = std::make_unique<TaskCall>(*h.ctx.task);
    fopt.call_id = call ? call->id() : 0;
    return get_ticket_batch(encryption_key_of(h.key), chunk.data(), m, h.cand.data(), (int)h.cand.size(), &tt, st,
                            &fopt);
  };
  // Without a key the ticket step fails with RC_INVALID_PARAM, which is not a rejection and so is
  // never retried.
  ResultCode rc = h.key.present ? tickets() : RC_INVALID_PARAM;
  rc = retry_rejected_key(h, rc, st, {"get_ticket", "cannot retry", "aborting without coin movement", true}, tickets);
  const uint32_t ticket_ms = static_cast<uint32_t>(now_ms() - t0);
  h.rep.ticket_ms += ticket_ms;
  // Returning false stops fix_undecided's loop, so this batch and every later one end as
  // HEAL_ERROR and none of them moves.
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Heal: Get tickets failed (res=%d)", (int)rc);
    mark_undecided(h, first, HEAL_ERROR);
    return false;
  }
  for (size_t u = 0; u < m; ++u) {
    HealDetail& d = h.rep.details[h.undecided[first + u]];
    d.ticket_ms = ticket_ms;
    d.tickets_collected = 0;
    for (int i = 0; i < kServerCount; ++i) {
      uint8_t r = tt.result[i];
      // A ticket from a server that does not cover this coin is recorded as all-failed for the
      // coin, so tickets_collected counts only tickets usable for it.
      if (r == TICKET_GOT && !tt.covered[u][i]) r = TICKET_ALL_FAILED;
      d.ticket_results[i] = r;
      if (r == TICKET_GOT) ++d.tickets_collected;
    }
  }
  // Too few tickets fails only this batch. Returning true lets the next batch ask for tickets
  // again.
  if (tt.received < kMinFixTickets) {
    log_warn(CAT_CMD, "Heal: Not enough tickets (%d < %d)", tt.received, kMinFixTickets);
    for (size_t u = 0; u < m; ++u) h.rep.details[h.undecided[first + u]].status = HEAL_FAILED;
    return true;
  }
  log_info(CAT_CMD, "Heal: Got %d tickets", tt.received);
  TicketEntry slots[kServerCount];
  ticket_slots(tt, slots);
  FixResult fr;
  std::vector<ServerRow> fixed;
  const uint64_t t1 = now_ms();
  std::unique_ptr<TaskCall> fix_call;
  if (h.ctx.task) fix_call = std::make_unique<TaskCall>(*h.ctx.task);
  fopt.call_id = fix_call ? fix_call->id() : 0;
  // The fix goes to the failing servers only, carrying the tickets placed per server by
  // ticket_slots.
  rc = fix_execute(chunk.data(), m, h.fail.data(), (int)h.fail.size(), slots, kServerCount, &fr, &fixed, &fopt);
  const uint32_t fix_ms = static_cast<uint32_t>(now_ms() - t1);
  h.rep.fix_ms += fix_ms;
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Heal: Fix failed");
    for (size_t u = 0; u < m; ++u) h.rep.details[h.undecided[first + u]].status = HEAL_ERROR;
    return true;
  }
  h.fix_fixed += fr.fixed;
  h.fix_failed += fr.failed;
  h.fix_errors += fr.errors;
  for (size_t u = 0; u < m; ++u) {
    const size_t k = h.undecided[first + u];
    HealDetail& d = h.rep.details[k];
    Coin& c = h.run.coins[k];
    d.fix_ms = fix_ms;
    for (int i = 0; i < kServerCount; ++i) {
      // A server already authentic for this coin is not attempted even if the server failed for
      // other coins in the batch.
      if (pown_group(c.pown_status[i]) == POWN_GROUP_AUTHENTIC) {
        d.fix_results[i] = HEAL_FIX_NOT_ATTEMPTED;
      } else if (fixed[u][i]) {
        // A fixed server's code is set to authentic/answered in memory. relocate_to_grade writes
        // it to disk.
        c.pown_status[i] = pown_compose(VERDICT_AUTHENTIC, OUTCOME_ANSWERED);
        d.fix_results[i] = HEAL_FIX_FIXED;
        ++d.kovra_fixed;
      } else {
        d.fix_results[i] = HEAL_FIX_NOT_FIXED;
      }
    }
    d.pass_after = authentic_count(c.pown_status);
    // For example, pass_before of kServerCount-3 with 2 servers fixed gives pass_after of
    // kServerCount-1 and HEAL_PARTIAL. All 3 fixed gives HEAL_HEALED, and none gives HEAL_FAILED.
    d.status = d.pass_after == kServerCount ? HEAL_HEALED : d.kovra_fixed > 0 ? HEAL_PARTIAL : HEAL_FAILED;
  }
  return true;
}

// Coins with the same outcome share one log line.
void log_outcome_groups(const HealRun& h) {
  // Groups are keyed on (servers fixed, passes before, passes after, status). Once 16 keys exist,
  // coins with a new key are added to the last group and logged with that group's numbers.
  constexpr size_t kMaxGroups = 16;
  std::vector<std::tuple<int, int, int, int>> keys;
  std::vector<std::vector<uint32_t>> members;
  bool folded = false;
  for (size_t k : h.undecided) {
    const HealDetail& d = h.rep.details[k];
    if (d.status == HEAL_ERROR) continue;
    const auto key4 = std::make_tuple(d.kovra_fixed, d.pass_before, d.pass_after, d.status);
    auto it = std::find(keys.begin(), keys.end(), key4);
    if (it == keys.end()) {
      if (keys.size() == kMaxGroups) {
        folded = true;
        members.back().push_back(d.serial_number);
        continue;
      }
      keys.push_back(key4);
      members.emplace_back();
      it = keys.end() - 1;
    }
    members[it - keys.begin()].push_back(d.serial_number);
  }
  if (folded)
    log_info(CAT_CMD, "Heal: outcome groups capped at %d — any further distinct outcomes were folded into the last group",
             (int)kMaxGroups);
  for (size_t g = 0; g < keys.size(); ++g) {
    const int w = std::get<0>(keys[g]), after = std::get<2>(keys[g]), status = std::get<3>(keys[g]);
    // The serial range shows the first and last members in load order, not the smallest and
    // largest serials.
    if (members[g].size() == 1)
      log_info(CAT_CMD, "Heal coin SN %u: %d KOVRA fixed, %d/%d passing -> %s", members[g][0], w, after, kServerCount,
               group_outcome(status));
    else
      log_info(CAT_CMD, "Heal: %d coins (SN %u...%u): %d KOVRA fixed, %d/%d passing -> %s", (int)members[g].size(),
               members[g].front(), members[g].back(), w, after, kServerCount, group_outcome(status));
  }
}

// The undecided coins, batch by batch, unless too few servers pass or none fails.
void fix_undecided(HealRun& h) {
  if (h.undecided.empty()) return;
  // Fewer passing servers than kQuorum cannot yield enough tickets, so no ticket request is made
  // and every undecided coin fails.
  if ((int)h.cand.size() < kQuorum) {
    log_warn(CAT_CMD, "Heal: Not enough passing KOVRA across all coins (%d < %d)", (int)h.cand.size(), kQuorum);
    mark_undecided(h, 0, HEAL_FAILED);
    return;
  }
  if (h.fail.empty()) {
    log_info(CAT_CMD, "Heal: No failing KOVRA to fix");
    mark_undecided(h, 0, HEAL_FAILED);
    return;
  }
  FixCallOptions fopt;
  fopt.attempt_timeout_ms = h.ctx.attempt_timeout_ms;
  // One ticket set is redeemed once per server, so tickets are asked for each FIX2 batch.
  for (size_t first = 0; first < h.undecided.size(); first += kFixBatch)
    if (!fix_batch(h, fopt, first)) break;
  log_outcome_groups(h);
  log_info(CAT_CMD, "Heal: Fix result: %d KOVRA fixed, %d failed, %d errors", h.fix_fixed, h.fix_failed, h.fix_errors);
}

// A coin leaves Fracked when at least one server was fixed (healed or partial) or when it is
// authentic everywhere. Errored, failed and counterfeit coins stay.
bool leaves_fracked(const HealDetail& d) {
  return d.status != HEAL_ERROR && (d.kovra_fixed > 0 || d.status == HEAL_AUTHENTIC);
}

// Every coin stays in Fracked unless it is rewritten and moved here: a coin with a server fixed,
// and a coin authentic everywhere, goes to Grade.
void relocate_to_grade(HealRun& h) {
  // Every coin starts out reported in Fracked with its current codes. Only a completed move
  // changes final_folder.
  for (size_t k = 0; k < h.n(); ++k) {
    HealDetail& d = h.rep.details[k];
    std::memcpy(d.pown_after, h.run.coins[k].pown_status, kServerCount);
    d.final_folder = wallet_folder_name(WF_FRACKED);
  }
  const size_t to_move = std::count_if(h.rep.details.begin(), h.rep.details.end(), leaves_fracked);
  // Nothing qualifies, so no file is rewritten or moved.
  if (to_move == 0) {
    log_info(CAT_CMD, "Heal: No KOVRA were fixed — skipping persist and regrade of %d coins", (int)h.n());
    return;
  }
  // Without persist the report shows what would move but every file stays untouched in Fracked.
  if (!h.ctx.persist) return;
  std::string grade_dir;
  wallet_folder_path(h.ctx.wallet, WF_GRADE, &grade_dir);
  make_dirs(grade_dir);
  for (size_t k = 0; k < h.n(); ++k) {
    const HealDetail& d = h.rep.details[k];
    if (!leaves_fracked(d)) continue;
    // The fixed codes are written into the Fracked file first so that the moved file carries them.
    // A failed write skips the move and leaves the old file in Fracked.
    const ResultCode w = coin_file_write_atomic(h.fracked + "/" + h.run.names[k], h.run.coins[k]);
    if (w == RC_LOCKED || w == RC_KEY_UNCONFIRMED) {
      log_warn(CAT_CMD, "Heal: skip move SN %u — write refused (%d); leaving file in place", d.serial_number, (int)w);
      continue;
    }
    if (w != RC_OK) {
      log_error(CAT_CMD, "Heal: Failed to persist coin SN %u (error %d)", d.serial_number, (int)w);
      continue;
    }
    // The move never replaces a file of the same name in Grade. When the name is taken the coin
    // stays in Fracked and is not counted as moved.
    if (wallet_move_noreplace(h.ctx.wallet, h.run.names[k], WF_FRACKED, WF_GRADE) != RC_OK) {
      log_error(CAT_CMD, "Heal: Failed to move %s to Grade", h.run.names[k].c_str());
      continue;
    }
    h.rep.details[k].final_folder = wallet_folder_name(WF_GRADE);
    h.moved.push_back(k);
  }
}

// Runs before grading, so relocated counts moves into Grade whatever grading later decides.
// HEAL_NOT_PROCESSED rows are not counted under any status.
void tally(HealRun& h) {
  HealReport& rep = h.rep;
  rep.relocated = static_cast<int>(h.moved.size());
  rep.processed = static_cast<int>(h.n());
  for (const HealDetail& d : rep.details) {
    switch (d.status) {
      case HEAL_AUTHENTIC: ++rep.authentic; break;
      case HEAL_HEALED: ++rep.healed; break;
      case HEAL_PARTIAL: ++rep.partial; break;
      case HEAL_COUNTERFEIT: ++rep.counterfeit; break;
      case HEAL_FAILED: ++rep.failed; break;
      case HEAL_ERROR: ++rep.errors; break;
      default: break;
    }
  }
  log_info(CAT_CMD, "Heal: %d processed, %d relocated to Grade, %d healed, %d partial, %d counterfeit, %d failed, %d errors",
           rep.processed, rep.relocated, rep.healed, rep.partial, rep.counterfeit, rep.failed, rep.errors);
}

// Grades only the coins this run moved, so each one's final folder is where its file went.
void grade_relocated(HealRun& h) {
  // Only coins moved by this run are graded, by name, so a coin that stayed in Fracked is never
  // touched here.
  if (h.moved.empty()) return;
  const uint64_t g0 = now_ms();
  log_info(CAT_CMD, "Heal: Grading %d relocated coins...", (int)h.moved.size());
  GradeOptions gopt;
  gopt.wallet = h.ctx.wallet;
  gopt.keep_pending_for_limbo = true;
  // TRY mode avoids waiting on the lock this thread already holds through heal_wallet_fracked.
  gopt.lock_mode = WALLET_LOCK_TRY;  // held by this thread already
  int counts[5] = {};
  for (size_t k : h.moved) {
    GradeOutcome outcome = GradeOutcome::kSkipped;
    const int verdict = grade_coin(h.held, h.ctx.wallet, h.run.names[k], &gopt, nullptr, &outcome);
    HealDetail& d = h.rep.details[k];
    // Only a graded verdict in the range GRADE_BANK..GRADE_COUNTERFEIT updates final_folder and
    // counts, which keeps counts[] indexing in range. A skipped coin keeps Grade as its final
    // folder.
    if (outcome == GradeOutcome::kGraded && verdict >= GRADE_BANK && verdict <= GRADE_COUNTERFEIT) {
      d.final_folder = wallet_folder_name(grade_verdict_folder(verdict));
      ++counts[verdict];
    } else if (outcome == GradeOutcome::kTrashed) {
      d.final_folder = wallet_folder_name(WF_TRASH);
    }
  }
  h.rep.grade_ms = static_cast<uint32_t>(now_ms() - g0);
  log_info(CAT_CMD, "Heal: Graded %d bank, %d fracked, %d counterfeit, %d limbo", counts[GRADE_BANK],
           counts[GRADE_FRACKED], counts[GRADE_COUNTERFEIT], counts[GRADE_LIMBO]);
}

}  // namespace

ResultCode heal_wallet_fracked(const HealContext& ctx, HealReport* report) {
  if (!report || ctx.wallet.empty()) return RC_INVALID_PARAM;
  *report = HealReport{};
  const uint64_t start = now_ms();
  WalletLockSet lock;
  // Waits for the wallet lock; ctx.stop is passed to the wait. On failure nothing is read and the
  // report stays empty.
  ResultCode rc = wallet_lock_one(ctx.wallet, WALLET_LOCK_WAIT, &lock, ctx.stop);
  if (rc != RC_OK) return rc;
  // A fracked coin found counterfeit leaves the balance: one row for it.
  BalanceRowGuard row(ctx.wallet, "Health Check", "Coins found counterfeit by the fix", true);

  HealRun h(lock, ctx, *report);
  // A zero fix-encryption timeout falls back to the per-attempt timeout.
  h.repair.attempt_timeout_ms = ctx.fix_encryption_timeout_ms ? ctx.fix_encryption_timeout_ms : ctx.attempt_timeout_ms;
  // An empty or missing Fracked returns rc as RC_OK. Only path or listing failures return an
  // error.
  if (!load_fracked(h, &rc)) return rc;
  // The order matters: classify needs Detect's codes, relocation needs the fix outcomes, and tally
  // must run before grading to count relocations.
  refresh_with_detect(h);
  classify(h);
  fix_undecided(h);
  relocate_to_grade(h);
  tally(h);
  grade_relocated(h);
  report->elapsed_ms = static_cast<uint32_t>(now_ms() - start);
  return RC_OK;
}

ResultCode fix_fracked_coins(const std::string& wallet, const FixFrackedOptions& options, FixFrackedResult* result,
                             HealReport* report) {
  // The result is reset first, so callers see zeros on every early return.
  if (result) *result = FixFrackedResult{};
  if (wallet.empty()) {
    log_error(CAT_CMD, "FixFrackedCoins: wallet_path is required");
    return RC_INVALID_PARAM;
  }
  // Fails before any lock or file access when the transport is not initialized.
  if (!transport_initialized()) {
    log_error(CAT_CMD, "FixFrackedCoins: transport is required");
    return RC_ERROR;
  }
  log_info(CAT_CMD, "FixFrackedCoins: starting in %s", wallet.c_str());
  std::vector<uint32_t> serials;
  ResultCode rc = fracked_serials(wallet, &serials);
  if (rc != RC_OK) return rc;
  HealContext ctx;
  // The key coin must come from outside Fracked. Fracked's serials are excluded so that a coin
  // being healed never authorizes its own repair.
  if (key_coin_excluding(wallet, 0, serials.data(), serials.size(), &ctx.key) != RC_OK) {
    log_error(CAT_CMD, "FixFrackedCoins: no encryption key available outside the %zu coin(s) being healed", serials.size());
    return RC_NOT_FOUND;
  }
  log_info(CAT_CMD, "FixFrackedCoins: using encryption key coin SN %u", ctx.key.serial_number);
  ctx.wallet = wallet;
  ctx.attempt_timeout_ms = options.attempt_timeout_ms;
  ctx.fix_encryption_timeout_ms = options.fix_encryption_timeout_ms;
  // This entry point always persists, so codes are written and coins are moved.
  ctx.persist = true;
  ctx.stop = options.stop;
  ctx.task = options.task;
  HealReport local;
  // The caller's report is filled when given; otherwise a local one is used only to fill the
  // result.
  HealReport& rep = report ? *report : local;
  rc = heal_wallet_fracked(ctx, &rep);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "FixFrackedCoins: healing failed with error %d", (int)rc);
    return rc;
  }
  if (result) {
    result->processed = rep.processed;
    // For example, 3 healed, 2 partial, 1 counterfeit and 4 failed give fixed=5 and failed=5.
    // Authentic coins count only in processed.
    result->fixed = rep.healed + rep.partial;
    result->failed = rep.counterfeit + rep.failed;
    result->errors = rep.errors;
  }
  log_info(CAT_CMD, "FixFrackedCoins: complete: %d processed, %d fixed, %d failed, %d errors", rep.processed,
           rep.healed + rep.partial, rep.counterfeit + rep.failed, rep.errors);
  return RC_OK;
}

namespace {

// Maps each server's code to the letter at that index of `map`, with a space after every 5
// servers. A code at or beyond map_len prints as '?'. For example, with "-Tntskf", code 1 prints
// 'T'.
std::string letters(const uint8_t v[kServerCount], const char* map, size_t map_len) {
  std::string s;
  for (int i = 0; i < kServerCount; ++i) {
    if (i > 0 && i % 5 == 0) s += ' ';
    s += v[i] < map_len ? map[v[i]] : '?';
  }
  return s;
}

}  // namespace

std::string heal_report_json(const HealReport& r) {
  JsonBuilder j;
  j.begin_object();
  j.member_int("coins_processed", r.processed);
  j.member_int("coins_healed", r.healed);
  j.member_int("coins_partially_healed", r.partial);
  j.member_int("coins_authentic", r.authentic);
  j.member_int("coins_counterfeit", r.counterfeit);
  j.member_int("coins_failed", r.failed);
  j.member_int("errors", r.errors);
  j.member_int64("elapsed_ms", r.elapsed_ms);
  if (r.errors > 0) j.member_string("warning", "Healing execution had errors");
  // details_total is the full count even when the details array is cut to kHealDetailsLimit
  // entries. details_truncated tells the caller which case applies.
  j.member_int("details_total", static_cast<int>(r.details.size()));
  j.member_int("details_limit", static_cast<int>(kHealDetailsLimit));
  j.member_bool("details_truncated", r.details.size() > kHealDetailsLimit);
  j.key("timing");
  j.begin_object();
  j.member_int64("ticket_ms", r.ticket_ms);
  j.member_int64("fix_ms", r.fix_ms);
  j.member_int64("grade_ms", r.grade_ms);
  j.end_object();
  // The legend explains the single letters used in each detail's pown, ticket and fix strings.
  j.key("code_meanings");
  j.begin_object();
  j.key("pown");
  j.begin_object();
  static const char* const kPown[][2] = {
      {".", "Unknown/Untried"},     {"n", "Unknown/NetError"},   {"s", "Unknown/ServerError"}, {"t", "Unknown/Timeout"},
      {"a", "Authentic/Untried"},   {"N", "Authentic/NetError"}, {"S", "Authentic/ServerError"},
      {"A", "Authentic/Success"},   {"T", "Failed/Timeout"},     {"X", "Failed/NetError"},
      {"E", "Failed/ServerError"},  {"F", "Failed/Success"},     {"?", "Reserved"}};
  for (const auto& p : kPown) j.member_string(p[0], p[1]);
  j.end_object();
  j.key("ticket");
  j.begin_object();
  static const char* const kTicket[][2] = {{"T", "Ticket received"},      {"-", "Not requested (failing node)"},
                                           {"f", "Coin failed on this KOVRA (MIXED)"},
                                           {"n", "Net error"},            {"s", "Server/parse error"},
                                           {"t", "Timeout"},              {"k", "Skipped"}};
  for (const auto& p : kTicket) j.member_string(p[0], p[1]);
  j.end_object();
  j.key("fix");
  j.begin_object();
  j.member_string("-", "Not attempted (already passing)");
  j.member_string("A", "Fix succeeded");
  j.member_string("F", "Fix failed");
  j.end_object();
  j.end_object();
  j.key("details");
  j.begin_array();
  for (size_t k = 0; k < r.details.size() && k < kHealDetailsLimit; ++k) {
    const HealDetail& d = r.details[k];
    j.begin_object();
    j.member_units("denomination", denomination_units(d.denomination));
    j.member_int64("serial_number", d.serial_number);
    j.member_string("status", heal_status_name(d.status));
    j.member_int("pass_before", d.pass_before);
    j.member_int("pass_after", d.pass_after);
    j.member_int("kovra_fixed", d.kovra_fixed);
    j.member_string("final_folder", d.final_folder);
    j.member_string("pown_before", pown_string(d.pown_before, true));
    // The ticket and fix strings use the letter maps passed here, indexed by the stored result
    // codes. The legend entries above are written separately and must be kept in step with these
    // maps.
    j.member_string("ticket_results", letters(d.ticket_results, "-Tntskf", 7));
    j.member_int("tickets_collected", d.tickets_collected);
    j.member_string("fix_results", letters(d.fix_results, "-AF", 3));
    j.member_string("pown_after", pown_string(d.pown_after, true));
    j.member_int64("ticket_ms", d.ticket_ms);
    j.member_int64("fix_ms", d.fix_ms);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  return j.text();
}
