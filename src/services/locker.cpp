/*
 * Turns a locker key into one locker number per server, builds the encrypted peek and put requests
 * from those numbers, and reads each server's answer into LockerServer records. Every command
 * follows the same order: derive the numbers, prepare the executor options, choose a cipher, set
 * up a per-server body builder, run the executor, and read each server with read_server before
 * freeing the answer bodies. A put with a source also journals and holds its coins just before the
 * run. The body builders and the type 2 key provider hold the numbers through shared pointers, so
 * the numbers stay alive for the whole run.
 */
#include "services/locker.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/secret_journal.h"
#include "coins/wallet.h"
#include "net/executor.h"
#include "net/kovra_protocol.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/locker_internal.h"

// The numbers open the locker, so they are wiped rather than left behind in freed memory.
LockerNumbers::~LockerNumbers() { OPENSSL_cleanse(n, sizeof n); }

ResultCode locker_numbers(std::string_view key, LockerNumbers* out) {
  if (key.empty() || !out) return RC_INVALID_PARAM;
  // Starts as the whole key and is replaced below only when the dash rule applies.
  std::string hashed(key);
  const size_t dash = key.find('-');
  if (dash != std::string_view::npos) {
    const size_t second = key.find('-', dash + 1);
    // The slice keeps the first dash: "AB-CD-EF" gives "AB-CD", and a key with a single dash gives
    // the whole key.
    std::string pm(key.substr(0, second == std::string_view::npos ? key.size() : second));
    // A slice of 64 characters or more leaves the whole key as the hashed text.
    if (pm.size() < 64) hashed = pm;
    OPENSSL_cleanse(pm.data(), pm.size());
  }
  for (int i = 0; i < kServerCount; ++i) {
    // The server index in decimal comes before the text, so one key gives a different number per
    // server: for server 3 and key "AB-CD-EF" the MD5 input is "3AB-CD".
    std::string text = std::to_string(i) + hashed;
    const ResultCode rc = md5(text.data(), text.size(), out->n[i]);
    OPENSSL_cleanse(text.data(), text.size());
    // Stops at the first MD5 failure, wiping the hashed text before returning its code.
    if (rc != RC_OK) {
      OPENSSL_cleanse(hashed.data(), hashed.size());
      return rc;
    }
    // Bytes 12 to 15 of every number are forced to FF, so only the first 12 bytes come from the
    // hash.
    std::memset(out->n[i] + 12, 0xFF, 4);
  }
  OPENSSL_cleanse(hashed.data(), hashed.size());
  return RC_OK;
}

std::string locker_key_short(std::string_view key) {
  char buf[64];
  // Not one character of the key: whoever reads the log must not get a start on guessing it.
  snprintf(buf, sizeof buf, "[redacted, %zu chars]", key.size());
  return buf;
}

size_t locker_body_length(const uint8_t* body, size_t length) {
  // Only a pair of trailing terminator bytes is dropped: a 12-byte body ending in two terminators
  // reads as 10 bytes, and a body shorter than 2 bytes is returned as it is.
  if (body && length >= 2 && body[length - 1] == kovra::kTerminator && body[length - 2] == kovra::kTerminator)
    return length - 2;
  return length;
}

std::vector<LockerToken> locker_parse_tokens(const uint8_t* body, size_t length) {
  std::vector<LockerToken> out;
  // A body that is not a whole number of tokens yields nothing rather than a partial list: 12
  // bytes is rejected, while 10 bytes gives two tokens.
  if (!body || length == 0 || length % kLockerTokenSize != 0) return out;
  // A 1300-byte body holds 260 tokens, but only the first 250 are read.
  const size_t n = std::min(length / kLockerTokenSize, kLockerMaxTokens);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* p = body + k * kLockerTokenSize;
    // Byte 0 is the signed denomination and bytes 1 to 4 the serial number, high byte first: 02 00
    // 00 01 00 reads as denomination 2, serial 256.
    out.push_back({int8_t(p[0]), uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4]});
  }
  return out;
}

