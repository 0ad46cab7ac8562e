// How the coin commands (detect, detect-hash, POWN, POWN SUM, find) read one server's answer: which
// answers count at all, the verdict statuses with their bit fields, the key refusals and the
// thresholds at which a refused key ends a run before any coin is judged, and the request sizes
// that keep every request under the packet's body limit. Pure functions over executor results:
// safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/result_code.h"
#include "net/executor.h"
#include "net/kovra_protocol.h"

// The largest payload a header version 1 request can carry: the 16-bit body length less the
// challenge and the terminator (65,517 bytes).
inline constexpr size_t kMaxCoinPayload = kovra::kMaxLegacyBody - kovra::kBodyOverhead;

// Coins per request of each command, so a request never exceeds kMaxCoinPayload.
inline constexpr size_t kDetectRecordSize = 21;
inline constexpr size_t kDetectHashRecordSize = 37;
inline constexpr size_t kPownRecordSize = 37;
inline constexpr size_t kPownSumRecordSize = 5;
inline constexpr size_t kPownSumTrailerSize = 32;
inline constexpr size_t kFindRecordSize = 37;
inline constexpr size_t kDetectBatch = kMaxCoinPayload / kDetectRecordSize;                          // 3,119
inline constexpr size_t kDetectHashBatch = kMaxCoinPayload / kDetectHashRecordSize;                  // 1,770
inline constexpr size_t kPownBatch = kMaxCoinPayload / kPownRecordSize;                              // 1,770
inline constexpr size_t kPownSumBatch = (kMaxCoinPayload - kPownSumTrailerSize) / kPownSumRecordSize;  // 13,097
inline constexpr size_t kFindBatch = kMaxCoinPayload / kFindRecordSize;                              // 1,770

// What one server's result is worth to a coin command.
enum class AnswerKind : int {
  kSkipped,       // not asked (outside the subset, or marked unavailable)
  kTimeout,       // timed out, or cut off by early finish
  kNetworkError,  // no parsed answer for another reason
  kRefusal,       // 16, 25, 34 or 37: the packet or its key coin was refused, nothing ran
  kUnproven,      // an answer that failed its challenge or tag check: neither a pass nor a fail
  kAnswer,        // a proven answer: its status and body are the server's word
};

// Classifies one result of a run made with `encryption_type` (0, 1, 2 or 8).
AnswerKind answer_kind(const ServerResult& result, uint32_t encryption_type);
// "skipped", "timeout", "network error", "refused", "unproven", "answered".
const char* answer_kind_name(AnswerKind kind);
// True for 16, 25, 34 and 37.
bool is_key_refusal_status(uint8_t status);

// How a proven answer of a verdict command reads for `count` coins.
enum class VerdictRead : int {
  kAllPass,     // 241
  kAllFail,     // 242
  kMixed,       // 243 with at least ceil(count / 8) body bytes
  kMixedShort,  // 243 with fewer
  kNoVerdict,   // any other status
};
VerdictRead read_verdict(uint8_t status, size_t body_length, size_t count);
// Coin k's bit of a mixed answer: bit k mod 8 of byte k / 8, 1 meaning pass.
bool verdict_bit(const uint8_t* body, size_t k);

// The key refusals of one encrypted run.
struct KeyRefusals {
  int attempted = 0;  // servers a request was sent to
  int status34 = 0;   // refused the key coin's number (34)
  int refused = 0;    // any of 16, 25, 34, 37
};
KeyRefusals count_key_refusals(const ExecutorResults& results);
// The status-34 count that makes a helper rejection: attempted / 2 + 1, or 13 when none was
// attempted.
int helper_rejection_threshold(int attempted);
// RC_KEY_REJECTED (15) when the 34s reach the helper threshold, else RC_BAD_KEY (14) when 13 or
// more servers refused the key, else RC_OK. Decided before any coin is judged.
ResultCode key_refusal_result(const KeyRefusals& refusals);
