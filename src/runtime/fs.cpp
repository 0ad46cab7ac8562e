/*
 * File-system helpers on POSIX calls: folder creation, type and size tests, listing, copying,
 * moving, appending a unique line, path joining and syncing. A move first tries a rename. Only
 * when the rename fails across file systems (EXDEV) does it stage a copy beside the target under a
 * durable_temp_name, compare sizes, sync it, put it in place, sync the folder and then remove the
 * source. If the source cannot be removed, the destination is removed instead, so one file never
 * keeps two names. list_dir hides those temporary names, and append_unique_line resolves relative
 * names against data_root().
 */
#include "runtime/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/test_seams.h"
#include "runtime/data_root.h"
#include "runtime/durable_write.h"
#include "runtime/log.h"

namespace {
// make_dirs and make_dirs_full refuse longer paths with RC_INVALID_PARAM.
const size_t kMaxPath = 4095;
// Size of the stack buffer copy_fd reads into and writes out of.
const size_t kChunk = 8192;

// make_dirs' split loop only cuts at '/', so a backslash inside the path stays part of a name
// there.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// Copies the whole of `in` to `out` in fixed chunks; false on a read error or a short write.
bool copy_fd(int in, int out) {
  char buf[kChunk];
  for (;;) {
    // A read interrupted by a signal is retried; a read of zero bytes is end of file and ends the
    // copy successfully.
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    if (!write_all_fd(out, buf, static_cast<size_t>(r))) return false;
  }
}

// Copies `in` into the freshly created `out` (the file `to`) and closes both; a read error, short
// write or failed close removes `to`, so no partial copy is left behind.
ResultCode copy_and_close(int in, int out, const std::string& to) {
  bool ok = copy_fd(in, out);
  ::close(in);
  // close can report a write error that was deferred, so its result counts toward success.
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(to.c_str());
    return RC_FILE;
  }
  return RC_OK;
}

// A copy onto the file itself would truncate the only copy before reading it.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // If either stat fails, for example because `to` does not exist yet, the files are not the same
  // and the copy goes ahead.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/", "/a/b" gives "/a".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_path(const std::string& path, bool folder) {
  // O_DIRECTORY makes the open fail unless the folder path really names a folder.
  int fd = ::open(path.c_str(), (folder ? (O_RDONLY | O_DIRECTORY) : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

ResultCode make_dir(const std::string& path) {
  if (path.empty()) return RC_INVALID_PARAM;
  if (::mkdir(path.c_str(), 0755) == 0) return RC_OK;
  // A non-folder already at the path also raises EEXIST, and that case falls through to RC_FILE.
  if (errno == EEXIST && is_dir(path)) return RC_OK;
  return RC_FILE;
}

ResultCode make_dirs(const std::string& path) {
  if (path.empty() || path.size() > kMaxPath) return RC_INVALID_PARAM;
  std::string p = path;
  while (p.size() > 1 && is_sep(p.back())) p.pop_back();
  if (is_dir(p)) return RC_OK;
  // Creates each prefix that ends at a '/' and then the whole path. "/a/b" tries "/a" and then
  // "/a/b"; prefixes that already exist pass through make_dir's EEXIST branch. For "./x" the "."
  // prefix is skipped.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (make_dir(prefix) != RC_OK) return RC_FILE;
  }
  return RC_OK;
}

ResultCode make_dirs_full(const std::string& path) {
  if (path.empty() || path.size() > kMaxPath) return RC_INVALID_PARAM;
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  // Only absolute paths are accepted once backslashes are turned into slashes; p[0] is safe
  // because the empty path was refused above.
  if (p[0] != '/') return RC_INVALID_PARAM;
  if (!is_dir("/")) return RC_FILE;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return make_dirs(p);
}

bool is_dir(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder; the same holds for is_file and
  // exists.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string wallet_dir(const std::string& name) {
  // An empty wallet name maps to the Default wallet's folder.
  return data_root() + "/Wallets/" + (name.empty() ? std::string("Default") : name);
}

std::string base_name(const std::string& path) {
  // Either separator ends the name: "x\\y" and "x/y" both give "y".
  size_t i = path.find_last_of("/\\");
  return i == std::string::npos ? path : path.substr(i + 1);
}

ResultCode last_component(const std::string& path, std::string* out) {
  if (!out) return RC_INVALID_PARAM;
  size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1])) --end;
  if (end == 0) return RC_INVALID_PARAM;
  *out = base_name(path.substr(0, end));
  return out->empty() ? RC_INVALID_PARAM : RC_OK;
}

