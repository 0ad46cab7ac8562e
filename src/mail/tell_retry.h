// The tell retry worker: one thread that, 60 s after start and then every 300 s, takes each queued
// tell ('pending' in pelko_pending_tells), claims it, and sends its Tell again to beacon 11 and,
// unless refused for good, 14. Told rows become 'sent'; refused ones, and those that reach five
// tries, 'failed'; the rest stay 'pending' for the next pass (a try counted, or deferred without
// one while something local is missing). The recipient rows of the send receipt follow. The seam
// RESTCORE_TEST_TELL_RETRY_INTERVAL_MS replaces both waits. start/stop from the main thread; a
// pass may run on any thread (rows are claimed one at a time).
#pragma once
#include <atomic>
#include <cstdint>

struct TellRetrySummary {
  int sent = 0, failed = 0, deferred = 0, retried = 0;
};

inline constexpr int kTellRetryMax = 5;

// One pass over the queued tells; `stop` (optional) ends it between rows.
TellRetrySummary tell_retry_pass(const std::atomic<bool>* stop = nullptr);

// Starts the worker (once); logs "Tell retry worker started (interval=%ds, max_retries=%d)".
void tell_retry_start();
// Raises the stop flag and waits up to `wait_ms` for the thread; one that does not end in time is
// left to the process exit.
void tell_retry_stop(uint32_t wait_ms);
