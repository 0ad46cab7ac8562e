/*
 * Handles one notification for any caller. A fixed table of in-flight file GUIDs keeps two threads
 * off the same file, and the record is stored in the mail database before anything else happens.
 * Only then is it handed to the installed payment or mail handler. Handlers are copied out under
 * their own lock, so a handler runs without that lock, and mail downloads are serialised by a
 * separate mutex. The result's `handled` flag tells the caller whether its cursor may move past
 * the record.
 */
#include "mail/beacon_process.h"

#include <array>
#include <cstdio>
#include <utility>

#include "base/crypto.h"
#include "base/mutex.h"
#include "mail/pelko_tell_failures.h"
#include "runtime/log.h"

namespace {

Mutex g_handlers_mu;
BeaconHandlers g_handlers GUARDED_BY(g_handlers_mu);
// One download at a time, whichever thread found the notification; stands alone in the lock order
// but for the mail database lock the handlers take inside it.
Mutex g_download_mu;

// A slot counts only while its `g_inflight_used` flag is set; a GUID left behind in a freed slot
// is ignored.
Mutex g_inflight_mu;
std::array<PelkoGuid, kBeaconInFlightSlots> g_inflight GUARDED_BY(g_inflight_mu);
std::array<bool, kBeaconInFlightSlots> g_inflight_used GUARDED_BY(g_inflight_mu) = {};

// Returns a copy, so the handlers are called after the lock is released, and a later replacement
// does not affect a call already running.
BeaconHandlers handlers() {
  MutexLock lock(g_handlers_mu);
  return g_handlers;
}

bool zero_guid(const PelkoGuid& g) {
  for (uint8_t b : g)
    if (b) return false;
  return true;
}

// Skips a notification without a file or downloaded already, then stores it (an unusable one as
// failed). False when the caller should stop here (`*result` says how).
bool store(const BeaconRecord& r, int beacon, BeaconProcessResult* result) {
  const PelkoTell& t = r.tell;
  if (zero_guid(t.file_guid)) {
    log_warn(CAT_GEN, "Pelko beacon: notification without a file GUID skipped (beacon=%d)", beacon);
    // Handled without storing, so the cursor still moves past it.
    result->handled = true;
    return false;
  }
  bool downloaded = false;
  if (tell_is_downloaded(t.file_guid, &downloaded) == RC_OK && downloaded) {
    log_info(CAT_GEN, "Pelko beacon: duplicate downloaded tell ignored (beacon=%d)", beacon);
    result->handled = true;
    return false;
  }
  PelkoStoreOutcome outcome = PELKO_STORE_NEW;
  ResultCode rc = tell_insert(t, &outcome);
  if (rc == RC_NO_CHANGE && outcome == PELKO_STORE_CONFLICT) {
    // Another sender naming a file we already hold: the stored notification stays as it is.
    log_warn(CAT_GEN, "Pelko beacon: notification reusing another sender's file GUID ignored (beacon=%d)", beacon);
    result->handled = true;
    return false;
  }
  // A storage failure leaves `handled` false, so the cursor stays before this record and a later
  // poll reads it again.
  if (rc != RC_OK && rc != RC_NO_CHANGE) {
    log_warn(CAT_GEN, "Pelko beacon: failed to persist tell before download (%s)", short_name(rc));
    return false;
  }
  // RC_NO_CHANGE with a non-conflict outcome means the row existed already. `is_new` stays false
  // but processing goes on, so a pending notification seen again is handed over again.
  result->is_new = outcome == PELKO_STORE_NEW;
  if (r.bad) {
    // Only a row this record created is failed: a good notification stored earlier is kept.
    if (result->is_new) {
      rc = tell_mark_failed(t.file_guid, r.reason);
      if (rc != RC_OK) {
        log_warn(CAT_GEN, "Pelko beacon: failed to persist tell before download (%s)", short_name(rc));
        return false;
      }
    }
    result->handled = true;
    // A bad record is never handed over.
    return false;
  }
  return true;
}

// Every failure path only logs, leaving the notification pending for the retry worker. A
// successful claim records the payment as claimed first, and marks the notification downloaded
// only if that succeeded.
void claim_payment(const PelkoTell& t, const BeaconHandlers& h) {
  if (!h.on_payment) {
    log_info(CAT_GEN, "PELKO-PAYMENT auto-claim deferred for retry (%s)", "no payment claim available");
    return;
  }
  BeaconPaymentOutcome p = h.on_payment(t);
  if (!p.claimed) {
    log_info(CAT_GEN, "PELKO-PAYMENT auto-claim deferred for retry (%s)", p.error.c_str());
    return;
  }
  bool changed = false;
  ResultCode rc = tell_set_payment(t.file_guid, PELKO_PAYMENT_CLAIMED, p.amount_units, &changed);
  if (rc == RC_OK) rc = tell_mark_downloaded(t.file_guid);
  if (rc != RC_OK) {
    log_warn(CAT_GEN, "PELKO-PAYMENT claimed but could not finish tell (%s)", short_name(rc));
    return;
  }
  log_info(CAT_GEN, "PELKO-PAYMENT beacon claim status persisted on retry");
}

void receive_mail(const PelkoTell& t, int beacon, const BeaconHandlers& h) {
  log_info(CAT_GEN, "Pelko beacon: processing notification from DN%d.%u (%llu bytes, %d servers, beacon=%d)",
           int(t.sender_denomination), t.sender_sn, static_cast<unsigned long long>(t.total_file_size),
           int(t.stripes.size()), beacon);
  if (!h.on_mail) return;  // stays pending for the download route and the retry worker
  const std::string hex = hex_lower(t.file_guid.data(), t.file_guid.size());
  BeaconMailOutcome m;
  {
    // Only the handler call holds `g_download_mu`; publishing the event and marking a failure
    // happen after it is released.
    MutexLock one_download(g_download_mu);
    m = h.on_mail(t);
  }
  if (m.ok) {
    if (h.publish_event) {
      // 96 bytes fit the fixed text, 32 hex digits and a 10-digit serial (66 characters); snprintf
      // would truncate anything longer.
      char data[96];
      std::snprintf(data, sizeof data, "{\"guid\":\"%s\",\"sender_sn\":%u}", hex.c_str(), t.sender_sn);
      h.publish_event("new-mail", data);
    }
    return;
  }
  // A failure that is not permanent leaves the notification pending for a retry; only
  // `gone_for_good` marks it failed.
  if (m.gone_for_good) {
    ResultCode rc = tell_mark_failed(t.file_guid, m.error.empty() ? "message missing on the servers" : m.error);
    if (rc != RC_OK) log_warn(CAT_GEN, "Pelko beacon: could not fail tell %s (%s)", hex.c_str(), short_name(rc));
  }
  log_warn(CAT_GEN, "Beacon: email download failed guid=%s: %s", hex.c_str(), m.error.c_str());
}

BeaconProcessResult process(const BeaconRecord& r, int beacon, bool hand_over) {
  BeaconProcessResult result;
  // The slot is released when `slot` leaves scope, after the handler returns. A second finder of
  // the same GUID during the download gets `handled` false, so its cursor does not move past the
  // record.
  BeaconInFlight slot(r.tell.file_guid);
  if (slot.duplicate()) {
    log_info(CAT_GEN, "Pelko beacon: duplicate in-flight tell ignored (beacon=%d)", beacon);
    return result;
  }
  // With the table full, the record is still processed, but nothing stops another thread from
  // handling the same file at once.
  if (slot.degraded()) log_warn(CAT_GEN, "Pelko beacon: in-flight GUID table is full; duplicate protection degraded");
  if (!store(r, beacon, &result)) return result;
  result.handled = true;
  if (!hand_over) return result;
  const BeaconHandlers h = handlers();
  if (r.tell.tell_type == PELKO_TELL_PAYMENT) {
    claim_payment(r.tell, h);
  } else {
    receive_mail(r.tell, beacon, h);
  }
  return result;
}

}  // namespace

