// Lockers through the binary against the simulated servers: two service instances on two data
// roots trade coins through a locker (put by amount with make change, peek, download, a second
// download of the emptied locker, a key that names no locker); lost download answers and kills
// at the download's crash points end with every coin filed once; an upload killed once the
// servers answered is finished by the boot recovery; put without sum needs 13
// servers; the upload's selection replies; a busy wallet; and no locker key or authenticity
// number in any log or task file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/amount.h"
#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/money_invariants.h"
#include "e2e/recovery_test_util.h"
#include "e2e/wallet_test_util.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"

namespace {

using coin_test::files_in;
using coin_test::servers_list;
using recovery_test::remarked_rows;
using recovery_test::wait_recovery;
using wallet_test::enc;
using wallet_test::member;

constexpr int kSlowMs = 120000;

// Collects every coin held in the .bin files directly inside folder. A file may hold several
// coins, so the count can exceed the number of files. Names with another ending are skipped, and
// so is any file that coin_file_read_multi fails to read, so an unreadable file shows up as fewer
// coins rather than as an error.
std::vector<Coin> coins_in(const std::string& folder) {
  std::vector<Coin> out;
  for (const std::string& n : files_in(folder)) {
    // The size check must come first: for a name shorter than four characters, n.size() - 4 wraps
    // around and compare would throw.
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".bin") != 0) continue;
    std::vector<Coin> many;
    if (coin_file_read_multi(folder + "/" + n, &many) == RC_OK) out.insert(out.end(), many.begin(), many.end());
  }
  return out;
}

// The text of the object member `name` ("" when absent), for members nested in it.
std::string object_of(const std::string& json, const std::string& name) {
  // The pattern needs the brace right after the colon with no space between. The first match
  // anywhere in the text wins, even one that sits deeper inside another object.
  const size_t at = json.find("\"" + name + "\":{");
  if (at == std::string::npos) return "";
  // The pattern ends with that brace, so open is always the brace just matched.
  const size_t open = json.find('{', at);
  int depth = 0;
  // Counts braces from open and returns the span once the count falls back to zero. For {"a":{}}
  // the depth runs 1, 2, 1, 0 and the whole text is returned. Braces inside string values are
  // counted too, and unbalanced text gives "".
  for (size_t i = open; i < json.size(); ++i) {
    if (json[i] == '{') ++depth;
    if (json[i] == '}' && --depth == 0) return json.substr(open, i - open + 1);
  }
  return "";
}

// Only Bank and Fracked count. Coins in Locker, Held, Suspect or any other folder are left out,
// which is why an upload lowers this figure even though its coin records stay in Locker.
uint64_t spendable(const std::string& wallet) {
  return e2e::folder_coins(wallet, "Bank").units + e2e::folder_coins(wallet, "Fracked").units;
}

// Renders the 16 bytes of one authenticity number as lowercase hex, the form owned_on compares
// with the simulator's numbers.
std::string hex(const uint8_t* p) { return hex_lower(p, 16); }

// The numbers the simulator's servers hold for a coin ("" where unknown).
std::vector<std::string> sim_numbers(e2e::Cluster& cl, int dn, uint32_t sn) {
  return coin_test::numbers_in(
      cl.sim_get("/coin?denomination=" + std::to_string(dn) + "&serial=" + std::to_string(sn)).body);
}

// Servers holding exactly the numbers of the coin's file.
int owned_on(e2e::Cluster& cl, const Coin& c) {
  // The result runs from 0, where no server accepts the file's numbers (the coin has moved away),
  // to 25, where every server accepts them. If the simulator lists fewer than 25 numbers, only
  // those are compared.
  const std::vector<std::string> n = sim_numbers(cl, c.denomination, c.serial_number);
  int held = 0;
  for (int i = 0; i < 25 && i < int(n.size()); ++i) held += n[i] == hex(c.an[i]) ? 1 : 0;
  return held;
}

// Every call goes as a urlencoded form and waits up to kSlowMs. Callers pass through enc any value
// that may need escaping.
testsupport::HttpReply post(e2e::Service& svc, const std::string& route, const std::string& form) {
  return svc.post(route, form, "application/x-www-form-urlencoded", kSlowMs);
}

// Every file of main.log and the task folder of a data root, as one text.
std::string logs_and_tasks(const std::string& data_root) {
  std::string all = testsupport::read_file(data_root + "/main.log");
  std::vector<std::string> names;
  // Only files directly in Tasks are read, and they are appended after main.log in list order.
  list_dir(data_root + "/Tasks", LIST_FILES, &names);
  for (const std::string& n : names) all += testsupport::read_file(data_root + "/Tasks/" + n);
  return all;
}

