/*
 * Turns a per-server status code into its verdict group, display letters and meaning, derives the
 * next code from how an attempt ended, and packs a coin's 25 codes into 13 bytes and back.
 * pown_update and pown_counts branch on pown_group, while the letter, listing and meaning
 * functions index or range-test the code directly. No function keeps state.
 */
#include "coins/pown.h"

PownGroup pown_group(uint8_t code) {
  if (code >= 7 && code <= 11) return POWN_GROUP_AUTHENTIC;
  if (code >= 12 && code <= 15) return POWN_GROUP_FAILED;
  return POWN_GROUP_UNKNOWN;
}

uint8_t pown_update(uint8_t old_code, bool passed, int outcome) {
  // A verdict replaces whatever was recorded before: an authentic code that now fails becomes 15,
  // and a failed one that now passes becomes 10.
  if (outcome == OUTCOME_ANSWERED) return passed ? POWN_AUTH_SUCCESS : POWN_FAIL_SUCCESS;
  // Without a verdict the old group is kept and only the outcome changes. The authentic group has
  // no timeout code, so a timeout there is recorded as 8, like a network error. Any other outcome
  // falls to the group's server-error code.
  switch (pown_group(old_code)) {
    case POWN_GROUP_FAILED:
      if (outcome == OUTCOME_NET_ERROR) return POWN_FAIL_NET_ERROR;
      if (outcome == OUTCOME_TIMEOUT) return POWN_FAIL_TIMEOUT;
      return POWN_FAIL_SERVER_ERROR;
    case POWN_GROUP_AUTHENTIC:
      if (outcome == OUTCOME_NET_ERROR || outcome == OUTCOME_TIMEOUT) return POWN_AUTH_NET_ERROR;
      return POWN_AUTH_SERVER_ERROR;
    default:
      if (outcome == OUTCOME_NET_ERROR) return POWN_NET_ERROR;
      if (outcome == OUTCOME_TIMEOUT) return POWN_TIMEOUT;
      return POWN_SERVER_ERROR;
  }
}

uint8_t pown_compose(int verdict, int outcome) {
  // Rows are indexed by AttemptOutcome. For example, a failed verdict with OUTCOME_TIMEOUT (3)
  // picks kFailed[3] = 12, and an outcome outside 0-4 uses entry 0 of the row.
  static const uint8_t kAuthentic[5] = {7, 8, 9, 8, 10};
  static const uint8_t kFailed[5] = {12, 13, 14, 12, 15};
  static const uint8_t kUnknown[5] = {0, 1, 2, 3, 0};
  const uint8_t* row = verdict == VERDICT_AUTHENTIC ? kAuthentic : verdict == VERDICT_FAILED ? kFailed : kUnknown;
  return outcome >= 0 && outcome <= 4 ? row[outcome] : row[0];
}

char pown_letter(uint8_t code) {
  static const char kLetters[] = ".nst???aNSA?TXEF";
  return code < 16 ? kLetters[code] : '?';
}

char pown_listing_letter(uint8_t code) {
  if (code == 0) return 'u';
  if (code == 1) return 'n';
  if (code == 3) return 't';
  if (code >= 7 && code <= 10) return 'p';
  if (code >= 12 && code <= 15) return 'f';
  return 'e';
}

std::string pown_listing_string(const uint8_t codes[kServerCount]) {
  std::string s;
  for (int i = 0; i < kServerCount; ++i) s += pown_listing_letter(codes[i]);
  return s;
}

const char* pown_meaning(uint8_t code) {
  static const char* const kMeanings[16] = {
      "Unknown/Untried",      "Unknown/NetError",       "Unknown/ServerError", "Unknown/Timeout",
      "Reserved",             "Reserved",               "Reserved",            "Authentic/Untried",
      "Authentic/NetError",   "Authentic/ServerError",  "Authentic/Success",   "Reserved",
      "Failed/Timeout",       "Failed/NetError",        "Failed/ServerError",  "Failed/Success",
  };
  return code < 16 ? kMeanings[code] : "Reserved";
}

PownCounts pown_counts(const uint8_t codes[kServerCount]) {
  PownCounts c;
  for (int i = 0; i < kServerCount; ++i) {
    switch (pown_group(codes[i])) {
      case POWN_GROUP_AUTHENTIC: ++c.authentic; break;
      case POWN_GROUP_FAILED: ++c.failed; break;
      default: ++c.unknown; break;
    }
  }
  return c;
}

std::string pown_string(const uint8_t codes[kServerCount], bool grouped) {
  std::string s;
  s.reserve(30);
  for (int i = 0; i < kServerCount; ++i) {
    s += pown_letter(codes[i]);
    // Spaces go after indices 4, 9, 14 and 19 but not 24, so grouped output is 29 characters,
    // within the reserved 30.
    if (grouped && i % 5 == 4 && i != kServerCount - 1) s += ' ';
  }
  return s;
}

void pown_pack(const uint8_t codes[kServerCount], uint8_t out[kPownPackedSize]) {
  // Codes are masked to their low nibble; for example, codes 10 and 15 pack into 0xAF.
  for (int k = 0; k < 12; ++k) out[k] = static_cast<uint8_t>(((codes[2 * k] & 0x0F) << 4) | (codes[2 * k + 1] & 0x0F));
  out[12] = static_cast<uint8_t>(((codes[24] & 0x0F) << 4) | kPownPackMarker);
}

void pown_unpack(const uint8_t in[kPownPackedSize], uint8_t codes[kServerCount]) {
  for (int k = 0; k < 12; ++k) {
    codes[2 * k] = in[k] >> 4;
    codes[2 * k + 1] = in[k] & 0x0F;
  }
  codes[24] = in[12] >> 4;
}

const char* grade_verdict_name(int verdict) {
  switch (verdict) {
    case GRADE_BANK: return "Bank";
    case GRADE_FRACKED: return "Fracked";
    case GRADE_LIMBO: return "Limbo";
    case GRADE_COUNTERFEIT: return "Counterfeit";
    default: return "Unknown";
  }
}
