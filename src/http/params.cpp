/*
 * Implements the parameter readers over the request's ordered `params` list. Every lookup is a
 * linear scan that stops at the first exact name match. Numbers are parsed by hand so that
 * overflow saturates or is rejected instead of wrapping. GUID parameters go through
 * `guid_from_hex`, and on failure `param_guid` writes the 400 reply itself through `reply_error`.
 * Request identifiers come from OpenSSL's random bytes, with `std::random_device` as the fallback.
 */
#include "http/params.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <climits>
#include <random>

#include "base/json_scan.h"
#include "http/reply.h"

// The returned pointer points into `req.params`, so it stays valid only while the request and its
// list are left unchanged.
const std::string* param_get(const HttpRequest& req, std::string_view name) {
  for (const HttpParam& p : req.params)
    if (p.name == name) return &p.value;
  return nullptr;
}

std::string param_get_or(const HttpRequest& req, std::string_view name, std::string_view fallback) {
  const std::string* v = param_get(req, name);
  // An empty value counts as absent here, whereas `param_get_int` reads "" as 0 rather than using
  // its fallback.
  if (v && !v->empty()) return *v;
  return std::string(fallback);
}

namespace {
// The leading decimal integer of `text` the way a C atoi reads it, saturating instead of
// overflowing.
int leading_int(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  long long v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i++] - '0');
    // The cap is INT_MAX+1 so that a long negative still reaches INT_MIN. For "-99999999999", v
    // stops at 2147483648 and is negated to -2147483648; a positive value is lowered to INT_MAX
    // below.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}
}  // namespace

int param_get_int(const HttpRequest& req, std::string_view name, int fallback) {
  const std::string* v = param_get(req, name);
  // A present but non-numeric value such as "abc" reads 0, not `fallback`.
  return v ? leading_int(*v) : fallback;
}

int param_get_int_clamped(const HttpRequest& req, std::string_view name, int fallback, int low, int high) {
  int v = param_get_int(req, name, fallback);
  if (v < low) v = low;
  // The upper bound is applied last, so with low 10, high 5 and v 7 the result is 5.
  if (v > high) v = high;
  return v;
}

std::vector<std::string> param_get_all(const HttpRequest& req, std::string_view name, size_t max_count) {
  std::vector<std::string> out;
  for (const HttpParam& p : req.params) {
    // The limit counts kept matches, not scanned parameters; `max_count` 0 yields an empty list.
    if (out.size() >= max_count) break;
    if (p.name == name) out.push_back(p.value);
  }
  return out;
}

ResultCode param_get_joined(const HttpRequest& req, std::string_view name, std::string& out, size_t capacity) {
  std::string joined;
  size_t used = 0;
  // Uses the default limit of PARAM_MAX_REPEATS, so matches after the 50th are dropped before
  // joining.
  for (const std::string& v : param_get_all(req, name)) {
    if (v.empty()) continue;
    // The post-increment adds a separator only before the second and later kept values: "a", "",
    // "b" gives "a;b".
    if (used++) joined += ';';
    joined += v;
  }
  if (used == 0) return RC_NOT_FOUND;
  // Requiring size < capacity leaves room for a NUL: capacity 4 accepts "a;b" but rejects "ab;c".
  // `out` is untouched on failure.
  if (joined.size() >= capacity) return RC_ERROR;
  out = joined;
  return RC_OK;
}

bool is_true(std::string_view text) {
  auto equals_nocase = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return !(text == "0" || equals_nocase(text, "false") || equals_nocase(text, "no"));
}

ResultCode parse_u32(std::string_view text, uint32_t* out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // A bare sign or all-white-space text is rejected.
  if (i >= text.size()) return RC_INVALID_PARAM;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return RC_INVALID_PARAM;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after every digit keeps v far from uint64 overflow; "4294967296" fails here.
    if (v > 0xFFFFFFFFull) return RC_INVALID_PARAM;
  }
  uint32_t r = static_cast<uint32_t>(v);
  // A negative value wraps modulo 2^32: "-1" gives 4294967295, "-0" gives 0.
  if (out) *out = neg ? static_cast<uint32_t>(0u - r) : r;
  return RC_OK;
}

ResultCode json_field(std::string_view body, std::string_view key, std::string& out, size_t capacity) {
  return json_scan_member(body, key, out, capacity);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
const char kHexDigits[] = "0123456789abcdef";
}  // namespace

ResultCode guid_from_hex(std::string_view text, uint8_t out[16]) {
  if (text.size() != 32) return RC_INVALID_PARAM;
  // Decoding into `tmp` first leaves `out` unchanged when any digit is bad.
  uint8_t tmp[16];
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return RC_INVALID_PARAM;
    tmp[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  for (size_t i = 0; i < 16; ++i) out[i] = tmp[i];
  return RC_OK;
}

std::string guid_to_hex(const uint8_t guid[16]) {
  std::string s(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    // High nibble first, so byte 0xAB becomes "ab".
    s[2 * i] = kHexDigits[guid[i] >> 4];
    s[2 * i + 1] = kHexDigits[guid[i] & 15];
  }
  return s;
}

bool param_guid(const HttpRequest& req, HttpResponse& resp, std::string_view name, uint8_t out[16],
                const char* missing_message, const char* invalid_message) {
  const std::string* v = param_get(req, name);
  if (!v || v->empty()) {
    reply_error(resp, 400, missing_message ? missing_message : "Missing required GUID parameter");
    return false;
  }
  if (guid_from_hex(*v, out) != RC_OK) {
    reply_error(resp, 400, invalid_message ? invalid_message : "Invalid GUID format");
    return false;
  }
  return true;
}

std::string mail_request_id() {
  uint8_t b[8];
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(b, sizeof b) != 1) {
    // The identifier only correlates log lines with replies; a weaker source is good enough.
    std::random_device rd;
    for (uint8_t& x : b) x = static_cast<uint8_t>(rd());
  }
  // Same lower-case encoding as `guid_to_hex`, over 8 bytes.
  std::string s(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    s[2 * i] = kHexDigits[b[i] >> 4];
    s[2 * i + 1] = kHexDigits[b[i] & 15];
  }
  return s;
}
