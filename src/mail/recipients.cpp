/*
 * Turns typed recipient text into recipient entries. recipient_resolve_list cuts and splits the
 * text, trims each token and passes it to recipient_resolve_token. That function first looks for a
 * contact whose address is the token, then looks up a contact by serial for an all-digit token,
 * then parses a token holding '.' or '@' as an address. A token the resolver refuses falls back to
 * a bare positive serial; anything else is logged and dropped.
 */
#include "mail/recipients.h"

#include "mail/address.h"
#include "mail/pelko_db.h"
#include "runtime/log.h"

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// 1..UINT32_MAX written in decimal digits only.
bool positive_decimal(const std::string& s, uint32_t* out) {
  // The ten-digit cap keeps stoull within range; "4294967296" passes it but fails the check below.
  if (!all_digits(s) || s.size() > 10) return false;
  const unsigned long long v = std::stoull(s);
  if (v == 0 || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

ResultCode recipient_resolve_token(const std::string& token, PelkoContact* out, std::string* message) {
  if (message) message->clear();
  PelkoContact c;
  ResultCode rc = RC_NOT_FOUND;
  if (!token.empty() && contact_get_by_address(token, &c) == RC_OK) {
    rc = RC_OK;
  } else if (all_digits(token)) {
    uint32_t sn = 0;
    // An all-digit token naming no contact, or "0", stays RC_NOT_FOUND and never reaches the
    // address branch.
    if (positive_decimal(token, &sn) && contact_get(sn, &c) == RC_OK) rc = RC_OK;
  } else if (token.find_first_of(".@") != std::string::npos) {
    uint32_t sn = 0;
    int code = 0;
    if (mail_address_parse(token, &sn, &code, message) != RC_OK) return RC_INVALID_PARAM;
    // A parsed address with no contact still resolves: a fresh record carries the parsed serial,
    // class and canonical address.
    if (contact_get(sn, &c) != RC_OK) {
      c = PelkoContact{};
      c.serial_number = sn;
      c.custom_sn = sn;
      c.denomination = static_cast<int8_t>(code);
      c.class_name = mail_class_name(code);
      mail_address_build(sn, code, &c.auto_address);
    }
    rc = RC_OK;
  }
  if (rc != RC_OK) return rc;
  // Beacons are overwritten whichever branch found the contact.
  c.beacon_kovra = 11;
  c.secondary_beacon_kovra = 14;
  if (out) *out = std::move(c);
  return RC_OK;
}

std::vector<PelkoRecipient> recipient_resolve_list(const std::string& text, uint8_t type, size_t capacity) {
  std::vector<PelkoRecipient> out;
  const std::string kept = pelko_cut(text, kRecipientTextMax);
  size_t pos = 0;
  // pos may equal kept.size(), so a trailing ',' yields an empty last token that is skipped; the
  // loop ends once pos passes the end.
  while (pos <= kept.size() && out.size() < capacity) {
    const size_t end = kept.find_first_of(",;", pos);
    std::string token = kept.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? kept.size() + 1 : end + 1;
    const size_t first = token.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    token = token.substr(first, token.find_last_not_of(" \t") - first + 1);
    PelkoRecipient r;
    r.type = type;
    PelkoContact c;
    uint32_t sn = 0;
    if (recipient_resolve_token(token, &c) == RC_OK) {
      r.serial_number = c.serial_number;
      r.denomination = static_cast<uint8_t>(c.denomination);
      r.beacon = c.beacon_kovra;
      r.secondary_beacon = c.secondary_beacon_kovra;
      r.display = pelko_cut(c.auto_address.empty() ? token : c.auto_address, 255);
    } else if (positive_decimal(token, &sn)) {
      r.serial_number = sn;
      r.denomination = 1;
      r.display = pelko_cut(token, 255);
    } else {
      log_warn(CAT_GEN, "Pelko: cannot resolve a recipient token");
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}
