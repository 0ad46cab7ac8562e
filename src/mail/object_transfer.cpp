/*
 * Runs one object transfer job against a single mail server: an upload, a download or a delete.
 * Every command goes through send_command. It calls send_once, which builds the payload, encrypts
 * it with the identity coin and sorts the answer into a Call. When the server refuses the coin,
 * send_command repairs it once per job. An upload asks for capabilities, hashes and freezes the
 * request, sends BEGIN, pages through the missing ranges, sends them with PUT_RANGE through
 * run_ranges workers, then commits, polling when the commit runs in the background. A download
 * asks for capabilities, pins INFO's size, hash and ranges, writes ranges into a temporary file,
 * verifies its SHA-256 and links it to the destination. The job is persisted at each pinned point
 * so that a paused run can resume.
 */
#include "mail/object_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "base/mutex.h"
#include "net/executor.h"
#include "net/server_directory.h"
#include "net/kovra_protocol.h"
#include "net/status_codes.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/send_log.h"
#include "runtime/timing_policy.h"
#include "services/encryption_repair.h"

namespace {

// COMMIT answers with this status when the server finishes in the background; step_with_retries
// returns on it at once, and upload hands the job to commit_poll.
constexpr uint8_t kStCommitInProgress = kovra::object::kStatusCommitInProgress;
// The COMMIT rejection that makes upload send the commit once more in its synchronous form, but
// only when the asynchronous form was asked for.
constexpr uint8_t kStInvalidParameter = 198;
// Attempts per step for BEGIN, COMMIT, capabilities and each range; a transient failure naps 250
// << attempt ms, so 250, 500, 1000 and 2000 ms, the last one just before giving up.
constexpr int kStepAttempts = 4;

// Label used in logs and error texts; any command not listed reads as OBJECT.
const char* command_name(uint8_t c) {
  switch (c) {
    case kovra::cmd::kObjectBegin: return "OBJECT_BEGIN";
    case kovra::cmd::kObjectPutRange: return "OBJECT_PUT_RANGE";
    case kovra::cmd::kObjectTransferStatus: return "OBJECT_TRANSFER_STATUS";
    case kovra::cmd::kObjectCommit: return "OBJECT_COMMIT";
    case kovra::cmd::kObjectAbort: return "OBJECT_ABORT";
    case kovra::cmd::kObjectInfo: return "OBJECT_INFO";
    case kovra::cmd::kObjectGetRange: return "OBJECT_GET_RANGE";
    case kovra::cmd::kObjectCapabilities: return "OBJECT_CAPABILITIES";
    case kovra::cmd::kObjectDelete: return "OBJECT_DELETE";
    default: return "OBJECT";
  }
}

// A null flag counts as not raised, so a job without pause or cancel flags never stops early.
bool raised(const std::atomic<bool>* flag) { return flag && flag->load(); }

// Lowercase hex of the 16 bytes, high nibble first, giving 32 characters for the send-log fields.
std::string hex16(const ObjectId16& id) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : id) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Our own error texts in a send-log string: quotes, backslashes and control bytes dropped.
std::string json_safe(const std::string& text) {
  std::string out;
  for (char ch : text)
    if (ch != '"' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20) out += ch;
  return out;
}

// Sleeps up to `ms`, waking early when the job is paused or cancelled.
void nap(const ObjectTransferJob& job, uint32_t ms) {
  // Sleeps in slices of at most 50 ms and checks both flags between them, so a pause or cancel is
  // seen within about 50 ms; nap(job, 120) sleeps 50, 50 and then 20 ms.
  for (uint32_t waited = 0; waited < ms && !raised(job.pause) && !raised(job.cancel); waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(50, ms - waited)));
}

// One command's outcome.
struct Call {
  ResultCode rc = RC_OK;  // RC_OK: an answer with a status arrived (success or rejection)
  // The server's status byte, set whenever an answer arrived; it stays zero when the transport
  // failed.
  uint8_t status = 0;
  bool success = false;   // status 250 with a body
  // True when the step may be retried: every transport failure, or a rejection whose status
  // object_status_transient accepts.
  bool transient = false;
  std::string error;
  Secret body;
  // Drawn fresh for each attempt by new_request_id; the parse functions compare the answer against
  // it, so a reply to another request is refused.
  uint8_t request_id[8] = {};
};

// Redraws until at least one byte is non-zero, so the id is never all zero.
void new_request_id(uint8_t out[8]) {
  do {
    random_fill_fallback(out, 8);
  } while (std::all_of(out, out + 8, [](uint8_t b) { return b == 0; }));
}

