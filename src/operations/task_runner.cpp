#include "operations/task_runner.h"

#include <algorithm>
#include <chrono>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "net/executor.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/task_registry.h"

// One run of a body. The identity fields are set before the thread starts and never change; the
// body's thread alone touches the outcome fields until it sets `done`.
struct TaskWorker {
  std::string name;
  std::string task_id;
  bool record = true;
  std::vector<std::string> wallets;
  WalletLockSet wallet_locks;  // the TaskSpec's wallets while the body runs; the body's thread only
  TaskBody body;

  // Guards stop, calls, done and result; stands alone in the lock order (executor_cancel runs
  // outside it).
  Mutex mu;
  CondVar cv;
  bool stop GUARDED_BY(mu) = false;
  std::atomic<bool> stop_flag{false};  // mirrors `stop` for WalletLockSet::acquire
  std::vector<uint32_t> calls GUARDED_BY(mu);
  bool done GUARDED_BY(mu) = false;
  ResultCode result GUARDED_BY(mu) = RC_OK;

  std::string result_message;
  std::string result_json;
  bool has_failure = false;
  std::string failure_message;

  // The whole run on whichever thread carries it: locks, body, locks released, task file, done.
  void run();
};

struct TaskRunner::Entry {
  std::shared_ptr<TaskWorker> worker;
  TimedThread thread;  // not started when the body ran on the caller's thread
};

namespace {

uint32_t fresh_call_id() {
  uint32_t id = 0;
  while (id == 0)
    if (random_bytes(&id, sizeof id) != RC_OK) id = static_cast<uint32_t>(ticks_ms()) | 1u;
  return id;
}

void request_stop(TaskWorker& w) {
  std::vector<uint32_t> calls;
  {
    MutexLock g(w.mu);
    w.stop = true;
    w.stop_flag.store(true);
    calls = w.calls;
  }
  w.cv.notify_all();
  for (uint32_t call : calls) executor_cancel(call);
}

// True when the worker ended within `ms`.
bool wait_done(TaskWorker& w, uint32_t ms) {
  MutexLock lk(w.mu);
  return w.cv.wait_for(lk, std::chrono::milliseconds(ms), [&w]() REQUIRES(w.mu) { return w.done; });
}

ResultCode result_of(TaskWorker& w) {
  MutexLock lk(w.mu);
  return w.result;
}

bool is_stopping(TaskWorker& w) {
  MutexLock g(w.mu);
  return w.stop;
}

void finish_task(TaskWorker& w, ResultCode rc) {
  if (!w.record) return;
  if (rc == RC_OK) {
    task_complete(w.task_id, w.result_message.empty() ? nullptr : w.result_message.c_str(),
                  w.result_json.empty() ? nullptr : w.result_json.c_str());
    return;
  }
  const char* message = nullptr;
  if (w.has_failure)
    message = w.failure_message.c_str();
  else if (is_stopping(w))
    message = explanation(RC_CANCELLED);
  task_fail(w.task_id, message);
}

}  // namespace

void TaskWorker::run() {
  TaskContext ctx(this);
  ResultCode rc = RC_OK;
  if (!wallets.empty()) rc = ctx.lock_wallets(wallets, &wallet_locks);
  if (rc == RC_OK) rc = body(ctx);
  wallet_locks.release();  // the wallets are free before the task says it has ended
  finish_task(*this, rc);
  body = nullptr;  // what the body captured is released on its own thread
  {
    MutexLock g(mu);
    result = rc;
    done = true;
  }
  cv.notify_all();
}

// ---- TaskContext ----

const std::string& TaskContext::task_id() const { return w_->task_id; }

bool TaskContext::stopping() const { return w_->stop_flag.load(); }

bool TaskContext::wait_for(uint32_t ms) const {
  MutexLock lk(w_->mu);
  return !w_->cv.wait_for(lk, std::chrono::milliseconds(ms), [this]() REQUIRES(w_->mu) { return w_->stop; });
}

const std::atomic<bool>* TaskContext::stop_flag() const { return &w_->stop_flag; }

const WalletLockSet& TaskContext::wallet_locks() const { return w_->wallet_locks; }

ResultCode TaskContext::lock_wallets(const std::vector<std::string>& wallets, WalletLockSet* out) const {
  if (!out) return RC_INVALID_PARAM;
  return out->acquire(wallets, WALLET_LOCK_WAIT, &w_->stop_flag);
}

