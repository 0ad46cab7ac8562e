/*
 * Builds the get-ticket and FIX2 requests, sends them in parallel over TCP to chosen servers
 * through the executor, and judges the answers into per-server tables. A get-ticket run yields a
 * TicketTable whose entries ticket_slots lays out by server id. fix_execute then sends those
 * slots, with each coin's record, to the failing servers, and fix_judge marks per coin which
 * servers took it back. Both runs share base_options and the same coin record layout. The judging
 * steps touch no network, so they can be fed finished results directly.
 */
#include "services/fix.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"

namespace {

// Writes one 21-byte coin record for `server`: the denomination byte, the serial as big-endian 32
// bits at offset 1, then that server's number from offset 5. Get-ticket and FIX2 both use it, so
// each server's payload carries its own number.
void coin_record(const Coin& c, int server, uint8_t* p) {
  p[0] = static_cast<uint8_t>(c.denomination);
  put_be32(p + 1, c.serial_number);
  std::memcpy(p + 5, c.an[server], kAnSize);
}

// Options shared by both runs; `in` may be null. A nonzero attempt_timeout_ms overrides the
// command's configured time-out, and call_id is copied only when nonzero, so a stop of that call
// can cancel the run. Only the listed servers are asked, and unavailable ones are skipped.
void base_options(const FixCallOptions* in, int attempt_index, const int* servers, int n, ExecutorOptions* o) {
  executor_options_init(o);
  o->mode = EXEC_PARALLEL;
  o->transport = TRANSPORT_TCP;
  o->attempt_timeout_ms = in && in->attempt_timeout_ms ? in->attempt_timeout_ms : attempt_timeout(attempt_index);
  o->skip_unavailable = true;
  o->server_subset = std::vector<int>(servers, servers + n);
  if (in && in->call_id) o->call_id = in->call_id;
}

}  // namespace

