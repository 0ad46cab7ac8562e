// The machine-readable description of the HTTP API: GET /api/openapi.json answers the OpenAPI
// document (docs/openapi.json, made from docs/openapi.yaml) that the build compiled into the
// program, unchanged. The text is constant, so the handler is safe from any thread.
#pragma once
#include <cstddef>

#include "http/http_types.h"

// The embedded document and its length in bytes (defined by the build from docs/openapi.json).
const char* openapi_json_text();
size_t openapi_json_size();

// Replies the document with "application/json".
void openapi_json_handler(const HttpRequest& req, HttpResponse& resp, void* context);
