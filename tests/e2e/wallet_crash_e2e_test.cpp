// Wallets that survive a kill: the real binary is ended at each step of create, rename and delete
// (the crash points of wallet_admin.h) and at random moments with SIGKILL; after each restart the
// registry and the folders agree, every wallet is complete and listed under its old or its new
// name, nothing staged or temporary is left, and create and delete work on every name again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coins/wallet.h"
#include "e2e/service_fixture.h"
#include "e2e/wallet_test_util.h"
#include "support/test_support.h"

namespace {
using wallet_test::enc;
using wallet_test::member;
using wallet_test::tree;

// The wallet paths of /api/wallets/list, in order.
std::vector<std::string> listed(const e2e::Service& svc) {
  std::vector<std::string> out;
  auto r = svc.get("/api/wallets/list");
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string key = "\"wallet_path\":\"";
  for (size_t p = r.body.find(key); p != std::string::npos; p = r.body.find(key, p + 1)) {
    size_t start = p + key.size();
    out.push_back(r.body.substr(start, r.body.find('"', start) - start));
  }
  EXPECT_EQ(r.body.find("\"online\":false"), std::string::npos) << r.body;
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The state every restart must reach, whatever the kill interrupted.
void expect_settled(const e2e::Service& svc, const std::string& context) {
  SCOPED_TRACE(context);
  const std::string wallets = svc.data_root() + "/Wallets";
  std::vector<std::string> paths = listed(svc);
  std::string file;
  for (const std::string& p : paths) file += p + "\n";
  EXPECT_EQ(testsupport::read_file(svc.data_root() + "/wallet_paths.txt"), file);
  for (const std::string& p : paths) EXPECT_TRUE(wallet_structure_complete(p)) << p;
  for (const std::string& entry : tree(wallets)) {
    if (entry.find('/', 1) != std::string::npos) continue;  // only the wallets folder's own entries
    EXPECT_TRUE(contains(paths, wallets + entry)) << "orphaned folder " << entry;
  }
  for (const std::string& entry : tree(svc.data_dir())) {
    EXPECT_EQ(entry.find(".rctmp."), std::string::npos) << entry;
    EXPECT_EQ(entry.find(".rcwallet-"), std::string::npos) << entry;
  }
  EXPECT_FALSE(testsupport::file_exists(svc.data_root() + "/wallet_intent.txt"));
}

enum Op { CREATE, CREATE_DEEP, RENAME, DELETE };

struct CrashCase {
  const char* point;
  Op op;
  bool done;  // whether the operation counts as done after the restart
};

const CrashCase kCrashCases[] = {
    {"wallet_create_after_intent", CREATE, false},     {"wallet_create_mid_folders", CREATE, false},
    {"wallet_create_after_folders", CREATE, false},    {"wallet_create_after_files", CREATE, false},
    {"wallet_create_after_rename", CREATE, true},      {"wallet_create_after_registry", CREATE, true},
    {"wallet_create_after_intent", CREATE_DEEP, false}, {"wallet_create_mid_folders", CREATE_DEEP, false},
    {"wallet_create_after_files", CREATE_DEEP, false}, {"wallet_create_after_rename", CREATE_DEEP, true},
    {"wallet_rename_after_intent", RENAME, false},     {"wallet_rename_after_rename", RENAME, true},
    {"wallet_rename_after_registry", RENAME, true},    {"wallet_delete_after_intent", DELETE, false},
    {"wallet_delete_after_rename", DELETE, true},      {"wallet_delete_after_registry", DELETE, true},
    {"wallet_delete_mid_remove", DELETE, true},
};

class WalletCrash : public ::testing::Test {
 protected:
  std::string wallets() const { return svc_.data_root() + "/Wallets"; }
  std::string alpha() const { return wallets() + "/Alpha"; }
  std::string beta() const { return wallets() + "/Beta"; }
  std::string deep_top() const { return svc_.data_dir() + "/Elsewhere"; }
  std::string deep() const { return deep_top() + "/Deep/Gamma"; }

  testsupport::HttpReply create(const std::string& path) { return svc_.post("/api/wallets/create", "wallet_path=" + enc(path)); }
  testsupport::HttpReply remove(const std::string& path) { return svc_.post("/api/wallets/delete", "wallet_path=" + enc(path)); }

  // Brings the running service to the state the operation starts from: Alpha exists before a
  // rename, Beta (with files that do not block a delete) before a delete, neither otherwise.
  void prepare(Op op) {
    std::vector<std::string> paths = listed(svc_);
    for (const std::string& w : {alpha(), beta(), deep()})
      if (contains(paths, w)) {
        ASSERT_EQ(remove(w).status, 200) << w;
      }
    if (op == RENAME) {
      ASSERT_EQ(create("Alpha").status, 200);
    }
    if (op == DELETE) {
      ASSERT_EQ(create("Beta").status, 200);
      ASSERT_TRUE(testsupport::write_file(beta() + "/Trash/1.bin", "x"));
      ASSERT_TRUE(testsupport::write_file(beta() + "/Counterfeit/2.bin", "y"));
      ASSERT_TRUE(testsupport::write_file(beta() + "/Receipts/r.json", "{}"));
    }
  }

  testsupport::HttpReply run(Op op) {
    switch (op) {
      case CREATE: return create("Alpha");
      case CREATE_DEEP: return create(deep());
      case RENAME: return svc_.post("/api/wallets/rename", "wallet_path=" + enc(alpha()) + "&new_name=Beta");
      case DELETE: return remove(beta());
    }
    return {};
  }

  // Where the wallet the operation concerned must be after the restart.
  void expect_outcome(const CrashCase& c) {
    std::vector<std::string> paths = listed(svc_);
    switch (c.op) {
      case CREATE:
        EXPECT_EQ(contains(paths, alpha()), c.done);
        EXPECT_EQ(testsupport::file_exists(alpha()), c.done);
        break;
      case CREATE_DEEP:
        EXPECT_EQ(contains(paths, deep()), c.done);
        // A create that is undone also takes away the parent folders it made.
        EXPECT_EQ(testsupport::file_exists(deep_top()), c.done);
        break;
      case RENAME:
        EXPECT_EQ(contains(paths, alpha()), !c.done);
        EXPECT_EQ(contains(paths, beta()), c.done);
        EXPECT_EQ(testsupport::file_exists(alpha()), !c.done);
        break;
      case DELETE:
        EXPECT_EQ(contains(paths, beta()), !c.done);
        EXPECT_EQ(testsupport::file_exists(beta()), !c.done);
        if (!c.done) {
          EXPECT_TRUE(testsupport::file_exists(beta() + "/Trash/1.bin"));
        }
        break;
    }
  }

  // Every name can be deleted (when there) and created and deleted again.
  void expect_names_work() {
    std::vector<std::string> paths = listed(svc_);
    for (const std::string& w : {alpha(), beta(), deep()}) {
      if (contains(paths, w)) {
        EXPECT_EQ(remove(w).status, 200) << w;
      }
      EXPECT_EQ(create(w).status, 200) << w;
      EXPECT_EQ(remove(w).status, 200) << w;
    }
  }

  e2e::Service svc_;
};

TEST_F(WalletCrash, KillAtEachStepOfCreateRenameAndDeleteLeavesEveryWalletWholeUnderOneName) {
  ASSERT_TRUE(svc_.start());
  for (const CrashCase& c : kCrashCases) {
    const std::string context = std::string(c.point) + " op " + std::to_string(c.op);
    SCOPED_TRACE(context);
    prepare(c.op);
    ASSERT_EQ(svc_.stop(), 0);

    e2e::ServiceOptions crash;
    crash.env["RESTCORE_TEST_CRASH_AT"] = c.point;
    ASSERT_TRUE(svc_.start(crash));
    auto r = run(c.op);
    EXPECT_EQ(r.status, 0) << "the crash point was not reached: " << r.body;
    EXPECT_EQ(svc_.wait_exit(5000), 86);

    ASSERT_TRUE(svc_.start());
    expect_settled(svc_, context);
    expect_outcome(c);
  }
  expect_names_work();
  expect_settled(svc_, "after the names were used again");
  EXPECT_EQ(svc_.stop(), 0);
}

TEST_F(WalletCrash, KillAtRandomMomentsOfBusyWalletTrafficLeavesEveryWalletWholeUnderOneName) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  ASSERT_TRUE(svc_.start());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A client that cycles one wallet through create, rename and delete until the service dies.
    // The trash it adds makes the delete long enough for kills to land inside it.
    std::atomic<bool> stop{false};
    std::thread client([&] {
      while (!stop) {
        bool alive = create("Alpha").status != 0;
        for (int i = 0; i < 400 && testsupport::file_exists(alpha() + "/Trash"); ++i)
          testsupport::write_file(alpha() + "/Trash/" + std::to_string(i) + ".bin", "x");
        alive = svc_.post("/api/wallets/rename", "wallet_path=" + enc(alpha()) + "&new_name=Beta").status != 0 || alive;
        alive = remove(beta()).status != 0 || alive;
        if (!alive) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(rng)));
    EXPECT_EQ(svc_.kill(9), 128 + 9);
    stop = true;
    client.join();

    ASSERT_TRUE(svc_.start());
    expect_settled(svc_, "round " + std::to_string(round));
    for (const std::string& p : listed(svc_))
      EXPECT_TRUE(p == wallets() + "/Default" || p == wallets() + "/Mail" || p == alpha() || p == beta()) << p;
  }
  expect_names_work();
  expect_settled(svc_, "after the names were used again");
  EXPECT_EQ(svc_.stop(), 0);
}

TEST_F(WalletCrash, StartUpRemovesTemporaryFilesThatKilledWritersLeftBehind) {
  ASSERT_TRUE(svc_.start());
  ASSERT_EQ(create("Alpha").status, 200);
  ASSERT_EQ(svc_.stop(), 0);
  // A writer of another (dead) process leaves "<name>.rctmp.<pid>.<n>" beside its target.
  const std::string root = svc_.data_root();
  const std::vector<std::string> leftovers = {
      root + "/wallet_paths.txt.rctmp.999999.0",  root + "/Wallets/x.rctmp.999999.1",
      alpha() + "/transactions.csv.rctmp.999999.2", alpha() + "/Bank/1.bin.rctmp.999999.3",
      alpha() + "/Import/ZBv1/a.bin.rctmp.new.999999.4", root + "/Wallets/Default/config.csv.rctmp.999999.5"};
  for (const std::string& f : leftovers) ASSERT_TRUE(testsupport::write_file(f, "partial"));
  ASSERT_TRUE(testsupport::write_file(alpha() + "/Bank/kept.bin", "a coin"));
  ASSERT_TRUE(svc_.start());
  for (const std::string& f : leftovers) EXPECT_FALSE(testsupport::file_exists(f)) << f;
  EXPECT_TRUE(testsupport::file_exists(alpha() + "/Bank/kept.bin"));
  expect_settled(svc_, "after the sweep");
  EXPECT_EQ(svc_.stop(), 0);
}

}  // namespace
