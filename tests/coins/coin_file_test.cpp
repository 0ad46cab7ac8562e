/*
 * Exercises the coin file layer on disk: single and multi-coin format 9 files, format 10 encrypted
 * files, and the naming done by `coin_file_store`. Writes are atomic: a changed coin lands in a
 * new file renamed over the old one, so the inode changes. An unchanged coin leaves the file and
 * inode alone, and no temporary names may remain in the folder. The `EncryptedWallet` fixture
 * installs a `TestSession` whose flags and hooks steer the writers. `confirmed`, `key_present` and
 * `encrypted` choose between format 10, plaintext and `RC_LOCKED`. The fence hooks and
 * `generation` let tests change things between the writer's checks and its commit. The last tests
 * feed truncated and random files to every reader and accept only known result codes.
 */
#include "coins/coin_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "coin_test_util.h"
#include "coins/coin_folder.h"
#include "base/crypto.h"
#include "runtime/log.h"
#include "support/test_support.h"

using namespace coin_test;
using namespace testsupport;

namespace {

// Replaces a file by a new one: truncating a file in place makes some file systems flush it,
// which turns the loops below from milliseconds into seconds.
bool put_file(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  return write_file(path, bytes);
}

// Copies the bytes out of a `Secret` so they can be written with `put_file`.
std::string image_str(const Secret& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// Names in a folder other than the expected ones reveal temporary files left behind.
std::vector<std::string> all_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CoinFile, SingleCoinFileIs439BytesAndReadsBack) {
  TempDir dir;
  std::string path = dir.sub("a.bin");
  Coin coin = make_coin(12345, 0);
  coin.pown_status[5] = POWN_FAIL_SUCCESS;
  coin.has_pans = true;
  coin.pan[0][0] = 9;
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 439u);
  // The first 8 header bytes are format 9, coin id 6, plaintext, and a token count of 1.
  EXPECT_EQ(bytes.substr(0, 8), bytes_str(hex("09 01 00 06 00 00 00 01")));
  Coin back;
  ASSERT_EQ(coin_file_read(path, &back), RC_OK);
  EXPECT_TRUE(coin_same_content(back, coin));
  // Format 9 does not store pans or aux24, so they come back cleared even though the written coin
  // had pans.
  EXPECT_FALSE(back.has_pans);
  EXPECT_EQ(back.pan[0][0], 0);
  EXPECT_EQ(back.aux24, 0u);
  uint32_t sn = 0;
  // The code starts at 9 so the check proves that the header reader overwrote it with the coin's
  // code 0.
  int8_t code = 9;
  CoinFileHeader h;
  ASSERT_EQ(coin_file_read_header(path, &h, &sn, &code), RC_OK);
  EXPECT_EQ(sn, 12345u);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(h.single_coin);
  EXPECT_EQ(all_names(dir.path()), std::vector<std::string>{"a.bin"});
}

