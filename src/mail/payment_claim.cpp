#include "mail/payment_claim.h"

#include <cstdio>
#include <vector>

#include "coins/ledger.h"
#include "coins/wallet_lock.h"
#include "mail/identity.h"
#include "operations/locker_fetch.h"
#include "runtime/log.h"
#include "runtime/startup.h"

namespace {

// The key a locker code carries: its bytes up to the first zero (a 14-character key fills 14 of
// the 16). Empty when no code is attached.
std::string key_of_code(const std::string& code) {
  const size_t end = code.find('\0');
  return code.substr(0, end == std::string::npos ? code.size() : end);
}

// What Mail's ledger shows filed from the locker `key` (by a claim cut short and finished by the
// boot recovery, whose rows say "From Locker") less what other claimed payments of the same locker
// already account for. Positive only when coins of this payment reached the wallet unrecorded.
int64_t filed_unrecorded(const std::string& mail, const std::string& key, const PelkoGuid& self) {
  LedgerContents l;
  if (ledger_read(mail, &l) != RC_OK) return 0;
  int64_t filed = 0;
  for (const LedgerRow& r : l.rows)
    if (r.description == key && (r.remarks == "From Locker" || r.remarks == "PelkoPayment")) filed += r.amount_units;
  std::vector<PelkoTell> payments;
  if (payment_notifications_list(500, &payments) != RC_OK) return 0;
  for (const PelkoTell& t : payments)
    if (t.file_guid != self && t.payment_status == PELKO_PAYMENT_CLAIMED && key_of_code(t.locker_code) == key &&
        t.payment_amount_units > 0)
      filed -= t.payment_amount_units;
  return filed;
}

bool settled(int status) { return status == PELKO_PAYMENT_CLAIMED || status == PELKO_PAYMENT_REFUNDED; }

PaymentClaimResult as_found(const PelkoTell& t, PaymentClaimOutcome outcome, const char* message) {
  PaymentClaimResult r;
  r.outcome = outcome;
  r.payment_status = t.payment_status;
  r.payment_amount_units = t.payment_amount_units;
  r.message = message;
  return r;
}

}  // namespace

PaymentClaimResult payment_claim(const PelkoTell& tell) {
  if (tell.tell_type != PELKO_TELL_PAYMENT)
    return as_found(tell, PaymentClaimOutcome::kNotPayment, "Not a payment notification");
  if (settled(tell.payment_status))
    return as_found(tell, PaymentClaimOutcome::kAlreadySettled, "Payment already settled");
  if (key_of_code(tell.locker_code).empty())
    return as_found(tell, PaymentClaimOutcome::kNoLocker, "Payment has no locker code");

  const std::string mail = identity_mail_wallet_path(wallets_dir());
  WalletLockSet lock;
  if (lock.acquire({mail}, WALLET_LOCK_TRY) != RC_OK)
    return as_found(tell, PaymentClaimOutcome::kBusy, kWalletBusyMessage);
  // Another claim may have finished between the caller's read and this lock.
  PelkoTell now = tell;
  if (tell_get_by_guid(tell.file_guid, &now) == RC_OK && settled(now.payment_status))
    return as_found(now, PaymentClaimOutcome::kAlreadySettled, "Payment already settled");

  LockerFetchRequest fetch;
  fetch.key = key_of_code(now.locker_code);
  fetch.wallet = mail;
  fetch.who = "PELKO-PAYMENT";
  fetch.ledger = LockerFetchLedger::kValueFiled;
  fetch.report = LockerFetchReport::kNone;
  fetch.remarks = "PelkoPayment";
  LockerFetchResult got;
  locker_fetch(fetch, &got);
  const LockerDownload& d = got.download;
  // A locker that held nothing (emptied already, or not filled yet) is not a claim: the payment
  // stays pending rather than recorded as received with nothing in it, unless its coins already
  // reached Mail through a claim cut short.
  int64_t filed = 0;
  if (got.outcome == LockerFetchOutcome::kDone && d.coins_found == 0 &&
      (filed = filed_unrecorded(mail, fetch.key, now.file_guid)) > 0)
    log_info(CAT_CMD, "PELKO-PAYMENT claim: the locker is empty; an interrupted claim filed its coins");
  else if (got.outcome != LockerFetchOutcome::kDone || d.coins_found == 0) {
    const char* why = got.outcome == LockerFetchOutcome::kBusy ? "BUSY"
                      : got.outcome == LockerFetchOutcome::kDone ? "EMPTY"
                                                                  : short_name(got.rc);
    char text[128];
    std::snprintf(text, sizeof text, "PELKO-PAYMENT claim download failed: kovra_ok=%d result=%s", d.success_count, why);
    log_warn(CAT_CMD, "%s", text);
    PaymentClaimResult r = as_found(now, got.outcome == LockerFetchOutcome::kBusy ? PaymentClaimOutcome::kBusy
                                                                                   : PaymentClaimOutcome::kFailed,
                                    text);
    return r;
  }
  const int64_t amount = filed > 0 ? filed : int64_t(d.value_saved);
  bool changed = false;
  const ResultCode rc = tell_set_payment(now.file_guid, PELKO_PAYMENT_CLAIMED, amount, &changed);
  PaymentClaimResult r;
  r.outcome = PaymentClaimOutcome::kClaimed;
  r.payment_status = PELKO_PAYMENT_CLAIMED;
  r.payment_amount_units = amount;
  if (rc != RC_OK) {
    // The coins are in Mail with their ledger rows; only the mark is missing, and a later claim
    // finds the locker empty and records it from those rows.
    log_error(CAT_CMD, "PELKO-PAYMENT claim: coins filed but the status was not recorded (%s)", short_name(rc));
    r.message = "Payment status could not be recorded";
  } else if (!changed) {
    log_info(CAT_CMD, "PELKO-PAYMENT claim status already persisted concurrently");
    tell_get_by_guid(now.file_guid, &now);
    r.payment_amount_units = now.payment_amount_units;
  }
  log_info(CAT_CMD, "PELKO-PAYMENT claimed: coins=%d units=%lld kovra_ok=%d", d.coins_found, (long long)amount,
           d.success_count);
  return r;
}

BeaconPaymentOutcome payment_claim_for_beacon(const PelkoTell& tell) {
  const PaymentClaimResult r = payment_claim(tell);
  BeaconPaymentOutcome out;
  out.claimed = r.payment_status == PELKO_PAYMENT_CLAIMED &&
                (r.outcome == PaymentClaimOutcome::kClaimed || r.outcome == PaymentClaimOutcome::kAlreadySettled);
  out.amount_units = r.payment_amount_units;
  if (!out.claimed) out.error = r.message.empty() ? "not claimed" : r.message;
  return out;
}
