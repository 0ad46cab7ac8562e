// The beacon endpoints: /api/pelko/net/beacon/peek and /api/pelko/net/beacon/ping (one request to
// the primary beacon server, every notification stored, none downloaded), /api/pelko/local/
// beacon/control (start, stop or status of the beacon workers) and /api/pelko/local/status (the
// beacon, the mail database's counts and the mail servers). A Ping is held at most 30 s, since the
// handler thread serves every route. HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_beacon_peek_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_beacon_ping_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_beacon_control_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_local_status_handler(const HttpRequest& req, HttpResponse& resp, void*);
