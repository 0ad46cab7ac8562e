// The local directory endpoints: /api/drd/local/search (the filtered, sorted, paged search of the
// replica), /api/drd/local/status (its counts and the sync worker's shard table) and
// /api/drd/local/sync (a sync cycle on demand, as a task). Search and status answer 503 while the
// store is closed. They run on the HTTP thread and never touch the network.
#pragma once
#include "http/http_types.h"

void drd_local_search_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_local_status_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_local_sync_handler(const HttpRequest& req, HttpResponse& resp, void* context);
