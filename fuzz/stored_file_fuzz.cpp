// Feeds arbitrary bytes to the readers of files the service wrote earlier and reads back from
// disk, as a damaged or hand-edited file would be: a task file (the first byte even) or a receipt
// (odd). A task file that reads as undamaged must hand on a `data` member that is one valid JSON
// value, since the tasks endpoint embeds it in its reply as it is; a receipt must be read whole.
// The seed corpus holds task files and receipts as the writers make them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_scan.h"
#include "coins/receipts.h"
#include "fuzz_scratch.h"
#include "runtime/task_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string wallet = fuzzfix::scratch_root() + "/Wallets/Default";
  static const char kTaskId[] = "Dec-09-25_10-34-07-am-3fa2";
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    fuzzfix::plant_file(task_file_path(kTaskId), data + 1, size - 1);
    TaskRecord record;
    TaskFileProblem problem = TASK_FILE_OK;
    const ResultCode rc = task_read(kTaskId, &record, &problem);
    if (rc == RC_OK && !record.damaged) {
      if (record.has_data && !json_text_is_valid(record.data)) __builtin_trap();
      if (record.task_id.empty()) __builtin_trap();
    }
    if (rc == RC_OK && record.damaged && (record.status != "failed" || record.has_data)) __builtin_trap();
  } else {
    fuzzfix::plant_file(wallet + "/Receipts/r.json", data + 1, size - 1);
    std::string content;
    const ReceiptReadOutcome outcome = receipt_read(wallet, "r.json", &content);
    if (outcome == RR_OK && content.size() != size - 1) __builtin_trap();
    (void)receipt_text_is_json(content);
  }
  return 0;
}
