// /api/pelko/net/messages/tell: tells the recipients of a message already uploaded, from its send
// receipt (recipients may not be given again). Checks the receipt's upload and tell states, marks
// every recipient not yet told "sending", saves the receipt and starts the "pelko-tell" task.
// A refused request changes nothing and sends nothing. HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_messages_tell_handler(const HttpRequest& req, HttpResponse& resp, void*);
