// The synchronous health endpoints: /api/health/authenticate (detect a wallet's Bank and Fracked
// coins again and file them) and /api/health/find (resolve its Limbo coins). Each resolves the
// wallet, calls one operation of operations/health_sync.h and writes the reply. They run on the
// HTTP thread and never wait for a wallet lock: a wallet held elsewhere answers 409 "Wallet is
// busy". /api/health/fix starts a task instead.
#pragma once
#include "http/http_types.h"

void health_authenticate_handler(const HttpRequest& req, HttpResponse& resp, void* context);
void health_find_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/health/fix: starts the fracked-coin fix as a task under the health manager's claim
// (409 "Health operation already in progress" when it is held).
void health_fix_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/health/check and /api/health/run: starts the health check of one wallet (or of every
// registered wallet when wallet_path is absent) as a task.
void health_check_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/health/encryption-repair: the encryption repair phase on the HTTP thread (the wallet lock is
// only tried).
void health_encryption_repair_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/debug/test-fix-command: asks a few servers (default 1, 14, 16) the old fix and FIX2 with a
// dummy coin and reports each answer.
void debug_test_fix_command_handler(const HttpRequest& req, HttpResponse& resp, void* context);
