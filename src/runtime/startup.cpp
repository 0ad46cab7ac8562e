/*
 * Runs the process's start-up and shutdown steps and holds the state they share: the parsed
 * options in g_state, and the wallet names under their own lock. Each step depends on an earlier
 * one's result. startup_command_line fills the options and startup_paths derives the data root
 * from them. Folder creation, the instance lock, the log and the port file all build their paths
 * from that data root. startup_fatal and startup_shutdown_finish close the log; startup_fatal also
 * releases the instance lock.
 */
#include "runtime/startup.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/mutex.h"
#include "runtime/data_root.h"
#include "runtime/instance_lock.h"
#include "runtime/log.h"

namespace {

StartupState g_state;
// Guards the wallet names, which the configuration and handlers may change after start-up.
// Taken alone.
Mutex g_names_mutex;
std::string g_wallets_dir GUARDED_BY(g_names_mutex);
// startup_paths resets both names to "Default" again.
std::string g_current_wallet GUARDED_BY(g_names_mutex) = "Default";
std::string g_payment_wallet GUARDED_BY(g_names_mutex) = "Default";

// mkdir -p: every missing parent, from the left.
bool make_dirs(const std::string& path) {
  // For "/a/b" the first piece is empty and skipped, then "/a" and "/a/b" are created. An existing
  // piece (EEXIST) is accepted.
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    cur = path.substr(0, slash == std::string::npos ? path.size() : slash);
    if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  struct stat st;
  // EEXIST is also returned for a regular file, so the final stat confirms the whole path is a
  // directory.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

StartupState& startup_state() { return g_state; }

std::string wallets_dir() {
  MutexLock g(g_names_mutex);
  // Until startup_paths sets the directory, it is derived from the current data root.
  return g_wallets_dir.empty() ? data_root() + "/Wallets" : g_wallets_dir;
}
std::string current_wallet() {
  MutexLock g(g_names_mutex);
  return g_current_wallet;
}
void set_current_wallet(const std::string& name) {
  MutexLock g(g_names_mutex);
  // Names keep at most their first 63 characters, so a 70-character name loses its last 7.
  g_current_wallet = name.substr(0, 63);
}
std::string payment_wallet() {
  MutexLock g(g_names_mutex);
  return g_payment_wallet;
}
void set_payment_wallet(const std::string& name) {
  MutexLock g(g_names_mutex);
  g_payment_wallet = name.substr(0, 63);
}

int startup_command_line(int argc, char** argv) {
  // Console output interleaves with the log until main.log opens; keep it in order.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A peer that goes away mid-write costs a failed send, never the process.
  signal(SIGPIPE, SIG_IGN);
  // Options from an earlier call are discarded, so each call parses from defaults.
  g_state = StartupState{};
  // argv[0] is not passed to the parser.
  std::vector<std::string> args(argv + 1, argv + argc);
  CmdlineResult r = cmdline_parse(args, std::getenv("PELKO_API_TOKEN"), &g_state.opts);
  if (!r.err.empty()) fputs(r.err.c_str(), stderr);
  if (!r.out.empty()) fputs(r.out.c_str(), stdout);
  fflush(stdout);
  if (r.action == CmdlineAction::EXIT_OK) return 0;
  if (r.action == CmdlineAction::EXIT_FAIL) return 1;
  // -1 tells the caller to continue start-up; 0 and 1 are exit codes.
  return -1;
}

ResultCode startup_paths() {
  printf("\n=== %s v%s ===\n\n", PRODUCT_NAME, PRODUCT_VERSION);
  std::string exe = executable_dir();
  // An empty result, ".", or a path of 4096 characters or more stops start-up.
  if (exe.empty() || exe == "." || exe.size() >= 4096) {
    fprintf(stderr, "ERROR: Failed to determine executable directory\n");
    return RC_ERROR;
  }
  g_state.exe_dir = exe;
  printf("Executable path: %s\n", exe.c_str());
  // Without a data_root option, the data lives in Client_Data beside the executable.
  std::string root = g_state.opts.data_root.empty() ? exe + "/Client_Data" : g_state.opts.data_root;
  set_data_root(root);
  printf("Client data:     %s\n", root.c_str());
  {
    MutexLock g(g_names_mutex);
    g_wallets_dir = root + "/Wallets";
    g_current_wallet = "Default";
    g_payment_wallet = "Default";
  }
  printf("Wallets path:    %s\n", wallets_dir().c_str());
  printf("Current wallet:  %s\n\n", current_wallet().c_str());
  return RC_OK;
}

ResultCode startup_create_folders() {
  printf("Creating folder structure...\n");
  const std::string root = data_root();
  for (const std::string& dir : {root, wallets_dir(), root + "/Tasks", root + "/OldLogs"}) {
    // The first directory that cannot be created stops the loop, and start-up gets RC_FILE.
    if (!make_dirs(dir)) {
      fprintf(stderr, "ERROR: Failed to create Client_Data bootstrap directories\n");
      fprintf(stderr, "ERROR: Failed to create folder structure\n");
      return RC_FILE;
    }
  }
  printf("Folder structure created successfully.\n");
  return RC_OK;
}

ResultCode startup_instance_lock() {
  ResultCode rc = acquire_instance_lock(data_root());
  // RC_BUSY means the lock on this data root is already held, and it gets its own message. Every
  // other failure names the lock file.
  if (rc == RC_BUSY) {
    fprintf(stderr,
            "ERROR: Another instance is already running against:\n       %s\n"
            "       Close it (or wait for it to exit) before starting another.\n",
            data_root().c_str());
    return rc;
  }
  if (rc != RC_OK) {
    fprintf(stderr, "ERROR: Could not acquire the instance lock (%s)\n", instance_lock_path().c_str());
    return rc;
  }
  printf("Instance lock:   %s\n", instance_lock_path().c_str());
  return RC_OK;
}

void startup_print_configuration() {
  printf(g_state.config_loaded ? "Configuration:   Loaded from rest_core.conf\n" : "Configuration:   Using defaults\n");
  printf("  HTTP port:     %d\n", g_state.opts.port);
  printf("  Debug mode:    %s\n", g_state.opts.debug ? "enabled" : "disabled");
}

void startup_open_log() {
  // Timestamps are switched on only when the log opened.
  if (log_open(data_root() + "/main.log")) log_set_timestamps(true);
}

void startup_log_start() {
  if (g_state.opts.debug) {
    log_set_min_level(LOG_DEBUG);
    log_info(CAT_GEN, "=== DEBUG MODE ACTIVE ===");
    log_info(CAT_GEN, "Histograms: ON | Hex dumps on error: ON");
  }
  log_info(CAT_GEN, "REST Core starting — port=%d, debug=%s, config=%s", g_state.opts.port,
           g_state.opts.debug ? "on" : "off", g_state.config_loaded ? "rest_core.conf" : "defaults");
  log_info(CAT_GEN, "Instance lock held: %s (data root: %s)", instance_lock_path().c_str(), data_root().c_str());
}

void startup_write_port_file(uint16_t port) {
  const std::string path = data_root() + "/core.port";
  FILE* f = fopen(path.c_str(), "w");
  bool ok = f && fprintf(f, "%u\n", static_cast<unsigned>(port)) > 0;
  // A write error may show only at fclose, when buffered output is flushed, so its result counts
  // too.
  if (f && fclose(f) != 0) ok = false;
  if (!ok) log_warn(CAT_GEN, "Could not write port file %s", path.c_str());
}

void startup_print_serving() {
  printf("REST API server running on http://%s:%d\n", "127.0.0.1", g_state.bound_port);
  printf("Press Ctrl+C to stop.\n\n");
  fflush(stdout);
  log_info(CAT_GEN, "REST API server running on http://%s:%d", "127.0.0.1", g_state.bound_port);
}

int startup_fatal(ResultCode rc) {
  // Releases the instance lock, reports rc by its short name and closes the log. The 1 is an exit
  // code for the caller to return.
  release_instance_lock();
  fprintf(stderr, "ERROR: Failed to initialize: %s\n", short_name(rc));
  log_close();
  return 1;
}

void startup_shutdown_finish() {
  log_info(CAT_GEN, "REST client shutting down");
  // The POSIX socket layer needs no clean-up; the line stays for the log's readers.
  log_info(CAT_NET, "Winsock cleaned up");
  printf("\n%s shutdown complete.\n", PRODUCT_NAME);
  fflush(stdout);
  log_close();
}
