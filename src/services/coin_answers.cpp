/*
 * Turns one server's executor result into what a coin command may use, reads verdict statuses and
 * their bitmaps, and counts a run's key refusals to decide whether the refused key stops it.
 * count_key_refusals feeds key_refusal_result.
 */
#include "services/coin_answers.h"

#include "net/packet.h"

bool is_key_refusal_status(uint8_t status) { return kovra::is_plain_error_status(status); }

AnswerKind answer_kind(const ServerResult& r, uint32_t encryption_type) {
  if (!r.attempted) return AnswerKind::kSkipped;
  // Checks run in order: not asked, then no response (a time-out told apart from other failures),
  // then refusal, and only then the proof.
  if (!r.responded) return r.timed_out ? AnswerKind::kTimeout : AnswerKind::kNetworkError;
  // A refusal comes before the key is proven (no echo), so it is taken as it stands: it only ever
  // costs the coins a server error, never a verdict.
  if (is_key_refusal_status(r.status)) return AnswerKind::kRefusal;
  PacketSpec spec;
  spec.encryption_type = encryption_type;
  // Encryption type 0 means no key, so the response is checked without one.
  spec.has_key = encryption_type != 0;
  return response_is_proven(spec, r.response) ? AnswerKind::kAnswer : AnswerKind::kUnproven;
}

const char* answer_kind_name(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kSkipped: return "skipped";
    case AnswerKind::kTimeout: return "timeout";
    case AnswerKind::kNetworkError: return "network error";
    case AnswerKind::kRefusal: return "refused";
    case AnswerKind::kUnproven: return "unproven";
    case AnswerKind::kAnswer: return "answered";
  }
  return "unknown";
}

VerdictRead read_verdict(uint8_t status, size_t body_length, size_t count) {
  switch (status) {
    case kovra::status::kAllPass: return VerdictRead::kAllPass;
    case kovra::status::kAllFail: return VerdictRead::kAllFail;
    // For example, 20 coins need (20 + 7) / 8 = 3 body bytes, and a 2-byte body reads as
    // kMixedShort.
    case kovra::status::kMixed: return body_length >= (count + 7) / 8 ? VerdictRead::kMixed : VerdictRead::kMixedShort;
    default: return VerdictRead::kNoVerdict;
  }
}

// No bounds check: body must hold byte k / 8, which a kMixed read guarantees for every k below
// count.
bool verdict_bit(const uint8_t* body, size_t k) { return (body[k / 8] >> (k % 8)) & 1; }

KeyRefusals count_key_refusals(const ExecutorResults& results) {
  KeyRefusals k;
  for (const ServerResult& r : results.servers) {
    if (!r.attempted) continue;
    ++k.attempted;
    if (!r.responded) continue;
    // A 34 is also counted as a refusal on the next line, so status34 never exceeds refused.
    if (r.status == kovra::status::kEncryptionValidationFailed) ++k.status34;
    if (is_key_refusal_status(r.status)) ++k.refused;
  }
  return k;
}

// A strict majority of the servers asked: 25 gives 13, 24 gives 13, and 10 gives 6.
int helper_rejection_threshold(int attempted) { return attempted > 0 ? attempted / 2 + 1 : kQuorum; }

ResultCode key_refusal_result(const KeyRefusals& k) {
  // The helper rejection is tested first, so a run that meets both thresholds reports
  // RC_KEY_REJECTED.
  if (k.status34 >= helper_rejection_threshold(k.attempted)) return RC_KEY_REJECTED;
  if (k.refused >= kQuorum) return RC_BAD_KEY;
  return RC_OK;
}
