/*
 * Builds, sends and tallies the three conversion commands (176, 177 and 178), each as one parallel
 * executor run over every server. command_options fixes the transport, timeout, shard and, for
 * type 1, the key. A BodyBuilder lambda lays out each server's payload from that server's
 * transaction identifier and numbers. read_word or answer_kind then sorts each server's result,
 * and the loops fold these into the caller's tally, coin marks, target statuses or serial votes.
 * convert_serial_lists drives repeated 178 requests, carrying hints, retry counts and moved counts
 * from one request to the next.
 */
#include "services/convert_requests.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/amount.h"
#include "base/byte_order.h"
#include "base/crypto.h"
#include "net/executor.h"
#include "net/kovra_protocol.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/coin_answers.h"

namespace {

namespace st = kovra::status;

constexpr size_t kAuthHead = 35;  // identifier, count, 16 zero bytes, generation
// The count sits right after the 16-byte identifier and is written big-endian.
constexpr size_t kAuthCountAt = 16;
// 16 identifier bytes + 2 count bytes + 16 zero bytes = 34.
constexpr size_t kAuthGenerationAt = 34;
// Each record holds the group at 0, the big-endian serial number at 1 to 4, and this server's
// kAnSize-byte number from 5.
constexpr size_t kCoinRecord = 21;  // group byte, serial number, this server's number
constexpr size_t kPickupRecord = 21;  // code, serial number, this server's number
// 16 + 7 + 7 × 4 + 4 = 55. There is one block byte per code from 16, and one big-endian 32-bit
// hint per code from 23 to 50.
constexpr size_t kGetSnsBody = 55;  // identifier, 7 block counts, 7 hints, 4 zero bytes
constexpr size_t kGetSnsBlocksAt = 16;
constexpr size_t kGetSnsHintsAt = 23;
// Shard used for a 176 that carries no coins, in place of the coins' generation.
constexpr uint8_t kQueryShard = 1;
// How many times a code is asked again from a fresh random start before its count moves down.
constexpr int kSerialRetries = 3;
// The first request, three retries of a code and one more for the count it moves down: with only
// four, a code given up after its retries would hand its count to a code nobody asks for.
constexpr int kMaxSerialQueries = 5;
// Retry hints fall in 30001 to 99999: r % 69999 gives 0 to 69998, and adding 30001 shifts that
// range.
constexpr uint32_t kRetryHintBase = 30001;
constexpr uint32_t kRetryHintSpan = 69999;
// Codes run from 0 to here; convert_serial_lists walks them downward from this one.
constexpr int8_t kHighestCode = kConvertCodes - 1;

// What one server's answer to a 176 or 177 is worth. kClean answers prove the command did not run
// there (a refused key, an unknown transaction); kUnknown ones leave open whether it ran.
enum class Word : uint8_t { kSkipped, kBody, kClean, kUnknown };

// One server's result as both tallies need it: the word, the flag that explains it and, for kBody,
// the parsed credit answer. It defaults to kUnknown, so any path that sets nothing counts as a
// server that may have run the command.
struct ServerWord {
  Word word = Word::kUnknown;
  bool timed_out = false;
  bool key_refused = false;
  bool unknown_txn = false;
  bool legacy_db = false;
  bool insufficient = false;  // 177: the credit covers none of the targets
  CreditAnswer answer;
};

// 176 treats kSuccess, or any status from kAllPass to kMixed, as carrying a body; 177 uses
// status_is_success instead.
bool authenticate_success(uint8_t s) { return s == st::kSuccess || (s >= st::kAllPass && s <= st::kMixed); }

// Timeouts, network errors and unproven answers stay kUnknown. A refused key, an unknown
// transaction or a legacy-database failure is kClean, and insufficient due is kClean only for 177.
// A success status becomes kBody only once its bitmap for count entries parses; every other status
// stays kUnknown.
ServerWord read_word(const ServerResult& r, uint32_t encryption_type, size_t count, bool authenticate) {
  ServerWord w;
  switch (answer_kind(r, encryption_type)) {
    case AnswerKind::kSkipped:
      w.word = Word::kSkipped;
      return w;
    case AnswerKind::kTimeout:
      w.timed_out = true;
      return w;
    case AnswerKind::kNetworkError:
    case AnswerKind::kUnproven:
      return w;
    case AnswerKind::kRefusal:
      w.word = Word::kClean;
      w.key_refused = true;
      return w;
    case AnswerKind::kAnswer:
      break;
  }
  const uint8_t s = r.status;
  if (s == st::kUnknownTransaction) {
    w.word = Word::kClean;
    w.unknown_txn = true;
  } else if (s == st::kLegacyDbFailure) {
    w.word = Word::kClean;
    w.legacy_db = true;
  } else if (!authenticate && s == st::kInsufficientDue) {
    w.word = Word::kClean;
    w.insufficient = true;
  } else if (authenticate ? authenticate_success(s) : status_is_success(s)) {
    // A body too short for its bitmap is that server's error: whether the command ran there is
    // not known.
    if (read_credit_answer(r.response.body.data(), r.response.body.size(), count, &w.answer) == RC_OK)
      w.word = Word::kBody;
  }
  return w;
}

// The logged status is -1 for no answer and -2 for an answer that did not parse. The hex column
// shows its low byte, so -1 prints as 0xFF.
void log_server(const char* command, const ServerResult& r) {
  const int status = r.responded ? int(r.status) : (r.parse_failed ? -2 : -1);
  log_info(CAT_CMD, "%s KOVRA %d: status=%d (0x%02X) body=%zu", command, r.server_id, status, unsigned(status & 0xFF),
           r.responded ? r.response.body.size() : size_t(0));
}

// Grows with the coin count and stops at the cap. It is summed in 64 bits so a large per-coin time
// cannot wrap. With a base of 5000 ms, 10 ms per coin and 1411 coins: 5000 + 14110 = 19110 ms,
// unless the cap is lower.
uint32_t convert_timeout_ms(size_t count) {
  const TimingPolicy p = timing_policy_snapshot();
  const uint64_t t = uint64_t(p.convert_base_timeout_ms) + uint64_t(count) * p.convert_zb2_per_coin_ms;
  return uint32_t(std::min<uint64_t>(t, p.convert_timeout_cap_ms));
}

// Every request runs in parallel over TCP and skips unavailable servers. Only kAes128Coin attaches
// a key provider; any other type keeps the encryption executor_options_init set.
ResultCode command_options(const ConvertEncryption& e, uint8_t shard, uint32_t timeout_ms, ExecutorOptions* o) {
  executor_options_init(o);
  o->mode = EXEC_PARALLEL;
  o->transport = TRANSPORT_TCP;
  o->attempt_timeout_ms = timeout_ms;
  o->shard_id = shard;
  o->skip_unavailable = true;
  if (e.type == kovra::enc::kAes128Coin)
    return executor_set_encryption(o, kovra::enc::kAes128Coin, nullptr, encryption_key_provider(e.key));
  return RC_OK;
}

// One parallel run of a conversion command under the caller's call id, so a stop cancels it.
ResultCode run_command(const ConvertContext& ctx, uint8_t command, const BodyBuilder& body, ExecutorOptions* o,
                       ExecutorResults* r) {
  // A zero call id keeps the executor's default rather than overwriting it.
  if (ctx.call_id) o->call_id = ctx.call_id;
  return executor_run(kovra::group::kConvert, command, body, o, r);
}

}  // namespace

