// Endpoints of the deposit: /api/transactions/deposit (starts a deposit task),
// /api/coins/import (the synchronous import of what waits in Import) and /api/recovery/status
// (the boot recovery of interrupted deposits). Handlers run on the HTTP thread, read and check
// their parameters, call one operation and write the reply; none ever waits for a lock.
#pragma once
#include "http/http_types.h"

void deposit_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void coins_import_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void recovery_status_handler(const HttpRequest& req, HttpResponse& resp, void* context);
