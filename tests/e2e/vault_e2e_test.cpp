// Encryption at rest end to end: the real binary on the simulated servers. A password is loaded,
// wallets are encrypted and decrypted in bulk, the service restarts, crashes in the middle of a
// run and is asked wrong things; coins are never lost, the numbers the servers hold come back,
// and no secret reaches a file in the clear.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "coins/coin.h"
#include "coins/coin_file.h"
#include "coins/coin_file_format.h"
#include "e2e/cluster_fixture.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"
#include "vault/password_session.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

const char kPassword[] = "s3cret pass-phrase";
const char* const kCensusFolderNames[] = {"Bank",  "Fracked", "Limbo",  "Suspect",
                                          "Grade", "Pending", "Import", "Imported"};

std::string url_encode(const std::string& s) { return wallet_test::enc(s); }

std::string member(const std::string& json, const char* name) { return e2e::json_member(json, name); }

std::string wallet_of(e2e::Cluster& cl, const std::string& name = "Default") {
  return cl.data_root() + "/Wallets/" + name;
}

// Every file below `root` (recursively), path -> content.
void files_below(const std::string& root, std::map<std::string, std::string>* out) {
  DIR* d = opendir(root.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = root + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) files_below(path, out);
    else if (S_ISREG(st.st_mode)) (*out)[path] = read_file(path);
  }
  closedir(d);
}

std::map<std::string, std::string> snapshot(const std::string& wallet) {
  std::map<std::string, std::string> out;
  files_below(wallet, &out);
  out.erase(wallet + "/transactions.csv");
  return out;
}

// The coin files of a wallet's census folders.
std::vector<std::string> coin_files(const std::string& wallet) {
  std::vector<std::string> out;
  for (const char* f : kCensusFolderNames) {
    std::vector<std::string> names;
    list_dir(wallet + "/" + f, LIST_FILES, &names);
    for (const std::string& n : names)
      if (n.size() > 4 && n.substr(n.size() - 4) == ".bin") out.push_back(wallet + "/" + f + "/" + n);
  }
  return out;
}

struct Forms {
  int plaintext = 0, type10 = 0, other = 0;
  std::set<uint32_t> serials;
};

// Each coin file is either a plaintext single coin (439 bytes, format 9) or Type 10 (612 bytes).
Forms forms_of(const std::string& wallet) {
  Forms f;
  for (const std::string& p : coin_files(wallet)) {
    const std::string b = read_file(p);
    if (b.size() == kType10FileSize && b[0] == 10) ++f.type10;
    else if (b.size() == kSingleCoinFileSize && b[0] == 9) ++f.plaintext;
    else ++f.other;
    uint32_t sn = 0;
    if (coin_file_read_header(p, nullptr, &sn, nullptr) == RC_OK) f.serials.insert(sn);
  }
  return f;
}

struct Reply {
  int status = 0;
  std::string body;
};

Reply post(e2e::Cluster& cl, const std::string& path, const std::string& form) {
  testsupport::HttpReply r = cl.service().post(path, form, "application/x-www-form-urlencoded", 60000);
  return {r.status, r.body};
}

Reply load(e2e::Cluster& cl, const std::string& password) {
  return post(cl, "/api/system/load-password", "password=" + url_encode(password));
}

Reply status(e2e::Cluster& cl) {
  testsupport::HttpReply r = cl.service().get("/api/system/encryption-status", 60000);
  return {r.status, r.body};
}

// Starts a bulk run and waits for its task; the task's last poll.
std::string bulk(e2e::Cluster& cl, const char* route, const std::string& wallet, std::string* task_status) {
  Reply r = post(cl, std::string("/api/system/") + route, "wallet_path=" + url_encode(wallet));
  EXPECT_EQ(r.status, 200) << r.body;
  std::string body;
  *task_status = cl.wait_task(member(r.body, "task_id"), 180000, &body);
  return body;
}

void expect_bulk_ok(e2e::Cluster& cl, const char* route, const std::string& wallet, std::string* body = nullptr) {
  std::string st;
  std::string b = bulk(cl, route, wallet, &st);
  EXPECT_EQ(st, "success") << b;
  if (body) *body = b;
}

