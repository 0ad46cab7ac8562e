// The payment routes of the mailbox (/api/pelko/db/payments/get, /list, /mark-refunded) and the
// report of what sent mail cost (/api/pelko/db/reports/sent-payments). Payments received are the
// payment notifications with their state; payments sent are listed without their locker keys.
// Each handler reads its parameters, makes one call into the mail layer and writes the reply.
// HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_payments_get_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_payments_list_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_payments_mark_refunded_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_sent_payments_report_handler(const HttpRequest& req, HttpResponse& resp, void*);
