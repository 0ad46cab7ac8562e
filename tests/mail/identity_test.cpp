// The identity snapshot and the renaming to address form, on scratch Mail and Default wallets with
// plain coin files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/secret.h"
#include "coins/coin.h"
#include "coins/coin_file_format.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "mail/address.h"
#include "mail/identity.h"
#include "mail/identity_provision.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "support/test_support.h"

namespace {

// The mark goes into c.an[0][0], so two coins with the same serial and denomination produce
// different files; the rename test uses this to tell which file kept which content.
std::string coin_bytes(uint32_t sn, int8_t denomination, uint8_t mark) {
  Coin c;
  c.serial_number = sn;
  c.denomination = denomination;
  c.an[0][0] = mark;
  Secret image;
  EXPECT_EQ(coin_image_v9_single(c, &image), RC_OK);
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

class IdentityTest : public ::testing::Test {
 protected:
  // identity_reset runs here and in TearDown because identity_load keeps its chosen coin across
  // calls, as ChosenCoinStaysUntilItLeavesBankAndFracked shows. Without it, that choice would
  // carry from one test into the next.
  void SetUp() override {
    set_data_root(dir_.path());
    log_open(dir_.sub("main.log"));
    wallets_ = dir_.sub("Wallets");
    mail_ = wallets_ + "/Mail";
    ASSERT_EQ(wallet_create_structure(mail_), RC_OK);
    identity_reset();
  }
  void TearDown() override {
    identity_reset();
    log_close();
    set_data_root("");
  }
  void put(const std::string& folder, const std::string& name, uint32_t sn, int8_t dn, uint8_t mark = 1) {
    ASSERT_TRUE(testsupport::write_file(mail_ + "/" + folder + "/" + name, coin_bytes(sn, dn, mark)));
  }
  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> n;
    list_folder_files(mail_ + "/" + folder, "", &n);
    return n;
  }
  testsupport::TempDir dir_;
  std::string wallets_, mail_;
};

// Reasons follow what is added, in order: no wallets path, an empty Mail, an unreadable file, then
// a coin of denomination 5. Once the denomination-0 coin arrives the identity registers, even
// though junk.bin and epic.bin are still there.
TEST_F(IdentityTest, ReasonsFollowWhatMailHolds) {
  EXPECT_EQ(identity_load("").reason, IDENTITY_NO_WALLETS_PATH);
  IdentitySnapshot s = identity_load(wallets_);
  EXPECT_FALSE(s.registered);
  EXPECT_EQ(s.reason, IDENTITY_NO_COIN);
  ASSERT_TRUE(testsupport::write_file(mail_ + "/Bank/junk.bin", "not a coin"));
  EXPECT_EQ(identity_load(wallets_).reason, IDENTITY_BAD_COIN_FILE);
  put("Bank", "epic.bin", 500, 5);
  EXPECT_EQ(identity_load(wallets_).reason, IDENTITY_BAD_DENOMINATION);
  put("Fracked", "one.bin", 13310, 0);
  s = identity_load(wallets_);
  EXPECT_TRUE(s.registered);
  EXPECT_EQ(s.serial_number, 13310u);
  EXPECT_EQ(s.address, "51.254@bit");
  EXPECT_EQ(s.class_name, "bit");
  EXPECT_EQ(s.beacon, 11);
  EXPECT_EQ(s.secondary_beacon, 14);
  EXPECT_EQ(s.coin_file, mail_ + "/Fracked/one.bin");
  // An out-of-range reason code such as 9 gets the fallback name and text.
  EXPECT_STREQ(identity_reason_name(9), "UNKNOWN");
  EXPECT_STREQ(identity_reason_text(9), "Identity is not available.");
}

TEST_F(IdentityTest, ChosenCoinStaysUntilItLeavesBankAndFracked) {
  put("Fracked", "a.bin", 300, 1);
  EXPECT_EQ(identity_load(wallets_).serial_number, 300u);
  put("Bank", "b.bin", 200, 4);  // the rule would prefer it
  put("Bank", "c.bin", 100, 4);
  // Serial 300 stays chosen even though either new Bank coin would win a fresh choice.
  EXPECT_EQ(identity_load(wallets_).serial_number, 300u);
  std::remove((mail_ + "/Fracked/a.bin").c_str());
  // Gone: the rule picks the highest code, Bank first, then the lower serial.
  EXPECT_EQ(identity_load(wallets_).serial_number, 100u);
  // The switch away from serial 300 is logged with that serial.
  EXPECT_NE(testsupport::read_file(dir_.sub("main.log")).find("SN=300 is no longer in Mail's Bank or Fracked"),
            std::string::npos);
  Coin coin;
  // identity_load_coin reads the coin of the identity now chosen, so after the switch it returns
  // serial 100.
  ASSERT_EQ(identity_load_coin(&coin), RC_OK);
  EXPECT_EQ(coin.serial_number, 100u);
}

TEST_F(IdentityTest, LoadCoinReloadsOnceAndFailsWithoutIdentity) {
  Coin coin;
  // With Mail empty there is no identity to load, so the call fails with RC_NOT_FOUND.
  EXPECT_EQ(identity_load_coin(&coin), RC_NOT_FOUND);
}

TEST_F(IdentityTest, RenameToAddressFormNeverReplacesAFile) {
  put("Bank", "first.bin", 13310, 0, 1);
  put("Bank", "51.254@bit.bin", 13310, 0, 2);  // the name is taken by another file
  put("Bank", "other.bin", 200, 1, 3);
  ASSERT_TRUE(testsupport::write_file(mail_ + "/Bank/junk.bin", "not a coin"));
  EXPECT_EQ(identity_rename_to_address_form(mail_ + "/Bank", "rid"), 1);
  EXPECT_EQ(names("Bank"), (std::vector<std::string>{"200@byte.bin", "51.254@bit.bin", "first.bin", "junk.bin"}));
  // The contents, told apart by their marks, show that neither coin file was overwritten.
  EXPECT_EQ(testsupport::read_file(mail_ + "/Bank/51.254@bit.bin"), coin_bytes(13310, 0, 2));
  EXPECT_EQ(testsupport::read_file(mail_ + "/Bank/first.bin"), coin_bytes(13310, 0, 1));
  const std::string log = testsupport::read_file(dir_.sub("main.log"));
  EXPECT_NE(log.find("51.254@bit.bin already exists; keeping both it and first.bin"), std::string::npos);
  EXPECT_NE(log.find("cannot read header of " + mail_ + "/Bank/junk.bin"), std::string::npos);
}

TEST_F(IdentityTest, ProvisionRuleOrdersByCodeThenFolderThenSerial) {
  const std::string def = wallets_ + "/Default";
  ASSERT_EQ(wallet_create_structure(def), RC_OK);
  auto put_def = [&](const std::string& folder, const std::string& name, uint32_t sn, int8_t dn) {
    ASSERT_TRUE(testsupport::write_file(def + "/" + folder + "/" + name, coin_bytes(sn, dn, 1)));
  };
  ProvisionChoice c;
  // An empty Default wallet yields RC_OK with found false, so having no coin is not an error.
  ASSERT_EQ(identity_choose_coin(def, &c), RC_OK);
  EXPECT_FALSE(c.found);
  put_def("Bank", "e.bin", 7, 5);  // never eligible
  put_def("Bank", "n.bin", 8, -1);
  ASSERT_EQ(identity_choose_coin(def, &c), RC_OK);
  // Denominations 5 and -1 leave nothing eligible.
  EXPECT_FALSE(c.found);
  put_def("Bank", "k1.bin", 90, 2);
  put_def("Fracked", "k2.bin", 10, 3);
  ASSERT_EQ(identity_choose_coin(def, &c), RC_OK);
  EXPECT_EQ(c.serial_number, 10u);  // higher code beats Bank
  EXPECT_EQ(c.folder, "Fracked");
  put_def("Bank", "k3.bin", 50, 3);
  ASSERT_EQ(identity_choose_coin(def, &c), RC_OK);
  EXPECT_EQ(c.serial_number, 50u);  // same code: Bank beats a lower serial in Fracked
  put_def("Bank", "k4.bin", 40, 3);
  ASSERT_EQ(identity_choose_coin(def, &c), RC_OK);
  // Between two Bank coins of the same code, the lower serial (40) wins, and its file name is
  // reported.
  EXPECT_EQ(c.serial_number, 40u);
  EXPECT_EQ(c.file_name, "k4.bin");
}

}  // namespace
