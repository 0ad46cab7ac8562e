#include "operations/heal.h"

#include <algorithm>
#include <cstring>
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
  for (const std::string& n : names) {
    const std::string path = folder + "/" + n;
    CoinFileHeader h;
    Coin c;
    if (coin_file_read_header(path, &h, nullptr, nullptr) != RC_OK || !h.single_coin || coin_file_read(path, &c) != RC_OK) {
      log_warn(CAT_CMD, "Heal: Failed to read coin %s", n.c_str());
      continue;
    }
    run->coins.push_back(c);
    run->names.push_back(n);
  }
}

const char* group_outcome(int status) {
  switch (status) {
    case HEAL_HEALED: return "HEALED";
    case HEAL_PARTIAL: return "PARTIAL";
    default: return "FAILED";
  }
}

}  // namespace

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

ResultCode heal_wallet_fracked(const HealContext& ctx, HealReport* report) {
  if (!report || ctx.wallet.empty()) return RC_INVALID_PARAM;
  *report = HealReport{};
  HealReport& rep = *report;
  const uint64_t start = now_ms();
  WalletLockSet lock;
  ResultCode rc = wallet_lock_one(ctx.wallet, WALLET_LOCK_WAIT, &lock, ctx.stop);
  if (rc != RC_OK) return rc;
  // A fracked coin found counterfeit leaves the balance: one row for it.
  BalanceRowGuard row(ctx.wallet, "Health Check", "Coins found counterfeit by the fix", true);

  std::string fracked;
  if (wallet_folder_path(ctx.wallet, WF_FRACKED, &fracked) != RC_OK) {
    log_error(CAT_CMD, "Heal: Failed to get Fracked folder path");
    return RC_FILE;
  }
  if (!is_dir(fracked)) {
    log_info(CAT_CMD, "Heal: No coins in Fracked folder");
    return RC_OK;
  }
  std::vector<std::string> names;
  if (list_coin_files(fracked, &names) != RC_OK) {
    log_error(CAT_CMD, "Heal: Failed to scan Fracked folder");
    return RC_FILE;
  }
  if (names.empty()) {
    log_info(CAT_CMD, "Heal: No coins to heal");
    return RC_OK;
  }
  log_info(CAT_CMD, "Heal: Found %d fracked coins", (int)names.size());
  Run run;
  load_coins(fracked, names, &run);
  const size_t n = run.coins.size();
  if (n == 0) {
    log_warn(CAT_CMD, "Heal: No coins could be loaded");
    return RC_OK;
  }
  if (n < names.size())
    log_warn(CAT_CMD, "Heal: loaded %d of %d fracked coins — %d could not be read (each logged above)", (int)n,
             (int)names.size(), (int)(names.size() - n));
  rep.details.resize(n);
  std::vector<uint32_t> serials;
  for (size_t k = 0; k < n; ++k) {
    HealDetail& d = rep.details[k];
    d.serial_number = run.coins[k].serial_number;
    d.denomination = run.coins[k].denomination;
    std::memcpy(d.pown_before, run.coins[k].pown_status, kServerCount);
    serials.push_back(d.serial_number);
  }

  KeyCoin key = ctx.key;
  EncryptionRepairContext repair;
  repair.attempt_timeout_ms = ctx.fix_encryption_timeout_ms ? ctx.fix_encryption_timeout_ms : ctx.attempt_timeout_ms;
  // One escalation per run: the key coin that was refused twice is repaired on the servers that
  // refused it, and the refused request is tried once more.
  auto escalate = [&](const uint8_t statuses[kServerCount]) {
    repair.key = key;
    int fixed = 0;
    if (fix_encryption_escalate(repair, statuses, &fixed) != RC_OK) return 0;
    return fixed;
  };

  // 2. Live detect.
  if (key.present) {
    DetectOptions dopt;
    dopt.attempt_timeout_ms = ctx.attempt_timeout_ms;
    std::vector<DetectDetail> dd(n);
    DetectSummary ds;
    uint8_t st[kServerCount] = {};
    auto detect = [&]() { return detect_execute_ex(encryption_key_of(key), run.coins.data(), n, &ds, dd.data(), st, &dopt); };
    rc = detect();
    if (rc == RC_KEY_REJECTED) {
      log_warn(CAT_CMD, "Heal: Detect — helper SN %u rejected; reseating + retrying", key.serial_number);
      KeyCoin other;
      const ResultCode sel = key_coin_excluding(ctx.wallet, key.serial_number, serials.data(), serials.size(), &other);
      if (sel != RC_OK) {
        log_warn(CAT_CMD, "Heal: Detect — no alternate helper available (sel=%d); proceeding with cached pown_status", (int)sel);
      } else {
        key = other;
        log_info(CAT_CMD, "Heal: Detect — reseated to SN %u; retrying", key.serial_number);
        rc = detect();
        if (rc == RC_KEY_REJECTED) {
          log_warn(CAT_CMD, "Heal: Detect — reseated helper SN %u also rejected", key.serial_number);
          const int fixed = escalate(st);
          if (fixed > 0) {
            log_info(CAT_CMD, "Heal: Detect — fix_encryption fixed %d KOVRAs; retrying Detect once", fixed);
            rc = detect();
          }
          if (rc == RC_KEY_REJECTED)
            log_warn(CAT_CMD, "Heal: Detect — still rejected after escalation; proceeding with cached pown_status");
        }
      }
    } else if (rc != RC_OK) {
      log_warn(CAT_CMD, "Heal: Detect failed (res=%d); proceeding with cached pown_status", (int)rc);
    }
    if (rc == RC_OK) {
      int changed = 0, persisted = 0;
      for (size_t k = 0; k < n; ++k) {
        Coin& c = run.coins[k];
        if (std::memcmp(c.pown_status, dd[k].codes, kServerCount) == 0) continue;
        ++changed;
        std::memcpy(c.pown_status, dd[k].codes, kServerCount);
        if (ctx.persist) {
          const ResultCode w = coin_file_write_atomic(fracked + "/" + run.names[k], c);
          if (w != RC_OK)
            log_warn(CAT_CMD, "Heal: Detect — failed to persist SN %u (err %d)", c.serial_number, (int)w);
          else
            ++persisted;
        }
      }
      log_info(CAT_CMD, "Heal: Detect refreshed pown_status on %d/%d coins (auth=%d, fracked=%d, counterfeit=%d, errors=%d)",
               changed, (int)n, ds.authentic, ds.fracked, ds.counterfeit, ds.errors);
      if (ctx.persist && changed > 0) log_info(CAT_CMD, "Heal: Detect — persisted %d changed coins", persisted);
      for (size_t k = 0; k < n; ++k) std::memcpy(rep.details[k].pown_before, run.coins[k].pown_status, kServerCount);
    } else if (rc == RC_KEY_REJECTED && key.present) {
      // Logged above.
    }
  } else {
    log_warn(CAT_CMD, "Heal: no encryption key provided; skipping live Detect and proceeding with cached pown_status");
  }

  // 3. Classify.
  std::vector<size_t> undecided;
  bool candidate[kServerCount] = {}, failing[kServerCount] = {};
  for (size_t k = 0; k < n; ++k) {
    HealDetail& d = rep.details[k];
    const int a = authentic_count(run.coins[k].pown_status);
    d.pass_before = d.pass_after = a;
    if (a == kServerCount) {
      d.status = HEAL_AUTHENTIC;
    } else if (a < kQuorum) {
      d.status = HEAL_COUNTERFEIT;
    } else {
      undecided.push_back(k);
      for (int i = 0; i < kServerCount; ++i) {
        if (pown_group(run.coins[k].pown_status[i]) == POWN_GROUP_AUTHENTIC)
          candidate[i] = true;
        else
          failing[i] = true;
      }
    }
  }
  std::vector<int> cand, fail;
  for (int i = 0; i < kServerCount; ++i) {
    if (candidate[i] && !is_available(i)) {
      log_info(CAT_CMD, "Heal: KOVRA %d unavailable, skipping for tickets", i);
      candidate[i] = false;
    }
    if (candidate[i]) cand.push_back(i);
    if (failing[i]) fail.push_back(i);
  }
  log_info(CAT_CMD, "Heal: %d candidate KOVRA (passing), %d failing KOVRA", (int)cand.size(), (int)fail.size());

  auto mark = [&](size_t from, int status) {
    for (size_t u = from; u < undecided.size(); ++u) rep.details[undecided[u]].status = status;
  };
  int fix_fixed = 0, fix_failed = 0, fix_errors = 0;
  if (undecided.empty()) {
    // Nothing to fix.
  } else if ((int)cand.size() < kQuorum) {
    log_warn(CAT_CMD, "Heal: Not enough passing KOVRA across all coins (%d < %d)", (int)cand.size(), kQuorum);
    mark(0, HEAL_FAILED);
  } else if (fail.empty()) {
    log_info(CAT_CMD, "Heal: No failing KOVRA to fix");
    mark(0, HEAL_FAILED);
  } else {
    FixCallOptions fopt;
    fopt.attempt_timeout_ms = ctx.attempt_timeout_ms;
    // One ticket set is redeemed once per server, so tickets are asked for each FIX2 batch.
    for (size_t first = 0; first < undecided.size(); first += kFixBatch) {
      const size_t m = std::min(kFixBatch, undecided.size() - first);
      std::vector<Coin> chunk;
      chunk.reserve(m);
      for (size_t u = 0; u < m; ++u) chunk.push_back(run.coins[undecided[first + u]]);
      TicketTable tt;
      uint8_t st[kServerCount] = {};
      const uint64_t t0 = now_ms();
      auto tickets = [&]() {
        // A fresh call id per run: a run's early finish cancels its id for good.
        std::unique_ptr<TaskCall> call;
        if (ctx.task) call = std::make_unique<TaskCall>(*ctx.task);
        fopt.call_id = call ? call->id() : 0;
        return get_ticket_batch(encryption_key_of(key), chunk.data(), m, cand.data(), (int)cand.size(), &tt, st, &fopt);
      };
      rc = key.present ? tickets() : RC_INVALID_PARAM;
      if (rc == RC_KEY_REJECTED) {
        log_warn(CAT_CMD, "Heal: get_ticket — helper SN %u rejected; reseating + retrying", key.serial_number);
        KeyCoin other;
        const ResultCode sel = key_coin_excluding(ctx.wallet, key.serial_number, serials.data(), serials.size(), &other);
        if (sel != RC_OK || other.serial_number == key.serial_number) {
          log_warn(CAT_CMD, "Heal: get_ticket — no alternate helper available (sel=%d); cannot retry", (int)sel);
        } else {
          key = other;
          log_info(CAT_CMD, "Heal: get_ticket — reseated to SN %u; retrying", key.serial_number);
          rc = tickets();
          if (rc == RC_KEY_REJECTED) {
            log_warn(CAT_CMD, "Heal: get_ticket — reseated helper SN %u also rejected", key.serial_number);
            const int fixed = escalate(st);
            if (fixed > 0) {
              log_info(CAT_CMD, "Heal: get_ticket — fix_encryption fixed %d KOVRAs; retrying get_ticket once", fixed);
              rc = tickets();
            }
            if (rc == RC_KEY_REJECTED)
              log_warn(CAT_CMD, "Heal: get_ticket — still rejected after escalation; aborting without coin movement");
          }
        }
      }
      const uint32_t ticket_ms = static_cast<uint32_t>(now_ms() - t0);
      rep.ticket_ms += ticket_ms;
      if (rc != RC_OK) {
        log_error(CAT_CMD, "Heal: Get tickets failed (res=%d)", (int)rc);
        mark(first, HEAL_ERROR);
        break;
      }
      for (size_t u = 0; u < m; ++u) {
        HealDetail& d = rep.details[undecided[first + u]];
        d.ticket_ms = ticket_ms;
        d.tickets_collected = 0;
        for (int i = 0; i < kServerCount; ++i) {
          uint8_t r = tt.result[i];
          if (r == TICKET_GOT && !tt.covered[u][i]) r = TICKET_ALL_FAILED;
          d.ticket_results[i] = r;
          if (r == TICKET_GOT) ++d.tickets_collected;
        }
      }
      if (tt.received < kMinFixTickets) {
        log_warn(CAT_CMD, "Heal: Not enough tickets (%d < %d)", tt.received, kMinFixTickets);
        for (size_t u = 0; u < m; ++u) rep.details[undecided[first + u]].status = HEAL_FAILED;
        continue;
      }
      log_info(CAT_CMD, "Heal: Got %d tickets", tt.received);
      TicketEntry slots[kServerCount];
      ticket_slots(tt, slots);
      FixResult fr;
      std::vector<ServerRow> fixed;
      const uint64_t t1 = now_ms();
      std::unique_ptr<TaskCall> fix_call;
      if (ctx.task) fix_call = std::make_unique<TaskCall>(*ctx.task);
      fopt.call_id = fix_call ? fix_call->id() : 0;
      rc = fix_execute(chunk.data(), m, fail.data(), (int)fail.size(), slots, kServerCount, &fr, &fixed, &fopt);
      const uint32_t fix_ms = static_cast<uint32_t>(now_ms() - t1);
      rep.fix_ms += fix_ms;
      if (rc != RC_OK) {
        log_error(CAT_CMD, "Heal: Fix failed");
        for (size_t u = 0; u < m; ++u) rep.details[undecided[first + u]].status = HEAL_ERROR;
        continue;
      }
      fix_fixed += fr.fixed;
      fix_failed += fr.failed;
      fix_errors += fr.errors;
      for (size_t u = 0; u < m; ++u) {
        const size_t k = undecided[first + u];
        HealDetail& d = rep.details[k];
        Coin& c = run.coins[k];
        d.fix_ms = fix_ms;
        for (int i = 0; i < kServerCount; ++i) {
          if (pown_group(c.pown_status[i]) == POWN_GROUP_AUTHENTIC) {
            d.fix_results[i] = HEAL_FIX_NOT_ATTEMPTED;
          } else if (fixed[u][i]) {
            c.pown_status[i] = pown_compose(VERDICT_AUTHENTIC, OUTCOME_ANSWERED);
            d.fix_results[i] = HEAL_FIX_FIXED;
            ++d.kovra_fixed;
          } else {
            d.fix_results[i] = HEAL_FIX_NOT_FIXED;
          }
        }
        d.pass_after = authentic_count(c.pown_status);
        d.status = d.pass_after == kServerCount ? HEAL_HEALED : d.kovra_fixed > 0 ? HEAL_PARTIAL : HEAL_FAILED;
      }
    }
    // Coins with the same outcome share one log line.
    constexpr size_t kMaxGroups = 16;
    std::vector<std::tuple<int, int, int, int>> keys;
    std::vector<std::vector<uint32_t>> members;
    bool folded = false;
    for (size_t k : undecided) {
      const HealDetail& d = rep.details[k];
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
      const auto& [w, before, after, status] = keys[g];
      if (members[g].size() == 1)
        log_info(CAT_CMD, "Heal coin SN %u: %d KOVRA fixed, %d/%d passing -> %s", members[g][0], w, after, kServerCount,
                 group_outcome(status));
      else
        log_info(CAT_CMD, "Heal: %d coins (SN %u...%u): %d KOVRA fixed, %d/%d passing -> %s", (int)members[g].size(),
                 members[g].front(), members[g].back(), w, after, kServerCount, group_outcome(status));
      (void)before;
    }
    log_info(CAT_CMD, "Heal: Fix result: %d KOVRA fixed, %d failed, %d errors", fix_fixed, fix_failed, fix_errors);
  }

  // 9-10. Every coin stays in Fracked unless it is rewritten and moved below.
  for (size_t k = 0; k < n; ++k) {
    HealDetail& d = rep.details[k];
    std::memcpy(d.pown_after, run.coins[k].pown_status, kServerCount);
    d.final_folder = wallet_folder_name(WF_FRACKED);
  }
  // A coin with a server fixed, and a coin authentic everywhere, is graded out of Fracked.
  std::vector<size_t> moved;
  size_t to_move = 0;
  for (size_t k = 0; k < n; ++k) {
    const HealDetail& d = rep.details[k];
    if (d.status != HEAL_ERROR && (d.kovra_fixed > 0 || d.status == HEAL_AUTHENTIC)) ++to_move;
  }
  if (to_move == 0) {
    log_info(CAT_CMD, "Heal: No KOVRA were fixed — skipping persist and regrade of %d coins", (int)n);
  } else if (ctx.persist) {
    std::string grade_dir;
    wallet_folder_path(ctx.wallet, WF_GRADE, &grade_dir);
    make_dirs(grade_dir);
    for (size_t k = 0; k < n; ++k) {
      const HealDetail& d = rep.details[k];
      if (d.status == HEAL_ERROR || !(d.kovra_fixed > 0 || d.status == HEAL_AUTHENTIC)) continue;
      const ResultCode w = coin_file_write_atomic(fracked + "/" + run.names[k], run.coins[k]);
      if (w == RC_LOCKED || w == RC_KEY_UNCONFIRMED) {
        log_warn(CAT_CMD, "Heal: skip move SN %u — write refused (%d); leaving file in place", d.serial_number, (int)w);
        continue;
      }
      if (w != RC_OK) {
        log_error(CAT_CMD, "Heal: Failed to persist coin SN %u (error %d)", d.serial_number, (int)w);
        continue;
      }
      if (wallet_move_noreplace(ctx.wallet, run.names[k], WF_FRACKED, WF_GRADE) != RC_OK) {
        log_error(CAT_CMD, "Heal: Failed to move %s to Grade", run.names[k].c_str());
        continue;
      }
      rep.details[k].final_folder = wallet_folder_name(WF_GRADE);
      moved.push_back(k);
    }
  }
  rep.relocated = static_cast<int>(moved.size());
  rep.processed = static_cast<int>(n);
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

  // 12. Grade only the coins this run moved, so each one's final folder is where its file went.
  if (!moved.empty()) {
    const uint64_t g0 = now_ms();
    log_info(CAT_CMD, "Heal: Grading %d relocated coins...", (int)moved.size());
    GradeOptions gopt;
    gopt.wallet = ctx.wallet;
    gopt.keep_pending_for_limbo = true;
    gopt.lock_mode = WALLET_LOCK_TRY;  // held by this thread already
    int counts[5] = {};
    for (size_t k : moved) {
      GradeOutcome outcome = GradeOutcome::kSkipped;
      const int verdict = grade_coin(ctx.wallet, run.names[k], &gopt, nullptr, &outcome);
      HealDetail& d = rep.details[k];
      if (outcome == GradeOutcome::kGraded && verdict >= GRADE_BANK && verdict <= GRADE_COUNTERFEIT) {
        d.final_folder = wallet_folder_name(grade_verdict_folder(verdict));
        ++counts[verdict];
      } else if (outcome == GradeOutcome::kTrashed) {
        d.final_folder = wallet_folder_name(WF_TRASH);
      }
    }
    rep.grade_ms = static_cast<uint32_t>(now_ms() - g0);
    log_info(CAT_CMD, "Heal: Graded %d bank, %d fracked, %d counterfeit, %d limbo", counts[GRADE_BANK],
             counts[GRADE_FRACKED], counts[GRADE_COUNTERFEIT], counts[GRADE_LIMBO]);
  }
  rep.elapsed_ms = static_cast<uint32_t>(now_ms() - start);
  return RC_OK;
}

