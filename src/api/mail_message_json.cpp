/*
 * Writes the JSON for one stored message, and turns a serial and denomination code into the
 * mailbox address and value that the list, read and search replies show. write_message_members
 * writes the sender first. It writes the recipient members only when the message has parties, then
 * the flags and folder, and last the members that the MessageView chooses. Addresses come from
 * mail_address_build, and only for a nonzero serial and a code from 0 to 4. When there is no
 * address, write_message_members leaves the member out instead of writing an empty string. Nothing
 * is cached between calls.
 */
#include "api/mail_message_json.h"

#include "coins/denomination.h"
#include "http/params.h"
#include "mail/address.h"

namespace {

// Codes 0 through 4 are the only ones that mailbox_address and mailbox_denomination_units accept;
// any other code gives "" or 0.
bool mailbox_code(int code) { return code >= 0 && code <= 4; }

// A party denomination above 4 becomes -1, so mailbox_code rejects it and the party has no
// address.
int party_code(const PelkoParty& p) { return p.denomination <= 4 ? p.denomination : -1; }

void write_party_addresses(JsonBuilder& json, const char* name, const PelkoEmail& e, uint8_t type) {
  json.key(name);
  json.begin_array();
  for (const PelkoParty& p : e.parties) {
    // Only parties of the requested type are listed. A party with no address is skipped, so the
    // array can be shorter than the number of parties of that type.
    if (p.user_type != type) continue;
    const std::string address = mailbox_address(p.serial_number, party_code(p));
    if (!address.empty()) json.element_string(address);
  }
  json.end_array();
}

}  // namespace

std::string mailbox_address(uint32_t serial_number, int denomination_code) {
  std::string address;
  // A serial of 0 or a code outside 0..4 returns "" without calling the address builder.
  if (serial_number == 0 || !mailbox_code(denomination_code)) return address;
  // If the build fails, anything it wrote is discarded, so callers only ever see a full address or
  // "".
  if (mail_address_build(serial_number, denomination_code, &address) != RC_OK) address.clear();
  return address;
}

uint64_t mailbox_denomination_units(int denomination_code) {
  // For example, code 7 gives 0 and denomination_units is never called with it.
  return mailbox_code(denomination_code) ? denomination_units(denomination_code) : 0;
}

std::string mailbox_display_name(const std::string& first, const std::string& last, uint32_t serial_number) {
  // Serial 42 with both names empty gives "SN#42". If only one name is set, the result keeps the
  // separating space, so "Ann" with no last name gives "Ann ".
  if (first.empty() && last.empty()) return "SN#" + std::to_string(serial_number);
  return first + " " + last;
}

std::string preview_text(const std::string& text, size_t max_bytes) { return utf8_safe_copy(text, max_bytes + 1); }

void write_message_members(JsonBuilder& json, const PelkoEmail& e, MessageView view) {
  json.member_string("email_id", guid_to_hex(e.email_id.data()));
  json.member_string("subject", e.subject);
  json.member_int64("sender_sn", e.sender_sn);
  json.member_int("sender_denomination_code", e.sender_denomination);
  json.member_units("sender_denomination", mailbox_denomination_units(e.sender_denomination));
  const std::string sender = mailbox_address(e.sender_sn, e.sender_denomination);
  if (!sender.empty()) json.member_string("sender_address", sender);
  // A message with no parties has no recipient_count, recipient_* or to/cc members at all.
  if (!e.parties.empty()) {
    // The shown recipient is the first TO party. If there is none, such as a message with only CC
    // parties, the first party of any type is used.
    const PelkoParty* first = &e.parties.front();
    for (const PelkoParty& p : e.parties) {
      if (p.user_type == PELKO_PARTY_TO) {
        first = &p;
        break;
      }
    }
    // recipient_count counts every party, CC ones included, not only TO.
    json.member_int("recipient_count", static_cast<int>(e.parties.size()));
    json.member_int64("recipient_sn", first->serial_number);
    json.member_int("recipient_denomination_code", party_code(*first));
    json.member_units("recipient_denomination", mailbox_denomination_units(party_code(*first)));
    const std::string recipient = mailbox_address(first->serial_number, party_code(*first));
    if (!recipient.empty()) json.member_string("recipient_address", recipient);
    write_party_addresses(json, "to", e, PELKO_PARTY_TO);
    write_party_addresses(json, "cc", e, PELKO_PARTY_CC);
  }
  json.member_int64("received_timestamp", e.received_timestamp);
  json.member_int64("sent_timestamp", e.sent_timestamp);
  json.member_bool("is_read", e.is_read);
  // The search view leaves out is_starred and inbox_fee. The read view leaves out attachment_count
  // and body_preview.
  if (view != MessageView::kSearch) json.member_bool("is_starred", e.is_starred);
  json.member_int("folder", e.folder);
  if (view != MessageView::kSearch) json.member_int("inbox_fee", whole_zorbits(e.inbox_fee_units));
  if (view != MessageView::kRead) {
    json.member_int("attachment_count", e.attachment_count);
    json.member_string("body_preview", preview_text(e.body));
  }
}
