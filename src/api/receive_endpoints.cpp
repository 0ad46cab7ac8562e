/*
 * Downloads and stores a message whose notification is held in the local database. The handler
 * checks file_guid and that the database is open, then loads the notification. It either calls
 * receive_message at once and maps a failure to a status through failure_status, or starts a
 * "pelko-receive" task. In both cases the stored message's members come from result_members.
 */
#include "api/receive_endpoints.h"

#include <string>

#include "api/mail_call.h"
#include "api/mail_message_json.h"
#include "base/crypto.h"
#include "base/json_writer.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/receive.h"
#include "operations/task_runner.h"

namespace {

void result_members(JsonBuilder& j, const PelkoReceiveResult& r) {
  j.member_string("email_id", hex_lower(r.email_id.data(), r.email_id.size()));
  j.member_string("subject", r.subject);
  j.member_int64("sender_sn", int64_t(r.sender_sn));
  j.member_units("sender_denomination", mailbox_denomination_units(r.sender_denomination));
  j.member_int("sender_denomination_code", r.sender_denomination);
  j.member_string("sender_address", mailbox_address(r.sender_sn, r.sender_denomination));
  j.member_int("stripes_downloaded", r.stripes_downloaded);
  j.member_int("stripes_recovered", r.stripes_recovered);
}

int failure_status(const PelkoReceiveResult& r) {
  switch (r.code) {
    case RC_BUSY: return 409;
    // Not found is 404 only when the message is gone for good; otherwise it is treated as a
    // server-side failure, 502.
    case RC_NOT_FOUND: return r.gone_for_good ? 404 : 502;
    case RC_NO_CHANGE: return 409;
    case RC_INVALID_PARAM: return 400;
    default: return 502;
  }
}

}  // namespace

void pelko_messages_download_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("RECEIVE");
  PelkoGuid guid{};
  if (!call.guid(resp, param_get(req, "file_guid"), &guid, "Missing file_guid",
                 "Invalid file_guid format (expected 32 hex chars)", "Invalid file_guid format (expected 32 hex chars)"))
    return;
  const std::string* async_text = param_get(req, "async");
  // Only "true" or "1" selects the task; any other value, or none, downloads on this thread.
  const bool async = async_text && (*async_text == "true" || *async_text == "1");
  const std::string hex = hex_lower(guid.data(), guid.size());
  call.entry("file_guid=%s async=%d", hex.c_str(), int(async));
  if (!pelko_db_is_open()) return call.fail(resp, 503, "The Pelko database is not open");
  PelkoTell tell;
  call.call("tell_get_by_guid");
  ResultCode rc = tell_get_by_guid(guid, &tell);
  // A payment notification is answered exactly like a missing one, since it has no message to
  // download.
  if (rc == RC_NOT_FOUND || (rc == RC_OK && tell.tell_type == PELKO_TELL_PAYMENT))
    return call.fail(resp, 404,
                     "This message is not available in the local inbox queue. Refresh your inbox and try again, or "
                     "delete the notification if it keeps failing.");
  // Any other read failure is reported here; rc is RC_OK past this line.
  if (!call.db(resp, rc, "The notification could not be read")) return;

  if (async) {
    TaskSpec spec;
    spec.name = "pelko-receive";
    spec.message = "Downloading message";
    std::string task_id;
    // The lambda captures tell by value, so the task keeps its own copy after the handler returns.
    rc = task_runner().start(
        spec,
        [tell](TaskContext& ctx) {
          ctx.set_progress(5, "Downloading message");
          // The task passes its stop flag so a stop request can reach the download; the direct
          // call below passes none.
          PelkoReceiveResult r = receive_message(tell, ctx.stop_flag());
          if (!r.ok) {
            ctx.set_failure(r.error);
            // A failure that still carries RC_OK is returned as RC_ERROR, so the task never ends
            // as a success without a result.
            return r.code == RC_OK ? RC_ERROR : r.code;
          }
          JsonBuilder j;
          j.begin_object();
          result_members(j, r);
          j.end_object();
          ctx.set_result("Email downloaded and stored", j.text());
          return RC_OK;
        },
        &task_id);
    // The task could not start, so no download runs and the reply is 500.
    if (rc != RC_OK) return call.fail(resp, 500, "Could not start the download task");
    JsonBuilder j;
    call.begin(j, "Download started");
    j.member_string("status", "accepted");
    add_task_started(j, task_id);
    j.member_string("file_guid", hex);
    j.end_object();
    return reply_json(resp, j);
  }

  call.call("receive_message");
  // The direct path blocks this HTTP thread until the download finishes or fails.
  PelkoReceiveResult r = receive_message(tell);
  call.result("ok=%d downloaded=%d recovered=%d", int(r.ok), r.stripes_downloaded, r.stripes_recovered);
  if (!r.ok) return call.fail(resp, failure_status(r), "Download failed", r.error.c_str());
  JsonBuilder j;
  call.begin(j, "Email downloaded and stored");
  result_members(j, r);
  j.end_object();
  reply_json(resp, j);
}
