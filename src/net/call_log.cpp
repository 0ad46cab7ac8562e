/*
 * Turns each server call the executor reports into a telemetry record and, while the send log is
 * open, a "KOVRA_CALL" line. call_log_install registers call_log_write as the executor's observer,
 * and call_log_write builds both outputs per call from call_log_telemetry and the record's own
 * fields.
 */
#include "net/call_log.h"

#include <string>

#include "net/server_directory.h"
#include "runtime/send_log.h"

// Any value outside the two listed kinds falls through to the final return, so it is written as 1,
// the same as TCP.
uint32_t telemetry_transport_code(TransportKind transport) {
  switch (transport) {
    case TRANSPORT_TCP: return 1;
    case TRANSPORT_UDP: return 0;
  }
  return 1;
}

TelemetryRecord call_log_telemetry(const ServerCallRecord& c) {
  TelemetryRecord t;
  t.call_id = c.call_id;
  t.cmd_group = c.group;
  t.cmd_code = c.command;
  t.transport = telemetry_transport_code(c.transport);
  t.encryption = c.encryption_type;
  t.kovra_id = static_cast<uint8_t>(c.server_id);
  ServerEntry e;
  // When the server list has no entry for this id, kovra_endpoint stays empty and the record is
  // still written.
  if (server_entry(c.server_id, &e) == RC_OK) t.kovra_endpoint = e.host + ":" + std::to_string(e.port);
  t.req_bytes = c.request_bytes;
  // The call record carries no coin count, so every record made here has -1.
  t.coin_count = -1;
  t.timeout_ms = c.timeout_ms;
  t.rtt_ms = c.elapsed_ms;
  t.resp_bytes = c.response_bytes;
  t.status = c.status;
  t.success = c.success;
  t.timed_out = c.outcome == ServerOutcome::TIMED_OUT;
  t.cancelled = c.fail_cause == CAUSE_CANCELLED;
  t.fail_cause = c.fail_cause;
  return t;
}

void call_log_write(const std::vector<ServerCallRecord>& calls) {
  const bool telemetry = telemetry_enabled();
  const bool send = send_log_is_open();
  // With both outputs off, the loop is skipped and no telemetry record is built.
  if (!telemetry && !send) return;
  for (const ServerCallRecord& c : calls) {
    // Each entry is stamped with the call's own end time rather than the time of writing, so a
    // batch keeps its calls' real timing.
    if (telemetry) telemetry_record_at(call_log_telemetry(c), c.ended_ms);
    if (send)
      send_log_at(c.ended_ms, "", "KOVRA_CALL",
                  "\"call_id\":%u,\"kovra\":%d,\"group\":%u,\"command\":%u,\"status\":%u,\"elapsed_ms\":%u,\"ok\":%s",
                  c.call_id, c.server_id, c.group, c.command, c.status, c.elapsed_ms, c.success ? "true" : "false");
  }
}

void call_log_install() { executor_set_call_observer(call_log_write); }
