/*
 * Sends one Tell to one server and classifies the outcome: the context is checked locally, the
 * command body is moved into a Secret, and the payload is encrypted with the identity coin's key
 * for that server before a single TCP exchange. The status helpers decide which refusals end a
 * tell and whether the secondary beacon is tried.
 */
#include "mail/tell_send.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/secret.h"
#include "net/executor.h"
#include "net/kovra_protocol.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"

// Order matters: a locally invalid attempt is reported as such even if other flags were set.
const char* tell_outcome_name(const TellAttempt& a) {
  if (a.local_invalid) return "local-validation-failed";
  if (a.accepted) return "accepted";
  return a.responded ? "REJECTED" : "transport-failed";
}

TellAttempt tell_send(const TellContext& ctx, const Coin* identity, int server) {
  TellAttempt a;
  a.server = server;
  std::string why = tell_validate(ctx, identity != nullptr, server);
  if (!why.empty()) {
    a.local_invalid = true;
    a.rc = RC_INVALID_PARAM;
    a.error = "local validation failed: " + why;
    log_warn(CAT_CMD, "Pelko Tell: %s", a.error.c_str());
    return a;
  }
  std::vector<uint8_t> body = tell_command_body(ctx, *identity, server);
  Secret payload(body.size());
  std::memcpy(payload.data(), body.data(), body.size());
  // The plaintext body is zeroed once copied, so only the Secret keeps it.
  std::fill(body.begin(), body.end(), uint8_t(0));
  KeyMaterial km;
  km.type = kovra::enc::kAes128Coin;
  km.key_a_denomination = identity->denomination;
  km.key_a_serial = identity->serial_number;
  // The key is the identity's 16-byte an entry for this server, so each server gets its own key.
  km.key_a_secret = Secret(identity->an[server], 16);
  ExecutorOptions o;
  executor_options_init(&o);
  o.transport = TRANSPORT_TCP;
  o.early_finish_count = 0;
  o.attempt_timeout_ms = attempt_timeout(ATTEMPT_PELKO_TELL);
  if (executor_set_encryption(&o, kovra::enc::kAes128Coin, &km, nullptr) != RC_OK) {
    a.local_invalid = true;
    a.rc = RC_INVALID_PARAM;
    a.error = "local validation failed: encryption key is required";
    return a;
  }
  ServerResult r;
  ResultCode rc = executor_run_single_owned(server, kovra::group::kMail, kovra::cmd::kTell, std::move(payload), o, &r);
  if (!r.responded) {
    // The executor's own error wins; otherwise a timeout or a generic network error.
    a.rc = rc != RC_OK ? rc : (r.timed_out ? RC_TIMEOUT : RC_NETWORK);
    a.error = r.error_text.empty() ? short_name(a.rc) : r.error_text;
    return a;
  }
  a.responded = true;
  a.status = r.status;
  // Status 0, 241 or 250 counts as accepted; any other status sets the error text.
  a.accepted = r.status == 0 || r.status == 241 || r.status == 250;
  if (!a.accepted) a.error = "status " + std::to_string(r.status);
  return a;
}

bool tell_payment_status(int status) {
  return status == 153 || status == 168 || status == 169 || status == 179 || status == 182;
}

bool tell_refusal_definitive(int status, size_t recipients, bool payment) {
  if (status == 236 || status == 237) return true;
  // Statuses 8 and 40 end a tell only when it has a single recipient.
  if (recipients == 1 && (status == 8 || status == 40)) return true;
  // Payment statuses are final only for payment tells; mail tells retry them.
  return payment && tell_payment_status(status);
}

bool tell_try_fallback(const TellAttempt& primary, size_t recipients, bool payment) {
  if (primary.accepted || primary.local_invalid) return false;
  // A transport failure, with no response, always permits the fallback.
  return !(primary.responded && tell_refusal_definitive(primary.status, recipients, payment));
}
