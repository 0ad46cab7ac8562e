// Endpoints of the legacy upgrade: /api/transactions/upgrade-zbv1 and /api/transactions/upgrade-zbv2
// start an upgrade task for one generation (operations/legacy_convert.h); /api/wallets/complete-
// conversion finishes one interrupted conversion from its journal in the wallet's Recovery folder
// (operations/convert_recovery.h). Handlers run on the HTTP thread, check their parameters, never
// wait for a lock, start the worker and reply at once.
#pragma once
#include "http/http_types.h"

void upgrade_zbv1_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void upgrade_zbv2_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void complete_conversion_handler(const HttpRequest& req, HttpResponse& resp, void* context);
