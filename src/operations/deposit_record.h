// The deposit record: a small file a deposit keeps in its wallet's Suspect folder, named
// "<task id>.deposit", from before its first coin is POWNed until its ledger row is written. It
// is how a crash between grading and the ledger row still gets the row at the next start: the
// boot scan finds the record even when no coin of the deposit is left in Suspect. It holds the
// task identifier and the memo, nothing secret. Written through the durable writer. Safe from any
// thread; one deposit writes one record.
#pragma once
#include <string>
#include <vector>

#include "base/result_code.h"

struct DepositRecord {
  std::string task_id;
  std::string memo;
};

inline constexpr char kDepositRecordSuffix[] = ".deposit";

// Writes `<suspect>/<task id>.deposit`. RC_OK, RC_INVALID_PARAM (not a task identifier), RC_FILE.
ResultCode deposit_record_write(const std::string& suspect_folder, const DepositRecord& record);
// Reads the record of `task_id`. RC_OK, RC_INVALID_PARAM, RC_NOT_FOUND, RC_CORRUPT_FILE, RC_FILE.
ResultCode deposit_record_read(const std::string& suspect_folder, const std::string& task_id, DepositRecord* out);
// The task identifiers of the records in `suspect_folder`, sorted. A missing folder gives none.
ResultCode deposit_record_list(const std::string& suspect_folder, std::vector<std::string>* task_ids);
// Removes the record (RC_OK also when it was already gone) and syncs the folder.
ResultCode deposit_record_remove(const std::string& suspect_folder, const std::string& task_id);
