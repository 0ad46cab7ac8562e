/*
 * Pays lockers of the mail pool out of one wallet's Bank and Fracked coins. locker_pool_fund first
 * checks the amount and takes the funding lock and then the wallet lock. It runs
 * locker_pool_ensure for each code the amount needs, so the wallet holds enough coins of that
 * denomination. It then picks coins per locker with select_for_units, drops lockers whose coin
 * files have since gone, and hands each batch to fund_batch. fund_batch writes limbo pool rows,
 * sends one batch put, commits it, and settles each row from the per-coin outcomes.
 * locker_pool_replenish and locker_pool_recovery_line build on these same steps.
 */
#include "mail/locker_funding.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/amount.h"
#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/coin_holding.h"
#include "coins/denomination_break.h"
#include "coins/wallet.h"
#include "coins/wallet_scan.h"
#include "mail/funding_lock.h"
#include "mail/locker_pool.h"
#include "mail/pelko_locker_pool.h"
#include "operations/locker_put.h"
#include "runtime/config.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "services/locker.h"
#include "services/make_change.h"

namespace {

using CoinId = std::pair<int8_t, uint32_t>;

// One coin file seen by a folder scan, with the folder it was found in, so it can be reread and
// later moved.
struct Candidate {
  int folder = WF_BANK;
  std::string file;
  int8_t denomination = 0;
  uint32_t serial = 0;
};

// Single-coin files of Bank, then Fracked: a file of several coins would move more than chosen.
std::vector<Candidate> candidates(const std::string& wallet) {
  std::vector<Candidate> out;
  // Bank comes before Fracked, so the stable sort in select_for_units keeps Bank coins ahead of
  // Fracked coins of the same code.
  for (int f : {WF_BANK, WF_FRACKED}) {
    FolderScan scan;
    if (wallet_scan_folder(wallet, f, &scan) != RC_OK) continue;
    for (const FolderScanEntry& e : scan.entries)
      if (!e.multi && e.coin_count == 1) out.push_back({f, e.file_name, e.denomination, e.serial_number});
  }
  return out;
}

// Counts are indexed by code + 8, so negative codes fit: code -2 lands at index 6. Only
// single-coin files count, the same ones select_for_units can use. This always returns RC_OK,
// because a folder that cannot be scanned is skipped.
ResultCode refresh_counts(const std::string& wallet, DenominationCounts* counts) {
  counts->fill(0);
  for (const Candidate& c : candidates(wallet))
    if (denomination_valid(c.denomination)) ++(*counts)[size_t(c.denomination + 8)];
  return RC_OK;
}

// Runs make change on one coin of `code` in `wallet` under a try-lock of that wallet. A lock held
// by another thread gives RC_BUSY instead of a wait.
ResultCode break_one(const std::string& wallet, int code) {
  MakeChangeRequest q;
  q.wallet = wallet;
  q.denomination = code;
  MakeChangeResult r;
  // The wallet lock is recursive: under the batch, which holds it, this only tries it again.
  WalletLockSet held;
  if (held.acquire({wallet}, WALLET_LOCK_TRY) != RC_OK) return RC_BUSY;
  const ResultCode rc = cmd_make_change(held, q, &r);
  if (rc != RC_OK)
    log_warn(CAT_CMD, "ensure_denominations: cmd_make_change(DN%d) failed (ret=%d, success_count=%d) — no-progress abort",
             code, int(rc), r.success);
  return rc;
}

// One locker's coins, read from their files.
struct LockerCoins {
  std::string key;
  // Filled in by fund_batch once the limbo row is inserted. recovery_line prints it in place of
  // the key.
  int64_t row = 0;  // its pool row
  std::vector<Coin> coins;
  // Parallel to `coins`: entry k tells where coin k's file lies, for the put and for still_there.
  std::vector<int> folders;
  std::vector<std::string> files;
};

// Coins worth exactly `units`, none of `avoid`: largest code first, each coin fitting the gap.
// When the gap cannot be filled, the smallest coin above it is broken and the wallet rescanned,
// within a budget of breaks.
bool select_for_units(const std::string& wallet, uint64_t units, const std::set<CoinId>& avoid, LockerCoins* out) {
  // The number of breaks allowed, set once on the first pass from the largest coin left above the
  // gap. Later passes keep that limit.
  uint64_t budget = 0;
  for (uint64_t breaks = 0;; ++breaks) {
    *out = LockerCoins{};
    std::vector<Candidate> list = candidates(wallet);
    std::stable_sort(list.begin(), list.end(),
                     [](const Candidate& a, const Candidate& b) { return a.denomination > b.denomination; });
    uint64_t gap = units;
    DenominationCounts left{};
    for (const Candidate& c : list) {
      // `avoid` holds the coins already given to earlier lockers of this run. Their files are
      // still in the wallet until the put, so without this check a coin could be chosen twice.
      if (avoid.count({c.denomination, c.serial}) || !denomination_valid(c.denomination)) continue;
      const uint64_t v = denomination_units(c.denomination);
      if (v > gap) {
        // A coin too big for the gap is counted by code. smallest_larger_coin then picks the coin
        // to break from these.
        ++left[size_t(c.denomination + 8)];
        continue;
      }
      std::string folder;
      Coin coin;
      // A coin is taken only if its file still reads and still holds the scanned serial and
      // denomination. Otherwise it is passed over.
      if (wallet_folder_path(wallet, c.folder, &folder) != RC_OK ||
          coin_file_read(path_join(folder, c.file), &coin) != RC_OK || coin.serial_number != c.serial ||
          coin.denomination != c.denomination)
        continue;
      out->coins.push_back(coin);
      out->folders.push_back(c.folder);
      out->files.push_back(c.file);
      gap -= v;
      if (gap == 0) return true;
    }
    const int larger = smallest_larger_coin(left, gap);
    if (breaks == 0) {
      int largest = kNoCode;
      for (int code = kMaxDenomination; code >= kMinDenomination && largest == kNoCode; --code)
        if (left[size_t(code + 8)] > 0) largest = code;
      budget = largest == kNoCode ? 0 : budget_ceiling(largest, lowest_digit_code(gap), 1);
    }
    // The search ends with no coins chosen that count (`out` holds a partial pick) when no coin is
    // larger than the gap, or when the breaks have used up the budget.
    if (larger == kNoCode || breaks >= budget) {
      log_warn(CAT_CMD,
               "pelko_select_coins_for_units: make-change budget exhausted (budget=%llu, largest=DN%d, target=DN%d, "
               "need=%llu, have=%llu)",
               (unsigned long long)budget, larger, lowest_digit_code(gap), (unsigned long long)units,
               (unsigned long long)(units - gap));
      return false;
    }
    // After a break the loop rescans the wallet and tries again. A busy or failed make change ends
    // the search.
    if (break_one(wallet, larger) != RC_OK) return false;
  }
}

std::string coin_list(const LockerCoins& l) {
  std::string s;
  for (const Coin& c : l.coins) {
    if (!s.empty()) s += ',';
    s += std::to_string(c.serial_number) + ":DN" + std::to_string(int(c.denomination));
  }
  return s;
}

// The key is a secret and stays out of the log: the line names the limbo row that holds it.
void recovery_line(const LockerCoins& l, const char* reason) {
  const std::string ref = "[pool row " + std::to_string(l.row) + "]";
  log_error(CAT_CMD, "FUNDING-RECOVERY locker_key=%s coins=[%s] reason=%s", ref.c_str(), coin_list(l).c_str(),
            reason);
}

// Checks, after the batch's selections, that every coin file of the locker is still at its folder
// and name. A break made for a later locker can consume a file chosen earlier.
bool still_there(const std::string& wallet, const LockerCoins& l) {
  for (size_t k = 0; k < l.files.size(); ++k) {
    std::string folder;
    if (wallet_folder_path(wallet, l.folders[k], &folder) != RC_OK || !is_file(path_join(folder, l.files[k])))
      return false;
  }
  return true;
}

// Puts one batch of lockers and settles it; the pool rows are limbo until the answers show a
// locker full.
void fund_batch(const WalletLockSet& held, const std::string& wallet, std::vector<LockerCoins>& lockers,
                uint64_t units, int pool_type, int status, LockerFundResult* out) {
  std::vector<LockerCoins> sent;
  for (LockerCoins& l : lockers) {
    // The row goes in as limbo before anything is sent. A locker whose row cannot be written is
    // left out of the put, so no coins move without a stored key.
    if (locker_pool_insert(l.key, pool_type, int64_t(units / kUnitsPerZorbit), units, PELKO_POOL_LIMBO, &l.row) !=
        RC_OK) {
      log_warn(CAT_CMD, "Locker pool batch: insert failed for key=%s (%s) — not putting it", locker_key_short(l.key).c_str(),
               "limbo row");
      continue;
    }
    sent.push_back(std::move(l));
  }
  if (sent.empty()) return;
  std::vector<Coin> coins;
  std::vector<std::string> keys;
  // One put carries the coins of every locker in order. `at` below walks the same order, so
  // outcome k belongs to the k-th coin pushed here.
  LockerPutSource source{wallet, task_new_id(), {}, {}, &held};
  for (const LockerCoins& l : sent)
    for (size_t k = 0; k < l.coins.size(); ++k) {
      coins.push_back(l.coins[k]);
      keys.push_back(l.key);
      source.folders.push_back(l.folders[k]);
      source.files.push_back(l.files[k]);
    }
  LockerPutResult put;
  const ResultCode rc = locker_put_batch(coins.data(), keys, coins.size(), &put, &source);
  // An empty journal means nothing went out. The coins are still in the wallet, so the limbo rows
  // are dropped.
  if (put.journal.empty()) {
    // Nothing left: the rows name empty lockers.
    log_warn(CAT_CMD, "Locker pool batch: put not sent (%s)", short_name(rc));
    for (const LockerCoins& l : sent) locker_pool_forget_limbo(l.key);
    return;
  }
  test_crash_point("locker_pool:batch_answered");
  // The one end of every put: coins retired or returned, the "To Locker" rows, the task, then the
  // journal; the boot recovery ends a put cut here the same way.
  LockerPutSettled done;
  if (locker_put_commit(held, wallet, put.journal, locker_put_evidence(put, coins.size(), coins.data()),
                        LockerPutKind::kWithoutSum, &done) != RC_OK)
    done.outcome.assign(coins.size(), HoldOutcome::kUndecided);
  size_t at = 0;
  for (const LockerCoins& l : sent) {
    int in = 0, out_of = 0;
    for (size_t k = 0; k < l.coins.size(); ++k, ++at) {
      const HoldOutcome o = at < done.outcome.size() ? done.outcome[at] : HoldOutcome::kUndecided;
      in += o == HoldOutcome::kDone;
      out_of += o == HoldOutcome::kNotDone;
      if (o != HoldOutcome::kDone)
        log_warn(CAT_CMD, "Locker pool batch: coin %zu (locker %s) failed (passes=%d)", k,
                 locker_key_short(l.key).c_str(), at < put.passes.size() ? put.passes[at] : 0);
    }
    // All coins in, but the status update fails: the locker stays limbo with reason
    // "db_update_failed_after_remote_put".
    if (in == int(l.coins.size()) && locker_pool_set_status(l.key, PELKO_POOL_LIMBO, status) == RC_OK) {
      ++out->funded;
      out->keys.push_back(l.key);
    } else if (out_of == int(l.coins.size())) {
      locker_pool_forget_limbo(l.key);  // every coin is back in the wallet: the locker is empty
    } else {
      ++out->limbo;
      recovery_line(l, in == int(l.coins.size()) ? "db_update_failed_after_remote_put" : "partial_put");
    }
  }
}

}  // namespace

