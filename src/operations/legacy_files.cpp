/*
 * Turns the legacy coin files of both generations into LegacyCoin records, judges their expiry,
 * and cuts files that are too large into parts. A file's generation comes from its name and, for
 * ".bin", its first byte. Stack text is read by a non-recursive cursor that takes "sn", "an" and
 * "ed" from each object of the "zorbit" (or "zb") array, while a ZBv2 file is a fixed header
 * followed by fixed-size records. legacy_part_sizes sets the cut points that legacy_split_file
 * uses to write parts in the file's own format before it removes the whole file. Buffers that held
 * coin text are zero-filled once used.
 */
#include "operations/legacy_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

// Each character of s is lowercased and compared with the suffix exactly as written, so the suffix
// must be given in lowercase: "A.STACK" matches ".stack".
bool ends_with_ci(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t k = 0; k < n; ++k) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + k])) != suffix[k]) return false;
  }
  return true;
}

// Returns -1 for anything that is not a hex digit, and read_an stops filling a slot at the first
// one it meets.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A cursor over stack text. Every step checks the end; nothing recurses.
class StackScanner {
 public:
  explicit StackScanner(std::string_view t) : t_(t) {}
  size_t pos = 0;
  bool at_end() const { return pos >= t_.size(); }
  char peek() const { return at_end() ? '\0' : t_[pos]; }
  void skip_space() {
    while (!at_end() && is_space(t_[pos])) ++pos;
  }
  // At a '"': the raw text up to the closing quote (escapes kept as written); false when the
  // string does not end.
  bool read_string(std::string_view* out) {
    // Returns false at once when the cursor is not on a quote, so callers check the peeked
    // character first.
    if (peek() != '"') return false;
    const size_t start = ++pos;
    while (!at_end()) {
      const char c = t_[pos];
      // A backslash skips itself and the next character, so an escaped quote never closes the
      // string; a trailing backslash can carry pos past the end, which at_end still treats as the
      // end.
      if (c == '\\') {
        pos += 2;
        continue;
      }
      if (c == '"') {
        *out = t_.substr(start, pos - start);
        ++pos;
        return true;
      }
      ++pos;
    }
    // Clamps the cursor to the end so callers see at_end after an unterminated string.
    pos = t_.size();
    return false;
  }
  // Skips one value of any kind: strings with escapes, arrays and objects by a depth count.
  void skip_value() {
    // Stops after a whole string, array or object at depth 0; a bare number or word runs up to the
    // next ',' or closer at depth 0 and leaves it unread. Because of this, pos may not move at
    // all, and callers step one character forward themselves when that happens.
    skip_space();
    size_t depth = 0;
    while (!at_end()) {
      const char c = t_[pos];
      if (c == '"') {
        std::string_view ignored;
        if (!read_string(&ignored)) return;
      } else if (c == '[' || c == '{') {
        ++depth;
        ++pos;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return;  // the end of the enclosing container
        --depth;
        ++pos;
      } else if (c == ',' && depth == 0) {
        return;
      } else {
        ++pos;
      }
      // Checked after the character is consumed: a string at depth 0, or the closer that brings
      // depth back to 0, finishes the value.
      if (depth == 0 && (c == '"' || c == ']' || c == '}')) return;
    }
  }
  std::string_view text() const { return t_; }

 private:
  std::string_view t_;
};

// Reads an unsigned decimal; false when there is no digit or it passes `max`.
bool parse_decimal(std::string_view s, uint64_t max, uint64_t* out) {
  size_t k = 0;
  uint64_t v = 0;
  bool overflow = false;
  for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
    const uint64_t d = static_cast<uint64_t>(s[k] - '0');
    // v*10+d would pass max exactly when v > (max-d)/10. With max 4294967295, v 429496729 and d 5
    // the bound is 429496729, so the result 4294967295 is kept; with d 6 the bound is 429496728
    // and overflow is set.
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  // Digits after an overflow are still consumed. Text after the last digit is ignored, so "12abc"
  // reads as 12.
  if (k == 0 || overflow) return false;
  *out = v;
  return true;
}

// Saturating read of leading digits (an expiry part); 0 when there are none.
uint64_t leading_number(std::string_view s, uint64_t cap) {
  uint64_t v = 0;
  for (size_t k = 0; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
    // v never exceeds cap before this multiply, so small caps such as 255 or 65535 cannot wrap:
    // "2024" with cap 255 gives 255 and "07" gives 7.
    v = v * 10 + static_cast<uint64_t>(s[k] - '0');
    if (v > cap) v = cap;
  }
  return v;
}

