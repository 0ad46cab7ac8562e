// The legacy upgrade end to end: the real binary against the simulated servers. Legacy files the
// tests write from the format tables (or the simulator mints) are registered on the servers and
// upgraded through the two endpoints, a deposit, the start-up step and the command-line upgrade:
// the notes on file are worth the legacy value less the reported remainder and are held by the
// servers; expired, unregistered, reused and broken files end where they belong; too few servers
// refuse before anything moves; a batch that lands on too few servers parks, never counterfeit.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/amount.h"
#include "base/crypto.h"
#include "coins/coin_file_name.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "e2e/cluster_fixture.h"
#include "e2e/money_invariants.h"
#include "e2e/legacy_test_util.h"
#include "e2e/wallet_test_util.h"
#include "operations/legacy_files.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using namespace legacy_e2e;

// Runs both upgrade endpoints on one wallet, then checks counts, folders, coin states on the
// servers and the money total. The ZBv1 files are named by path in the form. The ZBv2 files are
// found in the wallet's Import/ZBv2 folder, because that form names only the wallet path.
TEST_F(LegacyUpgrade, BothEndpointsTurnLegacyFilesIntoNotesWorthTheirValueLessTheRemainder) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string in = cl.dir() + "/in";
  // ZBv1 through file parameters: one coin, a full batch, a fully expired file and an unregistered one.
  LegacyFile one{1, {3}, ""}, full{1, run_of(100, 1411), ""}, old{1, {5000}, "1-2020"}, fake{1, {7000, 7001}, ""};
  ASSERT_NO_FATAL_FAILURE(plant(cl, in + "/one.stack", one));
  ASSERT_NO_FATAL_FAILURE(plant(cl, in + "/full.stack", full));
  ASSERT_NO_FATAL_FAILURE(plant(cl, in + "/old.stack", old));
  ASSERT_NO_FATAL_FAILURE(plant(cl, in + "/fake.stack", fake, false));
  // again.stack is a byte copy of one.stack kept outside `in` and never planted. Its coin 3 is
  // registered only through one.stack, so once the first run spends that coin, the copy has to
  // read as counterfeit.
  ASSERT_TRUE(testsupport::write_file(cl.dir() + "/again.stack", testsupport::read_file(in + "/one.stack")));
  // ZBv2 waiting in the wallet's Import/ZBv2: one coin and 1,412 coins (split into 1,411 + 1).
  LegacyFile v2a{2, {42}, ""}, v2big{2, run_of(1000, 1412), ""};
  ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv2/a.bin", v2a));
  ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv2/big.bin", v2big));

  std::string form = "wallet=Default&memo=legacy";
  for (const char* f : {"one.stack", "full.stack", "old.stack", "fake.stack"})
    form += std::string("&file=") + enc(in + "/" + f);
  UpgradeRun r1 = run(cl, "/api/transactions/upgrade-zbv1", form);
  ASSERT_EQ(r1.http, 200) << r1.reply;
  EXPECT_EQ(member(r1.reply, "command"), "upgrade-zbv1");
  // file_count counts the files named in the form, four, including the expired and the
  // unregistered one.
  EXPECT_EQ(member(r1.reply, "file_count"), "4");
  ASSERT_EQ(r1.status, "success") << r1.task << cl.service().main_log();
  // 1412 is one coin from one.stack plus 1,411 from full.stack. old.stack is expired, and the two
  // coins of fake.stack make up the counterfeit count of 2.
  EXPECT_TRUE(has(r1.task, "\"converted_count\": 1412")) << r1.task;
  EXPECT_TRUE(has(r1.task, "\"expired_count\": 1")) << r1.task;
  EXPECT_TRUE(has(r1.task, "\"legacy_counterfeit_count\": 2")) << r1.task;
  EXPECT_TRUE(has(r1.task, "\"receipt_id\"")) << r1.task;

  UpgradeRun r2 = run(cl, "/api/transactions/upgrade-zbv2", "wallet_path=" + enc(wallet));
  ASSERT_EQ(r2.http, 200) << r2.reply;
  ASSERT_EQ(r2.status, "success") << r2.task << cl.service().main_log();
  // 1413 is the one coin of a.bin plus the 1,412 of big.bin.
  EXPECT_TRUE(has(r2.task, "\"converted_count\": 1413")) << r2.task;
  // 85.125 Zorbit a coin: batches of 1, 1,411 and 1 coin leave 0.125 + 0.375 + 0.125 unminted.
  EXPECT_TRUE(has(r2.task, "\"unminted_remainder\": 0.625")) << r2.task;

  // big.bin went through as two batches and is filed as two numbered parts. The expired and the
  // unregistered file each end in their own folder, and no staging folder or journal is left
  // behind.
  EXPECT_EQ(names_in(wallet + "/Imported"),
            (std::vector<std::string>{"a.bin", "big.bin.p00.bin", "big.bin.p01.bin", "full.stack", "one.stack"}));
  EXPECT_EQ(names_in(wallet + "/Expired"), std::vector<std::string>{"old.stack"});
  EXPECT_EQ(names_in(wallet + "/Counterfeit/ZBv1"), std::vector<std::string>{"fake.stack"});
  EXPECT_TRUE(names_in(wallet + "/Import/ZBv1").empty());
  EXPECT_TRUE(names_in(wallet + "/Import/ZBv2").empty());
  EXPECT_TRUE(dirs_in(wallet + "/Import/ZBv1/Incomplete").empty());
  EXPECT_TRUE(dirs_in(wallet + "/Import/ZBv2/Incomplete").empty());
  EXPECT_EQ(journals_in(wallet), 0u);
  // The expired coin never reached the servers: still genuine everywhere.
  EXPECT_EQ(legacy_states(cl, 1, 5000).find("spent"), std::string::npos);
  // Coin 3 was converted, so the servers now report it spent; this is what makes the rerun below
  // counterfeit.
  EXPECT_NE(legacy_states(cl, 1, 3).find("spent"), std::string::npos);

  // 85.125 Zorbit is 8,512,500,000 units, so one Zorbit is 100,000,000 units and the 0.625
  // remainder is 62,500,000. The ZBv1 coins here are whole Zorbits and leave no remainder. The
  // expired and the unregistered files add nothing.
  const uint64_t expected = one.units() + full.units() + v2a.units() + v2big.units() - 62500000ULL;
  e2e::MoneyReport m = money(expected);
  EXPECT_TRUE(m.problems.empty()) << m.text();
  EXPECT_EQ(m.units_on_file, expected);
  // Each endpoint run books one ledger row and writes one receipt, however many files and batches
  // it handled.
  EXPECT_EQ(ledger_rows(wallet, "Upgrade-ZBv1"), 1u);
  EXPECT_EQ(ledger_rows(wallet, "Upgrade-ZBv2"), 1u);
  EXPECT_EQ(names_in(wallet + "/Receipts").size(), 2u);

  // The same file again: its coin is spent, so it is counterfeit and adds nothing.
  UpgradeRun r3 = run(cl, "/api/transactions/upgrade-zbv1", "wallet=Default&file=" + enc(cl.dir() + "/again.stack"));
  ASSERT_EQ(r3.status, "success") << r3.task;
  EXPECT_TRUE(has(r3.task, "\"legacy_counterfeit_count\": 1")) << r3.task;
  EXPECT_TRUE(has(r3.task, "\"converted_count\": 0")) << r3.task;
  EXPECT_EQ(names_in(wallet + "/Counterfeit/ZBv1"), (std::vector<std::string>{"again.stack", "fake.stack"}));
  // The counterfeit copy must leave the money total exactly where the first two runs put it.
  m = money(expected);
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

