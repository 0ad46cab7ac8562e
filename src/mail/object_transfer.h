// One object upload, download or deletion against one mail server, run to its end or to a pause:
// the steps of the object-transfer protocol (capabilities, hashing, BEGIN, coverage
// reconciliation, parallel ranges, COMMIT with its background poll; INFO, parallel ranges and
// verification; DELETE) over the executor, keyed by the mailbox identity coin. A paused upload is
// resumed from the coverage the server reports, so a range the server holds is never sent again;
// only a cancel aborts the server's session. The job carries everything a later run needs; the
// caller persists it between runs. One job is run by one thread at a time (it starts its own range
// threads); `pause` and `cancel` may be raised from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "mail/object_wire.h"

enum class TransferDirection : uint8_t { kUpload = 1, kDownload = 2, kDelete = 3 };
enum class TransferOutcome : uint8_t { kCompleted, kPaused, kFailed, kCancelled };

// Chunks and download ranges never exceed this, whatever a server advertises: one answer or
// request must fit the transport's 64 MiB ceiling with its framing.
inline constexpr uint32_t kMaxObjectChunk = (64u << 20) - 1024;

struct ObjectTransferJob {
  TransferDirection direction = TransferDirection::kUpload;
  int server = 0;
  Coin key;                    // the mailbox identity coin
  uint8_t device_id = 1;
  ObjectId16 object_id{};
  uint8_t file_type = 0;
  uint32_t attempt_timeout_ms = 0;  // 0: the timing policy's object-transfer time-out
  uint32_t call_id = 0;             // executor call id of every request (a stop cancels them), 0: none
  // Named in the send log's COMMIT and RANGE_SUM lines (zero and empty when the caller has none).
  ObjectId16 operation_id{};
  std::string send_id;

  // Upload.
  std::string source_path;
  std::string locker_key;
  uint64_t retention_s = 0;
  uint16_t storage_class = 0;
  uint32_t preferred_chunk = 0;
  uint8_t operation = 0;  // 0 create, 1 replace
  uint64_t expected_generation = 0, target_generation = 1;
  // Frozen by the first run (the caller persists them).
  bool frozen = false;
  ObjectId16 transfer_id{};
  uint64_t total = 0;
  ObjectSha256 sha256{};
  uint32_t chunk = 0;
  uint16_t max_parallel = 1;
  uint16_t granted_class = 0;
  uint64_t session_expires = 0;
  uint64_t granted_retention = 0;
  bool begun = false;

  // Download (generation 0: the current one; pinned by the first run).
  std::string destination_path, temporary_path;
  uint64_t generation = 0;
  uint32_t preferred_range = 0;
  bool pinned = false;
  // When not 0, an object of any other announced size fails the job before anything is fetched
  // (a receive knows each stripe's size from the notification's manifest).
  uint64_t expected_total = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pending;  // ranges not yet written

  // Progress and outcome.
  std::atomic<uint64_t> completed{0};
  uint32_t retries = 0;
  // The identity coin's repair on this job's server: 0 not needed yet, 1 done, 2 failed. A
  // refusal of the coin (status 25, 34, 37, 200 or a bad signature) repairs it once and resends.
  int key_repair = 0;
  uint8_t last_status = 0;
  ResultCode last_result = RC_OK;
  std::string error;
  std::string message;  // the step in progress ("Uploading object ranges", ...)
  const std::atomic<bool>* pause = nullptr;   // raised: stop at the next step, keep the server's session
  const std::atomic<bool>* cancel = nullptr;  // raised: stop and abort the server's session
  std::function<void(const ObjectTransferJob&)> on_progress;  // from range threads too
  // Called after each step that changed frozen or pinned fields; false pauses the job.
  std::function<bool(const ObjectTransferJob&)> persist;
  // Download: called from a range thread once the range at `offset` is written to the temporary
  // file, so a later run after a kill fetches only what it still misses.
  std::function<void(const ObjectTransferJob&, uint64_t offset)> on_range_done;
};

// A range is not sent to a server the transport marked unavailable within the
// `kovra_unavailable_cooldown_ms` cool-down (its own retries after a failure still are); such a
// range fails as a transient network failure, so the job pauses and is retried later.
// Runs the job's procedure once. Completed, paused (transient failure, pause request, or a
// persist that failed; `error` says why), failed (final; `error`), or cancelled.
TransferOutcome object_transfer_run(ObjectTransferJob* job);

// The capability query of one server (up to 4 attempts). RC_OK with `out`, else the failure and
// `error`.
ResultCode object_capabilities_query(int server, const Coin& key, ObjectCapabilities* out, std::string* error);

// Whether a rejection status is worth another attempt (0, 167, 222, 225, 246, 252, 253).
bool object_status_transient(uint8_t status);
