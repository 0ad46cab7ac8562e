// The mailbox identity, address and base-32 routes through the real binary: identity coins minted
// by the simulator into the Mail wallet, provisioning from Default, and the address and base-32
// edge cases with their exact error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coins/denomination.h"
#include "coins/ledger.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/service_fixture.h"
#include "e2e/wallet_test_util.h"
#include "mail/address.h"
#include "support/test_support.h"

namespace {
using wallet_test::member;

// Builds the expected mailbox address for a serial and denomination code with the library encoder,
// so assertions compare against the encoding the service itself uses. If the encoder fails, the
// EXPECT records it and the empty result then also fails the comparison it feeds.
std::string address_of(uint32_t serial, int code) {
  std::string a;
  EXPECT_EQ(mail_address_build(serial, code, &a), RC_OK);
  return a;
}

// Returns the text form of a denomination code that the routes accept, for example as the
// denomination query value or as the amount of a locker upload.
std::string value_of(int code) {
  std::string v;
  EXPECT_EQ(value_text(code, &v), RC_OK);
  return v;
}

uint32_t mint_one(e2e::Cluster& cl, const std::string& spec, const std::string& folder) {
  const std::vector<uint32_t> sns = coin_test::minted_serials(cl.mint(spec, folder));
  EXPECT_EQ(sns.size(), 1u) << spec;
  return sns.empty() ? 0 : sns[0];
}

// Starts with an empty Mail wallet and mints one code-2 coin into Mail/Bank. Then checks the
// exists, get and whoami routes, the conf file and the log, and shows that a later code-4 coin
// does not take over the identity, even across a restart.
TEST(MailIdentityE2e, MailBankCoinIsTheIdentityAndASecondCoinDoesNotReplaceIt) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start());
  auto& svc = cl.service();
  const std::string mail = cl.data_root() + "/Wallets/Mail";

  // Before any coin exists, exists reports no identity with a reason code, and get names the two
  // folders it searched.
  auto r = svc.get("/api/pelko/local/identity/exists");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "has_id"), "false");
  EXPECT_EQ(member(r.body, "registered"), "false");
  EXPECT_EQ(member(r.body, "reason"), "NO_COIN_IN_MAIL_WALLET");
  r = svc.get("/api/pelko/local/identity/get");
  EXPECT_EQ(member(r.body, "message"), "No .bin file found in Mail/Bank or Mail/Fracked.");

  // Every later expectation is derived from this serial, so the ASSERT stops the test rather than
  // comparing against 0.
  const uint32_t sn = mint_one(cl, "2:1", mail + "/Bank");
  ASSERT_NE(sn, 0u);
  const std::string address = address_of(sn, 2);

  r = svc.get("/api/pelko/local/identity/exists");
  EXPECT_EQ(member(r.body, "has_id"), "true");
  EXPECT_EQ(member(r.body, "registered"), "true");
  EXPECT_EQ(member(r.body, "reason"), "OK");
  EXPECT_EQ(member(r.body, "serial_number"), std::to_string(sn));

  r = svc.get("/api/pelko/local/identity/get");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "registered"), "true");
  EXPECT_EQ(member(r.body, "address"), address);
  EXPECT_EQ(member(r.body, "email"), address);
  EXPECT_EQ(member(r.body, "sn"), std::to_string(sn));
  EXPECT_EQ(member(r.body, "denomination"), value_of(2));
  EXPECT_EQ(member(r.body, "display_name"), "SN#" + std::to_string(sn));
  EXPECT_EQ(member(r.body, "class_name"), "kilo");
  // These beacon numbers are fixed by the simulated cluster; both appear in the KOVRA list that
  // the log check below expects.
  EXPECT_EQ(member(r.body, "beacon_kovra"), "11");
  EXPECT_EQ(member(r.body, "secondary_beacon_kovra"), "14");

  r = svc.get("/api/pelko/local/identity/whoami");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "version"), "0");
  EXPECT_EQ(member(r.body, "email"), address);
  EXPECT_EQ(member(r.body, "top_level_domain"), "kilo");
  char dotted[32];
  // sn_dotted is built from the two low bytes of the serial with the low byte zero-padded. For
  // example, sn 258 gives 258>>8 = 1 and 258&0xFF = 2, so "1.02"; sn 13310 gives "51.254",
  // matching the from-sn case in the last test.
  snprintf(dotted, sizeof dotted, "%u.%02u", (sn >> 8) & 0xFF, sn & 0xFF);
  EXPECT_EQ(member(r.body, "sn_dotted"), dotted);
  EXPECT_NE(member(r.body, "coin_file").find(mail + "/Bank/"), std::string::npos) << r.body;
  // The identity is persisted to rest_core.conf. Each key is matched together with its trailing
  // newline, so a longer value that merely starts with the expected one cannot satisfy the search.
  const std::string conf = testsupport::read_file(cl.data_root() + "/rest_core.conf");
  EXPECT_NE(conf.find("identity_sn=" + std::to_string(sn) + "\n"), std::string::npos);
  EXPECT_NE(conf.find("identity_email=" + address + "\n"), std::string::npos);

  // A coin of a higher denomination (the rule's first choice) lands in Mail: nothing changes,
  // neither now nor after a restart.
  const uint32_t other = mint_one(cl, "4:1", mail + "/Bank");
  ASSERT_NE(other, 0u);
  r = svc.get("/api/pelko/local/identity/get");
  EXPECT_EQ(member(r.body, "sn"), std::to_string(sn)) << r.body;
  // Once the service restarts, the route is reached through cl.service() and no longer through
  // svc; whoami must still report the first serial, not the code-4 coin.
  ASSERT_TRUE(cl.restart_service());
  r = cl.service().get("/api/pelko/local/identity/whoami");
  EXPECT_EQ(member(r.body, "serial_number"), std::to_string(sn)) << r.body;

  // main.log must contain the initialization line listing nine server ids from kovra_ips.csv, and
  // at least one health update.
  const std::string log = testsupport::read_file(cl.data_root() + "/main.log");
  EXPECT_NE(log.find("Pelko servers initialized (9) from kovra_ips.csv: KOVRA {0, 1, 11, 13, 14, 18, 20, 22, 24}"),
            std::string::npos);
  EXPECT_NE(log.find("Pelko health updated: "), std::string::npos);
  cl.stop();
}

