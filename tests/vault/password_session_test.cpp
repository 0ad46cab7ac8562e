// The password session against a scratch wallet, with a fake KOVRA: the detect-hash provider
// answers pass on the first `g_pass` servers and fail on the next `g_fail`.
#include "vault/password_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_file_format.h"
#include "coins/secret_journal.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "runtime/data_root.h"
#include "support/test_support.h"
#include "vault/bulk_encryption.h"

namespace {

// Count of servers, from index 0 up, that the fake provider answers with 241 for a genuine coin;
// SetUp puts it back to 25 before every fixture test.
std::atomic<int> g_pass{25};
// Count of servers after the first g_pass that answer 242; any index at or past g_pass + g_fail
// answers 0.
std::atomic<int> g_fail{0};
// Raised once per call to the fake provider.
std::atomic<int> g_detect_calls{0};
// When set, the provider reports 0 for every server, whatever the coin or the two counters say.
std::atomic<bool> g_servers_down{false};  // nobody answers

// Builds a coin whose numbers follow i * 16 + j + seed, so in each row every byte is one more than
// the byte before it (mod 256). With seed 1, row 0 begins 1, 2, 3. The fake provider checks this
// pattern.
Coin make_coin(uint32_t serial, uint8_t seed) {
  Coin c;
  c.serial_number = serial;
  c.denomination = 1;
  for (int i = 0; i < kServerCount; ++i) {
    for (size_t j = 0; j < kAnSize; ++j) c.an[i][j] = static_cast<uint8_t>(i * 16 + j + seed);
    c.pown_status[i] = 10;
  }
  return c;
}

// The function-local flag makes the install and the provider registration happen once per process,
// although SetUp calls this before every fixture test.
void install_once() {
  static bool done = false;
  if (done) return;
  done = true;
  password_session_install();
  // The provider ignores the summary and fills one status and one code for each server.
  set_detect_hash_provider([](const Coin& coin, DetectSummary*, DetectDetail* d, uint8_t* status) {
    ++g_detect_calls;
    // Numbers decrypted with a wrong key lose make_coin's pattern; the servers fail them all.
    bool genuine = true;
    // The coin is genuine only if, in every row, byte 1 equals byte 0 plus one, wrapping at 256.
    // One broken row is enough to fail the coin.
    for (int i = 0; i < kServerCount; ++i) genuine = genuine && coin.an[i][1] == uint8_t(coin.an[i][0] + 1);
    for (int i = 0; i < kServerCount; ++i) {
      // Precedence runs from left to right: servers down gives 0 for all; a non-genuine coin gives
      // 242 for all; otherwise the status depends on the index. For example, with g_pass 12 and
      // g_fail 13, indices 0–11 give 241, 12–24 give 242, and any later index gives 0.
      status[i] = g_servers_down ? 0 : !genuine ? 242 : i < g_pass ? 241 : i < g_pass + g_fail ? 242 : 0;
      // Codes are always zero here; in the confirmation_count table a code changes the verdict
      // only for status 243.
      d->codes[i] = 0;
    }
    return RC_OK;
  });
}

const char kPassword[] = "correct horse";

// Passes 5 as the fourth argument; the derive test shows 4 refused. A failed ASSERT returns only
// from this helper, so the caller goes on with an unfilled key.
void derive(const char* pw, const uint8_t salt[16], uint8_t key[32]) {
  ASSERT_EQ(password_derive_key(reinterpret_cast<const uint8_t*>(pw), strlen(pw), salt, 5, key), RC_OK);
}

// Writes a Type 10 file of `coin` under `pw` and `salt` at `path`.
void write_type10(const std::string& path, const Coin& coin, const char* pw, const uint8_t salt[16]) {
  uint8_t key[32];
  derive(pw, salt, key);
  // The nonce is {1, 2, 3}, followed by zeros. Every file this helper writes uses the same nonce.
  uint8_t nonce[12] = {1, 2, 3};
  uint8_t image[kType10FileSize];
  ASSERT_EQ(type10_build_image(coin, key, salt, nonce, Type10Reserved{}, image), RC_OK);
  ASSERT_TRUE(testsupport::write_file(path, std::string(reinterpret_cast<char*>(image), sizeof image)));
}

// Writes an unencrypted single-coin image, the kind of file that bulk_encrypt turns into Type 10.
void write_plain(const std::string& path, const Coin& coin) {
  Secret image;
  ASSERT_EQ(coin_image_v9_single(coin, &image), RC_OK);
  ASSERT_TRUE(testsupport::write_file(path, std::string(reinterpret_cast<const char*>(image.data()), image.size())));
}

// The length comes from strlen, so any bytes after an embedded zero are dropped; the test at 177
// relies on this.
ResultCode load(const char* pw, PasswordLoadOutcome* o = nullptr) {
  return password_session_load(reinterpret_cast<const uint8_t*>(pw), strlen(pw), o);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session is called without an object, so its state outlives each test; logging out first
    // keeps a previous test's session from leaking in.
    install_once();
    logout();
    g_pass = 25;
    g_fail = 0;
    g_servers_down = false;
    wallet_ = dir_.sub("W");
    ASSERT_EQ(wallet_create_structure(wallet_), RC_OK);
    // Points the data root at the temporary folder and registers only this wallet, so wallet-wide
    // scans such as encrypted_file_census("") see just "W".
    set_data_root(dir_.path());
    wallet_registry().assign({WalletEntry{wallet_, "W"}});
    bank_ = wallet_ + "/Bank";
    fracked_ = wallet_ + "/Fracked";
  }
  void TearDown() override {
    logout();
    wallet_registry().clear();
    // Clears the pause gate that one test sets, so a failed assertion there cannot leave later
    // loads waiting on a gate file.
    unsetenv("RESTCORE_TEST_PASSWORD_LOAD_PAUSE");
  }

