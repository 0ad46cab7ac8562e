/*
 * Asks every server to check coins' authenticity numbers and turns the answers into new per-coin
 * codes and counts. detect_execute_ex and detect_hash split the coins into batches and build one
 * body per server through a BodyBuilder. Each batch runs in parallel over TCP, is judged into its
 * own slice of detail, and has its response bodies freed before the next batch; detect_tally then
 * counts over all coins. Summary error and skip counts accumulate across batches, while status_out
 * is overwritten by each batch and ends with the last one. The encrypted form checks for key
 * refusals before judging any coin; the hash form has no key and judges every batch.
 */
#include "services/detect.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/coin_answers.h"

namespace {

// Writes big-endian: 0x01020304 becomes the bytes 01 02 03 04.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Every coin of the request gets the same outcome from server `i`.
void all_coins(size_t count, DetectDetail* detail, int i, bool passed, int outcome) {
  for (size_t k = 0; k < count; ++k) {
    detail[k].codes[i] = pown_update(detail[k].codes[i], passed, outcome);
    if (outcome == OUTCOME_ANSWERED)
      ++(passed ? detail[k].passes : detail[k].fails);
    else
      ++detail[k].errors;
  }
}

// One server's answer for both forms; `prefix` is "Detect" or "DetectHash". A refusal is a server
// error for every coin, not a fail: a refused key says nothing about the coins it keyed.
void judge_server(const ServerResult& r, uint32_t encryption_type, size_t count, DetectDetail* detail, DetectSummary* s, const char* prefix) {
  const int i = r.server_id;
  switch (answer_kind(r, encryption_type)) {
    case AnswerKind::kSkipped:
      ++s->skipped;
      return;
    case AnswerKind::kTimeout:
    case AnswerKind::kNetworkError:
      log_warn(CAT_CMD, "%s KOVRA %2d: %s (response_time=%ums)", prefix, i, r.timed_out ? "timeout" : "network error",
               r.elapsed_ms);
      all_coins(count, detail, i, false, OUTCOME_NET_ERROR);
      ++s->errors;
      return;
    case AnswerKind::kRefusal:
      log_warn(CAT_CMD, "%s KOVRA %2d: status=0x%02X, encryption failure", prefix, i, r.status);
      all_coins(count, detail, i, false, OUTCOME_SERVER_ERROR);
      ++s->errors;
      return;
    case AnswerKind::kUnproven:
      log_warn(CAT_CMD, "%s KOVRA %2d: unproven answer (status=0x%02X), not counted", prefix, i, r.status);
      all_coins(count, detail, i, false, OUTCOME_SERVER_ERROR);
      ++s->errors;
      return;
    case AnswerKind::kAnswer:
      break;
  }
  const size_t body = r.response.body.size();
  // read_verdict classifies the answer from its status, body length and coin count; only the mixed
  // form reads the body.
  switch (read_verdict(r.status, body, count)) {
    case VerdictRead::kAllPass:
    case VerdictRead::kAllFail: {
      // Both uniform cases share this branch, and the status alone decides which one applies.
      const bool pass = r.status == kovra::status::kAllPass;
      all_coins(count, detail, i, pass, OUTCOME_ANSWERED);
      log_info(CAT_CMD, "%s KOVRA %2d: status=0x%02X, %d pass, %d fail", prefix, i, r.status,
                pass ? (int)count : 0, pass ? 0 : (int)count);
      return;
    }
    case VerdictRead::kMixed: {
      int pass = 0;
      for (size_t k = 0; k < count; ++k) {
        // Reads one bit per coin. A mixed body needs (count + 7) / 8 bytes, so 10 coins need 2.
        const bool bit = verdict_bit(r.response.body.data(), k);
        detail[k].codes[i] = pown_update(detail[k].codes[i], bit, OUTCOME_ANSWERED);
        ++(bit ? detail[k].passes : detail[k].fails);
        pass += bit;
      }
      log_info(CAT_CMD, "%s KOVRA %2d: status=0x%02X, %d pass, %d fail", prefix, i, r.status, pass,
                (int)count - pass);
      return;
    }
    case VerdictRead::kMixedShort:
      // The short and unknown cases fall through to the parse error below, which is a server error
      // for every coin.
      log_warn(CAT_CMD, "%s mixed response too short: need %zu, got %zu", prefix, (count + 7) / 8, body);
      break;
    case VerdictRead::kNoVerdict:
      log_warn(CAT_CMD, "%s got unexpected status: %3d", prefix, r.status);
      break;
  }
  log_warn(CAT_CMD, "%s KOVRA %2d: parse error (status=0x%02X)", prefix, i, r.status);
  all_coins(count, detail, i, false, OUTCOME_SERVER_ERROR);
  ++s->errors;
}

// Codes start from the coin's stored per-server status, so a server not heard from in this run
// keeps its previous code.
void start_details(const Coin* coins, size_t count, DetectDetail* detail) {
  for (size_t k = 0; k < count; ++k) {
    detail[k] = DetectDetail{};
    std::memcpy(detail[k].codes, coins[k].pown_status, kServerCount);
  }
}

// A server that did not respond records 0. The function runs once per request, so the array ends
// up holding the last request's statuses.
void record_statuses(const ExecutorResults& results, uint8_t* status_out) {
  if (!status_out) return;
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& r = results.servers[i];
    status_out[i] = r.responded ? r.status : 0;
  }
}

