/*
 * Keeps each deposit's record as a small JSON file (task id and memo) in a Suspect folder, named
 * from the task id. Writing goes through the durable writer. Reading caps the size and requires
 * the stored task id to match the file name. Listing derives the ids from file names, and removal
 * syncs the folder after a successful delete.
 */
#include "operations/deposit_record.h"

#include <cstring>

#include "base/json_scan.h"
#include "base/json_writer.h"
#include "coins/coin_folder.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/task_registry.h"

namespace {
// Largest record file accepted; reading rejects anything bigger as corrupt.
constexpr size_t kMaxRecordBytes = 4096;

std::string record_path(const std::string& folder, const std::string& task_id) {
  return path_join(folder, task_id + kDepositRecordSuffix);
}
}  // namespace

ResultCode deposit_record_write(const std::string& suspect_folder, const DepositRecord& record) {
  if (suspect_folder.empty() || !task_id_valid(record.task_id)) return RC_INVALID_PARAM;
  JsonBuilder json;
  json.begin_object();
  json.member_string("task_id", record.task_id);
  // The memo is stored cut to 256 by utf8_safe_copy.
  json.member_string("memo", utf8_safe_copy(record.memo, 256));
  json.end_object();
  if (!json.ok()) return RC_ERROR;
  return durable_write(record_path(suspect_folder, record.task_id), json.text());
}

ResultCode deposit_record_read(const std::string& suspect_folder, const std::string& task_id, DepositRecord* out) {
  if (suspect_folder.empty() || !task_id_valid(task_id) || !out) return RC_INVALID_PARAM;
  const std::string path = record_path(suspect_folder, task_id);
  if (!exists(path)) return RC_NOT_FOUND;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return RC_FILE;
  // One byte beyond the cap is read, so an oversized file comes back as 4097 bytes and fails the
  // size check below.
  std::string text(kMaxRecordBytes + 1, '\0');
  text.resize(fread(text.data(), 1, text.size(), f));
  fclose(f);
  if (text.size() > kMaxRecordBytes || !json_text_is_valid(text)) return RC_CORRUPT_FILE;
  DepositRecord r;
  // A record whose task id differs from its file name counts as corrupt. A missing memo is
  // tolerated, since that scan's result is ignored.
  if (json_scan_member(text, "task_id", r.task_id) != RC_OK || r.task_id != task_id) return RC_CORRUPT_FILE;
  json_scan_member(text, "memo", r.memo);
  *out = std::move(r);
  return RC_OK;
}

ResultCode deposit_record_list(const std::string& suspect_folder, std::vector<std::string>* task_ids) {
  if (!task_ids) return RC_INVALID_PARAM;
  task_ids->clear();
  std::vector<std::string> names;
  ResultCode rc = list_folder_files(suspect_folder, kDepositRecordSuffix, &names);
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return rc;
  const size_t suffix = std::strlen(kDepositRecordSuffix);
  for (const std::string& n : names) {
    // The suffix compare of the listing ignores case; a record name is written exactly.
    if (n.size() <= suffix || n.compare(n.size() - suffix, suffix, kDepositRecordSuffix) != 0) continue;
    // For example, "abc.deposit" gives "abc"; names that are not valid task ids are dropped.
    std::string id = n.substr(0, n.size() - suffix);
    if (task_id_valid(id)) task_ids->push_back(std::move(id));
  }
  return RC_OK;
}

ResultCode deposit_record_remove(const std::string& suspect_folder, const std::string& task_id) {
  if (suspect_folder.empty() || !task_id_valid(task_id)) return RC_INVALID_PARAM;
  const std::string path = record_path(suspect_folder, task_id);
  ResultCode rc = remove_file(path);
  // The folder is synced only when the remove succeeded.
  if (rc == RC_OK) sync_folder_of(path);
  return rc;
}