// Rebuilds a LockerCoins from the pool row and a peek at the locker. If the peek fails, the line
// lists no coins but still names the row and the reason.
void locker_pool_recovery_line(const std::string& key, const char* reason) {
  LockerCoins l;
  l.key = key;
  locker_pool_row_of(key, &l.row);
  LockerContents peeked;
  if (core_peek_locker(key, nullptr, &peeked) == RC_OK)
    for (const LockerToken& t : peeked.tokens) {
      Coin c;
      c.denomination = t.denomination;
      c.serial_number = t.serial_number;
      l.coins.push_back(c);
    }
  recovery_line(l, reason);
}

// The coin count is the digit sum of `units`. For example, 305 gives 3+0+5 = 8 coins, under the
// limit of 135. A caller may pass null for either output.
ResultCode locker_amount_coins(uint64_t units, DenominationCounts* per_code, int* coins) {
  if (units == 0) return RC_INVALID_PARAM;
  const int sum = int(digit_sum(units));
  if (sum > kLockerDigitSumMax) {
    log_warn(CAT_CMD, "Locker pool batch: digit-sum %d > %d — rejecting amount units=%llu", sum, kLockerDigitSumMax,
             (unsigned long long)units);
    return RC_INVALID_PARAM;
  }
  if (per_code) minimal_decomposition(units, per_code);
  if (coins) *coins = sum;
  return RC_OK;
}