// A coin that sits only in Mail/Fracked still registers as the identity. Once it is removed, a
// code-5 coin in Bank counts as present (has_id true) but is refused, because its code lies
// outside 0..4.
TEST(MailIdentityE2e, FrackedOnlyCoinRegistersAndCodeFiveIsRefused) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start());
  auto& svc = cl.service();
  const std::string mail = cl.data_root() + "/Wallets/Mail";

  const uint32_t fracked = mint_one(cl, "1:1", mail + "/Fracked");
  auto r = svc.get("/api/pelko/local/identity/get");
  EXPECT_EQ(member(r.body, "registered"), "true") << r.body;
  EXPECT_EQ(member(r.body, "address"), address_of(fracked, 1));
  // Deletes every file in Mail/Fracked so that the code-5 coin minted next is the only coin in
  // Mail. Otherwise the fracked code-1 coin would remain the identity and the refusal could not be
  // observed.
  for (const std::string& f : coin_test::files_in(mail + "/Fracked")) std::remove((mail + "/Fracked/" + f).c_str());

  const uint32_t epic = mint_one(cl, "5:1", mail + "/Bank");
  ASSERT_NE(epic, 0u);
  r = svc.get("/api/pelko/local/identity/exists");
  EXPECT_EQ(member(r.body, "has_id"), "true");
  EXPECT_EQ(member(r.body, "registered"), "false");
  EXPECT_EQ(member(r.body, "reason"), "BAD_DENOMINATION");
  r = svc.get("/api/pelko/local/identity/get");
  EXPECT_EQ(member(r.body, "reason"), "BAD_DENOMINATION");
  EXPECT_EQ(member(r.body, "message"), "Coin denomination is outside the valid range (0..4).");
  r = svc.get("/api/pelko/local/identity/whoami");
  EXPECT_EQ(member(r.body, "registered"), "false");
  cl.stop();
}

