// Deposit end to end: the real binary against the simulated servers. Coin files go in, owned and
// graded coins come out, with their ledger row and receipt, whatever happens in between: servers
// that refuse, fail or lose answers, bad files, and a process killed at every phase boundary.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json_scan.h"
#include "coins/coin.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/denomination.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

// Drives the deposit service end to end over HTTP: each test starts an e2e::Cluster, mints coin
// files through the simulator, posts a deposit or import form, and polls the task until it ends.
// The results are then read straight from disk: coin files per wallet folder, the ledger, the
// receipt JSON, and the service log. Coin numbers are compared with what the simulator says each
// server holds. The JSON helpers here are plain substring scans over compact JSON, not a parser.
// Most tests make a first one-coin deposit before the case under test, and the crash tests rely on
// the service exiting with code 86 at a named crash point.
std::string enc(const std::string& s) { return wallet_test::enc(s, "-_.~/"); }

std::string member(const std::string& json, const char* name) { return e2e::json_member(json, name); }

// The strings of the array `"key":[...]` of a JSON text.
std::vector<std::string> string_array(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  // Only the first `"key":[` written with no spaces matches; any other spelling of the key yields
  // an empty list.
  size_t at = json.find("\"" + key + "\":[");
  if (at == std::string::npos) return out;
  // The first ']' after the key ends the scan, so an array holding a ']' inside a string or a
  // nested array is cut short there. With no ']' at all, `end` is npos and the loop runs until
  // quotes run out.
  size_t end = json.find(']', at);
  // `at + key.size() + 3` is the '[' itself, so the first quote found opens the first element. For
  // `{"files":["a","b"]}` and key "files" the result is {"a","b"}.
  for (size_t q = json.find('"', at + key.size() + 3); q != std::string::npos && q < end;) {
    // The next quote closes the string, so an escaped quote inside an element would split it. The
    // raw text between the quotes is unescaped before it is kept.
    size_t close = json.find('"', q + 1);
    out.push_back(json_unescape(json.substr(q + 1, close - q - 1)));
    // Skips past the closing quote to the opening quote of the next element, stepping over the
    // comma between them.
    q = json.find('"', close + 1);
  }
  return out;
}

// The members of the nested object `"key":{...}` as a text of its own.
std::string object_of(const std::string& json, const std::string& key) {
  // Only the first occurrence of the key counts, wherever it sits in the text. The tests narrow
  // the text step by step with nested calls, such as data then counts, so that `member` finds the
  // right same-named member.
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  // Takes the first '{' after the key, whatever the key's own value is.
  size_t open = json.find('{', at);
  size_t close = json_skip_container(json, open);
  // Yields "" when the key is missing or the container cannot be skipped, so a later `member` on
  // it finds nothing.
  return close == std::string::npos ? "" : json.substr(open, close - open);
}

std::vector<std::string> names_in(const std::string& folder) {
  // Lists regular files only, so a folder inside the wallet folder (as in the Pending test) is not
  // counted. The return code of list_dir is not looked at.
  std::vector<std::string> names;
  list_dir(folder, LIST_FILES, &names);
  return names;
}

size_t tagged_in(const std::string& folder, const std::string& tag) {
  // The tests pass task ids as tags, so this counts the coin files one deposit task filed into a
  // folder.
  size_t n = 0;
  for (const std::string& name : names_in(folder)) n += coin_file_name_has_tag(name, tag) ? 1 : 0;
  return n;
}

struct Minted {
  // Paths of the files the simulator wrote, from the `files` array of its reply.
  std::vector<std::string> files;
  std::vector<std::pair<int, uint32_t>> coins;  // (denomination, serial)
  // Sum of denomination_units over every minted coin, the amount a full deposit must add to the
  // ledger and Bank.
  uint64_t units = 0;
};

Minted mint(e2e::Cluster& cl, const std::string& spec, const std::string& folder, bool multi = false) {
  // The folder is created first; the result of make_dirs is not checked, and a failure shows up
  // later as missing files.
  make_dirs(folder);
  Minted m;
  // `spec` lists denomination:count pairs, e.g. "0:60,1:30,-2:10" mints 60+30+10 = 100 coins. With
  // `multi` set, all of them go into one file, as the 5,000-coin and import cases rely on.
  std::string reply = cl.mint(spec, folder, multi);
  m.files = string_array(reply, "files");
  // Each coin in the reply is an object starting with `{"denomination":`, and every one found is
  // counted, wherever it sits in the reply.
  for (size_t at = reply.find("{\"denomination\":"); at != std::string::npos;
       at = reply.find("{\"denomination\":", at + 1)) {
    // The object runs to its first '}', so this only works while each coin object is flat.
    std::string obj = reply.substr(at, reply.find('}', at) - at + 1);
    int dn = std::atoi(member(obj, "denomination").c_str());
    uint32_t sn = static_cast<uint32_t>(std::strtoul(member(obj, "serial").c_str(), nullptr, 10));
    m.coins.push_back({dn, sn});
    m.units += denomination_units(dn);
  }
  return m;
}

struct DepositRun {
  // HTTP status of the start request; only 200 leads to polling.
  int http = 0;
  std::string reply;
  std::string task_id;
  // Final task status from wait_task, left empty when the start was refused.
  std::string status;
  std::string task;  // the last task poll
};

DepositRun start_deposit(e2e::Cluster& cl, const std::string& form) {
  DepositRun d;
  // Returns as soon as the service answers; the task runs on in the service, which the crash tests
  // need so the process can die mid-task.
  testsupport::HttpReply r = cl.service().post("/api/transactions/deposit", form);
  d.http = r.status;
  d.reply = r.body;
  // An error reply has no task_id, so it stays empty.
  d.task_id = member(r.body, "task_id");
  return d;
}

DepositRun deposit(e2e::Cluster& cl, const std::string& form, int timeout_ms = 240000) {
  DepositRun d = start_deposit(cl, form);
  // A refused start is not polled, so `status` stays empty and any check for "success" fails with
  // the reply shown.
  if (d.http == 200) d.status = cl.wait_task(d.task_id, timeout_ms, &d.task);
  return d;
}

