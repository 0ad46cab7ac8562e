// zorbit: the command line of the wallet service. Finds the service, runs one command and exits
// with 0 (done), 1 (the service said no, or the task failed), 2 (usage) or 3 (no service).
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_table.h"
#include "task_follower.h"

// The global options are parsed first. Then the command is found, which may take several words for
// a grouped command, and those words are removed so the handler sees only its operands. Next come
// the command's own options and the token. The context is built last and the handler's result
// becomes the exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedLine line = parse_global(args);
  if (!line.error.empty()) {
    std::fprintf(stderr, "zorbit: %s (zorbit --help lists the options)\n", line.error.c_str());
    return kExitUsage;
  }
  if (line.words.empty()) {
    // With no command, --help prints the overview to stdout and exits 0; otherwise it goes to
    // stderr as a usage error.
    std::fputs(program_help().c_str(), line.global.help ? stdout : stderr);
    return line.global.help ? kExitOk : kExitUsage;
  }
  size_t used = 0;
  const Command* cmd = find_command(line.words, &used);
  if (!cmd) {
    const std::string& w = line.words[0];
    if (is_command_group(w))
      std::fprintf(stderr, "zorbit: %s needs a sub-command (zorbit --help lists them)\n", w.c_str());
    else
      std::fprintf(stderr, "zorbit: unknown command \"%s\" (zorbit --help lists the commands)\n", w.c_str());
    return kExitUsage;
  }
  // Help for a command is printed before options are applied or any service is contacted.
  if (line.global.help) {
    std::fputs(command_help(*cmd).c_str(), stdout);
    return kExitOk;
  }
  line.words.erase(line.words.begin(), line.words.begin() + static_cast<long>(used));
  apply_command_options(cmd->options, &line);
  if (!line.error.empty()) {
    std::fprintf(stderr, "zorbit: %s\nusage: zorbit %s\n", line.error.c_str(), cmd->usage.c_str());
    return kExitUsage;
  }
  std::string token = line.global.token;
  // --token takes precedence; the environment variable is read only when the option is empty.
  if (token.empty())
    if (const char* env = std::getenv("PELKO_API_TOKEN")) token = env;
  const std::string program_dir = program_folder();
  // The data folder defaults to the program's folder. discover_base_url still receives the raw
  // --data-dir, which may be empty, alongside the program folder.
  const std::string data_dir = line.global.data_dir.empty() ? program_dir : line.global.data_dir;

  // libcurl must be initialized before any request made through the context, and it is cleaned up
  // only after the handler returns.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CommandContext ctx{line,
                     ServiceClient(discover_base_url(line.global.url, line.global.data_dir, program_dir), token),
                     data_dir,
                     stdout,
                     stderr,
                     isatty(STDOUT_FILENO) != 0,
                     install_interrupt_flag(),
                     250,
                     cmd->usage};
  const int rc = cmd->run(ctx);
  curl_global_cleanup();
  return rc;
}