// The numbers the simulator holds for a coin, as 25 x 16 bytes.
std::string sim_numbers(e2e::Cluster& cl, int dn, uint32_t sn) {
  auto r = cl.sim_get("/coin?denomination=" + std::to_string(dn) + "&serial=" + std::to_string(sn));
  std::string out;
  size_t p = r.body.find("\"numbers\":[");
  if (p == std::string::npos) return out;
  p += 11;
  for (int i = 0; i < 25 && p < r.body.size(); ++i) {
    if (r.body.compare(p, 4, "null") == 0) return "";
    const std::string hex = r.body.substr(p + 1, 32);
    for (int k = 0; k < 16; ++k) out += static_cast<char>(std::stoi(hex.substr(k * 2, 2), nullptr, 16));
    p += 35;
  }
  return out;
}

// Every plaintext coin file of the wallet holds the numbers the simulator holds.
void expect_numbers_match(e2e::Cluster& cl, const std::string& wallet) {
  for (const std::string& p : coin_files(wallet)) {
    Coin c;
    ASSERT_EQ(coin_file_read(p, &c), RC_OK) << p;
    const std::string held = sim_numbers(cl, c.denomination, c.serial_number);
    EXPECT_EQ(held, std::string(reinterpret_cast<const char*>(&c.an[0][0]), kAnBlockSize)) << p;
  }
}

std::string mint(e2e::Cluster& cl, const std::string& spec, const std::string& folder) {
  make_dirs(folder);
  return cl.mint(spec, folder);
}

// A Type 10 file of a freshly minted coin under another password and salt.
std::string plant_stranger(e2e::Cluster& cl, const std::string& folder) {
  const std::string tmp = cl.dir() + "/stranger-src";
  mint(cl, "0:1", tmp);
  std::vector<std::string> names;
  list_dir(tmp, LIST_FILES, &names);
  Coin c;
  EXPECT_EQ(coin_file_read(tmp + "/" + names.at(0), &c), RC_OK);
  uint8_t salt[16] = {7, 7, 7, 7}, key[32], nonce[12] = {5};
  const std::string other = "another person's password";
  EXPECT_EQ(password_derive_key(reinterpret_cast<const uint8_t*>(other.data()), other.size(), salt, 5, key), RC_OK);
  uint8_t image[kType10FileSize];
  EXPECT_EQ(type10_build_image(c, key, salt, nonce, Type10Reserved{}, image), RC_OK);
  const std::string path = folder + "/" + names.at(0);
  EXPECT_TRUE(write_file(path, std::string(reinterpret_cast<char*>(image), sizeof image)));
  return path;
}

class VaultE2E : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    e2e::ClusterOptions o;
    o.service.args = std::move(args);
    ASSERT_TRUE(cl.start(o)) << cl.sim_output();
  }
  e2e::Cluster cl;
};

