// A small JSON reader for tests: parses a whole text into a tree of values (objects keep their
// members in order). Numbers keep their text and a double; strings are decoded (\uXXXX included,
// surrogate pairs joined). Enough for reading replies and the API description; not a validator
// (see strict_json.h). Header-only, no shared state.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace json_value {

// kind decides which fields hold the value: flag for BOOL, number and text for NUMBER, text for
// STRING, items for ARRAY, and names and values side by side for OBJECT.
struct Value {
  enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool flag = false;
  double number = 0;
  std::string text;  // a string's value, or a number as written
  std::vector<Value> items;
  // An object's members: names[i] names values[i] (two vectors: a pair of an incomplete type
  // cannot be a member here).
  std::vector<std::string> names;
  std::vector<Value> values;

  // Linear search. With a duplicate name the first member wins; it gives null for a missing name
  // and for a value that is not an object, since names is then empty.
  const Value* get(const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return &values[i];
    return nullptr;
  }
  bool is_integer() const {
    // Judged by the text as written: "3" is an integer, but "3.0" and "1e2" are not, even though
    // their values are whole.
    return kind == NUMBER && text.find_first_of(".eE") == std::string::npos;
  }
};

class Parser {
 public:
  // Keeps a reference to the text, so the text must outlive the parser; i_ is the read position.
  explicit Parser(const std::string& t) : t_(t) {}
  // False when the text is not one JSON value.
  bool parse(Value* out) {
    ws();
    if (!value(out, 0)) return false;
    ws();
    // Anything but whitespace after the value makes the whole parse fail.
    return i_ == t_.size();
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool lit(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (t_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }
  // Writes cp as one to four UTF-8 bytes, e.g. 0xE9 gives 0xC3 0xA9.
  static void utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(uint32_t* out) {
    if (i_ + 4 > t_.size()) return false;
    char* end = nullptr;
    std::string h = t_.substr(i_, 4);
    *out = static_cast<uint32_t>(std::strtoul(h.c_str(), &end, 16));
    // All four characters must be consumed as hex digits, so "12G4" fails.
    if (end != h.c_str() + 4) return false;
    i_ += 4;
    return true;
  }
  bool string(std::string* out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= t_.size()) return false;
      char e = t_[i_++];
      switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(i_, 2, "\\u") == 0) {
            i_ += 2;
            uint32_t lo = 0;
            if (!hex4(&lo)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(*out, cp);
          break;
        }
        default: *out += e;
      }
    }
    // Ran out of text before the closing quote.
    if (i_ >= t_.size()) return false;
    ++i_;
    return true;
  }
  bool value(Value* v, int depth) {
    // Nesting is capped at 200 levels, so deep input fails instead of exhausting the stack.
    if (depth > 200 || i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '{') {
      v->kind = Value::OBJECT;
      ++i_;
      ws();
      if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
      for (;;) {
        ws();
        std::string name;
        if (!string(&name)) return false;
        ws();
        if (i_ >= t_.size() || t_[i_++] != ':') return false;
        ws();
        Value member;
        if (!value(&member, depth + 1)) return false;
        // Names and values are pushed together, which keeps names[i] paired with values[i].
        v->names.push_back(std::move(name));
        v->values.push_back(std::move(member));
        ws();
        if (i_ < t_.size() && t_[i_] == ',') {
          ++i_;
          continue;
        }
        return i_ < t_.size() && t_[i_++] == '}';
      }
    }
    if (c == '[') {
      v->kind = Value::ARRAY;
      ++i_;
      ws();
      if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
      for (;;) {
        ws();
        // The item is added first and parsed in place, so no copy of a finished subtree is made.
        v->items.emplace_back();
        if (!value(&v->items.back(), depth + 1)) return false;
        ws();
        if (i_ < t_.size() && t_[i_] == ',') {
          ++i_;
          continue;
        }
        return i_ < t_.size() && t_[i_++] == ']';
      }
    }
    if (c == '"') {
      v->kind = Value::STRING;
      return string(&v->text);
    }
    if (lit("true")) return v->kind = Value::BOOL, v->flag = true, true;
    if (lit("false")) return v->kind = Value::BOOL, true;
    if (lit("null")) return v->kind = Value::NUL, true;
    size_t start = i_;
    while (i_ < t_.size() && std::string("+-0123456789.eE").find(t_[i_]) != std::string::npos) ++i_;
    if (i_ == start) return false;
    v->kind = Value::NUMBER;
    v->text = t_.substr(start, i_ - start);
    char* end = nullptr;
    v->number = std::strtod(v->text.c_str(), &end);
    return end == v->text.c_str() + v->text.size();
  }

  const std::string& t_;
  size_t i_ = 0;
};

inline bool parse(const std::string& text, Value* out) { return Parser(text).parse(out); }

}  // namespace json_value
