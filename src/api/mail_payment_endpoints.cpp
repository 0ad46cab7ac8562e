/*
 * Serves the payment routes. These are the payment tells received (get, list, mark-refunded) and
 * the paged report of what each sent message cost, with its lockers. Every handler follows the
 * MailCall order: entry log, parameter checks with mc.fail, mc.call and then mc.db on each store
 * call, mc.begin, members, end_object, reply_json and finally mc.result. write_payment_members
 * keeps a received payment in the same form in the get and list replies.
 */
#include "api/mail_payment_endpoints.h"

#include <climits>
#include <vector>

#include "api/mail_call.h"
#include "api/mail_message_json.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/pelko_tells.h"
#include "mail/sent_payments_report.h"

namespace {

// Shared by the get and list routes, so one payment looks the same in both replies.
void write_payment_members(JsonBuilder& json, const PelkoTell& t) {
  json.member_string("file_guid", guid_to_hex(t.file_guid.data()));
  json.member_int64("sender_sn", t.sender_sn);
  json.member_int("sender_denomination_code", t.sender_denomination);
  // Always written here, as "" when the sender has no address.
  json.member_string("sender_address", mailbox_address(t.sender_sn, t.sender_denomination));
  json.member_int64("timestamp", t.timestamp);
  json.member_int("purpose", t.purpose);
  json.member_string("payment_status", pelko_payment_status_name(t.payment_status));
  json.member_int("payment_status_code", t.payment_status);
  json.member_int64("payment_amount_units", t.payment_amount_units);
}

// A missing guid gets the "Missing" text. Both invalid cases, the last two texts, share "Invalid
// file_guid".
bool read_file_guid(MailCall& mc, const HttpRequest& req, HttpResponse& resp, PelkoGuid* out) {
  return mc.guid(resp, param_get(req, "file_guid"), out, "Missing 'file_guid' parameter", "Invalid file_guid",
                 "Invalid file_guid");
}

}  // namespace

void pelko_payments_get_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("PAYMENT_GET");
  // The raw text is logged before it is checked, and is "" when absent.
  mc.entry("file_guid=%s", param_get_or(req, "file_guid", "").c_str());
  PelkoGuid guid;
  if (!read_file_guid(mc, req, resp, &guid)) return;
  PelkoTell t;
  mc.call("tell_get_by_guid");
  if (!mc.db(resp, tell_get_by_guid(guid, &t), "Failed to read payment", "Payment not found")) return;
  // A tell that exists but is not a payment also gets 404 "Payment not found", so this route
  // answers the same way as when nothing was found.
  if (t.tell_type != PELKO_TELL_PAYMENT) return mc.fail(resp, 404, "Payment not found");
  JsonBuilder json;
  mc.begin(json);
  json.key("payment");
  json.begin_object();
  write_payment_members(json, t);
  json.end_object();
  json.end_object();
  reply_json(resp, json);
  mc.result("payment_status=%d", t.payment_status);
}

void pelko_payments_list_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("PAYMENTS");
  // The upper bound here is 500, not the 200 of the other list routes. The same limit is applied
  // to both lists separately.
  const int limit = param_get_int_clamped(req, "limit", 50, 1, 500);
  mc.entry("limit=%d", limit);
  std::vector<PelkoTell> received;
  mc.call("payment_notifications_list");
  if (!mc.db(resp, payment_notifications_list(limit, &received), "Failed to list payments")) return;
  std::vector<PelkoSentPayment> sent;
  mc.call("sent_payment_list");
  // The two lists are read one after the other. If the second read fails, the first list is
  // dropped and only the error reply is sent.
  if (!mc.db(resp, sent_payment_list(limit, &sent), "Failed to list payments")) return;
  JsonBuilder json;
  mc.begin(json);
  // count covers only the received payments. sent_payments has no count member of its own.
  json.member_int("count", static_cast<int>(received.size()));
  json.key("payments");
  json.begin_array();
  for (const PelkoTell& t : received) {
    json.begin_object();
    write_payment_members(json, t);
    json.end_object();
  }
  json.end_array();
  json.key("sent_payments");
  json.begin_array();
  for (const PelkoSentPayment& p : sent) {
    json.begin_object();
    json.member_string("payment_guid", guid_to_hex(p.payment_guid.data()));
    json.member_int64("recipient_sn", p.recipient_sn);
    json.member_int("recipient_denomination_code", p.recipient_denomination);
    json.member_int64("amount_units", p.amount_units);
    json.member_int("purpose", p.purpose);
    json.member_string("tell_status", pelko_sent_tell_status_name(p.tell_status));
    json.member_int64("timestamp", p.timestamp);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  reply_json(resp, json);
  mc.result("received=%zu sent=%zu", received.size(), sent.size());
}