// The files as `file` parameters; a request carries at most 80 parameters, so more files than
// that are given as their folder.
std::string files_form(const std::vector<std::string>& files) {
  // Above 50 files the list is replaced by the folder of the first file. Every file must then
  // share that folder, which holds for mint's output. For example, the 100-file case and each
  // 100-coin crash round go by folder, while the single 5,000-coin file still goes as a `file`
  // parameter.
  if (files.size() > 50) {
    // The folder is everything before the last '/' of the first path.
    std::string folder = files.front().substr(0, files.front().rfind('/'));
    return "source_folder=" + enc(folder);
  }
  std::string form;
  // Each path is percent-encoded with '/' kept, and parameters are joined by '&'.
  for (const std::string& f : files) form += (form.empty() ? "" : "&") + std::string("file=") + enc(f);
  return form;
}

// True when every server holds the numbers of the coin file, as the simulator tells.
::testing::AssertionResult holds_simulator_numbers(e2e::Cluster& cl, const std::string& path) {
  Coin c;
  // An unreadable file fails the check instead of aborting the test.
  if (coin_file_read(path, &c) != RC_OK) return ::testing::AssertionFailure() << "unreadable " << path;
  std::string reply = cl.sim_get("/coin?denomination=" + std::to_string(c.denomination) +
                                 "&serial=" + std::to_string(c.serial_number)).body;
  std::vector<std::string> numbers = string_array(reply, "numbers");
  // Anything other than 25 numbers, such as an error reply from the simulator, fails with the
  // whole reply shown.
  if (numbers.size() != 25) return ::testing::AssertionFailure() << "simulator: " << reply;
  for (int s = 0; s < 25; ++s) {
    // Compares each server's number with the coin's lowercase 16-byte hex; the first mismatch
    // fails and names the server index.
    if (numbers[s] != hex_lower(c.an[s], 16))
      return ::testing::AssertionFailure() << path << ": server " << s << " holds another number";
  }
  return ::testing::AssertionSuccess();
}

std::string wallet(e2e::Cluster& cl, const std::string& name = "Default") { return cl.data_root() + "/Wallets/" + name; }

LedgerRow newest_row(const std::string& w) {
  LedgerContents l;
  ledger_read(w, &l);
  // Takes the front row as the newest, which every ledger check below relies on. An unreadable or
  // empty ledger yields a default row that matches no task.
  return l.rows.empty() ? LedgerRow{} : l.rows.front();
}

size_t rows_with_task(const std::string& w, const std::string& task) {
  LedgerContents l;
  // The result of ledger_read is not checked; a failed read just counts zero rows.
  ledger_read(w, &l);
  return std::count_if(l.rows.begin(), l.rows.end(), [&](const LedgerRow& r) { return r.task_id == task; });
}

// What a deposit of `minted` must have left behind once its task is done.
void expect_all_in_bank(e2e::Cluster& cl, const std::string& w, const DepositRun& d, const Minted& m) {
  // Every minted coin must sit in Bank under the task's tag; the task poll is printed on failure.
  EXPECT_EQ(tagged_in(w + "/Bank", d.task_id), m.coins.size()) << d.task;
  for (const char* f : {"Suspect", "Grade", "Pending", "Limbo", "Counterfeit", "Trash", "Fracked"})
    EXPECT_EQ(tagged_in(w + "/" + f, d.task_id), 0u) << f;
  // Trash and Counterfeit must be empty outright, not just free of this task's coins.
  EXPECT_TRUE(names_in(w + "/Trash").empty());
  EXPECT_TRUE(names_in(w + "/Counterfeit").empty());
  // A sample of coins holds exactly what the servers hold.
  std::vector<std::string> bank;
  for (const std::string& n : names_in(w + "/Bank"))
    if (coin_file_name_has_tag(n, d.task_id)) bank.push_back(n);
  size_t checked = 0;
  // The step is a twelfth of the Bank list but at least 1. With 100 coins the step is 8, giving
  // indices 0, 8, … 96, so 13 files are checked; with 1 coin, 1 file; with 5,000 coins the step is
  // 416, and 13 files are checked.
  for (size_t i = 0; i < bank.size(); i += std::max<size_t>(1, bank.size() / 12)) {
    EXPECT_TRUE(holds_simulator_numbers(cl, w + "/Bank/" + bank[i]));
    ++checked;
  }
  // A nonempty Bank must have had at least one file checked, and an empty one none.
  EXPECT_EQ(checked > 0, !bank.empty());
  // Recovery or Limbo settling must not add a second row for the same task.
  EXPECT_EQ(rows_with_task(w, d.task_id), 1u) << "one ledger row for the deposit";
}

}  // namespace

TEST(DepositE2E, OneHundredAndFiveThousandCoinFilesEndInBankWithLedgerRowAndReceipt) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  struct Case {
    const char* what;
    const char* spec;
    bool multi;
    size_t coins;
  };
  // The cases share one cluster and run in order, so the first case is the fresh wallet's first
  // deposit, the one expected to go by POWN SUM.
  const Case cases[] = {
      {"one single-coin file (the first deposit: POWN SUM)", "0:1", false, 1},
      {"100 single-coin files", "0:60,1:30,-2:10", false, 100},
      {"one 5,000-coin file", "0:4000,2:1000", true, 5000},
  };
  // Running totals across cases, because Bank and Imported keep the files of earlier cases.
  size_t imported_before = 0;
  size_t bank_coins = 0;
  uint64_t bank_units = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Minted m = mint(cl, c.spec, cl.dir() + "/in-" + std::to_string(c.coins), c.multi);
    ASSERT_EQ(m.coins.size(), c.coins);
    // The memo is the case text, later matched against the ledger row's description.
    DepositRun d = deposit(cl, "wallet=Default&memo=" + enc(c.what) + "&" + files_form(m.files));
    ASSERT_EQ(d.http, 200) << d.reply;
    EXPECT_EQ(member(d.reply, "command"), "deposit");
    // file_count is only expected when the files went as `file` parameters; the 100-file case goes
    // by folder.
    if (m.files.size() <= 50) {
      EXPECT_EQ(member(d.reply, "file_count"), std::to_string(m.files.size()));
    }
    ASSERT_EQ(d.status, "success") << d.task << cl.service().main_log();
    const std::string data = object_of(d.task, "data");
    // The message is searched from the `payload` member on, so an earlier `message` elsewhere in
    // the task text is not picked up.
    EXPECT_EQ(member(d.task.substr(d.task.find("\"payload\"")), "message"), "Deposit complete");
    EXPECT_EQ(member(data, "phase"), "COMPLETE");
    const std::string counts = object_of(data, "counts");
    EXPECT_EQ(member(counts, "bank"), std::to_string(c.coins)) << counts;
    EXPECT_EQ(member(counts, "counterfeit"), "0");
    expect_all_in_bank(cl, w, d, m);

    // The phases, as the log tells them.
    const std::string log = cl.service().main_log();
    EXPECT_NE(log.find("MOVE phase: moved " + std::to_string(m.files.size()) + " files, 0 failed"), std::string::npos);
    EXPECT_NE(log.find("UNPACK phase: " + std::to_string(c.coins) + " coins"), std::string::npos);
    EXPECT_NE(log.find("POWN complete:"), std::string::npos);
    // Only the single-coin case is the wallet's first deposit, so only it must log POWN SUM.
    if (c.coins == 1) {
      EXPECT_NE(log.find("using POWN SUM"), std::string::npos);
    }

    // The newest ledger row is this deposit's, worth its coins.
    LedgerRow row = newest_row(w);
    EXPECT_EQ(row.task_id, d.task_id);
    EXPECT_EQ(row.remarks, "Deposit");
    EXPECT_EQ(row.amount_units, static_cast<int64_t>(m.units));
    EXPECT_EQ(row.description, c.what);

    // The receipt agrees with the files.
    const std::string receipt = read_file(w + "/Receipts/" + d.task_id + ".json");
    const std::string totals = object_of(receipt, "totals");
    EXPECT_EQ(member(totals, "bank_count"), std::to_string(c.coins)) << receipt;
    EXPECT_EQ(member(receipt, "coin_details_count"), std::to_string(c.coins));
    EXPECT_EQ(member(data, "receipt_id"), w + "/Receipts/" + d.task_id + ".json");

    // Bank holds exactly the deposited coins, each once.
    bank_coins += c.coins;
    bank_units += m.units;
    const e2e::FolderCoins bank = e2e::folder_coins(w, "Bank");
    // Bank must hold the running total, one coin per file: the 5,000-coin file becomes 5,000
    // files.
    EXPECT_EQ(bank.coins, bank_coins);
    EXPECT_EQ(bank.files, bank_coins);
    EXPECT_EQ(bank.units, bank_units);

    EXPECT_TRUE(names_in(w + "/Import").empty());
    imported_before += m.files.size();
    // Each original file goes to Imported, so after the three cases Imported holds 1 + 100 + 1 =
    // 102 files.
    EXPECT_EQ(names_in(w + "/Imported").size(), imported_before);
  }
}

