/*
 * Sends one payment: the amount is checked against the minimum, a pool locker funded with exactly
 * that amount is taken, a payment tell naming the locker's code goes to the recipient's beacon
 * once, and the outcome is recorded. The locker key's fate follows the outcome. It is consumed
 * when the tell is accepted or queued for retry. It is returned to the pool when the identity is
 * missing or the refusal is definitive. It goes to limbo when the retry cannot be queued. Every
 * refusal fills `error` with its reason.
 */
#include "mail/payment_send.h"

#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "mail/identity.h"
#include "mail/locker_pool.h"
#include "mail/pelko_locker_pool.h"
#include "mail/pelko_tells.h"
#include "mail/tell_context.h"
#include "mail/tell_send.h"
#include "runtime/log.h"

ResultCode payment_send(const PaymentSendRequest& q, PaymentSendResult* out, std::string* error) {
  auto refuse = [&](ResultCode rc, const std::string& why) {
    if (error) *error = why;
    return rc;
  };
  // With the header's minimum, the message reads "minimum of 500 ZB" (50000000000 / 100000000).
  if (q.amount_units < kPaymentMinimumUnits) {
    char t[96];
    std::snprintf(t, sizeof t, "Payment amount is below the minimum of %llu ZB",
                  (unsigned long long)(kPaymentMinimumUnits / 100000000ull));
    return refuse(RC_INVALID_PARAM, t);
  }
  std::string key;
  // The wallet lock is only tried, so a busy wallet fails here instead of waiting; an empty key
  // counts as a failure too.
  if (locker_pool_take_exact(q.wallet, PELKO_POOL_INBOX_FEE, q.amount_units, &key, WALLET_LOCK_TRY) != RC_OK || key.empty()) {
    log_warn(CAT_CMD, "PELKO-PAYMENT send funding failed: %s", "Could not fund payment locker");
    return refuse(RC_NOT_FOUND, "Could not fund payment locker");
  }
  TellContext ctx;
  random_fill_fallback(ctx.file_guid.data(), 16);
  // The locker is stamped with this payment's guid before anything is sent.
  locker_pool_stamp_guid(key, ctx.file_guid);
  Coin identity;
  if (identity_load_coin(&identity) != RC_OK) {
    // No tell has gone out yet, so the locker can safely go back to the pool.
    locker_pool_return(key);
    return refuse(RC_NOT_FOUND, "Mailbox identity unavailable");
  }
  ctx.tell_type = kTellTypePayment;
  ctx.time = uint32_t(std::time(nullptr));
  ctx.sender_denomination = uint8_t(identity.denomination);
  ctx.sender_serial = identity.serial_number;
  ctx.recipients = {{q.recipient_serial, q.recipient_denomination, 0}};
  ctx.recipient_locker = tell_code_of_key(key);
  ctx.fee_decided = true;
  tell_build_header(&ctx, ctx.recipient_locker, uint8_t(q.purpose));
  // A single attempt; `a` decides below whether the locker is consumed, returned or parked.
  TellAttempt a = tell_send(ctx, &identity, kIdentityBeacon);
  log_info(CAT_CMD, "PELKO-PAYMENT tell beacon=%u result=%s status=0x%02X", unsigned(kIdentityBeacon),
           tell_outcome_name(a), unsigned(a.status));
  // Filled before the outcome is known, so the caller gets the guid even on the refusal paths
  // below.
  out->payment_guid = hex_lower(ctx.file_guid.data(), ctx.file_guid.size());
  PelkoSentPayment record;
  record.payment_guid = ctx.file_guid;
  record.recipient_sn = q.recipient_serial;
  record.recipient_denomination = q.recipient_denomination;
  record.amount_units = int64_t(q.amount_units);
  record.purpose = q.purpose;
  record.locker_key = key;
  record.timestamp = int64_t(ctx.time);
  if (a.accepted) {
    record.tell_status = PELKO_SENT_TELL_ACCEPTED;
    // A failed row insert is only logged: the beacon has the tell, so the locker is still
    // consumed.
    if (sent_payment_insert(record) != RC_OK)
      log_error(CAT_CMD, "PELKO-PAYMENT accepted but its sent-payment row was not stored");
    locker_pool_consume(key);
    out->tell_status = "accepted";
    return RC_OK;
  }
  // Final when the tell was rejected locally, or when the beacon answered with a status
  // tell_refusal_definitive judges final. Anything else, such as no answer at all, goes to the
  // retry queue.
  const bool definitive = a.local_invalid || (a.responded && tell_refusal_definitive(a.status, 1, true));
  if (definitive) {
    locker_pool_return(key);
    char t[64];
    std::snprintf(t, sizeof t, "Payment tell failed (status 0x%02X)", unsigned(a.status));
    return refuse(RC_ERROR, t);
  }
  int64_t id = 0;
  // The serialized context keeps the same file guid, so a retry sends the same tell.
  const ResultCode queued = pending_tell_insert(ctx.file_guid, q.recipient_serial, q.recipient_denomination,
                                                tell_blob_write(ctx), "payment tell retry", &id);
  if (queued != RC_OK) {
    // Nothing will retry the tell, and it may have reached the beacon: the locker must neither go
    // back to the pool nor be forgotten, so it waits in limbo (its row keeps the key).
    locker_pool_to_limbo(key);
    log_error(CAT_CMD, "PELKO-PAYMENT tell could not be queued (%s); locker left in limbo", short_name(queued));
    return refuse(RC_ERROR, "Payment tell could not be queued for retry");
  }
  log_info(CAT_CMD, "PELKO-PAYMENT tell queued for retry");
  // Its coins have left the wallet: the payment is on record while the tell waits.
  record.tell_status = PELKO_SENT_TELL_QUEUED;
  // As with acceptance, a missing row is only logged and the locker is consumed anyway.
  if (sent_payment_insert(record) != RC_OK)
    log_error(CAT_CMD, "PELKO-PAYMENT queued but its sent-payment row was not stored");
  locker_pool_consume(key);
  out->tell_status = "queued";
  return RC_OK;
}
