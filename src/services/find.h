// Find: asks every server whether it holds a coin's old number (AN) or its proposed one (PAN),
// changing nothing (command 60 of group 2, keyed by a key coin; without any key coin, two
// detect-hash runs, of the old numbers and then of the proposed ones, answer the same question).
// find_limbo_coins resolves a wallet's Limbo coins with it: each Limbo file is paired with its
// Pending twin (the Limbo contract of pown_write_back.h), servers that still hold a number from
// before the POWN get the POWN again on exactly those servers, and the coin is settled and graded;
// a coin the resolution cannot settle keeps its pair. Health checks and the find endpoint call it;
// the resolution holds the wallet lock. Any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "coins/wallet_lock.h"
#include "net/executor.h"
#include "services/grade.h"
#include "services/key_coins.h"
#include "services/pown.h"

// One server's answer about one coin.
enum FindCode : uint8_t {
  FIND_UNASKED = 0,  // the server was not asked
  FIND_AN = 1,       // it holds the old number
  FIND_PAN = 2,      // it holds the proposed number
  FIND_NEITHER = 3,
  FIND_ERROR = 4,    // no usable answer
};

struct FindOptions {
  std::string wallet;
  bool include_pans = true;
  const EncryptionKey* key = nullptr;    // null: the wallet's key coin, else any wallet's
  uint32_t attempt_timeout_ms = 0;       // 0: kovra_find_attempt_timeout_ms
  uint32_t pown_attempt_timeout_ms = 0;  // the repeated POWN; 0: kovra_pown_attempt_timeout_ms
  bool skip_unavailable = true;
  WalletLockMode lock_mode = WALLET_LOCK_WAIT;  // HTTP handlers pass TRY
  RandomSource random;                          // empty: the strict source
  size_t max_files = 0;                         // Limbo files taken, in name order (0: all)
};

struct FindRecord {
  uint32_t serial_number = 0;
  int8_t denomination = 0;
  uint8_t codes[kServerCount] = {};  // FindCode per server
  int an_matches = 0, pan_matches = 0, neither = 0, errors = 0;
  bool fracked = false;
  bool counterfeit = false;
};

struct FindSummary {
  int processed = 0, authentic = 0, fracked = 0, counterfeit = 0;
  int pan_matched = 0;  // coins with at least one PAN match
  int with_errors = 0;  // coins with at least one error
  int skipped = 0;      // servers not asked, one per server and request
  bool by_hash = false;  // answered by detect-hash (no key coin)
};

// One find over all servers. A PAN match of a coin with proposed numbers replaces that server's
// `an` by its `pan` in memory. RC_OK; RC_INVALID_PARAM ("Find: wallet_path required", no coins);
// RC_ERROR without a transport; the executor's failure. Without any key coin the answers come from
// detect-hash (summary->by_hash).
ResultCode find_execute(const FindOptions& options, Coin* coins, size_t count, FindSummary* summary,
                        FindRecord* records);
// The judging of one finished find request, without the network.
void find_judge(const ExecutorResults& results, uint32_t encryption_type, Coin* coins, size_t count,
                bool include_pans, FindRecord* records, int* skipped);
// Counts a record's codes and sets its flags; adds the coin to `summary`.
void find_tally(FindRecord* record, FindSummary* summary);
// The 37-byte find record of one coin for one server.
void find_record_bytes(const Coin& coin, int server_id, bool include_pans, uint8_t out[37]);

// One Limbo coin as the resolution left it.
struct LimboCoinResult {
  std::string file_name;
  FindRecord record;
  int verdict = 0;       // the grade rule over its settled codes
  bool had_twin = false;  // its Pending twin was there and readable
  bool reowned = false;   // the POWN was repeated on servers that still held an old number
  bool settled = false;   // written back (to Grade, or its pair rewritten when still Limbo)
};

struct FindLimboSummary {
  int found = 0;        // files in Limbo
  int unreadable = 0;   // Limbo files that could not be read (left in place)
  int paired = 0;       // coins resolved (with a twin, or given one)
  int pending_paired = 0;  // of them, with a Pending twin already there
  int twins_made = 0;   // Limbo files without a readable twin, given one of their own numbers
  int trashed = 0;      // always 0: no Limbo coin is trashed
  int reowned = 0;
  int still_limbo = 0;
  int errors = 0;       // coins left as they were because a step failed
  FindSummary find;
  GradeSummary graded;
  std::vector<LimboCoinResult> coins;
};

// The whole Limbo resolution of one wallet, under its lock. RC_OK (also for an empty or missing
// Limbo); RC_INVALID_PARAM without a wallet ("find_limbo_coins: wallet_path required"); RC_BUSY
// when TRY finds the lock held; RC_MEMORY; the scan's or find's failure (every file left as it was).
ResultCode find_limbo_coins(const FindOptions& options, FindLimboSummary* summary);
