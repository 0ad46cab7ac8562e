// The wallet parameters of endpoint handlers: the request's `wallet_path` and `wallet` resolved
// through the wallet layer's one rule, and the combined check the network endpoints share. Called
// by handlers on the handler thread; stateless apart from reading the data root.
#pragma once
#include <string>

#include "base/result_code.h"
#include "http/http_types.h"

// wallet_resolve_address of the request's `wallet_path` and `wallet` parameters. With
// `must_exist`, RC_NOT_FOUND when the result is not an existing folder.
ResultCode resolve_wallet(const HttpRequest& req, std::string& out, bool must_exist = false);
// The combined check of the network endpoints: resolves the wallet, and on failure fills `resp`
// with the error reply and returns false: "Invalid wallet_path" (fail_status / fail_message when
// given), "Transport not initialized" 500 when `transport_ready` is false, and with `must_exist`
// "Wallet not found" 404.
bool require_wallet(const HttpRequest& req, HttpResponse& resp, std::string& out, bool transport_ready,
                    bool must_exist = false, int fail_status = 400, const char* fail_message = nullptr);
// A whole number of at most three digits, optionally negative, and nothing else: text the integer
// reader would take as 0 must never name a denomination.
bool whole_number(const std::string& text, int* out);

// Whether `path` (or, when it does not exist yet, its folder) lies inside the wallets folder:
// coin files and their siblings are never read or written as mail or object data.
bool path_in_wallets(const std::string& path);
