#include "http/request_guard.h"

#include <strings.h>

#include <atomic>

#include "runtime/config.h"
#include "runtime/log.h"

namespace {

// A refused value is logged this long at most: enough to recognise, too short to flood the log.
constexpr size_t kLoggedValueChars = 200;

constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

std::atomic<uint16_t> g_service_port{0};

bool is_ws(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_ws(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_ws(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// "" or ":" followed by digits only (an empty port is what a URL with a bare colon means).
bool is_port_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() > 6) return false;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// A loopback host name, optionally followed by a port.
bool is_loopback_authority(std::string_view authority) {
  for (std::string_view name : kLoopbackNames) {
    if (starts_with_nocase(authority, name) && is_port_suffix(authority.substr(name.size()))) return true;
  }
  return false;
}

// A loopback host name followed by exactly `port` (digits as a browser writes them, no leading
// zero); port 80 may be left out.
bool is_own_authority(std::string_view authority, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : kLoopbackNames) {
    if (!starts_with_nocase(authority, name)) continue;
    const std::string_view rest = authority.substr(name.size());
    if (rest == suffix || (port == 80 && rest.empty())) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> http_guard_parse_origins(std::string_view csv) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= csv.size()) {
    size_t comma = csv.find(',', pos);
    std::string_view piece = trim(csv.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::vector<std::string> http_guard_allowed_origins() {
  return http_guard_parse_origins(config_snapshot().allowed_origins);
}

void http_guard_set_service_port(uint16_t port) { g_service_port.store(port); }

uint16_t http_guard_service_port() { return g_service_port.load(); }

bool http_guard_host_is_loopback(std::string_view host) { return is_loopback_authority(host); }

bool http_guard_origin_is_own(std::string_view origin, uint16_t port) {
  return port != 0 && starts_with_nocase(origin, "http://") && is_own_authority(origin.substr(7), port);
}

bool http_guard_origin_allowed(std::string_view origin, uint16_t port, const std::vector<std::string>& extra) {
  if (http_guard_origin_is_own(origin, port)) return true;
  for (const std::string& o : extra)
    if (equals_nocase(origin, o)) return true;
  return false;
}

GuardResult http_guard_check(const std::vector<HttpParam>& headers, uint16_t port,
                             const std::vector<std::string>& extra_origins) {
  GuardResult r;
  const std::string* bad_host = nullptr;
  const std::string* bad_origin = nullptr;
  const std::string* origin = nullptr;
  bool cross_site = false;
  for (const HttpParam& h : headers) {
    // A name is compared without surrounding blanks, so "Host :" cannot slip past as another header.
    const std::string_view name = trim(h.name);
    const std::string_view value = trim(h.value);
    if (equals_nocase(name, "host")) {
      if (!bad_host && !http_guard_host_is_loopback(value)) bad_host = &h.value;
    } else if (equals_nocase(name, "origin")) {
      // Two different origins on one request cannot both be the caller's.
      if (!bad_origin && (!http_guard_origin_allowed(value, port, extra_origins) || (origin && value != trim(*origin))))
        bad_origin = &h.value;
      if (!origin) origin = &h.value;
    } else if (equals_nocase(name, "sec-fetch-site")) {
      // "same-site" is what a page on another port of the same host is marked with.
      cross_site = cross_site || equals_nocase(value, "cross-site") || equals_nocase(value, "same-site");
    }
  }
  if (bad_host) {
    r.verdict = GuardVerdict::BAD_HOST;
    r.refused_value = *bad_host;
  } else if (bad_origin) {
    r.verdict = GuardVerdict::BAD_ORIGIN;
    r.refused_value = *bad_origin;
  } else if (cross_site && !origin) {
    r.verdict = GuardVerdict::CROSS_SITE;
  } else if (origin) {
    r.allow_origin.assign(trim(*origin));
  }
  return r;
}

GuardResult http_guard_check(const std::vector<HttpParam>& headers) {
  return http_guard_check(headers, http_guard_service_port(), http_guard_allowed_origins());
}

const char* http_guard_message(GuardVerdict verdict) {
  switch (verdict) {
    case GuardVerdict::BAD_HOST: return "Host not allowed";
    case GuardVerdict::BAD_ORIGIN: return "Origin not allowed";
    case GuardVerdict::CROSS_SITE: return "Cross-site request not allowed";
    case GuardVerdict::ALLOW: break;
  }
  return nullptr;
}

void http_guard_log_refusal(const char* who, const GuardResult& result) {
  std::string value = result.refused_value.substr(0, kLoggedValueChars);
  if (result.refused_value.size() > kLoggedValueChars) value += "...";
  // The logger writes control bytes as \xNN, so the value cannot forge a line of its own.
  switch (result.verdict) {
    case GuardVerdict::BAD_HOST:
      log_warn(CAT_HTTP, "%s: refused request with Host '%s'", who, value.c_str());
      break;
    case GuardVerdict::BAD_ORIGIN:
      log_warn(CAT_HTTP, "%s: refused request from Origin '%s'", who, value.c_str());
      break;
    case GuardVerdict::CROSS_SITE:
      log_warn(CAT_HTTP, "%s: refused cross-site request without an allowed Origin", who);
      break;
    case GuardVerdict::ALLOW: break;
  }
}

std::vector<HttpParam> http_guard_header_lines(std::string_view head) {
  std::vector<HttpParam> out;
  size_t pos = head.find("\r\n");
  if (pos == std::string_view::npos) return out;
  pos += 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.empty()) break;  // the blank line ends the head
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
      out.push_back(HttpParam{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return out;
}