TEST(DepositE2E, FirstDepositGoesByPownSumAndFilesTheOneCounterfeitApart) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  Minted m = mint(cl, "0:10", cl.dir() + "/in");
  ASSERT_EQ(m.coins.size(), 10u);
  // The fifth coin is made counterfeit before the deposit; no `servers` list is given to the
  // simulator.
  const uint32_t bad = m.coins[4].second;
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(bad) + "&mode=counterfeit").status, 200);
  DepositRun d = deposit(cl, "wallet=Default&" + files_form(m.files));
  ASSERT_EQ(d.status, "success") << d.task << cl.service().main_log();
  EXPECT_NE(cl.service().main_log().find("using POWN SUM"), std::string::npos);
  EXPECT_EQ(tagged_in(w + "/Bank", d.task_id), 9u);
  std::vector<std::string> cf = names_in(w + "/Counterfeit");
  ASSERT_EQ(cf.size(), 1u);
  // The counterfeit file's name must carry "#<serial> " for the corrupted coin.
  EXPECT_NE(cf[0].find("#" + std::to_string(bad) + " "), std::string::npos);
  for (const std::string& n : names_in(w + "/Bank")) EXPECT_TRUE(holds_simulator_numbers(cl, w + "/Bank/" + n));
  const std::string counts = object_of(object_of(d.task, "data"), "counts");
  EXPECT_EQ(member(counts, "bank"), "9");
  EXPECT_EQ(member(counts, "counterfeit"), "1");
  // The ledger adds only the nine good coins, not the counterfeit.
  EXPECT_EQ(newest_row(w).amount_units, static_cast<int64_t>(9 * denomination_units(0)));
}

TEST(DepositE2E, ServersThatRefuseFailOrVanishDecideTheFolder) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  // A first coin gives the wallet its key coin, so the cases below use the encrypted POWN.
  Minted first = mint(cl, "1:1", cl.dir() + "/first");
  ASSERT_EQ(deposit(cl, "wallet=Default&" + files_form(first.files)).status, "success");

  // Counterfeit on 14 servers: Counterfeit.
  Minted cf = mint(cl, "0:1", cl.dir() + "/cf");
  // Fourteen of the 25 servers report the coin counterfeit, and the coin must be filed as
  // Counterfeit.
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(cf.coins[0].second) +
                                        "&mode=counterfeit&servers=0,1,2,3,4,5,6,7,8,9,10,11,12,13")
                .status,
            200);
  DepositRun d = deposit(cl, "wallet=Default&" + files_form(cf.files));
  ASSERT_EQ(d.status, "success") << d.task;
  EXPECT_EQ(tagged_in(w + "/Counterfeit", d.task_id), 1u);

  // Three servers down: Fracked.
  int down3 = cl.fault("kind=down&servers=0,1,2&group=1");
  ASSERT_GT(down3, 0);
  Minted fr = mint(cl, "0:1", cl.dir() + "/fr");
  // skip_fix=1 keeps the FIX phase from healing the coin, so it stays in Fracked for the check.
  d = deposit(cl, "wallet=Default&skip_fix=1&" + files_form(fr.files));
  ASSERT_EQ(d.status, "success") << d.task;
  EXPECT_EQ(tagged_in(w + "/Fracked", d.task_id), 1u);
  ASSERT_EQ(cl.sim_post("/fault/remove", "id=" + std::to_string(down3)).status, 200);

  // Thirteen down: Limbo, with the Pending twin; once they are back, find files it in Bank.
  int down13 = cl.fault("kind=down&servers=0,1,2,3,4,5,6,7,8,9,10,11,12&group=1");
  int down13f = cl.fault("kind=down&servers=0,1,2,3,4,5,6,7,8,9,10,11,12&group=2");
  Minted lb = mint(cl, "0:1", cl.dir() + "/lb");
  // Without the post-deposit health check, which would hold the wallet while find is asked.
  d = deposit(cl, "wallet=Default&skip_fix=1&" + files_form(lb.files));
  ASSERT_EQ(d.status, "success") << d.task;
  // The coin lands in Limbo while its copy is kept in Pending under the same tag.
  ASSERT_EQ(tagged_in(w + "/Limbo", d.task_id), 1u) << cl.service().main_log();
  EXPECT_EQ(tagged_in(w + "/Pending", d.task_id), 1u);
  // Clears every fault, so the ids kept above are never used.
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  (void)down13;
  (void)down13f;
  // The echo call, with a 20 s timeout, has to succeed before find is asked.
  ASSERT_EQ(cl.service().get("/api/kovra/echo", 20000).status, 200);
  // find gets 60 s and must move the Limbo coin into Bank, holding the numbers the servers hold.
  testsupport::HttpReply f = cl.service().post("/api/health/find", "wallet=Default", "application/x-www-form-urlencoded",
                                               60000);
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(tagged_in(w + "/Limbo", d.task_id), 0u) << f.body;
  ASSERT_EQ(tagged_in(w + "/Bank", d.task_id), 1u) << f.body;
  for (const std::string& n : names_in(w + "/Bank")) {
    if (coin_file_name_has_tag(n, d.task_id)) {
      EXPECT_TRUE(holds_simulator_numbers(cl, w + "/Bank/" + n));
    }
  }
}

