// The identity, address and base-32 endpoints of the mail service (/api/pelko/local/identity/*,
// /api/pelko/local/address/from-sn, /api/pelko/local/util/base32-*, /api/pelko/kovra/identity/heal,
// /api/pelko/kovra/locker/import-credentials). Each parses its parameters, calls the mail layer
// and writes the reply; every request gets a mail request id for its log lines. HTTP thread.
#pragma once
#include "http/http_types.h"

void pelko_identity_exists_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_identity_get_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_identity_whoami_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_identity_provision_status_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_identity_provision_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_address_from_sn_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_base32_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_identity_heal_handler(const HttpRequest& req, HttpResponse& resp, void*);
void pelko_import_credentials_handler(const HttpRequest& req, HttpResponse& resp, void*);
