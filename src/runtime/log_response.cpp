/*
 * Writes the HTTP request line and the response summary to the main log, and decides which query
 * parameter names are secret. log_response_summary chooses how much of the body to show from the
 * thread's effective level, passes it through log_pretty_json and writes it with log_raw. The
 * pretty-printer is a byte scanner that tracks only the nesting depth and whether it is inside a
 * string.
 */
#include "runtime/log_response.h"

#include <strings.h>

#include <cstdlib>

#include "runtime/log.h"

namespace {

constexpr size_t kPlainBodyCap = 512;
constexpr size_t kDebugBodyCapDefault = 16384;

size_t debug_body_cap() {
  // Read once, on the first call. A value that atoll reads as below 1 ("0", "-5", or text with no
  // leading digits) keeps 16384; "4096" gives a cap of 4096.
  static const size_t cap = [] {
    const char* v = std::getenv("RESTCORE_DEBUG_MAX_BODY");
    if (!v || !*v) return kDebugBodyCapDefault;
    long long n = std::atoll(v);
    return n < 1 ? kDebugBodyCapDefault : static_cast<size_t>(n);
  }();
  return cap;
}

void indent(std::string& out, size_t n) { out.append(n, ' '); }

}  // namespace

bool log_param_is_secret(std::string_view name) {
  static const char* const secrets[] = {"locker_key", "locker_code", "password", "passwd", "an",
                                        "ticket",     "pan",         "seed",     "token",  "api_token"};
  for (const char* s : secrets) {
    // The length check comes first, so strncasecmp compares whole names: "Token" matches "token",
    // while "tokens" and "tok" match nothing.
    if (name.size() == std::char_traits<char>::length(s) && strncasecmp(name.data(), s, name.size()) == 0) return true;
  }
  return false;
}

void log_request_line(const std::string& method, const std::string& path, const std::string& safe_query) {
  if (safe_query.empty())
    log_info(CAT_HTTP, "HttpRequest: %s %s", method.c_str(), path.c_str());
  else
    log_info(CAT_HTTP, "HttpRequest: %s %s ?%s", method.c_str(), path.c_str(), safe_query.c_str());
}

std::string log_pretty_json(std::string_view body) {
  std::string out = "  JSON Body:\n";
  out.reserve(body.size() * 2 + 16);
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;  // the previous string byte was an unescaped backslash
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      out += c;
      // A string ending in an escaped backslash ("a\\") still ends at its quote.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    // For {"a":1} the output lines are "{", "    \"a\": 1" and "  }". An opener indents the next
    // line by 4 plus 2 per enclosing level; a closer is indented by 2 per level before its depth
    // drops.
    switch (c) {
      case ' ': case '\t': case '\r': case '\n':
        break;
      case '"':
        in_string = true;
        out += c;
        break;
      case ',':
        out += ",\n";
        indent(out, 2 + 2 * depth);
        break;
      case '{': case '[':
        out += c;
        out += '\n';
        indent(out, 4 + 2 * depth);
        ++depth;
        break;
      case '}': case ']':
        out += '\n';
        indent(out, 2 * depth);
        out += c;
        if (depth > 0) --depth;
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

void log_response_summary(int status, const std::string& body) {
  if (body.empty()) {
    log_info(CAT_HTTP, "HttpResponse: status=%d (empty)", status);
    return;
  }
  log_info(CAT_HTTP, "HttpResponse: status=%d", status);
  const int level = log_effective_level();
  if (level > LOG_INFO) return;  // the summary line itself was filtered out: no body beneath it
  // At INFO a short body is pretty-printed, while a longer one is written raw.
  if (level > LOG_DEBUG) {
    if (body.size() <= kPlainBodyCap) {
      log_raw(log_pretty_json(body));
    } else {
      log_raw("  [TRUNCATED] " + body.substr(0, kPlainBodyCap) + "...\n");
    }
    return;
  }
  size_t cap = debug_body_cap();
  if (body.size() <= cap) {
    log_raw(log_pretty_json(body));
    return;
  }
  // Only the first cap bytes are printed. For a 20000-byte body with a cap of 16384, the note
  // reads "TRUNCATED 3616 of 20000 bytes, cap=16384".
  std::string text = log_pretty_json(std::string_view(body).substr(0, cap));
  char note[128];
  snprintf(note, sizeof note, "  [... TRUNCATED %zu of %zu bytes, cap=%zu ...]\n", body.size() - cap, body.size(), cap);
  log_raw(text + note);
}
