/*
 * Keeps each send's receipt as a JSON file under the mail wallet's Receipts folder, named by its
 * file GUID, and reads it back with a small member walker. Every public load, save or change holds
 * g_receipt_mu and goes through load_unlocked and save_unlocked, so a read-modify-write, such as
 * marking the upload failed or updating recipients, cannot interleave with another one in this
 * process. Writing emits every member. Reading assigns only the members it knows and ignores the
 * rest, but fails the whole parse when a known member's value has the wrong form. After recipient
 * changes, send_receipt_recount rebuilds the tell summary and status before the save.
 */
#include "mail/send_receipt.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string_view>

#include "base/json_scan.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

Mutex g_receipt_mu;  // load, change, save of one receipt; stands alone in the lock order

// ---- Writing ----

void write_stripe(JsonBuilder& j, const ReceiptStripe& s) {
  // The error member is written only for a failed stripe with an error; otherwise a reader keeps
  // its default.
  j.begin_object();
  j.member_int("stripe_index", s.stripe_index);
  j.member_int("server_id", s.server_id);
  j.member_uint64("stripe_size", s.stripe_size);
  j.member_string("stripe_type", s.stripe_type);
  j.member_string("operation_id", s.operation_id);
  j.member_string("task_id", s.task_id);
  j.member_string("locker_code", s.locker_code);
  j.member_int64("expires_at", s.expires_at);
  j.member_string("status", s.status);
  if (s.status == "failed" && !s.error.empty()) j.member_string("error", s.error);
  j.end_object();
}

void write_recipient(JsonBuilder& j, const ReceiptRecipient& r) {
  j.begin_object();
  j.member_string("address", r.address);
  j.member_string("kind", r.kind);
  j.member_uint64("serial_number", r.serial_number);
  j.member_int("denomination", r.denomination);
  j.member_int("beacon_kovra", r.beacon_kovra);
  j.member_string("status", r.status);
  j.member_int("attempts", r.attempts);
  j.member_string("last_error", r.last_error);
  j.member_int("tell_command_code", r.tell_command_code);
  j.member_int64("started_at", r.started_at);
  j.member_int64("finished_at", r.finished_at);
  j.end_object();
}

// ---- Reading: a walk over one object's members, values as raw text ----

using MemberFn = std::function<bool(std::string_view name, std::string_view value)>;

size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  return i;
}

// The end of the value starting at t[i]; npos when it is cut short.
size_t value_end(std::string_view t, size_t i) {
  // Strings and containers are skipped by the json_scan helpers, which follow nesting and quoting;
  // a scalar such as a number, true, false or null ends at the first delimiter or whitespace.
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return json_skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') return json_skip_container(t, i);
  size_t e = t.find_first_of(",}] \n\r\t", i);
  // e == i means no value characters at all, as in a ',' right after ':'. A find that returns npos
  // means no delimiter before the end, so an unterminated scalar is treated as cut short too.
  return e == i ? std::string_view::npos : e;
}

// Hands each member's name and raw value text to fn in order, and returns false on the first
// malformed step or on the first false from fn. Text after the closing brace is not examined.
bool walk_object(std::string_view t, const MemberFn& fn) {
  size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = skip_ws(t, i + 1);
  if (i < t.size() && t[i] == '}') return true;
  for (;;) {
    if (i >= t.size() || t[i] != '"') return false;
    size_t ne = json_skip_string(t, i);
    if (ne == std::string_view::npos) return false;
    // The name keeps any escapes, so it is compared exactly as written, not unescaped.
    std::string_view name = t.substr(i + 1, ne - i - 2);
    i = skip_ws(t, ne);
    if (i >= t.size() || t[i] != ':') return false;
    i = skip_ws(t, i + 1);
    size_t ve = value_end(t, i);
    if (ve == std::string_view::npos) return false;
    if (!fn(name, t.substr(i, ve - i))) return false;
    i = skip_ws(t, ve);
    // A comma followed directly by '}' fails the '"' check at the top of the loop, so trailing
    // commas are refused.
    if (i < t.size() && t[i] == ',') {
      i = skip_ws(t, i + 1);
      continue;
    }
    return i < t.size() && t[i] == '}';
  }
}

