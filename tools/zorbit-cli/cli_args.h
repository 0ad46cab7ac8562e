// The command line of `zorbit`: the options every command takes (where the service is, the token,
// --json, --no-wait, --help), the command words, and each command's own options and operands.
// Parsing is pure: it reads the words and the command's option list and reports a usage error as
// text, never exiting. Safe from any thread.
#pragma once
#include <map>
#include <string>
#include <vector>

struct GlobalOptions {
  std::string url;       // --url: the service's base URL
  std::string data_dir;  // --data-dir: the folder holding Client_Data
  std::string token;     // --token
  bool json = false;     // --json: print the reply unchanged
  bool no_wait = false;  // --no-wait: print a started task's id and return
  bool help = false;     // --help / -h
};

// The options a command accepts: those that take a value (`--wallet W`, or `--wallet=W`) and
// those that stand alone (`--repeat`-less switches such as `--all`).
struct OptionList {
  std::vector<std::string> with_value;
  std::vector<std::string> switches;
};

struct ParsedLine {
  GlobalOptions global;
  std::vector<std::string> words;                           // the command and everything after it that is not an option
  std::map<std::string, std::vector<std::string>> options;  // name without "--" -> values in order
  std::string error;                                        // non-empty: a usage error
};

// Splits `args` (argv without the program name) into the global options and the rest. Global
// options may stand anywhere; an option the command does not know is a usage error once the
// command's option list is applied. Words after a lone "--" are operands even when they start with "-".
ParsedLine parse_global(const std::vector<std::string>& args);
// Applies the command's option list to the line: moves its options out of `words` into
// `options`. Sets `error` for an unknown option or a value option without its value.
void apply_command_options(const OptionList& allowed, ParsedLine* line);

// The first value of option `name`, or `fallback`.
std::string option_value(const ParsedLine& line, const std::string& name, const std::string& fallback = "");
bool option_given(const ParsedLine& line, const std::string& name);
