/*
 * Runs POWN and POWN SUM. pown_execute checks for a key (or SUM mode), draws the AD or the
 * proposed numbers before any request, and groups the coins: encrypted POWN in fixed batches of
 * kPownBatch, SUM by a detect-hash screen. It then resets the codes of the servers it asks to
 * untried and runs one executor request per group, building each server's payload when the
 * executor asks for it. pown_judge turns each server's answer into that server's code for every
 * coin of the group, and the final codes give each coin its counts, letter string and grade.
 * pown_execute leaves `an` alone; pown_commit_pans later copies proposed numbers over it where the
 * codes say Authentic.
 */
#include "services/pown.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/detect.h"
#include "services/grade.h"

namespace {

// Big-endian: serial 0x01020304 goes out as the bytes 01 02 03 04.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// An empty std::function converts to false, so without a caller's source the strict source fills
// the buffer.
ResultCode draw(const RandomSource& random, void* buffer, size_t length) {
  return random ? random(buffer, length) : random_fill_strict(buffer, length);
}

// Without a subset every server counts as in it; with one, a linear search of the listed ids
// decides.
bool in_subset(const PownOptions& o, int server) {
  return !o.server_subset || std::find(o.server_subset->begin(), o.server_subset->end(), server) !=
                                 o.server_subset->end();
}

// Gives one server's single outcome to every coin of a group; used where the answer carries no
// per-coin verdict.
void update_all(Coin* const* coins, size_t count, int i, bool passed, int outcome) {
  for (size_t k = 0; k < count; ++k) coins[k]->pown_status[i] = pown_update(coins[k]->pown_status[i], passed, outcome);
}

// The groups of a POWN SUM: coins that passed detect-hash on every server that answered (and on
// at least 13) share requests; every other coin is a request of its own, so that one sum proves,
// and one 242 judges, only what it names.
ResultCode sum_groups(Coin* coins, size_t count, const PownOptions& o, std::vector<std::vector<Coin*>>* groups) {
  std::vector<Coin*> shared;
  // A lone coin goes alone in any case, so no detect-hash request is spent on it.
  if (count == 1) {
    groups->push_back({coins});
    return RC_OK;
  }
  // One DetectDetail per coin, filled by detect_hash; the check uses the POWN's own timeout,
  // skipping and server subset.
  std::vector<DetectDetail> detail(count);
  DetectSummary ds;
  DetectOptions dopt;
  dopt.attempt_timeout_ms = o.attempt_timeout_ms;
  dopt.skip_unavailable = o.skip_unavailable;
  dopt.server_subset = o.server_subset;
  ResultCode rc = detect_hash(coins, count, &ds, detail.data(), nullptr, &dopt);
  // A failed detect-hash stops the whole POWN before any sum is sent, and no code has been reset
  // yet.
  if (rc != RC_OK) {
    log_error(CAT_CMD, "POWN SUM: detect-hash before the sum failed: %d", (int)rc);
    return rc;
  }
  for (size_t k = 0; k < count; ++k) {
    if (detail[k].fails == 0 && detail[k].passes >= kQuorum)
      shared.push_back(&coins[k]);
    else
      groups->push_back({&coins[k]});
  }
  log_info(CAT_CMD, "POWN SUM: %zu coins share requests, %zu go alone", shared.size(), groups->size());
  // Shared coins are cut into batches of at most kPownSumBatch, after the lone-coin groups: with a
  // batch size of 4, ten shared coins would make groups of 4, 4 and 2.
  for (size_t first = 0; first < shared.size(); first += kPownSumBatch) {
    const size_t n = std::min(kPownSumBatch, shared.size() - first);
    groups->emplace_back(shared.begin() + first, shared.begin() + first + n);
  }
  return RC_OK;
}

}  // namespace