TEST(CoinFile, MultiCoinFileOfThreeIs1253BytesAndChecksItsSize) {
  TempDir dir;
  std::string path = dir.sub("m.bin");
  Coin coins[3] = {make_coin(1, 0, 1), make_coin(2, -1, 2), make_coin(3, 5, 3)};
  coins[0].pown_status[0] = POWN_FAIL_SUCCESS;
  ASSERT_EQ(coin_file_write_multi_atomic(path, coins, 3), RC_OK);
  std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 1253u);
  EXPECT_EQ(bytes.substr(16, 16), "Live Free Or Die");
  std::vector<Coin> back;
  ASSERT_EQ(coin_file_read_multi(path, &back), RC_OK);
  ASSERT_EQ(back.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].serial_number, coins[i].serial_number);
    EXPECT_EQ(back[i].denomination, coins[i].denomination);
    EXPECT_EQ(std::memcmp(back[i].an, coins[i].an, 400), 0);
    // Multi-coin files have no pown block, so every status reads back as 0 even though coin 0 was
    // written with one set.
    for (int s = 0; s < kServerCount; ++s) EXPECT_EQ(back[i].pown_status[s], 0);
  }
  // The single-coin reader takes the first coin and has no pown status to give it.
  Coin first;
  ASSERT_EQ(coin_file_read(path, &first), RC_OK);
  EXPECT_EQ(first.serial_number, 1u);
  for (int s = 0; s < kServerCount; ++s) EXPECT_EQ(first.pown_status[s], 0);

  ASSERT_TRUE(write_file(path, bytes.substr(0, 1252)));
  EXPECT_EQ(coin_file_read_multi(path, &back), RC_CORRUPT_FILE);
  // A failed multi read leaves the output vector empty, with no partial coins.
  EXPECT_TRUE(back.empty());
  ASSERT_TRUE(write_file(path, bytes + "x"));
  EXPECT_EQ(coin_file_read_multi(path, &back), RC_CORRUPT_FILE);
  // Token count 0: a file that holds no coins.
  std::string empty = bytes.substr(0, 32);
  // Byte 7 is the token count; setting it to 0 leaves a 32-byte header holding no coins.
  empty[7] = 0;
  ASSERT_TRUE(write_file(path, empty));
  EXPECT_EQ(coin_file_read_multi(path, &back), RC_OK);
  EXPECT_TRUE(back.empty());
  // The single-coin reader needs at least one record, so an empty multi file is corrupt for it.
  EXPECT_EQ(coin_file_read(path, &first), RC_CORRUPT_FILE);
}

TEST(CoinFile, LegacyInterimEncryptedFileIsRefused) {
  TempDir dir;
  std::string path = dir.sub("l.bin");
  ASSERT_EQ(coin_file_write_atomic(path, make_coin(5, 0)), RC_OK);
  std::string bytes = read_file(path);
  // Byte 5 is the encryption type. Type 1 is refused by the coin reader but still reported by the
  // header reader.
  bytes[5] = 1;
  ASSERT_TRUE(write_file(path, bytes));
  Coin c;
  EXPECT_EQ(coin_file_read(path, &c), RC_UNSUPPORTED_FORMAT);
  CoinFileHeader h;
  ASSERT_EQ(coin_file_read_header(path, &h, nullptr, nullptr), RC_OK);  // the census still sees it
  EXPECT_EQ(h.encryption_type, 1);
}

TEST(CoinFile, MissingAndUnreadablePaths) {
  TempDir dir;
  Coin c;
  std::vector<Coin> many;
  uint8_t salt[16];
  EXPECT_EQ(coin_file_read(dir.sub("none.bin"), &c), RC_FILE);
  EXPECT_EQ(coin_file_read(dir.path(), &c), RC_FILE);  // a folder
  EXPECT_EQ(coin_file_read_header(dir.sub("none.bin"), nullptr, nullptr, nullptr), RC_FILE);
  EXPECT_EQ(coin_file_read_multi(dir.sub("none.bin"), &many), RC_FILE);
  EXPECT_EQ(coin_file_read_salt(dir.sub("none.bin"), salt), RC_FILE);
  EXPECT_EQ(coin_file_read("", &c), RC_INVALID_PARAM);
  EXPECT_EQ(coin_file_read(dir.sub("x"), nullptr), RC_INVALID_PARAM);
  EXPECT_EQ(coin_file_write_atomic(dir.sub("nofolder/x.bin"), make_coin(1, 0)), RC_FILE);
  // An invalid coin is refused before anything is created, so no file appears.
  EXPECT_EQ(coin_file_write_atomic(dir.sub("x.bin"), make_coin(0, 0)), RC_INVALID_PARAM);
  EXPECT_FALSE(file_exists(dir.sub("x.bin")));
}