// A non-zero timeout in the options overrides the policy's timeout for the attempt. Without
// options, unavailable servers are skipped and every server is eligible.
void options_for(const DetectOptions* in, int attempt_index, ExecutorOptions* o) {
  executor_options_init(o);
  o->mode = EXEC_PARALLEL;
  o->transport = TRANSPORT_TCP;
  o->attempt_timeout_ms = in && in->attempt_timeout_ms ? in->attempt_timeout_ms : attempt_timeout(attempt_index);
  o->skip_unavailable = in ? in->skip_unavailable : true;
  if (in && in->server_subset) o->server_subset = in->server_subset;
}

}  // namespace

// Counts are reset first, so the tally can be rerun over the same records. A coin with
// kServerCount passes is authentic, one with kQuorum or more is fracked, and any other is
// counterfeit; errors never count as passes.
void detect_tally(const DetectDetail* detail, size_t count, DetectSummary* s) {
  s->authentic = s->fracked = s->counterfeit = 0;
  for (size_t k = 0; k < count; ++k) {
    if (detail[k].passes >= kServerCount)
      ++s->authentic;
    else if (detail[k].passes >= kQuorum)
      ++s->fracked;
    else
      ++s->counterfeit;
  }
}

// Statuses are recorded before the key checks, so status_out is filled even when the run ends on a
// rejected or bad key. In that case detail is left unstarted.
ResultCode detect_judge(const ExecutorResults& results, const EncryptionKey& key, const Coin* coins, size_t count,
                        DetectSummary* summary, DetectDetail* detail, uint8_t* status_out) {
  if (!coins || !detail || !summary) return RC_INVALID_PARAM;
  record_statuses(results, status_out);
  const KeyRefusals k = count_key_refusals(results);
  summary->refusals = k;
  // The threshold is used only in the log message below.
  const int threshold = helper_rejection_threshold(k.attempted);
  const ResultCode verdict = key_refusal_result(k);
  const int dn = encryption_key_denomination(key);
  const uint32_t sn = encryption_key_serial(key);
  if (verdict == RC_KEY_REJECTED) {
    log_warn(CAT_CMD,
             "Detect: helper rejected — %d/%d KOVRAs returned status 34 for key DN%d.%u (threshold %d). Signalling "
             "RESULT_HELPER_REJECTED; caller should reseat helper.",
             k.status34, k.attempted, dn, sn, threshold);
    return RC_KEY_REJECTED;
  }
  if (verdict == RC_BAD_KEY) {
    log_error(CAT_CMD, "BAD ENCRYPTION KEY: %d/%d KOVRAs returned encryption failure — key coin DN%d.%u is likely counterfeit",
              k.refused, k.attempted, dn, sn);
    return RC_BAD_KEY;
  }
  // Refusals below both thresholds are judged per server by judge_server, as server errors and not
  // as fails.
  if (k.refused > 0)
    log_warn(CAT_CMD,
             "Detect: %d/%d KOVRAs returned encryption failure (status-34: %d) for key DN%d.%u (below thresholds, "
             "continuing)",
             k.refused, k.attempted, k.status34, dn, sn);
  start_details(coins, count, detail);
  for (const ServerResult& r : results.servers) judge_server(r, key.type, count, detail, summary, "Detect");
  return RC_OK;
}

