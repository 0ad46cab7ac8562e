// The diagnostic endpoints of the server array: /api/kovra/echo, /api/kovra/version and
// /api/kovra/count. Thin handlers: read and clamp the parameters, run the command, write the
// reply; the echo also feeds the mail-health hook. The handlers run on the HTTP thread.
#pragma once
#include "base/json_writer.h"
#include "base/result_code.h"
#include "http/http_types.h"
#include "net/echo_commands.h"

void kovra_echo_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void kovra_version_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void kovra_count_handler(const HttpRequest& req, HttpResponse& resp, void* context);

// The reply bodies, exposed for tests.
void echo_reply(JsonBuilder& json, const EchoResult& r);
void version_reply(JsonBuilder& json, const VersionResult& r);
void count_reply(JsonBuilder& json, const CountResult& r);
// "Timed Out", "Ready" or "Network Error".
const char* echo_status_text(const EchoServer& s);
// "skipped", "success", "timeout" (the executor's own time-out flag) or "error".
const char* version_status_text(const VersionServer& s);
