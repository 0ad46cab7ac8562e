/*
 * Serves the compiled-in OpenAPI text, copied by length, not NUL-terminated.
 */
#include "api/openapi_endpoint.h"

#include <string>

#include "http/reply.h"

void openapi_json_handler(const HttpRequest&, HttpResponse& resp, void*) {
  reply_raw(resp, std::string(openapi_json_text(), openapi_json_size()));
}