TEST(LockerE2E, TwoInstancesTradeTwelveZorbitThroughALocker) {
  e2e::Cluster cl;
  e2e::ClusterOptions o;
  // One extra service gives a second instance, B, with a data root of its own, so A and B keep
  // separate wallets.
  o.extra_services = 1;
  ASSERT_TRUE(cl.start(o)) << cl.sim_output();
  e2e::Service& a = cl.service(0);
  e2e::Service& b = cl.service(1);
  const std::string wa = a.data_root() + "/Wallets/Default";
  const std::string wb = b.data_root() + "/Wallets/Default";
  // Upload 12 leaves A with 8 spendable, so this mint gives A 20 zorbit in its Bank.
  ASSERT_FALSE(cl.mint("1:2", wa + "/Bank").empty());
  // The log scan at the end searches for this exact text.
  const std::string key = "ZQX7-4411-LOCKER-KEY";

  // B holds no coin, so it asks with locker-derived keys; a key that names no locker is refused.
  auto none = post(b, "/api/locker/download", "locker_key=" + enc("NOPE-9999-NOTHING-HERE"));
  // A key that names no locker fails with status 500 and code 25, and it leaves B's wallet
  // untouched: no coin, nothing graded, no ledger row.
  ASSERT_EQ(none.status, 500) << none.body;
  EXPECT_EQ(member(none.body, "message"), "Locker download failed");
  EXPECT_EQ(member(none.body, "kovra_status_code"), "25") << none.body;
  EXPECT_EQ(member(none.body, "operation"), "locker_download");
  EXPECT_EQ(spendable(wb), 0u);
  EXPECT_TRUE(files_in(wb + "/Grade").empty());
  EXPECT_TRUE(remarked_rows(wb, "From Locker").empty());

  // Uploading 12 out of 20 takes three coins, a 10 and two 1s as the peek below shows, so the
  // upload made change.
  auto up = post(a, "/api/locker/upload", "amount=12&locker_key=" + enc(key));
  ASSERT_EQ(up.status, 200) << up.body << a.main_log();
  EXPECT_EQ(member(up.body, "operation"), "locker_upload");
  EXPECT_EQ(member(up.body, "coins_uploaded"), "3");
  EXPECT_EQ(member(up.body, "amount_uploaded"), "12");
  EXPECT_EQ(member(up.body, "successful_uploads"), "25");
  EXPECT_EQ(member(up.body, "message"), "Coins uploaded to locker successfully");
  // The consensus count sits two levels down, in the locker object inside the receipt object,
  // hence the two object_of calls.
  EXPECT_EQ(member(object_of(object_of(up.body, "receipt"), "locker"), "kovra_consensus"), "25") << up.body;
  EXPECT_EQ(cl.wait_task(member(up.body, "task_id"), 10000), "success");
  // 20 - 12 = 8 zorbit stay spendable in A.
  EXPECT_EQ(spendable(wa), 8u * kUnitsPerZorbit);
  const std::vector<Coin> records = coins_in(wa + "/Locker");
  ASSERT_EQ(records.size(), 3u);
  // A keeps a record of each uploaded coin in its Locker folder. An owned_on count of 0 shows that
  // no server still accepts the numbers in those records.
  for (const Coin& c : records) EXPECT_EQ(owned_on(cl, c), 0) << "the sender can no longer spend " << c.serial_number;

  // B peeks with only the key, before any coin has moved to it.
  auto peek = post(b, "/api/locker/peek", "locker_key=" + enc(key));
  ASSERT_EQ(peek.status, 200) << peek.body;
  const std::string coins = object_of(peek.body, "coins");
  EXPECT_EQ(member(coins, "coin_count"), "3") << peek.body;
  EXPECT_EQ(member(coins, "total_value"), "12") << peek.body;
  // Denominations are keyed by their value text, and the counts come back as strings: one "10" and
  // two "1".
  EXPECT_EQ(member(object_of(coins, "denominations"), "10"), "1") << peek.body;
  EXPECT_EQ(member(object_of(coins, "denominations"), "1"), "2") << peek.body;

  auto down = post(b, "/api/locker/download", "locker_key=" + enc(key));
  ASSERT_EQ(down.status, 200) << down.body << b.main_log();
  EXPECT_EQ(member(down.body, "coins_found"), "3");
  EXPECT_EQ(member(down.body, "coins_saved"), "3");
  EXPECT_EQ(member(down.body, "total_value"), "12");
  EXPECT_EQ(member(down.body, "graded_to_bank"), "3");
  EXPECT_EQ(spendable(wb), 12u * kUnitsPerZorbit);
  // Every coin B filed in Bank is accepted by all 25 servers.
  for (const Coin& c : coins_in(wb + "/Bank")) EXPECT_EQ(owned_on(cl, c), 25) << c.serial_number;
  std::vector<std::string> suspect;
  list_dir(wb + "/Suspect", LIST_FILES, &suspect);
  // An empty Suspect folder shows that the download's journal was removed once it finished.
  EXPECT_TRUE(suspect.empty()) << "no download journal left";

  // The sender's "To Locker" row carries the value as negative units, with the key as its
  // description. The receiver's "From Locker" row is positive, and each side's receipt is named
  // after its task id.
  const std::vector<LedgerRow> out = remarked_rows(wa, "To Locker");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].amount_units, -12 * int64_t(kUnitsPerZorbit));
  EXPECT_EQ(out[0].description, key);
  const std::vector<LedgerRow> in = remarked_rows(wb, "From Locker");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].amount_units, 12 * int64_t(kUnitsPerZorbit));
  EXPECT_TRUE(exists(wa + "/Receipts/" + member(up.body, "task_id") + ".json"));
  EXPECT_TRUE(exists(wb + "/Receipts/" + member(down.body, "task_id") + ".json"));

  // A second download of the emptied locker still succeeds. It finds 0 coins and leaves B's
  // balance as it was.
  auto again = post(b, "/api/locker/download", "locker_key=" + enc(key));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(member(again.body, "coins_found"), "0");
  EXPECT_EQ(spendable(wb), 12u * kUnitsPerZorbit);
  // The emptied locker peeks as empty: every one of the twenty codes present, at 0.
  auto empty = post(a, "/api/locker/peek", "locker_key=" + enc(key));
  ASSERT_EQ(empty.status, 200) << empty.body;
  const std::string none_left = object_of(empty.body, "coins");
  EXPECT_EQ(member(none_left, "coin_count"), "0");
  const std::string codes = object_of(none_left, "denominations");
  // Six codes are checked by name; the colon count below checks that twenty entries are present.
  // That count holds only while no value in the object contains a colon.
  for (const char* name : {"0.00000001", "0.01", "1", "10", "1000000", "100000000000"})
    EXPECT_EQ(member(codes, name), "0") << name << " " << codes;
  EXPECT_EQ(std::count(codes.begin(), codes.end(), ':'), 20) << codes;

  // No key and no authenticity number in either instance's log or task files.
  std::vector<std::string> numbers;
  // Gathers the numbers the servers hold now for every coin of both wallets, Locker records
  // included. These are the servers' current numbers, not the ones in the files.
  for (const std::string& w : {wa, wb})
    for (const char* f : {"/Bank", "/Fracked", "/Locker"})
      for (const Coin& c : coins_in(w + f))
        for (const std::string& n : sim_numbers(cl, c.denomination, c.serial_number))
          if (!n.empty()) numbers.push_back(n);
  // Makes sure the scan below is not run against an empty list.
  ASSERT_FALSE(numbers.empty());
  for (e2e::Service* s : {&a, &b}) {
    const std::string text = logs_and_tasks(s->data_root());
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(text.find("NOPE-9999-NOTHING-HERE"), std::string::npos);
    for (const std::string& n : numbers) {
      EXPECT_EQ(text.find(n), std::string::npos) << n;
      // Each number is searched for in uppercase as well, so it is caught whichever case a log
      // uses for hex.
      std::string upper = n;
      for (char& ch : upper) ch = char(toupper(ch));
      EXPECT_EQ(text.find(upper), std::string::npos) << upper;
    }
  }
}