TEST(DepositE2E, BadInputIsFiledAndCountedAndNothingElseInTheWalletChanges) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  Minted held = mint(cl, "0:1", cl.dir() + "/held");
  DepositRun first = deposit(cl, "wallet=Default&" + files_form(held.files));
  ASSERT_EQ(first.status, "success") << first.task;
  // A snapshot of the one Bank file, to prove below that a same-serial coin leaves it byte for
  // byte alone.
  const std::vector<std::string> bank_before = names_in(w + "/Bank");
  ASSERT_EQ(bank_before.size(), 1u);
  const std::string bank_file_before = read_file(w + "/Bank/" + bank_before[0]);

  // A coin with the held coin's serial number in another denomination: another coin.
  const uint32_t sn = held.coins[0].second;
  std::string an_hex;
  Coin other;
  other.serial_number = sn;
  other.denomination = 1;
  uint8_t seed[16];
  ASSERT_EQ(random_fill(seed, 16), RC_OK);
  for (int s = 0; s < 25; ++s) {
    // Server s gets the seed bytes plus s, so all 25 numbers differ, and the same list is
    // registered with the simulator as comma-joined hex.
    for (int k = 0; k < 16; ++k) other.an[s][k] = static_cast<uint8_t>(seed[k] + s);
    an_hex += (s ? "," : "") + hex_lower(other.an[s], 16);
  }
  ASSERT_EQ(cl.sim_post("/coin", "denomination=1&serial=" + std::to_string(sn) + "&an=" + an_hex).status, 200);
  const std::string in = cl.dir() + "/bad";
  ASSERT_EQ(make_dirs(in + "/a"), RC_OK);
  ASSERT_EQ(make_dirs(in + "/b"), RC_OK);
  // A folder named like a coin file, given as a file: it must count as a move failure and stay in
  // place.
  ASSERT_EQ(make_dirs(in + "/folder.bin"), RC_OK);
  ASSERT_EQ(coin_file_write_atomic(in + "/other.bin", other), RC_OK);

  // The same coin twice, under the same name in two folders.
  Minted twice = mint(cl, "0:1", cl.dir() + "/twice");
  // One coin's bytes under the same name in two folders: one copy is banked, the other is filed as
  // a duplicate.
  const std::string coin_bytes = read_file(twice.files[0]);
  ASSERT_TRUE(write_file(in + "/a/coin.bin", coin_bytes));
  ASSERT_TRUE(write_file(in + "/b/coin.bin", coin_bytes));

  struct Case {
    const char* name;
    std::string bytes;
    const char* folder;  // where it must end
    bool in_import;      // placed in Import rather than named as a file
  };
  // 300 random bytes; the first byte is forced away from zero so the file is not taken as a legacy
  // file.
  std::string random_bytes(300, '\0');
  ASSERT_EQ(random_fill(random_bytes.data(), random_bytes.size()), RC_OK);
  random_bytes[0] = 0x55;  // not a first-byte-zero legacy file
  // Each case ends in a fixed folder with its bytes unchanged. The zip goes straight into Import,
  // so it is picked up without being named in the form.
  const Case cases[] = {
      {"empty.bin", "", "Trash", false},
      {"truncated.bin", coin_bytes.substr(0, 200), "Corrupted", false},
      {"random.bin", random_bytes, "Trash", false},
      {"archive.zip", "PK\x03\x04 not really", "Corrupted", true},
      {"legacy.stack", "{\"cloudcoin\":[]}", "Corrupted", false},  // no coin array: the upgrade files it
  };
  // missing.bin is never written, so with folder.bin it accounts for the two move failures.
  std::vector<std::string> files = {in + "/a/coin.bin", in + "/b/coin.bin", in + "/other.bin", in + "/missing.bin",
                                    in + "/folder.bin"};
  for (const Case& c : cases) {
    const std::string path = c.in_import ? w + "/Import/" + c.name : in + "/" + c.name;
    ASSERT_TRUE(write_file(path, c.bytes));
    if (!c.in_import) files.push_back(path);
  }

  // A file without an accepted extension is refused before anything moves.
  testsupport::HttpReply refused =
      cl.service().post("/api/transactions/deposit", "wallet=Default&file=" + enc(in + "/notes.txt"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(member(refused.body, "message"), "Unsupported deposit file format; accepted formats are .bin and .stack");

  // Only "true" and "1" switch the fix off.
  DepositRun d = deposit(cl, "wallet=Default&skip_fix=TRUE&" + files_form(files));
  EXPECT_EQ(member(d.reply, "skip_fix"), "false");
  ASSERT_EQ(d.status, "success") << d.task << cl.service().main_log();
  // Legacy files wait for the upgrade pipeline, and the task says so.
  EXPECT_EQ(member(object_of(object_of(d.task, "data"), "legacy_waiting"), "zbv1"), "1") << d.task;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file(w + "/" + c.folder + "/" + c.name), c.bytes);
  }
  const std::string receipt = read_file(w + "/Receipts/" + d.task_id + ".json");
  const std::string totals = object_of(receipt, "totals");
  EXPECT_EQ(member(totals, "corrupted_count"), "4") << receipt;
  // The two move failures are missing.bin and folder.bin.
  EXPECT_EQ(member(totals, "move_failures"), "2");
  EXPECT_EQ(member(totals, "duplicate_count"), "1");
  // The two banked coins are coin.bin and other.bin; the second coin.bin is the one duplicate.
  EXPECT_EQ(member(totals, "bank_count"), "2");
  const std::string counts = object_of(object_of(d.task, "data"), "counts");
  EXPECT_EQ(member(counts, "duplicate"), "1");
  EXPECT_EQ(names_in(w + "/Duplicates").size(), 1u);
  // Both same-named files arrived; the missing path and the folder stayed failures.
  std::vector<std::string> imported = names_in(w + "/Imported");
  EXPECT_EQ(std::count(imported.begin(), imported.end(), "coin.bin"), 1);
  // The second coin.bin was renamed "coin (2).bin" in Imported, so it did not overwrite the first.
  EXPECT_EQ(std::count(imported.begin(), imported.end(), "coin (2).bin"), 1);
  EXPECT_TRUE(is_dir(in + "/folder.bin"));
  // The held coin is untouched; the other denomination is deposited beside it.
  EXPECT_EQ(read_file(w + "/Bank/" + bank_before[0]), bank_file_before);
  EXPECT_EQ(tagged_in(w + "/Bank", d.task_id), 2u);
  // Bank now holds the held coin plus the two new ones, the other-denomination coin included.
  EXPECT_EQ(names_in(w + "/Bank").size(), 3u);
  EXPECT_TRUE(names_in(w + "/Import").empty());
  EXPECT_TRUE(names_in(w + "/Suspect").empty());
  EXPECT_TRUE(names_in(w + "/Limbo").empty());
  EXPECT_TRUE(names_in(w + "/Counterfeit").empty());
}

