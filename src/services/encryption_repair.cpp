/*
 * Repairs servers that fail encryption validation for a key coin by having two other servers vouch
 * for the two halves of that server's number. get_encrypt_ticket asks one helper, under the key
 * coin's key for that helper, for a ticket covering half of the broken server's number (split 0 or
 * 1). fix_encryption gets both halves from two different helpers, and fix_encryption_send delivers
 * them in one body to the broken server. fix_all_encryption repeats this for each broken server
 * with a random pair of helpers. fix_encryption_escalate derives the broken servers and helpers
 * from a detect run's statuses, at most once per context, and ctx.errors counts ticket and send
 * failures across calls.
 */
#include "services/encryption_repair.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "base/crypto.h"
#include "net/status_codes.h"
#include "net/transport.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/timing_policy.h"

namespace {

// Options for a one-server call: TCP, the context's timeout or else the policy's timeout for
// encryption repair, and the context's call id when one is set.
void single_options(const EncryptionRepairContext& ctx, ExecutorOptions* o) {
  executor_options_init(o);
  o->transport = TRANSPORT_TCP;
  o->attempt_timeout_ms = ctx.attempt_timeout_ms ? ctx.attempt_timeout_ms : attempt_timeout(ATTEMPT_FIX_ENCRYPTION);
  if (ctx.call_id) o->call_id = ctx.call_id;
}

// Picks helpers only: nothing secret rides on it, so the source that never fails will do.
uint8_t random_byte() {
  uint8_t b = 0;
  random_fill_fallback(&b, 1);
  return b;
}

// Reports availability as the transport sees it; escalation_plan uses it to drop unreachable
// servers.
bool server_available(int server) { return transport_get()->is_available(server); }

}  // namespace

// Returns RC_OK only for a response with success status, a matching challenge and at least
// kEncryptTicketSize body bytes; only those first bytes are kept as the ticket.
ResultCode get_encrypt_ticket(EncryptionRepairContext& ctx, int helper, int broken, const Coin& coin, int split,
                              EncryptTicket* ticket) {
  if (!ticket || !ctx.key.present) {
    log_error(CAT_CMD, "GetEncryptTicket: invalid params (transport=%p, enc_key=%p, coin=%p)", (void*)transport_get(),
              ctx.key.present ? (void*)&ctx.key : nullptr, (void*)&coin);
    return RC_INVALID_PARAM;
  }
  if (helper < 0 || helper >= kServerCount || broken < 0 || broken >= kServerCount || split < 0 || split > 1)
    return RC_INVALID_PARAM;
  log_info(CAT_CMD, "GetEncryptTicket: helper=%d, broken=%d, coin DN%d.%u, split=%d", helper, broken,
           coin.denomination, coin.serial_number, split);
  // The body holds the broken server's index, the denomination and the big-endian serial number,
  // then 8 bytes of the broken server's number starting at 8 * split. That is bytes 0 to 7 for
  // split 0 and bytes 8 to 15 for split 1.
  uint8_t body[kGetEncryptTicketBody];
  body[0] = static_cast<uint8_t>(broken);
  body[1] = static_cast<uint8_t>(coin.denomination);
  put_be32(body + 2, coin.serial_number);
  std::memcpy(body + 6, coin.an[broken] + 8 * split, 8);
  KeyMaterial km;
  // Gets key material for the helper server from the key coin; the call is encrypted with it.
  ResultCode rc = encryption_key_material(encryption_key_of(ctx.key), helper, &km);
  if (rc != RC_OK) return rc;
  log_info(CAT_CMD, "GetEncryptTicket: enc key DN%d.%u AN redacted for helper KOVRA %2d", ctx.key.denomination,
           ctx.key.serial_number, helper);
  ExecutorOptions o;
  single_options(ctx, &o);
  o.split_id = static_cast<uint8_t>(split);
  rc = executor_set_encryption(&o, kovra::enc::kAes128Coin, &km, nullptr);
  if (rc != RC_OK) return rc;
  *ticket = EncryptTicket{};
  ticket->helper = helper;
  ticket->broken = broken;
  ticket->split = split;
  ServerResult r;
  rc = executor_run_single(helper, kovra::group::kKeyRepair, kovra::cmd::kGetEncryptTicket, body, sizeof body, o, &r);
  // Wiped after the call because it carried half of the broken server's number.
  OPENSSL_cleanse(body, sizeof body);
  if (!r.responded) {
    // Without a response, a bad-parameter or memory failure is passed on unchanged; anything else,
    // such as a timeout, becomes RC_ERROR.
    if (rc == RC_INVALID_PARAM || rc == RC_MEMORY) {
      log_error(CAT_CMD, "GetEncryptTicket: executor_run_single failed for helper %d (res=%d)", helper, (int)rc);
      return rc;
    }
    log_warn(CAT_CMD, "GetEncryptTicket: helper KOVRA %2d failed: %s (timed_out=%d)", helper, r.error_text.c_str(),
             r.timed_out ? 1 : 0);
    return RC_ERROR;
  }
  log_info(CAT_CMD, "GetEncryptTicket: helper %d returned status=%3d (0x%02X, %s) in %u ms", helper, r.status, r.status,
           status_text(r.status), r.elapsed_ms);
  if (r.status != kovra::status::kSuccess || !r.response.challenge_ok) {
    log_warn(CAT_CMD, "GetEncryptTicket: helper KOVRA %2d returned status=%3d (0x%02X, %s), expected=%d (0x%02X)", helper,
             r.status, r.status, status_text(r.status), 250, 250);
    return RC_ERROR;
  }
  if (r.response.body.size() < kEncryptTicketSize) {
    log_warn(CAT_CMD, "GetEncryptTicket: response too short (%zu < %d)", r.response.body.size(), (int)kEncryptTicketSize);
    return RC_ERROR;
  }
  std::memcpy(ticket->ticket, r.response.body.data(), kEncryptTicketSize);
  ticket->valid = true;
  return RC_OK;
}