// Two wallets from plaintext to encrypted, a restart, the wrong password, servers down, the right
// password, and back to plaintext with the numbers the servers hold.
TEST_F(VaultE2E, EncryptRestartLoginDecrypt) {
  start();
  const std::string def = wallet_of(cl), other = wallet_of(cl, "Other");
  ASSERT_EQ(post(cl, "/api/wallets/create", "wallet_path=" + url_encode(other)).status, 200);
  mint(cl, "0:3,1:2", def + "/Bank");
  mint(cl, "0:2", other + "/Bank");
  mint(cl, "2:1", def + "/Fracked");

  Reply r = load(cl, kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "key_state"), "establishing_ready");
  EXPECT_EQ(member(r.body, "key_set"), "true");

  expect_bulk_ok(cl, "encrypt_existing_files", def);
  r = status(cl);
  EXPECT_EQ(member(r.body, "state"), "mixed") << r.body;
  EXPECT_EQ(member(r.body, "key_state"), "confirmed");
  expect_bulk_ok(cl, "encrypt_existing_files", other);
  r = status(cl);
  EXPECT_EQ(member(r.body, "state"), "encrypted") << r.body;
  EXPECT_EQ(member(r.body, "encrypted_count"), "8");
  EXPECT_EQ(member(r.body, "salt_domains"), "1");
  Forms fd = forms_of(def), fo = forms_of(other);
  EXPECT_EQ(fd.type10, 6);
  EXPECT_EQ(fo.type10, 2);
  EXPECT_EQ(fd.plaintext + fo.plaintext + fd.other + fo.other, 0);

  ASSERT_TRUE(cl.restart_service());
  r = status(cl);
  EXPECT_EQ(member(r.body, "login_required"), "true") << r.body;
  EXPECT_EQ(member(r.body, "key_state"), "none");

  // A deposit is refused before any file moves.
  const std::string incoming = cl.dir() + "/incoming";
  mint(cl, "0:1", incoming);
  const auto before_deposit = snapshot(def);
  std::vector<std::string> incoming_files;
  list_dir(incoming, LIST_FILES, &incoming_files);
  r = post(cl, "/api/transactions/deposit", "wallet=Default&source_folder=" + url_encode(incoming));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(snapshot(def), before_deposit);
  std::vector<std::string> still;
  list_dir(incoming, LIST_FILES, &still);
  EXPECT_EQ(still, incoming_files);

  r = load(cl, "not the password");
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(member(r.body, "message"), "bad password");
  EXPECT_EQ(member(r.body, "key_set"), "false");
  EXPECT_EQ(member(r.body, "key_state"), "none");
  EXPECT_NE(r.body.find("\"kovra\":{\"pass\":"), std::string::npos);

  // Thirteen servers down: the right password stays a candidate and the wallet read-only.
  ASSERT_GT(cl.fault("kind=down&servers=0,1,2,3,4,5,6,7,8,9,10,11,12"), 0);
  r = load(cl, kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "key_state"), "candidate");
  EXPECT_EQ(member(r.body, "message"), "Wallet is read-only until KOVRA confirmation succeeds");
  r = post(cl, "/api/transactions/deposit", "wallet=Default&source_folder=" + url_encode(incoming));
  EXPECT_EQ(r.status, 409) << r.body;
  r = post(cl, "/api/system/decrypt_existing_files", "wallet=Default");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(member(r.body, "message"), "Confirmed key required for decrypt_existing_files");
  EXPECT_EQ(member(r.body, "key_state"), "candidate");
  EXPECT_EQ(snapshot(def), before_deposit);
  cl.sim_post("/reset", "what=faults");

  r = load(cl, kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "key_state"), "confirmed");

  std::string body;
  expect_bulk_ok(cl, "decrypt_existing_files", def, &body);
  EXPECT_NE(body.find("session retained; type10_remaining=2"), std::string::npos) << body;
  expect_bulk_ok(cl, "decrypt_existing_files", other, &body);
  EXPECT_NE(body.find("(session cleared)"), std::string::npos) << body;
  EXPECT_EQ(forms_of(def).plaintext, 6);
  EXPECT_EQ(forms_of(other).plaintext, 2);
  expect_numbers_match(cl, def);
  expect_numbers_match(cl, other);
  r = status(cl);
  EXPECT_EQ(member(r.body, "state"), "decrypted");
  EXPECT_EQ(member(r.body, "key_state"), "none");
}