void detect_hash_judge(const ExecutorResults& results, const Coin* coins, size_t count, DetectSummary* summary,
                       DetectDetail* detail, uint8_t* status_out) {
  if (!coins || !detail || !summary) return;
  record_statuses(results, status_out);
  start_details(coins, count, detail);
  for (const ServerResult& r : results.servers)
    judge_server(r, kovra::enc::kNone, count, detail, summary, "DetectHash");
}

ResultCode detect_execute(const EncryptionKey& key, const Coin* coins, size_t count, DetectSummary* summary,
                          DetectDetail* detail) {
  return detect_execute_ex(key, coins, count, summary, detail, nullptr, nullptr);
}

ResultCode detect_execute_ex(const EncryptionKey& key, const Coin* coins, size_t count, DetectSummary* summary,
                             DetectDetail* detail, uint8_t* status_out, const DetectOptions* options) {
  if (!coins || count == 0 || !summary || !detail) return RC_INVALID_PARAM;
  // Any other key type, or a key that is not usable, stops the run before any request is built.
  if ((key.type != 1 && key.type != 8) || !encryption_key_usable(key)) {
    log_error(CAT_CMD, "Detect: Encryption key required");
    return RC_INVALID_PARAM;
  }
  *summary = DetectSummary{};
  summary->coins = static_cast<int>(count);
  // Zeroed first, so servers never asked read as 0 after the run.
  if (status_out) std::memset(status_out, 0, kServerCount);
  ExecutorOptions o;
  options_for(options, ATTEMPT_DETECT, &o);
  // No adapter means no transport was set up, and nothing is sent.
  if (!o.adapter) {
    log_error(CAT_CMD, "Detect: no transport");
    return RC_ERROR;
  }
  // The encryption is set once and serves every batch.
  ResultCode rc = executor_set_encryption(&o, key.type, nullptr, encryption_key_provider(key));
  if (rc != RC_OK) return rc;
  auto results = std::make_unique<ExecutorResults>();
  // With count = 2 * kDetectBatch + 1 there are three requests, the last carrying one coin.
  for (size_t first = 0; first < count; first += kDetectBatch) {
    const size_t n = std::min(kDetectBatch, count - first);
    const Coin* batch = coins + first;
    // Each server gets its own body. Each record holds the denomination, the big-endian serial
    // number at offset 1 and the coin's number for that server at offset 5, in kDetectRecordSize
    // bytes. The lambda keeps the batch pointer, so the coins must outlive the run.
    BodyBuilder builder = [batch, n](int server, Secret* payload) {
      payload->resize(n * kDetectRecordSize);
      uint8_t* p = payload->data();
      for (size_t k = 0; k < n; ++k, p += kDetectRecordSize) {
        p[0] = static_cast<uint8_t>(batch[k].denomination);
        put_be32(p + 1, batch[k].serial_number);
        std::memcpy(p + 5, batch[k].an[server], kAnSize);
      }
      return RC_OK;
    };
    rc = executor_run(kovra::group::kAuth, kovra::cmd::kDetect, builder, &o, results.get());
    if (rc != RC_OK) {
      log_error(CAT_CMD, "Detect: executor_run failed (%d)", (int)rc);
      return rc;
    }
    // The batch is judged into detail + first, its own slice. A key rejection here ends the run
    // and leaves earlier batches' records as they were.
    rc = detect_judge(*results, key, batch, n, summary, detail + first, status_out);
    // Freed before the next batch reuses the results.
    executor_results_free_bodies(results.get());
    if (rc != RC_OK) return rc;
  }
  // The tally runs only when every batch got through.
  detect_tally(detail, count, summary);
  log_info(CAT_CMD, "Detect complete: %d authentic, %d fracked, %d counterfeit, %d errors", summary->authentic,
           summary->fracked, summary->counterfeit, summary->errors);
  return RC_OK;
}