ResultCode get_ticket_judge(const ExecutorResults& results, uint32_t encryption_type, const int* servers,
                            int server_count, size_t count, TicketTable* t) {
  // Every coin starts with an all-false coverage row; a server's column is set only when its
  // answer parses and names that coin.
  const std::vector<ServerRow> none(count, ServerRow{});
  *t = TicketTable{};
  t->coin_count = count;
  t->covered = none;
  t->asked = server_count;
  t->elapsed_ms = results.elapsed_ms;
  int rejected = 0;
  // First pass over the asked servers: it records each responder's status and counts those that
  // refused the key with status 34.
  for (int k = 0; k < server_count; ++k) {
    const ServerResult& r = results.servers[servers[k]];
    if (r.responded) t->status[servers[k]] = r.status;
    if (r.attempted && r.responded && r.status == kovra::status::kEncryptionValidationFailed) ++rejected;
  }
  // The threshold is a strict majority of the asked servers, not of all servers: 25 asked gives
  // 13, and 6 asked gives 4. At or above it, the whole run is reported as a key rejection and no
  // per-server result is filled in. Below it, the run goes on to the second pass.
  const int threshold = server_count / 2 + 1;
  if (rejected >= threshold) {
    log_warn(CAT_CMD,
             "GetTicketBatch: helper rejected — %d/%d KOVRAs returned status 34 (threshold %d). Signalling "
             "RESULT_HELPER_REJECTED; caller should reseat helper and retry.",
             rejected, server_count, threshold);
    return RC_KEY_REJECTED;
  }
  if (rejected > 0)
    log_warn(CAT_CMD, "GetTicketBatch: %d/%d KOVRAs returned status 34 (below threshold %d, continuing)", rejected,
             server_count, threshold);
  for (int k = 0; k < server_count; ++k) {
    const int i = servers[k];
    const ServerResult& r = results.servers[i];
    switch (answer_kind(r, encryption_type)) {
      case AnswerKind::kSkipped:
        t->result[i] = TICKET_SKIPPED;
        ++t->skipped;
        log_info(CAT_CMD, "GetTicketBatch: KOVRA %2d: skipped", i);
        continue;
      case AnswerKind::kTimeout:
      case AnswerKind::kNetworkError: {
        // Cancelled attempts count as time-outs here; any other failure to get an answer counts as
        // a network error.
        const bool timeout = r.outcome == ServerOutcome::TIMED_OUT || r.outcome == ServerOutcome::CANCELLED;
        t->result[i] = timeout ? TICKET_TIMEOUT : TICKET_NET_ERROR;
        ++t->errors;
        log_warn(CAT_CMD, "GetTicketBatch: KOVRA %2d: %s", i, timeout ? "timeout" : "network error");
        continue;
      }
      case AnswerKind::kRefusal:
      case AnswerKind::kUnproven:
        t->result[i] = TICKET_PARSE_FAILED;
        ++t->errors;
        log_warn(CAT_CMD, "Get ticket got unexpected status: %3d", r.status);
        log_warn(CAT_CMD, "GetTicketBatch: KOVRA %2d: parse failed", i);
        continue;
      case AnswerKind::kAnswer:
        break;
    }
    // Only plain answers reach this point; the status picks the layout of the body.
    const uint8_t* body = r.response.body.data();
    const size_t len = r.response.body.size();
    const uint8_t* ticket = nullptr;
    int covered = 0;
    bool parsed = true;
    switch (r.status) {
      case kovra::status::kAllPass:
        // ALL_PASS: the ticket is the first kTicketSize bytes and covers every coin.
        if (len < kTicketSize) {
          log_warn(CAT_CMD, "Get ticket ALL_PASS response too short: need %d, got %zu", (int)kTicketSize, len);
          parsed = false;
          break;
        }
        ticket = body;
        for (size_t c = 0; c < count; ++c) t->covered[c][i] = true;
        covered = static_cast<int>(count);
        break;
      case kovra::status::kAllFail:
        break;
      case kovra::status::kMixed: {
        // MIXED: a bitmap of one bit per coin comes first, then the ticket. For example, 10 coins
        // need 2 bitmap bytes, so the body must hold at least 6 bytes and the ticket starts at
        // offset 2.
        const size_t bits = (count + 7) / 8;
        if (len < bits + kTicketSize) {
          log_warn(CAT_CMD, "Get ticket MIXED response too short: need %zu, got %zu", bits + kTicketSize, len);
          parsed = false;
          break;
        }
        ticket = body + bits;
        for (size_t c = 0; c < count; ++c)
          if (verdict_bit(body, c)) {
            t->covered[c][i] = true;
            ++covered;
          }
        break;
      }
      default:
        log_warn(CAT_CMD, "Get ticket got unexpected status: %3d", r.status);
        parsed = false;
        break;
    }
    // A short or unexpected answer counts as an error and leaves that server's coverage all false.
    if (!parsed) {
      t->result[i] = TICKET_PARSE_FAILED;
      ++t->errors;
      log_warn(CAT_CMD, "GetTicketBatch: KOVRA %2d: parse failed", i);
      continue;
    }
    // A ticket is kept only if it covers at least one coin. ALL_FAIL never carries one, so such
    // servers get TICKET_ALL_FAILED without counting as an error. A MIXED answer with no bit set
    // is marked as a parse failure, also without raising the error count.
    if (covered > 0 && ticket) {
      TicketEntry e;
      e.server_id = static_cast<uint8_t>(i);
      std::memcpy(e.ticket, ticket, kTicketSize);
      e.valid = true;
      t->entries.push_back(e);
      ++t->received;
      t->result[i] = TICKET_GOT;
      log_info(CAT_CMD, "GetTicketBatch: KOVRA %2d: got ticket", i);
    } else {
      for (size_t c = 0; c < count; ++c) t->covered[c][i] = false;
      t->result[i] = r.status == kovra::status::kAllFail ? TICKET_ALL_FAILED : TICKET_PARSE_FAILED;
      log_warn(CAT_CMD, "GetTicketBatch: KOVRA %2d: no valid ticket (status=%3d, 0x%02X)", i, r.status, r.status);
    }
  }
  log_info(CAT_CMD, "Get ticket batch complete: %d/%d tickets received, %d errors", t->received, t->asked, t->errors);
  return RC_OK;
}

