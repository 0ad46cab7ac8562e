/*
 * Claims a received payment's locker into the Mail wallet. The handler checks file_guid, loads the
 * notification through tell_get_by_guid and hands it to payment_claim. Each claim outcome maps to
 * a status, and both success outcomes share one reply.
 */
#include "api/payment_claim_endpoint.h"

#include "api/mail_call.h"
#include "api/mail_message_json.h"
#include "coins/wallet_lock.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/payment_claim.h"
#include "mail/pelko_tells.h"

void pelko_payments_claim_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("PAYMENT_CLAIM");
  // The raw parameter is logged before validation, so a missing value logs as empty.
  mc.entry("file_guid=%s", param_get_or(req, "file_guid", "").c_str());
  PelkoGuid guid;
  if (!mc.guid(resp, param_get(req, "file_guid"), &guid, "Missing 'file_guid' parameter", "Invalid file_guid",
               "Invalid file_guid"))
    return;
  PelkoTell t;
  mc.call("tell_get_by_guid");
  // A read failure and a missing notification get separate messages through mc.db.
  if (!mc.db(resp, tell_get_by_guid(guid, &t), "Failed to read payment", "Payment not found")) return;
  mc.call("payment_claim");
  const PaymentClaimResult r = payment_claim(t);
  switch (r.outcome) {
    case PaymentClaimOutcome::kNotPayment:
      return mc.fail(resp, 400, "Not a payment: the notification announces mail");
    case PaymentClaimOutcome::kNoLocker:
      return mc.fail(resp, 409, "Payment has no locker code to claim");
    case PaymentClaimOutcome::kBusy:
      return mc.fail(resp, 409, kWalletBusyMessage);
    case PaymentClaimOutcome::kFailed:
      return mc.fail(resp, 502, "Payment claim failed; the payment stays pending", r.message.c_str());
    // An already settled payment replies as a success unless it was refunded, which is 409.
    case PaymentClaimOutcome::kAlreadySettled:
      if (r.payment_status == PELKO_PAYMENT_REFUNDED)
        return mc.fail(resp, 409, "Payment was marked refunded; it cannot be claimed");
      break;
    case PaymentClaimOutcome::kClaimed:
      break;
  }
  JsonBuilder json;
  // Only the message tells a fresh claim apart from one already made.
  mc.begin(json, r.outcome == PaymentClaimOutcome::kClaimed ? "Payment claimed" : "Payment already claimed");
  json.member_string("file_guid", guid_to_hex(guid.data()));
  json.member_string("payment_status", pelko_payment_status_name(r.payment_status));
  json.member_int64("payment_amount_units", r.payment_amount_units);
  json.end_object();
  reply_json(resp, json);
  // The result line is logged after the reply, and only on success.
  mc.result("payment_status=%d units=%lld", r.payment_status, static_cast<long long>(r.payment_amount_units));
}
