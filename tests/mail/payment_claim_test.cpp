// Claims that settle without a server: a payment already claimed or refunded, one without a locker
// code, or a mail notification is left exactly as stored; a claim while another operation holds
// the Mail wallet reports busy; a download that cannot reach the servers leaves the payment pending
// with the reason, and nothing reaches the Mail wallet.
#include "mail/payment_claim.h"

#include <filesystem>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "coins/wallet_lock.h"
#include "mail/identity.h"
#include "mail/pelko_db_test_util.h"
#include "mail/pelko_tells.h"
#include "runtime/startup.h"

using pelkotest::guid;
using pelkotest::PelkoDbTest;
using pelkotest::RawDb;

namespace {

// Builds payment notifications in the store, runs payment_claim on them, and checks the outcome
// and reported status against the stored row. The payment helper gives each notification the guid
// for its number and a fixed sender and purpose. Only for a non-empty key does it set a locker
// code, padded with zero bytes to 16 bytes; an empty key leaves the locker code unset, which is
// the no-locker case. Each test inserts with tell_insert, claims, and then reads the row back
// through tell_get_by_guid or row_of.
PelkoTell payment(uint8_t n, const std::string& key) {
  PelkoTell t;
  t.file_guid = guid(n);
  t.tell_type = PELKO_TELL_PAYMENT;
  t.sender_sn = 4242;
  t.purpose = 3;
  if (!key.empty()) {
    t.locker_code = key;
    t.locker_code.resize(16, '\0');
  }
  return t;
}

// Reads status, amount and hex locker code for guid n straight from SQLite, so the before and
// after comparison sees stored bytes rather than decoded fields.
std::string row_of(RawDb& raw, uint8_t n) {
  return raw.rows("SELECT payment_status, payment_amount_units, hex(locker_code) FROM pelko_received_tells WHERE "
                  "file_guid = x'" + hex_lower(guid(n).data(), 16) + "'");
}

}  // namespace

TEST_F(PelkoDbTest, ClaimsThatDownloadNothingLeaveTheNotificationAsStored) {
  open_db();
  const struct {
    const char* name;
    int tell_type;
    int status;
    const char* key;
    PaymentClaimOutcome outcome;
  } cases[] = {
      {"claimed", PELKO_TELL_PAYMENT, PELKO_PAYMENT_CLAIMED, "ABCD-EFGH-JKLM", PaymentClaimOutcome::kAlreadySettled},
      {"refunded", PELKO_TELL_PAYMENT, PELKO_PAYMENT_REFUNDED, "ABCD-EFGH-JKLM", PaymentClaimOutcome::kAlreadySettled},
      {"no locker", PELKO_TELL_PAYMENT, PELKO_PAYMENT_PENDING, "", PaymentClaimOutcome::kNoLocker},
      {"mail", PELKO_TELL_NEW_EMAIL, PELKO_PAYMENT_PENDING, "ABCD-EFGH-JKLM", PaymentClaimOutcome::kNotPayment},
  };
  RawDb raw(db_path());
  // Each case gets its own guid number, so a row written by an earlier case is never read as the
  // current one.
  uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PelkoTell t = payment(n, c.key);
    // The helper always makes a payment, so the mail case overrides the type here.
    t.tell_type = c.tell_type;
    ASSERT_EQ(tell_insert(t), RC_OK);
    if (c.status != PELKO_PAYMENT_PENDING) {
      bool changed = false;
      // Settled statuses are written with an amount of 777, so the row carries a value that
      // payment_claim must leave untouched.
      ASSERT_EQ(tell_set_payment(t.file_guid, c.status, 777, &changed), RC_OK);
    }
    const std::string before = row_of(raw, n);
    // Reloads the tell so payment_claim sees the status just written, not the pending one the
    // helper built.
    ASSERT_EQ(tell_get_by_guid(t.file_guid, &t), RC_OK);
    const PaymentClaimResult r = payment_claim(t);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.payment_status, c.status);
    EXPECT_EQ(row_of(raw, n), before);
    ++n;
  }
  EXPECT_FALSE(std::filesystem::exists(identity_mail_wallet_path(wallets_dir()) + "/Grade"));
}

TEST_F(PelkoDbTest, ClaimWhileTheMailWalletIsHeldStaysPending) {
  open_db();
  PelkoTell t = payment(1, "ABCD-EFGH-JKLM");
  ASSERT_EQ(tell_insert(t), RC_OK);
  // held tells the main thread the lock is taken; done keeps the holder's lock until the claim has
  // returned.
  std::promise<void> held, done;
  std::thread holder([&] {
    WalletLockSet lock;
    ASSERT_EQ(lock.acquire({identity_mail_wallet_path(wallets_dir())}, WALLET_LOCK_WAIT), RC_OK);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  const PaymentClaimResult r = payment_claim(t);
  done.set_value();
  holder.join();
  EXPECT_EQ(r.outcome, PaymentClaimOutcome::kBusy);
  EXPECT_EQ(r.payment_status, PELKO_PAYMENT_PENDING);
  ASSERT_EQ(tell_get_by_guid(t.file_guid, &t), RC_OK);
  EXPECT_EQ(t.payment_status, PELKO_PAYMENT_PENDING);
}

TEST_F(PelkoDbTest, ClaimWithoutServersStaysPendingWithTheReason) {
  open_db();
  PelkoTell t = payment(1, "ABCD-EFGH-JKLM");
  ASSERT_EQ(tell_insert(t), RC_OK);
  const PaymentClaimResult r = payment_claim(t);
  EXPECT_EQ(r.outcome, PaymentClaimOutcome::kFailed);
  EXPECT_EQ(r.message.rfind("PELKO-PAYMENT claim download failed: kovra_ok=0 result=", 0), 0u) << r.message;
  EXPECT_NE(log_text().find(r.message), std::string::npos);
  ASSERT_EQ(tell_get_by_guid(t.file_guid, &t), RC_OK);
  EXPECT_EQ(t.payment_status, PELKO_PAYMENT_PENDING);
  // The amount stays at -1, so the failed download recorded no amount.
  EXPECT_EQ(t.payment_amount_units, -1);
}
