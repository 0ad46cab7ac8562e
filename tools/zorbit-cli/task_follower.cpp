#include "task_follower.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "output_format.h"
#include "progress_line.h"

namespace {

std::atomic<bool> g_interrupted{false};

void on_interrupt(int) {
  if (g_interrupted.exchange(true)) signal(SIGINT, SIG_DFL);
}

// Waits `ms`, waking early when asked to stop.
void pause(int ms, const std::atomic<bool>* stop) {
  for (int waited = 0; waited < ms; waited += 25) {
    if (stop && stop->load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace

const std::atomic<bool>* install_interrupt_flag() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  return &g_interrupted;
}

namespace {

// Writes each change of a task's progress once: redrawn in place on a terminal, a line each elsewhere.
class ProgressPrinter {
 public:
  ProgressPrinter(const FollowOptions& opt, FILE* out) : opt_(opt), out_(out) {}

  void show(const TaskProgress& p) {
    if (opt_.terminal) {
      const std::string line = fit_width(progress_bar_line(opt_.label, p), opt_.width > 1 ? opt_.width - 1 : 0);
      if (line == shown_) return;
      // Back to the line's start, the new text, then blank out what a longer old line left.
      const size_t width = display_width(line);
      std::fprintf(out_, "\r%s", line.c_str());
      if (drawn_width_ > width) std::fprintf(out_, "%s", std::string(drawn_width_ - width, ' ').c_str());
      drawn_width_ = width;
      shown_ = line;
    } else {
      const std::string line = progress_plain_line(opt_.label, p);
      if (line == shown_) return;
      std::fprintf(out_, "%s\n", line.c_str());
      shown_ = line;
    }
    std::fflush(out_);
  }
  // Ends a redrawn line, so what follows starts on a line of its own.
  void finish() {
    if (opt_.terminal && !shown_.empty()) {
      std::fprintf(out_, "\n");
      std::fflush(out_);
    }
  }

 private:
  const FollowOptions& opt_;
  FILE* out_;
  std::string shown_;       // the last line written
  size_t drawn_width_ = 0;  // characters of the line now on the terminal
};

FollowResult ended(FollowResult::End end, std::string message) {
  FollowResult r;
  r.end = end;
  r.message = std::move(message);
  return r;
}

}  // namespace

FollowResult follow_task(const ServiceClient& client, const std::string& task_id, const FollowOptions& opt, FILE* out) {
  ProgressPrinter printer(opt, out);
  int unreachable = 0;
  for (;;) {
    if (opt.stop && opt.stop->load()) {
      printer.finish();
      return ended(FollowResult::End::kStopped, "stopped following");
    }
    const CallResult r = client.call("GET", "/api/system/tasks", {{"task_id", task_id}}, 10000);
    if (!r.reached) {
      if (++unreachable >= 3) {
        printer.finish();
        return ended(FollowResult::End::kUnreachable, r.failure);
      }
      pause(opt.poll_ms, opt.stop);
      continue;
    }
    unreachable = 0;
    TaskProgress p;
    FollowResult result;
    if (r.status == 200 && read_task_reply(r.body, &p, &result.payload)) {
      printer.show(p);
      if (p.status != "running") {
        printer.finish();
        result.end = p.status == "success" ? FollowResult::End::kSuccess : FollowResult::End::kFailed;
        result.message = result.payload.text_of("message");
        result.reply = r.body;
        return result;
      }
    } else if (r.status >= 400 && r.status < 500 && r.status != 408 && r.status != 429) {
      // A refused question (no such task, a wrong token) gets the same answer when asked again;
      // a slow read or a busy service (408, 429) does not.
      printer.finish();
      const std::string why = r.status == 404 || r.status == 400 ? "task " + task_id + " not found"
                                                                 : error_line(r.status, r.body).substr(7);
      result = ended(FollowResult::End::kFailed, why);
      result.reply = r.body;
      return result;
    }
    // Anything else (a task file caught while it is rewritten) is asked again.
    pause(opt.poll_ms, opt.stop);
  }
}