  // A CONFIRMED session over one encrypted coin in Bank, established the way a first encryption
  // is; returns the epoch salt.
  void establish_confirmed(uint8_t salt_out[16]) {
    write_plain(bank_ + "/1.bin", make_coin(101, 1));
    // With no Type 10 files on disk, the load holds the password without a key
    // ("establishing_ready") instead of checking it against servers.
    ASSERT_EQ(load(kPassword), RC_OK);
    ASSERT_STREQ(password_session_key_state(), "establishing_ready");
    ASSERT_EQ(begin_establish(), RC_OK);
    SessionAuthority a;
    ASSERT_EQ(session_authority_take(&a), RC_OK);
    BulkCounts c;
    ASSERT_EQ(bulk_encrypt(wallet_, a, &c, nullptr), RC_OK);
    ASSERT_EQ(c.encrypted, 1);
    // Confirm must come after the bulk run and use the same authority; the salt is then read from
    // that authority.
    ASSERT_EQ(confirm_established(a), RC_OK);
    ASSERT_EQ(password_session_state(), SESSION_CONFIRMED);
    std::memcpy(salt_out, a.salt, 16);
  }

  testsupport::TempDir dir_;
  std::string wallet_, bank_, fracked_;
};

// Cost 4 is refused as unsupported, and an empty password or one containing a zero byte is refused
// as invalid. Equal inputs give equal keys, while the salts {1, 0…} and {2, 0…} give different
// keys.
TEST(PasswordDeriveKey, RefusesBadInputAndDependsOnSalt) {
  const uint8_t pw[] = {'a', 'b', 'c'};
  const uint8_t zero_pw[] = {'a', 0, 'c'};
  uint8_t s1[16] = {1}, s2[16] = {2}, k1[32], k1b[32], k2[32];
  EXPECT_EQ(password_derive_key(pw, 3, s1, 4, k1), RC_UNSUPPORTED_FORMAT);
  EXPECT_EQ(password_derive_key(pw, 0, s1, 5, k1), RC_INVALID_PARAM);
  EXPECT_EQ(password_derive_key(zero_pw, 3, s1, 5, k1), RC_INVALID_PARAM);
  ASSERT_EQ(password_derive_key(pw, 3, s1, 5, k1), RC_OK);
  ASSERT_EQ(password_derive_key(pw, 3, s1, 5, k1b), RC_OK);
  ASSERT_EQ(password_derive_key(pw, 3, s2, 5, k2), RC_OK);
  EXPECT_EQ(0, memcmp(k1, k1b, 32));
  EXPECT_NE(0, memcmp(k1, k2, 32));
}

// Ids count up by one but skip 0 after wrapping, so UINT64_MAX is followed by 1. The test at 227
// expects a taken authority to carry a nonzero id.
TEST(SessionOperationId, SkipsZeroOnWrap) {
  EXPECT_EQ(password_session_next_operation_id(1), 2u);
  EXPECT_EQ(password_session_next_operation_id(UINT64_MAX - 1), UINT64_MAX);
  EXPECT_EQ(password_session_next_operation_id(UINT64_MAX), 1u);
}