// Same walk as walk_object, over bare values; each element's raw text goes to fn.
bool walk_array(std::string_view t, const std::function<bool(std::string_view)>& fn) {
  size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '[') return false;
  i = skip_ws(t, i + 1);
  if (i < t.size() && t[i] == ']') return true;
  for (;;) {
    size_t ve = value_end(t, i);
    if (ve == std::string_view::npos || !fn(t.substr(i, ve - i))) return false;
    i = skip_ws(t, ve);
    if (i < t.size() && t[i] == ',') {
      i = skip_ws(t, i + 1);
      continue;
    }
    return i < t.size() && t[i] == ']';
  }
}

// Only a quoted value is accepted: the quotes are dropped and escapes undone. A number or null
// fails, so a known text member of the wrong type fails the parse.
bool as_text(std::string_view v, std::string* out) {
  if (v.size() < 2 || v.front() != '"') return false;
  *out = json_unescape(v.substr(1, v.size() - 2));
  return true;
}
bool as_i64(std::string_view v, int64_t* out) {
  std::string s(v);
  char* end = nullptr;
  *out = std::strtoll(s.c_str(), &end, 10);
  // Accepts only when strtoll consumed the whole text, so "", "12x" and "1.5" all fail.
  return !s.empty() && end && *end == 0;
}
bool as_u64(std::string_view v, uint64_t* out) {
  std::string s(v);
  char* end = nullptr;
  // A leading '-' is refused because strtoull would otherwise accept it and negate the result into
  // a large unsigned value.
  if (s.empty() || s[0] == '-') return false;
  *out = std::strtoull(s.c_str(), &end, 10);
  return end && *end == 0;
}
bool as_int(std::string_view v, int* out) {
  int64_t n = 0;
  // Values outside the 32-bit range fail rather than being truncated into the int.
  if (!as_i64(v, &n) || n < INT32_MIN || n > INT32_MAX) return false;
  *out = int(n);
  return true;
}
// Only the bare literals count; "1" or a quoted "true" fails.
bool as_bool(std::string_view v, bool* out) {
  if (v == "true" || v == "false") {
    *out = v == "true";
    return true;
  }
  return false;
}

// Members not named are ignored, so an older or newer writer's extra members do no harm.
bool read_stripe(std::string_view v, ReceiptStripe* s) {
  return walk_object(v, [s](std::string_view n, std::string_view x) {
    if (n == "stripe_index") return as_int(x, &s->stripe_index);
    if (n == "server_id") return as_int(x, &s->server_id);
    if (n == "stripe_size") return as_u64(x, &s->stripe_size);
    if (n == "stripe_type") return as_text(x, &s->stripe_type);
    if (n == "operation_id") return as_text(x, &s->operation_id);
    if (n == "task_id") return as_text(x, &s->task_id);
    if (n == "locker_code") return as_text(x, &s->locker_code);
    if (n == "expires_at") return as_i64(x, &s->expires_at);
    if (n == "status") return as_text(x, &s->status);
    if (n == "error") return as_text(x, &s->error);
    return true;
  });
}

bool read_file(std::string_view v, ReceiptFile* f) {
  return walk_object(v, [f](std::string_view n, std::string_view x) {
    if (n == "role") return as_text(x, &f->role);
    if (n == "file_type") return as_int(x, &f->file_type);
    if (n == "source") return as_text(x, &f->source);
    if (n == "size_bytes") return as_u64(x, &f->size_bytes);
    if (n == "stripes")
      return walk_array(x, [f](std::string_view e) {
        // The element is appended before it is read, so a malformed element leaves a partly filled
        // entry; the whole parse then fails and the local receipt is dropped.
        f->stripes.emplace_back();
        return read_stripe(e, &f->stripes.back());
      });
    if (n == "stripes_uploaded") return as_int(x, &f->stripes_uploaded);
    if (n == "stripes_failed") return as_int(x, &f->stripes_failed);
    if (n == "status") return as_text(x, &f->status);
    return true;
  });
}

