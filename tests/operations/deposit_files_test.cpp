/*
 * Tests the deposit steps that run before any server check. These are naming and extension
 * filtering, moving outside files into a wallet's Import folder, unpacking each Import file by
 * kind, and telling new coins from held ones. Each test builds a fresh wallet with WalletDir and
 * seeds its folders with coin files or raw bytes. It then runs one operation and checks both the
 * outcome counters and what each folder holds afterwards. Unpacking writes one file per coin into
 * Suspect, named with the deposit tag, and HeldCoinIndex decides which coins are duplicates.
 */
#include "operations/deposit_files.h"

#include <gtest/gtest.h>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/coin_test_util.h"
#include "coins/wallet.h"
#include "runtime/fs.h"
#include "support/test_support.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The deposit's tag, passed to deposit_unpack and HeldCoinIndex::build. Passing it to coin_name
// rebuilds the exact names unpack gives the coins it writes.
const char kTag[] = "Dec-09-25_10-34-07-am-3fa2";

// dir is declared before path, so it is constructed first and path can be taken from it. Swapping
// the two members would call sub on an unbuilt TempDir.
struct WalletDir {
  TempDir dir;
  std::string path = dir.sub("W");
  // A constructor cannot use ASSERT_*, since gtest's fatal assertions need a void function, so a
  // failed setup is only recorded here.
  WalletDir() { EXPECT_EQ(wallet_create_structure(path), RC_OK); }
  std::string folder(int index) const {
    std::string p;
    wallet_folder_path(path, index, &p);
    return p;
  }
  std::vector<std::string> names(int index) const {
    std::vector<std::string> n;
    list_dir(folder(index), LIST_FILES, &n);
    return n;
  }
  size_t count(int index) const { return names(index).size(); }
};

// Builds the name the wallet code gives coin c as a one-coin file. An empty tag gives the untagged
// name, which is how coins are named before any deposit claims them.
std::string coin_name(const Coin& c, const std::string& tag = "") {
  std::string n;
  coin_file_name(coin_units(c), 1, c.serial_number, tag, &n);
  return n;
}

// ASSERT_EQ inside this void helper ends only the helper, not the calling test. With no name
// given, the file gets the coin's own untagged name.
void put_coin(const std::string& folder, const Coin& c, const std::string& name = "") {
  ASSERT_EQ(coin_file_write_atomic(path_join(folder, name.empty() ? coin_name(c) : name), c), RC_OK);
}

}  // namespace

// A suffix of 1 leaves the name as it is. From 2 on, " (n)" goes before the extension, or at the
// end when the name has no extension or only a leading dot. Only .bin and .stack are accepted, in
// any case, and a bare "bin" with no dot is not an extension.
TEST(DepositFiles, SuffixedNamesKeepTheExtension) {
  EXPECT_EQ(name_with_suffix("a.bin", 1), "a.bin");
  EXPECT_EQ(name_with_suffix("a.bin", 2), "a (2).bin");
  EXPECT_EQ(name_with_suffix("1 Zorbit #5 'T'.bin", 3), "1 Zorbit #5 'T' (3).bin");
  EXPECT_EQ(name_with_suffix("noext", 2), "noext (2)");
  EXPECT_EQ(name_with_suffix(".hidden", 2), ".hidden (2)");
  EXPECT_TRUE(deposit_accepted_extension("x.BIN"));
  EXPECT_TRUE(deposit_accepted_extension("x.Stack"));
  EXPECT_FALSE(deposit_accepted_extension("x.zip"));
  EXPECT_FALSE(deposit_accepted_extension("bin"));
}

