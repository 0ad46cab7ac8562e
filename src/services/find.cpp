/*
 * Asks each server which of a coin's two numbers it holds, the current one (AN) or a proposed one
 * (PAN), and uses the answers to settle coins left in Limbo. find_execute sends the servers
 * batches of 37-byte records through the encrypted Find command, or runs detect-hash twice when no
 * usable key exists. find_judge turns each server's status into one code per coin and moves a
 * matched proposed number into the coin's AN, and find_tally grades each record by its match
 * count. find_limbo_coins pairs each Limbo file with its Pending twin, runs the find on the pair,
 * updates the twin's POWN codes and repeats the POWN on servers that still hold an old number
 * (reown). It then writes each coin back through pown_write_back under one wallet lock and grades
 * the Grade folder.
 */
#include "services/find.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "base/byte_order.h"
#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/coin_answers.h"
#include "services/detect.h"
#include "services/pown_write_back.h"

namespace {

// Compares the first kAnSize bytes with CRYPTO_memcmp, whose running time does not depend on where
// the two numbers differ.
bool same_number(const uint8_t* a, const uint8_t* b) { return CRYPTO_memcmp(a, b, kAnSize) == 0; }

// A PAN match of a coin that presented proposed numbers: that server holds the proposed number.
void take_pan(Coin* coin, int i, bool include_pans) {
  // A coin without proposed numbers, or a call with include_pans off, keeps its AN unchanged.
  if (include_pans && coin->has_pans) std::memcpy(coin->an[i], coin->pan[i], kAnSize);
}

// Used when one status covers the whole batch: every coin gets the same code for server i, and a
// FIND_PAN code also moves each coin's proposed number into its AN.
void set_all(Coin* coins, size_t count, FindRecord* records, int i, uint8_t code, bool include_pans) {
  for (size_t k = 0; k < count; ++k) {
    records[k].codes[i] = code;
    if (code == FIND_PAN) take_pan(&coins[k], i, include_pans);
  }
}

// Resets each record, codes included, so records line up index for index with coins.
void start_records(const Coin* coins, size_t count, FindRecord* records) {
  for (size_t k = 0; k < count; ++k) {
    records[k] = FindRecord{};
    records[k].serial_number = coins[k].serial_number;
    records[k].denomination = coins[k].denomination;
  }
}

// The answers of two detect-hash runs (old numbers, then proposed ones) as find codes, for a
// data root without any key coin.
ResultCode find_by_hash(const FindOptions& o, Coin* coins, size_t count, FindRecord* records, FindSummary* s) {
  log_warn(CAT_CMD, "Find: No encryption key available; asking by detect-hash of the old and the proposed numbers");
  s->by_hash = true;
  DetectOptions dopt;
  dopt.attempt_timeout_ms = o.attempt_timeout_ms ? o.attempt_timeout_ms : attempt_timeout(ATTEMPT_FIND);
  dopt.skip_unavailable = o.skip_unavailable;
  // Clean codes, so a verdict reads 10 or 15 and anything else is no verdict.
  std::vector<Coin> olds(coins, coins + count);
  for (Coin& c : olds) std::memset(c.pown_status, 0, sizeof c.pown_status);
  std::vector<DetectDetail> an_detail(count), pan_detail(count);
  DetectSummary ds;
  // First run: the coins with their current numbers. A nonzero result ends the find with that code
  // before any proposed number is asked.
  ResultCode rc = detect_hash(olds.data(), count, &ds, an_detail.data(), nullptr, &dopt);
  if (rc != RC_OK) return rc;
  s->skipped += ds.skipped;
  std::vector<size_t> with_pans;
  std::vector<Coin> proposed;
  // A second run is made only for coins that have proposed numbers while include_pans is set. Each
  // copy carries its PANs in place of its ANs, and with_pans keeps each copy's coin index so
  // pan_detail lines up with coins.
  for (size_t k = 0; k < count; ++k) {
    if (!o.include_pans || !coins[k].has_pans) continue;
    with_pans.push_back(k);
    Coin c = olds[k];
    std::memcpy(c.an, coins[k].pan, sizeof c.an);
    proposed.push_back(c);
  }
  if (!proposed.empty()) {
    std::vector<DetectDetail> d(proposed.size());
    rc = detect_hash(proposed.data(), proposed.size(), &ds, d.data(), nullptr, &dopt);
    if (rc != RC_OK) return rc;
    for (size_t j = 0; j < with_pans.size(); ++j) pan_detail[with_pans[j]] = d[j];
  }
  for (size_t k = 0; k < count; ++k) {
    const bool has_pans = o.include_pans && coins[k].has_pans;
    for (int i = 0; i < kServerCount; ++i) {
      const uint8_t a = an_detail[k].codes[i];
      // A coin without proposed numbers reads as a PAN failure, so a failed AN alone gives
      // FIND_NEITHER instead of FIND_ERROR.
      const uint8_t p = has_pans ? pan_detail[k].codes[i] : static_cast<uint8_t>(POWN_FAIL_SUCCESS);
      uint8_t code;
      // Order matters: an AN match wins over a PAN match on the same server. FIND_UNASKED needs
      // every run that was made to have left the server untried; any other mix, such as an untried
      // AN with a failed PAN, gives FIND_ERROR.
      if (a == POWN_AUTH_SUCCESS)
        code = FIND_AN;
      else if (p == POWN_AUTH_SUCCESS)
        code = FIND_PAN;
      else if (a == POWN_FAIL_SUCCESS && p == POWN_FAIL_SUCCESS)
        code = FIND_NEITHER;
      else if (a == POWN_UNTRIED && (!has_pans || p == POWN_UNTRIED))
        code = FIND_UNASKED;
      else
        code = FIND_ERROR;
      records[k].codes[i] = code;
      // Passing true is enough here because has_pans above already required include_pans.
      if (code == FIND_PAN) take_pan(&coins[k], i, true);
    }
  }
  return RC_OK;
}

std::string in_folder(const std::string& wallet, int index, const std::string& name) {
  std::string folder;
  wallet_folder_path(wallet, index, &folder);
  return folder + "/" + name;
}

// One coin under resolution: the pair as one coin (the twin's numbers and codes, the Limbo file's
// numbers as proposed ones).
struct Pending {
  std::string name;
  Coin coin;
  // True when the Pending copy existed before this run rather than being written from the Limbo
  // file.
  bool had_twin = false;
  uint32_t own_mask = 0;  // servers that still hold a number from before the POWN: POWN again
  bool failed = false;    // a step failed: the files stay as they are
};

// The shift needs a server index below 32, since masks hold one bit per server in a uint32_t.
uint32_t bit(int i) { return 1u << i; }

// Server indexes whose bits are set, in ascending order; for example, mask 0b101 gives {0, 2}.
std::vector<int> servers_of(uint32_t mask) {
  std::vector<int> out;
  for (int i = 0; i < kServerCount; ++i)
    if (mask & bit(i)) out.push_back(i);
  return out;
}

// The Limbo file as the journal of a POWN about to be repeated: it holds the proposed numbers
// before any server is asked to take them.
ResultCode journal_proposed(const std::string& wallet, const Pending& p) {
  // The proposed numbers become the file's AN and its PANs are cleared. A later read of this Limbo
  // file therefore yields them again as the proposed numbers.
  Coin limbo = p.coin;
  std::memcpy(limbo.an, p.coin.pan, sizeof limbo.an);
  limbo.has_pans = false;
  std::memset(limbo.pan, 0, sizeof limbo.pan);
  return coin_file_write_atomic(in_folder(wallet, WF_LIMBO, p.name), limbo);
}

// Repeats the POWN where the find found an old number, grouped by the set of servers.
void reown(const FindOptions& o, const EncryptionKey* key, std::vector<Pending>* coins, FindLimboSummary* s) {
  // Coins that need the POWN on the same set of servers share one pown_execute call limited to
  // that set. Failed coins and coins with an empty mask are left out.
  std::map<uint32_t, std::vector<size_t>> groups;
  for (size_t k = 0; k < coins->size(); ++k) {
    const Pending& p = (*coins)[k];
    if (!p.failed && p.own_mask != 0) groups[p.own_mask].push_back(k);
  }
  if (groups.empty()) return;
  // Without a key, one AD serves every group, and it is wiped at the end. If it cannot be filled,
  // every grouped coin is marked failed and nothing is sent.
  uint8_t ad[16] = {};
  if (!key) {
    const ResultCode rc = o.random ? o.random(ad, sizeof ad) : random_fill_strict(ad, sizeof ad);
    if (rc != RC_OK) {
      log_error(CAT_CMD, "find_limbo_coins: random source failed; no POWN repeated");
      for (auto& [mask, idx] : groups)
        for (size_t k : idx) (*coins)[k].failed = true;
      return;
    }
  }
  for (auto& [mask, idx] : groups) {
    std::vector<size_t> ready;
    for (size_t k : idx) {
      Pending& p = (*coins)[k];
      bool changed = false;
      for (int i = 0; i < kServerCount; ++i) {
        if (!(mask & bit(i))) continue;
        if (!key) {
          // POWN SUM installs the number XOR AD: that is the proposed number there now.
          for (size_t b = 0; b < kAnSize; ++b) p.coin.pan[i][b] = p.coin.an[i][b] ^ ad[b];
          changed = true;
        } else if (same_number(p.coin.pan[i], p.coin.an[i])) {
          // Its numbers are known to whoever had the coin before: a fresh one, journaled first.
          const ResultCode rc = o.random ? o.random(p.coin.pan[i], kAnSize) : random_fill_strict(p.coin.pan[i], kAnSize);
          // The coin is marked failed and the server loop stops, so the coin is neither journaled
          // nor sent.
          if (rc != RC_OK) {
            log_error(CAT_CMD, "find_limbo_coins: random source failed for %s; left as it is", p.name.c_str());
            p.failed = true;
            break;
          }
          changed = true;
        }
      }
      if (p.failed) continue;
      // Journaling is needed only when a proposed number changed. Otherwise the Limbo file already
      // holds p.coin.pan as its AN, because those numbers were read from it.
      if (changed && journal_proposed(o.wallet, p) != RC_OK) {
        log_error(CAT_CMD, "find_limbo_coins: Failed to record proposed numbers of %s; left as it is", p.name.c_str());
        p.failed = true;
        continue;
      }
      ready.push_back(k);
    }
    if (ready.empty()) continue;
    std::vector<Coin> batch;
    batch.reserve(ready.size());
    for (size_t k : ready) batch.push_back((*coins)[k].coin);
    // With a key, this is a plain POWN of the journaled PANs. Without one, it is a sum POWN with
    // the shared AD. generate_pans stays off because the proposed numbers were already set and
    // journaled above.
    PownOptions po;
    po.key = key;
    po.sum = key == nullptr;
    po.has_ad = po.sum;
    std::memcpy(po.ad, ad, sizeof ad);
    po.generate_pans = false;
    po.attempt_timeout_ms = o.pown_attempt_timeout_ms;
    po.skip_unavailable = o.skip_unavailable;
    po.server_subset = servers_of(mask);
    po.random = o.random;
    PownResults pr;
    log_info(CAT_CMD, "find_limbo_coins: POWN again of %zu coin(s) on %zu server(s) that still hold an old number",
             batch.size(), po.server_subset->size());
    // The result code is only logged. Every ready coin takes its per-server codes from batch, is
    // marked has_pans and counts as reowned, whatever the call returned.
    const ResultCode rc = pown_execute(batch.data(), batch.size(), po, &pr);
    if (rc != RC_OK) log_warn(CAT_CMD, "find_limbo_coins: repeated POWN returned %d", (int)rc);
    for (size_t j = 0; j < ready.size(); ++j) {
      Pending& p = (*coins)[ready[j]];
      std::memcpy(p.coin.pown_status, batch[j].pown_status, sizeof p.coin.pown_status);
      p.coin.has_pans = true;
      ++s->reowned;
    }
  }
  OPENSSL_cleanse(ad, sizeof ad);
}

}  // namespace