// Sends one command to the job's server: sender block, fixed part, data.
void send_once(const ObjectTransferJob& job, int server, const Coin& key, uint8_t command,
               const std::vector<uint8_t>& fixed, const uint8_t* data, size_t data_length, size_t answer_data,
               uint32_t timeout_ms, Call* out) {
  const char* name = command_name(command);
  // The payload is the sender block for this server, then the command's fixed part, then the
  // optional data; for PUT_RANGE the data is the range's bytes.
  Secret payload(objwire::kSenderBlock + fixed.size() + data_length);
  object_sender_block(key, server, job.device_id, payload.data());
  std::memcpy(payload.data() + objwire::kSenderBlock, fixed.data(), fixed.size());
  if (data_length) std::memcpy(payload.data() + objwire::kSenderBlock + fixed.size(), data, data_length);
  // The key material is the coin's denomination and serial, with 16 bytes taken at this server's
  // index, so each server is addressed with its own key.
  KeyMaterial km;
  km.type = kovra::enc::kAes128Coin;
  km.key_a_denomination = key.denomination;
  km.key_a_serial = key.serial_number;
  km.key_a_secret = Secret(key.an[server], 16);
  ExecutorOptions o;
  executor_options_init(&o);
  o.transport = TRANSPORT_TCP;
  o.early_finish_count = 0;
  o.call_id = job.call_id;
  if (timeout_ms) o.attempt_timeout_ms = timeout_ms;
  // Response cap: a fixed part of 16 bytes or less also allows a capabilities answer plus 4096
  // bytes, every call adds answer_data plus 146 bytes, and the sum is clipped to kMaxResponse.
  // E.g. a longer fixed part with answer_data 4096 gives a cap of 4242 bytes.
  uint64_t limit = uint64_t(fixed.size() <= 16 ? objwire::kCapabilitiesAnswer + 4096 : 0) + answer_data + 34 + 112;
  o.response_limit = std::min<uint64_t>(limit, objwire::kMaxResponse);
  // Without encryption set up nothing is sent, and the call fails as non-transient, so the step
  // fails instead of retrying.
  if (executor_set_encryption(&o, kovra::enc::kAes128Coin, &km, nullptr) != RC_OK) {
    out->rc = RC_INVALID_PARAM;
    out->error = std::string(name) + " failed (no key)";
    return;
  }
  log_debug(CAT_CMD, "Pelko %s: sending command %u to KOVRA %2u (%zu body bytes)", name, command, unsigned(server),
            payload.size());
  ServerResult r;
  ResultCode rc = executor_run_single_owned(server, kovra::group::kMail, command, std::move(payload), o, &r);
  // No answer at all is always transient; the executor's own code is kept when it has one,
  // otherwise timed_out picks between timeout and network.
  if (!r.responded) {
    out->rc = rc != RC_OK ? rc : (r.timed_out ? RC_TIMEOUT : RC_NETWORK);
    out->transient = true;
    out->error = std::string(name) + " failed: " + (r.error_text.empty() ? short_name(out->rc) : r.error_text);
    log_warn(CAT_CMD, "Pelko %s: transport/protocol failure on KOVRA %2u (%d)", name, unsigned(server), int(out->rc));
    return;
  }
  out->status = r.status;
  // A response whose signature failed is not used; key_refused treats it as a refused identity,
  // which starts the repair.
  if (!r.response.challenge_ok) {
    out->rc = RC_KEY_REJECTED;
    out->error = "KOVRA response signature validation failed";
    return;
  }
  // A rejection must come without a body; one that has a body is a protocol error and is not
  // retried.
  if (r.status != kovra::status::kSuccess) {
    if (r.response.body.size() > 0) {
      out->rc = RC_ERROR;
      out->error = "Pelko Object Transfer error response has a body";
      return;
    }
    log_info(CAT_CMD, "Pelko %s: KOVRA %2u rejected request (status=%u)", name, unsigned(server), r.status);
    // The rejection keeps rc at RC_OK; callers read status and transient to choose between pausing
    // and failing.
    out->transient = object_status_transient(r.status);
    char text[160];
    std::snprintf(text, sizeof text, "%s rejected by KOVRA %u (status %u)", name, unsigned(server), r.status);
    out->error = text;
    return;
  }
  // Success passes the body to the command's parser; the caller still checks its request id and
  // echoed fields.
  out->success = true;
  out->body = std::move(r.response.body);
  log_debug(CAT_CMD, "Pelko %s: KOVRA %2u accepted request (status=%u, data=%zu)", name, unsigned(server), r.status,
            out->body.size());
}

Mutex g_repair_mu;  // one identity repair at a time; stands alone in the lock order

// The server refused the identity coin itself: a bad signature, or status 25, 34, 37 or 200.
bool key_refused(const Call& c) {
  // Only a received rejection or a failed signature counts; the status test needs rc RC_OK and no
  // success.
  return c.rc == RC_KEY_REJECTED ||
         (!c.success && c.rc == RC_OK && (c.status == 25 || c.status == 34 || c.status == 37 || c.status == 200));
}

// Makes `server` accept the identity coin's number again, with two other servers as helpers
// (the coin keys its own ticket requests there). No coin file changes: the number we hold is the
// one the server is given.
bool repair_identity(const ObjectTransferJob& job, int server, const Coin& key, const char* name) {
  log_info(CAT_CMD, "Pelko %s: helper DN%d.%u rejected by KOVRA %u; running synchronous health repair before retry",
           name, int(key.denomination), key.serial_number, unsigned(server));
  // The context gets the coin's number, while fix_all_encryption works on `copy`, so the caller's
  // coin stays exactly as held.
  EncryptionRepairContext ctx;
  ctx.key.denomination = key.denomination;
  ctx.key.serial_number = key.serial_number;
  std::memcpy(ctx.key.an, key.an, sizeof ctx.key.an);
  ctx.key.present = true;
  ctx.call_id = job.call_id;
  std::vector<int> helpers;
  // Helpers are all other servers that is_available reports; with fewer than two, no repair is
  // tried and the caller counts it as failed.
  for (int i = 0; i < kServerCount; ++i)
    if (i != server && is_available(i)) helpers.push_back(i);
  Coin copy = key;
  int fixed = 0;
  int broken = server;
  if (helpers.size() < 2) return false;
  // Success needs RC_OK and exactly the one broken server reported as fixed.
  return fix_all_encryption(ctx, &copy, helpers.data(), int(helpers.size()), &broken, 1, &fixed) == RC_OK &&
         fixed == 1;
}

// One command; when the server refuses the identity coin, the coin is repaired there once per
// job and the command sent once more. A repair that fails ends the job.
void send_command(ObjectTransferJob& job, int server, const Coin& key, uint8_t command,
                  const std::vector<uint8_t>& fixed, const uint8_t* data, size_t data_length, size_t answer_data,
                  uint32_t timeout_ms, Call* out) {
  // Saved because the resend clears *out; the retry reuses the same id, and the answer is matched
  // against it.
  uint8_t request_id[8];
  std::memcpy(request_id, out->request_id, 8);
  send_once(job, server, key, command, fixed, data, data_length, answer_data, timeout_ms, out);
  if (!key_refused(*out)) return;
  bool repaired = false;
  {
    MutexLock g(g_repair_mu);
    // key_repair is 0 before any repair, 1 after a success and 2 after a failure. The repair
    // therefore runs at most once per job, under g_repair_mu so parallel range workers never
    // repair together, and later refusals reuse the stored verdict.
    if (job.key_repair == 0) job.key_repair = repair_identity(job, server, key, command_name(command)) ? 1 : 2;
    repaired = job.key_repair == 1;
  }
  // A failed repair is made non-transient, so retry loops stop and after_failure fails the job;
  // capabilities_step also reads key_repair == 2 to fail rather than pause.
  if (!repaired) {
    out->transient = false;
    out->rc = RC_ERROR;
    out->success = false;
    out->error = "Object transfer helper repair failed";
    return;
  }
  *out = Call{};
  std::memcpy(out->request_id, request_id, 8);
  // Only one resend: a second refusal is returned as it is.
  send_once(job, server, key, command, fixed, data, data_length, answer_data, timeout_ms, out);
}

