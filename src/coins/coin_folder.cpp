/*
 * Lists the regular files of a folder whose names end in a given suffix, leaving out temporary
 * names. The result goes into a sorted vector of strings, into a flat sorted FolderNames, or name
 * by name to a visitor. All three routes go through read_folder, which hands each accepted name to
 * a callback that can stop the scan. FolderNames keeps every name NUL-terminated in one buffer and
 * sorts a vector of 32-bit offsets instead of the strings. It must be sorted after filling for its
 * order to hold.
 */
#include "coins/coin_folder.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "runtime/durable_write.h"

namespace {

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  // Only ASCII letters are folded, so names ending in ".BIN" or ".Bin" match ".bin". An empty
  // suffix matches every name.
  if (s.size() < suffix.size()) return false;
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = tail[i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The durable writer's own marker and the ".tmp" files an interrupted writer of an earlier
// version may have left.
bool is_temp_name(const std::string& name) { return is_durable_temp_name(name) || ends_with_nocase(name, ".tmp"); }

}  // namespace

namespace {

// Reads the regular, non-temporary files of `folder` ending with `suffix`, one name at a time.
ResultCode read_folder(const std::string& folder, std::string_view suffix,
                       const std::function<bool(std::string& name)>& take) {
  DIR* dir = ::opendir(folder.c_str());
  // A missing path, or a path that is not a folder, gives RC_NOT_FOUND. Any other open failure
  // gives RC_FILE.
  if (!dir) return errno == ENOENT || errno == ENOTDIR ? RC_NOT_FOUND : RC_FILE;
  ResultCode rc = RC_OK;
  std::string name;
  for (;;) {
    // readdir returns null both at the end of the folder and on an error. Only errno, cleared
    // before each call, tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) rc = RC_FILE;
      break;
    }
    name = e->d_name;
    if (name.empty() || name == "." || name == ".." || is_temp_name(name) || !ends_with_nocase(name, suffix)) continue;
    bool regular = e->d_type == DT_REG;
    // When the entry type is unknown or is a symbolic link, stat follows the link. A link to a
    // regular file is then listed, and a link to a folder is not.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      std::string path = folder + "/" + name;
      regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    // The callback gets the name by reference and may move it. Returning false ends the scan with
    // whatever rc holds.
    if (regular && !take(name)) break;
  }
  ::closedir(dir);
  return rc;
}

}  // namespace

ResultCode list_folder_files(const std::string& folder, std::string_view suffix, std::vector<std::string>* names) {
  if (folder.empty() || !names) return RC_INVALID_PARAM;
  // The output is cleared first and filled only on success, so an error leaves it empty.
  names->clear();
  std::vector<std::string> found;
  ResultCode rc = read_folder(folder, suffix, [&found](std::string& name) {
    found.push_back(std::move(name));
    return true;
  });
  if (rc != RC_OK) return rc;
  std::sort(found.begin(), found.end());
  *names = std::move(found);
  return RC_OK;
}

std::string_view FolderNames::operator[](size_t i) const {
  // The name runs to its NUL, so i must be below size(). The view points into buffer_, and a later
  // add() may move that buffer.
  const char* p = buffer_.data() + offsets_[i];
  return std::string_view(p);
}

void FolderNames::clear() {
  buffer_.clear();
  // Capacity is released as well, so a list kept after listing a large folder does not go on
  // holding that memory.
  buffer_.shrink_to_fit();
  offsets_.clear();
  offsets_.shrink_to_fit();
}

bool FolderNames::add(std::string_view name) {
  // Every offset must fit uint32_t, and the +1 counts the NUL. When add refuses, nothing is
  // changed.
  if (buffer_.size() + name.size() + 1 > UINT32_MAX) return false;
  offsets_.push_back(static_cast<uint32_t>(buffer_.size()));
  buffer_.append(name);
  buffer_.push_back('\0');
  return true;
}

void FolderNames::sort() {
  const char* base = buffer_.data();
  // Only the offsets move. base stays valid because the buffer is not touched while sorting.
  std::sort(offsets_.begin(), offsets_.end(),
            [base](uint32_t a, uint32_t b) { return std::string_view(base + a) < std::string_view(base + b); });
  buffer_.shrink_to_fit();
  offsets_.shrink_to_fit();
}

ResultCode list_folder_names(const std::string& folder, std::string_view suffix,
                             const std::function<bool(std::string_view name)>& keep, FolderNames* names) {
  if (folder.empty() || !names) return RC_INVALID_PARAM;
  names->clear();
  bool too_many = false;
  ResultCode rc = read_folder(folder, suffix, [&](std::string& name) {
    // A name that keep rejects is skipped and the scan goes on. A failed add stops the scan.
    if (keep && !keep(name)) return true;
    too_many = !names->add(name);
    return !too_many;
  });
  // Running out of offset room becomes RC_MEMORY only if the folder was otherwise read without
  // error. Any error leaves the list empty rather than partly filled.
  if (rc == RC_OK && too_many) rc = RC_MEMORY;
  if (rc != RC_OK) {
    names->clear();
    return rc;
  }
  names->sort();
  return RC_OK;
}

ResultCode list_coin_names(const std::string& folder, FolderNames* names) {
  return list_folder_names(folder, ".bin", nullptr, names);
}

ResultCode for_each_coin_file(const std::string& folder, const std::function<bool(const std::string& name)>& visit) {
  if (folder.empty() || !visit) return RC_INVALID_PARAM;
  return read_folder(folder, ".bin", [&visit](std::string& name) { return visit(name); });
}

ResultCode list_coin_files(const std::string& folder, std::vector<std::string>* names) {
  return list_folder_files(folder, ".bin", names);
}
