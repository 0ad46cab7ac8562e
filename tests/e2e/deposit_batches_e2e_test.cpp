// A deposit large enough for several POWN batches, killed in the middle of writing back its
// third batch: the next start finishes it from the journal, and every coin ends in the wallet
// once, worth exactly what was deposited.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coins/coin_file_name.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

std::string enc(const std::string& s) { return wallet_test::enc(s, "-_.~/"); }

size_t tagged_in(const std::string& folder, const std::string& tag) {
  std::vector<std::string> names;
  list_dir(folder, LIST_FILES, &names);
  size_t n = 0;
  for (const std::string& name : names) n += coin_file_name_has_tag(name, tag) ? 1 : 0;
  return n;
}

}  // namespace

TEST(DepositBatchesE2E, KilledInTheMiddleOfTheThirdBatchEveryCoinEndsInTheWalletOnce) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = cl.data_root() + "/Wallets/Default";
  // A first deposit gives the wallet a key coin, as in daily use.
  const std::string first = cl.dir() + "/first";
  ASSERT_EQ(make_dirs(first), RC_OK);
  ASSERT_FALSE(cl.mint("1:1", first).empty());
  testsupport::HttpReply r = cl.service().post("/api/transactions/deposit", "wallet=Default&source_folder=" + enc(first));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(cl.wait_task(e2e::json_member(r.body, "task_id")), "success");
  const e2e::FolderCoins before = e2e::folder_coins(w, "Bank");

  // 10,000 coins in multi-coin files: batches of 4,000, 4,000 and 2,000.
  const std::string in = cl.dir() + "/in";
  ASSERT_EQ(make_dirs(in), RC_OK);
  ASSERT_FALSE(cl.mint("0:6000,-1:4000", in, true).empty());
  const e2e::FolderCoins minted = e2e::folder_coins(cl.dir(), "in");
  ASSERT_EQ(minted.coins, 10000u);

  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "deposit:pown_half_written#3"}}))
      << cl.service().output();
  r = cl.service().post("/api/transactions/deposit", "wallet=Default&skip_fix=1&source_folder=" + enc(in));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string task_id = e2e::json_member(r.body, "task_id");
  ASSERT_EQ(cl.service().wait_exit(600000), 86) << "the crash point never fired\n" << cl.service().main_log();
  // The kill came with two batches written back and the third half done.
  EXPECT_GE(tagged_in(w + "/Grade", task_id), 8000u);
  EXPECT_LT(tagged_in(w + "/Grade", task_id), 10000u);

  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  std::string task;
  ASSERT_EQ(cl.wait_task(task_id, 600000, &task), "success") << task << cl.service().main_log();
  EXPECT_NE(cl.service().main_log().find("of an interrupted POWN turned into Limbo pairs"), std::string::npos);
  // Every coin once: the wallet grew by exactly the deposit, all of it in the Bank.
  const e2e::FolderCoins bank = e2e::folder_coins(w, "Bank");
  EXPECT_EQ(bank.coins, before.coins + minted.coins);
  EXPECT_EQ(bank.units, before.units + minted.units);
  EXPECT_EQ(bank.unreadable, 0u);
  EXPECT_EQ(tagged_in(w + "/Bank", task_id), 10000u);
  for (const char* f : {"Suspect", "Grade", "Limbo", "Fracked", "Counterfeit", "Import"})
    EXPECT_EQ(e2e::folder_coins(w, f).coins, 0u) << f;
  LedgerContents ledger;
  ASSERT_EQ(ledger_read(w, &ledger), RC_OK);
  size_t rows = 0;
  for (const LedgerRow& row : ledger.rows) {
    if (row.task_id != task_id) continue;
    ++rows;
    EXPECT_EQ(row.amount_units, static_cast<int64_t>(minted.units));
  }
  EXPECT_EQ(rows, 1u) << "one ledger row for the deposit";
}