// Each kPownRecordSize-byte record holds the denomination at byte 0, the serial at 1 to 4, this
// server's number at 5 to 20 and the proposed number at 21 to 36.
void pown_payload(Coin* const* coins, size_t count, int i, Secret* out) {
  out->resize(count * kPownRecordSize);
  uint8_t* p = out->data();
  for (size_t k = 0; k < count; ++k, p += kPownRecordSize) {
    p[0] = static_cast<uint8_t>(coins[k]->denomination);
    put_be32(p + 1, coins[k]->serial_number);
    std::memcpy(p + 5, coins[k]->an[i], kAnSize);
    std::memcpy(p + 21, coins[k]->pan[i], kAnSize);
  }
}

// Records hold only the denomination and serial. The trailer holds the XOR of this server's
// numbers over all coins, followed by the AD. For two coins with numbers A and B, the trailer is
// A^B and then the 16 AD bytes.
void pown_sum_payload(Coin* const* coins, size_t count, int i, const uint8_t ad[16], Secret* out) {
  out->resize(count * kPownSumRecordSize + kPownSumTrailerSize);
  uint8_t* p = out->data();
  uint8_t* sum = p + count * kPownSumRecordSize;
  for (size_t k = 0; k < count; ++k, p += kPownSumRecordSize) {
    p[0] = static_cast<uint8_t>(coins[k]->denomination);
    put_be32(p + 1, coins[k]->serial_number);
    for (size_t b = 0; b < kAnSize; ++b) sum[b] ^= coins[k]->an[i][b];
  }
  std::memcpy(sum + kAnSize, ad, 16);
}

// answer_kind first sorts out answers with no verdict. A skipped server is only counted and keeps
// its code; a time-out, network error, refusal or unproven answer gives every coin a failed update
// with that outcome. A real answer then goes to read_verdict.
void pown_judge(const ExecutorResults& results, uint32_t encryption_type, Coin* const* coins, size_t count,
                int* skipped) {
  for (const ServerResult& r : results.servers) {
    const int i = r.server_id;
    switch (answer_kind(r, encryption_type)) {
      case AnswerKind::kSkipped:
        if (skipped) ++*skipped;
        continue;
      case AnswerKind::kTimeout:
        log_warn(CAT_CMD, "POWN KOVRA %2d: timeout (response_time=%ums)", i, r.elapsed_ms);
        update_all(coins, count, i, false, OUTCOME_TIMEOUT);
        continue;
      case AnswerKind::kNetworkError:
        log_warn(CAT_CMD, "POWN KOVRA %2d: network error (response_time=%ums)", i, r.elapsed_ms);
        update_all(coins, count, i, false, OUTCOME_NET_ERROR);
        continue;
      case AnswerKind::kRefusal:
        log_warn(CAT_CMD, "POWN KOVRA %2d: status=0x%02X, encryption failure", i, r.status);
        update_all(coins, count, i, false, OUTCOME_SERVER_ERROR);
        continue;
      case AnswerKind::kUnproven:
        log_warn(CAT_CMD, "POWN KOVRA %2d: unproven answer (status=0x%02X), not counted", i, r.status);
        update_all(coins, count, i, false, OUTCOME_SERVER_ERROR);
        continue;
      case AnswerKind::kAnswer:
        break;
    }
    switch (read_verdict(r.status, r.response.body.size(), count)) {
      case VerdictRead::kAllPass:
        update_all(coins, count, i, true, OUTCOME_ANSWERED);
        break;
      case VerdictRead::kAllFail:
        update_all(coins, count, i, false, OUTCOME_ANSWERED);
        break;
      case VerdictRead::kMixed:
        for (size_t k = 0; k < count; ++k)
          coins[k]->pown_status[i] =
              pown_update(coins[k]->pown_status[i], verdict_bit(r.response.body.data(), k), OUTCOME_ANSWERED);
        break;
      // The per-coin bitmap needs one bit per coin, rounded up to whole bytes: ten coins need 2
      // bytes, so a shorter body counts as a server error for all of them.
      case VerdictRead::kMixedShort:
        log_warn(CAT_CMD, "POWN KOVRA %2d: mixed response too short: need %zu, got %zu", i, (count + 7) / 8,
                 r.response.body.size());
        update_all(coins, count, i, false, OUTCOME_SERVER_ERROR);
        break;
      case VerdictRead::kNoVerdict:
        log_warn(CAT_CMD, "POWN KOVRA %2d: unexpected status %3d", i, r.status);
        update_all(coins, count, i, false, OUTCOME_SERVER_ERROR);
        break;
    }
  }
}