TEST(ConfirmationCount, CountsUsableServersOnly) {
  struct Case {
    uint8_t status;
    uint8_t code;
    int pass, fail, usable;
  } cases[] = {
      {241, 0, 1, 0, 1},  {242, 0, 0, 1, 1}, {243, 10, 1, 0, 1}, {243, 15, 0, 1, 1},
      {243, 11, 0, 0, 1}, {0, 10, 0, 0, 0},  {16, 0, 0, 0, 0},   {25, 0, 0, 0, 0},
      {34, 0, 0, 0, 0},   {37, 0, 0, 0, 0},  {200, 0, 0, 0, 1},
  };
  // Each case sets only server 3. Every other server stays at status 0 and code 0, which the {0,
  // 10} row shows counts for nothing, so the totals reflect server 3 alone.
  for (const Case& c : cases) {
    uint8_t status[kServerCount] = {}, codes[kServerCount] = {};
    status[3] = c.status;
    codes[3] = c.code;
    int p, f, u;
    // Per the table, 241 counts as a pass and 242 as a fail. For 243 the code decides: 10 passes,
    // 15 fails, and 11 is neither but still usable. Status 200 is usable only, and 0, 16, 25, 34
    // and 37 are not usable.
    confirmation_count(status, codes, &p, &f, &u);
    EXPECT_EQ(p, c.pass) << int(c.status);
    EXPECT_EQ(f, c.fail) << int(c.status);
    EXPECT_EQ(u, c.usable) << int(c.status);
  }
}

TEST_F(SessionTest, EstablishingReadyHoldsPasswordWithoutKey) {
  PasswordLoadOutcome o;
  ASSERT_EQ(load(kPassword, &o), RC_OK);
  // With a plaintext wallet the load succeeds in state NO_KEY, yet password_session_key_set
  // reports true because the password is held.
  EXPECT_EQ(o.state, SESSION_NO_KEY);
  EXPECT_STREQ(password_session_key_state(), "establishing_ready");
  EXPECT_TRUE(password_session_key_set());
  EXPECT_FALSE(wallet_is_encrypted());
  const std::string nul("ab\0cd", 5);
  EXPECT_EQ(load(nul.c_str(), nullptr), RC_OK);  // strlen stops at the zero: "ab"
  // The full five bytes, including the zero, are refused, whereas the strlen cut above was
  // accepted.
  EXPECT_EQ(password_session_load(reinterpret_cast<const uint8_t*>(nul.data()), nul.size(), &o), RC_INVALID_PARAM);
  std::string big(1025, 'x');
  // 1025 bytes are refused and 1024 accepted, so 1024 is the largest length allowed.
  EXPECT_EQ(password_session_load(reinterpret_cast<const uint8_t*>(big.data()), big.size(), &o), RC_INVALID_PARAM);
  big.resize(1024);
  EXPECT_EQ(password_session_load(reinterpret_cast<const uint8_t*>(big.data()), big.size(), &o), RC_OK);
}

TEST_F(SessionTest, ConfirmationDecidesTheLoad) {
  uint8_t salt[16];
  establish_confirmed(salt);
  struct Case {
    int pass, fail;
    ResultCode rc;
    PasswordSessionState state;
    bool key_set;
    int reported_pass;  // 12/12 falls back to the encrypted detect, absent here: zero counts
  } cases[] = {
      {13, 0, RC_OK, SESSION_CONFIRMED, true, 13},
      {12, 13, RC_KEY_UNCONFIRMED, SESSION_NO_KEY, false, 12},
      {12, 12, RC_OK, SESSION_CANDIDATE, true, 0},
  };
  for (const Case& c : cases) {
    // Logging out before each case makes every load start with no session; the encrypted Bank file
    // written by establish_confirmed stays on disk.
    logout();
    g_pass = c.pass;
    g_fail = c.fail;
    PasswordLoadOutcome o;
    // Across the three cases, 13 passes confirm the key, 12 passes with 13 fails reject it and
    // drop the password, and 12 passes with 12 fails leave it a candidate while the load still
    // returns RC_OK.
    EXPECT_EQ(load(kPassword, &o), c.rc) << c.pass << "/" << c.fail;
    EXPECT_EQ(password_session_state(), c.state);
    EXPECT_EQ(o.pass, c.reported_pass);
    EXPECT_EQ(password_session_key_set(), c.key_set);
    SessionAuthority a;
    // Only a confirmed session hands out an authority; a candidate or a missing key gets
    // RC_LOCKED.
    EXPECT_EQ(session_authority_take(&a), c.state == SESSION_CONFIRMED ? RC_OK : RC_LOCKED);
    // A candidate key is no verdict: nobody else reads coins through it.
    Coin coin;
    // Reading the coin gives OK when confirmed, RC_KEY_UNCONFIRMED for a candidate, and RC_LOCKED
    // with no key.
    const ResultCode read = coin_file_read(bank_ + "/1.bin", &coin);
    EXPECT_EQ(read, c.state == SESSION_CONFIRMED   ? RC_OK
                    : c.state == SESSION_CANDIDATE ? RC_KEY_UNCONFIRMED
                                                   : RC_LOCKED);
  }
}

