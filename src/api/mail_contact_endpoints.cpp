/*
 * Handles the address-book routes and a contact's inbox fee. Each handler creates a MailCall with
 * its own tag, logs an entry line, validates serial numbers through read_serial, and logs a call
 * line before each contact-store function. It passes the store's result code through MailCall::db,
 * which turns a missing contact into 404 and any other failure into 500. On success it builds the
 * reply with write_contact_members where whole contacts are returned and logs a result line.
 */
#include "api/mail_contact_endpoints.h"

#include <ctime>
#include <vector>

#include "api/mail_call.h"
#include "base/amount.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/pelko_contacts.h"

namespace {

// Shared by the list and the popular routes, so both report a contact under the same member names.
void write_contact_members(JsonBuilder& json, const PelkoContact& c) {
  json.member_int64("serial_number", c.serial_number);
  json.member_int("denomination", c.denomination);
  json.member_string("first_name", c.first_name);
  json.member_string("last_name", c.last_name);
  json.member_string("auto_address", c.auto_address);
  json.member_string("description", c.description);
  json.member_string("class_name", c.class_name);
  json.member_bool("is_favorite", c.is_favorite);
  json.member_int("trust_level", c.trust_level);
  json.member_string("user_notes", c.user_notes);
  json.member_int64("created_at", c.created_at);
}

// A serial number parameter (required, 1..4294967295); false when it replied.
bool read_serial(MailCall& mc, HttpResponse& resp, const std::string* text, const char* name, uint32_t* out) {
  // Absent and empty values get the same "Missing" message; any other text that is not a positive
  // 32-bit decimal gets "Invalid".
  if (!text || text->empty()) {
    mc.fail(resp, 400, (std::string("Missing required parameter: ") + name).c_str());
    return false;
  }
  // decimal_u32 is called with zero not allowed, so serial number 0 is refused.
  if (!decimal_u32(*text, out)) {
    mc.fail(resp, 400, (std::string("Invalid ") + name).c_str());
    return false;
  }
  return true;
}

// Whole days since `last_sent_at`; -1 for never, and for a time in the future.
int64_t days_since(int64_t last_sent_at, int64_t now) {
  if (last_sent_at <= 0 || last_sent_at > now) return -1;
  // The division truncates to whole days. For example, a last send 200000 seconds ago gives 200000
  // / 86400 = 2.
  return (now - last_sent_at) / 86400;
}

}  // namespace

void pelko_contacts_list_handler(const HttpRequest&, HttpResponse& resp, void*) {
  MailCall mc("CONTACTS_LIST");
  mc.entry("none");
  std::vector<PelkoContact> contacts;
  mc.call("contact_list");
  if (!mc.db(resp, contact_list(&contacts), "Failed to list contacts")) return;
  JsonBuilder json;
  mc.begin(json);
  json.member_int("count", static_cast<int>(contacts.size()));
  json.key("contacts");
  json.begin_array();
  for (const PelkoContact& c : contacts) {
    json.begin_object();
    write_contact_members(json, c);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  reply_json(resp, json);
  mc.result("count=%zu", contacts.size());
}

void pelko_contacts_create_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("CONTACTS_ADD");
  // When no denomination is given, the text "1" is parsed and logged as though it had been.
  const std::string denomination_text = param_get_or(req, "denomination", "1");
  mc.entry("serial_number=%s denomination=%s", param_get_or(req, "serial_number", "").c_str(),
           denomination_text.c_str());
  PelkoContact c;
  if (!read_serial(mc, resp, param_get(req, "serial_number"), "serial_number", &c.serial_number)) return;
  int denomination = 1;
  if (!decimal_int_in(denomination_text, -7, 6, &denomination))
    return mc.fail(resp, 400, "Invalid denomination (must be -7 to 6)");
  c.denomination = static_cast<int8_t>(denomination);
  // custom_sn starts out equal to the serial number for every contact added here.
  c.custom_sn = c.serial_number;
  // The store keeps each text to its limit (63, 127, 31, 511 bytes), cut between characters.
  c.first_name = param_get_or(req, "first_name", "");
  c.last_name = param_get_or(req, "last_name", "");
  c.description = param_get_or(req, "description", "");
  c.class_name = param_get_or(req, "class_name", "");
  c.user_notes = param_get_or(req, "user_notes", "");
  int trust = 0;
  // An out-of-range or malformed trust_level gets no error: the field keeps whatever value
  // PelkoContact was built with.
  if (decimal_int_in(param_get_or(req, "trust_level", "0"), -1, 1, &trust)) c.trust_level = static_cast<int8_t>(trust);
  ContactEditOutcome outcome = ContactEditOutcome::kSaved;
  std::string address;
  mc.call("contact_save_edit");
  const ResultCode rc = contact_save_edit(c, &outcome, &address);
  // The edit outcome is consulted only when the save failed. Failures that are not one of these
  // two outcomes fall through to db, which gives 404 or 500 depending on the code.
  if (rc != RC_OK && outcome == ContactEditOutcome::kNoAddressPossible)
    return mc.fail(resp, 400, "Contact fields too long to form a valid address");
  if (rc != RC_OK && outcome == ContactEditOutcome::kAddressTaken)
    return mc.fail(resp, 409, "Another contact already has this address");
  if (!mc.db(resp, rc, "Failed to add contact")) return;
  JsonBuilder json;
  mc.begin(json, "Contact added");
  json.member_int64("serial_number", c.serial_number);
  // The address comes back from the save rather than from the request, since the store forms it.
  json.member_string("auto_address", address);
  json.end_object();
  reply_json(resp, json);
  mc.result("address=%s", address.c_str());
}

