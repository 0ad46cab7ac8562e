// The one path by which coin files, receipts, ledgers and journals reach the disk: write a
// temporary file beside the target, fsync it, run the caller's last check, rename it over the
// target and fsync the folder. A crash at any point leaves the old file or the new one, never a
// mix. Safe from any thread; callers serialise writers of the same target themselves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"

// Runs after the temporary file is complete and synced, just before the rename. A result other
// than RC_OK aborts the write: the temporary file is removed and the target left as it was.
using DurableCheck = std::function<ResultCode()>;

struct DurableOptions {
  bool sync = true;           // fsync the file and the folder (task and config files may skip it)
  DurableCheck last_check;    // optional
  // Optional; runs once, right after the rename has put the new content in place and before the
  // folder sync, so a caller can release what it held for the last check without holding it
  // through that sync. Not run when the write fails or the last check refuses it.
  std::function<void()> after_commit;
  // Create only: the rename never replaces a file already at the target; the write then fails
  // with RC_FILE and the target is left as it was (a journal's first write).
  bool no_replace = false;
};

// Writes `n` bytes to `path` durably. RC_OK, RC_INVALID_PARAM (no path), RC_FILE (any I/O
// failure, or with `no_replace` a target that exists; the target is untouched), or the last
// check's own code. The temporary file lives in
// the target's folder (so the rename never crosses file systems) with owner-only permissions; a
// failed folder sync after the rename is logged, not returned, since the new content is in place.
// Test crash points: "durable_write:before_rename" and "durable_write:after_rename".
ResultCode durable_write(const std::string& path, const void* data, size_t n, const DurableOptions& opt = {});
ResultCode durable_write(const std::string& path, const std::string& data, const DurableOptions& opt = {});

// One file of a batch: the target path and the bytes it is to hold (owned by the caller, who keeps
// them alive until durable_write_batch returns).
struct DurableBatchItem {
  std::string path;
  const void* data = nullptr;
  size_t size = 0;
};

struct DurableBatchOptions {
  bool sync = true;  // fsync every file and each folder once
  // Optional; runs after item `index` has been renamed into place, in item order (crash points
  // inside a phase, progress). Not run for items that were not renamed.
  std::function<void(size_t index)> after_rename;
};

// The batch form of durable_write for phases that write many files: every temporary file is
// written and fsynced (several at once on a few helper threads, so the file system commits their
// syncs together), then all are renamed in item order, then each folder is fsynced once. Each
// target ends holding its old content or its new content, as with durable_write. When a
// temporary file cannot be written nothing is renamed and every temporary file is removed; when a
// rename fails the items before it stay in place, the rest are not renamed and their temporary
// files are removed. *renamed (optional) receives the number of items in place. RC_OK,
// RC_INVALID_PARAM (an item without a path or with a size but no data), RC_FILE.
// Test crash point: "durable_write_batch:before_rename" (every temporary file complete).
ResultCode durable_write_batch(const std::vector<DurableBatchItem>& items, const DurableBatchOptions& opt = {},
                               size_t* renamed = nullptr);

// True for names that durable_write uses for its temporary files; listings skip them.
bool is_durable_temp_name(const std::string& file_name);
// True when the temporary name was made by this process (it carries this process's id).
bool durable_temp_of_this_process(const std::string& file_name);
// Start-up clean-up: removes the temporary files that durable_write (or another writer using its
// names) of an earlier process left in `folder` when it was killed before its rename; those of
// this process are kept, since one of its writers may be busy with them. With `recursive` the
// sub-folders are cleaned too (links are not followed). Returns the number removed.
size_t durable_sweep_temps(const std::string& folder, bool recursive);
// A fresh temporary name beside `path` of the kind listings skip; for writers that must stage a
// file in the target's folder (a copy across file systems) before renaming it into place.
std::string durable_temp_name(const std::string& path);