bool read_manifest(std::string_view v, SendReceipt* r) {
  return walk_object(v, [r](std::string_view n, std::string_view x) {
    // The manifest's version, entry_size and flags go into their own manifest_ fields, apart from
    // the receipt's top-level version.
    if (n == "version") return as_int(x, &r->manifest_version);
    if (n == "entry_size") return as_int(x, &r->manifest_entry_size);
    if (n == "flags") return as_int(x, &r->manifest_flags);
    if (n == "files")
      return walk_array(x, [r](std::string_view e) {
        r->manifest.emplace_back();
        ReceiptManifestEntry* m = &r->manifest.back();
        return walk_object(e, [m](std::string_view n2, std::string_view x2) {
          if (n2 == "file_type") return as_int(x2, &m->file_type);
          if (n2 == "flags") return as_int(x2, &m->flags);
          if (n2 == "size_bytes") return as_u64(x2, &m->size_bytes);
          if (n2 == "crc32") return as_u64(x2, &m->crc32);
          return true;
        });
      });
    return true;  // file_count and manifest_len follow from the entries
  });
}

bool read_upload(std::string_view v, SendReceipt* r) {
  return walk_object(v, [r](std::string_view n, std::string_view x) {
    if (n == "status") return as_text(x, &r->upload_status);
    if (n == "error") return as_text(x, &r->upload_error);
    if (n == "started_at") return as_i64(x, &r->upload_started_at);
    if (n == "finished_at") return as_i64(x, &r->upload_finished_at);
    if (n == "subject") return as_text(x, &r->subject);
    if (n == "body_preview") return as_text(x, &r->body_preview);
    if (n == "files")
      return walk_array(x, [r](std::string_view e) {
        r->files.emplace_back();
        return read_file(e, &r->files.back());
      });
    if (n == "servers")
      return walk_object(x, [r](std::string_view n2, std::string_view x2) {
        if (n2 == "total") return as_int(x2, &r->servers_total);
        if (n2 == "ok") return as_int(x2, &r->servers_ok);
        if (n2 == "fail") return as_int(x2, &r->servers_fail);
        return true;
      });
    if (n == "total_group_size") return as_u64(x, &r->total_group_size);
    if (n == "manifest") return read_manifest(x, r);
    if (n == "inbox_fee_acquired") return as_bool(x, &r->inbox_fee_acquired);
    if (n == "required_inbox_fee_cc") return as_int(x, &r->required_inbox_fee_cc);
    if (n == "required_inbox_fee_units") return as_u64(x, &r->required_inbox_fee_units);
    if (n == "required_inbox_fee_known") return as_bool(x, &r->required_inbox_fee_known);
    if (n == "inbox_fee_locker") return as_text(x, &r->inbox_fee_locker);
    return true;
  });
}

bool read_recipient(std::string_view v, ReceiptRecipient* p) {
  return walk_object(v, [p](std::string_view n, std::string_view x) {
    if (n == "address") return as_text(x, &p->address);
    if (n == "kind") return as_text(x, &p->kind);
    if (n == "serial_number") return as_u64(x, &p->serial_number);
    if (n == "denomination") return as_int(x, &p->denomination);
    if (n == "beacon_kovra") return as_int(x, &p->beacon_kovra);
    if (n == "status") return as_text(x, &p->status);
    if (n == "attempts") return as_int(x, &p->attempts);
    if (n == "last_error") return as_text(x, &p->last_error);
    if (n == "tell_command_code") return as_int(x, &p->tell_command_code);
    if (n == "started_at") return as_i64(x, &p->started_at);
    if (n == "finished_at") return as_i64(x, &p->finished_at);
    return true;
  });
}

bool read_tell(std::string_view v, SendReceipt* r) {
  return walk_object(v, [r](std::string_view n, std::string_view x) {
    if (n == "status") return as_text(x, &r->tell_status);
    if (n == "started_at") return as_i64(x, &r->tell_started_at);
    if (n == "finished_at") return as_i64(x, &r->tell_finished_at);
    if (n == "recipients")
      return walk_array(x, [r](std::string_view e) {
        r->recipients.emplace_back();
        return read_recipient(e, &r->recipients.back());
      });
    if (n == "summary")
      return walk_object(x, [r](std::string_view n2, std::string_view x2) {
        if (n2 == "total") return as_int(x2, &r->summary_total);
        if (n2 == "queued") return as_int(x2, &r->summary_queued);
        if (n2 == "sending") return as_int(x2, &r->summary_sending);
        if (n2 == "sent") return as_int(x2, &r->summary_sent);
        if (n2 == "failed") return as_int(x2, &r->summary_failed);
        if (n2 == "retry_queued") return as_int(x2, &r->summary_retry_queued);
        return true;
      });
    return true;
  });
}

