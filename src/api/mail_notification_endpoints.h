// The notification and outgoing-tell routes (/api/pelko/db/notifications/*, /api/pelko/db/tells/*):
// the notifications still waiting for their download, dismissing one, and the queue of outgoing
// tells with its retry and clean-up. Each handler reads its parameters, makes one call into the
// mail layer and writes the reply. HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_notifications_list_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_notifications_dismiss_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_tells_list_pending_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_tells_retry_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_tells_clear_sent_handler(const HttpRequest& req, HttpResponse& resp, void*);
