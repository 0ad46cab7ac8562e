// The API description against the running service: it serves the description, and every
// operation that documents a required parameter refuses a call without it with a documented 4xx.
// Replies read through the fixture are checked against the description as well (service_fixture).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/cluster_fixture.h"
#include "support/openapi_check.h"
#include "support/test_support.h"

namespace {

using json_value::Value;

// A plausible value for a parameter given alongside the one left out, so that the refusal is
// about the missing one and not about its neighbours being absent too.
std::string sample_value(const std::string& name) {
  static const std::map<std::string, std::string> kValues = {
      {"wallet_path", "Savings"}, {"new_name", "Renamed"}, {"from_wallet", "Default"}, {"to_wallet", "Savings"},
      {"denomination", "1"}, {"target_denomination", "2"}, {"serial_number", "1234"}, {"sn", "1234"},
      {"amount", "1"}, {"destination", "/nonexistent-openapi-e2e"}, {"journal", "0123456789abcdef"},
      {"locker_key", "openapi-e2e-key"}, {"password", "secret-e2e"}, {"role", "pelko"},
      {"email_id", "00112233445566778899aabbccddeeff"}, {"file_guid", "00112233445566778899aabbccddeeff"},
      {"object_id", "00112233445566778899aabbccddeeff"}, {"operation_id", "00112233445566778899aabbccddeeff"},
      {"guid", "00112233445566778899aabbccddeeff"}, {"attachment_id", "1"}, {"tell_id", "1"}, {"folder", "inbox"},
      {"starred", "1"}, {"is_read", "1"}, {"query", "hello"}, {"mode", "encode"}, {"value", "hello"},
      {"to", "0.0.1234"}, {"source_path", "/nonexistent-openapi-e2e/file"},
      {"destination_path", "/nonexistent-openapi-e2e/out"}};
  auto it = kValues.find(name);
  return it == kValues.end() ? "1" : it->second;
}

struct Case {
  std::string path;
  std::string method;
  std::vector<std::string> required;
};

// Every operation of the description with at least one required parameter (query or form).
std::vector<Case> cases_with_required_parameters() {
  std::vector<Case> out;
  const Value* paths = openapi::description().get("paths");
  if (!paths) return out;
  for (const std::string& path : paths->names) {
    Case c;
    c.path = path;
    const Value* op = openapi::operation(path, &c.method);
    if (!op) continue;
    if (const Value* params = op->get("parameters"))
      for (const Value& param : params->items) {
        const Value* req = openapi::resolve(&param)->get("required");
        if (req && req->flag) c.required.push_back(openapi::resolve(&param)->get("name")->text);
      }
    if (const Value* body = op->get("requestBody")) {
      const Value* form = body->get("content") ? body->get("content")->get("application/x-www-form-urlencoded") : nullptr;
      const Value* schema = form ? openapi::resolve(form->get("schema")) : nullptr;
      if (const Value* req = schema ? schema->get("required") : nullptr)
        for (const Value& name : req->items) c.required.push_back(name.text);
    }
    if (!c.required.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

TEST(OpenApiE2E, ServesTheDescriptionItWasBuiltWith) {
  e2e::Service svc;
  ASSERT_TRUE(svc.start());
  auto r = svc.get("/api/openapi.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, testsupport::read_file(RESTCORE_SOURCE_DIR "/docs/openapi.json"));
  // The request guard applies as on every route.
  auto foreign = svc.raw("GET /api/openapi.json HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(OpenApiE2E, EveryRequiredParameterLeftOutGivesADocumented4xx) {
  const std::vector<Case> cases = cases_with_required_parameters();
  ASSERT_FALSE(cases.empty());
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start());
  // A second wallet, so that refusals name the missing parameter rather than an absent wallet.
  ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=Savings").status, 200);
  size_t refused = 0;
  for (const Case& c : cases) {
    for (const std::string& missing : c.required) {
      std::string params;
      for (const std::string& other : c.required) {
        if (other == missing) continue;
        params += (params.empty() ? "" : "&") + other + "=" + sample_value(other);
      }
      const auto r = c.method == "get" ? cl.service().get(c.path + (params.empty() ? "" : "?" + params))
                                       : cl.service().post(c.path, params);
      if (r.status == 501) {
        // Described ahead of its operation, which this tree does not build yet: the description
        // must say so.
        EXPECT_NE(openapi::documented_reply(c.path, 501), nullptr) << c.path;
        continue;
      }
      SCOPED_TRACE(c.method + " " + c.path + " without " + missing + " (" + params + ")");
      EXPECT_GE(r.status, 400) << r.body;
      EXPECT_LT(r.status, 500) << r.body;
      EXPECT_NE(openapi::documented_reply(c.path, r.status), nullptr) << r.status << " " << r.body;
      EXPECT_NE(r.body.find("\"error\":true"), std::string::npos) << r.body;
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
  cl.stop();
}
