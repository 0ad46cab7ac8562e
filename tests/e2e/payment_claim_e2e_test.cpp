// Claiming a received payment through the binary: A fills a locker through the locker routes, B's
// mailbox holds a payment notification naming it; B's claim brings the coins into its Mail wallet
// with one "PelkoPayment" row and the identity coin untouched, a second claim changes nothing, a
// claim of a locker already emptied stays pending with the reason, and bad claims are refused.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "coins/ledger.h"
#include "coins/wallet_scan.h"
#include "e2e/coin_test_util.h"
#include "e2e/mail_pair_fixture.h"
#include "e2e/wallet_test_util.h"
#include "mail/pelko_tells.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

using wallet_test::enc;
using wallet_test::member;

constexpr char kKey[] = "PAYB-CLAM-0001";

PelkoGuid guid_of(uint8_t n) {
  PelkoGuid g{};
  g[0] = 0xC1;
  g[15] = n;
  return g;
}
std::string hex(const PelkoGuid& g) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : g) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

PelkoTell notification(uint8_t n, int type, const std::string& key) {
  PelkoTell t;
  t.file_guid = guid_of(n);
  t.tell_type = type;
  t.sender_sn = 4242;
  t.sender_denomination = 2;
  t.purpose = 3;
  t.timestamp = 1700000000 + n;
  t.locker_code = key;
  t.locker_code.resize(16, '\0');
  return t;
}

uint64_t disk_units(const std::string& wallet) {
  WalletBalance b;
  EXPECT_EQ(wallet_balance(wallet, &b), RC_OK);
  return b.disk_units;
}

std::vector<LedgerRow> rows(const std::string& wallet, const std::string& remarks) {
  LedgerContents l;
  std::vector<LedgerRow> out;
  if (ledger_read(wallet, &l) != RC_OK) return out;
  for (const LedgerRow& r : l.rows)
    if (r.remarks == remarks) out.push_back(r);
  return out;
}

// Every coin file of a folder with its bytes.
std::vector<std::string> contents(const std::string& folder) {
  std::vector<std::string> out;
  for (const std::string& n : coin_test::files_in(folder)) out.push_back(n + "=" + testsupport::read_file(folder + "/" + n));
  return out;
}

TEST(PaymentClaimE2e, AFilledLockerReachesBsMailOnceAndAnEmptiedOneStaysPending) {
  e2e::MailPair pair;
  ASSERT_TRUE(pair.start()) << pair.cluster().sim_output();
  auto post = [&](size_t i, const std::string& route, const std::string& form) {
    return pair.service(i).post(route, form, "application/x-www-form-urlencoded", 120000);
  };
  const std::string wa = pair.data_root(0) + "/Wallets/Default";
  ASSERT_FALSE(pair.cluster().mint("1:2", wa + "/Bank").empty());
  auto up = post(0, "/api/locker/upload", std::string("amount=12&locker_key=") + enc(kKey));
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(pair.cluster().wait_task(member(up.body, "task_id"), 30000), "success");

  // B's mailbox: two payments naming the locker, and a notification of mail.
  pair.service(1).stop();
  ASSERT_TRUE(e2e::plant_mailbox(pair.data_root(1), [] {
    return tell_insert(notification(1, PELKO_TELL_PAYMENT, kKey)) == RC_OK &&
           tell_insert(notification(2, PELKO_TELL_PAYMENT, kKey)) == RC_OK &&
           tell_insert(notification(3, PELKO_TELL_NEW_EMAIL, "")) == RC_OK;
  }));
  ASSERT_TRUE(pair.cluster().restart_service_at(1));
  const std::string mail = pair.data_root(1) + "/Wallets/Mail";
  const std::vector<std::string> identity_before = contents(mail + "/Bank");
  ASSERT_EQ(identity_before.size(), 1u);
  const uint64_t before = disk_units(mail);

  auto r = post(1, "/api/pelko/kovra/payments/claim", "file_guid=" + hex(guid_of(1)));
  ASSERT_EQ(r.status, 200) << r.body << pair.service(1).main_log();
  EXPECT_EQ(member(r.body, "file_guid"), hex(guid_of(1)));
  EXPECT_EQ(member(r.body, "payment_status"), "claimed");
  EXPECT_EQ(member(r.body, "payment_amount_units"), "1200000000");
  EXPECT_EQ(disk_units(mail), before + 1200000000u);
  std::vector<LedgerRow> paid = rows(mail, "PelkoPayment");
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0].amount_units, 1200000000);
  EXPECT_TRUE(rows(mail, "From Locker").empty());
  std::vector<std::string> after = contents(mail + "/Bank");
  for (const std::string& f : identity_before)
    EXPECT_NE(std::find(after.begin(), after.end(), f), after.end()) << "the identity coin file is unchanged";
  EXPECT_TRUE(coin_test::files_in(mail + "/Grade").empty());
  auto got = pair.service(1).get("/api/pelko/db/payments/get?file_guid=" + hex(guid_of(1)));
  EXPECT_NE(got.body.find("\"payment_status\":\"claimed\""), std::string::npos) << got.body;

  // Claimed again: the same answer, nothing moves.
  r = post(1, "/api/pelko/kovra/payments/claim", "file_guid=" + hex(guid_of(1)));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "payment_status"), "claimed");
  EXPECT_EQ(member(r.body, "payment_amount_units"), "1200000000");
  EXPECT_EQ(disk_units(mail), before + 1200000000u);
  EXPECT_EQ(rows(mail, "PelkoPayment").size(), 1u);

  // The second payment names the locker just emptied: still pending, with the reason.
  r = post(1, "/api/pelko/kovra/payments/claim", "file_guid=" + hex(guid_of(2)));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(member(r.body, "detail").find("PELKO-PAYMENT claim download failed: kovra_ok=25 result=EMPTY"),
            std::string::npos)
      << r.body;
  got = pair.service(1).get("/api/pelko/db/payments/get?file_guid=" + hex(guid_of(2)));
  EXPECT_NE(got.body.find("\"payment_status\":\"pending\""), std::string::npos) << got.body;
  EXPECT_NE(pair.service(1).main_log().find("PELKO-PAYMENT claim download failed"), std::string::npos);
  EXPECT_EQ(disk_units(mail), before + 1200000000u);

  const struct {
    const char* form;
    int status;
    const char* message;
  } refused[] = {
      {"", 400, "Missing 'file_guid' parameter"},
      {"file_guid=12", 400, "Invalid file_guid"},
      {"file_guid=c100000000000000000000000000009f", 404, "Payment not found"},
      {"file_guid=c1000000000000000000000000000003", 400, "Not a payment: the notification announces mail"},
  };
  for (const auto& c : refused) {
    r = post(1, "/api/pelko/kovra/payments/claim", c.form);
    EXPECT_EQ(r.status, c.status) << c.form << " " << r.body;
    EXPECT_EQ(member(r.body, "message"), c.message) << c.form;
  }
  EXPECT_EQ(disk_units(mail), before + 1200000000u);
}

}  // namespace
