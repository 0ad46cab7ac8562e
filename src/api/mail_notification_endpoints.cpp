/*
 * Serves the routes for notifications and outgoing tells. Each handler follows the same order: it
 * opens a MailCall with a log tag, logs its raw parameters with entry, and rejects bad input with
 * mc.fail. It then names the store call with mc.call and checks the result with mc.db, which
 * writes the error reply itself and returns false. On success, mc.begin opens the reply object,
 * the handler adds its members, closes the object with end_object, sends it with reply_json and
 * logs a summary with mc.result. Handlers keep no state between requests.
 */
#include "api/mail_notification_endpoints.h"

#include <vector>

#include "api/mail_call.h"
#include "api/mail_message_json.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/pelko_tells.h"

namespace {

// downloaded takes priority over download_failed, so a tell that failed once and later downloaded
// reports "downloaded". A tell with neither flag reports "pending".
const char* download_status(const PelkoTell& t) {
  if (t.downloaded) return "downloaded";
  if (t.download_failed) return "failed";
  return "pending";
}

}  // namespace

void pelko_notifications_list_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("NOTIFICATIONS");
  const int limit = param_get_int_clamped(req, "limit", 50, 1, 200);
  mc.entry("limit=%d", limit);
  std::vector<PelkoTell> tells;
  mc.call("notifications_list");
  // When mc.db returns false it has already replied, so the handler must return without writing
  // anything more.
  if (!mc.db(resp, notifications_list(limit, &tells), "Failed to query notifications")) return;
  JsonBuilder json;
  mc.begin(json);
  json.member_int("count", static_cast<int>(tells.size()));
  json.key("notifications");
  json.begin_array();
  for (const PelkoTell& t : tells) {
    json.begin_object();
    // The same id is written twice, under "id" and under "notification_id".
    json.member_int64("id", t.id);
    json.member_int64("notification_id", t.id);
    json.member_string("file_guid", guid_to_hex(t.file_guid.data()));
    json.member_int64("sender_sn", t.sender_sn);
    json.member_int("sender_denomination_code", t.sender_denomination);
    json.member_units("sender_denomination", mailbox_denomination_units(t.sender_denomination));
    // Unlike the message JSON, sender_address is always present here and is "" when the sender has
    // no address.
    json.member_string("sender_address", mailbox_address(t.sender_sn, t.sender_denomination));
    json.member_string("sender_name", mailbox_display_name(t.sender_first_name, t.sender_last_name, t.sender_sn));
    json.member_string("tell_type", pelko_tell_type_name(t.tell_type));
    json.member_uint64("total_file_size", t.total_file_size);
    json.member_int64("timestamp", t.timestamp);
    json.member_bool("downloaded", t.downloaded);
    json.member_bool("download_failed", t.download_failed);
    json.member_int("download_attempts", t.download_attempts);
    json.member_string("download_status", download_status(t));
    json.end_object();
  }
  json.end_array();
  json.end_object();
  reply_json(resp, json);
  mc.result("count=%zu", tells.size());
}

void pelko_notifications_dismiss_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("NOTIF_DISMISS");
  const std::string id_text = param_get_or(req, "id", "");
  const std::string guid_text = param_get_or(req, "file_guid", "");
  mc.entry("id=%s file_guid=%s", id_text.c_str(), guid_text.c_str());
  // At least one of the two parameters is required.
  if (id_text.empty() && guid_text.empty()) return mc.fail(resp, 400, "Missing 'id' or 'file_guid' parameter");
  JsonBuilder json;
  // When both are given, id wins and file_guid is ignored.
  if (!id_text.empty()) {
    int64_t id = 0;
    // The id is checked with positive_i64 before any store call; text that fails that check gets
    // 400.
    if (!positive_i64(id_text, &id)) return mc.fail(resp, 400, "Invalid notification id");
    mc.call("tell_trash");
    // The last text is the reply used when the store reports no matching notification.
    if (!mc.db(resp, tell_trash(id), "Failed to dismiss notification", "Notification not found")) return;
    // Both branches open the reply here, and the single end_object below closes it for either
    // branch.
    mc.begin(json, "Notification dismissed");
    json.member_int64("id", id);
  } else {
    PelkoGuid guid;
    if (guid_from_hex(guid_text, guid.data()) != RC_OK) return mc.fail(resp, 400, "Invalid file_guid");
    mc.call("tell_trash_by_guid");
    if (!mc.db(resp, tell_trash_by_guid(guid), "Failed to dismiss notification", "Notification not found")) return;
    mc.begin(json, "Notification dismissed");
    // The guid is echoed from the parsed bytes rather than from the text as it was sent.
    json.member_string("file_guid", guid_to_hex(guid.data()));
  }
  json.end_object();
  reply_json(resp, json);
  mc.result("dismissed");
}

