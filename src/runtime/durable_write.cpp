#include "runtime/durable_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/test_seams.h"
#include "runtime/fs.h"
#include "runtime/log.h"

namespace {
const char kTempMarker[] = ".rctmp.";
// Keeps temporary names under the 255-byte limit of a file name whatever the target's name.
const size_t kMaxTempBase = 180;
// Helper threads of a batch: syncs issued together let the file system commit them as one
// journal transaction, which is where a batch gains over one durable_write per file.
const size_t kBatchSyncThreads = 16;

// Creates, writes, syncs and closes one temporary file; false (logged) on any failure, with the
// partial file removed.
bool write_temp(const std::string& tmp, const void* data, size_t n, bool sync) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_error(CAT_GEN, "durable_write: cannot create %s (errno=%d)", tmp.c_str(), errno);
    return false;
  }
  bool ok = write_all_fd(fd, data, n);
  if (ok && sync) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    log_error(CAT_GEN, "durable_write: cannot write %s (errno=%d)", tmp.c_str(), errno);
    ::unlink(tmp.c_str());
  }
  return ok;
}

}  // namespace

std::string durable_temp_name(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() > kMaxTempBase) base.resize(kMaxTempBase);
  return dir + base + kTempMarker + std::to_string(getpid()) + "." + std::to_string(counter++);
}

bool is_durable_temp_name(const std::string& file_name) { return file_name.find(kTempMarker) != std::string::npos; }

// The marker is followed by the process id (after an optional "new." that exclusive creators
// add) and a dot.
bool durable_temp_of_this_process(const std::string& name) {
  size_t at = name.rfind(kTempMarker);
  if (at == std::string::npos) return false;
  std::string rest = name.substr(at + sizeof kTempMarker - 1);
  if (rest.rfind("new.", 0) == 0) rest.erase(0, 4);
  return rest.rfind(std::to_string(getpid()) + ".", 0) == 0;
}

namespace {
size_t sweep_at(const std::string& folder, bool recursive, int depth) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  std::vector<std::string> stale, folders;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = folder + "/" + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive) folders.push_back(full);
    } else if (S_ISREG(st.st_mode) && is_durable_temp_name(name) && !durable_temp_of_this_process(name)) {
      stale.push_back(full);
    }
  }
  ::closedir(d);
  size_t removed = 0;
  for (const std::string& f : stale) {
    if (::unlink(f.c_str()) == 0) {
      log_info(CAT_GEN, "Removed temporary file left by an interrupted write: %s", f.c_str());
      ++removed;
    }
  }
  // Wallet trees are a few levels deep; the limit only guards against a pathological tree.
  if (depth < 16)
    for (const std::string& f : folders) removed += sweep_at(f, true, depth + 1);
  return removed;
}
}  // namespace

size_t durable_sweep_temps(const std::string& folder, bool recursive) {
  if (folder.empty()) return 0;
  return sweep_at(folder, recursive, 0);
}

ResultCode durable_write(const std::string& path, const void* data, size_t n, const DurableOptions& opt) {
  if (path.empty() || path.back() == '/' || (n > 0 && !data)) return RC_INVALID_PARAM;
  std::string tmp = durable_temp_name(path);
  if (!write_temp(tmp, data, n, opt.sync)) return RC_FILE;
  test_crash_point("durable_write:before_rename");
  if (opt.last_check) {
    ResultCode rc = opt.last_check();
    if (rc != RC_OK) {
      ::unlink(tmp.c_str());
      return rc;
    }
  }
  if (opt.no_replace) {
    int err = 0;
    if (rename_noreplace(tmp, path, &err) != RC_OK) {
      if (err == EEXIST)
        log_error(CAT_GEN, "durable_write: %s exists, not replaced", path.c_str());
      else
        log_error(CAT_GEN, "durable_write: rename failed (errno=%d): %s -> %s", err, tmp.c_str(), path.c_str());
      ::unlink(tmp.c_str());
      return RC_FILE;
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    log_error(CAT_GEN, "durable_write: rename failed (errno=%d): %s -> %s", errno, tmp.c_str(), path.c_str());
    ::unlink(tmp.c_str());
    return RC_FILE;
  }
  test_crash_point("durable_write:after_rename");
  if (opt.after_commit) opt.after_commit();
  // The new content is in place either way; a failed folder sync only weakens its durability
  // against power loss, so it is reported in the log, not to the caller.
  if (opt.sync && !sync_folder_of(path)) log_warn(CAT_GEN, "durable_write: folder sync failed for %s", path.c_str());
  return RC_OK;
}

ResultCode durable_write(const std::string& path, const std::string& data, const DurableOptions& opt) {
  return durable_write(path, data.data(), data.size(), opt);
}

ResultCode durable_write_batch(const std::vector<DurableBatchItem>& items, const DurableBatchOptions& opt,
                               size_t* renamed) {
  if (renamed) *renamed = 0;
  for (const DurableBatchItem& it : items) {
    if (it.path.empty() || it.path.back() == '/' || (it.size > 0 && !it.data)) return RC_INVALID_PARAM;
  }
  if (items.empty()) return RC_OK;
  std::vector<std::string> temps(items.size());
  for (size_t i = 0; i < items.size(); ++i) temps[i] = durable_temp_name(items[i].path);

  // Phase 1: every temporary file complete and synced, a few at a time in parallel.
  std::vector<char> written(items.size(), 0);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&]() {
    for (size_t i = next++; i < items.size() && !failed.load(); i = next++) {
      if (write_temp(temps[i], items[i].data, items[i].size, opt.sync)) {
        written[i] = 1;
      } else {
        failed = true;
      }
    }
  };
  const size_t helpers = std::min(kBatchSyncThreads, items.size()) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread still does all the work that is left
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  if (failed) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (written[i]) ::unlink(temps[i].c_str());
    }
    return RC_FILE;
  }
  test_crash_point("durable_write_batch:before_rename");

  // Phase 2: renames in item order; phase 3: each folder synced once.
  ResultCode rc = RC_OK;
  size_t done = 0;
  for (; done < items.size(); ++done) {
    if (::rename(temps[done].c_str(), items[done].path.c_str()) != 0) {
      log_error(CAT_GEN, "durable_write: rename failed (errno=%d): %s -> %s", errno, temps[done].c_str(),
                items[done].path.c_str());
      rc = RC_FILE;
      break;
    }
    if (renamed) *renamed = done + 1;
    if (opt.after_rename) opt.after_rename(done);
  }
  for (size_t i = done; i < items.size(); ++i) ::unlink(temps[i].c_str());
  if (opt.sync) {
    std::set<std::string> folders;
    for (size_t i = 0; i < done; ++i) {
      const std::string& p = items[i].path;
      size_t slash = p.rfind('/');
      folders.insert(slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash)));
    }
    for (const std::string& f : folders) {
      if (!sync_folder_of(f + "/x")) log_warn(CAT_GEN, "durable_write: folder sync failed for %s", f.c_str());
    }
  }
  return rc;
}
