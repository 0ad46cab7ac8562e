/*
 * Builds one page of the sent-payments report. It reads the sent-list count and a page of rows,
 * and joins each message with the consumed pool lockers found by its file GUID. Their funded units
 * are summed per message and per page through the saturating add.
 */
#include "mail/sent_payments_report.h"

#include <climits>

#include "base/crypto.h"
#include "runtime/log.h"

// The check comes before the add so uint64 never wraps: a value at the cap stays there, and e.g. a
// = INT64_MAX − 5 with b = 10 gives INT64_MAX.
uint64_t sent_units_add(uint64_t a, uint64_t b) {
  constexpr uint64_t kCap = static_cast<uint64_t>(INT64_MAX);
  if (a >= kCap || b >= kCap - a) return kCap;
  return a + b;
}

ResultCode sent_payments_report(int limit, int offset, const std::string& request_id, SentPaymentsPage* out) {
  if (!out) return RC_INVALID_PARAM;
  *out = SentPaymentsPage{};
  ResultCode rc = sent_count(&out->total);
  if (rc != RC_OK) return rc;
  std::vector<PelkoSentRow> rows;
  rc = sent_list(limit, offset, &rows);
  if (rc != RC_OK) return rc;
  for (PelkoSentRow& row : rows) {
    SentPaymentsEntry e;
    e.sent = std::move(row);
    const ResultCode found = locker_pool_consumed_for_file(e.sent.file_guid, &e.lockers);
    if (found != RC_OK) {
      const std::string guid = hex_lower(e.sent.file_guid.data(), e.sent.file_guid.size());
      log_warn(CAT_CMD, "SENT_PAYMENTS rid=%s warn: locker lookup failed for %s (%s)", request_id.c_str(),
               guid.c_str(), short_name(found));
      // Cleared so that a partial lookup result adds nothing to the sums.
      e.lockers.clear();
    }
    for (const PelkoPoolLocker& l : e.lockers) {
      e.total_units = sent_units_add(e.total_units, l.funded_units);
      // Lockers of other pool types add only to total_units.
      if (l.pool_type == PELKO_POOL_UPLOAD) e.upload_units = sent_units_add(e.upload_units, l.funded_units);
      if (l.pool_type == PELKO_POOL_INBOX_FEE) e.inbox_fee_units = sent_units_add(e.inbox_fee_units, l.funded_units);
    }
    out->total_units = sent_units_add(out->total_units, e.total_units);
    out->upload_units = sent_units_add(out->upload_units, e.upload_units);
    out->inbox_fee_units = sent_units_add(out->inbox_fee_units, e.inbox_fee_units);
    out->emails.push_back(std::move(e));
  }
  return RC_OK;
}
