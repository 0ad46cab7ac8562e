// The task runner: a body runs on its own worker and reports through its task file, ends the task
// with its result, wakes at once on a stop, gives up a wallet-lock wait on a stop, has its network
// calls cancelled by a stop, and a shutdown leaves a worker that ignores it behind.
#include "operations/task_runner.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/executor.h"
#include "services/services_fixture.h"
#include "support/loopback_servers.h"

namespace {

class TaskRunnerTest : public servicestest::ServicesTest {};

// A one-way gate the test and a body use to meet.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(int ms = 10000) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `done` for up to `ms`.
template <typename F>
bool eventually(F done, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TaskSpec spec(const char* name, std::vector<std::string> wallets = {}) {
  TaskSpec s;
  s.name = name;
  s.message = std::string(name) + " task created";
  s.wallets = std::move(wallets);
  return s;
}

TEST_F(TaskRunnerTest, ProgressShowsInTheTaskFileAndTheResultCompletesIt) {
  TaskRunner runner;
  Gate reported, finish;
  std::string id;
  ASSERT_EQ(runner.start(spec("DEPOSIT"),
                         [&](TaskContext& ctx) {
                           ctx.set_members("\"wallet_path\": \"/w/Default\"");
                           ctx.set_phase("POWN", 40, "[POWN] Authenticating 3 coins");
                           ctx.set_counts(2, 1, 0, 0, 0, 0);
                           reported.open();
                           finish.wait();
                           ctx.set_result("Deposit complete", "{\"receipt_id\":\"r1\"}");
                           return RC_OK;
                         },
                         &id),
            RC_OK);
  // The file exists as soon as start returns, as the handler's reply promises.
  TaskRecord r = task(id);
  EXPECT_EQ(r.status, "running");
  ASSERT_TRUE(reported.wait());
  r = task(id);
  EXPECT_EQ(r.status, "running");
  EXPECT_EQ(r.progress, 40);
  EXPECT_EQ(r.message, "[POWN] Authenticating 3 coins");
  EXPECT_NE(r.data.find("\"phase\": \"POWN\""), std::string::npos) << r.data;
  EXPECT_NE(r.data.find("\"counts\": { \"bank\": 2, \"fracked\": 1,"), std::string::npos) << r.data;
  EXPECT_TRUE(runner.running(id));

  finish.open();
  ResultCode body_rc = RC_ERROR;
  ASSERT_EQ(runner.wait(id, 10000, &body_rc), RC_OK);
  EXPECT_EQ(body_rc, RC_OK);
  r = task(id);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.progress, 100);
  EXPECT_EQ(r.message, "Deposit complete");
  EXPECT_NE(r.data.find("\"wallet_path\": \"/w/Default\""), std::string::npos) << r.data;
  EXPECT_NE(r.data.find("\"receipt_id\":\"r1\""), std::string::npos) << r.data;
  EXPECT_FALSE(runner.running(id));
  EXPECT_EQ(runner.active(), 0u);
  EXPECT_EQ(runner.wait(id, 0), RC_NOT_FOUND);
}

TEST_F(TaskRunnerTest, AFailingBodyFailsItsTaskAndKeepsItsProgress) {
  struct Case {
    const char* name;
    const char* message;  // set_failure, when given
    ResultCode rc;
    std::vector<std::string> wallets;
    const char* expected;
    int progress;
  } cases[] = {
      {"with its message", "POWN phase failed", RC_NETWORK, {}, "POWN phase failed", 30},
      {"without a message", nullptr, RC_ERROR, {}, "Task failed", 30},
      {"a success without a message", nullptr, RC_OK, {}, "Task complete", 100},
      {"an unusable wallet path, body never run", nullptr, RC_OK, {""}, "Task failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunner runner;
    std::atomic<bool> ran{false};
    ResultCode body_rc = RC_ERROR;
    std::string id;
    ASSERT_EQ(runner.start(spec("FIX", c.wallets),
                           [&](TaskContext& ctx) {
                             ran = true;
                             ctx.set_progress(30, "Fixing");
                             if (c.message) ctx.set_failure(c.message);
                             return c.rc;
                           },
                           &id),
              RC_OK);
    ASSERT_EQ(runner.wait(id, 10000, &body_rc), RC_OK);
    const bool body_expected = c.wallets.empty();
    EXPECT_EQ(ran.load(), body_expected);
    EXPECT_EQ(body_rc, body_expected ? c.rc : RC_INVALID_PARAM);
    TaskRecord r = task(id);
    EXPECT_EQ(r.status, body_rc == RC_OK ? "success" : "failed");
    EXPECT_EQ(r.message, c.expected);
    EXPECT_EQ(r.progress, c.progress);
  }
}

TEST_F(TaskRunnerTest, AStopWakesTheWaitingBodyAtOnceAndFailsTheTaskAsCancelled) {
  TaskRunner runner;
  Gate waiting;
  std::atomic<int> full_waits{0};
  std::string id;
  ASSERT_EQ(runner.start(spec("HEALTH"),
                         [&](TaskContext& ctx) {
                           waiting.open();
                           while (ctx.wait_for(60000)) ++full_waits;
                           return ctx.stopping() ? RC_CANCELLED : RC_OK;
                         },
                         &id),
            RC_OK);
  ASSERT_TRUE(waiting.wait());
  // Well within the one second every worker promises, although the body waits a minute at a time.
  EXPECT_EQ(runner.stop(id, 1000), RC_OK);
  EXPECT_EQ(full_waits.load(), 0);
  TaskRecord r = task(id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.message, explanation(RC_CANCELLED));
  EXPECT_EQ(runner.stop(id, 1000), RC_NOT_FOUND);
}

TEST_F(TaskRunnerTest, TheBodyRunsOnlyWithItsWalletsLockedAndAStopEndsTheWait) {
  TaskRunner runner;
  WalletLockSet held;
  ASSERT_EQ(held.acquire({"/w/Carol"}, WALLET_LOCK_WAIT), RC_OK);

  // Held elsewhere: the worker waits, and a stop ends the wait without running the body.
  std::atomic<bool> ran{false};
  std::string id;
  ASSERT_EQ(runner.start(spec("CHANGE", {"/w/Carol", "/w/Dave"}),
                         [&](TaskContext&) {
                           ran = true;
                           return RC_OK;
                         },
                         &id),
            RC_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(runner.running(id));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(runner.stop(id, 2000), RC_OK);
  EXPECT_FALSE(ran.load());
  TaskRecord r = task(id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.message, explanation(RC_CANCELLED));
  // Nothing half-taken was kept: the other wallet is free.
  std::thread([] {
    WalletLockSet s;
    EXPECT_EQ(s.acquire({"/w/Dave"}, WALLET_LOCK_TRY), RC_OK);
  }).join();

  // Released: the body runs holding both (the set it hands on says so), and they are free again
  // once the task has ended.
  Gate inside, finish;
  std::atomic<bool> handed{false};
  ASSERT_EQ(runner.start(spec("CHANGE", {"/w/Carol", "/w/Dave"}),
                         [&](TaskContext& ctx) {
                           handed = ctx.wallet_locks().holds("/w/Carol") && ctx.wallet_locks().holds("/w/Dave");
                           inside.open();
                           finish.wait();
                           return RC_OK;
                         },
                         &id),
            RC_OK);
  held.release();
  ASSERT_TRUE(inside.wait());
  std::thread([] {
    WalletLockSet s;
    EXPECT_EQ(s.acquire({"/w/Dave"}, WALLET_LOCK_TRY), RC_BUSY);
  }).join();
  finish.open();
  ASSERT_EQ(runner.wait(id, 10000), RC_OK);
  EXPECT_EQ(task(id).status, "success");
  EXPECT_TRUE(handed.load());
  EXPECT_EQ(held.acquire({"/w/Carol", "/w/Dave"}, WALLET_LOCK_TRY), RC_OK);
}

TEST_F(TaskRunnerTest, AStopCancelsTheExecutorCallInFlight) {
  // Accepts every request and never answers; a connection ends when the client shuts it down.
  std::atomic<int> connected{0};
  testsupport::LoopbackResponder silent([&connected](int fd) {
    ++connected;
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  servers_at(silent.port());

  TaskRunner runner;
  auto results = std::make_shared<ExecutorResults>();
  ResultCode run_rc = RC_ERROR;
  std::string id;
  ASSERT_EQ(runner.start(spec("DEPOSIT"),
                         [&run_rc, results](TaskContext& ctx) {
                           TaskCall call(ctx);
                           ExecutorOptions o;
                           executor_options_init(&o);
                           o.attempt_timeout_ms = 60000;
                           o.early_finish_count = 0;
                           o.call_id = call.id();
                           run_rc = executor_run(kovra::group::kStatus, kovra::cmd::kEcho, BodyBuilder(), &o,
                                                 results.get());
                           return ctx.stopping() ? RC_CANCELLED : run_rc;
                         },
                         &id),
            RC_OK);
  ASSERT_TRUE(eventually([&] { return connected.load() == kovra::kServerCount; })) << connected.load();
  // Without the cancel the run would wait a minute for its servers.
  EXPECT_EQ(runner.stop(id, 10000), RC_OK);
  EXPECT_EQ(run_rc, RC_OK);
  EXPECT_EQ(results->success, 0);
  for (const ServerResult& s : results->servers) {
    EXPECT_FALSE(s.responded) << s.server_id;
    EXPECT_FALSE(s.timed_out) << s.server_id;
  }
  EXPECT_EQ(executor_active_runs(), 0);
  EXPECT_EQ(task(id).status, "failed");
}

TEST_F(TaskRunnerTest, ACallBegunAfterTheStopIsCancelledBeforeItStarts) {
  std::atomic<int> connected{0};
  testsupport::LoopbackResponder silent([&connected](int fd) {
    ++connected;
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  servers_at(silent.port());
  TaskRunner runner;
  Gate stopped;
  auto results = std::make_shared<ExecutorResults>();
  std::string id;
  ASSERT_EQ(runner.start(spec("TRANSFER"),
                         [&stopped, results](TaskContext& ctx) {
                           while (ctx.wait_for(1000)) {
                           }
                           stopped.open();
                           // Cleaning up after a stop must not wait for any server either.
                           TaskCall call(ctx);
                           ExecutorOptions o;
                           executor_options_init(&o);
                           o.attempt_timeout_ms = 60000;
                           o.call_id = call.id();
                           executor_run(kovra::group::kStatus, kovra::cmd::kEcho, BodyBuilder(), &o, results.get());
                           return RC_CANCELLED;
                         },
                         &id),
            RC_OK);
  EXPECT_EQ(runner.stop(id, 10000), RC_OK);
  EXPECT_TRUE(stopped.wait(0));
  EXPECT_EQ(results->success, 0);
  for (const ServerResult& s : results->servers) EXPECT_FALSE(s.timed_out) << s.server_id;
}

TEST_F(TaskRunnerTest, StopAllLeavesAStuckWorkerBehindAndRefusesNewWork) {
  auto runner = std::make_unique<TaskRunner>();
  // One body ignores its stop flag until the test lets it go; the other stops as it should.
  auto release = std::make_shared<Gate>();
  Gate stuck_started;
  std::string stuck, polite;
  ASSERT_EQ(runner->start(spec("LOCKER"),
                          [release, &stuck_started](TaskContext&) {
                            stuck_started.open();
                            release->wait(60000);
                            return RC_OK;
                          },
                          &stuck),
            RC_OK);
  ASSERT_EQ(runner->start(spec("HEALTH"),
                          [](TaskContext& ctx) {
                            while (ctx.wait_for(1000)) {
                            }
                            return RC_CANCELLED;
                          },
                          &polite),
            RC_OK);
  ASSERT_TRUE(stuck_started.wait());
  EXPECT_EQ(runner->stop_all(300), RC_TIMEOUT);
  EXPECT_EQ(runner->active(), 0u);
  EXPECT_EQ(task(polite).status, "failed");
  EXPECT_EQ(task(stuck).status, "running");
  EXPECT_NE(log_text().find("LOCKER (task " + stuck +
                            ") did not stop within 300 ms; it may still be running until process exit"),
            std::string::npos)
      << log_text();
  std::string refused;
  EXPECT_EQ(runner->start(spec("DEPOSIT"), [](TaskContext&) { return RC_OK; }, &refused), RC_CANCELLED);
  EXPECT_TRUE(refused.empty()) << "no task is created for work that is refused";

  // The detached worker outlives the runner and still finishes its task.
  runner.reset();
  release->open();
  EXPECT_TRUE(eventually([&] { return task(stuck).status == "success"; }));
}

TEST_F(TaskRunnerTest, RunWaitsForItsBodyOnAWorkerOfTheStackAskedWithItsOwnSignalStack) {
  TaskRunner runner;
  TaskSpec s = spec("Boot echo");
  s.record = false;
  s.stack_bytes = 1024 * 1024;
  const pthread_t caller = pthread_self();
  bool other_thread = false, alt_stack = false;
  size_t stack = 0;
  std::string id;
  ResultCode rc = runner.run(s,
                             [&](TaskContext& ctx) {
                               other_thread = !pthread_equal(caller, pthread_self());
                               pthread_attr_t attr;
                               pthread_getattr_np(pthread_self(), &attr);
                               pthread_attr_getstacksize(&attr, &stack);
                               pthread_attr_destroy(&attr);
                               stack_t ss{};
                               alt_stack = sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE);
                               // Updates of a worker without a task file do nothing.
                               EXPECT_EQ(ctx.set_progress(50, "half"), RC_OK);
                               return RC_NETWORK;
                             },
                             &id);
  EXPECT_EQ(rc, RC_NETWORK);
  EXPECT_TRUE(other_thread);
  // The C library may hand over a cached stack that is larger, never more than four times.
  EXPECT_GE(stack, 1024u * 1024u);
  EXPECT_LE(stack, 4u * 1024u * 1024u);
  EXPECT_TRUE(alt_stack);
  EXPECT_TRUE(task_id_valid(id)) << id;
  EXPECT_FALSE(testsupport::file_exists(task_file_path(id)));
  EXPECT_EQ(runner.active(), 0u);

  // The default stack, and the argument checks.
  EXPECT_EQ(runner.run(spec("FIX"),
                       [&](TaskContext&) {
                         pthread_attr_t attr;
                         pthread_getattr_np(pthread_self(), &attr);
                         pthread_attr_getstacksize(&attr, &stack);
                         pthread_attr_destroy(&attr);
                         return RC_OK;
                       },
                       nullptr),
            RC_OK);
  EXPECT_GE(stack, kTaskStackBytes);
  EXPECT_LE(stack, 4 * kTaskStackBytes);
  EXPECT_EQ(runner.start(TaskSpec{}, [](TaskContext&) { return RC_OK; }, nullptr), RC_INVALID_PARAM);
  EXPECT_EQ(runner.start(spec("FIX"), TaskBody(), nullptr), RC_INVALID_PARAM);
}

}  // namespace

namespace {

// A use case that ran on its request records its task through one helper: created when missing,
// members merged, and ended as asked; an existing task is taken up, never duplicated.
TEST_F(TaskRunnerTest, TaskRecordCreatesMergesAndEndsTheTaskOfASynchronousUseCase) {
  const struct {
    TaskEnd end;
    const char* status;
  } cases[] = {{TaskEnd::kComplete, "success"}, {TaskEnd::kFail, "failed"}, {TaskEnd::kWaiting, "running"}};
  for (const auto& c : cases) {
    const std::string id = task_new_id();
    ASSERT_EQ(task_record(id, c.end, "Locker upload complete", "\"operation\": \"locker_upload\""), RC_OK);
    const TaskRecord r = task(id);
    EXPECT_EQ(r.status, c.status) << id;
    EXPECT_EQ(r.message, "Locker upload complete");
    EXPECT_NE(r.data.find("\"operation\": \"locker_upload\""), std::string::npos) << r.data;
  }

  // A waiting task is completed later under the same identifier, keeping its members.
  const std::string id = task_new_id();
  ASSERT_EQ(task_record(id, TaskEnd::kWaiting, "Locker upload waiting for the servers", "\"operation\": \"x\""), RC_OK);
  EXPECT_EQ(task(id).message, "Locker upload waiting for the servers");
  ASSERT_EQ(task_record(id, TaskEnd::kComplete, "Locker upload complete"), RC_OK);
  const TaskRecord done = task(id);
  EXPECT_EQ(done.status, "success");
  EXPECT_EQ(done.message, "Locker upload complete");
  EXPECT_NE(done.data.find("\"operation\": \"x\""), std::string::npos) << done.data;
  // A finished task never goes back to running.
  ASSERT_EQ(task_record(id, TaskEnd::kWaiting, "again"), RC_OK);
  EXPECT_EQ(task(id).status, "success");

  for (const char* bad : {"", "../x", "a.b"}) EXPECT_EQ(task_record(bad, TaskEnd::kComplete, "x"), RC_INVALID_PARAM) << bad;
}

}  // namespace