// Finds the quoted key `key` followed by ':'; npos when absent.
size_t find_key(std::string_view text, std::string_view quoted) {
  // The search is plain text and ignores nesting, so the quoted word inside another value also
  // matches when a ':' follows it. A match without a ':' is passed over one character at a time,
  // and on success the result is the position just after the ':'.
  size_t at = 0;
  while ((at = text.find(quoted, at)) != std::string_view::npos) {
    size_t k = at + quoted.size();
    while (k < text.size() && is_space(text[k])) ++k;
    if (k < text.size() && text[k] == ':') return k + 1;
    at += 1;
  }
  return std::string_view::npos;
}

struct ObjectFields {
  bool has_sn = false, has_an = false, sn_ok = false;
  uint64_t sn = 0;
  uint8_t month = 0;
  uint16_t year = 0;
};

// Reads "an" at an '[': strings fill the next slots.
void read_an(StackScanner& s, LegacyCoin* coin) {
  // Precondition: the cursor is on the '['. Strings fill slots 0 upward, and a string past
  // kServerCount is read but dropped.
  ++s.pos;  // '['
  int slot = 0;
  while (!s.at_end()) {
    s.skip_space();
    const char c = s.peek();
    if (c == ']') {
      ++s.pos;
      return;
    }
    if (c == ',') {
      ++s.pos;
      continue;
    }
    if (c == '"') {
      std::string_view str;
      if (!s.read_string(&str)) return;
      if (slot < kServerCount) {
        // A string of the wrong length still uses up its slot but writes nothing into it.
        if (str.size() == 2 * kAnSize) {
          for (size_t b = 0; b < kAnSize; ++b) {
            const int hi = hex_digit(str[2 * b]), lo = hex_digit(str[2 * b + 1]);
            // A bad hex pair stops the slot there, keeping the bytes already decoded.
            if (hi < 0 || lo < 0) break;
            coin->an[slot][b] = static_cast<uint8_t>(hi << 4 | lo);
          }
        }
        ++slot;
      }
      continue;
    }
    const size_t before = s.pos;
    s.skip_value();
    if (s.pos == before) ++s.pos;  // a stray closing bracket of another kind
  }
}

}  // namespace

int legacy_file_generation(const std::string& path) {
  const std::string name = base_name(path);
  // ".stack" counts as generation 1 from the name alone; a ".bin" file counts as generation 2 only
  // when four bytes can be read and the first is zero, and any other case gives 0.
  if (ends_with_ci(name, ".stack")) return kLegacyGeneration1;
  if (!ends_with_ci(name, ".bin")) return 0;
  int fd = -1;
  uint64_t size = 0;
  if (open_regular_file(path, &fd, &size) != RC_OK) return 0;
  uint8_t head[4];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == 4 && head[0] == 0 ? kLegacyGeneration2 : 0;
}

