/*
 * Service replies are parsed into JsonValue trees, which then answer lookups. json_parse resets
 * the target, and JsonReader walks the text with one index, filling the value's kind, text, items
 * and members through friend access. Strings are bounded by json_skip_string and decoded by
 * json_unescape, both from base/. Numbers keep their raw text, which integer() converts on demand.
 * get and text_of scan an object's members in order, so a lookup costs one pass over them.
 */
#include "json_value.h"

#include <cstdlib>

#include "base/json_scan.h"

// The first member with the name wins when a name repeats. A value that is not an object has no
// members, so the result is nullptr.
const JsonValue* JsonValue::get(std::string_view name) const {
  for (const auto& m : members_)
    if (m.first == name) return &m.second;
  return nullptr;
}

// Arrays, objects and null all give "", so callers cannot tell them apart from an empty string by
// text alone.
std::string JsonValue::text() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kNumber:
      return text_;
    case Kind::kBool:
      return bool_ ? "true" : "false";
    default:
      return "";
  }
}

// A null member counts as absent, so for {"a":null}, text_of("a", "0") gives "0".
std::string JsonValue::text_of(std::string_view name, const std::string& fallback) const {
  const JsonValue* v = get(name);
  return v && !v->is_null() ? v->text() : fallback;
}

int64_t JsonValue::integer(int64_t fallback) const {
  if (kind_ != Kind::kNumber && kind_ != Kind::kString) return fallback;
  if (text_.empty()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(text_.c_str(), &end, 10);
  // strtoll reads only the leading integer, so "12.5" gives 12 and "1e3" gives 1. Text that starts
  // with no digit gives the fallback.
  return end == text_.c_str() ? fallback : static_cast<int64_t>(v);
}

class JsonReader {
 public:
  explicit JsonReader(std::string_view t) : t_(t) {}

  // Whitespace is allowed after the value, but any other trailing text makes the whole parse fail.
  bool document(JsonValue* out) {
    if (!value(out, 0)) return false;
    space();
    return i_ == t_.size();
  }

 private:
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // body strips both quotes: json_skip_string's result lies one past the closing quote. Raw
  // control characters inside a string are refused, as strict JSON requires.
  bool string(std::string* out) {
    size_t end = json_skip_string(t_, i_);
    if (end == std::string_view::npos) return false;
    std::string_view body = t_.substr(i_ + 1, end - i_ - 2);
    for (unsigned char c : body)
      if (c < 0x20) return false;
    *out = json_unescape(body);
    i_ = end;
    return true;
  }
  bool number(std::string* out) {
    size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    size_t digits = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    // The digits[0] index is in range here, because at least one digit was read. "0" and "-0"
    // pass, while "01" and a lone "-" fail.
    if (i_ == digits || (t_[digits] == '0' && i_ - digits > 1)) return false;  // no leading zeros
    if (i_ < t_.size() && t_[i_] == '.') {
      size_t f = ++i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      if (i_ == f) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      size_t e = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      if (i_ == e) return false;
    }
    *out = std::string(t_.substr(start, i_ - start));
    return true;
  }
  bool value(JsonValue* v, int depth) {
    // The depth cap bounds the recursion: anything nested more than 128 levels below the root
    // fails instead of growing the call stack.
    if (depth > 128) return false;
    space();
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '{') {
      v->kind_ = JsonValue::Kind::kObject;
      ++i_;
      space();
      if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
      for (;;) {
        space();
        std::string name;
        if (i_ >= t_.size() || t_[i_] != '"' || !string(&name)) return false;
        space();
        if (i_ >= t_.size() || t_[i_] != ':') return false;
        ++i_;
        JsonValue member;
        if (!value(&member, depth + 1)) return false;
        // Members are kept in text order, and duplicate names are all stored.
        v->members_.emplace_back(std::move(name), std::move(member));
        space();
        if (i_ < t_.size() && t_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
        return false;
      }
    }
    if (c == '[') {
      v->kind_ = JsonValue::Kind::kArray;
      ++i_;
      space();
      if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
      for (;;) {
        JsonValue item;
        if (!value(&item, depth + 1)) return false;
        v->items_.push_back(std::move(item));
        space();
        if (i_ < t_.size() && t_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
        return false;
      }
    }
    if (c == '"') {
      v->kind_ = JsonValue::Kind::kString;
      return string(&v->text_);
    }
    if (literal("true")) {
      v->kind_ = JsonValue::Kind::kBool;
      v->bool_ = true;
      return true;
    }
    if (literal("false")) {
      v->kind_ = JsonValue::Kind::kBool;
      return true;
    }
    // null leaves the kind at its default kNull, which depends on each member or item being a
    // freshly built JsonValue.
    if (literal("null")) return true;
    // Anything that is not an object, array, string or literal is tried as a number, so an unknown
    // token fails there.
    v->kind_ = JsonValue::Kind::kNumber;
    return number(&v->text_);
  }

  std::string_view t_;
  size_t i_ = 0;
};

bool json_parse(std::string_view text, JsonValue* out) {
  *out = JsonValue();
  JsonReader r(text);
  return r.document(out);
}