void locker_token_put(const LockerToken& t, uint8_t out[kLockerTokenSize]) {
  // The exact inverse of locker_parse_tokens: the denomination byte, then the serial number high
  // byte first.
  out[0] = uint8_t(t.denomination);
  out[1] = uint8_t(t.serial_number >> 24);
  out[2] = uint8_t(t.serial_number >> 16);
  out[3] = uint8_t(t.serial_number >> 8);
  out[4] = uint8_t(t.serial_number);
}

int locker_failed_status(const LockerServer servers[kServerCount]) {
  std::map<int, int> tally;
  for (int i = 0; i < kServerCount; ++i)
    if (servers[i].reply != LockerReply::kSuccess && servers[i].responded) ++tally[servers[i].status];
  int best = -1, best_count = 0;
  for (const auto& [status, count] : tally) {
    if (count > best_count) {  // ascending order: the lowest code keeps a tie
      best = status;
      best_count = count;
    }
  }
  // With three servers answering 242 and three answering 200, the map visits 200 first and keeps
  // it.
  return best;
}

bool locker_put_answer(int status, const uint8_t* body, size_t length, size_t coins, std::vector<bool>* pass) {
  // Cleared first, so every false return leaves all coins failed.
  pass->assign(coins, false);
  if (status == kovra::status::kAllPass) {
    pass->assign(coins, true);
    return true;
  }
  if (status == kovra::status::kAllFail) return true;
  if (status != kovra::status::kMixed) return false;
  // The bitmap needs one bit per coin, rounded up to whole bytes: 10 coins need 2 bytes.
  if (!body || length < (coins + 7) / 8) return false;
  // Bits are read low bit first: coin 9 is bit 1 of byte 1.
  for (size_t k = 0; k < coins; ++k) (*pass)[k] = (body[k / 8] >> (k % 8)) & 1;
  return true;
}

