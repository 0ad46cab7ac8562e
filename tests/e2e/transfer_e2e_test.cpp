// Transfer and export through the binary against the simulated servers: one table of amounts moved
// from one wallet to another and exported to a folder, with value neither created nor lost (every
// coin file of both wallets and every exported file read), replies and ledger rows that agree with
// what moved, refused amounts that change nothing, and transfer by serial number. Export: repeated
// files never replace one another nor a file already there, a missing folder is made, a read-only
// folder moves no coin, coins whose retirement to Exported fails are quarantined, and the list of
// export folders keeps the 20 newest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/amount.h"
#include "coins/coin_file.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"

namespace {

uint64_t file_value(const std::string& path) {
  uint64_t sum = 0;
  std::vector<Coin> many;
  if (coin_file_read_multi(path, &many) == RC_OK) {
    for (const Coin& c : many) sum += coin_units(c);
  } else {
    Coin c;
    if (coin_file_read(path, &c) == RC_OK) sum += coin_units(c);
  }
  return sum;
}

uint64_t folder_value(const std::string& folder) {
  std::vector<std::string> names;
  list_dir(folder, LIST_FILES, &names);
  uint64_t sum = 0;
  for (const std::string& n : names) {
    if (n.size() < 5 || n.compare(n.size() - 4, 4, ".bin") != 0) continue;
    sum += file_value(folder + "/" + n);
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

// The amounts both paths are tried with. "ALL": the source's whole balance at that moment.
struct AmountCase {
  std::string amount;
  int transfer_status;
  int export_status;
};
const AmountCase kAmounts[] = {
    {"0.00000001", 200, 200}, {"0.29", 200, 200}, {"1", 200, 200},           {"12.34", 200, 200},
    {"1000", 400, 400},       {"0", 400, 400},    {"-1", 400, 400},          {"0.000000001", 400, 400},
    {"abc", 400, 400},        {"1000001", 400, 400}, {"ALL", 200, 200},
};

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
  for (const AmountCase& k : kAmounts) {
    const std::string amount = k.amount == "ALL" ? format_units(wallet_value(a)) : k.amount;
    const int status = k.transfer_status;
    SCOPED_TRACE(amount);
    const uint64_t a0 = wallet_value(a), b0 = wallet_value(b);
    const size_t rows_a = ledger_rows(a), rows_b = ledger_rows(b);
    auto r = cl.service().post("/api/transactions/transfer", "from_wallet=Default&to_wallet=Second&amount=" + amount,
                               "application/x-www-form-urlencoded", 120000);
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(wallet_value(a) + wallet_value(b), total) << "value is neither created nor lost";
    if (status != 200) {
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

// Export through the binary. The destination lives beside the data root so that wallet scans
// never see it.
class ExportE2e : public TransferE2e {
 protected:
  void TearDown() override {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) std::system(("umount '" + *it + "' 2>/dev/null").c_str());
  }
  // Makes `folder` read-only with a bind mount (root ignores permission bits); false where
  // mounting is refused.
  bool make_read_only(const std::string& folder) {
    const std::string q = "'" + folder + "'";
    if (std::system(("mount --bind " + q + " " + q + " 2>/dev/null").c_str()) != 0) return false;
    mounts.push_back(folder);
    return std::system(("mount -o remount,ro,bind " + q + " " + q + " 2>/dev/null").c_str()) == 0;
  }
  testsupport::HttpReply exp(const std::string& form) {
    return cl.service().post("/api/transactions/export", form, "application/x-www-form-urlencoded", 120000);
  }
  std::string out() const { return cl.dir() + "/exports"; }
  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> names;
    list_dir(folder, LIST_FILES, &names);
    return names;
  }
  std::vector<std::string> mounts;
};

TEST_F(ExportE2e, ConservationOverTheTableOfAmounts) {
  const std::string dest = out() + "/table";
  const uint64_t total = wallet_value(a);
  for (const AmountCase& k : kAmounts) {
    const std::string amount = k.amount == "ALL" ? format_units(wallet_value(a)) : k.amount;
    SCOPED_TRACE(amount);
    const uint64_t a0 = wallet_value(a), d0 = folder_value(dest);
    const size_t rows = ledger_rows(a), made = files(dest).size();
    auto r = exp("wallet=Default&destination=" + dest + "&amount=" + amount);
    EXPECT_EQ(r.status, k.export_status) << r.body;
    EXPECT_EQ(wallet_value(a) + folder_value(dest), total) << "value is neither created nor lost";
    if (k.export_status != 200) {
      EXPECT_EQ(wallet_value(a), a0) << "a refused amount changes nothing";
      EXPECT_EQ(files(dest).size(), made);
      EXPECT_EQ(ledger_rows(a), rows);
      if (k.amount == "1000001") {
        EXPECT_NE(r.body.find("Invalid amount: maximum is 1,000,000 Zorbit"), std::string::npos) << r.body;
      }
      continue;
    }
    int64_t units = 0;
    ASSERT_EQ(parse_amount(amount, &units), RC_OK);
    EXPECT_EQ(folder_value(dest) - d0, uint64_t(units));
    EXPECT_EQ(a0 - wallet_value(a), uint64_t(units));
    EXPECT_EQ(files(dest).size(), made + 1);
    EXPECT_EQ(r.body.rfind("{\"status\":\"success\",\"command\":\"coins-export\"", 0), 0u) << r.body;
    EXPECT_NE(r.body.find("\"value_exported\":" + amount), std::string::npos) << r.body;
    EXPECT_EQ(newest_ledger_amount(a), -units);
  }
  EXPECT_EQ(wallet_value(a), 0u);
}

TEST_F(ExportE2e, RepeatNeverReplacesAFileAndAMissingFolderIsMade) {
  const std::string dest = out() + "/new/deeper";
  ASSERT_FALSE(is_dir(dest));
  const uint64_t total = wallet_value(a);
  // Three files of several coins each carry the same name: the later two gain a suffix. The tag's
  // quote, control character and reserved characters become "_".
  auto r = exp("wallet=Default&destination=" + dest + "&amount=0.2&repeat=3&tag=Bob%27s%09gift%3A%3F");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"files_created\":3"), std::string::npos) << r.body;
  const std::vector<std::string> want = {"0.2 Zorbit 'Bob_s_gift__' (2).bin", "0.2 Zorbit 'Bob_s_gift__' (3).bin",
                                         "0.2 Zorbit 'Bob_s_gift__'.bin"};
  EXPECT_EQ(files(dest), want);
  for (const std::string& f : files(dest)) EXPECT_EQ(file_value(dest + "/" + f), 20000000u) << f;
  EXPECT_EQ(folder_value(dest), 60000000u);
  {
    // Each file is journaled and written down on its own: one Export row per file.
    LedgerContents lc;
    ASSERT_EQ(ledger_read(a, &lc), RC_OK);
    ASSERT_GE(lc.rows.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(lc.rows[k].amount_units, -20000000) << k;
      EXPECT_EQ(lc.rows[k].remarks, "Export") << k;
    }
  }
  EXPECT_EQ(wallet_value(a) + folder_value(dest), total);

  // A file already in the folder under that name is kept as it was.
  ASSERT_EQ(durable_write(dest + "/1 Zorbit 'keep'.bin", std::string("precious")), RC_OK);
  r = exp("wallet=Default&destination=" + dest + "&amount=1&memo=keep&tag=ignored");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string kept;
  ASSERT_EQ(read_regular_file(dest + "/1 Zorbit 'keep'.bin", &kept), RC_OK);
  EXPECT_EQ(kept, "precious");
  // A single coin names its serial number, so only a clash on that exact name needs a suffix.
  EXPECT_EQ(files(dest).size(), 5u);
  EXPECT_EQ(wallet_value(a) + folder_value(dest), total);
}

TEST_F(ExportE2e, ACollidingSingleCoinNameGainsASuffix) {
  const std::string dest = out() + "/single";
  ASSERT_EQ(make_dirs(dest), RC_OK);
  // The only 100-Zorbit coin: its name is known before the export.
  std::vector<std::string> bank = files(a + "/Bank");
  Coin big;
  for (const std::string& n : bank) {
    Coin c;
    if (coin_file_read(a + "/Bank/" + n, &c) == RC_OK && c.denomination == 2) big = c;
  }
  ASSERT_EQ(big.denomination, 2);
  const std::string name = "100 Zorbit #" + std::to_string(big.serial_number) + ".bin";
  ASSERT_EQ(durable_write(dest + "/" + name, std::string("precious")), RC_OK);
  auto r = exp("wallet=Default&destination=" + dest + "&amount=100");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string kept;
  ASSERT_EQ(read_regular_file(dest + "/" + name, &kept), RC_OK);
  EXPECT_EQ(kept, "precious");
  const std::string suffixed = "100 Zorbit #" + std::to_string(big.serial_number) + " (2).bin";
  Coin c;
  ASSERT_EQ(coin_file_read(dest + "/" + suffixed, &c), RC_OK) << r.body;
  EXPECT_EQ(c.serial_number, big.serial_number);
  EXPECT_NE(r.body.find(suffixed), std::string::npos) << r.body;
}

TEST_F(ExportE2e, AReadOnlyFolderFailsWithNoCoinMoved) {
  const std::string dest = out() + "/readonly";
  ASSERT_EQ(make_dirs(dest), RC_OK);
  if (!make_read_only(dest)) GTEST_SKIP() << "bind mounts are refused here; a read-only folder cannot be made";
  const uint64_t before = wallet_value(a);
  const size_t rows = ledger_rows(a);
  auto r = exp("wallet=Default&destination=" + dest + "&amount=1");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("Coin export failed"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"amount_requested\":1"), std::string::npos) << r.body;
  EXPECT_EQ(wallet_value(a), before) << "no coin moved";
  EXPECT_TRUE(files(a + "/Exported").empty());
  EXPECT_TRUE(files(dest).empty());
  EXPECT_EQ(ledger_rows(a), rows);
}