// A fixture with one service. Tests call start first; it mints bank_coins into the Default
// wallet's Bank unless the text is empty. A failed ASSERT inside start ends only start, not the
// test.
class LockerOneInstance : public ::testing::Test {
 protected:
  void start(const std::string& bank_coins) {
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    wallet = cl.data_root() + "/Wallets/Default";
    if (!bank_coins.empty()) {
      ASSERT_FALSE(cl.mint(bank_coins, wallet + "/Bank").empty());
    }
  }
  testsupport::HttpReply call(const std::string& route, const std::string& form) {
    return post(cl.service(), route, form);
  }
  e2e::Cluster cl;
  std::string wallet;
};

// With four zorbit minted, uploading 3 leaves 1 spendable.
TEST_F(LockerOneInstance, DownloadWhoseAnswersFiveServersDropFilesEveryCoinFracked) {
  start("0:4");
  ASSERT_EQ(call("/api/locker/upload", "amount=3&locker_key=DROP-1234").status, 200);
  ASSERT_EQ(spendable(wallet), 1u * kUnitsPerZorbit);
  // Five servers move the coins under their seeds, but their answers never arrive.
  ASSERT_GT(cl.fault("kind=drop&group=8&command=8&count=5&servers=" + servers_list(0, 5)), 0);
  auto down = call("/api/locker/download", "locker_key=DROP-1234");
  ASSERT_EQ(down.status, 200) << down.body << cl.service().main_log();
  EXPECT_EQ(member(down.body, "coins_found"), "3");
  EXPECT_EQ(member(down.body, "graded_to_fracked"), "3");
  const std::vector<Coin> fracked = coins_in(wallet + "/Fracked");
  ASSERT_EQ(fracked.size(), 3u);
  for (const Coin& c : fracked) EXPECT_EQ(owned_on(cl, c), 25) << "seeded numbers on every server";
  EXPECT_EQ(spendable(wallet), 4u * kUnitsPerZorbit);
  // Authentication moves the three fracked coins to Bank, giving four zorbit there.
  auto auth = call("/api/health/authenticate", "wallet=Default");
  ASSERT_EQ(auth.status, 200) << auth.body;
  // The test waits only if the reply names a task.
  if (!member(auth.body, "task_id").empty()) cl.wait_task(member(auth.body, "task_id"));
  EXPECT_TRUE(files_in(wallet + "/Fracked").empty());
  EXPECT_EQ(e2e::folder_coins(wallet, "Bank").units, 4u * kUnitsPerZorbit);
}

