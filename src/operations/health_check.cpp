/*
 * Runs the health pass over one wallet and wraps it in a runner task. health_check_wallet first
 * finishes unprocessed deposits (unless the boot-sweep flag is set), then takes the health manager
 * claim and waits for the wallet lock. Under that lock it re-detects Bank and Fracked coins in
 * batches keyed by a key coin, grades, and then runs three phases in order: encryption repair,
 * Limbo resolution and Fracked fixing. It grades after each phase and checks the shared deadline
 * and the stop flag before each one. check_body turns one pass, or a pass per registered wallet,
 * into the task's JSON members and result text.
 */
#include "operations/health_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/json_writer.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/denomination.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_registry.h"
#include "net/transport.h"
#include "operations/balance_row.h"
#include "operations/deposit.h"
#include "operations/heal.h"
#include "operations/health_folder.h"
#include "operations/health_manager.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/timing_policy.h"
#include "services/detect.h"
#include "services/encryption_repair.h"
#include "services/find.h"
#include "services/grade.h"
#include "services/key_coins.h"

// health_check_wallet reads this flag before it takes any lock. While it is true, the pass does
// not try to finish unprocessed deposit coins.
std::atomic<bool> g_health_boot_sweep_running{false};

namespace {

// Each detect call carries at most this many coins. For example, 250 planned coins go out in
// batches at offsets 0, 100 and 200, and the last batch holds 50.
constexpr size_t kHealthDetectBatch = 100;

// Used only for the STARTED and COMPLETED log lines. The formatted text is 19 characters, so it
// fits the 32-byte buffer. localtime_r converts to the process's local zone without sharing the
// static result that std::localtime uses.
std::string local_time_text() {
  char buf[32] = {};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The inclusive range 7..11 is what counts as a pass on one server. health_run_fix_encryption uses
// it to mark which servers can act as helpers.
bool passing(uint8_t code) { return code >= 7 && code <= 11; }

using Item = HealthItem;

// A folder whose path cannot be resolved reads as empty. Every caller therefore treats it like a
// folder with nothing to do.
int count_files(const std::string& wallet, int index) {
  std::string folder;
  int n = 0;
  if (wallet_folder_path(wallet, index, &folder) != RC_OK) return 0;
  for_each_coin_file(folder, [&n](const std::string&) {
    ++n;
    return true;
  });
  return n;
}

// A linear search over at most kHealthDetectBatch serials.
bool in_batch(uint32_t serial, const std::vector<uint32_t>& serials) {
  return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

// Moves a counterfeit key coin out of its wallet's Bank. A key of another wallet is moved only
// when that wallet's lock is free at once: waiting for a second wallet while holding this one
// could deadlock.
void quarantine_key(const std::string& wallet, const KeyCoin& key, int refused) {
  log_warn(CAT_CMD, "health_run_detect: BAD ENCRYPTION KEY DN%d.%u \xE2\x80\x94 quarantining", key.denomination,
           key.serial_number);
  // The other wallet's lock, when taken, is held in this set until the function returns, which
  // covers the move.
  WalletLockSet other;
  // Paths are compared after normalization, so two spellings of this same wallet never try to lock
  // it a second time. The caller already holds that lock.
  if (wallet_normalize_path(key.wallet) != wallet_normalize_path(wallet) &&
      wallet_lock_one(key.wallet, WALLET_LOCK_TRY, &other) != RC_OK) {
    log_warn(CAT_CMD, "health_run_detect: wallet %s is busy; bad key DN%d.%u left in place", key.wallet.c_str(),
             key.denomination, key.serial_number);
    return;
  }
  // On failure the key stays in Bank. The caller still picks its replacement while excluding this
  // serial, so the same key is not retried within the batch.
  const ResultCode rc = wallet_move_noreplace(key.wallet, key.file_name, WF_BANK, WF_COUNTERFEIT);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "health_run_detect: Failed to move bad key DN%d.%u to Counterfeit (err=%d)", key.denomination,
              key.serial_number, static_cast<int>(rc));
    return;
  }
  log_info(CAT_CMD, "health_run_detect: Moved bad key DN%d.%u to Counterfeit", key.denomination, key.serial_number);
  // The face value is the denomination's units divided by 1e8. For example, 100000000 units prints
  // as 1.00.
  log_info(CAT_CMD,
           "health_run_detect: quarantined counterfeit key coin DN%d.%u (face value %.2f, never authentic \xE2\x80\x94 "
           "not a withdrawal) \xE2\x80\x94 %d KOVRAs reported encryption failure",
           key.denomination, key.serial_number, static_cast<double>(denomination_units(key.denomination)) / 1e8,
           refused);
}

// Every coin handed in counts as detected, even one that no server answered. Such a coin, with no
// pass, no fail and an error from every server, returns before its file is touched.
void file_detected(const std::string& wallet, Item& it, const DetectDetail& d, HealthDetectSummary* s) {
  log_debug(CAT_CMD, "health_run_detect: DN%d.%u pass=%d fail=%d", it.coin.denomination, it.coin.serial_number,
           d.passes, d.fails);
  ++s->detected;
  if (d.passes + d.fails == 0 && d.errors >= static_cast<int>(kServerCount)) return;  // nobody answered
  const int verdict = grade_verdict(d.codes);
  if (verdict == GRADE_FRACKED) ++s->fracked;
  // Limbo needs a proposed number, which a detect never makes: such a coin stays where it is.
  const int target = verdict == GRADE_LIMBO ? it.folder : grade_verdict_folder(verdict);
  // A verdict whose folder is Grade also counts as staying, so detect never moves a coin into
  // Grade. It only rewrites the coin where it is.
  const bool stays = target == it.folder || target == WF_GRADE;
  // A coin whose codes did not change and that stays is not written again: in a healthy wallet
  // that is nearly every coin, and each write is a durable one.
  if (stays && std::memcmp(it.coin.pown_status, d.codes, kServerCount) == 0) return;
  // The new codes go into the file before any move. A coin whose move then fails still carries its
  // latest statuses in its old folder.
  std::memcpy(it.coin.pown_status, d.codes, kServerCount);
  std::string dir;
  wallet_folder_path(wallet, it.folder, &dir);
  const ResultCode w = coin_file_write_atomic(dir + "/" + it.name, it.coin);
  // These two codes are treated as a refusal rather than an error. The coin keeps its old file and
  // is not moved on statuses that were never stored.
  if (w == RC_LOCKED || w == RC_KEY_UNCONFIRMED) {
    log_warn(CAT_CMD, "health_run_detect: skip move DN%d.%u \xE2\x80\x94 write refused (%d); leaving file in place",
             it.coin.denomination, it.coin.serial_number, static_cast<int>(w));
    return;
  }
  if (w != RC_OK) {
    log_error(CAT_CMD, "health_run_detect: Failed to write pown_status for DN%d.%u", it.coin.denomination,
              it.coin.serial_number);
    return;
  }
  if (stays) return;
  // A non-replacing move. When it fails, the updated file stays in the source folder and relocated
  // is not counted.
  if (wallet_move_noreplace(wallet, it.name, it.folder, target) == RC_OK) {
    ++s->relocated;
    log_info(CAT_CMD, "health_run_detect: Moved DN%d.%u to %s", it.coin.denomination, it.coin.serial_number,
             wallet_folder_name(target));
  } else {
    log_error(CAT_CMD, "health_run_detect: Failed to move DN%d.%u to %s", it.coin.denomination,
              it.coin.serial_number, wallet_folder_name(target));
  }
}

// A deadline of 0 means none; that is health_run_detect's default. Otherwise the deadline is an
// absolute ticks_ms value.
bool past(uint64_t deadline) { return deadline != 0 && ticks_ms() >= deadline; }

}  // namespace

