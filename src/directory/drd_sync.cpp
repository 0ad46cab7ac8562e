#include "directory/drd_sync.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/mutex.h"
#include "base/test_seams.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"

namespace {

constexpr uint32_t kBootDelayMs = 5000;
constexpr uint32_t kWaitStepMs = 500;
constexpr uint32_t kStopWaitMs = 10000;
constexpr int kTriesPerPage = 3;
constexpr int64_t kRebaseSeconds = 3600;
constexpr int kMaxServerId = 25;

// The worker's shared state. Allocated once and never freed: a worker left running past its stop
// wait may still touch it while the process exits.
struct SyncState {
  // The sync lock: guards every field marked so below. `shutdown` and `pending_flag` are read by
  // the worker's waits (they are set under it too, so a waiter never misses a wake-up);
  // `data_dir`, `config`, `source` and `thread` are set while no worker runs and only read while
  // one does.
  Mutex mu;
  CondVar cv;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> pending_flag{false};
  bool started GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  bool exited GUARDED_BY(mu) = false;  // the worker thread has returned
  std::string running_id GUARDED_BY(mu);
  std::string pending_id GUARDED_BY(mu);
  bool pending_full GUARDED_BY(mu) = false;
  std::string data_dir;
  DrdSyncConfig config;
  DrdSyncStatus status GUARDED_BY(mu);
  uint32_t rotation GUARDED_BY(mu) = 0;
  // A resync_required was seen, or a full cycle could not finish its sweep: the next cycle reads
  // everything again so that users the servers no longer hold can be removed.
  bool full_owed GUARDED_BY(mu) = false;
  DrdSyncSource source;
  std::thread thread;
};

SyncState& st() {
  static SyncState* s = new SyncState;
  return *s;
}

int64_t now_s() { return (int64_t)std::time(nullptr); }
uint64_t now_ms_mono() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits up to `ms` in steps of at most 500 ms. Returns early on shutdown, or, with
// `end_on_kick`, on a pending kick. True unless shutdown was requested.
bool wait_ms(uint32_t ms, bool end_on_kick) {
  SyncState& s = st();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MutexLock lock(s.mu);
  for (;;) {
    if (s.shutdown.load()) return false;
    if (end_on_kick && s.pending_flag.load()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    auto step = std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(kWaitStepMs));
    s.cv.wait_for(lock, step);
  }
}

bool stopping() { return st().shutdown.load(); }

// Test seam: a worker that sees the shutdown request lingers this long without looking at any
// flag, then waits (up to 15 s) for the store to be closed and asks it once, as a worker that
// outlived its stop wait would.
void linger_after_stop_for_test() {
  const uint32_t hold = test_seam_ms("DRD_SYNC_STOP_HOLD_MS", 0);
  if (hold == 0) return;
  log_warn(CAT_CMD, "DRD-SYNC test hold: lingering %u ms after the stop request", hold);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  for (int i = 0; i < 1500 && drd_store_is_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int64_t live = 0, tomb = 0;
  ResultCode rc = drd_store_counts(&live, &tomb);
  log_warn(CAT_CMD, "DRD-SYNC test hold over: store answered %s", short_name(rc));
}

bool cursor_zero(const DrdCursor& c) { return c.updated_at == 0 && c.denomination == 0 && c.serial_number == 0; }
bool cursor_same(const DrdCursor& a, const DrdCursor& b) {
  return a.updated_at == b.updated_at && a.denomination == b.denomination && a.serial_number == b.serial_number;
}

struct CycleTotals {
  int records = 0, live = 0, tombstones = 0, shards_ok = 0, shards_failed = 0;
};

struct Cycle {
  std::string task_id;
  int K = 1;
  std::vector<int> healthy;
  bool non_drd[kMaxServerId] = {};
  CycleTotals totals;
  bool all_whole = true;  // every completed shard was read from cursor zero in this cycle
  bool full = false;      // a full resync: cursors cleared, and a sweep when every shard ends whole
  uint32_t rotation = 0;  // which healthy server takes shard 0
  uint64_t start_ms = 0;
  int64_t start_wall_ms = 0;
};

enum ShardEnd { SHARD_DONE, SHARD_FAILED, SHARD_STORE_ERROR };

// The next server after `from` in the healthy list (wrapping) that is usable for a shard: an id
// below 25, not marked non-DRD, not `from` itself. -1 when there is none.
int next_usable(const Cycle& c, int from) {
  const int h = (int)c.healthy.size();
  int pos = -1;
  for (int j = 0; j < h; ++j)
    if (c.healthy[j] == from) pos = j;
  for (int step = 1; step <= h; ++step) {
    int cand = c.healthy[(size_t)((pos + step) % h)];
    if (cand >= 0 && cand < kMaxServerId && !c.non_drd[cand] && cand != from) return cand;
  }
  return -1;
}

// Applies one page in one transaction. RC_OK when committed.
ResultCode apply_page(const DrdChangesPage& page, int* live, int* tomb) {
  ResultCode rc = drd_store_begin_batch();
  if (rc != RC_OK) {
    log_error(CAT_CMD, "DRD-SYNC begin_batch failed: %s", short_name(rc));
    return rc;
  }
  *live = *tomb = 0;
  for (const DrdChangeEntry& e : page.entries) {
    if (e.tombstone) {
      rc = drd_store_put_tombstone(e.user.denomination, e.user.serial_number, e.user.updated_at);
      if (rc != RC_OK) {
        log_error(CAT_CMD, "DRD-SYNC tombstone apply failed den=%d sn=%u: %s", e.user.denomination,
                  e.user.serial_number, short_name(rc));
        drd_store_rollback_batch();
        return rc;
      }
      ++*tomb;
    } else {
      rc = drd_store_upsert_live(e.user);
      if (rc != RC_OK) {
        log_error(CAT_CMD, "DRD-SYNC upsert failed den=%d sn=%u: %s", e.user.denomination, e.user.serial_number,
                  short_name(rc));
        drd_store_rollback_batch();
        return rc;
      }
      ++*live;
    }
  }
  test_crash_point("drd_sync:page_before_commit");
  rc = drd_store_commit_batch();
  if (rc != RC_OK) {
    log_error(CAT_CMD, "DRD-SYNC commit_batch failed: %s", short_name(rc));
    drd_store_rollback_batch();
  }
  return rc;
}

// Reads one shard from server `s` until a page says no more follows. `*whole` tells whether the
// reading that completed it began at cursor zero.
ShardEnd sync_on_server(Cycle& c, int s, int i, bool* whole) {
  SyncState& g = st();
  const int K = c.K;
  {
    MutexLock lock(g.mu);
    DrdShardStatus& e = g.status.shards[i];
    e.kovra_id = (uint32_t)s;
    e.shard_index = (uint32_t)i;
    e.completed = false;
  }
  DrdCursor cursor;
  int64_t stored_last_sync = 0;
  if (drd_store_get_cursor((uint32_t)s, (uint32_t)K, (uint32_t)i, &cursor, &stored_last_sync) != RC_OK) {
    // No row of this server under this K: start an hour before the newest cursor any server gave
    // for the shard, so a server's small clock skew costs no entries.
    cursor = DrdCursor{};
    stored_last_sync = 0;
    int64_t max_at = 0;
    if (drd_store_max_cursor((uint32_t)K, (uint32_t)i, &max_at) == RC_OK && max_at >= 1)
      cursor.updated_at = std::max<int64_t>(0, max_at - kRebaseSeconds);
    log_debug(CAT_CMD, "DRD-SYNC rebase cursor kovra=%u K=%u shard=%u updated_at=%lld", (unsigned)s, (unsigned)K,
              (unsigned)i, (long long)cursor.updated_at);
  }
  *whole = cursor_zero(cursor);
  bool resynced = false;
  const int page_size = g.config.page_size;

  for (;;) {  // one page
    bool page_done = false;
    bool fresh_tries = false;
    for (int attempt = 1; attempt <= kTriesPerPage && !page_done; ++attempt) {
      if (attempt > 1) {
        const int backoff = attempt == 2 ? 1 : 2;
        log_warn(CAT_CMD, "DRD-SYNC page retry %d/%d kovra=%u shard=%u backoff=%ds", attempt, kTriesPerPage,
                 (unsigned)s, (unsigned)i, backoff);
        if (!wait_ms((uint32_t)backoff * 1000, true)) return SHARD_FAILED;
      }
      DrdFetch f;
      g.source.fetch(s, K, i, cursor, page_size, &g.shutdown, &f);
      if (stopping()) return SHARD_FAILED;
      if (f.outcome == DRD_FETCH_NO_RESPONSE) {
        log_warn(CAT_CMD, "DRD-SYNC no response kovra=%u shard=%u try=%d res=%s", (unsigned)s, (unsigned)i, attempt,
                 short_name(f.rc));
        continue;
      }
      if (f.outcome == DRD_FETCH_BAD_STATUS) {
        if (f.status == 5 || f.status == 6 || f.status == 16 || f.status == 89) {
          log_warn(CAT_CMD, "DRD-SYNC kovra=%u is non-DRD (status=%u) \xE2\x80\x94 marking for this cycle",
                   (unsigned)s, f.status);
          if (s >= 0 && s < kMaxServerId) c.non_drd[s] = true;
          return SHARD_FAILED;
        }
        log_warn(CAT_CMD, "DRD-SYNC kovra=%u shard=%u status=%u (0x%02X) try=%d", (unsigned)s, (unsigned)i, f.status,
                 f.status & 0xFFu, attempt);
        continue;
      }
      DrdChangesPage& page = f.page;
      if (page.resync_required) {
        if (resynced) {
          // The cursor is already zero: a server asking again would keep the shard busy forever.
          log_warn(CAT_CMD, "DRD-SYNC kovra=%u shard=%u resync_required again after zeroing try=%d", (unsigned)s,
                   (unsigned)i, attempt);
          continue;
        }
        log_warn(CAT_CMD, "DRD-SYNC resync_required kovra=%u shard=%u \xE2\x80\x94 zeroing cursor", (unsigned)s,
                 (unsigned)i);
        resynced = true;
        cursor = DrdCursor{};
        *whole = true;
        {
          MutexLock lock(g.mu);
          g.full_owed = true;
        }
        fresh_tries = true;
        break;
      }
      if (page.has_more && (page.entries.empty() || cursor_same(page.next_cursor, cursor))) {
        // A page that promises more but does not move the cursor would be asked for forever.
        log_warn(CAT_CMD, "DRD-SYNC kovra=%u shard=%u has_more without progress (count=%zu) try=%d", (unsigned)s,
                 (unsigned)i, page.entries.size(), attempt);
        continue;
      }
      int live = 0, tomb = 0;
      if (!page.entries.empty()) {
        if (apply_page(page, &live, &tomb) != RC_OK) {
          log_error(CAT_CMD, "DRD-SYNC store error \xE2\x80\x94 aborting shard %u", (unsigned)i);
          return SHARD_STORE_ERROR;
        }
        c.totals.records += (int)page.entries.size();
        c.totals.live += live;
        c.totals.tombstones += tomb;
        cursor = page.next_cursor;
      }
      log_debug(CAT_CMD, "DRD-SYNC page kovra=%u K=%u shard=%u count=%d has_more=%d live=%d tomb=%d cursor_at=%lld",
                (unsigned)s, (unsigned)K, (unsigned)i, (int)page.entries.size(), page.has_more ? 1 : 0, live, tomb,
                (long long)cursor.updated_at);
      const int64_t now = now_s();
      ResultCode rc = drd_store_save_cursor((uint32_t)s, (uint32_t)K, (uint32_t)i, cursor,
                                            page.has_more ? stored_last_sync : now);
      if (rc != RC_OK)
        log_warn(CAT_CMD, "DRD-SYNC save_cursor failed kovra=%u shard=%u: %s", (unsigned)s, (unsigned)i,
                 short_name(rc));
      if (!page.has_more) {
        {
          MutexLock lock(g.mu);
          DrdShardStatus& e = g.status.shards[i];
          e.cursor_updated_at = cursor.updated_at;
          e.last_sync_at = now;
          e.completed = true;
          if (g.status.last_sync_at < now) g.status.last_sync_at = now;
        }
        log_info(CAT_CMD, "DRD-SYNC shard %u/%u complete on kovra %u", (unsigned)(i + 1), (unsigned)K, (unsigned)s);
        return SHARD_DONE;
      }
      page_done = true;  // next page, fresh tries
    }
    if (fresh_tries || page_done) continue;
    return SHARD_FAILED;  // three failed tries
  }
}

bool sync_shard(Cycle& c, int s, int i) {
  bool reassigned = false;
  for (;;) {
    bool whole = false;
    ShardEnd end = sync_on_server(c, s, i, &whole);
    if (end == SHARD_DONE) {
      if (!whole) c.all_whole = false;
      return true;
    }
    if (end == SHARD_STORE_ERROR || stopping()) return false;
    if (reassigned) {
      log_warn(CAT_CMD, "DRD-SYNC shard %u failed after reassignment \xE2\x80\x94 skipping", (unsigned)i);
      return false;
    }
    int alt = next_usable(c, s);
    if (alt < 0) {
      log_warn(CAT_CMD, "DRD-SYNC shard %u: no alternate healthy KOVRA \xE2\x80\x94 failed", (unsigned)i);
      return false;
    }
    log_warn(CAT_CMD, "DRD-SYNC reassigning shard %u from kovra %u -> %u (rebased)", (unsigned)i, (unsigned)s,
             (unsigned)alt);
    reassigned = true;
    s = alt;
  }
}

std::string members_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string members_text(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The cycle stops counting as running before its task's final state is written, so a kick that
// sees the task ended always queues a new cycle instead of being absorbed by this one.
void finish_cycle() {
  SyncState& g = st();
  MutexLock lock(g.mu);
  g.running = false;
  g.status.running = false;
  g.running_id.clear();
}

void fail_cycle(const Cycle& c, const char* message) {
  finish_cycle();
  task_fail(c.task_id, message);
}

// Takes the kicked task (or makes one) and whether this cycle is a full one; marks it running.
void begin_cycle(Cycle& c) {
  SyncState& g = st();
  bool have_task = false;
  {
    MutexLock lock(g.mu);
    if (g.pending_flag.load() && !g.pending_id.empty()) {
      c.task_id = g.pending_id;
      c.full = g.pending_full;
      have_task = true;
    }
    g.pending_flag.store(false);
    g.pending_id.clear();
    g.pending_full = false;
    if (g.full_owed) c.full = true;
  }
  if (!have_task) task_create(&c.task_id, "DRD sync starting...");
  {
    MutexLock lock(g.mu);
    g.running_id = c.task_id;
    g.running = true;
    g.status.running = true;
  }
  c.start_ms = now_ms_mono();
  c.start_wall_ms = drd_store_now_ms();
}

// Cursors cleared for a full cycle, the store open, the source ready. False when the cycle failed.
bool prepare_cycle(const Cycle& c) {
  SyncState& g = st();
  if (c.full) {
    log_info(CAT_CMD, "DRD-SYNC full resync requested \xE2\x80\x94 clearing cursors");
    ResultCode rc = drd_store_clear_cursors();
    if (rc != RC_OK) {
      log_error(CAT_CMD, "DRD-SYNC clear_cursors failed: %s", short_name(rc));
      fail_cycle(c, "Failed to clear cursors for full resync");
      return false;
    }
  }
  if (!drd_store_is_open()) {
    log_error(CAT_CMD, "DRD-SYNC local store not open \xE2\x80\x94 aborting cycle");
    fail_cycle(c, "DRD local store not open");
    return false;
  }
  const DrdCycleReady ready = g.source.prepare ? g.source.prepare() : DRD_READY;
  if (ready == DRD_NO_TRANSPORT) {
    log_error(CAT_CMD, "DRD-SYNC transport not initialized");
    fail_cycle(c, "Transport not initialized");
    return false;
  }
  if (ready == DRD_NO_KEY) {
    log_error(CAT_CMD, "DRD-SYNC no encryption key available");
    fail_cycle(c, "No encryption key available");
    return false;
  }
  return true;
}

// The healthy servers and the shard count; the status shows the shards. False when no server is
// healthy (the cycle is then complete, skipped).
bool plan_shards(Cycle& c) {
  SyncState& g = st();
  if (g.source.healthy_servers) c.healthy = g.source.healthy_servers();
  if (c.healthy.size() > (size_t)kMaxServerId) c.healthy.resize(kMaxServerId);
  const int H = (int)c.healthy.size();
  if (H == 0) {
    log_warn(CAT_CMD, "DRD-SYNC no healthy servers \xE2\x80\x94 skipping cycle (retry next interval)");
    task_running(c.task_id, 100, "Skipped: no healthy servers", "\"skipped\": true, \"reason\": \"no_healthy_servers\"");
    finish_cycle();
    task_complete(c.task_id, "Skipped: no healthy servers", nullptr);
    return false;
  }
  c.K = std::max(1, std::min(g.config.shards, H));
  {
    MutexLock lock(g.mu);
    c.rotation = g.rotation++;
    g.status.running = true;
    g.status.shard_count = c.K;
    for (DrdShardStatus& e : g.status.shards) e = DrdShardStatus{};
    for (int i = 0; i < c.K; ++i) g.status.shards[i].shard_index = (uint32_t)i;
  }
  log_info(CAT_CMD, "DRD-SYNC cycle start K=%d healthy=%d rotation=%d full=%d task=%s", c.K, H, (int)c.rotation,
           c.full ? 1 : 0, c.task_id.c_str());
  char msg[128];
  snprintf(msg, sizeof msg, "Syncing %d shards across %d healthy KOVRAs", c.K, H);
  task_running(c.task_id, 1, msg,
               members_text("\"phase\": \"sync\", \"K\": %d, \"healthy\": %d, \"full\": %s", c.K, H,
                            c.full ? "true" : "false")
                   .c_str());
  return true;
}

// Each shard from the next server in rotation, skipping servers found without the directory.
void sync_shards(Cycle& c) {
  const int H = (int)c.healthy.size();
  for (int i = 0; i < c.K && !stopping(); ++i) {
    int s = c.healthy[(size_t)((c.rotation + (uint32_t)i) % (uint32_t)H)];
    if (s >= 0 && s < kMaxServerId && c.non_drd[s]) {
      int alt = next_usable(c, s);
      if (alt < 0) {
        log_warn(CAT_CMD, "DRD-SYNC shard %d: all remaining KOVRAs non-DRD", i);
        c.totals.shards_failed++;
        continue;
      }
      s = alt;
    }
    char msg[128];
    snprintf(msg, sizeof msg, "shard %d/%d, %d records", i + 1, c.K, c.totals.records);
    task_running(c.task_id, std::min(5 + 90 * i / c.K, 95), msg,
                 members_text("\"phase\": \"shard\", \"shard_index\": %d, \"shard_count\": %d, \"kovra_id\": %u, "
                              "\"records_applied\": %d",
                              i, c.K, (unsigned)s, c.totals.records)
                     .c_str());
    if (sync_shard(c, s, i))
      c.totals.shards_ok++;
    else
      c.totals.shards_failed++;
  }
}

// A full cycle in which every shard was read whole has seen every user the servers hold; a row
// none of them delivered belongs to a user whose tombstone the servers have already dropped.
// Otherwise the next cycle owes a full one.
void sweep_after_full(const Cycle& c) {
  if (!c.full) return;
  SyncState& g = st();
  const bool sweep = c.totals.shards_ok == c.K && c.all_whole;
  if (sweep) {
    int64_t marked = 0;
    ResultCode rc = drd_store_mark_undelivered(c.start_wall_ms, &marked);
    if (rc == RC_OK)
      log_info(CAT_CMD, "DRD-SYNC full cycle: %lld rows no shard delivered marked deleted", (long long)marked);
    else
      log_warn(CAT_CMD, "DRD-SYNC full cycle sweep failed: %s", short_name(rc));
    MutexLock lock(g.mu);
    g.full_owed = rc != RC_OK;
  } else {
    MutexLock lock(g.mu);
    g.full_owed = true;
  }
}

// The totals into the task and the log; the task completes when any shard succeeded.
void report_cycle(const Cycle& c) {
  const int H = (int)c.healthy.size();
  const unsigned long long duration = (unsigned long long)(now_ms_mono() - c.start_ms);
  const CycleTotals& t = c.totals;
  task_set_text(c.task_id, "records_applied", std::to_string(t.records).c_str());
  task_set_text(c.task_id, "live_upserts", std::to_string(t.live).c_str());
  task_set_text(c.task_id, "tombstones", std::to_string(t.tombstones).c_str());
  task_set_text(c.task_id, "shards_ok", std::to_string(t.shards_ok).c_str());
  task_set_text(c.task_id, "shards_failed", std::to_string(t.shards_failed).c_str());
  log_info(CAT_CMD,
           "DRD-SYNC cycle end K=%d healthy=%d records=%d live=%d tomb=%d shards_ok=%d shards_failed=%d "
           "duration_ms=%llu",
           c.K, H, t.records, t.live, t.tombstones, t.shards_ok, t.shards_failed, duration);
  if (t.shards_ok > 0) {
    char msg[256];
    snprintf(msg, sizeof msg, "DRD sync complete: %d records (%d live, %d tombstones), %d/%d shards ok", t.records,
             t.live, t.tombstones, t.shards_ok, c.K);
    task_running(c.task_id, 99, msg,
                 members_text("\"phase\": \"done\", \"records_applied\": %d, \"live\": %d, \"tombstones\": %d, "
                              "\"shards_ok\": %d, \"shards_failed\": %d, \"duration_ms\": %llu",
                              t.records, t.live, t.tombstones, t.shards_ok, t.shards_failed, duration)
                     .c_str());
    finish_cycle();
    task_complete(c.task_id, msg, nullptr);
  } else {
    char msg[128];
    snprintf(msg, sizeof msg, "All %d shards failed (records applied: %d)", c.K, t.records);
    fail_cycle(c, msg);
  }
}

void run_cycle() {
  Cycle c;
  begin_cycle(c);
  if (!prepare_cycle(c)) return;
  if (!plan_shards(c)) return;
  sync_shards(c);
  if (stopping()) return fail_cycle(c, "DRD sync interrupted by shutdown");
  sweep_after_full(c);
  report_cycle(c);
}

void worker_main() {
  SyncState& g = st();
  log_info(CAT_CMD, "DRD-SYNC worker started (boot_delay=%dms, interval=%s)", (int)kBootDelayMs, "periodic");
  if (!wait_ms(test_seam_ms("DRD_SYNC_BOOT_DELAY_MS", kBootDelayMs), true)) {
    log_info(CAT_CMD, "DRD-SYNC worker stopped during boot delay");
    linger_after_stop_for_test();
  } else {
    while (!stopping()) {
      run_cycle();
      if (stopping()) break;
      log_debug(CAT_CMD, "DRD-SYNC sleeping %d minutes (interruptible)", g.config.interval_minutes);
      if (!wait_ms((uint32_t)g.config.interval_minutes * 60u * 1000u, true)) break;
    }
    if (stopping()) linger_after_stop_for_test();
    log_info(CAT_CMD, "DRD-SYNC worker stopped");
  }
  MutexLock lock(g.mu);
  g.exited = true;
  g.cv.notify_all();
}

}  // namespace

DrdSyncConfig drd_sync_clamp(DrdSyncConfig c) {
  if (c.interval_minutes < 5) c.interval_minutes = 5;
  if (c.interval_minutes > 1440) c.interval_minutes = 1440;
  c.shards = std::clamp(c.shards, 1, 25);
  c.page_size = std::clamp(c.page_size, 1, 200);
  return c;
}

ResultCode drd_sync_start(const std::string& data_dir, const DrdSyncConfig& config, DrdSyncSource source) {
  SyncState& g = st();
  const DrdSyncConfig cfg = drd_sync_clamp(config);
  if (!cfg.enabled) {
    MutexLock lock(g.mu);
    g.config = cfg;
    log_info(CAT_CMD, "DRD-SYNC disabled (enabled=false) \xE2\x80\x94 worker not started");
    return RC_OK;
  }
  {
    MutexLock lock(g.mu);
    if (g.started) return RC_OK;
    g.config = cfg;
    g.status = DrdSyncStatus{};
    g.running = false;
    g.running_id.clear();
    g.pending_id.clear();
    g.pending_full = false;
    g.pending_flag.store(false);
    g.shutdown.store(false);
    g.exited = false;
    g.rotation = 0;
    g.full_owed = false;
    g.data_dir = data_dir.substr(0, 511);
    g.source = std::move(source);
  }
  int64_t last = 0;
  if (drd_store_last_sync(&last) == RC_OK) {
    MutexLock lock(g.mu);
    g.status.last_sync_at = last;
  }
  try {
    g.thread = std::thread(worker_main);
  } catch (...) {
    log_error(CAT_CMD, "DRD-SYNC _beginthreadex failed");
    return RC_ERROR;
  }
  {
    MutexLock lock(g.mu);
    g.started = true;
  }
  log_info(CAT_CMD, "DRD-SYNC worker thread spawned (data_dir=%s interval=%dmin shards=%d page_size=%u)",
           data_dir.empty() ? "(default)" : g.data_dir.c_str(), cfg.interval_minutes, cfg.shards,
           (unsigned)cfg.page_size);
  return RC_OK;
}

void drd_sync_stop() {
  SyncState& g = st();
  {
    MutexLock lock(g.mu);
    if (!g.started) return;
    g.shutdown.store(true);
    g.pending_flag.store(true);
    g.cv.notify_all();
  }
  bool ended;
  {
    MutexLock lock(g.mu);
    ended = g.cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&]() REQUIRES(g.mu) { return g.exited; });
  }
  if (ended) {
    if (g.thread.joinable()) g.thread.join();
  } else {
    log_warn(CAT_CMD, "DRD-SYNC worker did not stop within 10s (wait=%lu); it may still be running until process exit",
             (unsigned long)RC_TIMEOUT);
    if (g.thread.joinable()) g.thread.detach();
  }
  {
    MutexLock lock(g.mu);
    g.started = false;
    g.running = false;
    g.status.running = false;
    g.running_id.clear();
    g.pending_id.clear();
  }
  log_info(CAT_CMD, "DRD-SYNC shutdown complete");
}

