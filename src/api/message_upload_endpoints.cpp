/*
 * Implements the two send routes, upload only and upload-and-tell, which share upload_start.
 * upload_start checks the wallet, the Mail wallet, the body source, file_guid, the recipients, the
 * subject, the storage length, the attachments and the identity, then fills a MessageUploadRequest
 * whose CBDF document is either encoded here or read ready-made from email_file. For tell, the
 * funding preflight must pass before any task exists. A task runner task then waits on an atomic
 * gate until message_upload_begin has persisted the receipt, runs the upload, and for tell runs
 * the tell phase. The reply carries the task id and the hex file_guid.
 */
#include "api/message_upload_endpoints.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "api/api_params.h"
#include "api/mail_call.h"
#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/test_seams.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/address.h"
#include "mail/attachment_codec.h"
#include "mail/cbdf.h"
#include "mail/identity.h"
#include "mail/message_upload.h"
#include "mail/recipients.h"
#include "mail/send_preflight.h"
#include "mail/tell_phase.h"
#include "net/transport.h"
#include "operations/task_runner.h"
#include "runtime/config.h"
#include "runtime/data_root.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/startup.h"

namespace {

// Byte cap on the plain_text_pelko_path file read in upload_start (512 KiB).
constexpr size_t kMaxBodyFile = 524288;
// Most attachment paths one request may name; the count is checked before any path is examined.
constexpr size_t kMaxAttachments = 244;

// A JSON array of strings (paths); false when it is not one.
bool string_array(const std::string& text, std::vector<std::string>* out) {
  size_t i = 0;
  auto space = [&]() {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  space();
  if (i >= text.size() || text[i++] != '[') return false;
  space();
  // An empty array ("[ ]") consumes the bracket and any trailing space, and succeeds only if
  // nothing else follows.
  if (i < text.size() && text[i] == ']') return ++i, space(), i == text.size();
  for (;;) {
    space();
    // Every element must be a string; a trailing comma, as in ["a",], fails here because ']' is
    // found where a quote is expected.
    if (i >= text.size() || text[i++] != '"') return false;
    std::string s;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\') {
        if (++i >= text.size()) return false;
        char e = text[i];
        if (e == '"' || e == '\\' || e == '/') s += e;
        else if (e == 'n') s += '\n';
        else if (e == 't') s += '\t';
        else return false;
        ++i;
      } else {
        s += text[i++];
      }
    }
    // The input ended inside a string with no closing quote.
    if (i >= text.size()) return false;
    ++i;
    out->push_back(s);
    space();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == ']') {
      ++i;
      space();
      // Text after the closing bracket makes the whole list invalid; for example, "[\"a\"] x" is
      // rejected.
      return i == text.size();
    }
    return false;
  }
}

// The upload-only route keeps the document for the sent copy a later tell archives (non-fatal).
void keep_document_for_tell(const MessageUploadRequest& q) {
  const std::string hex = hex_lower(q.file_guid.data(), q.file_guid.size());
  // The directory's creation result is not checked; any failure shows up as durable_write's
  // result.
  make_dirs(path_join(data_root(), "ObjectTransfers"));
  // A failure is only logged; the upload route still replies that it started.
  if (durable_write(tell_document_path(hex), q.document.data(), q.document.size()) != RC_OK)
    log_warn(CAT_GEN, "Pelko Upload: could not keep the document for a later tell");
}

// The upload-and-tell task after a stored upload: the tell phase, its counts as the task result.
ResultCode upload_then_tell(const MessageUploadRequest& q, TaskContext& ctx) {
  TellPhaseInput in;
  in.mail_wallet = q.mail_wallet;
  in.guid_hex = hex_lower(q.file_guid.data(), q.file_guid.size());
  in.document = q.document;
  in.after_upload = true;
  // Progress is set to 92 because the upload part of the task has already reported its own
  // progress.
  ctx.set_progress(92, "Telling recipients");
  TellPhaseResult result;
  ResultCode rc = tell_phase_run(in, &result);
  // The sending receipt is closed with the tell message whether the tell succeeded or failed.
  tell_receipt_close_sending(in.mail_wallet, in.guid_hex, result.message);
  if (rc != RC_OK) {
    ctx.set_failure(result.message);
    return rc;
  }
  ctx.set_result(result.message, tell_phase_result_json(in.guid_hex, result, true));
  return RC_OK;
}