TEST(CoinFile, WritingTheSameCoinAgainLeavesTheFileUntouched) {
  TempDir dir;
  std::string path = dir.sub("same.bin");
  Coin coin = make_coin(77, 1);
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  ino_t before = inode_of(path);
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  // The second write of an identical coin returns `RC_OK` without touching the file.
  EXPECT_EQ(inode_of(path), before);  // a rewrite would rename a new file over it
  coin.pown_status[2] = POWN_FAIL_SUCCESS;
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  // A changed pown status forces a real write, which replaces the file with a new inode.
  EXPECT_NE(inode_of(path), before);
  Coin back;
  ASSERT_EQ(coin_file_read(path, &back), RC_OK);
  EXPECT_EQ(back.pown_status[2], POWN_FAIL_SUCCESS);

  Coin coins[2] = {make_coin(1, 0), make_coin(2, 0)};
  std::string multi = dir.sub("multi.bin");
  ASSERT_EQ(coin_file_write_multi_atomic(multi, coins, 2), RC_OK);
  before = inode_of(multi);
  ASSERT_EQ(coin_file_write_multi_atomic(multi, coins, 2), RC_OK);
  EXPECT_EQ(inode_of(multi), before);
}

TEST(CoinFile, StoreNamesFilesAndSuffixesThoseOutsideCoinFolders) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.sub("Bank").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.sub("Export").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.sub("Bankers").c_str(), 0700), 0);
  Coin coin = make_coin(12345, 0);
  std::string path;
  // A coin of denomination 0 is named "1 Zorbit #<serial>.bin". A standard coin folder gets that
  // name with no suffix.
  ASSERT_EQ(coin_file_store(dir.sub("Bank"), &coin, 1, "", &path), RC_OK);
  EXPECT_EQ(path, dir.sub("Bank/1 Zorbit #12345.bin"));
  EXPECT_TRUE(file_exists(path));
  // A trailing slash on the folder gives the same file path.
  ASSERT_EQ(coin_file_store(dir.sub("Bank/"), &coin, 1, "", &path), RC_OK);
  EXPECT_EQ(path, dir.sub("Bank/1 Zorbit #12345.bin"));

  for (const char* folder : {"Export", "Bankers"}) {
    ASSERT_EQ(coin_file_store(dir.sub(folder), &coin, 1, "", &path), RC_OK);
    std::string name = path.substr(path.rfind('/') + 1);
    // Folders that are not standard coin folders add 8 lowercase hex characters before ".bin".
    // "Bankers" counts as non-standard even though it starts with "Bank".
    EXPECT_TRUE(std::regex_match(name, std::regex("1 Zorbit #12345 [0-9a-f]{8}\\.bin"))) << name;
  }
  Coin coins[2] = {make_coin(1, 2), make_coin(2, -1)};
  ASSERT_EQ(coin_file_store(dir.sub("Bank"), coins, 2, "Gift", &path), RC_OK);
  // Two coins of denominations 2 and -1 are worth 100 + 0.1, and the quoted tag is appended after
  // "Zorbit".
  EXPECT_EQ(path, dir.sub("Bank/100.1 Zorbit 'Gift'.bin"));
  std::vector<Coin> back;
  ASSERT_EQ(coin_file_read_multi(path, &back), RC_OK);
  EXPECT_EQ(back.size(), 2u);

  // A tag containing path separators or ".." is refused.
  EXPECT_EQ(coin_file_store(dir.sub("Bank"), &coin, 1, "../../escape", &path), RC_INVALID_PARAM);
  EXPECT_EQ(coin_file_store(dir.sub("Bank"), &coin, 0, "", &path), RC_INVALID_PARAM);
  // A 240-character tag gives `RC_ERROR` rather than `RC_INVALID_PARAM`.
  EXPECT_EQ(coin_file_store(dir.sub("Bank"), &coin, 1, std::string(240, 'x'), &path), RC_ERROR);
}

TEST(CoinFile, StandardFolderIsJudgedByItsOwnName) {
  // Only the last path component decides, with or without a trailing slash and with either
  // separator. The match is exact and case-sensitive, so "Banks" and "bank" fail.
  EXPECT_TRUE(is_standard_coin_folder("/w/Default/Bank"));
  EXPECT_TRUE(is_standard_coin_folder("/w/Default/Imported/"));
  EXPECT_TRUE(is_standard_coin_folder("C:\\w\\Default\\Trash"));
  EXPECT_FALSE(is_standard_coin_folder("/w/Default/Export"));
  EXPECT_FALSE(is_standard_coin_folder("/home/Bank/export"));
  EXPECT_FALSE(is_standard_coin_folder("/w/Default/Banks"));
  EXPECT_FALSE(is_standard_coin_folder("/w/Default/bank"));
}

