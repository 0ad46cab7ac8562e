// The send-receipt route (/api/pelko/receipts): the JSON receipt of one sent message, read from the
// Mail wallet's Receipts folder by its file GUID and returned as its bytes unchanged. HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_receipts_handler(const HttpRequest& req, HttpResponse& resp, void*);