void pelko_tells_list_pending_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("PENDING_TELLS");
  const std::string status = param_get_or(req, "status", "");
  // An empty status passes nullptr to pending_tell_list instead of an empty filter, and the log
  // line shows it as "(all)".
  mc.entry("status=%s", status.empty() ? "(all)" : status.c_str());
  std::vector<PelkoPendingTell> tells;
  int64_t total = 0;
  mc.call("pending_tell_list");
  if (!mc.db(resp, pending_tell_list(status.empty() ? nullptr : &status, &tells, &total),
             "Failed to query pending tells"))
    return;
  JsonBuilder json;
  mc.begin(json);
  // count is the total from the store, not the size of the returned array.
  json.member_int64("count", total);
  json.key("pending_tells");
  json.begin_array();
  for (const PelkoPendingTell& t : tells) {
    json.begin_object();
    json.member_int64("tell_id", t.id);
    json.member_string("file_guid", guid_to_hex(t.file_guid.data()));
    json.member_int64("recipient_sn", t.recipient_sn);
    json.member_int("recipient_denomination", t.recipient_denomination);
    json.member_int("beacon_kovra", t.beacon_kovra);
    json.member_string("status", t.status);
    json.member_int("retry_count", t.retry_count);
    json.member_string("last_error", t.last_error);
    json.member_int64("created_at", t.created_at);
    json.member_int64("last_attempt", t.last_attempt);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  reply_json(resp, json);
  mc.result("count=%lld", static_cast<long long>(total));
}

void pelko_tells_retry_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("TELLS_RETRY");
  const std::string id_text = param_get_or(req, "tell_id", "");
  mc.entry("tell_id=%s", id_text.c_str());
  // A missing tell_id and an invalid one give different 400 texts, and both are checked before the
  // store is touched.
  if (id_text.empty()) return mc.fail(resp, 400, "Missing 'tell_id' parameter");
  int64_t id = 0;
  if (!positive_i64(id_text, &id)) return mc.fail(resp, 400, "Invalid tell_id");
  mc.call("pending_tell_reset_to_pending");
  // The not-found text covers both a tell that does not exist and one whose status is not
  // "failed".
  if (!mc.db(resp, pending_tell_reset_to_pending(id), "Failed to reset tell",
             "Tell not found or not in 'failed' status"))
    return;
  JsonBuilder json;
  mc.begin(json, "Tell reset to pending for retry");
  json.member_int64("tell_id", id);
  json.end_object();
  reply_json(resp, json);
  mc.result("reset");
}

// Takes no parameters, so the request is ignored.
void pelko_tells_clear_sent_handler(const HttpRequest&, HttpResponse& resp, void*) {
  MailCall mc("TELLS_CLEAR");
  mc.entry("none");
  int removed = 0;
  mc.call("pending_tell_clear_sent");
  // removed is filled in by the store with the number of rows it deleted, and that number is
  // echoed as deleted_count.
  if (!mc.db(resp, pending_tell_clear_sent(&removed), "Failed to clear sent tells")) return;
  JsonBuilder json;
  mc.begin(json, "Sent tells cleared");
  json.member_int("deleted_count", removed);
  json.end_object();
  reply_json(resp, json);
  mc.result("deleted=%d", removed);
}
