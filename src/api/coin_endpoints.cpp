#include "api/coin_endpoints.h"

#include "api/api_params.h"
#include "base/json_writer.h"
#include "http/params.h"
#include "http/reply.h"

void coins_join_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  const char* name = param_get(req, "target_denomination") ? "target_denomination" : "denomination";
  if (!param_get(req, name)) {
    reply_error(resp, 400, "Missing required parameter: target_denomination");
    return;
  }
  int denomination = param_get_int(req, name, 0);
  std::string wallet;
  if (resolve_wallet(req, wallet) != RC_OK) {
    reply_error(resp, 400, "Invalid wallet path");
    return;
  }
  JsonBuilder b;
  b.begin_object();
  b.member_bool("error", true);
  b.member_string("message", "Join operation requires coin type conversion - use make_change instead");
  b.member_int("code", 501);
  b.member_string("operation", "join_coins");
  b.member_int("target_denomination", denomination);
  b.member_string("wallet_path", wallet);
  b.end_object();
  reply_json(resp, b);
  resp.status = 501;
  resp.reason = "Not Implemented";
}