void pelko_payments_mark_refunded_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("PAYMENT_REFUND");
  mc.entry("file_guid=%s", param_get_or(req, "file_guid", "").c_str());
  PelkoGuid guid;
  if (!read_file_guid(mc, req, resp, &guid)) return;
  // Only the kNotPayment and kClaimed outcomes are rejected after a successful call. Any other
  // outcome is treated as marked.
  PaymentRefundOutcome outcome = PaymentRefundOutcome::kMarked;
  mc.call("payment_mark_refunded");
  if (!mc.db(resp, payment_mark_refunded(guid, &outcome), "Failed to mark payment refunded", "Payment not found"))
    return;
  if (outcome == PaymentRefundOutcome::kNotPayment) return mc.fail(resp, 404, "Payment not found");
  // A payment that was already claimed gets 409, not 404.
  if (outcome == PaymentRefundOutcome::kClaimed) return mc.fail(resp, 409, "Payment already claimed");
  JsonBuilder json;
  mc.begin(json, "Payment marked refunded");
  json.member_string("file_guid", guid_to_hex(guid.data()));
  // The status in the reply is the refunded constant, not a value read back from the store.
  json.member_string("payment_status", pelko_payment_status_name(PELKO_PAYMENT_REFUNDED));
  json.end_object();
  reply_json(resp, json);
  mc.result("refunded");
}

void pelko_sent_payments_report_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("SENT_PAYMENTS");
  const int limit = param_get_int_clamped(req, "limit", 50, 1, 200);
  // The offset can be anything from 0 to INT_MAX; an offset past the end gives an empty page.
  const int offset = param_get_int_clamped(req, "offset", 0, 0, INT_MAX);
  mc.entry("limit=%d offset=%d", limit, offset);
  SentPaymentsPage page;
  mc.call("sent_payments_report");
  // The report gets this call's request id from mc.rid().
  if (!mc.db(resp, sent_payments_report(limit, offset, mc.rid(), &page), "Failed to list sent emails")) return;
  JsonBuilder json;
  mc.begin(json);
  json.member_int("count", static_cast<int>(page.emails.size()));
  json.member_int("limit", limit);
  json.member_int("offset", offset);
  // total counts every matching email, while count above counts only this page.
  json.member_int64("total", page.total);
  json.key("emails");
  json.begin_array();
  for (const SentPaymentsEntry& e : page.emails) {
    json.begin_object();
    json.member_string("file_guid", guid_to_hex(e.sent.file_guid.data()));
    json.member_string("subject", e.sent.subject);
    json.member_string("recipients", e.sent.recipients);
    json.member_string("body_preview", e.sent.body_preview);
    json.member_int64("timestamp", e.sent.timestamp);
    // These three totals are per email. The page totals follow after the array.
    json.member_units("total_coins", e.total_units);
    json.member_units("total_upload_coins", e.upload_units);
    json.member_units("total_inbox_fee_coins", e.inbox_fee_units);
    json.member_int("locker_count", static_cast<int>(e.lockers.size()));
    json.key("lockers");
    json.begin_array();
    // Each email lists its lockers in full, and locker_count equals the number of entries.
    for (const PelkoPoolLocker& l : e.lockers) {
      json.begin_object();
      json.member_string("locker_key", l.locker_key);
      json.member_int("pool_type", l.pool_type);
      json.member_string("type_name", pelko_pool_type_name(l.pool_type));
      json.member_units("funded_amount", l.funded_units);
      json.member_int64("consumed_at", l.consumed_at);
      json.end_object();
    }
    json.end_array();
    json.end_object();
  }
  json.end_array();
  // The page totals are written after the emails array, inside the same top-level object.
  json.member_units("page_total_coins", page.total_units);
  json.member_units("page_total_upload_coins", page.upload_units);
  json.member_units("page_total_inbox_fee_coins", page.inbox_fee_units);
  json.end_object();
  reply_json(resp, json);
  mc.result("count=%zu total=%lld", page.emails.size(), static_cast<long long>(page.total));
}