// Bad requests each get a clear JSON error and leave the wallet's bytes as they were.
TEST_F(VaultE2E, BadInputLeavesTheWalletUnchanged) {
  start();
  const std::string def = wallet_of(cl);
  mint(cl, "0:2", def + "/Bank");
  const auto before = snapshot(def);
  struct Case {
    const char* what;
    std::function<Reply()> call;
    int status;
    const char* message;
  };
  const std::string lone_corrupt = def + "/Fracked/corrupt.bin";
  std::vector<Case> cases = {
      {"GET", [&] { auto h = cl.service().get("/api/system/load-password?password=x"); return Reply{h.status, h.body}; },
       405, "Use POST: a password in a GET URL would be written to server and proxy logs"},
      {"empty", [&] { return post(cl, "/api/system/load-password", "password="); }, 400,
       "Missing required parameter: password"},
      {"1025 bytes", [&] { return load(cl, std::string(1025, 'p')); }, 400, "Invalid password parameter"},
      {"zero byte", [&] { return post(cl, "/api/system/load-password", "password=ab%00cd"); }, 400,
       "Invalid password parameter"},
      {"encrypt without password", [&] { return post(cl, "/api/system/encrypt_existing_files", "wallet=Default"); },
       400, "No password held \xE2\x80\x94 call /api/system/load-password first"},
      {"unregistered wallet",
       [&] { return post(cl, "/api/system/encrypt_existing_files", "wallet_path=" + url_encode(cl.dir() + "/nowhere")); },
       400, "wallet_path is not a registered wallet"},
      {"copy without confirmed", [&] { return post(cl, "/api/system/copy_undecryptable", "wallet=Default"); }, 409,
       "Requires a confirmed password (load-password first)"},
      {"decrypt without confirmed", [&] { return post(cl, "/api/system/decrypt_existing_files", "wallet=Default"); },
       400, "Confirmed key required for decrypt_existing_files"},
      {"corrupt Type 10 on load",
       [&] {
         write_file(lone_corrupt, std::string(1, '\x0a') + std::string(611, 'z'));
         return load(cl, kPassword);
       },
       503, "Corrupt Type 10 coin file present; repair or remove before loading password"},
      {"corrupt Type 10 on encrypt", [&] { return post(cl, "/api/system/encrypt_existing_files", "wallet=Default"); },
       400, "Corrupt Type 10 coin file present; repair before encrypting"},
  };
  for (const Case& c : cases) {
    Reply r = c.call();
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(member(r.body, "error"), "true") << c.what;
    EXPECT_EQ(member(r.body, "message"), c.message) << c.what;
    auto now = snapshot(def);
    now.erase(lone_corrupt);
    EXPECT_EQ(now, before) << c.what;
  }
  remove_file(lone_corrupt);
  Reply r = load(cl, std::string(1024, 'p'));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "key_state"), "establishing_ready");
}

// An unopenable coin file: the load fails closed, and the gate stays shut for writers.
TEST_F(VaultE2E, DanglingLinkFailsClosed) {
  start();
  const std::string def = wallet_of(cl);
  mint(cl, "0:1", def + "/Bank");
  ASSERT_EQ(symlink((cl.dir() + "/gone").c_str(), (def + "/Bank/x.bin").c_str()), 0);
  Reply r = load(cl, kPassword);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(member(r.body, "message"), "Unable to scan wallet for encrypted files; try again");
  EXPECT_EQ(status(cl).status, 503);
  const std::string incoming = cl.dir() + "/incoming";
  mint(cl, "0:1", incoming);
  r = post(cl, "/api/transactions/deposit", "wallet=Default&source_folder=" + url_encode(incoming));
  EXPECT_EQ(r.status, 409) << "write gate open beside an unopenable file: " << r.body;
}

// Kills after the n-th file of a first encryption, of a later one and of a decryption: each file
// is in its old or its new form, none lost or doubled, and a re-run finishes.
TEST_F(VaultE2E, CrashesInBulkRunsLoseNothing) {
  start();
  const std::string def = wallet_of(cl);
  mint(cl, "0:120", def + "/Bank");
  mint(cl, "1:80", def + "/Fracked");
  const std::set<uint32_t> serials = forms_of(def).serials;
  ASSERT_EQ(serials.size(), 200u);

  auto crash_run = [&](const char* point, const char* route) {
    ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", point}})) << cl.service().output();
    Reply r = load(cl, kPassword);
    ASSERT_EQ(r.status, 200) << r.body;
    r = post(cl, std::string("/api/system/") + route, "wallet=Default");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(cl.service().wait_exit(120000), 86) << point << " never fired\n" << cl.service().main_log();
    ASSERT_TRUE(cl.restart_service());
    Forms f = forms_of(def);
    EXPECT_EQ(f.other, 0) << point;
    EXPECT_EQ(f.plaintext + f.type10, 200) << point;
    EXPECT_EQ(f.serials, serials) << point;
  };
  crash_run("bulk_encrypt:after_file_50", "encrypt_existing_files");
  EXPECT_EQ(forms_of(def).type10, 50);
  crash_run("bulk_encrypt:after_file_60", "encrypt_existing_files");
  EXPECT_EQ(forms_of(def).type10, 110);
  ASSERT_EQ(load(cl, kPassword).status, 200);
  expect_bulk_ok(cl, "encrypt_existing_files", def);
  EXPECT_EQ(forms_of(def).type10, 200);

  crash_run("bulk_decrypt:after_file_100", "decrypt_existing_files");
  EXPECT_EQ(forms_of(def).plaintext, 100);
  Reply r = load(cl, kPassword);
  ASSERT_EQ(member(r.body, "key_state"), "confirmed") << r.body;
  std::string body;
  expect_bulk_ok(cl, "decrypt_existing_files", def, &body);
  EXPECT_NE(body.find("(session cleared)"), std::string::npos) << body;
  EXPECT_EQ(forms_of(def).plaintext, 200);
  expect_numbers_match(cl, def);
}