// Provisioning draws a coin from Default. A code-5 coin is never eligible, and with code-3 coins
// in both Bank and Fracked the Bank coin with the lower serial wins over a Fracked coin of even
// lower serial. Both wallets' ledgers record the move, and a second provision is refused.
TEST(MailIdentityE2e, ProvisionFromDefaultMovesTheRuleCoinAndWritesBothLedgers) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start());
  auto& svc = cl.service();
  const std::string def = cl.data_root() + "/Wallets/Default";
  const std::string mail = cl.data_root() + "/Wallets/Mail";

  // Nothing eligible yet: a code-5 coin is never chosen.
  mint_one(cl, "5:1", def + "/Bank");
  auto r = svc.get("/api/pelko/local/identity/provision-status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "operation"), "provision_identity_status");
  EXPECT_EQ(member(r.body, "can_finish"), "false");
  // With only the code-5 coin present, the POST answers 422 and the message states the minimum
  // worth.
  r = svc.post("/api/pelko/local/identity/provision-from-default");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Default has no Pelko identity coin worth at least 1 ZB");

  // Fracked coin of the top code first (so its serial is the lowest), then Bank coins.
  const uint32_t fracked3 = mint_one(cl, "3:1", def + "/Fracked");
  const std::vector<uint32_t> bank3 = coin_test::minted_serials(cl.mint("3:2", def + "/Bank"));
  mint_one(cl, "2:1", def + "/Bank");
  ASSERT_EQ(bank3.size(), 2u);
  // Ensures the Fracked coin holds the lowest serial, so a Bank choice shows the folder outranks
  // the serial in this case.
  ASSERT_LT(fracked3, bank3[0]);
  // The expected choice is the lower of the two Bank code-3 serials; the code-2 coin loses on
  // denomination alone.
  const uint32_t want = std::min(bank3[0], bank3[1]);

  r = svc.get("/api/pelko/local/identity/provision-status");
  EXPECT_EQ(member(r.body, "identity_exists"), "false");
  EXPECT_EQ(member(r.body, "can_finish"), "true");
  EXPECT_EQ(member(r.body, "serial_number"), std::to_string(want));
  EXPECT_EQ(member(r.body, "folder"), "Bank");

  r = svc.post("/api/pelko/local/identity/provision-from-default");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string address = address_of(want, 3);
  EXPECT_EQ(member(r.body, "operation"), "provision_identity_from_default");
  EXPECT_EQ(member(r.body, "serial_number"), std::to_string(want));
  EXPECT_EQ(member(r.body, "address"), address);
  EXPECT_EQ(member(r.body, "registered"), "true");
  const std::string tx = member(r.body, "transaction_id");
  EXPECT_FALSE(tx.empty());
  // The moved coin is stored under its address plus ".bin" and is the only file in Mail/Bank.
  EXPECT_EQ(coin_test::files_in(mail + "/Bank"), std::vector<std::string>{address + ".bin"});
  EXPECT_EQ(e2e::folder_coins(def, "Bank").coins, 3u);  // the other code-3, the code-2 and code-5 coins
  // The new mailbox listens for its mail at once.
  EXPECT_EQ(member(svc.get("/api/pelko/local/beacon/control").body, "running"), "true");

  // lines[1] is parsed as the first data row, so index 0 is treated as a header. Default gets a
  // Withdraw and Mail a Deposit, each worth one code-3 denomination, and Default's row carries the
  // transaction id returned by the POST.
  std::vector<std::string> lines;
  bool present = false;
  ASSERT_EQ(ledger_read_lines(def, &lines, &present), RC_OK);
  ASSERT_GE(lines.size(), 2u);
  LedgerRow row;
  ASSERT_TRUE(ledger_parse_row(lines[1], &row)) << lines[1];
  EXPECT_EQ(row.remarks, "Withdraw");
  EXPECT_EQ(row.description, "Assigned Pelko identity coin");
  EXPECT_EQ(row.amount_units, -static_cast<int64_t>(denomination_units(3)));
  EXPECT_EQ(row.task_id, tx);
  ASSERT_EQ(ledger_read_lines(mail, &lines, &present), RC_OK);
  ASSERT_GE(lines.size(), 2u);
  ASSERT_TRUE(ledger_parse_row(lines[1], &row)) << lines[1];
  EXPECT_EQ(row.remarks, "Deposit");
  EXPECT_EQ(row.description, "Received Pelko identity coin");
  EXPECT_EQ(row.amount_units, static_cast<int64_t>(denomination_units(3)));

  r = svc.get("/api/pelko/local/identity/get");
  EXPECT_EQ(member(r.body, "address"), address);
  r = svc.get("/api/pelko/local/identity/provision-status");
  EXPECT_EQ(member(r.body, "identity_exists"), "true");
  EXPECT_EQ(member(r.body, "can_finish"), "false");
  // A second provision answers 409 and Default still holds three coins, so nothing moved.
  r = svc.post("/api/pelko/local/identity/provision-from-default");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Mail already contains an identity coin");
  EXPECT_EQ(e2e::folder_coins(def, "Bank").coins, 3u);
  cl.stop();
}