// The body holds the denomination, the serial number and byte 5 set to 2. The first ticket follows
// with its helper at 6, split at 7 and ticket at 9; the second has its helper at 25, split at 26
// and ticket at 28. Untouched bytes stay zero from the memset, and the tickets must come in split
// order, 0 then 1.
ResultCode fix_encrypted_body(const Coin& coin, const EncryptTicket& first, const EncryptTicket& second,
                              uint8_t out[kFixEncryptedBody]) {
  if (!first.valid || !second.valid || first.split != 0 || second.split != 1) return RC_INVALID_PARAM;
  std::memset(out, 0, kFixEncryptedBody);
  out[0] = static_cast<uint8_t>(coin.denomination);
  put_be32(out + 1, coin.serial_number);
  out[5] = 2;
  out[6] = static_cast<uint8_t>(first.helper);
  out[7] = 0;
  std::memcpy(out + 9, first.ticket, kEncryptTicketSize);
  out[25] = static_cast<uint8_t>(second.helper);
  out[26] = 1;
  std::memcpy(out + 28, second.ticket, kEncryptTicketSize);
  return RC_OK;
}

// Each part counts as accepted only when its byte is exactly 1. RC_OK means the answer was read;
// result->success tells whether both parts took.
ResultCode fix_encrypted_read(const ServerResult& r, FixEncryptionResult* result) {
  *result = FixEncryptionResult{};
  if (!r.responded) return RC_ERROR;
  if (r.status != kovra::status::kSuccess) {
    log_warn(CAT_CMD, "FixEncryption: status=%3d (0x%02X, %s)", r.status, r.status, status_text(r.status));
    return RC_ERROR;
  }
  if (r.response.body.size() < 2) {
    log_warn(CAT_CMD, "FixEncryption: response body too short (%zu < 2)", r.response.body.size());
    return RC_ERROR;
  }
  result->part0 = r.response.body.data()[0] == 1;
  result->part1 = r.response.body.data()[1] == 1;
  result->success = result->part0 && result->part1;
  log_info(CAT_CMD, "FixEncryption: part0=%s, part1=%s", result->part0 ? "accepted" : "rejected",
           result->part1 ? "accepted" : "rejected");
  return RC_OK;
}

ResultCode fix_encryption_send(EncryptionRepairContext& ctx, int broken, const Coin& coin, const EncryptTicket& first,
                               const EncryptTicket& second, FixEncryptionResult* result) {
  if (!result || broken < 0 || broken >= kServerCount) return RC_INVALID_PARAM;
  *result = FixEncryptionResult{};
  uint8_t body[kFixEncryptedBody];
  // Checked before building, so the log can name the cause.
  if (!first.valid || !second.valid) {
    log_error(CAT_CMD, "FixEncryption: both tickets must be valid");
    log_error(CAT_CMD, "FixEncryptionSend: failed to build body (res=%d)", (int)RC_INVALID_PARAM);
    return RC_INVALID_PARAM;
  }
  if (fix_encrypted_body(coin, first, second, body) != RC_OK) return RC_INVALID_PARAM;
  log_info(CAT_CMD, "FixEncryptionSend: sending CMD45 to broken KOVRA %2d", broken);
  ExecutorOptions o;
  single_options(ctx, &o);
  ServerResult r;
  ResultCode rc = executor_run_single(broken, kovra::group::kKeyRepair, kovra::cmd::kFixEncrypted, body, sizeof body, o, &r);
  OPENSSL_cleanse(body, sizeof body);
  if (!r.responded) {
    // Only a call with no response counts in ctx.errors; a refusing status does not.
    ++ctx.errors;
    if (rc == RC_INVALID_PARAM || rc == RC_MEMORY) {
      log_error(CAT_CMD, "FixEncryptionSend: executor_run_single failed for KOVRA %2d (res=%d)", broken, (int)rc);
      return rc;
    }
    log_warn(CAT_CMD, "FixEncryptionSend: broken KOVRA %2d failed: %s (timed_out=%d)", broken, r.error_text.c_str(),
             r.timed_out ? 1 : 0);
    return RC_ERROR;
  }
  log_info(CAT_CMD, "FixEncryptionSend: broken KOVRA %2d returned status=%3d (0x%02X, %s) in %u ms", broken, r.status,
           r.status, status_text(r.status), r.elapsed_ms);
  return fix_encrypted_read(r, result);
}

