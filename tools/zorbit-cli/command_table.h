// The commands of `zorbit`, one row each: the words that name it ("locker put"), its usage line,
// a one-line summary, its help text, its options and the function that runs it. The rows live
// in the commands_*.cpp files by area; lookup takes the longest row matching the leading words.
// The table is built once and read-only: safe from any thread.
#pragma once
#include <string>
#include <vector>

#include "cli_args.h"
#include "command_support.h"

struct Command {
  std::string name;     // "balance", "locker put"
  std::string usage;    // "balance [WALLET]"
  std::string summary;  // one line for the program's help
  std::string help;     // what `zorbit <name> --help` adds below the usage
  OptionList options;
  int (*run)(CommandContext&) = nullptr;
};

const std::vector<Command>& command_table();
// The row named by the leading words of `words` (longest match), with `*used` the number of
// words its name took; nullptr when none matches.
const Command* find_command(const std::vector<std::string>& words, size_t* used);
// The words' first entry names a group ("locker", "mail", "password") with sub-commands.
bool is_command_group(const std::string& word);

// The help of the program and of one command.
std::string program_help();
std::string command_help(const Command& c);

// The rows of each area.
void add_wallet_commands(std::vector<Command>& table);
void add_money_commands(std::vector<Command>& table);
void add_locker_vault_commands(std::vector<Command>& table);
void add_mail_system_commands(std::vector<Command>& table);
