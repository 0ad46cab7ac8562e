// A tmpfs mounted on a scratch folder for the life of a test: a small disk that really fills up
// (root writes into an ext4 file system's reserved blocks, so only a tmpfs of its own does). Needs
// root; a test skips itself when mounted() is false. Unmounted lazily at the end, so a process still
// holding a file there cannot keep it. Test-only.
#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/test_support.h"

namespace e2e {

class TinyTmpfs {
 public:
  explicit TinyTmpfs(const char* size) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0)
      mounted_ = true;
    else
      error_ = std::strerror(errno);
  }
  ~TinyTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  TinyTmpfs(const TinyTmpfs&) = delete;
  TinyTmpfs& operator=(const TinyTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `path` until the file system is full to the last page; its size, or -1 when the file
// system did not end full (ENOSPC).
inline off_t fill_to_the_last_page(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  off_t size = 0;
  int err = 0;
  for (size_t chunk : {size_t{65536}, size_t{4096}, size_t{1}}) {
    std::string block(chunk, 'f');
    for (;;) {
      ssize_t w = ::write(fd, block.data(), block.size());
      if (w <= 0) {
        err = errno;
        break;
      }
      size += w;
    }
  }
  ::close(fd);
  return err == ENOSPC ? size : -1;
}

}  // namespace e2e
