// The wallet routes against hostile input and a bad machine, through the real binary: nested
// wallets, coins still in progress, names that are not UTF-8, FIFOs planted as wallet files, and a
// data root on a full file system. Each refusal is a clear JSON error that changes nothing on
// disk, and no write that failed is reported as a success.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "coins/wallet.h"
#include "e2e/service_fixture.h"
#include "e2e/tiny_tmpfs.h"
#include "e2e/wallet_test_util.h"
#include "support/strict_json.h"
#include "support/test_support.h"

namespace {
using wallet_test::enc;
using wallet_test::member;
using wallet_test::tree;
using wallet_test::tree_with_contents;

void make_folder(const std::string& path) { ASSERT_EQ(system(("mkdir -p '" + path + "'").c_str()), 0); }

void expect_error(const testsupport::HttpReply& r, int status, const std::string& message, const std::string& what) {
  EXPECT_EQ(r.status, status) << what << " -> " << r.body;
  EXPECT_TRUE(strict_json::valid(r.body)) << what << " -> " << r.body;
  EXPECT_EQ(member(r.body, "error"), "true") << what << " -> " << r.body;
  EXPECT_EQ(member(r.body, "message"), message) << what;
}
}  // namespace

TEST(WalletHostileE2E, RefusedWalletRequestsAnswerAClearJsonErrorAndChangeNothingOnDisk) {
  testsupport::TempDir dir;
  const std::string root = dir.path() + "/Client_Data";
  const std::string wallets = root + "/Wallets";
  // Registered before this version refused them: a wallet inside another, and an offline wallet
  // whose folder is gone.
  const std::string outer = wallets + "/Outer", inner = outer + "/Import/Inner", gone = dir.path() + "/Gone/Inner";
  make_folder(inner);
  ASSERT_TRUE(testsupport::write_file(root + "/wallet_paths.txt", wallets + "/Default\n" + wallets + "/Mail\n" + outer +
                                                                       "\n" + inner + "\n" + gone + "\n"));
  e2e::Service svc(dir.path());
  ASSERT_TRUE(svc.start());
  ASSERT_EQ(svc.post("/api/wallets/create", "wallet_path=Busy").status, 200);
  const std::string busy = wallets + "/Busy";
  ASSERT_EQ(symlink(busy.c_str(), (dir.path() + "/link").c_str()), 0);

  struct Case {
    std::string target;
    std::string body;
    std::vector<std::string> files;  // planted (relative to Busy) before the request, removed after
    int status;
    std::string message;
  } cases[] = {
      {"create", "wallet_path=" + enc(wallets + "/Default/Bank/trap.bin"), {}, 400,
       "Cannot create a wallet inside another wallet (" + wallets + "/Default)"},
      {"create", "wallet_path=" + enc(busy + "/Import/Inner"), {}, 400,
       "Cannot create a wallet inside another wallet (" + busy + ")"},
      {"create", "wallet_path=" + enc(dir.path() + "/link/Trash/Inner"), {}, 400,
       "Cannot create a wallet inside another wallet (" + busy + ")"},
      {"create", "wallet_path=" + enc(dir.path() + "/Gone"), {}, 400,
       "Cannot create a wallet around another wallet (" + gone + ")"},
      {"create", "wallet_path=" + enc("bad\xFFname"), {}, 400, "Invalid wallet_path: the name is not valid UTF-8"},
      {"create", "wallet_path=" + enc("\xC0\xAFslash"), {}, 400, "Invalid wallet_path: the name is not valid UTF-8"},
      {"create", "wallet_path=" + enc(dir.path() + "/\xE9t\xE9/W"), {}, 400,
       "Invalid wallet_path: the name is not valid UTF-8"},
      {"rename", "wallet_path=" + enc(busy) + "&new_name=" + enc("caf\xE9"), {}, 400,
       "Invalid new_name: the name is not valid UTF-8"},
      {"rename", "wallet_path=" + enc(outer) + "&new_name=Moved", {}, 400,
       "Wallet folder holds another wallet (" + inner + ")"},
      {"delete", "wallet_path=" + enc(outer), {}, 400, "Wallet folder holds another wallet (" + inner + ")"},
      {"delete", "wallet_path=" + enc(busy), {"Limbo/1.bin"}, 400, "Wallet holds coins in progress (Limbo)"},
      {"delete", "wallet_path=" + enc(busy), {"Suspect/2.bin"}, 400, "Wallet holds coins in progress (Suspect)"},
      {"delete", "wallet_path=" + enc(busy), {"Pending/3.bin"}, 400, "Wallet holds coins in progress (Pending)"},
      {"delete", "wallet_path=" + enc(busy), {"Grade/4.bin"}, 400, "Wallet holds coins in progress (Grade)"},
      {"delete", "wallet_path=" + enc(busy), {"Import/upload.stack"}, 400, "Wallet holds coins in progress (Import)"},
      {"delete", "wallet_path=" + enc(busy), {"Import/ZBv1/Incomplete/batch.bin"}, 400,
       "Wallet holds coins in progress (Import/ZBv1)"},
      {"delete", "wallet_path=" + enc(busy), {"Import/ZBv2/old.bin", "Limbo/5.bin"}, 400,
       "Wallet holds coins in progress (Limbo, Import/ZBv2)"},
      // A journal may be the only record of coins the servers moved, and held coins are in flight.
      {"delete", "wallet_path=" + enc(busy), {"Suspect/pown-0a1b.journal"}, 400,
       "Wallet holds coins in progress (Suspect)"},
      {"delete", "wallet_path=" + enc(busy), {"Suspect/change-77.journal", "Recovery/batch-1.cjournal"}, 400,
       "Wallet holds coins in progress (Suspect, Recovery)"},
      {"delete", "wallet_path=" + enc(busy), {"Recovery/Later/notes.txt"}, 400,
       "Wallet holds coins in progress (Recovery)"},
      {"delete", "wallet_path=" + enc(busy), {"Held/10.bin"}, 400, "Wallet holds coins in progress (Held)"},
      // Bank and Fracked keep their own message, whatever else the wallet holds.
      {"delete", "wallet_path=" + enc(busy), {"Bank/6.bin", "Limbo/7.bin"}, 400,
       "Wallet is not empty. Empty the Bank and Fracked folders before deleting it."},
  };
  for (const Case& c : cases) {
    for (const std::string& f : c.files) {
      make_folder(busy + "/" + f.substr(0, f.rfind('/')));
      ASSERT_TRUE(testsupport::write_file(busy + "/" + f, "coin"));
    }
    const std::vector<std::string> before = tree(dir.path());
    const std::string registry = testsupport::read_file(root + "/wallet_paths.txt");
    expect_error(svc.post("/api/wallets/" + c.target, c.body), c.status, c.message, c.target + " " + c.body);
    EXPECT_EQ(tree(dir.path()), before) << c.body;
    EXPECT_EQ(testsupport::read_file(root + "/wallet_paths.txt"), registry) << c.body;
    for (const std::string& f : c.files) ASSERT_EQ(unlink((busy + "/" + f).c_str()), 0);
  }

  // What does not block: counterfeit coins, trash, deposited files, an empty staging folder, a
  // deposit's record without its journal; and names in any script.
  for (const char* f : {"Counterfeit/8.bin", "Trash/9.bin", "Imported/upload.stack", "Suspect/t1.deposit"})
    ASSERT_TRUE(testsupport::write_file(busy + "/" + f, "x"));
  make_folder(busy + "/Import/ZBv1/Incomplete");
  EXPECT_EQ(svc.post("/api/wallets/delete", "wallet_path=" + enc(busy)).status, 200);
  EXPECT_FALSE(testsupport::file_exists(busy));
  auto created = svc.post("/api/wallets/create", "wallet_path=" + enc("Caf\xC3\xA9 \xE2\x82\xAC"));
  ASSERT_EQ(created.status, 200) << created.body;
  auto renamed = svc.post("/api/wallets/rename", "wallet_path=" + enc(wallets + "/Caf\xC3\xA9 \xE2\x82\xAC") +
                                                     "&new_name=" + enc("\xE6\x97\xA5\xE6\x9C\xAC"));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(svc.post("/api/wallets/delete", "wallet_path=" + enc(wallets + "/\xE6\x97\xA5\xE6\x9C\xAC")).status, 200);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(WalletHostileE2E, AFifoPlantedAsAWalletFileAnswersAtOnceAndTheNextRequestIsServed) {
  e2e::Service svc;
  ASSERT_TRUE(svc.start());
  const std::string w = svc.data_root() + "/Wallets/Piped";
  struct Case {
    const char* file;
    int transactions_status;  // the ledger is read by the transactions route; config.csv by none
  } cases[] = {{"transactions.csv", 500}, {"config.csv", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(svc.post("/api/wallets/create", "wallet_path=Piped").status, 200);
    const std::string fifo = w + "/" + c.file;
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const auto started = std::chrono::steady_clock::now();
    auto tx = svc.get("/api/wallets/transactions?wallet=Piped", 3000);
    EXPECT_EQ(tx.status, c.transactions_status) << tx.body;
    EXPECT_TRUE(strict_json::valid(tx.body)) << tx.body;
    if (c.transactions_status == 500) {
      EXPECT_EQ(member(tx.body, "message"), "Failed to read transactions");
    }
    auto balance = svc.get("/api/wallets/balance?wallet=Piped", 3000);
    EXPECT_EQ(balance.status, 200) << balance.body;
    EXPECT_TRUE(strict_json::valid(balance.body)) << balance.body;
    for (const char* route : {"/api/wallets/show-coins?wallet=Piped", "/api/wallets/register?wallet=Piped",
                              "/api/wallets/receipts?wallet=Piped", "/api/wallets/list"})
      EXPECT_EQ(svc.get(route, 3000).status, 200) << route;
    // Nothing waited for a writer: a blocked read would have run into the 3-second client limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    // A restart re-creates missing wallet files but leaves the FIFO alone, without waiting on it.
    ASSERT_EQ(svc.stop(), 0);
    ASSERT_TRUE(svc.start());
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(svc.post("/api/wallets/delete", "wallet_path=" + enc(w)).status, 200);
    EXPECT_FALSE(testsupport::file_exists(w));
  }
  EXPECT_EQ(svc.stop(), 0);
}

TEST(WalletDiskFullE2E, WalletRoutesOnAFullDiskAnswerAnErrorAndLeaveNothingBehind) {
  // Root writes into an ext4 file system's reserved blocks, so only a tmpfs of its own fills up.
  e2e::TinyTmpfs fs("4m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the full-disk test (needs root): " << fs.error();
  e2e::Service svc(fs.path());
  ASSERT_TRUE(svc.start());
  const std::string root = svc.data_root();
  const std::string wallets = root + "/Wallets";
  ASSERT_EQ(svc.post("/api/wallets/create", "wallet_path=Keep").status, 200);

  // Full to the last byte.
  const std::string filler = fs.path() + "/filler";
  const off_t full_size = e2e::fill_to_the_last_page(filler);
  ASSERT_GT(full_size, 0);

  const std::vector<std::string> before = tree(root);
  const std::string registry = testsupport::read_file(root + "/wallet_paths.txt");
  expect_error(svc.post("/api/wallets/create", "wallet_path=Full"), 500, "Failed to create wallet", "create");
  expect_error(svc.post("/api/wallets/rename", "wallet_path=" + enc(wallets + "/Keep") + "&new_name=Kept"), 500,
               "Failed to rename wallet directory", "rename");
  expect_error(svc.post("/api/wallets/delete", "wallet_path=" + enc(wallets + "/Keep")), 500,
               "Failed to delete wallet directory", "delete");
  EXPECT_EQ(tree(root), before);
  EXPECT_EQ(testsupport::read_file(root + "/wallet_paths.txt"), registry);

  // Each operation in turn on a disk that is full again, with room added a page at a time: every
  // attempt either succeeds whole or answers an error and leaves the disk as it was. The first
  // attempts fail at each write in turn (intent, ledger, settings, registry).
  ASSERT_EQ(unlink(filler.c_str()), 0);
  const std::string w = wallets + "/W", renamed = wallets + "/R";
  auto listed = [&](const std::string& path) {
    return testsupport::read_file(root + "/wallet_paths.txt").find(path + "\n") != std::string::npos;
  };
  struct Step {
    std::string route, body, failure;
    std::function<void()> expect_done;
  } steps[] = {
      {"create", "wallet_path=W", "Failed to create wallet",
       [&] { EXPECT_TRUE(wallet_structure_complete(w) && listed(w)); }},
      {"rename", "wallet_path=" + enc(w) + "&new_name=R", "Failed to rename wallet directory",
       [&] { EXPECT_TRUE(wallet_structure_complete(renamed) && listed(renamed) && !listed(w)); }},
      {"delete", "wallet_path=" + enc(renamed), "Failed to delete wallet directory",
       [&] { EXPECT_TRUE(!testsupport::file_exists(renamed) && !listed(renamed)); }},
  };
  int step_no = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.route);
    const std::string refill = fs.path() + "/refill" + std::to_string(step_no++);
    const off_t size = e2e::fill_to_the_last_page(refill);
    ASSERT_GT(size, 0);
    int failures = 0;
    bool done = false;
    for (int pages = 1; pages <= 256 && !done; ++pages) {
      ASSERT_EQ(truncate(refill.c_str(), std::max<off_t>(0, size - pages * 4096)), 0);
      const std::vector<std::string> was = tree(root);
      const std::string registry_was = testsupport::read_file(root + "/wallet_paths.txt");
      auto r = svc.post("/api/wallets/" + step.route, step.body);
      if (r.status == 200) {
        done = true;
        step.expect_done();
      } else {
        ++failures;
        expect_error(r, 500, step.failure, step.route);
        EXPECT_EQ(tree(root), was);
        EXPECT_EQ(testsupport::read_file(root + "/wallet_paths.txt"), registry_was);
      }
    }
    EXPECT_TRUE(done);
    EXPECT_GE(failures, 1);
    // The next step fills the disk afresh; what this filler still holds would cap the room that
    // step can free, and logs and statistics written meanwhile could use all of it.
    ASSERT_EQ(unlink(refill.c_str()), 0);
  }
  for (const std::string& entry : tree(root)) EXPECT_EQ(entry.find(".rc"), std::string::npos) << entry;
  EXPECT_EQ(svc.stop(), 0);
}

// Symbolic links planted in and as wallets: delete never follows one (a linked wallet goes as a
// link, a link inside a wallet goes without what it points to) and rename moves the link.
TEST(WalletHostileE2E, DeleteAndRenameNeverFollowASymbolicLink) {
  testsupport::TempDir dir;
  const std::string root = dir.path() + "/Client_Data";
  const std::string wallets = root + "/Wallets";
  const std::string outside = dir.path() + "/Outside";
  e2e::Service svc(dir.path());
  ASSERT_TRUE(svc.start());

  // A wallet whose folder is a link to a wallet tree elsewhere (files in it that do not block a
  // delete, as a wallet's own would not).
  auto make_linked = [&](const std::string& name) {
    ASSERT_EQ(svc.post("/api/wallets/create", "wallet_path=" + name).status, 200);
    make_folder(outside);
    ASSERT_EQ(rename((wallets + "/" + name).c_str(), (outside + "/" + name).c_str()), 0);
    ASSERT_EQ(symlink((outside + "/" + name).c_str(), (wallets + "/" + name).c_str()), 0);
    for (const char* f : {"Trash/1.bin", "Counterfeit/2.bin", "Exported/3.bin", "Receipts/r.txt"})
      ASSERT_TRUE(testsupport::write_file(outside + "/" + name + "/" + f, std::string("bytes of ") + f));
  };
  make_linked("Linked");
  make_linked("LinkedToo");
  // A folder of coin files, and another tree shaped like a wallet's Z folder, that links inside a
  // wallet point to.
  make_folder(outside + "/Coins");
  make_folder(outside + "/ZLike/BillPay");
  for (const char* f : {"Coins/100.bin", "Coins/101.bin", "ZLike/BillPay/102.bin"})
    ASSERT_TRUE(testsupport::write_file(outside + "/" + f, std::string("coin ") + f));
  const std::vector<std::string> before = tree_with_contents(outside);

  // 1. The linked wallet goes as a link; its target stays byte for byte.
  auto del = svc.post("/api/wallets/delete", "wallet_path=" + enc(wallets + "/Linked"));
  EXPECT_EQ(del.status, 200) << del.body;
  struct stat st;
  EXPECT_NE(lstat((wallets + "/Linked").c_str(), &st), 0) << "the link is still there";
  EXPECT_EQ(tree_with_contents(outside), before);
  EXPECT_EQ(svc.get("/api/wallets/list").body.find("/Linked\""), std::string::npos);

  // 2. Links inside a wallet: a spare one to the coins, Trash replaced by one to the coins, and Z
  // replaced by one to the Z-shaped tree (its sub-folders are wallet folders by name).
  ASSERT_EQ(svc.post("/api/wallets/create", "wallet_path=Holder").status, 200);
  const std::string holder = wallets + "/Holder";
  ASSERT_EQ(symlink((outside + "/Coins").c_str(), (holder + "/Extra").c_str()), 0);
  ASSERT_EQ(system(("rm -rf '" + holder + "/Trash' '" + holder + "/Z'").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/Coins").c_str(), (holder + "/Trash").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/ZLike").c_str(), (holder + "/Z").c_str()), 0);
  del = svc.post("/api/wallets/delete", "wallet_path=" + enc(holder));
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_NE(lstat(holder.c_str(), &st), 0);
  EXPECT_EQ(tree_with_contents(outside), before);

  // 3. A Bank that is a link to coin files: the wallet holds coins, so it is not deleted at all.
  ASSERT_EQ(svc.post("/api/wallets/create", "wallet_path=BankLink").status, 200);
  const std::string bank_link = wallets + "/BankLink";
  ASSERT_EQ(rmdir((bank_link + "/Bank").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/Coins").c_str(), (bank_link + "/Bank").c_str()), 0);
  expect_error(svc.post("/api/wallets/delete", "wallet_path=" + enc(bank_link)), 400,
               "Wallet is not empty. Empty the Bank and Fracked folders before deleting it.", "linked Bank");
  EXPECT_EQ(tree_with_contents(outside), before);

  // 4. Rename of a linked wallet moves the link: the new name points where the old one did.
  auto ren = svc.post("/api/wallets/rename", "wallet_path=" + enc(wallets + "/LinkedToo") + "&new_name=Moved");
  ASSERT_EQ(ren.status, 200) << ren.body;
  EXPECT_NE(lstat((wallets + "/LinkedToo").c_str(), &st), 0);
  ASSERT_EQ(lstat((wallets + "/Moved").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[4096] = {};
  ASSERT_GT(readlink((wallets + "/Moved").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), outside + "/LinkedToo");
  EXPECT_EQ(tree_with_contents(outside), before);
  const std::string list = svc.get("/api/wallets/list").body;
  EXPECT_NE(list.find("/Moved\""), std::string::npos) << list;
  EXPECT_EQ(svc.stop(), 0);
}
