/*
 * Serves the mailbox routes: listing, reading and searching messages; setting the read and star
 * flags; moving, trashing and permanently deleting messages; folders and their counts; drafts; and
 * attachments, both as a list and as a file download. Every handler follows the MailCall order:
 * entry log, parameter checks with mc.fail, mc.call and mc.db for each store call, then mc.begin,
 * members, end_object, reply_json and mc.result. An error reply is always written inside MailCall,
 * so a handler returns as soon as a check fails. A download checks that the attachment belongs to
 * the named email and that it fits the configured size. It fetches a pending attachment first,
 * exports it to a file under the data root named by the request id, and sends that file as a
 * download.
 */
#include "api/mailbox_endpoints.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "api/mail_call.h"
#include "api/mail_message_json.h"
#include "base/test_seams.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/attachment_download.h"
#include "mail/attachment_export.h"
#include "mail/drafts.h"
#include "mail/pelko_attachments.h"
#include "mail/pelko_emails.h"
#include "runtime/config.h"
#include "runtime/data_root.h"

namespace {

// The array position is the folder number. That gives 0 = inbox through 5 = archive, the same
// range that list and move accept and that the move error text spells out.
const char* const kFolderNames[] = {"inbox", "sent", "drafts", "trash", "starred", "archive"};
constexpr const char* kNoSubject = "(No Subject)";

// Messages named by get, set-read and set-star.
bool read_email_id(MailCall& mc, const HttpRequest& req, HttpResponse& resp, PelkoGuid* id) {
  // The three texts are for a missing id, a bad format and bad hex. The last two are the same
  // here.
  return mc.guid(resp, param_get(req, "email_id"), id, "Missing required parameter: email_id",
                 "Invalid email_id format", "Invalid email_id format");
}

// Messages named by trash and delete.
bool read_trash_id(MailCall& mc, const HttpRequest& req, HttpResponse& resp, PelkoGuid* id) {
  // Trash and delete use one text for both the missing and the malformed case.
  static const char* kMissing = "Missing or invalid 'email_id' parameter (32 hex chars)";
  return mc.guid(resp, param_get(req, "email_id"), id, kMissing, kMissing, "Invalid hex for email_id");
}

// Any other text, "" included, falls back to newest without an error.
int sort_of(const std::string& text) {
  if (text == "unread") return PELKO_SORT_UNREAD_FIRST;
  if (text == "fee") return PELKO_SORT_FEE;
  if (text == "starred") return PELKO_SORT_STARRED;
  return PELKO_SORT_NEWEST;
}

// kNames is indexed directly by the sort code, so sort must be a value that sort_of returns.
const char* sort_name(int sort) {
  static const char* const kNames[] = {"newest", "unread", "fee", "starred"};
  return kNames[sort];
}

void write_messages(JsonBuilder& json, const char* name, const std::vector<PelkoEmail>& emails, MessageView view) {
  json.key(name);
  json.begin_array();
  for (const PelkoEmail& e : emails) {
    json.begin_object();
    write_message_members(json, e, view);
    json.end_object();
  }
  json.end_array();
}

// A member of the draft routes: from the JSON body when it holds the member, else a parameter.
struct DraftRequest {
  // Each DraftText member stays empty when neither the body nor the query gives it, so the store
  // can tell an absent member from an empty one.
  DraftText text;
  // Unset when neither source names the draft. The update route then replies 400.
  std::optional<std::string> email_id;
  // True when at least one member came from the body. It is used only in the log line.
  bool from_json = false;
};

DraftRequest read_draft_request(const HttpRequest& req) {
  DraftRequest d;
  // Each member is looked up separately, so one request can mix members from the body with members
  // from the query.
  auto field = [&](const char* name, std::optional<std::string>* out) {
    std::string value;
    if (!req.body.empty() && json_field(req.body, name, value) == RC_OK) {
      *out = std::move(value);
      d.from_json = true;
    } else if (const std::string* p = param_get(req, name)) {
      *out = *p;
    }
  };
  field("subject", &d.text.subject);
  field("body", &d.text.body);
  field("to", &d.text.to);
  field("cc", &d.text.cc);
  field("email_id", &d.email_id);
  return d;
}

// Returns a pointer into subject, so the result must be used before subject goes away.
const char* subject_or_none(const std::string& subject) { return subject.empty() ? kNoSubject : subject.c_str(); }

// `Content-Disposition: attachment` with the shown name: quoted in plain ASCII (any other byte
// as '_') and in full as UTF-8 for clients that read it.
std::string disposition(const std::string& shown) {
  // For the name "café.txt", the é is two UTF-8 bytes, C3 A9. ascii becomes "caf__.txt" and
  // encoded becomes "caf%C3%A9.txt".
  std::string ascii, encoded;
  for (unsigned char c : shown) {
    ascii += c < 0x80 ? static_cast<char>(c) : '_';
    // The c != 0 test is needed because strchr matches the string's terminating NUL. Without it, a
    // zero byte would be copied raw instead of becoming %00.
    if (isalnum(c) || (c != 0 && std::strchr("!#$&+-.^_`|~", c))) {
      encoded += static_cast<char>(c);
    } else {
      char pct[4];
      // pct holds the three characters "%XX" plus the terminating NUL.
      snprintf(pct, sizeof pct, "%%%02X", c);
      encoded += pct;
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

// Shared by the attachment list and by the info reply of the download route.
void write_attachment_members(JsonBuilder& json, const PelkoAttachment& a) {
  json.member_int64("attachment_id", a.attachment_id);
  json.member_int("file_type", a.file_type);
  json.member_string("name", a.name);
  json.member_string("extension", a.extension);
  json.member_uint64("size_bytes", a.size_bytes);
  json.member_int("storage_mode", a.storage_mode);
}

// A message flag the user sets (read, starred): its parameter, store call and texts.
struct FlagRoute {
  const char* tag;
  const char* param;
  const char* member;
  const char* missing;
  ResultCode (*store)(const PelkoGuid&, bool);
  const char* operation;
  const char* failure;
  const char* done;
};

void set_flag(const HttpRequest& req, HttpResponse& resp, const FlagRoute& route) {
  MailCall mc(route.tag);
  const std::string* flag = param_get(req, route.param);
  // Logs both raw parameters before they are checked.
  mc.entry("email_id=%s %s=%s", param_get_or(req, "email_id", "").c_str(), route.param, flag ? flag->c_str() : "");
  // The flag is checked before email_id, so a request missing both gets the flag's "missing" text.
  if (!flag) return mc.fail(resp, 400, route.missing);
  PelkoGuid id;
  if (!read_email_id(mc, req, resp, &id)) return;
  // Any text that is_true does not accept clears the flag instead of being rejected.
  const bool on = is_true(*flag);
  mc.call(route.operation);
  if (!mc.db(resp, route.store(id, on), route.failure, "Email not found")) return;
  JsonBuilder json;
  mc.begin(json, route.done);
  json.member_string("email_id", guid_to_hex(id.data()));
  json.member_bool(route.member, on);
  json.end_object();
  reply_json(resp, json);
  mc.result("%s=%d", route.member, on ? 1 : 0);
}

}  // namespace

void pelko_messages_list_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("INBOX");
  // With no folder parameter, the list shows folder 0, the inbox.
  const std::string folder_text = param_get_or(req, "folder", "0");
  const int limit = param_get_int_clamped(req, "limit", 50, 1, 200);
  const int offset = param_get_int_clamped(req, "offset", 0, 0, INT_MAX);
  const int sort = sort_of(param_get_or(req, "sort", ""));
  // The folder is logged as sent, before the 0..5 check.
  mc.entry("folder=%s limit=%d offset=%d sort=%s", folder_text.c_str(), limit, offset, sort_name(sort));
  int folder = 0;
  // For example, "6" or "abc" gets 400 here, after the log line.
  if (!decimal_int_in(folder_text, 0, 5, &folder)) return mc.fail(resp, 400, "Invalid folder (0-5)");
  std::vector<PelkoEmail> emails;
  int64_t total = 0, unread = 0;
  mc.call("email_list_sorted");
  if (!mc.db(resp, email_list_sorted(folder, limit, offset, sort, &emails, &total, &unread), "Failed to list emails"))
    return;
  JsonBuilder json;
  mc.begin(json);
  json.member_int("count", static_cast<int>(emails.size()));
  json.member_int("folder", folder);
  json.member_int("limit", limit);
  json.member_int("offset", offset);
  json.member_int64("total_in_folder", total);
  json.member_int64("unread_count", unread);
  write_messages(json, "emails", emails, MessageView::kList);
  json.end_object();
  reply_json(resp, json);
  mc.result("count=%d total=%lld unread=%lld", static_cast<int>(emails.size()), static_cast<long long>(total),
            static_cast<long long>(unread));
}

void pelko_messages_get_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("READ");
  mc.entry("email_id=%s", param_get_or(req, "email_id", "").c_str());
  PelkoGuid id;
  if (!read_email_id(mc, req, resp, &id)) return;
  PelkoEmail e;
  mc.call("email_get");
  if (!mc.db(resp, email_get(id, &e), "Failed to read email", "Email not found")) return;
  JsonBuilder json;
  mc.begin(json);
  write_message_members(json, e, MessageView::kRead);
  // body and body_length (in bytes) are added only when the body is non-empty. That makes them the
  // only members not written by write_message_members.
  if (!e.body.empty()) {
    json.member_string("body", e.body);
    json.member_uint64("body_length", e.body.size());
  }
  json.end_object();
  reply_json(resp, json);
  mc.result("body=%zu parties=%zu", e.body.size(), e.parties.size());
}

void pelko_messages_search_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("SEARCH");
  const std::string query = param_get_or(req, "query", "");
  const int limit = param_get_int_clamped(req, "limit", 50, 1, 200);
  // Only the length of the query is logged, not its text.
  mc.entry("query_len=%zu limit=%d", query.size(), limit);
  if (query.empty()) return mc.fail(resp, 400, "Missing required parameter: query");
  std::vector<PelkoEmail> found;
  PelkoSearchRefusal refusal;
  mc.call("email_search");
  const ResultCode rc = email_search(query, limit, &found, &refusal);
  // A refused query gets 400 with the refusal's own message. This is checked before rc, so the
  // refusal wins even when rc is also an error.
  if (refusal.refused) return mc.fail(resp, 400, "Invalid search query", refusal.message.c_str());
  if (!mc.db(resp, rc, "Search failed")) return;
  JsonBuilder json;
  mc.begin(json);
  json.member_string("query", query);
  json.member_int("count", static_cast<int>(found.size()));
  write_messages(json, "results", found, MessageView::kSearch);
  json.end_object();
  reply_json(resp, json);
  mc.result("count=%zu", found.size());
}

