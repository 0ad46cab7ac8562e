/*
 * Drives the soak. attempt builds a World from the seed and runs numbered steps through run_step,
 * which picks an operation, plans a disruption, runs the operation (on a second thread when a kill
 * is timed), logs it and calls settle, which clears faults, brings the service back and waits for
 * recovery and tasks. check_world then judges the step, and the first broken invariant stops the
 * attempt with the service log's tail appended. run_soak makes one attempt and, given shrink time,
 * lets shrink replay shorter lists of the same step numbers through fresh attempts to find a
 * shorter failing sequence.
 */
#include "soak/soak_runner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/server_array.h"
#include "e2e/coin_test_util.h"
#include "e2e/tiny_tmpfs.h"
#include "runtime/fs.h"
#include "soak/soak_checker.h"
#include "soak/soak_operations.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

// What happens to a step besides its operation.
struct Plan {
  // The disruption as logged, between braces after the operation's name.
  std::string text;
  bool armed = false;     // the service runs with a crash point
  int kill_after_ms = -1;  // kill it this long after the operation starts
};

// A Fisher–Yates shuffle of all server indices; the first `count` are joined with commas, so no
// server appears twice.
std::string random_servers(World& w, int count) {
  std::vector<int> all(kServerCount);
  for (int i = 0; i < kServerCount; ++i) all[size_t(i)] = i;
  for (int i = kServerCount - 1; i > 0; --i) std::swap(all[size_t(i)], all[size_t(w.below(i + 1))]);
  std::string s;
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(all[size_t(i)]);
  return s;
}