TEST(LockerE2E, DownloadKilledAtEachCrashPointFilesEveryCoinOnce) {
  const struct {
    const char* point;
    const char* key;
  } cases[] = {{"locker_download:journaled", "KILL-J"}, {"locker_download:answered", "KILL-A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    e2e::Cluster cl;
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    const std::string wallet = cl.data_root() + "/Wallets/Default";
    ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
    ASSERT_EQ(post(cl.service(), "/api/locker/upload", std::string("amount=3&locker_key=") + c.key).status, 200);
    // The restart sets the crash point in the environment. The download's reply goes unchecked,
    // because the process dies during the request.
    ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", c.point}})) << cl.service().output();
    post(cl.service(), "/api/locker/download", std::string("locker_key=") + c.key);
    // Exit code 86 is taken as the sign that the named crash point fired.
    ASSERT_EQ(cl.service().wait_exit(60000), 86) << "the crash point never fired\n" << cl.service().main_log();
    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
    wait_recovery(cl.service());
    // The boot recovery took the journal for interrupted work and filed the coins by itself.
    EXPECT_EQ(spendable(wallet), 4u * kUnitsPerZorbit) << cl.service().main_log();
    // A second download must add nothing. There are still four coins in total, each accepted by at
    // least 13 servers, and the ledger carries the 3 zorbit once.
    auto again = post(cl.service(), "/api/locker/download", std::string("locker_key=") + c.key);
    ASSERT_EQ(again.status, 200) << again.body << cl.service().main_log();
    std::vector<Coin> all = coins_in(wallet + "/Bank");
    for (const Coin& x : coins_in(wallet + "/Fracked")) all.push_back(x);
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(spendable(wallet), 4u * kUnitsPerZorbit);
    for (const Coin& x : all) EXPECT_GE(owned_on(cl, x), 13) << x.serial_number;
    std::vector<std::string> suspect;
    list_dir(wallet + "/Suspect", LIST_FILES, &suspect);
    EXPECT_TRUE(suspect.empty()) << "no download journal left";
    int64_t in = 0;
    for (const LedgerRow& r : remarked_rows(wallet, "From Locker")) in += r.amount_units;
    EXPECT_EQ(in, 3 * int64_t(kUnitsPerZorbit)) << "the value filed is on the ledger once";
    // The download the recovery finished has its receipt, like one that finished on its own.
    std::vector<std::string> receipts;
    list_dir(wallet + "/Receipts", LIST_FILES, &receipts);
    int downloads = 0;
    for (const std::string& n : receipts) {
      const std::string text = testsupport::read_file(wallet + "/Receipts/" + n);
      const size_t at = text.find("\"total_deposited\"");
      if (text.find("\"locker_download\"") == std::string::npos || at == std::string::npos) continue;
      // The quoted key "\"total_deposited\"" is 17 characters long, so the search starts right
      // after it and skips the colon, spaces and quotes. For "total_deposited": 3 the first kept
      // character is '3', which counts. The empty second download's receipt starts with '0' and is
      // not counted.
      const size_t value = text.find_first_not_of(": \"", at + 17);
      if (value != std::string::npos && text[value] != '0') ++downloads;
    }
    EXPECT_EQ(downloads, 1) << "the recovered download has one receipt with its value";
  }
}

// The statuses of the download tasks in a data root's task folder.
std::vector<std::string> download_task_statuses(const std::string& data_root) {
  std::vector<std::string> names, statuses;
  list_dir(data_root + "/Tasks", LIST_FILES, &names);
  for (const std::string& n : names) {
    const std::string text = testsupport::read_file(data_root + "/Tasks/" + n);
    if (text.find("\"locker_download\"") != std::string::npos) statuses.push_back(member(text, "status"));
  }
  return statuses;
}

// A kill once the coins are filed, on either side of the journal's removal: the download's task
// and receipt are already written, so the next start leaves the task complete (never failed as
// orphaned) and finishes nothing twice.
TEST(LockerE2E, DownloadKilledAfterFilingKeepsItsCompletedTaskAndReceipt) {
  const struct {
    const char* point;
    const char* key;
    // Whether an "ldl-" journal is still in Suspect when the kill happens: yes at filed, no at
    // settled.
    bool journal_left;
  } cases[] = {{"locker_download:filed", "KILL-F", true}, {"locker_download:settled", "KILL-S", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    e2e::Cluster cl;
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    const std::string wallet = cl.data_root() + "/Wallets/Default";
    ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
    ASSERT_EQ(post(cl.service(), "/api/locker/upload", std::string("amount=3&locker_key=") + c.key).status, 200);
    ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", c.point}})) << cl.service().output();
    post(cl.service(), "/api/locker/download", std::string("locker_key=") + c.key);
    ASSERT_EQ(cl.service().wait_exit(60000), 86) << "the crash point never fired\n" << cl.service().main_log();
    // Before any restart there is exactly one download task, and it already reads success.
    EXPECT_EQ(download_task_statuses(cl.data_root()), std::vector<std::string>{"success"});
    size_t journals = 0;
    // rfind with position 0 is a prefix test: it counts names that start with "ldl-".
    for (const std::string& n : files_in(wallet + "/Suspect")) journals += n.rfind("ldl-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(journals, c.journal_left ? 1u : 0u);

    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
    wait_recovery(cl.service());
    EXPECT_EQ(download_task_statuses(cl.data_root()), std::vector<std::string>{"success"})
        << cl.service().main_log();
    EXPECT_TRUE(files_in(wallet + "/Suspect").empty()) << "no download journal left";
    EXPECT_EQ(spendable(wallet), 4u * kUnitsPerZorbit);
    int64_t in = 0;
    for (const LedgerRow& r : remarked_rows(wallet, "From Locker")) in += r.amount_units;
    EXPECT_EQ(in, 3 * int64_t(kUnitsPerZorbit)) << "the value filed is on the ledger once";
    int receipts = 0;
    for (const std::string& n : files_in(wallet + "/Receipts"))
      receipts += testsupport::read_file(wallet + "/Receipts/" + n).find("\"locker_download\"") != std::string::npos;
    EXPECT_EQ(receipts, 1) << "one receipt for the download";
  }
}

// A download whose "From Locker" row the ledger refuses keeps its journal: the coins are filed,
// and finishing the journal at the next start writes the row once and files no coin twice.
TEST(LockerE2E, DownloadWhoseRowIsRefusedKeepsItsJournalUntilTheRowStands) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const std::string wallet = cl.data_root() + "/Wallets/Default";
  ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
  ASSERT_EQ(post(cl.service(), "/api/locker/upload", "amount=3&locker_key=ROW-REFUSED").status, 200);
  // The ledger cannot be read nor rewritten while a folder stands in its place.
  const std::string ledger = wallet + "/transactions.csv";
  // The ledger's content is saved so it can be put back after the folder trick.
  const std::string saved = testsupport::read_file(ledger);
  ASSERT_FALSE(saved.empty());
  // The file is removed and a folder is made under the same name, so any read or rewrite of the
  // ledger fails.
  ASSERT_EQ(::unlink(ledger.c_str()), 0);
  ASSERT_EQ(::mkdir(ledger.c_str(), 0700), 0);
  post(cl.service(), "/api/locker/download", "locker_key=ROW-REFUSED");
  // The coins are filed even though the row is refused, and the journal stays because the row is
  // still owed.
  EXPECT_EQ(spendable(wallet), 4u * kUnitsPerZorbit) << cl.service().main_log();
  size_t journals = 0;
  for (const std::string& n : files_in(wallet + "/Suspect")) journals += n.rfind("ldl-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(journals, 1u) << "the row is still due";
  ASSERT_EQ(::rmdir(ledger.c_str()), 0);
  // The ledger is restored before the restart, so the recovery can write the row.
  ASSERT_EQ(durable_write(ledger, saved), RC_OK);
  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  wait_recovery(cl.service());
  // Asked again, the download finds nothing more to file or write down.
  ASSERT_EQ(post(cl.service(), "/api/locker/download", "locker_key=ROW-REFUSED").status, 200);
  EXPECT_TRUE(files_in(wallet + "/Suspect").empty()) << cl.service().main_log();
  std::vector<Coin> all = coins_in(wallet + "/Bank");
  for (const Coin& x : coins_in(wallet + "/Fracked")) all.push_back(x);
  EXPECT_EQ(all.size(), 4u);
  int64_t in = 0;
  for (const LedgerRow& r : remarked_rows(wallet, "From Locker")) in += r.amount_units;
  EXPECT_EQ(in, 3 * int64_t(kUnitsPerZorbit)) << "the value filed is on the ledger once";
  // The money check over this wallet, against 4 zorbit in all, must report no problem.
  const e2e::MoneyReport m = e2e::check_money(cl, {{wallet}, 4 * kUnitsPerZorbit});
  EXPECT_TRUE(m.problems.empty()) << m.text();
}

TEST(LockerE2E, UploadKilledAfterTheAnswersIsFinishedByTheBootRecovery) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const std::string wallet = cl.data_root() + "/Wallets/Default";
  ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
  const std::string key = "KILL-PUT-7731";
  // The kill is set for the point just after the servers answered the put.
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "locker_put:answered"}})) << cl.service().output();
  post(cl.service(), "/api/locker/upload", "amount=3&locker_key=" + enc(key));
  ASSERT_EQ(cl.service().wait_exit(60000), 86) << "the crash point never fired\n" << cl.service().main_log();
  // The servers hold three coins in the locker; their files wait in the holding folder, out of
  // Bank, and only the journal knows the key.
  EXPECT_EQ(coins_in(wallet + "/Bank").size(), 1u);
  EXPECT_EQ(coins_in(wallet + "/Held").size(), 3u);
  EXPECT_TRUE(files_in(wallet + "/Locker").empty());
  EXPECT_TRUE(remarked_rows(wallet, "To Locker").empty());
  std::vector<std::string> journals;
  for (const std::string& n : files_in(wallet + "/Suspect"))
    if (n.rfind("lput-", 0) == 0 && n.size() > 13 && n.compare(n.size() - 8, 8, ".journal") == 0) journals.push_back(n);
  ASSERT_EQ(journals.size(), 1u);

  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  wait_recovery(cl.service());
  const std::vector<Coin> retired = coins_in(wallet + "/Locker");
  EXPECT_EQ(retired.size(), 3u) << cl.service().main_log();
  // An owned_on count of 0 shows that the servers no longer accept the numbers in the moved coins'
  // records.
  for (const Coin& c : retired) EXPECT_EQ(owned_on(cl, c), 0) << "in the locker: " << c.serial_number;
  const std::vector<Coin> bank = coins_in(wallet + "/Bank");
  ASSERT_EQ(bank.size(), 1u);
  // The coin left in Bank is not one of the coins that moved.
  for (const Coin& c : retired) EXPECT_NE(c.serial_number, bank[0].serial_number);
  EXPECT_EQ(spendable(wallet), 1u * kUnitsPerZorbit);
  EXPECT_TRUE(files_in(wallet + "/Suspect").empty()) << "the put journal is gone";
  const std::vector<LedgerRow> out = remarked_rows(wallet, "To Locker");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].amount_units, -3 * int64_t(kUnitsPerZorbit));
  EXPECT_EQ(out[0].description, key);
  // The task named by the recovered row finishes as success.
  EXPECT_EQ(cl.wait_task(out[0].task_id, 10000), "success");

  // Another start finds nothing left to finish: still one row.
  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  wait_recovery(cl.service());
  EXPECT_EQ(remarked_rows(wallet, "To Locker").size(), 1u);

  // The key still opens the locker with everything the put moved.
  auto down = post(cl.service(), "/api/locker/download", "locker_key=" + enc(key));
  ASSERT_EQ(down.status, 200) << down.body << cl.service().main_log();
  EXPECT_EQ(member(down.body, "coins_found"), "3");
  EXPECT_EQ(member(down.body, "total_value"), "3");
  EXPECT_EQ(spendable(wallet), 4u * kUnitsPerZorbit);
}

