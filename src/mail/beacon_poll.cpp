/*
 * Builds the 36-byte request and sends it over TCP to one server as a mail-group Peek or Ping. The
 * request is the coin's sender block for the server, followed by `since` in big-endian order at
 * offset 32. It is encrypted with the coin's 16-byte number for that server. The outcome is sorted
 * into no answer, nothing new, refused, or a parsed answer.
 */
#include "mail/beacon_poll.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/byte_order.h"
#include "base/secret.h"
#include "mail/object_wire.h"
#include "net/executor.h"
#include "net/kovra_protocol.h"

std::vector<uint8_t> beacon_request_body(const Coin& identity, int server, uint32_t since) {
  std::vector<uint8_t> b(36, 0);
  object_sender_block(identity, server, 1, b.data());
  put_be32(&b[32], since);
  return b;
}

BeaconPollResult beacon_poll(int server, bool ping, const Coin& identity, uint32_t since, uint32_t timeout_ms,
                             uint32_t call_id, const char* who) {
  BeaconPollResult out;
  std::vector<uint8_t> body = beacon_request_body(identity, server, since);
  Secret payload(body.size());
  // The request goes out in a Secret, and the plain vector is zeroed so that only the Secret keeps
  // these bytes.
  std::memcpy(payload.data(), body.data(), body.size());
  std::fill(body.begin(), body.end(), uint8_t(0));
  KeyMaterial km;
  km.type = kovra::enc::kAes128Coin;
  km.key_a_denomination = identity.denomination;
  km.key_a_serial = identity.serial_number;
  km.key_a_secret = Secret(identity.an[server], 16);
  ExecutorOptions o;
  executor_options_init(&o);
  o.transport = TRANSPORT_TCP;
  o.early_finish_count = 0;
  o.attempt_timeout_ms = timeout_ms;
  o.call_id = call_id;
  if (executor_set_encryption(&o, kovra::enc::kAes128Coin, &km, nullptr) != RC_OK) {
    out.rc = RC_INVALID_PARAM;
    out.error = "encryption key is required";
    return out;
  }
  ServerResult r;
  const uint8_t command = ping ? kovra::cmd::kPing : kovra::cmd::kPeek;
  ResultCode rc = executor_run_single_owned(server, kovra::group::kMail, command, std::move(payload), o, &r);
  out.elapsed_ms = r.elapsed_ms;
  if (!r.responded) {
    // An executor error takes precedence. Otherwise a missing answer is RC_TIMEOUT when the
    // attempt timed out and RC_NETWORK when it did not.
    out.rc = rc != RC_OK ? rc : (r.timed_out ? RC_TIMEOUT : RC_NETWORK);
    out.error = r.error_text.empty() ? short_name(out.rc) : r.error_text;
    return out;
  }
  out.responded = true;
  out.status = r.status;
  // 245 is tested before the refusal check, so it is never counted as refused.
  if (r.status == kBeaconNoDataStatus) {
    out.timed_out = true;
    return out;
  }
  // Statuses 0, 241 and 250 all go to the parser. Any other status is a refusal.
  if (r.status != 0 && r.status != 241 && r.status != 250) {
    out.refused = true;
    out.error = "status " + std::to_string(r.status);
    return out;
  }
  // A success whose body is 8 bytes or shorter parses to no records.
  out.answer = beacon_answer_parse(r.response.body.data(), r.response.body.size(), who);
  return out;
}
