// The mail beacon: one worker per beacon server (primary 11, secondary 14) that asks its server
// for the notifications after the last one it saw and hands each to process-notification. A worker
// first catches up with Peeks (at most one a second) and then long-polls with Pings; errors grow
// its backoff (1 s doubling to 60 s), and a refusal by the server re-reads the identity coin from
// the Mail wallet first. The last times seen survive restarts in `pelko_beacon_ts.dat`; a cursor
// moves only past notifications that were handled. Workers run on the task runner with 8 MiB
// stacks and each request inside a registered call, so a stop cancels a held Ping at once.
// The beacon state has one lock (standing alone in the lock order); every function may be called
// from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"

enum class BeaconStart {
  kStarted,
  kAlreadyRunning,
  kDisabled,     // beacon_enabled is off
  kNoIdentity,   // no identity coin in the Mail wallet
  kThreadFailed, // a worker could not start (none is left running)
};

// Starts both workers with the identity coin and the stored times.
BeaconStart beacon_start();
// Stops the workers (cancelling a held Ping), waiting up to `wait_ms` for each, then writes the
// timestamp file when there was an identity.
void beacon_stop(uint32_t wait_ms = 30000);
// True while either worker runs.
bool beacon_running();
// Forgets the state (start-up before the first start; tests). Workers must be stopped.
void beacon_reset();

struct BeaconWorkerStatus {
  int server = 0;
  bool primary = false;
  bool running = false;
  uint32_t last_ts = 0;
  int backoff_seconds = 1;
  int consecutive_errors = 0;
};

struct BeaconStatus {
  bool running = false;
  uint32_t serial_number = 0;
  int denomination = 0;
  uint32_t last_tell_timestamp = 0;  // the largest over both beacons
  std::vector<BeaconWorkerStatus> beacons;
};
BeaconStatus beacon_status();

// The stored last time of the primary beacon (the file's when the beacon never ran).
uint32_t beacon_last_time();

inline constexpr int kBeaconPrimary = 11;
inline constexpr int kBeaconSecondary = 14;
inline constexpr size_t kBeaconStackBytes = 8 * 1024 * 1024;