// A put killed after its commit wrote the row and the task, before its journal went: the next
// start settles the journal again without a second row, and the task stays complete.
TEST(LockerE2E, UploadKilledBeforeItsJournalGoesKeepsOneRowAndItsTask) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const std::string wallet = cl.data_root() + "/Wallets/Default";
  ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "locker_put:committed"}})) << cl.service().output();
  post(cl.service(), "/api/locker/upload", "amount=3&locker_key=COMMIT-KILL");
  ASSERT_EQ(cl.service().wait_exit(60000), 86) << "the crash point never fired\n" << cl.service().main_log();
  // Here the commit had already moved the records to Locker and written the row before the kill.
  EXPECT_EQ(coins_in(wallet + "/Locker").size(), 3u);
  ASSERT_EQ(remarked_rows(wallet, "To Locker").size(), 1u);
  const std::string task_id = remarked_rows(wallet, "To Locker")[0].task_id;
  const std::string task = testsupport::read_file(cl.data_root() + "/Tasks/" + task_id + ".json");
  // The task file reads success on disk while the "lput-" journal is still in Suspect.
  EXPECT_NE(task.find("\"success\""), std::string::npos) << "the task is written before the journal goes: " << task;
  size_t journals = 0;
  for (const std::string& n : files_in(wallet + "/Suspect")) journals += n.rfind("lput-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(journals, 1u);

  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  wait_recovery(cl.service());
  EXPECT_TRUE(files_in(wallet + "/Suspect").empty()) << cl.service().main_log();
  EXPECT_EQ(remarked_rows(wallet, "To Locker").size(), 1u) << "the row stands once";
  EXPECT_EQ(coins_in(wallet + "/Locker").size(), 3u);
  EXPECT_EQ(spendable(wallet), 1u * kUnitsPerZorbit);
  EXPECT_EQ(cl.wait_task(task_id, 10000), "success");
}

