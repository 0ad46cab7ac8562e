// Claims on queued tells: a row of pelko_pending_tells is sent by one Tell at a time. The retry
// worker and a tell of the same message each take a row from 'pending' to 'sending' by one
// conditional update, and only the winner sends; it then settles the row ('sent', 'failed', or
// back to 'pending'). Claims a stopped program left behind are released at start-up. Any thread
// (the database lock); all return RC_INVALID_PARAM when the database is closed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/pelko_db.h"
#include "mail/pelko_tells.h"

// Takes row `id` from 'pending' to 'sending'; `won` tells whether this caller got it.
ResultCode pending_tell_claim(int64_t id, bool* won);
// Claims every 'pending' row of `guid` for `beacon` (11 or 14) in one transaction; their ids go to
// `ids` (none claimed on a failure).
ResultCode pending_tell_claim_guid(const PelkoGuid& guid, int beacon, std::vector<int64_t>* ids);
// Settles a claimed row: `status` 'sent', 'failed' or 'pending'; `count_retry` raises retry_count;
// `context` (optional) replaces the blob. RC_NOT_FOUND unless the row is claimed.
ResultCode pending_tell_settle(int64_t id, const std::string& status, const std::string& error, bool count_retry,
                               const std::string* context);
// Claims those of `ids` that are 'pending', in one transaction; the winners go to `won`.
ResultCode pending_tell_claim_many(const std::vector<int64_t>& ids, std::vector<int64_t>* won);
struct PendingTellSettlement {
  int64_t id = 0;
  std::string status, error;
  bool count_retry = false;
  bool has_context = false;
  std::string context;
};
// pending_tell_settle of every entry in one transaction (all or none).
ResultCode pending_tell_settle_many(const std::vector<PendingTellSettlement>& rows);
// Start-up: every 'sending' row back to 'pending'.
ResultCode pending_tell_release_claims(int* released);
// Start-up: every receive claim of a received notification back to idle. One instance runs per
// data root, so a claim found at start-up belongs to a run that ended; waiting out its lease
// would only delay the mail.
ResultCode tell_release_receive_claims(int* released);
// The ids of the 'pending' rows, oldest first (the retry worker's pass).
ResultCode pending_tell_pending_ids(std::vector<int64_t>* ids);
// One queued tell by id; RC_NOT_FOUND when absent.
ResultCode pending_tell_get(int64_t id, PelkoPendingTell* out);
