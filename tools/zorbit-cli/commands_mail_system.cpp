// The service's state (status), mail (send, list, read, search), shutdown and `call` for any route.
#include <ctime>
#include <fstream>
#include <sstream>

#include "command_table.h"
#include "output_format.h"

namespace {

// Exits 1 when the service answers but reports the servers as not usable, so scripts can test
// readiness from the exit code.
int run_status(CommandContext& ctx) {
  Reply r;
  if (int rc = request(ctx, "GET", "/api/kovra/echo", {}, &r); rc >= 0) return rc;
  std::vector<std::vector<std::string>> rows;
  if (const JsonValue* ks = r.json.get("kovras"))
    for (const JsonValue& k : ks->items())
      rows.push_back({k.text_of("index"), k.text_of("status"), k.text_of("latency_ms") + " ms"});
  std::fprintf(ctx.out, "Service at %s answers.\n", ctx.client.base_url().c_str());
  std::fprintf(ctx.out, "%s", render_table({"SERVER", "STATUS", "LATENCY"}, rows, {0, 2}).c_str());
  const bool usable = r.json.get("array_usable") && r.json.get("array_usable")->boolean();
  // 25 and 13 are fixed in the text, not read from the reply.
  std::fprintf(ctx.out, "%s of 25 servers answer (%s timed out, %s errors): %s\n",
               r.json.text_of("total_available", "0").c_str(), r.json.text_of("total_timeout", "0").c_str(),
               r.json.text_of("total_error", "0").c_str(), usable ? "usable, 13 agree" : "NOT usable, fewer than 13");
  return usable ? kExitOk : kExitFailed;
}

// received_timestamp is read as Unix seconds and shown in local time as "YYYY-MM-DD HH:MM". A
// missing, zero or negative value gives "".
std::string when(const JsonValue& m) {
  const int64_t t = m.get("received_timestamp") ? m.get("received_timestamp")->integer() : 0;
  if (t <= 0) return "";
  char buf[32];
  time_t tt = static_cast<time_t>(t);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tmv);
  return buf;
}

void print_messages(CommandContext& ctx, const JsonValue* list) {
  std::vector<std::vector<std::string>> rows;
  if (list)
    for (const JsonValue& m : list->items())
      rows.push_back({m.text_of("email_id"), when(m), m.text_of("sender_address", m.text_of("sender_sn")),
                      m.get("is_read") && m.get("is_read")->boolean() ? "" : "new", m.text_of("subject")});
  std::fprintf(ctx.out, "%s", render_table({"ID", "RECEIVED", "FROM", "", "SUBJECT"}, rows).c_str());
}

int run_mail_list(CommandContext& ctx) {
  FormParams p;
  // Only options given with a non-empty value are sent.
  for (const char* o : {"folder", "limit", "offset", "sort"}) {
    const std::string v = option_value(ctx.line, o);
    if (!v.empty()) p.emplace_back(o, v);
  }
  Reply r;
  if (int rc = request(ctx, "GET", "/api/pelko/db/messages/list", p, &r); rc >= 0) return rc;
  print_messages(ctx, r.json.get("emails"));
  std::fprintf(ctx.out, "%s of %s message(s), %s unread\n", r.json.text_of("count", "0").c_str(),
               r.json.text_of("total_in_folder", "0").c_str(), r.json.text_of("unread_count", "0").c_str());
  return kExitOk;
}

int run_mail_search(CommandContext& ctx) {
  if (ctx.line.words.empty()) return usage_error(ctx, "give the words to search for");
  std::string query;
  // Operands are joined with single spaces, so `mail search a b` sends "a b".
  for (const std::string& w : ctx.line.words) query += (query.empty() ? "" : " ") + w;
  FormParams p = {{"query", query}};
  const std::string limit = option_value(ctx.line, "limit");
  if (!limit.empty()) p.emplace_back("limit", limit);
  Reply r;
  if (int rc = request(ctx, "GET", "/api/pelko/db/messages/search", p, &r); rc >= 0) return rc;
  print_messages(ctx, r.json.get("results"));
  return kExitOk;
}

int run_mail_read(CommandContext& ctx) {
  if (ctx.line.words.size() != 1) return usage_error(ctx, "give one message id");
  Reply r;
  if (int rc = request(ctx, "GET", "/api/pelko/db/messages/get", {{"email_id", ctx.line.words[0]}}, &r); rc >= 0)
    return rc;
  const JsonValue* m = r.json.get("email");
  // Accepts the message either wrapped in an "email" object or as the reply itself.
  const JsonValue& e = m && m->is_object() ? *m : r.json;
  std::fprintf(ctx.out, "%s",
               render_pairs({{"From", e.text_of("sender_address", e.text_of("sender_sn"))},
                             {"Subject", e.text_of("subject")},
                             {"Received", when(e)}})
                   .c_str());
  // The body falls back to a top-level "body" member when the message object has none.
  std::fprintf(ctx.out, "\n%s\n", e.text_of("body", r.json.text_of("body")).c_str());
  return kExitOk;
}