// A file of another salt and password survives a decryption, a health check and a deposit byte for
// byte, is counted, and is listed (and, outside a dry run, copied) by copy_undecryptable.
TEST_F(VaultE2E, FileOfAnotherPasswordSurvives) {
  start();
  const std::string def = wallet_of(cl);
  mint(cl, "0:3", def + "/Bank");
  ASSERT_EQ(load(cl, kPassword).status, 200);
  expect_bulk_ok(cl, "encrypt_existing_files", def);
  const std::string stranger = plant_stranger(cl, def + "/Fracked");
  const std::string original = read_file(stranger);
  ASSERT_TRUE(cl.restart_service());
  Reply r = load(cl, kPassword);
  ASSERT_EQ(member(r.body, "key_state"), "confirmed") << r.body;
  EXPECT_EQ(member(status(cl).body, "salt_domains"), "2");

  r = post(cl, "/api/health/check", "wallet=Default");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string st = cl.wait_task(member(r.body, "task_id"), 120000);
  EXPECT_EQ(read_file(stranger), original) << "health check touched it (" << st << ")";
  const std::string incoming = cl.dir() + "/incoming";
  mint(cl, "0:1", incoming);
  r = post(cl, "/api/transactions/deposit", "wallet=Default&source_folder=" + url_encode(incoming));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cl.wait_task(member(r.body, "task_id"), 120000), "success");
  EXPECT_EQ(read_file(stranger), original) << "deposit touched it";

  std::string body;
  expect_bulk_ok(cl, "decrypt_existing_files", def, &body);
  EXPECT_NE(body.find("type10_remaining=1"), std::string::npos) << body;
  EXPECT_NE(body.find("\"cross_salt\": 1"), std::string::npos) << body;
  EXPECT_EQ(read_file(stranger), original);

  r = post(cl, "/api/system/copy_undecryptable", "wallet=Default&dry_run=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"cross_salt\":1"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"copied\":0"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"needs_decryption\":[\"Fracked/"), std::string::npos) << r.body;
  std::vector<std::string> copied;
  list_dir(def + "/Z/NeedsDecryption", LIST_FILES, &copied);
  EXPECT_TRUE(copied.empty());
  r = post(cl, "/api/system/copy_undecryptable", "wallet=Default");
  EXPECT_NE(r.body.find("\"copied\":1"), std::string::npos) << r.body;
  list_dir(def + "/Z/NeedsDecryption", LIST_FILES, &copied);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(read_file(def + "/Z/NeedsDecryption/" + copied[0]), original);
  EXPECT_EQ(read_file(stranger), original);
}