TEST(LockerE2E, PutWithoutSumNeedsThirteenServers) {
  const struct {
    int refusing;
    bool accepted;
  } cases[] = {{13, false}, {12, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusing);
    e2e::Cluster cl;
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    const std::string wallet = cl.data_root() + "/Wallets/Default";
    ASSERT_FALSE(cl.mint("0:2", wallet + "/Bank").empty());
    // The refusal fault applies to the first c.refusing servers.
    ASSERT_GT(cl.fault("kind=refuse&group=8&command=80&servers=" + servers_list(0, c.refusing)), 0);
    auto put = post(cl.service(), "/api/locker/put-no-sum", "amount=2&locker_key=NOSUM-1");
    if (!c.accepted) {
      ASSERT_EQ(put.status, 500) << put.body;
      EXPECT_EQ(member(put.body, "message"), "Put failed - no coins accepted by KOVRA consensus");
      EXPECT_EQ(member(put.body, "coins_accepted"), "0");
      EXPECT_EQ(member(put.body, "coins_sent"), "2");
      EXPECT_EQ(member(put.body, "kovra_responded"), "12");
      EXPECT_EQ(member(put.body, "detail"), "Insufficient KOVRA responses");
      // On refusal, both coins stay in Bank, nothing goes to Locker, and no row is written.
      EXPECT_EQ(files_in(wallet + "/Bank").size(), 2u);
      EXPECT_TRUE(files_in(wallet + "/Locker").empty());
      EXPECT_TRUE(remarked_rows(wallet, "To Locker").empty());
      continue;
    }
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(member(put.body, "coins_accepted"), "2");
    EXPECT_EQ(member(put.body, "coins_moved"), "2");
    EXPECT_EQ(member(put.body, "value_accepted"), "2");
    EXPECT_EQ(member(put.body, "kovra_responded"), "13");
    // An exact text match: it depends on there being no spaces around the colons and commas.
    EXPECT_NE(put.body.find("\"kovra_pass\":13,\"accepted\":true"), std::string::npos) << put.body;
    EXPECT_TRUE(files_in(wallet + "/Bank").empty());
    EXPECT_EQ(coins_in(wallet + "/Locker").size(), 2u);
    const std::vector<LedgerRow> out = remarked_rows(wallet, "To Locker");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].amount_units, -2 * int64_t(kUnitsPerZorbit));
    // Faults are cleared first, so the refusal cannot touch the peek.
    ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
    auto peek = post(cl.service(), "/api/locker/peek", "locker_key=NOSUM-1");
    EXPECT_EQ(member(object_of(peek.body, "coins"), "coin_count"), "2") << peek.body;
  }
}

