/*
 * Lists a folder's coin files through one directory walk that keeps entries whose name ends in
 * .bin, in any letter case, and are not directories, passing each name to a sink. The two public
 * listings differ only in where the names go, and both sort whatever was read, even after an
 * error.
 */
#include "vault/census_folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "runtime/fs.h"

namespace {

// True for names longer than four bytes ending in a dot and b, i, n in either case; OR-ing 0x20
// lowercases an ASCII capital, so a bare ".bin" does not match.
bool ends_with_bin(const std::string& name) {
  const size_t n = name.size();
  return n > 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'b' && (name[n - 2] | 0x20) == 'i' &&
         (name[n - 1] | 0x20) == 'n';
}

}  // namespace

namespace {

// The census entries of a folder, one name at a time, in the file system's order.
ResultCode read_census(const std::string& folder, const std::function<bool(std::string& name)>& take) {
  DIR* d = opendir(folder.c_str());
  if (!d) return errno == ENOENT ? RC_NOT_FOUND : RC_FILE;
  ResultCode rc = RC_OK;
  while (true) {
    // Reset so that a null from readdir can tell the end of the folder from a read error.
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) rc = RC_FILE;
      break;
    }
    std::string name = e->d_name;
    if (!ends_with_bin(name)) continue;
    struct stat st;
    // Only an entry that stat reports as a directory is skipped; a failed stat keeps the name.
    if (::stat(path_join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (!take(name)) {
      rc = RC_MEMORY;
      break;
    }
  }
  closedir(d);
  return rc;
}

}  // namespace

ResultCode census_list_bin(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  ResultCode rc = read_census(folder, [names](std::string& name) {
    names->push_back(std::move(name));
    return true;
  });
  // Sorted even when the walk stopped early, so a partial listing keeps a stable order.
  std::sort(names->begin(), names->end());
  return rc;
}

ResultCode census_list_bin(const std::string& folder, FolderNames* names) {
  names->clear();
  ResultCode rc = read_census(folder, [names](std::string& name) { return names->add(name); });
  names->sort();
  return rc;
}