uint32_t TaskContext::begin_call() {
  const uint32_t id = fresh_call_id();
  bool stopping;
  {
    MutexLock g(w_->mu);
    w_->calls.push_back(id);
    stopping = w_->stop;
  }
  // The transport remembers a cancelled id, so a call that starts after this ends at once.
  if (stopping) executor_cancel(id);
  return id;
}

void TaskContext::end_call(uint32_t call_id) {
  MutexLock g(w_->mu);
  auto it = std::find(w_->calls.begin(), w_->calls.end(), call_id);
  if (it != w_->calls.end()) w_->calls.erase(it);
}

ResultCode TaskContext::set_phase(const char* phase, int percent, const char* message) {
  if (!w_->record) return RC_OK;
  std::string members = "\"phase\": \"";
  json_escape_append(members, phase ? phase : "");
  members += "\"";
  return task_running(w_->task_id, percent, message, members.c_str());
}

ResultCode TaskContext::set_progress(int percent, const char* message) {
  if (!w_->record) return RC_OK;
  return task_running(w_->task_id, percent, message, nullptr);
}

ResultCode TaskContext::set_counts(int bank, int fracked, int counterfeit, int limbo, int duplicate, int error) {
  if (!w_->record) return RC_OK;
  return task_set_counts(w_->task_id, bank, fracked, counterfeit, limbo, duplicate, error);
}

ResultCode TaskContext::set_members(const char* members) {
  if (!w_->record) return RC_OK;
  return task_set_members(w_->task_id, members);
}

void TaskContext::set_result(std::string message, std::string result_json) {
  w_->result_message = std::move(message);
  w_->result_json = std::move(result_json);
}

void TaskContext::set_failure(std::string message) {
  w_->has_failure = true;
  w_->failure_message = std::move(message);
}

// ---- TaskRunner ----

TaskRunner::~TaskRunner() { stop_all(0); }

std::shared_ptr<TaskRunner::Entry> TaskRunner::find(const std::string& task_id) const {
  MutexLock g(mu_);
  for (const auto& e : entries_)
    if (e->worker->task_id == task_id) return e;
  return nullptr;
}

void TaskRunner::forget(const std::shared_ptr<Entry>& entry) {
  MutexLock g(mu_);
  entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
}