// *out is reset first, so an unencrypted context or a failed key lookup leaves a default
// ConvertEncryption behind.
ResultCode convert_credit(const ConvertContext& ctx, ConvertEncryption* out) {
  if (!out) return RC_INVALID_PARAM;
  *out = ConvertEncryption();
  if (ctx.unencrypted) return RC_OK;
  KeyCoinQuery q;
  q.wallet = ctx.wallet;
  KeyCoin key;
  if (encryption_key_get(q, &key) != RC_OK) {
    log_error(CAT_CMD, "convert_credit: no encryption key available");
    return RC_NOT_FOUND;
  }
  out->type = kovra::enc::kAes128Coin;
  out->key = encryption_key_of(key);
  return RC_OK;
}

// A null stop flag means the conversion never stops early.
bool convert_stopping(const ConvertContext& ctx) { return ctx.stop && ctx.stop->load(); }

// Reads the adapter that executor_options_init fills in; a null adapter means there is no
// transport to send through.
bool convert_has_transport() {
  ExecutorOptions probe;
  executor_options_init(&probe);
  return probe.adapter != nullptr;
}

int count_marks(const CoinMarks& m, uint8_t mark) { return int(std::count(m.begin(), m.end(), mark)); }

// ---- 176 ConvertAuthenticate ----