// The caller holds g_receipt_mu. A missing file stays RC_NOT_FOUND and any other read failure
// becomes RC_FILE. Text that does not parse, or that names another GUID than its file name, is
// RC_CORRUPT_FILE. out is written only on success.
ResultCode load_unlocked(const std::string& mail_wallet, const std::string& guid, SendReceipt* out) {
  const std::string path = send_receipt_file(mail_wallet, guid);
  std::string text;
  ResultCode rc = read_regular_file(path, &text, 16u << 20);
  if (rc == RC_NOT_FOUND) return rc;
  if (rc != RC_OK) return RC_FILE;
  SendReceipt r;
  if (send_receipt_parse(text, &r) != RC_OK) {
    log_warn(CAT_CMD, "pelko_receipt_load: parse failed");
    return RC_CORRUPT_FILE;
  }
  // The GUID inside the file must match the name it was looked up by, so a file stored under
  // another name is refused.
  if (r.file_guid != guid) {
    log_warn(CAT_CMD, "pelko_receipt_load: file_guid mismatch in %s", path.c_str());
    return RC_CORRUPT_FILE;
  }
  *out = std::move(r);
  return RC_OK;
}

ResultCode save_unlocked(const std::string& mail_wallet, SendReceipt* r) {
  // The time is stamped on the caller's receipt itself, so after a save the caller holds the same
  // updated_at as the file.
  r->updated_at = int64_t(std::time(nullptr));
  const std::string path = send_receipt_file(mail_wallet, r->file_guid);
  // Creates the Receipts folder if needed; the path is cut at its last '/'.
  make_dirs(path.substr(0, path.find_last_of('/')));
  // One durable rename over the old receipt: a reader sees the old or the new one, never none.
  ResultCode rc = durable_write(path, send_receipt_json(*r));
  if (rc != RC_OK) log_warn(CAT_CMD, "pelko_receipt_save: rename %s.tmp -> %s failed", path.c_str(), path.c_str());
  return rc;
}

}  // namespace

std::string send_receipt_file(const std::string& mail_wallet, const std::string& guid_hex) {
  return path_join(path_join(mail_wallet, "Receipts"), guid_hex + ".json");
}

