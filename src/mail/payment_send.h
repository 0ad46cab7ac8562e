// Sending a payment to another mailbox: a locker holding exactly the amount is taken from the pool,
// a payment tell (type 3, one To recipient, the locker's key as its code, the purpose in the
// header) goes to the recipient's beacon, and the payment is recorded in pelko_sent_payments
// ("accepted", or "queued" when the tell waits for the retry worker: its coins have left the
// wallet either way). While locker funding is paused no locker exists for it: "Could not fund
// payment locker". Runs on the caller's thread (the HTTP thread: one Tell, no wallet lock).
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"

inline constexpr uint64_t kPaymentMinimumUnits = 50000000000ull;  // 500 ZB

struct PaymentSendRequest {
  std::string wallet;
  uint32_t recipient_serial = 0;
  uint8_t recipient_denomination = 0;
  uint64_t amount_units = 0;
  int purpose = 255;
};

struct PaymentSendResult {
  std::string payment_guid;  // 32 hex digits
  std::string tell_status;   // "accepted" or "queued"
};

// RC_OK; RC_INVALID_PARAM below the minimum; RC_NOT_FOUND when no locker could be funded or the
// identity is missing; RC_ERROR when the beacon refused for good, or when a tell to retry could
// not be queued (its locker then waits in limbo, never back in the pool). `error` says which.
ResultCode payment_send(const PaymentSendRequest& request, PaymentSendResult* out, std::string* error);