TEST(DepositFiles, MoveNeverReplacesAFileInImport) {
  WalletDir w;
  TempDir src;
  ASSERT_EQ(make_dirs(src.sub("a")), RC_OK);
  ASSERT_EQ(make_dirs(src.sub("b")), RC_OK);
  ASSERT_EQ(make_dirs(src.sub("dir.bin")), RC_OK);
  ASSERT_TRUE(write_file(src.sub("a/coin.bin"), "first"));
  ASSERT_TRUE(write_file(src.sub("b/coin.bin"), "second"));
  ASSERT_TRUE(write_file(src.sub("notes.txt"), "text"));
  ASSERT_TRUE(write_file(path_join(w.folder(WF_IMPORT), "coin.bin"), "already there"));
  ASSERT_TRUE(write_file(path_join(w.folder(WF_IMPORT), "in-place.bin"), "kept"));

  MoveOutcome out;
  deposit_move_files(w.path,
                     {src.sub("a/coin.bin"), src.sub("b/coin.bin"), src.sub("missing.bin"), src.sub("dir.bin"),
                      src.sub("notes.txt"), path_join(w.folder(WF_IMPORT), "in-place.bin")},
                     &out);
  EXPECT_EQ(out.moved, 3);
  EXPECT_EQ(out.failed, 2) << "a missing path and a folder are move failures";
  EXPECT_EQ(read_file(path_join(w.folder(WF_IMPORT), "coin.bin")), "already there");
  EXPECT_EQ(read_file(path_join(w.folder(WF_IMPORT), "coin (2).bin")), "first");
  EXPECT_EQ(read_file(path_join(w.folder(WF_IMPORT), "coin (3).bin")), "second");
  EXPECT_EQ(read_file(path_join(w.folder(WF_IMPORT), "in-place.bin")), "kept");
  EXPECT_TRUE(testsupport::file_exists(src.sub("notes.txt")));
  EXPECT_TRUE(is_dir(src.sub("dir.bin")));
}

// Only the .bin and .STACK files move, whatever their case. A source folder that does not exist
// gives RC_NOT_FOUND rather than an empty outcome.
TEST(DepositFiles, MoveFromAFolderTakesOnlyCoinFiles) {
  WalletDir w;
  TempDir src;
  ASSERT_TRUE(write_file(src.sub("x.bin"), "x"));
  ASSERT_TRUE(write_file(src.sub("y.STACK"), "y"));
  ASSERT_TRUE(write_file(src.sub("z.txt"), "z"));
  MoveOutcome out;
  ASSERT_EQ(deposit_move_folder(w.path, src.path(), &out), RC_OK);
  EXPECT_EQ(out.moved, 2);
  EXPECT_EQ(w.names(WF_IMPORT), (std::vector<std::string>{"x.bin", "y.STACK"}));
  EXPECT_TRUE(testsupport::file_exists(src.sub("z.txt")));
  EXPECT_EQ(deposit_move_folder(w.path, src.sub("none"), &out), RC_NOT_FOUND);
}

// Import holds ten files: one coin file, one three-coin file and eight unusable ones. That gives
// files 10 and coins 1 + 3 = 4. The six unreadable cases count as corrupted. The one .stack JSON
// file counts as zbv1 and the file opening with four zero bytes counts as zbv2.
TEST(DepositFiles, UnpackFilesEveryKindOfImportFile) {
  WalletDir w;
  const std::string imp = w.folder(WF_IMPORT);
  const Coin single = coin_test::make_coin(11, 0);
  Coin multi[3] = {coin_test::make_coin(21, 1), coin_test::make_coin(22, 1), coin_test::make_coin(23, -2)};
  put_coin(imp, single, "single.bin");
  // Three coins in one file, with one denomination below zero, so a single file must expand into
  // three Suspect files.
  ASSERT_EQ(coin_file_write_multi_atomic(path_join(imp, "three.bin"), multi, 3), RC_OK);
  // The first 300 bytes of a real coin file make the truncated case.
  std::string image = read_file(path_join(imp, "single.bin"));
  struct Case {
    const char* name;
    std::string bytes;
    int folder;
  };
  const Case bad[] = {
      {"empty.bin", "", WF_TRASH},
      {"truncated.bin", image.substr(0, 300), WF_CORRUPTED},
      {"random.bin", std::string("\x7f\x13\x99 random bytes that are no coin at all", 40), WF_TRASH},
      {"archive.zip", "PK\x03\x04", WF_CORRUPTED},
      {"picture.png", "\x89PNG", WF_CORRUPTED},
      {"readme.txt", "hello", WF_TRASH},
      {"old.stack", "{\"cloudcoin\":[]}", WF_IMPORT_ZBV1},
      {"second.bin", std::string("\0\0\0\0more", 8), WF_IMPORT_ZBV2},
  };
  // Each case names the folder the unpack is expected to leave it in.
  for (const Case& c : bad) ASSERT_TRUE(write_file(path_join(imp, c.name), c.bytes));

  UnpackOutcome out;
  ASSERT_EQ(deposit_unpack(w.path, kTag, &out), RC_OK);
  EXPECT_EQ(out.files, 10);
  EXPECT_EQ(out.coins, 4);
  EXPECT_EQ(out.duplicates, 0);
  EXPECT_EQ(out.corrupted, 6);
  EXPECT_EQ(out.zbv1, 1);
  EXPECT_EQ(out.zbv2, 1);
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // Unusable files are moved whole, never rewritten, so their bytes match.
    EXPECT_EQ(read_file(path_join(w.folder(c.folder), c.name)), c.bytes);
  }
  // Files whose coins were unpacked move to Imported, and Import ends up empty.
  EXPECT_EQ(w.names(WF_IMPORTED), (std::vector<std::string>{"single.bin", "three.bin"}));
  EXPECT_TRUE(w.names(WF_IMPORT).empty());
  // Every coin of the multi-coin file has a file of its own, tagged with the deposit.
  std::vector<std::string> suspect = w.names(WF_SUSPECT);
  ASSERT_EQ(suspect.size(), 4u);
  for (const Coin& c : {single, multi[0], multi[1], multi[2]}) {
    Coin back;
    // Each coin reads back under its tagged name with the same serial number, denomination and
    // authenticity numbers.
    ASSERT_EQ(coin_file_read(path_join(w.folder(WF_SUSPECT), coin_name(c, kTag)), &back), RC_OK);
    EXPECT_EQ(back.serial_number, c.serial_number);
    EXPECT_EQ(back.denomination, c.denomination);
    EXPECT_EQ(std::memcmp(back.an, c.an, sizeof c.an), 0);
  }
}

