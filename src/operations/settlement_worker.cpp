#include "operations/settlement_worker.h"

#include <string>
#include <vector>

#include "base/mutex.h"
#include "coins/coin_holding.h"
#include "coins/wallet.h"
#include "coins/wallet_journals.h"
#include "coins/wallet_lock.h"
#include "coins/wallet_registry.h"
#include "operations/convert_recovery.h"
#include "operations/deposit.h"
#include "operations/journal_settlement.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "services/credit_recovery.h"

namespace {

// Guards the two flags; stands alone in the lock order.
Mutex g_mutex;
bool g_running GUARDED_BY(g_mutex) = false;  // a worker is started and has not yet decided to end
bool g_again GUARDED_BY(g_mutex) = false;    // a start came while it ran: one more pass over the wallets

// True when the wallet has anything a settlement could finish: every journal and every coin of
// an unfinished deposit waits in Suspect, every coin in flight in Held.
bool has_leftovers(const std::string& wallet) {
  std::string suspect;
  std::vector<std::string> names;
  if (wallet_folder_path(wallet, WF_SUSPECT, &suspect) == RC_OK && list_dir(suspect, LIST_FILES, &names) == RC_OK &&
      !names.empty())
    return true;
  return coin_hold_any(wallet);
}

void settle_pass(TaskContext& ctx, const std::string& reason) {
  std::vector<std::string> wallets;
  for (const WalletEntry& w : wallet_registry().entries())
    if (has_leftovers(w.path)) wallets.push_back(w.path);
  if (wallets.empty()) return;
  log_info(CAT_CMD, "Journal settlement (%s): %d wallet(s) with leftovers", reason.c_str(),
           static_cast<int>(wallets.size()));
  for (const std::string& w : wallets) {
    if (ctx.stopping()) return;
    const ResultCode rc = settle_all_journals(w, ctx.stop_flag());
    if (rc == RC_OK)
      log_info(CAT_CMD, "Journal settlement (%s): %s settled", reason.c_str(), w.c_str());
    else
      log_warn(CAT_CMD, "Journal settlement (%s): %s not fully settled (%s); what is undecided stays held",
               reason.c_str(), w.c_str(), short_name(rc));
  }
}

// Conversion credit journals the start-up recovery left waiting (sealed under the password that
// just loaded, or not finished then). In the server role only the complete-conversion endpoint
// finishes them, as no recovery runs there.
void settle_conversions(TaskContext& ctx, const std::string& reason) {
  if (config_snapshot().role.server_role || !convert_has_transport()) return;
  for (const std::string& w : convert_recovery_wallets()) {
    if (ctx.stopping()) return;
    const std::vector<std::string> journals = credit_journals(path_join(w, kRecoveryFolderName));
    if (journals.empty()) continue;
    DepositLock deposit_lock;
    if (deposit_lock.acquire(WALLET_LOCK_WAIT, ctx.stop_flag()) != RC_OK) return;
    WalletLockSet wallet_lock;
    if (wallet_lock.acquire({w}, WALLET_LOCK_WAIT, ctx.stop_flag()) != RC_OK) return;
    int drained = 0;
    for (const std::string& j : journals) {
      if (ctx.stopping()) return;
      CreditJournalOutcome o;
      if (convert_finish_credit_journal(w, j, ctx.stop_flag(), &o) == RC_OK) ++drained;
    }
    log_info(CAT_CMD, "Journal settlement (%s): %s conversion journals %d found, %d drained", reason.c_str(),
             w.c_str(), int(journals.size()), drained);
  }
}

}  // namespace

ResultCode settlement_worker_start(const char* reason) {
  const std::string why = reason ? reason : "";
  {
    MutexLock g(g_mutex);
    if (g_running) {
      g_again = true;
      return RC_OK;
    }
    g_running = true;
    g_again = false;
  }
  TaskSpec spec;
  spec.name = "SETTLE-JOURNALS";
  spec.record = false;
  spec.stack_bytes = kDepositStackBytes;  // settlement may run a deposit's POWN and grading
  auto body = [why](TaskContext& ctx) {
    for (;;) {
      settle_pass(ctx, why);
      settle_conversions(ctx, why);
      MutexLock g(g_mutex);
      if (!g_again || ctx.stopping()) {
        g_running = false;
        return RC_OK;
      }
      g_again = false;
    }
  };
  const ResultCode rc = task_runner().start(spec, body, nullptr);
  if (rc != RC_OK) {
    MutexLock g(g_mutex);
    g_running = false;
    log_warn(CAT_CMD, "Journal settlement (%s): not started (%s)", why.c_str(), short_name(rc));
  }
  return rc;
}