// ---- Format 10 ----

class EncryptedWallet : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: `path` is built from `dir`, and `installed`
  // registers `session` for the whole test.
  TempDir dir;
  TestSession session;
  ScopedSession installed{&session};
  std::string path = dir.sub("c.bin");
  Coin coin = make_coin(424242, 3);
};

TEST_F(EncryptedWallet, ConfirmedSessionWritesType10ThatReadsBack) {
  coin.aux24 = 0xABCDEF;
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 612u);
  EXPECT_EQ(bytes[0], 10);
  // The salt sits at bytes 179..194 and is the session's salt.
  EXPECT_EQ(bytes.substr(179, 16), std::string(session.salt.begin(), session.salt.end()));
  // The numbers on disk are not the plaintext ones.
  EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(coin.an[0]), 16)), std::string::npos);
  Coin back;
  ASSERT_EQ(coin_file_read(path, &back), RC_OK);
  EXPECT_TRUE(coin_same_content(back, coin));
  uint8_t salt[16];
  ASSERT_EQ(coin_file_read_salt(path, salt), RC_OK);
  EXPECT_EQ(std::memcmp(salt, session.salt.data(), 16), 0);
  CoinFileHeader h;
  uint32_t sn = 0;
  int8_t code = 0;
  ASSERT_EQ(coin_file_read_header(path, &h, &sn, &code), RC_OK);
  EXPECT_EQ(h.format, 10);
  EXPECT_EQ(h.value24, 0xABCDEFu);
  EXPECT_EQ(sn, 424242u);
  EXPECT_EQ(code, 3);
  std::vector<Coin> many;
  // The multi-coin reader does not accept format 10.
  EXPECT_EQ(coin_file_read_multi(path, &many), RC_UNSUPPORTED_FORMAT);
  // One write enters the session fence once and leaves it once.
  EXPECT_EQ(session.fence_enters, 1);
  EXPECT_EQ(session.fence_leaves, 1);

  // Again: nothing to do, the file stays as it is.
  ino_t before = inode_of(path);
  // An unchanged coin is detected under encryption too: same inode, same bytes.
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(read_file(path), bytes);
}

TEST_F(EncryptedWallet, ReadingWithoutAKeyIsLocked) {
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  session.key_present = false;
  Coin back;
  EXPECT_EQ(coin_file_read(path, &back), RC_LOCKED);
  // With no session installed at all, reading a format 10 file is also locked.
  coin_session_install(nullptr);
  EXPECT_EQ(coin_file_read(path, &back), RC_LOCKED);
  CoinFileHeader h;
  EXPECT_EQ(coin_file_read_header(path, &h, nullptr, nullptr), RC_OK);  // headers need no key
}

TEST_F(EncryptedWallet, UnconfirmedSessionWritesNothing) {
  session.confirmed = false;
  EXPECT_EQ(coin_file_write_atomic(path, coin), RC_LOCKED);
  EXPECT_FALSE(file_exists(path));
  // A refused write leaves no file and no temporary name behind.
  EXPECT_TRUE(all_names(dir.path()).empty());
}

TEST_F(EncryptedWallet, ExportScopeAndAClosedGateWritePlaintext) {
  {
    PlaintextExportScope scope;
    // Inside a `PlaintextExportScope`, writes use format 9 (439 bytes) even though the session
    // would encrypt.
    ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  }
  EXPECT_EQ(read_file(path).size(), 439u);
  // With `encrypted` false, the writer also falls back to plaintext without any scope.
  session.encrypted = false;
  std::string other = dir.sub("d.bin");
  ASSERT_EQ(coin_file_write_atomic(other, coin), RC_OK);
  EXPECT_EQ(read_file(other).size(), 439u);
}

