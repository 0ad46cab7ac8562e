// /api/pelko/net/messages/download: receives a message whose notification is stored (file_guid
// required): at once on the handler thread, or with `async` as a task. Replies with the stored
// message's subject, sender and the stripe counts, or "Download failed" with the reason. HTTP
// thread; the receive's claim keeps two downloads of one message apart.
#pragma once
#include "http/http_types.h"

void pelko_messages_download_handler(const HttpRequest& req, HttpResponse& resp, void*);