void pelko_messages_set_read_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  // The request parameter and the reply member are both named is_read.
  set_flag(req, resp, {"MARK_READ", "is_read", "is_read", "Missing required parameter: is_read", email_mark_read,
                       "email_mark_read", "Failed to update read status", "Read status updated"});
}

void pelko_messages_set_star_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  // The parameter is "starred" but the reply member is "is_starred".
  set_flag(req, resp, {"STAR", "starred", "is_starred", "Missing required parameter: starred", email_mark_star,
                       "email_mark_star", "Failed to update star", "Star updated"});
}

void pelko_messages_move_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("MOVE");
  const std::string folder_text = param_get_or(req, "folder", "");
  mc.entry("email_id=%s folder=%s", param_get_or(req, "email_id", "").c_str(), folder_text.c_str());
  // Unlike the list route, move has no default folder, and an empty folder is rejected.
  if (folder_text.empty()) return mc.fail(resp, 400, "Missing 'folder' parameter");
  int folder = 0;
  if (!decimal_int_in(folder_text, 0, 5, &folder))
    return mc.fail(resp, 400, "Invalid folder (0=inbox, 1=sent, 2=drafts, 3=trash, 4=starred, 5=archive)");
  PelkoGuid id;
  static const char* kMissing = "Missing or invalid 'email_id' parameter (32 hex chars)";
  if (!mc.guid(resp, param_get(req, "email_id"), &id, kMissing, kMissing, "Invalid hex format for email_id")) return;
  mc.call("email_move");
  if (!mc.db(resp, email_move(id, folder), "Failed to move email", "Email not found")) return;
  JsonBuilder json;
  mc.begin(json, "Email moved");
  json.member_string("email_id", guid_to_hex(id.data()));
  json.member_int("folder", folder);
  json.end_object();
  reply_json(resp, json);
  mc.result("folder=%d", folder);
}