ResultCode convert_authenticate(const ConvertContext& ctx, const ConvertEncryption& enc, const TransactionIds& ids,
                                uint8_t generation, const LegacyCoin* coins, const std::vector<size_t>& idx,
                                std::vector<CoinMarks>* marks, AuthenticateCall* out) {
  *out = AuthenticateCall();
  // An empty idx sends the credit query: shard kQueryShard, generation byte kLegacyGeneration1 and
  // no coin records. marks must hold an entry for every idx[k], and neither marks nor out may be
  // null.
  const size_t n = idx.size();
  if (n > kConvertBatchMax) return RC_INVALID_PARAM;
  ExecutorOptions o;
  ResultCode rc = command_options(enc, n ? generation : kQueryShard, convert_timeout_ms(n), &o);
  if (rc != RC_OK) return rc;
  if (!o.adapter) {
    log_error(CAT_CMD, "176 authenticate: no transport");
    return RC_NETWORK;
  }
  // Runs once per server. Each payload carries that server's identifier and that server's number
  // for every coin.
  BodyBuilder body = [&](int server, Secret* payload) {
    Secret p(kAuthHead + n * kCoinRecord);
    std::memcpy(p.data(), ids.of(server), kTransactionIdSize);
    put_be16(p.data() + kAuthCountAt, uint16_t(n));
    p[kAuthGenerationAt] = n ? generation : kLegacyGeneration1;
    for (size_t k = 0; k < n; ++k) {
      const LegacyCoin& c = coins[idx[k]];
      uint8_t* rec = p.data() + kAuthHead + k * kCoinRecord;
      rec[0] = c.group;
      put_be32(rec + 1, c.serial_number);
      std::memcpy(rec + 5, c.an[server], kAnSize);
    }
    *payload = std::move(p);
    return RC_OK;
  };
  auto res = std::make_unique<ExecutorResults>();
  rc = run_command(ctx, kovra::cmd::kConvertAuthenticate, body, &o, res.get());
  if (rc != RC_OK) return rc;
  // A server changes marks only when its body parsed. Skipped, clean and unknown servers leave
  // every coin's mark as an earlier 176 set it.
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& r = res->servers[i];
    const ServerWord w = read_word(r, o.encryption_type, n, true);
    log_server("176", r);
    switch (w.word) {
      case Word::kSkipped:
        ++out->skipped;
        continue;
      case Word::kBody:
        ++out->bodies;
        break;
      case Word::kClean:
      case Word::kUnknown:
        if (w.timed_out) {
          ++out->timeouts;
        } else {
          ++out->errors;
        }
        out->unknown_txn += w.unknown_txn;
        out->legacy_db += w.legacy_db;
        out->key_refused += w.key_refused;
        // Sticky across servers: a single kUnknown server means the batch's coins may have been
        // credited there.
        out->may_hold = out->may_hold || w.word == Word::kUnknown;
        continue;
    }
    out->credits[i] = w.answer.credit_units;
    // Only server 0's body size and credit (divided by kUnitsPerZorbit) are logged.
    if (i == 0)
      log_info(CAT_CMD, "176 authenticate body: size=%zu coins=%d ct=%u", r.response.body.size(), int(n),
               unsigned(w.answer.credit_units / kUnitsPerZorbit));
    for (size_t k = 0; k < n; ++k) {
      uint8_t& m = (*marks)[idx[k]][i];
      // A set bit credits coin k on server i. A clear bit marks it refused only if no earlier 176
      // credited it there, so credit is never taken back.
      if (w.answer.bit(k)) {
        m = kMarkCredited;
        out->any_credited = true;
      } else if (m != kMarkCredited) {
        m = kMarkRefused;
      }
    }
  }
  int credited = 0;
  // A coin counts once at least kQuorum servers hold its credit; this figure only feeds the log.
  for (size_t k = 0; k < n; ++k) credited += count_marks((*marks)[idx[k]], kMarkCredited) >= kQuorum;
  log_info(CAT_CMD,
           "176 authenticate: %d bodies, %d timeout, %d error (%d unknown-txn, %d legacy-db), %d skipped; %d/%d coins "
           "credited on >=%d KOVRA (%ums)",
           out->bodies, out->timeouts, out->errors, out->unknown_txn, out->legacy_db, out->skipped, credited, int(n),
           kQuorum, res->elapsed_ms);
  executor_results_free_bodies(res.get());
  return RC_OK;
}

