// The locker commands (put, peek, get) and encryption at rest (password load|status, encrypt,
// decrypt).
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "command_table.h"
#include "output_format.h"

namespace {

// Requires exactly one operand, the key, and a non-empty --amount. The amount is sent as typed,
// and the wallet only when one is given.
int run_locker_put(CommandContext& ctx) {
  const std::string amount = option_value(ctx.line, "amount");
  if (ctx.line.words.size() != 1 || amount.empty()) return usage_error(ctx, "give --amount and the locker KEY");
  FormParams p;
  add_wallet(p, option_value(ctx.line, "wallet"));
  p.emplace_back("amount", amount);
  p.emplace_back("locker_key", ctx.line.words[0]);
  Reply r;
  if (int rc = request(ctx, "POST", "/api/locker/put", p, &r); rc >= 0) return rc;
  // The amount and coin count printed come from the reply, not from the request.
  std::fprintf(ctx.out, "Put %s Zorbit in %s coin(s) into the locker\n", amount_of(r.json, "amount_uploaded").c_str(),
               r.json.text_of("coins_uploaded").c_str());
  return kExitOk;
}

int run_locker_peek(CommandContext& ctx) {
  if (ctx.line.words.size() != 1) return usage_error(ctx, "give the locker KEY");
  Reply r;
  if (int rc = request(ctx, "POST", "/api/locker/peek", {{"locker_key", ctx.line.words[0]}}, &r); rc >= 0) return rc;
  // When the reply has no coins member, lookups on this empty value all fall back: the table is
  // skipped and the count prints as 0.
  static const JsonValue kNone;
  const JsonValue* held = r.json.get("coins");
  if (!held) held = &kNone;
  std::vector<std::vector<std::string>> rows;
  if (const JsonValue* cs = held->get("coin_details"))
    for (const JsonValue& c : cs->items()) rows.push_back({c.text_of("serial_number"), amount_of(c, "denomination")});
  // The coin table appears only when details exist, but the summary line is always printed.
  if (!rows.empty()) std::fprintf(ctx.out, "%s", render_table({"SERIAL", "VALUE"}, rows, {0, 1}).c_str());
  std::fprintf(ctx.out, "%s coin(s), %s Zorbit\n", held->text_of("coin_count", "0").c_str(),
               amount_of(*held, "total_value").c_str());
  return kExitOk;
}

int run_locker_get(CommandContext& ctx) {
  if (ctx.line.words.size() != 1) return usage_error(ctx, "give the locker KEY");
  FormParams p;
  std::string wallet = option_value(ctx.line, "wallet");
  // Without --wallet no wallet parameter is sent at all.
  if (!wallet.empty()) {
    // The download takes its wallet by folder.
    std::string path;
    // Resolving a name costs an extra request to list the wallets. An unknown name or an
    // unreachable service ends the command here with its exit code.
    if (int rc = wallet_path_of(ctx, wallet, &path); rc >= 0) return rc;
    p.emplace_back("wallet_path", path);
  }
  p.emplace_back("locker_key", ctx.line.words[0]);
  Reply r;
  if (int rc = request(ctx, "POST", "/api/locker/download", p, &r); rc >= 0) return rc;
  // A missing coins_found counts as zero.
  if (r.json.text_of("coins_found", "0") == "0") {
    // The servers answer an unknown key like an empty locker: nothing was taken.
    std::fprintf(ctx.err, "error: the locker holds no coins (emptied already, or another key)\n");
    return kExitFailed;
  }
  std::fprintf(ctx.out, "Took %s Zorbit in %s coin(s) from the locker: %s bank, %s fracked, %s counterfeit\n",
               amount_of(r.json, "total_value").c_str(), r.json.text_of("coins_saved").c_str(),
               r.json.text_of("graded_to_bank", "0").c_str(), r.json.text_of("graded_to_fracked", "0").c_str(),
               r.json.text_of("graded_to_counterfeit", "0").c_str());
  return kExitOk;
}

// The password from the terminal without echo, or the first line of stdin when it is not one.
std::string read_password(CommandContext& ctx) {
  std::string pw;
  // Echo is turned off only when stdin is a terminal. Piped input is read as its first line, so
  // `echo pw | zorbit password load` works.
  if (isatty(STDIN_FILENO)) {
    std::fprintf(ctx.err, "Password: ");
    std::fflush(ctx.err);
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::getline(std::cin, pw);
    // The saved settings are restored right after the read, before anything else is printed.
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // The user's Enter was not echoed, so a newline on err ends the prompt line.
    std::fprintf(ctx.err, "\n");
  } else {
    std::getline(std::cin, pw);
  }
  // Drops the carriage return of a CRLF-ended line.
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  return pw;
}

int run_password_load(CommandContext& ctx) {
  // Any operand is refused, so a password typed as an argument is never sent.
  if (!ctx.line.words.empty())
    return usage_error(ctx, "the password is read from the terminal or stdin, never the command line");
  const std::string pw = read_password(ctx);
  // An empty line or end of input counts as no password.
  if (pw.empty()) return usage_error(ctx, "no password given");
  Reply r;
  if (int rc = request(ctx, "POST", "/api/system/load-password", {{"password", pw}}, &r); rc >= 0) return rc;
  std::fprintf(ctx.out, "Password loaded (key %s)\n", r.json.text_of("key_state", "set").c_str());
  return kExitOk;
}

int run_password_status(CommandContext& ctx) {
  FormParams p;
  add_wallet(p, option_value(ctx.line, "wallet"));
  Reply r;
  if (int rc = request(ctx, "GET", "/api/system/encryption-status", p, &r); rc >= 0) return rc;
  const JsonValue& j = r.json;
  std::fprintf(
      ctx.out, "%s",
      render_pairs({{"Key", j.text_of("key_state")},
                    {"State", j.text_of("state")},
                    {"Encrypted files", j.text_of("encrypted_count")},
                    {"Plain files", j.text_of("plaintext_count")},
                    {"Login required", j.get("login_required") && j.get("login_required")->boolean() ? "yes" : "no"}})
          .c_str());
  return kExitOk;
}

int bulk(CommandContext& ctx, const char* label, const char* path) {
  // Takes zero or one operand; with none, no wallet parameter is sent.
  if (ctx.line.words.size() > 1) return usage_error(ctx, "give at most one wallet");
  FormParams p;
  add_wallet(p, ctx.line.words.empty() ? "" : ctx.line.words[0]);
  return run_task(ctx, label, path, p);
}

int run_encrypt(CommandContext& ctx) { return bulk(ctx, "encrypt", "/api/system/encrypt_existing_files"); }
int run_decrypt(CommandContext& ctx) { return bulk(ctx, "decrypt", "/api/system/decrypt_existing_files"); }

}  // namespace

