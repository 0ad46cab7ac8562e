#include "vault/census_folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "runtime/fs.h"

namespace {

bool ends_with_bin(const std::string& name) {
  const size_t n = name.size();
  return n > 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'b' && (name[n - 2] | 0x20) == 'i' &&
         (name[n - 1] | 0x20) == 'n';
}

}  // namespace

ResultCode census_list_bin(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  DIR* d = opendir(folder.c_str());
  if (!d) return errno == ENOENT ? RC_NOT_FOUND : RC_FILE;
  ResultCode rc = RC_OK;
  while (true) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) rc = RC_FILE;
      break;
    }
    std::string name = e->d_name;
    if (!ends_with_bin(name)) continue;
    struct stat st;
    if (::stat(path_join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names->push_back(std::move(name));
  }
  closedir(d);
  std::sort(names->begin(), names->end());
  return rc;
}
