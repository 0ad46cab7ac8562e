// Sending one Tell (group 6, command 71) to one beacon server, keyed with the identity coin and
// carrying that coin's number for the target server, and reading what the answer means: accepted,
// refused for good (no other beacon, no retry), or worth another try. The local checks run first:
// a context that fails them is never sent. Any thread; the transport is the process-wide one.
#pragma once
#include <cstddef>
#include <string>

#include "base/result_code.h"
#include "coins/coin.h"
#include "mail/tell_context.h"

struct TellAttempt {
  int server = 0;
  bool local_invalid = false;  // refused before sending; `error` says why
  bool responded = false;      // an answer came back
  bool accepted = false;       // status 0, 241 or 250
  int status = 0;
  ResultCode rc = RC_OK;       // of the exchange when nothing usable came back
  std::string error;           // for logs and receipts
};

// The outcome name used in logs: "accepted", "REJECTED", "local-validation-failed",
// "transport-failed".
const char* tell_outcome_name(const TellAttempt& a);

// Checks, then sends `ctx` to `server`. `identity` null means no key is at hand.
TellAttempt tell_send(const TellContext& ctx, const Coin* identity, int server);

// A refusal no other beacon and no retry will change: 236, 237; for one recipient also 8 and 40;
// for payment tells also the payment statuses.
bool tell_refusal_definitive(int status, size_t recipients, bool payment);
// The payment statuses a beacon gives for a missing or short fee locker: 153, 168, 169, 179, 182.
bool tell_payment_status(int status);
// Whether the primary's outcome still allows trying the secondary beacon.
bool tell_try_fallback(const TellAttempt& primary, size_t recipients, bool payment);
