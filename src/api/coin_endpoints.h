// Endpoints of the coin operations under /api/coins/. Handlers run on the HTTP thread, read and
// check their parameters, call one operation and write the reply.
#pragma once
#include "http/http_types.h"

// /api/coins/join: join needs a coin type conversion, so it is always refused with 501.
void coins_join_handler(const HttpRequest& req, HttpResponse& resp, void* context);