// The simulator mints and writes these files itself, so the test reads them back with the
// production reader to learn what they are worth.
TEST_F(LegacyUpgrade, FiveThousandCoinsOverManyFilesFromASourceFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string in = cl.dir() + "/minted";
  make_dirs(in);
  testsupport::HttpReply minted = cl.sim_post("/legacy", "generation=1&count=5000&per_file=100&folder=" + enc(in));
  ASSERT_EQ(minted.status, 200) << minted.body;
  uint64_t units = 0;
  std::vector<std::string> files = names_in(in);
  // 5,000 coins at 100 per file give 50 files.
  ASSERT_EQ(files.size(), 50u);
  for (const std::string& f : files) {
    std::vector<LegacyCoin> coins;
    ASSERT_EQ(legacy_read_file(in + "/" + f, 1, 0, &coins), RC_OK) << f;
    for (const LegacyCoin& c : coins) units += legacy_coin_units(c);
  }
  // source_folder replaces the file parameters, and the reply echoes the folder it scanned.
  UpgradeRun r = run(cl, "/api/transactions/upgrade-zbv1", "wallet=Default&source_folder=" + enc(in));
  ASSERT_EQ(r.http, 200) << r.reply;
  EXPECT_EQ(member(r.reply, "source"), in);
  ASSERT_EQ(r.status, "success") << r.task << cl.service().main_log();
  EXPECT_TRUE(has(r.task, "\"converted_count\": 5000")) << r.task;
  EXPECT_EQ(names_in(wallet + "/Imported").size(), 50u);
  e2e::MoneyReport m = money(units);
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

// Every malformed legacy file moves to Corrupted, the one good file beside them converts, and a
// file not taken for a legacy file stays where it is.
TEST_F(LegacyUpgrade, BrokenFilesGoToCorruptedAndNothingElseMoves) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string v1 = wallet + "/Import/ZBv1", v2 = wallet + "/Import/ZBv2";
  make_dirs(v1);
  make_dirs(v2);
  std::string random(5000, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(random.data()), static_cast<int>(random.size()));
  LegacyFile good{1, {11}, ""};
  const std::string good_text = good.bytes();
  std::string huge = good_text;
  // huge keeps the valid JSON and adds trailing spaces, so its only fault is a length of
  // 52,428,801 bytes.
  huge.resize(52428801, ' ');
  // deep.stack opens 100,000 nested arrays. header.bin is a 32-byte ZBv2 header with no record
  // after it. short.bin is one byte short of a header plus one 416-byte record.
  struct Bad {
    std::string path, bytes;
  } bad[] = {{v1 + "/empty.stack", ""},
             {v1 + "/truncated.stack", good_text.substr(0, good_text.size() / 2)},
             {v1 + "/random.stack", random},
             {v1 + "/deep.stack", "{\"zorbit\":" + std::string(100000, '[')},
             {v1 + "/huge.stack", huge},
             {v2 + "/header.bin", std::string(32, '\0')},
             {v2 + "/short.bin", std::string(32 + 415, '\0')}};
  for (const Bad& b : bad) ASSERT_TRUE(testsupport::write_file(b.path, b.bytes));
  // 448 bytes is a header plus one record, but the first byte is 1 where LegacyFile::bytes writes
  // 0. The expectations below show it is neither converted nor filed as corrupt: it stays in
  // Import/ZBv2.
  std::string not_legacy(448, '\0');
  not_legacy[0] = 1;
  ASSERT_TRUE(testsupport::write_file(v2 + "/first-byte-one.bin", not_legacy));
  ASSERT_NO_FATAL_FAILURE(plant(cl, v1 + "/good.stack", good));

  // A form that names only the wallet makes each endpoint scan that wallet's Import folder for its
  // own generation.
  UpgradeRun r1 = run(cl, "/api/transactions/upgrade-zbv1", "wallet=Default");
  ASSERT_EQ(r1.status, "success") << r1.task << cl.service().main_log();
  UpgradeRun r2 = run(cl, "/api/transactions/upgrade-zbv2", "wallet=Default");
  ASSERT_EQ(r2.status, "success") << r2.task;
  EXPECT_EQ(names_in(wallet + "/Corrupted"),
            (std::vector<std::string>{"deep.stack", "empty.stack", "header.bin", "huge.stack", "random.stack",
                                      "short.bin", "truncated.stack"}));
  EXPECT_EQ(names_in(v2), std::vector<std::string>{"first-byte-one.bin"});
  EXPECT_EQ(names_in(wallet + "/Imported"), std::vector<std::string>{"good.stack"});
  EXPECT_TRUE(names_in(wallet + "/Counterfeit/ZBv1").empty());
  e2e::MoneyReport m = money(good.units());
  EXPECT_TRUE(m.problems.empty()) << m.text();

  // Refusals before any task.
  EXPECT_EQ(cl.service().post("/api/transactions/upgrade-zbv1", "wallet=NoSuchWallet").status, 404);
  // A wallet_path holding a control byte is refused with 400 before any task starts.
  EXPECT_EQ(cl.service().post("/api/transactions/upgrade-zbv2", "wallet_path=%01bad").status, 400);
  EXPECT_EQ(cl.service().get("/api/recovery/status").status, 200) << "the service stays up";
}