// Every field is written, empty strings and zeros included, so readers always see the same shape.
// file_count and manifest_len are derived from the entries, not stored.
std::string send_receipt_json(const SendReceipt& r) {
  JsonBuilder j;
  j.begin_object();
  j.member_int("version", r.version);
  j.member_string("file_guid", r.file_guid);
  j.member_string("request_id", r.request_id);
  j.member_string("parent_task_id", r.parent_task_id);
  j.member_int64("created_at", r.created_at);
  j.member_int64("updated_at", r.updated_at);
  j.member_string("wallet_path", r.wallet_path);
  j.key("sender");
  j.begin_object();
  j.member_uint64("serial_number", r.sender_serial);
  j.member_int("denomination", r.sender_denomination);
  j.member_string("email", r.sender_email);
  j.end_object();
  j.key("upload");
  j.begin_object();
  j.member_string("status", r.upload_status);
  j.member_string("error", r.upload_error);
  j.member_int64("started_at", r.upload_started_at);
  j.member_int64("finished_at", r.upload_finished_at);
  j.member_string("subject", r.subject);
  j.member_string("body_preview", r.body_preview);
  j.key("files");
  j.begin_array();
  for (const ReceiptFile& f : r.files) {
    j.begin_object();
    j.member_string("role", f.role);
    j.member_int("file_type", f.file_type);
    j.member_string("source", f.source);
    j.member_uint64("size_bytes", f.size_bytes);
    j.key("stripes");
    j.begin_array();
    for (const ReceiptStripe& s : f.stripes) write_stripe(j, s);
    j.end_array();
    j.member_int("stripes_uploaded", f.stripes_uploaded);
    j.member_int("stripes_failed", f.stripes_failed);
    j.member_string("status", f.status);
    j.end_object();
  }
  j.end_array();
  j.key("servers");
  j.begin_object();
  j.member_int("total", r.servers_total);
  j.member_int("ok", r.servers_ok);
  j.member_int("fail", r.servers_fail);
  j.end_object();
  j.member_uint64("total_group_size", r.total_group_size);
  j.key("manifest");
  j.begin_object();
  j.member_int("version", r.manifest_version);
  j.member_int("file_count", int(r.manifest.size()));
  j.member_int("entry_size", r.manifest_entry_size);
  // Entries times entry size; for example, 3 entries of 16 bytes give 48.
  j.member_int("manifest_len", int(r.manifest.size()) * r.manifest_entry_size);
  j.member_int("flags", r.manifest_flags);
  j.key("files");
  j.begin_array();
  for (const ReceiptManifestEntry& m : r.manifest) {
    j.begin_object();
    j.member_int("file_type", m.file_type);
    j.member_int("flags", m.flags);
    j.member_uint64("size_bytes", m.size_bytes);
    j.member_uint64("crc32", m.crc32);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  j.member_bool("inbox_fee_acquired", r.inbox_fee_acquired);
  j.member_int("required_inbox_fee_cc", r.required_inbox_fee_cc);
  j.member_uint64("required_inbox_fee_units", r.required_inbox_fee_units);
  j.member_bool("required_inbox_fee_known", r.required_inbox_fee_known);
  j.member_string("inbox_fee_locker", r.inbox_fee_locker);
  j.end_object();
  j.key("tell");
  j.begin_object();
  j.member_string("status", r.tell_status);
  j.member_int64("started_at", r.tell_started_at);
  j.member_int64("finished_at", r.tell_finished_at);
  j.key("recipients");
  j.begin_array();
  for (const ReceiptRecipient& p : r.recipients) write_recipient(j, p);
  j.end_array();
  j.key("summary");
  j.begin_object();
  j.member_int("total", r.summary_total);
  j.member_int("queued", r.summary_queued);
  j.member_int("sending", r.summary_sending);
  j.member_int("sent", r.summary_sent);
  j.member_int("failed", r.summary_failed);
  j.member_int("retry_queued", r.summary_retry_queued);
  j.end_object();
  j.end_object();
  j.end_object();
  return j.text();
}

// upload_status is cleared first, so the check below demands a non-empty upload status from the
// text itself, whatever the struct's default.
ResultCode send_receipt_parse(const std::string& text, SendReceipt* out) {
  SendReceipt r;
  r.upload_status.clear();
  // The whole text is checked as JSON before the walk; the walker then only picks members out of
  // it.
  bool ok = json_text_is_valid(text) && walk_object(text, [&r](std::string_view n, std::string_view x) {
              if (n == "version") return as_int(x, &r.version);
              if (n == "file_guid") return as_text(x, &r.file_guid);
              if (n == "request_id") return as_text(x, &r.request_id);
              if (n == "parent_task_id") return as_text(x, &r.parent_task_id);
              if (n == "created_at") return as_i64(x, &r.created_at);
              if (n == "updated_at") return as_i64(x, &r.updated_at);
              if (n == "wallet_path") return as_text(x, &r.wallet_path);
              if (n == "sender")
                return walk_object(x, [&r](std::string_view n2, std::string_view x2) {
                  if (n2 == "serial_number") return as_u64(x2, &r.sender_serial);
                  if (n2 == "denomination") return as_int(x2, &r.sender_denomination);
                  if (n2 == "email") return as_text(x2, &r.sender_email);
                  return true;
                });
              if (n == "upload") return read_upload(x, &r);
              if (n == "tell") return read_tell(x, &r);
              return true;
            });
  if (!ok || r.file_guid.empty() || r.upload_status.empty()) return RC_CORRUPT_FILE;
  *out = std::move(r);
  return RC_OK;
}

ResultCode send_receipt_save(const std::string& mail_wallet, SendReceipt* r) {
  // Saving takes the same lock as every load-change-save, so it cannot land in the middle of one.
  MutexLock g(g_receipt_mu);
  return save_unlocked(mail_wallet, r);
}

ResultCode send_receipt_load(const std::string& mail_wallet, const std::string& guid_hex, SendReceipt* out) {
  MutexLock g(g_receipt_mu);
  return load_unlocked(mail_wallet, guid_hex, out);
}

// Only the task that owns the receipt may mark it: a different parent task id gets
// RC_INVALID_PARAM and nothing is written.
ResultCode send_receipt_mark_upload_failed(const std::string& mail_wallet, const std::string& guid_hex,
                                           const std::string& parent_task, const std::string& message) {
  MutexLock g(g_receipt_mu);
  SendReceipt r;
  ResultCode rc = load_unlocked(mail_wallet, guid_hex, &r);
  if (rc != RC_OK) return rc;
  if (r.parent_task_id != parent_task) {
    log_warn(CAT_CMD, "Pelko receipt: refusing upload-failed mark — parent task mismatch (receipt='%s' caller='%s')",
             r.parent_task_id.c_str(), parent_task.c_str());
    return RC_INVALID_PARAM;
  }
  r.upload_status = "failed";
  r.upload_finished_at = int64_t(std::time(nullptr));
  // An empty message still leaves a reason: "Upload failed".
  r.upload_error = message.empty() ? "Upload failed" : message;
  return save_unlocked(mail_wallet, &r);
}

// Serial 0 means every recipient. It becomes an empty list, which the other overload treats as no
// serial filter.
ResultCode send_receipt_update_recipients(const std::string& mail_wallet, const std::string& guid_hex,
                                          uint64_t serial, int beacon_selector, const std::string& status,
                                          const char* error) {
  return send_receipt_update_recipients(mail_wallet, guid_hex, serial == 0 ? std::vector<uint64_t>{}
                                                                           : std::vector<uint64_t>{serial},
                                        beacon_selector, status, error);
}

// Updates, under one lock, each recipient whose serial is listed (or every recipient, for an empty
// list) on the chosen beacon side, then recounts and saves.
ResultCode send_receipt_update_recipients(const std::string& mail_wallet, const std::string& guid_hex,
                                          const std::vector<uint64_t>& serials, int beacon_selector,
                                          const std::string& status, const char* error) {
  MutexLock g(g_receipt_mu);
  SendReceipt r;
  ResultCode rc = load_unlocked(mail_wallet, guid_hex, &r);
  if (rc != RC_OK) return rc;
  const int64_t now = int64_t(std::time(nullptr));
  int matched = 0;
  for (ReceiptRecipient& p : r.recipients) {
    if (!serials.empty() && std::find(serials.begin(), serials.end(), p.serial_number) == serials.end()) continue;
    // Selector 14 picks recipients whose beacon_kovra is 14; any other selector picks all the
    // rest. Example: selector 11 matches beacon 11, and also any other value that is not 14.
    if ((p.beacon_kovra == 14) != (beacon_selector == 14)) continue;
    ++matched;
    // attempts counts every status update that matches, not only actual sends.
    ++p.attempts;
    p.status = status;
    // A given error replaces last_error; "sent" without an error clears it; any other status keeps
    // the old one.
    if (error)
      p.last_error = error;
    else if (status == "sent")
      p.last_error.clear();
    // started_at keeps the first "sending" time across retries, while finished_at is moved to the
    // latest "sent" or "failed".
    if (status == "sending" && p.started_at == 0) p.started_at = now;
    if (status == "sent" || status == "failed") p.finished_at = now;
  }
  // With no match, nothing is recounted or saved.
  if (matched == 0) return RC_NOT_FOUND;
  send_receipt_recount(&r, now);
  return save_unlocked(mail_wallet, &r);
}

// Status strings outside the five known ones count toward the total only, so the per-status counts
// can add up to less than it.
void send_receipt_recount(SendReceipt* r, int64_t now) {
  r->summary_total = int(r->recipients.size());
  r->summary_queued = r->summary_sending = r->summary_sent = r->summary_failed = r->summary_retry_queued = 0;
  for (const ReceiptRecipient& p : r->recipients) {
    if (p.status == "queued") ++r->summary_queued;
    else if (p.status == "sending") ++r->summary_sending;
    else if (p.status == "sent") ++r->summary_sent;
    else if (p.status == "failed") ++r->summary_failed;
    else if (p.status == "retry_queued") ++r->summary_retry_queued;
  }
  if (r->recipients.empty()) return;  // nothing to tell: the tell status stays as it is
  // Order of tests: all sent, then all failed, then nothing settled yet, else partial. Example
  // with 3 recipients: 3 sent gives success; 3 failed gives failed; 2 queued and 1 sending give
  // in_progress; 1 sent and 2 queued give partial. Only success and failed set tell_finished_at.
  if (r->summary_sent == r->summary_total) {
    r->tell_status = "success";
    r->tell_finished_at = now;
  } else if (r->summary_failed == r->summary_total) {
    r->tell_status = "failed";
    r->tell_finished_at = now;
  } else if (r->summary_sent == 0 && r->summary_failed == 0 && r->summary_retry_queued == 0) {
    r->tell_status = "in_progress";
  } else {
    r->tell_status = "partial";
  }
}
