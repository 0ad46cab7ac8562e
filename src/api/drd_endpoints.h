// The network directory endpoints under /api/drd/user, /api/drd/list and /api/drd/server: read and
// validate the parameters, resolve the coin that authenticates the request, run one directory
// command and reply with its merged result and the per-server quorum block (or the bad-gateway
// reply when no server accepted). Handlers run on the HTTP thread and block it for the run.
#pragma once
#include <string>

#include "base/json_writer.h"
#include "directory/drd_commands.h"
#include "http/http_types.h"

void drd_user_post_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_user_get_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_user_search_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_user_delete_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_list_set_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_list_remove_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_list_get_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_server_post_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_server_withdraw_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void drd_server_get_handler(const HttpRequest& req, HttpResponse& resp, void* context);

// Exposed for tests.
// An optional sign and decimal digits only, within [low, high]; false for anything else.
bool drd_parse_strict_int(const std::string& text, long long low, long long high, long long* out);
// One list item "den:sn" (`with_type` false) or "den:sn:type"; false with the item message.
bool drd_parse_list_item(const std::string& item, bool with_type, DrdListEntry* out, std::string* message);
// The status most often returned by servers that responded without success (the smallest on a
// tie); false when none did.
bool drd_dominant_failure(const DrdSummary& summary, KovraStatus* status);
void drd_quorum_block(JsonBuilder& json, const DrdSummary& summary);