// The reader's verdict as the step's outcome text; true when the body may be used.
bool parsed_ok(ObjectParse p, Call* call) {
  // A bad body turns the call into a non-transient failure, so after_failure fails the job rather
  // than pausing it.
  if (p == ObjectParse::kOk) return true;
  call->success = false;
  call->rc = RC_ERROR;
  call->error = p == ObjectParse::kRequestIdMismatch ? "Pelko Object Transfer response request ID mismatch"
                                                     : "Pelko Object Transfer response body is invalid";
  return false;
}

uint32_t attempt_timeout(const ObjectTransferJob& job) {
  // The job's own timeout wins; zero means the timing policy's current Pelko transfer timeout.
  if (job.attempt_timeout_ms) return job.attempt_timeout_ms;
  return timing_policy_snapshot().attempt_timeout_ms[ATTEMPT_PELKO_TRANSFER];
}

// A pause keeps the job for a later run; a status of zero leaves last_status as it was.
TransferOutcome pause_with(ObjectTransferJob* job, const std::string& error, uint8_t status = 0) {
  job->error = error;
  if (status) job->last_status = status;
  job->last_result = RC_ERROR;
  return TransferOutcome::kPaused;
}

TransferOutcome fail_with(ObjectTransferJob* job, const std::string& error, uint8_t status = 0,
                          ResultCode rc = RC_ERROR) {
  job->error = error;
  if (status) job->last_status = status;
  job->last_result = rc;
  return TransferOutcome::kFailed;
}

// A failed step: transient ones pause, others fail.
TransferOutcome after_failure(ObjectTransferJob* job, const Call& c) {
  // Stores the status even when it is zero, which pause_with and fail_with alone would skip.
  job->last_status = c.status;
  if (c.transient) return pause_with(job, c.error, c.status);
  return fail_with(job, c.error, c.status);
}

// Either flag stops a job; stopped() tells the two apart.
bool stop_requested(const ObjectTransferJob& job) { return raised(job.pause) || raised(job.cancel); }

void send_abort(ObjectTransferJob* job);

// Cancel wins when both flags are raised. It aborts the server session only for an upload that got
// past BEGIN, since before that no session exists. A pause leaves the session and transfer_id in
// place for resuming.
TransferOutcome stopped(ObjectTransferJob* job) {
  if (raised(job->cancel)) {
    // Only a cancel ends the server's session, at whatever step it comes.
    if (job->direction == TransferDirection::kUpload && job->begun) send_abort(job);
    job->error = "Cancelled";
    return TransferOutcome::kCancelled;
  }
  job->error = "Transfer paused; resume retains its server ID";
  return TransferOutcome::kPaused;
}

// With no persist callback, persisting counts as done.
bool persist(ObjectTransferJob* job) { return !job->persist || job->persist(*job); }

// Sends one range-free step with its retries (BEGIN, COMMIT).
void step_with_retries(ObjectTransferJob* job, uint8_t command, const std::function<std::vector<uint8_t>(const uint8_t*)>& build,
                       size_t answer_data, Call* out) {
  // Each attempt gets a fresh Call and request id, and `build` makes the fixed part from that id.
  // The loop stops on success, a non-transient failure, the commit-in-progress status (left for
  // the caller to poll), or a pause or cancel; otherwise it counts a retry and naps.
  for (int attempt = 0; attempt < kStepAttempts; ++attempt) {
    *out = Call{};
    new_request_id(out->request_id);
    send_command(*job, job->server, job->key, command, build(out->request_id), nullptr, 0, answer_data,
                 attempt_timeout(*job), out);
    if (out->success || !out->transient || out->status == kStCommitInProgress || stop_requested(*job)) return;
    ++job->retries;
    nap(*job, 250u << attempt);
  }
}

// ---- Ranges ----