void write_preflight(JsonBuilder& j, const std::string& rid, const SendPreflight& p) {
  j.key("preflight");
  j.begin_object();
  j.member_string("rid", rid);
  j.member_int64("required_units", int64_t(p.required_units));
  j.member_int64("wallet_units", int64_t(p.wallet_units));
  j.member_int("attachment_count", p.attachment_count);
  j.member_int64("attachment_bytes", int64_t(p.attachment_bytes));
  j.member_bool("funding_enabled", p.funding_enabled);
  // Always true: the preflight's required units include storage as well as the tell.
  j.member_bool("gate_includes_storage", true);
  j.member_string("verdict", p.verdict);
  j.end_object();
}

// The funding gate of upload-and-tell: false when it replied (refused, or fees unknown).
bool preflight_passes(MailCall& call, HttpResponse& resp, const MessageUploadRequest& q, SendPreflight* p) {
  SendPreflightInput in;
  in.wallet = q.wallet_path;
  in.document = q.document;
  in.attachments = q.attachments;
  for (const PelkoRecipient& r : q.recipients) in.recipients.push_back({r.serial_number, r.denomination, r.type});
  // If fees cannot be worked out, the request is refused with 503 and nothing is uploaded.
  if (send_preflight(in, p) != RC_OK) {
    call.fail(resp, 503, p->message.c_str());
    return false;
  }
  log_info(CAT_CMD, "UPLOAD_TELL rid=%s preflight: verdict=%s required=%llu wallet=%llu", call.rid().c_str(),
           p->verdict.c_str(), (unsigned long long)p->required_units, (unsigned long long)p->wallet_units);
  if (p->pass) return true;
  log_info(CAT_CMD, "UPLOAD_TELL rid=%s exit: %s", call.rid().c_str(), p->message.c_str());
  JsonBuilder j;
  j.begin_object();
  j.member_bool("error", true);
  j.member_string("message", p->message);
  j.member_int("code", 409);
  j.member_string("request_id", call.rid());
  write_preflight(j, call.rid(), *p);
  j.end_object();
  reply_json(resp, j);
  // If reply_json left the status at 200, it is turned into 409 Conflict so that a refusal does
  // not read as success; any other status is kept.
  if (resp.status == 200) {
    resp.status = 409;
    resp.reason = "Conflict";
  }
  return false;
}