void add_locker_vault_commands(std::vector<Command>& t) {
  // wallet and amount take values; the command has no switches.
  t.push_back({"locker put",
               "locker put [--wallet W] --amount X KEY",
               "put whole Zorbit into a locker named by KEY",
               "Whoever knows KEY can take the coins out: send it to the recipient only.",
               {{"wallet", "amount"}, {}},
               run_locker_put});
  // With no options declared, any --option after the key is a usage error.
  t.push_back({"locker peek", "locker peek KEY", "show what a locker holds", "", {}, run_locker_peek});
  t.push_back({"locker get",
               "locker get [--wallet W] KEY",
               "take a locker's coins into a wallet (default: Default)",
               "",
               {{"wallet"}, {}},
               run_locker_get});
  t.push_back({"password load",
               "password load",
               "load the encryption password (asked for, or read from stdin)",
               "The password never goes on the command line, where other users could see it.",
               {},
               run_password_load});
  t.push_back({"password status",
               "password status [--wallet W]",
               "the encryption state of the coin files",
               "",
               {{"wallet"}, {}},
               run_password_status});
  t.push_back(
      {"encrypt", "encrypt [WALLET]", "encrypt a wallet's coin files under the loaded password", "", {}, run_encrypt});
  t.push_back({"decrypt", "decrypt [WALLET]", "decrypt a wallet's coin files", "", {}, run_decrypt});
}