// Layout: byte 0 is the denomination, bytes 1 to 4 are the serial in big-endian order, the AN
// starts at byte 5, and from byte 21 come the PAN or zeros.
void find_record_bytes(const Coin& coin, int i, bool include_pans, uint8_t out[37]) {
  out[0] = static_cast<uint8_t>(coin.denomination);
  put_be32(out + 1, coin.serial_number);
  std::memcpy(out + 5, coin.an[i], kAnSize);
  if (include_pans && coin.has_pans)
    std::memcpy(out + 21, coin.pan[i], kAnSize);
  else
    std::memset(out + 21, 0, kAnSize);
}

void find_judge(const ExecutorResults& results, uint32_t encryption_type, Coin* coins, size_t count,
                bool include_pans, FindRecord* records, int* skipped) {
  // Each server's answer covers the whole batch, and i indexes both the record codes and the
  // coins' numbers.
  for (const ServerResult& r : results.servers) {
    const int i = r.server_id;
    const AnswerKind kind = answer_kind(r, encryption_type);
    // A skipped server keeps whatever code start_records left, and it is only counted when skipped
    // is non-null.
    if (kind == AnswerKind::kSkipped) {
      if (skipped) ++*skipped;
      continue;
    }
    // Any other non-answer kind marks every coin of the batch as FIND_ERROR for this server.
    if (kind != AnswerKind::kAnswer) {
      log_warn(CAT_CMD, "Find KOVRA %2d: request failed (%s)", i, answer_kind_name(kind));
      set_all(coins, count, records, i, FIND_ERROR, include_pans);
      continue;
    }
    log_info(CAT_CMD, "Find KOVRA %2d: status=%3d", i, r.status);
    switch (r.status) {
      case kovra::status::kFindNeither:
        set_all(coins, count, records, i, FIND_NEITHER, include_pans);
        break;
      case kovra::status::kFindAllAn:
        set_all(coins, count, records, i, FIND_AN, include_pans);
        break;
      case kovra::status::kFindAllPan:
        set_all(coins, count, records, i, FIND_PAN, include_pans);
        for (size_t k = 0; k < count; ++k)
          if (include_pans && coins[k].has_pans)
            log_debug(CAT_CMD, "Find: Updated AN[%d] from PAN for SN %u", i, coins[k].serial_number);
        break;
      // The body holds one byte per coin in batch order: 1 gives AN, 2 gives PAN, and any other
      // value gives NEITHER. Bytes beyond count are ignored; for example, the body {1, 2, 0} for
      // three coins gives AN, PAN and NEITHER.
      case kovra::status::kFindMixed: {
        const Secret& body = r.response.body;
        if (body.size() < count) {
          log_warn(CAT_CMD, "Find KOVRA %2d: mixed response body too short (%zu < %d)", i, body.size(), (int)count);
          set_all(coins, count, records, i, FIND_ERROR, include_pans);
          break;
        }
        for (size_t k = 0; k < count; ++k) {
          const uint8_t b = body[k];
          const uint8_t code = b == 1 ? FIND_AN : b == 2 ? FIND_PAN : FIND_NEITHER;
          records[k].codes[i] = code;
          if (code == FIND_PAN) take_pan(&coins[k], i, include_pans);
        }
        break;
      }
      default:
        log_warn(CAT_CMD, "Find KOVRA %2d: unknown status %3d", i, r.status);
        set_all(coins, count, records, i, FIND_ERROR, include_pans);
        break;
    }
  }
}

