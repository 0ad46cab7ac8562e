// Consolidation through the binary against the simulated servers: tidy and complete modes, the
// cascade, the denomination filter, the round limit, a wallet whose only coins are the ones being
// joined, a join refused by 13 servers, bad input, and a kill at each crash point or every answer
// lost, each ending with the money invariants held and the new coins owned on all 25 servers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "coins/coin_file.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/money_invariants.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"

namespace {

using coin_test::files_in;
using coin_test::numbers_in;
using wallet_test::enc;
using wallet_test::member;

// Units per Zorbit, as the money check counts them. The kill test's deposit of ten code-0 coins
// and one code-1 coin is 20 of them. That fits the joins of ten coins into one coin of the next
// code, each code being worth ten of the one below.
constexpr uint64_t kZorbit = 100000000;
// Appended to the service's rest_core.conf. The leading newline keeps the first key off whatever
// line the file ends on. Each join and detect attempt is bounded at 1500 ms, so a refused or
// dropped answer costs at most that per attempt, and the unavailable cooldown is set to zero.
constexpr char kConf[] = "\nkovra_join_attempt_timeout_ms=1500\nkovra_detect_attempt_timeout_ms=1500\n"
                         "kovra_unavailable_cooldown_ms=0\n";

// Every coin of the wallet's folder, read from its files.
std::vector<Coin> coins_in(const std::string& folder) {
  // A file counts only if its name is longer than ".bin" and ends in it. A file coin_file_read
  // cannot read is left out silently, so it shows up as a missing coin in later counts rather than
  // as an error here.
  std::vector<Coin> out;
  for (const std::string& n : files_in(folder)) {
    Coin c;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bin") == 0 && coin_file_read(folder + "/" + n, &c) == RC_OK)
      out.push_back(c);
  }
  return out;
}

// Bank's coins counted per denomination code.
std::map<int, int> bank_codes(const std::string& wallet) {
  std::map<int, int> out;
  // Only codes that occur get an entry, so comparing with a literal such as {{1, 2}} also asserts
  // that Bank holds no coin of any other code. An empty Bank gives an empty map.
  for (const Coin& c : coins_in(wallet + "/Bank")) ++out[c.denomination];
  return out;
}

// The number after `"name":` in a reply, -1 when absent.
long long number_of(const std::string& body, const std::string& name) {
  // Quotes on both sides of the name mean only an exact key matches, not a longer key that
  // contains the name.
  const size_t at = body.find("\"" + name + "\":");
  if (at == std::string::npos) return -1;
  // Skips the two quotes and the colon. For "rounds_completed": 2 the scan starts after the colon,
  // skips the space, and stoll reads 2 and stops at the next comma. A value that does not start
  // with a digit or sign makes stoll throw, which fails the test.
  size_t p = at + name.size() + 3;
  while (p < body.size() && body[p] == ' ') ++p;
  return std::stoll(body.substr(p));
}

class Consolidate : public ::testing::Test {
 protected:
  // The order matters: the cluster starts with its own configuration, the timing lines are
  // appended, and the restart makes the service read them before any wallet is funded.
  void start() {
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    const std::string conf = testsupport::read_file(cl.data_root() + "/rest_core.conf");
    ASSERT_TRUE(testsupport::write_file(cl.data_root() + "/rest_core.conf", conf + kConf));
    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  }

  std::string wallet(const std::string& name) { return cl.data_root() + "/Wallets/" + name; }

  // A wallet holding `denominations` by deposit, so its ledger agrees with its files.
  void fund(const std::string& name, const std::string& denominations, uint64_t* minted) {
    // Default is used without a create call; every other name is created first.
    if (name != "Default") {
      ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=" + name).status, 200);
    }
    // Each wallet mints into its own in-<name> folder, so funding several wallets never mixes
    // their coins.
    const std::string in = cl.dir() + "/in-" + name;
    ASSERT_FALSE(cl.mint(denominations, in).empty());
    // The value is summed from the minted files before the deposit, giving check_money the total
    // expected across every funded wallet.
    for (const Coin& c : coins_in(in)) *minted += coin_units(c);
    auto dep = cl.service().post("/api/transactions/deposit",
                                 "wallet=" + name + "&skip_fix=true&source_folder=" + enc(in));
    ASSERT_EQ(dep.status, 200) << dep.body;
    // Waiting for success means the ledger and the coin files agree before any consolidation
    // starts.
    ASSERT_EQ(cl.wait_task(member(dep.body, "task_id")), "success") << cl.service().main_log();
  }

