// The one writer of a message in mail replies (list, read and search): its sender and recipients
// with their addresses, flags, folder, fee and, in lists, a preview of the body cut on a UTF-8
// boundary. Also the mailbox address of a party, which notifications and payments show too.
// Stateless; called on the handler thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/json_writer.h"
#include "mail/pelko_emails.h"

enum class MessageView {
  kList,    // messages/list: everything, with attachment_count and body_preview
  kRead,    // messages/get: everything but attachment_count and body_preview
  kSearch,  // messages/search: no is_starred or inbox_fee; attachment_count and body_preview
};

// The address of a mailbox for codes 0..4 and a serial other than 0 that an address can carry;
// "" for any other.
std::string mailbox_address(uint32_t serial_number, int denomination_code);
// The value in Zorbit of a mailbox code 0..4 (as member_units writes it); 0 for any other.
uint64_t mailbox_denomination_units(int denomination_code);
// "<first> <last>" of a mailbox's owner, or "SN#<serial>" when both names are empty.
std::string mailbox_display_name(const std::string& first, const std::string& last, uint32_t serial_number);
// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string preview_text(const std::string& text, size_t max_bytes = 200);

// Writes the members of `e` (from `email_id` on) into the object the caller has open.
void write_message_members(JsonBuilder& json, const PelkoEmail& e, MessageView view);
