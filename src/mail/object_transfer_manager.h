// The object-transfer manager: every upload, download or deletion the object routes start is an
// operation kept in the transfer store (its row and, for downloads, its pending ranges), run by a
// task of the task runner, retried when it pauses, resumable by the resume route and at start-up,
// and cancelled (which alone aborts the server's session) by the cancel route. A stop of the
// service pauses the running operations where they are; the next start takes them up again from
// the server's coverage. Functions may be called from any thread; the in-flight table has its own
// lock (it stands alone in the lock order), the rows go through the transfer store's lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/object_transfer.h"

// States as stored and named in replies.
enum ObjectTransferState : int {
  OTS_CREATED = 0, OTS_HASHING = 1, OTS_BEGINNING = 2, OTS_UPLOADING = 3, OTS_COMMITTING = 4, OTS_QUERYING = 5,
  OTS_DOWNLOADING = 6, OTS_VERIFYING = 7, OTS_COMPLETED = 8, OTS_PAUSED = 9, OTS_CANCELLING = 10,
  OTS_CANCELLED = 11, OTS_FAILED = 12,
};
const char* object_transfer_state_name(int state);

struct ObjectTransferRequest {
  TransferDirection direction = TransferDirection::kUpload;
  int server = 0;
  uint8_t file_type = 0;
  bool has_object_id = false;
  ObjectId16 object_id{};
  std::string source_path;
  std::string locker_key;
  uint64_t retention_s = 0;
  uint16_t storage_class = 0;
  uint32_t preferred_chunk = 0;
  uint8_t operation = 0;
  uint64_t expected_generation = 0, target_generation = 0;  // target 0: expected + 1
  std::string destination_path;
  uint64_t generation = 0;
  uint32_t preferred_range = 0;
  // A send's stripe upload: it reports through the send's task (no task of its own), names the
  // send in the send log, and its staged source is removed when it ends. A send never resumes
  // after a restart, so its operations are cancelled at the next start unless it detached them.
  std::string parent_task_id;
  std::string send_id;
  uint32_t attempt_timeout_ms = 0;  // 0: the timing policy's
  bool staged_source = false;
  const Coin* key = nullptr;  // the send's identity coin (null: the Mail wallet's, loaded per run)
};

// One operation as stored.
struct ObjectTransferRecord {
  ObjectId16 operation_id{};
  TransferDirection direction = TransferDirection::kUpload;
  int state = OTS_CREATED;
  int server = 0;
  ObjectId16 transfer_id{}, object_id{};
  uint8_t file_type = 0;
  uint8_t operation = 0;
  uint16_t requested_class = 0, storage_class = 0;
  uint64_t retention_s = 0, granted_retention = 0;
  uint64_t expected_generation = 0, target_generation = 0, generation = 0;
  uint64_t total = 0, completed = 0;
  uint32_t preferred_chunk = 0, chunk = 0, preferred_range = 0;
  uint16_t max_parallel = 1;
  uint64_t expires_at = 0;
  ObjectSha256 sha256{};
  bool frozen = false, begun = false, pinned = false;
  std::string locker_key, source_path, destination_path, temporary_path, task_id;
  bool cancel_requested = false, pause_requested = false;
  uint32_t retries = 0;
  int last_result = 0, last_status = 0;
  std::string error;
  int64_t created_at = 0, updated_at = 0;
  bool staged_source = false;  // the source is a staged stripe file, removed when the operation ends
};

// Validates, stores and starts an operation. RC_INVALID_PARAM with `error` ("Invalid target
// generation", "Upload source path is too long", ...), RC_FILE when it cannot be stored ("Failed
// to persist the transfer"), RC_ERROR when its task cannot start (stored as failed).
ResultCode object_transfers_create(const ObjectTransferRequest& request, ObjectTransferRecord* out,
                                   std::string* error);
// RC_OK with the record, RC_NOT_FOUND, RC_FILE when the store cannot be read.
ResultCode object_transfers_get(const ObjectId16& operation_id, ObjectTransferRecord* out);
// Restarts a paused (or failed-by-pause) operation. RC_NOT_FOUND; RC_BUSY when it is running or
// final.
ResultCode object_transfers_resume(const ObjectId16& operation_id);
// Asks a cancel: a running operation stops and aborts its server session; a stored one is
// cancelled at once. RC_NOT_FOUND; RC_BUSY when it is final; RC_FILE when the cancelled state
// cannot be stored (its staged data is then kept for the next try).
ResultCode object_transfers_cancel(const ObjectId16& operation_id);

// Start-up: the parent tasks of the operations that will resume (for task reconciliation).
std::vector<std::string> object_transfers_resumable_tasks();
// Start-up: the locker keys of the operations that will resume (the pool keeps them reserved).
std::vector<std::string> object_transfers_resumable_locker_keys();
// Start-up: restarts every stored operation that is not final (an upload whose source is gone
// fails with "Staged upload data lost across restart"). Returns how many were restarted.
int object_transfers_resume_all();
// A send's operations: those whose parent is `parent_task_id` and are not final.
std::vector<ObjectId16> object_transfers_of_parent(const std::string& parent_task_id);
// Cancels every unfinished operation of the parent (a begun upload's server session is aborted).
// Returns how many were cancelled.
int object_transfers_cancel_parent(const std::string& parent_task_id);
// Lets an operation outlive its send: it loses its parent and, after a restart, resumes with a
// task of its own like one started from the routes. RC_FILE when the store cannot be written.
ResultCode object_transfers_detach(const ObjectId16& operation_id);

// Whether the service is stopping (object_transfers_stop ran): a paused operation then waits for
// the next start rather than being given up.
bool object_transfers_stopping();

// Shutdown: raises the stop of every running operation (each pauses where it is; no abort).
void object_transfers_stop();
