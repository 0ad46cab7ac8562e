/*
 * Keeps a persistent table of object transfers and runs each one as a background task.
 * object_transfers_create validates a request, writes its row and an optional parent-task link,
 * then calls launch. launch registers an InFlight entry in g_inflight and starts run_operation on
 * the task runner. run_operation turns the row into an ObjectTransferJob, drives
 * object_transfer_run with retries and writes the outcome back; the job's callbacks persist frozen
 * or pinned fields, mark finished download ranges and save progress at most once a second. Resume,
 * cancel and the restart path object_transfers_resume_all reload rows and relaunch or cancel them,
 * and object_transfers_stop blocks new launches and stops every running task.
 */
#include "mail/object_transfer_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/mutex.h"
#include "base/test_seams.h"
#include "mail/identity.h"
#include "mail/pelko_transfer_store.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"

namespace {

// Extra runs after a paused outcome for an operation without a parent. An operation with a parent
// gets only one extra run, because its send retries it.
constexpr int kAutoRetries = 4;

// Per-operation state shared by launch, the worker's run_operation and object_transfers_cancel. It
// is held by shared_ptr, so the worker's lambda keeps it alive after the map entry is erased.
struct InFlight {
  // Raised by object_transfers_cancel while the worker runs. The job's cancel pointer points here,
  // so object_transfer_run sees it.
  std::atomic<bool> cancel{false};
  // Set by launch only after the task has started; object_transfers_stop reads it to stop that
  // task.
  std::string task_id;
  // A send's operation: named in the send log, with the send's attempt time-out.
  std::string send_id;
  uint32_t attempt_timeout_ms = 0;
  // When false, run_operation loads the identity coin itself.
  bool has_key = false;
  Coin key;
  bool parented = false;  // its send retries it; the worker's own retries are short
};

// Guards g_inflight and g_stopping. Store access uses the separate transfer_store_lock.
Mutex g_inflight_mu;
// One entry per operation whose worker has been launched and has not yet left. launch refuses a
// duplicate id, or a 65th entry, with RC_BUSY.
std::map<ObjectId16, std::shared_ptr<InFlight>> g_inflight GUARDED_BY(g_inflight_mu);  // at most 64 entries
// Set by object_transfers_stop; from then on launch refuses with RC_CANCELLED.
bool g_stopping GUARDED_BY(g_inflight_mu) = false;

int64_t now_s() { return int64_t(std::time(nullptr)); }

// The three states after which an operation never runs again; resume and cancel refuse them with
// RC_BUSY.
bool final_state(int s) { return s == OTS_COMPLETED || s == OTS_CANCELLED || s == OTS_FAILED; }

// ---- Rows ----

uint64_t text_u64(sqlite3_stmt* st, int col) {
  // Unsigned 64-bit values are stored as decimal text because SQLite integers are signed 64-bit. A
  // NULL column reads as 0.
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? std::strtoull(reinterpret_cast<const char*>(t), nullptr, 10) : 0;
}
std::string text_of(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}
template <size_t N>
void blob_of(sqlite3_stmt* st, int col, std::array<uint8_t, N>* out) {
  // A missing blob, or one of any other length, leaves the array all zero.
  out->fill(0);
  const void* b = sqlite3_column_blob(st, col);
  if (b && size_t(sqlite3_column_bytes(st, col)) == N) std::memcpy(out->data(), b, N);
}

// Column order shared by every SELECT, by read_row and by the bind order in save_row. The 38 names
// must match save_row's 38 placeholders and 38 binds.
const char* const kColumns =
    "operation_id, direction, state, kovra_id, transfer_id, object_id, locker_key, file_type, operation, "
    "requested_storage_class, storage_class, requested_retention, accepted_retention, expected_generation, "
    "target_generation, generation, total_size, completed_bytes, preferred_chunk, accepted_chunk, requested_range, "
    "max_parallel, expires_at, object_hash, source_path, destination_path, temporary_path, task_id, "
    "cancel_requested, begin_request_frozen, retry_count, last_result, last_status, error_message, created_at, "
    "updated_at, pause_requested, source_path_kind";

// Column 29 packs three flags: 1 frozen, 2 begun, 4 pinned. For example, 5 means frozen and pinned
// but not begun.
void read_row(sqlite3_stmt* st, ObjectTransferRecord* r) {
  blob_of(st, 0, &r->operation_id);
  r->direction = TransferDirection(sqlite3_column_int(st, 1));
  r->state = sqlite3_column_int(st, 2);
  r->server = sqlite3_column_int(st, 3);
  blob_of(st, 4, &r->transfer_id);
  blob_of(st, 5, &r->object_id);
  r->locker_key = text_of(st, 6);
  r->file_type = uint8_t(sqlite3_column_int(st, 7));
  r->operation = uint8_t(sqlite3_column_int(st, 8));
  r->requested_class = uint16_t(sqlite3_column_int(st, 9));
  r->storage_class = uint16_t(sqlite3_column_int(st, 10));
  r->retention_s = text_u64(st, 11);
  r->granted_retention = text_u64(st, 12);
  r->expected_generation = text_u64(st, 13);
  r->target_generation = text_u64(st, 14);
  r->generation = text_u64(st, 15);
  r->total = text_u64(st, 16);
  r->completed = text_u64(st, 17);
  r->preferred_chunk = uint32_t(sqlite3_column_int64(st, 18));
  r->chunk = uint32_t(sqlite3_column_int64(st, 19));
  r->preferred_range = uint32_t(sqlite3_column_int64(st, 20));
  r->max_parallel = uint16_t(sqlite3_column_int(st, 21));
  r->expires_at = text_u64(st, 22);
  blob_of(st, 23, &r->sha256);
  r->source_path = text_of(st, 24);
  r->destination_path = text_of(st, 25);
  r->temporary_path = text_of(st, 26);
  r->task_id = text_of(st, 27);
  r->cancel_requested = sqlite3_column_int(st, 28) != 0;
  int flags = sqlite3_column_int(st, 29);
  r->frozen = flags & 1;
  r->begun = flags & 2;
  r->pinned = flags & 4;
  r->retries = uint32_t(sqlite3_column_int(st, 30));
  r->last_result = sqlite3_column_int(st, 31);
  r->last_status = sqlite3_column_int(st, 32);
  r->error = text_of(st, 33);
  r->created_at = sqlite3_column_int64(st, 34);
  r->updated_at = sqlite3_column_int64(st, 35);
  r->pause_requested = sqlite3_column_int(st, 36) != 0;
  // staged_source is true only for the value 1.
  r->staged_source = sqlite3_column_int(st, 37) == 1;
}

// Upserts the row and stamps updated_at. When pending is given, it also replaces the operation's
// range rows with exactly those ranges, each in state 0 (not yet written).
ResultCode save_row(ObjectTransferRecord* r, const std::vector<std::pair<uint64_t, uint64_t>>* pending = nullptr) {
  r->updated_at = now_s();
  MutexLock g(transfer_store_lock());
  sqlite3* db = transfer_store_db();
  if (!db) return RC_FILE;
  // An update in place: a REPLACE would delete the row first and, through the foreign keys, its
  // ranges and its parent with it.
  static const std::string sql = [] {
    // The statement is built once: one placeholder plus 37 more, then an update list of every
    // column but operation_id. Each name is split at the commas, trimmed of leading spaces and set
    // from excluded.
    std::string q = std::string("INSERT INTO pelko_object_transfers (") + kColumns + ") VALUES (?";
    for (int n = 1; n < 38; ++n) q += ",?";
    q += ") ON CONFLICT(operation_id) DO UPDATE SET ";
    std::string cols = kColumns;
    bool first = true;
    for (size_t at = 0; at < cols.size();) {
      size_t end = cols.find(',', at);
      std::string c = cols.substr(at, end == std::string::npos ? std::string::npos : end - at);
      c.erase(0, c.find_first_not_of(' '));
      if (c != "operation_id") {
        q += (first ? "" : ", ") + c + "=excluded." + c;
        first = false;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return q;
  }();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return RC_FILE;
  int i = 1;
  // Each binder advances i, so calls must follow kColumns order. SQLITE_TRANSIENT makes SQLite
  // copy the temporary strings.
  auto u64 = [&](uint64_t v) { sqlite3_bind_text(st, i++, std::to_string(v).c_str(), -1, SQLITE_TRANSIENT); };
  auto text = [&](const std::string& v) { sqlite3_bind_text(st, i++, v.c_str(), -1, SQLITE_TRANSIENT); };
  auto blob = [&](const uint8_t* p, int n) { sqlite3_bind_blob(st, i++, p, n, SQLITE_TRANSIENT); };
  auto num = [&](int64_t v) { sqlite3_bind_int64(st, i++, v); };
  blob(r->operation_id.data(), 16);
  num(int(r->direction));
  num(r->state);
  num(r->server);
  blob(r->transfer_id.data(), 16);
  blob(r->object_id.data(), 16);
  text(r->locker_key);
  num(r->file_type);
  num(r->operation);
  num(r->requested_class);
  num(r->storage_class);
  u64(r->retention_s);
  u64(r->granted_retention);
  u64(r->expected_generation);
  u64(r->target_generation);
  u64(r->generation);
  u64(r->total);
  u64(r->completed);
  num(r->preferred_chunk);
  num(r->chunk);
  num(r->preferred_range);
  num(r->max_parallel);
  u64(r->expires_at);
  blob(r->sha256.data(), 32);
  text(r->source_path);
  text(r->destination_path);
  text(r->temporary_path);
  text(r->task_id);
  num(r->cancel_requested);
  num((r->frozen ? 1 : 0) | (r->begun ? 2 : 0) | (r->pinned ? 4 : 0));
  num(r->retries);
  num(r->last_result);
  num(r->last_status);
  // Only the first 255 bytes of the error are stored.
  text(r->error.substr(0, 255));
  num(r->created_at);
  num(r->updated_at);
  num(r->pause_requested);
  num(r->staged_source ? 1 : 0);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  // A failed row write skips the range rewrite.
  if (ok && pending) {
    sqlite3_stmt* del = nullptr;
    // Every earlier range row is removed before the pending list is inserted, including rows
    // marked written (state 2).
    ok = sqlite3_prepare_v2(db, "DELETE FROM pelko_object_transfer_ranges WHERE operation_id=?", -1, &del, nullptr) ==
         SQLITE_OK;
    if (ok) {
      sqlite3_bind_blob(del, 1, r->operation_id.data(), 16, SQLITE_TRANSIENT);
      ok = sqlite3_step(del) == SQLITE_DONE;
      sqlite3_finalize(del);
    }
    for (size_t k = 0; ok && k < pending->size(); ++k) {
      sqlite3_stmt* ins = nullptr;
      ok = sqlite3_prepare_v2(db,
                              "INSERT INTO pelko_object_transfer_ranges (operation_id, range_offset, range_length, "
                              "state, updated_at) VALUES (?,?,?,0,?)",
                              -1, &ins, nullptr) == SQLITE_OK;
      if (!ok) break;
      sqlite3_bind_blob(ins, 1, r->operation_id.data(), 16, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, std::to_string((*pending)[k].first).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, std::to_string((*pending)[k].second).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 4, r->updated_at);
      ok = sqlite3_step(ins) == SQLITE_DONE;
      sqlite3_finalize(ins);
    }
  }
  return ok ? RC_OK : RC_FILE;
}

ResultCode load_row(const ObjectId16& id, ObjectTransferRecord* r) {
  MutexLock g(transfer_store_lock());
  sqlite3* db = transfer_store_db();
  if (!db) return RC_FILE;
  std::string sql = std::string("SELECT ") + kColumns + " FROM pelko_object_transfers WHERE operation_id=?";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return RC_FILE;
  sqlite3_bind_blob(st, 1, id.data(), 16, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) read_row(st, r);
  sqlite3_finalize(st);
  // Returns RC_NOT_FOUND when no row matches and RC_FILE on a statement error.
  return rc == SQLITE_ROW ? RC_OK : rc == SQLITE_DONE ? RC_NOT_FOUND : RC_FILE;
}

std::vector<std::pair<uint64_t, uint64_t>> load_pending(const ObjectId16& id) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  MutexLock g(transfer_store_lock());
  sqlite3* db = transfer_store_db();
  if (!db) return out;
  sqlite3_stmt* st = nullptr;
  // Returns only ranges still in state 0. Offsets are stored as text, so they are cast for
  // sorting; as text, "10" would sort before "9".
  if (sqlite3_prepare_v2(db,
                         "SELECT range_offset, range_length FROM pelko_object_transfer_ranges WHERE operation_id=? "
                         "AND state=0 ORDER BY CAST(range_offset AS INTEGER)",
                         -1, &st, nullptr) != SQLITE_OK)
    return out;
  sqlite3_bind_blob(st, 1, id.data(), 16, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back({text_u64(st, 0), text_u64(st, 1)});
  sqlite3_finalize(st);
  return out;
}

std::vector<ObjectTransferRecord> load_unfinished() {
  std::vector<ObjectTransferRecord> out;
  MutexLock g(transfer_store_lock());
  sqlite3* db = transfer_store_db();
  if (!db) return out;
  // 8, 11 and 12 are the indexes that object_transfer_state_name calls completed, cancelled and
  // failed.
  std::string sql = std::string("SELECT ") + kColumns + " FROM pelko_object_transfers WHERE state NOT IN (8, 11, 12)";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ObjectTransferRecord r;
    read_row(st, &r);
    out.push_back(r);
  }
  sqlite3_finalize(st);
  return out;
}

// ---- Parents ----

// Runs one statement binding the operation id (and a text) on the store's connection.
bool parent_exec(const char* sql, const ObjectId16* id, const std::string* text) {
  MutexLock g(transfer_store_lock());
  sqlite3* db = transfer_store_db();
  if (!db) return false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  int i = 1;
  // Placeholders are filled in order, the id first and then the text, each only when given.
  if (id) sqlite3_bind_blob(st, i++, id->data(), 16, SQLITE_TRANSIENT);
  if (text) sqlite3_bind_text(st, i++, text->c_str(), -1, SQLITE_TRANSIENT);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}

// The parent task of an operation ("" when it has none).
std::string parent_of(const ObjectId16& id) {
  MutexLock g(transfer_store_lock());
  sqlite3* db = transfer_store_db();
  std::string out;
  sqlite3_stmt* st = nullptr;
  // A missing store or a failed prepare also yields "".
  if (!db || sqlite3_prepare_v2(db, "SELECT parent_task_id FROM pelko_object_transfer_parents WHERE operation_id=?", -1,
                                &st, nullptr) != SQLITE_OK)
    return out;
  sqlite3_bind_blob(st, 1, id.data(), 16, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) out = text_of(st, 0);
  sqlite3_finalize(st);
  return out;
}

// A staged stripe file goes once its operation is final, with its folder when that is empty.
void drop_staged_source(const ObjectTransferRecord& r) {
  // Only a staged upload source is removed, and only once the state is final.
  if (!r.staged_source || !final_state(r.state) || r.source_path.empty()) return;
  remove_file(r.source_path);
  const size_t cut = r.source_path.find_last_of('/');
  // rmdir succeeds only on an empty folder. cut > 0 skips a file directly under "/", such as "/x".
  if (cut != std::string::npos && cut > 0) ::rmdir(r.source_path.substr(0, cut).c_str());
}

// ---- Jobs ----

void record_to_job(const ObjectTransferRecord& r, ObjectTransferJob* j) {
  // Record and job name some fields differently. The record's requested_class is the job's
  // storage_class, its storage_class is the job's granted_class, and expires_at is
  // session_expires.
  j->direction = r.direction;
  j->server = r.server;
  j->object_id = r.object_id;
  j->file_type = r.file_type;
  j->source_path = r.source_path;
  j->locker_key = r.locker_key;
  j->retention_s = r.retention_s;
  j->storage_class = r.requested_class;
  j->preferred_chunk = r.preferred_chunk;
  j->operation = r.operation;
  j->expected_generation = r.expected_generation;
  j->target_generation = r.target_generation;
  j->frozen = r.frozen;
  j->transfer_id = r.transfer_id;
  j->total = r.total;
  j->sha256 = r.sha256;
  j->chunk = r.chunk;
  j->max_parallel = r.max_parallel;
  j->granted_class = r.storage_class;
  j->session_expires = r.expires_at;
  j->granted_retention = r.granted_retention;
  j->begun = r.begun;
  j->destination_path = r.destination_path;
  j->temporary_path = r.temporary_path;
  j->generation = r.generation;
  j->preferred_range = r.preferred_range;
  j->pinned = r.pinned;
  j->completed = r.completed;
  j->retries = r.retries;
}

void job_to_record(const ObjectTransferJob& j, ObjectTransferRecord* r) {
  // Copies back only what a run can change; the request fields in the record are left as they are.
  r->frozen = j.frozen;
  r->transfer_id = j.transfer_id;
  r->total = j.total;
  r->sha256 = j.sha256;
  r->chunk = j.chunk;
  r->max_parallel = j.max_parallel;
  r->storage_class = j.granted_class;
  r->expires_at = j.session_expires;
  r->granted_retention = j.granted_retention;
  r->begun = j.begun;
  // Only a download's run pins a generation, so the other directions keep the stored value.
  r->generation = j.direction == TransferDirection::kDownload ? j.generation : r->generation;
  r->pinned = j.pinned;
  r->completed = j.completed.load();
  r->retries = j.retries;
  r->last_status = j.last_status;
  r->last_result = int(j.last_result);
}

// The state shown while a worker runs, chosen by how far the job got. An upload before BEGIN shows
// hashing, a download before pinning shows querying, and a delete shows committing.
int running_state(const ObjectTransferRecord& r) {
  switch (r.direction) {
    case TransferDirection::kUpload: return r.begun ? OTS_UPLOADING : OTS_HASHING;
    case TransferDirection::kDownload: return r.pinned ? OTS_DOWNLOADING : OTS_QUERYING;
    default: return OTS_COMMITTING;
  }
}

std::string members_of(const ObjectTransferRecord& r) {
  // Builds the JSON members without enclosing braces. The byte counts are quoted strings and
  // kovra_id is a bare number.
  const char* dir = r.direction == TransferDirection::kUpload ? "upload"
                    : r.direction == TransferDirection::kDownload ? "download" : "delete";
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "\"operation_id\":\"%s\",\"object_id\":\"%s\",\"direction\":\"%s\",\"state\":\"%s\","
                "\"completed_bytes\":\"%llu\",\"total_bytes\":\"%llu\",\"kovra_id\":%u",
                hex_lower(r.operation_id.data(), 16).c_str(), hex_lower(r.object_id.data(), 16).c_str(), dir,
                object_transfer_state_name(r.state), (unsigned long long)r.completed, (unsigned long long)r.total,
                unsigned(r.server));
  return buf;
}

// The body of an operation's task.
ResultCode run_operation(TaskContext& ctx, ObjectId16 id, std::shared_ptr<InFlight> flight) {
  // Every return path calls leave, which erases the operation from g_inflight so it can be
  // launched again.
  ObjectTransferRecord r;
  ResultCode rc = load_row(id, &r);
  auto leave = [&]() {
    MutexLock g(g_inflight_mu);
    g_inflight.erase(id);
  };
  if (rc != RC_OK) {
    leave();
    ctx.set_failure("Transfer not found");
    return rc;
  }
  ObjectTransferJob job;
  record_to_job(r, &job);
  // Only a pinned download has saved pending ranges; an unpinned download starts with an empty
  // pending list.
  if (r.direction == TransferDirection::kDownload && r.pinned) job.pending = load_pending(id);
  job.operation_id = id;
  job.send_id = flight->send_id;
  job.attempt_timeout_ms = flight->attempt_timeout_ms;
  Coin key = flight->key;
  if (!flight->has_key && identity_load_coin(&key) != RC_OK) {
    r.state = OTS_PAUSED;
    r.error = "Pelko identity or encryption key is unavailable";
    save_row(&r);
    leave();
    ctx.set_failure(r.error);
    return RC_NOT_FOUND;
  }
  job.key = key;
  // A stop of the task pauses the job and keeps the server session. Only the flight's flag cancels
  // it.
  job.pause = ctx.stop_flag();
  job.cancel = &flight->cancel;
  TaskCall call(ctx);
  job.call_id = call.id();
  // Saves the frozen or pinned fields together with the running state. For a download, the pending
  // list also replaces the stored ranges. A false return pauses the job.
  job.persist = [&](const ObjectTransferJob& j) {
    job_to_record(j, &r);
    r.state = running_state(r);
    return save_row(&r, r.direction == TransferDirection::kDownload ? &j.pending : nullptr) == RC_OK;
  };
  // A range written stays done in the store; the final hash check still guards the whole file.
  job.on_range_done = [id](const ObjectTransferJob&, uint64_t offset) {
    // Offsets are matched as decimal text, the same form save_row stores.
    const std::string at = std::to_string(offset);
    MutexLock g(transfer_store_lock());
    sqlite3* db = transfer_store_db();
    sqlite3_stmt* st = nullptr;
    if (!db || sqlite3_prepare_v2(db,
                                  "UPDATE pelko_object_transfer_ranges SET state=2, updated_at=? WHERE operation_id=? "
                                  "AND range_offset=?",
                                  -1, &st, nullptr) != SQLITE_OK)
      return;
    sqlite3_bind_int64(st, 1, now_s());
    sqlite3_bind_blob(st, 2, id.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, at.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  };
  // on_progress is called from range threads, so progress_mu serializes the once-per-second save.
  Mutex progress_mu;
  int64_t last_save = 0;
  job.on_progress = [&](const ObjectTransferJob& j) {
    // A total of 0 is treated as 1, so the percentage never divides by zero.
    uint64_t total = j.total ? j.total : 1;
    ctx.set_progress(int(j.completed.load() * 100 / total), j.direction == TransferDirection::kUpload
                                                              ? "Uploading object ranges"
                                                              : "Downloading object ranges");
    MutexLock g(progress_mu);
    // Saves at most once per wall-clock second. A copy is saved, so only its completed field
    // changes and r itself is not modified here.
    if (now_s() != last_save) {
      last_save = now_s();
      ObjectTransferRecord copy = r;
      copy.completed = j.completed.load();
      save_row(&copy);
    }
  };
  // A row left paused gets a message marking this run as a resume.
  if (r.state == OTS_PAUSED) ctx.set_progress(-1, "Resuming object transfer");
  r.state = running_state(r);
  save_row(&r);
  TransferOutcome outcome = TransferOutcome::kFailed;
  // Only a paused outcome is retried, and never while the task is stopping or the operation is
  // cancelled. A parented operation runs at most twice, 200 ms apart. Others run up to five times,
  // waiting 2, 4, 8 and then 16 s (1000 << min(attempt + 1, 4)).
  for (int attempt = 0;; ++attempt) {
    outcome = object_transfer_run(&job);
    if (outcome != TransferOutcome::kPaused || ctx.stopping() || flight->cancel ||
        attempt >= (flight->parented ? 1 : kAutoRetries))
      break;
    ctx.set_progress(-1, "Retrying object transfer");
    log_info(CAT_CMD, "Pelko object transfer %s paused (%s); retry %d", hex_lower(id.data(), 16).c_str(),
             job.error.c_str(), attempt + 1);
    ++job.retries;
    // A false wait ends the retries.
    if (!ctx.wait_for(flight->parented ? 200u : 1000u << std::min(attempt + 1, 4))) break;
  }
  job_to_record(job, &r);
  r.error = job.error;
  switch (outcome) {
    case TransferOutcome::kCompleted: r.state = OTS_COMPLETED; r.error.clear(); break;
    case TransferOutcome::kPaused: r.state = OTS_PAUSED; break;
    case TransferOutcome::kCancelled: r.state = OTS_CANCELLED; r.cancel_requested = true; break;
    case TransferOutcome::kFailed: r.state = OTS_FAILED; break;
  }
  // Unless a cancel was requested, a stop that left the run paused or cancelled is recorded as
  // paused. A later resume then keeps the same server transfer.
  if (ctx.stopping() && outcome != TransferOutcome::kCompleted && outcome != TransferOutcome::kFailed &&
      !flight->cancel) {
    r.state = OTS_PAUSED;
    r.error = "Transfer paused; resume retains its server ID";
  }
  // The staged source is removed only after the final state has been saved.
  if (save_row(&r, r.direction == TransferDirection::kDownload ? &job.pending : nullptr) == RC_OK)
    drop_staged_source(r);
  leave();
  ctx.set_members(members_of(r).c_str());
  if (r.state == OTS_COMPLETED) {
    ctx.set_result(job.message.empty() ? "Object transfer completed" : job.message, "{" + members_of(r) + "}");
    return RC_OK;
  }
  ctx.set_failure(r.error.empty() ? "Transfer failed" : r.error);
  // Returns RC_CANCELLED for a cancelled operation and RC_ERROR for a paused or failed one.
  return r.state == OTS_CANCELLED ? RC_CANCELLED : RC_ERROR;
}

// Registers the operation in g_inflight before its task starts, so a second launch of the same id
// gets RC_BUSY. A parent means a send owns the operation and supplies its key, send id and
// time-out.
ResultCode launch(ObjectTransferRecord* r, const std::string& parent = {}, const std::string& send_id = {},
                  uint32_t attempt_timeout_ms = 0, const Coin* key = nullptr) {
  auto flight = std::make_shared<InFlight>();
  flight->parented = !parent.empty();
  if (key) {
    flight->has_key = true;
    flight->key = *key;
  }
  flight->send_id = send_id;
  flight->attempt_timeout_ms = attempt_timeout_ms;
  {
    MutexLock g(g_inflight_mu);
    if (g_stopping) return RC_CANCELLED;
    // The check and the insert share one critical section, so two concurrent launches of one id
    // cannot both pass.
    if (g_inflight.count(r->operation_id) || g_inflight.size() >= 64) return RC_BUSY;
    g_inflight[r->operation_id] = flight;
  }
  TaskSpec spec;
  spec.name = "Pelko object transfer";
  spec.message = r->task_id.empty() ? "Starting object transfer" : "Resuming object transfer";
  spec.resume_task_id = r->task_id;  // a resumed operation reports through the task it had
  spec.record = parent.empty();      // a send's operation reports through the send's task
  ObjectId16 id = r->operation_id;
  std::string task_id;
  // The row names its task before the worker can read it.
  ResultCode rc = task_runner().start(spec, [id, flight](TaskContext& ctx) { return run_operation(ctx, id, flight); },
                                      &task_id);
  // A failed start removes the entry here, because run_operation never runs to remove it.
  if (rc != RC_OK) {
    MutexLock g(g_inflight_mu);
    g_inflight.erase(r->operation_id);
    return rc;
  }
  flight->task_id = task_id;
  ObjectTransferRecord fresh;
  // Only an operation without a parent has a task of its own. Its task id is written to the row so
  // a later resume reuses that task, and *r receives the reloaded row.
  if (parent.empty() && load_row(id, &fresh) == RC_OK) {
    fresh.task_id = task_id;
    save_row(&fresh);
    *r = fresh;
  }
  return RC_OK;
}

}  // namespace

const char* object_transfer_state_name(int s) {
  static const char* names[] = {"created",     "hashing",   "beginning", "uploading", "committing",
                                "querying",    "downloading", "verifying", "completed", "paused",
                                "cancelling",  "cancelled", "failed"};
  // Indexes outside 0..12 are named "unknown".
  return s >= 0 && s <= 12 ? names[s] : "unknown";
}

ResultCode object_transfers_create(const ObjectTransferRequest& q, ObjectTransferRecord* out, std::string* error) {
  // Every validation failure returns RC_INVALID_PARAM with the reason in error.
  auto refuse = [&](const char* why) {
    if (error) *error = why;
    return RC_INVALID_PARAM;
  };
  if (q.server < 0 || q.server >= kServerCount) return refuse("Invalid kovra_id");
  ObjectTransferRecord r;
  random_fill_fallback(r.operation_id.data(), 16);
  // Setting the low bit ensures the id is never all zero, the value a job carries when its caller
  // has no operation id.
  r.operation_id[15] |= 1;
  r.direction = q.direction;
  r.server = q.server;
  r.file_type = q.file_type;
  if (q.has_object_id) {
    r.object_id = q.object_id;
  } else {
    random_fill_fallback(r.object_id.data(), 16);
    // A generated object id likewise has an odd first byte, so it is never all zero.
    r.object_id[0] |= 1;
  }
  r.created_at = now_s();
  if (q.direction == TransferDirection::kUpload) {
    if (q.operation == 0 && q.expected_generation != 0) return refuse("Create requires expected_generation=0");
    // A replacement needs both the object id and its locker key.
    if (q.operation == 1 && (!q.has_object_id || q.locker_key.empty()))
      return refuse("Replacement requires the original storage locker key");
    if (q.source_path.size() >= 4096) return refuse("Upload source path is too long");
    if (!is_file(q.source_path)) return refuse("Upload source file not found");
    if (q.locker_key.size() > 16) return refuse("Storage locker key is too long");
    r.source_path = q.source_path;
    r.locker_key = q.locker_key;
    r.retention_s = q.retention_s;
    r.requested_class = q.storage_class;
    r.preferred_chunk = q.preferred_chunk;
    r.operation = q.operation;
  } else if (q.direction == TransferDirection::kDownload) {
    if (q.destination_path.size() >= 4096) return refuse("Download destination path is too long");
    r.destination_path = q.destination_path;
    // The partial file sits beside the destination and is named with the operation id, so two
    // downloads to one destination never share a partial file.
    r.temporary_path = q.destination_path + "." + hex_lower(r.operation_id.data(), 16) + ".pelko.part";
    r.generation = q.generation;
    r.preferred_range = q.preferred_range;
  }
  // Only an upload can have a staged source.
  r.staged_source = q.staged_source && q.direction == TransferDirection::kUpload;
  if (q.direction != TransferDirection::kDownload) {
    // A target of 0 means expected + 1. With expected at UINT64_MAX that would wrap to 0, so it is
    // refused. For example, expected 3 with target 0 gives 4, and expected 5 with target 5 is
    // refused.
    if (q.target_generation == 0 && q.expected_generation == UINT64_MAX) return refuse("Invalid target generation");
    r.expected_generation = q.expected_generation;
    r.target_generation = q.target_generation ? q.target_generation : q.expected_generation + 1;
    if (r.target_generation <= r.expected_generation) return refuse("Invalid target generation");
  }
  // The row must exist before launch because run_operation loads it by id. The parent link is
  // saved here too; resume_all and resumable_tasks read it.
  if (save_row(&r) != RC_OK ||
      (!q.parent_task_id.empty() &&
       !parent_exec("INSERT OR REPLACE INTO pelko_object_transfer_parents (operation_id, parent_task_id) VALUES (?,?)",
                    &r.operation_id, &q.parent_task_id))) {
    if (error) *error = "Failed to persist the transfer";
    return RC_FILE;
  }
  ResultCode rc = launch(&r, q.parent_task_id, q.send_id, q.attempt_timeout_ms, q.key);
  // The row is kept, marked failed with the reason.
  if (rc != RC_OK) {
    r.state = OTS_FAILED;
    r.error = q.direction == TransferDirection::kDelete ? "Delete worker could not start" : "Transfer worker could not start";
    save_row(&r);
    if (error) *error = r.error;
    return RC_ERROR;
  }
  if (out) *out = r;
  return RC_OK;
}

ResultCode object_transfers_get(const ObjectId16& id, ObjectTransferRecord* out) { return load_row(id, out); }

ResultCode object_transfers_resume(const ObjectId16& id) {
  // Returns RC_BUSY when the operation is final, already running, or cannot be launched. Setting
  // the state to paused makes the worker report "Resuming object transfer".
  ObjectTransferRecord r;
  ResultCode rc = load_row(id, &r);
  if (rc != RC_OK) return rc;
  if (final_state(r.state)) return RC_BUSY;
  {
    MutexLock g(g_inflight_mu);
    if (g_inflight.count(id)) return RC_BUSY;
  }
  r.pause_requested = false;
  r.state = OTS_PAUSED;
  save_row(&r);
  // Relaunched with no parent, send id or key, so the runs use the full auto-retry count and the
  // worker loads the identity coin.
  return launch(&r) == RC_OK ? RC_OK : RC_BUSY;
}

ResultCode object_transfers_cancel(const ObjectId16& id) {
  ObjectTransferRecord r;
  ResultCode rc = load_row(id, &r);
  if (rc != RC_OK) return rc;
  if (final_state(r.state)) return RC_BUSY;
  {
    MutexLock g(g_inflight_mu);
    // While the operation runs, the cancel only raises its flag and sets the state to cancelling;
    // the worker records the cancelled outcome.
    auto it = g_inflight.find(id);
    if (it != g_inflight.end()) {
      it->second->cancel = true;
      r.cancel_requested = true;
      r.state = OTS_CANCELLING;
      save_row(&r);
      return RC_OK;
    }
  }
  // Not running: a begun upload still has a server session to abort; the worker does that.
  r.cancel_requested = true;
  // Only a begun upload has a server session to abort. A download, or an upload not yet begun, is
  // simply marked cancelled.
  if (r.direction == TransferDirection::kUpload && r.begun) {
    auto flight = std::make_shared<InFlight>();
    flight->cancel = true;
    r.state = OTS_CANCELLING;
    save_row(&r);
    ObjectTransferJob job;
    record_to_job(r, &job);
    Coin key;
    // Without the coin the abort is skipped, and the row is still marked cancelled below.
    if (identity_load_coin(&key) == RC_OK) {
      job.key = key;
      job.cancel = &flight->cancel;
      object_transfer_run(&job);  // stops at once and aborts the session
    } else {
      log_warn(CAT_CMD, "Pelko transfer cancel: identity unavailable; the server session of %s is left to expire",
               hex_lower(id.data(), 16).c_str());
    }
  }
  // If the row cannot be saved, RC_FILE is returned before any file is removed.
  r.state = OTS_CANCELLED;
  r.error = "Transfer cancelled";
  if (save_row(&r) != RC_OK) return RC_FILE;
  // Removes a download's partial file.
  if (!r.temporary_path.empty()) remove_file(r.temporary_path);
  drop_staged_source(r);
  return RC_OK;
}

// Task ids of unfinished operations that the restart resume relaunches under their old tasks.
// Operations with a pause request or a parent are left out.
std::vector<std::string> object_transfers_resumable_tasks() {
  std::vector<std::string> out;
  for (const ObjectTransferRecord& r : load_unfinished())
    if (!r.task_id.empty() && !r.pause_requested && parent_of(r.operation_id).empty()) out.push_back(r.task_id);
  return out;
}

// Locker keys of unfinished operations without a pause request, parented ones included.
std::vector<std::string> object_transfers_resumable_locker_keys() {
  std::vector<std::string> out;
  for (const ObjectTransferRecord& r : load_unfinished())
    if (!r.locker_key.empty() && !r.pause_requested) out.push_back(r.locker_key);
  return out;
}

// Run at start. Each unfinished row is cancelled, failed, skipped or relaunched, checked in that
// order; returns how many were relaunched.
int object_transfers_resume_all() {
  std::vector<ObjectTransferRecord> rows = load_unfinished();
  int resumed = 0;
  for (ObjectTransferRecord& r : rows) {
    // The send that owned it did not survive the restart: its session is aborted, its stripe gone.
    const std::string parent = parent_of(r.operation_id);
    if (!parent.empty()) {
      log_info(CAT_CMD, "Pelko transfer resume: cancelling KOVRA %u upload %s of interrupted send task %s",
               unsigned(r.server), hex_lower(r.operation_id.data(), 16).c_str(), parent.c_str());
      object_transfers_cancel(r.operation_id);
      continue;
    }
    if (r.pause_requested) continue;
    // An upload whose source file is gone cannot resume, so it fails at once without retrying.
    if (r.direction == TransferDirection::kUpload && !is_file(r.source_path)) {
      log_warn(CAT_CMD, "Pelko transfer resume: staged source missing for KOVRA %u upload (%s) — failing without retry",
               unsigned(r.server), hex_lower(r.operation_id.data(), 16).c_str());
      r.state = OTS_FAILED;
      r.error = "Staged upload data lost across restart";
      if (save_row(&r) == RC_OK) drop_staged_source(r);
      if (!r.task_id.empty()) task_fail(r.task_id, r.error.c_str());
      continue;
    }
    // A cancel recorded before the restart is completed now, which also aborts a begun upload's
    // server session.
    if (r.cancel_requested || r.state == OTS_CANCELLING) {
      object_transfers_cancel(r.operation_id);
      if (!r.task_id.empty()) task_fail(r.task_id, "Transfer cancelled");
      continue;
    }
    // launch reloads the row and keeps its task id, so the resumed operation reports through the
    // same task.
    if (launch(&r) == RC_OK)
      ++resumed;
    else
      log_warn(CAT_CMD, "Transfer resume worker could not start");
  }
  log_info(CAT_GEN, "Pelko Object Transfer manager initialized; resumed %d of %zu operation(s)", resumed, rows.size());
  return resumed;
}

// Unfinished operations linked to a send's task. The join drops links whose transfer row is gone.
std::vector<ObjectId16> object_transfers_of_parent(const std::string& parent) {
  std::vector<ObjectId16> out;
  {
    MutexLock g(transfer_store_lock());
    sqlite3* db = transfer_store_db();
    sqlite3_stmt* st = nullptr;
    if (!db || sqlite3_prepare_v2(db,
                                  "SELECT p.operation_id FROM pelko_object_transfer_parents p JOIN pelko_object_transfers t "
                                  "ON t.operation_id = p.operation_id WHERE p.parent_task_id=? AND t.state NOT IN (8, 11, 12)",
                                  -1, &st, nullptr) != SQLITE_OK)
      return out;
    sqlite3_bind_text(st, 1, parent.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      ObjectId16 id{};
      blob_of(st, 0, &id);
      out.push_back(id);
    }
    sqlite3_finalize(st);
  }
  return out;
}

// Counts only cancels that returned RC_OK. An operation that is already final returns RC_BUSY and
// is not counted.
int object_transfers_cancel_parent(const std::string& parent) {
  int n = 0;
  for (const ObjectId16& id : object_transfers_of_parent(parent))
    if (object_transfers_cancel(id) == RC_OK) ++n;
  return n;
}

// Removing the link makes the operation independent. After a restart, resume_all relaunches it
// instead of cancelling it, and object_transfers_resumable_tasks lists it.
ResultCode object_transfers_detach(const ObjectId16& id) {
  return parent_exec("DELETE FROM pelko_object_transfer_parents WHERE operation_id=?", &id, nullptr) ? RC_OK : RC_FILE;
}

bool object_transfers_stopping() {
  MutexLock g(g_inflight_mu);
  return g_stopping;
}

// After this call no launch succeeds. Running tasks are stopped outside the lock, and each stopped
// worker records its operation as paused unless it completed, failed or was cancelled.
void object_transfers_stop() {
  std::vector<std::string> tasks;
  {
    MutexLock g(g_inflight_mu);
    g_stopping = true;
    for (const auto& e : g_inflight) tasks.push_back(e.second->task_id);
  }
  // An entry whose task id has not yet been set is skipped.
  for (const std::string& t : tasks)
    if (!t.empty()) task_runner().stop(t, 0);
}