// helper1 supplies split 0 and helper2 supplies split 1, and they must differ. fix_all_encryption
// is the caller that keeps the broken server out of the helpers.
ResultCode fix_encryption(EncryptionRepairContext& ctx, int broken, const Coin& coin, int helper1, int helper2,
                          FixEncryptionResult* result) {
  if (!result || broken < 0 || broken >= kServerCount || helper1 < 0 || helper1 >= kServerCount || helper2 < 0 ||
      helper2 >= kServerCount)
    return RC_INVALID_PARAM;
  if (helper1 == helper2) {
    log_error(CAT_CMD, "FixEncryption: helper KOVRA must be different");
    return RC_INVALID_PARAM;
  }
  *result = FixEncryptionResult{};
  log_info(CAT_CMD, "FixEncryption: KOVRA %2d using helpers %d and %d", broken, helper1, helper2);
  EncryptTicket t[2];
  const int helpers[2] = {helper1, helper2};
  // Stops at the first helper that gives no ticket; in that case the second helper is not asked.
  for (int s = 0; s < 2; ++s) {
    ResultCode rc = get_encrypt_ticket(ctx, helpers[s], broken, coin, s, &t[s]);
    if (rc != RC_OK || !t[s].valid) {
      log_error(CAT_CMD, "FixEncryption: failed to get ticket from helper %d (res=%d)", helpers[s], (int)rc);
      ++ctx.errors;
      return rc != RC_OK ? rc : RC_ERROR;
    }
  }
  log_info(CAT_CMD, "FixEncryption: got both tickets, sending to KOVRA %2d", broken);
  ResultCode rc = fix_encryption_send(ctx, broken, coin, t[0], t[1], result);
  // The tickets are wiped once sent, whatever the outcome.
  OPENSSL_cleanse(t, sizeof t);
  if (rc != RC_OK) return rc;
  if (result->success)
    log_info(CAT_CMD, "FixEncryption: KOVRA %2d successfully fixed", broken);
  else
    log_warn(CAT_CMD, "FixEncryption: KOVRA %2d fix failed (part0=%d, part1=%d)", broken, result->part0 ? 1 : 0,
             result->part1 ? 1 : 0);
  // Returns RC_OK even when the broken server rejected a part, so the caller must read
  // result->success.
  return RC_OK;
}

// Needs at least two helpers overall, but each broken server drops itself from its list, so a
// server with fewer than two other helpers is skipped. Returns RC_OK whatever the per-server
// outcomes, with *fixed counting the successes.
ResultCode fix_all_encryption(EncryptionRepairContext& ctx, Coin* coin, const int* helpers, int helper_count,
                              const int* broken, int broken_count, int* fixed) {
  if (!coin || !fixed || (!helpers && helper_count > 0) || (!broken && broken_count > 0)) return RC_INVALID_PARAM;
  if (helper_count < 2) {
    log_error(CAT_CMD, "FixAllEncryption: need at least 2 passing KOVRA, have %d", helper_count);
    return RC_INVALID_PARAM;
  }
  *fixed = 0;
  log_info(CAT_CMD, "FixAllEncryption: %d broken KOVRA, %d passing, coin DN%d.%u", broken_count, helper_count,
           coin->denomination, coin->serial_number);
  for (int b = 0; b < broken_count; ++b) {
    const int server = broken[b];
    std::vector<int> eligible;
    for (int h = 0; h < helper_count; ++h)
      if (helpers[h] != server) eligible.push_back(helpers[h]);
    const int n = static_cast<int>(eligible.size());
    if (n < 2) {
      log_warn(CAT_CMD, "FixAllEncryption: not enough helpers for KOVRA %2d (eligible=%d)", server, n);
      continue;
    }
    // Makes two distinct picks: second is drawn from n - 1 slots and moved past first. With n = 4
    // and first = 2, a draw of 2 becomes 3, while a draw of 1 stays 1.
    const int first = random_byte() % n;
    int second = random_byte() % (n - 1);
    if (second >= first) ++second;
    FixEncryptionResult res;
    ResultCode rc = fix_encryption(ctx, server, *coin, eligible[first], eligible[second], &res);
    if (rc != RC_OK || !res.success) {
      log_warn(CAT_CMD, "FixAllEncryption: KOVRA %2d not fixed (res=%d, success=%d)", server, (int)rc,
               res.success ? 1 : 0);
      continue;
    }
    ++*fixed;
    // Marks the server as passed in the coin the caller passed in, so later steps see it as fixed.
    coin->pown_status[server] = POWN_AUTH_SUCCESS;
  }
  log_info(CAT_CMD, "FixAllEncryption: fixed %d/%d KOVRA", *fixed, broken_count);
  return RC_OK;
}