ResultCode fix_fracked_coins(const std::string& wallet, const FixFrackedOptions& options, FixFrackedResult* result,
                             HealReport* report) {
  if (result) *result = FixFrackedResult{};
  if (wallet.empty()) {
    log_error(CAT_CMD, "FixFrackedCoins: wallet_path is required");
    return RC_INVALID_PARAM;
  }
  if (!transport_initialized()) {
    log_error(CAT_CMD, "FixFrackedCoins: transport is required");
    return RC_ERROR;
  }
  log_info(CAT_CMD, "FixFrackedCoins: starting in %s", wallet.c_str());
  std::vector<uint32_t> serials;
  ResultCode rc = fracked_serials(wallet, &serials);
  if (rc != RC_OK) return rc;
  HealContext ctx;
  if (key_coin_excluding(wallet, 0, serials.data(), serials.size(), &ctx.key) != RC_OK) {
    log_error(CAT_CMD, "FixFrackedCoins: no encryption key available outside the %zu coin(s) being healed", serials.size());
    return RC_NOT_FOUND;
  }
  log_info(CAT_CMD, "FixFrackedCoins: using encryption key coin SN %u", ctx.key.serial_number);
  ctx.wallet = wallet;
  ctx.attempt_timeout_ms = options.attempt_timeout_ms;
  ctx.fix_encryption_timeout_ms = options.fix_encryption_timeout_ms;
  ctx.persist = true;
  ctx.stop = options.stop;
  ctx.task = options.task;
  HealReport local;
  HealReport& rep = report ? *report : local;
  rc = heal_wallet_fracked(ctx, &rep);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "FixFrackedCoins: healing failed with error %d", (int)rc);
    return rc;
  }
  if (result) {
    result->processed = rep.processed;
    result->fixed = rep.healed + rep.partial;
    result->failed = rep.counterfeit + rep.failed;
    result->errors = rep.errors;
  }
  log_info(CAT_CMD, "FixFrackedCoins: complete: %d processed, %d fixed, %d failed, %d errors", rep.processed,
           rep.healed + rep.partial, rep.counterfeit + rep.failed, rep.errors);
  return RC_OK;
}

namespace {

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
  j.member_int("details_total", static_cast<int>(r.details.size()));
  j.member_int("details_limit", static_cast<int>(kHealDetailsLimit));
  j.member_bool("details_truncated", r.details.size() > kHealDetailsLimit);
  j.key("timing");
  j.begin_object();
  j.member_int64("ticket_ms", r.ticket_ms);
  j.member_int64("fix_ms", r.fix_ms);
  j.member_int64("grade_ms", r.grade_ms);
  j.end_object();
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
