// Feeds arbitrary bytes to the HTTP server's request reader as one buffered request: the check that
// decides whether to read on, then (when it says complete, as the server does) the request line,
// headers, bearer token, query and form parameters, and the handlers' parameter helpers over what
// came out. Every limit of the parser must hold on its output, and a refusal must carry a status.
// The seed corpus holds requests as the tests send them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_scratch.h"
#include "http/http_parse.h"
#include "http/params.h"

namespace {

void check_request(const HttpRequest& req, size_t size) {
  if (req.method.empty() || req.method.size() > HTTP_MAX_METHOD_CHARS) __builtin_trap();
  if (req.path.size() > HTTP_MAX_URL_CHARS || req.query.size() > HTTP_MAX_URL_CHARS) __builtin_trap();
  if (req.params.size() > HTTP_MAX_PARAMS || req.body.size() > size) __builtin_trap();
  if (req.bearer_token.size() > HTTP_MAX_BEARER_CHARS) __builtin_trap();
  for (const HttpParam& p : req.params)
    if (p.name.size() > HTTP_MAX_PARAM_NAME_CHARS || p.value.size() > HTTP_MAX_PARAM_VALUE_CHARS) __builtin_trap();
}

// What handlers do with parameters: every helper over every name the request carries.
void use_params(const HttpRequest& req) {
  for (const HttpParam& p : req.params) {
    (void)param_get_int(req, p.name, 7);
    if (param_get_int_clamped(req, p.name, 5, 1, 10) < 1 || param_get_int_clamped(req, p.name, 5, 1, 10) > 10)
      __builtin_trap();
    if (param_get_all(req, p.name).size() > PARAM_MAX_REPEATS) __builtin_trap();
    std::string joined;
    if (param_get_joined(req, p.name, joined, 256) == RC_OK && joined.size() >= 256) __builtin_trap();
    (void)is_true(p.value);
    uint32_t u = 0;
    (void)parse_u32(p.value, &u);
    uint8_t guid[16];
    if (guid_from_hex(p.value, guid) == RC_OK && guid_to_hex(guid).size() != 32) __builtin_trap();
  }
  for (const char* key : {"wallet", "amount", "memo", "password", "coins"}) {
    std::string out;
    if (json_field(req.body, key, out, 64) == RC_OK && out.size() >= 64) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzfix::quiet_logs();
  const std::string_view buf(reinterpret_cast<const char*>(data), size);
  if (http_percent_decode(buf).size() > size) __builtin_trap();
  (void)http_redact_query(buf);
  (void)http_bearer_token(buf);
  const HttpReadCheck check = http_read_check(buf);
  if (check.step == HttpReadStep::REJECT && check.error.status == 0) __builtin_trap();
  if (check.step != HttpReadStep::COMPLETE) return 0;
  HttpRequest req;
  HttpError err;
  if (!http_parse_request(buf, req, &err)) {
    if (err.status < 400 || err.status > 499) __builtin_trap();
    return 0;
  }
  check_request(req, size);
  (void)http_body_is_json(req.content_type, req.body);
  (void)http_redact_query(req.query);
  use_params(req);
  return 0;
}