// A server whose status is encryption-validation-failed becomes broken, or is dropped if reported
// down. A server with a status that is neither 0 nor a plain error becomes a helper if available.
// A null available treats every server as reachable; 0 is what detect's record_statuses writes for
// a server that did not respond.
void escalation_plan(const uint8_t statuses[kServerCount], bool (*available)(int server), EscalationPlan* plan) {
  *plan = EscalationPlan{};
  for (int i = 0; i < kServerCount; ++i) {
    const uint8_t s = statuses[i];
    if (s == kovra::status::kEncryptionValidationFailed) {
      if (available && !available(i)) {
        ++plan->dropped;
        log_warn(CAT_CMD, "FixEncryptionEscalate: KOVRA %d is down, dropping from fix set", i);
      } else {
        plan->broken[plan->broken_count++] = i;
      }
    } else if (s != 0 && !kovra::is_plain_error_status(s) && (!available || available(i))) {
      plan->helpers[plan->helper_count++] = i;
    }
  }
}

ResultCode fix_encryption_escalate(EncryptionRepairContext& ctx, const uint8_t statuses[kServerCount], int* fixed) {
  if (!statuses || !fixed || !ctx.key.present || !transport_initialized()) return RC_INVALID_PARAM;
  *fixed = 0;
  // One attempt per context: a second call returns RC_NOT_FOUND without contacting any server.
  if (ctx.escalated) {
    log_info(CAT_CMD, "FixEncryptionEscalate: already attempted this run, skipping");
    return RC_NOT_FOUND;
  }
  // Set before the checks below, so even a skipped attempt uses up the context's one try.
  ctx.escalated = true;
  const uint64_t start = now_ms();
  EscalationPlan plan;
  escalation_plan(statuses, server_available, &plan);
  // Both skips return RC_NOT_FOUND, the same code as the repeat guard.
  if (plan.broken_count == 0) {
    log_info(CAT_CMD, "FixEncryptionEscalate: no reachable broken KOVRAs, skipping (unreachable=%d)", plan.dropped);
    return RC_NOT_FOUND;
  }
  if (plan.helper_count < 2) {
    log_warn(CAT_CMD, "FixEncryptionEscalate: fewer than 2 helpers available (%d), skipping", plan.helper_count);
    return RC_NOT_FOUND;
  }
  log_info(CAT_CMD, "FixEncryptionEscalate: attempting fix for helper DN%d.%u (broken=%d, helpers=%d, dropped_unreachable=%d)",
           ctx.key.denomination, ctx.key.serial_number, plan.broken_count, plan.helper_count, plan.dropped);
  // Builds a coin from the key coin's denomination, serial number and numbers. The status changes
  // fix_all_encryption makes stay on this local copy.
  Coin coin;
  coin.denomination = ctx.key.denomination;
  coin.serial_number = ctx.key.serial_number;
  std::memcpy(coin.an, ctx.key.an, sizeof coin.an);
  ResultCode rc =
      fix_all_encryption(ctx, &coin, plan.helpers, plan.helper_count, plan.broken, plan.broken_count, fixed);
  const uint32_t elapsed = static_cast<uint32_t>(now_ms() - start);
  if (rc != RC_OK)
    log_error(CAT_CMD, "FixEncryptionEscalate: fix_all_encryption returned err=%d (attempted=%d, elapsed=%u ms)", (int)rc,
              plan.broken_count, elapsed);
  else
    log_info(CAT_CMD, "FixEncryptionEscalate: attempted %d, fixed %d/%d in %u ms", plan.broken_count, *fixed,
             plan.broken_count, elapsed);
  // The return is RC_OK whenever fix_all_encryption was reached; its own code appears only in the
  // log, and *fixed carries the count.
  return RC_OK;
}
