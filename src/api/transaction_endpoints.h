// Endpoints under /api/transactions/ that move value out of a wallet: transfer between two local
// wallets and export to coin files in a folder, plus the list of recent export folders. Handlers run on the HTTP thread; they only try the wallets' locks and answer 409
// "Wallet is busy" when another operation holds one.
#pragma once
#include "http/http_types.h"

// /api/transactions/transfer: by amount (exact, with up to 3 change rounds) or by serial number.
void transactions_transfer_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/transactions/export: coin files of an amount written into a folder, `repeat` times.
void transactions_export_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/transactions/export-locations: the recently used export folders, newest first.
void transactions_export_locations_handler(const HttpRequest& req, HttpResponse& resp, void* context);