ResultCode get_ticket_batch(const EncryptionKey& key, const Coin* coins, size_t count, const int* servers,
                            int server_count, TicketTable* table, uint8_t* status_out, const FixCallOptions* options) {
  if (!encryption_key_usable(key)) {
    log_error(CAT_CMD, "Get ticket batch: Encryption key required");
    return RC_INVALID_PARAM;
  }
  // `count` must fit one request (kGetTicketBatch), and the server list may name at most every
  // server once.
  if (!coins || count == 0 || count > kGetTicketBatch || !servers || server_count <= 0 ||
      server_count > kServerCount || !table)
    return RC_INVALID_PARAM;
  // status_out is zeroed first, so servers that never answer read as 0 even when a later step
  // returns early.
  if (status_out) std::memset(status_out, 0, kServerCount);
  ExecutorOptions o;
  base_options(options, ATTEMPT_GET_TICKET, servers, server_count, &o);
  if (!o.adapter) {
    log_error(CAT_CMD, "Get ticket batch: no transport");
    return RC_ERROR;
  }
  ResultCode rc = executor_set_encryption(&o, key.type, nullptr, encryption_key_provider(key));
  if (rc != RC_OK) return rc;
  // Each server's payload is built for that server, so its records carry that server's number; the
  // payload is count × 21 bytes.
  BodyBuilder builder = [coins, count](int server, Secret* payload) {
    payload->resize(count * kTicketRecordSize);
    for (size_t k = 0; k < count; ++k) coin_record(coins[k], server, payload->data() + k * kTicketRecordSize);
    return RC_OK;
  };
  auto results = std::make_unique<ExecutorResults>();
  rc = executor_run(kovra::group::kHeal, kovra::cmd::kGetTicket, builder, &o, results.get());
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Get ticket batch: executor_run failed (%d)", (int)rc);
    return rc;
  }
  rc = get_ticket_judge(*results, key.type, servers, server_count, count, table);
  // table->status holds only the asked servers. On a key rejection it is replaced by every
  // server's responded status, so the caller sees each refusal.
  if (status_out) std::memcpy(status_out, table->status, kServerCount);
  if (rc == RC_KEY_REJECTED && status_out)
    for (int i = 0; i < kServerCount; ++i) status_out[i] = results->servers[i].responded ? results->servers[i].status : 0;
  executor_results_free_bodies(results.get());
  return rc;
}

// Slots are indexed by server id, and each is first marked invalid with its own id. A table entry
// with an out-of-range id is dropped, and a later entry for the same server replaces an earlier
// one.
void ticket_slots(const TicketTable& table, TicketEntry slots[kServerCount]) {
  for (int i = 0; i < kServerCount; ++i) {
    slots[i] = TicketEntry{};
    slots[i].server_id = static_cast<uint8_t>(i);
  }
  for (const TicketEntry& e : table.entries)
    if (e.server_id < kServerCount) slots[e.server_id] = e;
}

static int valid_tickets(const TicketEntry* slots, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v += slots[i].valid ? 1 : 0;
  return v;
}

// Checks the slot count and the quorum of valid tickets for each server's payload, because the
// FIX2 builder calls this once per server.
ResultCode fix2_payload_build(const Coin* coins, size_t count, int server, const TicketEntry* slots, int slot_count,
                              Secret* payload) {
  if (!coins || !slots || !payload || server < 0 || server >= kServerCount) return RC_INVALID_PARAM;
  if (slot_count != kServerCount) {
    log_error(CAT_CMD, "Fix: ticket_count must be %d, got %d", kServerCount, slot_count);
    return RC_INVALID_PARAM;
  }
  const int valid = valid_tickets(slots, slot_count);
  if (valid < kMinFixTickets) {
    log_error(CAT_CMD, "Fix: Need at least %d valid tickets, got %d", kMinFixTickets, valid);
    return RC_INVALID_PARAM;
  }
  // Layout: the coin records, then the 25 four-byte slots, with zeros where a server gave no
  // ticket; 2 coins make 2 × 21 + 100 = 142 bytes.
  payload->resize(count * kFixRecordSize + kFixSlotBytes);
  uint8_t* p = payload->data();
  for (size_t k = 0; k < count; ++k) coin_record(coins[k], server, p + k * kFixRecordSize);
  uint8_t* s = p + count * kFixRecordSize;
  for (int i = 0; i < kServerCount; ++i) {
    if (slots[i].valid)
      std::memcpy(s + i * kTicketSize, slots[i].ticket, kTicketSize);
    else
      std::memset(s + i * kTicketSize, 0, kTicketSize);
  }
  return RC_OK;
}

