/*
 * Runs the two synchronous checks of one wallet under a tried wallet lock. Authenticate reads Bank
 * then Fracked into one list and sends it to detect in batches, using a key coin chosen outside
 * each batch when one can be had. It then hands each coin's new codes to file_coin, which rewrites
 * the file and moves it by its grade; the report gathers one row per coin and a tally per verdict.
 * Find only confirms that there are Limbo files and a transport, then hands the work to
 * find_limbo_coins with the lock it already holds.
 */
#include "operations/health_sync.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "net/transport.h"
#include "operations/health_folder.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/detect.h"
#include "services/encryption_repair.h"
#include "services/grade.h"
#include "services/key_coins.h"

namespace {

using Item = HealthItem;

// Any verdict other than bank, fracked or counterfeit is reported as limbo, matching the default
// tally in file_coin.
const char* state_name(int verdict) {
  switch (verdict) {
    case GRADE_BANK: return "authentic";
    case GRADE_FRACKED: return "fracked";
    case GRADE_COUNTERFEIT: return "counterfeit";
    default: return "limbo";
  }
}

// An absent key never counts as inside the batch.
bool key_in(const KeyCoin& key, const std::vector<uint32_t>& serials) {
  return key.present && std::find(serials.begin(), serials.end(), key.serial_number) != serials.end();
}

// Files one coin of a detected batch by its new codes.
void file_coin(const std::string& wallet, Item& it, const DetectDetail& d, AuthenticateReport* rep,
               AuthenticateCoin* out) {
  // The new codes go into the coin before the write, so the file on disk carries them even when
  // the move afterwards fails.
  std::memcpy(it.coin.pown_status, d.codes, kServerCount);
  const int verdict = grade_verdict(d.codes);
  out->status = state_name(verdict);
  switch (verdict) {
    case GRADE_BANK: ++rep->authentic; break;
    case GRADE_FRACKED: ++rep->fracked; break;
    case GRADE_COUNTERFEIT: ++rep->counterfeit; break;
    default: ++rep->limbo; break;
  }
  std::string src_dir;
  wallet_folder_path(wallet, it.folder, &src_dir);
  // A failed write leaves the coin where it was, with its verdict already counted.
  if (coin_file_write_atomic(src_dir + "/" + it.name, it.coin) != RC_OK) {
    log_error(CAT_CMD, "Authenticate: failed to write the new codes of %s", it.name.c_str());
    out->action = "unchanged";
    return;
  }
  // Limbo is for coins whose POWN may or may not have landed; a detect proposes nothing, so such a
  // coin stays where it is until its servers answer again.
  const int target = verdict == GRADE_LIMBO ? it.folder : grade_verdict_folder(verdict);
  // A target of WF_GRADE is also treated as staying in place.
  if (target == it.folder || target == WF_GRADE) {
    out->action = "unchanged";
    return;
  }
  // A failed move leaves the rewritten file in its source folder and is logged.
  if (wallet_move_noreplace(wallet, it.name, it.folder, target) == RC_OK) {
    out->action = "moved";
  } else {
    log_error(CAT_CMD, "Authenticate: failed to move %s from %s to %s", it.name.c_str(), wallet_folder_name(it.folder),
              wallet_folder_name(target));
    out->action = "move failed";
  }
}

}  // namespace

