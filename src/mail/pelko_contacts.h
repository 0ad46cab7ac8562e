// The address book of the mail database: one row per correspondent, keyed by mailbox serial
// number. Used by the mail senders, the receive path and the address resolution of identities.
// Every function may be called from any thread (the database lock); all return RC_INVALID_PARAM
// when the database is closed and RC_ERROR when SQLite fails.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"

struct PelkoContact {
  uint32_t serial_number = 0;
  int8_t denomination = 0;  // code as given (-8..11); a mailbox's is 0..4
  uint32_t custom_sn = 0;
  std::string first_name;    // at most 63 characters
  std::string last_name;     // at most 63
  std::string auto_address;  // at most 255; empty means none
  std::string description;   // at most 127
  std::string class_name;    // at most 31
  uint8_t beacon_kovra = 11;            // always 11, whatever the row holds
  uint8_t secondary_beacon_kovra = 14;  // always 14
  bool is_favorite = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  uint64_t inbox_fee_units = 0;
  int8_t trust_level = 0;  // -1, 0 or 1
  std::string user_notes;  // at most 511
  int64_t send_count = 0;
  int64_t last_sent_at = 0;
};

// Inserts or replaces the contact of `c.serial_number`, keeping its send count and last-sent time.
// Beacons are written as 11 and 14; empty address, description and notes as NULL. RC_NO_CHANGE
// (nothing written) when another contact holds the address.
ResultCode contact_add(const PelkoContact& c);
enum class ContactEditOutcome {
  kSaved,
  kNoAddressPossible,  // the serial number is beyond what an address can carry (above 24 bits)
  kAddressTaken,       // another contact holds the address; nothing written
};
// Stores a contact as the user entered it (names, description, class, trust level, notes). Its
// address is the plain address of serial number and code; a code outside 0..5 has no class and
// the contact is stored without an address. An empty class name becomes the code's. An existing
// contact of the serial keeps its favourite flag, inbox fee, creation time and send counts.
// `address` (optional) receives the address stored ("" for none). RC_OK with kSaved; RC_INVALID_PARAM
// or RC_NO_CHANGE with the outcome saying why; RC_ERROR when SQLite fails.
ResultCode contact_save_edit(const PelkoContact& entered, ContactEditOutcome* outcome, std::string* address = nullptr);
// RC_NOT_FOUND when there is no such contact.
ResultCode contact_delete(uint32_t serial_number);
// RC_NOT_FOUND when absent; RC_BUSY when the database is busy or locked.
ResultCode contact_get(uint32_t serial_number, PelkoContact* out);
// The contact whose address text is `address` exactly; RC_NOT_FOUND when none.
ResultCode contact_get_by_address(const std::string& address, PelkoContact* out);
// All contacts by last name, then first name.
ResultCode contact_list(std::vector<PelkoContact>* out);
// Favourites first, then by send count, last send and last update; `limit` must be above 0.
ResultCode contact_list_popular(int limit, std::vector<PelkoContact>* out);
// Counts a message sent to `serial_number` at `time`, creating the contact when it is new.
ResultCode contact_record_send(uint32_t serial_number, int denomination, const std::string& address, int64_t time);
// Sets the fee a sender must pay to the contact's inbox (the whole-Zorbit column alongside) and
// stamps the update; RC_NOT_FOUND when there is no such contact.
ResultCode contact_set_inbox_fee(uint32_t serial_number, uint64_t units);
// RC_NOT_FOUND when there is no such contact.
ResultCode contact_set_favorite(uint32_t serial_number, bool favorite);
ResultCode contact_count(int64_t* out);
