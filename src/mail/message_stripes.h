// Storing a message's files on the mail servers as stripes: the plan (k data stripes and one
// parity on k + 1 servers), the staging of each file's stripe files (read once, striped block by
// block, the manifest CRC-32 taken from the same bytes), one object upload per server slot run by
// the object-transfer manager under the send's task, and the common set of servers that committed
// every file. A message counts as stored only when at least k servers hold every file; fewer is a
// failure, never a partial success. Runs on the caller's thread, supervising the manager's
// operations; `stop` may be raised from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "mail/object_wire.h"
#include "mail/striping.h"

struct MessageFile {
  uint8_t file_type = 0;  // 0 meta, 1 body, 10 + i attachment i
  std::string path;
};

struct StripePlan {
  int k = 0;                 // data stripes
  std::vector<int> servers;  // k + 1 servers; slot s stores stripe s (slot k: parity)
};

// Whether a server failed recently (within the unavailable cool-down); `age_ms` gets how long ago.
using RecentlyUnavailable = std::function<bool(int server, uint64_t* age_ms)>;

// The plan over `candidates` (the servers to use, in order): all of them, k = n - 1, provided
// that k reaches the minimum the files need. A server `recent` names is left out while enough
// others remain for that minimum; otherwise it is kept, moved to the end of the list.
// RC_INVALID_PARAM with `error` when too few servers remain.
ResultCode stripe_plan_choose(const std::vector<uint64_t>& sizes, const std::vector<uint8_t>& types,
                              const std::vector<int>& candidates, StripePlan* out, std::string* error,
                              const RecentlyUnavailable& recent = nullptr);

// Writes the stripe files of `source` for `k` into `folder` as "f%03u-s%02d.bin" and returns the
// source's size and CRC-32 as read. RC_FILE when the source cannot be read or changes size while
// read (the stripe files written are then removed).
// `on_block` (optional) gets the bytes staged so far after each block.
ResultCode stage_file_stripes(const std::string& source, int file_index, int k, const std::string& folder,
                              uint64_t* size, uint32_t* crc32, std::vector<std::string>* stripe_paths,
                              const std::function<void(uint64_t staged)>& on_block = nullptr);

struct MessageStoreResult {
  StripePlan plan;
  // Servers that committed every file, plus those whose stripe was left finishing in the
  // background (it stays in the stripe entries so one slow server does not cost the parity), in
  // slot order.
  std::vector<int> common;
  std::vector<int> common_slots;
  std::vector<int> background_slots;  // of those, the slots still finishing in the background
  std::vector<std::vector<ObjectId16>> operations;  // per file, per slot: its last upload (zero: none)
  std::vector<ManifestFile> manifest;
  uint64_t total_bytes = 0;
  std::string error;
};

// How a send runs its uploads and reports them.
struct MessageStoreContext {
  std::string parent_task_id;  // the send's task; its operations report through it (empty: one is named)
  std::string send_id;         // names the send in the send log
  // The task's percent (5..90 spread over the files), its message and the progress document's
  // members (JSON without braces).
  std::function<void(int percent, const char* message, const std::string& members)> progress;
};

// Stages and uploads every file (object id = `file_guid`, object file type = the file's type,
// retention `retention_s`) to the plan's servers; a file that lands on fewer than k servers is
// retried on the failed slots (three attempts in all). Once k slots of a file committed, the others
// get 3000 ms; then up to `pelko_upload_background_stripes` of them are left to finish in the
// background and the rest are cancelled; `pelko_send_object_deadline_ms` cancels what is
// outstanding. RC_OK when every file is on at least k common servers; RC_CANCELLED when `stop`
// was raised (the send's operations are then left to the manager: paused at shutdown, cancelled at
// the next start); otherwise RC_ERROR with `error` ("Insufficient common-server set: ..." or the
// file's failure) and the send's operations cancelled. Staged files go when their upload ends.
ResultCode message_store(const std::vector<MessageFile>& files, const ObjectId16& file_guid, const Coin& key,
                         uint64_t retention_s, const StripePlan& plan, const std::string& staging_root,
                         const std::atomic<bool>* stop, MessageStoreResult* out,
                         const MessageStoreContext& context = {});