// A deposit killed after the servers answered its POWN, in an encrypted wallet: the journal of
// proposed numbers is sealed on disk, the recovery waits for the password, and after the restart
// and login the deposit finishes with every coin in Bank.
TEST_F(VaultE2E, SealedPownJournalIsReadAfterRestartAndLogin) {
  start();
  const std::string def = wallet_of(cl);
  mint(cl, "0:2", def + "/Bank");
  ASSERT_EQ(load(cl, kPassword).status, 200);
  expect_bulk_ok(cl, "encrypt_existing_files", def);
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "deposit:pown_answered"}}));
  ASSERT_EQ(member(load(cl, kPassword).body, "key_state"), "confirmed");
  const std::string incoming = cl.dir() + "/incoming";
  mint(cl, "0:3", incoming);
  Reply r = post(cl, "/api/transactions/deposit", "wallet=Default&source_folder=" + url_encode(incoming));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string task_id = member(r.body, "task_id");
  ASSERT_EQ(cl.service().wait_exit(120000), 86) << cl.service().main_log();

  std::vector<std::string> suspect;
  list_dir(def + "/Suspect", LIST_FILES, &suspect);
  int sealed = 0;
  for (const std::string& n : suspect) {
    if (n.find(".journal") == std::string::npos) continue;
    EXPECT_EQ(read_file(def + "/Suspect/" + n).substr(0, 4), "RCSJ") << n;
    ++sealed;
  }
  ASSERT_EQ(sealed, 1);

  ASSERT_TRUE(cl.restart_service());
  usleep(1500 * 1000);
  std::vector<std::string> waiting;
  list_dir(def + "/Suspect", LIST_FILES, &waiting);
  EXPECT_EQ(std::count_if(waiting.begin(), waiting.end(), [](const std::string& n) { return n.find(".bin") != std::string::npos; }),
            3) << "the coins stay put until the password is back";
  std::vector<std::string> bank;
  list_dir(def + "/Bank", LIST_FILES, &bank);
  EXPECT_EQ(bank.size(), 2u);
  ASSERT_EQ(member(load(cl, kPassword).body, "key_state"), "confirmed");
  EXPECT_EQ(cl.wait_task(task_id, 120000), "success");
  list_dir(def + "/Bank", LIST_FILES, &bank);
  EXPECT_EQ(bank.size(), 5u);
  for (const std::string& n : bank) EXPECT_EQ(read_file(def + "/Bank/" + n).size(), kType10FileSize) << n;
}

// A deposit killed once its coins were written back to Grade, in an encrypted wallet, restarted
// without the password: no journal is left, but the coins cannot be read, so the recovery waits
// for the password instead of closing the deposit without them; then its task counts every coin
// and its ledger row carries their whole value.
TEST_F(VaultE2E, RecoveredDepositWaitsForThePasswordAndCountsEveryCoin) {
  start();
  const std::string def = wallet_of(cl);
  mint(cl, "1:1", def + "/Bank");
  ASSERT_EQ(load(cl, kPassword).status, 200);
  expect_bulk_ok(cl, "encrypt_existing_files", def);
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "deposit:after_pown"}}));
  ASSERT_EQ(member(load(cl, kPassword).body, "key_state"), "confirmed");
  const std::string incoming = cl.dir() + "/incoming";
  mint(cl, "0:20", incoming);
  Reply r = post(cl, "/api/transactions/deposit", "wallet=Default&source_folder=" + url_encode(incoming));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string task_id = member(r.body, "task_id");
  ASSERT_EQ(cl.service().wait_exit(120000), 86) << cl.service().main_log();

  ASSERT_TRUE(cl.restart_service());
  usleep(1500 * 1000);
  std::vector<std::string> grade;
  list_dir(def + "/Grade", LIST_FILES, &grade);
  EXPECT_EQ(grade.size(), 20u) << "the coins wait for the password";
  ASSERT_EQ(member(load(cl, kPassword).body, "key_state"), "confirmed");
  std::string task;
  ASSERT_EQ(cl.wait_task(task_id, 120000, &task), "success") << task;
  EXPECT_NE(task.find("\"bank\": 20,"), std::string::npos) << task;
  std::vector<std::string> bank;
  list_dir(def + "/Bank", LIST_FILES, &bank);
  EXPECT_EQ(bank.size(), 21u);
  const std::string ledger = read_file(def + "/transactions.csv");
  EXPECT_NE(ledger.find("\"Deposit\",20,"), std::string::npos) << ledger;
}