void beacon_set_handlers(BeaconHandlers h) {
  MutexLock lock(g_handlers_mu);
  g_handlers = std::move(h);
}

BeaconProcessResult beacon_process_notification(const BeaconRecord& record, int beacon) {
  return process(record, beacon, true);
}

BeaconProcessResult beacon_store_notification(const BeaconRecord& record, int beacon) {
  return process(record, beacon, false);
}

// Scans the whole table. A live match returns false at once; otherwise the first free slot is
// taken. When all 256 slots are live, the call returns true with `degraded` set and nothing held.
bool beacon_inflight_enter(const PelkoGuid& guid, bool* degraded) {
  MutexLock lock(g_inflight_mu);
  *degraded = false;
  int free_slot = -1;
  for (size_t i = 0; i < kBeaconInFlightSlots; ++i) {
    if (g_inflight_used[i] && g_inflight[i] == guid) return false;
    if (!g_inflight_used[i] && free_slot < 0) free_slot = int(i);
  }
  if (free_slot < 0) {
    *degraded = true;
    return true;
  }
  g_inflight[size_t(free_slot)] = guid;
  g_inflight_used[size_t(free_slot)] = true;
  return true;
}

BeaconInFlight::BeaconInFlight(const PelkoGuid& guid) : guid_(guid) { held_ = beacon_inflight_enter(guid, &degraded_); }

BeaconInFlight::~BeaconInFlight() {
  // Neither a duplicate nor a degraded entry holds a slot, so neither releases one.
  if (held_ && !degraded_) beacon_inflight_leave(guid_);
}

// Frees the first live slot holding the GUID; an unknown GUID changes nothing.
void beacon_inflight_leave(const PelkoGuid& guid) {
  MutexLock lock(g_inflight_mu);
  for (size_t i = 0; i < kBeaconInFlightSlots; ++i) {
    if (g_inflight_used[i] && g_inflight[i] == guid) {
      g_inflight_used[i] = false;
      return;
    }
  }
}
