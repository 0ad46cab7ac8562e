// Receipts of locker puts and downloads that a recovery finished, through the binary against the
// simulated servers: an upload killed once the servers answered, or before its journal went, and
// one whose answers thirteen servers lost, each end with the "To Locker" row and the receipt the
// upload route writes, while a put without sum ends with its row and no receipt; a download killed
// once its row was written, and one finished by the next download of the key, each end with the
// receipt of the task their "From Locker" row names, counting the coins filed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/amount.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/money_invariants.h"
#include "e2e/recovery_test_util.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"

namespace {

using coin_test::files_in;
using coin_test::servers_list;
using recovery_test::remarked_rows;
using recovery_test::wait_recovery;
using wallet_test::member;

constexpr int kSlowMs = 120000;

testsupport::HttpReply post(e2e::Service& svc, const std::string& route, const std::string& form) {
  return svc.post(route, form, "application/x-www-form-urlencoded", kSlowMs);
}

// The receipt of task `id` in the wallet ("" when there is none).
std::string receipt(const std::string& wallet, const std::string& id) {
  const std::string path = wallet + "/Receipts/" + id + ".json";
  return is_file(path) ? testsupport::read_file(path) : "";
}

// Member `name` of the receipt's object member `object` ("totals", "locker"); "" when absent.
std::string in_object(const std::string& text, const char* object, const char* name) {
  const size_t at = text.find("\"" + std::string(object) + "\":{");
  return at == std::string::npos ? "" : member(text.substr(text.find('{', at)), name);
}

size_t journals(const std::string& wallet) { return files_in(wallet + "/Suspect").size(); }

TEST(LockerReceiptsE2E, PutFinishedByTheBootRecoveryHasTheReceiptItsRouteWrites) {
  const struct {
    const char* name;
    const char* route;
    const char* crash;
    bool receipt;  // the upload writes one; the put without sum none
  } cases[] = {
      {"upload killed once answered", "/api/locker/upload", "locker_put:answered", true},
      {"upload killed before its journal goes", "/api/locker/upload", "locker_put:committed", true},
      {"put without sum killed once answered", "/api/locker/put-no-sum", "locker_put:answered", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Cluster cl;
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    const std::string wallet = cl.data_root() + "/Wallets/Default";
    ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
    ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", c.crash}})) << cl.service().output();
    post(cl.service(), c.route, "amount=3&locker_key=RCPT-PUT-4410");
    ASSERT_EQ(cl.service().wait_exit(60000), 86) << "the crash point never fired\n" << cl.service().main_log();
    ASSERT_EQ(journals(wallet), 1u);
    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
    wait_recovery(cl.service());
    EXPECT_EQ(journals(wallet), 0u) << cl.service().main_log();
    const std::vector<LedgerRow> out = remarked_rows(wallet, "To Locker");
    ASSERT_EQ(out.size(), 1u) << cl.service().main_log();
    EXPECT_EQ(out[0].amount_units, -3 * int64_t(kUnitsPerZorbit));
    const std::string text = receipt(wallet, out[0].task_id);
    if (!c.receipt) {
      EXPECT_EQ(text, "") << "a put without sum leaves no receipt";
      continue;
    }
    ASSERT_NE(text, "") << "the row of task " << out[0].task_id << " has no receipt\n" << cl.service().main_log();
    EXPECT_EQ(member(text, "type"), "locker_upload") << text;
    EXPECT_EQ(member(text, "task_id"), out[0].task_id);
    EXPECT_EQ(in_object(text, "totals", "total_deposited"), "3") << text;
    EXPECT_EQ(in_object(text, "locker", "locker_key"), "RCPT-PUT-4410");
    EXPECT_EQ(member(text, "coin_details_count"), "3");
  }
}

// Thirteen servers move the coins into the locker and their answers are lost, and so are their
// answers to the peek that would settle it: the upload is refused with its coins held. Once the
// servers answer again the settlement finds the coins in the locker and writes the upload's row
// and its receipt.
TEST(LockerReceiptsE2E, UploadWhoseAnswersWereLostHasItsReceiptOnceSettled) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const std::string wallet = cl.data_root() + "/Wallets/Default";
  ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
  const int rule = cl.fault("kind=drop&servers=" + servers_list(0, 13));
  ASSERT_GT(rule, 0);
  auto up = post(cl.service(), "/api/locker/upload", "amount=3&locker_key=RCPT-LOST-77");
  EXPECT_NE(up.status, 200) << up.body;
  EXPECT_TRUE(remarked_rows(wallet, "To Locker").empty());
  ASSERT_EQ(journals(wallet), 1u) << cl.service().main_log();
  ASSERT_EQ(cl.sim_post("/fault/remove", "id=" + std::to_string(rule)).status, 200);

  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  wait_recovery(cl.service());
  EXPECT_EQ(journals(wallet), 0u) << cl.service().main_log();
  const std::vector<LedgerRow> out = remarked_rows(wallet, "To Locker");
  ASSERT_EQ(out.size(), 1u) << cl.service().main_log();
  EXPECT_EQ(out[0].amount_units, -3 * int64_t(kUnitsPerZorbit));
  const std::string text = receipt(wallet, out[0].task_id);
  ASSERT_NE(text, "") << cl.service().main_log();
  EXPECT_EQ(member(text, "type"), "locker_upload") << text;
  EXPECT_EQ(in_object(text, "totals", "total_deposited"), "3") << text;
  EXPECT_EQ(member(text, "coin_details_count"), "3");
  const e2e::MoneyReport m = e2e::check_money(cl, {{wallet}, 1 * kUnitsPerZorbit});
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

TEST(LockerReceiptsE2E, DownloadFinishedAfterAnInterruptionHasTheReceiptOfItsRowsTask) {
  const struct {
    const char* name;
    const char* crash;  // null: thirteen servers lose their answers, the next download finishes it
  } cases[] = {
      {"killed once its row is written", "ledger_append:after_write"},
      {"finished by the next download of the key", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Cluster cl;
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    const std::string wallet = cl.data_root() + "/Wallets/Default";
    ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
    ASSERT_EQ(post(cl.service(), "/api/locker/upload", "amount=3&locker_key=RCPT-DL-5120").status, 200);
    if (c.crash) {
      ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", c.crash}})) << cl.service().output();
      post(cl.service(), "/api/locker/download", "locker_key=RCPT-DL-5120");
      ASSERT_EQ(cl.service().wait_exit(60000), 86) << "the crash point never fired\n" << cl.service().main_log();
      ASSERT_EQ(remarked_rows(wallet, "From Locker").size(), 1u) << "killed after the row";
      ASSERT_TRUE(cl.restart_service()) << cl.service().output();
      wait_recovery(cl.service());
    } else {
      ASSERT_GT(cl.fault("kind=drop&group=8&command=8&count=13&servers=" + servers_list(0, 13)), 0);
      ASSERT_EQ(post(cl.service(), "/api/locker/download", "locker_key=RCPT-DL-5120").status, 500);
      ASSERT_EQ(post(cl.service(), "/api/locker/download", "locker_key=RCPT-DL-5120").status, 200)
          << cl.service().main_log();
    }
    EXPECT_EQ(journals(wallet), 0u) << cl.service().main_log();
    const std::vector<LedgerRow> in = remarked_rows(wallet, "From Locker");
    ASSERT_FALSE(in.empty());
    const std::string text = receipt(wallet, in[0].task_id);
    ASSERT_NE(text, "") << "the row of task " << in[0].task_id << " has no receipt\n" << cl.service().main_log();
    EXPECT_EQ(member(text, "type"), "locker_download") << text;
    EXPECT_EQ(in_object(text, "totals", "total_deposited"), "3") << text;
    const int filed = std::stoi("0" + in_object(text, "totals", "bank_count")) +
                      std::stoi("0" + in_object(text, "totals", "fracked_count"));
    EXPECT_EQ(filed, 3) << text;
    const e2e::MoneyReport m = e2e::check_money(cl, {{wallet}, 4 * kUnitsPerZorbit});
    EXPECT_TRUE(m.problems.empty()) << m.text();
  }
}

// Ten servers refuse the second put into a locker (with sum, and the resend without sum that
// would complete it), so they list one coin of the locker and the other fifteen list three. The
// download moves on each server every coin it lists: all three are filed, none left under seeds
// no journal knows, whichever server answers first.
TEST(LockerReceiptsE2E, DownloadFilesEveryCoinAnyServerListsNotOnlyTheFirstServersList) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const std::string wallet = cl.data_root() + "/Wallets/Default";
  ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
  ASSERT_EQ(post(cl.service(), "/api/locker/upload", "amount=1&locker_key=RCPT-SPLIT-31").status, 200);
  std::vector<int> rules;
  for (const char* command : {"80", "82"})
    rules.push_back(cl.fault(std::string("kind=refuse&status=242&group=8&command=") + command +
                             "&servers=" + servers_list(0, 10)));
  for (int rule : rules) ASSERT_GT(rule, 0);
  post(cl.service(), "/api/locker/upload", "amount=2&locker_key=RCPT-SPLIT-31");
  for (int rule : rules) ASSERT_EQ(cl.sim_post("/fault/remove", "id=" + std::to_string(rule)).status, 200);
  int64_t put = 0;
  for (const LedgerRow& r : remarked_rows(wallet, "To Locker")) put -= r.amount_units;
  ASSERT_EQ(put, 3 * int64_t(kUnitsPerZorbit)) << cl.service().main_log();

  auto down = post(cl.service(), "/api/locker/download", "locker_key=RCPT-SPLIT-31");
  ASSERT_EQ(down.status, 200) << down.body << cl.service().main_log();
  EXPECT_EQ(member(down.body, "coins_found"), "3") << down.body;
  EXPECT_EQ(e2e::folder_coins(wallet, "Bank").units + e2e::folder_coins(wallet, "Fracked").units,
            4 * kUnitsPerZorbit);
  int64_t in = 0;
  for (const LedgerRow& r : remarked_rows(wallet, "From Locker")) in += r.amount_units;
  EXPECT_EQ(in, 3 * int64_t(kUnitsPerZorbit));
  const e2e::MoneyReport m = e2e::check_money(cl, {{wallet}, 4 * kUnitsPerZorbit});
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

}  // namespace