void pelko_messages_trash_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("TRASH");
  mc.entry("email_id=%s", param_get_or(req, "email_id", "").c_str());
  PelkoGuid id;
  if (!read_trash_id(mc, req, resp, &id)) return;
  mc.call("email_trash");
  if (!mc.db(resp, email_trash(id), "Failed to trash email", "Email not found")) return;
  JsonBuilder json;
  mc.begin(json, "Email moved to trash");
  json.member_string("email_id", guid_to_hex(id.data()));
  json.end_object();
  reply_json(resp, json);
  mc.result("trashed");
}

void pelko_messages_delete_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("DELETE");
  mc.entry("email_id=%s", param_get_or(req, "email_id", "").c_str());
  PelkoGuid id;
  if (!read_trash_id(mc, req, resp, &id)) return;
  PelkoEmail e;
  mc.call("email_get");
  if (!mc.db(resp, email_get(id, &e), "Failed to permanently delete email", "Email not found")) return;
  // Permanent deletion works only on a trashed message. The message is read first to check
  // is_trashed, and an untrashed one gets 400 without calling delete.
  if (!e.is_trashed)
    return mc.fail(resp, 400,
                   "Email must be in trash before permanent deletion. Use DELETE /api/pelko/trash first.");
  mc.call("email_delete_permanent");
  // The store can still report the message as not found here, and that gets the same 404 text as
  // the read above.
  if (!mc.db(resp, email_delete_permanent(id), "Failed to permanently delete email", "Email not found")) return;
  JsonBuilder json;
  mc.begin(json, "Email permanently deleted");
  json.member_string("email_id", guid_to_hex(id.data()));
  json.end_object();
  reply_json(resp, json);
  mc.result("deleted");
}