int run_mail_send(CommandContext& ctx) {
  const std::string to = option_value(ctx.line, "to");
  std::string body = option_value(ctx.line, "body");
  const std::string body_file = option_value(ctx.line, "body-file");
  // --to is checked before any file is read.
  if (to.empty()) return usage_error(ctx, "--to is required");
  // --body-file replaces any --body, and the file is read whole, bytes as they are.
  if (!body_file.empty()) {
    std::ifstream in(body_file);
    if (!in) {
      std::fprintf(ctx.err, "error: cannot read %s\n", body_file.c_str());
      return kExitFailed;
    }
    std::stringstream s;
    s << in.rdbuf();
    body = s.str();
  }
  // An empty file counts as no body.
  if (body.empty()) return usage_error(ctx, "give the message with --body TEXT or --body-file FILE");
  FormParams p;
  add_wallet(p, option_value(ctx.line, "wallet"));
  p.emplace_back("to", to);
  for (const char* o : {"cc", "subject"}) {
    const std::string v = option_value(ctx.line, o);
    if (!v.empty()) p.emplace_back(o, v);
  }
  p.emplace_back("body", body);
  std::string attachments;
  // Each --attach is made absolute, and all are joined with ';' in the order given.
  if (auto it = ctx.line.options.find("attach"); it != ctx.line.options.end())
    for (const std::string& a : it->second) attachments += (attachments.empty() ? "" : ";") + absolute_path(a);
  if (!attachments.empty()) p.emplace_back("attachments", attachments);
  // Sending runs as a task, which is followed unless --no-wait is given.
  return run_task(ctx, "send", "/api/pelko/net/messages/upload_and_tell", p);
}

int run_shutdown(CommandContext& ctx) {
  Reply r;
  if (int rc = request(ctx, "POST", "/api/system/shutdown", {}, &r); rc >= 0) return rc;
  std::fprintf(ctx.out, "%s\n", r.json.text_of("message", "The service is stopping").c_str());
  return kExitOk;
}

// zorbit call [GET|POST] PATH [name=value...]: any route; the reply indented (or unchanged with
// --json); a reply that started a task is followed like any other.
int run_call(CommandContext& ctx) {
  std::vector<std::string> w = ctx.line.words;
  std::string method = "GET";
  // Only an exact upper-case method word is taken. "get" is read as the path and then fails the
  // '/' check.
  if (!w.empty() && (w[0] == "GET" || w[0] == "POST" || w[0] == "PUT" || w[0] == "DELETE")) {
    method = w[0];
    w.erase(w.begin());
  }
  if (w.empty() || w[0].empty() || w[0][0] != '/') return usage_error(ctx, "give the route's PATH (/api/...)");
  const std::string path = w[0];
  FormParams p;
  for (size_t i = 1; i < w.size(); ++i) {
    const size_t eq = w[i].find('=');
    // Each parameter needs '=' and a non-empty name: "a=" sends a empty, while "=b" is a usage
    // error.
    if (eq == std::string::npos || eq == 0) return usage_error(ctx, "parameters are name=value (" + w[i] + ")");
    p.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
  }
  const bool json = ctx.line.global.json;
  Reply r;
  // As in run_task, under --json without --no-wait a success reply comes back unprinted, so a
  // started task can be followed and its final reply printed.
  if (int rc = request(ctx, method, path, p, &r, ctx.line.global.no_wait); rc >= 0) return rc;
  const std::string task_id = r.json.text_of("task_id");
  // A reply counts as a started task only when it has both a task_id and a url member.
  const bool started = !task_id.empty() && r.json.get("url");
  if (started && !ctx.line.global.no_wait) {
    // Without --json the starting reply is shown before the progress.
    if (!json) std::fprintf(ctx.out, "%s\n", pretty_json(r.json).c_str());
    return follow_existing(ctx, "task", task_id);
  }
  // Under --json this prints the raw body of a reply that started no task; otherwise it prints the
  // reply indented.
  std::fprintf(ctx.out, "%s\n", json ? r.body.c_str() : pretty_json(r.json).c_str());
  return kExitOk;
}

}  // namespace

void add_mail_system_commands(std::vector<Command>& t) {
  // status declares no options, and the server count in its summary is fixed text.
  t.push_back({"status", "status", "the service and the servers' state (echo of all 25)", "", {}, run_status});
  t.push_back({"mail send",
               "mail send --to ADDR [--subject S] (--body TEXT | --body-file F)",
               "send a message",
               "--cc ADDR adds copies; --attach FILE (repeatable) attaches files; --wallet W pays the fees.",
               {{"to", "cc", "subject", "body", "body-file", "attach", "wallet"}, {}},
               run_mail_send});
  t.push_back({"mail list",
               "mail list [--folder N] [--limit N]",
               "list the messages of a mail folder",
               "--folder: 0 inbox (default), 1 sent, 2 drafts, 3 trash, 4 starred, 5 archive; --sort "
               "newest|unread|fee|starred.",
               {{"folder", "limit", "offset", "sort"}, {}},
               run_mail_list});
  t.push_back({"mail read", "mail read ID", "show one message", "", {}, run_mail_read});
  t.push_back(
      {"mail search", "mail search WORDS... [--limit N]", "search the mailbox", "", {{"limit"}, {}}, run_mail_search});
  t.push_back({"shutdown", "shutdown", "stop the service", "", {}, run_shutdown});
  // call declares no options, so any "--" argument other than a global option is a usage error;
  // route parameters go as name=value.
  t.push_back({"call",
               "call [GET|POST] PATH [name=value...]",
               "call any route and print its reply",
               "The reply is printed indented (unchanged with --json); a reply that starts a task is followed.",
               {},
               run_call});
}
