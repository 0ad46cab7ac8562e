// The start-up settlement of a wallet operation that a kill interrupted, for the states that the
// kill tests through the binary cannot produce: a damaged intent, folders that contradict it, and
// an operation that finds an unsettled intent of an earlier one.
#include "coins/wallet_admin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "runtime/data_root.h"
#include "support/test_support.h"

using testsupport::TempDir;

namespace {
class WalletRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    set_data_root(tmp_.path());
    wallet_registry().clear();
  }
  void TearDown() override {
    wallet_registry().clear();
    set_data_root("");
  }
  std::string intent() const { return tmp_.sub(kWalletIntentFileName); }
  void write_intent(const std::string& op, const std::string& a, const std::string& b, const std::string& c = "") {
    ASSERT_TRUE(testsupport::write_file(intent(), op + "\n" + a + "\n" + b + "\n" + c + "\n"));
  }
  std::string registry_file() const { return testsupport::read_file(tmp_.sub("wallet_paths.txt")); }
  TempDir tmp_;
};
}  // namespace

TEST_F(WalletRecovery, ADamagedIntentIsRemovedWithoutActingOnIt) {
  const std::string w = tmp_.sub("Wallets/W");
  ASSERT_EQ(wallet_create_structure(w), RC_OK);
  ASSERT_EQ(wallet_registry().add(w), RC_OK);
  // Recovery removes trees, so an intent naming anything but its own hidden folder beside the
  // wallet is never acted on.
  const std::string precious = tmp_.sub("Wallets/Precious");
  ASSERT_EQ(wallet_create_structure(precious), RC_OK);
  const std::string texts[] = {
      "delete\nWallets/W\n.x\n",
      "format\n" + w + "\n" + w + "\n",
      "delete\n" + w + "\n",
      "delete\n" + tmp_.sub("Wallets/Missing") + "\n" + precious + "\n",
      "create\n" + tmp_.sub("Wallets/Missing") + "\n" + precious + "\n\n",
      "create\n" + tmp_.sub("Wallets/Missing") + "\n" + tmp_.sub("Wallets/.rcwallet-new-01") + "\n/\n",
      "delete\n" + tmp_.sub("Wallets/Missing") + "\n" + tmp_.sub("Other/.rcwallet-del-01") + "\n",
  };
  for (const std::string& text : texts) {
    ASSERT_TRUE(testsupport::write_file(intent(), text));
    wallet_admin_recover(tmp_.path());
    EXPECT_FALSE(testsupport::file_exists(intent())) << text;
    EXPECT_TRUE(wallet_structure_complete(w)) << text;
    EXPECT_TRUE(wallet_structure_complete(precious)) << text;
    EXPECT_TRUE(wallet_registry().contains(w)) << text;
  }
}

TEST_F(WalletRecovery, ARenameWhoseOldAndNewFoldersBothExistIsLeftAsItIs) {
  const std::string a = tmp_.sub("Wallets/A"), b = tmp_.sub("Wallets/B");
  ASSERT_EQ(wallet_create_structure(a), RC_OK);
  ASSERT_EQ(wallet_create_structure(b), RC_OK);
  ASSERT_EQ(wallet_registry().add(a), RC_OK);
  write_intent("rename", a, b);
  wallet_admin_recover(tmp_.path());
  EXPECT_TRUE(wallet_registry().contains(a));
  EXPECT_FALSE(wallet_registry().contains(b));
  EXPECT_FALSE(testsupport::file_exists(intent()));
}

TEST_F(WalletRecovery, AnUnfinishedCreateOfAFullPathTakesAwayTheParentsItMade) {
  const std::string top = tmp_.sub("far"), parent = top + "/away", staging = parent + "/.rcwallet-new-0011";
  ASSERT_EQ(wallet_create_structure(tmp_.sub("far_sibling_kept")), RC_OK);
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(wallet_build_structure(staging, "W"), RC_OK);
  write_intent("create", parent + "/W", staging, top);
  wallet_admin_recover(tmp_.path());
  EXPECT_FALSE(testsupport::file_exists(top));
  EXPECT_TRUE(testsupport::file_exists(tmp_.sub("far_sibling_kept/Bank")));
  EXPECT_EQ(wallet_registry().count(), 0u);
  EXPECT_FALSE(testsupport::file_exists(intent()));
}

TEST_F(WalletRecovery, TheNextOperationSettlesAnInterruptedDeleteFirst) {
  const std::string w = tmp_.sub("Wallets/Gone"), hidden = tmp_.sub("Wallets/.rcwallet-del-00aa");
  ASSERT_EQ(wallet_create_structure(hidden), RC_OK);
  ASSERT_EQ(wallet_registry().add(w), RC_OK);
  ASSERT_EQ(wallet_registry().save(tmp_.path()), RC_OK);
  write_intent("delete", w, hidden);
  WalletAdminResult r = wallet_admin_create("Next");
  ASSERT_EQ(r.outcome, WA_OK);
  EXPECT_FALSE(testsupport::file_exists(hidden));
  EXPECT_FALSE(wallet_registry().contains(w));
  EXPECT_EQ(registry_file(), tmp_.sub("Wallets/Next") + "\n");
  EXPECT_FALSE(testsupport::file_exists(intent()));
}
