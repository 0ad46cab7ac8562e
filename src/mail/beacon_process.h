// What the beacon does with one notification, shared by both beacon threads, the endpoints and the
// download-retry worker: skip it while another thread has the same file in hand (the in-flight
// table of 256 slots) or when it is downloaded already, store it in the mail database first
// (an unusable one as failed, with its reason), then hand a payment to the payment handler and
// anything else to the new-mail handler, one download at a time. The handlers come from the layers
// that own receiving and claiming; with none installed a stored notification stays pending. On a
// received message the "new-mail" event goes out through the installed publisher. Any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "mail/beacon_record.h"
#include "mail/pelko_tells.h"

struct BeaconMailOutcome {
  bool ok = false;             // the message was downloaded and stored
  bool gone_for_good = false;  // the servers no longer have it: fail the notification at once
  std::string error;           // why it failed, for the log
};

struct BeaconPaymentOutcome {
  bool claimed = false;        // the coins reached the Mail wallet
  int64_t amount_units = -1;   // when known
  std::string error;           // why it was not claimed
};

struct BeaconHandlers {
  std::function<BeaconMailOutcome(const PelkoTell&)> on_mail;
  std::function<BeaconPaymentOutcome(const PelkoTell&)> on_payment;
  std::function<void(const std::string& name, const std::string& json)> publish_event;
};

// Replaces the handlers (start-up, before the beacon starts; tests).
void beacon_set_handlers(BeaconHandlers handlers);

struct BeaconProcessResult {
  bool handled = false;  // the cursor may move past it
  bool is_new = false;   // stored as a new notification now
};

// The whole handling of one notification: the in-flight check, storing it, then handing it to the
// payment or new-mail handler; `beacon` names the caller in log lines (a server id, or 0).
BeaconProcessResult beacon_process_notification(const BeaconRecord& record, int beacon);
// The in-flight check and storing only (never a download): the peek and ping endpoints.
BeaconProcessResult beacon_store_notification(const BeaconRecord& record, int beacon);

inline constexpr size_t kBeaconInFlightSlots = 256;
// The in-flight table: true when `guid` was free (and is now held); `*degraded` set when the table
// was full (processing goes on without duplicate protection, nothing held).
bool beacon_inflight_enter(const PelkoGuid& guid, bool* degraded);
void beacon_inflight_leave(const PelkoGuid& guid);

// Holds `guid`'s in-flight slot for a scope. Not copyable.
class BeaconInFlight {
 public:
  explicit BeaconInFlight(const PelkoGuid& guid);
  ~BeaconInFlight();
  BeaconInFlight(const BeaconInFlight&) = delete;
  BeaconInFlight& operator=(const BeaconInFlight&) = delete;
  bool duplicate() const { return !held_; }  // another thread has this file in hand
  bool degraded() const { return degraded_; }  // the table was full: nothing is held

 private:
  PelkoGuid guid_;
  bool held_ = false;
  bool degraded_ = false;
};