// Recounts from the codes, so it can be called again on the same record. FIND_UNASKED falls in
// none of the four counts.
void find_tally(FindRecord* rec, FindSummary* s) {
  rec->an_matches = rec->pan_matches = rec->neither = rec->errors = 0;
  for (uint8_t c : rec->codes) {
    if (c == FIND_AN) ++rec->an_matches;
    if (c == FIND_PAN) ++rec->pan_matches;
    if (c == FIND_NEITHER) ++rec->neither;
    if (c == FIND_ERROR) ++rec->errors;
  }
  // AN and PAN matches count alike. A record is counterfeit below kQuorum matches, fracked from
  // kQuorum up to one short of kServerCount, and authentic only when every server matched.
  const int m = rec->an_matches + rec->pan_matches;
  rec->counterfeit = m < kQuorum;
  rec->fracked = !rec->counterfeit && m < kServerCount;
  const char* what = rec->counterfeit ? "counterfeit" : rec->fracked ? "fracked" : "authentic";
  log_info(CAT_CMD, "Find: SN %u - AN:%d PAN:%d Neither:%d Err:%d -> %s", rec->serial_number, rec->an_matches,
           rec->pan_matches, rec->neither, rec->errors, what);
  // The summary is optional; the record's own counts and flags are set either way.
  if (!s) return;
  ++s->processed;
  if (rec->counterfeit)
    ++s->counterfeit;
  else if (rec->fracked)
    ++s->fracked;
  else
    ++s->authentic;
  if (rec->pan_matches > 0) ++s->pan_matched;
  if (rec->errors > 0) ++s->with_errors;
}