// Counting the Grade files first avoids calling grade_folder on an empty folder. The totals are
// added to `result`, so repeated calls during one pass accumulate. A null `result` grades without
// counting, as the encryption repair does.
ResultCode health_run_grade(const std::string& wallet, HealthResult* result) {
  const int n = count_files(wallet, WF_GRADE);
  if (n == 0) return RC_OK;
  log_info(CAT_CMD, "health_run_grade: Found %d coins to grade", n);
  GradeOptions o;
  o.wallet = wallet;
  GradeSummary g;
  const ResultCode rc = grade_folder(o, &g);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "health_run_grade: grade_folder failed: %d", static_cast<int>(rc));
    return rc;
  }
  if (result) {
    result->graded += g.bank + g.fracked + g.limbo + g.counterfeit;
    result->graded_bank += g.bank;
    result->graded_fracked += g.fracked;
  }
  if (g.counterfeit > 0)
    log_info(CAT_CMD,
             "health_run_grade: %d counterfeit coin(s) moved to Counterfeit (never authentic \xE2\x80\x94 not a "
             "withdrawal)",
             g.counterfeit);
  return RC_OK;
}

// Only the files planned as holding a single coin are read and detected. The Bank and Fracked
// figures in the log count every planned name. When names exist but none holds a single coin, the
// loop never runs and the pass still ends done with RC_OK.
ResultCode health_run_detect(const std::string& wallet, HealthDetectSummary* summary, uint64_t deadline) {
  HealthDetectSummary& s = *summary;
  s = HealthDetectSummary{};
  // The names and which of them hold one coin are all the pass keeps; the coins are read a batch
  // at a time, Bank's first.
  HealthFolderPlan plans[2];
  health_plan_folder(wallet, WF_BANK, &plans[0]);
  health_plan_folder(wallet, WF_FRACKED, &plans[1]);
  const int bank = static_cast<int>(plans[0].names.size()), fracked = static_cast<int>(plans[1].names.size());
  const size_t total = plans[0].single.size() + plans[1].single.size();
  // With both folders empty, no key coin is needed and the summary is done at once.
  if (bank + fracked == 0) {
    s.done = true;
    return RC_OK;
  }
  log_info(CAT_CMD, "health_run_detect: Found %d coins (Bank=%d, Fracked=%d), authenticating", bank + fracked, bank,
           fracked);
  // A skip is told to the caller with its reason, never passed off as a clean pass.
  auto skip = [&s](size_t coins, const char* reason) {
    s.skipped += static_cast<int>(coins);
    if (s.skip_reason.empty()) s.skip_reason = reason;
  };
  constexpr char kNoKey[] = "no key coin to key the detection";
  constexpr char kNoKeyOutside[] = "no key coin outside the coins being checked";
  KeyCoin key;
  // Without any key coin, every planned single coin is reported as skipped. The function returns
  // RC_NOT_FOUND with done left false.
  if (key_coin_for_wallet(wallet, 0, &key) != RC_OK) {
    log_warn(CAT_CMD, "health_run_detect: No encryption key available, skipping");
    skip(total, kNoKey);
    return RC_NOT_FOUND;
  }
  DetectOptions dopt;
  dopt.attempt_timeout_ms = attempt_timeout(ATTEMPT_HEALTH_DETECT);
  EncryptionRepairContext repair;
  repair.attempt_timeout_ms = attempt_timeout(ATTEMPT_HEALTH_FIX_ENCRYPTION);
  // The deadline is checked only between batches, so a batch already sent always finishes. A
  // timeout returns with done false and the counts so far.
  for (size_t first = 0; first < total; first += kHealthDetectBatch) {
    if (past(deadline)) return RC_TIMEOUT;
    std::vector<Item> items;
    const size_t in_bank = plans[0].single.size();
    // Index k runs over Bank's single coins first and then Fracked's. For example, with 150 in
    // Bank and 30 in Fracked, the batch at offset 100 reads Bank 100..149 and Fracked 0..29. A
    // coin that cannot be read is dropped from the batch and from every count.
    for (size_t k = first; k < std::min(total, first + kHealthDetectBatch); ++k) {
      Item it;
      const bool read = k < in_bank ? health_read_planned(wallet, plans[0], k, &it)
                                    : health_read_planned(wallet, plans[1], k - in_bank, &it);
      if (read) items.push_back(std::move(it));
    }
    const size_t n = items.size();
    if (n == 0) continue;
    std::vector<Coin> coins;
    std::vector<uint32_t> serials;
    for (size_t k = 0; k < n; ++k) {
      coins.push_back(items[k].coin);
      serials.push_back(items[k].coin.serial_number);
    }
    // A coin cannot key its own detection. When the key is among this batch's serials, a key
    // outside them is chosen, and that choice stays for later batches. If none exists, only this
    // batch is skipped, and the next batch may not contain the old key.
    if (in_batch(key.serial_number, serials)) {
      KeyCoin other;
      if (key_coin_excluding(wallet, key.serial_number, serials.data(), serials.size(), &other) != RC_OK) {
        log_warn(CAT_CMD,
                 "health_run_detect: no helper available outside active batch containing SN %u; skipping batch at "
                 "offset %d",
                 key.serial_number, static_cast<int>(first));
        skip(n, kNoKeyOutside);
        continue;
      }
      log_info(CAT_CMD, "health_run_detect: helper SN %u was in active batch; reseated to DN%d.%u", key.serial_number,
               other.denomination, other.serial_number);
      key = other;
    }
    std::vector<DetectDetail> detail(n);
    DetectSummary ds;
    uint8_t statuses[kServerCount] = {};
    bool rejected_once = false;
    ResultCode rc = RC_ERROR;
    // The loop retries the same batch. Each RC_BAD_KEY quarantines the key and takes another, for
    // as long as replacements outside the batch exist. An RC_KEY_REJECTED allows one reseat per
    // batch, and a second rejection escalates to the encryption repair.
    for (;;) {
      rc = detect_execute_ex(encryption_key_of(key), coins.data(), n, &ds, detail.data(), statuses, &dopt);
      if (rc == RC_BAD_KEY) {
        int refused = 0;
        // The servers answering with status 34 are counted only for the quarantine log line.
        for (uint8_t st : statuses) refused += st == 34 ? 1 : 0;
        quarantine_key(wallet, key, refused);
        KeyCoin other;
        if (key_coin_excluding(wallet, key.serial_number, serials.data(), serials.size(), &other) != RC_OK) {
          log_warn(CAT_CMD,
                   "health_run_detect: No replacement key available outside active batch after quarantine, stopping "
                   "detect");
          // Everything from this batch to the end is reported as skipped, counted from the plan.
          // For example, 250 planned coins with the failure at offset 100 gives 150, including any
          // coins that would not have been read.
          skip(total - first, kNoKeyOutside);
          return RC_NOT_FOUND;
        }
        key = other;
        log_info(CAT_CMD, "health_run_detect: Selected new key DN%d.%u, retrying batch", key.denomination,
                 key.serial_number);
        continue;
      }
      if (rc == RC_KEY_REJECTED && !rejected_once) {
        rejected_once = true;
        log_warn(CAT_CMD, "health_run_detect: helper SN %u rejected (status-34 majority); reseating + retrying batch at offset %d",
                 key.serial_number, static_cast<int>(first));
        KeyCoin other;
        if (key_coin_excluding(wallet, key.serial_number, serials.data(), serials.size(), &other) != RC_OK) {
          log_warn(CAT_CMD, "health_run_detect: no alternate helper available after rejection, stopping detect");
          skip(total - first, kNoKeyOutside);
          return RC_NOT_FOUND;
        }
        key = other;
        log_info(CAT_CMD, "health_run_detect: reseated to DN%d.%u; retrying batch", key.denomination,
                 key.serial_number);
        continue;
      }
      if (rc == RC_KEY_REJECTED) {
        log_warn(CAT_CMD, "health_run_detect: helper SN %u also rejected after reseat; batch at offset %d",
                 key.serial_number, static_cast<int>(first));
        // The repair context is shared across batches, and it receives the current key and the
        // statuses from the last detect. After a successful repair the batch gets exactly one more
        // detect, whose result decides the batch.
        repair.key = key;
        int fixed = 0;
        // One escalation per phase run; a later one is refused (and logged) by the repair itself.
        if (fix_encryption_escalate(repair, statuses, &fixed) == RC_OK && fixed > 0) {
          log_info(CAT_CMD, "health_run_detect: fix_encryption fixed %d KOVRAs; retrying batch at offset %d", fixed,
                   static_cast<int>(first));
          rc = detect_execute_ex(encryption_key_of(key), coins.data(), n, &ds, detail.data(), statuses, &dopt);
        }
      }
      break;
    }
    // A failed batch is neither counted as skipped nor written. Its coins keep their old files and
    // statuses. A rejection has already been logged above, so only other errors are logged here.
    if (rc != RC_OK) {
      if (rc != RC_KEY_REJECTED) log_error(CAT_CMD, "health_run_detect: detect_execute failed: %d", static_cast<int>(rc));
      continue;
    }
    // The detail entries line up with the items because `coins` was built from `items` in the same
    // order.
    for (size_t k = 0; k < n; ++k) file_detected(wallet, items[k], detail[k], &s);
  }
  log_info(CAT_CMD, "health_run_detect: Detected %d coins, %d relocated, %d fracked", s.detected, s.relocated,
           s.fracked);
  // The pass is done even when some batches failed; the counts show how many coins were actually
  // detected.
  s.done = true;
  return RC_OK;
}