TEST(DepositE2E, EmptyImportCompletesWithNothingAndImportIsTheDefaultSource) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  // A snapshot of the ledger file: refused requests and an empty deposit must leave it byte for
  // byte the same.
  const std::string ledger_before = read_file(w + "/transactions.csv");
  struct Refusal {
    const char* route;
    const char* form;
    int status;
    const char* message;
  };
  const Refusal refusals[] = {
      {"/api/transactions/deposit", "wallet_path=%01bad", 400, "Invalid wallet path"},
      {"/api/transactions/deposit", "wallet=Nobody", 404, "Wallet not found"},
      {"/api/coins/import", "wallet_path=%01bad", 400, "Invalid wallet_path"},
      {"/api/coins/import", "wallet=Nobody", 404, "Wallet not found"},
  };
  for (const Refusal& f : refusals) {
    testsupport::HttpReply r = cl.service().post(f.route, f.form);
    EXPECT_EQ(r.status, f.status) << f.route << " " << f.form;
    EXPECT_EQ(member(r.body, "message"), f.message);
  }
  // With no files and no source_folder, the deposit reads the wallet's Import folder, as the
  // reply's `source` shows.
  DepositRun d = deposit(cl, "wallet=Default");
  ASSERT_EQ(d.status, "success") << d.task;
  EXPECT_EQ(member(d.reply, "source"), w + "/Import");
  const std::string counts = object_of(object_of(d.task, "data"), "counts");
  for (const char* k : {"bank", "fracked", "counterfeit", "limbo", "duplicate", "error"}) EXPECT_EQ(member(counts, k), "0");
  // A deposit that filed nothing writes no receipt and no ledger row.
  EXPECT_FALSE(testsupport::file_exists(w + "/Receipts/" + d.task_id + ".json"));
  EXPECT_EQ(read_file(w + "/transactions.csv"), ledger_before);
  EXPECT_TRUE(names_in(w + "/Suspect").empty()) << "no record is left behind";

  // Coins minted straight into Import are taken by the next deposit that names no files.
  Minted m = mint(cl, "0:2", w + "/Import");
  d = deposit(cl, "wallet=Default");
  ASSERT_EQ(d.status, "success") << d.task;
  EXPECT_EQ(tagged_in(w + "/Bank", d.task_id), 2u);
  EXPECT_EQ(newest_row(w).amount_units, static_cast<int64_t>(m.units));
}

TEST(DepositE2E, ACoinWhoseCopyToPendingFailsIsNotSentAndStaysInSuspect) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  Minted first = mint(cl, "1:1", cl.dir() + "/first");
  ASSERT_EQ(deposit(cl, "wallet=Default&" + files_form(first.files)).status, "success");

  // Three coins an interrupted deposit left in Suspect; the Pending place of the second is taken
  // by a folder, so no copy of it can be made there.
  const std::string tag = "Dec-01-26_01-00-00-am-0abc";
  Minted left = mint(cl, "0:3", cl.dir() + "/left");
  std::vector<std::string> names;
  for (const std::string& f : left.files) {
    Coin c;
    ASSERT_EQ(coin_file_read(f, &c), RC_OK);
    std::string name;
    // Each name is built from the coin's units and serial with the fake tag, so the deposit reads
    // these files as that task's coins.
    ASSERT_EQ(coin_file_name(coin_units(c), 1, c.serial_number, tag, &name), RC_OK);
    ASSERT_TRUE(write_file(w + "/Suspect/" + name, read_file(f)));
    names.push_back(name);
  }
  // Creating Pending/<name>/blocked makes Pending/<name> a folder, so the second coin cannot be
  // copied there.
  ASSERT_EQ(make_dirs(w + "/Pending/" + names[1] + "/blocked"), RC_OK);

  // The next deposit finishes what it finds in Suspect first.
  Minted next = mint(cl, "0:1", cl.dir() + "/next");
  DepositRun d = deposit(cl, "wallet=Default&" + files_form(next.files));
  ASSERT_EQ(d.status, "success") << d.task << cl.service().main_log();
  EXPECT_NE(cl.service().main_log().find("Failed to copy coin to Pending: "), std::string::npos);
  EXPECT_TRUE(testsupport::file_exists(w + "/Bank/" + names[0]));
  EXPECT_TRUE(testsupport::file_exists(w + "/Bank/" + names[2]));
  // The coin whose Pending copy failed must stay in Suspect and must not reach the servers.
  ASSERT_TRUE(testsupport::file_exists(w + "/Suspect/" + names[1]));
  // Never sent: the servers still hold the numbers of its file.
  EXPECT_TRUE(holds_simulator_numbers(cl, w + "/Suspect/" + names[1]));

  // Once the folder is gone, a deposit with empty Import still finishes the Suspect coin into
  // Bank.
  testsupport::remove_tree(w + "/Pending/" + names[1]);
  d = deposit(cl, "wallet=Default");
  ASSERT_EQ(d.status, "success") << d.task;
  EXPECT_TRUE(testsupport::file_exists(w + "/Bank/" + names[1]));
  EXPECT_TRUE(holds_simulator_numbers(cl, w + "/Bank/" + names[1]));
  EXPECT_TRUE(names_in(w + "/Suspect").empty());
}

