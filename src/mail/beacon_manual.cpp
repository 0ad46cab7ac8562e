/*
 * Runs one Peek or Ping to the primary beacon server with the identity coin and passes every
 * record in the answer through the store-only path, then counts the notifications still waiting
 * for a download. Without an identity coin it returns RC_NOT_FOUND and sends nothing.
 */
#include "mail/beacon_manual.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "mail/beacon.h"
#include "mail/beacon_process.h"
#include "mail/identity.h"
#include "mail/pelko_tells.h"
#include "runtime/timing_policy.h"

BeaconManualResult beacon_manual_poll(bool ping, const uint32_t* since, uint32_t timeout_ms) {
  BeaconManualResult out;
  out.server = kBeaconPrimary;
  Coin coin;
  if (identity_load_coin(&coin) != RC_OK) {
    out.rc = RC_NOT_FOUND;
    return out;
  }
  out.serial_number = coin.serial_number;
  out.denomination = coin.denomination;
  std::memcpy(out.an_head, coin.an[out.server], sizeof out.an_head);
  // A null `since` falls back to the primary beacon's stored last time.
  out.since = since ? *since : beacon_last_time();
  if (timeout_ms == 0) timeout_ms = attempt_timeout(ping ? ATTEMPT_PELKO_PING : ATTEMPT_PELKO_PEEK);
  out.poll = beacon_poll(out.server, ping, coin, out.since, timeout_ms, 0, ping ? "Pelko beacon ping" : "Pelko beacon peek");
  coin.wipe_secrets();
  for (const BeaconRecord& r : out.poll.answer.records) {
    ++out.received;
    // Only rows created by this call count as new; duplicates and records held in flight elsewhere
    // add to `received` alone.
    if (beacon_store_notification(r, out.server).is_new) ++out.stored_new;
  }
  std::vector<PelkoTell> pending;
  // If the pending list cannot be read, `pending` stays 0.
  if (tell_get_pending(int64_t(std::time(nullptr)), &pending) == RC_OK) out.pending = int64_t(pending.size());
  return out;
}
