// /api/pelko/net/messages/upload: checks every parameter, builds the CBDF document, writes the
// send receipt and starts the "pelko-upload" task that stores the message on the mail servers
// (no tell). A refused request writes no receipt and sends nothing. HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_messages_upload_handler(const HttpRequest& req, HttpResponse& resp, void*);
// /api/pelko/net/messages/upload_and_tell: the same checks (and at least one recipient), then the
// "pelko-upload-and-tell" task: the upload, then the tell of every recipient.
void pelko_messages_upload_and_tell_handler(const HttpRequest& req, HttpResponse& resp, void*);