  // Starts a consolidation and waits for its task; the task's last reply.
  std::string consolidate(const std::string& form, const char* expect_status = "success") {
    // EXPECT rather than ASSERT, so a refused start still returns whatever body the wait left. The
    // 300000 ms wait leaves room for long cascades such as 100 coins joined in 11 rounds.
    auto r = cl.service().post("/api/wallets/consolidate", form);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string body;
    EXPECT_EQ(cl.wait_task(member(r.body, "task_id"), 300000, &body), expect_status) << body;
    return body;
  }

  // How many servers hold the coin with exactly its file's numbers.
  int owned_on(const Coin& c) {
    // Asks the simulator for the numbers stored under the coin's denomination and serial. It then
    // counts the servers whose entry equals the file's number for that server in lower-case hex. A
    // short reply caps the count at its length, so a coin missing from some servers scores below
    // 25.
    auto n = numbers_in(cl.sim_get("/coin?denomination=" + std::to_string(c.denomination) +
                                   "&serial=" + std::to_string(c.serial_number)).body);
    int held = 0;
    for (int i = 0; i < 25 && i < int(n.size()); ++i) held += n[i] == hex_lower(c.an[i], 16) ? 1 : 0;
    return held;
  }

  // The coins consolidation made ("Consolidate" in their names) in Bank, each owned on 25 servers.
  std::vector<Coin> made_coins(const std::string& w) {
    std::vector<Coin> out;
    for (const std::string& n : files_in(w + "/Bank")) {
      // Only names containing "Consolidate" are taken as made by consolidation; every other Bank
      // file is a deposited coin.
      if (n.find("Consolidate") == std::string::npos) continue;
      Coin c;
      EXPECT_EQ(coin_file_read(w + "/Bank/" + n, &c), RC_OK) << n;
      // Each made coin must be held with its exact numbers by all 25 servers, not just by a
      // quorum.
      EXPECT_EQ(owned_on(c), 25) << n;
      out.push_back(c);
    }
    return out;
  }

  void expect_money(const std::vector<std::string>& wallets, uint64_t minted) {
    // Compares the listed wallets with the minted total; text() spells out each problem when any
    // is found.
    const e2e::MoneyReport m = e2e::check_money(cl, {wallets, minted});
    EXPECT_TRUE(m.problems.empty()) << m.text();
  }

