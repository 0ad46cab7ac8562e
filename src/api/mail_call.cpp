/*
 * Implements MailCall, the per-request helper for the mail handlers, together with the strict
 * decimal readers the handlers use on their parameters. Construction fixes the request identifier
 * and the start time, and every log line and error reply reuses that identifier. result() reports
 * the milliseconds elapsed since construction. fail, db and guid each write a complete error reply
 * and return, so a handler that gets false from them must stop.
 */
#include "api/mail_call.h"

#include <cstdarg>
#include <cstdio>

#include "http/params.h"
#include "http/reply.h"
#include "runtime/log.h"

namespace {

// Formats into a fixed 1024-byte buffer, so longer text is cut to 1023 characters instead of
// growing the buffer.
std::string vformat(const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

}  // namespace

// started_ is taken here, so the elapsed time in result() includes parameter parsing as well as
// the database calls.
MailCall::MailCall(const char* tag) : tag_(tag), rid_(mail_request_id()), started_(std::chrono::steady_clock::now()) {}

void MailCall::begin(JsonBuilder& json, const char* message) const {
  begin_message(json, message);
  json.member_string("request_id", rid_);
}

void MailCall::entry(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  log_info(CAT_CMD, "%s rid=%s entry: %s", tag_, rid_.c_str(), text.c_str());
}

void MailCall::call(const char* operation) { log_info(CAT_CMD, "%s rid=%s call: %s", tag_, rid_.c_str(), operation); }

void MailCall::result(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  log_info(CAT_CMD, "%s rid=%s result: %s elapsed=%llums", tag_, rid_.c_str(), text.c_str(),
           static_cast<unsigned long long>(ms.count()));
}

void MailCall::fail(HttpResponse& resp, int status, const char* message, const char* detail) {
  log_info(CAT_CMD, "%s rid=%s exit: %s", tag_, rid_.c_str(), message);
  // The plain error reply is written first. When a detail is given it is written again below, and
  // that second body replaces the first.
  reply_mail_error(resp, status, message, rid_.c_str());
  if (detail && *detail) {
    // The same error object with the detail before the request id; the status stays.
    JsonBuilder json;
    json.begin_object();
    json.member_bool("error", true);
    json.member_string("message", message);
    json.member_int("code", status);
    json.member_string("detail", detail);
    json.member_string("request_id", rid_);
    json.end_object();
    reply_json(resp, json);
  }
  // The reason is set after either body is written, so both the plain and the detailed 409 replies
  // carry "Conflict".
  if (status == 409) resp.reason = "Conflict";
}

bool MailCall::db(HttpResponse& resp, ResultCode rc, const char* message, const char* not_found) {
  if (rc == RC_OK) return true;
  // `not_found` replaces `message` only when the code is RC_NOT_FOUND and a not_found text was
  // given. With no not_found text, a missing row is reported with the general message, and
  // reply_result_code chooses the status from the code.
  log_info(CAT_CMD, "%s rid=%s exit: %s (%s)", tag_, rid_.c_str(), rc == RC_NOT_FOUND && not_found ? not_found : message,
           short_name(rc));
  reply_result_code(resp, rc, rc == RC_NOT_FOUND && not_found ? not_found : message, rid_.c_str());
  return false;
}

bool MailCall::guid(HttpResponse& resp, const std::string* text, PelkoGuid* out, const char* missing,
                    const char* bad_length, const char* bad_hex) {
  if (!text || text->empty()) {
    fail(resp, 400, missing);
    return false;
  }
  if (text->size() != 32) {
    fail(resp, 400, bad_length);
    return false;
  }
  // The length was checked first, so guid_from_hex always receives exactly 32 characters for the
  // 16 bytes.
  if (guid_from_hex(*text, out->data()) != RC_OK) {
    fail(resp, 400, bad_hex);
    return false;
  }
  return true;
}

bool decimal_u32(const std::string& text, uint32_t* out, bool zero_ok) {
  // Ten digits hold any 32-bit value. Accumulating in 64 bits cannot overflow for ten digits (at
  // most 9999999999), so the range check after the loop is exact. Leading zeros are accepted, so
  // "007" reads as 7.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if ((v == 0 && !zero_ok) || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool positive_i64(const std::string& text, int64_t* out) {
  // Nineteen digits still fit unsigned 64-bit accumulation (9999999999999999999 < 2^64), which
  // leaves the INT64_MAX comparison below as the real limit.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool decimal_int_in(const std::string& text, int low, int high, int* out) {
  // Only a leading '-' is taken as a sign; "+5" fails in decimal_u32. A lone "-" leaves no digits
  // and fails too, while "-0" reads as 0.
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  uint32_t magnitude = 0;
  // The magnitude is capped at 2147483647 before the sign is applied. For example, "-7" gives
  // magnitude 7, so v is -7, which is then checked against low and high.
  if (!decimal_u32(digits, &magnitude, true) || magnitude > 0x7FFFFFFFu) return false;
  const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}