void health_authenticate(const std::string& wallet, AuthenticateReport* report) {
  AuthenticateReport& rep = *report;
  rep = AuthenticateReport{};
  WalletLockSet lock;
  if (wallet_lock_one(wallet, WALLET_LOCK_TRY, &lock) != RC_OK) {
    rep.outcome = HealthSyncOutcome::kBusy;
    return;
  }
  // Makes sure Counterfeit and Limbo exist before any coin is filed.
  for (int index : {WF_COUNTERFEIT, WF_LIMBO}) {
    std::string folder;
    if (wallet_folder_path(wallet, index, &folder) == RC_OK) make_dirs(folder);
  }
  std::vector<Item> items;
  size_t listed = 0;
  // Both folders feed one list, Bank first, so a batch can mix coins of both. With 150 Bank and 20
  // Fracked files, the batches hold 100 Bank coins, then 50 Bank and 20 Fracked.
  health_read_folder(wallet, WF_BANK, kHealthListMax, &items, &listed);
  health_read_folder(wallet, WF_FRACKED, kHealthListMax, &items, &listed);
  // A wallet with no Bank or Fracked files returns kDone before the transport check, so it reports
  // done even when no transport is up.
  if (listed == 0) return;
  if (!transport_initialized()) {
    rep.outcome = HealthSyncOutcome::kNoTransport;
    return;
  }

  KeyCoin key;
  key_coin_for_wallet(wallet, 0, &key);
  DetectOptions dopt;
  dopt.attempt_timeout_ms = attempt_timeout(ATTEMPT_AUTHENTICATE_DETECT);
  // One escalation per request: a key refused twice is repaired on the servers that refused it.
  EncryptionRepairContext repair;
  repair.attempt_timeout_ms = attempt_timeout(ATTEMPT_FIX_ENCRYPTION);
  for (size_t first = 0; first < items.size(); first += kAuthenticateBatch) {
    // The last batch takes the remainder: 250 items give batches of 100, 100 and 50.
    const size_t n = std::min(kAuthenticateBatch, items.size() - first);
    std::vector<Coin> coins;
    std::vector<uint32_t> serials;
    for (size_t k = 0; k < n; ++k) {
      coins.push_back(items[first + k].coin);
      serials.push_back(items[first + k].coin.serial_number);
    }
    // A coin under judgement is not its own key when another one can be had.
    KeyCoin batch_key = key;
    // Falls back to key_coin_excluding; if that fails, the possibly absent key is kept for the
    // next check.
    if (!batch_key.present || key_in(batch_key, serials)) {
      KeyCoin outside;
      if (key_coin_excluding(wallet, 0, serials.data(), serials.size(), &outside) == RC_OK) batch_key = outside;
    }
    // With no key outside the batch, the batch's first coin serves as its own key.
    if (!batch_key.present) {
      batch_key.clear();
      batch_key.denomination = coins[0].denomination;
      batch_key.serial_number = coins[0].serial_number;
      std::memcpy(batch_key.an, coins[0].an, sizeof batch_key.an);
      batch_key.present = true;
    }
    std::vector<DetectDetail> detail(n);
    DetectSummary ds;
    uint8_t statuses[kServerCount] = {};
    ResultCode rc =
        detect_execute_ex(encryption_key_of(batch_key), coins.data(), n, &ds, detail.data(), statuses, &dopt);
    if (rc == RC_KEY_REJECTED || rc == RC_BAD_KEY) {
      log_warn(CAT_CMD, "Authenticate: helper SN %u rejected for batch starting at %d; attempting reseat + retry",
               batch_key.serial_number, (int)first);
      KeyCoin other;
      // The alternate excludes both the refused key and every coin of the batch.
      const ResultCode sel = key_coin_excluding(wallet, batch_key.serial_number, serials.data(), serials.size(), &other);
      if (sel != RC_OK) {
        log_warn(CAT_CMD, "Authenticate: no alternate helper available after rejection (select=%d, valid=%d); marking "
                 "batch as error", (int)sel, other.present ? 1 : 0);
      } else {
        log_info(CAT_CMD, "Authenticate: reseated helper to DN%d.%u; retrying batch", other.denomination,
                 other.serial_number);
        const uint32_t reseated = other.serial_number;
        rc = detect_execute_ex(encryption_key_of(other), coins.data(), n, &ds, detail.data(), statuses, &dopt);
        // Only RC_KEY_REJECTED leads to the escalation; RC_BAD_KEY on the retry marks the batch
        // failed straight away.
        if (rc == RC_KEY_REJECTED) {
          log_warn(CAT_CMD, "Authenticate: reseated helper SN %u also rejected", reseated);
          repair.key = other;
          int fixed = 0;
          // The batch is detected a third time only when the repair reports at least one fix.
          if (fix_encryption_escalate(repair, statuses, &fixed) == RC_OK && fixed > 0) {
            log_info(CAT_CMD, "Authenticate: fix_encryption fixed %d KOVRAs; retrying batch once", fixed);
            rc = detect_execute_ex(encryption_key_of(other), coins.data(), n, &ds, detail.data(), statuses, &dopt);
          }
          if (rc == RC_KEY_REJECTED || rc == RC_BAD_KEY)
            log_warn(CAT_CMD, "Authenticate: still rejected after escalation; marking batch as error");
        } else if (rc == RC_BAD_KEY) {
          log_warn(CAT_CMD, "Authenticate: reseated helper SN %u also rejected; marking batch as error", reseated);
        }
        if (rc == RC_OK) key = other;  // the refused key is not tried again for the next batches
      }
    }
    for (size_t k = 0; k < n; ++k) {
      Item& it = items[first + k];
      AuthenticateCoin out;
      out.denomination = it.coin.denomination;
      out.serial_number = it.coin.serial_number;
      out.source = wallet_folder_name(it.folder);
      // When detect failed, every coin of the batch gets an error row with no pass count, and its
      // file is neither touched nor counted in a verdict tally.
      if (rc != RC_OK) {
        out.status = "error";
        out.action = "unchanged";
      } else {
        out.pass_count = detail[k].passes;
        file_coin(wallet, it, detail[k], &rep, &out);
      }
      rep.results.push_back(std::move(out));
    }
    if (rc != RC_OK) {
      ++rep.batches_failed;
      // Key refusals were logged above, so only other failures are logged here.
      if (rc != RC_KEY_REJECTED && rc != RC_BAD_KEY)
        log_error(CAT_CMD, "Authenticate: detect failed for batch starting at %d: %d", (int)first, (int)rc);
    }
  }
  // Counts every row, error rows included, so it can exceed the sum of the four verdict tallies.
  rep.coins_processed = static_cast<int>(rep.results.size());
}

void health_find(const std::string& wallet, HealthFindReport* report) {
  HealthFindReport& rep = *report;
  rep = HealthFindReport{};
  WalletLockSet lock;
  if (wallet_lock_one(wallet, WALLET_LOCK_TRY, &lock) != RC_OK) {
    rep.outcome = HealthSyncOutcome::kBusy;
    return;
  }
  std::string limbo;
  std::vector<std::string> names;
  // A missing or empty Limbo folder returns kDone with an empty summary, before the transport is
  // checked.
  if (wallet_folder_path(wallet, WF_LIMBO, &limbo) != RC_OK || list_coin_files(limbo, &names) != RC_OK ||
      names.empty())
    return;
  if (!transport_initialized()) {
    rep.outcome = HealthSyncOutcome::kNoTransport;
    return;
  }
  FindOptions o;
  o.wallet = wallet;
  o.lock_mode = WALLET_LOCK_TRY;  // held already by this thread
  o.max_files = kHealthListMax;
  ResultCode rc = find_limbo_coins(o, &rep.summary);
  // RC_BUSY from find becomes kBusy; any other failure is kept in `failure` with kFailed.
  if (rc == RC_BUSY) {
    rep.outcome = HealthSyncOutcome::kBusy;
  } else if (rc != RC_OK) {
    rep.outcome = HealthSyncOutcome::kFailed;
    rep.failure = rc;
  }
}