  e2e::Cluster cl;
};

TEST_F(Consolidate, ModesCascadeFilterAndRoundLimitJoinOnlyWhatWasAsked) {
  start();
  // minted accumulates over all five fundings, so the single money check at the end covers every
  // wallet.
  uint64_t minted = 0;
  // Only this wallet has coins when it runs: each round's key must come from its own Bank, and
  // never be a coin the first round joined away.
  fund("Only", "0:20", &minted);
  const std::string only = wallet("Only");
  // Twenty code-0 coins take two complete rounds of ten each, leaving two new code-1 coins.
  std::string t = consolidate("wallet=Only&mode=complete");
  EXPECT_EQ(number_of(t, "rounds_completed"), 2) << t;
  EXPECT_EQ(bank_codes(only), (std::map<int, int>{{1, 2}}));
  EXPECT_EQ(made_coins(only).size(), 2u);

  fund("Ten", "0:10,1:1", &minted);
  fund("Hundred", "0:100", &minted);
  fund("Filter", "2:10,0:10,1:1", &minted);
  fund("Limit", "0:30", &minted);
  // Ledger size in bytes before Ten is consolidated; it is compared after the joins to show that
  // consolidation adds no ledger row.
  const size_t ledger_rows = testsupport::read_file(wallet("Ten") + "/transactions.csv").size();

  // tidy leaves Ten's ten code-0 coins unjoined: zero rounds and an unchanged Bank.
  t = consolidate("wallet=Ten&mode=tidy");
  EXPECT_EQ(number_of(t, "rounds_completed"), 0) << t;
  EXPECT_EQ(bank_codes(wallet("Ten")), (std::map<int, int>{{0, 10}, {1, 1}}));

  // The mode is given as "Complete" and must still run as complete. Ten code-0 coins join into one
  // code-1 coin beside the deposited one, so totals {0: 10, 1: 1} become {1: 2}.
  t = consolidate("wallet=Ten&mode=Complete");
  EXPECT_EQ(number_of(t, "rounds_completed"), 1) << t;
  EXPECT_EQ(number_of(t, "coins_joined"), 10) << t;
  EXPECT_NE(t.find("\"starting_totals\":{\"0\": 10, \"1\": 1}"), std::string::npos) << t;
  EXPECT_NE(t.find("\"ending_totals\":{\"1\": 2}"), std::string::npos) << t;
  EXPECT_NE(t.find("Done: 10 joined, 1 created, 0 failed round(s)"), std::string::npos) << t;
  EXPECT_EQ(bank_codes(wallet("Ten")), (std::map<int, int>{{1, 2}}));
  // The ten joined sources end up in Changed.
  EXPECT_EQ(files_in(wallet("Ten") + "/Changed").size(), 10u);
  EXPECT_EQ(testsupport::read_file(wallet("Ten") + "/transactions.csv").size(), ledger_rows) << "no ledger row";

  // full cascades. 100 code-0 coins make ten code-1 coins in ten rounds, and an eleventh round
  // joins those into one code-2 coin. That gives 11 rounds and 11 coins created, with only the
  // last one left in Bank.
  t = consolidate("wallet=Hundred&mode=full");
  EXPECT_EQ(number_of(t, "rounds_completed"), 11) << t;
  EXPECT_EQ(number_of(t, "coins_created"), 11) << t;
  EXPECT_EQ(bank_codes(wallet("Hundred")), (std::map<int, int>{{2, 1}}));
  const std::vector<Coin> made = made_coins(wallet("Hundred"));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].denomination, 2);

  // The filter joins only code 2: ten code-2 coins become one code-3 coin in a single round. The
  // ten code-0 coins and the code-1 coin stay as funded.
  t = consolidate("wallet=Filter&mode=complete&denomination=2");
  EXPECT_EQ(number_of(t, "rounds_completed"), 1) << t;
  EXPECT_EQ(bank_codes(wallet("Filter")), (std::map<int, int>{{0, 10}, {1, 1}, {3, 1}}));

  // Thirty code-0 coins would take three rounds. max_rounds=1 stops after one, leaving twenty
  // code-0 coins and one new code-1 coin, and the stop is logged.
  t = consolidate("wallet=Limit&mode=complete&max_rounds=1");
  EXPECT_EQ(number_of(t, "rounds_completed"), 1) << t;
  EXPECT_EQ(bank_codes(wallet("Limit")), (std::map<int, int>{{0, 20}, {1, 1}}));
  EXPECT_NE(cl.service().main_log().find("CONSOLIDATE: max_rounds=1 hit, stopping"), std::string::npos);

  expect_money({only, wallet("Ten"), wallet("Hundred"), wallet("Filter"), wallet("Limit")}, minted);
}

TEST_F(Consolidate, JoinRefusedByThirteenServersFailsItsRoundAndLaterCodesStillRun) {
  start();
  uint64_t minted = 0;
  fund("Default", "0:10,1:10,2:1", &minted);
  const std::string w = wallet("Default");
  // The refusal (status 242 to command 93 of group 9) is limited to 13 requests on the listed
  // servers. Only the first join meets it, and only 12 of 25 agree.
  ASSERT_GT(cl.fault("kind=refuse&status=242&group=9&command=93&count=13&servers=" + coin_test::servers_list(0, 13)),
            0);
  // Code 0's round fails. Code 1's ten coins then join unhindered because the 13 refusals are used
  // up. The task still ends in success, with the failed round in its reply.
  const std::string t = consolidate("wallet=Default&mode=complete");
  EXPECT_EQ(number_of(t, "rounds_failed"), 1) << t;
  EXPECT_EQ(number_of(t, "rounds_completed"), 1) << t;
  EXPECT_NE(t.find("\"result\":\"failed\""), std::string::npos) << t;
  EXPECT_NE(t.find("Join command failed to achieve consensus (12/25)"), std::string::npos) << t;
  // The code-0 coins are back in Bank; the code-1 coins became one code-2 coin.
  EXPECT_EQ(bank_codes(w), (std::map<int, int>{{0, 10}, {2, 2}}));
  // Held is empty afterwards, so the refused round's coins went back to Bank.
  EXPECT_TRUE(files_in(w + "/Held").empty());
  expect_money({w}, minted);
}