// Each coin carries 25 "an" entries. With ten servers down, fifteen stay reachable, and the run
// fails before staging: no Incomplete folder, no journal, and coin 21 still unspent on the
// servers.
TEST_F(LegacyUpgrade, FifteenServersReachableRefusesAndNoFileMoves) {
  ASSERT_NO_FATAL_FAILURE(start());
  LegacyFile f{1, {21, 22}, ""};
  ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv1/f.stack", f));
  ASSERT_GT(cl.fault("kind=down&servers=0,1,2,3,4,5,6,7,8,9"), 0);
  UpgradeRun r = run(cl, "/api/transactions/upgrade-zbv1", "wallet=Default");
  EXPECT_EQ(r.status, "failed") << r.task;
  EXPECT_NE(cl.service().main_log().find("refusing convert; files untouched"), std::string::npos);
  EXPECT_EQ(names_in(wallet + "/Import/ZBv1"), std::vector<std::string>{"f.stack"});
  EXPECT_TRUE(dirs_in(wallet + "/Import/ZBv1/Incomplete").empty());
  EXPECT_EQ(journals_in(wallet), 0u);
  EXPECT_EQ(legacy_states(cl, 1, 21).find("spent"), std::string::npos);
}

TEST_F(LegacyUpgrade, AuthenticateLostOnThirteenServersParksEveryBatchOfADepositNeverCounterfeit) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string in = cl.dir() + "/in";
  // Two ZBv1 files of 800 coins: two batches, the second after the pause; one ZBv2 batch.
  LegacyFile a{1, run_of(10, 800), ""}, b{1, run_of(2000, 800), ""}, c{2, {77, 78}, ""};
  ASSERT_NO_FATAL_FAILURE(plant(cl, in + "/a.stack", a));
  ASSERT_NO_FATAL_FAILURE(plant(cl, in + "/b.stack", b));
  ASSERT_NO_FATAL_FAILURE(plant(cl, in + "/c.bin", c));
  // Servers 0 to 12, thirteen in all, withhold their answers to the dropped command, so no batch
  // gets enough answers. Under the kConf time-outs each withheld answer costs one short attempt.
  ASSERT_GT(cl.fault("kind=drop&group=10&command=176&servers=0,1,2,3,4,5,6,7,8,9,10,11,12"), 0);
  UpgradeRun r = run(cl, "/api/transactions/deposit",
              "wallet=Default&file=" + enc(in + "/a.stack") + "&file=" + enc(in + "/b.stack") + "&file=" +
                  enc(in + "/c.bin"));
  ASSERT_EQ(r.http, 200) << r.reply;
  // Parked batches do not fail the task. It ends in success, with recovery_pending set.
  ASSERT_EQ(r.status, "success") << r.task << cl.service().main_log();
  EXPECT_TRUE(has(r.task, "\"recovery_pending\": true")) << r.task;
  EXPECT_TRUE(has(r.task, "parked for automatic completion")) << r.task;
  EXPECT_NE(cl.service().main_log().find("UPGRADE: pausing 5000"), std::string::npos);
  // Three journals: one batch for each ZBv1 file and one for the ZBv2 file, each staged in its own
  // Incomplete folder.
  EXPECT_EQ(journals_in(wallet), 3u);
  EXPECT_EQ(dirs_in(wallet + "/Import/ZBv1/Incomplete").size(), 2u);
  EXPECT_EQ(dirs_in(wallet + "/Import/ZBv2/Incomplete").size(), 1u);
  EXPECT_TRUE(names_in(wallet + "/Counterfeit/ZBv1").empty());
  EXPECT_TRUE(names_in(wallet + "/Counterfeit/ZBv2").empty());
  EXPECT_TRUE(names_in(wallet + "/Imported").empty());
  // Answers that never arrived are never counted as counterfeit, and nothing is filed as Imported.
  EXPECT_TRUE(has(r.task, "\"legacy_counterfeit_count\": 0")) << r.task;
}

