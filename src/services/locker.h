// Lockers: containers on the servers, named by a text key, that coins are put into and taken out
// of. This module derives the per-server locker numbers from the key, chooses how locker requests
// are encrypted, and sends the peek (8/83), put with sum (8/82) and put without sum / batch put
// (8/80) commands; the download, which must journal its seeds, is in locker_download.h. Locker
// keys are secret: log lines carry only locker_key_short. Any thread; each call is its own run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result_code.h"
#include "base/server_array.h"
#include "coins/coin.h"
#include "services/key_coins.h"
#include "services/locker_put_journal.h"

inline constexpr size_t kLockerNumberSize = 16;
inline constexpr size_t kLockerTokenSize = 5;
inline constexpr size_t kLockerMaxTokens = 250;
inline constexpr size_t kLockerMaxPut = 250;
inline constexpr size_t kLockerMaxBatch = 1024;

// The 25 locker numbers of one key (secret: they open the locker). Wiped when destroyed.
struct LockerNumbers {
  uint8_t n[kServerCount][kLockerNumberSize] = {};
  LockerNumbers() = default;
  LockerNumbers(const LockerNumbers&) = default;
  LockerNumbers& operator=(const LockerNumbers&) = default;
  ~LockerNumbers();
};

// Derives the numbers: MD5 of the server index in decimal followed by "P-M" (text before the first
// '-' and up to the second) when the key holds a '-' and that text stays below 64 characters, else
// followed by the whole key; bytes 12-15 set to FF. RC_INVALID_PARAM for an empty key.
ResultCode locker_numbers(std::string_view key, LockerNumbers* out);
// The form of a key log lines may carry: its length only.
std::string locker_key_short(std::string_view key);

// One coin listed in a locker.
struct LockerToken {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  bool operator==(const LockerToken& o) const {
    return denomination == o.denomination && serial_number == o.serial_number;
  }
};

// The length of an answer body without its one trailing ">>" terminator (servers always send one
// after a non-empty body).
size_t locker_body_length(const uint8_t* body, size_t length);
// The tokens of an answer body (terminator already dropped): none when the body is empty or not a whole number of tokens; at
// most kLockerMaxTokens.
std::vector<LockerToken> locker_parse_tokens(const uint8_t* body, size_t length);
// Appends the 5-byte wire form of a token.
void locker_token_put(const LockerToken& t, uint8_t out[kLockerTokenSize]);

// How one server answered a locker command.
enum class LockerReply : int {
  kNone,       // not asked, no answer, or an answer that could not be read
  kSuccess,    // the command's success status
  kRefused,    // any other status
};

struct LockerServer {
  int index = 0;
  LockerReply reply = LockerReply::kNone;
  bool responded = false;  // a status arrived
  bool timed_out = false;
  int status = 0;
  std::vector<LockerToken> tokens;  // peek and download
  std::string error;                // for the log: "Timeout", "Status %d", "Execution failed: %s"
};

// The status most often answered by servers that did not succeed (lowest code on a tie), or -1
// when none of them answered a status.
int locker_failed_status(const LockerServer servers[kServerCount]);

// Who keys a locker request: a provided type 1 coin, an encryption-key coin of a registered
// wallet, the first coin being put (puts only), or type 2 keys derived from the locker numbers
// (peek and download only).
enum class LockerCipher : int { kProvided, kKeyCoin, kFirstCoin, kLockerDerived };

// Result of a peek.
struct LockerContents {
  LockerServer servers[kServerCount];
  int success_count = 0;
  std::vector<LockerToken> tokens;  // consensus: the first successful server that listed any
  LockerCipher cipher = LockerCipher::kLockerDerived;
  int exec_success = 0, exec_error = 0, exec_timeout = 0, exec_skipped = 0;
};

// Peeks the locker (8/83). 179 counts as an empty success. RC_OK when the run took place (judge
// success_count); RC_INVALID_PARAM for an empty key; RC_ERROR without a transport; the executor's
// failure. `excluded` (denomination, serial number) are never chosen as the key coin: coins a put
// may have moved no longer hold their numbers.
ResultCode core_peek_locker(const std::string& key, const KeyCoin* provided, LockerContents* out,
                            const std::vector<std::pair<int8_t, uint32_t>>& excluded = {});

// Result of a put with sum.
struct LockerPutSumResult {
  LockerServer servers[kServerCount];
  int successful = 0;  // servers answering 241
  uint8_t receipts[kServerCount][16] = {};  // first 16 body bytes of a 241, when present
  LockerCipher cipher = LockerCipher::kFirstCoin;
  std::string journal;  // the put's journal, for locker_put_settle; empty without a source
};

// With a `source`, every put below journals its coins and moves them into the holding folder
// before its request leaves (nothing is sent when either fails: that result code is returned),
// and leaves the journal for the caller to end with locker_put_settle.
//
// Puts `count` (1 to 250) coins into the locker with the XOR of their numbers as proof (8/82).
// RC_OK when the run took place; RC_INVALID_PARAM; RC_ERROR without a transport.
ResultCode locker_put_with_sum(const Coin* coins, size_t count, const std::string& key, const KeyCoin* provided,
                               LockerPutSumResult* out, const LockerPutSource* source = nullptr);

// Result of a put without sum or a batch put.
struct LockerPutResult {
  LockerServer servers[kServerCount];
  size_t coins_sent = 0;
  std::vector<int> passes;                          // per coin: servers that accepted it
  std::vector<std::vector<bool>> accepted_by;       // per coin and server
  std::vector<bool> accepted;                       // per coin: more than 12 servers
  int servers_answered = 0;                         // servers whose answer could be read
  int coins_accepted = 0;
  uint64_t value_accepted = 0;                      // units
  LockerCipher cipher = LockerCipher::kFirstCoin;
  std::string journal;  // as in LockerPutSumResult
};

// Turns one server's answer to 8/80 into per-coin passes: 241 all, 242 none, 243 the bitmap (bit
// k mod 8 of byte k div 8). False when the answer counts as none (another status, a short bitmap).
bool locker_put_answer(int status, const uint8_t* body, size_t length, size_t coins, std::vector<bool>* pass);

// Puts `count` (1 to 250) coins into one locker (8/80). RC_OK when the run took place;
// RC_INVALID_PARAM; RC_ERROR without a transport.
ResultCode locker_put_without_sum(const Coin* coins, size_t count, const std::string& key, LockerPutResult* out,
                                  const LockerPutSource* source = nullptr);
// Sends the put without sum of `coins` again to `servers` only, under a put journal already written
// (no source): completes a put that some servers applied while the others still hold the coins' old
// numbers. Servers already holding a coin in the locker no longer match its old number and answer a
// cleared bit. Same results.
ResultCode locker_put_again(const Coin* coins, size_t count, const std::string& key, const std::vector<int>& servers,
                            LockerPutResult* out);
// Puts each coin into its own locker, keys[k] for coins[k] (1 to 1024 coins). Same results.
ResultCode locker_put_batch(const Coin* coins, const std::vector<std::string>& keys, size_t count,
                            LockerPutResult* out, const LockerPutSource* source = nullptr);
