// The task runner: the one way a long operation runs. It starts the operation's body on a worker
// thread of a fixed stack size, takes the wallet locks the operation names (waiting, watching the
// stop flag), keeps the task file of the front end (created before the body runs, progress while
// it runs, completed or failed from its result), and stops it on request: the stop flag is raised,
// every executor call the body has registered is cancelled and the worker is joined within a time
// limit (a worker still running then is detached and left to the process exit).
//
// Thread-safety: TaskRunner's functions may be called from any thread (its table of workers has
// its own lock, which stands alone in the lock order). A TaskContext belongs to the body it is
// handed to and is used from that body's thread only, apart from `stopping()`, which any thread
// may read. The HTTP thread may call start(); it must not call run(), wait() or stop() with a
// long limit, since it never waits for an operation.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result_code.h"
#include "coins/wallet_lock.h"

// The stack of every worker unless its `TaskSpec` asks for another.
inline constexpr size_t kTaskStackBytes = 2 * 1024 * 1024;

// What to run. Only `name` is required.
struct TaskSpec {
  std::string name;                  // names the operation in log lines ("DEPOSIT", "Pelko health refresh")
  bool record = true;                // keep a task file that the front end polls
  std::string message;               // the new task's message ("Starting task..." when empty)
  std::vector<std::string> wallets;  // wallet paths locked before the body runs, released after it
  size_t stack_bytes = kTaskStackBytes;
  // Takes up this existing task file instead of creating one (work resumed after a restart keeps
  // the task the front end already polls); ignored when not a valid task id.
  std::string resume_task_id;
};

struct TaskWorker;

// The body's view of its run. Task file updates do nothing (and return RC_OK) for a worker
// without a task file; their results are those of the task registry, and a failed update never
// stops the body.
class TaskContext {
 public:
  // The task identifier (for a worker without a task file, an identifier of the same shape that
  // names the worker in the runner).
  const std::string& task_id() const;

  // True once a stop was requested. A body polls this (or wait_for) at least once a second.
  bool stopping() const;
  // Waits up to `ms`, waking at once on a stop: true when the whole time passed, false when
  // stopping.
  bool wait_for(uint32_t ms) const;
  // The stop flag for calls that poll one themselves (WalletLockSet::acquire).
  const std::atomic<bool>* stop_flag() const;
  // Takes the locks of `wallets` into `out` in WAIT mode, watching the stop flag: RC_OK,
  // RC_CANCELLED when stopped while waiting, RC_INVALID_PARAM for an unusable path. For bodies
  // that must take the deposit lock first (it comes before any wallet lock); others name their
  // wallets in their `TaskSpec`.
  ResultCode lock_wallets(const std::vector<std::string>& wallets, WalletLockSet* out) const;
  // The locks of the `TaskSpec` wallets, held while the body runs: what the body hands to the
  // functions that need their caller's wallet lock.
  const WalletLockSet& wallet_locks() const;

  // A fresh executor call id (never 0) for ExecutorOptions::call_id; a stop cancels it until
  // end_call. When the run is already stopping the call is cancelled at once, so it ends without
  // waiting for any server.
  uint32_t begin_call();
  void end_call(uint32_t call_id);

  // Progress: the percent (negative keeps the old one), the message (null keeps the old one) and
  // the data member "phase".
  ResultCode set_phase(const char* phase, int percent, const char* message);
  ResultCode set_progress(int percent, const char* message);
  ResultCode set_counts(int bank, int fracked, int counterfeit, int limbo, int duplicate, int error);
  // Data members as JSON text without braces, e.g. "\"wallet_path\": \"/w\"".
  ResultCode set_members(const char* members);

  // How the task ends: when the body returns RC_OK the task completes with this message ("Task
  // complete" when none) and the members of `result_json` (a JSON object, may be empty).
  void set_result(std::string message, std::string result_json = {});
  // When the body returns anything else the task fails with this message; without one it is
  // "Task failed", or, once a stop was requested, the explanation of RC_CANCELLED.
  void set_failure(std::string message);