TEST_F(EncryptedWallet, Type10ReadOfDamagedFiles) {
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  const std::string good = read_file(path);
  Coin back;
  std::string bad = good;
  // Byte 300 lies in the ciphertext, so only the CRC can catch the flip.
  bad[300] ^= 0x10;
  ASSERT_TRUE(write_file(path, bad));
  EXPECT_EQ(coin_file_read(path, &back), RC_CRC);
  ASSERT_TRUE(write_file(path, good + "x"));
  EXPECT_EQ(coin_file_read(path, &back), RC_CORRUPT_FILE);
  uint8_t salt[16];
  // The salt reader refuses a 613-byte file as an unsupported format rather than as corrupt.
  EXPECT_EQ(coin_file_read_salt(path, salt), RC_UNSUPPORTED_FORMAT);
  ASSERT_TRUE(write_file(path, good.substr(0, 611)));
  EXPECT_EQ(coin_file_read(path, &back), RC_CORRUPT_FILE);
  // The header reader also needs a format 10 file to be whole.
  EXPECT_EQ(coin_file_read_header(path, nullptr, nullptr, nullptr), RC_CORRUPT_FILE);
}

TEST_F(EncryptedWallet, WriterRefusesAFileOfAnotherPasswordEpoch) {
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  const std::string before = read_file(path);
  uint8_t other_salt[16];
  std::memcpy(other_salt, session.salt.data(), 16);
  // A salt that differs from the file's own salt marks another password epoch, and the writer
  // refuses to replace the file.
  other_salt[15] ^= 1;
  coin.pown_status[0] = POWN_FAIL_SUCCESS;
  EXPECT_EQ(coin_file_write_type10_atomic(path, coin, session.key.data(), other_salt, nullptr, nullptr),
            RC_KEY_UNCONFIRMED);
  EXPECT_EQ(read_file(path), before);
}

