// Detect: asks every server whether the coins' current authenticity numbers are right, changing
// nothing, in its encrypted form (command 10, keyed by a key coin or a pair) and its unencrypted
// form that sends hashes (command 12, detect-hash). The 25 answers become new per-server codes in
// detail records; the coins themselves are not modified. A refused key ends an encrypted run
// before any coin is judged (helper rejected, 15; bad key, 14), and a refusal on fewer servers
// only costs the coins a server error there, never a fail. Requests are cut so none exceeds the
// packet's limit. Health checks, POWN SUM and find call it; any thread (each run is its own).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "net/executor.h"
#include "services/coin_answers.h"
#include "services/key_coins.h"

// The new codes of one coin and what each server said of it in this run.
struct DetectDetail {
  uint8_t codes[kServerCount] = {};
  int passes = 0;
  int fails = 0;
  int errors = 0;
};

struct DetectSummary {
  int coins = 0;
  int authentic = 0;    // 25 passes
  int fracked = 0;      // 13 to 24 passes
  int counterfeit = 0;  // fewer than 13 passes
  int errors = 0;       // server-level failures, one per server and request
  int skipped = 0;      // servers not asked, one per server and request
  KeyRefusals refusals;  // of the request that decided the result
};

struct DetectOptions {
  uint32_t attempt_timeout_ms = 0;  // 0: kovra_detect_attempt_timeout_ms
  bool skip_unavailable = true;
  std::optional<std::vector<int>> server_subset;  // when set, only these servers are asked
};

// Encrypted detect of `count` coins. RC_OK; RC_INVALID_PARAM (no coins, or no usable key:
// "Detect: Encryption key required"); RC_ERROR without a transport; RC_KEY_REJECTED or RC_BAD_KEY
// (no detail is valid then); the executor's failure. `detail` holds `count` records.
ResultCode detect_execute(const EncryptionKey& key, const Coin* coins, size_t count, DetectSummary* summary,
                          DetectDetail* detail);
// The same, with each server's status of the last request in `status_out` (25 bytes, may be null).
ResultCode detect_execute_ex(const EncryptionKey& key, const Coin* coins, size_t count, DetectSummary* summary,
                             DetectDetail* detail, uint8_t* status_out, const DetectOptions* options = nullptr);
// Detect-hash (type 0): each request's challenge is made before the run and handed to the executor,
// so the hash and the header carry the same one. RC_OK; RC_INVALID_PARAM; RC_ERROR without a
// transport or when the random source fails (nothing sent).
ResultCode detect_hash(const Coin* coins, size_t count, DetectSummary* summary, DetectDetail* detail,
                       uint8_t* status_out, const DetectOptions* options = nullptr);

// The judging of one finished request, without the network: the coins' current codes updated by
// the 25 results into `detail` (`count` records), counts added to `summary`. The encrypted form
// first decides helper rejection and bad key and then judges nothing (its result).
ResultCode detect_judge(const ExecutorResults& results, const EncryptionKey& key, const Coin* coins, size_t count,
                        DetectSummary* summary, DetectDetail* detail, uint8_t* status_out);
void detect_hash_judge(const ExecutorResults& results, const Coin* coins, size_t count, DetectSummary* summary,
                       DetectDetail* detail, uint8_t* status_out);
// Counts authentic, fracked and counterfeit over finished detail records.
void detect_tally(const DetectDetail* detail, size_t count, DetectSummary* summary);
// The 37-byte detect-hash record of one coin for one server: denomination, serial number and
// SHA-256(challenge, denomination, serial number, the coin's number there).
ResultCode detect_hash_record(const Coin& coin, int server_id, const uint8_t challenge[16], uint8_t out[37]);
