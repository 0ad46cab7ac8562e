/*
 * Runs the fracked-coin fix and then a grade on one wallet while holding its lock, and turns the
 * counts into an IdentityHealReport with a health verdict. Early returns set only the outcome and
 * leave every count at zero.
 */
#include "mail/identity_heal.h"

#include "coins/pown.h"
#include "coins/wallet_lock.h"
#include "net/transport.h"
#include "operations/heal.h"
#include "runtime/log.h"
#include "services/grade.h"

IdentityHealReport identity_heal_wallet(const std::string& wallet) {
  IdentityHealReport r;
  // The wallet lock is recursive: held here, the heal and the grade take it again at once.
  WalletLockSet lock;
  // The lock is checked before the transport, so a busy wallet reports kBusy even when there is no
  // transport.
  if (wallet_lock_one(wallet, WALLET_LOCK_TRY, &lock) != RC_OK) {
    r.outcome = IdentityHealOutcome::kBusy;
    return r;
  }
  if (!transport_initialized()) {
    r.outcome = IdentityHealOutcome::kNoTransport;
    return r;
  }
  FixFrackedOptions options;
  FixFrackedResult fixed;
  HealReport report;
  const ResultCode rc = fix_fracked_coins(wallet, options, &fixed, &report);
  if (rc == RC_NOT_FOUND) {
    r.outcome = IdentityHealOutcome::kNoKey;
    return r;
  }
  if (rc != RC_OK) {
    r.outcome = IdentityHealOutcome::kFailed;
    r.failure = rc;
    return r;
  }
  r.processed = report.processed;
  r.healed = report.healed;
  r.counterfeit = report.counterfeit;
  for (const HealDetail& d : report.details) {
    if (d.final_folder == "Bank") r.graded.add(GRADE_BANK, 0);
    if (d.final_folder == "Fracked") r.graded.add(GRADE_FRACKED, 0), ++r.still_fracked;
  }
  GradeOptions g;
  g.wallet = wallet;
  g.lock_mode = WALLET_LOCK_TRY;
  GradeSummary summary;
  // A failed grade is ignored; the report then holds only the heal's counts.
  if (grade_folder(g, &summary) == RC_OK) {
    r.graded += summary;
    r.counterfeit += summary.counterfeit;
  }
  // Any counterfeit wins: 1 counterfeit with 2 still fracked gives "counterfeit", while 0 with 2
  // gives "still_fracked".
  r.health = r.counterfeit > 0 ? "counterfeit" : (r.still_fracked == 0 ? "healthy" : "still_fracked");
  log_info(CAT_GEN, "Identity heal of %s: %d processed, %d healed, %d still fracked, %d counterfeit", wallet.c_str(),
           r.processed, r.healed, r.still_fracked, r.counterfeit);
  return r;
}