TEST_F(EncryptedWallet, WriterKeepsReservedBytesAndReportsNoChange) {
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  std::vector<uint8_t> img(612);
  std::string bytes = read_file(path);
  std::memcpy(img.data(), bytes.data(), 612);
  // Bytes 10, 15 and 207 are reserved. The CRC is recomputed so the edited file stays valid.
  img[10] = 0x11;
  img[15] = 0x22;
  img[207] = 0x33;
  uint32_t crc = crc32c(img.data(), 608);
  for (int i = 0; i < 4; ++i) img[608 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  ASSERT_TRUE(write_file(path, bytes_str(img)));

  // Called directly, the format 10 writer reports `RC_NO_CHANGE` for an identical coin, where
  // `coin_file_write_atomic` reports `RC_OK`.
  EXPECT_EQ(coin_file_write_type10_atomic(path, coin, session.key.data(), session.salt.data(), nullptr, nullptr),
            RC_NO_CHANGE);
  coin.pown_status[9] = POWN_FAIL_SUCCESS;
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  std::string after = read_file(path);
  // A real rewrite copies the reserved bytes from the existing file.
  EXPECT_EQ(after[10], 0x11);
  EXPECT_EQ(after[15], 0x22);
  EXPECT_EQ(after[207], 0x33);
  // Bytes 195..206 are the nonce, which is drawn afresh on every write.
  EXPECT_NE(after.substr(195, 12), bytes.substr(195, 12));  // a fresh nonce on every write
  Coin back;
  ASSERT_EQ(coin_file_read(path, &back), RC_OK);
  EXPECT_EQ(back.pown_status[9], POWN_FAIL_SUCCESS);
}

TEST_F(EncryptedWallet, WriterOverwritesACorruptType10File) {
  // An all-zero body fails its CRC, yet the writer replaces such a file instead of refusing.
  ASSERT_TRUE(write_file(path, std::string(1, '\x0A') + std::string(611, '\x00')));
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  Coin back;
  ASSERT_EQ(coin_file_read(path, &back), RC_OK);
  EXPECT_TRUE(coin_same_content(back, coin));
}

TEST_F(EncryptedWallet, AuthorityInvalidatedBeforeTheFenceCancelsTheWrite) {
  Coin old = coin;
  ASSERT_EQ(coin_file_write_atomic(path, old), RC_OK);
  const std::string before = read_file(path);
  // Bumping `generation` before the fence check stands for a lost authority, so the write is
  // cancelled.
  session.before_fence_check = [this] { ++session.generation; };  // a logout or password change
  coin.pown_status[1] = POWN_FAIL_SUCCESS;
  EXPECT_EQ(coin_file_write_atomic(path, coin), RC_CANCELLED);
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(all_names(dir.path()), std::vector<std::string>{"c.bin"});
  // The fence is released even on the cancel path.
  EXPECT_FALSE(session.fence_held);
}

TEST_F(EncryptedWallet, DestinationChangedBeforeCommitIsBusyAndKeptAsItIs) {
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  const std::string intruder = std::string(1, '\x09') + std::string(438, '\x01');
  // The hook rewrites the destination while the fence is held, after the writer has looked at it.
  session.inside_fence = [&] { ASSERT_TRUE(write_file(path, intruder)); };
  coin.pown_status[1] = POWN_FAIL_SUCCESS;
  // The writer sees the destination changed since it was read, and leaves the other writer's bytes
  // in place.
  EXPECT_EQ(coin_file_write_atomic(path, coin), RC_BUSY);
  EXPECT_EQ(read_file(path), intruder);
  // Two writes have run, each entering and leaving the fence once.
  EXPECT_EQ(session.fence_enters, 2);
  EXPECT_EQ(session.fence_leaves, 2);
  EXPECT_EQ(all_names(dir.path()), std::vector<std::string>{"c.bin"});

  // A file that appears where there was none is not replaced either.
  std::string fresh = dir.sub("fresh.bin");
  session.inside_fence = [&] { ASSERT_TRUE(write_file(fresh, "someone else's")); };
  EXPECT_EQ(coin_file_write_atomic(fresh, coin), RC_BUSY);
  EXPECT_EQ(read_file(fresh), "someone else's");
}

TEST_F(EncryptedWallet, FenceIsHeldUntilTheNewFileIsInPlace) {
  bool seen_new = false;
  // Runs as the fence is released; a format 10 image already on disk at that moment shows the
  // rename happens before the release.
  session.on_fence_leave = [&] {
    std::string now = read_file(path);
    seen_new = now.size() == 612 && now[0] == 10;
  };
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  EXPECT_TRUE(seen_new);
  EXPECT_FALSE(session.fence_held);
}

TEST_F(EncryptedWallet, Type10WriterHonoursTheOriginalBytesToken) {
  // Encrypting a plaintext file: the token taken when the file was first seen must still hold.
  session.encrypted = false;
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);
  OriginalBytesToken token;
  // The token records the file as first seen; its size is 439 for the plaintext file.
  ASSERT_EQ(original_bytes_token_take(path, &token), RC_OK);
  EXPECT_EQ(token.size, 439u);
  SessionAuthority authority;
  ASSERT_EQ(session.authority_take(&authority), RC_OK);

  std::string changed = read_file(path);
  changed[100] ^= 1;
  ASSERT_TRUE(write_file(path, changed));
  // The file changed since the token was taken, so the writer refuses with `RC_BUSY` and leaves
  // the file as it is.
  EXPECT_EQ(coin_file_write_type10_atomic(path, coin, authority.key.data(), authority.salt, &authority, &token), RC_BUSY);
  EXPECT_EQ(read_file(path), changed);

  ASSERT_EQ(original_bytes_token_take(path, &token), RC_OK);
  EXPECT_EQ(coin_file_write_type10_atomic(path, coin, authority.key.data(), authority.salt, &authority, &token), RC_OK);
  EXPECT_EQ(read_file(path).size(), 612u);

  std::string gone = dir.sub("gone.bin");
  // The token was taken for `path`, so writing to a missing `gone.bin` with it is refused and
  // creates no file.
  EXPECT_EQ(coin_file_write_type10_atomic(gone, coin, authority.key.data(), authority.salt, &authority, &token), RC_BUSY);
  EXPECT_FALSE(file_exists(gone));
}