// A make change killed after the servers answered, in an encrypted wallet: its journal is sealed,
// boot recovery keeps it while no password is loaded, and after login it is settled.
TEST_F(VaultE2E, SealedChangeJournalIsSettledAfterLogin) {
  start();
  const std::string def = wallet_of(cl);
  mint(cl, "1:1,0:2", def + "/Bank");
  ASSERT_EQ(load(cl, kPassword).status, 200);
  expect_bulk_ok(cl, "encrypt_existing_files", def);
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "make_change_after_answers"}}));
  ASSERT_EQ(member(load(cl, kPassword).body, "key_state"), "confirmed");
  post(cl, "/api/coins/break", "denomination=1");
  ASSERT_EQ(cl.service().wait_exit(60000), 86);
  auto journals = [&] {
    std::vector<std::string> names, out;
    list_dir(def + "/Suspect", LIST_FILES, &names);
    for (const std::string& n : names)
      if (n.rfind("change-", 0) == 0) out.push_back(n);
    return out;
  };
  ASSERT_EQ(journals().size(), 1u);
  EXPECT_EQ(read_file(def + "/Suspect/" + journals()[0]).substr(0, 4), "RCSJ");

  ASSERT_TRUE(cl.restart_service());
  EXPECT_EQ(journals().size(), 1u) << "kept while it cannot be read";
  ASSERT_EQ(member(load(cl, kPassword).body, "key_state"), "confirmed");
  // The recovery worker waited for the password; now it settles the journal.
  for (int i = 0; i < 300 && !journals().empty(); ++i) usleep(100 * 1000);
  EXPECT_TRUE(journals().empty());
  std::vector<std::string> bank;
  list_dir(def + "/Bank", LIST_FILES, &bank);
  EXPECT_EQ(bank.size(), 12u);
  for (const std::string& n : bank) EXPECT_EQ(read_file(def + "/Bank/" + n).size(), kType10FileSize) << n;
}

// A locker download killed after the servers answered, in an encrypted wallet: its journal of
// seeds is sealed, kept while no password is loaded, and the login alone (its settlement worker)
// files every coin once.
TEST_F(VaultE2E, SealedLockerDownloadJournalIsFinishedAfterLogin) {
  start();
  const std::string def = wallet_of(cl);
  mint(cl, "0:4", def + "/Bank");
  ASSERT_EQ(load(cl, kPassword).status, 200);
  expect_bulk_ok(cl, "encrypt_existing_files", def);
  Reply up = post(cl, "/api/locker/upload", "amount=3&locker_key=SEAL-1234");
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "locker_download:answered"}}));
  ASSERT_EQ(member(load(cl, kPassword).body, "key_state"), "confirmed");
  post(cl, "/api/locker/download", "locker_key=SEAL-1234");
  ASSERT_EQ(cl.service().wait_exit(60000), 86);
  auto journals = [&] {
    std::vector<std::string> names, out;
    list_dir(def + "/Suspect", LIST_FILES, &names);
    for (const std::string& n : names)
      if (n.rfind("ldl-", 0) == 0) out.push_back(n);
    return out;
  };
  ASSERT_EQ(journals().size(), 1u);
  EXPECT_EQ(read_file(def + "/Suspect/" + journals()[0]).substr(0, 4), "RCSJ");

  ASSERT_TRUE(cl.restart_service());
  usleep(1500 * 1000);
  EXPECT_EQ(journals().size(), 1u) << "kept while it cannot be read";
  ASSERT_EQ(member(load(cl, kPassword).body, "key_state"), "confirmed");
  for (int i = 0; i < 300 && !journals().empty(); ++i) usleep(100 * 1000);
  EXPECT_TRUE(journals().empty()) << cl.service().main_log();
  std::vector<std::string> bank, fracked;
  list_dir(def + "/Bank", LIST_FILES, &bank);
  list_dir(def + "/Fracked", LIST_FILES, &fracked);
  EXPECT_EQ(bank.size() + fracked.size(), 4u);
  for (const std::string& n : bank) EXPECT_EQ(read_file(def + "/Bank/" + n).size(), kType10FileSize) << n;
}

