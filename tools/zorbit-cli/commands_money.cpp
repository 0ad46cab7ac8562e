// The commands that move or check coins: deposit, transfer, export, change, health, fix, tasks.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "command_table.h"
#include "output_format.h"

namespace {

// stat() follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// stat'ed, because it is missing or unreadable, gives false rather than an error.
bool is_folder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The match is case-sensitive, and the name must be strictly longer than the extension. So
// "a.stack" (7 > 6) matches on its last six characters, while a file named just ".bin" or
// "COIN.BIN" does not.
bool deposit_extension(const std::string& name) {
  auto ends = [&](const char* e) {
    const std::string s(e);
    return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".bin") || ends(".stack");
}

// The coin files of a folder (not its sub-folders), in name order.
std::vector<std::string> coin_files_in(const std::string& folder) {
  // If the folder cannot be opened, the result is empty, and run_deposit reports that the same way
  // as a folder with no coin files.
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const std::string path = folder + "/" + name;
      // The leading-dot test skips ".", ".." and hidden files. The is_folder check keeps out a
      // sub-folder whose name happens to end in ".bin" or ".stack".
      if (name[0] != '.' && deposit_extension(name) && !is_folder(path)) out.push_back(path);
    }
    closedir(d);
  }
  // readdir returns entries in no fixed order. Sorting the full paths, which all share the folder
  // prefix, makes the deposit order follow the file names.
  std::sort(out.begin(), out.end());
  return out;
}

// This is the completion callback handed to run_task. The message is printed even when the reply
// has no counts. When data.counts exists, all six rows are shown, and a missing count reads "0".
void deposit_done(CommandContext& ctx, const JsonValue& payload) {
  std::fprintf(ctx.out, "%s\n", payload.text_of("message", "Deposit complete").c_str());
  const JsonValue* data = payload.get("data");
  const JsonValue* counts = data ? data->get("counts") : nullptr;
  if (!counts) return;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const char* k : {"bank", "fracked", "counterfeit", "limbo", "duplicate", "error"})
    rows.push_back({k, counts->text_of(k, "0")});
  std::fprintf(ctx.out, "%s", render_pairs(rows).c_str());
}

// Each operand is either a folder, expanded to its coin files, or a path passed on as a file
// without checking it here. A folder with no coin files stops the whole command before any request
// is sent.
int run_deposit(CommandContext& ctx) {
  if (ctx.line.words.empty()) return usage_error(ctx, "name the coin files or folders to deposit");
  FormParams p;
  add_wallet(p, option_value(ctx.line, "wallet"));
  size_t files = 0;
  for (const std::string& w : ctx.line.words) {
    const std::string path = absolute_path(w);
    if (is_folder(path)) {
      const std::vector<std::string> inside = coin_files_in(path);
      if (inside.empty()) {
        std::fprintf(ctx.err, "error: no .bin or .stack coin files in %s\n", w.c_str());
        return kExitFailed;
      }
      // The comma expression both adds the form field and counts the file, once per file found.
      for (const std::string& f : inside) p.emplace_back("file", f), ++files;
    } else {
      p.emplace_back("file", path);
      ++files;
    }
  }
  // The limit is checked after folders are expanded. For example, two folders of 200 files each
  // give 400 files and a usage error, even though only two operands were typed.
  if (files > 256) return usage_error(ctx, "at most 256 files per deposit (" + std::to_string(files) + " given)");
  const std::string memo = option_value(ctx.line, "memo");
  if (!memo.empty()) p.emplace_back("memo", memo);
  // skip-fix is a bare flag, so only its presence matters and it is sent as the text "true".
  if (option_given(ctx.line, "skip-fix")) p.emplace_back("skip_fix", "true");
  return run_task(ctx, "deposit", "/api/transactions/deposit", p, deposit_done);
}

