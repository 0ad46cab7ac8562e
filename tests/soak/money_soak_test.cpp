// The money soak through the binaries: seeded random steps of deposits, transfers, breaks,
// exports, locker puts and downloads, health checks, fixes, encryption and legacy conversions, under
// faults on up to 12 servers, lost answers of 13, kills at random moments and at named crash points,
// a full disk and restarts with or without the password, with every money invariant checked after
// each step. A bounded run (the fixed seeds and a fresh one) is part of the test command;
// scripts/soak.sh runs any length. Environment (all optional): SOAK_SEED (only this seed),
// SOAK_SECONDS (per seed; 30 for the fresh one, 35 for SOAK_SEED; a fixed seed replays its failing
// steps), SOAK_STEPS (a step limit), SOAK_GENERATION (the set of operations, for replaying a seed
// found before the newest operations joined; default the newest), SOAK_ONLY (replay just these
// steps, "3,17,18"), SOAK_SHRINK_SECONDS (time for finding a shorter failing sequence, 120),
// SOAK_VERBOSE=1 (print every step).
// The checker itself is shown to catch damage planted between steps, named at its step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/ledger.h"
#include "e2e/coin_test_util.h"
#include "runtime/fs.h"
#include "soak/soak_runner.h"

namespace {

// Seeds that once broke an invariant, kept once mended, each with the steps that broke it (its
// shortest failing sequence): 42 (a transfer into a full disk lost its row), 1001 and 1002 (coins
// settled out of Limbo by a later deposit entered no row), 2001 (a locker download into a full disk
// filed its coins without their row), 3001 (an export killed before its row left the coins exported
// with none), 510141910 (a put-no-sum of a coin 14 servers held met 7 refusals; the coin went back
// to Fracked while split between the locker and its old numbers), 534306684 (a locker download
// killed once its row was written was finished at start-up without its receipt; an upload whose
// answers 13 servers lost was settled later without its receipt), 777001 (an upload the locker took
// only in part wrote its row without a receipt; a download of a locker whose servers listed
// different coins filed only the first server's list, leaving the others under seeds no journal
// kept), 101 (a converted legacy file in Imported failed every encryption of the wallet and left
// it half encrypted).
// Each replays with the set of operations it was found with.
struct FixedSeed {
  uint64_t seed;
  const char* steps;
  int generation;
};
const FixedSeed kFixedSeeds[] = {{42, "0,1,2,3,4,5,6,7,8,9,10,11", 0},
                                 {1001, "47,48", 0},
                                 {1002, "24,42", 0},
                                 {2001, "135,137,140,141,144", 0},
                                 {3001, "4,36", 0},
                                 {510141910, "3,13,25,27", 0},
                                 {534306684, "5,19,24", 0},
                                 {534306684, "8,9,14", 0},
                                 {777001, "2,3,6,7,8,9,10,11,12,13,14,15", 0},
                                 {101, "42,43,44,45,46,47,96", 1}};

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void run_seed(uint64_t seed, int seconds, const char* steps = nullptr, int generation = -1) {
  soak::SoakOptions o;
  o.seed = seed;
  o.generation = env_int("SOAK_GENERATION", generation);
  o.seconds = env_int("SOAK_SECONDS", seconds);
  o.max_steps = env_int("SOAK_STEPS", 0);
  o.shrink_seconds = env_int("SOAK_SHRINK_SECONDS", 120);
  o.verbose = env_int("SOAK_VERBOSE", 0) != 0;
  if (steps) o.only = soak::parse_steps(steps);
  if (const char* only = std::getenv("SOAK_ONLY")) o.only = soak::parse_steps(only);
  std::printf("soak seed %llu: start (replay: scripts/soak.sh --seed %llu)\n", (unsigned long long)seed,
              (unsigned long long)seed);
  const auto t0 = std::chrono::steady_clock::now();
  const soak::SoakResult r = run_soak(o);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s (%.0f s)\n", r.report(seed).c_str(), secs);
  std::fflush(stdout);
  EXPECT_TRUE(r.ok()) << r.report(seed);
}

TEST(MoneySoak, SeededStepsKeepEveryMoneyInvariant) {
  if (const char* s = std::getenv("SOAK_SEED")) {
    run_seed(std::strtoull(s, nullptr, 10), 35);
    return;
  }
  for (const FixedSeed& f : kFixedSeeds) {
    run_seed(f.seed, 120, f.steps, f.generation);
    if (HasFailure()) return;
  }
  std::random_device rd;
  run_seed((uint64_t(rd()) << 32 | rd()) % 1000000000ULL, 30);
}

// The first Bank coin file of any wallet, as wallet and path; false when there is none.
bool some_bank_coin(soak::World& w, std::string* wallet, std::string* file) {
  for (const std::string& x : w.wallets()) {
    const std::vector<std::string> names = coin_test::files_in(x + "/Bank");
    if (!names.empty()) {
      *wallet = x;
      *file = names.front();
      return true;
    }
  }
  return false;
}

bool copy_coin_to_another_wallet(soak::World& w) {
  std::string wallet, file;
  if (!some_bank_coin(w, &wallet, &file)) return false;
  const std::string other = wallet == w.wallets()[0] ? w.wallets()[1] : w.wallets()[0];
  return testsupport::write_file(other + "/Bank/" + file, testsupport::read_file(wallet + "/Bank/" + file));
}

bool remove_newest_ledger_row(soak::World& w) {
  for (const std::string& x : w.wallets()) {
    LedgerContents l;
    if (ledger_read(x, &l) != RC_OK || l.rows.empty() || l.rows[0].amount_units == 0) continue;
    const std::string path = x + "/transactions.csv";
    std::string text = testsupport::read_file(path);
    const size_t header_end = text.find('\n');
    const size_t row_end = text.find('\n', header_end + 1);
    if (header_end == std::string::npos || row_end == std::string::npos) continue;
    text.erase(header_end + 1, row_end - header_end);
    return testsupport::write_file(path, text);
  }
  return false;
}

bool remove_a_receipt(soak::World& w) {
  for (const std::string& x : w.wallets()) {
    const std::vector<std::string> names = coin_test::files_in(x + "/Receipts");
    for (const std::string& n : names)
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) return remove_file(x + "/Receipts/" + n) == RC_OK;
  }
  return false;
}