ResultCode find_execute(const FindOptions& o, Coin* coins, size_t count, FindSummary* summary, FindRecord* records) {
  if (o.wallet.empty()) {
    log_error(CAT_CMD, "Find: wallet_path required");
    return RC_INVALID_PARAM;
  }
  // The summary is reset only once the arguments pass these checks.
  if (!coins || count == 0 || !summary || !records) return RC_INVALID_PARAM;
  *summary = FindSummary{};
  start_records(coins, count, records);
  log_info(CAT_CMD, "Find: Processing %d coins", (int)count);

  ExecutorOptions eo;
  executor_options_init(&eo);
  // A missing transport fails the call before the key is chosen, so it blocks the detect-hash path
  // too.
  if (!eo.adapter) {
    log_error(CAT_CMD, "Find: no transport");
    return RC_ERROR;
  }
  EncryptionKey own_key;
  const EncryptionKey* key = o.key;
  // Without a caller key, the wallet's key coin at index 0 is used if one can be loaded.
  if (!key) {
    KeyCoin k;
    if (key_coin_for_wallet(o.wallet, 0, &k) == RC_OK) {
      own_key = encryption_key_of(k);
      key = &own_key;
    }
  }
  // An unusable key is treated like no key and sends the find down the detect-hash path.
  if (key && !encryption_key_usable(*key)) key = nullptr;
  if (!key) {
    ResultCode rc = find_by_hash(o, coins, count, records, summary);
    if (rc != RC_OK) {
      log_error(CAT_CMD, "Find: executor_run failed: %d", (int)rc);
      return rc;
    }
  } else {
    log_info(CAT_CMD, "Find: Using encryption key DN%d.%u", encryption_key_denomination(*key),
             encryption_key_serial(*key));
    eo.mode = EXEC_PARALLEL;
    eo.transport = TRANSPORT_TCP;
    eo.attempt_timeout_ms = o.attempt_timeout_ms ? o.attempt_timeout_ms : attempt_timeout(ATTEMPT_FIND);
    eo.skip_unavailable = o.skip_unavailable;
    ResultCode rc = executor_set_encryption(&eo, key->type, nullptr, encryption_key_provider(*key));
    if (rc != RC_OK) return rc;
    // One result set is reused across batches, and its bodies are freed after each batch is
    // judged.
    auto res = std::make_unique<ExecutorResults>();
    // For example, with count = kFindBatch + 3 there are two runs: the second one starts at first
    // = kFindBatch and covers 3 coins.
    for (size_t first = 0; first < count; first += kFindBatch) {
      const size_t n = std::min(kFindBatch, count - first);
      Coin* batch = coins + first;
      const bool include = o.include_pans;
      // The builder is called once per server and writes that server's number of each coin; batch
      // points into coins, which outlive executor_run.
      BodyBuilder builder = [batch, n, include](int server, Secret* payload) {
        payload->resize(n * kFindRecordSize);
        for (size_t k = 0; k < n; ++k) find_record_bytes(batch[k], server, include, payload->data() + k * kFindRecordSize);
        return RC_OK;
      };
      rc = executor_run(kovra::group::kHeal, kovra::cmd::kFind, builder, &eo, res.get());
      if (rc != RC_OK) {
        log_error(CAT_CMD, "Find: executor_run failed: %d", (int)rc);
        return rc;
      }
      // records + first keeps each record at its coin's index across batches.
      find_judge(*res, key->type, batch, n, o.include_pans, records + first, &summary->skipped);
      executor_results_free_bodies(res.get());
    }
  }
  // Tallying waits until every batch is judged, because only then is each record complete.
  for (size_t k = 0; k < count; ++k) find_tally(&records[k], summary);
  log_info(CAT_CMD, "Find complete: %d processed, %d authentic, %d fracked, %d counterfeit", summary->processed,
           summary->authentic, summary->fracked, summary->counterfeit);
  return RC_OK;
}