// Hands the ranges out to up to `workers` threads; `send` moves one range. The first failure
// stops every worker. RC_OK, or the failing range's call in `failure`.
bool run_ranges(ObjectTransferJob* job, const std::vector<std::pair<uint64_t, uint64_t>>& ranges, int workers,
                const std::function<bool(uint64_t, uint64_t, Call*)>& send, Call* failure,
                std::vector<bool>* done) {
  // mu guards next, failed, the local counters, done and the job's progress fields; workers hold
  // it only between sends, never while a range is in flight.
  Mutex mu;
  size_t next = 0;
  bool failed = false;
  const bool upload = job->direction == TransferDirection::kUpload;
  const uint32_t cooldown_ms = timing_policy_snapshot().kovra_unavailable_cooldown_ms;
  uint64_t bytes_ok = 0;
  uint32_t chunks_ok = 0, retries = 0;
  uint8_t last_status = 0;
  const auto started = std::chrono::steady_clock::now();
  // done marks each finished range, so the caller can keep the rest; download keeps them as
  // pending.
  done->assign(ranges.size(), false);
  auto worker = [&]() {
    for (;;) {
      size_t i;
      {
        MutexLock g(mu);
        // A worker stops taking ranges after the first failure, when none are left, or on a pause
        // or cancel; ranges already in flight still finish.
        if (failed || next >= ranges.size() || stop_requested(*job)) return;
        i = next++;
      }
      Call c;
      bool ok = false;
      uint64_t age = 0;
      if (in_cooldown(job->server, cooldown_ms, &age)) {
        // A server that just failed is not sent new ranges; the job pauses and is retried later.
        log_info(CAT_CMD, upload ? "PUT_RANGE skipped: KOVRA %u recently unavailable"
                                 : "GET_RANGE skipped: KOVRA %u recently unavailable",
                 unsigned(job->server));
        c.rc = RC_NETWORK;
        c.transient = true;
        c.error = std::string(upload ? "PUT_RANGE" : "GET_RANGE") + " skipped: KOVRA " + std::to_string(job->server) +
                  " recently unavailable";
      } else {
        // Up to four tries per range, each with a fresh Call; the `send` callback sets the request
        // id.
        for (int attempt = 0; attempt < kStepAttempts; ++attempt) {
          c = Call{};
          ok = send(ranges[i].first, ranges[i].second, &c);
          if (ok || !c.transient || stop_requested(*job)) break;
          {
            MutexLock g(mu);
            ++job->retries;
            ++retries;
          }
          nap(*job, 250u << attempt);
        }
      }
      // Results are merged under mu. Only the first failure is kept in *failure, and a failed
      // range adds nothing to completed.
      MutexLock g(mu);
      if (c.status) last_status = c.status;
      if (!ok) {
        if (!failed) *failure = std::move(c);
        failed = true;
        return;
      }
      (*done)[i] = true;
      bytes_ok += ranges[i].second;
      ++chunks_ok;
      job->completed += ranges[i].second;
      // on_progress is called under mu, so calls never overlap.
      if (job->on_progress) job->on_progress(*job);
    }
  };
  // The worker count is clamped to 1..16 and to the number of ranges, with the calling thread as
  // one worker; e.g. 8 workers for 3 ranges gives 3 threads in all.
  int n = std::max(1, std::min<int>({workers, 16, int(ranges.size())}));
  std::vector<std::thread> threads;
  for (int t = 1; t < n; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  // A failure without text gets a generic one, so the summary and the caller always have an error
  // to show.
  if (failed && failure->error.empty()) failure->error = "Range transfer failed";
  uint64_t busy_ms = uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // One summary line per run. effective_bps is bytes per second, e.g. 8388608 bytes in 2000 ms
  // gives 4194304. The error goes through json_safe because it lands in a quoted field.
  send_log(job->send_id.c_str(), upload ? "RANGE_SUM" : "RANGE_SUM_DOWN",
           "\"operation_id\":\"%s\",\"object_id\":\"%s\",\"file_type\":%u,\"kovra_id\":%u,\"op\":\"%s\","
           "\"bytes_ok\":%llu,\"chunks_ok\":%u,\"retries\":%u,\"busy_ms\":%llu,\"workers\":%u,"
           "\"effective_bps\":%llu,\"total_size\":%llu,\"failed\":%s,\"cancelled\":%s,\"last_status\":%u,"
           "\"error\":\"%s\"",
           hex16(job->operation_id).c_str(), hex16(job->object_id).c_str(), unsigned(job->file_type),
           unsigned(job->server), upload ? "put_range" : "get_range", (unsigned long long)bytes_ok, chunks_ok, retries,
           (unsigned long long)busy_ms, unsigned(n),
           (unsigned long long)(busy_ms ? bytes_ok * 1000 / busy_ms : 0), (unsigned long long)job->total,
           failed ? "true" : "false", raised(job->cancel) ? "true" : "false", unsigned(last_status),
           json_safe(failed ? failure->error : std::string()).c_str());
  return !failed;
}

// ---- Upload ----

void send_abort(ObjectTransferJob* job) {
  // Best effort: one command, with the identity repair but no retries; a failure is only logged.
  Call c;
  new_request_id(c.request_id);
  send_command(*job, job->server, job->key, kovra::cmd::kObjectAbort,
               object_abort_request(c.request_id, job->transfer_id), nullptr, 0, 0, attempt_timeout(*job), &c);
  if (!c.success) log_warn(CAT_CMD, "Pelko OBJECT_ABORT: %s", c.error.c_str());
}

// Polls a background commit (status 246) until the server reports it committed.
TransferOutcome commit_poll(ObjectTransferJob* job) {
  job->message = "Committing object (server verifying)";
  uint64_t total = job->total;
  // Poll interval: 500 ms below 4194304000 bytes, then total / 8388608 ms, reaching 15000 ms at
  // the upper bound. E.g. 8589934592 bytes polls every 1024 ms.
  uint32_t interval = total < 4194304000ull ? 500 : total > 125837508607ull ? 15000 : uint32_t(total / 8388608);
  // Deadline: 120000 ms below 12884901888 bytes, then 10000 ms per whole 2^30 bytes, which gives
  // 120000 at that boundary and 200000 for 8 * 2^30 bytes past it... e.g. 21474836480 bytes gives
  // 200000 ms.
  uint64_t deadline_ms = total < 12884901888ull ? 120000 : 10000 * (total >> 30);
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (stop_requested(*job)) return stopped(job);
    uint64_t spent = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (spent >= deadline_ms) {
      char text[96];
      std::snprintf(text, sizeof text, "Commit did not complete within %llu ms", (unsigned long long)deadline_ms);
      return pause_with(job, text);
    }
    Call c;
    new_request_id(c.request_id);
    // Each poll's timeout is the attempt timeout, capped by the time left before the deadline.
    uint32_t left = uint32_t(std::min<uint64_t>(deadline_ms - spent, attempt_timeout(*job)));
    send_command(*job, job->server, job->key, kovra::cmd::kObjectTransferStatus,
                 object_status_request(c.request_id, job->transfer_id, 0, 1), nullptr, 0, 16, left, &c);
    if (c.success) {
      ObjectStatusAnswer a;
      if (!parsed_ok(object_parse_status(c.body.data(), c.body.size(), c.request_id, &a), &c)) return after_failure(job, c);
      // The answer must concern this transfer, its total and its target generation; otherwise the
      // job fails rather than trusting another session's state.
      if (a.id != job->transfer_id || a.total != job->total || a.target_generation != job->target_generation)
        return fail_with(job, "Commit poll answered for a different transfer");
      if (a.state == objwire::kSessionCommitted) return TransferOutcome::kCompleted;
      if (a.state == objwire::kSessionAborted || a.state == objwire::kSessionFailed) {
        char text[64];
        std::snprintf(text, sizeof text, "Transfer reached state %u while committing", a.state);
        return fail_with(job, text);
      }
    } else if (!c.transient) {
      return fail_with(job, c.error.empty() ? "Async commit did not finish" : c.error, c.status);
    }
    nap(*job, interval);
  }
}

// The capability query for the job's server (up to 4 attempts, with the identity repair).
ResultCode capabilities(ObjectTransferJob& job, ObjectCapabilities* out, std::string* error) {
  // Works on a bare probe job as well (object_capabilities_query). A transient failure sleeps 250
  // << attempt ms without watching the pause or cancel flags; after four transient failures it
  // returns RC_NETWORK with the last error text.
  for (int attempt = 0; attempt < kStepAttempts; ++attempt) {
    Call c;
    new_request_id(c.request_id);
    send_command(job, job.server, job.key, kovra::cmd::kObjectCapabilities, object_capabilities_request(c.request_id),
                 nullptr, 0, 4096, job.attempt_timeout_ms ? job.attempt_timeout_ms
                                                          : timing_policy_snapshot().attempt_timeout_ms[ATTEMPT_PELKO_TRANSFER],
                 &c);
    if (c.success) {
      // A body that does not parse fails at once, without another attempt.
      if (parsed_ok(object_parse_capabilities(c.body.data(), c.body.size(), c.request_id, out), &c)) return RC_OK;
      if (error) *error = c.error;
      return RC_ERROR;
    }
    if (error) *error = c.error;
    if (!c.transient) return c.rc != RC_OK ? c.rc : RC_ERROR;
    std::this_thread::sleep_for(std::chrono::milliseconds(250 << attempt));
  }
  return RC_NETWORK;
}