namespace locker_detail {

ResultCode journal_seal_write(const std::string& path, std::string* body) {
  uint8_t digest[32];
  // Even on a hash failure the body is wiped, so the journal text does not outlive the call.
  if (sha256(body->data(), body->size(), digest) != RC_OK) {
    OPENSSL_cleanse(body->data(), body->size());
    return RC_ERROR;
  }
  // The sealed layout is the body followed by its 32-byte SHA-256, which journal_open checks.
  body->append(reinterpret_cast<const char*>(digest), 32);
  const ResultCode rc = secret_journal_write(path, reinterpret_cast<const uint8_t*>(body->data()), body->size());
  // Wiped whether or not the write succeeded, so the caller's string no longer holds the body
  // afterwards.
  OPENSSL_cleanse(body->data(), body->size());
  return rc;
}

ResultCode journal_open(const std::string& path, const char magic[4], uint8_t version, Secret* out, size_t* end) {
  // At most 1 MiB is read.
  const ResultCode read = secret_journal_read(path, 1 << 20, out);
  if (read != RC_OK) return read;
  const uint8_t* p = out->data();
  const size_t n = out->size();
  // The smallest valid file is 37 bytes: 4 magic bytes, 1 version byte and the 32-byte digest.
  if (n < 32 + 5 || std::memcmp(p, magic, 4) != 0 || p[4] != version) return RC_CORRUPT_FILE;
  uint8_t digest[32];
  // The digest covers everything before the last 32 bytes and is compared in constant time; on
  // success the records lie between byte 5 and *end.
  if (sha256(p, n - 32, digest) != RC_OK || CRYPTO_memcmp(digest, p + n - 32, 32) != 0) return RC_CORRUPT_FILE;
  *end = n - 32;
  return RC_OK;
}

std::string suspect_of(const std::string& wallet) {
  std::string s;
  // The result code of the folder lookup is not checked; the string is returned as the lookup left
  // it.
  wallet_folder_path(wallet, WF_SUSPECT, &s);
  return s;
}

ResultCode prepare(ExecutorOptions* eo, const char* who) {
  executor_options_init(eo);
  // Without an adapter or an initialized transport nothing can be sent, so the run stops before
  // any cipher or body is chosen.
  if (!eo->adapter || !transport_initialized()) {
    log_error(CAT_CMD, "%s: no transport", who);
    return RC_ERROR;
  }
  eo->mode = EXEC_PARALLEL;
  eo->transport = TRANSPORT_TCP;
  eo->attempt_timeout_ms = attempt_timeout(ATTEMPT_LOCKER);
  return RC_OK;
}

ResultCode choose_cipher(const char* who, const KeyCoin* provided, const Coin* first, const LockerNumbers* numbers,
                         const std::vector<std::pair<int8_t, uint32_t>>& excluded, ExecutorOptions* eo,
                         LockerCipher* cipher) {
  // Preference order: a provided coin, then a registered key coin, then the first coin being put,
  // and only then type 2 keys from the locker numbers.
  if (provided && provided->present) {
    log_info(CAT_CMD, "%s: Using provided Type 1 encryption key", who);
    *cipher = LockerCipher::kProvided;
    return executor_set_encryption(eo, kovra::enc::kAes128Coin, nullptr,
                                   encryption_key_provider(encryption_key_of(*provided)));
  }
  KeyCoinQuery q;
  // The coins of this request are left out of the key coin search, so the key coin is never one
  // whose numbers the put itself replaces.
  q.excluded_pairs = excluded;
  KeyCoin kc;
  if (encryption_key_get(q, &kc) == RC_OK && kc.present) {
    log_info(CAT_CMD, "%s: Using Type 1 encryption (coin DN%d.%u)", who, kc.denomination, kc.serial_number);
    *cipher = LockerCipher::kKeyCoin;
    return executor_set_encryption(eo, kovra::enc::kAes128Coin, nullptr, encryption_key_provider(encryption_key_of(kc)));
  }
  // Only puts pass a first coin; the peek passes null here and falls through to type 2.
  if (first) {
    KeyCoin own;
    own.denomination = first->denomination;
    own.serial_number = first->serial_number;
    std::memcpy(own.an, first->an, sizeof own.an);
    own.present = true;
    log_info(CAT_CMD, "%s: Using Type 1 encryption (uploaded coin DN%d.%u)", who, own.denomination,
             own.serial_number);
    *cipher = LockerCipher::kFirstCoin;
    return executor_set_encryption(eo, kovra::enc::kAes128Coin, nullptr, encryption_key_provider(encryption_key_of(own)));
  }
  // Every put in this file passes a first coin, so only the peek reaches this point; without
  // numbers nothing is left to key the request.
  if (!numbers) return RC_INVALID_PARAM;
  log_info(CAT_CMD, "%s: Using Type 2 encryption (locker-derived keys)", who);
  *cipher = LockerCipher::kLockerDerived;
  // The provider is stored in eo and outlives this call, so it holds its own shared copy of the
  // numbers rather than the caller's pointer.
  auto copy = std::make_shared<LockerNumbers>(*numbers);
  KeyProvider provider = [copy](int server, KeyMaterial* out) {
    // Server indexes outside 0 to kServerCount - 1 are refused rather than read past the array.
    if (server < 0 || server >= kServerCount) return RC_INVALID_PARAM;
    return type2_key_from_locker(copy->n[server], out);
  };
  return executor_set_encryption(eo, kovra::enc::kAes128Locker, nullptr, provider);
}

void read_server(const ServerResult& s, int i, LockerServer* out) {
  *out = LockerServer{};
  out->index = i;
  // These statuses carry a locker verdict; any other status is an error report.
  const bool verdict = s.status == kovra::status::kAllPass || s.status == kovra::status::kAllFail ||
                       s.status == kovra::status::kMixed || s.status == kovra::status::kSuccess ||
                       s.status == kovra::status::kLockerEmpty;
  // An error status is kept without a passed challenge; a verdict is kept only when challenge_ok
  // is set.
  if (s.responded && (s.challenge_ok || !verdict)) {
    out->responded = true;
    out->status = s.status;
    return;
  }
  if (s.responded) {
    // A verdict from a server that did not prove it holds the key is no answer at all.
    out->error = "Unproven answer (status " + std::to_string(int(s.status)) + ")";
    return;
  }
  // No answer arrived: the timeout flag is copied, and the error text tells the log why.
  out->timed_out = s.timed_out;
  if (s.timed_out) {
    out->error = "Timeout";
  } else {
    out->error = "Execution failed: " + (s.error_text.empty() ? std::string("no answer") : s.error_text);
  }
}

}  // namespace locker_detail

using namespace locker_detail;

