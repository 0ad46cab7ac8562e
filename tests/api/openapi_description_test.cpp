/*
 * Checks the embedded OpenAPI description against the route table. It must parse as OpenAPI 3.1,
 * name exactly the table's paths, give each path one operation that documents its replies, mark
 * token-guarded and task-starting routes, and equal the committed docs/openapi.json byte for byte.
 * The helpers read the table through api_route_rows and the description through
 * openapi::description and openapi::operation. The last two tests exercise check_schema and
 * check_reply, which the end-to-end fixture applies to replies.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/openapi_endpoint.h"
#include "api/route_table.h"
#include "http/routes.h"
#include "support/openapi_check.h"
#include "support/test_support.h"

namespace {

using json_value::Value;

// The set of every path in the route table, used on both sides of the comparison with the
// description.
std::set<std::string> table_paths() {
  std::set<std::string> out;
  for (size_t i = 0; i < api_route_row_count(); ++i) out.insert(api_route_rows()[i].path);
  return out;
}

// Returns the first table row with this path, or null. Callers dereference the result, relying on
// the path having come from table_paths.
const RouteRow* row_of(const std::string& path) {
  for (size_t i = 0; i < api_route_row_count(); ++i)
    if (path == api_route_rows()[i].path) return &api_route_rows()[i];
  return nullptr;
}

// True only when the operation has a "responses" object with a member named by this status, such
// as "200".
bool documents(const Value& op, const char* status) {
  const Value* r = op.get("responses");
  return r && r->get(status);
}

}  // namespace

TEST(ApiDescription, ParsesAsOpenApi31) {
  const Value& doc = openapi::description();
  ASSERT_EQ(doc.kind, Value::OBJECT) << "docs/openapi.json is missing or is not JSON";
  ASSERT_NE(doc.get("openapi"), nullptr);
  // rfind with position 0 is a starts-with test, so any 3.1.x version passes.
  EXPECT_EQ(doc.get("openapi")->text.rfind("3.1.", 0), 0u);
  ASSERT_NE(doc.get("paths"), nullptr);
}

TEST(ApiDescription, DescribesEveryRouteOfTheTableAndNoOther) {
  const std::set<std::string> table = table_paths();
  const Value* paths = openapi::description().get("paths");
  ASSERT_NE(paths, nullptr);
  std::set<std::string> described;
  // `names` holds the member names of the "paths" object, each one a described path.
  for (const std::string& p : paths->names) {
    described.insert(p);
    EXPECT_TRUE(table.count(p)) << p << " is described but not in the route table";
  }
  for (const std::string& p : table) EXPECT_TRUE(described.count(p)) << p << " is in the route table but not described";
}

TEST(ApiDescription, EachRouteHasOneOperationWithItsReplies) {
  for (const std::string& path : table_paths()) {
    std::string method;
    const Value* op = openapi::operation(path, &method);
    ASSERT_NE(op, nullptr) << path;
    const Value* item = openapi::description().get("paths")->get(path);
    // The path item must have exactly one member, meaning a single HTTP method per route.
    EXPECT_EQ(item->names.size(), 1u) << path << ": one method per route; the others answer alike";
    // A route documents either its success reply or the 501 of a stub.
    EXPECT_TRUE(documents(*op, "200") || documents(*op, "501")) << path;
    // The guard runs before every route, so its refusal is possible everywhere.
    EXPECT_TRUE(documents(*op, "403")) << path;
  }
}

TEST(ApiDescription, UnbuiltRoutesAreDescribedAsAnswering501) {
  for (size_t i = 0; i < api_route_row_count(); ++i) {
    const RouteRow& row = api_route_rows()[i];
    // Only rows still bound to route_not_implemented are checked here.
    if (row.handler != route_not_implemented) continue;
    const Value* op = openapi::operation(row.path);
    ASSERT_NE(op, nullptr) << row.path;
    EXPECT_TRUE(documents(*op, "501")) << row.path << " answers 501 today";
  }
}

TEST(ApiDescription, TokenGuardedRoutesRequireTheToken) {
  for (const std::string& path : table_paths()) {
    const Value* op = openapi::operation(path);
    ASSERT_NE(op, nullptr) << path;
    // An operation's own `security` naming only the token means it is always needed; without
    // one, the document's default (token optional) applies.
    const Value* sec = op->get("security");
    // `always` is true only when the security array has exactly one entry and that entry names
    // sessionToken. That must agree with the row's token_guard.
    const bool always = sec && sec->items.size() == 1 && sec->items[0].get("sessionToken");
    EXPECT_EQ(always, row_of(path)->token_guard) << path;
    // Every route except /api/program/echo must document the 401 refusal.
    EXPECT_TRUE(documents(*op, "401") || path == "/api/program/echo") << path;
  }
}

TEST(ApiDescription, TaskRoutesDocumentTheTaskMembers) {
  int tasks = 0;
  for (const std::string& path : table_paths()) {
    const Value* op = openapi::operation(path);
    // Only operations whose x-starts-task flag is set count. Their 200 schema must define task_id.
    const Value* flag = op ? op->get("x-starts-task") : nullptr;
    if (!flag || !flag->flag) continue;
    ++tasks;
    const Value* ok = openapi::documented_reply(path, 200);
    ASSERT_NE(ok, nullptr) << path;
    // The chain assumes the 200 reply has application/json content with a schema. resolve turns
    // that schema into the object whose properties are read.
    const Value* schema = ok->get("content")->get("application/json")->get("schema");
    const Value* props = openapi::resolve(schema)->get("properties");
    ASSERT_NE(props, nullptr) << path;
    EXPECT_NE(props->get("task_id"), nullptr) << path;
  }
  // Guards against the loop passing without finding any task route.
  EXPECT_GT(tasks, 0);
}

TEST(ApiDescription, EmbeddedDocumentIsTheCommittedOne) {
  // RESTCORE_SOURCE_DIR is joined to the literal at compile time to form the path of the committed
  // file.
  const std::string file = testsupport::read_file(RESTCORE_SOURCE_DIR "/docs/openapi.json");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(std::string(openapi_json_text(), openapi_json_size()), file);

  HttpRequest req;
  req.method = "GET";
  req.path = "/api/openapi.json";
  HttpResponse resp;
  // The served body and content type must be that same file.
  openapi_json_handler(req, resp, nullptr);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, file);
  EXPECT_EQ(resp.content_type, "application/json");
}

// The checker the end-to-end fixture runs on every reply must itself refuse what does not match.
TEST(ApiDescription, SchemaCheckerRefusesWhatDoesNotMatch) {
  Value schema;
  // One schema that covers const, integer bounds, a type union with null, enum, pattern and typed
  // array items. Each failing case below breaks exactly one of these.
  ASSERT_TRUE(json_value::parse(R"({"type":"object","required":["error","code"],"properties":{
      "error":{"const":true},"code":{"type":"integer","minimum":100,"maximum":599},
      "message":{"type":["string","null"]},"kind":{"enum":["a","b"]},
      "id":{"type":"string","pattern":"^[0-9a-f]{4}$"},
      "list":{"type":"array","items":{"type":"integer"}}}})",
                                &schema));
  const struct {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"error":true,"code":400})", true},
      {R"({"error":true,"code":400,"message":null,"other":[1]})", true},
      {R"({"error":true,"code":400,"message":"x","kind":"b","id":"0a1f","list":[1,2]})", true},
      {R"({"error":true})", false},                    // required member missing
      {R"({"error":false,"code":400})", false},        // const
      {R"({"error":true,"code":"400"})", false},       // type
      {R"({"error":true,"code":400.5})", false},       // integer
      {R"({"error":true,"code":99})", false},          // minimum
      {R"({"error":true,"code":600})", false},         // maximum
      {R"({"error":true,"code":400,"message":1})", false},
      {R"({"error":true,"code":400,"kind":"c"})", false},  // enum
      {R"({"error":true,"code":400,"id":"0A1F"})", false},  // pattern
      {R"({"error":true,"code":400,"list":[1,"2"]})", false},  // items
      {R"([1])", false},
  };
  // check_schema returns empty text on a match and error text otherwise. Members the schema does
  // not name, such as "other", are allowed.
  for (const auto& c : cases) {
    Value v;
    ASSERT_TRUE(json_value::parse(c.body, &v)) << c.body;
    EXPECT_EQ(openapi::check_schema(&schema, v, "reply").empty(), c.ok) << c.body;
  }
}

TEST(ApiDescription, ReplyCheckKnowsDocumentedStatuses) {
  // For a documented 400, a body without "message" fails the check. An undocumented status such as
  // 418 fails, and so does a body that is not JSON. A path the description does not name is not
  // checked, so it returns "".
  EXPECT_EQ(openapi::check_reply("/api/system/tasks", 400, R"({"error":true,"message":"Missing","code":400})"), "");
  EXPECT_NE(openapi::check_reply("/api/system/tasks", 400, R"({"error":true,"code":400})"), "");
  EXPECT_NE(openapi::check_reply("/api/system/tasks", 418, R"({"error":true,"message":"x","code":418})"), "");
  EXPECT_NE(openapi::check_reply("/api/system/tasks", 400, "not json"), "");
  EXPECT_EQ(openapi::check_reply("/not/described", 418, "x"), "");
}
