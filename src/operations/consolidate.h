// Consolidation: fewer coin files in a wallet's Bank. Ten coins of one denomination are joined on
// the servers into one coin of the next (services/join.h), round after round and in cascade, the
// lowest denomination first. Runs as a task that holds the wallet's lock for its whole run, so no
// other operation moves the wallet's coins meanwhile; each round's key coin is chosen afresh and is
// never one of that round's sources nor a coin an earlier round consumed. A join journal a crash
// left behind is settled before the first round. No ledger row or receipt: the wallet's value does
// not change.
//
// consolidate_start may be called from any thread (the HTTP thread in practice); the body runs on
// the task runner's worker.
#pragma once
#include <string>

#include "base/result_code.h"

struct ConsolidateRequest {
  std::string wallet;
  bool complete = false;    // complete: join while 10 remain; tidy: while 11 remain (one stays)
  bool has_filter = false;  // join only `filter`'s coins
  int filter = 0;
  int max_rounds = 1000;    // 1 to 10000
};

// Starts the consolidation task ("Consolidating wallet..."). RC_OK with the identifier;
// RC_INVALID_PARAM; RC_FILE (no task file, nothing started); RC_ERROR (no thread: the task is
// failed with "Failed to spawn consolidate thread").
ResultCode consolidate_start(const ConsolidateRequest& request, std::string* task_id);