// After a full run with -debug, no file of the data root holds the password or the derived key,
// and while the wallet is encrypted no file holds an authenticity number in the clear.
TEST_F(VaultE2E, NoSecretInAnyFile) {
  start({"-debug"});
  const std::string def = wallet_of(cl);
  mint(cl, "0:4", def + "/Bank");
  std::vector<std::string> numbers;
  for (const std::string& p : coin_files(def)) {
    Coin c;
    ASSERT_EQ(coin_file_read(p, &c), RC_OK);
    for (int i = 0; i < kServerCount; ++i) numbers.push_back(std::string(reinterpret_cast<char*>(c.an[i]), 16));
  }
  ASSERT_EQ(load(cl, kPassword).status, 200);
  expect_bulk_ok(cl, "encrypt_existing_files", def);
  ASSERT_TRUE(cl.restart_service());
  ASSERT_EQ(member(load(cl, kPassword).body, "key_state"), "confirmed");
  // A deposit with the session confirmed writes journals and coins under the key.
  const std::string incoming = cl.dir() + "/incoming";
  mint(cl, "0:2", incoming);
  Reply r = post(cl, "/api/transactions/deposit", "wallet=Default&source_folder=" + url_encode(incoming));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cl.wait_task(member(r.body, "task_id"), 120000), "success");
  // Every coin the wallet owns now, the deposited ones included, is Type 10, and the numbers the
  // servers hold for each are looked for everywhere (the deposit's source file archived in
  // Imported keeps the numbers it came with, which the servers no longer accept).
  std::vector<std::string> bank;
  list_dir(def + "/Bank", LIST_FILES, &bank);
  ASSERT_EQ(bank.size(), 6u);
  for (const std::string& n : bank) {
    const std::string p = def + "/Bank/" + n;
    ASSERT_EQ(read_file(p).size(), kType10FileSize) << p;
    uint32_t sn = 0;
    int8_t dn = 0;
    ASSERT_EQ(coin_file_read_header(p, nullptr, &sn, &dn), RC_OK);
    const std::string held = sim_numbers(cl, dn, sn);
    ASSERT_EQ(held.size(), kAnBlockSize);
    for (int i = 0; i < kServerCount; ++i) numbers.push_back(held.substr(i * 16, 16));
  }

  std::map<std::string, std::string> all;
  files_below(cl.data_root(), &all);
  auto hex = [](const std::string& s) { return hex_lower(s.data(), s.size()); };
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(toupper(ch));
    return s;
  };
  for (const auto& [path, content] : all) {
    for (const std::string& n : numbers) {
      EXPECT_EQ(content.find(n), std::string::npos) << "a number in the clear: " << path;
      EXPECT_EQ(content.find(hex(n)), std::string::npos) << "a number in hex: " << path;
      EXPECT_EQ(content.find(upper(hex(n))), std::string::npos) << "a number in hex: " << path;
    }
  }

  // Decrypt, shut down, and look for the password and the key everywhere but the coin files.
  std::string salt_source = coin_files(def).at(0);
  uint8_t salt[16], key[32];
  ASSERT_EQ(coin_file_read_salt(salt_source, salt), RC_OK);
  ASSERT_EQ(password_derive_key(reinterpret_cast<const uint8_t*>(kPassword), strlen(kPassword), salt, 5, key), RC_OK);
  const std::string key_bytes(reinterpret_cast<char*>(key), 32);
  expect_bulk_ok(cl, "decrypt_existing_files", def);
  cl.service().stop();
  all.clear();
  files_below(cl.data_root(), &all);
  const std::vector<std::string> needles = {kPassword, url_encode(kPassword), hex(kPassword), upper(hex(kPassword)),
                                            key_bytes, hex(key_bytes), upper(hex(key_bytes))};
  int looked = 0;
  for (const auto& [path, content] : all) {
    if (path.size() > 4 && path.substr(path.size() - 4) == ".bin") continue;
    ++looked;
    for (const std::string& n : needles) EXPECT_EQ(content.find(n), std::string::npos) << path;
  }
  EXPECT_GT(looked, 3);
  for (const std::string& n : needles) EXPECT_EQ(cl.service().output().find(n), std::string::npos) << "console";
  EXPECT_NE(all.count(cl.data_root() + "/main.log"), 0u);
}

}  // namespace
