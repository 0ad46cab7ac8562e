// The wallet commands: wallets, balance, coins, history, create, rename, delete.
#include "command_table.h"
#include "output_format.h"

namespace {

// This returns the i-th operand, or the fallback when there are fewer words. The default empty
// fallback is what add_wallet gets when no wallet is named.
std::string operand(const CommandContext& ctx, size_t i, const std::string& fallback = "") {
  return i < ctx.line.words.size() ? ctx.line.words[i] : fallback;
}

int run_wallets(CommandContext& ctx) {
  Reply r;
  if (int rc = request(ctx, "GET", "/api/wallets/list", {}, &r); rc >= 0) return rc;
  std::vector<std::vector<std::string>> rows;
  if (const JsonValue* ws = r.json.get("wallets"))
    for (const JsonValue& w : ws->items())
      rows.push_back({w.text_of("wallet_name"), w.get("online") && w.get("online")->boolean() ? "yes" : "no",
                      w.text_of("wallet_path")});
  std::fprintf(ctx.out, "%s", render_table({"NAME", "ONLINE", "PATH"}, rows).c_str());
  return kExitOk;
}

int run_balance(CommandContext& ctx) {
  FormParams p;
  add_wallet(p, operand(ctx, 0));
  Reply r;
  if (int rc = request(ctx, "GET", "/api/wallets/balance", p, &r); rc >= 0) return rc;
  const JsonValue& j = r.json;
  // Each row pairs a value from amount_of with the matching note count. A field missing from the
  // reply prints as empty text rather than failing.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Wallet", j.text_of("wallet_name")},
      {"Balance", amount_of(j, "total_value") + " Zorbit  (" + j.text_of("total_notes") + " coins)"},
      {"Bank", amount_of(j, "bank_value") + " Zorbit  (" + j.text_of("bank_notes") + " coins)"},
      {"Fracked", amount_of(j, "fracked_value") + " Zorbit  (" + j.text_of("fracked_notes") + " coins)"},
      {"Limbo", amount_of(j, "limbo_value") + " Zorbit  (" + j.text_of("limbo_notes") + " coins)"},
  };
  // The Ledger row appears only when balance_reconciled is present and not boolean true. If the
  // field is absent, the row is left out.
  if (j.get("balance_reconciled") && !j.get("balance_reconciled")->boolean())
    rows.push_back({"Ledger", amount_of(j, "log_balance") + " Zorbit (differs from the coins on disk)"});
  std::fprintf(ctx.out, "%s", render_pairs(rows).c_str());
  return kExitOk;
}

int run_coins(CommandContext& ctx) {
  FormParams p;
  add_wallet(p, operand(ctx, 0));
  const std::string folder = option_value(ctx.line, "folder");
  // The folder option is sent only when given, and the summary line names whatever folder the
  // reply reports.
  if (!folder.empty()) p.emplace_back("folder", folder);
  Reply r;
  if (int rc = request(ctx, "GET", "/api/wallets/show-coins", p, &r); rc >= 0) return rc;
  std::vector<std::vector<std::string>> rows;
  if (const JsonValue* cs = r.json.get("coins"))
    for (const JsonValue& c : cs->items())
      rows.push_back({c.text_of("serial_number"), amount_of(c, "value"), c.text_of("pown")});
  std::fprintf(ctx.out, "%s", render_table({"SERIAL", "VALUE", "POWN"}, rows, {0, 1}).c_str());
  std::fprintf(ctx.out, "%s coins in %s, %s Zorbit\n", r.json.text_of("total_coins").c_str(),
               r.json.text_of("folder").c_str(), amount_of(r.json, "total_value").c_str());
  return kExitOk;
}

// The fields of one ledger row (comma-separated, a field in quotes may hold commas and "").
std::vector<std::string> csv_fields(const std::string& row) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (quoted) {
      if (c == '"' && i + 1 < row.size() && row[i + 1] == '"')
        out.back() += '"', ++i;
      else if (c == '"')
        quoted = false;
      else
        out.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else if (c != '\r') {
      out.back() += c;
    }
  }
  return out;
}

