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

FollowResult follow_task(const ServiceClient& client, const std::string& task_id, const FollowOptions& opt,
                         FILE* out) {
  FollowResult result;
  std::string shown;       // the last line written
  size_t drawn_width = 0;  // characters of the line now on the terminal
  int unreachable = 0;
  auto draw = [&](const TaskProgress& p) {
    if (opt.terminal) {
      const std::string line = fit_width(progress_bar_line(opt.label, p), opt.width > 1 ? opt.width - 1 : 0);
      if (line == shown) return;
      // Back to the line's start, the new text, then blank out what a longer old line left.
      const size_t width = display_width(line);
      std::fprintf(out, "\r%s", line.c_str());
      if (drawn_width > width) std::fprintf(out, "%s", std::string(drawn_width - width, ' ').c_str());
      drawn_width = width;
      shown = line;
    } else {
      const std::string line = progress_plain_line(opt.label, p);
      if (line == shown) return;
      std::fprintf(out, "%s\n", line.c_str());
      shown = line;
    }
    std::fflush(out);
  };
  auto end_line = [&] {
    if (opt.terminal && !shown.empty()) {
      std::fprintf(out, "\n");
      std::fflush(out);
    }
  };
  for (;;) {
    if (opt.stop && opt.stop->load()) {
      end_line();
      result.end = FollowResult::End::kStopped;
      result.message = "stopped following";
      return result;
    }
    const CallResult r = client.call("GET", "/api/system/tasks", {{"task_id", task_id}}, 10000);
    if (!r.reached) {
      if (++unreachable >= 3) {
        end_line();
        result.end = FollowResult::End::kUnreachable;
        result.message = r.failure;
        return result;
      }
      pause(opt.poll_ms, opt.stop);
      continue;
    }
    unreachable = 0;
    TaskProgress p;
    JsonValue payload;
    if (r.status == 200 && read_task_reply(r.body, &p, &payload)) {
      result.reply = r.body;
      result.payload = payload;
      draw(p);
      if (p.status != "running") {
        end_line();
        result.end = p.status == "success" ? FollowResult::End::kSuccess : FollowResult::End::kFailed;
        result.message = payload.text_of("message");
        return result;
      }
    } else if (r.status == 404 || r.status == 400) {
      end_line();
      result.end = FollowResult::End::kFailed;
      result.reply = r.body;
      result.message = "task " + task_id + " not found";
      return result;
    }
    pause(opt.poll_ms, opt.stop);
  }
}
