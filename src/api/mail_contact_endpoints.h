// The address book routes (/api/pelko/db/contacts/*) and a contact's inbox fee
// (/api/pelko/local/inbox-fee, alias /api/pelko/inbox-fee): list, add or edit, delete, favourite,
// the most written-to contacts, and the fee a sender pays to a contact's inbox. Each handler reads
// its parameters, makes one call into the mail layer and writes the reply. HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_contacts_list_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_contacts_create_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_contacts_delete_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_contacts_favorite_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_contacts_popular_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_inbox_fee_handler(const HttpRequest& req, HttpResponse& resp, void*);
