// The call log: what the service keeps of every server call the executor makes, one telemetry
// CSV line and, while the send log is open, one "KOVRA_CALL" line. It is the executor's call
// observer, installed at start-up, so the lines are written after each run on the thread that
// ran it and never on a server thread. Any thread may deliver calls; the files' own locks
// order the lines.
#pragma once
#include <cstdint>
#include <vector>

#include "net/executor.h"
#include "runtime/telemetry.h"

// Installs call_log_write as the executor's call observer (start-up, after telemetry and the send
// log are opened).
void call_log_install();
// Writes the calls in the order given, each stamped with the time it ended.
void call_log_write(const std::vector<ServerCallRecord>& calls);
// The transport as the telemetry CSV has always numbered it: 1 TCP, 0 UDP.
uint32_t telemetry_transport_code(TransportKind transport);
// The telemetry record of one call (endpoint "host:port" from the server list).
TelemetryRecord call_log_telemetry(const ServerCallRecord& call);
