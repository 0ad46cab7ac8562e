// Endpoints of consolidation and backup: /api/wallets/consolidate starts the consolidation task of
// operations/consolidate.h, /api/wallets/backup writes the wallet's archive (operations/backup.h).
// Handlers run on the HTTP thread, check their parameters, call one operation and reply.
#pragma once
#include "http/http_types.h"

// `wallet_path` (or `wallet`), `mode` (tidy, complete or full), `denomination` (-8 to 5, optional),
// `max_rounds` (1 to 10000, default 1000): the task's identifier.
void wallet_consolidate_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// `wallet_path` (or `wallet`) and `destination`, an existing folder outside the data root: the
// archive's path and counts. 409 "Wallet is busy" while another operation holds the wallet.
void wallet_backup_handler(const HttpRequest& req, HttpResponse& resp, void* context);