// Imports credentials from a locker into Mail. A missing key gives 400, an empty locker changes
// nothing, and thirteen refusing servers make the import fail. A real locker holding Default's
// code-2 coin then replaces the Mail identity, and the old code-1 coin moves to Default/Bank.
TEST(MailIdentityE2e, ImportCredentialsFromALockerReplacesTheIdentityAndKeepsTheOldCoinsValue) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start());
  auto& svc = cl.service();
  const std::string def = cl.data_root() + "/Wallets/Default";
  const std::string mail = cl.data_root() + "/Wallets/Mail";
  const uint32_t old_sn = mint_one(cl, "1:1", mail + "/Bank");
  const uint32_t new_sn = mint_one(cl, "2:1", def + "/Bank");
  ASSERT_NE(old_sn, 0u);
  ASSERT_NE(new_sn, 0u);
  auto r = svc.get("/api/pelko/local/identity/whoami");
  EXPECT_EQ(member(r.body, "serial_number"), std::to_string(old_sn));

  r = svc.post("/api/pelko/kovra/locker/import-credentials", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(member(r.body, "message"), "Missing required parameter: locker_key");

  // An empty locker brings nothing: the identity stays where it is.
  r = svc.post("/api/pelko/kovra/locker/import-credentials", "locker_key=EMPTY-0000-NOTHING");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "coins_saved"), "0");
  EXPECT_EQ(coin_test::files_in(mail + "/Bank").size(), 1u);
  EXPECT_TRUE(coin_test::files_in(mail + "/Trash").empty());

  // Thirteen servers refuse every locker command: the import fails and Mail is left alone.
  ASSERT_GT(cl.fault("kind=refuse&group=8&servers=" + coin_test::servers_list(0, 13)), 0);
  r = svc.post("/api/pelko/kovra/locker/import-credentials", "locker_key=EMPTY-0000-NOTHING");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Failed to download credentials from locker");
  EXPECT_EQ(member(r.body, "kovra_success"), "12");
  EXPECT_FALSE(member(r.body, "kovra_status_code").empty()) << r.body;
  EXPECT_EQ(coin_test::files_in(mail + "/Bank").size(), 1u);
  EXPECT_TRUE(coin_test::files_in(mail + "/Trash").empty());
  // Faults are cleared so the later upload and import run against answering servers.
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);

  // Uploading the code-2 amount moves Default's only coin into the locker, which leaves
  // Default/Bank without files.
  r = svc.post("/api/locker/upload", "amount=" + value_of(2) + "&locker_key=IDENT-4242");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(e2e::folder_coins(def, "Bank").files, 0u);

  r = svc.post("/api/pelko/kovra/locker/import-credentials", "locker_key=IDENT-4242");
  ASSERT_EQ(r.status, 200) << r.body << svc.main_log();
  EXPECT_EQ(member(r.body, "coins_found"), "1");
  EXPECT_EQ(member(r.body, "coins_saved"), "1");
  EXPECT_EQ(member(r.body, "graded_to_bank"), "1") << r.body;
  // All 25 servers answered this import.
  EXPECT_EQ(member(r.body, "kovra_success"), "25");

  const std::string address = address_of(new_sn, 2);
  EXPECT_EQ(coin_test::files_in(mail + "/Bank"), std::vector<std::string>{address + ".bin"});
  EXPECT_TRUE(coin_test::files_in(mail + "/Trash").empty());
  // Default's Bank now holds exactly one code-1 worth, which is the displaced former identity.
  EXPECT_EQ(e2e::folder_coins(def, "Bank").units, denomination_units(1)) << "the old identity went to Default";
  r = svc.get("/api/pelko/local/identity/get");
  EXPECT_EQ(member(r.body, "sn"), std::to_string(new_sn)) << r.body;
  EXPECT_EQ(member(r.body, "address"), address);
  const std::string conf = testsupport::read_file(cl.data_root() + "/rest_core.conf");
  EXPECT_NE(conf.find("identity_sn=" + std::to_string(new_sn) + "\n"), std::string::npos);
  cl.stop();
}

