// Why a received notification was given up: a notification that could not be used (an unreadable
// manifest, an unknown layout) is stored failed with its reason, so it shows up and is never
// downloaded, while the notifications around it are. Any thread (the database lock); RC_INVALID_PARAM
// when the database is closed, RC_ERROR when SQLite fails.
#pragma once
#include <string>

#include "base/result_code.h"
#include "mail/pelko_db.h"

// Marks the notification of `guid` failed with `reason` unless it is downloaded or a live receive
// holds it. RC_NOT_FOUND when no such notification is open to it.
ResultCode tell_mark_failed(const PelkoGuid& guid, const std::string& reason);
// The reason stored with a failed notification ("" when none). RC_NOT_FOUND when absent.
ResultCode tell_failure_reason(const PelkoGuid& guid, std::string* reason);