TEST_F(SessionTest, ConfirmAfterLogoutIsRefusedAndGateStaysClosed) {
  write_plain(bank_ + "/1.bin", make_coin(7, 1));
  // The refresh makes wallet_is_encrypted reflect the plaintext-only wallet before the
  // establishment starts.
  ASSERT_EQ(password_session_refresh_encrypted_cache(), RC_OK);
  ASSERT_FALSE(wallet_is_encrypted());
  ASSERT_EQ(load(kPassword), RC_OK);
  ASSERT_EQ(begin_establish(), RC_OK);
  SessionAuthority a;
  ASSERT_EQ(session_authority_take(&a), RC_OK);
  EXPECT_NE(a.operation_id, 0u);
  logout();
  // Type 10 files written before the logout are not yet counted: the gate must already be closed.
  EXPECT_TRUE(wallet_is_encrypted());
  // The authority taken before the logout is stale: confirming with it is cancelled, and it no
  // longer counts as valid.
  EXPECT_EQ(confirm_established(a), RC_CANCELLED);
  EXPECT_EQ(password_session_state(), SESSION_NO_KEY);
  EXPECT_FALSE(session_authority_valid(a));
}

TEST_F(SessionTest, RollbackAfterNewerEstablishmentIsANoOp) {
  write_plain(bank_ + "/1.bin", make_coin(7, 1));
  ASSERT_EQ(load(kPassword), RC_OK);
  ASSERT_EQ(begin_establish(), RC_OK);
  SessionAuthority first;
  ASSERT_EQ(session_authority_take(&first), RC_OK);
  // Rolling back returns the session to holding the password, so a second begin_establish needs no
  // new load.
  ASSERT_EQ(rollback_establish(first), RC_OK);
  EXPECT_STREQ(password_session_key_state(), "establishing_ready");
  ASSERT_EQ(begin_establish(), RC_OK);
  SessionAuthority second;
  ASSERT_EQ(session_authority_take(&second), RC_OK);
  EXPECT_NE(second.operation_id, first.operation_id);
  // Rolling back the superseded first authority is refused and leaves the second establishment and
  // its authority untouched.
  EXPECT_EQ(rollback_establish(first), RC_KEY_UNCONFIRMED);
  EXPECT_EQ(password_session_state(), SESSION_ESTABLISHING);
  EXPECT_TRUE(session_authority_valid(second));
  EXPECT_EQ(confirm_established(second), RC_OK);
}

// A load paused between derivation and publication while an old CONFIRMED session stands: no
// authority taken at any moment may carry the new, unconfirmed key.
TEST_F(SessionTest, AuthorityNeverCarriesCandidateKey) {
  uint8_t salt[16];
  establish_confirmed(salt);
  SessionAuthority old;
  ASSERT_EQ(session_authority_take(&old), RC_OK);
  const std::string gate = dir_.sub("pause");
  // The loader is expected to create gate + ".reached" when it pauses and to carry on once the
  // gate file itself appears; the loop below and the write at 274 follow that handshake.
  setenv("RESTCORE_TEST_PASSWORD_LOAD_PAUSE", gate.c_str(), 1);
  // With every status 0 no server can confirm the new password, so the load can only leave it a
  // candidate.
  g_servers_down = true;  // the new password stays a candidate
  std::atomic<bool> done{false};
  std::thread loader([&] {
    load("another password");
    done = true;
  });
  while (!testsupport::file_exists(gate + ".reached")) usleep(1000);
  int taken = 0, foreign = 0;
  SessionAuthority a;
  // While the loader is paused, the old confirmed session still hands out authorities carrying its
  // own key.
  ASSERT_EQ(session_authority_take(&a), RC_OK);  // still the old session
  EXPECT_TRUE(a.key == old.key);
  testsupport::write_file(gate, "go");
  // This loop busy-polls until the loader finishes and counts any authority whose key differs from
  // the old one; the test expects none.
  while (!done) {
    if (session_authority_take(&a) == RC_OK) {
      ++taken;
      if (!(a.key == old.key)) ++foreign;
    }
  }
  loader.join();
  EXPECT_EQ(foreign, 0) << "of " << taken;
  EXPECT_EQ(password_session_state(), SESSION_CANDIDATE);
  // Once the candidate is published, the old authority is invalid and no new authority is handed
  // out.
  EXPECT_FALSE(session_authority_valid(old));
  EXPECT_EQ(session_authority_take(&a), RC_LOCKED);
}

