// Claiming a received payment through the binary: A fills a locker through the locker routes and
// B's mailbox holds a payment notification naming it; B's claim brings the coins into its Mail wallet
// with one "PelkoPayment" row and the identity coin untouched, a second claim changes nothing, a
// claim of a locker already emptied stays pending with the reason, and bad claims are refused. A
// claim killed after the servers answered is finished by the boot recovery and then recorded.
// A payment A sends under the funding seam is claimed by B's running beacon, or after a peek by
// the route.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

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

struct Filled {
  std::string key;
  uint64_t units = 0;
};

// A fills a locker with 12 ZB through the locker routes.
Filled fill_by_locker_route(e2e::MailPair& pair) {
  const std::string wa = pair.data_root(0) + "/Wallets/Default";
  EXPECT_FALSE(pair.cluster().mint("1:2", wa + "/Bank").empty());
  auto up = pair.service(0).post("/api/locker/upload", std::string("amount=12&locker_key=") + enc(kKey),
                                 "application/x-www-form-urlencoded", 120000);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(pair.cluster().wait_task(member(up.body, "task_id"), 30000), "success");
  return {kKey, 1200000000u};
}

// B's mailbox gets two payment notifications naming the locker and one of mail; B claims them.
void claim_checks(e2e::MailPair& pair, const Filled& filled, bool crash) {
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_EQ(filled.key.size(), 14u);
  auto post = [&](size_t i, const std::string& route, const std::string& form) {
    return pair.service(i).post(route, form, "application/x-www-form-urlencoded", 120000);
  };
  const std::string units = std::to_string(filled.units);
  pair.service(1).stop();
  ASSERT_TRUE(e2e::plant_mailbox(pair.data_root(1), [&] {
    return tell_insert(notification(1, PELKO_TELL_PAYMENT, filled.key)) == RC_OK &&
           tell_insert(notification(2, PELKO_TELL_PAYMENT, filled.key)) == RC_OK &&
           tell_insert(notification(3, PELKO_TELL_NEW_EMAIL, "")) == RC_OK;
  }));
  const std::string mail = pair.data_root(1) + "/Wallets/Mail";
  const std::vector<std::string> identity_before = contents(mail + "/Bank");
  ASSERT_EQ(identity_before.size(), 1u);
  const uint64_t before = disk_units(mail);
  if (crash) {
    // Killed once the servers answered the download: the boot recovery files the coins under the
    // journal's row ("From Locker"), the locker is empty, and the claim still records them.
    ASSERT_TRUE(pair.cluster().restart_service_at(1, {{"RESTCORE_TEST_CRASH_AT", "locker_download:answered"}}));
    post(1, "/api/pelko/kovra/payments/claim", "file_guid=" + hex(guid_of(1)));
    ASSERT_EQ(pair.service(1).wait_exit(30000), 86);
  }
  ASSERT_TRUE(pair.cluster().restart_service_at(1));
  const char* row_text = crash ? "From Locker" : "PelkoPayment";

  // The boot recovery may still hold the Mail wallet: a busy claim is asked again.
  auto r = post(1, "/api/pelko/kovra/payments/claim", "file_guid=" + hex(guid_of(1)));
  for (int i = 0; i < 300 && r.status == 409 && member(r.body, "message") == "Wallet is busy"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = post(1, "/api/pelko/kovra/payments/claim", "file_guid=" + hex(guid_of(1)));
  }
  ASSERT_EQ(r.status, 200) << r.body << pair.service(1).main_log();
  EXPECT_EQ(member(r.body, "file_guid"), hex(guid_of(1)));
  EXPECT_EQ(member(r.body, "payment_status"), "claimed");
  EXPECT_EQ(member(r.body, "payment_amount_units"), units);
  EXPECT_EQ(disk_units(mail), before + filled.units);
  std::vector<LedgerRow> paid = rows(mail, row_text);
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0].amount_units, int64_t(filled.units));
  EXPECT_EQ(rows(mail, "From Locker").size() + rows(mail, "PelkoPayment").size(), 1u);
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
  EXPECT_EQ(member(r.body, "payment_amount_units"), units);
  EXPECT_EQ(disk_units(mail), before + filled.units);
  EXPECT_EQ(rows(mail, row_text).size(), 1u);

  // The second payment names the locker just emptied: still pending, with the reason.
  r = post(1, "/api/pelko/kovra/payments/claim", "file_guid=" + hex(guid_of(2)));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(member(r.body, "detail").find("PELKO-PAYMENT claim download failed: kovra_ok=25 result=EMPTY"),
            std::string::npos)
      << r.body;
  got = pair.service(1).get("/api/pelko/db/payments/get?file_guid=" + hex(guid_of(2)));
  EXPECT_NE(got.body.find("\"payment_status\":\"pending\""), std::string::npos) << got.body;
  EXPECT_NE(pair.service(1).main_log().find("PELKO-PAYMENT claim download failed"), std::string::npos);
  EXPECT_EQ(disk_units(mail), before + filled.units);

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
  EXPECT_EQ(disk_units(mail), before + filled.units);
}