int run_history(CommandContext& ctx) {
  FormParams p;
  add_wallet(p, operand(ctx, 0));
  const std::string limit = option_value(ctx.line, "limit");
  if (!limit.empty()) p.emplace_back("limit", limit);
  Reply r;
  if (int rc = request(ctx, "GET", "/api/wallets/transactions", p, &r); rc >= 0) return rc;
  // Ledger columns: Symbol, Task ID, Date & Time, Remarks, Deposit, Withdraw, Description, Balance.
  std::vector<std::vector<std::string>> rows;
  if (const JsonValue* ts = r.json.get("transactions"))
    for (const JsonValue& t : ts->items()) {
      std::vector<std::string> f = csv_fields(t.text_of("raw"));
      // Resizing to eight fields pads short rows with empty fields, so the indexes below are
      // always valid, and drops any extra fields.
      f.resize(8);
      // WHAT shows the Description field, falling back to Remarks when it is empty. Empty deposit
      // or withdraw cells stay blank. The balance is always passed through format_zorbit, which
      // returns empty or non-numeric text unchanged.
      rows.push_back({f[2], f[6].empty() ? f[3] : f[6], f[4].empty() ? "" : format_zorbit(f[4]),
                      f[5].empty() ? "" : format_zorbit(f[5]), format_zorbit(f[7]), f[1]});
    }
  std::fprintf(ctx.out, "%s", render_table({"DATE", "WHAT", "IN", "OUT", "BALANCE", "TASK"}, rows, {2, 3, 4}).c_str());
  return kExitOk;
}

int run_create(CommandContext& ctx) {
  if (ctx.line.words.size() != 1) return usage_error(ctx, "give the new wallet's name or path");
  const std::string& w = ctx.line.words[0];
  Reply r;
  int rc = request(ctx, "POST", "/api/wallets/create",
                   {{"wallet_path", w.find('/') != std::string::npos ? absolute_path(w) : w}}, &r);
  if (rc >= 0) return rc;
  std::fprintf(ctx.out, "Created wallet %s at %s\n", r.json.text_of("wallet_name").c_str(),
               r.json.text_of("wallet_path").c_str());
  return kExitOk;
}

int run_rename(CommandContext& ctx) {
  if (ctx.line.words.size() != 2) return usage_error(ctx, "give the wallet and its new name");
  std::string path;
  // The wallet is resolved to its folder before the rename request. A failed lookup returns its
  // exit code, and nothing is sent to the rename route.
  if (int rc = wallet_path_of(ctx, ctx.line.words[0], &path); rc >= 0) return rc;
  Reply r;
  int rc = request(ctx, "POST", "/api/wallets/rename", {{"wallet_path", path}, {"new_name", ctx.line.words[1]}}, &r);
  if (rc >= 0) return rc;
  std::fprintf(ctx.out, "Renamed to %s (%s)\n", r.json.text_of("new_name").c_str(), r.json.text_of("new_path").c_str());
  return kExitOk;
}

int run_delete(CommandContext& ctx) {
  if (ctx.line.words.size() != 1) return usage_error(ctx, "give the wallet to delete");
  std::string path;
  // As in rename, the wallet is resolved to its folder first, and a failed lookup returns its exit
  // code before any delete request.
  if (int rc = wallet_path_of(ctx, ctx.line.words[0], &path); rc >= 0) return rc;
  Reply r;
  if (int rc = request(ctx, "POST", "/api/wallets/delete", {{"wallet_path", path}}, &r); rc >= 0) return rc;
  std::fprintf(ctx.out, "Deleted wallet %s\n", r.json.text_of("wallet_path").c_str());
  return kExitOk;
}

}  // namespace

// Each entry gives the name, usage, one-line summary, longer help, option lists and handler; empty
// option lists mean the command takes no options.
void add_wallet_commands(std::vector<Command>& t) {
  t.push_back({"wallets", "wallets", "list the wallets", "", {}, run_wallets});
  t.push_back({"balance",
               "balance [WALLET]",
               "a wallet's balance (default: Default)",
               "WALLET is a wallet's name, or its folder when it holds a '/'.",
               {},
               run_balance});
  t.push_back({"coins",
               "coins [WALLET] [--folder F]",
               "the coins of a wallet's folder (default: Bank)",
               "--folder names another folder of the wallet (Fracked, Limbo, ...).",
               {{"folder"}, {}},
               run_coins});
  t.push_back({"history",
               "history [WALLET] [--limit N]",
               "the latest ledger rows of a wallet",
               "--limit: how many rows, newest first (1 to 100, default 10).",
               {{"limit"}, {}},
               run_history});
  t.push_back({"create", "create NAME|PATH", "create a wallet", "", {}, run_create});
  t.push_back({"rename", "rename WALLET NEW_NAME", "rename a wallet", "", {}, run_rename});
  t.push_back({"delete",
               "delete WALLET",
               "delete an empty wallet",
               "The service refuses a wallet that still holds coins.",
               {},
               run_delete});
}