int run_transfer(CommandContext& ctx) {
  const std::string from = option_value(ctx.line, "from"), to = option_value(ctx.line, "to");
  const std::string serial = option_value(ctx.line, "serial");
  if (from.empty() || to.empty()) return usage_error(ctx, "--from and --to are required");
  // Comparing the two emptiness tests rejects both mistakes at once. "--serial 7 2.5" has both a
  // serial and an amount, and a bare command has neither, so both make the tests equal and fail.
  // More than one word is also refused.
  if (serial.empty() == ctx.line.words.empty() || ctx.line.words.size() > 1)
    return usage_error(ctx, "give either an AMOUNT or --serial N");
  FormParams p = {{"from_wallet", from}, {"to_wallet", to}};
  // The amount goes to the service as typed; this code does not parse it.
  if (serial.empty())
    p.emplace_back("amount", ctx.line.words[0]);
  else
    p.emplace_back("serial_number", serial);
  const std::string memo = option_value(ctx.line, "memo");
  if (!memo.empty()) p.emplace_back("memo", memo);
  Reply r;
  // request returns a negative value on success. Any value of 0 or more is an exit code to pass
  // straight up, a pattern every command here follows.
  if (int rc = request(ctx, "POST", "/api/transactions/transfer", p, &r); rc >= 0) return rc;
  // "amount_moved" is preferred when the reply has it, otherwise the requested "amount" is shown.
  std::fprintf(ctx.out, "%s: %s Zorbit in %s coin(s) from %s to %s\n", r.json.text_of("message").c_str(),
               amount_of(r.json, r.json.get("amount_moved") ? "amount_moved" : "amount").c_str(),
               r.json.text_of("coins_moved").c_str(), from.c_str(), to.c_str());
  // A missing coins_failed counts as "0". Any other text makes a partly failed transfer exit with
  // kExitFailed after its summary line has been printed.
  return r.json.text_of("coins_failed", "0") == "0" ? kExitOk : kExitFailed;
}

// Positional words are refused as well as missing options, so a stray operand gets the same usage
// message.
int run_export(CommandContext& ctx) {
  const std::string amount = option_value(ctx.line, "amount"), to = option_value(ctx.line, "to");
  if (amount.empty() || to.empty() || !ctx.line.words.empty())
    return usage_error(ctx, "--amount and --to are required");
  FormParams p;
  add_wallet(p, option_value(ctx.line, "wallet"));
  p.emplace_back("amount", amount);
  // The destination is sent as an absolute path, and that same expansion is printed in the summary
  // rather than anything the reply says.
  p.emplace_back("destination", absolute_path(to));
  const std::string repeat = option_value(ctx.line, "repeat"), memo = option_value(ctx.line, "memo");
  if (!repeat.empty()) p.emplace_back("repeat", repeat);
  if (!memo.empty()) p.emplace_back("memo", memo);
  Reply r;
  if (int rc = request(ctx, "POST", "/api/transactions/export", p, &r); rc >= 0) return rc;
  std::fprintf(ctx.out, "Exported %s Zorbit in %s coin(s) to %s file(s) in %s\n",
               amount_of(r.json, "value_exported").c_str(), r.json.text_of("coins_exported").c_str(),
               r.json.text_of("files_created").c_str(), absolute_path(to).c_str());
  return kExitOk;
}

// With no operand, the command lists the wallet's denominations through prepare-change. With one
// code, it breaks a coin through the break route.
int run_change(CommandContext& ctx) {
  FormParams p;
  add_wallet(p, option_value(ctx.line, "wallet"));
  Reply r;
  if (ctx.line.words.empty()) {
    if (int rc = request(ctx, "GET", "/api/coins/prepare-change", p, &r); rc >= 0) return rc;
    std::vector<std::vector<std::string>> rows;
    if (const JsonValue* ds = r.json.get("denominations"))
      for (const JsonValue& d : ds->items())
        rows.push_back({d.text_of("denomination"), amount_of(d, "value"), d.text_of("count"),
                        d.get("can_break") && d.get("can_break")->boolean() ? "yes" : "no"});
    std::fprintf(ctx.out, "%s", render_table({"CODE", "VALUE", "COINS", "BREAKABLE"}, rows, {0, 1, 2}).c_str());
    std::fprintf(ctx.out, "Break one with: zorbit change CODE\n");
    return kExitOk;
  }
  if (ctx.line.words.size() != 1) return usage_error(ctx, "give one denomination code");
  p.emplace_back("denomination", ctx.line.words[0]);
  if (int rc = request(ctx, "POST", "/api/coins/break", p, &r); rc >= 0) return rc;
  std::fprintf(ctx.out, "Broke one %s Zorbit coin into %s coins of %s Zorbit\n",
               amount_of(r.json, "original_value").c_str(), r.json.text_of("new_coins").c_str(),
               amount_of(r.json, "new_value").c_str());
  return kExitOk;
}

// With no operand, the form is empty. With a wallet, the wallet's name is first resolved to its
// folder, and that lookup's exit code ends the command if it fails.
int run_health(CommandContext& ctx) {
  FormParams p;
  if (!ctx.line.words.empty()) {
    // The check takes a wallet only by its folder.
    std::string path;
    if (int rc = wallet_path_of(ctx, ctx.line.words[0], &path); rc >= 0) return rc;
    p.emplace_back("wallet_path", path);
  }
  return run_task(ctx, "health", "/api/health/check", p);
}