void pelko_folders_list_handler(const HttpRequest&, HttpResponse& resp, void*) {
  MailCall mc("FOLDERS");
  mc.entry("none");
  JsonBuilder json;
  mc.begin(json);
  json.key("folders");
  json.begin_array();
  // Six entries, one for each kFolderNames element, with the array position as the id.
  for (int i = 0; i < 6; ++i) {
    json.begin_object();
    json.member_int("id", i);
    json.member_string("name", kFolderNames[i]);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  reply_json(resp, json);
  mc.result("count=6");
}

void pelko_folders_counts_handler(const HttpRequest&, HttpResponse& resp, void*) {
  MailCall mc("FOLDER_COUNTS");
  mc.entry("none");
  PelkoFolderCounts counts;
  mc.call("email_folder_counts");
  if (!mc.db(resp, email_folder_counts(&counts), "Failed to query folder counts")) return;
  JsonBuilder json;
  mc.begin(json);
  json.key("folders");
  json.begin_object();
  // The keys are the folder names, and counts.total and counts.unread are read at the same
  // position 0..5.
  for (int i = 0; i < 6; ++i) {
    json.key(kFolderNames[i]);
    json.begin_object();
    json.member_int64("total", counts.total[i]);
    json.member_int64("unread", counts.unread[i]);
    json.end_object();
  }
  json.end_object();
  json.end_object();
  reply_json(resp, json);
  mc.result("inbox=%lld unread=%lld", static_cast<long long>(counts.total[0]), static_cast<long long>(counts.unread[0]));
}

void pelko_drafts_list_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("DRAFTS");
  const int limit = param_get_int_clamped(req, "limit", 50, 1, 200);
  const int page = param_get_int_clamped(req, "page", 1, 1, INT_MAX);
  // A page far past the end is simply empty; the offset is kept within what the store takes.
  const int offset = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(limit) * (page - 1), INT_MAX));
  mc.entry("limit=%d page=%d", limit, page);
  std::vector<PelkoEmail> drafts;
  int64_t total = 0;
  mc.call("drafts_list");
  if (!mc.db(resp, drafts_list(limit, offset, &drafts, &total), "Failed to query drafts")) return;
  JsonBuilder json;
  mc.begin(json);
  json.member_int("count", static_cast<int>(drafts.size()));
  json.key("drafts");
  json.begin_array();
  for (const PelkoEmail& d : drafts) {
    json.begin_object();
    const std::string id = guid_to_hex(d.email_id.data());
    json.member_string("email_id", id);
    json.member_string("id", id);
    json.member_string("subject", subject_or_none(d.subject));
    json.member_string("body_preview", preview_text(d.body));
    // A draft's last_modified is its sent_timestamp.
    json.member_int64("last_modified", d.sent_timestamp);
    json.member_int("recipient_count", static_cast<int>(d.parties.size()));
    json.member_bool("is_starred", d.is_starred);
    json.end_object();
  }
  json.end_array();
  json.key("pagination");
  json.begin_object();
  json.member_int("page", page);
  json.member_int("limit", limit);
  json.member_int64("total", total);
  // Rounds up. A total of 101 with limit 50 gives 3 pages, and a total of 0 gives 0.
  json.member_int64("total_pages", (total + limit - 1) / limit);
  json.end_object();
  json.end_object();
  reply_json(resp, json);
  mc.result("count=%zu total=%lld", drafts.size(), static_cast<long long>(total));
}

