/*
 * Holds the data root: the path given to set_data_root, or, while none or an empty one is set, the
 * Client_Data folder beside the running executable, found through /proc/self/exe.
 */
#include "runtime/data_root.h"

#include <limits.h>
#include <unistd.h>

#include "base/mutex.h"

namespace {
// Guards g_root; written once at start-up, read everywhere.
Mutex g_root_mutex;
std::string g_root GUARDED_BY(g_root_mutex);
}  // namespace

std::string executable_dir() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so one byte is held back and the string is built from the
  // returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string data_root() {
  {
    MutexLock g(g_root_mutex);
    if (!g_root.empty()) return g_root;
  }
  return executable_dir() + "/Client_Data";
}

void set_data_root(const std::string& path) {
  MutexLock g(g_root_mutex);
  g_root = path;
}