bool file_size(const std::string& path, uint64_t* out) {
  if (path.empty() || !out) return false;
  // The size comes from fstat on the opened file; a folder or other non-regular file reports false
  // and leaves *out untouched.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) *out = static_cast<uint64_t>(st.st_size);
  ::close(fd);
  return ok;
}

bool free_space(const std::string& folder, uint64_t* out) {
  if (folder.empty() || !out) return false;
  struct statvfs sv;
  if (::statvfs(folder.c_str(), &sv) != 0) return false;
  *out = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  return true;
}

ResultCode atomic_rename(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return RC_INVALID_PARAM;
  // Replaces an existing `to` in one step; it does not fall back to copying across file systems,
  // unlike move_file.
  if (::rename(from.c_str(), to.c_str()) == 0) return RC_OK;
  log_warn(CAT_GEN, "fs_atomic_rename failed (errno=%d): %s -> %s", errno, from.c_str(), to.c_str());
  return RC_FILE;
}

ResultCode copy_file(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return RC_INVALID_PARAM;
  if (same_file(from, to)) return RC_INVALID_PARAM;
  // The source is opened before the destination is truncated, so a missing source never empties an
  // existing `to`.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int e = errno;
    log_error(CAT_GEN, "fs_copy_file: cannot open source '%s' (errno=%d: %s)", from.c_str(), e, strerror(e));
    return RC_FILE;
  }
  // A new destination gets owner-only permissions; an existing one is truncated and keeps its
  // mode.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    log_error(CAT_GEN, "fs_copy_file: cannot open dest '%s' (errno=%d: %s)", to.c_str(), e, strerror(e));
    ::close(in);
    return RC_FILE;
  }
  return copy_and_close(in, out, to);
}

ResultCode copy_file_noreplace(const std::string& from, const std::string& to, bool* existed) {
  if (existed) *existed = false;
  if (from.empty() || to.empty()) return RC_INVALID_PARAM;
  // O_EXCL makes the existence test and the creation one step. An existing target returns RC_OK
  // with *existed true and is left untouched, so callers must read `existed` to know whether
  // anything was copied.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    if (errno == EEXIST) {
      if (existed) *existed = true;
      return RC_OK;
    }
    log_error(CAT_CMD, "fs_copy_file_noreplace: cannot create dest '%s' (errno=%d)", to.c_str(), errno);
    return RC_FILE;
  }
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    log_error(CAT_CMD, "fs_copy_file_noreplace: cannot open source '%s' (errno=%d)", from.c_str(), errno);
    ::close(out);
    ::unlink(to.c_str());
    return RC_FILE;
  }
  return copy_and_close(in, out, to);
}

ResultCode move_file(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return RC_INVALID_PARAM;
  int err = 0;
  // The test seam forces the cross-file-system path without needing a second file system.
  if (test_seam_on("FORCE_EXDEV")) {
    err = EXDEV;
  } else {
    if (::rename(from.c_str(), to.c_str()) == 0) return RC_OK;
    err = errno;
  }
  log_warn(CAT_GEN, "fs_move_file: rename failed (errno=%d: %s): %s -> %s", err, strerror(err), from.c_str(),
           to.c_str());
  // Only a move across file systems may fall back to copying; any other failure (missing source,
  // no permission) would fail the copy too, or worse, succeed where the rename was refused.
  if (err != EXDEV) return RC_FILE;

  uint64_t src_size = 0;
  // The source size is taken before the copy and compared with the staged copy afterwards.
  if (!file_size(from, &src_size)) {
    log_error(CAT_GEN, "Failed to get source file size: %s", from.c_str());
    return RC_FILE;
  }
  // Staged beside the destination and renamed into place, so a failed copy never truncates or
  // removes a file already standing at `to`.
  const std::string staged = durable_temp_name(to);
  ResultCode rc = copy_file(from, staged);
  if (rc != RC_OK) {
    log_error(CAT_GEN, "Failed to copy file for cross-volume move: %s -> %s", from.c_str(), to.c_str());
    ::unlink(staged.c_str());
    return rc;
  }
  uint64_t dst_size = 0;
  if (!file_size(staged, &dst_size) || dst_size != src_size) {
    log_error(CAT_GEN, "Cross-volume move verification failed: size mismatch (src=%llu, dst=%llu) for %s",
              static_cast<unsigned long long>(src_size), static_cast<unsigned long long>(dst_size), to.c_str());
    ::unlink(staged.c_str());
    return RC_FILE;
  }
  // The copy must be on disk before the only other copy goes away.
  if (!sync_file(staged) || ::rename(staged.c_str(), to.c_str()) != 0) {
    log_error(CAT_GEN, "Cross-volume move: cannot sync or place %s; keeping the source", to.c_str());
    ::unlink(staged.c_str());
    return RC_FILE;
  }
  // The folder-sync result is not checked; the new name is already in place.
  sync_folder_of(to);
  // The source goes last. If it cannot be removed the destination is removed instead, so the
  // source remains the only copy.
  if (::unlink(from.c_str()) != 0) {
    log_error(CAT_GEN,
              "Failed to delete source after cross-volume move: %s (removing destination copy to prevent "
              "duplicates)",
              from.c_str());
    ::unlink(to.c_str());
    return RC_FILE;
  }
  log_debug(CAT_GEN, "Cross-volume move completed: %s -> %s", from.c_str(), to.c_str());
  return RC_OK;
}

