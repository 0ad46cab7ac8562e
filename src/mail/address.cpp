/*
 * Converts between a mailbox's serial number and denomination code and its text address, and
 * between a 32-bit value and base-32 text. Building writes the dotted serial groups with the class
 * name after '@'. Parsing accepts that form, or one without '@' whose last dotted group is the
 * code. Every parse failure returns RC_INVALID_PARAM and puts a user-facing reason in `message`,
 * through one helper.
 */
#include "mail/address.h"

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The array position is the denomination code, so this order fixes the mapping of codes to names
// in both directions.
const char* const kClassNames[kMailClassCount] = {"bit", "byte", "kilo", "mega", "giga", "epic"};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Sets the message, with the hint appended when `hint` is set, and returns RC_INVALID_PARAM so
// callers can return it directly.
ResultCode fail(std::string* message, const std::string& text, bool hint) {
  if (message) *message = hint ? text + kMailAddressHint : text;
  return RC_INVALID_PARAM;
}

}  // namespace

const char* mail_class_name(int denomination_code) {
  if (denomination_code < 0 || denomination_code >= kMailClassCount) return nullptr;
  return kClassNames[denomination_code];
}

int mail_class_code(std::string_view name) {
  for (int i = 0; i < kMailClassCount; ++i)
    if (iequal(name, kClassNames[i])) return i;
  return -1;
}

ResultCode mail_address_build(uint32_t serial, int denomination_code, std::string* out) {
  if (!out) return RC_INVALID_PARAM;
  out->clear();
  if (serial == 0 || serial > kMailSerialMax) return RC_INVALID_PARAM;
  const char* cls = mail_class_name(denomination_code);
  if (!cls) return RC_ERROR;
  char buf[320];
  // Splits the 24-bit serial into three bytes, and only the significant ones are printed: serial
  // 13310 is 51*256+254, so with code 0 it becomes "51.254@bit", while serial 7 becomes "7@bit".
  const unsigned hi = (serial >> 16) & 0xFF, mid = (serial >> 8) & 0xFF, lo = serial & 0xFF;
  if (serial >= 65536)
    snprintf(buf, sizeof buf, "%u.%u.%u@%s", hi, mid, lo, cls);
  else if (serial >= 256)
    snprintf(buf, sizeof buf, "%u.%u@%s", mid, lo, cls);
  else
    snprintf(buf, sizeof buf, "%u@%s", lo, cls);
  std::string s(buf);
  if (s.size() > kMailAddressMax) return RC_INVALID_PARAM;
  *out = std::move(s);
  return RC_OK;
}

ResultCode mail_address_parse(const std::string& text, uint32_t* serial, int* denomination_code, std::string* message) {
  if (message) message->clear();
  if (text.empty()) return fail(message, "Address is empty", false);
  if (text[0] == '@') return fail(message, "Address must not start with '@'", true);
  if (text.size() >= 256) return fail(message, "Address is too long", true);
  const size_t at = text.find('@');
  const bool has_at = at != std::string::npos;
  if (has_at && text.find('@', at + 1) != std::string::npos)
    return fail(message, "Address has more than one '@'", true);
  if (has_at && at + 1 == text.size()) return fail(message, "Missing denomination after '@'", true);

  const std::string_view numbers = has_at ? std::string_view(text).substr(0, at) : std::string_view(text);
  // Without '@', a trailing dot gets its own message. With '@', text such as "51.@bit" reaches the
  // empty-group check below.
  if (!has_at && numbers.back() == '.') return fail(message, "Address must not end with '.'", true);
  std::vector<unsigned> groups;
  size_t pos = 0;
  while (true) {
    const size_t dot = numbers.find('.', pos);
    const std::string_view g = numbers.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // The check runs before each push, so a fifth group is refused as soon as it is reached.
    if (groups.size() == 4) return fail(message, "Address has too many number groups", true);
    if (g.empty()) return fail(message, "Address has an empty number group", true);
    // Limiting a group to three digits keeps `v` at 999 or below, so it cannot overflow; values
    // from 256 to 999 are caught after the loop.
    if (g.size() > 3) return fail(message, "Each number in the address must be 0-255", true);
    unsigned v = 0;
    for (char c : g) {
      if (c < '0' || c > '9') return fail(message, "Address numbers may only contain digits", true);
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return fail(message, "Each number in the address must be 0-255", true);
    groups.push_back(v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }

  int code = -1;
  size_t serial_groups = groups.size();
  if (has_at) {
    // With '@', every group is part of the serial, so at most three groups (24 bits) are accepted.
    if (groups.size() > 3) return fail(message, "Address has too many number groups before '@'", true);
    code = mail_class_code(std::string_view(text).substr(at + 1));
    if (code < 0) return fail(message, "Denomination after '@' must be bit, byte, kilo, mega, giga or epic", false);
  } else {
    // Without '@', the last group is the code, so a single group would leave no serial. Up to
    // three groups before it form the serial.
    if (groups.size() == 1) return fail(message, "Address needs a serial number and a denomination", true);
    if (groups.back() > 5)
      return fail(message, "Denomination code must be 0-5 (bit, byte, kilo, mega, giga, epic)", false);
    code = static_cast<int>(groups.back());
    serial_groups = groups.size() - 1;
  }
  uint32_t sn = 0;
  for (size_t i = 0; i < serial_groups; ++i) sn = (sn << 8) | groups[i];
  // Catches all-zero serials such as "0@bit" or "0.0.3".
  if (sn == 0) return fail(message, "Serial number 0 is reserved and not a valid address", false);
  if (serial) *serial = sn;
  if (denomination_code) *denomination_code = code;
  return RC_OK;
}

// Digits are produced least significant first and then reversed. The do-while writes at least one
// digit, so 0 gives "A". Example: 33 is 1*32+1, which gives "BB".
ResultCode base32_encode(uint32_t value, std::string* out) {
  if (!out) return RC_INVALID_PARAM;
  char digits[kBase32MaxDigits + 1];
  size_t n = 0;
  do {
    digits[n++] = kBase32Alphabet[value % 32];
    value /= 32;
  } while (value != 0 && n < kBase32MaxDigits);
  out->assign(digits, n);
  std::reverse(out->begin(), out->end());
  return RC_OK;
}

ResultCode base32_decode(std::string_view text, uint32_t* value) {
  if (text.empty()) return RC_INVALID_PARAM;
  uint64_t v = 0;
  for (char c : text) {
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* p = nullptr;
    for (const char* a = kBase32Alphabet; *a; ++a)
      if (*a == up) p = a;
    if (!p || c == '\0') return RC_INVALID_PARAM;
    v = v * 32 + static_cast<uint64_t>(p - kBase32Alphabet);
    // `v` is at most 0xFFFFFFFF before each multiply, so v*32+31 cannot wrap in 64 bits, and the
    // check refuses any value above the u32 range as soon as it appears.
    if (v > 0xFFFFFFFFull) return RC_INVALID_PARAM;
  }
  if (value) *value = static_cast<uint32_t>(v);
  return RC_OK;
}
