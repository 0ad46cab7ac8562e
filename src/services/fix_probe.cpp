/*
 * Sends a dummy fix request to each chosen server, once with the old fix command and once with
 * FIX2, and turns each server's outcome into a FixProbeResult. `out` gets one entry per server per
 * command, the old command's entries first. fix_probe_status_meaning gives readable labels for the
 * statuses reported.
 */
#include "services/fix_probe.h"

#include <cstring>

#include "net/executor.h"
#include "net/kovra_protocol.h"

ResultCode fix_probe_run(const std::vector<int>& servers, uint32_t timeout_ms, std::vector<FixProbeResult>* out) {
  out->clear();
  if (!transport_initialized()) return RC_ERROR;
  for (uint8_t command : {kOldFixCommand, kovra::cmd::kFix2}) {
    ExecutorOptions o;
    executor_options_init(&o);
    o.mode = EXEC_PARALLEL;
    o.transport = TRANSPORT_TCP;
    o.attempt_timeout_ms = timeout_ms;
    o.server_subset = servers;
    o.early_finish_count = 0;  // every chosen server's own answer is the point
    // 121 zero bytes, except denomination 1 at offset 0 and the low byte of a big-endian serial 1
    // at offset 4.
    BodyBuilder body = [](int, Secret* payload) {
      uint8_t bytes[kFixProbeBody] = {};
      bytes[0] = 1;
      bytes[4] = 1;
      *payload = Secret(bytes, sizeof bytes);
      return RC_OK;
    };
    ExecutorResults results;
    const ResultCode rc = executor_run(kovra::group::kHeal, command, body, &o, &results);
    for (int s : servers) {
      FixProbeResult r;
      r.command = command;
      r.server = s;
      // If the run itself fails, every server of that command is reported as kExecutorFailed with
      // the code's short name, and the function still returns RC_OK.
      if (rc != RC_OK) {
        r.kind = FixProbeKind::kExecutorFailed;
        r.error = short_name(rc);
        out->push_back(r);
        continue;
      }
      const ServerResult& sr = results.servers[s];
      r.attempted = sr.outcome != ServerOutcome::SKIPPED && sr.outcome != ServerOutcome::NONE;
      r.latency_ms = sr.elapsed_ms;
      switch (sr.outcome) {
        case ServerOutcome::ANSWERED:
        // A refusal is still an answer from the server, so it is reported as responded with its
        // status.
        case ServerOutcome::REFUSED:
          r.kind = FixProbeKind::kResponded;
          r.status = sr.status;
          break;
        case ServerOutcome::TIMED_OUT: r.kind = FixProbeKind::kTimeout; break;
        case ServerOutcome::SKIPPED:
        case ServerOutcome::NONE: r.kind = FixProbeKind::kNotAttempted; break;
        case ServerOutcome::NETWORK_ERROR:
        case ServerOutcome::CANCELLED:
        case ServerOutcome::LOCAL_ERROR:
          r.kind = FixProbeKind::kNetworkError;
          r.error = sr.error_text;
          break;
        default: r.kind = FixProbeKind::kNoResponse; break;
      }
      out->push_back(r);
    }
  }
  return RC_OK;
}

std::string fix_probe_status_meaning(int status) {
  switch (status) {
    case 241: return "ALL_PASS (241)";
    case 242: return "ALL_FAIL (242)";
    case 243: return "MIXED (243)";
    case 6: return "INVALID_COMMAND (6)";
    default: return "status " + std::to_string(status);
  }
}
