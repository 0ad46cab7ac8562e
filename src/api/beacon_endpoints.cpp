/*
 * HTTP handlers for the beacon peek and ping, beacon control, and the local status report. Peek
 * and ping read their parameters, call beacon_manual_poll once and pass its result to poll_reply,
 * which turns failures into 404 or 502 replies and success into counts. Control and status both
 * describe the beacon through beacon_json, which writes members into an object its caller opened
 * and closes. Each handler builds a MailCall that logs its entry, the call it makes and the
 * result, and opens or fails the reply.
 */
#include "api/beacon_endpoints.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "api/mail_call.h"
#include "base/json_writer.h"
#include "http/params.h"
#include "http/reply.h"
#include "mail/beacon.h"
#include "mail/beacon_manual.h"
#include "mail/pelko_contacts.h"
#include "mail/pelko_db.h"
#include "mail/pelko_emails.h"
#include "mail/pelko_servers.h"
#include "runtime/timing_policy.h"

namespace {

// The order matters: a missing identity coin is reported before poll failures, and a poll that got
// no answer before one that was refused; only a poll that responded and was not refused reaches
// the JSON body.
void poll_reply(MailCall& call, HttpResponse& resp, const BeaconManualResult& r, bool ping, bool debug) {
  if (r.rc == RC_NOT_FOUND) return call.fail(resp, 404, "No identity coin in the Mail wallet");
  if (!r.poll.responded)
    return call.fail(resp, 502, ping ? "Poll timed out or failed" : "Peek failed", r.poll.error.c_str());
  if (r.poll.refused)
    return call.fail(resp, 502,
                     "Beacon KOVRA authentication failed - coin may not exist on this KOVRA or AN is stale",
                     r.poll.error.c_str());
  call.result("server=%d since=%u received=%d new=%d status=%d", r.server, r.since, r.received, r.stored_new,
              r.poll.status);
  JsonBuilder j;
  call.begin(j);
  j.member_int("new_mail_count", r.received);
  j.member_int64("total_remaining", r.pending);
  j.member_bool("timed_out", r.poll.timed_out);
  j.member_int("kovra_status", r.poll.status);
  if (ping) j.member_uint64("elapsed_ms", r.poll.elapsed_ms);
  if (debug) {
    // Eight hex digits, "..." and the terminator take 12 of the 32 bytes.
    char preview[32];
    std::snprintf(preview, sizeof preview, "%02x%02x%02x%02x...", r.an_head[0], r.an_head[1], r.an_head[2],
                  r.an_head[3]);
    j.key("debug");
    j.begin_object();
    j.member_int("beacon_kovra", r.server);
    j.member_uint64("serial_number", r.serial_number);
    j.member_int("denomination", r.denomination);
    j.member_uint64("since_timestamp", r.since);
    j.member_string("an_preview", preview);
    j.end_object();
  }
  j.end_object();
  reply_json(resp, j);
}

// `since` when given: a whole number of seconds. False when it replied.
bool since_param(MailCall& call, const HttpRequest& req, HttpResponse& resp, bool* given, uint32_t* since) {
  const std::string* s = param_get(req, "since");
  *given = s && !s->empty();
  if (*given && !decimal_u32(*s, since, true)) {
    call.fail(resp, 400, "Invalid since: must be a non-negative integer");
    return false;
  }
  return true;
}

// Writes members only, so the caller must already have an object open. backoff stays 1 and errors
// 0 when no worker is primary. healthy needs the beacon running and every worker running with no
// consecutive errors; with no workers it equals st.running.
void beacon_json(JsonBuilder& j) {
  const BeaconStatus st = beacon_status();
  j.member_bool("running", st.running);
  j.member_int("beacon_kovra", kBeaconPrimary);
  j.member_int("secondary_beacon_kovra", kBeaconSecondary);
  j.member_uint64("serial_number", st.serial_number);
  j.member_int("denomination", st.denomination);
  j.member_uint64("last_tell_timestamp", st.last_tell_timestamp);
  int backoff = 1, errors = 0;
  bool healthy = st.running;
  for (const BeaconWorkerStatus& w : st.beacons) {
    if (w.primary) {
      backoff = w.backoff_seconds;
      errors = w.consecutive_errors;
    }
    healthy = healthy && w.running && w.consecutive_errors == 0;
  }
  j.member_int("backoff_seconds", backoff);
  j.member_int("consecutive_errors", errors);
  j.key("beacons");
  j.begin_array();
  for (const BeaconWorkerStatus& w : st.beacons) {
    j.begin_object();
    j.member_int("beacon_kovra", w.server);
    j.member_string("role", w.primary ? "primary" : "secondary");
    j.member_bool("running", w.running);
    j.member_uint64("last_tell_timestamp", w.last_ts);
    j.member_int("backoff_seconds", w.backoff_seconds);
    j.member_int("consecutive_errors", w.consecutive_errors);
    j.end_object();
  }
  j.end_array();
  j.member_bool("healthy", healthy);
}

}  // namespace

void pelko_beacon_peek_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("BEACON");
  bool given = false;
  uint32_t since = 0;
  if (!since_param(call, req, resp, &given, &since)) return;
  call.entry("peek since=%s", given ? std::to_string(since).c_str() : "stored");
  const bool debug = is_true(param_get_or(req, "debug", ""));
  call.call("beacon_manual_poll");
  poll_reply(call, resp, beacon_manual_poll(false, given ? &since : nullptr, 0), false, debug);
}