TEST_F(Consolidate, EveryRoundFailingFailsTheTaskWithTheFirstError) {
  start();
  uint64_t minted = 0;
  fund("Default", "0:10,1:1", &minted);
  // With no count and no server list, every server refuses every join, hence 0/25.
  ASSERT_GT(cl.fault("kind=refuse&status=242&group=9&command=93"), 0);
  // When the only round fails, the task itself ends "failed" and carries that round's message.
  const std::string t = consolidate("wallet=Default&mode=complete", "failed");
  EXPECT_NE(t.find("Join command failed to achieve consensus (0/25)"), std::string::npos) << t;
  EXPECT_EQ(number_of(t, "rounds_failed"), 1) << t;
  // Bank is exactly as funded.
  EXPECT_EQ(bank_codes(wallet("Default")), (std::map<int, int>{{0, 10}, {1, 1}}));
  expect_money({wallet("Default")}, minted);
}

TEST_F(Consolidate, BadInputIsRefusedAndChangesNothing) {
  start();
  uint64_t minted = 0;
  fund("Default", "0:11", &minted);
  // outside is an empty folder beyond the data root. It must still be empty afterwards, so no
  // refused backup wrote into it.
  const std::string outside = cl.dir() + "/outside";
  ASSERT_EQ(make_dirs(outside), RC_OK);
  ASSERT_EQ(make_dirs(cl.data_root() + "/Backups"), RC_OK);
  // The symlink leads into the data root, so its case checks that a destination is refused for
  // where it leads, not only for how it is spelled.
  const std::string link = cl.dir() + "/link-to-root";
  ASSERT_EQ(::symlink(cl.data_root().c_str(), link.c_str()), 0);
  const std::string denom_text =
      "Invalid denomination (must be -8 to 5; the join target must stay within human-circulation denominations)";
  // Each case names the route under /api/wallets/, the form sent, the expected status and a
  // fragment the body must contain.
  struct Case {
    const char* route;
    std::string form;
    int status;
    std::string message;
  } cases[] = {
      {"consolidate", "mode=x", 400, "Invalid mode (must be 'tidy', 'complete', or 'full')"},
      {"consolidate", "mode=complete&denomination=6", 400, denom_text},
      {"consolidate", "mode=complete&denomination=-9", 400, denom_text},
      {"consolidate", "mode=complete&denomination=abc", 400, denom_text},
      {"consolidate", "mode=complete&denomination=", 400, denom_text},
      {"consolidate", "wallet=Nobody&mode=complete", 404, "Wallet not found"},
      {"backup", "wallet=Default", 400, "Missing required parameter: destination"},
      {"backup", "wallet=Default&destination=" + enc(cl.dir() + "/missing"), 400,
       "Destination directory does not exist"},
      {"backup", "wallet=Default&destination=" + enc(cl.data_root()), 400, "cannot be inside Client_Data"},
      {"backup", "wallet=Default&destination=" + enc(cl.data_root() + "/Backups"), 400,
       "cannot be inside Client_Data"},
      {"backup", "wallet=Default&destination=" + enc(link), 400, "cannot be inside Client_Data"},
      {"backup", "wallet=Default&destination=" + enc(outside + "\nC:\\evil"), 400, "Invalid destination"},
      {"backup", "wallet=Nobody&destination=" + enc(outside), 404, "Wallet not found"},
  };
  // Snapshots of the wallet tree, the task tree and BackupPlaces.txt are compared after the
  // requests. This shows no refusal touched them, not even by creating a task.
  const std::vector<std::string> before = wallet_test::tree(cl.data_root() + "/Wallets");
  const std::vector<std::string> tasks = wallet_test::tree(cl.data_root() + "/Tasks");
  const std::string places = testsupport::read_file(cl.data_root() + "/BackupPlaces.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto r = cl.service().post(std::string("/api/wallets/") + c.route, c.form);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  EXPECT_EQ(wallet_test::tree(cl.data_root() + "/Wallets"), before);
  EXPECT_EQ(wallet_test::tree(cl.data_root() + "/Tasks"), tasks);
  EXPECT_EQ(testsupport::read_file(cl.data_root() + "/BackupPlaces.txt"), places);
  EXPECT_TRUE(files_in(outside).empty());

  // Round limits out of range are brought into it, not refused.
  for (const auto& [given, used] : std::vector<std::pair<std::string, int>>{{"0", 1}, {"20000", 10000}}) {
    auto r = cl.service().post("/api/wallets/consolidate", "mode=tidy&max_rounds=" + given);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(number_of(r.body, "max_rounds"), used) << r.body;
    EXPECT_EQ(member(r.body, "mode"), "tidy");
    std::string body;
    EXPECT_EQ(cl.wait_task(member(r.body, "task_id"), 120000, &body), "success") << body;
  }
  expect_money({wallet("Default")}, minted);
}

// A kill at each crash point (or every answer of the join lost), a restart, and a second run: the
// value never changes, the new coin exists once when the join landed and the sources are intact
// when it did not.
TEST_F(Consolidate, KillAtEachCrashPointOrLostAnswersEndWithTheJoinSettledOnce) {
  struct Case {
    const char* point;  // empty: no kill, every 9/93 answer dropped
    bool landed;
  } cases[] = {
      {"consolidate:journaled", false},   {"consolidate:join_answered", true}, {"consolidate:coin_written", true},
      {"consolidate:sources_retired", true}, {"", true},
  };
  // Each case builds its own cluster, so a crash or a dropped answer cannot leave state behind for
  // the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    e2e::Cluster local;
    ASSERT_TRUE(local.start()) << local.sim_output();
    const std::string conf = testsupport::read_file(local.data_root() + "/rest_core.conf");
    ASSERT_TRUE(testsupport::write_file(local.data_root() + "/rest_core.conf", conf + kConf));
    ASSERT_TRUE(local.restart_service());
    const std::string w = local.data_root() + "/Wallets/Default";
    const std::string in = local.dir() + "/in";
    ASSERT_FALSE(local.mint("0:10,1:1", in).empty());
    auto dep = local.service().post("/api/transactions/deposit", "wallet=Default&skip_fix=true&source_folder=" + enc(in));
    ASSERT_EQ(local.wait_task(member(dep.body, "task_id")), "success");
    // Ten code-0 coins and one code-1 coin, 20 Zorbit in all.
    const uint64_t minted = 20 * kZorbit;

    if (*c.point) {
      // The restart sets RESTCORE_TEST_CRASH_AT so the service ends itself at that point with exit
      // code 86. The post's reply is not checked because the process may die before answering.
      ASSERT_TRUE(local.restart_service({{"RESTCORE_TEST_CRASH_AT", c.point}}));
      local.service().post("/api/wallets/consolidate", "mode=complete");
      ASSERT_EQ(local.service().wait_exit(60000), 86) << "the crash point ends the process";
      // This restart has no crash point, so start-up can settle the journal before the checks
      // below.
      ASSERT_TRUE(local.restart_service()) << local.service().output();
      // Start-up settled the journal from the servers.
      std::vector<std::string> suspect;
      list_dir(w + "/Suspect", LIST_FILES, &suspect);
      // The gtest message is only streamed when the check fails, so suspect[0] is read only when
      // the list is not empty.
      EXPECT_TRUE(suspect.empty()) << suspect[0];
      EXPECT_TRUE(files_in(w + "/Held").empty());
      // journaled is the only point where the join had not landed, so the sources stay as
      // deposited. At every later point Bank holds two code-1 coins and the ten sources are in
      // Changed.
      EXPECT_EQ(bank_codes(w), c.landed ? (std::map<int, int>{{1, 2}}) : (std::map<int, int>{{0, 10}, {1, 1}}));
      EXPECT_EQ(files_in(w + "/Changed").size(), c.landed ? 10u : 0u);
    } else {
      // Every answer to command 93 of group 9 is dropped, yet the task must still end in success.
      // The faults are cleared afterwards so the second run meets answering servers.
      ASSERT_GT(local.fault("kind=drop&group=9&command=93"), 0);
      auto r = local.service().post("/api/wallets/consolidate", "mode=complete");
      std::string body;
      EXPECT_EQ(local.wait_task(member(r.body, "task_id"), 120000, &body), "success") << body;
      local.sim_post("/reset", "what=faults");
    }
    // A second run finishes what is left and never joins twice.
    auto again = local.service().post("/api/wallets/consolidate", "mode=complete");
    EXPECT_EQ(local.wait_task(member(again.body, "task_id")), "success");
    EXPECT_EQ(bank_codes(w), (std::map<int, int>{{1, 2}}));
    int made = 0;
    for (const std::string& n : files_in(w + "/Bank")) made += n.find("Consolidate") != std::string::npos ? 1 : 0;
    EXPECT_EQ(made, 1);
    const e2e::MoneyReport m = e2e::check_money(local, {{w}, minted});
    EXPECT_TRUE(m.problems.empty()) << m.text();
    // The local cluster stops before the next case builds its own.
    local.stop();
  }
}

}  // namespace