TEST_F(LockerOneInstance, UploadSelectionRepliesAndFrackedDenomination) {
  // With no coin at all, an upload answers 404.
  start("");
  auto empty = call("/api/locker/upload", "amount=1&locker_key=SEL-1");
  EXPECT_EQ(empty.status, 404) << empty.body;
  EXPECT_EQ(member(empty.body, "message"), "No coins in wallet");

  ASSERT_FALSE(cl.mint("-2:1", wallet + "/Fracked").empty());
  ASSERT_FALSE(cl.mint("0:3", wallet + "/Bank").empty());
  // The single-coin put takes the only coin in Fracked, which then stands empty.
  auto one = call("/api/locker/put-one-coin", "denomination=0.01&locker_key=SEL-1");
  ASSERT_EQ(one.status, 200) << one.body << cl.service().main_log();
  EXPECT_EQ(member(one.body, "message"), "Single coin uploaded to locker");
  EXPECT_EQ(member(one.body, "denomination"), "0.01");
  EXPECT_TRUE(files_in(wallet + "/Fracked").empty());

  // The 2.7 asked for is reported and uploaded as 2. This route leaves 3 - 2 = 1 zorbit.
  auto whole = call("/api/transactions/locker/upload", "amount=2.7&locker_key=SEL-2");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(member(whole.body, "amount_requested"), "2");
  EXPECT_EQ(member(whole.body, "amount_uploaded"), "2");
  EXPECT_EQ(spendable(wallet), 1u * kUnitsPerZorbit);

  const struct {
    const char* form;
    int status;
    const char* message;
  } cases[] = {
      {"amount=5&locker_key=SEL-3", 400, "Insufficient funds"},
      {"amount=0&locker_key=SEL-3", 400, "Invalid amount - must be positive"},
      {"amount=-2&locker_key=SEL-3", 400, "Invalid amount - must be positive"},
      {"denomination=0.5&locker_key=SEL-3", 400, nullptr},
      {"denomination=10&locker_key=SEL-3", 404, "No coin of requested denomination found in Bank or Fracked"},
      {"amount=1", 400, "Missing required parameter: locker_key"},
      {"locker_key=SEL-3", 400, "Missing required parameter: amount or denomination"},
  };
  for (const auto& c : cases) {
    auto r = call("/api/locker/upload", c.form);
    EXPECT_EQ(r.status, c.status) << c.form << " " << r.body;
    if (c.message) {
      EXPECT_EQ(member(r.body, "message"), c.message) << c.form;
    }
  }
  // The refusal for lack of funds echoes the amount asked, the balance, what is available and the
  // key. The balance stays at 1.
  auto poor = call("/api/locker/upload", "amount=5&locker_key=SEL-3");
  EXPECT_EQ(member(poor.body, "amount_requested"), "5");
  EXPECT_EQ(member(poor.body, "wallet_balance"), "1");
  EXPECT_EQ(member(poor.body, "available"), "1");
  EXPECT_EQ(member(poor.body, "locker_key"), "SEL-3");
  EXPECT_EQ(spendable(wallet), 1u * kUnitsPerZorbit);
}