TEST_F(LegacyUpgrade, AnEndpointRunWhoseBatchParksCompletesWithRecoveryPending) {
  ASSERT_NO_FATAL_FAILURE(start());
  LegacyFile f{2, {61, 62}, ""};
  ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv2/f.bin", f));
  ASSERT_GT(cl.fault("kind=drop&group=10&command=176&servers=0,1,2,3,4,5,6,7,8,9,10,11,12"), 0);
  UpgradeRun r = run(cl, "/api/transactions/upgrade-zbv2", "wallet=Default");
  ASSERT_EQ(r.status, "success") << r.task;
  EXPECT_TRUE(has(r.task, "\"recovery_pending\": true")) << r.task;
  EXPECT_TRUE(has(r.task, "Upgrade finished with batches parked for automatic completion")) << r.task;
  EXPECT_TRUE(has(r.task, "\"legacy_counterfeit_count\": 0")) << r.task;
  EXPECT_EQ(journals_in(wallet), 1u);
  // A parked batch keeps its file, under its original name, in a staging folder of its own, and
  // leaves Import/ZBv2 empty.
  const std::vector<std::string> staged = dirs_in(wallet + "/Import/ZBv2/Incomplete");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(names_in(wallet + "/Import/ZBv2/Incomplete/" + staged[0]), std::vector<std::string>{"f.bin"});
  EXPECT_TRUE(names_in(wallet + "/Counterfeit/ZBv2").empty());
  EXPECT_TRUE(names_in(wallet + "/Import/ZBv2").empty());
}