void TaskRunner::reap_finished() {
  std::vector<std::shared_ptr<Entry>> ended;
  {
    MutexLock g(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      bool done;
      {
        MutexLock wg((*it)->worker->mu);
        done = (*it)->worker->done;
      }
      if (done) {
        ended.push_back(*it);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Dropped here, outside the lock: each thread is joined as its entry dies.
}

ResultCode TaskRunner::launch(const TaskSpec& spec, TaskBody body, std::string* task_id, bool* ran_inline,
                              std::shared_ptr<Entry>* out) {
  if (ran_inline) *ran_inline = false;
  if (spec.name.empty() || !body) return RC_INVALID_PARAM;
  reap_finished();
  {
    MutexLock g(mu_);
    if (closed_) return RC_CANCELLED;
  }
  auto w = std::make_shared<TaskWorker>();
  w->name = spec.name;
  w->record = spec.record;
  w->wallets = spec.wallets;
  w->body = std::move(body);
  if (spec.record && task_id_valid(spec.resume_task_id) && !find(spec.resume_task_id)) {
    w->task_id = spec.resume_task_id;
  }
  if (spec.record && !w->task_id.empty() &&
      task_running(w->task_id, -1, spec.message.empty() ? nullptr : spec.message.c_str(), nullptr) != RC_OK)
    w->task_id.clear();  // a task file that cannot be taken up: a new one
  if (spec.record && w->task_id.empty()) {
    if (task_create(&w->task_id, spec.message.empty() ? nullptr : spec.message.c_str()) != RC_OK) return RC_FILE;
  } else if (!spec.record) {
    do w->task_id = task_new_id();
    while (find(w->task_id));
  }
  if (task_id) *task_id = w->task_id;

  auto e = std::make_shared<Entry>();
  e->worker = w;
  ResultCode rc;
  {
    // Started under the lock, so nobody sees the entry before its thread exists.
    MutexLock g(mu_);
    if (closed_) {
      rc = RC_CANCELLED;
    } else {
      rc = e->thread.start([w] { w->run(); }, spec.stack_bytes);
      if (rc == RC_OK || ran_inline) entries_.push_back(e);
    }
  }
  if (rc == RC_CANCELLED) {
    if (spec.record) task_fail(w->task_id, explanation(RC_CANCELLED));
    return RC_CANCELLED;
  }
  if (out) *out = e;
  if (rc == RC_OK) {
    log_debug(CAT_GEN, "%s: started task %s", spec.name.c_str(), w->task_id.c_str());
    return RC_OK;
  }
  if (!ran_inline) {
    log_error(CAT_GEN, "%s: worker thread could not be created", spec.name.c_str());
    if (spec.record) task_fail(w->task_id, "The worker thread could not be created");
    return rc == RC_INVALID_PARAM ? RC_INVALID_PARAM : RC_ERROR;
  }
  log_error(CAT_GEN, "%s: worker thread could not be created; running inline", spec.name.c_str());
  *ran_inline = true;
  w->run();
  forget(e);
  return RC_OK;
}

ResultCode TaskRunner::start(const TaskSpec& spec, TaskBody body, std::string* task_id) {
  return launch(spec, std::move(body), task_id, nullptr, nullptr);
}

ResultCode TaskRunner::run(const TaskSpec& spec, TaskBody body, std::string* task_id) {
  bool ran_inline = false;
  std::shared_ptr<Entry> e;
  ResultCode rc = launch(spec, std::move(body), task_id, &ran_inline, &e);
  if (rc != RC_OK) return rc;
  if (!ran_inline) {
    while (!wait_done(*e->worker, 60000)) {
    }
    forget(e);
  }
  return result_of(*e->worker);
}

ResultCode TaskRunner::wait(const std::string& task_id, uint32_t wait_ms, ResultCode* body_rc) {
  std::shared_ptr<Entry> e = find(task_id);
  if (!e) return RC_NOT_FOUND;
  if (!wait_done(*e->worker, wait_ms)) return RC_TIMEOUT;
  forget(e);
  if (body_rc) *body_rc = result_of(*e->worker);
  return RC_OK;
}

ResultCode TaskRunner::stop(const std::string& task_id, uint32_t wait_ms) {
  std::shared_ptr<Entry> e = find(task_id);
  if (!e) return RC_NOT_FOUND;
  request_stop(*e->worker);
  const bool ended = wait_done(*e->worker, wait_ms);
  forget(e);  // a worker still running is detached as its entry dies
  return ended ? RC_OK : RC_TIMEOUT;
}

ResultCode TaskRunner::stop_all(uint32_t wait_ms) {
  std::vector<std::shared_ptr<Entry>> all;
  {
    MutexLock g(mu_);
    closed_ = true;
    all.swap(entries_);
  }
  for (const auto& e : all) request_stop(*e->worker);
  const uint64_t deadline = ticks_ms() + wait_ms;
  ResultCode rc = RC_OK;
  for (const auto& e : all) {
    const uint64_t now = ticks_ms();
    const uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, UINT32_MAX));
    if (wait_done(*e->worker, left)) continue;
    log_warn(CAT_GEN, "%s (task %s) did not stop within %u ms; it may still be running until process exit",
             e->worker->name.c_str(), e->worker->task_id.c_str(), wait_ms);
    rc = RC_TIMEOUT;
  }
  return rc;  // the entries die here: ended workers are joined, the others detached
}

bool TaskRunner::running(const std::string& task_id) const {
  std::shared_ptr<Entry> e = find(task_id);
  if (!e) return false;
  MutexLock g(e->worker->mu);
  return !e->worker->done;
}

size_t TaskRunner::active() const {
  MutexLock g(mu_);
  return entries_.size();
}

TaskRunner& task_runner() {
  static TaskRunner* runner = new TaskRunner;  // outlives every worker left to the process exit
  return *runner;
}

ResultCode task_record(const std::string& task_id, TaskEnd end, const char* message, const char* members) {
  if (!task_id_valid(task_id)) return RC_INVALID_PARAM;
  std::string id = task_id;
  if (!exists(task_file_path(id))) {
    const ResultCode rc = task_create(&id, message);
    if (rc != RC_OK) return rc;
  }
  // A member that could not be merged still lets the task end: the front end polls the status.
  const ResultCode merged = members ? task_set_members(id, members) : RC_OK;
  ResultCode rc = RC_OK;
  switch (end) {
    case TaskEnd::kComplete:
      rc = task_complete(id, message, nullptr);
      break;
    case TaskEnd::kFail:
      rc = task_fail(id, message);
      break;
    case TaskEnd::kWaiting:
      break;
  }
  return rc != RC_OK ? rc : merged;
}