// The repair is attempted only when no registered wallet has any coin in Bank, and it returns at
// the first non-empty Bank found. Otherwise the Fracked folders of all wallets decide which
// servers still work. The best-passing coin is then repaired, written into Grade, and graded in
// its own wallet.
ResultCode health_run_fix_encryption(const std::string& wallet, HealthEncryptionResult* result) {
  HealthEncryptionResult& r = *result;
  r = HealthEncryptionResult{};
  log_info(CAT_CMD, "HealthRunFixEncryption: checking if any KOVRA need encryption fix");
  const std::vector<WalletEntry> wallets = wallet_registry().entries();
  for (const WalletEntry& w : wallets) {
    const int n = count_files(w.path, WF_BANK);
    if (n > 0) {
      log_info(CAT_CMD, "HealthRunFixEncryption: found %d coins in Bank of '%s' - encryption is working, skipping fix",
               n, w.name.c_str());
      return RC_OK;
    }
  }
  bool helper[kServerCount] = {};
  Item target;
  std::string target_wallet;
  int best = -1;
  for (const WalletEntry& w : wallets) {
    health_visit_folder(w.path, WF_FRACKED, [&](Item& it) {
      int passes = 0;
      for (size_t i = 0; i < kServerCount; ++i)
        if (passing(it.coin.pown_status[i])) {
          helper[i] = true;
          ++passes;
        }
      // A strict comparison keeps the first coin among equals. Because best starts at -1, even a
      // coin passing on no server becomes the target.
      if (passes > best) {
        best = passes;
        target = std::move(it);
        target_wallet = w.path;
      }
    });
  }
  if (best < 0) {
    log_info(CAT_CMD, "HealthRunFixEncryption: no coins found in any Fracked folder");
    return RC_OK;
  }
  std::vector<int> helpers, broken;
  // A server is a helper when any Fracked coin in any wallet passes on it, and broken otherwise.
  // For example, one coin passing on every server but two yields two broken servers and leaves the
  // rest as helpers.
  for (int i = 0; i < static_cast<int>(kServerCount); ++i) (helper[i] ? helpers : broken).push_back(i);
  if (broken.empty()) {
    log_info(CAT_CMD, "HealthRunFixEncryption: all KOVRA have at least one authentic coin - no fix needed");
    return RC_OK;
  }
  // The helpers are compared against 2; with fewer than that the phase reports an error instead of
  // calling the repair.
  if (helpers.size() < 2) {
    log_warn(CAT_CMD, "HealthRunFixEncryption: only %d helper KOVRA available, need at least 2",
             static_cast<int>(helpers.size()));
    r.error = true;
    return RC_OK;
  }
  r.broken = static_cast<int>(broken.size());
  log_info(CAT_CMD, "HealthRunFixEncryption: %d KOVRA broken (no shared secret), %d helpers available", r.broken,
           static_cast<int>(helpers.size()));
  log_info(CAT_CMD, "HealthRunFixEncryption: using coin DN%d.%u (%d/25 passing) as fix target",
           target.coin.denomination, target.coin.serial_number, best);
  // The target may belong to another wallet: its lock is only tried, never waited for while this
  // wallet's lock is held.
  WalletLockSet target_lock;
  if (wallet_normalize_path(target_wallet) != wallet_normalize_path(wallet) &&
      wallet_lock_one(target_wallet, WALLET_LOCK_TRY, &target_lock) != RC_OK) {
    log_warn(CAT_CMD, "HealthRunFixEncryption: wallet %s is busy; encryption repair skipped", target_wallet.c_str());
    r.skipped_busy = true;
    return RC_OK;
  }
  KeyCoin key;
  const uint32_t serial = target.coin.serial_number;
  // A key other than the target coin is preferred. When none exists, any key coin of this wallet
  // is accepted. The key always comes from `wallet`, even when the target lies in another wallet.
  if (key_coin_excluding(wallet, 0, &serial, 1, &key) != RC_OK && key_coin_for_wallet(wallet, 0, &key) != RC_OK) {
    log_warn(CAT_CMD, "HealthRunFixEncryption: no encryption key available");
    r.error = true;
    return RC_OK;
  }
  EncryptionRepairContext ctx;
  ctx.key = key;
  ctx.attempt_timeout_ms = attempt_timeout(ATTEMPT_HEALTH_FIX_ENCRYPTION);
  int fixed = 0;
  // The target coin is passed by address, so what is stored into Grade below is the coin as the
  // repair left it.
  const ResultCode rc = fix_all_encryption(ctx, &target.coin, helpers.data(), static_cast<int>(helpers.size()),
                                           broken.data(), r.broken, &fixed);
  if (rc != RC_OK) {
    r.error = true;
    return RC_OK;
  }
  r.fixed = fixed;
  if (fixed == 0) {
    log_warn(CAT_CMD, "HealthRunFixEncryption: failed to fix any of %d broken KOVRA", r.broken);
    return RC_OK;
  }
  log_info(CAT_CMD, "HealthRunFixEncryption: fixed %d/%d KOVRA, moving coin to Grade for grading", fixed, r.broken);
  std::string grade_dir, fracked_dir, written;
  wallet_folder_path(target_wallet, WF_GRADE, &grade_dir);
  wallet_folder_path(target_wallet, WF_FRACKED, &fracked_dir);
  // If the Grade copy cannot be written, the Fracked original is left untouched and the coin is
  // not counted twice.
  if (coin_file_store(grade_dir, &target.coin, 1, "FixEnc", &written) != RC_OK) {
    log_error(CAT_CMD, "HealthRunFixEncryption: could not write DN%d.%u into Grade", target.coin.denomination,
              target.coin.serial_number);
    return RC_OK;
  }
  // One file per coin: when the Fracked original stays, the new copy goes again, so the coin is
  // never counted twice.
  const std::string old_path = fracked_dir + "/" + target.name;
  if (std::remove(old_path.c_str()) != 0) {
    log_error(CAT_CMD, "HealthRunFixEncryption: failed to remove %s: %s", old_path.c_str(), std::strerror(errno));
    std::remove(written.c_str());
    r.removal_failed = true;
    return RC_OK;
  }
  log_info(CAT_CMD, "HealthRunFixEncryption: coin DN%d.%u moved to Grade", target.coin.denomination,
           target.coin.serial_number);
  // Only the target's wallet is graded, and with a null result, so this grading does not appear in
  // the pass's graded counts.
  health_run_grade(target_wallet, nullptr);
  log_info(CAT_CMD, "HealthRunFixEncryption: grade complete - coin should now be in Bank");
  return RC_OK;
}