// Builds a pointer view over the contiguous array so the same judging runs over it; the pointers
// live only for this call.
void pown_judge_array(const ExecutorResults& results, uint32_t encryption_type, Coin* coins, size_t count,
                      int* skipped) {
  std::vector<Coin*> ptrs(count);
  for (size_t k = 0; k < count; ++k) ptrs[k] = &coins[k];
  pown_judge(results, encryption_type, ptrs.data(), count, skipped);
}

// A null coin or one without proposed numbers is only logged. Otherwise only slots whose code is
// in the Authentic group take the proposed number, and every other server keeps the old one.
void pown_commit_pans(Coin* coin) {
  if (!coin) {
    log_error(CAT_CMD, "pown_commit_pans: coin is NULL");
    return;
  }
  if (!coin->has_pans) {
    log_debug(CAT_CMD, "pown_commit_pans: coin SN %u has_pans=false, skipping", coin->serial_number);
    return;
  }
  int copied = 0;
  for (int i = 0; i < kServerCount; ++i) {
    if (pown_group(coin->pown_status[i]) != POWN_GROUP_AUTHENTIC) continue;
    std::memcpy(coin->an[i], coin->pan[i], kAnSize);
    ++copied;
  }
  log_debug(CAT_CMD, "pown_commit_pans: coin SN %u copied %d/%d PANs to ANs (AUTHENTIC slots only)",
            coin->serial_number, copied, kServerCount);
}

// Each proposed byte is the number's byte XOR the AD's byte, the same AD for all 25 servers:
// number byte 0x0F with AD byte 0xF0 gives 0xFF.
ResultCode pown_sum_generate_pans(Coin* coins, size_t count, const uint8_t ad[16]) {
  if (!coins || count == 0 || !ad) {
    log_error(CAT_CMD, "pown_sum_generate_pans: invalid params coins=%p, coin_count=%d", (void*)coins, (int)count);
    return RC_INVALID_PARAM;
  }
  for (size_t k = 0; k < count; ++k) {
    for (int i = 0; i < kServerCount; ++i)
      for (size_t b = 0; b < kAnSize; ++b) coins[k].pan[i][b] = coins[k].an[i][b] ^ ad[b];
    coins[k].has_pans = true;
  }
  return RC_OK;
}

// On a failure the whole proposed-number buffer is cleansed and `has_pans` cleared, so no partly
// drawn numbers remain.
ResultCode pown_random_pans(Coin* coin, const RandomSource& random) {
  if (!coin) return RC_INVALID_PARAM;
  ResultCode rc = draw(random, coin->pan, sizeof coin->pan);
  if (rc != RC_OK) {
    OPENSSL_cleanse(coin->pan, sizeof coin->pan);
    coin->has_pans = false;
    log_error(CAT_CMD, "POWN: random source failed for SN %u; nothing sent", coin->serial_number);
    return rc;
  }
  coin->has_pans = true;
  return RC_OK;
}

