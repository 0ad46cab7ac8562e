// A transfer interrupted between its coin moves and its ledger rows, through the binary: killed at
// either row, or refused its target's row by a full disk. The move was journaled first, so the next
// start finishes it: the coins are in the target once, each wallet has its row once, and each
// ledger balance equals its disk balance. A journal that cannot be written moves nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/amount.h"
#include "coins/coin_file.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/money_invariants.h"
#include "e2e/tiny_tmpfs.h"
#include "e2e/wallet_test_util.h"

namespace {

using coin_test::files_in;
using wallet_test::enc;
using wallet_test::member;

constexpr uint64_t kMinted = 12 * kUnitsPerZorbit;  // one coin of 10 and two of 1

size_t rows(const std::string& wallet, const char* remarks) {
  LedgerContents l;
  ledger_read(wallet, &l);
  size_t n = 0;
  for (const LedgerRow& r : l.rows) n += r.remarks == remarks && r.amount_units != 0 ? 1 : 0;
  return n;
}

std::vector<std::string> transfer_journals(const std::string& wallet) {
  std::vector<std::string> out;
  for (const std::string& n : files_in(wallet + "/Suspect"))
    if (n.rfind("xfer-", 0) == 0) out.push_back(n);
  return out;
}

class TransferJournal : public ::testing::Test {
 protected:
  // Payer holds 12 Zorbit by deposit; `target` is an empty wallet.
  void start(const std::string& target_path) {
    ASSERT_TRUE(cl().start()) << cl().sim_output();
    payer = cl().data_root() + "/Wallets/Payer";
    target = target_path;
    for (const std::string& w : {payer, target})
      ASSERT_EQ(post("/api/wallets/create", "wallet_path=" + enc(w)).status, 200);
    ASSERT_FALSE(cl().mint("1:1,0:2", cl().dir() + "/in").empty());
    auto dep = post("/api/transactions/deposit", "wallet=Payer&skip_fix=true&source_folder=" + enc(cl().dir() + "/in"));
    ASSERT_EQ(dep.status, 200) << dep.body;
    ASSERT_EQ(cl().wait_task(member(dep.body, "task_id")), "success");
  }
  testsupport::HttpReply post(const std::string& route, const std::string& form) {
    return cl().service().post(route, form, "application/x-www-form-urlencoded", 60000);
  }
  void expect_settled(uint64_t moved_units) {
    EXPECT_TRUE(transfer_journals(payer).empty()) << cl().service().main_log();
    EXPECT_EQ(e2e::folder_coins(target, "Bank").units, moved_units);
    EXPECT_EQ(rows(payer, "Withdraw"), 1u);
    EXPECT_EQ(rows(target, "Deposit"), 1u);
    const e2e::MoneyReport m = e2e::check_money(cl(), {{payer, target}, kMinted});
    EXPECT_TRUE(m.problems.empty()) << m.text();
  }
  void fresh() {
    up.reset();
    up = std::make_unique<e2e::Cluster>();
  }
  e2e::Cluster& cl() { return *up; }

