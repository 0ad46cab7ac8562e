// Looks for pieces of secrets in files the service writes for people to read (logs, telemetry,
// task files): every 6-byte window of every secret added, as raw bytes and as hexadecimal text in
// either letter case, run together or spaced as a hex dump writes it ("A7 C3 E9"). Six bytes are
// 48 bits, so a window found in a few megabytes is no chance match, and a leaked prefix or a
// cut-up dump is still caught. Test-only; not thread-safe.
#pragma once
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace secret_scan {

inline constexpr size_t kWindow = 6;

struct Finding {
  std::string file;
  std::string secret;  // the name it was added under
  size_t offset = 0;   // in the file (in the text with a dump's spaces taken out when `spaced`)
  bool as_hex = false;
  bool spaced = false;  // hex as a dump writes it, bytes apart
};

class Scanner {
 public:
  // Every `window`-byte window of `bytes` (a shorter secret counts whole).
  void add(const std::string& name, const std::string& bytes, size_t window = kWindow) {
    const size_t w = bytes.size() < window ? bytes.size() : window;
    if (w == 0) return;
    for (size_t i = 0; i + w <= bytes.size(); ++i) {
      const std::string piece = bytes.substr(i, w);
      raw_.emplace(piece, name);
      hex_.emplace(to_hex(piece), name);
    }
    sizes_.insert(w);
  }
  void add_hex(const std::string& name, const std::string& hex_text) { add(name, from_hex(hex_text)); }
  size_t windows() const { return raw_.size(); }

  // Every place of `content` where a window shows (at most `limit` findings).
  std::vector<Finding> scan(const std::string& file, const std::string& content, size_t limit = 20) const {
    std::vector<Finding> out;
    if (raw_.empty()) return out;
    for (size_t w : sizes_) {
      for (size_t i = 0; i + w <= content.size() && out.size() < limit; ++i) {
        auto it = raw_.find(content.substr(i, w));
        if (it != raw_.end()) out.push_back(Finding{file, it->second, i, false});
      }
    }
    // The text in lower case, and again with the single spaces of a hex dump taken out (an offset
    // there is one in the shortened text).
    std::string lower = content;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto hex_at = [&lower](size_t i) { return i < lower.size() && std::isxdigit(static_cast<unsigned char>(lower[i])); };
    std::string joined;
    for (size_t i = 0; i < lower.size(); ++i) {
      // One or two spaces between hex digits (a dump's byte gap, its middle gap) are dropped.
      if (lower[i] == ' ' && i > 0 && hex_at(i - 1)) {
        const size_t run = lower[i + 1] == ' ' ? 2 : 1;
        if (hex_at(i + run)) {
          i += run - 1;
          continue;
        }
      }
      joined += lower[i];
    }
    for (const std::string* text : {&lower, &joined}) {
      const bool spaced = text == &joined;
      for (size_t w : sizes_) {
        for (size_t i = 0; i + 2 * w <= text->size() && out.size() < limit; ++i) {
          if (!std::isxdigit(static_cast<unsigned char>((*text)[i]))) continue;
          auto it = hex_.find(text->substr(i, 2 * w));
          if (it != hex_.end() && !(spaced && lower.find(text->substr(i, 2 * w)) != std::string::npos))
            out.push_back(Finding{file, it->second, i, true, spaced});
        }
      }
    }
    return out;
  }

  static std::string to_hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  }
  static std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }

 private:
  std::unordered_map<std::string, std::string> raw_;  // window -> secret name
  std::unordered_map<std::string, std::string> hex_;  // lower-case hex of a window -> secret name
  std::set<size_t> sizes_;  // 6, or the length of a shorter secret
};

}  // namespace secret_scan