// Integer division: 7 coins per locker gives 1024 / 7 = 146 lockers per batch.
int locker_lockers_per_batch(int coins_per_locker) {
  return coins_per_locker <= 0 ? 0 : kLockerBatchCoins / coins_per_locker;
}

// Twelve random bytes each map to one of 36 characters. A '-' goes before characters 4 and 8, so a
// key is 14 characters long.
std::string locker_pool_new_key() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t r[12];
  if (random_fill_strict(r, sizeof r) != RC_OK) return {};
  std::string key;
  for (int i = 0; i < 12; ++i) {
    if (i > 0 && i % 4 == 0) key += '-';
    key += kAlphabet[r[i] % 36];
  }
  return key;
}

ResultCode locker_pool_ensure(const std::string& wallet, int code, int64_t wanted) {
  DenominationCounts counts{};
  refresh_counts(wallet, &counts);
  // The wallet already has enough: no break is needed.
  if (int64_t(counts[size_t(code + 8)]) >= wanted) return RC_OK;
  int largest = kNoCode;
  // Only codes above `code` can be broken down into it. With none in the wallet, nothing can help.
  for (int c = kMaxDenomination; c > code && largest == kNoCode; --c)
    if (counts[size_t(c + 8)] > 0) largest = c;
  if (largest == kNoCode) {
    log_warn(CAT_CMD, "ensure_denominations: failed for %lld×DN%d after %llu break(s) (budget_ceiling=%llu)",
             (long long)wanted, code, 0ULL, 0ULL);
    return RC_ERROR;
  }
  // For example, code -2, wanted 5 and largest 1 give a budget of (1 - (-2)) + 5 + 1 = 9 breaks.
  const uint64_t budget = uint64_t(largest - code) + uint64_t(wanted) + 1;
  uint64_t breaks = 0;
  const ResultCode rc = ensure_denominations(
      code, wanted, budget, [&](DenominationCounts* c) { return refresh_counts(wallet, c); },
      [&](int j) {
        ++breaks;
        return break_one(wallet, j);
      });
  if (rc == RC_OK) {
    log_info(CAT_CMD, "ensure_denominations: pre-broke %llu coin(s) to satisfy %lld×DN%d", (unsigned long long)breaks,
             (long long)wanted, code);
    return RC_OK;
  }
  log_warn(CAT_CMD, "ensure_denominations: failed for %lld×DN%d after %llu break(s) (budget_ceiling=%llu)",
           (long long)wanted, code, (unsigned long long)breaks, (unsigned long long)budget);
  return RC_ERROR;
}

