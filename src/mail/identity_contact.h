// The address book's view of the identity: when the mail database holds a contact with the
// identity's serial number, its address, names and class stand for the identity's own. Any
// thread; false when the database is closed or has no such contact.
#pragma once
#include <cstdint>
#include <string>

struct IdentityContact {
  std::string address;
  std::string first_name;
  std::string last_name;
  std::string description;
  std::string class_name;
};

bool identity_contact_lookup(uint32_t serial_number, IdentityContact* out);