TEST_F(LegacyUpgrade, AParkedBatchIsFinishedByTheEndpointOnceTheServersReturn) {
  ASSERT_NO_FATAL_FAILURE(start());
  LegacyFile f{2, {71, 72}, ""};
  ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv2/f.bin", f));
  // A different command is dropped here, on the same thirteen servers, so the batch parks at a
  // later step than in the two tests above.
  ASSERT_GT(cl.fault("kind=drop&group=10&command=177&servers=0,1,2,3,4,5,6,7,8,9,10,11,12"), 0);
  UpgradeRun parked = run(cl, "/api/transactions/upgrade-zbv2", "wallet=Default");
  ASSERT_EQ(parked.status, "success") << parked.task;
  ASSERT_TRUE(has(parked.task, "\"recovery_pending\": true")) << parked.task;
  const std::vector<std::string> staged = dirs_in(wallet + "/Import/ZBv2/Incomplete");
  ASSERT_EQ(staged.size(), 1u);
  // The row count is taken before the batch finishes, so the single new "Upgrade" row can be
  // counted.
  const size_t rows_before = ledger_rows(wallet, "Upgrade");

  // While 13 servers still swallow the answers, the endpoint keeps everything for another try.
  UpgradeRun early = run(cl, "/api/wallets/complete-conversion", "wallet=Default&journal=" + staged[0]);
  // The journal is named by the bare staging-folder name.
  ASSERT_EQ(early.http, 200) << early.reply;
  ASSERT_EQ(early.status, "success") << early.task;
  EXPECT_TRUE(has(early.task, "Not at quorum yet")) << early.task;
  // While the answers are still withheld, the journal stays, so a later call can still finish the
  // batch.
  EXPECT_EQ(journals_in(wallet), 1u);

  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  // The same journal named with its .cjournal suffix is accepted as well. The reply describes the
  // job as a credit.
  UpgradeRun done = run(cl, "/api/wallets/complete-conversion", "wallet=Default&journal=" + staged[0] + ".cjournal");
  ASSERT_EQ(done.http, 200) << done.reply;
  EXPECT_TRUE(has(done.reply, "\"kind\": \"credit\"")) << done.reply;
  ASSERT_EQ(done.status, "success") << done.task << cl.service().main_log();
  EXPECT_EQ(journals_in(wallet), 0u);
  EXPECT_TRUE(dirs_in(wallet + "/Import/ZBv2/Incomplete").empty());
  EXPECT_EQ(names_in(wallet + "/Imported"), std::vector<std::string>{"f.bin"});
  EXPECT_TRUE(names_in(wallet + "/Grade").empty());
  EXPECT_EQ(ledger_rows(wallet, "Upgrade"), rows_before + 1);
  // Two coins of 85.125 Zorbit make 170.25. The 0.25 fraction, 2 × 12,500,000 units, is never
  // minted.
  e2e::MoneyReport m = money(f.units() - 2 * 12500000ULL);
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

TEST_F(LegacyUpgrade, CompleteConversionRefusesBadInputWithoutTouchingAnything) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(make_dirs(wallet + "/Recovery"), RC_OK);
  // old.bin is 834 bytes, all 0x01, and stands as a switch journal whose count is past anything it
  // could hold. b1.cjournal holds only "CJ3!".
  ASSERT_TRUE(testsupport::write_file(wallet + "/Recovery/old.bin", std::string(404 + 430, '\1')));
  ASSERT_TRUE(testsupport::write_file(wallet + "/Recovery/b1.cjournal", "CJ3!"));
  // Zeroing the simulator's counters lets the end of the test prove that no request reached the
  // servers.
  ASSERT_EQ(cl.sim_post("/reset", "what=counters").status, 200);
  const struct {
    const char* form;
    int status;
    const char* error;
  } cases[] = {
      {"wallet=Default", 400, "Missing required parameter: journal (the task id of a Recovery/*.bin journal)"},
      {"wallet=Default&journal=", 400, "Missing required parameter: journal"},
      {"wallet=Default&journal=..%2Fx", 400, "journal must be a bare task id or file name, not a path"},
      {"wallet=Default&journal=a%2Fb", 400, "journal must be a bare task id or file name, not a path"},
      {"wallet=Default&journal=a%5Cb", 400, "journal must be a bare task id or file name, not a path"},
      {"wallet=Default&journal=nosuch", 404, "No such recovery journal in this wallet"},
      {"wallet=Default&journal=nosuch.bin", 404, "No such recovery journal in this wallet"},
      {"wallet=Nobody&journal=old", 404, "Wallet not found"},
  };
  // Each malformed form must give its status and error text. has() ignores spacing, so the text
  // need not match the reply's spacing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    testsupport::HttpReply h = cl.service().post("/api/wallets/complete-conversion", c.form);
    EXPECT_EQ(h.status, c.status) << h.body;
    EXPECT_TRUE(has(h.body, c.error)) << h.body;
  }
  // Sources are never taken out of a wallet's folders (another wallet's staged batch included).
  testsupport::HttpReply inside = cl.service().post("/api/wallets/complete-conversion",
                                                    "wallet=Default&journal=old&source_dir=" + enc(wallet + "/Import/ZBv2"));
  // A source_dir inside a wallet is refused before the journal is opened.
  EXPECT_EQ(inside.status, 400) << inside.body;
  EXPECT_TRUE(has(inside.body, "source_dir may not lie inside a wallet")) << inside.body;
  // A bare name and the name with ".bin" open the same switch journal, whose count is past
  // anything it could hold: an error reply naming the file's fault, and nothing sent.
  for (const char* name : {"old", "old.bin"}) {
    testsupport::HttpReply h = cl.service().post("/api/wallets/complete-conversion", std::string("wallet=Default&journal=") + name);
    EXPECT_EQ(h.status, 500) << name << " " << h.body;
    EXPECT_TRUE(has(h.body, std::string("\"detail\":\"") + short_name(RC_CORRUPT_FILE) + "\"")) << name << " " << h.body;
  }
  // No refusal removes or moves either journal file.
  EXPECT_TRUE(exists(wallet + "/Recovery/old.bin"));
  EXPECT_TRUE(exists(wallet + "/Recovery/b1.cjournal"));
  const std::string counters = cl.sim_get("/counters?group=10").body;
  // "\"requests\":" is 11 characters, so counters[at + 11] is the first character of each count.
  // JSON numbers carry no leading zeros, so a '0' there means that count is zero.
  for (size_t at = counters.find("\"requests\":"); at != std::string::npos; at = counters.find("\"requests\":", at + 1))
    EXPECT_EQ(counters[at + 11], '0') << "nothing was sent: " << counters;
}