ResultCode locker_pool_fund(const std::string& wallet, int count, uint64_t units, int pool_type, int status,
                            LockerFundResult* out, WalletLockMode mode) {
  *out = LockerFundResult{};
  // The Mail wallet holds the mailbox identity coin and is never spent for lockers.
  if (wallet_is_mail(wallet)) {
    log_warn(CAT_CMD, "Locker pool batch: refusing to fund from Mail wallet");
    return RC_INVALID_PARAM;
  }
  DenominationCounts per_code{};
  int per_locker = 0;
  if (count <= 0 || (status != PELKO_POOL_AVAILABLE && status != PELKO_POOL_RESERVED) ||
      locker_amount_coins(units, &per_code, &per_locker) != RC_OK)
    return RC_INVALID_PARAM;
  // Lock order: the funding lock first, then the wallet lock (make change runs under both).
  FundingLockGuard funding(wallet, mode == WALLET_LOCK_TRY);
  if (!funding.held()) return RC_BUSY;
  WalletLockSet lock;
  if (lock.acquire({wallet}, mode) != RC_OK) return RC_BUSY;

  for (int code = kMinDenomination; code <= kMaxDenomination; ++code) {
    const uint64_t d = per_code[size_t(code + 8)];
    if (d == 0) continue;
    // A shortfall is only logged. The selection below may still fill some lockers by breaking
    // coins itself.
    if (locker_pool_ensure(wallet, code, int64_t(d) * count) != RC_OK)
      log_warn(CAT_CMD, "Locker pool batch: ensure_denominations(%ld×DN%d) incomplete; proceeding with available coins",
               long(d) * count, code);
  }
  const int per_batch = locker_lockers_per_batch(per_locker);
  int left = count;
  std::set<CoinId> chosen;
  while (left > 0) {
    std::vector<LockerCoins> batch;
    bool ran_out = false;
    // Fills a batch with up to min(left, per_batch) lockers. It stops early when coins run out or
    // no key can be made.
    while (int(batch.size()) < std::min(left, per_batch)) {
      LockerCoins l;
      if (!select_for_units(wallet, units, chosen, &l)) {
        ran_out = true;
        break;
      }
      l.key = locker_pool_new_key();
      if (l.key.empty()) {
        ran_out = true;
        break;
      }
      // Marks this locker's coins so that later selections in any batch of the run skip them.
      for (const Coin& c : l.coins) chosen.insert({c.denomination, c.serial_number});
      batch.push_back(std::move(l));
    }
    // A break for a later locker may have taken a coin chosen earlier: such a locker is dropped
    // before anything is sent.
    std::vector<LockerCoins> ready;
    for (LockerCoins& l : batch)
      if (still_there(wallet, l)) ready.push_back(std::move(l));
    if (ready.empty()) break;
    // Only the lockers actually sent count against `left`. Dropped ones are retried in the next
    // round unless coins ran out.
    left -= int(ready.size());
    fund_batch(lock, wallet, ready, units, pool_type, status, out);
    if (ran_out) break;
  }
  log_info(CAT_CMD, "Locker pool batch: funded %d of %d locker(s) at %s ZB (%d left in limbo)", out->funded, count,
           format_units(units).c_str(), out->limbo);
  return RC_OK;
}