TEST_F(SessionTest, KeyCacheEvictsInTurnAndOtherSaltsNeedConfirmation) {
  uint8_t epoch[16];
  establish_confirmed(epoch);
  uint8_t salts[5][16];
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(random_fill(salts[i], 16), RC_OK);
    // Five files under the same password, each with its own random salt, all different from the
    // epoch salt.
    write_type10(fracked_ + "/old" + std::to_string(i) + ".bin", make_coin(200 + i, 3), kPassword, salts[i]);
  }
  // Before any confirmation of these salts, nothing reads them.
  Secret k;
  // Before a fresh load has confirmed these salts, asking for a key for any of them is refused.
  EXPECT_EQ(key_for_salt(salts[0], &k), RC_KEY_UNCONFIRMED);
  logout();
  ASSERT_EQ(load(kPassword), RC_OK);
  ASSERT_EQ(password_session_state(), SESSION_CONFIRMED);
  EXPECT_TRUE(password_session_key_cached(epoch));
  // Keys are held for the epoch and then for salts 0 to 4. The checks below fit a cache of four
  // entries that evicts the oldest first: adding salt 3 drops the epoch, and adding salt 4 drops
  // salt 0.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(key_for_salt(salts[i], &k), RC_OK) << i;
  EXPECT_FALSE(password_session_key_cached(salts[0]));
  EXPECT_FALSE(password_session_key_cached(epoch));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(password_session_key_cached(salts[i])) << i;
  Coin c;
  // An evicted salt stays readable: the file under salts[0] still opens after its key has left the
  // cache.
  EXPECT_EQ(coin_file_read(fracked_ + "/old0.bin", &c), RC_OK);
  EXPECT_EQ(c.serial_number, 200u);
  EXPECT_EQ(coin_file_read(bank_ + "/1.bin", &c), RC_OK);  // the published key serves the epoch
}

TEST_F(SessionTest, FileOfAnotherPasswordStaysUnreadAndSurvivesDecryption) {
  uint8_t epoch[16];
  establish_confirmed(epoch);
  uint8_t other[16] = {9, 9, 9};
  const std::string stranger = fracked_ + "/stranger.bin";
  // A coin under another password with salt {9, 9, 9}. Decrypting it under kPassword breaks
  // make_coin's pattern, so the fake servers fail it.
  write_type10(stranger, make_coin(300, 4), "someone else", other);
  const std::string before = testsupport::read_file(stranger);
  logout();
  // The servers fail the stranger's garbage, so its salt is never trusted; the epoch's own group
  // gives the probe, so the file does not turn the right password into a rejection either.
  ASSERT_EQ(load(kPassword), RC_OK);
  ASSERT_EQ(password_session_state(), SESSION_CONFIRMED);
  Coin c;
  EXPECT_NE(coin_file_read(stranger, &c), RC_OK);
  SessionAuthority a;
  ASSERT_EQ(session_authority_take(&a), RC_OK);
  BulkCounts counts;
  // The Bank coin is decrypted. The stranger is counted both as cross_salt and as skipped, not as
  // an error, and its bytes stay unchanged.
  EXPECT_EQ(bulk_decrypt(wallet_, a, &counts, nullptr), RC_OK);
  EXPECT_EQ(counts.decrypted, 1);
  EXPECT_EQ(counts.cross_salt, 1);
  EXPECT_EQ(counts.skipped, 1);
  EXPECT_EQ(counts.errors, 0);
  EXPECT_EQ(testsupport::read_file(stranger), before);
}