ResultCode detect_hash_record(const Coin& coin, int server_id, const uint8_t challenge[16], uint8_t out[37]) {
  if (server_id < 0 || server_id >= kServerCount || !challenge || !out) return RC_INVALID_PARAM;
  // Holds 16 bytes of challenge, then the denomination, serial number and the coin's number. The
  // record carries only a digest of these, bound to this server's challenge.
  uint8_t input[16 + 1 + 4 + 16];
  std::memcpy(input, challenge, 16);
  input[16] = static_cast<uint8_t>(coin.denomination);
  put_be32(input + 17, coin.serial_number);
  std::memcpy(input + 21, coin.an[server_id], kAnSize);
  out[0] = static_cast<uint8_t>(coin.denomination);
  put_be32(out + 1, coin.serial_number);
  // The 32-byte digest fills out[5] through out[36].
  ResultCode rc = sha256(input, sizeof input, out + 5);
  // The input held the coin's number for this server, so it is wiped after hashing.
  OPENSSL_cleanse(input, sizeof input);
  return rc == RC_OK ? RC_OK : RC_ERROR;
}

ResultCode detect_hash(const Coin* coins, size_t count, DetectSummary* summary, DetectDetail* detail,
                       uint8_t* status_out, const DetectOptions* options) {
  if (!coins || count == 0 || !summary || !detail) return RC_INVALID_PARAM;
  *summary = DetectSummary{};
  summary->coins = static_cast<int>(count);
  if (status_out) std::memset(status_out, 0, kServerCount);
  ExecutorOptions o;
  options_for(options, ATTEMPT_DETECT, &o);
  if (!o.adapter) {
    log_error(CAT_CMD, "DetectHash: no transport");
    return RC_ERROR;
  }
  auto results = std::make_unique<ExecutorResults>();
  for (size_t first = 0; first < count; first += kDetectHashBatch) {
    const size_t n = std::min(kDetectHashBatch, count - first);
    const Coin* batch = coins + first;
    // One challenge per server and request, made before the run: the hashes and the header must
    // carry the same one.
    auto challenges = std::make_shared<std::array<std::array<uint8_t, 16>, kServerCount>>();
    for (auto& c : *challenges) {
      // Random bytes come first, followed by a big-endian CRC-32 of them. A failed random source
      // aborts before this batch is sent, though earlier batches have already run.
      if (random_fill(c.data(), kovra::kChallengeRandom) != RC_OK) {
        log_error(CAT_CMD, "DetectHash: random source failed, nothing sent");
        return RC_ERROR;
      }
      put_be32(c.data() + kovra::kChallengeRandom, crc32_ieee(c.data(), kovra::kChallengeRandom));
    }
    // Replaced for each batch, so every request carries fresh challenges.
    o.challenge_provider = [challenges](int server, uint8_t out[16]) {
      if (server < 0 || server >= kServerCount) return RC_INVALID_PARAM;
      std::memcpy(out, (*challenges)[server].data(), 16);
      return RC_OK;
    };
    BodyBuilder builder = [batch, n, challenges](int server, Secret* payload) {
      payload->resize(n * kDetectHashRecordSize);
      uint8_t* p = payload->data();
      for (size_t k = 0; k < n; ++k, p += kDetectHashRecordSize) {
        // A failed record stops the body for that server, and the builder returns the error.
        ResultCode rc = detect_hash_record(batch[k], server, (*challenges)[server].data(), p);
        if (rc != RC_OK) return rc;
      }
      return RC_OK;
    };
    ResultCode rc = executor_run(kovra::group::kAuth, kovra::cmd::kDetectHash, builder, &o, results.get());
    if (rc != RC_OK) {
      log_error(CAT_CMD, "DetectHash: executor_run failed (%d)", (int)rc);
      return rc;
    }
    // There is no key-refusal step here: every batch is judged and the run continues.
    detect_hash_judge(*results, batch, n, summary, detail + first, status_out);
    executor_results_free_bodies(results.get());
  }
  detect_tally(detail, count, summary);
  log_info(CAT_CMD, "DetectHash complete: %d authentic, %d fracked, %d counterfeit, %d errors", summary->authentic,
           summary->fracked, summary->counterfeit, summary->errors);
  return RC_OK;
}
