// The loopback HTTP/1.1 server: one listener on 127.0.0.1, one request per connection. The
// connection poller (conn_poller.h) accepts, reads requests from many connections at once and
// writes every reply; the main thread takes each complete request in turn, checks who is calling
// (request_guard.h), parses, dispatches through the route table and hands the finished reply back
// to the poller, so handlers run one at a time and never wait on a client.
// Start-up owns the one HttpServer, fills its route table, starts it with the port fallback and
// calls http_server_run until the shutdown endpoint clears `running`.
// Thread-safety: every function runs on the main thread, except http_server_close, which may be
// called from any thread; the session token is set once at start-up before serving. The guard
// settings (`allowed_origins`, `api_token_scope`) are read from the configuration per request.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "base/result_code.h"
#include "http/http_types.h"

class HttpConnPoller;
struct OutgoingReply;

struct HttpServer {
  uint16_t port = 0;
  std::string bind_address = "127.0.0.1";
  std::atomic<bool> running{false};
  RouteTable routes;  // registration order; lookup takes the first row with an equal path
  std::atomic<int> listen_fd{-1};
  // Called by the shutdown endpoint before it replies (start-up hooks in the clearing of the
  // in-memory password there). May be empty.
  std::function<void()> on_shutdown;
  // While http_server_run serves, its connection poller, which owns the accepting: close then only
  // shuts the listener and wakes the handler thread, and run closes the socket once the poller is
  // gone, so the descriptor is never closed under a thread still polling it. Taken before the
  // poller's own lock when both are held.
  Mutex serve_lock;
  HttpConnPoller* poller GUARDED_BY(serve_lock) = nullptr;
};

// Clears the record, stores port and address (empty address means "127.0.0.1"); never fails.
void http_server_prepare(HttpServer& server, uint16_t port, const std::string& address = "127.0.0.1");
// Appends a route; returns 1 without adding when HTTP_MAX_ROUTES rows are used or the path is
// longer than HTTP_MAX_ROUTE_PATH_CHARS, else 0.
int http_server_register(HttpServer& server, const std::string& path, HttpHandler handler, void* context = nullptr);
// Creates, binds and listens; RC_OK sets `running` and logs the start line. Port 0 binds an
// ephemeral port and stores the real one in `server.port`. Failure logs and returns RC_NETWORK.
ResultCode http_server_start(HttpServer& server);
// Serves until `running` is false: starts the connection poller and handles each complete request
// on this thread. The replies handed over by then get a second to go out; closes the listening
// socket before it returns.
void http_server_run(HttpServer& server);
// running = false and the listening socket shut (closed at once when not serving, else by run
// as it ends); safe to call twice, from a handler and from any thread.
void http_server_close(HttpServer& server);

// Fills the route table of a freshly prepared server. Start-up passes the full table once it
// exists; until then http_register_builtin_routes serves the two routes this module owns.
using RouteRegistrar = std::function<void(HttpServer& server)>;
// Registers /api/system/shutdown (context: the server) and /api/program/echo.
void http_register_builtin_routes(HttpServer& server);

// Port fallback: tries base, base+1, ... (1 attempt when `port_explicit`, else 20, never past
// 65535), each on a freshly prepared server filled by `registrar`. On RC_OK the server listens and
// `bound_port` holds the real port (never 0). RC_NETWORK when no attempt succeeded; prints and
// logs as it goes.
ResultCode http_server_start_with_fallback(HttpServer& server, uint16_t base, bool port_explicit,
                                           const RouteRegistrar& registrar, uint16_t* bound_port);

// The built-in handlers, for a route table that registers them itself.
// POST only: runs on_shutdown, replies the shutdown object, then closes the server (context).
void http_shutdown_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// Answers a success envelope telling the service is up.
void http_program_echo_handler(const HttpRequest& req, HttpResponse& resp, void* context);

// The session token the object-transfer endpoints require; empty means none required.
void http_set_api_token(const std::string& token);
const std::string& http_api_token();
// With `api_token_scope=all` in the configuration and a token set, every request but a preflight
// and /api/program/echo must carry the token: the server checks it before looking up the route.
bool http_token_required_for(const std::string& path);
// Constant-time comparison of a presented token with the configured one (no early exit).
bool http_token_equals(const std::string& configured, const std::string& presented);
// True when the request may go on; false after filling `resp` with the 401 "Missing or invalid
// session token" error reply. Passes everything when no token is configured.
bool http_check_session_token(const HttpRequest& req, HttpResponse& resp);

// Turns a filled reply into what the poller sends: head, optional Location and extra headers, the
// CORS lines, then the body from memory, or the file resp.file_path opened here (without waiting)
// to be streamed, and removed afterwards when resp.delete_file_after_send; a file that cannot be
// opened turns the reply into a 500 before anything is sent (and is still removed when asked).
// The CORS lines name `allow_origin` (the caller's allowed Origin) when it is not empty and
// never a wildcard; "Vary: Origin" is always sent. Never touches a socket.
OutgoingReply http_make_reply(HttpResponse& resp, const std::string& allow_origin = "");

// The standard reason phrase of an HTTP status ("Conflict" for 409, "Method Not Allowed" for
// 405, ...); an unlisted 4xx reads "Bad Request", anything else unlisted "Internal Server Error".
const char* http_reason_phrase(int status);

// Fills `resp` with {"error":true,"message":...,"code":status} and the given status and reason.
// The server's own replies use it; handlers use the reply helpers of the route layer.
void http_set_json_error(HttpResponse& resp, int status, const char* reason, const char* message);