// The capability step of an upload or download: a failed identity repair ends the job, any other
// failure or an unusable answer pauses it.
bool capabilities_step(ObjectTransferJob* job, ObjectCapabilities* caps, TransferOutcome* outcome) {
  std::string why;
  // Usable only when protocol version 1 is within range (protocol_min <= 1 and a non-zero
  // protocol_max) and bit 0 is set in both transport_flags and server_flags.
  if (capabilities(*job, caps, &why) == RC_OK && caps->protocol_min <= 1 && caps->protocol_max != 0 &&
      (caps->transport_flags & 1) && (caps->server_flags & 1))
    return true;
  *outcome = job->key_repair == 2 ? fail_with(job, "Object transfer helper repair failed")
                                  : pause_with(job, "Object Transfer capability query failed");
  return false;
}

TransferOutcome upload(ObjectTransferJob* job) {
  ObjectCapabilities caps;
  TransferOutcome refused = TransferOutcome::kPaused;
  if (!capabilities_step(job, &caps, &refused)) return refused;
  if (stop_requested(*job)) return stopped(job);

  job->message = "Hashing source file";
  uint8_t sha[32];
  uint64_t size = 0;
  // The whole source is hashed on every run, and an empty file is refused.
  if (sha256_file(job->source_path, sha, &size) != RC_OK || size == 0) return fail_with(job, "Failed to hash source file");
  // The first run freezes the size, hash, chunk and a new transfer_id and persists them before
  // BEGIN. A resumed run must find the same size and hash, or the session no longer matches the
  // file.
  if (!job->frozen) {
    if (size > caps.max_object_bytes || caps.max_chunk_bytes == 0)
      return fail_with(job, "Source exceeds the server object limit");
    // Chunk: the job's preference, else the policy's, else the server's preferred size, else its
    // maximum, then capped by max_chunk_bytes and kMaxObjectChunk. E.g. policy 0, preferred
    // 1048576 and max 4194304 gives 1048576.
    uint32_t chunk = job->preferred_chunk ? job->preferred_chunk : timing_policy_snapshot().pelko_upload_chunk_bytes;
    if (!chunk) chunk = caps.preferred_chunk_bytes ? caps.preferred_chunk_bytes : caps.max_chunk_bytes;
    chunk = std::min({chunk, caps.max_chunk_bytes, kMaxObjectChunk});
    job->total = size;
    std::memcpy(job->sha256.data(), sha, 32);
    job->chunk = chunk;
    random_fill_fallback(job->transfer_id.data(), 16);
    // Setting bit 0 of the first byte guarantees that the random id is never all zero.
    job->transfer_id[0] |= 1;  // never all zero
    job->frozen = true;
    // If the frozen request cannot be stored, the job pauses before any command is sent.
    if (!persist(job)) return pause_with(job, "Could not freeze the upload request");
  } else if (size != job->total || std::memcmp(sha, job->sha256.data(), 32) != 0) {
    return fail_with(job, "Source file changed after upload began");
  }
  if (stop_requested(*job)) return stopped(job);

  job->message = "Beginning object transfer";
  Call c;
  ObjectBeginFields f;
  f.object_id = job->object_id;
  f.locker_key = job->locker_key;
  f.file_type = job->file_type;
  f.retention_s = job->retention_s;
  f.operation = job->operation;
  f.storage_class = job->storage_class;
  f.chunk = job->chunk;
  f.total = job->total;
  f.expected_generation = job->expected_generation;
  f.target_generation = job->target_generation;
  f.sha256 = job->sha256;
  // BEGIN is sent with the same frozen fields and transfer_id on every run, resumes included.
  step_with_retries(job, kovra::cmd::kObjectBegin,
                    [&](const uint8_t* rid) { return object_begin_request(rid, job->transfer_id, f); }, 0, &c);
  if (!c.success) return stop_requested(*job) ? stopped(job) : after_failure(job, c);
  ObjectBeginAnswer b;
  if (!parsed_ok(object_parse_begin(c.body.data(), c.body.size(), c.request_id, &b), &c)) return after_failure(job, c);
  // On a resume (begun already set), the server must return the chunk, retention and session
  // expiry recorded by the first BEGIN; any change fails the job.
  bool same_resume = !job->begun || (b.chunk == job->chunk && b.retention_s == job->granted_retention &&
                                     b.session_expires == job->session_expires);
  // The answer must echo the id, the operation, hash algorithm 1 and both generations. The chunk
  // may shrink but must not grow or be zero. Retention and storage class are checked only when the
  // job asked for them.
  if (b.id != job->transfer_id || b.operation != job->operation || b.hash_algorithm != 1 ||
      b.expected_generation != job->expected_generation || b.target_generation != job->target_generation ||
      b.chunk == 0 || b.chunk > job->chunk || (job->retention_s && b.retention_s != job->retention_s) ||
      (job->storage_class && b.storage_class != job->storage_class) || !same_resume)
    return fail_with(job, "OBJECT_BEGIN response does not match the request");
  // The granted chunk replaces ours. max_parallel is the smaller of the two server limits, at
  // least 1, with a zero capability counting as 1; e.g. BEGIN 8 and capability 4 gives 4, and
  // capability 0 gives 1.
  job->chunk = b.chunk;
  job->max_parallel = std::max<uint16_t>(1, std::min<uint16_t>(b.max_parallel, caps.max_parallel ? caps.max_parallel : 1));
  job->granted_class = b.storage_class;
  job->session_expires = b.session_expires;
  job->granted_retention = b.retention_s;
  job->begun = true;
  // begun is persisted before any range, so a later run or a cancel knows that the server holds a
  // session.
  if (!persist(job)) return pause_with(job, "Negotiated upload state could not be persisted");

  // What the server still misses, page by page.
  std::vector<std::pair<uint64_t, uint64_t>> missing;
  uint64_t cursor = 0;
  // Each page asks for up to 256 missing ranges from cursor; answer_data of 256 * 16 sizes the
  // response cap for them.
  for (int page = 0;; ++page) {
    Call s;
    new_request_id(s.request_id);
    send_command(*job, job->server, job->key, kovra::cmd::kObjectTransferStatus,
                 object_status_request(s.request_id, job->transfer_id, cursor, 256), nullptr, 0, 256 * 16,
                 attempt_timeout(*job), &s);
    if (!s.success) return after_failure(job, s);
    ObjectStatusAnswer a;
    if (!parsed_ok(object_parse_status(s.body.data(), s.body.size(), s.request_id, &a), &s)) return after_failure(job, s);
    if (a.id != job->transfer_id) return pause_with(job, "Upload paused: server coverage could not be reconciled");
    // A session already committed completes at once, without uploading anything.
    if (a.state == objwire::kSessionCommitted) {
      job->completed = job->total;
      job->message = "Object upload completed";
      return TransferOutcome::kCompleted;
    }
    // Failed and aborted sessions end the job with a fixed last_status each.
    if (a.state == objwire::kSessionFailed) return fail_with(job, "Transfer reached state 4", 223);
    if (a.state == objwire::kSessionAborted) return fail_with(job, "Transfer reached state 3", 231);
    for (const auto& r : a.missing) {
      // Ranges must be non-empty, ascending and non-overlapping across pages, and lie inside [0,
      // total); with total 100, {90, 10} passes and {90, 11} pauses. Testing r.second > total -
      // r.first avoids overflowing r.first + r.second.
      uint64_t floor = missing.empty() ? 0 : missing.back().first + missing.back().second;
      if (r.second == 0 || r.first < floor || r.first > job->total || r.second > job->total - r.first)
        return pause_with(job, "Upload paused: server coverage could not be reconciled");
      missing.push_back(r);
    }
    // The loop stops after the last page, or after page index 20001; every further page needs a
    // cursor that moved forward, otherwise the coverage is not trusted.
    if (!a.more || page > 20000) break;
    if (a.next_cursor <= cursor) return pause_with(job, "Upload paused: server coverage could not be reconciled");
    cursor = a.next_cursor;
  }
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  uint64_t missing_bytes = 0;
  for (const auto& r : missing) {
    missing_bytes += r.second;
    // Missing ranges are split at the chunk size; with chunk 1048576, {0, 2500000} becomes {0,
    // 1048576}, {1048576, 1048576} and {2097152, 402848}.
    for (uint64_t at = r.first; at < r.first + r.second; at += job->chunk) {
      pieces.push_back({at, std::min<uint64_t>(job->chunk, r.first + r.second - at)});
      // More than four million pieces fails with RC_MEMORY rather than building a larger list.
      if (pieces.size() > 4000000) return fail_with(job, "Too many upload ranges", 0, RC_MEMORY);
    }
  }
  // Progress starts from what the server already holds.
  job->completed = job->total - missing_bytes;
  if (job->on_progress) job->on_progress(*job);

  if (!pieces.empty()) {
    job->message = "Uploading object ranges";
    // All workers share one descriptor; pread at explicit offsets needs no shared file position.
    int fd = ::open(job->source_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_with(job, "Failed to hash source file");
    Call failure;
    std::vector<bool> done;
    bool ok = run_ranges(job, pieces, job->max_parallel,
                         [&](uint64_t offset, uint64_t length, Call* out) {
                           std::vector<uint8_t> buf(length);
                           // A short read means the file shrank after hashing; the call stays
                           // non-transient, so the range is not retried.
                           if (pread(fd, buf.data(), length, off_t(offset)) != ssize_t(length)) {
                             out->error = "Source file changed after upload began";
                             return false;
                           }
                           ObjectSha256 rsha;
                           // Each range carries its own SHA-256 along with its data.
                           sha256(buf.data(), buf.size(), rsha.data());
                           new_request_id(out->request_id);
                           send_command(*job, job->server, job->key, kovra::cmd::kObjectPutRange,
                                        object_put_range_request(out->request_id, job->transfer_id, offset,
                                                                 uint32_t(length), rsha),
                                        buf.data(), buf.size(), 0, attempt_timeout(*job), out);
                           if (!out->success) return false;
                           ObjectPutRangeAnswer a;
                           if (!parsed_ok(object_parse_put_range(out->body.data(), out->body.size(), out->request_id, &a), out))
                             return false;
                           // The answer must echo this transfer and exactly this offset and
                           // length.
                           if (a.id != job->transfer_id || a.offset != offset || a.length != length) {
                             out->error = "OBJECT_PUT_RANGE response does not match the request";
                             return false;
                           }
                           return true;
                         },
                         &failure, &done);
    ::close(fd);
    if (stop_requested(*job)) return stopped(job);  // a pause keeps the session; a resume asks its coverage  // the server keeps the session; a resume asks its coverage
    if (!ok) {
      // A transient range failure pauses; the next run asks the server for its coverage again and
      // sends only what is still missing.
      if (failure.transient) return pause_with(job, failure.error.empty() ? "Upload paused after a range failure" : failure.error, failure.status);
      return fail_with(job, failure.error, failure.status);
    }
  }

  job->message = "Committing object";
  // Asynchronous commit is the default; setting PELKO_FORCE_SYNC_COMMIT to any value forces the
  // synchronous form.
  bool async = std::getenv("PELKO_FORCE_SYNC_COMMIT") == nullptr;
  const auto commit_started = std::chrono::steady_clock::now();
  const uint32_t retries_before = job->retries;
  int rounds = 0;
  // At most two rounds: an asynchronous commit refused with kStInvalidParameter is sent once more
  // synchronously.
  for (int round = 0; round < 2; ++round) {
    ++rounds;
    step_with_retries(job, kovra::cmd::kObjectCommit,
                      [&](const uint8_t* rid) {
                        return object_commit_request(rid, job->transfer_id, job->total, async, job->sha256);
                      },
                      0, &c);
    if (!c.success && c.status == kStInvalidParameter && async) {
      async = false;
      continue;
    }
    break;
  }
  // The commit-in-progress status hands over to commit_poll, and any outcome other than completion
  // is returned as it is.
  if (!c.success && c.status == kStCommitInProgress) {
    TransferOutcome o = commit_poll(job);
    if (o != TransferOutcome::kCompleted) return o;
  } else if (!c.success) {
    return stop_requested(*job) ? stopped(job) : after_failure(job, c);
  } else {
    ObjectCommitAnswer a;
    if (!parsed_ok(object_parse_commit(c.body.data(), c.body.size(), c.request_id, &a), &c)) return after_failure(job, c);
    // Matched by the transfer id its prefix carries and every echoed field.
    if (a.id != job->transfer_id || a.file_type != job->file_type || a.generation != job->target_generation ||
        a.total != job->total || a.hash_algorithm != 1 || a.sha256 != job->sha256 ||
        a.storage_class != job->granted_class)
      return fail_with(job, "OBJECT_COMMIT response does not match the object");
  }
  job->completed = job->total;
  job->message = "Object upload completed";
  uint64_t elapsed = uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - commit_started).count());
  // attempts counts commit rounds plus the retries made during them; status logs the success
  // status even when completion came through polling.
  send_log(job->send_id.c_str(), "COMMIT",
           "\"object_id\":\"%s\",\"file_type\":%u,\"kovra_id\":%u,\"total_size\":%llu,\"attempts\":%d,"
           "\"elapsed_ms\":%llu,\"status\":%u,\"ok\":true",
           hex16(job->object_id).c_str(), unsigned(job->file_type), unsigned(job->server),
           (unsigned long long)job->total, rounds + int(job->retries - retries_before), (unsigned long long)elapsed,
           unsigned(c.success ? c.status : kovra::status::kSuccess));
  return TransferOutcome::kCompleted;
}

