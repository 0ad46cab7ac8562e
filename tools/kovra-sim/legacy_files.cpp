/*
 * Converts between the two legacy coin file formats and lists of SimLegacyCoin. Reading picks the
 * format by file name and loads the whole file into memory. It then either walks the ZBv1 JSON
 * text with a small forward-only cursor or slices the ZBv2 bytes into fixed-size records. Writing
 * builds the whole file in memory, writes it through durable_write without sync and wipes the
 * buffer. On read, a coin that fails a record-level check is dropped, while a broken layout fails
 * the whole file.
 */
#include "legacy_files.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/durable_write.h"
#include "sim_cipher.h"

namespace {

constexpr size_t kV2Header = 32;
// Each record holds 3 serial bytes and 13 unused bytes, then 25 × 16 = 400 bytes of numbers
// starting at offset 16.
constexpr size_t kV2Record = 416;
constexpr size_t kV2NumbersAt = 16;
constexpr uint32_t kV1MaxSerial = 16777216;
// Caps a .stack file's size, since the whole file is read into memory before it is parsed.
constexpr size_t kMaxStackBytes = 52428800;

bool ends_with_nocase(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(uint8_t(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

// A small reader of the stack's JSON text: strings, numbers, and any other value skipped whole.
class StackText {
 public:
  explicit StackText(const std::string& t) : t_(t) {}
  size_t at = 0;

  void space() {
    while (at < t_.size() && std::isspace(uint8_t(t_[at]))) ++at;
  }
  bool eat(char c) {
    space();
    if (at < t_.size() && t_[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // A quoted string (escapes kept as two characters; the stack's texts need none).
  bool string(std::string* out) {
    space();
    if (at >= t_.size() || t_[at] != '"') return false;
    out->clear();
    for (++at; at < t_.size(); ++at) {
      // Only the character after a backslash is kept, so an escaped quote lands in the string
      // without ending it.
      if (t_[at] == '\\' && at + 1 < t_.size()) {
        out->push_back(t_[++at]);
      } else if (t_[at] == '"') {
        ++at;
        return true;
      } else {
        out->push_back(t_[at]);
      }
    }
    return false;
  }
  // Any value, without recursion: nesting is counted, strings are stepped over.
  bool skip() {
    space();
    std::string ignored;
    int depth = 0;
    while (at < t_.size()) {
      const char c = t_[at];
      if (c == '"') {
        if (!string(&ignored)) return false;
        if (depth == 0) return true;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return true;  // the end of the object holding a bare value
        if (--depth == 0) {
          ++at;
          return true;
        }
      } else if (c == ',' && depth == 0) {
        return true;
      }
      ++at;
    }
    return depth == 0;
  }
  // "sn": a bare number or a quoted decimal.
  bool number(uint64_t* out) {
    std::string text;
    space();
    if (at < t_.size() && t_[at] == '"') {
      if (!string(&text)) return false;
    } else {
      while (at < t_.size() && std::isdigit(uint8_t(t_[at]))) text.push_back(t_[at++]);
    }
    // At most 10 digits, so the 64-bit result cannot overflow; the serial's range is checked
    // later, in read_stack.
    if (text.empty() || text.size() > 10) return false;
    *out = 0;
    for (char c : text) {
      if (!std::isdigit(uint8_t(c))) return false;
      *out = *out * 10 + uint64_t(c - '0');
    }
    return true;
  }
  size_t find_key(const char* key) const {
    const size_t at_key = t_.find(std::string("\"") + key + "\"");
    return at_key == std::string::npos ? at_key : at_key + std::strlen(key) + 2;
  }

 private:
  const std::string& t_;
};

bool hex_number(const std::string& s, Secret* out) {
  if (s.size() != 32) return false;
  Secret n(16);
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    // isxdigit is checked first because %2x on its own would also accept a sign or a leading
    // space.
    if (!std::isxdigit(uint8_t(s[2 * i])) || !std::isxdigit(uint8_t(s[2 * i + 1])) ||
        std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1)
      return false;
    n[i] = uint8_t(v);
  }
  *out = std::move(n);
  return true;
}

ResultCode read_stack(const std::string& text, std::vector<SimLegacyCoin>* coins) {
  StackText r(text);
  // The coin array is the first '[' after the key. "zb" is tried only when "zorbit" does not
  // appear anywhere in the text.
  size_t key = r.find_key("zorbit");
  if (key == std::string::npos) key = r.find_key("zb");
  if (key == std::string::npos) return RC_CORRUPT_FILE;
  const size_t open = text.find('[', key);
  if (open == std::string::npos) return RC_CORRUPT_FILE;
  r.at = open + 1;
  while (r.eat('{')) {
    uint64_t sn = 0;
    bool has_sn = false, has_an = false;
    std::vector<Secret> numbers(kSimServers, Secret(16));
    std::string name;
    while (r.string(&name)) {
      if (!r.eat(':')) return RC_CORRUPT_FILE;
      if (name == "sn") {
        if (!r.number(&sn)) return RC_CORRUPT_FILE;
        has_sn = true;
      } else if (name == "an" && r.eat('[')) {
        has_an = true;
        std::string hex;
        for (size_t slot = 0; r.string(&hex); ++slot) {
          // Strings past the server count are read and dropped. A string that is not 32 hex digits
          // leaves its slot as it was.
          if (slot < numbers.size()) hex_number(hex, &numbers[slot]);
          r.eat(',');
        }
        if (!r.eat(']')) return RC_CORRUPT_FILE;
      } else if (!r.skip()) {
        return RC_CORRUPT_FILE;
      }
      r.eat(',');
    }
    if (!r.eat('}')) return RC_CORRUPT_FILE;
    r.eat(',');
    // An object is kept as a coin only if it has both fields and a serial in 1..kV1MaxSerial;
    // other objects are skipped without failing the file.
    if (has_sn && has_an && sn != 0 && sn <= kV1MaxSerial)
      coins->push_back({{kSimLegacyGen1, uint32_t(sn)}, std::move(numbers)});
  }
  return coins->empty() ? RC_CORRUPT_FILE : RC_OK;
}

ResultCode read_v2(const std::string& bytes, std::vector<SimLegacyCoin>* coins) {
  // The bytes after the header must be a whole, non-zero number of records. For example, 32 + 2 ×
  // 416 = 864 bytes holds two coins, while 865 bytes is corrupt.
  if (bytes.size() <= kV2Header || (bytes.size() - kV2Header) % kV2Record != 0) return RC_CORRUPT_FILE;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t at = kV2Header; at < bytes.size(); at += kV2Record) {
    const uint32_t serial = be24(b + at);
    if (serial == 0) continue;
    SimLegacyCoin c{{kSimLegacyGen2, serial}, {}};
    for (int s = 0; s < kSimServers; ++s) c.numbers.emplace_back(b + at + kV2NumbersAt + 16 * size_t(s), 16);
    coins->push_back(std::move(c));
  }
  return coins->empty() ? RC_CORRUPT_FILE : RC_OK;
}

}  // namespace

ResultCode sim_read_legacy_file(const std::string& path, std::vector<SimLegacyCoin>* coins) {
  coins->clear();
  const bool stack = ends_with_nocase(path, ".stack");
  if (!stack && !ends_with_nocase(path, ".bin")) return RC_INVALID_PARAM;
  std::ifstream in(path, std::ios::binary);
  if (!in) return RC_FILE;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return RC_FILE;
  if (stack) return bytes.empty() || bytes.size() > kMaxStackBytes ? RC_CORRUPT_FILE : read_stack(bytes, coins);
  // A .bin file shorter than 4 bytes, or one whose first byte is not zero, is reported as
  // RC_INVALID_PARAM (not a legacy file) rather than as corrupt.
  if (bytes.size() < 4 || bytes[0] != 0) return RC_INVALID_PARAM;
  return read_v2(bytes, coins);
}

ResultCode sim_write_legacy_file(const std::string& path, const std::vector<SimLegacyCoin>& coins) {
  if (coins.empty()) return RC_INVALID_PARAM;
  // The first coin's generation picks the format. Any later coin of another generation, or one
  // without exactly kSimServers numbers, fails the whole call before anything is written.
  const uint8_t generation = coins.front().id.generation;
  std::string out;
  if (generation == kSimLegacyGen1) {
    out = "{\"zorbit\":[";
    for (size_t c = 0; c < coins.size(); ++c) {
      if (coins[c].id.generation != generation || coins[c].numbers.size() != size_t(kSimServers))
        return RC_INVALID_PARAM;
      out += (c ? ",{\"sn\":\"" : "{\"sn\":\"") + std::to_string(coins[c].id.serial) + "\",\"an\":[";
      for (int s = 0; s < kSimServers; ++s) {
        char hex[33];
        // Each number becomes 32 lowercase hex digits. snprintf writes a NUL after each pair; the
        // next pair overwrites it, and std::string(hex, 32) leaves out the last one.
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", coins[c].numbers[size_t(s)][size_t(i)]);
        out += (s ? ",\"" : "\"") + std::string(hex, 32) + "\"";
      }
      out += "]}";
    }
    out += "]}";
  } else if (generation == kSimLegacyGen2) {
    out.assign(kV2Header, '\0');
    for (const SimLegacyCoin& c : coins) {
      if (c.id.generation != generation || c.id.serial > 0xFFFFFF || c.numbers.size() != size_t(kSimServers))
        return RC_INVALID_PARAM;
      std::string rec(kV2Record, '\0');
      put_be24(reinterpret_cast<uint8_t*>(rec.data()), c.id.serial);
      for (int s = 0; s < kSimServers; ++s)
        std::memcpy(rec.data() + kV2NumbersAt + 16 * size_t(s), c.numbers[size_t(s)].data(), 16);
      out += rec;
    }
  } else {
    return RC_INVALID_PARAM;
  }
  DurableOptions quick;
  quick.sync = false;
  ResultCode rc = durable_write(path, out, quick);
  // The buffer holds every number in hex or raw form, so it is wiped whether or not the write
  // succeeded.
  OPENSSL_cleanse(out.data(), out.size());
  return rc;
}
