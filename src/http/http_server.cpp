#include "http/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/mutex.h"
#include "base/test_seams.h"
#include "http/conn_poller.h"
#include "http/http_parse.h"
#include "base/json_scan.h"
#include "http/request_guard.h"
#include "runtime/cmdline.h"
#include "runtime/config.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/log_response.h"

namespace {

constexpr uint32_t kReadTimeoutMs = 15000;
// A client that stops reading gets this long before the reply is abandoned.
constexpr uint32_t kSendTimeoutMs = 15000;
constexpr int kFallbackAttempts = 20;

// The CORS lines never grant a wildcard: a page may read a reply only when its own Origin passed
// the guard, and the reply names that origin. Vary keeps a cache from serving one origin's reply
// to another.
const char kAllowMethods[] = "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n";
const char kVaryOrigin[] = "Vary: Origin\r\n";

std::string allow_origin_line(const std::string& origin) {
  return origin.empty() ? std::string() : "Access-Control-Allow-Origin: " + origin + "\r\n";
}

std::string preflight_reply(const std::string& origin) {
  return "HTTP/1.1 204 No Content\r\n" + allow_origin_line(origin) + kAllowMethods +
         "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
         "Access-Control-Max-Age: 86400\r\n" +
         kVaryOrigin +
         "Content-Length: 0\r\n"
         "Connection: close\r\n\r\n";
}

// Written once at start-up before serving, read by handlers on the main thread.
std::string g_api_token;

uint32_t read_timeout_ms() { return test_seam_ms("HTTP_READ_TIMEOUT_MS", kReadTimeoutMs); }

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string json_escape(const char* s) {
  std::string out;
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool has_crlf(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string response_head(const HttpResponse& resp, unsigned long long content_length, const std::string& origin) {
  char line[512];
  snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\nConnection: close\r\n",
           resp.status, resp.reason.c_str(), resp.content_type.c_str(), content_length);
  std::string head = line;
  if (!resp.location.empty()) {
    if (has_crlf(resp.location))
      log_warn(CAT_HTTP, "HTTP response skipped unsafe Location header value");
    else
      head += "Location: " + resp.location + "\r\n";
  }
  for (const HttpParam& h : resp.extra_headers) {
    if (h.name.empty() || has_crlf(h.name) || has_crlf(h.value) || h.name.find(':') != std::string::npos) {
      log_warn(CAT_HTTP, "HTTP response skipped unsafe header %s", has_crlf(h.name) ? "(name)" : h.name.c_str());
      continue;
    }
    head += h.name + ": " + h.value + "\r\n";
  }
  head += allow_origin_line(origin);
  head += kAllowMethods;
  head += kVaryOrigin;
  head += "\r\n";
  return head;
}

}  // namespace

// A file body is opened here, before anything is handed over, so a file that cannot be read
// becomes a 500 reply instead of a 200 head followed by a missing body.
OutgoingReply http_make_reply(HttpResponse& resp, const std::string& allow_origin) {
  // The origin ends up in a header line: one that could break the line is not named.
  const std::string origin = has_crlf(allow_origin) ? std::string() : allow_origin;
  OutgoingReply out;
  if (!resp.file_path.empty()) {
    std::string path = resp.file_path;
    const bool remove_after = resp.delete_file_after_send;
    resp.file_path.clear();
    resp.delete_file_after_send = false;
    if (remove_after) out.remove_path = path;
    // Opened without waiting: a FIFO in the file's place must not hold the handler thread.
    int file = -1;
    uint64_t file_size = 0;
    if (open_regular_file(path, &file, &file_size) != RC_OK) {
      log_warn(CAT_HTTP, "HTTP file body open failed: %s", path.c_str());
      http_set_json_error(resp, 500, "Internal Server Error", "File body could not be opened");
      out.bytes = response_head(resp, resp.body.size(), origin) + resp.body;
      return out;
    }
    out.bytes = response_head(resp, static_cast<unsigned long long>(file_size), origin);
    out.file_fd = file;
    out.file_bytes = file_size;
    return out;
  }
  out.bytes = response_head(resp, resp.body.size(), origin);
  out.bytes += resp.body;
  return out;
}

namespace {

// The JSON error of a refusal, drained after sending: the client may still be sending bytes we
// never read, and closing on them would reset the connection and could destroy the reply before
// the client reads it.
OutgoingReply refusal(const HttpError& e) {
  log_warn(CAT_HTTP, "HttpRequest: rejecting request with %d %s: %s", e.status, e.reason, e.message);
  HttpResponse resp;
  http_set_json_error(resp, e.status, e.reason, e.message);
  OutgoingReply out = http_make_reply(resp);
  out.drain = true;
  return out;
}

// The 16-bit tag that ties a request's log lines together. It only tells requests apart in the
// log, so a generator seeded once from the system's random bytes will do (the crypto library's
// generator takes a lock and more on every call).
unsigned request_tag() {
  static thread_local uint64_t state = [] {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1 || seed == 0)
      seed = static_cast<uint64_t>(now_ms()) | 1;
    return seed;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<unsigned>((state * 0x2545F4914F6CDD1DULL) >> 48);
}

bool debug_requested(const HttpRequest& req) {
  for (const HttpParam& p : req.params) {
    if (p.name != "debug") continue;
    const std::string& v = p.value;
    return !(v == "0" || strcasecmp(v.c_str(), "false") == 0 || strcasecmp(v.c_str(), "no") == 0);
  }
  return false;
}

// The request line, the response summary (and in debug the time taken) of a served request. They
// are written one after the other, after the handler: in one write rather than three. The redacted
// texts are made before the lines are gathered, so the lines are held only while formatted.
void log_served_request(const HttpRequest& req, const HttpResponse& resp, bool timed, unsigned elapsed) {
  const std::string query = http_redact_query(req.query);
  const std::string body = json_redact_secrets(resp.body);
  LogBatch batch;
  log_request_line(req.method, req.path, query);
  log_response_summary(resp.status, body);
  if (timed) log_debug(CAT_HTTP, "HttpRequest: %s %s completed in %u ms", req.method.c_str(), req.path.c_str(), elapsed);
}

// Serves one connection whose request the poller has read (or refused): the reply to hand back.
OutgoingReply serve_connection(HttpServer& server, ReadyConnection& conn) {
  if (conn.kind == ReadyKind::REJECT) return refusal(conn.error);
  HttpError err;
  HttpRequest req;
  if (!http_parse_request(conn.bytes, req, &err)) return refusal(err);
  conn.bytes.clear();
  conn.bytes.shrink_to_fit();

  // Who is calling comes before anything else, the preflight included: a page that may not use
  // the API learns nothing from it.
  const GuardResult guard = http_guard_check(req.headers);
  if (guard.verdict != GuardVerdict::ALLOW) {
    http_guard_log_refusal("HttpRequest", guard);
    return refusal(HttpError{403, "Forbidden", http_guard_message(guard.verdict), nullptr});
  }

  if (req.path == "/favicon.ico") return OutgoingReply{};
  if (req.method == "OPTIONS") {
    OutgoingReply out;
    out.bytes = preflight_reply(guard.allow_origin);
    return out;
  }

  HttpResponse resp;
  resp.status = 404;
  resp.reason = "Not Found";
  char tag[8];
  snprintf(tag, sizeof tag, "%04x", request_tag());
  log_set_tag(tag);
  const bool debug = debug_requested(req);
  if (debug) log_set_level_override(LOG_DEBUG);
  log_clear_quiet();

  for (const HttpParam& p : req.params)
    log_debug(CAT_HTTP, "HttpRequest: param %s=%s", p.name.c_str(),
              log_param_is_secret(p.name) ? "[redacted]" : p.value.c_str());

  if (req.too_many_params) {
    http_set_json_error(resp, 413, "Payload Too Large", "Too many request parameters");
    log_served_request(req, resp, false, 0);
  } else {
    const RouteEntry* route = nullptr;
    for (const RouteEntry& r : server.routes) {
      if (r.path == req.path) {
        route = &r;
        break;
      }
    }
    const uint64_t started = now_ms();
    if (http_token_required_for(req.path) && !http_check_session_token(req, resp)) {
      // Refused before the route is looked up, so a caller without the token cannot tell which
      // paths exist.
    } else if (route) {
      resp.status = 200;
      resp.reason = "OK";
      // An exception must not end the process from inside a request: it becomes a 500 here.
      try {
        if (route->handler) route->handler(req, resp, route->context);
      } catch (const std::bad_alloc&) {
        http_set_json_error(resp, 500, "Internal Server Error", "Memory allocation failed");
      } catch (...) {
        log_error(CAT_HTTP, "HttpRequest: handler for %s failed unexpectedly", req.path.c_str());
        http_set_json_error(resp, 500, "Internal Server Error", "Internal error while handling the request");
      }
    } else {
      http_set_json_error(resp, 404, "Not Found", "Endpoint not found");
    }
    const unsigned elapsed = static_cast<unsigned>(now_ms() - started);
    if (!log_is_quiet() || debug) log_served_request(req, resp, true, elapsed);
  }

  OutgoingReply out = http_make_reply(resp, guard.allow_origin);
  if (debug) log_clear_level_override();
  log_set_tag("");
  return out;
}

}  // namespace

const char* http_reason_phrase(int status) {
  // A status line must not contradict its code: callers and proxies that show the phrase would
  // report a refused request ("409 Internal Server Error") as a server fault.
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return status >= 400 && status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

void http_set_json_error(HttpResponse& resp, int status, const char* reason, const char* message) {
  resp.status = status;
  resp.reason = reason;
  resp.content_type = "application/json";
  resp.file_path.clear();
  resp.delete_file_after_send = false;
  char code[16];
  snprintf(code, sizeof code, "%d", status);
  resp.body = std::string("{\"error\":true,\"message\":\"") + json_escape(message) + "\",\"code\":" + code + "}";
}

void http_server_prepare(HttpServer& server, uint16_t port, const std::string& address) {
  server.port = port;
  server.bind_address = address.empty() ? "127.0.0.1" : address.substr(0, 127);
  server.running = false;
  server.routes.clear();
  server.listen_fd = -1;
}

int http_server_register(HttpServer& server, const std::string& path, HttpHandler handler, void* context) {
  if (server.routes.size() >= HTTP_MAX_ROUTES || path.size() > HTTP_MAX_ROUTE_PATH_CHARS) return 1;
  server.routes.push_back(RouteEntry{path, std::move(handler), context});
  return 0;
}

ResultCode http_server_start(HttpServer& server) {
  // A peer that vanishes mid-reply must cost a failed send, not the process.
  signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error(CAT_HTTP, "Failed to create server socket");
    return RC_NETWORK;
  }
  // Lets a restart bind while old connections sit in TIME_WAIT; Linux still refuses a port that
  // another socket is listening on, which is what keeps two servers apart.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port);
  if (inet_pton(AF_INET, server.bind_address.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    log_error(CAT_HTTP, "Failed to bind to port %d", server.port);
    close(fd);
    return RC_NETWORK;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    log_error(CAT_HTTP, "Failed to listen on socket");
    close(fd);
    return RC_NETWORK;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) server.port = ntohs(bound.sin_port);
  server.listen_fd = fd;
  server.running = true;
  // Pages of this port's origins are the service's own (the event stream's too).
  http_guard_set_service_port(server.port);
  log_info(CAT_HTTP, "HTTP server started on http://%s:%d", server.bind_address.c_str(), server.port);
  return RC_OK;
}

void http_server_run(HttpServer& server) {
  const ConfigSettings cfg = config_snapshot();
  if (cfg.api_token_scope_all && g_api_token.empty())
    log_warn(CAT_HTTP, "api_token_scope=all has no effect: no API token is set (-api-token or PELKO_API_TOKEN)");
  HttpConnPoller poller;
  bool serving = false;
  {
    // Started and registered under the lock, so a close from another thread either comes first
    // (and nothing starts) or finds the poller to wake.
    MutexLock g(server.serve_lock);
    const int lfd = server.listen_fd;
    if (server.running && lfd >= 0 &&
        poller.start(lfd, read_timeout_ms(), test_seam_ms("HTTP_SEND_TIMEOUT_MS", kSendTimeoutMs)) == RC_OK) {
      server.poller = &poller;
      serving = true;
    }
  }
  if (!serving) {
    if (server.running) log_error(CAT_HTTP, "HTTP server: cannot start reading connections");
    http_server_close(server);
    return;
  }

  // Tests shrink the sockets' send buffers so that a modest reply outlasts them.
  const int send_buffer = std::atoi(test_seam("HTTP_SEND_BUFFER_BYTES").c_str());
  while (server.running) {
    ReadyConnection conn;
    // The wait ends at once when a request is ready or the server is closed; the bound only keeps
    // `running` looked at regularly.
    if (!poller.next(&conn, 1000)) {
      if (poller.listener_gone() && server.running) {
        log_error(CAT_HTTP, "HTTP server: listening socket failed; stopping");
        server.running = false;
      }
      continue;
    }
    OutgoingReply out;
    try {
      out = serve_connection(server, conn);
    } catch (const std::bad_alloc&) {
      // Out of memory for the request itself: refuse it and keep serving.
      log_set_tag("");
      log_clear_level_override();
      try {
        out = refusal(HttpError{500, "Internal Server Error", "Memory allocation failed", nullptr});
      } catch (...) {
        out = OutgoingReply{};
      }
    }
    if (send_buffer > 0) setsockopt(conn.fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    // The poller writes it: this thread never waits on a client.
    poller.reply(conn.fd, std::move(out));
  }

  {
    MutexLock g(server.serve_lock);
    server.poller = nullptr;
  }
  // Lets the last replies (the shutdown reply among them) go out before the connections close.
  poller.stop();
  int fd = server.listen_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

void http_server_close(HttpServer& server) {
  server.running = false;
  MutexLock g(server.serve_lock);
  if (server.poller) {
    // The poller polls the socket: shut it (no new connections from now on) and wake the handler
    // thread; run closes it once the poller has stopped.
    int fd = server.listen_fd;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    server.poller->interrupt();
    return;
  }
  int fd = server.listen_fd.exchange(-1);
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
}

ResultCode http_server_start_with_fallback(HttpServer& server, uint16_t base, bool port_explicit,
                                           const RouteRegistrar& registrar, uint16_t* bound_port) {
  // Port 0 asks the system for a free port: one attempt is all it takes.
  const int attempts = (port_explicit || base == 0) ? 1 : kFallbackAttempts;
  for (int k = 0; k < attempts; ++k) {
    const int port = base + k;
    if (port > 65535) break;
    printf("Initializing HTTP server on port %d...\n", port);
    fflush(stdout);
    log_info(CAT_HTTP, "Initializing HTTP server on port %d", port);
    http_server_prepare(server, static_cast<uint16_t>(port), "127.0.0.1");
    if (registrar) registrar(server);
    if (http_server_start(server) == RC_OK) {
      if (bound_port) *bound_port = server.port;
      if (base != 0 && server.port != base) {
        printf("Port %d was busy - fell back to port %d\n", base, server.port);
        fflush(stdout);
        log_warn(CAT_HTTP, "Port %d was busy - fell back to port %d", base, server.port);
      }
      return RC_OK;
    }
    const bool more = k + 1 < attempts && port + 1 <= 65535;
    log_warn(CAT_HTTP, "Failed to start HTTP server on port %d%s", port, more ? " - trying next port" : "");
    http_server_close(server);
  }
  return RC_NETWORK;
}

void http_shutdown_handler(const HttpRequest& req, HttpResponse& resp, void* context) {
  if (req.method != "POST") {
    http_set_json_error(resp, 405, http_reason_phrase(405), "Use POST for shutdown");
    return;
  }
  HttpServer* server = static_cast<HttpServer*>(context);
  if (server && server->on_shutdown) server->on_shutdown();
  log_info(CAT_HTTP, "SHUTDOWN: password cleared from RAM; stopping server for graceful process exit");
  resp.body =
      "{\"command\":\"shutdown\",\"success\":true,\"message\":\"Password deleted from RAM. Core is shutting "
      "down.\",\"key_set\":false,\"key_state\":\"none\"}";
  // The reply still goes out on the open connection; the serving loop ends after it.
  if (server) http_server_close(*server);
}

void http_program_echo_handler(const HttpRequest&, HttpResponse& resp, void*) {
  resp.body = std::string("{\"command\":\"program-echo\",\"success\":true,\"message\":\"") + PRODUCT_NAME +
              " is running\",\"version\":\"" + PRODUCT_VERSION + "\"}";
}

void http_register_builtin_routes(HttpServer& server) {
  http_server_register(server, "/api/system/shutdown", http_shutdown_handler, &server);
  http_server_register(server, "/api/program/echo", http_program_echo_handler, nullptr);
}

void http_set_api_token(const std::string& token) { g_api_token = token; }
const std::string& http_api_token() { return g_api_token; }

bool http_token_required_for(const std::string& path) {
  // The echo stays open so that a front end can tell the service is up before it has the token.
  return !g_api_token.empty() && path != "/api/program/echo" && config_snapshot().api_token_scope_all;
}

bool http_token_equals(const std::string& configured, const std::string& presented) {
  // Every configured byte is looked at whatever the presented token holds, so the time taken does
  // not tell how many leading bytes were right.
  unsigned diff = configured.size() != presented.size() ? 1u : 0u;
  for (size_t i = 0; i < configured.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned>(static_cast<unsigned char>(configured[i]) ^ p);
  }
  return diff == 0;
}

bool http_check_session_token(const HttpRequest& req, HttpResponse& resp) {
  if (g_api_token.empty()) return true;
  if (http_token_equals(g_api_token, req.bearer_token)) return true;
  http_set_json_error(resp, 401, http_reason_phrase(401), "Missing or invalid session token");
  return false;
}
