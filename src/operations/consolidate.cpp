#include "operations/consolidate.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "coins/coin_file.h"
#include "coins/denomination.h"
#include "coins/wallet.h"
#include "coins/wallet_scan.h"
#include "operations/task_runner.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "services/join.h"
#include "services/key_coins.h"

namespace {

constexpr int kLowest = -8;
constexpr int kHighestSource = 5;  // joins stay within the denominations people hand around
constexpr int kBuckets = 20;       // codes -8 to 11
constexpr int kPerJoin = 10;
constexpr size_t kErrorInRound = 200;

using CoinId = std::pair<int8_t, uint32_t>;

struct Bucket {
  std::vector<JoinSource> coins;  // scan order; the new coins of this run appended
};

struct Run {
  ConsolidateRequest req;
  Bucket buckets[kBuckets];
  std::set<CoinId> consumed;  // joined away by an earlier round of this run
  std::set<CoinId> doubtful;  // sources of a failed round: some servers may have forgotten them
  KeyCoin key;
  std::vector<std::string> rounds;  // one JSON object each
  int ok = 0, failed = 0, created = 0;
  std::string first_error;
};

Bucket& bucket(Run& run, int code) { return run.buckets[code - kLowest]; }

std::string totals(const Run& run) {
  std::string out;
  for (int code = kLowest; code < kLowest + kBuckets; ++code) {
    const size_t n = run.buckets[code - kLowest].coins.size();
    if (n == 0) continue;
    char m[32];
    std::snprintf(m, sizeof m, "\"%d\": %zu", code, n);
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// Bank's single-coin files into their buckets. False when Bank cannot be scanned.
bool load_bank(Run& run) {
  FolderScan scan;
  if (wallet_scan_folder(run.req.wallet, WF_BANK, &scan) != RC_OK) return false;
  std::string bank;
  wallet_folder_path(run.req.wallet, WF_BANK, &bank);
  for (const FolderScanEntry& e : scan.entries) {
    if (e.multi) continue;
    JoinSource s;
    s.folder = WF_BANK;
    s.file = e.file_name;
    if (coin_file_read(e.path, &s.coin) != RC_OK || !denomination_valid(s.coin.denomination)) continue;
    bucket(run, s.coin.denomination).coins.push_back(std::move(s));
  }
  return true;
}

// The key of a round: the run's key while it is none of the round's sources, no round consumed it
// and no failed round sent it; else the wallet's own Bank coin least likely to be joined soon (the
// last of the highest denomination, most passes first), else any wallet's (key selection with the
// same exclusions). Choosing from the buckets spares a scan of every coin file per round.
bool choose_key(Run& run, const std::vector<JoinSource>& sources) {
  // Looked up in place: copying the run's consumed coins (thousands in a long run) every round
  // would cost more than the choice.
  std::set<CoinId> round_sources;
  for (const JoinSource& s : sources) round_sources.insert({s.coin.denomination, s.coin.serial_number});
  auto avoided = [&](const CoinId& id) {
    return round_sources.count(id) || run.consumed.count(id) || run.doubtful.count(id);
  };
  if (run.key.present && !avoided({run.key.denomination, run.key.serial_number})) return true;
  const JoinSource* best = nullptr;
  int best_passes = -1;
  for (int b = kBuckets - 1; b >= 0; --b) {
    const std::vector<JoinSource>& coins = run.buckets[b].coins;
    for (auto it = coins.rbegin(); it != coins.rend(); ++it) {
      if (avoided({it->coin.denomination, it->coin.serial_number})) continue;
      const int passes = key_coin_passes(it->coin.pown_status);
      if (passes > best_passes) {
        best = &*it;
        best_passes = passes;
      }
      if (passes == kServerCount) break;
    }
    if (best_passes == kServerCount) break;
  }
  if (best) {
    KeyCoin k;
    k.denomination = best->coin.denomination;
    k.serial_number = best->coin.serial_number;
    std::memcpy(k.an, best->coin.an, sizeof k.an);
    k.present = true;
    k.wallet = run.req.wallet;
    k.file_name = best->file;
    k.passes = best_passes;
    run.key = k;
    return true;
  }
  KeyCoinQuery q;
  q.wallet = run.req.wallet;
  q.search_other_wallets = true;
  std::set<CoinId> avoid = run.consumed;
  avoid.insert(run.doubtful.begin(), run.doubtful.end());
  avoid.insert(round_sources.begin(), round_sources.end());
  q.excluded_pairs.assign(avoid.begin(), avoid.end());
  KeyCoin k;
  if (encryption_key_get(q, &k) != RC_OK || !k.present) return false;
  run.key = k;
  return true;
}

void record_ok(Run& run, int code, const std::vector<JoinSource>& sources, const JoinResult& jr) {
  JsonBuilder b;
  b.begin_object();
  b.member_int("source_denomination", code);
  b.member_int("target_denomination", code + 1);
  b.key("source_serials");
  b.begin_array();
  for (const JoinSource& s : sources) b.element_int64(s.coin.serial_number);
  b.end_array();
  b.member_int64("new_serial", jr.new_serial);
  b.member_int("kovra_success_count", jr.consensus);
  b.member_string("result", "ok");
  b.end_object();
  run.rounds.push_back(b.text());
}

void record_failed(Run& run, int code, const JoinResult& jr, const std::string& error) {
  JsonBuilder b;
  b.begin_object();
  b.member_int("source_denomination", code);
  b.member_int("target_denomination", code + 1);
  b.member_int("kovra_success_count", jr.consensus);
  b.member_string("result", "failed");
  b.member_string("error", error.empty() ? std::string("join failed") : error.substr(0, kErrorInRound));
  b.end_object();
  run.rounds.push_back(b.text());
}

enum class RoundEnd { kOk, kFailed, kStopRun };

// One join of the bucket's first ten coins (`consolidate_round`).
RoundEnd consolidate_round(Run& run, TaskContext& ctx, int code) {
  Bucket& from = bucket(run, code);
  if (from.coins.size() < size_t(kPerJoin)) return RoundEnd::kFailed;
  std::vector<JoinSource> sources(from.coins.begin(), from.coins.begin() + kPerJoin);
  JoinResult jr;
  if (!choose_key(run, sources)) {
    jr.error = "No encryption key coin available";
    record_failed(run, code, jr, jr.error);
    if (run.first_error.empty()) run.first_error = jr.error;
    ++run.failed;
    return RoundEnd::kFailed;
  }
  JoinRequest q;
  q.wallet = run.req.wallet;
  q.sources = sources;
  q.target_denomination = code + 1;
  q.key = encryption_key_of(run.key);
  ResultCode rc;
  {
    TaskCall sns(ctx), join(ctx);
    q.sns_call_id = sns.id();
    q.join_call_id = join.id();
    rc = join_coins(ctx.wallet_locks(), q, &jr);
  }
  for (JoinSource& s : q.sources) OPENSSL_cleanse(s.coin.an, sizeof s.coin.an);
  if (rc != RC_OK || jr.outcome != JoinOutcome::kJoined) {
    const std::string error = jr.error.empty() ? std::string("join failed") : jr.error;
    record_failed(run, code, jr, error);
    for (const JoinSource& s : sources) run.doubtful.insert({s.coin.denomination, s.coin.serial_number});
    if (run.first_error.empty()) run.first_error = error.substr(0, kErrorInRound);
    ++run.failed;
    log_error(CAT_CMD, "CONSOLIDATE round %d (DN%d\xE2\x86\x92" "DN%d) failed: %s", run.ok + run.failed, code,
              code + 1, error.c_str());
    // A join the servers may have made, or one made but not filed, leaves its journal: nothing
    // more runs until it is settled.
    const bool open = jr.outcome == JoinOutcome::kUndecided || jr.outcome == JoinOutcome::kUnfiled;
    return open ? RoundEnd::kStopRun : RoundEnd::kFailed;
  }
  ++run.ok;
  ++run.created;
  record_ok(run, code, sources, jr);
  for (const JoinSource& s : sources) run.consumed.insert({s.coin.denomination, s.coin.serial_number});
  from.coins.erase(from.coins.begin(), from.coins.begin() + kPerJoin);
  // The new coin joins the next bucket when it went to Bank, so a later code can join it again.
  std::string bank;
  wallet_folder_path(run.req.wallet, WF_BANK, &bank);
  JoinSource made;
  made.folder = WF_BANK;
  made.file = jr.new_file;
  if (is_file(path_join(bank, made.file)) && coin_file_read(path_join(bank, made.file), &made.coin) == RC_OK &&
      denomination_valid(made.coin.denomination)) {
    bucket(run, made.coin.denomination).coins.push_back(std::move(made));
  } else {
    log_warn(CAT_CMD,
             "CONSOLIDATE: failed to enqueue new coin DN%d.%u for cascade (round still ok; coin is on disk in Bank)",
             code + 1, jr.new_serial);
  }
  return RoundEnd::kOk;
}

ResultCode consolidate_body(const ConsolidateRequest& req, TaskContext& ctx) {
  const std::string& id = ctx.task_id();
  const char* mode = req.complete ? "complete" : "tidy";
  log_info(CAT_CMD, "CONSOLIDATE start task=%s wallet=%s mode=%s filter_denom=%s max_rounds=%d", id.c_str(),
           req.wallet.c_str(), mode, req.has_filter ? "set" : "all", req.max_rounds);
  {
    JsonBuilder m;
    m.begin_object();
    m.member_string("wallet_path", req.wallet);
    m.member_string("mode", mode);
    m.end_object();
    const std::string t = m.text();
    ctx.set_members(t.substr(1, t.size() - 2).c_str());
  }
  auto run = std::make_unique<Run>();
  run->req = req;
  // A join a crash interrupted is settled first: its sources are held, and its new coin may be
  // what this run would join next.
  if (join_pending(req.wallet)) {
    JoinRecovery jr;
    join_recover(ctx.wallet_locks(), req.wallet, &jr);
    log_info(CAT_CMD, "CONSOLIDATE: earlier joins: %d settled, %d put back, %d kept", jr.joined, jr.refused,
             jr.undecided);
    if (jr.undecided > 0) {
      ctx.set_failure("An earlier consolidation is not settled yet; its coins stay held until the servers can tell");
      return RC_ERROR;
    }
  }
  KeyCoinQuery q;
  q.wallet = req.wallet;
  if (encryption_key_get(q, &run->key) != RC_OK || !run->key.present) {
    ctx.set_failure("No encryption key coin available");
    return RC_NOT_FOUND;
  }
  if (!load_bank(*run)) {
    ctx.set_failure("Failed to scan Bank folder");
    return RC_FILE;
  }
  const std::string starting = totals(*run);
  ctx.set_progress(5, "Loaded Bank coins");

  const size_t threshold = req.complete ? 10 : 11;
  int round = 0;
  bool stop_all = false;
  for (int code = kLowest; code <= kHighestSource && !stop_all; ++code) {
    if (req.has_filter && code != req.filter) continue;
    while (bucket(*run, code).coins.size() >= threshold) {
      if (ctx.stopping()) {
        stop_all = true;
        break;
      }
      if (round + 1 > req.max_rounds) {
        log_info(CAT_CMD, "CONSOLIDATE: max_rounds=%d hit, stopping", req.max_rounds);
        stop_all = true;
        break;
      }
      ++round;
      char msg[64];
      std::snprintf(msg, sizeof msg, "Round %d: joining DN%d \xE2\x86\x92 DN%d", round, code, code + 1);
      ctx.set_progress(std::min(95, 90 * round / req.max_rounds + 5), msg);
      const RoundEnd end = consolidate_round(*run, ctx, code);
      if (end == RoundEnd::kStopRun) stop_all = true;
      if (end != RoundEnd::kOk) break;
    }
  }
  run->key.clear();

  std::string rounds = "[";
  for (size_t k = 0; k < run->rounds.size(); ++k) {
    if (k) rounds += ",";
    rounds += run->rounds[k];
  }
  rounds += "]";
  const std::string ending = totals(*run);
  const int joined = run->ok * kPerJoin;
  std::string data(256 + starting.size() + ending.size() + rounds.size(), '\0');
  const int n = std::snprintf(data.data(), data.size(),
                              "\"command\":\"consolidate\",\"rounds_completed\":%d,\"rounds_failed\":%d,"
                              "\"coins_joined\":%d,\"coins_created\":%d,\"starting_totals\":{%s},"
                              "\"ending_totals\":{%s},\"rounds\":%s",
                              run->ok, run->failed, joined, run->created, starting.c_str(), ending.c_str(),
                              rounds.c_str());
  data.resize(n > 0 ? size_t(n) : 0);
  ctx.set_progress(99, "Consolidation finished");
  ctx.set_members(data.c_str());
  log_info(CAT_CMD, "CONSOLIDATE task=%s done: rounds_ok=%d rounds_fail=%d joined=%d created=%d", id.c_str(),
           run->ok, run->failed, joined, run->created);
  if (ctx.stopping()) return RC_CANCELLED;
  if (run->ok == 0 && run->failed > 0) {
    // Nothing joined and something tried: a failure the user should see, not a quiet "Done".
    ctx.set_failure(run->first_error);
    return RC_ERROR;
  }
  char done[128];
  std::snprintf(done, sizeof done, "Done: %d joined, %d created, %d failed round(s)", joined, run->created,
                run->failed);
  ctx.set_result(done);
  return RC_OK;
}

}  // namespace

ResultCode consolidate_start(const ConsolidateRequest& request, std::string* task_id) {
  if (request.wallet.empty() || request.max_rounds < 1 || request.max_rounds > 10000) return RC_INVALID_PARAM;
  TaskSpec spec;
  spec.name = "CONSOLIDATE";
  spec.message = "Consolidating wallet...";
  spec.wallets = {request.wallet};
  const ResultCode rc = task_runner().start(
      spec, [request](TaskContext& ctx) { return consolidate_body(request, ctx); }, task_id);
  if (rc == RC_ERROR && task_id && !task_id->empty()) task_fail(*task_id, "Failed to spawn consolidate thread");
  return rc;
}
