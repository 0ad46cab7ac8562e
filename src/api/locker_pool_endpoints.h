// The locker-pool routes: /api/pelko/local/locker-funding (the funding switch: the configured value
// changes, the effective one stays paused), /api/pelko/local/locker-pool/status and its alias
// /api/pelko/kovra/locker-pool/replenish (the pool's counts; replenishing funds nothing while
// paused), /api/pelko/local/can-send (whether a send of these fees may go), and
// /api/pelko/kovra/payments/send (`to`, `amount`, `purpose`). HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_locker_funding_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_locker_pool_status_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_can_send_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_payments_send_handler(const HttpRequest& req, HttpResponse& resp, void*);