// ---- 177 ConvertPickup ----

int target_minted_on(const CreditTarget& t) { return pown_counts(t.pown_status).authentic; }

// Unlike 176, an empty target list is refused. Each server's answer sets pown_status[i] of every
// target. A body gives Authentic or Failed per bit, insufficient due gives Failed for all, and a
// skip gives Untried. A timeout gives Timeout, and an unknown transaction gives Server error. Any
// other answer, including a refused key or a legacy-database failure, gives Network error.
ResultCode convert_pickup(const ConvertContext& ctx, const ConvertEncryption& enc, const TransactionIds& ids,
                          std::vector<CreditTarget>* targets, PickupCall* out) {
  *out = PickupCall();
  const size_t n = targets->size();
  if (n == 0 || n > kConvertBatchMax) return RC_INVALID_PARAM;
  ExecutorOptions o;
  ResultCode rc = command_options(enc, kovra::kDefaultShard, convert_timeout_ms(n), &o);
  if (rc != RC_OK) return rc;
  if (!o.adapter) {
    log_error(CAT_CMD, "177 pickup: no transport");
    return RC_NETWORK;
  }
  const std::vector<CreditTarget>& t = *targets;
  BodyBuilder body = [&](int server, Secret* payload) {
    Secret p(kTransactionIdSize + n * kPickupRecord);
    std::memcpy(p.data(), ids.of(server), kTransactionIdSize);
    for (size_t k = 0; k < n; ++k) {
      uint8_t* rec = p.data() + kTransactionIdSize + k * kPickupRecord;
      rec[0] = uint8_t(t[k].denomination);
      put_be32(rec + 1, t[k].serial_number);
      std::memcpy(rec + 5, t[k].an[server], kAnSize);
    }
    *payload = std::move(p);
    return RC_OK;
  };
  auto res = std::make_unique<ExecutorResults>();
  rc = run_command(ctx, kovra::cmd::kConvertPickup, body, &o, res.get());
  if (rc != RC_OK) return rc;
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& r = res->servers[i];
    const ServerWord w = read_word(r, o.encryption_type, n, false);
    log_server("177", r);
    uint8_t code = POWN_NET_ERROR;
    if (w.word == Word::kSkipped) {
      ++out->skipped;
      code = POWN_UNTRIED;
    } else if (w.word == Word::kBody) {
      ++out->bodies;
      // The credit this server reports left after the pickup.
      out->credits[i] = w.answer.credit_units;
    } else if (w.insufficient) {
      ++out->insufficient;
      code = POWN_FAIL_SUCCESS;
    } else if (w.timed_out) {
      ++out->timeouts;
      code = POWN_TIMEOUT;
    } else {
      ++out->errors;
      if (w.unknown_txn) {
        ++out->unknown_txn;
        code = POWN_SERVER_ERROR;
      }
    }
    for (size_t k = 0; k < n; ++k) {
      (*targets)[k].pown_status[i] =
          w.word == Word::kBody ? uint8_t(w.answer.bit(k) ? POWN_AUTH_SUCCESS : POWN_FAIL_SUCCESS) : code;
    }
  }
  int minted = 0;
  // target_minted_on counts the servers that pown_counts reports as authentic for the target. Only
  // targets minted on at least kQuorum servers are counted, and only for the log.
  for (const CreditTarget& x : *targets) minted += target_minted_on(x) >= kQuorum;
  log_info(CAT_CMD,
           "177 pickup: %d success, %d insufficient-due, %d timeout, %d error, %d skipped; %d/%d targets minted on >=%d "
           "KOVRA (%ums)",
           out->bodies, out->insufficient, out->timeouts, out->errors, out->skipped, minted, int(n), kQuorum,
           res->elapsed_ms);
  executor_results_free_bodies(res.get());
  return RC_OK;
}