void pelko_drafts_create_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("DRAFT_SAVE");
  const DraftRequest d = read_draft_request(req);
  // Logs the lengths of subject and body but the full to and cc texts.
  mc.entry("%s subject_len=%zu body_len=%zu to=%s cc=%s", d.from_json ? "json+query" : "query-only",
           d.text.subject ? d.text.subject->size() : 0, d.text.body ? d.text.body->size() : 0,
           d.text.to ? d.text.to->c_str() : "", d.text.cc ? d.text.cc->c_str() : "");
  // The same timestamp is given to the store and echoed in the reply.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  PelkoGuid id;
  mc.call("draft_create");
  if (!mc.db(resp, draft_create(d.text, now, &id), "Failed to save draft")) return;
  JsonBuilder json;
  mc.begin(json, "Draft created successfully");
  const std::string hex = guid_to_hex(id.data());
  json.member_string("email_id", hex);
  json.member_string("id", hex);
  json.member_int64("timestamp", now);
  json.end_object();
  reply_json(resp, json);
  // The status and reason are set after reply_json has filled in the reply.
  resp.status = 201;
  resp.reason = "Created";
  mc.result("email_id=%s", hex.c_str());
}

void pelko_drafts_update_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("DRAFT_UPDATE");
  const DraftRequest d = read_draft_request(req);
  mc.entry("%s email_id=%s subject=%d body=%d to=%d cc=%d", d.from_json ? "json+query" : "query-only",
           d.email_id.value_or("").c_str(), d.text.subject ? 1 : 0, d.text.body ? 1 : 0, d.text.to ? 1 : 0,
           d.text.cc ? 1 : 0);
  PelkoGuid id;
  // The id may come from the JSON body or from the query, whichever read_draft_request found.
  if (!mc.guid(resp, d.email_id ? &*d.email_id : nullptr, &id, "Missing 'email_id' parameter",
               "Invalid email_id format", "Invalid email_id format"))
    return;
  mc.call("draft_edit");
  // The not-found text covers both an id that does not exist and a message that is not a draft.
  if (!mc.db(resp, draft_edit(id, d.text), "Failed to update draft", "Draft not found or email is not a draft")) return;
  PelkoEmail e;
  mc.call("email_get");
  // The draft is read back after the edit, so the reply shows the subject, timestamp and recipient
  // count as stored.
  if (!mc.db(resp, email_get(id, &e), "Failed to update draft", "Draft not found or email is not a draft")) return;
  JsonBuilder json;
  mc.begin(json, "Draft updated");
  json.key("draft");
  json.begin_object();
  const std::string hex = guid_to_hex(id.data());
  json.member_string("email_id", hex);
  json.member_string("id", hex);
  json.member_string("subject", subject_or_none(e.subject));
  json.member_int64("last_modified", e.sent_timestamp);
  json.member_int("recipient_count", static_cast<int>(e.parties.size()));
  json.end_object();
  json.end_object();
  reply_json(resp, json);
  mc.result("recipients=%zu", e.parties.size());
}

