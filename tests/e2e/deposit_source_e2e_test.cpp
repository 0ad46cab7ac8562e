// Deposit sources that cannot be read: a mistyped folder or file is refused by the endpoint before
// any task exists or any file moves, and a task whose named files all fail to move ends failed,
// saying so. An existing folder that simply holds no coin file is a deposit of nothing: success,
// no receipt, no ledger row; files of which not one holds a readable coin end the task failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/cluster_fixture.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using testsupport::read_file;

std::string enc(const std::string& s) { return wallet_test::enc(s, "-_.~/"); }

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  list_dir(folder, LIST_FILES, &names);
  return names;
}

// What a refused deposit must not have touched.
struct Snapshot {
  std::vector<std::string> tasks, receipts, import, suspect;
  std::string ledger;
};

Snapshot snapshot(e2e::Cluster& cl, const std::string& w) {
  return {names_in(cl.data_root() + "/Tasks"), names_in(w + "/Receipts"), names_in(w + "/Import"),
          names_in(w + "/Suspect"), read_file(w + "/transactions.csv")};
}

void expect_untouched(const Snapshot& before, const Snapshot& after) {
  EXPECT_EQ(after.tasks, before.tasks) << "no task was created";
  EXPECT_EQ(after.receipts, before.receipts) << "no receipt was written";
  EXPECT_EQ(after.import, before.import);
  EXPECT_EQ(after.suspect, before.suspect) << "no deposit record was left";
  EXPECT_EQ(after.ledger, before.ledger) << "no ledger row was written";
}

}  // namespace

TEST(DepositSourceE2E, MistypedFolderOrFilesAre404NamingThePathAndNothingHappens) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = cl.data_root() + "/Wallets/Default";
  // A coin waiting in Import must stay there: a refused request moves nothing.
  ASSERT_FALSE(cl.mint("0:1", w + "/Import").empty());
  const std::string real_folder = cl.dir() + "/real";
  ASSERT_EQ(make_dirs(real_folder + "/dir.bin"), RC_OK);
  struct Case {
    std::string form;
    std::string path;  // the one the reply must name
    std::string message;
  };
  const Case cases[] = {
      {"source_folder=/no/such/folder", "/no/such/folder", "Source folder not found: /no/such/folder"},
      {"source=/no/such/folder", "/no/such/folder", "Source folder not found: /no/such/folder"},
      {"source_folder=" + enc(real_folder + "/dir.bin/none"), real_folder + "/dir.bin/none",
       "Source folder not found: " + real_folder + "/dir.bin/none"},
      {"file=/no/such/x.bin", "/no/such/x.bin", "Deposit file not found: /no/such/x.bin"},
      // The first of a list of which nothing can be read; a folder is not a coin file.
      {"file=/no/such/a.bin&file=" + enc(real_folder + "/dir.bin") + "&file=/no/such/b.bin", "/no/such/a.bin",
       "Deposit file not found: /no/such/a.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const Snapshot before = snapshot(cl, w);
    testsupport::HttpReply r = cl.service().post("/api/transactions/deposit", "wallet=Default&" + c.form);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(e2e::json_member(r.body, "message"), c.message);
    EXPECT_EQ(e2e::json_member(r.body, "path"), c.path);
    EXPECT_EQ(e2e::json_member(r.body, "task_id"), "");
    expect_untouched(before, snapshot(cl, w));
  }
  EXPECT_EQ(names_in(w + "/Import").size(), 1u);
  EXPECT_TRUE(names_in(w + "/Bank").empty());
}

TEST(DepositSourceE2E, AnExistingFolderWithoutCoinFilesCompletesWithNoReceipt) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = cl.data_root() + "/Wallets/Default";
  const std::string empty = cl.dir() + "/empty";
  ASSERT_EQ(make_dirs(empty), RC_OK);
  // A file of another type is not a coin file: the folder still holds nothing to deposit.
  ASSERT_TRUE(testsupport::write_file(empty + "/notes.txt", "not a coin"));
  const Snapshot before = snapshot(cl, w);
  testsupport::HttpReply r = cl.service().post("/api/transactions/deposit", "wallet=Default&source_folder=" + enc(empty));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string task;
  const std::string id = e2e::json_member(r.body, "task_id");
  ASSERT_EQ(cl.wait_task(id, 60000, &task), "success") << task;
  EXPECT_NE(task.find("Deposit complete"), std::string::npos) << task;
  EXPECT_FALSE(testsupport::file_exists(w + "/Receipts/" + id + ".json"));
  EXPECT_EQ(names_in(w + "/Receipts"), before.receipts);
  EXPECT_EQ(read_file(w + "/transactions.csv"), before.ledger);
  EXPECT_TRUE(names_in(w + "/Suspect").empty());
  EXPECT_TRUE(testsupport::file_exists(empty + "/notes.txt"));
}

