#include "net/executor.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/mutex.h"
#include "net/packet_dump.h"
#include "runtime/log.h"
#include "runtime/log_reports.h"
#include "runtime/platform.h"
#include "runtime/timing_policy.h"

namespace {

constexpr int kServers = kovra::kServerCount;
constexpr size_t kMaxErrorText = 255;

void set_text(ServerResult* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_text(ServerResult* r, const char* fmt, ...) {
  char buf[kMaxErrorText + 1];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  r->error_text = buf;
}

void set_text_copy(ServerResult* r, const std::string& text) {
  r->error_text = text.size() > kMaxErrorText ? text.substr(0, kMaxErrorText) : text;
}

// The outcome and the flag derived from it, always together.
void set_outcome(ServerResult* r, ServerOutcome outcome) {
  r->outcome = outcome;
  r->timed_out = outcome == ServerOutcome::TIMED_OUT;
}

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Guards g_observer. Stands alone in the lock order; the observer is called outside it.
Mutex g_observer_mu;
std::shared_ptr<const CallObserver> g_observer GUARDED_BY(g_observer_mu);

std::shared_ptr<const CallObserver> current_observer() {
  MutexLock lock(g_observer_mu);
  return g_observer;
}

void deliver_calls(const std::shared_ptr<const CallObserver>& observer, const std::vector<ServerCallRecord>& calls) {
  if (observer && !calls.empty()) (*observer)(calls);
}

// One parallel run as its threads see it. The executor owns it and joins every thread before it
// is destroyed, so threads may hold a plain pointer.
struct RunControl {
  // Guards cancel, finished and every Worker::done and end_order of the run. Taken after
  // g_runs_mu, never together with any other lock.
  Mutex mu;
  CondVar cv;
  bool cancel GUARDED_BY(mu) = false;
  int finished GUARDED_BY(mu) = 0;
  uint32_t call_id = 0;
  TransportAdapter* adapter = nullptr;
};

// One server's thread. `result` and `call` are written by the thread alone until the executor has
// joined it; the executor reads or changes them only after that join.
struct Worker {
  int server_id = 0;
  Secret payload;
  ServerResult result;
  ServerCallRecord call;
  bool has_call = false;  // `call` was noted (a request was tried)
  bool done = false;      // under RunControl::mu
  int end_order = 0;      // under RunControl::mu: how many threads of the run had ended before it
  std::thread thread;
};

// Guards g_runs: the parallel and serial runs in progress, for cancellation by call id. Stands
// first in the lock order before any RunControl::mu.
Mutex g_runs_mu;
std::vector<RunControl*> g_runs GUARDED_BY(g_runs_mu);

void register_run(RunControl* ctl) {
  MutexLock lock(g_runs_mu);
  g_runs.push_back(ctl);
}

void unregister_run(RunControl* ctl) {
  MutexLock lock(g_runs_mu);
  g_runs.erase(std::remove(g_runs.begin(), g_runs.end(), ctl), g_runs.end());
}

// Whether single_request noted a call (it does unless there was no transport to try).
bool call_noted(const ServerCallRecord& call) { return call.outcome != ServerOutcome::NONE; }

// What the call log keeps of one request, taken as it ends.
void note_call(ServerCallRecord* call, uint32_t call_id, uint8_t group, uint8_t command, const ExecutorOptions& o,
               int server_id, uint32_t timeout_ms, size_t request_bytes, size_t response_bytes, const ServerResult& r,
               CallFailCause cause) {
  call->call_id = call_id;
  call->group = group;
  call->command = command;
  call->transport = o.transport;
  call->encryption_type = o.encryption_type;
  call->server_id = server_id;
  call->request_bytes = clamp32(request_bytes);
  call->response_bytes = clamp32(response_bytes);
  call->timeout_ms = timeout_ms;
  call->elapsed_ms = r.elapsed_ms;
  call->status = r.status;
  call->success = r.success;
  call->outcome = r.outcome;
  call->fail_cause = cause;
  call->ended_ms = now_ms();
}

// The request itself, on whichever thread runs it. `timeout_ms` is the attempt time-out in force
// (the options' own, or less when a deadline is near); `call` receives the call record.
ResultCode single_request(int server_id, uint8_t group, uint8_t command, Secret&& payload, const ExecutorOptions& o,
                          uint32_t call_id, uint32_t timeout_ms, ServerResult* r, ServerCallRecord* call) {
  *r = ServerResult{};
  r->server_id = server_id;
  r->attempted = true;
  if (!o.adapter) {
    set_outcome(r, ServerOutcome::LOCAL_ERROR);
    set_text(r, "Transport interface not configured");
    return RC_INVALID_PARAM;
  }
  PacketSpec spec;
  packet_spec_init(&spec);
  spec.server_id = static_cast<uint8_t>(server_id);
  spec.command_group = group;
  spec.command = command;
  spec.encryption_type = o.encryption_type;
  spec.header_version = o.header_version == 0 ? 1 : o.header_version;
  spec.content_subversion = o.content_subversion;
  spec.content_value = o.content_value;
  spec.plaintext_allowed = o.plaintext_allowed;
  spec.shard_id = o.shard_id;
  spec.split_id = o.split_id;
  // The request could not be made: nothing is sent.
  auto not_built = [&](ResultCode rc, const char* text) {
    set_outcome(r, ServerOutcome::LOCAL_ERROR);
    set_text(r, "%s", text);
    packet_spec_free(&spec);
    note_call(call, call_id, group, command, o, server_id, timeout_ms, 0, 0, *r, CAUSE_BUILD);
    return rc;
  };
  if (o.key_provider) {
    ResultCode krc = o.key_provider(server_id, &spec.key);
    if (krc != RC_OK) return not_built(krc, "Failed to get encryption key");
    spec.has_key = true;
  } else if (o.has_key) {
    spec.key = o.key;
    spec.has_key = true;
  }
  packet_spec_take_payload(&spec, std::move(payload));
  if (o.challenge_provider) {
    if (o.challenge_provider(server_id, spec.challenge) != RC_OK)
      return not_built(RC_ERROR, "Failed to get request challenge");
    spec.challenge_set = true;
  }
  Secret request;
  ResultCode rc = packet_build(&spec, &request);
  if (rc != RC_OK) return not_built(rc, "Failed to build packet");
  SendResult sent;
  rc = o.adapter->send(server_id, o.transport, request.data(), request.size(), timeout_ms, call_id, o.response_limit,
                       &sent);
  const size_t header_len = spec.header_version == 2 ? kovra::kWideHeaderSize : request_header_length(spec.encryption_type);
  r->request_header_length = std::min(header_len, request.size());
  std::memcpy(r->request_header, request.data(), r->request_header_length);
  const size_t request_bytes = request.size();
  request.clear();

  r->elapsed_ms = sent.elapsed_ms;
  CallFailCause cause = CAUSE_NONE;
  if (rc != RC_OK) {
    // The transport names every failure; a send that failed without saying how is a network one.
    ServerOutcome outcome = sent.outcome;
    if (outcome == ServerOutcome::NONE || outcome == ServerOutcome::ANSWERED) outcome = ServerOutcome::NETWORK_ERROR;
    set_outcome(r, outcome);
    set_text_copy(r, sent.error_text);
    cause = outcome == ServerOutcome::TIMED_OUT   ? CAUSE_TIMEOUT
            : outcome == ServerOutcome::CANCELLED ? CAUSE_CANCELLED
                                                  : CAUSE_NETWORK;
  } else if (o.response_limit != 0 && sent.response.size() > o.response_limit) {
    set_outcome(r, ServerOutcome::BAD_RESPONSE);
    set_text(r, "Response exceeds configured limit (%llu > %llu bytes)", (unsigned long long)sent.response.size(),
             (unsigned long long)o.response_limit);
    rc = RC_ERROR;
    cause = CAUSE_LIMIT;
  } else {
    ParsedResponse parsed;
    ResultCode prc = response_parse(sent.response.data(), sent.response.size(), &spec, &parsed);
    if (prc != RC_OK) {
      set_outcome(r, ServerOutcome::BAD_RESPONSE);
      r->parse_failed = true;
      set_text(r, "Failed to parse response");
      rc = prc;
      cause = CAUSE_PARSE;
    } else {
      r->responded = true;
      r->status = parsed.status;
      r->success = status_is_success(parsed.status);
      set_outcome(r, r->success ? ServerOutcome::ANSWERED : ServerOutcome::REFUSED);
      r->challenge_ok = parsed.challenge_ok;
      r->response = std::move(parsed);
    }
  }
  if (sent.response.size() >= kovra::kHeaderSize) {
    std::memcpy(r->response_header, sent.response.data(), kovra::kHeaderSize);
    r->has_response_header = true;
    // A response that did not parse still tells its status in header byte 2.
    if (!r->responded) r->status = r->response_header[2];
  }
  const size_t response_bytes = sent.response.size();
  sent.response.clear();
  packet_spec_free(&spec);
  note_call(call, call_id, group, command, o, server_id, timeout_ms, request_bytes, response_bytes, *r, cause);
  return rc;
}

void worker_main(RunControl* ctl, Worker* w, uint8_t group, uint8_t command, const ExecutorOptions* o) {
  bool cancelled;
  {
    MutexLock lock(ctl->mu);
    cancelled = ctl->cancel;
  }
  if (cancelled) {
    w->result = ServerResult{};
    w->result.server_id = w->server_id;
    set_outcome(&w->result, ServerOutcome::CANCELLED);
    set_text(&w->result, "Cancelled");
  } else {
    single_request(w->server_id, group, command, std::move(w->payload), *o, ctl->call_id, o->attempt_timeout_ms,
                   &w->result, &w->call);
    w->has_call = call_noted(w->call);
  }
  MutexLock lock(ctl->mu);
  w->done = true;
  w->end_order = ctl->finished;
  if (w->has_call) w->call.ended_ms = now_ms();  // so the order and the times of the calls agree
  ++ctl->finished;
  // Notified under the lock: the executor may destroy the control block as soon as it sees the
  // last thread done, and it joins every thread first, so the block outlives this call anyway.
  ctl->cv.notify_all();
}

// Why server `id` is not asked: nullptr to ask it, "" outside the subset, or the skip text.
const char* skip_reason(int id, const ExecutorOptions& o, bool parallel) {
  if (o.server_subset && std::find(o.server_subset->begin(), o.server_subset->end(), id) == o.server_subset->end())
    return "";
  if (o.adapter && o.skip_unavailable && !o.adapter->is_available(id)) return "Server unavailable";
  if (o.adapter && parallel && o.skip_slow && o.adapter->last_response_ms(id) > o.slow_threshold_ms)
    return "Server too slow";
  return nullptr;
}

void skip_server(ServerResult* r, const char* why) {
  set_outcome(r, ServerOutcome::SKIPPED);
  r->error_text = why;
}

void count_server(const ServerResult& r, ExecutorResults* res) {
  switch (r.outcome) {
    case ServerOutcome::ANSWERED:
    case ServerOutcome::REFUSED:
      ++res->success;
      break;
    case ServerOutcome::TIMED_OUT:
      ++res->timeout;
      break;
    case ServerOutcome::SKIPPED:
      ++res->skipped;
      break;
    case ServerOutcome::NONE:
      break;
    case ServerOutcome::CANCELLED:
    case ServerOutcome::NETWORK_ERROR:
    case ServerOutcome::BAD_RESPONSE:
    case ServerOutcome::LOCAL_ERROR:
      ++res->error;
      break;
  }
}

// Cut off by early finish or the deadline, whatever the thread produced since: the run decided
// without it.
void cut_off_server(ServerResult* r, uint32_t elapsed_ms, const char* text) {
  r->responded = false;
  r->success = false;
  set_outcome(r, ServerOutcome::TIMED_OUT);
  r->challenge_ok = false;
  r->status = 0;
  r->response = ParsedResponse{};
  r->parse_failed = false;
  r->elapsed_ms = elapsed_ms;
  r->error_text = text;
}

// The deadline as a tick count, or 0 for none.
uint64_t deadline_at(const ExecutorOptions& o, uint64_t start) { return o.deadline_ms ? start + o.deadline_ms : 0; }

void run_parallel(uint8_t group, uint8_t command, const BodyBuilder& builder, const ExecutorOptions& o,
                  ExecutorResults* res, uint64_t start, std::vector<ServerCallRecord>* calls) {
  log_warn(CAT_NET, "KOVRA policy gen=%u group=%u command=%u timeout=%u ms early=%d grace=%u ms",
           timing_policy_snapshot().generation, group, command, o.attempt_timeout_ms, (int)o.early_finish_count,
           o.early_finish_grace_ms);
  RunControl ctl;
  ctl.call_id = res->call_id;
  ctl.adapter = o.adapter;
  register_run(&ctl);

  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(kServers);
  for (int i = 0; i < kServers; ++i) {
    ServerResult& r = res->servers[i];
    if (const char* why = skip_reason(i, o, true)) {
      skip_server(&r, why);
      continue;
    }
    std::unique_ptr<Worker> w;
    try {
      w = std::make_unique<Worker>();
    } catch (const std::bad_alloc&) {
      set_outcome(&r, ServerOutcome::LOCAL_ERROR);
      r.error_text = "Failed to create thread";
      continue;
    }
    w->server_id = i;
    if (builder && builder(i, &w->payload) != RC_OK) {
      set_outcome(&r, ServerOutcome::LOCAL_ERROR);
      r.error_text = "Failed to build body";
      continue;
    }
    try {
      w->thread = std::thread(worker_main, &ctl, w.get(), group, command, &o);
    } catch (const std::system_error&) {
      set_outcome(&r, ServerOutcome::LOCAL_ERROR);
      r.error_text = "Failed to create thread";
      continue;
    }
    workers.push_back(std::move(w));
  }
  const int started = static_cast<int>(workers.size());
  const bool early = started > 1 && o.early_finish_count > 0 && static_cast<int>(o.early_finish_count) < started;
  const uint64_t deadline = deadline_at(o, start);

  // Wait for every thread, or with early finish until the grace after the threshold or the hard
  // time-out, and never past the deadline. A condition variable wakes the wait at each finished
  // thread, so the run returns as soon as the answers allow; the poll interval only bounds one
  // sleep.
  bool cut[kServers] = {false};
  uint32_t cut_ms = 0;
  const char* cut_text = "Early finish: cancelled";
  bool cancel_sockets = false;
  {
    MutexLock lock(ctl.mu);
    bool grace_started = false;
    uint64_t grace_deadline = 0;
    enum { ALL_DONE, CANCELLED, GRACE_EXPIRED, HARD_TIMEOUT, DEADLINE } why = ALL_DONE;
    for (;;) {
      if (ctl.finished >= started) break;
      if (ctl.cancel) {
        why = CANCELLED;
        break;
      }
      const uint64_t now = ticks_ms();
      if (deadline && now >= deadline) {
        why = DEADLINE;
        break;
      }
      uint64_t wake = now + std::max<uint32_t>(o.poll_interval_ms, 1);
      if (deadline) wake = std::min(wake, deadline);
      if (early) {
        if (grace_started && now >= grace_deadline) {
          why = GRACE_EXPIRED;
          break;
        }
        if (!grace_started && ctl.finished >= static_cast<int>(o.early_finish_count)) {
          grace_started = true;
          grace_deadline = now + o.early_finish_grace_ms;
          const int done = ctl.finished;
          lock.unlock();
          log_info(CAT_NET, "Early finish: %ld/%d responded (threshold %d), grace period %u ms started", (long)done,
                   started, (int)o.early_finish_count, o.early_finish_grace_ms);
          lock.lock();
          continue;
        }
        if (now - start >= o.attempt_timeout_ms) {
          why = HARD_TIMEOUT;
          break;
        }
        if (grace_started) wake = std::min(wake, grace_deadline);
        wake = std::min(wake, start + o.attempt_timeout_ms);
      }
      ctl.cv.wait_for(lock, std::chrono::milliseconds(wake > now ? wake - now : 1));
    }
    const int done = ctl.finished;
    if (early || why == CANCELLED || why == DEADLINE) {
      ctl.cancel = true;
      cancel_sockets = true;
      if ((early && why != CANCELLED) || why == DEADLINE) {
        cut_ms = clamp32(ticks_ms() - start);
        if (why == DEADLINE) cut_text = "Deadline passed";
        for (const auto& w : workers)
          if (!w->done) cut[w->server_id] = true;
      }
    }
    lock.unlock();
    if (why == GRACE_EXPIRED)
      log_info(CAT_NET, "Early finish: %ld/%d responded, grace period expired, skipping %ld remaining", (long)done,
               started, (long)(started - done));
    else if (why == HARD_TIMEOUT)
      log_info(CAT_NET, "Early finish: hard timeout %u ms reached, %ld/%d responded", o.attempt_timeout_ms, (long)done,
               started);
    else if (why == DEADLINE) {
      res->deadline_passed = true;
      log_info(CAT_NET, "Executor deadline %u ms reached, %ld/%d finished, %ld timed out", o.deadline_ms, (long)done,
               started, (long)(started - done));
    }
  }
  // Shut every socket of the run so blocked reads end now rather than at their time-outs.
  if (cancel_sockets && o.adapter) o.adapter->cancel(ctl.call_id);

  if (cancel_sockets) {
    const uint32_t limit = 2 * o.attempt_timeout_ms + 2000;
    MutexLock lock(ctl.mu);
    ctl.cv.wait_for(lock, std::chrono::milliseconds(limit), [&]() REQUIRES(ctl.mu) { return ctl.finished >= started; });
    if (ctl.finished < started) {
      for (const auto& w : workers)
        if (!w->done)
          log_warn(CAT_NET,
                   "KOVRA %d thread did not finish after %u ms join timeout, doing blocking join to prevent "
                   "use-after-free",
                   w->server_id, limit);
    }
  }
  // Every thread is joined before its record is read: a record is never written from two sides.
  for (auto& w : workers) w->thread.join();
  unregister_run(&ctl);

  for (auto& w : workers) {
    ServerResult& r = res->servers[w->server_id];
    r = std::move(w->result);
    if (cut[w->server_id]) {
      ++res->cut_off;
      cut_off_server(&r, cut_ms, cut_text);
    }
  }
  if (calls) {
    // In the order the requests ended, as the call log has always written them.
    std::vector<const Worker*> ended;
    for (const auto& w : workers)
      if (w->has_call) ended.push_back(w.get());
    std::sort(ended.begin(), ended.end(), [](const Worker* a, const Worker* b) { return a->end_order < b->end_order; });
    calls->reserve(ended.size());
    for (const Worker* w : ended) calls->push_back(w->call);
  }
  for (int i = 0; i < kServers; ++i) count_server(res->servers[i], res);
  if (o.per_server_callback)
    for (int i = 0; i < kServers; ++i) o.per_server_callback(i, res->servers[i]);
}

void run_serial(uint8_t group, uint8_t command, const BodyBuilder& builder, const ExecutorOptions& o,
                ExecutorResults* res, uint64_t start, std::vector<ServerCallRecord>* calls) {
  RunControl ctl;
  ctl.call_id = res->call_id;
  register_run(&ctl);
  const uint64_t deadline = deadline_at(o, start);
  auto deadline_reached = [&](int asked) {
    if (!res->deadline_passed)
      log_info(CAT_NET, "Executor deadline %u ms reached, %d/%d servers asked, the rest timed out", o.deadline_ms,
               asked, kServers);
    res->deadline_passed = true;
  };
  int done = 0;
  for (int i = 0; i < kServers; ++i) {
    ServerResult& r = res->servers[i];
    bool cancelled;
    {
      MutexLock lock(ctl.mu);
      cancelled = ctl.cancel;
    }
    const uint64_t now = ticks_ms();
    if (const char* why = skip_reason(i, o, false)) {
      skip_server(&r, why);
    } else if (cancelled) {
      set_outcome(&r, ServerOutcome::CANCELLED);
      r.error_text = "Cancelled";
    } else if (deadline && now >= deadline) {
      // Not reached in time: timed out without sending anything.
      set_outcome(&r, ServerOutcome::TIMED_OUT);
      r.error_text = "Deadline passed before sending";
      ++res->cut_off;
      deadline_reached(i);
    } else {
      Secret payload;
      if (builder && builder(i, &payload) != RC_OK) {
        set_outcome(&r, ServerOutcome::LOCAL_ERROR);
        r.error_text = "Failed to build body";
      } else {
        // The request gets no more than the time the run has left.
        uint32_t timeout = o.attempt_timeout_ms;
        bool capped = false;
        if (deadline) {
          const uint32_t left = clamp32(deadline - now);
          capped = timeout == 0 || left < timeout;
          if (capped) timeout = left;
        }
        ServerCallRecord call;
        single_request(i, group, command, std::move(payload), o, ctl.call_id, timeout, &r, &call);
        if (capped && r.outcome == ServerOutcome::TIMED_OUT) deadline_reached(i + 1);
        if (calls && call_noted(call)) calls->push_back(call);
      }
    }
    count_server(r, res);
    ++done;
    if (o.per_server_callback) o.per_server_callback(i, r);
    if (o.progress_callback) o.progress_callback(done, kServers);
  }
  unregister_run(&ctl);
}

void dump_failed_headers(const ExecutorResults& res) {
  int seen[3];
  int nseen = 0;
  for (int i = 0; i < kServers && nseen < 3; ++i) {
    const ServerResult& r = res.servers[i];
    if (!r.parse_failed || !r.has_response_header) continue;
    const int status = r.response_header[2];
    if (std::find(seen, seen + nseen, status) != seen + nseen) continue;
    seen[nseen++] = status;
    log_warn(CAT_PROTO, "KOVRA %2d FAILED (status %3d) - Request header", i, status);
    request_header_dump(r.request_header, r.request_header_length, "Request header");
    log_warn(CAT_PROTO, "KOVRA %2d FAILED (status %3d) - Response header", i, status);
    hex_dump(r.response_header, sizeof r.response_header, "Response header");
  }
}

void write_summary(uint8_t group, uint8_t command, const ExecutorResults& res) {
  std::vector<ServerReportRow> rows(kServers);
  for (int i = 0; i < kServers; ++i) {
    const ServerResult& r = res.servers[i];
    ServerReportRow& row = rows[i];
    row.attempted = r.attempted;
    row.answered = r.responded;
    row.timed_out = r.timed_out;
    row.passed = r.success;
    row.status = r.status;
    row.ms = r.elapsed_ms;
    row.status_name = status_text(r.status);
  }
  server_results(executor_command_name(group, command), rows, res.elapsed_ms);
}

}  // namespace

void executor_options_init(ExecutorOptions* options) {
  if (!options) return;
  *options = ExecutorOptions{};
  const TimingPolicy p = timing_policy_snapshot();
  options->attempt_timeout_ms = p.attempt_timeout_ms[ATTEMPT_KOVRA_DEFAULT];
  options->early_finish_count = p.executor_early_finish_count;
  options->early_finish_grace_ms = p.executor_early_finish_grace_ms;
  options->poll_interval_ms = p.executor_poll_interval_ms;
  options->adapter = transport_get();
}

ResultCode executor_set_encryption(ExecutorOptions* options, uint32_t type, const KeyMaterial* key,
                                   KeyProvider provider) {
  if (!options) return RC_INVALID_PARAM;
  const bool has_provider = static_cast<bool>(provider);
  if (type == 0) {
    if (key || has_provider) return RC_INVALID_PARAM;
  } else if (type == 1 || type == 2 || type == 8 || type == 9) {
    if ((key != nullptr) == has_provider) return RC_INVALID_PARAM;
    if (key) {
      if (key->type != type) return RC_INVALID_PARAM;
      if (type == 8 && !key->dual) return RC_INVALID_PARAM;
      if (type == 9 && !key->mail_key_present) return RC_INVALID_PARAM;
    }
  } else {
    return RC_INVALID_PARAM;
  }
  options->encryption_type = type;
  options->has_key = key != nullptr;
  options->key = key ? *key : KeyMaterial{};
  options->key_provider = std::move(provider);
  return RC_OK;
}

ResultCode executor_set_content_framing(ExecutorOptions* options) {
  if (!options) return RC_INVALID_PARAM;
  if (options->encryption_type != 0 && options->encryption_type != 8) return RC_INVALID_PARAM;
  options->header_version = 2;
  options->content_subversion = 2;
  options->content_value = 0;
  return RC_OK;
}

ResultCode executor_run(uint8_t group, uint8_t command, const BodyBuilder& body_builder, const ExecutorOptions* options,
                        ExecutorResults* results) {
  if (!results) return RC_INVALID_PARAM;
  ExecutorOptions defaults;
  if (!options) {
    executor_options_init(&defaults);
    options = &defaults;
  }
  for (int i = 0; i < kServers; ++i) {
    results->servers[i] = ServerResult{};
    results->servers[i].server_id = i;
  }
  results->success = results->error = results->timeout = results->skipped = results->cut_off = 0;
  results->elapsed_ms = 0;
  results->deadline_passed = false;
  const uint64_t start = ticks_ms();
  uint32_t call_id = options->call_id;
  while (call_id == 0) {
    if (random_fill(&call_id, sizeof call_id) != RC_OK) call_id = static_cast<uint32_t>(start) | 1u;
  }
  results->call_id = call_id;

  // Taken once: the calls of this run go to the observer that was in place when it started.
  const std::shared_ptr<const CallObserver> observer = current_observer();
  std::vector<ServerCallRecord> calls;
  try {
    if (options->mode == EXEC_PARALLEL)
      run_parallel(group, command, body_builder, *options, results, start, observer ? &calls : nullptr);
    else
      run_serial(group, command, body_builder, *options, results, start, observer ? &calls : nullptr);
  } catch (const std::bad_alloc&) {
    return RC_MEMORY;
  }
  const uint64_t elapsed = ticks_ms() - start;
  results->elapsed_ms = elapsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed);
  if (results->error > 0 || results->timeout > 0) dump_failed_headers(*results);
  write_summary(group, command, *results);
  deliver_calls(observer, calls);
  return RC_OK;
}