namespace {

// Names passed in RESTCORE_TEST_CRASH_AT, in the order the test walks them; the service exits with
// code 86 when it reaches the named point.
const char* const kCrashPoints[] = {
    "deposit:after_move",        "deposit:after_unpack",  "deposit:pown_journaled", "deposit:pown_answered",
    "deposit:pown_half_written", "deposit:after_pown",    "deposit:after_grade",    "deposit:before_ledger",
    "deposit:after_ledger",
};

// Deposits `m` with the service set to die at `point`, restarts it (recovery held back a moment
// so its entry can be seen pending) and checks that the deposit was finished, not restarted.
void crash_and_recover(e2e::Cluster& cl, const Minted& m, const std::string& point) {
  SCOPED_TRACE(point);
  const std::string w = wallet(cl);
  // Bank before the kill, so the checks below can prove the deposit was filed once, not twice.
  const e2e::FolderCoins bank_before = e2e::folder_coins(w, "Bank");
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", point}})) << cl.service().output();
  DepositRun d = start_deposit(cl, "wallet=Default&memo=crash&" + files_form(m.files));
  ASSERT_EQ(d.http, 200) << d.reply;
  // Exit code 86 shows the crash point fired; any other exit, or none within 120 s, stops the
  // test.
  ASSERT_EQ(cl.service().wait_exit(120000), 86) << "the crash point never fired\n" << cl.service().main_log();

  // Log length at the kill, so the Limbo-pairs search below only looks at lines written after it.
  const size_t log_from = cl.service().main_log().size();
  // Recovery waits 1.5 s, which keeps the entry pending long enough for the status checks right
  // after start.
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_RECOVERY_DELAY_MS", "1500"}})) << cl.service().output();
  const std::string status = cl.service().get("/api/recovery/status").body;
  EXPECT_EQ(member(status, "scan_complete"), "true") << status;
  EXPECT_NE(status.find("\"task_id\":\"" + d.task_id + "\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"status\":\"pending\""), std::string::npos) << status;

  d.status = cl.wait_task(d.task_id, 180000, &d.task);
  ASSERT_EQ(d.status, "success") << d.task << cl.service().main_log();
  // The task must be resumed as the same task, not closed as interrupted.
  EXPECT_EQ(d.task.find("Interrupted by restart"), std::string::npos);
  expect_all_in_bank(cl, w, d, m);
  // The recovered task counts every coin it filed, wherever the kill left them.
  const std::string counts = object_of(object_of(d.task, "data"), "counts");
  EXPECT_EQ(member(counts, "bank"), std::to_string(m.coins.size())) << d.task;
  // Every coin once: the Bank grew by exactly the deposit.
  const e2e::FolderCoins bank = e2e::folder_coins(w, "Bank");
  EXPECT_EQ(bank.coins, bank_before.coins + m.coins.size());
  EXPECT_EQ(bank.units, bank_before.units + m.units);
  EXPECT_EQ(bank.unreadable, 0u);
  EXPECT_EQ(newest_row(w).amount_units, static_cast<int64_t>(m.units));
  EXPECT_TRUE(names_in(w + "/Import").empty());
  std::vector<std::string> suspect = names_in(w + "/Suspect");
  // gtest only streams the message when the check fails, so front() is only reached on a nonempty
  // list.
  EXPECT_TRUE(suspect.empty()) << suspect.front();
  // Recovery reports the entry complete.
  for (int i = 0; i < 100; ++i) {
    const std::string now = cl.service().get("/api/recovery/status").body;
    if (now.find("\"status\":\"complete\"") != std::string::npos && member(now, "recovering") == "false") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(cl.service().get("/api/recovery/status").body.find("\"status\":\"complete\""), std::string::npos);
  // Inside POWN the journaled coins were settled as Limbo pairs, never sent a fresh POWN.
  if (point == "deposit:pown_journaled" || point == "deposit:pown_answered" || point == "deposit:pown_half_written") {
    EXPECT_NE(cl.service().main_log().find("of an interrupted POWN turned into Limbo pairs", log_from),
              std::string::npos);
  }
}

}  // namespace

TEST(DepositE2E, DepositKilledAtEachCrashPointIsFinishedAtTheNextStart) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  // A first deposit gives the wallet a key coin: the loop below takes the encrypted POWN.
  Minted first = mint(cl, "1:1", cl.dir() + "/first");
  ASSERT_EQ(deposit(cl, "wallet=Default&" + files_form(first.files)).status, "success");
  int round = 0;
  for (const char* point : kCrashPoints) {
    // Each round mints 100 coins into a new folder, so files_form sends the folder instead of 100
    // `file` parameters.
    Minted m = mint(cl, "0:70,-1:30", cl.dir() + "/round" + std::to_string(++round));
    ASSERT_EQ(m.coins.size(), 100u);
    crash_and_recover(cl, m, point);
    // Later rounds share the wallet, so one broken round would make every later one fail; the loop
    // stops at the first fatal failure.
    if (HasFatalFailure()) return;
  }
}

TEST(DepositE2E, FirstDepositKilledInsidePownSumIsFinishedAtTheNextStart) {
  for (const char* point : {"deposit:pown_journaled", "deposit:pown_answered", "deposit:pown_half_written"}) {
    // A fresh cluster per point keeps the wallet without a key coin, so each deposit is a first
    // deposit going by POWN SUM.
    e2e::Cluster cl;
    ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
    Minted m = mint(cl, "0:100", cl.dir() + "/in");
    crash_and_recover(cl, m, point);
    if (HasFatalFailure()) return;
    EXPECT_NE(cl.service().main_log().find("POWN journal"), std::string::npos);
  }
}

// A wallet created by its path outside the data root is registered like any other: a deposit into
// it that a kill interrupts is found by the boot scan and finished, not left in Suspect and Grade.
TEST(DepositE2E, DepositIntoAWalletOutsideTheDataRootIsFinishedAfterAKill) {
  for (const char* point : {"deposit:pown_answered", "deposit:after_pown", "deposit:before_ledger"}) {
    SCOPED_TRACE(point);
    e2e::Cluster cl;
    ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
    const std::string w = cl.dir() + "/elsewhere/Away";
    // The wallet is created by a path under the cluster's folder, not under the data root.
    ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=" + enc(w)).status, 200);
    Minted m = mint(cl, "0:3,1:1", cl.dir() + "/in");
    ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", point}})) << cl.service().output();
    DepositRun d = start_deposit(cl, "wallet_path=" + enc(w) + "&" + files_form(m.files));
    ASSERT_EQ(d.http, 200) << d.reply;
    ASSERT_EQ(cl.service().wait_exit(60000), 86) << cl.service().main_log();
    // The restart sets no crash point or delay, so the boot scan must find the outside wallet's
    // task by itself.
    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
    d.status = cl.wait_task(d.task_id, 120000, &d.task);
    ASSERT_EQ(d.status, "success") << d.task << cl.service().main_log();
    expect_all_in_bank(cl, w, d, m);
    EXPECT_EQ(newest_row(w).amount_units, static_cast<int64_t>(m.units));
    EXPECT_TRUE(names_in(w + "/Suspect").empty());
    EXPECT_TRUE(names_in(w + "/Grade").empty());
    if (HasFatalFailure()) return;
  }
}