TEST_F(LockerOneInstance, UploadFromAWalletADepositHoldsIsBusy) {
  start("0:2");
  // The delay fault slows the servers, so the deposit stays in progress while the upload is tried.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=3000&group=1&command=20"), 0);
  ASSERT_FALSE(cl.mint("0:2", cl.dir() + "/in").empty());
  auto dep = call("/api/transactions/deposit", "wallet=Default&source_folder=" + enc(cl.dir() + "/in"));
  ASSERT_EQ(dep.status, 200) << dep.body;
  // Wait until the deposit is inside its POWN, holding the wallet.
  for (int i = 0; i < 200; ++i) {
    std::string body;
    cl.wait_task(member(dep.body, "task_id"), 1, &body);
    const size_t at = body.find("\"phase\"");
    // "\"phase\"" is 7 characters long, so the search from at + 8 starts past the colon and finds
    // the value's opening quote. The four characters after that quote are compared with POWN.
    if (at != std::string::npos && body.compare(body.find('"', at + 8) + 1, 4, "POWN") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  testsupport::HttpReply busy = call("/api/locker/upload", "amount=1&locker_key=BUSY-1");
  // A busy wallet answers 409. Once the deposit ends, Bank holds 2 + 2 files and there is no "To
  // Locker" row, showing the refused upload moved nothing.
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(member(busy.body, "message"), "Wallet is busy");
  EXPECT_EQ(cl.wait_task(member(dep.body, "task_id")), "success");
  EXPECT_EQ(files_in(wallet + "/Bank").size(), 4u) << "the refused upload moved nothing";
  EXPECT_TRUE(remarked_rows(wallet, "To Locker").empty());
}

}  // namespace

namespace {

TEST(LockerE2E, DownloadReachingTwelveServersIsFinishedByTheNextDownloadWithTheKey) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const std::string wallet = cl.data_root() + "/Wallets/Default";
  ASSERT_FALSE(cl.mint("0:4", wallet + "/Bank").empty());
  ASSERT_EQ(post(cl.service(), "/api/locker/upload", "amount=3&locker_key=HALF-77").status, 200);
  // Thirteen servers move the coins under their seeds but their answers are lost.
  ASSERT_GT(cl.fault("kind=drop&group=8&command=8&count=13&servers=" + servers_list(0, 13)), 0);
  auto first = post(cl.service(), "/api/locker/download", "locker_key=HALF-77");
  // The first download fails with 12 successes and reports the download as pending. Nothing is
  // filed and no row is written.
  ASSERT_EQ(first.status, 500) << first.body;
  EXPECT_EQ(member(first.body, "message"), "Locker download failed");
  EXPECT_EQ(member(first.body, "kovra_success"), "12");
  EXPECT_EQ(member(first.body, "download_pending"), "true");
  EXPECT_EQ(spendable(wallet), 1u * kUnitsPerZorbit);
  EXPECT_TRUE(remarked_rows(wallet, "From Locker").empty());

  // The second download with the same key recovers all three coins to Bank, each accepted by all
  // 25 servers. The journal is gone and the row is written once.
  auto second = post(cl.service(), "/api/locker/download", "locker_key=HALF-77");
  ASSERT_EQ(second.status, 200) << second.body << cl.service().main_log();
  EXPECT_EQ(member(second.body, "coins_found"), "3");
  EXPECT_EQ(member(second.body, "coins_recovered"), "3");
  EXPECT_EQ(member(second.body, "graded_to_bank"), "3");
  EXPECT_EQ(spendable(wallet), 4u * kUnitsPerZorbit);
  for (const Coin& c : coins_in(wallet + "/Bank")) EXPECT_EQ(owned_on(cl, c), 25) << c.serial_number;
  std::vector<std::string> suspect;
  list_dir(wallet + "/Suspect", LIST_FILES, &suspect);
  EXPECT_TRUE(suspect.empty()) << "no download journal left";
  const std::vector<LedgerRow> in = remarked_rows(wallet, "From Locker");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].amount_units, 3 * int64_t(kUnitsPerZorbit));
}

TEST(LockerE2E, CoinThatOneServerListsNeverReachesTheBalance) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output();
  const std::string wallet = cl.data_root() + "/Wallets/Default";
  // The Default wallet's Bank gets its coins here, and Other starts empty.
  ASSERT_FALSE(cl.mint("0:1,1:1", wallet + "/Bank").empty());
  ASSERT_EQ(post(cl.service(), "/api/wallets/create", "wallet_path=Other").status, 200);
  const std::string other = cl.data_root() + "/Wallets/Other";
  // A key coin of its own, so no request is keyed by the coin the put leaves half moved.
  ASSERT_EQ(post(cl.service(), "/api/wallets/create", "wallet_path=encryption_keys").status, 200);
  ASSERT_FALSE(cl.mint("0:1", cl.data_root() + "/Wallets/encryption_keys/Bank").empty());
  // Only server 24 takes the coin into the locker: the put fails, but that server lists it.
  ASSERT_GT(cl.fault("kind=refuse&group=8&command=80&servers=" + servers_list(0, 24)), 0);
  // The put without sum fails with 500 while only one server takes the coin.
  ASSERT_EQ(post(cl.service(), "/api/locker/put-no-sum", "amount=1&locker_key=LIAR-5").status, 500);
  // Faults are cleared, so the download below reaches every server.
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  // The download goes into Other. It finds the one coin, yet grades none to Bank and counts 0
  // value. Other stays at 0, and its "From Locker" row, written once, carries 0 units.
  auto down = post(cl.service(), "/api/locker/download", "wallet=Other&locker_key=LIAR-5");
  ASSERT_EQ(down.status, 200) << down.body << cl.service().main_log();
  EXPECT_EQ(member(down.body, "coins_found"), "1") << cl.service().main_log();
  EXPECT_EQ(member(down.body, "graded_to_bank"), "0");
  EXPECT_EQ(member(down.body, "total_value"), "0");
  EXPECT_EQ(spendable(other), 0u);
  const std::vector<LedgerRow> in = remarked_rows(other, "From Locker");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].amount_units, 0);
}

}  // namespace
