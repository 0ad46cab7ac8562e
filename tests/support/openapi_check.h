// Checks HTTP replies against the API description (docs/openapi.json): finds the operation of a
// path, the documented reply of a status, and validates a JSON body against its schema. The
// schema subset is the one the description uses: local $ref, type (one or a list), const, enum,
// properties, required, additionalProperties: false, items, minimum, maximum and pattern.
// Header-only for tests; the description is read once (function-local static, thread-safe).
#pragma once
#include <regex>
#include <string>

#include "support/json_value.h"
#include "support/test_support.h"

namespace openapi {

using json_value::Value;

// The parsed description; kind NUL when the file is missing or does not parse.
inline const Value& description() {
  static const Value doc = [] {
    Value v;
    if (!json_value::parse(testsupport::read_file(RESTCORE_SOURCE_DIR "/docs/openapi.json"), &v)) v = Value{};
    return v;
  }();
  return doc;
}

// The operation documented for `path` (each path has one), its method in `*method`; null when the
// path is not described.
inline const Value* operation(const std::string& path, std::string* method = nullptr) {
  const Value* paths = description().get("paths");
  const Value* item = paths ? paths->get(path) : nullptr;
  if (!item) return nullptr;
  for (size_t i = 0; i < item->names.size(); ++i) {
    const std::string& m = item->names[i];
    if (m == "get" || m == "post" || m == "put" || m == "delete") {
      if (method) *method = m;
      return &item->values[i];
    }
  }
  return nullptr;
}

// Follows a local "$ref" ("#/components/...") to what it names; the value itself when it has none.
inline const Value* resolve(const Value* v) {
  for (int hops = 0; v && hops < 8; ++hops) {
    const Value* ref = v->get("$ref");
    if (!ref || ref->kind != Value::STRING || ref->text.rfind("#/", 0) != 0) return v;
    const Value* at = &description();
    std::string rest = ref->text.substr(2);
    while (at && !rest.empty()) {
      size_t slash = rest.find('/');
      at = at->get(rest.substr(0, slash));
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    }
    v = at;
  }
  return v;
}

inline bool type_matches(const std::string& type, const Value& v) {
  if (type == "null") return v.kind == Value::NUL;
  if (type == "boolean") return v.kind == Value::BOOL;
  if (type == "integer") return v.is_integer();
  if (type == "number") return v.kind == Value::NUMBER;
  if (type == "string") return v.kind == Value::STRING;
  if (type == "array") return v.kind == Value::ARRAY;
  if (type == "object") return v.kind == Value::OBJECT;
  return false;
}

inline bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::NUL: return true;
    case Value::BOOL: return a.flag == b.flag;
    case Value::NUMBER: return a.number == b.number;
    case Value::STRING: return a.text == b.text;
    default: return false;  // the description compares scalars only
  }
}

// Empty when `v` satisfies `schema`, else the first mismatch with its place (`where`).
inline std::string check_schema(const Value* schema, const Value& v, const std::string& where) {
  schema = resolve(schema);
  if (!schema) return where + ": schema reference does not resolve";
  if (const Value* t = schema->get("type")) {
    bool ok = false;
    if (t->kind == Value::STRING) ok = type_matches(t->text, v);
    for (const Value& one : t->items) ok = ok || type_matches(one.text, v);
    if (!ok) return where + ": wrong type";
  }
  if (const Value* c = schema->get("const"); c && !same(*c, v)) return where + ": not the documented constant";
  if (const Value* e = schema->get("enum")) {
    bool found = false;
    for (const Value& one : e->items) found = found || same(one, v);
    if (!found) return where + ": not one of the documented values";
  }
  if (v.kind == Value::NUMBER) {
    if (const Value* lo = schema->get("minimum"); lo && v.number < lo->number) return where + ": below minimum";
    if (const Value* hi = schema->get("maximum"); hi && v.number > hi->number) return where + ": above maximum";
  }
  if (v.kind == Value::STRING) {
    if (const Value* p = schema->get("pattern"); p && !std::regex_search(v.text, std::regex(p->text)))
      return where + ": does not match " + p->text;
  }
  if (v.kind == Value::OBJECT) {
    if (const Value* req = schema->get("required"))
      for (const Value& name : req->items)
        if (!v.get(name.text)) return where + ": member '" + name.text + "' missing";
    const Value* props = schema->get("properties");
    const Value* extra = schema->get("additionalProperties");
    for (size_t i = 0; i < v.names.size(); ++i) {
      const std::string& name = v.names[i];
      const Value* sub = props ? props->get(name) : nullptr;
      if (sub) {
        std::string why = check_schema(sub, v.values[i], where + "." + name);
        if (!why.empty()) return why;
      } else if (extra && extra->kind == Value::BOOL && !extra->flag) {
        return where + ": member '" + name + "' not documented";
      }
    }
  }
  if (v.kind == Value::ARRAY) {
    if (const Value* items = schema->get("items")) {
      for (size_t i = 0; i < v.items.size(); ++i) {
        std::string why = check_schema(items, v.items[i], where + "[" + std::to_string(i) + "]");
        if (!why.empty()) return why;
      }
    }
  }
  return "";
}

// The documented reply of `status` for the operation of `path`, resolved; null when the status is
// not documented.
inline const Value* documented_reply(const std::string& path, int status) {
  const Value* op = operation(path);
  const Value* replies = op ? op->get("responses") : nullptr;
  return replies ? resolve(replies->get(std::to_string(status))) : nullptr;
}

// Empty when a reply of `path` with `status` and JSON `body` is what the description documents:
// the status is listed and the body parses and satisfies the schema of its JSON content. Paths
// the description does not list are not checked here (the route coverage test finds those).
inline std::string check_reply(const std::string& path, int status, const std::string& body) {
  if (!operation(path)) return "";
  const Value* reply = documented_reply(path, status);
  if (!reply) return "status " + std::to_string(status) + " is not documented";
  const Value* content = reply->get("content");
  const Value* json = content ? content->get("application/json") : nullptr;
  const Value* schema = json ? json->get("schema") : nullptr;
  if (!schema) return "";
  Value v;
  if (!json_value::parse(body, &v)) return "body is not JSON";
  return check_schema(schema, v, "reply");
}

}  // namespace openapi