  std::unique_ptr<e2e::Cluster> up = std::make_unique<e2e::Cluster>();
  std::string payer, target;
};

TEST_F(TransferJournal, KillBetweenTheMovesAndTheRowsIsFinishedAtTheNextStart) {
  const struct {
    const char* point;
    const char* form;
    uint64_t units;
  } cases[] = {
      {"ledger_append:before_write", "amount=11", 11 * kUnitsPerZorbit},  // no row yet
      {"ledger_append:after_write", "amount=11", 11 * kUnitsPerZorbit},   // the Withdraw row only
      {"ledger_append:before_write", "serial_number=", 10 * kUnitsPerZorbit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.form);
    fresh();
    start(cl().data_root() + "/Wallets/Target");
    std::string form = std::string("from=Payer&to=Target&") + c.form;
    if (form.back() == '=') {
      // The coin of 10 by its serial number.
      for (const std::string& n : files_in(payer + "/Bank")) {
        uint32_t sn = 0;
        int8_t code = 0;
        if (coin_file_read_header(payer + "/Bank/" + n, nullptr, &sn, &code) == RC_OK && code == 1)
          form += std::to_string(sn);
      }
    }
    ASSERT_TRUE(cl().restart_service({{"RESTCORE_TEST_CRASH_AT", c.point}}));
    post("/api/transactions/transfer", form);
    ASSERT_EQ(cl().service().wait_exit(30000), 86) << cl().service().main_log();
    EXPECT_EQ(transfer_journals(payer).size(), 1u);
    ASSERT_TRUE(cl().restart_service()) << cl().service().output();
    expect_settled(c.units);
    if (HasFailure()) return;
  }
}

// An export is journaled too: killed at its row (before or after it is written), the next start
// retires nothing twice and leaves exactly one Export row; with the kill before the exported file
// took its name, nothing left the wallet.
TEST_F(TransferJournal, ExportKilledAtItsRowIsFinishedAtTheNextStart) {
  for (const char* point : {"ledger_append:before_write", "ledger_append:after_write"}) {
    SCOPED_TRACE(point);
    fresh();
    start(cl().data_root() + "/Wallets/Target");
    const std::string dest = cl().dir() + "/exports";
    ASSERT_TRUE(cl().restart_service({{"RESTCORE_TEST_CRASH_AT", point}}));
    post("/api/transactions/export", "wallet=Payer&destination=" + enc(dest) + "&amount=11");
    ASSERT_EQ(cl().service().wait_exit(30000), 86) << cl().service().main_log();
    EXPECT_EQ(transfer_journals(payer).size(), 1u);
    ASSERT_TRUE(cl().restart_service()) << cl().service().output();
    EXPECT_TRUE(transfer_journals(payer).empty()) << cl().service().main_log();
    EXPECT_EQ(files_in(dest).size(), 1u);
    EXPECT_EQ(e2e::folder_coins(payer, "Bank").units, kMinted - 11 * kUnitsPerZorbit);
    EXPECT_EQ(rows(payer, "Export"), 1u);
    e2e::MoneyCheck check{{payer, target}, kMinted};
    check.outside_folders = {dest};
    const e2e::MoneyReport m = e2e::check_money(cl(), check);
    EXPECT_TRUE(m.problems.empty()) << m.text();
    // The next export from the wallet meets no journal and writes its own single row.
    auto r = post("/api/transactions/export", "wallet=Payer&destination=" + enc(dest) + "&amount=1");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rows(payer, "Export"), 2u);
    EXPECT_TRUE(transfer_journals(payer).empty());
    if (HasFailure()) return;
  }
}

TEST_F(TransferJournal, TargetRowRefusedByAFullDiskIsWrittenOnceThereIsRoom) {
  e2e::TinyTmpfs fs("1m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the full disk (needs root): " << fs.error();
  start(fs.path() + "/Small");
  // Room for the coin file only: the target's ledger cannot be rewritten.
  const std::string filler = fs.path() + "/filler";
  const off_t size = e2e::fill_to_the_last_page(filler);
  ASSERT_GE(size, 0);
  ASSERT_EQ(::truncate(filler.c_str(), (size / 4096 - 1) * 4096), 0);
  auto r = post("/api/transactions/transfer", "from=Payer&to=" + enc(target) + "&amount=1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::folder_coins(target, "Bank").units, kUnitsPerZorbit) << cl().service().main_log();
  EXPECT_EQ(transfer_journals(payer).size(), 1u) << "the rows are still due";
  ::unlink(filler.c_str());
  ASSERT_TRUE(cl().restart_service()) << cl().service().output();
  expect_settled(kUnitsPerZorbit);
}

TEST_F(TransferJournal, JournalThatCannotBeWrittenMovesNothing) {
  e2e::TinyTmpfs fs("1m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the full disk (needs root): " << fs.error();
  start(cl().data_root() + "/Wallets/Target");
  // Payer's coins move to a wallet on the small disk, which then fills up.
  const std::string small = fs.path() + "/Small";
  ASSERT_EQ(post("/api/wallets/create", "wallet_path=" + enc(small)).status, 200);
  ASSERT_EQ(post("/api/transactions/transfer", "from=Payer&to=" + enc(small) + "&amount=12").status, 200);
  ASSERT_GE(e2e::fill_to_the_last_page(fs.path() + "/filler"), 0);
  auto r = post("/api/transactions/transfer", "from=" + enc(small) + "&to=Target&amount=10");
  EXPECT_GE(r.status, 500) << r.body;
  EXPECT_EQ(e2e::folder_coins(small, "Bank").units, kMinted);
  EXPECT_TRUE(files_in(target + "/Bank").empty());
  EXPECT_TRUE(transfer_journals(small).empty());
  ::unlink((fs.path() + "/filler").c_str());
  const e2e::MoneyReport m = e2e::check_money(cl(), {{payer, target, small}, kMinted});
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

}  // namespace