TEST_F(SessionTest, ProbeComesFromTheLargestSaltGroup) {
  uint8_t a[16] = {1}, b[16] = {2};
  write_type10(bank_ + "/a.bin", make_coin(1, 1), kPassword, a);  // met first, alone
  write_type10(fracked_ + "/b1.bin", make_coin(2, 1), kPassword, b);
  write_type10(fracked_ + "/b2.bin", make_coin(3, 1), kPassword, b);
  CensusCounts counts;
  std::string probe;
  // The census tallies three valid Type 10 files in two salt groups and picks its probe from the
  // larger group b, even though a is met first.
  ASSERT_EQ(encrypted_file_census("", &counts, &probe), RC_OK);
  EXPECT_EQ(counts.valid_type10, 3);
  EXPECT_EQ(counts.salt_domains, 2);
  EXPECT_EQ(probe, fracked_ + "/b1.bin");
}

TEST_F(SessionTest, UnopenableCoinFileClosesTheGate) {
  write_plain(bank_ + "/1.bin", make_coin(7, 1));
  ASSERT_EQ(password_session_refresh_encrypted_cache(), RC_OK);
  ASSERT_FALSE(wallet_is_encrypted());
  // A dangling symlink named like a coin file cannot be opened, so the census is marked
  // incomplete.
  ASSERT_EQ(symlink((dir_.path() + "/nowhere").c_str(), (bank_ + "/x.bin").c_str()), 0);
  CensusCounts counts;
  ASSERT_EQ(encrypted_file_census("", &counts), RC_OK);
  EXPECT_FALSE(counts.complete);
  // An incomplete census makes the refresh fail and closes the gate, so the wallet is treated as
  // encrypted.
  EXPECT_EQ(password_session_refresh_encrypted_cache(), RC_ERROR);
  EXPECT_TRUE(wallet_is_encrypted());
  EXPECT_EQ(load(kPassword), RC_ERROR);
  EXPECT_TRUE(wallet_is_encrypted());
  // The load fails and keeps no password ("none"), unlike the plaintext case where it holds one as
  // "establishing_ready".
  EXPECT_STREQ(password_session_key_state(), "none");
}

TEST_F(SessionTest, JournalsAreSealedOnceConfirmedAndReadBack) {
  const std::string path = wallet_ + "/Suspect/j.journal";
  const std::string secret = "proposed numbers 0123456789abcdef";
  ASSERT_EQ(password_session_refresh_encrypted_cache(), RC_OK);
  // While the wallet is plaintext, the journal is written as given.
  ASSERT_EQ(secret_journal_write(path, reinterpret_cast<const uint8_t*>(secret.data()), secret.size()), RC_OK);
  EXPECT_EQ(testsupport::read_file(path), secret);  // plaintext wallet: as it is
  uint8_t salt[16];
  establish_confirmed(salt);
  // Once the session is confirmed, the same write seals the journal, so its plaintext no longer
  // appears in the file.
  ASSERT_EQ(secret_journal_write(path, reinterpret_cast<const uint8_t*>(secret.data()), secret.size()), RC_OK);
  EXPECT_EQ(testsupport::read_file(path).find("proposed"), std::string::npos);
  logout();
  Secret out;
  // Without a session, a sealed journal can be neither read nor rewritten.
  EXPECT_EQ(secret_journal_read(path, 4096, &out), RC_LOCKED);
  EXPECT_EQ(secret_journal_write(path, reinterpret_cast<const uint8_t*>(secret.data()), secret.size()), RC_LOCKED);
  ASSERT_EQ(load(kPassword), RC_OK);
  ASSERT_EQ(secret_journal_read(path, 4096, &out), RC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), secret);
  // A sealed journal changed on disk does not check.
  std::string bytes = testsupport::read_file(path);
  // Flipping one bit of the last byte is enough to make the sealed journal fail its check.
  bytes[bytes.size() - 1] ^= 1;
  testsupport::write_file(path, bytes);
  EXPECT_EQ(secret_journal_read(path, 4096, &out), RC_CORRUPT_FILE);
}

