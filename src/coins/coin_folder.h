// Sorted listings of coin folders. The file system returns names in no particular order, while
// coin operations take "the first" file of a folder and must do so the same way on every run, so
// every listing here is sorted bytewise. The durable writer's temporary files are never listed.
// Safe from any thread; a listing is a snapshot.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result_code.h"

// Names (not paths) of the regular files in `folder` whose name ends with `suffix` (compared
// without regard to ASCII case; empty matches all), sorted bytewise. Sub-folders and temporary files
// are left out. RC_OK; RC_NOT_FOUND when the folder does not exist; RC_FILE
// when it cannot be read; RC_INVALID_PARAM for an empty folder or no output.
ResultCode list_folder_files(const std::string& folder, std::string_view suffix, std::vector<std::string>* names);
// The coin files of a folder: list_folder_files with the suffix ".bin".
ResultCode list_coin_files(const std::string& folder, std::vector<std::string>* names);

// A sorted listing held flat: every name in one buffer, so a folder of a quarter of a million coin
// files costs a few megabytes rather than a string object per name. Views stay valid while the
// list lives and is not filled again.
class FolderNames {
 public:
  size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  std::string_view operator[](size_t i) const;
  std::string at(size_t i) const { return std::string((*this)[i]); }
  void clear();
  // Building a listing of one's own: add the names, then sort once. add() is false (nothing added)
  // when the buffer would outgrow the 32-bit offsets.
  bool add(std::string_view name);
  void sort();

 private:
  std::string buffer_;             // the names, each followed by a NUL
  std::vector<uint32_t> offsets_;  // where each name starts, in sorted name order
};
// list_folder_files into a FolderNames, keeping only the names `keep` accepts (all when empty).
// The same results, and RC_MEMORY when the names would not fit the offsets.
ResultCode list_folder_names(const std::string& folder, std::string_view suffix,
                             const std::function<bool(std::string_view name)>& keep, FolderNames* names);
// The coin files (".bin") of a folder into a FolderNames.
ResultCode list_coin_names(const std::string& folder, FolderNames* names);
// Calls `visit` for each coin file (".bin") of `folder` in the order the file system gives,
// keeping nothing: for sums and counts, where order does not matter. `visit` returns false to stop.
// The same results as list_folder_files; `visit` must not add files to the folder.
ResultCode for_each_coin_file(const std::string& folder, const std::function<bool(const std::string& name)>& visit);
