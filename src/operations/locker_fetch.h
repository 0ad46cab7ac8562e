// Taking a locker's coins into a wallet: the locker download use case, for the download route and
// for the use cases that download inside their own work (the identity import). It tries the
// wallet's lock (recursive: a caller that already holds it is not refused), downloads through the
// journaled download (services/locker_download.h), writes the "From Locker" row for the value filed
// before each journal goes, and, when the download is a use case of its own, completes its task and
// writes its receipt, also before its journal goes (a kill after that finds them written). What a
// caller writes down is chosen in its request, never left out silently.
// Runs on the calling thread; any thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "services/locker_download.h"

// The ledger rows a download writes.
enum class LockerFetchLedger : int {
  kEveryDownload,  // a row for the value filed, and a zero row for a download that filed nothing
  kValueFiled,     // a row only for value filed
};

// The task and receipt a download writes.
enum class LockerFetchReport : int {
  kOwnTask,   // a task completed once coins are filed or the download succeeded, and a receipt
  kNone,      // the caller reports through its own use case
};

struct LockerFetchRequest {
  std::string key;     // secret: never logged
  std::string wallet;  // the wallet the coins are filed into
  const char* who = "LOCKER";  // prefix of the ledger's log lines
  LockerFetchLedger ledger = LockerFetchLedger::kEveryDownload;
  LockerFetchReport report = LockerFetchReport::kOwnTask;
  const char* remarks = "From Locker";  // the ledger rows' text ("PelkoPayment" for a payment claim)
};

enum class LockerFetchOutcome : int {
  kDone,    // 13 or more servers succeeded; the coins found are filed (an empty locker included)
  kBusy,    // another operation holds the wallet
  kFailed,  // the download did not succeed (`rc`, `download` tell why; coins filed stay filed)
};

struct LockerFetchResult {
  LockerFetchOutcome outcome = LockerFetchOutcome::kDone;
  ResultCode rc = RC_OK;       // of the download
  std::string task_id;         // tags the coin files, the journal, the rows and the task
  LockerDownload download;
  std::string receipt_json;    // kOwnTask and kDone: the receipt as written (empty when it could not be)
};

// Runs the download of `req` as the header describes and fills `out`.
void locker_fetch(const LockerFetchRequest& req, LockerFetchResult* out);