namespace {

// The one journal step of every put: with a source, the coins and keys are on disk and the coins
// held before the request leaves, because a server that applies the put moves the coins out of
// reach.
ResultCode journal_before_sending(const char* who, const LockerPutSource* source, const Coin* coins, size_t count,
                                  const std::vector<std::string>& keys, std::string* journal, LockerPutSum sum) {
  // Without a source nothing is journaled or held, and the journal string stays empty.
  if (!source) return RC_OK;
  ResultCode rc = locker_put_journal_write(*source, coins, count, keys, journal, sum);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "%s: could not write the put journal (%s); nothing sent", who, short_name(rc));
    return rc;
  }
  // The coins leave Bank and Fracked before the request does: from here on they are in flight.
  rc = locker_put_hold(*source, count);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "%s: could not hold the coins; nothing sent", who);
    // The hold failed, so the journal is marked done and cleared: the caller gets no journal to
    // settle for a request that never left.
    locker_put_journal_done(*journal);
    journal->clear();
    return rc;
  }
  test_crash_point("coin_hold:before_send");
  return RC_OK;
}

}  // namespace

ResultCode core_peek_locker(const std::string& key, const KeyCoin* provided, LockerContents* out,
                            const std::vector<std::pair<int8_t, uint32_t>>& excluded) {
  if (key.empty() || !out) return RC_INVALID_PARAM;
  *out = LockerContents{};
  log_info(CAT_CMD, "core_peek_locker: Starting peek for locker key '%s'", locker_key_short(key).c_str());
  // Shared with the body builder, so the numbers stay alive for the run and are wiped when the
  // last owner lets go.
  auto numbers = std::make_shared<LockerNumbers>();
  ResultCode rc = locker_numbers(key, numbers.get());
  if (rc != RC_OK) return rc;
  ExecutorOptions eo;
  rc = prepare(&eo, "Peek locker");
  if (rc != RC_OK) return rc;
  rc = choose_cipher("Peek locker", provided, nullptr, numbers.get(), excluded, &eo, &out->cipher);
  if (rc != RC_OK) return rc;
  // Each server's body is only its own 16-byte locker number.
  BodyBuilder builder = [numbers](int server, Secret* payload) {
    payload->assign(numbers->n[server], kLockerNumberSize);
    return RC_OK;
  };
  auto res = std::make_unique<ExecutorResults>();
  rc = executor_run(kovra::group::kLocker, kovra::cmd::kLockerPeek, builder, &eo, res.get());
  // An executor failure returns before any server record is filled in.
  if (rc != RC_OK) return rc;
  out->exec_success = res->success;
  out->exec_error = res->error;
  out->exec_timeout = res->timeout;
  out->exec_skipped = res->skipped;
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& s = res->servers[i];
    LockerServer& o = out->servers[i];
    read_server(s, i, &o);
    if (!o.responded) {
      log_info(CAT_CMD, "parse_peek_response: KOVRA %2d execution failed: %s", i, o.error.c_str());
      continue;
    }
    // An empty locker counts as a success with no tokens, so it adds to success_count but never
    // sets the consensus list.
    if (s.status == kovra::status::kLockerEmpty) {
      o.reply = LockerReply::kSuccess;
      log_info(CAT_CMD, "parse_peek_response: KOVRA %2d locker is empty", i);
    } else if (s.status == kovra::status::kAllPass || s.status == kovra::status::kSuccess) {
      o.reply = LockerReply::kSuccess;
      o.tokens = locker_parse_tokens(s.response.body.data(),
                                     locker_body_length(s.response.body.data(), s.response.body.size()));
      log_info(CAT_CMD, "parse_peek_response: KOVRA %2d parsed %d tokens", i, int(o.tokens.size()));
    } else {
      o.reply = LockerReply::kRefused;
      char e[64];
      snprintf(e, sizeof e, "KOVRA returned status %3d", int(s.status));
      o.error = e;
      log_info(CAT_CMD, "parse_peek_response: KOVRA %2d %s", i, e);
      continue;
    }
    ++out->success_count;
    log_info(CAT_CMD, "core_peek_locker: KOVRA %2d success, token_count=%d", i, int(o.tokens.size()));
    // The consensus list comes from the first successful server that listed tokens; later servers
    // are compared only by count, and a mismatch is only logged.
    if (o.tokens.empty()) continue;
    if (out->tokens.empty()) {
      out->tokens = o.tokens;
    } else if (o.tokens.size() != out->tokens.size()) {
      log_info(CAT_CMD, "core_peek_locker: KOVRA %2d token_count=%d disagrees with consensus=%d", i,
               int(o.tokens.size()), int(out->tokens.size()));
    }
  }
  // The bodies are freed only after every server's tokens have been copied out.
  executor_results_free_bodies(res.get());
  log_info(CAT_CMD, "core_peek_locker: Completed - %d/%d KOVRA successful, consensus_token_count=%d",
           out->success_count, kServerCount, int(out->tokens.size()));
  // RC_OK even when no server succeeded; success_count tells the caller how the peek went.
  return RC_OK;
}