// ---- 178 ConvertGetSNs ----

namespace {

// blocks[c] is how many blocks to ask for code c, where 0 means not asked. hints[c] is the start
// sent for code c; it is 0 until a retry picks one, and is reset to 0 when a count moves in.
struct SerialQuery {
  uint8_t blocks[kConvertCodes] = {};
  uint32_t hints[kConvertCodes] = {};
};

// Sends 178 and votes on every code asked.
ResultCode get_serials(const ConvertContext& ctx, const ConvertEncryption& enc, const TransactionIds& ids,
                       const SerialQuery& q, SerialVote votes[kConvertCodes]) {
  // Uses the fixed get-SNs attempt timeout rather than one scaled by a coin count.
  ExecutorOptions o;
  ResultCode rc = command_options(enc, kovra::kDefaultShard, attempt_timeout(ATTEMPT_GET_SNS), &o);
  if (rc != RC_OK) return rc;
  if (!o.adapter) {
    log_error(CAT_CMD, "178 get_sns: no transport");
    return RC_NETWORK;
  }
  BodyBuilder body = [&](int server, Secret* payload) {
    Secret p(kGetSnsBody);
    std::memcpy(p.data(), ids.of(server), kTransactionIdSize);
    for (int c = 0; c < kConvertCodes; ++c) {
      p[kGetSnsBlocksAt + c] = q.blocks[c];
      put_be32(p.data() + kGetSnsHintsAt + 4 * c, q.hints[c]);
    }
    *payload = std::move(p);
    return RC_OK;
  };
  auto res = std::make_unique<ExecutorResults>();
  rc = run_command(ctx, kovra::cmd::kConvertGetSNs, body, &o, res.get());
  if (rc != RC_OK) return rc;
  // use[i] points at server i's parsed answer only when that server answered success with a
  // readable body. Null entries are left out of the vote.
  auto answers = std::make_unique<SerialAnswer[]>(kServerCount);
  const SerialAnswer* use[kServerCount] = {};
  int success = 0, timeouts = 0, errors = 0, skipped = 0;
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& r = res->servers[i];
    log_server("178", r);
    const AnswerKind kind = answer_kind(r, o.encryption_type);
    if (kind == AnswerKind::kSkipped) {
      ++skipped;
    } else if (kind == AnswerKind::kTimeout) {
      ++timeouts;
    } else if (kind == AnswerKind::kAnswer && status_is_success(r.status) &&
               read_serial_answer(r.response.body.data(), r.response.body.size(), q.blocks, &answers[i]) == RC_OK) {
      ++success;
      use[i] = &answers[i];
    } else {
      ++errors;
    }
  }
  log_info(CAT_CMD, "178 get_sns: %d success, %d timeout, %d error, %d skipped (%ums)", success, timeouts, errors,
           skipped, res->elapsed_ms);
  executor_results_free_bodies(res.get());
  // Only codes that asked for blocks are voted; the votes of other codes stay as constructed.
  for (int c = 0; c < kConvertCodes; ++c)
    if (q.blocks[c]) serial_vote(use, c, q.blocks[c], q.hints[c], &votes[c]);
  return RC_OK;
}

}  // namespace