ResultCode health_check_wallet(const std::string& wallet, bool skip_detect, HealthResult* result,
                               const std::atomic<bool>* stop) {
  HealthResult& r = *result;
  // The result is reset first, so every early return reports completed false. check_body treats
  // that as a skipped or stopped pass.
  r = HealthResult{};
  if (wallet.empty()) {
    log_error(CAT_CMD, "health_check_wallet: No wallet path");
    return RC_INVALID_PARAM;
  }
  const bool transport = transport_initialized();
  if (transport && !g_health_boot_sweep_running.load()) {
    // Before the wallet lock: it takes the deposit lock, which comes first.
    int found = 0;
    const ResultCode rc = deposit_finish_unprocessed(wallet, &found, stop);
    if (rc != RC_OK)
      log_warn(CAT_CMD,
               "Health check: could not finish unprocessed coins (error %d); continuing with the rest of the check",
               static_cast<int>(rc));
    else if (found > 0)
      log_info(CAT_CMD, "Health check: finished %d previously unprocessed coin file(s) before checking %s", found,
               wallet.c_str());
  }
  HealthClaim claim("health_check_wallet");
  // When another health operation holds the claim, the result leaves claimed false. The caller
  // sees that the pass did not run and that no error occurred.
  if (!claim.held()) {
    log_info(CAT_CMD, "health_check_wallet: Skipped - already in progress");
    return RC_OK;
  }
  r.claimed = true;
  WalletLockSet lock;
  // The lock is released when `lock` goes out of scope at return. The balance row guard is built
  // after it, so the row is only recorded while the wallet is held.
  if (wallet_lock_one(wallet, WALLET_LOCK_WAIT, &lock, stop) != RC_OK) return RC_OK;  // stopped while waiting
  // Limbo coins settled into Bank and coins found counterfeit change the balance: one row for it.
  BalanceRowGuard row(wallet, "Health Check", "Coins settled or found counterfeit by the health check", true);
  const uint32_t budget = timing_policy_snapshot().health_boot_deadline_ms;
  const uint64_t start = ticks_ms();
  // One budget covers the detect and all three phases. Detect gets the deadline itself; the phases
  // only see it between steps.
  const uint64_t deadline = start + budget;
  log_info(CAT_CMD, "Health check STARTED at %s for %s", local_time_text().c_str(), wallet.c_str());
  int phase = 0;
  if (skip_detect) {
    log_info(CAT_CMD, "Health check: skipping Detect (coins already authenticated)");
  } else if (transport) {
    HealthDetectSummary d;
    health_run_detect(wallet, &d, deadline);
    r.detected = d.detected;
    r.detected_fracked = d.fracked;
    r.detect_skipped = d.skipped;
    r.detect_skip_reason = d.skip_reason;
    health_run_grade(wallet, &r);
  }
  bool stopped = false;
  // The stop flag and the deadline are checked before each phase, and a phase already running is
  // not cut short by them. Only the Fracked fix receives the stop flag itself. Without a transport
  // every phase is passed over, yet the pass still ends completed with zero counts.
  for (phase = 1; phase <= 3 && !stopped; ++phase) {
    if (past(deadline) || (stop && stop->load())) {
      stopped = true;
      break;
    }
    if (!transport) {
      if (phase == 3) r.completed = true;
      continue;
    }
    if (phase == 1) {
      HealthEncryptionResult e;
      health_run_fix_encryption(wallet, &e);
      r.enc_needed = e.broken;
      r.enc_fixed = e.fixed;
    } else if (phase == 2) {
      FindOptions o;
      o.wallet = wallet;
      o.lock_mode = WALLET_LOCK_TRY;  // held by this thread already
      FindLimboSummary s;
      const ResultCode rc = find_limbo_coins(o, &s);
      if (rc != RC_OK) {
        log_error(CAT_CMD, "health_run_fix_limbo: find_limbo_coins failed: %d", static_cast<int>(rc));
      } else if (s.paired > 0) {
        r.limbo_processed = s.paired;
        // Limbo coins found authentic or fracked count as resolved. Counterfeit ones appear only
        // in the log.
        r.limbo_resolved = s.find.authentic + s.find.fracked;
        log_info(CAT_CMD, "health_run_fix_limbo: Processed %d coins (%d authentic, %d fracked, %d counterfeit)",
                 s.paired, s.find.authentic, s.find.fracked, s.find.counterfeit);
      }
    } else {
      const int n = count_files(wallet, WF_FRACKED);
      if (n > 0) {
        r.fracked_found = n;
        log_info(CAT_CMD, "health_run_fix_fracked: Found %d fracked coins", n);
        FixFrackedOptions o;
        o.attempt_timeout_ms = attempt_timeout(ATTEMPT_HEALTH_FIX);
        o.fix_encryption_timeout_ms = attempt_timeout(ATTEMPT_HEALTH_FIX_ENCRYPTION);
        o.stop = stop;
        FixFrackedResult f;
        const ResultCode rc = fix_fracked_coins(wallet, o, &f);
        if (rc != RC_OK) log_error(CAT_CMD, "health_run_fix_fracked: fix_fracked_coins failed: %d", static_cast<int>(rc));
        r.fracked_fixed = f.fixed;
      }
    }
    health_run_grade(wallet, &r);
    // Completion is set only after phase 3 and its grading. A pass stopped before phase 3 stays
    // incomplete.
    if (phase == 3) r.completed = true;
  }
  // Only the deadline sets deadline_hit. A pass stopped by the flag alone is not marked, and
  // check_body reports it with the skipped message.
  if (stopped && past(deadline)) {
    r.deadline_hit = true;
    log_warn(CAT_CMD, "Health check deadline %u ms exhausted; remaining phases skipped", budget);
  }
  r.duration_ms = static_cast<uint32_t>(ticks_ms() - start);
  log_info(CAT_CMD,
           "Health check COMPLETED at %s (duration: %u.%03u sec) - detect=%d(fracked=%d), enc_fixed=%d/%d, "
           "limbo_fixed=%d/%d, fracked_fixed=%d/%d, graded=%d",
           local_time_text().c_str(), r.duration_ms / 1000, r.duration_ms % 1000, r.detected, r.detected_fracked,
           r.enc_fixed, r.enc_needed, r.limbo_resolved, r.limbo_processed, r.fracked_fixed, r.fracked_found, r.graded);
  return RC_OK;
}