int run_fix(CommandContext& ctx) {
  FormParams p;
  // Unlike health, the operand is handed to add_wallet as given, without a lookup of its folder.
  if (!ctx.line.words.empty()) add_wallet(p, ctx.line.words[0]);
  return run_task(ctx, "fix", "/api/health/fix", p);
}

// The tasks the service wrote into its data folder, newest first (the service has no list route).
int list_tasks(CommandContext& ctx) {
  const std::string folder = ctx.data_dir + "/Client_Data/Tasks";
  std::vector<std::pair<long, std::string>> found;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // Only names strictly longer than ".json" that end with it are kept, and the task id is the
      // name without that suffix.
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      struct stat st {};
      // Entries that cannot be stat'ed are skipped. The time is the file's modification time in
      // whole seconds.
      if (stat((folder + "/" + name).c_str(), &st) == 0)
        found.emplace_back(long(st.st_mtime), name.substr(0, name.size() - 5));
    }
    closedir(d);
  } else {
    std::fprintf(ctx.err, "error: no task folder at %s (give the service's data folder with --data-dir)\n",
                 folder.c_str());
    return kExitFailed;
  }
  // Sorting the (time, id) pairs in reverse puts the newest first. Tasks with the same second are
  // ordered by id, descending.
  std::sort(found.rbegin(), found.rend());
  // Trimming after the sort keeps the 20 newest files, not the first 20 read.
  if (found.size() > 20) found.resize(20);
  std::vector<std::vector<std::string>> rows;
  for (const auto& f : found) {
    // The file is read again by name. If it vanished or fails to parse, its row shows "?" instead
    // of stopping the listing.
    std::ifstream in(folder + "/" + f.second + ".json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JsonValue v;
    if (json_parse(text, &v))
      rows.push_back({f.second, v.text_of("status"), v.text_of("progress") + "%", v.text_of("message")});
    else
      rows.push_back({f.second, "?", "", ""});
  }
  std::fprintf(ctx.out, "%s", render_table({"TASK", "STATUS", "DONE", "MESSAGE"}, rows, {2}).c_str());
  return kExitOk;
}

int run_tasks(CommandContext& ctx) {
  if (ctx.line.words.empty()) return list_tasks(ctx);
  if (ctx.line.words.size() != 1) return usage_error(ctx, "give one task id");
  // With --no-wait, one snapshot of the task is printed as indented JSON. Otherwise
  // follow_existing tracks the task to its end.
  if (ctx.line.global.no_wait) {
    Reply r;
    if (int rc = request(ctx, "GET", "/api/system/tasks", {{"task_id", ctx.line.words[0]}}, &r); rc >= 0) return rc;
    std::fprintf(ctx.out, "%s\n", pretty_json(r.json).c_str());
    return kExitOk;
  }
  return follow_existing(ctx, "task", ctx.line.words[0]);
}

}  // namespace

// In each entry, the option pair lists the options that take a value and then the bare flags.
// These match option_value and option_given in the handlers.
void add_money_commands(std::vector<Command>& t) {
  t.push_back({"deposit",
               "deposit [--wallet W] [--memo M] FILE|FOLDER...",
               "deposit coin files and follow the task",
               "Each FOLDER adds its .bin and .stack files (not its sub-folders); at most 256 files.\n"
               "--skip-fix leaves fracked coins for a later fix.",
               {{"wallet", "memo"}, {"skip-fix"}},
               run_deposit});
  t.push_back({"transfer",
               "transfer --from A --to B AMOUNT | --serial N",
               "move an amount or one coin between wallets",
               "AMOUNT is in Zorbit with up to 8 decimals (2.5). --memo M is written to both ledgers.",
               {{"from", "to", "serial", "memo"}, {}},
               run_transfer});
  t.push_back({"export",
               "export --wallet W --amount X --to DIR [--repeat N]",
               "export coins to files in a folder",
               "--repeat N writes N files of the amount each (1 to 100). --memo M tags the files.",
               {{"wallet", "amount", "to", "repeat", "memo"}, {}},
               run_export});
  t.push_back({"change",
               "change [--wallet W] [CODE]",
               "break a coin into ten of the next smaller value",
               "Without CODE, lists the wallet's coins by denomination code (value 10^CODE).",
               {{"wallet"}, {}},
               run_change});
  t.push_back(
      {"health", "health [WALLET]", "check coins with the servers (default: every wallet)", "", {}, run_health});
  t.push_back({"fix", "fix [WALLET]", "repair the fracked coins of a wallet", "", {}, run_fix});
  t.push_back({"tasks",
               "tasks [ID]",
               "follow a task to its end, or list the latest tasks",
               "Without ID, lists the newest 20 task files of the data folder. With --no-wait, shows the task once.",
               {},
               run_tasks});
}
