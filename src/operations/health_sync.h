// The two synchronous health checks of one wallet, which run to their end inside the request:
// authenticate (detect every Bank and Fracked coin again, in batches of 100, and file each by its
// new codes) and find (resolve the Limbo coins). They run on the HTTP thread, so they only try the
// wallet lock and report it busy rather than wait, and every server run is bounded by its own
// attempt time-out. A step that changes numbers on the servers is never cut from its write-back.
// Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "services/find.h"

enum class HealthSyncOutcome : int {
  kDone,         // the report is complete
  kBusy,         // another operation holds the wallet
  kNoTransport,  // coins to check but no transport
  kFailed,       // the run failed before anything changed (find only); `failure` tells why
};

// One coin of an authenticate run.
struct AuthenticateCoin {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  int pass_count = 0;
  std::string status;  // "authentic", "fracked", "limbo", "counterfeit", or "error" (its batch failed)
  std::string action;  // "moved", "unchanged" or "move failed"
  std::string source;  // "Bank" or "Fracked"
};

struct AuthenticateReport {
  HealthSyncOutcome outcome = HealthSyncOutcome::kDone;
  std::vector<AuthenticateCoin> results;
  int coins_processed = 0;
  int authentic = 0, fracked = 0, counterfeit = 0, limbo = 0;
  int batches_failed = 0;
};

inline constexpr size_t kAuthenticateBatch = 100;
inline constexpr size_t kHealthListMax = 4096;  // files of each folder a synchronous check reads

// Detects the first 4,096 coin files of Bank and of Fracked again and files each by the grade rule
// of its new codes (its own folder, Fracked, Counterfeit; a coin whose codes say Limbo stays where
// it is, since nothing was proposed). A refused key is reseated once outside the batch; a batch
// that is refused again is reported as error and left alone. `wallet` must exist.
void health_authenticate(const std::string& wallet, AuthenticateReport* report);

struct HealthFindReport {
  HealthSyncOutcome outcome = HealthSyncOutcome::kDone;
  ResultCode failure = RC_OK;  // kFailed: find's failure
  FindLimboSummary summary;
};

// Resolves the first 4,096 Limbo coins with find_limbo_coins; the lock is only tried.
void health_find(const std::string& wallet, HealthFindReport* report);