bool forget_numbers_of_a_bank_coin(soak::World& w) {
  std::string wallet, file;
  if (!some_bank_coin(w, &wallet, &file)) return false;
  uint32_t sn = 0;
  int8_t code = 0;
  if (coin_file_read_header(wallet + "/Bank/" + file, nullptr, &sn, &code) != RC_OK || sn == 0) return false;
  return w.cl().sim_post("/corrupt", "denomination=" + std::to_string(code) + "&serial=" + std::to_string(sn)).status ==
         200;
}

TEST(MoneySoak, CheckerNamesDamagePlantedBetweenStepsAtItsStep) {
  const struct {
    const char* what;
    bool (*plant)(soak::World&);
    const char* expected;
  } cases[] = {
      {"a coin file copied into a second wallet", copy_coin_to_another_wallet, "on file twice"},
      {"a ledger row removed", remove_newest_ledger_row, "ledger balance"},
      {"a deposit's receipt removed", remove_a_receipt, "has no receipt"},
      {"a Bank coin whose numbers the servers no longer hold", forget_numbers_of_a_bank_coin, "held by 0 servers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int planted = -1;
    soak::SoakOptions o;
    o.seed = 7;
    o.calm = true;
    o.max_steps = 25;
    o.seconds = 240;
    o.after_step = [&](soak::World& w, int n) {
      if (planted < 0 && n >= 2 && c.plant(w)) planted = n;
    };
    const soak::SoakResult r = run_soak(o);
    ASSERT_TRUE(r.started) << r.start_failure;
    ASSERT_GE(planted, 0) << "nothing to damage in " << r.steps_run << " steps:\n" << r.log;
    EXPECT_EQ(r.failed_step, planted) << r.report(o.seed);
    std::string all;
    for (const std::string& p : r.problems) all += p + "\n";
    EXPECT_NE(all.find(c.expected), std::string::npos) << all;
  }
}

}  // namespace
