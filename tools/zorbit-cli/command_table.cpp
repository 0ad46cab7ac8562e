/*
 * Builds the command table once from the four area functions and answers lookups and help text
 * from it. find_command compares each row's space-separated name word by word with the leading
 * words and keeps the longest full match. So "locker put KEY" picks "locker put", and a row with
 * more words than were given never matches. The help lists one row per command, with the usage
 * column padded to a shared width.
 */
#include "command_table.h"

#include <sstream>

const std::vector<Command>& command_table() {
  // The table is built on the first call only. The order of the area calls fixes the order of the
  // help listing.
  static const std::vector<Command> table = [] {
    std::vector<Command> t;
    add_mail_system_commands(t);
    add_wallet_commands(t);
    add_money_commands(t);
    add_locker_vault_commands(t);
    return t;
  }();
  return table;
}

const Command* find_command(const std::vector<std::string>& words, size_t* used) {
  const Command* best = nullptr;
  size_t best_words = 0;
  for (const Command& c : command_table()) {
    std::istringstream in(c.name);
    std::string part;
    size_t n = 0;
    bool match = true;
    while (in >> part) {
      if (n >= words.size() || words[n] != part) {
        match = false;
        break;
      }
      ++n;
    }
    // Strict > keeps the first of equal-length matches in table order.
    if (match && n > best_words) {
      best = &c;
      best_words = n;
    }
  }
  // used may be null; it is set to 0 when nothing matched.
  if (used) *used = best_words;
  return best;
}

bool is_command_group(const std::string& word) {
  for (const Command& c : command_table())
    if (c.name.rfind(word + " ", 0) == 0) return true;
  return false;
}

std::string program_help() {
  std::string out =
      "zorbit: the command line of the Zorbit wallet service (rest_core)\n"
      "\n"
      "usage: zorbit [OPTIONS] COMMAND [ARGS...]\n"
      "\n"
      "Options (anywhere on the line):\n"
      "  --url URL          the service's address (default: the port in <data dir>/Client_Data/core.port,\n"
      "                     else http://127.0.0.1:8080)\n"
      "  --data-dir DIR     the folder holding Client_Data, as the service's -data-dir\n"
      "                     (default: the folder of the zorbit program)\n"
      "  --token TOKEN      the API token (default: $PELKO_API_TOKEN), sent as Authorization: Bearer\n"
      "  --json             print the service's reply unchanged, for scripts\n"
      "  --no-wait          a command that starts a task prints the task id and returns\n"
      "  --help, -h         this help, or a command's help after its name\n"
      "\n"
      "Commands:\n";
  size_t width = 0;
  for (const Command& c : command_table()) width = std::max(width, c.usage.size());
  // The column is as wide as the longest usage but capped at 44. Longer usages push their summary
  // right instead of being cut.
  width = std::min<size_t>(width, 44);
  for (const Command& c : command_table()) {
    std::string u = c.usage;
    if (u.size() < width) u += std::string(width - u.size(), ' ');
    out += "  " + u + "  " + c.summary + "\n";
  }
  out +=
      "\n"
      "Exit codes: 0 done; 1 the service answered an error, the task failed or following was stopped;\n"
      "2 usage; 3 the service could not be reached.\n";
  return out;
}

std::string command_help(const Command& c) {
  std::string out = "usage: zorbit " + c.usage + "\n\n" + c.summary + "\n";
  // A trailing newline is added to the help text only if it lacks one.
  if (!c.help.empty()) out += "\n" + c.help + (c.help.back() == '\n' ? "" : "\n");
  return out;
}
