// Endpoints of the coin operations under /api/coins/. Handlers run on the HTTP thread, read and
// check their parameters, call one operation and write the reply.
#pragma once
#include "http/http_types.h"

// /api/coins/join: join needs a coin type conversion, so it is always refused with 501.
void coins_join_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/coins/break: breaks one coin of `denomination` into ten of the next lower one under the
// wallet's lock (409 "Wallet is busy" when held elsewhere).
void coins_break_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/coins/prepare-change: the wallet's Bank and Fracked coins counted by denomination.
void coins_prepare_change_handler(const HttpRequest& req, HttpResponse& resp, void* context);
