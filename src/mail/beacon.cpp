/*
 * Keeps two long-lived polling tasks, one for the primary beacon server and one for the secondary.
 * Each task asks its server for new-mail notifications past its own timestamp cursor, hands them
 * to beacon_process_notification and moves the cursor forward. All shared state sits in g_state
 * under g_mu: the identity key, both slots and the global cursor. g_start_mu serialises start and
 * stop, and g_save_mu serialises writes of the timestamp file; both are taken before g_mu. A
 * worker starts in a catch-up phase (peek) and moves to a monitor phase (long-poll ping) once an
 * answer is empty or holds only known records. A refusal leads to a re-key or, like other errors,
 * a growing back-off.
 */
#include "mail/beacon.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "base/mutex.h"
#include "base/test_seams.h"
#include "mail/beacon_poll.h"
#include "mail/beacon_process.h"
#include "mail/beacon_times.h"
#include "mail/identity.h"
#include "operations/task_runner.h"
#include "runtime/config.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"

namespace {

// Ten minutes and five seconds, passed as beacon_wait_after_ping's idle and pause arguments.
constexpr uint32_t kIdleMs = 600000;
constexpr uint32_t kPauseAfterMailMs = 5000;

// last_ts is this server's cursor. backoff is in seconds, multiplied by 1000 for waits. errors
// counts consecutive failures and is reset after any answer.
struct Slot {
  int server = 0;
  bool primary = false;
  bool running = false;
  uint32_t last_ts = 0;
  int backoff = 1;
  int errors = 0;
  std::string task_id;
};

// times_loaded keeps the timestamp file from being merged twice. had_identity tells status and
// stop whether `identity` holds a loaded key.
struct State {
  bool times_loaded = false;
  bool had_identity = false;
  Coin identity;
  Slot slots[2];
  uint32_t global_last = 0;
};

// Serialises start and stop; taken before g_mu, never after.
Mutex g_start_mu;
// Serialises writes of the timestamp file; taken before g_mu, never after.
Mutex g_save_mu;
Mutex g_mu;
State g_state GUARDED_BY(g_mu);

void init_slots(State* s) {
  s->slots[0].server = kBeaconPrimary;
  s->slots[0].primary = true;
  s->slots[1].server = kBeaconSecondary;
  s->slots[1].primary = false;
}

// A server number of 0 is taken to mean the slots are not set up yet.
void init_once() {
  MutexLock lock(g_mu);
  if (g_state.slots[0].server == 0) init_slots(&g_state);
}

uint32_t idle_ms() { return test_seam_ms("BEACON_IDLE_MS", kIdleMs); }
uint32_t pause_ms() { return test_seam_ms("BEACON_IDLE_MS", kPauseAfterMailMs); }

BeaconTimes times_of(const State& s) {
  BeaconTimes t;
  t.global = s.global_last;
  for (const Slot& slot : s.slots) t.per_beacon[slot.server] = slot.last_ts;
  return t;
}

// The cursors are snapshotted under g_mu, but the file is written outside it, so pollers are not
// blocked on disk I/O. Holding g_save_mu across both steps keeps an older snapshot from being
// written after a newer one.
void save_times() {
  MutexLock save(g_save_mu);
  BeaconTimes t;
  {
    MutexLock lock(g_mu);
    t = times_of(g_state);
  }
  const std::string path = beacon_times_path(data_root());
  if (beacon_times_save(path, t) != RC_OK) log_warn(CAT_GEN, "Beacon: failed to save timestamp state to %s", path.c_str());
}

// Moves a beacon's cursor (and the global one) forward to `t`; never back.
void advance(int idx, uint32_t t) {
  bool changed = false;
  {
    MutexLock lock(g_mu);
    Slot& s = g_state.slots[idx];
    if (t > s.last_ts) {
      s.last_ts = t;
      changed = true;
    }
    if (t > g_state.global_last) {
      g_state.global_last = t;
      changed = true;
    }
  }
  // The file is written only when a cursor actually moved.
  if (changed) save_times();
}

void merge_times(const BeaconTimes& t) REQUIRES(g_mu) {
  // Taking the maximum means cursors advanced before the file was read are never moved back by it.
  g_state.global_last = std::max(g_state.global_last, t.global);
  for (Slot& s : g_state.slots) {
    auto it = t.per_beacon.find(s.server);
    // A file of an older form knows only the global time: each beacon starts from it.
    s.last_ts = std::max(s.last_ts, it != t.per_beacon.end() ? it->second : t.global);
  }
  g_state.times_loaded = true;
}

// The file is read without g_mu held. times_loaded is checked again under the lock, so only the
// first of two concurrent loaders merges. When the read fails, the default times are merged as
// they are.
void load_times_once() {
  bool loaded = false;
  {
    MutexLock lock(g_mu);
    loaded = g_state.times_loaded;
  }
  if (loaded) return;
  BeaconTimes t;
  const std::string path = beacon_times_path(data_root());
  if (beacon_times_load(path, &t) != RC_OK) log_warn(CAT_GEN, "Beacon: could not read %s; starting from 0", path.c_str());
  MutexLock lock(g_mu);
  if (!g_state.times_loaded) merge_times(t);
}

void reset_backoff(int idx) {
  MutexLock lock(g_mu);
  g_state.slots[idx].backoff = 1;
  g_state.slots[idx].errors = 0;
}

// Only the serial number, the denomination and this server's 16-byte entry of `an` are compared.
bool same_key(const Coin& a, const Coin& b, int server) {
  return a.serial_number == b.serial_number && a.denomination == b.denomination &&
         std::memcmp(a.an[server], b.an[server], 16) == 0;
}

// After a refusal: true when a different identity key was loaded (try again at once).
bool rekey(int server) {
  // Returns false when no key can be loaded or the key is unchanged; the caller then backs off. A
  // new key resets every slot's backoff to 1.
  log_info(CAT_GEN, "Pelko beacon: authentication failed, re-reading identity key from Mail wallet");
  Coin fresh;
  if (identity_load_coin(&fresh) != RC_OK) {
    log_warn(CAT_GEN, "Pelko beacon: no identity coin in Mail wallet, cannot re-key (will retry with backoff)");
    return false;
  }
  MutexLock lock(g_mu);
  if (same_key(fresh, g_state.identity, server)) {
    // The same key again would only be refused again: the backoff keeps growing.
    log_warn(CAT_GEN, "Pelko beacon: identity coin SN=%u unchanged in Mail wallet, will retry with backoff",
             fresh.serial_number);
    return false;
  }
  g_state.identity = fresh;
  log_info(CAT_GEN, "Pelko beacon: re-keyed to DN%d.%u", int(fresh.denomination), fresh.serial_number);
  for (Slot& s : g_state.slots) s.backoff = 1;
  return true;
}

void on_error(TaskContext& ctx, int idx, bool ping, const BeaconPollResult& r) {
  int server = 0;
  {
    MutexLock lock(g_mu);
    server = g_state.slots[idx].server;
  }
  // After a successful re-key the worker retries at once, without counting an error or waiting.
  if (r.refused && rekey(server)) return;
  int backoff = 1;
  {
    MutexLock lock(g_mu);
    Slot& s = g_state.slots[idx];
    ++s.errors;
    // The wait uses the current backoff, and only then does the backoff grow. The first error
    // after a success therefore waits 1 second.
    backoff = s.backoff;
    log_warn(CAT_GEN, "Pelko beacon KOVRA%d %s error (%d), SN=%u denom=%d, backoff %ds", s.server,
             ping ? "ping" : "peek", r.responded ? r.status : int(r.rc), g_state.identity.serial_number,
             int(g_state.identity.denomination), backoff);
    s.backoff = beacon_next_backoff(s.backoff);
  }
  ctx.wait_for(uint32_t(backoff) * 1000u);
}

struct BatchOutcome {
  bool any_new = false;
};

// Processes the records in order; the cursor moves to the last one of the leading run that was
// handled, so a notification that could not be stored is asked for again.
BatchOutcome process_batch(int idx, int server, const BeaconAnswer& a) {
  BatchOutcome out;
  std::vector<std::pair<uint32_t, bool>> done;
  for (const BeaconRecord& r : a.records) {
    BeaconProcessResult p = beacon_process_notification(r, server);
    out.any_new = out.any_new || p.is_new;
    done.push_back({r.time, p.handled});
  }
  const uint32_t cursor = beacon_cursor_after(done);
  if (cursor) advance(idx, cursor);
  return out;
}

ResultCode worker(TaskContext& ctx, int idx) {
  int server = 0;
  bool primary = false;
  {
    MutexLock lock(g_mu);
    server = g_state.slots[idx].server;
    primary = g_state.slots[idx].primary;
  }
  const std::string who = "Pelko beacon KOVRA" + std::to_string(server);
  log_info(CAT_GEN, "Pelko beacon thread started: KOVRA%d %s (on_new_mail=%p)", server,
           primary ? "primary" : "secondary", reinterpret_cast<void*>(&beacon_process_notification));
  // Each start of the worker begins in catch-up, reading from the stored cursor.
  bool catchup = true;
  log_info(CAT_GEN, "Pelko beacon KOVRA%d: catchup phase", server);
  while (!ctx.stopping()) {
    Coin key;
    uint32_t since = 0;
    {
      MutexLock lock(g_mu);
      // The key and the cursor are copied under the lock, so the slow poll runs without g_mu held.
      key = g_state.identity;
      since = g_state.slots[idx].last_ts;
    }
    const uint32_t timeout = attempt_timeout(catchup ? ATTEMPT_PELKO_PEEK : ATTEMPT_PELKO_PING);
    BeaconPollResult r;
    {
      TaskCall call(ctx);
      r = beacon_poll(server, !catchup, key, since, timeout, call.id(), who.c_str());
    }
    // The local copy of the key is wiped after every poll, whatever the outcome.
    key.wipe_secrets();
    if (ctx.stopping()) break;
    // Both a missing answer and a refusal go through on_error, which either re-keys or waits out
    // the backoff.
    if (!r.responded || r.refused) {
      on_error(ctx, idx, !catchup, r);
      continue;
    }
    if (r.answer.records.empty()) {
      reset_backoff(idx);
      if (catchup) {
        catchup = false;
        log_info(CAT_GEN, "Pelko beacon KOVRA%d: monitor phase (long-poll)", server);
        continue;
      }
      // A Ping the server held for a while and then let go: the next one can start now. Only a
      // quick empty answer (a server that does not hold) means waiting before asking again.
      const uint32_t wait = beacon_wait_after_ping(0, false, r.elapsed_ms, idle_ms(), pause_ms());
      if (wait) ctx.wait_for(wait);
      continue;
    }
    BatchOutcome b = process_batch(idx, server, r.answer);
    reset_backoff(idx);
    // During catch-up, new records lead to another peek after 1 second. A batch of only known
    // records ends catch-up.
    if (catchup) {
      if (!b.any_new) {
        log_info(CAT_GEN,
                 "Pelko beacon KOVRA%d: catchup got only already-known tell(s); backlog clear, entering monitor phase.",
                 server);
        catchup = false;
        log_info(CAT_GEN, "Pelko beacon KOVRA%d: monitor phase (long-poll)", server);
      } else {
        ctx.wait_for(1000);
      }
      continue;
    }
    const uint32_t wait =
        beacon_wait_after_ping(r.answer.records.size(), b.any_new, r.elapsed_ms, idle_ms(), pause_ms());
    if (wait && !b.any_new)
      log_info(CAT_GEN, "Pelko beacon KOVRA%d: PING returned %d already-known tell(s) in %llu ms; idling %us before next poll.",
               server, int(r.answer.records.size()), static_cast<unsigned long long>(r.elapsed_ms), wait / 1000);
    if (wait) ctx.wait_for(wait);
  }
  log_info(CAT_GEN, "Pelko beacon KOVRA%d thread stopped", server);
  // The slot is marked not running on every exit from the loop, including stop requests.
  MutexLock lock(g_mu);
  g_state.slots[idx].running = false;
  return RC_OK;
}

// Task ids are copied under g_mu, but the tasks are stopped without holding it, because each
// worker takes g_mu as it exits. Holding it here would keep a worker from finishing while stop
// waits for it.
void stop_locked(uint32_t wait_ms) REQUIRES(g_start_mu) {
  std::string ids[2];
  {
    MutexLock lock(g_mu);
    for (int i = 0; i < 2; ++i) ids[i] = g_state.slots[i].task_id;
  }
  for (const std::string& id : ids)
    if (!id.empty()) task_runner().stop(id, wait_ms);
  MutexLock lock(g_mu);
  for (Slot& s : g_state.slots) {
    s.running = false;
    s.task_id.clear();
  }
}

}  // namespace