void pelko_beacon_ping_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("BEACON");
  const std::string* ms = param_get(req, "timeout_ms");
  const std::string* secs = param_get(req, "timeout");
  if (ms && secs) return call.fail(resp, 400, "Specify either timeout_ms or timeout, not both");
  const uint32_t low = attempt_timeout_min(ATTEMPT_PELKO_PING);
  const uint32_t high = std::min(attempt_timeout_max(ATTEMPT_PELKO_PING), kBeaconManualPingMaxMs);
  // The default is the configured attempt timeout capped at `high`; it is not raised to `low`, so
  // a configuration below the minimum is still rejected by the check further down.
  uint32_t timeout = std::min(attempt_timeout(ATTEMPT_PELKO_PING), high);
  char text[96];
  if (ms) {
    if (!decimal_u32(*ms, &timeout)) return call.fail(resp, 400, "Invalid timeout_ms: must be a positive integer");
  } else if (secs) {
    uint32_t s = 0;
    if (!decimal_u32(*secs, &s)) return call.fail(resp, 400, "Invalid timeout: must be a positive integer");
    // 4294967295 / 1000 = 4294967, so at most 4294967000 ms results and s * 1000 cannot wrap.
    const uint32_t max_seconds = 0xFFFFFFFFu / 1000u;
    if (s > max_seconds) {
      std::snprintf(text, sizeof text, "timeout too large (max %u seconds)", max_seconds);
      return call.fail(resp, 400, text);
    }
    timeout = s * 1000u;
  }
  // Both bounds apply to milliseconds whichever parameter was used: timeout=5 becomes 5000 before
  // it is compared.
  if (timeout < low) {
    std::snprintf(text, sizeof text, "timeout below minimum (%u ms)", low);
    return call.fail(resp, 400, text);
  }
  if (timeout > high) {
    std::snprintf(text, sizeof text, "timeout exceeds configured maximum (%u ms)", high);
    return call.fail(resp, 400, text);
  }
  bool given = false;
  uint32_t since = 0;
  // `since` is read after the timeout, so a bad timeout is reported even when `since` is bad too.
  if (!since_param(call, req, resp, &given, &since)) return;
  call.entry("ping timeout_ms=%u", timeout);
  const bool debug = is_true(param_get_or(req, "debug", ""));
  call.call("beacon_manual_poll");
  poll_reply(call, resp, beacon_manual_poll(true, given ? &since : nullptr, timeout), true, debug);
}

void pelko_beacon_control_handler(const HttpRequest& req, HttpResponse& resp, void*) {
  MailCall call("BEACON");
  // A request without `action` only reports status and changes nothing.
  const std::string action = param_get_or(req, "action", "status");
  if (action != "start" && action != "stop" && action != "status")
    return call.fail(resp, 400, "Invalid action: use start, stop, or status");
  call.entry("action=%s", action.c_str());
  const char* message = nullptr;
  if (action == "start") {
    // Three start outcomes end in an error reply; already running counts as success and only
    // changes the message.
    switch (beacon_start()) {
      case BeaconStart::kDisabled:
        return call.fail(resp, 409, "Beacon disabled by configuration");
      case BeaconStart::kNoIdentity:
        return call.fail(resp, 404, "No identity coin in the Mail wallet");
      case BeaconStart::kThreadFailed:
        return call.fail(resp, 500, "Failed to start beacon thread");
      case BeaconStart::kAlreadyRunning:
        message = "Beacon already running";
        break;
      case BeaconStart::kStarted:
        message = "Beacon started";
        break;
    }
  } else if (action == "stop") {
    // Stop always replies success, whether or not a worker was running.
    beacon_stop();
    message = "Beacon stopped";
  }
  JsonBuilder j;
  call.begin(j, message);
  beacon_json(j);
  j.end_object();
  reply_json(resp, j);
}

void pelko_local_status_handler(const HttpRequest&, HttpResponse& resp, void*) {
  MailCall call("STATUS");
  JsonBuilder j;
  call.begin(j);
  j.key("beacon");
  j.begin_object();
  beacon_json(j);
  j.end_object();
  j.key("database");
  j.begin_object();
  const bool open = pelko_db_is_open();
  j.member_bool("open", open);
  PelkoFolderCounts counts;
  int64_t unread = 0, contacts = 0;
  // Counts are read only while the database is open, and a failing count query yields zeros
  // instead of an error, so this status reply never fails on the database.
  if (open && email_folder_counts(&counts) == RC_OK) {
    j.member_int64("inbox_count", counts.total[PELKO_FOLDER_INBOX]);
    j.member_int64("sent_count", counts.total[PELKO_FOLDER_SENT]);
    j.member_int64("trash_count", counts.total[PELKO_FOLDER_TRASH]);
  } else {
    j.member_int64("inbox_count", 0);
    j.member_int64("sent_count", 0);
    j.member_int64("trash_count", 0);
  }
  if (!open || email_count_unread(&unread) != RC_OK) unread = 0;
  if (!open || contact_count(&contacts) != RC_OK) contacts = 0;
  j.member_int64("unread_count", unread);
  j.member_int64("contact_count", contacts);
  j.end_object();
  j.key("servers");
  j.begin_object();
  const std::vector<PelkoServer> servers = pelko_server_entries();
  // The server count is narrowed to int32 for the JSON writer.
  j.member_int("count", int32_t(servers.size()));
  j.member_int("data_stripes", pelko_data_stripe_count());
  j.key("list");
  j.begin_array();
  for (const PelkoServer& s : servers) {
    j.begin_object();
    j.member_int("kovra_index", s.number);
    j.member_int("port", s.port);
    // region is always sent as an empty string.
    j.member_string("region", "");
    j.member_string("hostname", s.host);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  j.end_object();
  reply_json(resp, j);
}
