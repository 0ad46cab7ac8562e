// A small read-only JSON document for the replies of the service: the command-line client needs
// to walk objects and arrays, which the member scanner of base/ does not do. Numbers keep their
// text exactly as the service wrote it, so amounts are never rounded through a double. A value
// is a plain tree owned by its root; use it from one thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const { return kind_; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // The member `name` of an object, or nullptr (also when this is not an object).
  const JsonValue* get(std::string_view name) const;
  // A string as its decoded text, a number as its raw text, true/false, "" for anything else.
  std::string text() const;
  // The member's text, or `fallback` when absent or null.
  std::string text_of(std::string_view name, const std::string& fallback = "") const;
  // A number or numeric string as an integer, `fallback` when it is neither.
  int64_t integer(int64_t fallback = 0) const;
  bool boolean() const { return kind_ == Kind::kBool && bool_; }
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

 private:
  friend class JsonReader;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;  // string (decoded) or number (raw)
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// Parses one whole JSON text (white space around it allowed). False, with `out` unspecified,
// on anything that is not strict JSON or nests deeper than 128 levels.
bool json_parse(std::string_view text, JsonValue* out);
