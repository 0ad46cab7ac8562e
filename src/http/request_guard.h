// Who may call the loopback API: the checks the HTTP server and the event stream run on a request
// head before serving it. A web page anywhere can make a browser send requests to 127.0.0.1, so
// the head must show that the caller is either no browser page at all or a page the user allows:
//   - Host must name the loopback interface (127.0.0.1, localhost or [::1], any port), which
//     defeats DNS rebinding (a foreign name resolved to 127.0.0.1 still sends its own name);
//   - an Origin, when sent, must be one of the service's own origins (http://127.0.0.1,
//     http://localhost or http://[::1] on the bound API port) or one listed in `allowed_origins`:
//     a page on another loopback port (a development server, another local tool) is a stranger;
//   - a request a browser marks as coming from another origin ("Sec-Fetch-Site: cross-site", or
//     "same-site", which is what another port of the same host gets: an image, a form, a link)
//     must carry an allowed Origin.
// The event stream applies the same rule with the same API port, so a page of the API's origin
// may subscribe. Clients that send neither Origin nor Sec-Fetch-Site (the front end's native
// code, curl, scripts) pass, and so does a request without Host: browsers always send one.
// The extra origins come from the configuration (`allowed_origins`), read at each check, and the
// API port from http_guard_set_service_port; the other functions are pure. Safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"

enum class GuardVerdict {
  ALLOW,
  BAD_HOST,    // Host names something other than the loopback interface
  BAD_ORIGIN,  // Origin is neither the service's own nor listed
  CROSS_SITE,  // Sec-Fetch-Site: cross-site or same-site without an allowed Origin
};

struct GuardResult {
  GuardVerdict verdict = GuardVerdict::ALLOW;
  // The caller's Origin when it is allowed (to be named in Access-Control-Allow-Origin); empty
  // when the request carried none or was refused.
  std::string allow_origin;
  // The refused Host or Origin as sent, for the log line (empty for CROSS_SITE).
  std::string refused_value;
};

// The extra allowed origins, from a comma-separated list: entries trimmed, empty ones dropped, a
// trailing '/' removed (an origin never has a path).
std::vector<std::string> http_guard_parse_origins(std::string_view csv);
// The list in force: `allowed_origins` of the configuration, parsed.
std::vector<std::string> http_guard_allowed_origins();

// The bound API port whose origins are the service's own; set by the HTTP server once it listens.
// Until then (0) no origin is the service's own and only listed ones pass.
void http_guard_set_service_port(uint16_t port);
uint16_t http_guard_service_port();

// True for 127.0.0.1, localhost or [::1], letters in any case, with an optional ":<digits>" port.
bool http_guard_host_is_loopback(std::string_view host);
// True for http://127.0.0.1:<port>, http://localhost:<port> or http://[::1]:<port> (letters in any
// case; port 80 may also be left out, as browsers do). Always false for port 0.
bool http_guard_origin_is_own(std::string_view origin, uint16_t port);
// One of the service's own origins on `port`, or equal (ignoring letter case) to one of `extra`.
bool http_guard_origin_allowed(std::string_view origin, uint16_t port, const std::vector<std::string>& extra);

// Runs the checks on the header lines of a request (names in any case) for a service on API port
// `port`. Every Host and every Origin line is examined, so a second line cannot smuggle another
// value past the first.
GuardResult http_guard_check(const std::vector<HttpParam>& headers, uint16_t port,
                             const std::vector<std::string>& extra_origins);
// The same with the service's port and the allowed origins of the configuration.
GuardResult http_guard_check(const std::vector<HttpParam>& headers);

// The JSON error message of a refusal ("Host not allowed", ...); null for ALLOW.
const char* http_guard_message(GuardVerdict verdict);
// Logs the WARN line naming what was refused ("<who>: refused Host '...'" and the like), the value
// cut to a readable length; `who` names the listener ("HttpRequest", "SSE").
void http_guard_log_refusal(const char* who, const GuardResult& result);

// The header lines of a raw request head (after the request line, up to the blank line or the end
// of `head`), names as sent and values trimmed. For listeners that do not parse the whole request.
std::vector<HttpParam> http_guard_header_lines(std::string_view head);
