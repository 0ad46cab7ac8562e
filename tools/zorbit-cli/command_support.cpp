/*
 * Holds the request and task plumbing shared by the commands. request turns one service call into
 * either a parsed reply (it returns -1) or a finished exit code with its message already printed.
 * run_task builds on request to start a task and hands the id to follow_existing. follow_existing
 * sets up the follower from the context, runs it, and lets print_task_end map the ending to output
 * and an exit code. Every exit code is non-negative, so callers can write `if (rc >= 0) return
 * rc;`. The other helpers shape wallet parameters, paths and amounts, and re-indent JSON.
 */
#include "command_support.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "base/json_writer.h"
#include "output_format.h"
#include "task_follower.h"

namespace {

// Only 2xx counts as success, so 3xx replies take the error path.
bool is_success_status(int status) { return status >= 200 && status < 300; }

// Under --json the final reply is printed for both success and failure. Stopped and unreachable
// endings have no reply to print, so they always print a hint on err.
int print_task_end(CommandContext& ctx, const FollowResult& f, const std::string& task_id,
                   void (*done)(CommandContext&, const JsonValue&)) {
  switch (f.end) {
    case FollowResult::End::kSuccess:
      if (ctx.line.global.json) {
        std::fprintf(ctx.out, "%s\n", f.reply.c_str());
        return kExitOk;
      }
      // When done is given it takes over the success output completely; otherwise the task's
      // message, if any, is printed.
      if (done)
        done(ctx, f.payload);
      else if (!f.message.empty())
        std::fprintf(ctx.out, "%s\n", f.message.c_str());
      return kExitOk;
    case FollowResult::End::kFailed:
      if (ctx.line.global.json) {
        std::fprintf(ctx.out, "%s\n", f.reply.c_str());
        return kExitFailed;
      }
      std::fprintf(ctx.err, "error: %s\n", f.message.empty() ? "the task failed" : f.message.c_str());
      return kExitFailed;
    case FollowResult::End::kStopped:
      std::fprintf(ctx.err, "Stopped following; the task goes on. Follow it again with: zorbit tasks %s\n",
                   task_id.c_str());
      return kExitFailed;
    case FollowResult::End::kUnreachable:
      std::fprintf(ctx.err,
                   "zorbit: lost the service at %s while following task %s (%s); follow it again with: "
                   "zorbit tasks %s\n",
                   ctx.client.base_url().c_str(), task_id.c_str(), f.message.c_str(), task_id.c_str());
      return kExitUnreachable;
  }
  // Reached only for an end value outside the four cases handled above.
  return kExitFailed;
}

}  // namespace

int request(CommandContext& ctx, const std::string& method, const std::string& path, const FormParams& params,
            Reply* reply, bool json_prints_success) {
  const CallResult r = ctx.client.call(method, path, params);
  if (!r.reached) {
    std::fprintf(ctx.err,
                 "zorbit: cannot reach the service at %s (%s). Is rest_core running? Give its address with --url "
                 "or its data folder with --data-dir.\n",
                 ctx.client.base_url().c_str(), r.failure.c_str());
    return kExitUnreachable;
  }
  // Under --json an error reply is always printed raw. A success reply is printed raw only when
  // json_prints_success is set; otherwise it is parsed and returned to the caller.
  if (ctx.line.global.json && (json_prints_success || !is_success_status(r.status))) {
    // A newline is added only when the body lacks one, so the output ends in a newline without
    // doubling the body's own.
    std::fprintf(ctx.out, "%s%s", r.body.c_str(), !r.body.empty() && r.body.back() == '\n' ? "" : "\n");
    return is_success_status(r.status) ? kExitOk : kExitFailed;
  }
  JsonValue json;
  const bool parsed = json_parse(r.body, &json) && json.is_object();
  // A 2xx reply still fails when it is not a JSON object or has a true "error" member. For
  // example, status 200 with {"error":true} prints error_line and exits 1.
  if (!is_success_status(r.status) || !parsed || (json.get("error") && json.get("error")->boolean())) {
    std::fprintf(ctx.err, "%s\n", error_line(r.status, r.body).c_str());
    return kExitFailed;
  }
  reply->body = r.body;
  reply->json = std::move(json);
  return -1;
}

int follow_existing(CommandContext& ctx, const std::string& label, const std::string& task_id,
                    void (*done)(CommandContext&, const JsonValue&)) {
  FollowOptions opt;
  opt.label = label;
  opt.terminal = ctx.terminal;
  winsize ws{};
  // The width is set only when out is a terminal and the ioctl succeeds; otherwise FollowOptions
  // keeps its own value.
  if (ctx.terminal && ioctl(fileno(ctx.out), TIOCGWINSZ, &ws) == 0) opt.width = ws.ws_col;
  opt.poll_ms = ctx.poll_ms;
  opt.stop = ctx.stop;
  // With --json the progress stays off stdout, which carries the one final reply.
  FILE* progress = ctx.line.global.json ? fopen("/dev/null", "w") : ctx.out;
  if (ctx.line.global.json) opt.terminal = false;
  const FollowResult f = follow_task(ctx.client, task_id, opt, progress ? progress : ctx.out);
  // Closes only the /dev/null stream opened above, never ctx.out.
  if (progress && progress != ctx.out) fclose(progress);
  return print_task_end(ctx, f, task_id, done);
}

