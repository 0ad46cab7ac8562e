/*
 * Turns a route table into server registrations, wrapping each token-guarded row in a closure that
 * runs the session token check and calls the row's handler only when it passes, and counts the
 * rows the server accepted.
 */
#include "http/routes.h"

#include "http/reply.h"
#include "runtime/log.h"

void route_not_implemented(const HttpRequest& req, HttpResponse& resp, void*) {
  reply_error_detail(resp, 501, "Not implemented", req.path.c_str());
}

int routes_register_table(HttpServer& server, const RouteRow* rows, size_t count) {
  int registered = 0;
  for (size_t i = 0; i < count; ++i) {
    const RouteRow& row = rows[i];
    HttpHandler handler = row.handler;
    if (row.token_guard) {
      handler = [inner = row.handler](const HttpRequest& req, HttpResponse& resp, void* ctx) {
        if (!http_check_session_token(req, resp)) return;
        inner(req, resp, ctx);
      };
    }
    // A row the server refuses is logged and skipped, and the rows after it are still registered.
    if (http_server_register(server, row.path, std::move(handler), &server) == 0) ++registered;
    else log_error(CAT_HTTP, "Failed to register route %s", row.path);
  }
  log_info(CAT_HTTP, "Registered %d API endpoints", registered);
  return registered;
}