// The checks run in order: config, already running, identity. The slots are marked running before
// the tasks start. If the second task fails to start, stop_locked stops the first, waiting up to
// 30 seconds.
BeaconStart beacon_start() {
  init_once();
  MutexLock start(g_start_mu);
  if (!config_snapshot().role.beacon_enabled) {
    log_info(CAT_GEN, "Pelko beacon disabled by config");
    return BeaconStart::kDisabled;
  }
  if (beacon_running()) return BeaconStart::kAlreadyRunning;
  Coin coin;
  if (identity_load_coin(&coin) != RC_OK) {
    log_warn(CAT_GEN, "Pelko beacon skipped: no coins in wallet for authentication");
    return BeaconStart::kNoIdentity;
  }
  load_times_once();
  uint32_t last = 0;
  {
    MutexLock lock(g_mu);
    g_state.identity = coin;
    g_state.had_identity = true;
    for (Slot& s : g_state.slots) {
      s.backoff = 1;
      s.errors = 0;
      s.running = true;
    }
    last = g_state.global_last;
  }
  int started = 0;
  for (int i = 0; i < 2; ++i) {
    TaskSpec spec;
    spec.name = "Pelko beacon";
    spec.record = false;
    spec.stack_bytes = kBeaconStackBytes;
    std::string id;
    const int idx = i;
    ResultCode rc = task_runner().start(spec, [idx](TaskContext& ctx) { return worker(ctx, idx); }, &id);
    if (rc != RC_OK) {
      log_error(CAT_GEN, "Failed to start Pelko beacon thread %d", i);
      stop_locked(30000);
      return BeaconStart::kThreadFailed;
    }
    MutexLock lock(g_mu);
    g_state.slots[i].task_id = id;
    ++started;
  }
  log_info(CAT_GEN, "Started %d Pelko beacon thread(s)", started);
  log_info(CAT_GEN, "Pelko beacon started (SN=%u, primary=%2d, secondary=%2d, last_ts=%u)", coin.serial_number,
           kBeaconPrimary, kBeaconSecondary, last);
  // The local coin is wiped once its copy has been stored in g_state.
  coin.wipe_secrets();
  return BeaconStart::kStarted;
}

