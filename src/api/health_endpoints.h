// The synchronous health endpoints: /api/health/authenticate (detect a wallet's Bank and Fracked
// coins again and file them) and /api/health/find (resolve its Limbo coins). Each resolves the
// wallet, calls one operation of operations/health_sync.h and writes the reply. They run on the
// HTTP thread and never wait for a wallet lock: a wallet held elsewhere answers 409 "Wallet is
// busy".
#pragma once
#include "http/http_types.h"

void health_authenticate_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void health_find_handler(const HttpRequest& req, HttpResponse& resp, void* context);