TEST(DepositE2E, AnswersLostOnThirteenServersAreSettledWithoutAFreshPown) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  Minted first = mint(cl, "1:1", cl.dir() + "/first");
  ASSERT_EQ(deposit(cl, "wallet=Default&" + files_form(first.files)).status, "success");
  // POWN reaches every server, but 13 answers never come back.
  ASSERT_GT(cl.fault("kind=drop&servers=0,1,2,3,4,5,6,7,8,9,10,11,12&group=1&command=20&count=13"), 0);
  Minted m = mint(cl, "0:100", cl.dir() + "/in");
  DepositRun d = deposit(cl, "wallet=Default&" + files_form(m.files));
  ASSERT_EQ(d.status, "success") << d.task << cl.service().main_log();
  expect_all_in_bank(cl, w, d, m);
  EXPECT_EQ(newest_row(w).amount_units, static_cast<int64_t>(m.units));
  // The coins must leave Limbo and Pending within the same deposit task.
  EXPECT_TRUE(names_in(w + "/Limbo").empty());
  EXPECT_TRUE(names_in(w + "/Pending").empty());
  // The coins went through Limbo and were settled there, not sent a second POWN of old numbers.
  EXPECT_NE(cl.service().main_log().find("Limbo resolution:"), std::string::npos);
}

// Coins a deposit left in Limbo (every answer of 13 servers lost) enter the balance when a later
// pass settles them: the next deposit's Limbo resolution, or a health check. That pass writes their
// ledger row, so the ledger balance stays the disk balance; the later deposit's own row carries
// only its own coins.
TEST(DepositE2E, CoinsSettledOutOfLimboLaterGetTheirLedgerRow) {
  // Each later pass gets its own fresh cluster, and the loop stops at the first fatal failure.
  const char* const kLaterPasses[] = {"deposit", "health check"};
  for (const char* later : kLaterPasses) {
    SCOPED_TRACE(later);
    e2e::Cluster cl;
    ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
    const std::string w = wallet(cl);
    // The fault has no group or command, and the two coins must end in Limbo.
    ASSERT_GT(cl.fault("kind=drop&servers=0,1,2,3,4,5,6,7,8,9,10,11,12"), 0);
    Minted lost = mint(cl, "0:2", cl.dir() + "/lost");
    ASSERT_EQ(deposit(cl, "wallet=Default&" + files_form(lost.files)).status, "success");
    ASSERT_EQ(names_in(w + "/Limbo").size(), 2u) << cl.service().main_log();
    ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
    Minted next = mint(cl, "1:1", cl.dir() + "/next");
    if (std::string(later) == "deposit") {
      DepositRun d = deposit(cl, "wallet=Default&" + files_form(next.files));
      ASSERT_EQ(d.status, "success") << d.task;
      LedgerContents l;
      ASSERT_EQ(ledger_read(w, &l), RC_OK);
      for (const LedgerRow& row : l.rows) {
        if (row.task_id != d.task_id) continue;
        // A row of the later deposit must hold only its own coin, not the settled Limbo coins as
        // well.
        EXPECT_EQ(row.amount_units, static_cast<int64_t>(next.units)) << "its own coins only";
      }
    } else {
      auto r = cl.service().post("/api/health/check", "wallet=Default", "application/x-www-form-urlencoded", 60000);
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(cl.wait_task(member(r.body, "task_id")), "success");
      // The health check does not deposit `next`, so its units are zeroed before the disk sums
      // below.
      next.units = 0;
    }
    EXPECT_TRUE(names_in(w + "/Limbo").empty()) << cl.service().main_log();
    const e2e::FolderCoins bank = e2e::folder_coins(w, "Bank"), fracked = e2e::folder_coins(w, "Fracked");
    // Fracked counts too, since settled coins may land there instead of Bank.
    EXPECT_EQ(bank.units + fracked.units, lost.units + next.units);
    LedgerContents l;
    ASSERT_EQ(ledger_read(w, &l), RC_OK);
    EXPECT_EQ(l.balance_units, static_cast<int64_t>(bank.units + fracked.units));
    bool settled_row = false;
    for (const LedgerRow& row : l.rows)
      settled_row = settled_row || (row.amount_units == static_cast<int64_t>(lost.units) &&
                                    (row.remarks == "Limbo Settled" || row.remarks == "Health Check"));
    EXPECT_TRUE(settled_row) << "no row for the settled coins";
    if (HasFatalFailure()) return;
  }
}

TEST(DepositE2E, AnswersLostOnThreeServersAreHealedIntoTheBankByTheFixPhase) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  Minted first = mint(cl, "1:1", cl.dir() + "/first");
  ASSERT_EQ(deposit(cl, "wallet=Default&" + files_form(first.files)).status, "success");
  // Three servers take the new numbers but their answers are lost: the coins grade Fracked, and
  // the FIX phase has those servers accept the file's numbers again.
  ASSERT_GT(cl.fault("kind=drop&servers=0,1,2&group=1&command=20&count=3"), 0);
  Minted m = mint(cl, "0:10", cl.dir() + "/in");
  DepositRun d = deposit(cl, "wallet=Default&" + files_form(m.files));
  ASSERT_EQ(d.status, "success") << d.task << cl.service().main_log();
  expect_all_in_bank(cl, w, d, m);
  // The FIX phase must leave no Fracked coin behind.
  EXPECT_TRUE(names_in(w + "/Fracked").empty());
  EXPECT_EQ(newest_row(w).amount_units, static_cast<int64_t>(m.units));
}