// The import moves every coin it displaces out of Mail without losing value: the old identity and
// another Bank coin land in Default's Bank, a Fracked one in Default's Fracked, one that every
// server refuses in Default's Counterfeit; each wallet has its ledger row and its ledger balance is
// its disk balance, Mail holds the imported coin alone, and the authentic value of all wallets is
// what it was.
TEST(MailIdentityE2e, ImportCredentialsMovesTheDisplacedMailCoinsToDefaultWithLedgerRows) {
  // The code-2 coin is uploaded to locker IDENT-4343 before Mail is filled. Default's Bank is
  // therefore empty, and afterwards holds only coins displaced from Mail.
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start());
  auto& svc = cl.service();
  const std::string def = cl.data_root() + "/Wallets/Default";
  const std::string mail = cl.data_root() + "/Wallets/Mail";
  const uint32_t new_sn = mint_one(cl, "2:1", def + "/Bank");
  ASSERT_NE(new_sn, 0u);
  auto r = svc.post("/api/locker/upload", "amount=" + value_of(2) + "&locker_key=IDENT-4343");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_NE(mint_one(cl, "1:1", mail + "/Bank"), 0u);
  ASSERT_NE(mint_one(cl, "0:1", mail + "/Bank"), 0u);
  const uint32_t fracked_sn = mint_one(cl, "0:1", mail + "/Fracked");
  const uint32_t fake_sn = mint_one(cl, "-1:1", mail + "/Fracked");
  // Fracks the code-0 Fracked coin on three servers; the test expects it to end in Default's
  // Fracked.
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(fracked_sn) + "&mode=fracked&servers=3")
                .status,
            200);
  // With no server list, this corruption makes the code -1 coin the one the test expects in
  // Default's Counterfeit.
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=-1&serial=" + std::to_string(fake_sn)).status, 200);
  // The authentic displaced worth is one code-1 coin and two code-0 coins (the Bank one and the
  // fracked one). The code -1 coin is left out because it ends as counterfeit.
  const uint64_t authentic = denomination_units(1) + 2 * denomination_units(0);

  r = svc.post("/api/pelko/kovra/locker/import-credentials", "locker_key=IDENT-4343");
  ASSERT_EQ(r.status, 200) << r.body << svc.main_log();
  EXPECT_EQ(member(r.body, "coins_saved"), "1");

  EXPECT_EQ(coin_test::files_in(mail + "/Bank"), std::vector<std::string>{address_of(new_sn, 2) + ".bin"});
  EXPECT_TRUE(coin_test::files_in(mail + "/Fracked").empty());
  EXPECT_TRUE(coin_test::files_in(mail + "/Trash").empty());
  EXPECT_EQ(e2e::folder_coins(def, "Bank").coins, 2u);
  EXPECT_EQ(e2e::folder_coins(def, "Bank").units, denomination_units(1) + denomination_units(0));
  EXPECT_EQ(e2e::folder_coins(def, "Fracked").coins, 1u);
  const e2e::FolderCoins fake = e2e::folder_coins(def, "Counterfeit");
  EXPECT_EQ(fake.coins, 1u);
  // The Counterfeit folder keeps the coin's value on disk, but the balance loop below sums only
  // Bank and Fracked.
  EXPECT_EQ(fake.units, denomination_units(-1));
  EXPECT_EQ(member(svc.get("/api/pelko/local/identity/get").body, "sn"), std::to_string(new_sn));

  uint64_t total = 0;
  // For each wallet, the ledger balance must equal Bank plus Fracked on disk. The sum over both
  // wallets must be the authentic worth plus the imported code-2 coin, so counterfeit value is in
  // neither figure.
  for (const std::string& w : {def, mail}) {
    const uint64_t disk = e2e::folder_coins(w, "Bank").units + e2e::folder_coins(w, "Fracked").units;
    total += disk;
    LedgerContents l;
    ASSERT_EQ(ledger_read(w, &l), RC_OK);
    EXPECT_EQ(l.balance_units, int64_t(disk)) << w;
  }
  EXPECT_EQ(total, authentic + denomination_units(2));
  LedgerContents m, d;
  ASSERT_EQ(ledger_read(mail, &m), RC_OK);
  ASSERT_EQ(ledger_read(def, &d), RC_OK);
  ASSERT_GE(m.rows.size(), 2u);
  // Mail's Withdraw row removes everything displaced, including the counterfeit coin's value,
  // while Default's Deposit row counts only the authentic part. Both rows share one task id, which
  // ties them to the same import.
  EXPECT_EQ(m.rows[0].remarks, "Withdraw");
  EXPECT_EQ(m.rows[0].amount_units, -int64_t(authentic + denomination_units(-1)));
  EXPECT_EQ(m.rows[1].remarks, "From Locker");
  EXPECT_EQ(m.rows[1].amount_units, int64_t(denomination_units(2)));
  ASSERT_FALSE(d.rows.empty());
  EXPECT_EQ(d.rows[0].remarks, "Deposit");
  EXPECT_EQ(d.rows[0].amount_units, int64_t(authentic));
  EXPECT_EQ(d.rows[0].task_id, m.rows[0].task_id);
  cl.stop();
}

