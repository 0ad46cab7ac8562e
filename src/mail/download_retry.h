// The download-retry worker: every 120 s (the seam RESTCORE_TEST_DOWNLOAD_RETRY_INTERVAL_MS
// replaces it) it takes the mail notifications still to download and receives each again. Only a
// receive where servers answered and the message still could not be had counts as a failed
// attempt (8 at most, or one day from the first); a network that was away costs nothing, and a
// message every server says it does not hold is given up at once. start/stop from the main
// thread, before the mail database closes; a pass may run on any thread (each message is
// protected by its receive claim).
#pragma once
#include <atomic>
#include <cstdint>

struct DownloadRetrySummary {
  int downloaded = 0, failed = 0, given_up = 0, skipped = 0;
};

inline constexpr int kDownloadRetryMaxAttempts = 8;
inline constexpr int64_t kDownloadRetryMaxAgeSeconds = 86400;

// One pass over the pending mail notifications; `stop` (optional) ends it between messages.
DownloadRetrySummary download_retry_pass(const std::atomic<bool>* stop = nullptr);
// Starts the worker (once); logs "Pelko download-retry: started (interval=%ds)".
void download_retry_start();
// Raises the stop flag (which also ends a receive in progress) and waits up to `wait_ms` for the
// thread; one that does not end in time is left to the process exit.
void download_retry_stop(uint32_t wait_ms);