TEST_F(LegacyUpgrade, ADepositHoldingLegacyFilesConvertsThemInItsOwnTask) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string in = cl.dir() + "/in";
  LegacyFile s{1, {4194305}, ""}, v{2, {9}, ""};  // 25 and 85.125 Zorbit
  ASSERT_NO_FATAL_FAILURE(plant(cl, in + "/s.stack", s));
  ASSERT_NO_FATAL_FAILURE(plant(cl, in + "/v.bin", v));
  // A deposit whose source folder holds both generations converts them in the deposit's own task.
  UpgradeRun r = run(cl, "/api/transactions/deposit", "wallet=Default&source_folder=" + enc(in));
  ASSERT_EQ(r.status, "success") << r.task << cl.service().main_log();
  EXPECT_TRUE(has(r.task, "\"converted_count\": 2")) << r.task;
  // Only the ZBv2 coin leaves a fraction: 85.125 leaves 0.125. The 25-Zorbit ZBv1 coin converts
  // whole.
  EXPECT_TRUE(has(r.task, "\"unminted_remainder\": 0.125")) << r.task;
  EXPECT_EQ(names_in(wallet + "/Imported"), (std::vector<std::string>{"s.stack", "v.bin"}));
  const uint64_t expected = s.units() + v.units() - 12500000ULL;
  e2e::MoneyReport m = money(expected);
  EXPECT_TRUE(m.problems.empty()) << m.text();
  // The conversion is booked as one Deposit row, not as an upgrade row.
  EXPECT_EQ(ledger_rows(wallet, "Deposit"), 1u);
}