// Healing with no coin in Mail answers 400. A code-0 identity coin in Mail/Fracked, fracked on
// server 7, is then healed and moved to Mail/Bank, with a code-0 coin in Default also present.
TEST(MailIdentityE2e, IdentityHealMendsAFrackedMailCoin) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start());
  auto& svc = cl.service();
  const std::string mail = cl.data_root() + "/Wallets/Mail";
  auto r = svc.post("/api/pelko/kovra/identity/heal", "wallet=Mail");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(member(r.body, "message"), "No identity coin found. Place an ID coin in the Mail wallet.");

  // The identity coin is fracked on server 7; the key of the heal comes from Default.
  const uint32_t sn = mint_one(cl, "0:1", mail + "/Fracked");
  mint_one(cl, "0:1", cl.data_root() + "/Wallets/Default/Bank");
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(sn) + "&mode=fracked&servers=7").status,
            200);
  // Confirms the fracked coin is the identity before healing, so the heal counts below refer to
  // it.
  ASSERT_EQ(member(svc.get("/api/pelko/local/identity/get").body, "sn"), std::to_string(sn));

  r = svc.post("/api/pelko/kovra/identity/heal", "wallet=Mail");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "identity_health"), "healthy");
  EXPECT_EQ(member(r.body, "coins_processed"), "1");
  EXPECT_EQ(member(r.body, "coins_healed"), "1");
  EXPECT_EQ(member(r.body, "coins_still_fracked"), "0");
  EXPECT_EQ(member(r.body, "coins_counterfeit"), "0");
  EXPECT_EQ(member(r.body, "graded_to_bank"), "1") << r.body;
  EXPECT_TRUE(coin_test::files_in(mail + "/Fracked").empty());
  EXPECT_EQ(coin_test::files_in(mail + "/Bank").size(), 1u);
  cl.stop();
}

