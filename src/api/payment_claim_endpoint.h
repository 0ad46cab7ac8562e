// The claim route of received payments (/api/pelko/kovra/payments/claim): takes `file_guid`,
// claims that payment notification's locker into the Mail wallet and replies `file_guid`,
// `payment_status` and `payment_amount_units`. A claimed payment claimed again replies as it
// stands; a download that fails leaves the payment pending and replies 502 with the reason. HTTP
// thread (the Mail wallet's lock is only tried).
#pragma once
#include "http/http_types.h"

void pelko_payments_claim_handler(const HttpRequest& req, HttpResponse& resp, void*);