 private:
  friend struct TaskWorker;
  explicit TaskContext(TaskWorker* worker) : w_(worker) {}
  TaskWorker* w_;
};

// Registers an executor call with the context for its scope.
class TaskCall {
 public:
  explicit TaskCall(TaskContext& ctx) : ctx_(ctx), id_(ctx.begin_call()) {}
  ~TaskCall() { ctx_.end_call(id_); }
  TaskCall(const TaskCall&) = delete;
  TaskCall& operator=(const TaskCall&) = delete;
  uint32_t id() const { return id_; }

 private:
  TaskContext& ctx_;
  uint32_t id_;
};

using TaskBody = std::function<ResultCode(TaskContext&)>;

class TaskRunner {
 public:
  TaskRunner() = default;
  // Stops every worker without waiting (they are detached).
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Creates the task file (when `spec.record` asks for one) and starts `body` on a new worker; the
  // identifier goes to `*task_id` (may be null). RC_OK; RC_INVALID_PARAM (no name or no body);
  // RC_CANCELLED after stop_all; RC_FILE when the task file cannot be created (nothing started);
  // RC_ERROR when no thread can be created (logged; a task file is failed).
  ResultCode start(const TaskSpec& spec, TaskBody body, std::string* task_id);
  // start, then waits for the body without limit and returns its result. When no thread can be
  // created the body runs on the calling thread instead (logged), so the work is still done.
  ResultCode run(const TaskSpec& spec, TaskBody body, std::string* task_id);
  // Waits up to `wait_ms` for a worker to end. RC_OK (ended and forgotten; its result goes to
  // `*body_rc`), RC_TIMEOUT (still running), RC_NOT_FOUND (no such worker).
  ResultCode wait(const std::string& task_id, uint32_t wait_ms, ResultCode* body_rc = nullptr);
  // Stops one worker: raises its stop flag, cancels its calls and waits up to `wait_ms`. RC_OK,
  // RC_NOT_FOUND, or RC_TIMEOUT when it is still running: it is then detached and forgotten.
  ResultCode stop(const std::string& task_id, uint32_t wait_ms);
  // Shutdown: refuses new work, stops every worker at once and waits for them all until `wait_ms`
  // has passed; each worker still running then is logged and detached. RC_OK or RC_TIMEOUT.
  ResultCode stop_all(uint32_t wait_ms) EXCLUDES(mu_);

  bool running(const std::string& task_id) const;
  // Workers started and not yet forgotten.
  size_t active() const EXCLUDES(mu_);

 private:
  struct Entry;
  // start and run: `ran_inline` null means no inline fallback; `*out` gets the started entry.
  ResultCode launch(const TaskSpec& spec, TaskBody body, std::string* task_id, bool* ran_inline,
                    std::shared_ptr<Entry>* out);
  std::shared_ptr<Entry> find(const std::string& task_id) const EXCLUDES(mu_);
  void forget(const std::shared_ptr<Entry>& entry) EXCLUDES(mu_);
  void reap_finished() EXCLUDES(mu_);

  // Guards entries_ and closed_; stands alone in the lock order (executor_cancel and joins run
  // outside it).
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// The runner of the service's operations; stop_all at shutdown. Never destroyed.
TaskRunner& task_runner();

// How a use case that ran without a worker leaves its task.
enum class TaskEnd : int {
  kComplete,  // "success" with the message
  kFail,      // "failed" with the message
  kWaiting,   // left "running" (created with the message when missing) for a later settlement
};
// The one way a use case that runs synchronously on the request (or a settlement finishing one
// after a restart) records its task: the task file `task_id` is created when missing (with
// `message`), `members` (JSON members without braces, may be null) are merged, and it ends as
// `end` says. The task lock is taken per update; any thread. RC_OK; RC_INVALID_PARAM for an
// identifier that cannot name a task; RC_FILE when the task file cannot be created or written.
ResultCode task_record(const std::string& task_id, TaskEnd end, const char* message, const char* members = nullptr);