// ---- Download ----

TransferOutcome download(ObjectTransferJob* job) {
  ObjectCapabilities caps;
  TransferOutcome refused = TransferOutcome::kPaused;
  if (!capabilities_step(job, &caps, &refused)) return refused;
  job->message = "Querying object information";
  Call c;
  // INFO asks for the job's generation; a zero generation is not compared with the answer.
  new_request_id(c.request_id);
  send_command(*job, job->server, job->key, kovra::cmd::kObjectInfo,
               object_info_request(c.request_id, job->object_id, job->file_type, job->generation), nullptr, 0, 0,
               attempt_timeout(*job), &c);
  if (!c.success) {
    // Statuses 202 and 228 fail with RC_NOT_FOUND and a message for the user, rather than pausing.
    if (c.status == 202 || c.status == 228) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "OBJECT_INFO could not find the message or attachment on Pelko servers (KOVRA %u status %u). Try "
                    "again later or delete the message.",
                    unsigned(job->server), c.status);
      return fail_with(job, text, c.status, RC_NOT_FOUND);
    }
    return after_failure(job, c);
  }
  ObjectInfoAnswer info;
  if (!parsed_ok(object_parse_info(c.body.data(), c.body.size(), c.request_id, &info), &c)) return after_failure(job, c);
  if (info.id != job->object_id || info.file_type != job->file_type || info.hash_algorithm != 1 ||
      (job->generation && info.generation != job->generation))
    return fail_with(job, "OBJECT_INFO response does not match the request");
  // A pinned job kept its size, hash, generation and pending ranges from an earlier run; if the
  // object changed, the partial file cannot be reused and the job fails.
  if (job->pinned) {
    if (info.generation != job->generation || info.total != job->total || info.sha256 != job->sha256)
      return fail_with(job, "Pinned download content changed; refusing existing ranges", 0, RC_CORRUPT_FILE);
  } else {
    // A first run refuses an existing destination and checks the size against the server limit,
    // the expected size and free space before preallocating the file.
    if (exists(job->destination_path)) return fail_with(job, "Download destination already exists", 0, RC_FILE);
    // The announced size is only believed within our own limits and the free space.
    uint64_t room = 0;
    if (info.total > caps.max_object_bytes) return fail_with(job, "Object exceeds the server object limit");
    if (job->expected_total && info.total != job->expected_total)
      return fail_with(job, "OBJECT_INFO size differs from the expected size", 0, RC_CORRUPT_FILE);
    // The folder of the temporary path, slash included; a bare file name gives an empty string, so
    // the current directory is checked. Space is compared only when free_space succeeds.
    std::string folder = job->temporary_path.substr(0, job->temporary_path.find_last_of('/') + 1);
    if (free_space(folder.empty() ? "." : folder, &room) && room < info.total)
      return fail_with(job, "Cannot create the temporary download file", 0, RC_FILE);
    // Range: the job's preference, else INFO's, else the capability's preferred size, else
    // 1048576, capped by max_download_range_bytes when set and by kMaxObjectChunk.
    uint64_t range = job->preferred_range ? job->preferred_range
                     : info.range_bytes       ? info.range_bytes
                     : caps.preferred_chunk_bytes ? caps.preferred_chunk_bytes
                                                  : 1048576;
    if (caps.max_download_range_bytes) range = std::min<uint64_t>(range, caps.max_download_range_bytes);
    range = std::min<uint64_t>(range, kMaxObjectChunk);
    if (range == 0) return fail_with(job, "Server advertised an invalid download range");
    int fd = ::open(job->temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The file is created with mode 0600, truncated and sized to the whole object, so workers can
    // pwrite ranges in any order.
    if (fd < 0 || ftruncate(fd, off_t(info.total)) != 0) {
      if (fd >= 0) ::close(fd);
      return fail_with(job, "Cannot create the temporary download file", 0, RC_FILE);
    }
    ::close(fd);
    job->generation = info.generation;
    job->total = info.total;
    job->sha256 = info.sha256;
    job->chunk = uint32_t(range);
    job->pending.clear();
    // E.g. total 2500000 with range 1048576 gives three ranges, the last one 402848 bytes; an
    // empty object gives none.
    for (uint64_t at = 0; at < info.total; at += range)
      job->pending.push_back({at, std::min<uint64_t>(range, info.total - at)});
    job->pinned = true;
    // Pinning is persisted before any range, so a later run resumes against the same generation
    // and hash.
    if (!persist(job)) return pause_with(job, "Pinned download metadata could not be persisted");
  }
  uint64_t left = 0;
  for (const auto& r : job->pending) left += r.second;
  // completed counts everything no longer pending.
  job->completed = job->total - left;

  // Two passes: if the finished file's hash does not match, every range is scheduled once more,
  // and a second mismatch pauses the job.
  for (int verify = 0; verify < 2; ++verify) {
    if (!job->pending.empty()) {
      job->message = "Downloading object ranges";
      int fd = ::open(job->temporary_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return fail_with(job, "Cannot recover download ranges", 0, RC_FILE);
      Call failure;
      std::vector<bool> done;
      std::vector<std::pair<uint64_t, uint64_t>> ranges = job->pending;
      bool ok = run_ranges(job, ranges, caps.max_parallel ? caps.max_parallel : 1,
                           [&](uint64_t offset, uint64_t length, Call* out) {
                             new_request_id(out->request_id);
                             send_command(*job, job->server, job->key, kovra::cmd::kObjectGetRange,
                                          object_get_range_request(out->request_id, job->object_id, job->file_type,
                                                                   job->generation, offset, uint32_t(length)),
                                          nullptr, 0, length, attempt_timeout(*job), out);
                             if (!out->success) return false;
                             ObjectGetRangeAnswer a;
                             if (!parsed_ok(object_parse_get_range(out->body.data(), out->body.size(), out->request_id,
                                                                   uint32_t(length), &a),
                                            out))
                               return false;
                             // Each answer must echo the pinned object, generation, total and
                             // hash, so data from a changed object is never written.
                             if (a.id != job->object_id || a.file_type != job->file_type ||
                                 a.generation != job->generation || a.offset != offset || a.length != length ||
                                 a.total != job->total || a.sha256 != job->sha256) {
                               out->error = "OBJECT_GET_RANGE response does not match the request";
                               return false;
                             }
                             // Writes the data found at the offset the parser reported within the
                             // body.
                             if (pwrite(fd, out->body.data() + a.data_offset, length, off_t(offset)) != ssize_t(length)) {
                               out->error = "Cannot write the temporary download file";
                               return false;
                             }
                             if (job->on_range_done) job->on_range_done(*job, offset);
                             return true;
                           },
                           &failure, &done);
      ::fsync(fd);
      ::close(fd);
      // Unfinished ranges stay pending and are persisted even after a failure or stop, so a resume
      // fetches only those; persist's result is not checked here.
      std::vector<std::pair<uint64_t, uint64_t>> still;
      for (size_t i = 0; i < ranges.size(); ++i)
        if (!done[i]) still.push_back(ranges[i]);
      job->pending = still;
      persist(job);
      if (stop_requested(*job)) return stopped(job);
      if (!ok) {
        if (failure.transient) return pause_with(job, failure.error, failure.status);
        return fail_with(job, failure.error, failure.status);
      }
    }
    job->message = "Verifying downloaded object";
    uint8_t sha[32];
    uint64_t size = 0;
    // The file must have exactly the pinned size and SHA-256 before it reaches the destination.
    if (sha256_file(job->temporary_path, sha, &size) == RC_OK && size == job->total &&
        std::memcmp(sha, job->sha256.data(), 32) == 0) {
      // A link never replaces: the destination that appeared meanwhile is kept.
      if (::link(job->temporary_path.c_str(), job->destination_path.c_str()) != 0)
        return fail_with(job, "Verified download could not be moved to its destination", 0, RC_FILE);
      ::unlink(job->temporary_path.c_str());
      job->completed = job->total;
      job->message = "Object download completed";
      return TransferOutcome::kCompleted;
    }
    log_warn(CAT_CMD, "Downloaded object failed SHA-256 verification; retrying");
    job->pending.clear();
    // The reset uses job->chunk, which holds the range size pinned on the first run.
    for (uint64_t at = 0; at < job->total; at += job->chunk)
      job->pending.push_back({at, std::min<uint64_t>(job->chunk, job->total - at)});
    job->completed = 0;
  }
  // Reached only when both passes failed verification.
  return pause_with(job, "Downloaded object failed SHA-256 verification; retrying");
}

// ---- Delete ----

TransferOutcome remove_object(ObjectTransferJob* job) {
  // One DELETE with the expected and target generations, with no retries beyond the identity
  // repair; the answer must echo the object, the file type, the target generation and state 2.
  job->message = "Deleting object";
  Call c;
  new_request_id(c.request_id);
  send_command(*job, job->server, job->key, kovra::cmd::kObjectDelete,
               object_delete_request(c.request_id, job->object_id, job->file_type, job->expected_generation,
                                     job->target_generation),
               nullptr, 0, 0, attempt_timeout(*job), &c);
  if (!c.success) return after_failure(job, c);
  ObjectDeleteAnswer a;
  if (!parsed_ok(object_parse_delete(c.body.data(), c.body.size(), c.request_id, &a), &c)) return after_failure(job, c);
  if (a.id != job->object_id || a.file_type != job->file_type || a.state != 2 || a.generation != job->target_generation)
    return fail_with(job, "OBJECT_DELETE response does not match the request");
  job->message = "Object deletion completed";
  return TransferOutcome::kCompleted;
}

}  // namespace

