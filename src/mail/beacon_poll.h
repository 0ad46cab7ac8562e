// One Peek (group 6, command 73) or Ping (72) to one beacon server, keyed with the identity coin
// and carrying its number for that server and the time after which notifications are wanted, and
// what the answer means: notifications (a success status with a body), none (245, or a success
// with nothing in it), a refusal by the server (the identity may have changed) or no answer. A
// Ping may be held by the server up to the time-out; `call_id` lets a stop cancel it. Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "mail/beacon_record.h"

inline constexpr int kBeaconNoDataStatus = 245;

struct BeaconPollResult {
  bool responded = false;  // an answer came back
  bool refused = false;    // answered with a status other than success or 245
  bool timed_out = false;  // 245: nothing new (a Ping's hold ran out)
  int status = 0;
  ResultCode rc = RC_OK;   // of the exchange when nothing usable came back
  std::string error;
  uint32_t elapsed_ms = 0;
  BeaconAnswer answer;
};

// The 36-byte request body.
std::vector<uint8_t> beacon_request_body(const Coin& identity, int server, uint32_t since);
// Sends the request; `who` prefixes the parser's log lines.
BeaconPollResult beacon_poll(int server, bool ping, const Coin& identity, uint32_t since, uint32_t timeout_ms,
                             uint32_t call_id, const char* who);
