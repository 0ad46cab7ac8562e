// Endpoints under /api/locker/ and /api/transactions/locker/: upload into a locker (with sum, by
// amount or by one coin's denomination), put without sum, peek and download. Handlers run on the
// HTTP thread; the ones that move a wallet's coins only try its lock and answer 409 "Wallet is
// busy" when another operation holds it. Locker keys reach the reply, the ledger description and
// the receipt, never the log or a task file.
#pragma once
#include "http/http_types.h"

// /api/locker/upload, /put, /put-one-coin and the same under /api/transactions/locker/.
void locker_upload_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/locker/put-no-sum and /api/transactions/locker/put-no-sum.
void locker_put_no_sum_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/locker/peek and /api/transactions/locker/peek.
void locker_peek_handler(const HttpRequest& req, HttpResponse& resp, void* context);
// /api/locker/download and /api/transactions/locker/download.
void locker_download_handler(const HttpRequest& req, HttpResponse& resp, void* context);
