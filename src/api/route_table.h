// The route table of the HTTP API: the 152 paths in their fixed registration order, each naming
// its handler, or the 501 "Not implemented" stub until the operation is built. Aliases name the
// same handler as the row they follow. Start-up registers the table once on the main thread.
#pragma once
#include <cstddef>

#include "http/http_server.h"
#include "http/routes.h"

// The rows in registration order, and their number (152).
const RouteRow* api_route_rows();
size_t api_route_row_count();
// Registers the table on `server`; returns the number of rows registered.
int api_routes_register(HttpServer& server);