bool object_status_transient(uint8_t s) {
  // 246, the commit-in-progress status, is among these, so step_with_retries checks for it
  // separately to stop instead of retrying.
  return s == 0 || s == 167 || s == 222 || s == 225 || s == 246 || s == 252 || s == 253;
}

ResultCode object_capabilities_query(int server, const Coin& key, ObjectCapabilities* out, std::string* error) {
  // A bare job carrying only the server and key, so capabilities can be asked outside any
  // transfer; its other fields keep their defaults.
  ObjectTransferJob probe;
  probe.server = server;
  probe.key = key;
  return capabilities(probe, out, error);
}

TransferOutcome object_transfer_run(ObjectTransferJob* job) {
  // The index is checked against kServerCount before anything uses it to pick a server's key
  // bytes.
  if (job->server < 0 || job->server >= kServerCount) return fail_with(job, "Invalid server", 0, RC_INVALID_PARAM);
  // Clearing the error keeps a resumed job from reporting the previous run's text.
  job->error.clear();
  if (stop_requested(*job)) return stopped(job);
  switch (job->direction) {
    case TransferDirection::kUpload: return upload(job);
    case TransferDirection::kDownload: return download(job);
    case TransferDirection::kDelete: return remove_object(job);
  }
  return fail_with(job, "Invalid direction", 0, RC_INVALID_PARAM);
}