TEST_F(EncryptedWallet, PlaintextWriterNeedsAnUnchangedToken) {
  ASSERT_EQ(coin_file_write_atomic(path, coin), RC_OK);  // format 10
  SessionAuthority authority;
  ASSERT_EQ(session.authority_take(&authority), RC_OK);

  // No token over an existing file: refused.
  EXPECT_EQ(coin_file_write_plaintext_atomic_tok(path, coin, &authority, nullptr), RC_BUSY);

  OriginalBytesToken token;
  ASSERT_EQ(original_bytes_token_take(path, &token), RC_OK);
  std::string same_size = read_file(path);
  // The size is unchanged, so the token must be comparing content and not just length.
  same_size[400] ^= 0x01;
  ASSERT_TRUE(write_file(path, same_size));
  EXPECT_EQ(coin_file_write_plaintext_atomic_tok(path, coin, &authority, &token), RC_BUSY);
  EXPECT_EQ(read_file(path), same_size);

  ASSERT_EQ(original_bytes_token_take(path, &token), RC_OK);
  ++session.generation;
  // A stale authority generation cancels the write even with a good token.
  EXPECT_EQ(coin_file_write_plaintext_atomic_tok(path, coin, &authority, &token), RC_CANCELLED);
  EXPECT_EQ(read_file(path), same_size);
  --session.generation;
  ASSERT_EQ(coin_file_write_plaintext_atomic_tok(path, coin, &authority, &token), RC_OK);
  EXPECT_EQ(read_file(path).size(), 439u);
  EXPECT_EQ(session.fence_enters, session.fence_leaves);

  std::string fresh = dir.sub("fresh.bin");
  // A new path needs neither authority nor token.
  EXPECT_EQ(coin_file_write_plaintext_atomic_tok(fresh, coin, nullptr, nullptr), RC_OK);
  EXPECT_EQ(read_file(fresh).size(), 439u);
  EXPECT_EQ(all_names(dir.path()), (std::vector<std::string>{"c.bin", "fresh.bin"}));
}

TEST_F(EncryptedWallet, TokensCoverOnlySmallNonEmptyFiles) {
  OriginalBytesToken token;
  ASSERT_TRUE(write_file(path, ""));
  // Empty files cannot be covered by a token.
  EXPECT_EQ(original_bytes_token_take(path, &token), RC_INVALID_PARAM);
  ASSERT_TRUE(write_file(path, std::string(65537, 'x')));
  // 65536 bytes is the largest size a token covers; 65537 is refused.
  EXPECT_EQ(original_bytes_token_take(path, &token), RC_INVALID_PARAM);
  ASSERT_TRUE(write_file(path, std::string(65536, 'x')));
  EXPECT_EQ(original_bytes_token_take(path, &token), RC_OK);
  EXPECT_FALSE(token.valid == false);
  EXPECT_EQ(original_bytes_token_take(dir.sub("none"), &token), RC_FILE);
  // A failed take leaves the token invalid.
  EXPECT_FALSE(token.valid);
}

TEST_F(EncryptedWallet, PlaintextMultiCoinWarningIsLoggedOncePerPathOutsideExports) {
  const std::string log = dir.sub("main.log");
  ASSERT_TRUE(log_open(log));
  Coin coins[2] = {make_coin(1, 0), make_coin(2, 0)};
  const std::string a = dir.sub("a.bin"), b = dir.sub("b.bin");
  ASSERT_EQ(coin_file_write_multi_atomic(a, coins, 2), RC_OK);
  // The second write changes the file, so a second warning would have a chance to appear.
  coins[1].pown_status[0] = 1;  // a changed file, not a skipped write
  ASSERT_EQ(coin_file_write_multi_atomic(a, coins, 2), RC_OK);
  {
    PlaintextExportScope scope;
    ASSERT_EQ(coin_file_write_multi_atomic(b, coins, 2), RC_OK);
  }
  log_close();
  const std::string text = read_file(log);
  size_t count = 0;
  // Counts every occurrence of the marker in the log text.
  for (size_t at = text.find("MULTI-COIN-WRITE"); at != std::string::npos; at = text.find("MULTI-COIN-WRITE", at + 1)) {
    ++count;
  }
  // Exactly one warning appears, naming `a`, even though `a` was written twice. `b`, written
  // inside an export scope, is not named.
  EXPECT_EQ(count, 1u) << text;
  EXPECT_NE(text.find(a), std::string::npos);
  EXPECT_EQ(text.find(b), std::string::npos);
}