TEST_F(LegacyUpgrade, StartUpConvertsWaitingFilesAndReturnsStagedFilesWithoutAJournal) {
  ASSERT_NO_FATAL_FAILURE(start());
  LegacyFile waiting{1, {31, 32}, ""}, orphan{1, {33}, ""};
  ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv1/waiting.stack", waiting));
  // A batch staged by a run that was killed before its journal: nothing was sent.
  ASSERT_NO_FATAL_FAILURE(plant(cl, wallet + "/Import/ZBv1/Incomplete/old-zbv1-b001/orphan.stack", orphan));
  // The restart runs the start-up step over files waiting in Import and staging folders that have
  // no journal.
  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  // Polls for up to 600 × 200 ms, two minutes, until both files are in Imported.
  for (int i = 0; i < 600 && names_in(wallet + "/Imported").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(names_in(wallet + "/Imported"), (std::vector<std::string>{"orphan.stack", "waiting.stack"}))
      << cl.service().output();
  // 3 converted is the two coins of waiting.stack plus the one of the orphan, which is handed back
  // and converted with them.
  EXPECT_NE(cl.service().output().find("Upgrade processing complete: 3 converted, 0 counterfeit across 1 wallet\n"),
            std::string::npos)
      << cl.service().output();
  EXPECT_TRUE(dirs_in(wallet + "/Import/ZBv1/Incomplete").empty());
  // The ledger row can land after the files are filed, so it is polled for up to 10 s.
  for (int i = 0; i < 100 && ledger_rows(wallet, "Upgrade") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ledger_rows(wallet, "Upgrade"), 1u);
  e2e::MoneyReport m = money(waiting.units() + orphan.units());
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

TEST_F(LegacyUpgrade, KilledAtEachCrashPointNoCoinIsLostOrMintedTwice) {
  ASSERT_NO_FATAL_FAILURE(start());
  uint32_t serial = 300;
  uint64_t converted = 0;
  size_t recoveries = 0;
  // The crash points run in order, from staging through notes written. Each one is named through
  // the environment, and the process exits with code 86 when it reaches that point.
  const char* points[] = {"upgrade:staged",          "upgrade:files_filed",      "convert:journal_created",
                          "convert:credit_answered", "convert:targets_journaled", "convert:pickup_answered",
                          "convert:notes_written"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    // The file name comes from the point's suffix, for example "convert:journal_created" gives
    // "journal_created.stack", so each Imported check finds its own file.
    const std::string name = std::string(point).substr(std::string(point).find(':') + 1) + ".stack";
    LegacyFile f{1, {serial, serial + 1}, ""};
    // Serials advance by 10, so no iteration reuses a coin the servers already spent. Serials this
    // low are worth 1 Zorbit each.
    serial += 10;
    ASSERT_NO_FATAL_FAILURE(plant(cl, cl.dir() + "/in/" + name, f));
    ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", point}})) << cl.service().output();
    testsupport::HttpReply h =
        cl.service().post("/api/transactions/upgrade-zbv1", "wallet=Default&file=" + enc(cl.dir() + "/in/" + name));
    ASSERT_EQ(h.status, 200) << h.body;
    // Exit code 86 proves the named point was reached before the batch could finish normally.
    ASSERT_EQ(cl.service().wait_exit(120000), 86) << "the crash point never fired\n" << cl.service().main_log();
    // The restart finds the journal and finishes the batch in the background.
    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
    // main_log keeps the lines of earlier runs, so the count of "Convert recovery complete" must
    // equal the number of restarts so far, one per iteration.
    ++recoveries;
    size_t seen = 0;
    for (int waited = 0; waited < 600 && seen < recoveries; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string log = cl.service().main_log();
      seen = 0;
      for (size_t at = log.find("Convert recovery complete"); at != std::string::npos;
           at = log.find("Convert recovery complete", at + 1))
        ++seen;
    }
    ASSERT_EQ(seen, recoveries) << cl.service().main_log();
    // A batch killed before it was staged is converted again by the legacy step after the recovery.
    for (int waited = 0; waited < 600; ++waited) {
      // The batch has settled once no journal, no waiting or staged file and no Grade file is
      // left, and the ledger total has grown by exactly this file.
      if (journals_in(wallet) == 0 && names_in(wallet + "/Import/ZBv1").empty() &&
          dirs_in(wallet + "/Import/ZBv1/Incomplete").empty() && names_in(wallet + "/Grade").empty() &&
          ledger_units(wallet) == converted + f.units())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    converted += f.units();
    EXPECT_TRUE(dirs_in(wallet + "/Import/ZBv1/Incomplete").empty());
    EXPECT_EQ(journals_in(wallet), 0u);
    const std::vector<std::string> imported = names_in(wallet + "/Imported");
    EXPECT_NE(std::find(imported.begin(), imported.end(), name), imported.end());
    EXPECT_TRUE(names_in(wallet + "/Counterfeit/ZBv1").empty());
    EXPECT_TRUE(names_in(wallet + "/Grade").empty());
    // The coin is spent on the servers, so the recovered notes stand for coins that were really
    // taken in.
    EXPECT_NE(legacy_states(cl, 1, f.serials[0]).find("spent"), std::string::npos);
    // A coin lost or minted twice at any crash point would shift this total away from the running
    // sum.
    EXPECT_EQ(ledger_units(wallet), converted) << "each interrupted conversion is in the ledger once";
    EXPECT_EQ(ledger_rows(wallet, "Deposit"), 0u) << "recovered notes are booked as an upgrade";
    e2e::MoneyReport m = money(converted);
    EXPECT_TRUE(m.problems.empty()) << m.text();
  }
}

TEST_F(LegacyUpgrade, CommandLineUpgradeFromAScratchCopyOfTheBinary) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(cl.service().stop(), 0);
  const std::string bin_dir = cl.dir() + "/scratch";
  make_dirs(bin_dir);
  ASSERT_EQ(copy_file(RESTCORE_BIN, bin_dir + "/rest_core"), RC_OK);
  ASSERT_EQ(chmod((bin_dir + "/rest_core").c_str(), 0755), 0);
  LegacyFile s{1, {51, 52}, ""}, v{2, {53}, ""};
  // The coin files sit next to the copied binary, and "Found 2 coin files." shows the command-line
  // upgrade found them there.
  ASSERT_NO_FATAL_FAILURE(plant(cl, bin_dir + "/coins.stack", s));
  ASSERT_NO_FATAL_FAILURE(plant(cl, bin_dir + "/coins.bin", v));
  testsupport::Child child;
  const std::string out = cl.dir() + "/upgrade.out";
  // -data-dir takes the parent of data_root, one folder up.
  const std::string data_dir = cl.data_root().substr(0, cl.data_root().rfind('/'));
  ASSERT_TRUE(child.start({bin_dir + "/rest_core", "-data-dir", data_dir, "-upgrade-coins"},
                          {{"RESTCORE_TEST_DISCOVERY_URL", "http://127.0.0.1:" + std::to_string(cl.control_port())}},
                          out));
  const int code = child.wait(180000);
  const std::string text = testsupport::read_file(out);
  ASSERT_EQ(code, 0) << text;
  EXPECT_NE(text.find("Found 2 coin files."), std::string::npos) << text;
  EXPECT_NE(text.find("  Converted to ZBv3: 3\n"), std::string::npos) << text;
  // 87 is the two 1-Zorbit ZBv1 coins plus the 85 whole Zorbits of the 85.125 ZBv2 coin. The 0.125
  // is subtracted in the money check below.
  EXPECT_NE(text.find("Total deposited: 87 Zorbits\n"), std::string::npos) << text;
  EXPECT_EQ(names_in(wallet + "/Imported"), (std::vector<std::string>{"coins.bin", "coins.stack"}));
  // The service is started again so the money check can run against the cluster.
  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  e2e::MoneyReport m = money(s.units() + v.units() - 12500000ULL);
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

// A conversion of an encrypted wallet killed after the servers credited it leaves a sealed
// journal; the restart without the password leaves it alone, and loading the password finishes
// it, with no other call and no restart.
TEST_F(LegacyUpgrade, ASealedJournalFinishesOnceThePasswordIsLoaded) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string password = "sealed batch 7";
  // The key coin is minted into Bank before the wallet's files are encrypted with the password.
  ASSERT_FALSE(cl.mint("0:1", wallet + "/Bank").empty());  // the key coin
  ASSERT_EQ(cl.service().post("/api/system/load-password", "password=" + enc(password)).status, 200);
  UpgradeRun e = run(cl, "/api/system/encrypt_existing_files", "wallet_path=" + enc(wallet));
  ASSERT_EQ(e.status, "success") << e.reply << e.task;
  LegacyFile f{1, {4194305, 4194306}, ""};  // 25 Zorbit each
  ASSERT_NO_FATAL_FAILURE(plant(cl, cl.dir() + "/in/sealed.stack", f));
  // The crash point is set for the next run, which stops after the servers have answered the
  // credit.
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "convert:credit_answered"}})) << cl.service().output();
  // The password is loaded again in the restarted process, and key_state "confirmed" shows it
  // matched.
  ASSERT_EQ(member(cl.service().post("/api/system/load-password", "password=" + enc(password)).body, "key_state"),
            "confirmed");
  testsupport::HttpReply h =
      cl.service().post("/api/transactions/upgrade-zbv1", "wallet=Default&file=" + enc(cl.dir() + "/in/sealed.stack"));
  ASSERT_EQ(h.status, 200) << h.body;
  ASSERT_EQ(cl.service().wait_exit(120000), 86) << cl.service().main_log();
  ASSERT_EQ(journals_in(wallet), 1u);
  const std::string journal = wallet + "/Recovery/" + names_in(wallet + "/Recovery")[0];
  // A plain journal starts with "CJ3!", as the file in the refusal test does. Different leading
  // bytes show this one was written sealed.
  EXPECT_NE(testsupport::read_file(journal).substr(0, 4), "CJ3!") << "the journal is sealed";

  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  // Waits up to 60 s for the recovery pass to report. Without the password it must leave the
  // sealed journal and book nothing.
  for (int waited = 0; waited < 600 && cl.service().main_log().find("Convert recovery complete") == std::string::npos;
       ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(journals_in(wallet), 1u) << "a sealed journal waits for the password\n" << cl.service().main_log();
  EXPECT_EQ(ledger_rows(wallet, "Upgrade"), 0u);

  ASSERT_EQ(member(cl.service().post("/api/system/load-password", "password=" + enc(password)).body, "key_state"),
            "confirmed");
  // Loading the password alone sets off completion: there is no restart and no complete-conversion
  // call.
  for (int waited = 0; waited < 600 && journals_in(wallet) > 0; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(journals_in(wallet), 0u) << cl.service().main_log();
  EXPECT_EQ(ledger_rows(wallet, "Upgrade"), 1u);
  // Two 25-Zorbit ZBv1 coins leave no fraction, so the ledger holds their full value.
  EXPECT_EQ(ledger_units(wallet), f.units());
  EXPECT_TRUE(dirs_in(wallet + "/Import/ZBv1/Incomplete").empty());
  const std::vector<std::string> imported = names_in(wallet + "/Imported");
  EXPECT_NE(std::find(imported.begin(), imported.end(), "sealed.stack"), imported.end());
  EXPECT_TRUE(names_in(wallet + "/Grade").empty());
}

}  // namespace