ResultCode find_limbo_coins(const FindOptions& o, FindLimboSummary* summary) {
  FindLimboSummary local;
  // The summary is optional; a local one absorbs the counts when none is given.
  FindLimboSummary& s = summary ? *summary : local;
  s = FindLimboSummary{};
  if (o.wallet.empty()) {
    log_error(CAT_CMD, "find_limbo_coins: wallet_path required");
    return RC_INVALID_PARAM;
  }
  WalletLockSet lock;
  ResultCode rc = wallet_lock_one(o.wallet, o.lock_mode, &lock);
  if (rc != RC_OK) return rc;
  std::string limbo;
  wallet_folder_path(o.wallet, WF_LIMBO, &limbo);
  std::vector<std::string> names;
  rc = list_coin_files(limbo, &names);
  // A missing Limbo folder counts as nothing to do, not as an error.
  if (rc == RC_NOT_FOUND) {
    log_info(CAT_CMD, "find_limbo_coins: No Limbo folder or empty");
    return RC_OK;
  }
  if (rc != RC_OK) {
    log_error(CAT_CMD, "find_limbo_coins: Failed to scan Limbo folder");
    return rc;
  }
  if (names.empty()) {
    log_info(CAT_CMD, "find_limbo_coins: No coins in Limbo folder");
    return RC_OK;
  }
  // A positive max_files keeps only the first max_files names, in listing order.
  if (o.max_files > 0 && names.size() > o.max_files) names.resize(o.max_files);
  s.found = static_cast<int>(names.size());
  log_info(CAT_CMD, "find_limbo_coins: Found %d limbo coins", s.found);
  std::string pending_dir;
  wallet_folder_path(o.wallet, WF_PENDING, &pending_dir);
  // The Pending folder is created because a twin may be written into it below.
  make_dirs(pending_dir);

  std::vector<Pending> coins;
  try {
    // The reserve fails with RC_MEMORY before any file is read or written.
    coins.reserve(names.size());
  } catch (const std::bad_alloc&) {
    return RC_MEMORY;
  }
  for (const std::string& name : names) {
    Coin in_limbo;
    if (coin_file_read(limbo + "/" + name, &in_limbo) != RC_OK) {
      log_warn(CAT_CMD, "find_limbo_coins: Failed to read %s", name.c_str());
      ++s.unreadable;
      continue;
    }
    Pending p;
    p.name = name;
    if (coin_file_read(pending_dir + "/" + name, &p.coin) == RC_OK) {
      p.had_twin = true;
    } else {
      // No twin: its own numbers are the ones before any POWN. It gets a twin of them (so the
      // pair is whole before anything changes) and is resolved like any pair; never trashed.
      if (coin_file_write_atomic(pending_dir + "/" + name, in_limbo) != RC_OK) {
        log_error(CAT_CMD, "find_limbo_coins: %s has no Pending copy and none could be written; left in Limbo",
                  name.c_str());
        ++s.errors;
        continue;
      }
      log_info(CAT_CMD, "find_limbo_coins: %s had no Pending copy; its own numbers are resolved", name.c_str());
      p.coin = in_limbo;
      ++s.twins_made;
    }
    // The Limbo file's numbers become the proposed ones. For a coin without a twin, its AN and PAN
    // are then the same numbers on every server.
    std::memcpy(p.coin.pan, in_limbo.an, sizeof p.coin.pan);
    p.coin.has_pans = true;
    coins.push_back(std::move(p));
  }
  s.paired = static_cast<int>(coins.size());
  s.pending_paired = s.paired - s.twins_made;
  if (coins.empty()) {
    log_info(CAT_CMD, "find_limbo_coins: No paired coins to process");
    return RC_OK;
  }
  log_info(CAT_CMD, "find_limbo_coins: Loaded %d paired coins", s.paired);

  // find_execute works on these copies, so batch[k].an receives any matched proposed numbers while
  // coins keeps the twin's numbers.
  std::vector<Coin> batch;
  batch.reserve(coins.size());
  for (const Pending& p : coins) batch.push_back(p.coin);
  std::vector<FindRecord> records(batch.size());
  FindOptions fo = o;
  // include_pans must be on so the Limbo numbers are sent and matched as PANs.
  fo.include_pans = true;
  EncryptionKey own_key;
  // The key is loaded here, not left to find_execute, so the find and the repeated POWN use the
  // same key.
  if (!fo.key) {
    KeyCoin k;
    if (key_coin_for_wallet(o.wallet, 0, &k) == RC_OK) {
      own_key = encryption_key_of(k);
      fo.key = &own_key;
    }
  }
  rc = find_execute(fo, batch.data(), batch.size(), &s.find, records.data());
  if (rc != RC_OK) {
    log_error(CAT_CMD, "find_limbo_coins: find_execute failed: %d", (int)rc);
    return rc;
  }

  for (size_t k = 0; k < coins.size(); ++k) {
    Pending& p = coins[k];
    const FindRecord& rec = records[k];
    std::memcpy(p.coin.an, batch[k].an, sizeof p.coin.an);  // PAN matches are the numbers now
    for (int i = 0; i < kServerCount; ++i) {
      // The twin's POWN codes are advanced with each server's find result; FIND_UNASKED reaches
      // the default case and leaves the code unchanged.
      uint8_t& code = p.coin.pown_status[i];
      switch (rec.codes[i]) {
        // For example, a coin without a twin has equal PAN and AN, so a FIND_AN server joins
        // own_mask only when the coin reaches kQuorum matches; with a key, reown then gives that
        // server a fresh random number.
        case FIND_AN:
          code = pown_update(code, true, OUTCOME_ANSWERED);
          // It still holds the number from before the POWN: take it (again) there, unless the coin
          // is not ours anyway and its proposed number equals the old one.
          if (!same_number(p.coin.pan[i], p.coin.an[i]) || rec.an_matches + rec.pan_matches >= kQuorum)
            p.own_mask |= bit(i);
          break;
        case FIND_PAN: code = pown_update(code, true, OUTCOME_ANSWERED); break;
        case FIND_NEITHER: code = pown_update(code, false, OUTCOME_ANSWERED); break;
        case FIND_ERROR: code = pown_update(code, false, OUTCOME_NET_ERROR); break;
        default: break;
      }
    }
  }
  reown(o, fo.key ? fo.key : nullptr, &coins, &s);

  for (size_t k = 0; k < coins.size(); ++k) {
    Pending& p = coins[k];
    LimboCoinResult r;
    r.file_name = p.name;
    r.record = records[k];
    r.had_twin = p.had_twin;
    // True only for coins that went through the repeated POWN without a failed step.
    r.reowned = p.own_mask != 0 && !p.failed;
    // A failed coin keeps both its files untouched and is reported with a Limbo verdict.
    if (p.failed) {
      ++s.errors;
      r.verdict = GRADE_LIMBO;
      s.coins.push_back(std::move(r));
      continue;
    }
    int verdict = 0;
    // The write-back runs under the lock taken above and reports where the coin went as its
    // verdict.
    if (pown_write_back(lock, o.wallet, p.name, p.coin, &verdict) != RC_OK) {
      log_error(CAT_CMD, "find_limbo_coins: Failed to write %s to Grade", p.name.c_str());
      ++s.errors;
      r.verdict = GRADE_LIMBO;
    } else {
      r.settled = true;
      r.verdict = verdict;
      if (verdict == GRADE_LIMBO) {
        ++s.still_limbo;
        log_info(CAT_CMD, "find_limbo_coins: %s stays in Limbo with its Pending copy", p.name.c_str());
      } else {
        log_info(CAT_CMD, "find_limbo_coins: Moved %s to Grade", p.name.c_str());
      }
    }
    s.coins.push_back(std::move(r));
  }

  log_info(CAT_CMD, "find_limbo_coins: Running grade on Grade folder");
  GradeOptions g;
  g.wallet = o.wallet;
  // keep_pending_for_limbo is set so grading the Grade folder keeps the Pending copies of coins
  // still in Limbo.
  g.keep_pending_for_limbo = true;
  g.lock_mode = o.lock_mode;
  rc = grade_folder(g, &s.graded);
  // A grade failure is only logged: the write-backs above stand, and RC_OK is returned.
  if (rc != RC_OK) {
    log_error(CAT_CMD, "find_limbo_coins: grade_folder failed: %d", (int)rc);
    return RC_OK;
  }
  log_info(CAT_CMD, "find_limbo_coins: Graded %d bank, %d fracked, %d counterfeit, %d limbo", s.graded.bank,
           s.graded.fracked, s.graded.counterfeit, s.graded.limbo);
  return RC_OK;
}