ResultCode locker_put_with_sum(const Coin* coins, size_t count, const std::string& key, const KeyCoin* provided,
                               LockerPutSumResult* out, const LockerPutSource* source) {
  if (!coins || count == 0 || count > kLockerMaxPut || key.empty() || !out) return RC_INVALID_PARAM;
  *out = LockerPutSumResult{};
  log_info(CAT_CMD, "Put locker: %d coins into locker '%s'", int(count), locker_key_short(key).c_str());
  auto numbers = std::make_shared<LockerNumbers>();
  ResultCode rc = locker_numbers(key, numbers.get());
  if (rc != RC_OK) return rc;
  ExecutorOptions eo;
  rc = prepare(&eo, "Put locker");
  if (rc != RC_OK) return rc;
  std::vector<std::pair<int8_t, uint32_t>> excluded;
  for (size_t k = 0; k < count; ++k) excluded.push_back({coins[k].denomination, coins[k].serial_number});
  // Passing coins[0] means the type 2 branch is never reached for this put.
  rc = choose_cipher("Put locker", provided, &coins[0], numbers.get(), excluded, &eo, &out->cipher);
  if (rc != RC_OK) return rc;
  BodyBuilder builder = [coins, count, numbers](int server, Secret* payload) {
    // One server's body is count 5-byte tokens, a 16-byte sum and that server's 16-byte locker
    // number, so 3 coins make 47 bytes.
    payload->resize(count * kLockerTokenSize + 32);
    uint8_t* p = payload->data();
    uint8_t* sum = p + count * kLockerTokenSize;
    std::memset(sum, 0, 16);
    for (size_t k = 0; k < count; ++k) {
      locker_token_put({coins[k].denomination, coins[k].serial_number}, p + k * kLockerTokenSize);
      // The sum uses each coin's number for this server only, so every server checks a different
      // sum.
      for (size_t b = 0; b < kAnSize; ++b) sum[b] ^= coins[k].an[server][b];
    }
    std::memcpy(sum + 16, numbers->n[server], kLockerNumberSize);
    return RC_OK;
  };
  // Journal and hold come after the cipher and builder are ready, so an earlier failure leaves the
  // coins untouched; from here on, an error return still leaves out->journal set for settling.
  rc = journal_before_sending("Put locker", source, coins, count, {key}, &out->journal, LockerPutSum::kWithSum);
  if (rc != RC_OK) return rc;
  auto res = std::make_unique<ExecutorResults>();
  rc = executor_run(kovra::group::kLocker, kovra::cmd::kLockerPutSum, builder, &eo, res.get());
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Put locker: Execution failed: %s", short_name(rc));
    return rc;
  }
  test_crash_point("locker_put:answered");
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& s = res->servers[i];
    LockerServer& o = out->servers[i];
    read_server(s, i, &o);
    if (!o.responded) {
      log_info(CAT_CMD, "Put locker: KOVRA %2d %s", i, o.error.c_str());
      continue;
    }
    char e[96];
    // Only the all-pass status counts as acceptance; any other status refuses the whole put on
    // that server.
    if (s.status == kovra::status::kAllPass) {
      o.reply = LockerReply::kSuccess;
      ++out->successful;
      // A receipt is copied only when the body holds at least 16 bytes; otherwise that server's
      // receipt stays zero.
      if (s.response.body.size() >= 16) std::memcpy(out->receipts[i], s.response.body.data(), 16);
      log_info(CAT_CMD, "Put locker: KOVRA %2d accepted", i);
      continue;
    }
    o.reply = LockerReply::kRefused;
    if (s.status == kovra::status::kAllFail)
      snprintf(e, sizeof e, "Sum verification failed - coin may be counterfeit (status 242)");
    else
      snprintf(e, sizeof e, "KOVRA returned status %3d", int(s.status));
    o.error = e;
    log_info(CAT_CMD, "Put locker: KOVRA %2d %s", i, e);
  }
  executor_results_free_bodies(res.get());
  log_info(CAT_CMD, "Put locker: %d/%d KOVRA accepted", out->successful, kServerCount);
  return RC_OK;
}