TEST(DepositSourceE2E, ATaskWhoseNamedFilesAllFailToMoveFailsSayingSo) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = cl.data_root() + "/Wallets/Default";
  // Import already holds a file of the longest name a coin file may have: the incoming file of
  // that name finds its name taken and no suffixed name fits, so it cannot be moved.
  const std::string name = std::string(251, 'x') + ".bin";
  ASSERT_TRUE(testsupport::write_file(w + "/Import/" + name, "already here"));
  const std::string in = cl.dir() + "/in";
  ASSERT_EQ(make_dirs(in), RC_OK);
  ASSERT_TRUE(testsupport::write_file(in + "/" + name, "incoming"));
  const Snapshot before = snapshot(cl, w);
  testsupport::HttpReply r = cl.service().post("/api/transactions/deposit", "wallet=Default&file=" + enc(in + "/" + name));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string task;
  const std::string id = e2e::json_member(r.body, "task_id");
  ASSERT_EQ(cl.wait_task(id, 60000, &task), "failed") << task;
  EXPECT_NE(task.find("MOVE phase failed: none of the 1 named file(s) could be moved"), std::string::npos) << task;
  EXPECT_EQ(read_file(in + "/" + name), "incoming") << "the file stays where it was";
  EXPECT_EQ(read_file(w + "/Import/" + name), "already here");
  EXPECT_FALSE(testsupport::file_exists(w + "/Receipts/" + id + ".json"));
  EXPECT_EQ(read_file(w + "/transactions.csv"), before.ledger);
  EXPECT_TRUE(names_in(w + "/Suspect").empty()) << "its record is gone: no later start resumes it";
}

TEST(DepositSourceE2E, FilesWithoutOneReadableCoinEndTheTaskFailedAndLeaveNothingToResume) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string w = cl.data_root() + "/Wallets/Default";
  const std::string bad = cl.dir() + "/bad";
  ASSERT_EQ(make_dirs(bad), RC_OK);
  ASSERT_TRUE(testsupport::write_file(bad + "/a.bin", std::string(300, 'z')));
  ASSERT_TRUE(testsupport::write_file(bad + "/b.bin", std::string(77, 'q')));
  const std::string ledger = read_file(w + "/transactions.csv");
  testsupport::HttpReply r = cl.service().post("/api/transactions/deposit", "wallet=Default&source_folder=" + enc(bad));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = e2e::json_member(r.body, "task_id");
  std::string task;
  ASSERT_EQ(cl.wait_task(id, 60000, &task), "failed") << task;
  EXPECT_NE(task.find("Deposit failed: no readable coin in the deposited files (2 unreadable file(s))"),
            std::string::npos)
      << task;
  // Closed like any deposit: nothing waits in Suspect for a later start, no value was booked.
  EXPECT_TRUE(names_in(w + "/Suspect").empty());
  EXPECT_TRUE(names_in(w + "/Bank").empty());
  EXPECT_EQ(read_file(w + "/transactions.csv"), ledger);
  ASSERT_TRUE(cl.restart_service());
  ASSERT_EQ(cl.wait_task(id, 5000, &task), "failed") << task;
  EXPECT_TRUE(names_in(w + "/Suspect").empty());
  // One readable coin among the unreadable files is a deposit like any other.
  ASSERT_TRUE(testsupport::write_file(bad + "/c.bin", std::string(100, 'y')));
  ASSERT_FALSE(cl.mint("0:1", bad).empty());
  r = cl.service().post("/api/transactions/deposit", "wallet=Default&source_folder=" + enc(bad));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(cl.wait_task(e2e::json_member(r.body, "task_id"), 60000, &task), "success") << task;
  EXPECT_EQ(names_in(w + "/Bank").size(), 1u);
}
