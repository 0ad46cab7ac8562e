// Reading request parameters for endpoint handlers: lookups on the request's ordered parameter
// list (first match wins, names compared exactly), numbers, flags, JSON body members, GUID
// parameters and the mail request identifier. Handlers call these on the main
// thread; every function is stateless apart from reading the data root, and safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result_code.h"
#include "http/http_types.h"

inline constexpr size_t PARAM_MAX_REPEATS = 50;

// The value of the first parameter named `name`, or null when there is none.
const std::string* param_get(const HttpRequest& req, std::string_view name);
// The value when present and not empty, else `fallback`.
std::string param_get_or(const HttpRequest& req, std::string_view name, std::string_view fallback);
// The value read as a decimal integer (leading white space and sign allowed, stops at the first
// non-digit, a non-number reads 0, saturates at the int range) when present, else `fallback`.
int param_get_int(const HttpRequest& req, std::string_view name, int fallback);
// param_get_int, then raised to `low` and lowered to `high`.
int param_get_int_clamped(const HttpRequest& req, std::string_view name, int fallback, int low, int high);
// The values of every parameter named `name`, in order, at most `max_count`.
std::vector<std::string> param_get_all(const HttpRequest& req, std::string_view name,
                                       size_t max_count = PARAM_MAX_REPEATS);
// The non-empty values of every parameter named `name` (at most 50) joined with ";". RC_NOT_FOUND
// when there is none, RC_ERROR when the text would need `capacity` bytes or more (with its NUL).
ResultCode param_get_joined(const HttpRequest& req, std::string_view name, std::string& out,
                            size_t capacity = SIZE_MAX);

// False for "0", "false" and "no" (the last two ignoring case); true for anything else, "" too.
bool is_true(std::string_view text);
// RC_OK when the whole non-empty text is a base-10 number within 32 bits (leading white space and
// a sign accepted; "-1" reads as 4294967295); RC_INVALID_PARAM otherwise, `out` untouched.
ResultCode parse_u32(std::string_view text, uint32_t* out);
// A top-level member of the first JSON object in `body` as text (see json_scan_member).
ResultCode json_field(std::string_view body, std::string_view key, std::string& out, size_t capacity = SIZE_MAX);

// 16 bytes from exactly 32 hexadecimal digits (either case); RC_INVALID_PARAM otherwise.
ResultCode guid_from_hex(std::string_view text, uint8_t out[16]);
// 16 bytes as 32 lower-case hexadecimal digits.
std::string guid_to_hex(const uint8_t guid[16]);
// The GUID parameter `name`. On failure fills `resp` with the 400 error reply ("Missing required
// GUID parameter" when absent or empty, "Invalid GUID format" otherwise, unless the caller gives
// its own messages) and returns false.
bool param_guid(const HttpRequest& req, HttpResponse& resp, std::string_view name, uint8_t out[16],
                const char* missing_message = nullptr, const char* invalid_message = nullptr);

// A fresh mail request identifier: 8 random bytes as 16 lower-case hexadecimal digits.
std::string mail_request_id();
