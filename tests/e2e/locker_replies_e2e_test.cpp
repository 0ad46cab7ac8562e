// The locker routes' replies and the wallet's files, member by member, through the binary: a put
// by amount, a put of one coin, a put without sum, their refusals by the servers, and the
// downloads of both lockers. Each reply is flattened to "path=value" lines (values that differ
// from run to run, such as task identifiers and serial numbers, masked) and each step's wallet is
// summed up per folder, with its ledger rows, receipts and the step's task; the expected texts are
// those the routes answered before their use cases moved out of the handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/amount.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"

namespace {

using coin_test::servers_list;
using wallet_test::member;

// Timeout in milliseconds for each route call. Uploads and downloads wait on the simulated
// servers, so it is long.
constexpr int kSlowMs = 120000;

// Values that change from run to run.
bool masked(const std::string& name) {
  // The match is on the member's own name, not its dotted path. One entry therefore masks
  // "task_id", "receipt.task_id" and "payload.task_id" alike, and "id" catches every member called
  // id. Array elements are named by their index digits, so they never match.
  for (const char* m : {"task_id", "serial_number", "serial", "timestamp", "created", "date", "time", "receipt_id",
                        "transaction_id", "completed_at", "started_at", "url", "coin_details_file", "id"})
    if (name == m) return true;
  return false;
}

void skip_ws(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
}

// Expects s[i] to sit on the opening quote and leaves i past the closing one. Escape sequences are
// kept as written, backslash included, so texts are compared raw.
std::string read_string(const std::string& s, size_t& i) {
  std::string out;
  ++i;  // opening quote
  while (i < s.size() && s[i] != '"') {
    // Copies the backslash and then the escaped character, so an escaped quote does not end the
    // string.
    if (s[i] == '\\' && i + 1 < s.size()) out += s[i++];
    out += s[i++];
  }
  // Steps over the closing quote. On an unterminated string this leaves i one past the end, which
  // the callers' bounds checks tolerate.
  ++i;
  return out;
}

// Appends "path=value" for every scalar below the value at s[i].
void flatten(const std::string& s, size_t& i, const std::string& path, std::string* out) {
  skip_ws(s, i);
  if (i >= s.size()) return;
  // Objects and arrays recurse, adding the member name or element index to the path. For example,
  // {"a":{"b":[1,"x"]}} yields the lines a.b.0=1 and a.b.1="x".
  if (s[i] == '{' || s[i] == '[') {
    const bool object = s[i] == '{';
    const char close = object ? '}' : ']';
    ++i;
    int index = 0;
    skip_ws(s, i);
    // An empty container still gets a line, such as coin_results=[]. A reply whose list empties
    // therefore differs from one that lacks the member.
    if (i < s.size() && s[i] == close) {
      *out += path + (object ? "={}\n" : "=[]\n");
      ++i;
      return;
    }
    // Each pass reads one member or element, then either continues after a comma or leaves past
    // the closing bracket.
    while (i < s.size()) {
      skip_ws(s, i);
      std::string name;
      if (object) {
        name = read_string(s, i);
        skip_ws(s, i);
        // The colon is stepped over without a check; the body is assumed to be well-formed JSON.
        ++i;  // colon
      } else {
        name = std::to_string(index++);
      }
      const std::string sub = path.empty() ? name : path + "." + name;
      // A masked value is still parsed, into a throwaway string, so that i moves past it however
      // deeply it nests. One "=*" line then stands for the whole value.
      if (masked(name)) {
        std::string ignored;
        flatten(s, i, sub, &ignored);
        *out += sub + "=*\n";
      } else {
        flatten(s, i, sub, out);
      }
      skip_ws(s, i);
      // A comma means another member follows. Anything else is taken to be the closing bracket and
      // skipped.
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      ++i;  // close
      return;
    }
    // Reached only when the text ends inside the container.
    return;
  }
  std::string value;
  // Strings keep their quotes, so "12" and 12 flatten differently. Numbers, true, false and null
  // run up to the next delimiter or whitespace.
  if (s[i] == '"') {
    value = "\"" + read_string(s, i) + "\"";
  } else {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n') value += s[i++];
  }
  *out += path + "=" + value + "\n";
}

// An empty body gives an empty text, so reply() then shows only the status line.
std::string flat(const std::string& json) {
  std::string out;
  size_t i = 0;
  flatten(json, i, "", &out);
  return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. An empty `from` is skipped because it would match forever.
  for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class LockerReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    wallet = cl.data_root() + "/Wallets/Default";
    // The first snapshot expects seven coins worth 14.02 in Bank. Every step below moves value
    // away from and back to that figure.
    ASSERT_FALSE(cl.mint("0:4,1:1,-2:2", wallet + "/Bank").empty());
  }

