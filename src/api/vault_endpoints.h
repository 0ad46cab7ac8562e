// The endpoints of encryption at rest: load-password, encryption-status, and the bulk encryption,
// decryption and copy tool. They run on the HTTP handler thread; the bulk runs go to the task
// runner, the copy tool runs here.
#pragma once
#include "http/http_types.h"

void system_load_password_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void system_encryption_status_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void system_encrypt_existing_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void system_decrypt_existing_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void system_copy_undecryptable_handler(const HttpRequest& req, HttpResponse& resp, void* context);
