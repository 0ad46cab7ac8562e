// The beacon by hand: one Peek or Ping to the primary beacon server with the identity coin, every
// notification in the answer stored (never downloaded here; the beacon workers, the download route
// and the retry worker do that). Runs on the calling thread; a Ping is bounded by the time-out
// given, so the caller decides how long it may take. Any thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "mail/beacon_poll.h"

inline constexpr uint32_t kBeaconManualPingMaxMs = 30000;

struct BeaconManualResult {
  ResultCode rc = RC_OK;     // RC_NOT_FOUND: no identity coin
  BeaconPollResult poll;
  uint32_t since = 0;        // as asked (the stored last time when not given)
  uint32_t serial_number = 0;
  int denomination = 0;
  uint8_t an_head[4] = {};   // the first four bytes of the coin's number for the server
  int server = 0;
  int received = 0;          // notifications in the answer
  int stored_new = 0;        // of them stored now for the first time
  int64_t pending = 0;       // notifications waiting for a download afterwards
};

// `since` null: the primary beacon's stored last time. `timeout_ms` 0: the configured attempt
// time-out of the command.
BeaconManualResult beacon_manual_poll(bool ping, const uint32_t* since, uint32_t timeout_ms);
