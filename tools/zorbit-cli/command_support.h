// What every `zorbit` command shares: the exit codes, the context a command runs in, one request
// to the service with the common handling of an unreachable service, an error reply and --json,
// and the start of a task followed to its end. Used by one thread.
#pragma once
#include <atomic>
#include <cstdio>
#include <string>

#include "cli_args.h"
#include "json_value.h"
#include "service_client.h"

enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitUnreachable = 3 };

struct CommandContext {
  ParsedLine line;  // the operands after the command words, and its options
  ServiceClient client;
  std::string data_dir;  // the folder holding Client_Data, as discovery saw it
  FILE* out = stdout;
  FILE* err = stderr;
  bool terminal = false;  // `out` is a terminal: progress is redrawn in place
  const std::atomic<bool>* stop = nullptr;
  int poll_ms = 250;
  std::string usage;  // the running command's usage line, for usage errors
};

// A reply that arrived with a 2xx status and parsed as a JSON object.
struct Reply {
  std::string body;
  JsonValue json;
};

// Sends the request. Returns -1 and fills `reply` when the service answered 2xx with JSON and
// --json is off (or `json_prints_success` is false); otherwise the exit code, having printed what
// the user needs: with --json the body unchanged (0 for 2xx, else 1); an error reply as its one
// line on stderr (1); nothing reached as a line naming the URL (3).
int request(CommandContext& ctx, const std::string& method, const std::string& path, const FormParams& params,
            Reply* reply, bool json_prints_success = true);

// Starts a task through `path` and follows it until it ends (unless --no-wait), printing its
// progress; on success `done` (optional) prints the result from the final task payload. Exit code.
int run_task(CommandContext& ctx, const std::string& label, const std::string& path, const FormParams& params,
             void (*done)(CommandContext&, const JsonValue& payload) = nullptr);
// Follows a task that already runs (`zorbit tasks ID`); the same ending as run_task.
int follow_existing(CommandContext& ctx, const std::string& label, const std::string& task_id,
                    void (*done)(CommandContext&, const JsonValue& payload) = nullptr);

// A usage error for the running command: the message and the usage line on stderr; returns 2.
int usage_error(CommandContext& ctx, const std::string& message);

// The wallet parameter for a wallet the user named: a path (it holds a '/') as wallet_path made
// absolute, a name as wallet=NAME. Empty `name` adds nothing (the service's Default).
void add_wallet(FormParams& params, const std::string& name);
// A local path made absolute against the current folder (the service runs elsewhere).
std::string absolute_path(const std::string& path);
// The full path of a wallet the user named (routes that take a folder only): a path is made
// absolute, a name is looked up in the service's list. -1 when found, else the exit code (printed).
int wallet_path_of(CommandContext& ctx, const std::string& name, std::string* path);
// An amount member of a reply as Zorbit text ("1,234.5"), "" when absent.
std::string amount_of(const JsonValue& v, const std::string& name);
// The reply written back as indented JSON, members in the order the service sent them.
std::string pretty_json(const JsonValue& v, int indent = 0);
