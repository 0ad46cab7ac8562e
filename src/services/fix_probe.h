// The fix-command probe of /api/debug/test-fix-command: sends the old fix (2/80) and FIX2 (2/61)
// with a dummy coin (denomination 1, serial 1, an all-zero number and no vouchers) to a few
// servers and reports how each answered, so a support session can tell which fix a server
// serves. It changes nothing on the servers. Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"

inline constexpr uint8_t kOldFixCommand = 80;
inline constexpr size_t kFixProbeBody = 121;

enum class FixProbeKind : int { kExecutorFailed, kTimeout, kNotAttempted, kNetworkError, kResponded, kNoResponse };

struct FixProbeResult {
  uint8_t command = 0;  // 80 or 61
  int server = 0;
  FixProbeKind kind = FixProbeKind::kNoResponse;
  std::string error;     // kExecutorFailed, kNetworkError
  int status = 0;        // kResponded
  uint32_t latency_ms = 0;
  bool attempted = false;
};

// Both commands, one after the other, to `servers` (0..24). RC_OK, or RC_ERROR without a transport.
ResultCode fix_probe_run(const std::vector<int>& servers, uint32_t timeout_ms, std::vector<FixProbeResult>* out);
// "ALL_PASS (241)", "ALL_FAIL (242)", "MIXED (243)", "INVALID_COMMAND (6)" or "status %d".
std::string fix_probe_status_meaning(int status);