ResultCode locker_pool_replenish(const std::string& wallet, int target, LockerReplenishResult* out,
                                 WalletLockMode mode) {
  *out = LockerReplenishResult{};
  if (wallet_is_mail(wallet)) return RC_INVALID_PARAM;
  const ConfigSettings cfg = config_snapshot();
  const uint64_t fee = cfg.default_inbox_fee_units;
  if (locker_funding_effective()) {
    {
      FundingLockGuard funding(wallet, mode == WALLET_LOCK_TRY);
      WalletLockSet lock;
      if (funding.held() && lock.acquire({wallet}, mode) == RC_OK) {
        locker_pool_ensure(wallet, -2, cfg.prebreak_dn2_target);
        locker_pool_ensure(wallet, -1, cfg.prebreak_dn1_target);
      }
    }
    int64_t available = 0;
    locker_pool_count_min(PELKO_POOL_INBOX_FEE, PELKO_POOL_AVAILABLE, fee, &available);
    // Tops up to `target` available lockers, at most 40 per call. For example, target 10 with 3
    // available gives 7. A negative difference gives 0.
    const int want = std::min<int64_t>(40, std::max<int64_t>(0, int64_t(target) - available));
    if (fee > 0 && want > 0) {
      LockerFundResult r;
      if (locker_pool_fund(wallet, int(want), fee, PELKO_POOL_INBOX_FEE, PELKO_POOL_AVAILABLE, &r, mode) == RC_OK)
        out->inbox_funded = r.funded;
      log_info(CAT_CMD, "Locker pool: replenished %d inbox-fee lockers at %s ZB each", out->inbox_funded,
               format_units(fee).c_str());
    }
  }
  // 604800 seconds is one week. This runs even while funding is paused.
  locker_pool_purge_consumed(604800, &out->purged);
  WalletBalance b;
  // The low-balance floor is ten inbox fees, or 100000000 units when the fee is 0.
  const uint64_t floor_units = fee > 0 ? fee * 10 : 100000000ULL;
  if (wallet_balance(wallet, &b) == RC_OK && b.disk_units < floor_units) {
    out->low_balance = true;
    log_warn(CAT_CMD, "Locker pool: wallet balance low (%s ZB) — float/pool may starve", format_units(b.disk_units).c_str());
  }
  return RC_OK;
}
