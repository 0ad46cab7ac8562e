// Encryption repair: makes one server accept a coin's number again when it refuses it (most often
// a key coin, whose refusal makes every encrypted request to that server fail). Two other servers
// (helpers) each take one half of the coin's number on the broken server and give back a ticket
// (GetEncryptTicket, group 4 command 44, the half's index in request header byte 1); the broken
// server takes the two tickets (FixEncrypted, command 45) and sets its number to the two halves.
// The repair never writes coin files: it only sets the repaired servers' codes in the coin record
// it was given. Requests go one at a time through the single-server executor on the caller's
// thread; the callers (heal, authenticate) allow one escalation per run through
// `EncryptionRepairContext::escalated`.
#pragma once
#include <cstdint>

#include "base/result_code.h"
#include "coins/coin.h"
#include "net/executor.h"
#include "services/key_coins.h"

inline constexpr size_t kEncryptTicketSize = 16;
inline constexpr size_t kGetEncryptTicketBody = 14;
inline constexpr size_t kFixEncryptedBody = 44;

struct EncryptionRepairContext {
  KeyCoin key;                      // keys the requests to the helpers
  uint32_t attempt_timeout_ms = 0;  // 0: kovra_fix_encryption_attempt_timeout_ms
  uint32_t call_id = 0;             // a TaskCall's id, so a stop cancels the requests
  bool escalated = false;           // set by the run's one escalation
  int errors = 0;
};

struct EncryptTicket {
  int helper = 0;
  int broken = 0;
  int split = 0;
  uint8_t ticket[kEncryptTicketSize] = {};
  bool valid = false;
};

struct FixEncryptionResult {
  bool part0 = false;   // the broken server accepted the first (split 0) ticket
  bool part1 = false;
  bool success = false;  // both
};

// One ticket from `helper` for bytes 8*split..8*split+7 of the coin's number on `broken`. RC_OK
// with a valid ticket; RC_INVALID_PARAM; RC_ERROR (no answer, another status, a short body).
ResultCode get_encrypt_ticket(EncryptionRepairContext& ctx, int helper, int broken, const Coin& coin, int split,
                              EncryptTicket* ticket);
// Hands the two tickets to the broken server. RC_OK when it answered 250 with two accept bytes
// (`result` tells which it accepted); RC_INVALID_PARAM; RC_ERROR otherwise.
ResultCode fix_encryption_send(EncryptionRepairContext& ctx, int broken, const Coin& coin, const EncryptTicket& first,
                               const EncryptTicket& second, FixEncryptionResult* result);
// The 44-byte FixEncrypted body of two valid tickets. RC_INVALID_PARAM otherwise.
ResultCode fix_encrypted_body(const Coin& coin, const EncryptTicket& first, const EncryptTicket& second,
                              uint8_t out[kFixEncryptedBody]);
// Reads a FixEncrypted answer (without the network): RC_OK for 250 with two bytes, else RC_ERROR.
ResultCode fix_encrypted_read(const ServerResult& r, FixEncryptionResult* result);
// One server's repair with two distinct helpers. RC_OK once the broken server answered (see
// `result`); the failing step's result otherwise.
ResultCode fix_encryption(EncryptionRepairContext& ctx, int broken, const Coin& coin, int helper1, int helper2,
                          FixEncryptionResult* result);
// Repairs `coin` on each broken server with two random distinct helpers other than it; each
// repaired server's code in `coin` becomes 10. RC_OK (`fixed` counts the repaired servers) or
// RC_INVALID_PARAM (bad arguments, fewer than 2 helpers).
ResultCode fix_all_encryption(EncryptionRepairContext& ctx, Coin* coin, const int* helpers, int helper_count,
                              const int* broken, int broken_count, int* fixed);

// The servers of a refused run: broken (answered 34 and available), helpers (answered anything but
// 0, 16, 25, 34, 37 and available), and the broken ones dropped as unavailable.
struct EscalationPlan {
  int broken[kServerCount] = {};
  int broken_count = 0;
  int helpers[kServerCount] = {};
  int helper_count = 0;
  int dropped = 0;
};
void escalation_plan(const uint8_t statuses[kServerCount], bool (*available)(int server), EscalationPlan* plan);
// Repairs the context's key coin on the servers that answered 34 in a refused run. RC_OK (the
// repair ran; `fixed` servers repaired), RC_NOT_FOUND (nothing to repair or fewer than 2 helpers),
// RC_INVALID_PARAM (no key coin, no transport). Refused with RC_NOT_FOUND once the context has
// escalated before ("FixEncryptionEscalate: already attempted this run, skipping").
ResultCode fix_encryption_escalate(EncryptionRepairContext& ctx, const uint8_t statuses[kServerCount], int* fixed);
