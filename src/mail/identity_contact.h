// The address book's view of a mailbox: when the mail database holds a contact with the serial
// number, its address, names and class stand for the mailbox's own (the identity's, and the
// address of a serial number). Any thread; false when the database is closed or has no such
// contact.
#pragma once
#include <cstdint>
#include <string>

struct IdentityContact {
  std::string address;
  std::string first_name;
  std::string last_name;
  std::string description;
  std::string class_name;
  int denomination = 0;  // code
};

bool identity_contact_lookup(uint32_t serial_number, IdentityContact* out);