TEST_F(SessionTest, EncryptionSkipsMultiCoinFiles) {
  write_plain(bank_ + "/1.bin", make_coin(11, 1));
  write_plain(bank_ + "/2.bin", make_coin(12, 1));
  Coin pair[2] = {make_coin(13, 1), make_coin(14, 1)};
  Secret multi;
  ASSERT_EQ(coin_image_v9_multi(pair, 2, &multi), RC_OK);
  const std::string multi_bytes(reinterpret_cast<const char*>(multi.data()), multi.size());
  ASSERT_TRUE(testsupport::write_file(bank_ + "/3.bin", multi_bytes));
  ASSERT_EQ(load(kPassword), RC_OK);
  ASSERT_EQ(begin_establish(), RC_OK);
  SessionAuthority a;
  ASSERT_EQ(session_authority_take(&a), RC_OK);
  BulkCounts c;
  // The multi-coin file is skipped and left byte for byte; processed counts all three files,
  // including the skipped one.
  ASSERT_EQ(bulk_encrypt(wallet_, a, &c, nullptr), RC_OK);
  EXPECT_EQ(c.encrypted, 2);
  EXPECT_EQ(c.skipped, 1);
  EXPECT_EQ(c.skipped_multi, 1);
  EXPECT_EQ(c.processed, 3);
  EXPECT_EQ(testsupport::read_file(bank_ + "/3.bin"), multi_bytes);
  EXPECT_EQ(testsupport::read_file(bank_ + "/1.bin").size(), kType10FileSize);
}

// Imported keeps the files a deposit or a conversion took in as they came: a legacy file there is no
// coin file of ours and is left alone both ways, while a damaged coin file in a value folder still
// stops the run (next test).
TEST_F(SessionTest, SourceFilesInImportedAreLeftAloneByBothRuns) {
  const std::string legacy = wallet_ + "/Imported/old.bin";
  std::string legacy_bytes(32, '\x07');
  legacy_bytes[0] = 0;
  legacy_bytes += std::string(416, '\x01');
  // This hand-built file and the empty file below are the two files counted as skipped by both
  // runs.
  ASSERT_TRUE(testsupport::write_file(legacy, legacy_bytes));
  ASSERT_TRUE(testsupport::write_file(wallet_ + "/Imported/empty.bin", ""));
  write_plain(wallet_ + "/Imported/kept.bin", make_coin(31, 1));
  write_plain(bank_ + "/1.bin", make_coin(32, 1));
  ASSERT_EQ(load(kPassword), RC_OK);
  ASSERT_EQ(begin_establish(), RC_OK);
  SessionAuthority first;
  ASSERT_EQ(session_authority_take(&first), RC_OK);
  BulkCounts c;
  ASSERT_EQ(bulk_encrypt(wallet_, first, &c, nullptr), RC_OK);
  // kept.bin is a single-coin image in Imported, so it is encrypted together with the Bank coin.
  EXPECT_EQ(c.encrypted, 2);
  EXPECT_EQ(c.skipped, 2);
  EXPECT_EQ(c.errors, 0);
  EXPECT_EQ(testsupport::read_file(legacy), legacy_bytes);
  EXPECT_EQ(testsupport::read_file(wallet_ + "/Imported/kept.bin").size(), kType10FileSize);
  ASSERT_EQ(confirm_established(first), RC_OK);
  SessionAuthority a;
  ASSERT_EQ(session_authority_take(&a), RC_OK);
  BulkCounts counts;
  EXPECT_EQ(bulk_decrypt(wallet_, a, &counts, nullptr), RC_OK);
  EXPECT_EQ(counts.decrypted, 2);
  EXPECT_EQ(counts.skipped, 2);
  EXPECT_EQ(counts.errors, 0);
  EXPECT_EQ(testsupport::read_file(legacy), legacy_bytes);
  // The decrypt run restores kept.bin to single-coin size while the hand-built file stays as it
  // was.
  EXPECT_EQ(testsupport::read_file(wallet_ + "/Imported/kept.bin").size(), kSingleCoinFileSize);
}

// The first folder is encrypted, the second fails: the run stops there, and the rollback leaves
// the password held for a retry while the gate stays shut beside the Type 10 files written.
TEST_F(SessionTest, FirstEncryptionFailingInSecondFolderRollsBack) {
  write_plain(bank_ + "/1.bin", make_coin(21, 1));
  write_plain(bank_ + "/2.bin", make_coin(22, 1));
  ASSERT_TRUE(testsupport::write_file(fracked_ + "/bad.bin", "not a coin"));
  write_plain(wallet_ + "/Limbo/3.bin", make_coin(23, 1));
  ASSERT_EQ(load(kPassword), RC_OK);
  ASSERT_EQ(begin_establish(), RC_OK);
  SessionAuthority a;
  ASSERT_EQ(session_authority_take(&a), RC_OK);
  BulkCounts c;
  // The Bank coins are encrypted before the bad Fracked file produces the error; the Limbo coin
  // keeps its plain size, showing the run stopped before reaching Limbo.
  EXPECT_EQ(bulk_encrypt(wallet_, a, &c, nullptr), RC_ERROR);
  EXPECT_EQ(c.encrypted, 2);
  EXPECT_EQ(c.errors, 1);
  EXPECT_EQ(testsupport::read_file(wallet_ + "/Limbo/3.bin").size(), kSingleCoinFileSize);
  ASSERT_EQ(rollback_establish(a), RC_OK);
  EXPECT_STREQ(password_session_key_state(), "establishing_ready");
  // The rollback holds the password for a retry, while the Type 10 files left in Bank keep the
  // wallet treated as encrypted.
  EXPECT_TRUE(wallet_is_encrypted());
}

