// The object-transfer routes (/api/pelko/net/objects/* and /api/pelko/net/object-transfers/*):
// a server's capabilities, and the upload, download and deletion operations of the object-transfer
// manager with their status, resume and cancel. The session-token check runs before them (route
// table). Each handler checks its method and parameters, makes one call into the manager and
// writes the reply; a refused request starts nothing. HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_objects_capabilities_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_objects_upload_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_objects_download_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_objects_delete_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_object_transfers_status_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_object_transfers_resume_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_object_transfers_cancel_handler(const HttpRequest& req, HttpResponse& resp, void*);
