// The text of a task's progress as `zorbit` shows it: on a terminal one line redrawn in place
// (label, a bar, the percent, the phase and what the task says it has done), elsewhere one plain
// line per change. Pure functions: safe from any thread.
#pragma once
#include <string>

#include "json_value.h"

struct TaskProgress {
  std::string status;   // "running", "success", "failed" (or what the service wrote)
  int percent = 0;      // 0..100
  std::string phase;    // data.phase when the task names one ("POWN"), else ""
  std::string message;  // the task's message without its "[PHASE] " prefix
};

// Reads the payload of /api/system/tasks ({"status":"success","payload":{...}}) into `out`.
// False when the body is not such a reply.
bool read_task_reply(const std::string& body, TaskProgress* out, JsonValue* payload = nullptr);

// "deposit  ███████░░░  71%  POWN  Authenticated 2,840 coins": `bar_cells` cells of which
// percent/100 are full; numbers of four and more digits in the message are grouped by thousands.
std::string progress_bar_line(const std::string& label, const TaskProgress& p, int bar_cells = 20);
// The line cut to at most `width` characters (a redrawn line that wrapped could not be redrawn);
// width 0 keeps it whole.
std::string fit_width(const std::string& line, size_t width);
// "deposit: 71% POWN Authenticated 2,840 coins" (the form for a pipe or a file).
std::string progress_plain_line(const std::string& label, const TaskProgress& p);
