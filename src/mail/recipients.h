// Recipients typed by the user: each token of a To, Cc or Bcc list is resolved through the address
// book (an exact address, a known serial number) or read as an address, and the list becomes the
// entries the senders address. Any thread (the address book takes the database lock).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/pelko_contacts.h"

enum RecipientType : uint8_t { RECIPIENT_TO = 0, RECIPIENT_CC = 1, RECIPIENT_BCC = 2 };

struct PelkoRecipient {
  uint32_t serial_number = 0;
  uint8_t denomination = 0;
  uint8_t type = RECIPIENT_TO;
  uint8_t beacon = 11;
  uint8_t secondary_beacon = 14;
  std::string display;  // at most 255 characters
};

inline constexpr size_t kRecipientTextMax = 12849;

// One token: the contact whose address is the token; else for digits only, the contact of that
// serial number; else for a token holding '.' or '@', the parsed address (the known contact of its
// serial, or a fresh record with the canonical address). Beacons are always 11 and 14.
// RC_OK; RC_NOT_FOUND; RC_INVALID_PARAM with the parser's message in `message` (optional).
ResultCode recipient_resolve_token(const std::string& token, PelkoContact* out, std::string* message = nullptr);

// A list split at ',' and ';' (the first 12849 characters), tokens trimmed of spaces and tabs,
// empty ones skipped. A token that does not resolve but is a positive decimal number becomes that
// serial with denomination 1; any other is skipped (logged). At most `capacity` entries.
std::vector<PelkoRecipient> recipient_resolve_list(const std::string& text, uint8_t type, size_t capacity);