namespace {

// 8/80 for `count` coins, coin k into the locker of numbers[k] (one shared set, or one per coin).
ResultCode put_records(const char* who, const Coin* coins, size_t count,
                       const std::vector<std::shared_ptr<LockerNumbers>>& numbers, bool batch_log,
                       const std::vector<std::string>& keys, const LockerPutSource* source, LockerPutResult* out,
                       const std::vector<int>* servers = nullptr) {
  // Shared by the put without sum, the batch put and the repeated put; `numbers` holds either one
  // set for all coins or one set per coin.
  ExecutorOptions eo;
  ResultCode rc = prepare(&eo, who);
  if (rc != RC_OK) return rc;
  // Only locker_put_again passes a server list; every other caller reaches all servers.
  if (servers) eo.server_subset = *servers;
  std::vector<std::pair<int8_t, uint32_t>> excluded;
  for (size_t k = 0; k < count; ++k) excluded.push_back({coins[k].denomination, coins[k].serial_number});
  // No provided coin and no numbers: the request is keyed by a key coin or the first coin, never
  // by type 2 keys.
  rc = choose_cipher(who, nullptr, &coins[0], nullptr, excluded, &eo, &out->cipher);
  if (rc != RC_OK) return rc;
  // Each coin's record is its token, its number for the receiving server, and the locker number
  // for that server.
  constexpr size_t kRecord = kLockerTokenSize + kAnSize + kLockerNumberSize;
  BodyBuilder builder = [coins, count, numbers](int server, Secret* payload) {
    payload->resize(count * kRecord);
    for (size_t k = 0; k < count; ++k) {
      uint8_t* p = payload->data() + k * kRecord;
      locker_token_put({coins[k].denomination, coins[k].serial_number}, p);
      std::memcpy(p + kLockerTokenSize, coins[k].an[server], kAnSize);
      // A single set is shared by every coin; otherwise coin k uses set k, so a batch must supply
      // one set per coin.
      const LockerNumbers& n = *numbers[numbers.size() == 1 ? 0 : k];
      std::memcpy(p + kLockerTokenSize + kAnSize, n.n[server], kLockerNumberSize);
    }
    return RC_OK;
  };
  rc = journal_before_sending(who, source, coins, count, keys, &out->journal, LockerPutSum::kWithoutSum);
  if (rc != RC_OK) return rc;
  auto res = std::make_unique<ExecutorResults>();
  rc = executor_run(kovra::group::kLocker, kovra::cmd::kLockerPut, builder, &eo, res.get());
  if (rc != RC_OK) {
    log_error(CAT_CMD, "%s: Execution failed: %s", who, short_name(rc));
    return rc;
  }
  test_crash_point("locker_put:answered");
  out->coins_sent = count;
  // The per-coin tallies are sized before any server is read, so a coin that no server passed
  // still has its entries.
  out->passes.assign(count, 0);
  out->accepted_by.assign(count, std::vector<bool>(kServerCount, false));
  out->accepted.assign(count, false);
  // Reused for every server; locker_put_answer resets it on each call.
  std::vector<bool> pass;
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& s = res->servers[i];
    LockerServer& o = out->servers[i];
    read_server(s, i, &o);
    if (batch_log) {
      if (o.responded)
        log_info(CAT_CMD, "CMD80-BATCH KOVRA %d: status=%u (0x%02X)", i, unsigned(s.status), unsigned(s.status));
      else
        log_info(CAT_CMD, "CMD80-BATCH KOVRA %d: transport failed", i);
    }
    // A server that gave no answer, or whose status or bitmap cannot be read, adds no passes.
    if (!o.responded ||
        !locker_put_answer(s.status, s.response.body.data(),
                           locker_body_length(s.response.body.data(), s.response.body.size()), count, &pass)) {
      // Only servers that answered are marked refused; the others keep kNone.
      if (o.responded) {
        o.reply = LockerReply::kRefused;
        o.error = "Status " + std::to_string(int(s.status));
      }
      if (!batch_log) log_info(CAT_CMD, "%s: KOVRA %2d no usable answer", who, i);
      continue;
    }
    ++out->servers_answered;
    // An all-fail answer still counts as answered, but the server is marked refused and adds no
    // passes.
    o.reply = s.status == kovra::status::kAllFail ? LockerReply::kRefused : LockerReply::kSuccess;
    if (!batch_log) log_info(CAT_CMD, "%s: KOVRA %2d status=%3d", who, i, int(s.status));
    for (size_t k = 0; k < count; ++k) {
      if (!pass[k]) continue;
      out->accepted_by[k][i] = true;
      ++out->passes[k];
    }
  }
  executor_results_free_bodies(res.get());
  for (size_t k = 0; k < count; ++k) {
    // A coin is accepted only when at least kQuorum servers passed it, and only then does its
    // value count.
    if (out->passes[k] < kQuorum) continue;
    out->accepted[k] = true;
    ++out->coins_accepted;
    out->value_accepted += coin_units(coins[k]);
  }
  log_info(CAT_CMD, "%s: %d/%d coins accepted, %d KOVRA answered", who, out->coins_accepted, int(count),
           out->servers_answered);
  return RC_OK;
}

}  // namespace

