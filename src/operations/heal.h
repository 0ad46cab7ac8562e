// The heal: makes the coins of a wallet's Fracked folder whole again. A live detect refreshes
// their codes, the servers that pass them give tickets, the servers that fail them take the
// coins back (FIX2), and the repaired coins are rewritten, moved to Grade and graded. A coin the
// live detect shows authentic everywhere is graded too, so it leaves Fracked. The report says for
// every coin where its file really ended. The heal holds the wallet's lock for its whole run
// (waiting for it, watching the caller's stop flag); callers that run it for the health checks
// hold the health manager's claim as well. Any worker thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "operations/task_runner.h"
#include "services/key_coins.h"

enum HealCoinStatus : int {
  HEAL_NOT_PROCESSED = 0,
  HEAL_AUTHENTIC = 1,
  HEAL_HEALED = 2,
  HEAL_PARTIAL = 3,
  HEAL_COUNTERFEIT = 4,
  HEAL_FAILED = 5,
  HEAL_ERROR = 6,
};

// Per-server fix result of one coin.
enum HealFixResult : uint8_t { HEAL_FIX_NOT_ATTEMPTED = 0, HEAL_FIX_FIXED = 1, HEAL_FIX_NOT_FIXED = 2 };

struct HealDetail {
  uint32_t serial_number = 0;
  int8_t denomination = 0;
  int status = HEAL_NOT_PROCESSED;
  int pass_before = 0, pass_after = 0, kovra_fixed = 0;
  uint8_t pown_before[kServerCount] = {};
  uint8_t pown_after[kServerCount] = {};
  uint8_t ticket_results[kServerCount] = {};  // TicketResult; 0: not requested
  int tickets_collected = 0;
  uint8_t fix_results[kServerCount] = {};     // HealFixResult
  std::string final_folder;                   // the folder the coin's file is in after the heal
  uint32_t ticket_ms = 0, fix_ms = 0;
};

struct HealReport {
  int processed = 0, authentic = 0, healed = 0, partial = 0, counterfeit = 0, failed = 0, errors = 0;
  int relocated = 0;
  uint32_t elapsed_ms = 0, ticket_ms = 0, fix_ms = 0, grade_ms = 0;
  std::vector<HealDetail> details;
};

struct HealContext {
  KeyCoin key;                             // keys detect and get-ticket; none of the healed coins
  uint32_t attempt_timeout_ms = 0;         // per request when set; 0: each command's configured one
  uint32_t fix_encryption_timeout_ms = 0;  // the escalation's (0: attempt_timeout_ms, then configured)
  std::string wallet;
  bool persist = true;
  const std::atomic<bool>* stop = nullptr;  // the worker's stop flag, watched while waiting for the lock
  TaskContext* task = nullptr;              // when set, every run is a TaskCall of it, so a stop cancels it
};

// Heals the wallet's Fracked folder. RC_OK (also with nothing to heal); RC_INVALID_PARAM without a
// wallet; RC_CANCELLED when stopped while waiting for the lock; RC_FILE when Fracked cannot be
// listed.
ResultCode heal_wallet_fracked(const HealContext& context, HealReport* report);

struct FixFrackedResult {
  int processed = 0, fixed = 0, failed = 0, errors = 0;
};
struct FixFrackedOptions {
  uint32_t attempt_timeout_ms = 0;
  uint32_t fix_encryption_timeout_ms = 0;
  const std::atomic<bool>* stop = nullptr;
  TaskContext* task = nullptr;
};
// The health checks' and deposit's entry: a key coin that is none of the Fracked coins, then the
// heal. RC_OK; RC_INVALID_PARAM without a wallet; RC_ERROR without a transport; RC_NOT_FOUND when no
// key coin outside the healed coins exists; the heal's failure. `report` may be null.
ResultCode fix_fracked_coins(const std::string& wallet, const FixFrackedOptions& options, FixFrackedResult* result,
                             HealReport* report = nullptr);
// Serial numbers of the single-coin files of the wallet's Fracked folder. RC_OK (none when it does
// not exist) or RC_FILE.
ResultCode fracked_serials(const std::string& wallet, std::vector<uint32_t>* serials);

// The heal report as the JSON object of /api/health/fix's task data (at most 100 details).
inline constexpr size_t kHealDetailsLimit = 100;
std::string heal_report_json(const HealReport& report);
const char* heal_status_name(int status);