// Both send routes: `tell` also tells the recipients once the upload has stored the message.
void upload_start(const HttpRequest& req, HttpResponse& resp, bool tell) {
  MailCall call(tell ? "UPLOAD_TELL" : "UPLOAD");
  std::string wallet;
  // The wallet is validated by require_wallet, which replies on its own when the wallet is bad, so
  // this function only returns.
  if (!require_wallet(req, resp, wallet, transport_initialized(), true, 400, "Invalid wallet_path")) return;
  const std::string mail = identity_mail_wallet_path(wallets_dir());
  // Receipts are stored in the Mail wallet, so both routes need it even when no tell follows.
  if (mail.empty() || !is_dir(mail)) return call.fail(resp, 400, "No Mail wallet configured (required for receipts)");

  const std::string* body = param_get(req, "body");
  const std::string* text_path = param_get(req, "plain_text_pelko_path");
  const std::string* email_file = param_get(req, "email_file");
  // Each non-empty source counts as 1. Exactly one must be given; for example, both body and
  // email_file gives 2 and is refused.
  int sources = (body && !body->empty()) + (text_path && !text_path->empty()) + (email_file && !email_file->empty());
  if (sources == 0)
    return call.fail(resp, 400, "Missing body source: supply one of body, plain_text_pelko_path, or email_file");
  if (sources > 1) return call.fail(resp, 400, "body, plain_text_pelko_path and email_file are mutually exclusive");

  MessageUploadRequest q;
  q.wallet_path = wallet;
  q.mail_wallet = mail;
  q.request_id = call.rid();
  const std::string* guid = param_get(req, "file_guid");
  if (guid && !guid->empty()) {
    // This requires exactly 32 hex digits. Both letter cases are accepted, and each pair becomes
    // one byte; for example, "0aFF…" gives bytes 0x0a and 0xff.
    if (guid->size() != 32 || guid->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return call.fail(resp, 400, "Invalid file_guid format (expected 32 hex chars)");
    for (size_t i = 0; i < 16; ++i) q.file_guid[i] = uint8_t(std::stoul(guid->substr(2 * i, 2), nullptr, 16));
    // A file_guid that already has a send receipt is refused with 409, so a guid cannot be sent
    // twice.
    if (is_file(send_receipt_path(mail, q.file_guid)))
      return call.fail(resp, 409, "A receipt already exists for that file_guid");
  } else {
    // With no file_guid given, a random 16-byte guid is used.
    random_fill_fallback(q.file_guid.data(), 16);
  }

  // Recipients (kept for a later tell; To and Cc go into the document).
  struct ListParam {
    const char* name;
    const char* label;
    uint8_t type;
  } lists[] = {{"to", "To", RECIPIENT_TO}, {"cc", "Cc", RECIPIENT_CC}, {"bcc", "Bcc", RECIPIENT_BCC}};
  CbdfMessage doc;
  for (const ListParam& l : lists) {
    const std::string* v = param_get(req, l.name);
    if (!v || v->empty()) continue;
    // The length cap applies per list, in characters, before any token is resolved.
    if (v->size() > 12850)
      return call.fail(resp, 400, l.type == RECIPIENT_TO ? "Recipient list too long"
                                                         : (std::string(l.label) + " recipient list too long").c_str());
    size_t start = 0;
    // Using <= lets an empty list tail be visited. For example, "a, b;" yields "a", "b" and then
    // "", and the empty token is skipped.
    while (start <= v->size()) {
      size_t stop = v->find_first_of(",;", start);
      std::string token = v->substr(start, stop == std::string::npos ? std::string::npos : stop - start);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.erase(0, 1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
      if (!token.empty()) {
        PelkoContact c;
        std::string why;
        // The first address that fails to resolve refuses the whole request and names that token.
        if (recipient_resolve_token(token, &c, &why) != RC_OK) {
          std::string msg = std::string("Invalid ") + l.label + " address \"" + token + "\": " + (why.empty() ? "not found" : why);
          return call.fail(resp, 400, msg.c_str());
        }
        PelkoRecipient r;
        r.serial_number = c.serial_number;
        r.denomination = uint8_t(c.denomination);
        r.type = l.type;
        r.display = token;
        q.recipients.push_back(r);
        // Only To and Cc go into the document; Bcc recipients are kept in q.recipients alone.
        if (l.type == RECIPIENT_TO) doc.to.push_back({c.serial_number, uint8_t(c.denomination)});
        if (l.type == RECIPIENT_CC) doc.cc.push_back({c.serial_number, uint8_t(c.denomination)});
      }
      if (stop == std::string::npos) break;
      start = stop + 1;
    }
  }
  // The limit of 50 counts all three lists together and is checked only after every token has
  // resolved.
  if (q.recipients.size() > 50) return call.fail(resp, 400, "Too many recipients: maximum is 50");
  // Upload only may have no recipients at all, but a tell needs at least one.
  if (tell && q.recipients.empty()) return call.fail(resp, 400, "At least one recipient required (to/cc/bcc)");

  std::string subject = param_get_or(req, "subject", "");
  if (subject.size() > 255) return call.fail(resp, 400, "Invalid subject");
  // duration is in weeks. The default of 4 gives 28 days, and the maximum of 520 gives 3640, which
  // is the same ceiling as storage_days.
  uint64_t duration = 4, days = 0;
  if (const std::string* d = param_get(req, "duration"); d && !d->empty()) {
    int v = 0;
    if (!decimal_int_in(*d, 1, 520, &v)) return call.fail(resp, 400, "Invalid duration");
    duration = uint64_t(v);
  }
  days = duration * 7;
  // When storage_days is given, it replaces the value derived from duration.
  if (const std::string* d = param_get(req, "storage_days"); d && !d->empty()) {
    int v = 0;
    if (!decimal_int_in(*d, 1, 3640, &v)) return call.fail(resp, 400, "Invalid storage_days");
    days = uint64_t(v);
  }
  q.storage_days = uint32_t(days);

  // Attachments: a JSON array of paths, or one path.
  std::vector<std::string> attachments;
  // When attachments is given, attachment_file_path is ignored.
  if (const std::string* a = param_get(req, "attachments"); a && !a->empty()) {
    if (!string_array(*a, &attachments)) return call.fail(resp, 400, "Invalid attachment list");
  } else if (const std::string* one = param_get(req, "attachment_file_path"); one && !one->empty()) {
    attachments.push_back(*one);
  }
  if (attachments.size() > kMaxAttachments) {
    std::string msg = "Too many attachments: maximum is " + std::to_string(kMaxAttachments);
    return call.fail(resp, 400, msg.c_str());
  }
  for (const std::string& path : attachments) {
    if (path.size() >= 4096) return call.fail(resp, 400, "Attachment path is too long");
    if (!is_file(path)) return call.fail(resp, 400, ("Attachment not found or not readable: " + path).c_str());
    // A path inside the wallets directory gets the same message as a missing file.
    if (path_in_wallets(path)) return call.fail(resp, 400, ("Attachment not found or not readable: " + path).c_str());
    uint64_t size = 0;
    const uint64_t limit = config_snapshot().max_attachment_bytes;
    // If the file size cannot be read, the size check is skipped for that path.
    if (file_size(path, &size) && size > limit) {
      char text[512];
      // snprintf truncates the message to 512 bytes.
      std::snprintf(text, sizeof text, "Attachment exceeds the %llu-byte limit (%s is %zu bytes)", (unsigned long long)limit,
                    cbdf_attachment_name(path).c_str(), size_t(size));
      return call.fail(resp, 400, text);
    }
  }

  IdentitySnapshot me = identity_reload();
  Coin key;
  // The identity coin is loaded only to check that it can be; the key is not used later in this
  // function.
  if (!me.registered || identity_load_coin(&key) != RC_OK)
    return call.fail(resp, 409, "No mailbox identity coin available in Mail wallet");
  q.sender_serial = me.serial_number;
  q.sender_denomination = me.denomination;
  q.sender_address = me.address;

  if (email_file && !email_file->empty()) {
    // A ready document cannot be given the page counts large attachments need.
    for (const std::string& a : attachments) {
      uint64_t n = 0;
      bool paged = false;
      uint16_t pages = 0;
      file_size(a, &n);
      // An already encoded document cannot be given page counts, so any attachment that
      // cbdf_page_info marks as paged refuses this mode.
      cbdf_page_info(n, &paged, &pages);
      if (paged)
        return call.fail(resp, 400,
                         "email_file mode cannot add paging metadata for large attachments; use body or plain_text_pelko_path");
    }
    std::string bytes;
    if (path_in_wallets(*email_file) || read_regular_file(*email_file, &bytes) != RC_OK)
      return call.fail(resp, 400, "email_file not found or not readable");
    // kCbdfMaxDocument bounds a ready document exactly as it bounds one encoded here.
    if (bytes.size() > kCbdfMaxDocument) return call.fail(resp, 400, "CBDF body is too large (max 512 KB)");
    q.document.assign(bytes.begin(), bytes.end());
  } else {
    std::string text;
    if (text_path && !text_path->empty()) {
      // The read is capped at kMaxBodyFile, and an empty file is refused just like a missing one.
      if (path_in_wallets(*text_path) || read_regular_file(*text_path, &text, kMaxBodyFile) != RC_OK || text.empty())
        return call.fail(resp, 400, "plain_text_pelko_path not found or not readable");
    } else {
      // Here body is non-null: exactly one source exists, and it is neither email_file nor
      // text_path.
      text = *body;
    }
    doc.has_guid = true;
    doc.guid = q.file_guid;
    doc.subject = subject;
    doc.body = text;
    doc.sender = {me.serial_number, me.denomination};
    // Each attachment gets a name, a page count and a compression descriptor that starts with
    // stored size equal to raw size. If file_size fails, n stays 0.
    for (const std::string& a : attachments) {
      uint64_t n = 0;
      file_size(a, &n);
      bool paged = false;
      uint16_t pages = 0;
      cbdf_page_info(n, &paged, &pages);
      doc.attachment_names.push_back(cbdf_attachment_name(a));
      doc.page_counts.push_back(pages);
      CbdfCompression c;
      c.uncompressed_size = n;
      c.stored_size = n;
      doc.compression.push_back(c);
    }
    doc.attachment_count = int(attachments.size());
    if (cbdf_encode(doc, &q.document) != RC_OK) return call.fail(resp, 500, "CBDF encoding failed");
    // The size check runs on the encoded bytes, which includes the attachment descriptors.
    if (q.document.size() > kCbdfMaxDocument) return call.fail(resp, 400, "CBDF body is too large (max 512 KB)");
    // The preview is the first 120 bytes of the body text.
    q.body_preview = text.substr(0, 120);
    // The upload compresses the attachments in its task and encodes the document with their
    // stored forms; the size checked here does not change (each descriptor has a fixed length).
    q.encode_document = true;
    q.message = doc;
    q.compression = compress_mode_from_text(param_get_or(req, "compression", ""));
  }
  // The body file (separator and body) may hold at most 524288 bytes.
  q.subject = subject;
  q.attachments = attachments;
  SendPreflight preflight;
  // Only the tell route runs the funding gate; on refusal, preflight_passes has already replied.
  if (tell && !preflight_passes(call, resp, q, &preflight)) return;

  // The handler and the task share this through a shared_ptr, so it stays alive for whichever of
  // them finishes last.
  struct Pending {
    MessageUploadRequest request;
    std::atomic<int> gate{0};  // 0 wait, 1 go, 2 abandoned
  };
  auto shared = std::make_shared<Pending>();
  shared->request = q;
  TaskSpec spec;
  spec.name = tell ? "pelko-upload-and-tell" : "pelko-upload";
  spec.message = "Upload started";
  std::string task_id;
  // The receipt names its task, so the task is made first; its body waits until the receipt is
  // on disk and sends nothing when it could not be written.
  ResultCode rc = task_runner().start(
      spec,
      [shared, tell](TaskContext& ctx) {
        // The task polls the gate every 10 units of ctx.wait_for and stops as cancelled if the
        // wait returns false.
        while (shared->gate.load() == 0)
          if (!ctx.wait_for(10)) return RC_CANCELLED;
        // A gate value of 2 means the receipt could not be written, so the task fails before
        // uploading anything.
        if (shared->gate.load() != 1) {
          ctx.set_failure("Could not persist the upload receipt; send aborted before any upload");
          return RC_FILE;
        }
        std::string why;
        auto progress = [&ctx](int percent, const char* message, const std::string& members) {
          ctx.set_progress(percent, message);
          if (!members.empty()) ctx.set_members(members.c_str());
        };
        // The stop flag lets cancelling the task interrupt the upload itself.
        ResultCode r = message_upload_run(shared->request, ctx.stop_flag(), &why, progress);
        if (r != RC_OK) {
          ctx.set_failure("Pelko Upload: " + why);
          return r;
        }
        if (!tell) {
          ctx.set_result("Upload complete");
          return RC_OK;
        }
        return upload_then_tell(shared->request, ctx);
      },
      &task_id);
  // If the task could not be started, no receipt is written and nothing is sent.
  if (rc != RC_OK) return call.fail(resp, 500, "Could not start the upload task");
  // The task cannot read the request yet because the gate is still 0. The store at 406 makes
  // task_id and the receipt visible to it.
  shared->request.task_id = task_id;
  if (message_upload_begin(shared->request) != RC_OK) {
    // Setting the gate to 2 releases the waiting task so that it ends as failed instead of waiting
    // until it is cancelled.
    shared->gate = 2;
    return call.fail(resp, 500, "Could not persist the upload receipt; send aborted before any upload");
  }
  // The document is kept before the gate opens, so it exists before the upload starts.
  if (!tell) keep_document_for_tell(q);
  // From here on the task may upload, and the reply below is sent regardless of how the task turns
  // out.
  shared->gate = 1;
  // This marks the point right after the receipt is durable and the task has been released.
  test_crash_point("pelko_send:receipt_written");

  JsonBuilder j;
  call.begin(j, tell ? "Upload+Tell started \xE2\x80\x94 poll /api/system/tasks for status, or GET "
                      "/api/pelko/receipts?guid=... for receipt detail"
                    : "Upload started (no Tell) \xE2\x80\x94 poll /api/system/tasks for status, or GET "
                      "/api/pelko/receipts?guid=... for receipt detail");
  add_task_started(j, task_id);
  const std::string hex = hex_lower(q.file_guid.data(), q.file_guid.size());
  j.member_string("file_guid", hex);
  // The tell reply echoes the preflight that allowed the send.
  if (tell) write_preflight(j, call.rid(), preflight);
  j.end_object();
  reply_json(resp, j);
}
}  // namespace

// This is the send route without a tell: recipients are optional and the document is kept for a
// tell made later.
void pelko_messages_upload_handler(const HttpRequest& req, HttpResponse& resp, void*) { upload_start(req, resp, false); }

// This is the send route that, once the upload has stored the message, tells the recipients within
// the same task.
void pelko_messages_upload_and_tell_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  upload_start(req, resp, true);
}