  testsupport::HttpReply post(const std::string& route, const std::string& form) {
    return cl.service().post(route, form, "application/x-www-form-urlencoded", kSlowMs);
  }

  // The reply's status and members.
  std::string reply(const testsupport::HttpReply& r) {
    // The data root differs from run to run. Writing it as "<root>" keeps wallet paths in replies
    // and tasks comparable.
    return std::to_string(r.status) + "\n" + replace_all(flat(r.body), cl.data_root(), "<root>");
  }

  // Per folder its files, coins and value; the ledger rows; the receipts; the task of `task_id`.
  std::string files(const std::string& task_id) {
    std::string out;
    // Every folder is listed even when it is empty, so a coin landing in an unexpected folder
    // changes the text.
    for (const char* f : {"Bank", "Fracked", "Limbo", "Counterfeit", "Locker", "Held", "Grade", "Suspect"}) {
      // The file count comes from the directory listing, while the coin count and value come from
      // folder_coins. A file that held several coins would show as a mismatch.
      const e2e::FolderCoins c = e2e::folder_coins(wallet, f);
      std::vector<std::string> names;
      list_dir(wallet + "/" + f, LIST_FILES, &names);
      out += std::string(f) + ": " + std::to_string(names.size()) + " files, " + std::to_string(c.coins) +
             " coins, " + format_units(c.units) + "\n";
    }
    LedgerContents l;
    ledger_read(wallet, &l);
    // Rows print in the order ledger_read returns them; the expected texts list the newest first.
    // The step's own row is marked by its task id.
    for (const LedgerRow& r : l.rows)
      out += "row " + r.remarks + " " + std::to_string(r.amount_units) + " " + r.description +
             (r.task_id == task_id ? " (this task)\n" : "\n");
    std::vector<std::string> receipts;
    list_dir(wallet + "/Receipts", LIST_FILES, &receipts);
    out += "receipts: " + std::to_string(receipts.size()) + "\n";
    std::vector<std::string> tasks;
    list_dir(cl.data_root() + "/Tasks", LIST_FILES, &tasks);
    out += "tasks: " + std::to_string(tasks.size()) + "\n";
    // With an empty id no task is fetched, so refused steps check only the wallet. Otherwise the
    // method waits up to 20 seconds for the task and flattens its body too.
    if (!task_id.empty()) {
      std::string body;
      cl.wait_task(task_id, 20000, &body);
      out += "task:\n" + replace_all(flat(body), cl.data_root(), "<root>");
    }
    return out;
  }

  e2e::Cluster cl;
  std::string wallet;
};