ResultCode executor_run_single(int server_id, uint8_t group, uint8_t command, const uint8_t* payload, size_t length,
                               const ExecutorOptions& options, ServerResult* result) {
  Secret owned;
  if (payload && length > 0) owned.assign(payload, length);
  return executor_run_single_owned(server_id, group, command, std::move(owned), options, result);
}

ResultCode executor_run_single_owned(int server_id, uint8_t group, uint8_t command, Secret&& payload,
                                     const ExecutorOptions& options, ServerResult* result) {
  if (!result || server_id < 0 || server_id >= kServers) return RC_INVALID_PARAM;
  uint32_t call_id = options.call_id;
  while (call_id == 0) {
    if (random_fill(&call_id, sizeof call_id) != RC_OK) call_id = static_cast<uint32_t>(ticks_ms()) | 1u;
  }
  uint32_t timeout = options.attempt_timeout_ms;
  if (options.deadline_ms != 0 && (timeout == 0 || options.deadline_ms < timeout)) timeout = options.deadline_ms;
  const std::shared_ptr<const CallObserver> observer = current_observer();
  std::vector<ServerCallRecord> calls(1);
  ResultCode rc = single_request(server_id, group, command, std::move(payload), options, call_id, timeout, result,
                                 &calls[0]);
  if (!call_noted(calls[0])) calls.clear();
  deliver_calls(observer, calls);
  return rc;
}