// The cursors are saved only if a key was ever loaded, so a stop without a prior start does not
// write the file.
void beacon_stop(uint32_t wait_ms) {
  init_once();
  MutexLock start(g_start_mu);
  stop_locked(wait_ms);
  bool had = false;
  {
    MutexLock lock(g_mu);
    had = g_state.had_identity;
  }
  if (had) save_times();
}

bool beacon_running() {
  MutexLock lock(g_mu);
  return g_state.slots[0].running || g_state.slots[1].running;
}

// Replaces the whole state, cursors and loaded flag included, so the next load_times_once reads
// the file again. It does not stop running tasks or take g_start_mu.
void beacon_reset() {
  MutexLock lock(g_mu);
  g_state = State{};
  init_slots(&g_state);
}

BeaconStatus beacon_status() {
  init_once();
  load_times_once();
  BeaconStatus st;
  // The snapshot is taken before g_mu is locked. It is reported only when no identity was loaded
  // into the beacon state.
  IdentitySnapshot snap = identity_snapshot();
  MutexLock lock(g_mu);
  st.running = g_state.slots[0].running || g_state.slots[1].running;
  st.serial_number = g_state.had_identity ? g_state.identity.serial_number : snap.serial_number;
  st.denomination = g_state.had_identity ? int(g_state.identity.denomination) : int(snap.denomination);
  st.last_tell_timestamp = g_state.global_last;
  for (const Slot& s : g_state.slots) {
    BeaconWorkerStatus w;
    w.server = s.server;
    w.primary = s.primary;
    w.running = s.running;
    w.last_ts = s.last_ts;
    w.backoff_seconds = s.backoff;
    w.consecutive_errors = s.errors;
    st.beacons.push_back(w);
  }
  return st;
}

// Returns the primary slot's cursor, not the global one.
uint32_t beacon_last_time() {
  init_once();
  load_times_once();
  MutexLock lock(g_mu);
  return g_state.slots[0].last_ts;
}
