/*
 * Replaces the inbox-fee locker of a queued mail tell with a fresh one of the same fee, at most
 * once per message GUID. It takes the fresh locker from the pool, stamps it with the GUID and
 * consumes it. It then moves the old key to limbo with a recovery line and writes the new code
 * into the context.
 */
#include "mail/tell_fee_refresh.h"

#include "mail/locker_funding.h"
#include "mail/locker_pool.h"
#include "mail/pelko_locker_pool.h"
#include "runtime/log.h"

ResultCode tell_refresh_inbox_locker(TellContext* ctx, const std::string& funding_wallet) {
  if (!locker_funding_effective() || ctx->required_fee_units == 0 || ctx->tell_type == kTellTypePayment)
    return RC_NOT_FOUND;
  int64_t replaced = 0;
  // A limbo inbox-fee locker already stamped with this GUID means the one refresh has been used. A
  // failed count also stops the refresh.
  if (locker_pool_count_for_file(ctx->file_guid, PELKO_POOL_INBOX_FEE, PELKO_POOL_LIMBO, &replaced) != RC_OK ||
      replaced > 0)
    return RC_NOT_FOUND;
  std::string fresh;
  if (locker_pool_take_exact(funding_wallet, PELKO_POOL_INBOX_FEE, ctx->required_fee_units, &fresh) != RC_OK ||
      fresh.empty())
    return RC_NOT_FOUND;
  // The fresh locker is stamped and consumed before the context changes, so its key is never left
  // unclaimed in the pool.
  locker_pool_stamp_guid(fresh, ctx->file_guid);
  locker_pool_consume(fresh);
  const std::string old = tell_key_of_code(ctx->recipient_locker);
  if (!old.empty()) {
    // The old locker may still hold the fee: limbo keeps its key, stamped so no second refresh follows.
    if (locker_pool_to_limbo(old) != RC_OK)
      locker_pool_insert(old, PELKO_POOL_INBOX_FEE, 0, ctx->required_fee_units, PELKO_POOL_LIMBO);
    locker_pool_stamp_guid(old, ctx->file_guid);
    locker_pool_recovery_line(old, "inbox_fee_locker_replaced");
  }
  ctx->recipient_locker = tell_code_of_key(fresh);
  log_info(CAT_CMD, "Tell retry: inbox-fee locker replaced after a payment rejection");
  return RC_OK;
}
