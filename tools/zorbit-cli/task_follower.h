// Follows a task the service started until it ends: polls /api/system/tasks and shows each change,
// as one line redrawn in place with a bar on a terminal, or as one plain line per change elsewhere.
// Ctrl-C (or the stop flag) ends the following, not the task, and says how to resume. One thread;
// the SIGINT handler only sets an atomic flag.
#pragma once
#include <atomic>
#include <cstdio>
#include <string>

#include "json_value.h"
#include "service_client.h"

struct FollowOptions {
  std::string label;                        // shown before the bar ("deposit")
  bool terminal = false;                    // redraw one line in place
  size_t width = 0;                         // the terminal's columns (0: unknown); the line stays shorter
  int poll_ms = 250;                        // wait between polls
  const std::atomic<bool>* stop = nullptr;  // set: stop following
};

struct FollowResult {
  enum class End { kSuccess, kFailed, kStopped, kUnreachable } end = End::kFailed;
  std::string message;  // the task's final message, or why following ended
  std::string reply;    // the last reply of /api/system/tasks
  JsonValue payload;    // its payload
};

// Polls until the task is "success" or "failed" (anything but "running" ends it), writing the
// progress to `out`. A poll that fails to reach the service ends with kUnreachable after three
// tries in a row; a refused poll (4xx but 408 and 429) ends with kFailed; anything else, such as a
// reply that does not parse or a 5xx (a task file being rewritten), is polled again.
FollowResult follow_task(const ServiceClient& client, const std::string& task_id, const FollowOptions& opt, FILE* out);

// Installs the Ctrl-C handler that sets the returned flag (and restores the default after a
// second Ctrl-C, so a stuck client can still be ended).
const std::atomic<bool>* install_interrupt_flag();