TEST_F(ExportE2e, AnUnwritableExportedQuarantinesTheCoins) {
  const std::string dest = out() + "/q";
  if (!make_read_only(a + "/Exported")) GTEST_SKIP() << "bind mounts are refused here; Exported cannot be made read-only";
  const uint64_t total = wallet_value(a);
  auto r = exp("wallet=Default&destination=" + dest + "&amount=0.2");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> errored = files(a + "/Z/Errored");
  ASSERT_EQ(errored.size(), 2u) << r.body;
  for (const std::string& f : errored) {
    EXPECT_NE(r.body.find("\"" + f + "\""), std::string::npos) << "listed in the reply: " << r.body;
    EXPECT_FALSE(is_file(a + "/Bank/" + f)) << "never left spendable in Bank";
  }
  EXPECT_NE(r.body.find("coins_quarantined"), std::string::npos) << r.body;
  EXPECT_EQ(wallet_value(a) + folder_value(dest), total);
  EXPECT_EQ(folder_value(dest), 20000000u);
}

TEST_F(ExportE2e, LocationsKeepTheTwentyNewestAndMoveAReusedFolderToTheFront) {
  // The folder is remembered before coins are chosen, so refused amounts are enough here.
  for (int i = 0; i < 22; ++i) {
    auto r = exp("wallet=Default&destination=" + out() + "/loc" + std::to_string(i) + "&amount=1000");
    ASSERT_EQ(r.status, 400) << r.body;
  }
  auto list = [&] {
    auto r = cl.service().get("/api/transactions/export-locations");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> paths;
    for (size_t p = r.body.find("\"path\":\""); p != std::string::npos; p = r.body.find("\"path\":\"", p + 1)) {
      size_t s = p + 8;
      paths.push_back(r.body.substr(s, r.body.find('"', s) - s));
    }
    return paths;
  };
  std::vector<std::string> paths = list();
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths.front(), out() + "/loc21");
  EXPECT_EQ(paths.back(), out() + "/loc2");
  ASSERT_EQ(exp("wallet=Default&destination=" + out() + "/loc7&amount=1000").status, 400);
  paths = list();
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths[0], out() + "/loc7");
  EXPECT_EQ(paths[1], out() + "/loc21");
  EXPECT_EQ(std::count(paths.begin(), paths.end(), out() + "/loc7"), 1);
  // Paths are case-sensitive: a folder differing in case is another place.
  ASSERT_EQ(exp("wallet=Default&destination=" + out() + "/LOC7&amount=1000").status, 400);
  paths = list();
  EXPECT_EQ(paths[0], out() + "/LOC7");
  EXPECT_EQ(paths[1], out() + "/loc7");
  // A control character would split the file: refused, and not remembered.
  auto r = exp("wallet=Default&destination=" + out() + "/bad%0Aline&amount=1");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(list(), paths);
  std::string csv;
  ASSERT_EQ(read_regular_file(cl.data_root() + "/export-locations.csv", &csv), RC_OK);
  EXPECT_EQ(csv.rfind("path,last_used\n" + out() + "/LOC7,", 0), 0u) << csv;
}

