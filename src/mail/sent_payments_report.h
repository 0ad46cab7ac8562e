// What sent mail cost: a page of the sent list, each message with the pool lockers that paid for
// it (stamped with its file GUID) and their sums in units split by pool type, plus the page's
// sums. Sums saturate at INT64_MAX units instead of wrapping: a legacy row of a huge whole-Zorbit
// amount already reads as INT64_MAX. Used by the sent-payments report route. Any thread (the mail
// database lock).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/pelko_emails.h"
#include "mail/pelko_locker_pool.h"

struct SentPaymentsEntry {
  PelkoSentRow sent;
  std::vector<PelkoPoolLocker> lockers;  // consumed lockers stamped with the message, in use order
  uint64_t total_units = 0;
  uint64_t upload_units = 0;
  uint64_t inbox_fee_units = 0;
};

struct SentPaymentsPage {
  int64_t total = 0;  // rows of the sent list
  std::vector<SentPaymentsEntry> emails;
  uint64_t total_units = 0;
  uint64_t upload_units = 0;
  uint64_t inbox_fee_units = 0;
};

// `a` + `b`, at most INT64_MAX.
uint64_t sent_units_add(uint64_t a, uint64_t b);

// The sent list from `offset` (newest first, at most `limit`, 1..200) with each message's lockers.
// A failed locker lookup is logged with `request_id` ("SENT_PAYMENTS rid=%s warn: locker lookup
// failed for %s (%s)") and leaves that message without lockers. RC_OK, or the code of a failed
// read of the list or its count.
ResultCode sent_payments_report(int limit, int offset, const std::string& request_id, SentPaymentsPage* out);