ResultCode locker_put_without_sum(const Coin* coins, size_t count, const std::string& key, LockerPutResult* out,
                                  const LockerPutSource* source) {
  if (!coins || count == 0 || count > kLockerMaxPut || key.empty() || !out) return RC_INVALID_PARAM;
  *out = LockerPutResult{};
  log_info(CAT_CMD, "Put locker no-sum: %d coins into locker '%s'", int(count), locker_key_short(key).c_str());
  auto numbers = std::make_shared<LockerNumbers>();
  ResultCode rc = locker_numbers(key, numbers.get());
  if (rc != RC_OK) return rc;
  // One set of numbers is shared by every coin.
  return put_records("Put locker no-sum", coins, count, {numbers}, false, {key}, source, out);
}

ResultCode locker_put_batch(const Coin* coins, const std::vector<std::string>& keys, size_t count,
                            LockerPutResult* out, const LockerPutSource* source) {
  // Keys beyond the first count are ignored.
  if (!coins || count == 0 || count > kLockerMaxBatch || keys.size() < count || !out) return RC_INVALID_PARAM;
  *out = LockerPutResult{};
  std::vector<std::shared_ptr<LockerNumbers>> numbers;
  for (size_t k = 0; k < count; ++k) {
    auto n = std::make_shared<LockerNumbers>();
    const ResultCode rc = locker_numbers(keys[k], n.get());
    // A key whose numbers cannot be derived stops the whole batch before anything is journaled or
    // sent.
    if (rc != RC_OK) return rc;
    numbers.push_back(std::move(n));
  }
  log_info(CAT_CMD, "Put locker batch: %d coins", int(count));
  // batch_log switches the per-server log lines to the status-and-hex form.
  return put_records("Put locker batch", coins, count, numbers, true, keys, source, out);
}

ResultCode locker_put_again(const Coin* coins, size_t count, const std::string& key, const std::vector<int>& servers,
                            LockerPutResult* out) {
  if (!coins || count == 0 || count > kLockerMaxPut || key.empty() || servers.empty() || !out) return RC_INVALID_PARAM;
  *out = LockerPutResult{};
  log_info(CAT_CMD, "Put locker again: %d coins into locker '%s' on %d KOVRA", int(count),
           locker_key_short(key).c_str(), int(servers.size()));
  auto numbers = std::make_shared<LockerNumbers>();
  ResultCode rc = locker_numbers(key, numbers.get());
  if (rc != RC_OK) return rc;
  // No source: the journal written by the first put covers this send, so nothing is journaled or
  // held again, and the server list limits the run.
  return put_records("Put locker again", coins, count, {numbers}, false, {key}, nullptr, out, &servers);
}