void pelko_contacts_delete_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("CONTACTS_DEL");
  mc.entry("serial_number=%s", param_get_or(req, "serial_number", "").c_str());
  uint32_t sn = 0;
  if (!read_serial(mc, resp, param_get(req, "serial_number"), "serial_number", &sn)) return;
  mc.call("contact_delete");
  if (!mc.db(resp, contact_delete(sn), "Failed to delete contact", "Contact not found")) return;
  JsonBuilder json;
  mc.begin(json, "Contact deleted");
  json.member_int64("serial_number", sn);
  json.end_object();
  reply_json(resp, json);
  mc.result("deleted");
}

void pelko_contacts_favorite_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("CONTACTS_FAV");
  const std::string* value = param_get(req, "value");
  mc.entry("sn=%s value=%s", param_get_or(req, "sn", "").c_str(), value ? value->c_str() : "");
  uint32_t sn = 0;
  if (!read_serial(mc, resp, param_get(req, "sn"), "sn", &sn)) return;
  // The value must be present but is not validated: is_true decides the flag, so any text it does
  // not accept sets the favourite to false.
  if (!value) return mc.fail(resp, 400, "Missing required parameter: value");
  const bool favorite = is_true(*value);
  mc.call("contact_set_favorite");
  if (!mc.db(resp, contact_set_favorite(sn, favorite), "Failed to update favorite", "Contact not found")) return;
  JsonBuilder json;
  mc.begin(json, "Favorite updated");
  json.member_int64("serial_number", sn);
  json.member_bool("is_favorite", favorite);
  json.end_object();
  reply_json(resp, json);
  mc.result("is_favorite=%d", favorite ? 1 : 0);
}

void pelko_contacts_popular_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("CONTACTS_POP");
  // A missing or out-of-range limit is clamped into 1..100, with 10 as the default; the clamped
  // value is both logged and echoed in the reply.
  const int limit = param_get_int_clamped(req, "limit", 10, 1, 100);
  mc.entry("limit=%d", limit);
  std::vector<PelkoContact> contacts;
  mc.call("contact_list_popular");
  if (!mc.db(resp, contact_list_popular(limit, &contacts), "Failed to list popular contacts")) return;
  // The clock is read once, so every contact's days_since_last_contact is measured from the same
  // moment.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  JsonBuilder json;
  mc.begin(json);
  json.member_int("count", static_cast<int>(contacts.size()));
  json.member_int("limit", limit);
  json.key("contacts");
  json.begin_array();
  for (const PelkoContact& c : contacts) {
    json.begin_object();
    write_contact_members(json, c);
    // Besides the usual contact members, the address is repeated as user_id and middle_name is
    // always empty. send_count is reported three times, also as contact_count and popularity.
    json.member_string("user_id", c.auto_address);
    json.member_string("middle_name", "");
    json.member_int64("send_count", c.send_count);
    json.member_int64("last_sent_at", c.last_sent_at);
    json.member_int64("contact_count", c.send_count);
    json.member_int64("popularity", c.send_count);
    json.member_int64("days_since_last_contact", days_since(c.last_sent_at, now));
    json.end_object();
  }
  json.end_array();
  json.end_object();
  reply_json(resp, json);
  mc.result("count=%zu", contacts.size());
}

void pelko_inbox_fee_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall mc("INBOX_FEE");
  const std::string* fee_text = param_get(req, "inbox_fee");
  mc.entry("serial_number=%s inbox_fee=%s", param_get_or(req, "serial_number", "").c_str(),
           fee_text ? fee_text->c_str() : "(read)");
  uint32_t sn = 0;
  if (!read_serial(mc, resp, param_get(req, "serial_number"), "serial_number", &sn)) return;
  uint64_t units = 0;
  // The fee is parsed before anything is written, so a bad fee changes nothing. Without
  // `inbox_fee` the handler only reads the current fee.
  if (fee_text && parse_fee_amount(*fee_text, &units) != RC_OK) return mc.fail(resp, 400, "Invalid inbox_fee");
  if (fee_text) {
    mc.call("contact_set_inbox_fee");
    if (!mc.db(resp, contact_set_inbox_fee(sn, units), "Failed to update inbox fee", "Contact not found")) return;
  }
  PelkoContact c;
  mc.call("contact_get");
  // After an update the stored fee is read back, so the reply shows what the store holds rather
  // than the parsed value. The fee is reported both as a whole count of units and through
  // member_units.
  if (!mc.db(resp, contact_get(sn, &c), "Failed to read inbox fee", "Contact not found")) return;
  JsonBuilder json;
  mc.begin(json, fee_text ? "Inbox fee updated" : nullptr);
  json.member_int64("serial_number", sn);
  json.member_uint64("inbox_fee_units", c.inbox_fee_units);
  json.member_units("inbox_fee", c.inbox_fee_units);
  json.end_object();
  reply_json(resp, json);
  mc.result("inbox_fee_units=%llu", static_cast<unsigned long long>(c.inbox_fee_units));
}