ResultCode legacy_parse_stack(std::string_view text, uint32_t file_index, std::vector<LegacyCoin>* out) {
  if (!out) return RC_INVALID_PARAM;
  // "zorbit" is tried before "zb". The array is the first '[' anywhere after that key's colon.
  size_t at = find_key(text, "\"zorbit\"");
  if (at == std::string_view::npos) at = find_key(text, "\"zb\"");
  if (at == std::string_view::npos) {
    log_error(CAT_CMD, "No zorbit array in stack file");
    return RC_CORRUPT_FILE;
  }
  const size_t open = text.find('[', at);
  if (open == std::string_view::npos) return RC_CORRUPT_FILE;
  StackScanner s(text);
  s.pos = open + 1;
  // Coins are appended to out; success means this call added at least one.
  const size_t before = out->size();
  LegacyCoin coin;
  // Array level: objects become coins; anything else is skipped.
  while (!s.at_end()) {
    s.skip_space();
    const char c = s.peek();
    if (c == ']') break;
    if (c == ',') {
      ++s.pos;
      continue;
    }
    if (c != '{') {
      const size_t p = s.pos;
      s.skip_value();
      if (s.pos == p) ++s.pos;
      continue;
    }
    ++s.pos;
    // Reset for each object so no field of the previous coin carries over.
    coin = LegacyCoin();
    ObjectFields f;
    bool closed = false;  // an object cut off by the end of the text is no coin
    while (!s.at_end()) {
      s.skip_space();
      const char m = s.peek();
      if (m == '}') {
        ++s.pos;
        closed = true;
        break;
      }
      if (m == ',') {
        ++s.pos;
        continue;
      }
      std::string_view key;
      if (m != '"') {
        const size_t p = s.pos;
        s.skip_value();
        if (s.pos == p) ++s.pos;
        continue;
      }
      // An unterminated key ends the object with closed still false, so that object yields no
      // coin.
      if (!s.read_string(&key)) break;
      s.skip_space();
      // A key without a ':' is dropped, and scanning resumes at whatever follows it.
      if (s.peek() != ':') continue;
      ++s.pos;
      s.skip_space();
      if (key == "sn") {
        f.has_sn = true;
        std::string_view v;
        // The serial may be a quoted string or a bare number. A later "sn" in the same object
        // overrides an earlier one.
        if (s.peek() == '"') {
          if (!s.read_string(&v)) break;
        } else {
          const size_t start = s.pos;
          while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') ++s.pos;
          v = s.text().substr(start, s.pos - start);
          // Any other kind of value is skipped whole, and the empty v makes sn_ok false.
          if (v.empty()) s.skip_value();
        }
        f.sn_ok = parse_decimal(v, UINT32_MAX, &f.sn);
      } else if (key == "an" && s.peek() == '[') {
        f.has_an = true;
        read_an(s, &coin);
      } else if (key == "ed" && s.peek() == '"') {
        std::string_view v;
        if (!s.read_string(&v)) break;
        // "ed" is read as month-dash-year, so "3-2021" gives month 3 and year 2021. Without a dash
        // both stay 0, and year 0 means the coin never expires.
        const size_t dash = v.find('-');
        if (dash != std::string_view::npos) {
          f.month = static_cast<uint8_t>(leading_number(v.substr(0, dash), 255));
          f.year = static_cast<uint16_t>(leading_number(v.substr(dash + 1), 65535));
        }
      } else {
        s.skip_value();
      }
    }
    // Serial 0 and serials above kLegacyV1MaxSerial are dropped silently, as are objects that lack
    // "an".
    if (closed && f.has_sn && f.has_an && f.sn_ok && f.sn != 0 && f.sn <= kLegacyV1MaxSerial) {
      coin.serial_number = static_cast<uint32_t>(f.sn);
      coin.generation = kLegacyGeneration1;
      coin.group = legacy_group_byte(kLegacyGeneration1, coin.serial_number);
      coin.expiry_month = f.month;
      coin.expiry_year = f.year;
      coin.file_index = file_index;
      out->push_back(coin);
    }
  }
  return out->size() > before ? RC_OK : RC_CORRUPT_FILE;
}

ResultCode legacy_parse_zbv2(std::string_view bytes, uint32_t file_index, std::vector<LegacyCoin>* out) {
  if (!out) return RC_INVALID_PARAM;
  if (bytes.size() < kZbv2HeaderBytes) return RC_CORRUPT_FILE;
  const size_t body = bytes.size() - kZbv2HeaderBytes;
  // The body must be a whole, non-zero number of records. A header with nothing after it is
  // corrupt.
  if (body == 0 || body % kZbv2RecordBytes != 0) {
    log_error(CAT_CMD, "ZB2 file has invalid data size: %ld", static_cast<long>(body));
    return RC_CORRUPT_FILE;
  }
  const size_t before = out->size();
  out->reserve(before + body / kZbv2RecordBytes);
  for (size_t off = kZbv2HeaderBytes; off < bytes.size(); off += kZbv2RecordBytes) {
    const auto* r = reinterpret_cast<const uint8_t*>(bytes.data() + off);
    // The serial is the first three record bytes read big-endian: 01 02 03 gives 66051. A record
    // with serial 0 is skipped.
    const uint32_t sn = uint32_t(r[0]) << 16 | uint32_t(r[1]) << 8 | uint32_t(r[2]);
    if (sn == 0) continue;
    LegacyCoin& c = out->emplace_back();
    c.serial_number = sn;
    c.generation = kLegacyGeneration2;
    c.group = 0;
    // The record's bytes from offset 16 fill every slot of an. Generation-2 coins carry group 0.
    std::memcpy(c.an, r + 16, sizeof c.an);
    c.file_index = file_index;
  }
  return out->size() > before ? RC_OK : RC_CORRUPT_FILE;
}

