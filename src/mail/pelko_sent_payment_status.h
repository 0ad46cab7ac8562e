// The delivery state of a sent payment whose tell was queued: the retry worker moves it from
// "queued" to "accepted" or "failed". Any thread (the database lock); RC_INVALID_PARAM when the
// database is closed, RC_NOT_FOUND when no sent payment has that identifier.
#pragma once
#include <string>

#include "base/result_code.h"
#include "mail/pelko_db.h"

ResultCode sent_payment_set_tell_status(const PelkoGuid& payment_guid, int tell_status);
// The locker key recorded for a sent payment.
ResultCode sent_payment_locker_key(const PelkoGuid& payment_guid, std::string* key);
