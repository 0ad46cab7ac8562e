#include "mail/identity_contact.h"

#include "mail/pelko_contacts.h"
#include "mail/pelko_db.h"

bool identity_contact_lookup(uint32_t serial_number, IdentityContact* out) {
  if (!pelko_db_is_open()) return false;
  PelkoContact c;
  if (contact_get(serial_number, &c) != RC_OK) return false;
  if (out) {
    out->address = c.auto_address;
    out->first_name = c.first_name;
    out->last_name = c.last_name;
    out->description = c.description;
    out->class_name = c.class_name;
    out->denomination = c.denomination;
  }
  return true;
}
