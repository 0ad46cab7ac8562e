/*
 * Starts the Tell phase for an uploaded message from its saved send receipt. The handler refuses
 * recipient parameters, checks the receipt's upload and tell states, and marks every recipient row
 * not yet "sent" as "sending". It then saves the receipt as in progress and only after that
 * launches a task that runs tell_phase_run. The task, or a failed launch, closes the sending state
 * again, and the reply carries the task id to poll.
 */
#include "api/tell_endpoints.h"

#include <ctime>
#include <string>

#include "api/api_params.h"
#include "api/mail_call.h"
#include "base/crypto.h"
#include "base/json_writer.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/identity.h"
#include "mail/send_receipt.h"
#include "mail/tell_phase.h"
#include "net/transport.h"
#include "operations/task_runner.h"
#include "runtime/startup.h"

void pelko_messages_tell_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("TELL");
  // Presence alone is refused, so even an empty to= gives 409.
  for (const char* name : {"to", "cc", "bcc"})
    if (param_get(req, name))
      return call.fail(resp, 409, "Recipient overrides are not allowed; recipients come from the receipt");
  PelkoGuid guid{};
  if (!call.guid(resp, param_get(req, "file_guid"), &guid, "Missing file_guid", "Invalid file_guid format (expected 32 hex chars)",
                 "Invalid file_guid format (expected 32 hex chars)"))
    return;
  // wallet_path is only validated when given; the resolved value is discarded, and the wallet used
  // is always the Mail wallet from identity.
  if (param_get(req, "wallet_path")) {
    std::string wallet;
    if (!require_wallet(req, resp, wallet, transport_initialized(), true, 400, "Invalid wallet_path")) return;
  }
  const std::string mail = identity_mail_wallet_path(wallets_dir());
  // The receipt is keyed by the lower-case hex of the parsed bytes, so mixed-case input names one
  // receipt.
  const std::string hex = hex_lower(guid.data(), guid.size());
  call.entry("file_guid=%s", hex.c_str());
  SendReceipt r;
  ResultCode rc = send_receipt_load(mail, hex, &r);
  if (rc == RC_NOT_FOUND) return call.fail(resp, 404, "Receipt not found");
  if (rc != RC_OK) return call.fail(resp, 500, "Receipt could not be read", short_name(rc));
  // The checks run in order: upload must be "success", and among tell states only not_started,
  // failed and partial may start a new Tell.
  if (r.upload_status != "success")
    return call.fail(resp, 409, ("Upload is not complete; current upload status is " + r.upload_status).c_str());
  if (r.tell_status == "in_progress")
    return call.fail(resp, 409, "Tell already in progress; poll /api/pelko/receipts for status");
  if (r.tell_status == "success") return call.fail(resp, 409, "Tell already complete for this email");
  if (r.tell_status != "not_started" && r.tell_status != "failed" && r.tell_status != "partial")
    return call.fail(resp, 409, ("Tell cannot start from status " + r.tell_status).c_str());
  if (r.recipients.empty()) return call.fail(resp, 400, "Receipt has no recipients; call /upload with to/cc/bcc first");
  int to_tell = 0;
  const int64_t now = int64_t(std::time(nullptr));
  // Rows already "sent" are skipped. started_at is kept from any earlier attempt, and to_tell
  // counts the rest. For example, three recipients with one sent gives to_tell = 2.
  for (ReceiptRecipient& x : r.recipients) {
    if (x.status == "sent") continue;
    x.status = "sending";
    if (x.started_at == 0) x.started_at = now;
    ++to_tell;
  }
  if (to_tell == 0) return call.fail(resp, 409, "No recipients need Tell; all receipt rows are already sent");
  send_receipt_recount(&r, now);
  r.tell_status = "in_progress";
  r.tell_started_at = now;
  // Saving "in_progress" before the task starts makes a second request arriving meanwhile hit the
  // in-progress 409 instead of telling the same recipients twice.
  if (send_receipt_save(mail, &r) != RC_OK) return call.fail(resp, 500, "Could not persist the receipt; tell not started");

  TaskSpec spec;
  spec.name = "pelko-tell";
  spec.message = "Tell started";
  std::string task_id;
  TellPhaseInput in;
  in.mail_wallet = mail;
  in.guid_hex = hex;
  rc = task_runner().start(
      spec,
      [in](TaskContext& ctx) {
        ctx.set_progress(5, "Telling recipients");
        TellPhaseResult result;
        ResultCode prc = tell_phase_run(in, &result);
        // Called whether or not the phase succeeded, so no row is left "sending" when the task
        // ends.
        tell_receipt_close_sending(in.mail_wallet, in.guid_hex, result.message);
        if (prc != RC_OK) {
          ctx.set_failure(result.message);
          return prc;
        }
        ctx.set_result(result.message, tell_phase_result_json(in.guid_hex, result, false));
        return RC_OK;
      },
      &task_id);
  if (rc != RC_OK) {
    // Without this, the saved "in_progress" state would block every later Tell for this message.
    tell_receipt_close_sending(mail, hex, "Could not start the tell task");
    return call.fail(resp, 500, "Could not start the tell task");
  }
  JsonBuilder j;
  call.begin(j,
             "Tell started \xE2\x80\x94 poll /api/system/tasks for status, or GET /api/pelko/receipts?guid=... for "
             "receipt detail");
  add_task_started(j, task_id);
  j.member_string("file_guid", hex);
  j.member_int("recipient_count", to_tell);
  // recipient_count counts rows told now, while this counts every row, including ones already
  // sent.
  j.member_int("receipt_recipient_count", int32_t(r.recipients.size()));
  j.end_object();
  reply_json(resp, j);
}
