// The locker pool's use while funding is paused (and its funded acquisitions under the seam), the
// funding lock, the start-up sweep that spares what a queued tell will pay with, and the sent
// archive's names.
#include "mail/locker_pool.h"

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_file.h"
#include "coins/wallet.h"
#include "mail/funding_lock.h"
#include "mail/payment_send.h"
#include "mail/pelko_db_test_util.h"
#include "mail/pelko_locker_pool.h"
#include "mail/pelko_tells.h"
#include "mail/sent_archive.h"
#include "mail/tell_context.h"

using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

namespace {

// ForceFunding sets RESTCORE_TEST_FORCE_LOCKER_FUNDING for its scope and unsets it on destruction,
// so tests without it see funding paused, as the first test asserts.
struct ForceFunding {
  ForceFunding() { setenv("RESTCORE_TEST_FORCE_LOCKER_FUNDING", "1", 1); }
  ~ForceFunding() { unsetenv("RESTCORE_TEST_FORCE_LOCKER_FUNDING"); }
};

}  // namespace

TEST_F(PelkoDbTest, PausedFundingHandsOutNothingAndFundsNoPayment) {
  open_db();
  ASSERT_FALSE(locker_funding_effective());
  ASSERT_EQ(locker_pool_insert("AAAA-BBBB-CCCC", PELKO_POOL_INBOX_FEE, 1000, 100000000000ull, PELKO_POOL_AVAILABLE), RC_OK);
  SendLockerSet set;
  // Paused acquisition still returns RC_OK, with one empty storage key per fee and no inbox-fee
  // key, so a send goes ahead without lockers.
  EXPECT_EQ(locker_pool_acquire_for_send("/w/Default", {2000000, 2000000}, 125000000, &set), RC_OK);
  EXPECT_EQ(set.storage_keys, (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(set.inbox_fee_key.empty());
  // Even from the Mail wallet: nothing is paid.
  EXPECT_EQ(locker_pool_acquire_for_send("/w/Mail", {2000000}, 1, &set), RC_OK);

  // can_send reports ok, and the code FUNDING_PAUSED says why no payment is checked.
  CanSendVerdict v = locker_pool_can_send("/w/Default", 5000000, 125000000);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.code, "FUNDING_PAUSED");

  PaymentSendRequest q;
  q.wallet = "/w/Default";
  q.recipient_serial = 5;
  q.recipient_denomination = 1;
  q.amount_units = 100000000000ull;
  PaymentSendResult r;
  std::string why;
  // A payment cannot be funded while paused, giving RC_NOT_FOUND and a reason text. An amount one
  // unit below kPaymentMinimumUnits gives RC_INVALID_PARAM with the minimum in the text.
  EXPECT_EQ(payment_send(q, &r, &why), RC_NOT_FOUND);
  EXPECT_EQ(why, "Could not fund payment locker");
  q.amount_units = kPaymentMinimumUnits - 1;
  EXPECT_EQ(payment_send(q, &r, &why), RC_INVALID_PARAM);
  EXPECT_EQ(why, "Payment amount is below the minimum of 500 ZB");
  int64_t available = 0;
  ASSERT_EQ(locker_pool_count(PELKO_POOL_INBOX_FEE, PELKO_POOL_AVAILABLE, &available), RC_OK);
  // The available inbox-fee row inserted at the start is still there after all these calls.
  EXPECT_EQ(available, 1);  // untouched
}

TEST_F(PelkoDbTest, FundedAcquisitionTakesExactAmountsAndReturnsOnFailure) {
  open_db();
  ForceFunding force;
  ASSERT_EQ(locker_pool_insert("UP01-AAAA-AAAA", PELKO_POOL_UPLOAD, 0, 2000000, PELKO_POOL_AVAILABLE), RC_OK);
  ASSERT_EQ(locker_pool_insert("IN99-BBBB-BBBB", PELKO_POOL_INBOX_FEE, 2, 250000000, PELKO_POOL_AVAILABLE), RC_OK);
  SendLockerSet set;
  // The larger inbox-fee locker would overpay the recipient: not taken, and the storage locker
  // reserved on the way is given back.
  EXPECT_NE(locker_pool_acquire_for_send("/w/Default", {2000000}, 125000000, &set), RC_OK);
  // The message names the fee that was wanted: 1.25 ZB for 125000000 units.
  EXPECT_EQ(set.error_code, "INSUFFICIENT_INBOX_FEE_FUNDS");
  EXPECT_NE(set.message.find("(1.25 ZB)"), std::string::npos) << set.message;
  int64_t reserved = -1;
  ASSERT_EQ(locker_pool_count(PELKO_POOL_UPLOAD, PELKO_POOL_RESERVED, &reserved), RC_OK);
  // The upload locker reserved during the failed attempt was returned, leaving no reserved upload
  // rows.
  EXPECT_EQ(reserved, 0);
  ASSERT_EQ(locker_pool_insert("IN01-CCCC-CCCC", PELKO_POOL_INBOX_FEE, 1, 125000000, PELKO_POOL_AVAILABLE), RC_OK);
  // With an inbox locker of the exact amount present, the nonzero fee gets UP01 and the zero fee
  // an empty key.
  ASSERT_EQ(locker_pool_acquire_for_send("/w/Default", {2000000, 0}, 125000000, &set), RC_OK);
  EXPECT_EQ(set.storage_keys, (std::vector<std::string>{"UP01-AAAA-AAAA", ""}));
  EXPECT_EQ(set.inbox_fee_key, "IN01-CCCC-CCCC");
  // Under forced funding the Mail wallet is refused with MAIL_WALLET_NOT_ALLOWED, both by
  // acquisition and by can_send with a nonzero first amount. With both amounts zero, can_send
  // reports ready instead.
  EXPECT_EQ(locker_pool_acquire_for_send("/w/Mail", {0}, 1, &set), RC_INVALID_PARAM);
  EXPECT_EQ(set.error_code, "MAIL_WALLET_NOT_ALLOWED");
  EXPECT_EQ(locker_pool_can_send("/w/Mail", 1, 0).code, "MAIL_WALLET_NOT_ALLOWED");
  EXPECT_EQ(locker_pool_can_send("/w/Mail", 0, 0).message, "Ready to send mail (no payment required)");
}

// Pooled lockers are flagged as such (nothing funded now); the low-balance warning compares what
// the wallet still holds with what the send pays, or with the default inbox fee when nothing is due.
TEST_F(PelkoDbTest, AcquisitionFlagsPooledLockersAndALowBalance) {
  open_db();
  ForceFunding force;
  // Rich holds one coin of code 2 in its Bank; Poor is an empty wallet structure.
  const std::string rich = dir_.sub("Rich"), poor = dir_.sub("Poor");
  ASSERT_EQ(wallet_create_structure(rich), RC_OK);
  ASSERT_EQ(wallet_create_structure(poor), RC_OK);
  Coin hundred;
  hundred.denomination = 2;
  hundred.serial_number = 9;
  ASSERT_EQ(coin_file_write_atomic(rich + "/Bank/2.9.bin", hundred), RC_OK);
  const struct {
    const char* name;
    std::string wallet;
    std::vector<uint64_t> fees;
    uint64_t inbox_fee;
    bool low;
  } cases[] = {
      {"pays, enough left", rich, {2000000}, 125000000, false},
      {"pays, too little left", poor, {2000000}, 125000000, true},
      {"nothing due, empty wallet", poor, {0}, 0, false},  // the default inbox fee is 0 here
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Keys carry the case number so rows from earlier cases never share a key, and a pool row is
    // added only for a fee that is due.
    if (c.fees[0] > 0) {
      ASSERT_EQ(locker_pool_insert("UP0" + std::to_string(n) + "-AAAA-AAAA", PELKO_POOL_UPLOAD, 0, c.fees[0],
                                   PELKO_POOL_AVAILABLE),
                RC_OK);
    }
    if (c.inbox_fee > 0) {
      ASSERT_EQ(locker_pool_insert("IN0" + std::to_string(n) + "-BBBB-BBBB", PELKO_POOL_INBOX_FEE, 1, c.inbox_fee,
                                   PELKO_POOL_AVAILABLE),
                RC_OK);
    }
    SendLockerSet set;
    ASSERT_EQ(locker_pool_acquire_for_send(c.wallet, c.fees, c.inbox_fee, &set), RC_OK) << set.message;
    // funded_now stays false because every locker came from the pool; inbox_from_pool follows
    // whether an inbox fee was due.
    EXPECT_FALSE(set.funded_now);
    EXPECT_EQ(set.inbox_from_pool, c.inbox_fee > 0);
    EXPECT_EQ(set.low_balance, c.low);
  }
}

TEST_F(PelkoDbTest, StartUpSweepSparesLockersOfQueuedTellsAndResumingTransfers) {
  open_db();
  ASSERT_EQ(locker_pool_insert("KEEP-AAAA-AAAA", PELKO_POOL_INBOX_FEE, 1, 125000000, PELKO_POOL_RESERVED), RC_OK);
  ASSERT_EQ(locker_pool_insert("LOST-BBBB-BBBB", PELKO_POOL_UPLOAD, 0, 2000000, PELKO_POOL_RESERVED), RC_OK);
  ASSERT_EQ(locker_pool_insert("XFER-CCCC-CCCC", PELKO_POOL_UPLOAD, 0, 2000000, PELKO_POOL_RESERVED), RC_OK);
  TellContext ctx;
  ctx.file_guid[0] = 1;
  // The tell blob carries the code of KEEP's key, which is what lets the sweep spare KEEP.
  ctx.recipient_locker = tell_code_of_key("KEEP-AAAA-AAAA");
  ASSERT_EQ(pending_tell_insert(ctx.file_guid, 5, 1, tell_blob_write(ctx), "", nullptr), RC_OK);
  // XFER is passed as a transfer being resumed. The return of 1 counts only LOST, the one reserved
  // row named neither by a queued tell nor by that list.
  EXPECT_EQ(locker_pool_init("/w/Default", {"XFER-CCCC-CCCC"}), 1);
  RawDb raw(db_path());
  // The spared rows keep the status they were inserted with; only LOST's status changes.
  EXPECT_EQ(raw.rows("SELECT locker_key, status FROM pelko_locker_pool ORDER BY locker_key"),
            "KEEP-AAAA-AAAA|1\nLOST-BBBB-BBBB|3\nXFER-CCCC-CCCC|1\n");
}

TEST(FundingLock, OneHolderPerWalletOthersInParallel) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  // Four threads take the same wallet's lock 50 times each; the peak count inside stays at 1 only
  // if holders exclude each other.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        FundingLockGuard g("/w/Default");
        ASSERT_TRUE(g.held());
        const int now = ++inside;
        if (now > most) most = now;
        std::this_thread::yield();
        --inside;
      }
    });
  // other is held while the workers run and stays held to the end of the test.
  FundingLockGuard other("/w/Other");  // a second wallet is not held up
  EXPECT_TRUE(other.held());
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  // A full table fails closed after its wait.
  std::vector<std::unique_ptr<FundingLockGuard>> held;
  // With other still held, these kFundingLockSlots - 1 guards fill every slot, so the next acquire
  // waits its 100 and returns -1.
  for (int i = 0; i < kFundingLockSlots - 1; ++i) held.push_back(std::make_unique<FundingLockGuard>("/w/" + std::to_string(i)));
  EXPECT_EQ(funding_lock_acquire("/w/overflow", 100), -1);
  // A 512-character wallet path is also refused with -1, here with no wait.
  EXPECT_EQ(funding_lock_acquire(std::string(512, 'x'), 0), -1);
}

TEST(SentArchive, NamesNeverCollide) {
  std::vector<std::string> taken;
  // taken collects every name handed out. A repeat gets " (n)" before the extension, counting from
  // 2. A name with no extension gets the suffix at the end, ".hidden" comes back unchanged, and an
  // empty name becomes "attachment".
  EXPECT_EQ(sent_archive_unique_name("note.txt", &taken), "note.txt");
  EXPECT_EQ(sent_archive_unique_name("note.txt", &taken), "note (2).txt");
  EXPECT_EQ(sent_archive_unique_name("note.txt", &taken), "note (3).txt");
  EXPECT_EQ(sent_archive_unique_name("README", &taken), "README");
  EXPECT_EQ(sent_archive_unique_name("README", &taken), "README (2)");
  EXPECT_EQ(sent_archive_unique_name(".hidden", &taken), ".hidden");
  EXPECT_EQ(sent_archive_unique_name("", &taken), "attachment");
}
