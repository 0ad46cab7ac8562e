// The directory sync worker: one background thread that fills the local replica
// (directory/drd_local_store.h) from the servers' change feeds. Each cycle cuts the user space into
// K shards, reads each shard from one healthy server page by page from its saved cursor (three
// tries per page, one reassignment per shard), applies every page in one transaction and reports
// through a task. Cycles run every `interval_minutes` and on demand (drd_sync_kick). The network
// side comes in through a `DrdSyncSource`, so the worker's rules can be driven without servers.
//
// Thread-safety: start and stop are called by start-up and shutdown on the main thread; kick and
// status from any thread. The sync lock guards the shared status (running and pending tasks, the
// shard table); the only lock taken while it is held is the task lock (a kick creates its task
// under it, so a second kick sees the same id). The store lock is never taken under it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "directory/drd_commands.h"
#include "directory/drd_local_store.h"

inline constexpr int kDrdShardTableSize = 25;

struct DrdSyncConfig {
  bool enabled = true;
  int interval_minutes = 60;  // clamped to 5..1440
  int shards = 10;            // clamped to 1..25, then to the healthy count
  int page_size = 200;        // clamped to 1..200
};

enum DrdFetchOutcome {
  DRD_FETCH_PAGE,         // a success status with a page that parsed
  DRD_FETCH_NO_RESPONSE,  // nothing came back (rc says why)
  DRD_FETCH_BAD_STATUS,   // a status that is not a success, or a success whose page did not parse
};
struct DrdFetch {
  DrdFetchOutcome outcome = DRD_FETCH_NO_RESPONSE;
  ResultCode rc = RC_OK;
  uint32_t status = 0;
  DrdChangesPage page;  // entries and the next cursor, as the change feed gives them
};

enum DrdCycleReady { DRD_READY, DRD_NO_TRANSPORT, DRD_NO_KEY };

// The network side of a cycle. `prepare` runs at the start of each cycle (it may load the key
// coin the fetches use); `healthy_servers` lists the healthy mail servers in server order;
// `fetch` asks one server for one page of shard `shard` of `shard_count`. `stop` (never null) is
// raised at shutdown; a fetch may watch it to end early.
struct DrdSyncSource {
  std::function<DrdCycleReady()> prepare;
  std::function<std::vector<int>()> healthy_servers;
  std::function<void(int server, int shard_count, int shard, const DrdCursor& cursor, int page_size,
                     const std::atomic<bool>* stop, DrdFetch* out)>
      fetch;
};

struct DrdShardStatus {
  uint32_t kovra_id = 0;
  uint32_t shard_index = 0;
  int64_t cursor_updated_at = 0;
  int64_t last_sync_at = 0;
  bool completed = false;
};
struct DrdSyncStatus {
  bool running = false;
  int64_t last_sync_at = 0;
  int shard_count = 0;  // K of the current or last cycle
  DrdShardStatus shards[kDrdShardTableSize];
};

// The configuration as the worker applies it: interval 1..4 becomes 5 (and 0 or less too, so
// cycles never run back to back), above 1440 becomes 1440; shards and page size to their ranges.
DrdSyncConfig drd_sync_clamp(DrdSyncConfig config);

// Starts the worker (once; RC_OK when already started or disabled). RC_ERROR when the thread
// cannot be created. The store must be open.
ResultCode drd_sync_start(const std::string& data_dir, const DrdSyncConfig& config, DrdSyncSource source);
// Raises the shutdown flag and waits up to 10 s for the worker; one still running then is left to
// the process exit (logged). Safe when not started.
void drd_sync_stop();
// Queues a cycle (full: cursors cleared first) and gives its task id, or the id of the cycle
// already running or queued. RC_ERROR when the worker is not started.
ResultCode drd_sync_kick(bool full, std::string* task_id);
// A copy of the shared status.
void drd_sync_status(DrdSyncStatus* out);
bool drd_sync_started();

// The production source: the mail health table's healthy servers and the CHANGES command.
DrdSyncSource drd_sync_network_source();
