/*
 * Splits argv into the options every command shares and the remaining words, in two passes.
 * parse_global runs first over the raw arguments, then apply_command_options runs over the words
 * it left, using the chosen command's option list. The first pass prefixes each operand after "--"
 * with a mark byte, so the second pass lets it through untouched and strips the mark. Options end
 * up in a map from name to every value given, in order, which option_value and option_given read.
 * Parsing stops at the first error, which is stored as text in the line.
 */
#include "cli_args.h"

#include <algorithm>

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Marks operands that came after "--": they keep a prefix no option can have.
constexpr char kOperandMark = '\x01';

}  // namespace

ParsedLine parse_global(const std::vector<std::string>& args) {
  ParsedLine line;
  bool operands_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Once "--" has been seen, every argument is an operand, even "--json", and the mark keeps the
    // second pass from reading it as an option.
    if (operands_only) {
      line.words.push_back(std::string(1, kOperandMark) + a);
      continue;
    }
    if (a == "--") {
      operands_only = true;
      continue;
    }
    std::string name = a, value;
    bool inline_value = false;
    if (a.rfind("--", 0) == 0) {
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
      }
    }
    if (name == "--help" || name == "-h") {
      line.global.help = true;
    } else if (name == "--json") {
      line.global.json = true;
    } else if (name == "--no-wait") {
      line.global.no_wait = true;
    } else if (name == "--url" || name == "--data-dir" || name == "--token") {
      // The next argument is taken as the value as it is, so "--token -x" sets the token to "-x".
      if (!inline_value) {
        if (i + 1 >= args.size()) {
          line.error = "option " + name + " needs a value";
          return line;
        }
        value = args[++i];
      }
      if (name == "--url")
        line.global.url = value;
      else if (name == "--data-dir")
        line.global.data_dir = value;
      else
        line.global.token = value;
    } else {
      // Unknown options keep any "=value", and a separate value stays behind as a plain word for
      // the second pass.
      line.words.push_back(a);
    }
  }
  return line;
}

void apply_command_options(const OptionList& allowed, ParsedLine* line) {
  std::vector<std::string> rest;
  const std::vector<std::string>& w = line->words;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    // Marked operands skip every option check.
    if (!a.empty() && a[0] == kOperandMark) {
      rest.push_back(a.substr(1));
      continue;
    }
    // A lone "-" and negative numbers are operands.
    const bool looks_like_option = a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9') && a[1] != '.';
    if (!looks_like_option) {
      rest.push_back(a);
      continue;
    }
    // Single-dash command options are rejected here rather than treated as operands.
    if (a.rfind("--", 0) != 0) {
      line->error = "unknown option " + a;
      return;
    }
    std::string name = a.substr(2), value;
    bool inline_value = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    if (contains(allowed.switches, name)) {
      if (inline_value) {
        line->error = "option --" + name + " takes no value";
        return;
      }
      // A switch records "true" each time it appears, so repeating it adds entries rather than
      // failing.
      line->options[name].push_back("true");
    } else if (contains(allowed.with_value, name)) {
      if (!inline_value) {
        if (i + 1 >= w.size()) {
          line->error = "option --" + name + " needs a value";
          return;
        }
        // The following word is taken even if it looks like an option or was marked. The mark is
        // stripped, so "--wallet -- -w" gives "-w".
        value = w[++i];
        if (!value.empty() && value[0] == kOperandMark) value = value.substr(1);
      }
      line->options[name].push_back(value);
    } else {
      line->error = "unknown option --" + name;
      return;
    }
  }
  // Words is replaced only on success, so after an early error return it still holds the
  // unprocessed words.
  line->words = std::move(rest);
}

std::string option_value(const ParsedLine& line, const std::string& name, const std::string& fallback) {
  auto it = line.options.find(name);
  // A name with no values yields fallback, and values after the first are ignored. A switch reads
  // as "true".
  return it == line.options.end() || it->second.empty() ? fallback : it->second.front();
}

bool option_given(const ParsedLine& line, const std::string& name) { return line.options.count(name) > 0; }