ResultCode legacy_read_file(const std::string& path, int generation, uint32_t file_index,
                            std::vector<LegacyCoin>* out) {
  if (generation != kLegacyGeneration1 && generation != kLegacyGeneration2) return RC_INVALID_PARAM;
  uint64_t size = 0;
  int fd = -1;
  // The file is opened only to confirm it is a regular file and learn its size; the content is
  // read later by path.
  ResultCode rc = open_regular_file(path, &fd, &size);
  if (rc != RC_OK) {
    log_error(CAT_CMD, generation == 1 ? "Cannot open stack file: %s" : "Cannot open ZB2 file: %s", path.c_str());
    return RC_FILE;
  }
  ::close(fd);
  // An empty stack file, or one over kStackMaxBytes, is refused before reading, and the same cap
  // bounds the read below.
  if (generation == kLegacyGeneration1 && (size == 0 || size > kStackMaxBytes)) return RC_CORRUPT_FILE;
  // A ZBv2 file of 65,535 records is 27 MB; anything far past that is no coin file.
  if (generation == kLegacyGeneration2 && size > kZbv2HeaderBytes + kZbv2RecordBytes * 16777216ULL)
    return RC_CORRUPT_FILE;
  std::string bytes;
  rc = read_regular_file(path, &bytes, generation == 1 ? kStackMaxBytes : SIZE_MAX);
  if (rc != RC_OK) {
    log_error(CAT_CMD, generation == 1 ? "Cannot open stack file: %s" : "Cannot open ZB2 file: %s", path.c_str());
    // Running out of memory is passed on as RC_MEMORY; every other read failure becomes RC_FILE.
    return rc == RC_MEMORY ? RC_MEMORY : RC_FILE;
  }
  const ResultCode parsed = generation == kLegacyGeneration1 ? legacy_parse_stack(bytes, file_index, out)
                                                             : legacy_parse_zbv2(bytes, file_index, out);
  // The text holds the coins' numbers: wiped like the coins themselves.
  std::fill(bytes.begin(), bytes.end(), '\0');
  return parsed;
}

LegacyDate legacy_today() {
  const time_t now = time(nullptr);
  struct tm tm_local {};
  // Uses local time; month is 1 to 12.
  localtime_r(&now, &tm_local);
  LegacyDate d;
  d.year = tm_local.tm_year + 1900;
  d.month = tm_local.tm_mon + 1;
  return d;
}

bool legacy_coin_expired(const LegacyCoin& coin, const LegacyDate& today) {
  if (coin.expiry_year == 0) return false;
  // Month 0 counts as January. A coin expires only when its month lies strictly before today's, so
  // "3-2020" is still live in March 2020 and expired in April.
  const int month = coin.expiry_month == 0 ? 1 : coin.expiry_month;
  return coin.expiry_year < today.year || (coin.expiry_year == today.year && month < today.month);
}

std::vector<size_t> legacy_part_sizes(const std::vector<LegacyCoin>& coins) {
  std::vector<size_t> parts;
  size_t n = 0;
  uint64_t units = 0;
  for (const LegacyCoin& c : coins) {
    const uint64_t v = legacy_coin_units(c);
    // Greedy: a new part starts before any coin that would push the count past kLegacyBatchCoins
    // or the units past kLegacyBatchUnits. Because n > 0 is required, a single coin worth more
    // than the unit limit still forms a part of its own.
    if (n > 0 && (n >= kLegacyBatchCoins || units + v > kLegacyBatchUnits)) {
      parts.push_back(n);
      n = 0;
      units = 0;
    }
    ++n;
    units += v;
  }
  // The sizes add up to coins.size(), and empty input gives no parts.
  if (n > 0) parts.push_back(n);
  return parts;
}

bool legacy_needs_split(const std::vector<LegacyCoin>& coins) {
  if (coins.size() > kLegacyBatchCoins) return true;
  uint64_t units = 0;
  for (const LegacyCoin& c : coins) units += legacy_coin_units(c);
  return units > kLegacyBatchUnits;
}

