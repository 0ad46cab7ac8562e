// What every mail database handler shares: its request identifier and tagged log lines ("INBOX
// rid=%s entry: ...", "call:", "result: ... elapsed=%llums", "exit:"), its error replies (each with
// the request identifier; database failures logged with the result code as detail), and the
// readers of the identifiers and numbers its parameters carry. One MailCall per request, on the
// handler thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "base/json_writer.h"
#include "base/result_code.h"
#include "http/http_types.h"
#include "mail/pelko_db.h"

class MailCall {
 public:
  // Draws the request identifier; `tag` names the handler in its log lines (INBOX, READ, ...).
  explicit MailCall(const char* tag);

  const std::string& rid() const { return rid_; }
  // Opens the success reply: `{"success":true`, `"message"` when given, then `"request_id"`.
  void begin(JsonBuilder& json, const char* message = nullptr) const;
  // "<tag> rid=<rid> entry: <text>".
  void entry(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // "<tag> rid=<rid> call: <operation>", before each database call.
  void call(const char* operation);
  // "<tag> rid=<rid> result: <text> elapsed=<ms>ms".
  void result(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Logs "exit: <message>" and writes the mail error reply (`status`, `message`, request id, and
  // `detail` when given); 409 gets the reason "Conflict".
  void fail(HttpResponse& resp, int status, const char* message, const char* detail = nullptr);
  // A database result: RC_OK writes nothing and returns true; RC_NOT_FOUND gives 404 `not_found`;
  // any other code the logged 500 `message` with the code as detail. False when it replied.
  bool db(HttpResponse& resp, ResultCode rc, const char* message, const char* not_found = nullptr);

  // A 16-byte identifier from exactly 32 hexadecimal digits. Absent or empty text gives
  // `missing`, another length `bad_length`, a non-hex digit `bad_hex` (all 400). False when it
  // replied.
  bool guid(HttpResponse& resp, const std::string* text, PelkoGuid* out, const char* missing, const char* bad_length,
            const char* bad_hex);

 private:
  const char* tag_;
  std::string rid_;
  std::chrono::steady_clock::time_point started_;
};

// A whole decimal number 0..UINT32_MAX written in digits only (1.. unless `zero_ok`).
bool decimal_u32(const std::string& text, uint32_t* out, bool zero_ok = false);
// A whole decimal number 1..INT64_MAX written in digits only.
bool positive_i64(const std::string& text, int64_t* out);
// An integer in `low`..`high` written as an optional '-' and digits only.
bool decimal_int_in(const std::string& text, int low, int high, int* out);