void pelko_attachments_list_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("ATTACHMENTS");
  mc.entry("email_id=%s", param_get_or(req, "email_id", "").c_str());
  PelkoGuid id;
  static const char* kMissing = "Missing or invalid 'email_id' parameter (32 hex chars required)";
  if (!mc.guid(resp, param_get(req, "email_id"), &id, kMissing, kMissing, "Invalid hex format for email_id")) return;
  std::vector<PelkoAttachment> list;
  mc.call("attachment_list");
  if (!mc.db(resp, attachment_list(id, &list), "Failed to query attachments")) return;
  JsonBuilder json;
  mc.begin(json);
  json.member_int("count", static_cast<int>(list.size()));
  json.key("attachments");
  json.begin_array();
  for (const PelkoAttachment& a : list) {
    json.begin_object();
    write_attachment_members(json, a);
    json.member_bool("dangerous", attachment_dangerous(a));
    // Unlike the info reply, each list entry carries the dangerous flag and the file_path.
    json.member_string("file_path", a.file_path);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  reply_json(resp, json);
  mc.result("count=%zu", list.size());
}

// Fetches a pending attachment before it is exported: small ones here, larger ones in the retry
// task (the reply is then 202 with its task id). False when it replied.
static bool pending_attachment_fetch(MailCall& mc, HttpResponse& resp, const PelkoGuid& email_id, int64_t attachment_id,
                              PelkoAttachment* a) {
  std::string error, path, task_id;
  // Attachments above kAttachmentInlineDownloadBytes go to the retry task.
  if (a->size_bytes > kAttachmentInlineDownloadBytes) {
    mc.call("attachment_retry_start");
    ResultCode rc = attachment_retry_start(email_id, attachment_id, true, &task_id, &error);
    if (rc != RC_OK) {
      // RC_BUSY gets 409, and any other failure to start the task gets 500 with the task's error
      // text.
      mc.fail(resp, rc == RC_BUSY ? 409 : 500, error.c_str());
      return false;
    }
    JsonBuilder json;
    mc.begin(json, "Attachment download started");
    json.member_string("status", "accepted");
    add_task_started(json, task_id);
    json.end_object();
    reply_json(resp, json);
    // The 202 status is set after reply_json has built the body.
    resp.status = 202;
    // Returns false even on success, because the 202 reply is already written and the caller must
    // stop.
    return false;
  }
  mc.call("attachment_download");
  ResultCode rc = attachment_download_claimed(email_id, attachment_id, true, nullptr, &path, &error);
  if (rc != RC_OK) {
    // RC_BUSY gets 409 and RC_NOT_FOUND gets 404. Any other download failure is reported as 502.
    mc.fail(resp, rc == RC_BUSY ? 409 : rc == RC_NOT_FOUND ? 404 : 502, error.c_str());
    return false;
  }
  // Reads the attachment record again so that export uses what the download stored. Returns true
  // only when that read succeeds.
  return mc.db(resp, attachment_get(attachment_id, a), "Failed to retrieve attachment", "Attachment not found");
}