void executor_set_call_observer(CallObserver observer) {
  std::shared_ptr<const CallObserver> installed;
  if (observer) installed = std::make_shared<const CallObserver>(std::move(observer));
  MutexLock lock(g_observer_mu);
  g_observer = std::move(installed);
}

void executor_results_free_bodies(ExecutorResults* results) {
  if (!results) return;
  for (ServerResult& r : results->servers) r.response.body.clear();
}

void executor_cancel(uint32_t call_id) {
  if (call_id == 0) return;
  TransportAdapter* adapter = nullptr;
  {
    MutexLock lock(g_runs_mu);
    for (RunControl* ctl : g_runs) {
      if (ctl->call_id != call_id) continue;
      MutexLock inner(ctl->mu);
      ctl->cancel = true;
      ctl->cv.notify_all();
      if (ctl->adapter) adapter = ctl->adapter;
    }
  }
  // With no run registered yet the transport still remembers the id, so a run that starts just
  // after this call ends at once; before start-up has made a transport there is nothing to cancel.
  if (adapter)
    adapter->cancel(call_id);
  else if (transport_initialized())
    transport_get()->cancel(call_id);
}

int executor_active_runs() {
  MutexLock lock(g_runs_mu);
  return static_cast<int>(g_runs.size());
}

const char* executor_command_name(uint8_t group, uint8_t command) {
  if (group == 2) {
    switch (command) {
      case 40: return "GetTicket";
      case 50: return "ValidateTicket";
      case 60: return "Find";
      case 61: return "Fix2";
      case 80: return "Fix";
      default: return "HealingUnknown";
    }
  }
  if (group == 6) {
    switch (command) {
      case 61: case 71: return "PelkoTell";
      case 62: case 72: return "PelkoPing";
      case 63: case 73: return "PelkoPeek";
      case 64: case 74: return "PelkoDownload";
      case 70: return "PelkoUpload";
      default: return "PelkoUnknown";
    }
  }
  switch (command) {
    case 0: return "Echo";
    case 1: return "Version";
    case 3: return "Count";
    case 10: return "Detect";
    case 11: return "DetectSum";
    case 20: return "Pown";
    case 21: return "PownSum";
    case 44: return "GetEncryptTicket";
    case 45: return "FixEncrypted";
    case 82: return "PutLocker";
    case 83: return "PeekLocker";
    case 90: return "MakeChange";
    case 170: return "ShardSwitch";
    case 171: return "ShardPickup";
    case 172: return "ShardGetSNs";
    case 173: return "ShardRollback";
    case 174: return "ShardSwitchSNs";
    case 175: return "ShardSwitchNoSum";
    case 176: return "ConvertAuthenticate";
    case 177: return "ConvertPickup";
    case 178: return "ConvertGetSNs";
    default: return "Unknown";
  }
}