// Bank holds (7,0), Limbo holds (8,0) and Fracked holds (9,1). Import adds copies of (7,0) and
// (8,0), then (7,2), (9,-1) and (30,0) twice. New coins: (7,2), (9,-1) and the first (30,0), which
// makes 3. Duplicates: both copies and the second (30,0), which makes 3. All six source files
// still reach Imported.
TEST(DepositFiles, DuplicatesGoByDenominationAndSerialNumberIncludingLimbo) {
  WalletDir w;
  const std::string imp = w.folder(WF_IMPORT);
  put_coin(w.folder(WF_BANK), coin_test::make_coin(7, 0));
  put_coin(w.folder(WF_LIMBO), coin_test::make_coin(8, 0));
  put_coin(w.folder(WF_FRACKED), coin_test::make_coin(9, 1));
  // The same serial numbers in other denominations are other coins.
  put_coin(imp, coin_test::make_coin(7, 0, 1), "bank-copy.bin");
  put_coin(imp, coin_test::make_coin(8, 0, 1), "limbo-copy.bin");
  put_coin(imp, coin_test::make_coin(7, 2), "other-denomination.bin");
  put_coin(imp, coin_test::make_coin(9, -1), "other-denomination-2.bin");
  put_coin(imp, coin_test::make_coin(30, 0), "twice-a.bin");
  put_coin(imp, coin_test::make_coin(30, 0), "twice-b.bin");
  // The held Bank file is read before the unpack to prove that a duplicate never replaces it.
  const std::string bank_before = read_file(path_join(w.folder(WF_BANK), coin_name(coin_test::make_coin(7, 0))));

  UnpackOutcome out;
  ASSERT_EQ(deposit_unpack(w.path, kTag, &out), RC_OK);
  EXPECT_EQ(out.coins, 3);
  EXPECT_EQ(out.duplicates, 3);
  EXPECT_EQ(w.count(WF_DUPLICATES), 3u);
  EXPECT_EQ(w.count(WF_IMPORTED), 6u) << "a file whose coin is a duplicate still moves to Imported";
  EXPECT_EQ(read_file(path_join(w.folder(WF_BANK), coin_name(coin_test::make_coin(7, 0)))), bank_before);
  EXPECT_TRUE(testsupport::file_exists(path_join(w.folder(WF_SUSPECT), coin_name(coin_test::make_coin(7, 2), kTag))));
  EXPECT_TRUE(testsupport::file_exists(path_join(w.folder(WF_SUSPECT), coin_name(coin_test::make_coin(9, -1), kTag))));
}

