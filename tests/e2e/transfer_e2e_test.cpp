// Transfer through the binary against the simulated servers: a table of amounts moved from one
// wallet to another, with value neither created nor lost (every coin file of both wallets read),
// replies and ledger rows that agree with what moved, refused amounts that change nothing, and
// transfer by serial number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/amount.h"
#include "coins/coin_file.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "runtime/fs.h"

namespace {

uint64_t folder_value(const std::string& folder) {
  std::vector<std::string> names;
  list_dir(folder, LIST_FILES, &names);
  uint64_t sum = 0;
  for (const std::string& n : names) {
    if (n.size() < 5 || n.compare(n.size() - 4, 4, ".bin") != 0) continue;
    std::vector<Coin> many;
    if (coin_file_read_multi(folder + "/" + n, &many) == RC_OK) {
      for (const Coin& c : many) sum += coin_units(c);
    } else {
      Coin c;
      if (coin_file_read(folder + "/" + n, &c) == RC_OK) sum += coin_units(c);
    }
  }
  return sum;
}

uint64_t wallet_value(const std::string& w) { return folder_value(w + "/Bank") + folder_value(w + "/Fracked"); }

int64_t newest_ledger_amount(const std::string& w) {
  LedgerContents lc;
  if (ledger_read(w, &lc) != RC_OK || lc.rows.empty()) return 0;
  return lc.rows[0].amount_units;
}

size_t ledger_rows(const std::string& w) {
  LedgerContents lc;
  ledger_read(w, &lc);
  return lc.rows.size();
}

class TransferE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    a = cl.data_root() + "/Wallets/Default";
    ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=Second").status, 200);
    b = cl.data_root() + "/Wallets/Second";
    ASSERT_FALSE(cl.mint("2:1,1:1,0:3,-1:5,-2:5,-8:3", a + "/Bank").empty());
  }
  e2e::Cluster cl;
  std::string a, b;
};

TEST_F(TransferE2e, ConservationOverATableOfAmounts) {
  const uint64_t total = wallet_value(a) + wallet_value(b);
  ASSERT_EQ(total, 11355000003ull);
  struct Case {
    std::string amount;  // "ALL": the source's whole balance at that moment
    int status;
  } cases[] = {
      {"0.00000001", 200}, {"0.29", 200}, {"1", 200},          {"12.34", 200}, {"1000", 400},
      {"0", 400},          {"-1", 400},   {"0.000000001", 400}, {"abc", 400},   {"ALL", 200},
  };
  for (const Case& c : cases) {
    const std::string amount = c.amount == "ALL" ? format_units(wallet_value(a)) : c.amount;
    SCOPED_TRACE(amount);
    const uint64_t a0 = wallet_value(a), b0 = wallet_value(b);
    const size_t rows_a = ledger_rows(a), rows_b = ledger_rows(b);
    auto r = cl.service().post("/api/transactions/transfer", "from_wallet=Default&to_wallet=Second&amount=" + amount,
                               "application/x-www-form-urlencoded", 120000);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(wallet_value(a) + wallet_value(b), total) << "value is neither created nor lost";
    if (c.status != 200) {
      EXPECT_EQ(wallet_value(a), a0) << "a refused amount changes nothing";
      EXPECT_EQ(wallet_value(b), b0);
      EXPECT_EQ(ledger_rows(a), rows_a);
      EXPECT_EQ(ledger_rows(b), rows_b);
      continue;
    }
    int64_t units = 0;
    ASSERT_EQ(parse_amount(amount, &units), RC_OK);
    EXPECT_EQ(wallet_value(b) - b0, uint64_t(units));
    EXPECT_EQ(a0 - wallet_value(a), uint64_t(units));
    EXPECT_NE(r.body.find("\"amount_moved\":" + amount), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"coins_failed\":0"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Transfer completed successfully"), std::string::npos) << r.body;
    EXPECT_EQ(newest_ledger_amount(a), -units);
    EXPECT_EQ(newest_ledger_amount(b), units);
  }
  EXPECT_EQ(wallet_value(a), 0u);
}

TEST_F(TransferE2e, BySerialNumberKeepsTheFolderAndAnUnknownSerialIs404) {
  std::vector<std::string> names;
  list_dir(a + "/Bank", LIST_FILES, &names);
  ASSERT_FALSE(names.empty());
  Coin c;
  ASSERT_EQ(coin_file_read(a + "/Bank/" + names[0], &c), RC_OK);
  ASSERT_EQ(move_file(a + "/Bank/" + names[0], a + "/Fracked/" + names[0]), RC_OK);
  const uint64_t total = wallet_value(a) + wallet_value(b);
  auto r = cl.service().post("/api/transactions/transfer",
                             "from=Default&to=Second&serial_number=" + std::to_string(c.serial_number));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"folder\":\"Fracked\""), std::string::npos) << r.body;
  EXPECT_TRUE(is_file(b + "/Fracked/" + names[0]));
  EXPECT_EQ(wallet_value(a) + wallet_value(b), total);
  EXPECT_EQ(newest_ledger_amount(b), int64_t(coin_units(c)));
  r = cl.service().post("/api/transactions/transfer", "from=Default&to=Second&serial_number=4000000000");
  EXPECT_EQ(r.status, 404) << r.body;
  r = cl.service().post("/api/transactions/transfer", "from=Default&to=Nowhere&amount=1");
  EXPECT_EQ(r.status, 404) << r.body;
}

}  // namespace