namespace {
// Places `from` at `to` by a hard link and drops the old name; refuses an existing `to` (EEXIST)
// like the rename flag. errno is kept for the caller on failure.
bool link_then_unlink(const std::string& from, const std::string& to) {
  // link fails with EEXIST when `to` exists, and never replaces it.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());  // never two names for one coin
    errno = err;
    return false;
  }
  return true;
}
}  // namespace

ResultCode move_file_noreplace(const std::string& from, const std::string& to, bool* existed) {
  if (existed) *existed = false;
  if (from.empty() || to.empty()) return RC_INVALID_PARAM;
  int err = 0;
  if (test_seam_on("FORCE_EXDEV")) {
    err = EXDEV;
  } else {
    // RENAME_NOREPLACE refuses an existing `to` with EEXIST in the same atomic step as the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return RC_OK;
    err = errno;
    // A file system without the flag refuses it with EINVAL: a hard link never replaces either.
    if (err == EINVAL || err == ENOSYS) {
      if (link_then_unlink(from, to)) return RC_OK;
      err = errno;
    }
  }
  // Across file systems an existing `to` is caught before copying anything. Unlike
  // copy_file_noreplace, an existing destination returns RC_FILE here, with *existed set.
  if (err == EEXIST || (err == EXDEV && exists(to))) {
    if (existed) *existed = true;
    log_warn(CAT_GEN, "fs_move_file_noreplace: destination exists, not replaced: %s -> %s", from.c_str(), to.c_str());
    return RC_FILE;
  }
  if (err != EXDEV) {
    log_warn(CAT_GEN, "fs_move_file_noreplace: rename failed (errno=%d: %s): %s -> %s", err, strerror(err),
             from.c_str(), to.c_str());
    return RC_FILE;
  }
  uint64_t src_size = 0;
  if (!file_size(from, &src_size)) {
    log_error(CAT_GEN, "Failed to get source file size: %s", from.c_str());
    return RC_FILE;
  }
  // Staged beside the destination, synced, then linked into place: the link fails rather than
  // replace a file that appeared at `to` meanwhile.
  const std::string staged = durable_temp_name(to);
  ResultCode rc = copy_file(from, staged);
  uint64_t dst_size = 0;
  if (rc != RC_OK || !file_size(staged, &dst_size) || dst_size != src_size || !sync_file(staged)) {
    log_error(CAT_GEN, "Failed to copy file for cross-volume move: %s -> %s", from.c_str(), to.c_str());
    ::unlink(staged.c_str());
    return RC_FILE;
  }
  // The staged copy is linked into place rather than renamed, so a file that appeared at `to`
  // during the copy is refused, not overwritten.
  if (::link(staged.c_str(), to.c_str()) != 0) {
    const int lerr = errno;
    ::unlink(staged.c_str());
    if (lerr == EEXIST && existed) *existed = true;
    log_error(CAT_GEN, "Cross-volume move: cannot place %s (errno=%d); keeping the source", to.c_str(), lerr);
    return RC_FILE;
  }
  ::unlink(staged.c_str());
  sync_folder_of(to);
  if (::unlink(from.c_str()) != 0) {
    log_error(CAT_GEN,
              "Failed to delete source after cross-volume move: %s (removing destination copy to prevent "
              "duplicates)",
              from.c_str());
    ::unlink(to.c_str());
    return RC_FILE;
  }
  return RC_OK;
}

