#include "mail/identity_contact.h"

// The mail database is not wired in yet: no contact is ever found, so the identity's address is
// built from its serial number and denomination.
bool identity_contact_lookup(uint32_t, IdentityContact*) { return false; }