// Faults on up to 12 servers: one to three rules of random kinds over disjoint random servers.
void add_faults(World& w, Plan* p) {
  std::vector<std::string> servers;
  {
    // One to twelve servers; the comma list is split back into single indices.
    const std::string all = random_servers(w, 1 + w.below(12));
    size_t at = 0;
    while (at < all.size()) {
      const size_t comma = all.find(',', at);
      servers.push_back(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? all.size() : comma + 1;
    }
  }
  const int rules = 1 + w.below(3);
  size_t from = 0;
  // Each rule takes the next consecutive slice of 1 to 6 servers and the last rule takes the rest,
  // so the slices are disjoint. With 3 servers and a first slice of 5 the first rule takes all 3
  // and the loop stops after it.
  for (int r = 0; r < rules && from < servers.size(); ++r) {
    const size_t to = r == rules - 1 ? servers.size() : std::min(servers.size(), from + 1 + size_t(w.below(6)));
    std::string list;
    for (size_t i = from; i < to; ++i) list += (i > from ? "," : "") + servers[i];
    from = to;
    static const char* kKinds[] = {"down", "delay", "refuse", "drop", "status"};
    const std::string kind = kKinds[w.below(5)];
    std::string form = "kind=" + kind + "&servers=" + list;
    // Delays run from 100 to 2499 ms.
    if (kind == "delay") form += "&delay_ms=" + std::to_string(100 + w.below(2400));
    if (kind == "refuse" || kind == "status") form += "&status=" + std::string(w.chance(50) ? "242" : "252");
    // Three rules in ten are limited to a count of one to three.
    if (w.chance(30)) form += "&count=" + std::to_string(1 + w.below(3));
    w.cl().fault(form);
    p->text += " [" + form + "]";
  }
}

// The roll chooses the disruption: below 40 none, below 65 faults, below 70 the answers of 13
// servers dropped, below 80 a crash point, below 88 a timed kill, below 95 a full small disk,
// otherwise a restart. A calm step rolls 0. When a branch's condition fails the roll falls
// through: encrypt-decrypt rolling 85 is not killed and, without a small disk, gets a restart.
Plan plan_step(World& w, const Operation& op, bool calm) {
  Plan p;
  const int roll = calm ? 0 : w.below(100);
  if (roll < 40) {
    // undisturbed
  } else if (roll < 65) {
    p.text = "faults";
    add_faults(w, &p);
  } else if (roll < 70) {
    const std::string servers = random_servers(w, 13);
    w.cl().fault("kind=drop&servers=" + servers);
    p.text = "answers of 13 lost [" + servers + "]";
  } else if (roll < 80 && !op.crash_points.empty()) {
    const std::string point = w.pick(op.crash_points);
    p.text = "crash point " + point;
    p.armed = true;
    // A false return from restart is logged as the point having fired at start-up.
    if (!w.restart({{"RESTCORE_TEST_CRASH_AT", point}})) p.text += " (fired at start-up)";
  } else if (roll < 88 && !op.restarts_itself) {
    // Seven kills in ten land within 250 ms of the operation's start; the rest within 1500 ms.
    p.kill_after_ms = w.chance(70) ? w.below(250) : w.below(1500);
    p.text = "kill after " + std::to_string(p.kill_after_ms) + " ms";
  } else if (roll < 95 && w.has_small_disk()) {
    const int pages = w.below(8);
    // The filler is grown until the disk is full, then truncated to free `pages` pages of 4096
    // bytes: a size of 40960 with pages 3 becomes 28672. With pages 0 the disk stays full.
    const off_t size = e2e::fill_to_the_last_page(w.filler());
    if (size >= 0 && pages > 0) ::truncate(w.filler().c_str(), (size / 4096 - pages) * 4096);
    p.text = "small disk full but " + std::to_string(pages) + " pages";
    w.set_disk_filled();
  } else {
    const bool with = w.chance(50);
    w.cl().restart_service();
    if (with) w.load_password();
    p.text = with ? "restart with the password" : "restart without the password";
  }
  return p;
}

// Polls up to 600 times, 100 ms apart, until the status reports no recovery running and no pending
// or in-progress entry; false on timeout, which settle does not act on.
bool wait_recovery(World& w) {
  for (int i = 0; i < 600; ++i) {
    const std::string s = w.get("/api/recovery/status").body;
    if (member(s, "recovering") == "false" && s.find("\"status\":\"pending\"") == std::string::npos &&
        s.find("\"status\":\"in_progress\"") == std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A task counts as running while its file's text contains a running status.
bool tasks_running(World& w) {
  std::vector<std::string> tasks;
  list_dir(w.cl().data_root() + "/Tasks", LIST_FILES, &tasks);
  for (const std::string& t : tasks)
    if (testsupport::read_file(w.cl().data_root() + "/Tasks/" + t).find("\"status\":\"running\"") != std::string::npos)
      return true;
  return false;
}

void wait_tasks(World& w) {
  // Waits up to 600 polls of 100 ms.
  for (int i = 0; i < 600 && tasks_running(w); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A conversion batch parked with its journal (its servers' answers lost) is finished by the
// start-up recovery.
bool conversion_journals(World& w) {
  for (const std::string& wallet : w.wallets()) {
    std::vector<std::string> names;
    list_dir(wallet + "/Recovery", LIST_FILES, &names);
    for (const std::string& n : names)
      if (n.find(".cjournal") != std::string::npos) return true;
  }
  return false;
}

// The conversion recovery runs after the deposit recovery that the status reports on; its
// journals going is the sign it has ended (a sealed one may wait for the password: not for ever).
void wait_conversions(World& w) {
  // At most 300 polls of 100 ms, after which any journal still present is left for the unsettled
  // check.
  for (int i = 0; i < 300 && conversion_journals(w); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Work a restart's recovery would finish: held coins, journals, coins between Suspect and Grade.
bool unsettled(World& w) {
  for (const std::string& wallet : w.wallets())
    for (const char* f : {"Held", "Suspect", "Grade"})
      if (!coin_test::files_in(wallet + "/" + f).empty()) return true;
  return conversion_journals(w);
}

void settle(World& w, const Plan& p) {
  // The filler is removed first, so a full disk is freed before the service restarts.
  if (!w.filler().empty()) ::unlink(w.filler().c_str());
  w.cl().sim_post("/reset", "what=faults");
  // An armed service still running means its crash point did not fire; it is restarted and logged
  // as disarmed.
  if (p.armed && w.cl().service().running()) {
    w.cl().restart_service();
    w.log("  disarmed the crash point");
  }
  // A service that is down is started again, half of the time with the password.
  w.ensure_running(w.chance(50));
  wait_recovery(w);
  wait_conversions(w);
  wait_tasks(w);
  // Anything still held, unsettled or journaled gets exactly one more restart and wait; whatever
  // remains after that is left to the checker.
  if (unsettled(w)) {
    w.log("  coins still unsettled: restart for the recovery");
    w.cl().restart_service();
    wait_recovery(w);
    wait_conversions(w);
    wait_tasks(w);
  }
}

// One step: its disruption, its operation, the settling. Its log line is added to the world.
void run_step(World& w, int n, bool calm) {
  w.begin_step(n);
  const Operation& op = pick_operation(w);
  const Plan p = plan_step(w, op, calm);
  std::string result;
  if (p.kill_after_ms >= 0) {
    // The operation runs on its own thread while this one sleeps, then kills the service with
    // signal 9; join waits for the operation to return from its failed requests before the result
    // is read.
    std::thread t([&w, &op, &result] { result = op.run(w); });
    std::this_thread::sleep_for(std::chrono::milliseconds(p.kill_after_ms));
    w.cl().service().kill(9);
    t.join();
  } else {
    result = op.run(w);
  }
  w.log("step " + std::to_string(n) + ": " + op.name + (p.text.empty() ? "" : " {" + p.text + "}") + ": " + result);
  settle(w, p);
}

struct Attempt {
  bool started = false;
  std::string start_failure;
  int steps_run = 0;
  int failed_step = -1;
  std::vector<std::string> problems;
  std::string log;
};

// Runs `steps` (or fresh ones from 0 when empty) until one breaks an invariant, the steps end, or
// the time runs out.
Attempt attempt(const SoakOptions& o, const std::vector<int>& steps, int seconds) {
  Attempt a;
  World w(o.seed);
  // A negative generation in the options means the newest set.
  w.set_generation(o.generation < 0 ? kLatestGeneration : o.generation);
  if (!w.start(&a.start_failure)) return a;
  a.started = true;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (size_t i = 0;; ++i) {
    if (!steps.empty() && i >= steps.size()) break;
    if (steps.empty() && o.max_steps > 0 && int(i) >= o.max_steps) break;
    if (Clock::now() >= until) break;
    // A replay passes the listed numbers to run_step, so each step keeps the number, and with it
    // the stream of choices, it had in the full run.
    const int n = steps.empty() ? int(i) : steps[i];
    // Remembers where the log stood, so verbose mode prints only the lines this step added.
    const size_t logged = w.step_log().size();
    run_step(w, n, o.calm);
    ++a.steps_run;
    if (o.verbose) {
      for (size_t k = logged; k < w.step_log().size(); ++k) std::printf("%s\n", w.step_log()[k].c_str());
      std::fflush(stdout);
    }
    // The hook runs after settling and before the check, so damage it plants is what the check
    // sees.
    if (o.after_step) o.after_step(w, n);
    a.problems = check_world(w);
    if (!a.problems.empty()) {
      a.failed_step = n;
      break;
    }
  }
  a.log = w.log_text();
  if (a.failed_step >= 0) {
    // The service's own log of the run's last moments, and where the whole of it is kept.
    const std::string main_log = w.cl().service().main_log();
    // At least the last 6000 characters of the service log; SOAK_LOG_TAIL can raise that, and
    // smaller or missing values leave it at 6000.
    const size_t tail = size_t(std::max(6000, std::atoi(std::getenv("SOAK_LOG_TAIL") ? std::getenv("SOAK_LOG_TAIL") : "0")));
    a.log += "service log (last lines):\n" + main_log.substr(main_log.size() > tail ? main_log.size() - tail : 0);
  }
  return a;
}

// The steps of the failed run: the replayed list, or 0 .. failed step.
std::vector<int> steps_of(const SoakOptions& o, int failed_step) {
  // A replay list is cut just after the failing step; it is kept whole if that step is not in it.
  if (!o.only.empty()) {
    std::vector<int> s;
    for (int n : o.only) {
      s.push_back(n);
      if (n == failed_step) break;
    }
    return s;
  }
  std::vector<int> s;
  for (int n = 0; n <= failed_step; ++n) s.push_back(n);
  return s;
}

// Removes chunks of the sequence (halves, then quarters, ... single steps) while the rest still
// breaks an invariant, within the time given.
std::vector<int> shrink(const SoakOptions& o, std::vector<int> seq, std::vector<std::string>* problems) {
  // Chunks halve from half the sequence down to one step. At each position the chunk [from, to) is
  // cut, with `to` capped so the last, failing step is never removed. A trial that still fails
  // replaces the sequence through its own failing step, and the same position is tried again on
  // the shorter sequence; a trial that passes moves the position on by one chunk. With 8 steps the
  // first trial keeps steps 4 to 7.
  const auto until = Clock::now() + std::chrono::seconds(o.shrink_seconds);
  bool any = false;
  for (size_t chunk = seq.size() / 2; chunk >= 1 && Clock::now() < until; chunk /= 2) {
    for (size_t from = 0; from + 1 < seq.size() && Clock::now() < until;) {
      std::vector<int> trial(seq.begin(), seq.begin() + long(from));
      const size_t to = std::min(seq.size() - 1, from + chunk);  // the failing step itself stays
      trial.insert(trial.end(), seq.begin() + long(to), seq.end());
      if (trial.size() == seq.size()) break;
      // Each trial is a full fresh attempt given up to 600 seconds.
      const Attempt a = attempt(o, trial, 600);
      std::printf("soak shrink: %zu steps %s\n", trial.size(), a.failed_step >= 0 ? "still fail" : "pass");
      if (a.started && a.failed_step >= 0) {
        SoakOptions replayed = o;
        replayed.only = trial;
        seq = steps_of(replayed, a.failed_step);
        *problems = a.problems;
        any = true;
      } else {
        from += chunk;
      }
    }
  }
  // Empty when no trial failed, which the report reads as no shorter sequence found.
  return any ? seq : std::vector<int>{};
}

std::string join(const std::vector<int>& v) {
  std::string s;
  for (int n : v) s += (s.empty() ? "" : ",") + std::to_string(n);
  return s;
}

}  // namespace

// Items empty or holding anything but digits are skipped: "3,,x,5" gives {3, 5}.
std::vector<int> parse_steps(const std::string& text) {
  std::vector<int> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(item));
    at = comma + 1;
  }
  return out;
}

std::string SoakResult::report(uint64_t seed) const {
  std::string t = "soak seed " + std::to_string(seed) + ": ";
  if (!started) return t + "did not start: " + start_failure;
  if (failed_step < 0) return t + std::to_string(steps_run) + " steps, every invariant held";
  t += "invariant broken after step " + std::to_string(failed_step) + " (" + std::to_string(steps_run) +
       " steps run):\n";
  for (const std::string& p : problems) t += "  " + p + "\n";
  t += "step log:\n" + log;
  // Fresh runs number their steps from 0, so replaying through the failed step takes failed_step +
  // 1 steps.
  t += "replay: scripts/soak.sh --seed " + std::to_string(seed) + " --steps " + std::to_string(failed_step + 1) + "\n";
  if (!shrunk.empty()) {
    t += "shorter sequence that still fails: scripts/soak.sh --seed " + std::to_string(seed) + " --only " +
         join(shrunk) + "\n";
    for (const std::string& p : shrunk_problems) t += "  " + p + "\n";
  }
  return t;
}

SoakResult run_soak(const SoakOptions& o) {
  SoakResult r;
  const Attempt a = attempt(o, o.only, o.seconds);
  r.started = a.started;
  r.start_failure = a.start_failure;
  r.steps_run = a.steps_run;
  r.failed_step = a.failed_step;
  r.problems = a.problems;
  r.log = a.log;
  // Shrinking is tried only when a step after step 0 failed, shrink time is given, and no
  // after_step hook is set.
  if (a.failed_step > 0 && o.shrink_seconds > 0 && !o.after_step) {
    // Said before the search, which may take long or be cut short.
    std::printf("%s", r.report(o.seed).c_str());
    std::printf("soak: looking for a shorter sequence (up to %d s)\n", o.shrink_seconds);
    std::fflush(stdout);
    r.shrunk = shrink(o, steps_of(o, a.failed_step), &r.shrunk_problems);
  }
  return r;
}

}  // namespace soak