// Needs no simulated cluster, only the service. Each case is one GET checked for its status and
// for a single member of the response.
TEST(MailIdentityE2e, AddressAndBase32RoutesAnswerEveryEdgeCase) {
  e2e::Service svc;
  ASSERT_TRUE(svc.start());
  struct Case {
    std::string target;
    int status;
    std::string member_name;
    std::string value;
  };
  // sn 13310 gives "51.254" by the same byte split as sn_dotted. 16777216 is 2^24, the first
  // serial beyond three bytes, and fails with 500 rather than 400. A mode parameter overrides the
  // route name, decode accepts lower case and reports upper case, and an empty string shares the
  // invalid-characters message.
  const std::vector<Case> cases = {
      {"/api/pelko/local/address/from-sn?sn=13310&denomination=" + value_of(0), 200, "email", "51.254@bit"},
      {"/api/pelko/local/address/from-sn?sn=200&denomination=" + value_of(1), 200, "email", "200@byte"},
      {"/api/pelko/local/address/from-sn?sn=65536&denomination=" + value_of(4), 200, "email", "1.0.0@giga"},
      {"/api/pelko/local/address/from-sn?sn=65536&denomination=" + value_of(4), 200, "class_name", "giga"},
      {"/api/pelko/local/address/from-sn?sn=13310", 200, "email", "51.254@kilo"},  // no identity: code 2
      {"/api/pelko/local/address/from-sn?sn=13310", 200, "from_directory", "false"},
      {"/api/pelko/local/address/from-sn", 400, "message", "Missing required parameter: sn"},
      {"/api/pelko/local/address/from-sn?sn=0", 400, "message", "Invalid sn (must be a positive integer)"},
      {"/api/pelko/local/address/from-sn?sn=-5", 400, "message", "Invalid sn (must be a positive integer)"},
      {"/api/pelko/local/address/from-sn?sn=12ab", 400, "message", "Invalid sn (must be a positive integer)"},
      {"/api/pelko/local/address/from-sn?sn=16777216", 500, "message", "Failed to encode serial number to address"},
      {"/api/pelko/local/util/base32-encode?value=0", 200, "base32", "A"},
      {"/api/pelko/local/util/base32-encode?value=32", 200, "base32", "BA"},
      {"/api/pelko/local/util/base32-encode?value=4294967295", 200, "base32", "D999999"},
      {"/api/pelko/local/util/base32-decode?value=ba", 200, "decimal", "32"},
      {"/api/pelko/local/util/base32-decode?value=ba", 200, "base32", "BA"},
      {"/api/pelko/local/util/base32-encode?mode=decode&value=D999999", 200, "decimal", "4294967295"},
      {"/api/pelko/local/util/base32-decode?mode=encode&value=7", 200, "base32", "H"},
      {"/api/pelko/local/util/base32-encode?value=-1", 400, "message",
       "Invalid value for encode (must be a non-negative integer)"},
      {"/api/pelko/local/util/base32-encode?value=4294967296", 400, "message",
       "Invalid value for encode (must be a non-negative integer)"},
      {"/api/pelko/local/util/base32-decode?value=I0", 400, "message",
       "Invalid base32 string (valid chars: ABCDEFGHJKLMNPQRSTUVWXYZ23456789)"},
      {"/api/pelko/local/util/base32-decode?value=", 400, "message",
       "Invalid base32 string (valid chars: ABCDEFGHJKLMNPQRSTUVWXYZ23456789)"},
      {"/api/pelko/local/util/base32-decode?value=E999999", 400, "message",
       "Invalid base32 string (valid chars: ABCDEFGHJKLMNPQRSTUVWXYZ23456789)"},
      {"/api/pelko/local/util/base32-decode", 400, "message", "Missing required parameter: value"},
      {"/api/pelko/local/util/base32-encode?mode=both&value=1", 400, "message",
       "Invalid mode (must be 'encode' or 'decode')"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the rest; the target and body are
  // printed with each failure.
  for (const Case& c : cases) {
    const auto r = svc.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(member(r.body, c.member_name.c_str()), c.value) << c.target << " " << r.body;
  }
  // stop must report exit status 0 after all cases.
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
