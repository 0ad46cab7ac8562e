// The conversion credit of one batch of 1,411 first-generation coins of mixed values, in this
// process against the simulator:
//  - requests per server, from the simulator's counters (goal: one 176 with the coins, one 176
//    credit query per pass, one or two 178, one 177 per pass; at most 5 in all);
//  - the run's time beside one 25-server echo round trip and beside the durable writes it needs
//    (its journal writes and its notes written into a scratch folder the same way), all measured
//    in the same run, so the network and the disk floors are this machine's of the moment.
// And the recovery of a journal holding 1,411 outstanding targets whose transaction 13 servers no
// longer know (they were minted, the answers and then the transaction were lost): requests per
// server (goal: one 177 and no credit query; the targets are settled by detect-hash) and its time
// beside the durable writes it needs (the notes and the journal emptied).
// Run: ninja -C build/dev bench_convert && build/dev/bench/bench_convert
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <map>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/wallet.h"
#include "convert_setup.h"
#include "e2e/cluster_fixture.h"
#include "e2e/wallet_test_util.h"
#include "net/echo_commands.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "operations/convert_recovery.h"
#include "services/convert_credit.h"
#include "services/pown_write_back.h"

namespace {

using convert_bench::Clock;
using convert_bench::seconds_since;

// 1,411 coins cycling through the five value bands, written as one stack file.
std::vector<LegacyCoin> batch_of_1411(const std::string& path) {
  const uint32_t bands[5] = {1000, 2097153, 4194305, 6291457, 14680065};
  std::vector<LegacyCoin> coins(1411);
  std::string text = "{\"zorbit\":[";
  for (size_t k = 0; k < coins.size(); ++k) {
    LegacyCoin& c = coins[k];
    c.generation = 1;
    c.serial_number = bands[k % 5] + uint32_t(k / 5);
    c.group = legacy_group_byte(1, c.serial_number);
    RAND_bytes(&c.an[0][0], sizeof c.an);
    text += std::string(k ? "," : "") + "{\"sn\":\"" + std::to_string(c.serial_number) + "\",\"an\":[";
    for (int s = 0; s < kServerCount; ++s) text += std::string(s ? "," : "") + "\"" + hex_lower(c.an[s], 16) + "\"";
    text += "]}";
  }
  text += "]}";
  durable_write(path, text);
  return coins;
}

// Requests of each conversion command that server 0 received.
std::map<std::string, long> requests_of_server0(e2e::Cluster& cl) {
  const std::string body = cl.sim_get("/counters?server=0&group=10").body;
  std::regex row("\"name\":\"([a-z-]+)\",\"requests\":([0-9]+)");
  std::map<std::string, long> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = std::stol((*it)[2]);
  return out;
}

// The durable writes a clean run makes, to a scratch wallet: the journal created empty, written
// with the targets before the pickup and emptied after it, and the notes in one batch.
double writes_seconds(const std::string& wallet, const std::vector<Coin>& notes) {
  const auto t0 = Clock::now();
  TransactionIds ids;
  std::vector<CreditTarget> targets(notes.size());
  const std::string journal = credit_journal_path(wallet, "floor");
  credit_journal_write(ids, journal, nullptr, 0, JournalWrite::kCreateNew);
  credit_journal_write(ids, journal, targets.data(), targets.size());
  std::vector<std::string> paths;
  for (const Coin& n : notes) {
    std::string name;
    coin_single_file_name(n, "floor", &name);
    paths.push_back(wallet + "/Grade/" + name);
  }
  coin_file_write_batch(paths, notes);
  credit_journal_write(ids, journal, nullptr, 0);
  credit_journal_delete(journal);
  return seconds_since(t0);
}

void BM_ConvertOneBatchOf1411Coins(benchmark::State& state) {
  log_set_min_level(LOG_ERROR);
  for (auto _ : state) {
    e2e::Cluster cl;
    std::string wallet;
    if (!convert_bench::start(cl, state, &wallet)) return;
    const std::string file = cl.dir() + "/batch.stack";
    const std::vector<LegacyCoin> coins = batch_of_1411(file);
    if (cl.sim_post("/legacy", "file=" + wallet_test::enc(file)).status != 200) {
      state.SkipWithError("legacy file not registered");
      return;
    }

    EchoResult echo;
    const auto e0 = Clock::now();
    cmd_echo(0, false, true, 0, &echo, 0);
    const double echo_s = seconds_since(e0);
    cl.sim_post("/reset", "what=counters");

    ConvertContext ctx;
    ctx.wallet = wallet;
    ctx.task_id = "bench";
    ctx.batch_id = "bench-b001";
    CreditRunResult r;
    const auto t0 = Clock::now();
    const ResultCode rc = convert_credit_run(coins.data(), coins.size(), ctx, &r);
    const double run_s = seconds_since(t0);
    if (rc != RC_OK) {
      state.SkipWithError(("conversion ended " + std::string(short_name(rc))).c_str());
      return;
    }
    std::vector<Coin> notes;
    std::vector<std::string> names;
    list_dir(wallet + "/Grade", LIST_FILES, &names);
    for (const std::string& n : names) {
      Coin c;
      if (coin_file_read(wallet + "/Grade/" + n, &c) == RC_OK) notes.push_back(c);
    }
    const std::string scratch = cl.dir() + "/Wallets/Floor";
    wallet_create_structure(scratch);
    const double writes_s = writes_seconds(scratch, notes);
    const std::map<std::string, long> req = requests_of_server0(cl);
    long total = 0;
    for (const auto& [name, n] : req) total += n;

    state.SetIterationTime(run_s);
    state.counters["coins"] = double(coins.size());
    state.counters["notes"] = double(r.notes_written);
    state.counters["req_176"] = double(req.count("convert-authenticate") ? req.at("convert-authenticate") : 0);
    state.counters["req_178"] = double(req.count("convert-get-sns") ? req.at("convert-get-sns") : 0);
    state.counters["req_177"] = double(req.count("convert-pickup") ? req.at("convert-pickup") : 0);
    state.counters["req_total"] = double(total);
    state.counters["echo_ms"] = echo_s * 1000;
    state.counters["writes_ms"] = writes_s * 1000;
    state.counters["run_ms"] = run_s * 1000;
    state.counters["run_over_echo_plus_writes"] = run_s / (echo_s * double(total) + writes_s);
    convert_bench::finish();
  }
}
BENCHMARK(BM_ConvertOneBatchOf1411Coins)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecoverAJournalOf1411OutstandingTargets(benchmark::State& state) {
  log_set_min_level(LOG_ERROR);
  for (auto _ : state) {
    e2e::Cluster cl;
    std::string wallet;
    if (!convert_bench::start(cl, state, &wallet)) return;
    // The servers hold 1,411 notes under the numbers the journal lists; the wallet has none.
    const std::string minted = cl.dir() + "/minted";
    make_dirs(minted);
    if (cl.mint("0:1411", minted).empty()) {
      state.SkipWithError("notes not minted");
      return;
    }
    std::vector<std::string> names;
    list_dir(minted, LIST_FILES, &names);
    std::vector<CreditTarget> targets;
    std::vector<Coin> notes;
    for (const std::string& n : names) {
      Coin c;
      if (coin_file_read(minted + "/" + n, &c) != RC_OK) continue;
      CreditTarget t;
      t.denomination = c.denomination;
      t.serial_number = c.serial_number;
      std::memcpy(t.an, c.an, sizeof t.an);
      targets.push_back(t);
      notes.push_back(c);
    }
    TransactionIds ids;
    RAND_bytes(ids.bytes.data(), int(ids.bytes.size()));
    const std::string journal = credit_journal_path(wallet, "bench-zbv1-b001");
    if (targets.size() != 1411 || credit_journal_write(ids, journal, targets.data(), targets.size()) != RC_OK) {
      state.SkipWithError("journal not written");
      return;
    }
    cl.sim_post("/reset", "what=counters");
    CreditJournalOutcome o;
    const auto t0 = Clock::now();
    const ResultCode rc = convert_finish_credit_journal(wallet, journal, nullptr, &o);
    const double run_s = seconds_since(t0);
    if (rc != RC_OK) {
      state.SkipWithError(("recovery ended " + std::string(short_name(rc))).c_str());
      return;
    }
    const std::string scratch = cl.dir() + "/Wallets/Floor";
    wallet_create_structure(scratch);
    const double writes_s = writes_seconds(scratch, notes);
    const std::map<std::string, long> req = requests_of_server0(cl);
    const std::string coin_counters = cl.sim_get("/counters?server=0&group=1").body;
    state.SetIterationTime(run_s);
    state.counters["targets"] = double(targets.size());
    state.counters["notes"] = double(o.notes_written);
    state.counters["req_176"] = double(req.count("convert-authenticate") ? req.at("convert-authenticate") : 0);
    state.counters["req_177"] = double(req.count("convert-pickup") ? req.at("convert-pickup") : 0);
    std::smatch m;
    state.counters["req_detect_hash"] =
        std::regex_search(coin_counters, m, std::regex("\"name\":\"detect-hash\",\"requests\":([0-9]+)"))
            ? std::stod(m[1])
            : 0;
    state.counters["writes_ms"] = writes_s * 1000;
    state.counters["run_ms"] = run_s * 1000;
    convert_bench::finish();
  }
}
BENCHMARK(BM_RecoverAJournalOf1411OutstandingTargets)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
