// A legacy conversion of three batches over both generations, run by the start-up step of the real
// binary against the simulated servers, is interrupted between the servers taking the old coins
// and the notes being booked: killed at each step of the batch and of its filing (in the first,
// second or third batch), at each step of grading and booking the run's notes after the last
// batch, or left with every answer of one command lost. The restart in the
// desktop role finishes it from the journals; afterwards the notes are worth the accepted legacy
// value, none is on disk twice, Recovery and every Incomplete folder are empty, the sources are
// in Imported and the ledger books the conversion once, as an upgrade.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/amount.h"
#include "coins/ledger.h"
#include "e2e/legacy_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using namespace legacy_e2e;

constexpr char kRecoveryDone[] = "Convert recovery complete";

class ConvertKill : public LegacyUpgrade {
 protected:
  // One conversion's sources waiting in the wallet's Import folders, genuine on the servers. Batch 1
  // is the ZBv1 file (two coins of 25 Zorbit); batches 2 and 3 the two ZBv2 files (8 and 1,408
  // coins of 85.125 Zorbit: together past one batch, and each a whole number of Zorbit, so no
  // remainder stays unminted).
  void plant_conversion(int round) {
    const std::string prefix = "r" + std::to_string(round) + "-";
    const uint32_t base = 20000 + 2000 * uint32_t(round);
    const LegacyFile v1{1, {4194305u + 2u * uint32_t(round), 4194306u + 2u * uint32_t(round)}, ""};
    const LegacyFile small{2, run_of(base, 8), ""}, large{2, run_of(base + 8, 1408), ""};
    names = {prefix + "a.stack", prefix + "b.bin", prefix + "c.bin"};
    ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv1/" + names[0], v1));
    ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv2/" + names[1], small));
    ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv2/" + names[2], large));
    spent_probes = {{1, v1.serials[0]}, {2, small.serials[7]}, {2, large.serials[1407]}};
    converted += v1.units() + small.units() + large.units();
  }

