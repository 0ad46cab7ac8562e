// Coins in flight through the binary against the simulator: a break or a locker put whose answers
// thirteen servers lose, a break on a nearly full disk, and encrypted wallets killed after the
// answers and restarted without the password. While the outcome is undecided the coins wait in the
// holding folder: no balance counts them and no transfer, export or upload can take them. After a
// restart (and the password) the settlement asks the servers, and the money invariants hold: the
// value on file is what was minted, no coin twice, every spendable coin owned on 13 servers, each
// ledger balance equal to its disk balance. A put or break refused by 13 servers puts the coins back,
// and a kill between the hold and the send sends nothing and puts them back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/amount.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/money_invariants.h"
#include "e2e/tiny_tmpfs.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"

namespace {

using coin_test::files_in;
using coin_test::servers_list;
using wallet_test::enc;
using wallet_test::member;

constexpr char kPassword[] = "in flight 42";
constexpr uint64_t kMinted = 12 * kUnitsPerZorbit;  // one coin of 10 and two of 1

// Short attempts so lost answers cost little, and no cool-down that would skip the servers whose
// answers were lost when the settlement asks them again.
constexpr char kConf[] =
    "\nkovra_make_change_attempt_timeout_ms=1500\nkovra_locker_attempt_timeout_ms=1500\n"
    "kovra_detect_attempt_timeout_ms=1500\nkovra_unavailable_cooldown_ms=0\n";

enum class Op { kBreak, kUpload, kPutNoSum };
const char* name_of(Op op) { return op == Op::kBreak ? "break" : op == Op::kUpload ? "upload" : "put-no-sum"; }

testsupport::HttpReply post(e2e::Cluster& cl, const std::string& route, const std::string& form) {
  return cl.service().post(route, form, "application/x-www-form-urlencoded", 120000);
}

// The request under test, from the wallet Payer: a break of its coin of 10, or a put of all 12.
testsupport::HttpReply run(e2e::Cluster& cl, Op op) {
  switch (op) {
    case Op::kBreak: return post(cl, "/api/coins/break", "wallet=Payer&denomination=1");
    case Op::kUpload: return post(cl, "/api/locker/upload", "wallet=Payer&amount=12&locker_key=FLIGHT-12");
    case Op::kPutNoSum: return post(cl, "/api/locker/put-no-sum", "wallet=Payer&amount=12&locker_key=FLIGHT-12");
  }
  return {};
}

std::vector<std::string> journals(const std::string& wallet) {
  std::vector<std::string> out;
  for (const std::string& n : files_in(wallet + "/Suspect"))
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".journal") == 0) out.push_back(n);
  return out;
}

size_t rows(const std::string& wallet, const std::string& remarks) {
  LedgerContents l;
  ledger_read(wallet, &l);
  size_t n = 0;
  for (const LedgerRow& r : l.rows) n += r.remarks == remarks ? 1 : 0;
  return n;
}