ResultCode pown_execute(Coin* coins, size_t count, const PownOptions& o, PownResults* results) {
  if (!coins || count == 0 || !results) return RC_INVALID_PARAM;
  const bool sum = o.sum;
  // SUM needs no key. Otherwise the key must be of type 1 or 8 and usable, or the run ends with
  // RC_INVALID_PARAM before results are touched.
  if (sum) {
    log_info(CAT_CMD, "POWN SUM mode: using unencrypted protocol");
  } else if (!o.key || (o.key->type != 1 && o.key->type != 8) || !encryption_key_usable(*o.key)) {
    log_error(CAT_CMD, "Encryption key is required for POWN");
    return RC_INVALID_PARAM;
  } else {
    log_info(CAT_CMD, "POWN using encryption key: DN%d.%u", encryption_key_denomination(*o.key),
             encryption_key_serial(*o.key));
  }
  log_info(CAT_CMD, "POWN: Step 1 - Initializing results for %d coins", (int)count);
  *results = PownResults{};
  try {
    results->coins.resize(count);
  } catch (const std::bad_alloc&) {
    log_error(CAT_CMD, "POWN: Failed to allocate results");
    return RC_MEMORY;
  }
  log_info(CAT_CMD, "POWN: Step 2 - Results allocated");

  // Every number is chosen before anything is sent: a failing random source stops the run here.
  uint8_t ad[16] = {};
  // SUM takes the AD from the options when `has_ad` is set and otherwise draws it. With
  // `generate_pans` off, the caller's proposed numbers are used as they are; results->ad records
  // the AD either way.
  if (sum) {
    if (o.has_ad) {
      log_info(CAT_CMD, "POWN SUM: Step 3 - Using pre-generated AD");
      std::memcpy(ad, o.ad, 16);
    } else {
      log_info(CAT_CMD, "POWN SUM: Step 3 - Generating AD");
      if (draw(o.random, ad, sizeof ad) != RC_OK) {
        log_error(CAT_CMD, "POWN SUM: random source failed; nothing sent");
        return RC_ENCRYPTION;
      }
    }
    if (o.generate_pans) {
      log_info(CAT_CMD, "POWN SUM: Step 4 - Generating PANs for %d coins", (int)count);
      // The return value can be ignored here: coins and count were checked above, and `ad` is a
      // local array.
      pown_sum_generate_pans(coins, count, ad);
      log_info(CAT_CMD, "POWN SUM: Step 5 - Generated AD and computed PANs");
    } else {
      log_info(CAT_CMD, "POWN SUM: PANs already generated by caller");
    }
    std::memcpy(results->ad, ad, 16);
  } else if (o.generate_pans) {
    // Only coins without proposed numbers get fresh ones. The first failure returns RC_ENCRYPTION,
    // and coins drawn before it keep their new numbers.
    for (size_t k = 0; k < count; ++k) {
      if (coins[k].has_pans) continue;
      ResultCode rc = pown_random_pans(&coins[k], o.random);
      if (rc != RC_OK) return RC_ENCRYPTION;
    }
  }
  // Also catches a caller that switched `generate_pans` off without supplying proposed numbers.
  for (size_t k = 0; k < count; ++k) {
    if (!coins[k].has_pans) {
      log_error(CAT_CMD, "POWN: coin SN %u has no proposed numbers", coins[k].serial_number);
      return RC_INVALID_PARAM;
    }
  }

  ExecutorOptions eo;
  executor_options_init(&eo);
  if (!eo.adapter) {
    log_error(CAT_CMD, "POWN: no transport");
    OPENSSL_cleanse(ad, sizeof ad);
    return RC_ERROR;
  }
  eo.mode = EXEC_PARALLEL;
  eo.transport = TRANSPORT_TCP;
  // A zero timeout means the ATTEMPT_POWN policy value.
  eo.attempt_timeout_ms = o.attempt_timeout_ms ? o.attempt_timeout_ms : attempt_timeout(ATTEMPT_POWN);
  eo.skip_unavailable = o.skip_unavailable;
  eo.server_subset = o.server_subset;
  // SUM runs with the none encryption type, and the same type reaches pown_judge so each answer is
  // read against what was sent.
  uint32_t enc = kovra::enc::kNone;
  if (!sum) {
    enc = o.key->type;
    ResultCode rc = executor_set_encryption(&eo, enc, nullptr, encryption_key_provider(*o.key));
    if (rc != RC_OK) return rc;
  }

  std::vector<std::vector<Coin*>> groups;
  if (sum) {
    ResultCode rc = sum_groups(coins, count, o, &groups);
    if (rc != RC_OK) return rc;
  } else {
    for (size_t first = 0; first < count; first += kPownBatch) {
      const size_t n = std::min(kPownBatch, count - first);
      std::vector<Coin*> g(n);
      for (size_t k = 0; k < n; ++k) g[k] = &coins[first + k];
      groups.push_back(std::move(g));
    }
  }
  // Codes are reset only for the servers that will be asked, and only after every early exit
  // above, so a failed check leaves all codes as they were.
  for (size_t k = 0; k < count; ++k)
    for (int i = 0; i < kServerCount; ++i)
      if (in_subset(o, i)) coins[k].pown_status[i] = POWN_UNTRIED;

  log_info(CAT_CMD, "POWN: Starting parallel execution (%s mode)", sum ? "POWN_SUM" : "POWN");
  ResultCode refused = RC_OK;
  auto res = std::make_unique<ExecutorResults>();
  for (const std::vector<Coin*>& g : groups) {
    // Captures the group and the AD by reference; the executor calls it once per server, so each
    // server gets only its own numbers.
    BodyBuilder builder = [&g, sum, &ad](int server, Secret* payload) {
      if (sum)
        pown_sum_payload(g.data(), g.size(), server, ad, payload);
      else
        pown_payload(g.data(), g.size(), server, payload);
      return RC_OK;
    };
    ResultCode rc = executor_run(kovra::group::kAuth, sum ? kovra::cmd::kPownSum : kovra::cmd::kPown, builder, &eo,
                                 res.get());
    // An executor failure stops the remaining groups. Groups already judged keep their new codes,
    // but the per-coin results below are not filled.
    if (rc != RC_OK) {
      log_error(CAT_CMD, "POWN: executor_run failed: %d", (int)rc);
      OPENSSL_cleanse(ad, sizeof ad);
      return rc;
    }
    ++results->requests;
    results->elapsed_ms += res->elapsed_ms;
    // The latest refusal is kept with its counts, except that once RC_KEY_REJECTED is recorded,
    // later refusals no longer replace it.
    if (!sum) {
      const KeyRefusals k = count_key_refusals(*res);
      const ResultCode kr = key_refusal_result(k);
      if (kr != RC_OK && refused != RC_KEY_REJECTED) {
        refused = kr;
        results->refusals = k;
      }
    }
    pown_judge(*res, enc, g.data(), g.size(), &results->skipped);
    // The bodies are freed once judged, because `res` is reused for the next group.
    executor_results_free_bodies(res.get());
  }
  OPENSSL_cleanse(ad, sizeof ad);

  // Per coin: counts, the 25-letter string and the grade; every grade other than Bank, Fracked or
  // Counterfeit is counted as Limbo.
  for (size_t k = 0; k < count; ++k) {
    PownCoinResult& r = results->coins[k];
    const PownCounts c = pown_counts(coins[k].pown_status);
    r.authentic = c.authentic;
    r.failed = c.failed;
    r.pown = pown_string(coins[k].pown_status, false);
    r.grade = grade_verdict(coins[k].pown_status);
    switch (r.grade) {
      case GRADE_BANK: ++results->bank; break;
      case GRADE_FRACKED: ++results->fracked; break;
      case GRADE_COUNTERFEIT: ++results->counterfeit; break;
      default: ++results->limbo; break;
    }
  }
  log_info(CAT_CMD, "POWN complete: %d bank, %d fracked, %d counterfeit, %d limbo in %u ms (%d requests)",
           results->bank, results->fracked, results->counterfeit, results->limbo, results->elapsed_ms,
           results->requests);
  if (refused == RC_KEY_REJECTED)
    log_warn(CAT_CMD, "POWN: helper rejected — %d/%d KOVRAs returned status 34 for the key; caller should reseat",
             results->refusals.status34, results->refusals.attempted);
  else if (refused == RC_BAD_KEY)
    log_error(CAT_CMD, "POWN: BAD ENCRYPTION KEY: %d/%d KOVRAs returned encryption failure", results->refusals.refused,
              results->refusals.attempted);
  // A key refusal is returned even though every code and tally above is filled.
  return refused;
}
