// Small readers of replies, logs and files shared by the mail end-to-end tests. Test-only.
#pragma once
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

namespace e2e {

// The value of the first member `name` anywhere in `body`: a string's text, or a number's digits.
inline std::string field(const std::string& body, const std::string& name) {
  size_t p = body.find("\"" + name + "\":");
  if (p == std::string::npos) return "";
  p += name.size() + 3;
  if (p < body.size() && body[p] == '"') return body.substr(p + 1, body.find('"', p + 1) - p - 1);
  return body.substr(p, body.find_first_of(",}", p) - p);
}

// How often `piece` occurs in `text`.
inline size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace e2e
