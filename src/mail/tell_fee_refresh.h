// A queued tell whose beacon refused its inbox-fee locker (a payment status) gets at most one
// fresh locker of the same fee: the replaced locker goes to limbo with a "FUNDING-RECOVERY" line,
// so its coins can still be fetched, and the tell's context carries the new locker's code. A tell
// that already replaced one (a limbo inbox-fee locker stamped with its GUID) gets no other, so a
// lasting refusal ends in its retries rather than in a locker per try. Funds through
// locker_funding.h: the caller holds no funding or wallet lock. Any thread.
#pragma once
#include <string>

#include "base/result_code.h"
#include "mail/tell_context.h"

// RC_OK: `ctx` carries the fresh locker (reserved, stamped and consumed). RC_NOT_FOUND, nothing
// changed: funding paused, no fee, a payment tell, a locker already replaced, or none to be had.
ResultCode tell_refresh_inbox_locker(TellContext* ctx, const std::string& funding_wallet);