ResultCode drd_sync_kick(bool full, std::string* task_id) {
  SyncState& g = st();
  MutexLock lock(g.mu);
  if (!g.started || g.shutdown.load()) {
    const bool enabled = g.config.enabled;
    lock.unlock();
    log_warn(CAT_CMD, "DRD-SYNC kick ignored \xE2\x80\x94 worker not started (enabled=%d)", enabled ? 1 : 0);
    return RC_ERROR;
  }
  if (g.running && !g.running_id.empty()) {
    if (task_id != nullptr) *task_id = g.running_id;
    log_info(CAT_CMD, "DRD-SYNC kick while running \xE2\x80\x94 returning task %s", g.running_id.c_str());
    return RC_OK;
  }
  if (g.pending_flag.load() && !g.pending_id.empty()) {
    if (full) g.pending_full = true;
    if (task_id != nullptr) *task_id = g.pending_id;
    return RC_OK;
  }
  std::string id;
  // The task file is created under the sync lock so that a second kick returns this same id; the
  // task lock stands alone, so taking it here cannot deadlock.
  ResultCode rc = task_create(&id, full ? "DRD full sync queued..." : "DRD sync queued...");
  if (rc != RC_OK) return rc;
  g.pending_id = id;
  g.pending_full = full;
  g.pending_flag.store(true);
  g.cv.notify_all();
  lock.unlock();
  log_info(CAT_CMD, "DRD-SYNC kick full=%d task=%s", full ? 1 : 0, id.c_str());
  if (task_id != nullptr) *task_id = id;
  return RC_OK;
}

void drd_sync_status(DrdSyncStatus* out) {
  if (out == nullptr) return;
  SyncState& g = st();
  MutexLock lock(g.mu);
  *out = g.status;
  out->running = g.running;
}

bool drd_sync_started() {
  SyncState& g = st();
  MutexLock lock(g.mu);
  return g.started;
}