namespace {

std::string stack_text(const LegacyCoin* coins, size_t count) {
  // Writes each coin as {"sn":"N","an":[hex,...],"ed":"M-Y"}, the form legacy_parse_stack reads
  // back. The serial is quoted, and "ed" is left out when the year is 0.
  std::string out = "{\"zorbit\":[";
  out.reserve(count * 960 + 16);
  static const char kHex[] = "0123456789abcdef";
  for (size_t k = 0; k < count; ++k) {
    const LegacyCoin& c = coins[k];
    char sn[32];
    std::snprintf(sn, sizeof sn, "{\"sn\":\"%u\",\"an\":[", c.serial_number);
    if (k) out += ',';
    out += sn;
    for (int s = 0; s < kServerCount; ++s) {
      if (s) out += ',';
      out += '"';
      for (size_t b = 0; b < kAnSize; ++b) {
        out += kHex[c.an[s][b] >> 4];
        out += kHex[c.an[s][b] & 15];
      }
      out += '"';
    }
    if (c.expiry_year != 0) {
      char ed[48];
      std::snprintf(ed, sizeof ed, "],\"ed\":\"%u-%u\"}", unsigned(c.expiry_month), unsigned(c.expiry_year));
      out += ed;
    } else {
      out += "]}";
    }
  }
  out += "]}";
  return out;
}

std::string zbv2_bytes(const std::string& header, const LegacyCoin* coins, size_t count) {
  std::string out = header;
  // Records start zeroed, so every byte other than the serial and the an bytes stays 0.
  out.resize(kZbv2HeaderBytes + count * kZbv2RecordBytes, '\0');
  for (size_t k = 0; k < count; ++k) {
    char* r = out.data() + kZbv2HeaderBytes + k * kZbv2RecordBytes;
    r[0] = static_cast<char>(coins[k].serial_number >> 16);
    r[1] = static_cast<char>(coins[k].serial_number >> 8);
    r[2] = static_cast<char>(coins[k].serial_number);
    std::memcpy(r + 16, coins[k].an, sizeof coins[k].an);
  }
  return out;
}

}  // namespace

ResultCode legacy_write_stack(const std::string& path, const LegacyCoin* coins, size_t count) {
  if (path.empty() || !coins || count == 0) return RC_INVALID_PARAM;
  std::string text = stack_text(coins, count);
  DurableOptions opt;
  // With no_replace set, a file already at the path is not written over. Any write failure is
  // reported as RC_FILE.
  opt.no_replace = true;
  const ResultCode rc = durable_write(path, text, opt);
  std::fill(text.begin(), text.end(), '\0');
  return rc == RC_OK ? RC_OK : RC_FILE;
}

ResultCode legacy_split_file(const std::string& folder, const std::string& name, int generation,
                             const std::vector<LegacyCoin>& coins, int* parts) {
  if (parts) *parts = 0;
  if (coins.empty()) return RC_CORRUPT_FILE;
  const std::string whole = path_join(folder, name);
  std::string header;
  // Each generation-2 part reuses the header of the whole file, which is read once here.
  if (generation == kLegacyGeneration2) {
    int fd = -1;
    uint64_t size = 0;
    if (open_regular_file(whole, &fd, &size) != RC_OK) return RC_FILE;
    header.resize(kZbv2HeaderBytes);
    const ssize_t n = ::read(fd, header.data(), kZbv2HeaderBytes);
    ::close(fd);
    if (n != static_cast<ssize_t>(kZbv2HeaderBytes)) return RC_CORRUPT_FILE;
  } else if (generation != kLegacyGeneration1) {
    return RC_INVALID_PARAM;
  }
  const std::vector<size_t> sizes = legacy_part_sizes(coins);
  std::vector<std::string> written;
  size_t at = 0;
  ResultCode rc = RC_OK;
  // The loop stops at the first failed part; the parts already written are then removed.
  for (size_t p = 0; p < sizes.size() && rc == RC_OK; ++p) {
    char suffix[32];
    // Parts are named after the whole with a counter from 00: "a.bin" becomes "a.bin.p00.bin",
    // "a.bin.p01.bin" and so on.
    std::snprintf(suffix, sizeof suffix, ".p%02zu.%s", p, generation == 1 ? "stack" : "bin");
    const std::string part = path_join(folder, name + suffix);
    if (generation == kLegacyGeneration1) {
      rc = legacy_write_stack(part, coins.data() + at, sizes[p]);
    } else {
      std::string bytes = zbv2_bytes(header, coins.data() + at, sizes[p]);
      DurableOptions opt;
      opt.no_replace = true;
      rc = durable_write(part, bytes, opt) == RC_OK ? RC_OK : RC_FILE;
      std::fill(bytes.begin(), bytes.end(), '\0');
    }
    if (rc == RC_OK) written.push_back(part);
    at += sizes[p];
  }
  if (rc != RC_OK) {
    for (const std::string& w : written) remove_file(w);
    return RC_FILE;
  }
  if (remove_file(whole) != RC_OK) {
    // Both the whole and its parts would be converted: take the parts back.
    for (const std::string& w : written) remove_file(w);
    return RC_FILE;
  }
  // Syncs the folder so the removal of the whole file is durable after the parts were written.
  sync_folder_of(whole);
  // The part count is set only on success; on every failure it stays 0.
  if (parts) *parts = static_cast<int>(sizes.size());
  return RC_OK;
}