TEST_F(LockerReplies, PutPutNoSumAndDownloadAnswerAndFileAsBefore) {
  // A put refused by 13 servers.
  ASSERT_GT(cl.fault("kind=refuse&group=8&command=82&servers=" + servers_list(0, 13)), 0);
  // The fault refuses command 82 on 13 servers. The reply expects 12 successes, 13 failures and
  // the outcome not_put.
  auto refused = post("/api/locker/upload", "amount=12&locker_key=REPLY-ONE");
  EXPECT_EQ(reply(refused), R"(500
error=true
message="Upload failed - insufficient KOVRA confirmations"
code=500
operation="locker_upload"
locker_key="REPLY-ONE"
successful_uploads=12
failed_uploads=13
kovra_status_code=252
detail="Internal server error"
outcome="not_put"
)");
  // Nothing moved: Bank keeps its seven coins, and no row, receipt or task exists yet.
  EXPECT_EQ(files(""), R"(Bank: 7 files, 7 coins, 14.02
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 0 files, 0 coins, 0
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
receipts: 0
tasks: 0
)");
  // The faults are cleared so that the same upload to the same key can go through.
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);

  // The put of 12 takes three coins from Bank, which falls from 14.02 to 2.02 while Locker gains
  // 12. Its row is -1200000000, which is 100,000,000 units to a whole coin.
  auto put = post("/api/locker/upload", "amount=12&locker_key=REPLY-ONE");
  EXPECT_EQ(reply(put), R"(200
status="success"
operation="locker_upload"
amount_requested=12
amount_uploaded=12
coins_uploaded=3
locker_key="REPLY-ONE"
successful_uploads=13
message="Coins uploaded to locker successfully"
task_id=*
url=*
receipt.schema_version=1
receipt.type="locker_upload"
receipt.date=*
receipt.task_id=*
receipt.memo=null
receipt.totals.bank_count=0
receipt.totals.fracked_count=0
receipt.totals.limbo_count=0
receipt.totals.counterfeit_count=0
receipt.totals.duplicate_count=0
receipt.totals.error_count=0
receipt.totals.value_bank=0
receipt.totals.value_fracked=0
receipt.totals.value_limbo=0
receipt.totals.value_counterfeit=0
receipt.totals.total_deposited=12
receipt.locker.locker_key="REPLY-ONE"
receipt.locker.kovra_consensus=13
receipt.coin_details_available=true
receipt.coin_details_count=3
receipt.coin_details_file=*
)");
  EXPECT_EQ(files(member(put.body, "task_id")), R"(Bank: 4 files, 4 coins, 2.02
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 3 files, 3 coins, 12
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
row To Locker -1200000000 REPLY-ONE (this task)
receipts: 1
tasks: 1
task:
status="success"
payload.id=*
payload.status="success"
payload.progress=100
payload.message="Locker upload complete"
payload.data.wallet_path="<root>/Wallets/Default"
payload.data.operation="locker_upload"
payload.kovra_total=25
)");

  // A single 0.01 coin moves: Bank goes from 2.02 to 2.01 and Locker to 12.01. Its row of -1000000
  // units is listed above the earlier one.
  auto one = post("/api/locker/put-one-coin", "denomination=0.01&locker_key=REPLY-ONE");
  EXPECT_EQ(reply(one), R"(200
status="success"
operation="locker_upload"
denomination=0.01
serial_number=*
amount_uploaded=0.01
coins_uploaded=1
locker_key="REPLY-ONE"
successful_uploads=25
message="Single coin uploaded to locker"
task_id=*
url=*
receipt.schema_version=1
receipt.type="locker_upload"
receipt.date=*
receipt.task_id=*
receipt.memo=null
receipt.totals.bank_count=0
receipt.totals.fracked_count=0
receipt.totals.limbo_count=0
receipt.totals.counterfeit_count=0
receipt.totals.duplicate_count=0
receipt.totals.error_count=0
receipt.totals.value_bank=0
receipt.totals.value_fracked=0
receipt.totals.value_limbo=0
receipt.totals.value_counterfeit=0
receipt.totals.total_deposited=0.01
receipt.locker.locker_key="REPLY-ONE"
receipt.locker.kovra_consensus=25
receipt.coin_details_available=true
receipt.coin_details_count=1
receipt.coin_details_file=*
)");
  EXPECT_EQ(files(member(one.body, "task_id")), R"(Bank: 3 files, 3 coins, 2.01
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 4 files, 4 coins, 12.01
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
row To Locker -1000000 REPLY-ONE (this task)
row To Locker -1200000000 REPLY-ONE
receipts: 2
tasks: 2
task:
status="success"
payload.id=*
payload.status="success"
payload.progress=100
payload.message="Locker upload complete"
payload.data.wallet_path="<root>/Wallets/Default"
payload.data.operation="locker_upload"
payload.kovra_total=25
)");

  // With command 80 refused on 13 servers, the put without sum reports 12 responses and no coins
  // accepted. The snapshot then shows no new row and receipts and tasks still at 2.
  ASSERT_GT(cl.fault("kind=refuse&group=8&command=80&servers=" + servers_list(0, 13)), 0);
  auto no_sum_refused = post("/api/locker/put-no-sum", "amount=1&locker_key=REPLY-TWO");
  EXPECT_EQ(reply(no_sum_refused), R"(500
error=true
message="Put failed - no coins accepted by KOVRA consensus"
code=500
operation="locker_put_no_sum"
locker_key="REPLY-TWO"
kovra_responded=12
coins_sent=1
coins_accepted=0
detail="Insufficient KOVRA responses"
outcome="not_put"
)");
  EXPECT_EQ(files(""), R"(Bank: 3 files, 3 coins, 2.01
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 4 files, 4 coins, 12.01
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
row To Locker -1000000 REPLY-ONE
row To Locker -1200000000 REPLY-ONE
receipts: 2
tasks: 2
)");
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);

  // This put of 2 adds a row and a task (tasks goes to 3) but no receipt (receipts stays at 2),
  // unlike the upload routes. Bank keeps only its 0.01 coin.
  auto no_sum = post("/api/locker/put-no-sum", "amount=2&locker_key=REPLY-TWO");
  EXPECT_EQ(reply(no_sum), R"(200
status="success"
operation="locker_put_no_sum"
amount_requested=2
coins_sent=2
coins_accepted=2
coins_moved=2
value_accepted=2
locker_key="REPLY-TWO"
kovra_responded=25
coin_results.0.serial_number=*
coin_results.0.denomination=1
coin_results.0.kovra_pass=13
coin_results.0.accepted=true
coin_results.1.serial_number=*
coin_results.1.denomination=1
coin_results.1.kovra_pass=25
coin_results.1.accepted=true
task_id=*
url=*
)");
  EXPECT_EQ(files(member(no_sum.body, "task_id")), R"(Bank: 1 files, 1 coins, 0.01
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 6 files, 6 coins, 14.01
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
row To Locker -200000000 REPLY-TWO (this task)
row To Locker -1000000 REPLY-ONE
row To Locker -1200000000 REPLY-ONE
receipts: 2
tasks: 3
task:
status="success"
payload.id=*
payload.status="success"
payload.progress=100
payload.message="Locker put-no-sum complete"
payload.data.wallet_path="<root>/Wallets/Default"
payload.data.operation="locker_put_no_sum"
payload.kovra_total=25
)");

  // A download whose peek 13 servers refuse files nothing.
  ASSERT_GT(cl.fault("kind=refuse&group=8&command=83&servers=" + servers_list(0, 13)), 0);
  // A peek refused by 13 servers reports kovra_success=12. The snapshot after it equals the one
  // before, so nothing was filed or written.
  auto down_refused = post("/api/locker/download", "locker_key=REPLY-ONE");
  EXPECT_EQ(reply(down_refused), R"(500
error=true
message="Locker download failed"
code=500
operation="locker_download"
locker_key="REPLY-ONE"
kovra_success=12
kovra_status_code=252
detail="Internal server error"
)");
  EXPECT_EQ(files(""), R"(Bank: 1 files, 1 coins, 0.01
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 6 files, 6 coins, 14.01
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
row To Locker -200000000 REPLY-TWO
row To Locker -1000000 REPLY-ONE
row To Locker -1200000000 REPLY-ONE
receipts: 2
tasks: 3
)");
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);

  // A key that holds nothing still answers 200 and writes a From Locker row of 0, a receipt and a
  // task. The snapshot is taken without the task id, so the row shows unmarked and no task section
  // appears.
  auto unknown = post("/api/locker/download", "locker_key=REPLY-NONE");
  EXPECT_EQ(reply(unknown), R"(200
status="success"
operation="locker_download"
coins_found=0
coins_saved=0
total_value=0
graded_to_bank=0
graded_to_fracked=0
graded_to_counterfeit=0
wallet_path="<root>/Wallets/Default"
locker_key="REPLY-NONE"
kovra_success=25
receipt.schema_version=1
receipt.type="locker_download"
receipt.date=*
receipt.task_id=*
receipt.memo=null
receipt.totals.bank_count=0
receipt.totals.fracked_count=0
receipt.totals.limbo_count=0
receipt.totals.counterfeit_count=0
receipt.totals.duplicate_count=0
receipt.totals.error_count=0
receipt.totals.value_bank=0
receipt.totals.value_fracked=0
receipt.totals.value_limbo=0
receipt.totals.value_counterfeit=0
receipt.totals.total_deposited=0
receipt.locker.locker_key="REPLY-NONE"
receipt.locker.kovra_consensus=25
receipt.coin_details_available=false
receipt.coin_details_count=0
receipt.coin_details_file=*
task_id=*
url=*
)");
  EXPECT_EQ(files(""), R"(Bank: 1 files, 1 coins, 0.01
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 6 files, 6 coins, 14.01
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
row From Locker 0 REPLY-NONE
row To Locker -200000000 REPLY-TWO
row To Locker -1000000 REPLY-ONE
row To Locker -1200000000 REPLY-ONE
receipts: 3
tasks: 4
)");

  // The download finds the four coins put under this key, three plus the single one, worth 12.01,
  // and grades them all to Bank: 0.01 + 12.01 = 12.02. The Locker folder still holds 6 coins worth
  // 14.01, so a download does not take coins out of it.
  auto down = post("/api/locker/download", "locker_key=REPLY-ONE");
  EXPECT_EQ(reply(down), R"(200
status="success"
operation="locker_download"
coins_found=4
coins_saved=4
total_value=12.01
graded_to_bank=4
graded_to_fracked=0
graded_to_counterfeit=0
wallet_path="<root>/Wallets/Default"
locker_key="REPLY-ONE"
kovra_success=25
receipt.schema_version=1
receipt.type="locker_download"
receipt.date=*
receipt.task_id=*
receipt.memo=null
receipt.totals.bank_count=4
receipt.totals.fracked_count=0
receipt.totals.limbo_count=0
receipt.totals.counterfeit_count=0
receipt.totals.duplicate_count=0
receipt.totals.error_count=0
receipt.totals.value_bank=12.01
receipt.totals.value_fracked=0
receipt.totals.value_limbo=0
receipt.totals.value_counterfeit=0
receipt.totals.total_deposited=12.01
receipt.locker.locker_key="REPLY-ONE"
receipt.locker.kovra_consensus=25
receipt.coin_details_available=true
receipt.coin_details_count=4
receipt.coin_details_file=*
task_id=*
url=*
)");
  EXPECT_EQ(files(member(down.body, "task_id")), R"(Bank: 5 files, 5 coins, 12.02
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 6 files, 6 coins, 14.01
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
row From Locker 1201000000 REPLY-ONE (this task)
row From Locker 0 REPLY-NONE
row To Locker -200000000 REPLY-TWO
row To Locker -1000000 REPLY-ONE
row To Locker -1200000000 REPLY-ONE
receipts: 4
tasks: 5
task:
status="success"
payload.id=*
payload.status="success"
payload.progress=100
payload.message="Locker download complete"
payload.data.wallet_path="<root>/Wallets/Default"
payload.data.operation="locker_download"
payload.kovra_total=25
)");

  // The transactions route answers in the same shape as /api/locker/download. After it, Bank is
  // back to the seven coins and 14.02 it started with.
  auto down_two = post("/api/transactions/locker/download", "locker_key=REPLY-TWO");
  EXPECT_EQ(reply(down_two), R"(200
status="success"
operation="locker_download"
coins_found=2
coins_saved=2
total_value=2
graded_to_bank=2
graded_to_fracked=0
graded_to_counterfeit=0
wallet_path="<root>/Wallets/Default"
locker_key="REPLY-TWO"
kovra_success=25
receipt.schema_version=1
receipt.type="locker_download"
receipt.date=*
receipt.task_id=*
receipt.memo=null
receipt.totals.bank_count=2
receipt.totals.fracked_count=0
receipt.totals.limbo_count=0
receipt.totals.counterfeit_count=0
receipt.totals.duplicate_count=0
receipt.totals.error_count=0
receipt.totals.value_bank=2
receipt.totals.value_fracked=0
receipt.totals.value_limbo=0
receipt.totals.value_counterfeit=0
receipt.totals.total_deposited=2
receipt.locker.locker_key="REPLY-TWO"
receipt.locker.kovra_consensus=25
receipt.coin_details_available=true
receipt.coin_details_count=2
receipt.coin_details_file=*
task_id=*
url=*
)");
  EXPECT_EQ(files(member(down_two.body, "task_id")), R"(Bank: 7 files, 7 coins, 14.02
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 6 files, 6 coins, 14.01
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
row From Locker 200000000 REPLY-TWO (this task)
row From Locker 1201000000 REPLY-ONE
row From Locker 0 REPLY-NONE
row To Locker -200000000 REPLY-TWO
row To Locker -1000000 REPLY-ONE
row To Locker -1200000000 REPLY-ONE
receipts: 5
tasks: 6
task:
status="success"
payload.id=*
payload.status="success"
payload.progress=100
payload.message="Locker download complete"
payload.data.wallet_path="<root>/Wallets/Default"
payload.data.operation="locker_download"
payload.kovra_total=25
)");

  // A second download of the emptied key finds no coins. It still writes a row of 0, a sixth
  // receipt and a seventh task, as the unknown key did.
  auto empty = post("/api/locker/download", "locker_key=REPLY-TWO");
  EXPECT_EQ(reply(empty), R"(200
status="success"
operation="locker_download"
coins_found=0
coins_saved=0
total_value=0
graded_to_bank=0
graded_to_fracked=0
graded_to_counterfeit=0
wallet_path="<root>/Wallets/Default"
locker_key="REPLY-TWO"
kovra_success=25
receipt.schema_version=1
receipt.type="locker_download"
receipt.date=*
receipt.task_id=*
receipt.memo=null
receipt.totals.bank_count=0
receipt.totals.fracked_count=0
receipt.totals.limbo_count=0
receipt.totals.counterfeit_count=0
receipt.totals.duplicate_count=0
receipt.totals.error_count=0
receipt.totals.value_bank=0
receipt.totals.value_fracked=0
receipt.totals.value_limbo=0
receipt.totals.value_counterfeit=0
receipt.totals.total_deposited=0
receipt.locker.locker_key="REPLY-TWO"
receipt.locker.kovra_consensus=25
receipt.coin_details_available=false
receipt.coin_details_count=0
receipt.coin_details_file=*
task_id=*
url=*
)");
  EXPECT_EQ(files(member(empty.body, "task_id")), R"(Bank: 7 files, 7 coins, 14.02
Fracked: 0 files, 0 coins, 0
Limbo: 0 files, 0 coins, 0
Counterfeit: 0 files, 0 coins, 0
Locker: 6 files, 6 coins, 14.01
Held: 0 files, 0 coins, 0
Grade: 0 files, 0 coins, 0
Suspect: 0 files, 0 coins, 0
row From Locker 0 REPLY-TWO (this task)
row From Locker 200000000 REPLY-TWO
row From Locker 1201000000 REPLY-ONE
row From Locker 0 REPLY-NONE
row To Locker -200000000 REPLY-TWO
row To Locker -1000000 REPLY-ONE
row To Locker -1200000000 REPLY-ONE
receipts: 6
tasks: 7
task:
status="success"
payload.id=*
payload.status="success"
payload.progress=100
payload.message="Locker download complete"
payload.data.wallet_path="<root>/Wallets/Default"
payload.data.operation="locker_download"
payload.kovra_total=25
)");
}

}  // namespace