// ---- Damaged input never crashes a reader ----

void read_everything(const std::string& path) {
  Coin c;
  std::vector<Coin> many;
  CoinFileHeader h;
  uint32_t sn = 0;
  int8_t code = 0;
  uint8_t salt[16];
  // Every reader must return one of these codes on any input, never crash or return something
  // else.
  const std::set<ResultCode> known = {RC_OK,  RC_FILE, RC_CORRUPT_FILE, RC_UNSUPPORTED_FORMAT,
                                      RC_CRC, RC_LOCKED, RC_MEMORY};
  EXPECT_TRUE(known.count(coin_file_read(path, &c)));
  EXPECT_TRUE(known.count(coin_file_read_header(path, &h, &sn, &code)));
  EXPECT_TRUE(known.count(coin_file_read_multi(path, &many)));
  EXPECT_TRUE(known.count(coin_file_read_salt(path, salt)));
  // The results are not checked; these calls only need to run on damaged input without crashing.
  coin_file_matches(path, make_coin(1, 0), 9);
  coin_file_matches(path, make_coin(1, 0), 10);
}

TEST_F(EncryptedWallet, ReadersRefuseEveryTruncationOfEveryFormat) {
  Coin coins[2] = {make_coin(1, 0), make_coin(2, 1)};
  Secret single, multi;
  ASSERT_EQ(coin_image_v9_single(coins[0], &single), RC_OK);
  ASSERT_EQ(coin_image_v9_multi(coins, 2, &multi), RC_OK);
  ASSERT_EQ(coin_file_write_atomic(path, coins[0]), RC_OK);
  const std::string t10 = read_file(path);
  struct Image {
    const char* what;
    std::string bytes;
  } images[] = {{"single", image_str(single)}, {"multi", image_str(multi)}, {"type10", t10}};
  for (const auto& im : images) {
    for (size_t n = 0; n < im.bytes.size(); ++n) {
      ASSERT_TRUE(put_file(path, im.bytes.substr(0, n)));
      Coin c;
      std::vector<Coin> many;
      ResultCode rc = coin_file_read(path, &c);
      // Format 9 readers take the first coin when its record is whole; nothing less reads.
      bool first_whole = im.bytes[0] == 9 && n >= 439;
      EXPECT_EQ(rc == RC_OK, first_whole) << im.what << " cut to " << n;
      // The multi reader checks the whole size, so every cut is refused.
      EXPECT_NE(coin_file_read_multi(path, &many), RC_OK) << im.what << " cut to " << n;
      read_everything(path);
    }
    // The trailing 100 bytes make every image too long for its declared content.
    ASSERT_TRUE(put_file(path, im.bytes + std::string(100, '\xFF')));  // oversized
    std::vector<Coin> many;
    EXPECT_NE(coin_file_read_multi(path, &many), RC_OK) << im.what;
    read_everything(path);
  }
}

TEST_F(EncryptedWallet, ReadersSurviveRandomFiles) {
  // A fixed seed makes any failing round repeatable.
  std::mt19937 rng(20261211);
  for (int round = 0; round < 400; ++round) {
    size_t n = rng() % 1400;
    // Half of the rounds use the exact format 10 and format 9 single sizes, so the size checks
    // alone do not turn the input away.
    if (round % 4 == 0) n = 612;
    if (round % 4 == 1) n = 439;
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    if (n > 0 && round % 3 == 0) bytes[0] = 9;
    if (n > 0 && round % 3 == 1) bytes[0] = 10;
    // Byte 3 is set to the coin id 6 that the header parser requires, letting random bodies reach
    // deeper checks.
    if (n > 3 && round % 2 == 0) {
      bytes[2] = 0;
      bytes[3] = 6;
    }
    ASSERT_TRUE(put_file(path, bytes));
    read_everything(path);
  }
}

}  // namespace
