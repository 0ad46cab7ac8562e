/*
 * Runs one background thread that, after each interval, makes a pass over pending notifications
 * while the mail database is open. A pass skips notifications that are not new mail, are already
 * downloaded or are claimed by a beacon. It receives the rest and records only failures that count
 * as attempts or mark the message gone. One global worker is shared by start and stop, and its
 * stop flag both ends the wait and is handed to the pass and each receive.
 */
#include "mail/download_retry.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "mail/beacon_process.h"
#include "mail/pelko_db.h"
#include "mail/pelko_tells.h"
#include "mail/receive.h"
#include "runtime/log.h"

namespace {

// The thread sets done only after its loop ends, so stop can tell a finished thread, which it
// joins, from one still inside a pass.
struct Worker {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::mutex mu;  // guards nothing but the wait; stands alone in the lock order
  std::condition_variable cv;
};
std::unique_ptr<Worker> g_worker;

// Waits `ms` unless stopped first; false when stopped.
bool wait_stoppable(Worker* w, uint32_t ms) {
  std::unique_lock<std::mutex> lock(w->mu);
  // With the predicate, wait_for returns true when stop was seen, so the loop goes on only after a
  // full unstopped interval; the first pass therefore comes one interval after start.
  return !w->cv.wait_for(lock, std::chrono::milliseconds(ms), [w] { return w->stop.load(); });
}

std::string guid_hex(const PelkoGuid& g) { return hex_lower(g.data(), g.size()); }

}  // namespace

DownloadRetrySummary download_retry_pass(const std::atomic<bool>* stop) {
  DownloadRetrySummary s;
  std::vector<PelkoTell> pending;
  if (tell_get_pending(int64_t(std::time(nullptr)), &pending) != RC_OK) return s;
  for (const PelkoTell& t : pending) {
    if (stop && stop->load()) break;
    // Payment notifications are claimed by the payment path, not downloaded.
    if (t.tell_type != PELKO_TELL_NEW_EMAIL || t.downloaded) {
      ++s.skipped;
      continue;
    }
    // A beacon thread with the same message in hand is left to finish it.
    PelkoReceiveResult r;
    {
      // The claim is held only around the receive and is released before any failure is recorded.
      BeaconInFlight slot(t.file_guid);
      if (slot.duplicate()) {
        ++s.skipped;
        continue;
      }
      r = receive_message(t, stop);
    }
    if (r.ok) {
      ++s.downloaded;
      continue;
    }
    ++s.failed;
    // A failure that is neither an attempt nor gone for good leaves the notification untouched, to
    // be tried on the next pass.
    if (!r.counts_as_attempt && !r.gone_for_good) continue;
    bool gave_up = false;
    // A limit of one makes this first recorded failure give the message up.
    const int max_attempts = r.gone_for_good ? 1 : kDownloadRetryMaxAttempts;
    tell_record_failed_attempt(t.file_guid, max_attempts, kDownloadRetryMaxAgeSeconds, int64_t(std::time(nullptr)),
                               &gave_up);
    if (gave_up) {
      ++s.given_up;
      log_warn(CAT_GEN,
               "Pelko download-retry: giving up on tell %s after %d failed attempts (or age cap) \xE2\x80\x94 will "
               "not retry",
               guid_hex(t.file_guid).c_str(), t.download_attempts + 1);
    }
  }
  return s;
}

void download_retry_start() {
  if (g_worker) return;
  g_worker = std::make_unique<Worker>();
  const uint32_t every = test_seam_ms("DOWNLOAD_RETRY_INTERVAL_MS", 120000);
  log_info(CAT_GEN, "Pelko download-retry: started (interval=%ds)", int(every / 1000));
  Worker* w = g_worker.get();
  w->thread = std::thread([w, every] {
    while (wait_stoppable(w, every))
      if (pelko_db_is_open()) download_retry_pass(&w->stop);
    w->done = true;
  });
}

void download_retry_stop(uint32_t wait_ms) {
  if (!g_worker) return;
  {
    std::lock_guard<std::mutex> lock(g_worker->mu);
    // Setting stop under the mutex keeps the notify from slipping between the waiter's predicate
    // check and its sleep.
    g_worker->stop = true;
  }
  g_worker->cv.notify_all();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Polls every 20 ms instead of joining, so a thread stuck in a receive cannot hold the caller
  // past wait_ms.
  while (!g_worker->done.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (g_worker->done.load()) {
    g_worker->thread.join();
    g_worker.reset();
  } else {
    log_warn(CAT_GEN,
             "Pelko download-retry worker did not stop within 2s (wait=%lu); it may still be running until process "
             "exit",
             (unsigned long)wait_ms);
    g_worker->thread.detach();
    g_worker.release();  // left to the process exit
  }
}