  // Restarts the service with nothing planted and waits until the recovery worker has finished
  // the journals and the legacy step whatever was never staged.
  void restart_and_settle() {
    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
    ++recoveries;
    size_t seen = 0;
    for (int waited = 0; waited < 1200 && seen < recoveries; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen = occurrences(cl.service().main_log(), kRecoveryDone);
    }
    ASSERT_EQ(seen, recoveries) << cl.service().main_log();
    for (int waited = 0; waited < 1200 && !settled(); ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  bool settled() {
    return names_in(wallet + "/Recovery").empty() && names_in(wallet + "/Import/ZBv1").empty() &&
           names_in(wallet + "/Import/ZBv2").empty() && dirs_in(wallet + "/Import/ZBv1/Incomplete").empty() &&
           dirs_in(wallet + "/Import/ZBv2/Incomplete").empty() && names_in(wallet + "/Grade").empty() &&
           ledger_units(wallet) == converted;
  }

  void expect_finished() {
    EXPECT_TRUE(names_in(wallet + "/Recovery").empty()) << cl.service().main_log();
    EXPECT_FALSE(is_dir(wallet + "/Recovery/Unreadable"));
    for (const char* gen : {"ZBv1", "ZBv2"}) {
      EXPECT_TRUE(names_in(wallet + "/Import/" + gen).empty()) << gen;
      EXPECT_TRUE(dirs_in(wallet + "/Import/" + gen + "/Incomplete").empty()) << gen;
      EXPECT_TRUE(names_in(wallet + "/Counterfeit/" + gen).empty()) << gen;
    }
    EXPECT_TRUE(names_in(wallet + "/Grade").empty());
    const std::vector<std::string> imported = names_in(wallet + "/Imported");
    for (const std::string& n : names)
      EXPECT_NE(std::find(imported.begin(), imported.end(), n), imported.end()) << n << " not in Imported";
    for (const auto& [generation, serial] : spent_probes)
      EXPECT_NE(legacy_states(cl, generation, serial).find("spent"), std::string::npos) << serial;
    LedgerContents l;
    ASSERT_EQ(ledger_read(wallet, &l), RC_OK);
    for (const LedgerRow& row : l.rows) {
      EXPECT_EQ(row.remarks, "Upgrade") << row.task_id << " " << row.description;
      EXPECT_TRUE(is_file(wallet + "/Receipts/" + row.task_id + ".json")) << "no receipt for the row of " << row.task_id;
    }
    EXPECT_EQ(ledger_units(wallet), converted) << "each conversion is in the ledger once";
    e2e::MoneyReport m = money(converted);
    EXPECT_TRUE(m.problems.empty()) << m.text();
    EXPECT_EQ(m.units_on_file, converted);
  }

  std::vector<std::string> names;
  std::vector<std::pair<int, uint32_t>> spent_probes;
  uint64_t converted = 0;
  size_t recoveries = 0;
};

TEST_F(ConvertKill, KilledAtEveryStepOfAnyBatchTheRestartFinishesTheConversionOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char* point;  // where the conversion is killed, "<point>#<n>": in its n-th batch
    const char* recovery_point;  // and then the first restart in the middle of its recovery ("": not)
  } cases[] = {
      {"upgrade:staged#1", ""},
      {"convert:journal_created#2", ""},
      {"convert:credit_answered#3", ""},
      {"convert:targets_journaled#1", ""},
      {"convert:pickup_answered#2", ""},
      {"convert:notes_written#2", ""},
      {"convert:notes_written#3", ""},
      {"upgrade:files_filed#2", ""},
      {"upgrade:files_filed#3", ""},
      {"convert:pickup_answered#3", "convert_recovery:filed"},
      {"convert:notes_written#1", "convert_recovery:settled"},
      // After the last batch: the notes graded, then fixed, then their row written, while the last
      // journal still stands.
      {"upgrade:graded", ""},
      {"upgrade:before_ledger", ""},
      {"upgrade:booked", ""},
      {"upgrade:before_ledger", "convert_recovery:settled"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    ASSERT_NO_FATAL_FAILURE(plant_conversion(round++));
    // The start-up step converts the waiting files on the recovery worker, so the crash point may
    // fire before the service answers: the exit code is what counts, not a ready start.
    cl.restart_service({{"RESTCORE_TEST_CRASH_AT", c.point}});
    ASSERT_EQ(cl.service().wait_exit(120000), 86) << "the crash point never fired\n"
                                                  << cl.service().output() << cl.service().main_log();
    if (*c.recovery_point) {
      cl.restart_service({{"RESTCORE_TEST_CRASH_AT", c.recovery_point}});
      ASSERT_EQ(cl.service().wait_exit(120000), 86) << "the recovery never reached " << c.recovery_point << "\n"
                                                    << cl.service().output() << cl.service().main_log();
    }
    ASSERT_NO_FATAL_FAILURE(restart_and_settle());
    ASSERT_NO_FATAL_FAILURE(expect_finished());
  }
}

TEST_F(ConvertKill, EveryAnswerOfOneCommandLostTheRestartFinishesTheConversionOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  int round = 0;
  for (const char* command : {"176", "177"}) {
    SCOPED_TRACE(command);
    ASSERT_NO_FATAL_FAILURE(plant_conversion(round++));
    // Every server carries the command out and loses its answer.
    ASSERT_GT(cl.fault(std::string("kind=drop&group=10&command=") + command), 0);
    // The start-up step's last line goes to the output, which every start of the service appends to.
    const char* done = "Upgrade processing complete";
    const size_t runs = occurrences(cl.service().output(), done);
    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
    for (int waited = 0; waited < 1800 && occurrences(cl.service().output(), done) == runs; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(occurrences(cl.service().output(), done), runs) << cl.service().main_log();
    EXPECT_GT(journals_in(wallet), 0u) << "the batches park with their journals";
    EXPECT_TRUE(names_in(wallet + "/Counterfeit/ZBv1").empty());
    EXPECT_TRUE(names_in(wallet + "/Counterfeit/ZBv2").empty());
    ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
    ASSERT_NO_FATAL_FAILURE(restart_and_settle());
    ASSERT_NO_FATAL_FAILURE(expect_finished());
  }
}

}  // namespace