void fix_judge(const ExecutorResults& results, const int* failing, int failing_count, size_t count, FixResult* f,
               std::vector<ServerRow>* fixed) {
  // Judges only the listed failing servers; other servers leave FixResult untouched.
  for (int k = 0; k < failing_count; ++k) {
    const int i = failing[k];
    const ServerResult& r = results.servers[i];
    // FIX2 answers are judged with no encryption type.
    switch (answer_kind(r, kovra::enc::kNone)) {
      case AnswerKind::kSkipped:
        ++f->skipped;
        log_info(CAT_CMD, "Fix KOVRA %2d: skipped", i);
        continue;
      case AnswerKind::kTimeout:
      case AnswerKind::kNetworkError:
        ++f->errors;
        log_warn(CAT_CMD, "Fix KOVRA %2d: %s", i,
                 r.outcome == ServerOutcome::TIMED_OUT || r.outcome == ServerOutcome::CANCELLED ? "timeout"
                                                                                                : "network error");
        continue;
      case AnswerKind::kRefusal:
      case AnswerKind::kUnproven:
        // A refusal still records its status, unlike a time-out or network error, which leave
        // status 0.
        f->status[i] = r.status;
        ++f->errors;
        log_warn(CAT_CMD, "Fix: Unexpected status %3d", r.status);
        log_warn(CAT_CMD, "Fix KOVRA %2d: response parse error", i);
        continue;
      case AnswerKind::kAnswer:
        break;
    }
    f->status[i] = r.status;
    const size_t len = r.response.body.size();
    int n = 0;
    // n counts the coins this server took back. A server that answered but fixed none is counted
    // as failed, and one that fixed any number is counted as fixed.
    switch (read_verdict(r.status, len, count)) {
      case VerdictRead::kAllPass:
        n = static_cast<int>(count);
        if (fixed)
          for (size_t c = 0; c < count; ++c) (*fixed)[c][i] = true;
        break;
      case VerdictRead::kAllFail:
        break;
      case VerdictRead::kMixed:
        for (size_t c = 0; c < count; ++c)
          if (verdict_bit(r.response.body.data(), c)) {
            ++n;
            if (fixed) (*fixed)[c][i] = true;
          }
        break;
      // A MIXED bitmap shorter than (count + 7) / 8 bytes counts as an error, and no coin is
      // marked fixed for that server.
      case VerdictRead::kMixedShort:
        log_warn(CAT_CMD, "Fix mixed response too short: need %zu, got %zu", (count + 7) / 8, len);
        ++f->errors;
        log_warn(CAT_CMD, "Fix KOVRA %2d: response parse error", i);
        continue;
      case VerdictRead::kNoVerdict:
        log_warn(CAT_CMD, "Fix: Unexpected status %3d", r.status);
        ++f->errors;
        log_warn(CAT_CMD, "Fix KOVRA %2d: response parse error", i);
        continue;
    }
    if (n == 0) {
      ++f->failed;
      log_warn(CAT_CMD, "Fix KOVRA %2d: rejected (status=0x%02X)", i, r.status);
    } else {
      ++f->fixed;
      log_info(CAT_CMD, "Fix KOVRA %2d: %d/%d coins fixed (status=0x%02X)", i, n, (int)count, r.status);
    }
  }
  log_info(CAT_CMD, "Fix complete: %d KOVRA fixed, %d failed, %d errors, %d skipped", f->fixed, f->failed, f->errors,
           f->skipped);
}

ResultCode fix_execute(const Coin* coins, size_t count, const int* failing, int failing_count, const TicketEntry* slots,
                       int slot_count, FixResult* result, std::vector<ServerRow>* fixed, const FixCallOptions* options) {
  // After a null-result check, the result is zeroed and `fixed` is sized to one all-false row per
  // coin before any other check, so every later return leaves consistent output.
  if (!result) return RC_INVALID_PARAM;
  *result = FixResult{};
  if (fixed) fixed->assign(count, ServerRow{});
  // With no failing servers there is nothing to ask, and RC_OK is returned before the other
  // arguments are checked.
  if (failing_count == 0) return RC_OK;
  if (!coins || count == 0 || count > kFix2Batch || !failing || failing_count < 0 || failing_count > kServerCount ||
      !slots || slot_count != kServerCount)
    return RC_INVALID_PARAM;
  const int valid = valid_tickets(slots, slot_count);
  if (valid < kMinFixTickets) {
    log_error(CAT_CMD, "Fix: Not enough valid tickets (%d < %d)", valid, kMinFixTickets);
    return RC_INVALID_PARAM;
  }
  log_info(CAT_CMD, "Fix: Fixing %d coins on %d failing KOVRA using FIX2 (CMD %d)", (int)count, failing_count,
           (int)kovra::cmd::kFix2);
  ExecutorOptions o;
  base_options(options, ATTEMPT_FIX2, failing, failing_count, &o);
  if (!o.adapter) {
    log_error(CAT_CMD, "Fix: no transport");
    return RC_ERROR;
  }
  // The slots are captured by value in the builder, so the per-server payloads are built from this
  // copy rather than from the caller's array.
  std::vector<TicketEntry> table(slots, slots + slot_count);
  BodyBuilder builder = [coins, count, table](int server, Secret* payload) {
    return fix2_payload_build(coins, count, server, table.data(), (int)table.size(), payload);
  };
  auto results = std::make_unique<ExecutorResults>();
  ResultCode rc = executor_run(kovra::group::kHeal, kovra::cmd::kFix2, builder, &o, results.get());
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Fix: executor_run failed (%d)", (int)rc);
    return rc;
  }
  // Only the run's own failure is returned above; once the run finishes, per-server errors stay in
  // `result` and the call returns RC_OK.
  fix_judge(*results, failing, failing_count, count, result, fixed);
  executor_results_free_bodies(results.get());
  return RC_OK;
}