void wait_recovery(e2e::Cluster& cl) {
  for (int i = 0; i < 1200; ++i) {
    const std::string s = cl.service().get("/api/recovery/status").body;
    if (member(s, "recovering") == "false" && s.find("\"status\":\"pending\"") == std::string::npos &&
        s.find("\"status\":\"in_progress\"") == std::string::npos)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class CoinsInFlight : public ::testing::Test {
 protected:
  // A cluster whose wallet Payer holds 12 Zorbit by deposit (so its ledger agrees), and an empty
  // wallet Other for the download by the key.
  void start(bool encrypted = false) {
    ASSERT_TRUE(cl().start()) << cl().sim_output();
    const std::string conf = testsupport::read_file(cl().data_root() + "/rest_core.conf");
    ASSERT_TRUE(testsupport::write_file(cl().data_root() + "/rest_core.conf", conf + kConf));
    ASSERT_TRUE(cl().restart_service()) << cl().service().output();
    payer = cl().data_root() + "/Wallets/Payer";
    other = cl().data_root() + "/Wallets/Other";
    for (const char* w : {"Payer", "Other"})
      ASSERT_EQ(post(cl(), "/api/wallets/create", std::string("wallet_path=") + w).status, 200);
    ASSERT_FALSE(cl().mint("1:1,0:2", cl().dir() + "/in").empty());
    auto dep = post(cl(), "/api/transactions/deposit",
                    "wallet=Payer&skip_fix=true&source_folder=" + enc(cl().dir() + "/in"));
    ASSERT_EQ(dep.status, 200) << dep.body;
    ASSERT_EQ(cl().wait_task(member(dep.body, "task_id")), "success") << cl().service().main_log();
    if (encrypted) {
      ASSERT_EQ(post(cl(), "/api/system/load-password", std::string("password=") + enc(kPassword)).status, 200);
      bulk("encrypt_existing_files", payer);
    }
  }

  void bulk(const char* route, const std::string& wallet) {
    auto r = post(cl(), std::string("/api/system/") + route, "wallet_path=" + enc(wallet));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(cl().wait_task(member(r.body, "task_id"), 180000), "success");
  }

  // While the outcome is open: the held coins are listed with their reason, and nothing can
  // spend them.
  void expect_held_and_unspendable(Op op, size_t held) {
    EXPECT_EQ(files_in(payer + "/Held").size(), held);
    const std::string status = cl().service().get("/api/recovery/status").body;
    EXPECT_EQ(member(status, "held_count"), std::to_string(held)) << status;
    const uint64_t spendable = op == Op::kBreak ? 2 : 0;
    auto bal = cl().service().get("/api/wallets/balance?wallet=Payer");
    EXPECT_EQ(member(bal.body, "total_value"), std::to_string(spendable)) << bal.body;
    for (const std::string& n : files_in(payer + "/Held")) {
      const size_t hash = n.find('#');
      ASSERT_NE(hash, std::string::npos) << n;
      const std::string serial = n.substr(hash + 1, n.find_first_not_of("0123456789", hash + 1) - hash - 1);
      auto t = post(cl(), "/api/transactions/transfer", "from=Payer&to=Other&serial_number=" + serial);
      EXPECT_EQ(t.status, 404) << "transfer by serial took held coin " << serial << ": " << t.body;
    }
    EXPECT_GE(post(cl(), "/api/transactions/transfer", "from=Payer&to=Other&amount=10").status, 400);
    EXPECT_GE(post(cl(), "/api/transactions/export",
                   "wallet=Payer&amount=10&destination=" + enc(cl().dir() + "/out")).status, 400);
    EXPECT_GE(post(cl(), "/api/locker/upload", "wallet=Payer&amount=10&locker_key=OTHER-1").status, 400);
    EXPECT_EQ(files_in(payer + "/Held").size(), held) << "still held";
    if (op != Op::kBreak) {
      auto del = post(cl(), "/api/wallets/delete", "wallet_path=" + enc(payer));
      EXPECT_EQ(del.status, 400) << del.body;
      EXPECT_NE(del.body.find("Held"), std::string::npos) << del.body;
    }
  }

  // After the settlement: a put's coins are in the locker once (the key downloads them into
  // Other, the sender keeps none), one "To Locker" row, and every invariant holds.
  void expect_settled(Op op) {
    EXPECT_TRUE(files_in(payer + "/Held").empty()) << cl().service().main_log();
    EXPECT_TRUE(journals(payer).empty());
    if (op != Op::kBreak) {
      EXPECT_EQ(rows(payer, "To Locker"), 1u);
      EXPECT_EQ(files_in(payer + "/Locker").size(), 3u);
      auto down = post(cl(), "/api/locker/download", "wallet=Other&locker_key=FLIGHT-12");
      ASSERT_EQ(down.status, 200) << down.body;
      EXPECT_EQ(member(down.body, "total_value"), "12") << down.body;
    } else {
      EXPECT_EQ(files_in(payer + "/Changed").size(), 1u);
    }
    const e2e::MoneyReport m = e2e::check_money(cl(), {{payer, other}, kMinted});
    EXPECT_TRUE(m.problems.empty()) << m.text();
  }

  // A new cluster for each case of a table (the old one is stopped first).
  void fresh() {
    up.reset();
    up = std::make_unique<e2e::Cluster>();
  }
  e2e::Cluster& cl() { return *up; }

  std::unique_ptr<e2e::Cluster> up = std::make_unique<e2e::Cluster>();
  std::string payer, other;
};

TEST_F(CoinsInFlight, ThirteenLostAnswersHoldTheCoinsUntilTheServersSettleThem) {
  for (Op op : {Op::kBreak, Op::kUpload, Op::kPutNoSum}) {
    SCOPED_TRACE(name_of(op));
    fresh();
    start();
    // Thirteen servers apply every request but their answers never arrive.
    ASSERT_GT(cl().fault("kind=drop&servers=" + servers_list(0, 13)), 0);
    auto r = run(cl(), op);
    EXPECT_EQ(r.status, 500) << r.body;
    expect_held_and_unspendable(op, op == Op::kBreak ? 1 : 3);
    ASSERT_EQ(cl().sim_post("/reset", "what=faults").status, 200);
    ASSERT_TRUE(cl().restart_service()) << cl().service().output();
    wait_recovery(cl());
    expect_settled(op);
    if (HasFailure()) return;
  }
}

TEST_F(CoinsInFlight, EncryptedWalletKilledAfterTheAnswersSettlesOnceThePasswordIsBack) {
  for (Op op : {Op::kBreak, Op::kUpload, Op::kPutNoSum}) {
    SCOPED_TRACE(name_of(op));
    fresh();
    start(true);
    const char* point = op == Op::kBreak ? "make_change_after_answers" : "locker_put:answered";
    ASSERT_TRUE(cl().restart_service({{"RESTCORE_TEST_CRASH_AT", point}})) << cl().service().output();
    ASSERT_EQ(member(post(cl(), "/api/system/load-password", std::string("password=") + enc(kPassword)).body,
                     "key_state"),
              "confirmed");
    run(cl(), op);
    ASSERT_EQ(cl().service().wait_exit(60000), 86) << cl().service().main_log();
    // Restarted without the password: the sealed journal waits, its coins stay held.
    ASSERT_TRUE(cl().restart_service()) << cl().service().output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(journals(payer).size(), 1u);
    expect_held_and_unspendable(op, op == Op::kBreak ? 1 : 3);
    // The right password is accepted even when every encrypted coin is held.
    auto load = post(cl(), "/api/system/load-password", std::string("password=") + enc(kPassword));
    ASSERT_EQ(load.status, 200) << load.body << cl().service().main_log();
    EXPECT_EQ(member(load.body, "key_state"), "confirmed");
    wait_recovery(cl());
    for (int i = 0; i < 100 && !files_in(payer + "/Held").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The checker reads coin files without the password: the last decryption ends the session,
    // and the key's download into Other then writes plain files.
    bulk("decrypt_existing_files", payer);
    expect_settled(op);
    if (HasFailure()) return;
  }
}

// The server role runs no recovery worker: loading the password alone settles the sealed journal
// of a break killed after its request left, with no other call, and the coin is in the wallet once.
TEST_F(CoinsInFlight, LoadingThePasswordSettlesASealedBreakWithoutTheRecoveryWorker) {
  start(true);
  const std::string conf_path = cl().data_root() + "/rest_core.conf";
  ASSERT_TRUE(testsupport::write_file(conf_path, testsupport::read_file(conf_path) + "\nnode_role=server\n"));
  ASSERT_TRUE(cl().restart_service({{"RESTCORE_TEST_CRASH_AT", "make_change_after_answers"}}))
      << cl().service().output();
  ASSERT_EQ(member(post(cl(), "/api/system/load-password", std::string("password=") + enc(kPassword)).body,
                   "key_state"),
            "confirmed");
  run(cl(), Op::kBreak);
  ASSERT_EQ(cl().service().wait_exit(60000), 86) << cl().service().main_log();
  ASSERT_TRUE(cl().restart_service()) << cl().service().output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(journals(payer).size(), 1u) << "the sealed journal must wait for the password";
  ASSERT_EQ(files_in(payer + "/Held").size(), 1u);
  auto load = post(cl(), "/api/system/load-password", std::string("password=") + enc(kPassword));
  ASSERT_EQ(load.status, 200) << load.body;
  EXPECT_EQ(member(load.body, "key_state"), "confirmed");
  // Nothing but the disk is looked at from here: no call could trigger the settlement.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && (!journals(payer).empty() || !files_in(payer + "/Held").empty()))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string log = cl().service().main_log();
  EXPECT_TRUE(journals(payer).empty()) << log;
  EXPECT_TRUE(files_in(payer + "/Held").empty()) << log;
  EXPECT_NE(log.find("Server role: recovery files left for explicit maintenance"), std::string::npos);
  EXPECT_NE(log.find("Journal settlement (password loaded): " + payer + " settled"), std::string::npos) << log;
  bulk("decrypt_existing_files", payer);
  expect_settled(Op::kBreak);
}

TEST_F(CoinsInFlight, RequestRefusedByThirteenServersPutsTheCoinsBack) {
  const struct {
    Op op;
    const char* group_command;
  } cases[] = {{Op::kBreak, "group=9&command=90"}, {Op::kUpload, "group=8&command=82"},
               {Op::kPutNoSum, "group=8&command=80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.op));
    fresh();
    start();
    ASSERT_GT(cl().fault(std::string("kind=reply&status=242&") + c.group_command + "&servers=" + servers_list(0, 13)),
              0);
    auto r = run(cl(), c.op);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(files_in(payer + "/Bank").size(), 3u) << cl().service().main_log();
    EXPECT_TRUE(files_in(payer + "/Held").empty());
    EXPECT_TRUE(journals(payer).empty());
    EXPECT_EQ(rows(payer, "To Locker"), 0u);
    ASSERT_EQ(cl().sim_post("/reset", "what=faults").status, 200);
    const e2e::MoneyReport m = e2e::check_money(cl(), {{payer, other}, kMinted});
    EXPECT_TRUE(m.problems.empty()) << m.text();
    if (HasFailure()) return;
  }
}

// A fracked coin 14 servers hold (11 lost it before the deposit) is put without sum while 7 of
// its holders refuse: the other 7 move it into the locker, the 11 answer a cleared bit. Neither side
// reaches 13, so the coin stays held (never back in Fracked while split); once the refusals end,
// the settlement sends the put again to the 7 still holding the old number and the coin is in the
// locker at quorum, with one "To Locker" row.
TEST_F(CoinsInFlight, SplitPutOfAFrackedCoinStaysHeldThenIsCompletedIntoTheLocker) {
  start();
  const std::string split = cl().data_root() + "/Wallets/Split";
  ASSERT_EQ(post(cl(), "/api/wallets/create", "wallet_path=Split").status, 200);
  const std::string minted = cl().mint("0:1", cl().dir() + "/split");
  const std::vector<uint32_t> serial = coin_test::minted_serials(minted);
  ASSERT_EQ(serial.size(), 1u) << minted;
  const std::string form = "denomination=0&serial=" + std::to_string(serial[0]) + "&mode=fracked&servers=" +
                           servers_list(0, 11);
  ASSERT_EQ(cl().sim_post("/corrupt", form).status, 200);
  auto dep = post(cl(), "/api/transactions/deposit",
                  "wallet=Split&skip_fix=true&source_folder=" + enc(cl().dir() + "/split"));
  ASSERT_EQ(dep.status, 200) << dep.body;
  ASSERT_EQ(cl().wait_task(member(dep.body, "task_id")), "success") << cl().service().main_log();
  ASSERT_EQ(files_in(split + "/Fracked").size(), 1u) << cl().service().main_log();

  ASSERT_GT(cl().fault("kind=refuse&status=252&group=8&command=80&servers=" + servers_list(11, 18)), 0);
  auto r = post(cl(), "/api/locker/put-no-sum", "wallet=Split&amount=1&locker_key=SPLIT-1");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(files_in(split + "/Fracked").empty()) << cl().service().main_log();
  EXPECT_EQ(files_in(split + "/Held").size(), 1u);
  EXPECT_EQ(journals(split).size(), 1u);
  EXPECT_EQ(rows(split, "To Locker"), 0u);
  EXPECT_EQ(member(cl().service().get("/api/wallets/balance?wallet=Split").body, "total_value"), "0");
  // A settlement while the refusals last cannot complete it: still held, journal kept.
  ASSERT_TRUE(cl().restart_service()) << cl().service().output();
  wait_recovery(cl());
  EXPECT_TRUE(files_in(split + "/Fracked").empty()) << cl().service().main_log();
  EXPECT_EQ(files_in(split + "/Held").size(), 1u);
  EXPECT_EQ(journals(split).size(), 1u);

  ASSERT_EQ(cl().sim_post("/reset", "what=faults").status, 200);
  ASSERT_TRUE(cl().restart_service()) << cl().service().output();
  wait_recovery(cl());
  const std::string log = cl().service().main_log();
  EXPECT_TRUE(files_in(split + "/Held").empty()) << log;
  EXPECT_TRUE(files_in(split + "/Fracked").empty());
  EXPECT_TRUE(journals(split).empty());
  EXPECT_EQ(files_in(split + "/Locker").size(), 1u);
  EXPECT_EQ(rows(split, "To Locker"), 1u);
  EXPECT_NE(log.find("sent again to 7 KOVRA; 14 now hold it in the locker"), std::string::npos) << log;
  auto down = post(cl(), "/api/locker/download", "wallet=Other&locker_key=SPLIT-1");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(member(down.body, "total_value"), "1") << down.body;
  const e2e::MoneyReport m = e2e::check_money(cl(), {{payer, other, split}, kMinted + kUnitsPerZorbit});
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

TEST_F(CoinsInFlight, KillBetweenTheHoldAndTheSendSendsNothingAndPutsTheCoinsBack) {
  for (Op op : {Op::kBreak, Op::kUpload}) {
    SCOPED_TRACE(name_of(op));
    fresh();
    start();
    ASSERT_TRUE(cl().restart_service({{"RESTCORE_TEST_CRASH_AT", "coin_hold:before_send"}}));
    ASSERT_EQ(cl().sim_post("/reset", "what=counters").status, 200);
    run(cl(), op);
    ASSERT_EQ(cl().service().wait_exit(60000), 86) << cl().service().main_log();
    EXPECT_EQ(files_in(payer + "/Held").size(), op == Op::kBreak ? 1u : 3u);
    ASSERT_TRUE(cl().restart_service()) << cl().service().output();
    wait_recovery(cl());
    EXPECT_EQ(files_in(payer + "/Bank").size(), 3u) << cl().service().main_log();
    EXPECT_TRUE(files_in(payer + "/Held").empty());
    EXPECT_TRUE(journals(payer).empty());
    const char* group = op == Op::kBreak ? "9" : "8";
    const std::string traffic = cl().sim_get(std::string("/counters?group=") + group).body;
    if (op == Op::kBreak) {
      EXPECT_EQ(traffic.find("\"name\":\"make-change\""), std::string::npos) << traffic;
    } else {
      EXPECT_EQ(traffic.find("\"name\":\"locker-put-sum\""), std::string::npos) << traffic;
    }
    const e2e::MoneyReport m = e2e::check_money(cl(), {{payer, other}, kMinted});
    EXPECT_TRUE(m.problems.empty()) << m.text();
    if (HasFailure()) return;
  }
}

// Fills the file system, then frees `pages` pages: room for exactly that many small files.
bool fill_leaving(const std::string& path, int pages) {
  const off_t size = e2e::fill_to_the_last_page(path);
  return size >= 0 && ::truncate(path.c_str(), (size / 4096 - pages) * 4096) == 0;
}

TEST_F(CoinsInFlight, BreakOnANearlyFullDiskHoldsTheCoinUntilTheRestStaged) {
  e2e::TinyTmpfs fs("1m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the nearly-full disk (needs root): " << fs.error();
  start();
  // Payer's coins move to a wallet on the small disk.
  const std::string small = fs.path() + "/Small";
  ASSERT_EQ(post(cl(), "/api/wallets/create", "wallet_path=" + enc(small)).status, 200);
  auto t = post(cl(), "/api/transactions/transfer", "from=Payer&to=" + enc(small) + "&amount=12");
  ASSERT_EQ(t.status, 200) << t.body;
  // Room for the journal (one page) and three of the ten new coins.
  ASSERT_TRUE(fill_leaving(fs.path() + "/filler", 4));
  auto r = post(cl(), "/api/coins/break", "wallet_path=" + enc(small) + "&denomination=1");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(files_in(small + "/Held").size(), 1u) << cl().service().main_log();
  EXPECT_EQ(journals(small).size(), 1u);
  EXPECT_NE(cl().service().main_log().find("3 of 10 new coins staged"), std::string::npos) << "the disk filled up";
  auto bal = cl().service().get("/api/wallets/balance?wallet_path=" + enc(small));
  EXPECT_EQ(member(bal.body, "total_value"), "2") << bal.body;
  EXPECT_EQ(post(cl(), "/api/transactions/transfer", "from=" + enc(small) + "&to=Other&amount=10").status, 400);
  EXPECT_EQ(files_in(small + "/Held").size(), 1u);

  ASSERT_EQ(::unlink((fs.path() + "/filler").c_str()), 0);
  ASSERT_TRUE(cl().restart_service()) << cl().service().output();
  wait_recovery(cl());
  EXPECT_TRUE(files_in(small + "/Held").empty()) << cl().service().main_log();
  EXPECT_TRUE(journals(small).empty());
  EXPECT_EQ(files_in(small + "/Changed").size(), 1u);
  const e2e::MoneyReport m = e2e::check_money(cl(), {{payer, small, other}, kMinted});
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

}  // namespace
