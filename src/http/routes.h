// The route mechanism: registers a table of rows (path, handler, token guard) on a server in the
// table's order. The table itself belongs to the endpoint layer; this file knows no route. Called
// by start-up on the main thread before serving.
#pragma once
#include <cstddef>

#include "http/http_server.h"
#include "http/http_types.h"

using RouteFn = void (*)(const HttpRequest& req, HttpResponse& resp, void* context);

struct RouteRow {
  const char* path;
  RouteFn handler;   // never null; rows that share a handler serve the same operation
  bool token_guard;  // the session token check runs before the handler
};

// Registers every row on `server` in order, with the server as each handler's context; rows with
// a token guard run the session token check first. Logs "Registered %d API endpoints" (INFO, HTTP).
// Returns the number of rows registered.
int routes_register_table(HttpServer& server, const RouteRow* rows, size_t count);

// The stub of a route whose handler is not built yet: 501 "Not implemented", `detail` the path.
void route_not_implemented(const HttpRequest& req, HttpResponse& resp, void* context);