int run_task(CommandContext& ctx, const std::string& label, const std::string& path, const FormParams& params,
             void (*done)(CommandContext&, const JsonValue&)) {
  const bool json = ctx.line.global.json;
  // --json with --no-wait prints the starting reply itself; without --no-wait, the final task
  // (a refused start is printed either way).
  Reply reply;
  // Any printed error, or any --json result printed by request, ends the command here; -1 means
  // there is a reply to act on.
  if (int rc = request(ctx, "POST", path, params, &reply, ctx.line.global.no_wait); rc >= 0) return rc;
  const std::string task_id = reply.json.text_of("task_id");
  // A reply without a task_id is complete at once. It is printed raw under --json, otherwise its
  // message is printed, defaulting to "done".
  if (task_id.empty()) {
    if (json)
      std::fprintf(ctx.out, "%s\n", reply.body.c_str());
    else
      std::fprintf(ctx.out, "%s\n", reply.json.text_of("message", "done").c_str());
    return kExitOk;
  }
  // Reached only without --json, because request already printed the reply under --json --no-wait.
  // The bare id is printed so scripts can capture it.
  if (ctx.line.global.no_wait) {
    std::fprintf(ctx.out, "%s\n", task_id.c_str());
    return kExitOk;
  }
  return follow_existing(ctx, label, task_id, done);
}

int usage_error(CommandContext& ctx, const std::string& message) {
  std::fprintf(ctx.err, "zorbit: %s\nusage: zorbit %s\n", message.c_str(), ctx.usage.c_str());
  return kExitUsage;
}

std::string absolute_path(const std::string& path) {
  // Empty and absolute paths come back unchanged, as does any path when getcwd fails.
  if (path.empty() || path[0] == '/') return path;
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return path;
  std::string p = path;
  while (p.rfind("./", 0) == 0) p = p.substr(2);
  return std::string(buf) + (p.empty() || p == "." ? "" : "/" + p);
}

void add_wallet(FormParams& params, const std::string& name) {
  if (name.empty()) return;
  // Any '/' marks a path, so "w/x" is sent as an absolute wallet_path and "Savings" as
  // wallet=Savings.
  if (name.find('/') != std::string::npos)
    params.emplace_back("wallet_path", absolute_path(name));
  else
    params.emplace_back("wallet", name);
}

int wallet_path_of(CommandContext& ctx, const std::string& name, std::string* path) {
  if (name.find('/') != std::string::npos) {
    *path = absolute_path(name);
    return -1;
  }
  // --json is switched off so the wallet list is parsed rather than printed, and it is restored
  // before any return.
  const bool json = ctx.line.global.json;
  ctx.line.global.json = false;
  Reply list;
  int rc = request(ctx, "GET", "/api/wallets/list", {}, &list);
  ctx.line.global.json = json;
  if (rc >= 0) return rc;
  // The first wallet whose wallet_name matches exactly wins. A missing list or no match falls
  // through to the error.
  if (const JsonValue* ws = list.json.get("wallets"))
    for (const JsonValue& w : ws->items())
      if (w.text_of("wallet_name") == name) {
        *path = w.text_of("wallet_path");
        return -1;
      }
  std::fprintf(ctx.err, "error: no wallet named \"%s\" (zorbit wallets lists them)\n", name.c_str());
  return kExitFailed;
}

std::string amount_of(const JsonValue& v, const std::string& name) {
  const JsonValue* m = v.get(name);
  // Absent and null members both give "", and any other value's text is formatted.
  return m && !m->is_null() ? format_zorbit(m->text()) : "";
}

std::string pretty_json(const JsonValue& v, int indent) {
  // Members are indented by indent+2 spaces and the closing bracket by indent spaces. At indent 0,
  // {"a":[1]} becomes "{", then "  \"a\": [", then "    1", then "  ]", then "}".
  const std::string pad(static_cast<size_t>(indent) + 2, ' '), close(static_cast<size_t>(indent), ' ');
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    json_escape_append(out, s);
    return out + "\"";
  };
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
    case JsonValue::Kind::kNumber:
      // Booleans and numbers keep their text as it is.
      return v.text();
    case JsonValue::Kind::kString:
      return quoted(v.text());
    case JsonValue::Kind::kArray: {
      // Empty containers stay on one line.
      if (v.items().empty()) return "[]";
      std::string out = "[\n";
      for (size_t i = 0; i < v.items().size(); ++i)
        out += pad + pretty_json(v.items()[i], indent + 2) + (i + 1 < v.items().size() ? ",\n" : "\n");
      return out + close + "]";
    }
    case JsonValue::Kind::kObject: {
      if (v.members().empty()) return "{}";
      std::string out = "{\n";
      for (size_t i = 0; i < v.members().size(); ++i)
        out += pad + quoted(v.members()[i].first) + ": " + pretty_json(v.members()[i].second, indent + 2) +
               (i + 1 < v.members().size() ? ",\n" : "\n");
      return out + close + "}";
    }
  }
  return "null";
}