void pelko_attachments_get_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("ATT_DOWNLOAD");
  const std::string id_text = param_get_or(req, "attachment_id", "");
  // Info mode is on only for the exact text "1".
  const bool info_only = param_get_or(req, "info", "") == "1";
  mc.entry("email_id=%s attachment_id=%s info=%d", param_get_or(req, "email_id", "").c_str(), id_text.c_str(),
           info_only ? 1 : 0);
  // The presence of attachment_id is checked before email_id, but parsing it waits until email_id
  // has passed.
  if (id_text.empty()) return mc.fail(resp, 400, "Missing 'attachment_id' parameter");
  PelkoGuid email_id;
  static const char* kMissing = "Missing or invalid 'email_id' parameter";
  if (!mc.guid(resp, param_get(req, "email_id"), &email_id, kMissing, kMissing, "Invalid hex format for email_id"))
    return;
  int64_t attachment_id = 0;
  if (!positive_i64(id_text, &attachment_id)) return mc.fail(resp, 400, "Invalid attachment_id");
  PelkoAttachment a;
  mc.call("attachment_get");
  if (!mc.db(resp, attachment_get(attachment_id, &a), "Failed to retrieve attachment", "Attachment not found")) return;
  // The ownership check comes before both the info reply and the download, so an attachment of
  // another email is never described or sent.
  if (a.email_id != email_id) return mc.fail(resp, 403, "Attachment does not belong to the specified email");
  const bool is_dangerous = attachment_dangerous(a);
  if (info_only) {
    JsonBuilder json;
    mc.begin(json);
    write_attachment_members(json, a);
    if (is_dangerous) {
      json.member_bool("dangerous", true);
      json.member_string("warning", "This file type is potentially dangerous. Exercise caution.");
    }
    json.end_object();
    reply_json(resp, json);
    mc.result("info storage_mode=%d", a.storage_mode);
    return;
  }
  // One config snapshot supplies the single limit used both for the recorded size and for the
  // export.
  const uint64_t max_bytes = config_snapshot().max_attachment_bytes;
  // The recorded size is checked before any fetch, so an attachment too large to send is never
  // downloaded for this request.
  if (a.size_bytes > max_bytes) return mc.fail(resp, 413, "Attachment exceeds configured maximum size");
  // Only attachments in pending storage are fetched. When the fetch has already replied (202 or an
  // error), the handler stops.
  if (a.storage_mode == PELKO_STORAGE_PENDING && !pending_attachment_fetch(mc, resp, email_id, attachment_id, &a))
    return;
  // The export file is named from the data root and this request's id.
  const std::string dest = attachment_export_path(data_root(), mc.rid());
  AttachmentExportOutcome outcome = AttachmentExportOutcome::kFailed;
  uint64_t size = 0;
  mc.call("attachment_export");
  // outcome is read only when export fails. kExported is listed only so the switch names every
  // value, and it falls into the generic 500.
  if (attachment_export(a, dest, max_bytes, &outcome, &size) != RC_OK) {
    switch (outcome) {
      case AttachmentExportOutcome::kPending:
        return mc.fail(resp, 503, "Transport unavailable for attachment download");
      case AttachmentExportOutcome::kTooLarge:
        return mc.fail(resp, 413, "Attachment exceeds configured maximum size");
      case AttachmentExportOutcome::kSizeInvalid:
        return mc.fail(resp, 500, "Attachment file size invalid");
      case AttachmentExportOutcome::kExported:
      case AttachmentExportOutcome::kPathRefused:
      case AttachmentExportOutcome::kFailed:
        return mc.fail(resp, 500, "Failed to export attachment");
    }
  }
  // A test hook placed between a finished export and the reply.
  test_crash_point("attachments_get:exported");
  const std::string shown = attachment_shown_name(a.name);
  // If the file cannot be attached to the reply, the exported copy is removed before the 500.
  if (reply_file(resp, dest, attachment_content_type(attachment_extension(a)), true) != RC_OK) {
    ::unlink(dest.c_str());
    return mc.fail(resp, 500, "Failed to export attachment");
  }
  // Never a page of the API's own origin: saved, not shown, and never run even if opened here.
  resp.extra_headers.push_back({"Content-Disposition", disposition(shown)});
  resp.extra_headers.push_back({"X-Content-Type-Options", "nosniff"});
  resp.extra_headers.push_back({"Content-Security-Policy", "sandbox"});
  // size is the byte count that export reported, not the recorded size_bytes.
  mc.result("size=%llu dangerous=%d", static_cast<unsigned long long>(size), is_dangerous ? 1 : 0);
}