TEST(DepositE2E, ServerRoleCountsTheInterruptedDepositAndLeavesIt) {
  e2e::Cluster cl;
  // Default options; the role is switched later by editing the config file.
  e2e::ClusterOptions opts;
  ASSERT_TRUE(cl.start(opts)) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  Minted m = mint(cl, "0:20", cl.dir() + "/in");
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "deposit:pown_answered"}}));
  DepositRun d = start_deposit(cl, "wallet=Default&" + files_form(m.files));
  ASSERT_EQ(d.http, 200);
  ASSERT_EQ(cl.service().wait_exit(120000), 86);
  // A snapshot of the ledger after the kill, to prove the server-role start leaves it alone.
  const std::string before = read_file(w + "/transactions.csv");

  std::string conf = read_file(cl.data_root() + "/rest_core.conf");
  // Appending node_role=server and restarting makes the service start in the server role.
  ASSERT_TRUE(write_file(cl.data_root() + "/rest_core.conf", conf + "\nnode_role=server\n"));
  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  EXPECT_NE(cl.service().output().find("Found 1 interrupted deposit tasks (will process in background)."),
            std::string::npos)
      << cl.service().output();
  // A short wait, so the background scan has time to write its log line before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NE(cl.service().main_log().find("Server role: recovery files left for explicit maintenance"),
            std::string::npos);
  const std::string status = cl.service().get("/api/recovery/status").body;
  EXPECT_NE(status.find("\"status\":\"pending\""), std::string::npos) << status;
  EXPECT_EQ(member(status, "recovering"), "false");
  // All 20 coins are still in Suspect and none in Bank: the role counts the task but does not
  // finish it.
  EXPECT_EQ(tagged_in(w + "/Suspect", d.task_id), 20u);
  EXPECT_EQ(tagged_in(w + "/Bank", d.task_id), 0u);
  EXPECT_EQ(read_file(w + "/transactions.csv"), before);
}

TEST(DepositE2E, ImportUnpacksAMultiCoinFileAndKeepsBankCoinsFromStaleCopies) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = wallet(cl);
  Minted three = mint(cl, "0:2,1:1", w + "/Import", true);
  ASSERT_EQ(three.files.size(), 1u);
  testsupport::HttpReply r = cl.service().post("/api/coins/import", "wallet=Default");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "command"), "coins-import");
  EXPECT_EQ(member(r.body, "files_found"), "1");
  EXPECT_EQ(member(r.body, "coins_imported"), "3");
  // Coins whose status says nothing wait in Limbo for the resolution, each in a file of its own.
  EXPECT_EQ(names_in(w + "/Limbo").size(), 3u);
  EXPECT_EQ(names_in(w + "/Imported").size(), 1u);
  EXPECT_TRUE(names_in(w + "/Import").empty());
  EXPECT_TRUE(names_in(w + "/Trash").empty());

  // A file that does not read as coins stays in Import; nothing goes to Trash.
  ASSERT_TRUE(write_file(w + "/Import/junk.bin", "not a coin file at all"));
  r = cl.service().post("/api/coins/import", "wallet=Default");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "coins_imported"), "0");
  // The junk file is the only thing left in Import, and it is removed so the next import starts
  // clean.
  EXPECT_EQ(names_in(w + "/Import"), std::vector<std::string>{"junk.bin"});
  EXPECT_TRUE(names_in(w + "/Trash").empty());
  testsupport::remove_tree(w + "/Import/junk.bin");

  // A stale copy of a Bank coin goes to Duplicates; the Bank file stays as it is.
  Minted held = mint(cl, "0:1", cl.dir() + "/held");
  const std::string original = read_file(held.files[0]);
  ASSERT_EQ(deposit(cl, "wallet=Default&" + files_form(held.files)).status, "success");
  std::vector<std::string> bank = names_in(w + "/Bank");
  ASSERT_FALSE(bank.empty());
  std::map<std::string, std::string> bank_before;
  // Every Bank file's bytes before the stale import, compared whole afterwards.
  for (const std::string& n : bank) bank_before[n] = read_file(w + "/Bank/" + n);
  ASSERT_TRUE(write_file(w + "/Import/stale.bin", original));
  r = cl.service().post("/api/coins/import", "wallet=Default");
  ASSERT_EQ(r.status, 200) << r.body;
  // The stale copy adds no coin: it goes to Duplicates, and the map comparison proves no Bank file
  // changed.
  EXPECT_EQ(member(r.body, "coins_imported"), "0");
  EXPECT_EQ(names_in(w + "/Duplicates").size(), 1u);
  std::map<std::string, std::string> bank_after;
  for (const std::string& n : names_in(w + "/Bank")) bank_after[n] = read_file(w + "/Bank/" + n);
  EXPECT_EQ(bank_after, bank_before);
}

TEST(DepositE2E, ABusyWalletRefusesAuthenticateAndQueuesTheSecondDeposit) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  Minted first = mint(cl, "1:1", cl.dir() + "/first");
  ASSERT_EQ(deposit(cl, "wallet=Default&" + files_form(first.files)).status, "success");
  // Delays the servers' answers by 3 s, so the first deposit is still in POWN while the other
  // requests arrive.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=3000&group=1&command=20"), 0);
  Minted a = mint(cl, "0:5", cl.dir() + "/a");
  Minted b = mint(cl, "0:5", cl.dir() + "/b");
  DepositRun da = start_deposit(cl, "wallet=Default&" + files_form(a.files));
  ASSERT_EQ(da.http, 200);
  // Wait until the first deposit is inside its POWN.
  for (int i = 0; i < 100; ++i) {
    std::string body;
    cl.wait_task(da.task_id, 1, &body);
    if (member(object_of(body, "data"), "phase") == "POWN") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // While a deposit holds the wallet, authenticate and a transfer from it are refused with 409.
  testsupport::HttpReply busy = cl.service().post("/api/health/authenticate", "wallet=Default");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(member(busy.body, "message"), "Wallet is busy");
  ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=Other").status, 200);
  testsupport::HttpReply transfer =
      cl.service().post("/api/transactions/transfer", "from_wallet=Default&to_wallet=Other&amount=1");
  EXPECT_EQ(transfer.status, 409) << transfer.body;
  EXPECT_EQ(member(transfer.body, "message"), "Wallet is busy");
  // A second deposit into the busy wallet is still accepted, then queued and run after the first.
  DepositRun db = start_deposit(cl, "wallet=Default&" + files_form(b.files));
  ASSERT_EQ(db.http, 200);
  EXPECT_EQ(cl.wait_task(da.task_id), "success");
  EXPECT_EQ(cl.wait_task(db.task_id), "success");
  EXPECT_EQ(tagged_in(wallet(cl) + "/Bank", da.task_id), 5u);
  EXPECT_EQ(tagged_in(wallet(cl) + "/Bank", db.task_id), 5u);
}