TEST_F(SessionTest, CopyToolListsAHundredAndCopiesEveryFileOnce) {
  uint8_t epoch[16];
  establish_confirmed(epoch);
  uint8_t other[16] = {4, 4, 4};
  uint8_t key[32];
  derive("an older password", other, key);
  for (int i = 0; i < 101; ++i) {
    uint8_t nonce[12] = {static_cast<uint8_t>(i)};
    uint8_t image[kType10FileSize];
    // A nonce derived from i gives each of the 101 files its own nonce under the older password's
    // salt.
    ASSERT_EQ(type10_build_image(make_coin(500 + i, 2), key, other, nonce, Type10Reserved{}, image), RC_OK);
    char name[32];
    snprintf(name, sizeof name, "/x%03d.bin", i);
    ASSERT_TRUE(testsupport::write_file(fracked_ + name, std::string(reinterpret_cast<char*>(image), sizeof image)));
  }
  CopyReport r;
  // With true the tool only lists: nothing is copied, the list stops at 100 of the 101 cross-salt
  // files and is flagged truncated, and entries are paths relative to the wallet.
  ASSERT_EQ(copy_undecryptable_files(wallet_, true, &r), RC_OK);
  EXPECT_EQ(r.scanned, 102);
  EXPECT_EQ(r.decryptable, 1);
  EXPECT_EQ(r.cross_salt, 101);
  EXPECT_EQ(r.copied, 0);
  EXPECT_EQ(r.needs_decryption.size(), 100u);
  EXPECT_TRUE(r.needs_decryption_truncated);
  EXPECT_EQ(r.needs_decryption[0], "Fracked/x000.bin");
  std::vector<std::string> names;
  // With false the tool copies each cross-salt file into Z/NeedsDecryption.
  ASSERT_EQ(copy_undecryptable_files(wallet_, false, &r), RC_OK);
  EXPECT_EQ(r.copied, 101);
  // A second run never replaces what is there.
  ASSERT_TRUE(testsupport::write_file(wallet_ + "/Z/NeedsDecryption/x000.bin", "kept"));
  // This run counts all 101 as already present, including x000.bin whose copy was replaced by
  // "kept", and it overwrites none of them.
  ASSERT_EQ(copy_undecryptable_files(wallet_, false, &r), RC_OK);
  EXPECT_EQ(r.copied, 0);
  EXPECT_EQ(r.already_present, 101);
  EXPECT_EQ(testsupport::read_file(wallet_ + "/Z/NeedsDecryption/x000.bin"), "kept");
  logout();
  // Without a session, the listing run reports that it aborted.
  ASSERT_EQ(copy_undecryptable_files(wallet_, true, &r), RC_OK);
  EXPECT_TRUE(r.aborted);
}

TEST(BulkEncryptionProgress, FollowsProcessedAndNeverFalls) {
  int highest = 0;
  // The expected values fit 10 + 85 × processed / total, truncated: 25 of 60 gives 10 + 35 = 45,
  // and 60 of 60 gives 95.
  EXPECT_EQ(bulk_progress_value(25, 60, &highest), 45);
  EXPECT_EQ(bulk_progress_value(50, 60, &highest), 80);
  // 10 of 60 would give 24, but highest still holds 80 from the call before, so 80 is returned.
  EXPECT_EQ(bulk_progress_value(10, 60, &highest), 80);
  // An empty total gives the floor of 10, and a null highest means no value is remembered.
  EXPECT_EQ(bulk_progress_value(0, 0, nullptr), 10);
  EXPECT_EQ(bulk_progress_value(60, 60, nullptr), 95);
}

}  // namespace