TEST(PaymentClaimE2e, AFilledLockerReachesBsMailOnceAndAnEmptiedOneStaysPending) {
  const struct {
    const char* name;
    Filled (*fill)(e2e::MailPair&);
    bool crash;
  } rows[] = {{"locker routes", fill_by_locker_route, false},
              {"locker routes, claim killed", fill_by_locker_route, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::MailPair pair;
    ASSERT_TRUE(pair.start()) << pair.cluster().sim_output();
    claim_checks(pair, row.fill(pair), row.crash);
  }
}

// Through the beacon: a payment A sends under the funding seam is heard by B's running beacon and
// claimed at once; with the beacon stopped, a peek stores the next one pending and the route claims
// it. Each reaches B's Mail wallet once, with its "PelkoPayment" row.
TEST(PaymentClaimE2e, PaymentsHeardByTheBeaconAreClaimedOnce) {
  e2e::MailPair pair;
  e2e::MailPairOptions o;
  o.cluster.service.env["RESTCORE_TEST_BEACON_IDLE_MS"] = "300";
  ASSERT_TRUE(pair.start(o)) << pair.cluster().sim_output();
  ASSERT_TRUE(pair.cluster().restart_service_at(
      0, {{"RESTCORE_TEST_FORCE_LOCKER_FUNDING", "1"}, {"RESTCORE_TEST_BEACON_IDLE_MS", "300"}}));
  for (int i = 0; i < 300; ++i) {
    const std::string log = pair.service(0).main_log();
    const size_t at = log.rfind("Initializing Pelko subsystem");
    if (at != std::string::npos && log.find("pool will fill when coins are available", at) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(pair.cluster().mint("2:10", pair.data_root(0) + "/Wallets/Default/Bank").empty());
  e2e::Service& b = pair.service(1);
  const std::string mail = pair.data_root(1) + "/Wallets/Mail";
  const std::vector<std::string> identity = contents(mail + "/Bank");
  const uint64_t before = disk_units(mail);
  auto pay = [&] {
    auto r = pair.service(0).post("/api/pelko/kovra/payments/send", "to=" + pair.identity(1).address + "&amount=500",
                                  "application/x-www-form-urlencoded", 120000);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(member(r.body, "tell_status"), "accepted") << r.body;
    return member(r.body, "payment_guid");
  };
  auto status_of = [&](const std::string& guid) {
    const std::string body = b.get("/api/pelko/db/payments/get?file_guid=" + guid).body;
    const size_t at = body.find("\"payment_status\":\"");
    return at == std::string::npos ? std::string() : body.substr(at + 18, body.find('"', at + 18) - at - 18);
  };

  const std::string heard = pay();
  std::string status;
  for (int i = 0; i < 300 && (status = status_of(heard)) != "claimed"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(status, "claimed") << b.main_log();
  EXPECT_EQ(disk_units(mail), before + 50000000000u);
  auto r = b.post("/api/pelko/kovra/payments/claim", "file_guid=" + heard, "application/x-www-form-urlencoded", 120000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "payment_amount_units"), "50000000000");
  EXPECT_EQ(member(r.body, "message"), "Payment already claimed");

  r = b.post("/api/pelko/local/beacon/control", "action=stop", "application/x-www-form-urlencoded", 35000);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string peeked = pay();
  r = b.get("/api/pelko/net/beacon/peek", 15000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(status_of(peeked), "pending");
  EXPECT_EQ(disk_units(mail), before + 50000000000u);
  r = b.post("/api/pelko/kovra/payments/claim", "file_guid=" + peeked, "application/x-www-form-urlencoded", 120000);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "payment_status"), "claimed");
  EXPECT_EQ(disk_units(mail), before + 100000000000u);
  std::vector<LedgerRow> paid = rows(mail, "PelkoPayment");
  ASSERT_EQ(paid.size(), 2u);
  for (const LedgerRow& row : paid) EXPECT_EQ(row.amount_units, 50000000000);
  const std::vector<std::string> after = contents(mail + "/Bank");
  for (const std::string& f : identity) EXPECT_NE(std::find(after.begin(), after.end(), f), after.end());
}

}  // namespace
