// POWN (taking ownership): asks every server to replace each coin's authenticity number with a
// proposed one only the new owner knows, encrypted (command 20, keyed by a key coin or a pair) or
// unencrypted (POWN SUM, command 21, which proves the numbers by their XOR and changes them all
// by one shared 16-byte AD). The answers become the coins' per-server codes; the numbers are never
// changed here: the caller settles them with pown_write_back (pown_write_back.h). Proposed numbers
// and the AD come from the strict random source, and a failure of it stops the run before anything
// is sent. Deposit, find and health call it; any thread (each run is its own).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"
#include "net/executor.h"
#include "services/coin_answers.h"
#include "services/key_coins.h"

// Fills `length` bytes with unguessable random bytes; RC_OK or a failure (buffer zeroed).
using RandomSource = std::function<ResultCode(void* buffer, size_t length)>;

struct PownOptions {
  const EncryptionKey* key = nullptr;  // encrypted POWN: type 1 or 8
  bool sum = false;                    // POWN SUM instead (unencrypted)
  bool has_ad = false;                 // SUM: use `ad` rather than a fresh one
  uint8_t ad[16] = {};
  bool generate_pans = true;           // SUM: pan = an XOR AD; encrypted: random for coins without pans
  uint32_t attempt_timeout_ms = 0;     // 0: kovra_pown_attempt_timeout_ms
  bool skip_unavailable = true;
  // When set, only these servers are asked and only their codes are reset and rewritten; the
  // other servers' codes stay as they are (a POWN repeated where it did not land).
  std::optional<std::vector<int>> server_subset;
  RandomSource random;                 // empty: random_fill_strict
};

struct PownCoinResult {
  int authentic = 0;  // servers in the Authentic group after the run
  int failed = 0;
  std::string pown;   // 25 letters, server 0 first
  int grade = 0;      // the grade rule's verdict
};

struct PownResults {
  std::vector<PownCoinResult> coins;
  int bank = 0, fracked = 0, counterfeit = 0, limbo = 0;
  int skipped = 0;      // servers not asked, one per server and request
  int requests = 0;     // executor runs
  uint32_t elapsed_ms = 0;
  uint8_t ad[16] = {};  // SUM: the AD used
  KeyRefusals refusals;  // encrypted: of the request that refused the key most
};

// Runs POWN for `count` coins, writing the new codes into their `pown_status` (only the subset's
// with a server subset) and filling `results`; `an` is never changed. POWN SUM first asks
// detect-hash of every coin: only coins that passed on every server that answered (and on at least
// 13) share a request, every other coin goes in a request of its own, so a 242 judges exactly the
// coins it names. RC_OK; RC_INVALID_PARAM (no coins, no key without SUM: "Encryption key is
// required for POWN"); RC_ERROR without a transport; RC_ENCRYPTION when the random source fails
// (nothing sent); RC_KEY_REJECTED or RC_BAD_KEY when a request's key was refused by a majority
// (the codes are filled all the same: servers that answered may have changed numbers); the
// executor's failure.
ResultCode pown_execute(Coin* coins, size_t count, const PownOptions& options, PownResults* results);

// The judging of one finished request over `count` coins (pointers, in request order): each
// attempted server's answer applied to that server's code. Adds skipped servers to `*skipped`.
void pown_judge(const ExecutorResults& results, uint32_t encryption_type, Coin* const* coins, size_t count,
                int* skipped);
// The same for a contiguous array.
void pown_judge_array(const ExecutorResults& results, uint32_t encryption_type, Coin* coins, size_t count,
                      int* skipped);

// Copies `pan` over `an` for every server whose code is in the Authentic group; nothing without
// `has_pans`.
void pown_commit_pans(Coin* coin);
// Every coin's 25 proposed numbers become its numbers XOR `ad`; `has_pans` set. RC_INVALID_PARAM
// for bad arguments.
ResultCode pown_sum_generate_pans(Coin* coins, size_t count, const uint8_t ad[16]);
// 25 fresh proposed numbers from `random` (empty: the strict source); `has_pans` set. On a failure
// the proposed numbers are wiped, `has_pans` cleared and the failure returned.
ResultCode pown_random_pans(Coin* coin, const RandomSource& random = {});
// The POWN and POWN SUM payload of one server (37 bytes per coin; 5 per coin plus the XOR of the
// numbers and the AD).
void pown_payload(Coin* const* coins, size_t count, int server_id, Secret* out);
void pown_sum_payload(Coin* const* coins, size_t count, int server_id, const uint8_t ad[16], Secret* out);