namespace {

// Escapes text for the JSON members, which are built by hand with snprintf.
std::string escaped(const std::string& text) {
  std::string out;
  json_escape_append(out, text);
  return out;
}

constexpr char kSkippedMessage[] = "Health check skipped: another health operation ran first";
constexpr char kDeadlineMessage[] = "Health check stopped: time budget exhausted; remaining phases skipped";

// The completion message, and the skip added to the task data `members` (which has room): a pass
// that detected nothing because no key coin could key it says so.
std::string completion(int skipped, const std::string& reason, char* members) {
  if (skipped == 0) return "Health check complete";
  // The skip members are appended after the text already in the 512-byte buffer used by
  // check_body. snprintf cuts them off at the buffer's end.
  const size_t used = std::strlen(members);
  std::snprintf(members + used, 512 - used, ",\"detect_skipped\":%d,\"detect_skip_reason\":\"%s\"", skipped,
                escaped(reason).c_str());
  return "Health check complete; detection skipped for " + std::to_string(skipped) + " coin(s): " + reason;
}

// Any pass that is incomplete without hitting the deadline is reported with the skipped message
// and RC_BUSY. That includes a pass whose lock wait or phases were stopped by the task's stop
// flag.
ResultCode check_body(TaskContext& t, const std::string& wallet) {
  if (!transport_initialized()) {
    t.set_failure("Transport not available");
    return RC_ERROR;
  }
  char buf[512];
  if (!wallet.empty()) {
    t.set_progress(10, "Running health check...");
    HealthResult r;
    health_check_wallet(wallet, false, &r, t.stop_flag());
    if (!r.completed) {
      t.set_failure(r.deadline_hit ? kDeadlineMessage : kSkippedMessage);
      return RC_BUSY;
    }
    // The members are bare JSON name/value pairs without braces, as set_members takes them.
    // enc_found carries the number of broken servers the encryption repair found.
    std::snprintf(buf, sizeof buf,
                  "\"wallet\":\"%s\",\"detect_found\":%d,\"detect_fracked\":%d,\"enc_found\":%d,\"enc_fixed\":%d,"
                  "\"fracked_found\":%d,\"fracked_fixed\":%d,\"elapsed_ms\":%u",
                  escaped(wallet).c_str(), r.detected, r.detected_fracked, r.enc_needed, r.enc_fixed,
                  r.fracked_found, r.fracked_fixed, r.duration_ms);
    const std::string message = completion(r.detect_skipped, r.detect_skip_reason, buf);
    t.set_members(buf);
    t.set_result(message.c_str());
    return RC_OK;
  }
  const std::vector<WalletEntry> wallets = wallet_registry().entries();
  const int n = static_cast<int>(wallets.size());
  log_info(CAT_CMD, "Health check (API): all %d wallet(s)", n);
  HealthResult sum;
  int checked = 0;
  for (int i = 0; i < n; ++i) {
    // The stop flag is checked between wallets. A pass already running watches the flag itself,
    // through its lock wait and its phases.
    if (t.stop_flag() && t.stop_flag()->load()) break;
    std::snprintf(buf, sizeof buf, "Checking wallet %d/%d: %s", i + 1, n, wallets[i].name.c_str());
    // Progress is the share of wallets started so far. For example, with 3 wallets it reports 0,
    // 33 and 66.
    t.set_progress(100 * i / n, buf);
    HealthResult r;
    health_check_wallet(wallets[i].path, false, &r, t.stop_flag());
    // Incomplete passes are left out of every sum and out of wallets_checked. elapsed_ms is the
    // sum of the completed passes' durations, not the wall time.
    if (!r.completed) continue;
    ++checked;
    sum.detected += r.detected;
    sum.detected_fracked += r.detected_fracked;
    sum.enc_needed += r.enc_needed;
    sum.enc_fixed += r.enc_fixed;
    sum.fracked_found += r.fracked_found;
    sum.fracked_fixed += r.fracked_fixed;
    sum.graded += r.graded;
    sum.graded_bank += r.graded_bank;
    sum.graded_fracked += r.graded_fracked;
    sum.duration_ms += r.duration_ms;
    sum.detect_skipped += r.detect_skipped;
    if (sum.detect_skip_reason.empty()) sum.detect_skip_reason = r.detect_skip_reason;
  }
  // An empty registry still succeeds with all zeros. The task fails as busy only when there were
  // wallets and none completed.
  if (n > 0 && checked == 0) {
    t.set_failure(kSkippedMessage);
    return RC_BUSY;
  }
  std::snprintf(buf, sizeof buf,
                "\"wallets_checked\":%d,\"detect_found\":%d,\"detect_fracked\":%d,\"enc_found\":%d,\"enc_fixed\":%d,"
                "\"fracked_found\":%d,\"fracked_fixed\":%d,\"graded\":%d,\"graded_bank\":%d,\"graded_fracked\":%d,"
                "\"elapsed_ms\":%u",
                checked, sum.detected, sum.detected_fracked, sum.enc_needed, sum.enc_fixed, sum.fracked_found,
                sum.fracked_fixed, sum.graded, sum.graded_bank, sum.graded_fracked, sum.duration_ms);
  const std::string message = completion(sum.detect_skipped, sum.detect_skip_reason, buf);
  t.set_members(buf);
  t.set_result(message.c_str());
  return RC_OK;
}

}  // namespace

HealthCheckStart health_check_start(const std::string& wallet, std::string* task_id) {
  // This is only a check at start; two tasks can still both start. The pass itself takes the claim
  // per wallet and reports a lost race as a skip.
  if (health_manager_busy()) return HealthCheckStart::kBusy;
  TaskSpec spec;
  spec.name = "HEALTH CHECK";
  spec.message = wallet.empty() ? std::string("Health check: all wallets") : "Health check: " + wallet;
  // No wallets for the runner to lock: the pass takes each wallet's lock itself, after finishing Suspect.
  TaskBody body = [wallet](TaskContext& t) { return check_body(t, wallet); };
  if (task_runner().start(spec, std::move(body), task_id) != RC_OK) {
    log_error(CAT_CMD, "Failed to start health check");
    return HealthCheckStart::kFailed;
  }
  return HealthCheckStart::kStarted;
}
