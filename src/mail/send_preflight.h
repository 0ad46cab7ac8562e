// The funding gate of an upload-and-tell, run before anything is sent: what the send would pay (the
// storage fee of every stripe server plus the largest recipient inbox fee) against what the paying
// wallet holds (Bank and Fracked). While locker funding is paused a send pays nothing and always
// passes ("PASS_FUNDING_PAUSED"). Reads the wallet and the mail database; holds no lock; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/tell_context.h"

struct SendPreflightInput {
  std::string wallet;                        // the wallet that pays
  std::vector<uint8_t> document;             // the CBDF document (split into meta and body)
  std::vector<std::string> attachments;      // attachment paths, as given
  std::vector<TellRecipient> recipients;
};

struct SendPreflight {
  uint64_t required_units = 0;  // storage fees plus inbox fee (0 while paused)
  uint64_t wallet_units = 0;
  int attachment_count = 0;
  uint64_t attachment_bytes = 0;
  bool funding_enabled = false;
  bool pass = false;
  std::string verdict;  // "PASS", "PASS_FUNDING_PAUSED", or "INSUFFICIENT_FUNDS"
  std::string message;  // the refusal, when not passed
};

// Fills `out`. RC_OK (passed or not); RC_ERROR when the fees cannot be computed (no stripe plan,
// the inbox-fee lookup failed, an unreadable wallet), with `out->message` "Unable to determine send
// fees; try again".
ResultCode send_preflight(const SendPreflightInput& in, SendPreflight* out);