// Suspect already holds coin 41 under this deposit's tag and coin 42 under another tag. Unpacking
// three.bin counts 41 and 43 as coins, so coins is 2, and 42 as the only duplicate. Suspect then
// holds three files: 41 and 43 tagged kTag, and 42 tagged Other-task.
TEST(DepositFiles, ResumedUnpackCountsItsOwnSuspectCoinsOnce) {
  WalletDir w;
  const std::string imp = w.folder(WF_IMPORT);
  Coin coins[3] = {coin_test::make_coin(41, 0), coin_test::make_coin(42, 0), coin_test::make_coin(43, 0)};
  ASSERT_EQ(coin_file_write_multi_atomic(path_join(imp, "three.bin"), coins, 3), RC_OK);
  // An interrupted run had written the first coin already; another deposit holds the second.
  put_coin(w.folder(WF_SUSPECT), coins[0], coin_name(coins[0], kTag));
  put_coin(w.folder(WF_SUSPECT), coins[1], coin_name(coins[1], "Other-task"));
  UnpackOutcome out;
  ASSERT_EQ(deposit_unpack(w.path, kTag, &out), RC_OK);
  EXPECT_EQ(out.coins, 2);
  EXPECT_EQ(out.duplicates, 1);
  EXPECT_EQ(w.count(WF_SUSPECT), 3u);
}

// The index takes 2500 held keys from Bank, with even serials in denomination 0 and odd ones in
// -1. The Suspect coin tagged kTag is not among them, so size() is 2500.
TEST(DepositFiles, HeldIndexReadsEveryCoinOfALargeHeldFileAndKeepsManyKeys) {
  WalletDir w;
  // A held file of more coins than one read slice, and one coin of Suspect unpacked earlier by
  // this deposit.
  std::vector<Coin> held;
  for (uint32_t sn = 1; sn <= 2500; ++sn) held.push_back(coin_test::make_coin(sn, sn % 2 == 0 ? 0 : -1));
  ASSERT_EQ(coin_file_write_multi_atomic(path_join(w.folder(WF_BANK), "held.bin"), held.data(), held.size()), RC_OK);
  put_coin(w.folder(WF_SUSPECT), coin_test::make_coin(900000, 3), coin_name(coin_test::make_coin(900000, 3), kTag));
  HeldCoinIndex index;
  ASSERT_EQ(index.build(w.path, kTag), RC_OK);
  EXPECT_EQ(index.size(), 2500u);
  struct Case {
    uint32_t serial;
    int8_t denomination;
    HeldCoinIndex::Verdict verdict;
  };
  // A held key is always DUPLICATE. An unseen key is NEW_COIN once, then DUPLICATE. A coin this
  // deposit already unpacked is ALREADY_UNPACKED once, then DUPLICATE.
  const Case cases[] = {
      {1, -1, HeldCoinIndex::DUPLICATE},         {2500, 0, HeldCoinIndex::DUPLICATE},
      {1, 0, HeldCoinIndex::NEW_COIN},           {1, 0, HeldCoinIndex::DUPLICATE},  // met twice
      {900000, 3, HeldCoinIndex::ALREADY_UNPACKED}, {900000, 3, HeldCoinIndex::DUPLICATE},
      {2501, -1, HeldCoinIndex::NEW_COIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.denomination) + "." + std::to_string(c.serial));
    EXPECT_EQ(index.take(c.denomination, c.serial), c.verdict);
  }
  // A deposit of many new coins: every one new once, then a duplicate; the held ones stay held.
  for (uint32_t sn = 1; sn <= 200000; ++sn) ASSERT_EQ(index.take(7, sn), HeldCoinIndex::NEW_COIN) << sn;
  // Sampling every 997th of those keys shows that each one was recorded.
  for (uint32_t sn = 1; sn <= 200000; sn += 997) EXPECT_EQ(index.take(7, sn), HeldCoinIndex::DUPLICATE) << sn;
  // The held keys still come back DUPLICATE after all the inserts.
  for (uint32_t sn = 1; sn <= 2500; sn += 101) EXPECT_EQ(index.take(sn % 2 == 0 ? 0 : -1, sn), HeldCoinIndex::DUPLICATE);
  // 2500 held keys, plus (1,0), (900000,3) and (2501,-1), plus 200000 keys in denomination 7:
  // every first take adds a key.
  EXPECT_EQ(index.size(), 2500u + 3u + 200000u);
}