TEST_F(ExportE2e, AWalletHeldByAFixIsBusy) {
  // A fix holds the wallet's lock while its slowed tickets are out.
  ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=encryption_keys").status, 200);
  ASSERT_FALSE(cl.mint("0:1", cl.data_root() + "/Wallets/encryption_keys/Bank").empty());
  const std::string minted = cl.mint("0:1", a + "/Bank");
  const size_t at = minted.find("\"serial\":");
  ASSERT_NE(at, std::string::npos) << minted;
  const std::string serial = std::to_string(std::stoul(minted.substr(at + 9)));
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + serial + "&mode=fracked&servers=3").status, 200);
  ASSERT_EQ(cl.service().post("/api/health/authenticate", "wallet_path=" + a).status, 200);
  ASSERT_GT(cl.fault("kind=delay&delay_ms=3000&group=2&command=40"), 0);
  ASSERT_EQ(cl.service().post("/api/health/fix", "wallet_path=" + a).status, 200);
  const uint64_t before = wallet_value(a);
  // An amount the wallet cannot pay is 400 while the lock is free, so nothing is exported before
  // the fix takes the lock.
  bool busy = false;
  for (int i = 0; i < 25 && !busy; ++i) {
    auto r = exp("wallet=Default&destination=" + out() + "/busy&amount=1000");
    busy = r.status == 409;
    if (busy) EXPECT_NE(r.body.find("Wallet is busy"), std::string::npos) << r.body;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(busy);
  EXPECT_EQ(wallet_value(a), before);
}

}  // namespace