ResultCode append_unique_line(const std::string& file, const std::string& line) {
  if (file.empty() || line.empty()) return RC_INVALID_PARAM;
  std::string path = file[0] == '/' ? file : path_join(data_root(), file);
  // Backslashes become slashes and trailing CR/LF are stripped, so "a\\b\r\n" is stored and
  // compared as "a/b". An embedded line feed is refused.
  std::string want = line;
  std::replace(want.begin(), want.end(), '\\', '/');
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  if (want.empty() || want.find('\n') != std::string::npos) return RC_INVALID_PARAM;

  bool ends_with_newline = true;
  {
    std::ifstream in(path, std::ios::binary);
    std::string have;
    // A missing or empty file never enters the loop, so ends_with_newline stays true. getline hits
    // eof only on a last line without a line feed. Stored lines are compared with trailing CRs
    // removed.
    while (in && std::getline(in, have)) {
      ends_with_newline = !in.eof();
      while (!have.empty() && have.back() == '\r') have.pop_back();
      if (have == want) return RC_OK;
    }
  }
  // "ab" creates the file when it does not exist yet.
  FILE* f = fopen(path.c_str(), "ab");
  if (!f) {
    log_error(CAT_GEN, "Failed to open %s for appending", path.c_str());
    return RC_FILE;
  }
  // A last line without its line feed would otherwise be glued to the new one.
  std::string text = (ends_with_newline ? "" : "\n") + want + "\n";
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    log_error(CAT_GEN, "Failed to open %s for appending", path.c_str());
    return RC_FILE;
  }
  log_info(CAT_GEN, "Added '%s' to %s", want.c_str(), base_name(path).c_str());
  return RC_OK;
}

ResultCode list_dir(const std::string& folder, ListKind kind, std::vector<std::string>* names) {
  if (folder.empty() || !names) return RC_INVALID_PARAM;
  names->clear();
  DIR* d = ::opendir(folder.c_str());
  // A missing folder, or a path naming something other than a folder, reports RC_NOT_FOUND; other
  // open failures report RC_FILE.
  if (!d) return errno == ENOENT || errno == ENOTDIR ? RC_NOT_FOUND : RC_FILE;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Temporary files of durable writes are never listed.
    if (is_durable_temp_name(name)) continue;
    bool dir = false, file = false;
    if (e->d_type == DT_DIR) {
      dir = true;
    } else if (e->d_type == DT_REG) {
      file = true;
    } else {
      // Links and file systems without d_type: ask stat, which follows the link.
      struct stat st;
      std::string full = path_join(folder, name);
      if (::stat(full.c_str(), &st) == 0) {
        dir = S_ISDIR(st.st_mode);
        file = S_ISREG(st.st_mode);
      }
    }
    // `kind` is a bit mask. Entries that are neither folders nor regular files, such as sockets or
    // broken links, are never listed.
    if ((dir && (kind & LIST_DIRS)) || (file && (kind & LIST_FILES))) names->push_back(name);
  }
  ::closedir(d);
  // Names are sorted so callers see the same order whatever readdir returned.
  std::sort(names->begin(), names->end());
  return RC_OK;
}

ResultCode remove_file(const std::string& path) {
  if (path.empty()) return RC_INVALID_PARAM;
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return RC_OK;
  return RC_FILE;
}

// Exactly one slash joins the parts: ("a/","/b") and ("a","b") both give "a/b". An empty side
// returns the other unchanged.
std::string path_join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  bool a_sep = a.back() == '/';
  bool b_sep = b.front() == '/';
  if (a_sep && b_sep) return a + b.substr(1);
  if (a_sep || b_sep) return a + b;
  return a + "/" + b;
}

// Loops over partial writes and retries EINTR. A write of zero bytes is treated as failure, so the
// loop cannot spin forever.
bool write_all_fd(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sync_file(const std::string& path) { return !path.empty() && sync_path(path, false); }

// Syncs the folder that holds `path`: "/d/f" syncs "/d", and a bare "f" syncs ".".
bool sync_folder_of(const std::string& path) { return !path.empty() && sync_path(parent_of(path), true); }