ResultCode convert_serial_lists(const ConvertContext& ctx, const ConvertEncryption& enc, const TransactionIds& ids,
                                uint64_t counts[kConvertCodes], std::vector<uint32_t> lists[kConvertCodes]) {
  // need[c] marks the codes to ask in the next request, and retries[c] counts code c's random
  // restarts. Both, like q.hints, carry over from one request to the next.
  SerialQuery q;
  bool need[kConvertCodes] = {};
  int retries[kConvertCodes] = {};
  for (int c = 0; c < kConvertCodes; ++c) need[c] = counts[c] > 0;
  // Stops after kMaxSerialQueries requests even if codes still need numbers. Such a code keeps its
  // count and whatever list it last received or had cleared.
  for (int queries = 0; queries < kMaxSerialQueries && std::any_of(need, need + kConvertCodes, [](bool b) { return b; });
       ++queries) {
    for (int c = 0; c < kConvertCodes; ++c) q.blocks[c] = need[c] ? kSerialBlocksWanted : 0;
    SerialVote votes[kConvertCodes];
    ResultCode rc = get_serials(ctx, enc, ids, q, votes);
    if (rc != RC_OK) return rc;
    // Only codes asked this round are judged. need is rebuilt from the retries and the moved
    // counts.
    bool asked[kConvertCodes];
    std::copy(need, need + kConvertCodes, asked);
    std::fill(need, need + kConvertCodes, false);
    // From the highest code down, so a count moved down is asked for together with its new code.
    for (int c = kHighestCode; c >= 0; --c) {
      if (!asked[c]) continue;
      lists[c] = std::move(votes[c].list);
      if (!lists[c].empty() || counts[c] == 0) continue;
      // An exhausted code moves down at once. Otherwise it is asked again from a fresh start, up
      // to kSerialRetries times.
      if (!votes[c].exhausted && retries[c] < kSerialRetries) {
        uint32_t r = 0;
        random_fill_fallback(&r, sizeof r);
        q.hints[c] = kRetryHintBase + r % kRetryHintSpan;
        ++retries[c];
        need[c] = true;
        log_info(CAT_CMD, "178 den %d: no common SNs, retry start=%u", c, q.hints[c]);
        continue;
      }
      // Code c's count joins code c-1 ten-fold: counts[3] = 2 adds 20 to counts[2]. Code c-1's
      // list is cleared and its hint reset so it is asked for the larger count. If c-1 was also
      // asked this round, its vote refills the list when the loop reaches it, but need stays set.
      if (c > 0) {
        counts[c - 1] += counts[c] * 10;
        lists[c - 1].clear();
        q.hints[c - 1] = 0;
        need[c - 1] = true;
      }
      log_info(CAT_CMD, "178 den %d: %s; %llu note(s) %s", c, votes[c].exhausted ? "exhausted" : "no common SNs",
               (unsigned long long)counts[c], c > 0 ? "move to the next lower denomination" : "dropped");
      // Zeroed either way: the count has moved down, or for code 0 it is dropped.
      counts[c] = 0;
    }
  }
  return RC_OK;
}

