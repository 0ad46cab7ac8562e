/*
 * Tests the POWN journal, which keeps each coin's proposed numbers so an interrupted POWN can put
 * them back on the coin, and the deposit record kept beside it. A journal is built from coins and
 * their file names, written under a name from deposit_journal_new_name, read back and applied coin
 * by coin. Damaged bytes must be refused while the file stays on disk. The record test covers
 * write, list, read and remove for task ids.
 */
#include "operations/deposit_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "coins/coin_test_util.h"
#include "operations/deposit_record.h"
#include "runtime/fs.h"
#include "support/test_support.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// n coins with serials 100 + i and denominations 0, 1, 2 in turn. Each pan byte is 200 + s + k + i
// cut to 8 bits, so for s = 0, k = 0, i = 60 the byte is 260 mod 256 = 4.
std::vector<Coin> coins_with_pans(size_t n) {
  std::vector<Coin> coins;
  for (size_t i = 0; i < n; ++i) {
    Coin c = coin_test::make_coin(static_cast<uint32_t>(100 + i), static_cast<int8_t>(i % 3), static_cast<uint8_t>(i));
    for (int s = 0; s < kServerCount; ++s)
      for (size_t k = 0; k < kAnSize; ++k) c.pan[s][k] = static_cast<uint8_t>(200 + s + k + i);
    c.has_pans = true;
    coins.push_back(c);
  }
  return coins;
}

// Entry i names coin i, with serial 100 + i, so names and coins stay paired by index.
std::vector<std::string> names_for(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back("1 Zorbit #" + std::to_string(100 + i) + " 'Task-1'.bin");
  return names;
}

}  // namespace

TEST(DepositJournal, ProposedNumbersReadBackForEveryCoinInBothModes) {
  TempDir d;
  const std::vector<Coin> coins = coins_with_pans(40);
  const uint8_t ad[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (JournalMode mode : {JOURNAL_POWN, JOURNAL_POWN_SUM}) {
    SCOPED_TRACE(static_cast<int>(mode));
    PownJournal j;
    ASSERT_EQ(deposit_journal_from_coins(mode, ad, coins, names_for(coins.size()), &j), RC_OK);
    std::string name;
    ASSERT_EQ(deposit_journal_new_name(&name), RC_OK);
    ASSERT_EQ(deposit_journal_write(d.path(), name, j), RC_OK);

    PownJournal back;
    ASSERT_EQ(deposit_journal_read(d.path(), name, &back), RC_OK);
    EXPECT_EQ(back.mode, mode);
    ASSERT_EQ(back.coins.size(), coins.size());
    for (size_t i = 0; i < coins.size(); ++i) {
      EXPECT_EQ(back.coins[i].file_name, names_for(coins.size())[i]);
      // The pans are cleared so that only the journal can bring them back.
      Coin old = coins[i];
      old.has_pans = false;
      std::memset(old.pan, 0, sizeof old.pan);
      ASSERT_EQ(deposit_journal_apply(back, back.coins[i], &old), RC_OK);
      EXPECT_TRUE(old.has_pans);
      for (int s = 0; s < kServerCount; ++s) {
        for (size_t k = 0; k < kAnSize; ++k) {
          // In JOURNAL_POWN the stored pan comes back as it was. In JOURNAL_POWN_SUM each byte is
          // the coin's an byte XOR ad[k]: an byte 0x10 with ad[0] = 1 gives 0x11.
          const uint8_t want = mode == JOURNAL_POWN ? coins[i].pan[s][k] : static_cast<uint8_t>(coins[i].an[s][k] ^ ad[k]);
          ASSERT_EQ(old.pan[s][k], want) << "coin " << i << " server " << s;
        }
      }
    }
    // A journal record never fits another coin.
    Coin other = coins[1];
    // The record of coin 0 applied to coin 1 gives RC_INVALID_PARAM and leaves the coin as it was.
    EXPECT_EQ(deposit_journal_apply(back, back.coins[0], &other), RC_INVALID_PARAM);
    ASSERT_EQ(deposit_journal_remove(d.path(), name), RC_OK);
  }
}

// POWN mode needs no ad, so nullptr is passed.
TEST(DepositJournal, IsOwnerOnlyNotACoinNameAndListedAlone) {
  TempDir d;
  PownJournal j;
  ASSERT_EQ(deposit_journal_from_coins(JOURNAL_POWN, nullptr, coins_with_pans(2), names_for(2), &j), RC_OK);
  std::string name;
  ASSERT_EQ(deposit_journal_new_name(&name), RC_OK);
  // A journal name never ends in .bin, so a coin listing cannot pick it up.
  EXPECT_EQ(name.find(".bin"), std::string::npos);
  ASSERT_EQ(deposit_journal_write(d.path(), name, j), RC_OK);
  struct stat st;
  ASSERT_EQ(stat(d.sub(name).c_str(), &st), 0);
  // The low nine bits of st_mode must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file(d.sub("1 Zorbit #5 'T'.bin"), "coin"));
  ASSERT_TRUE(write_file(d.sub("notes.journal"), "not ours"));
  std::vector<std::string> listed;
  ASSERT_EQ(deposit_journal_list(d.path(), &listed), RC_OK);
  // Neither a coin file nor a foreign .journal file is listed, only the name this code made.
  EXPECT_EQ(listed, std::vector<std::string>{name});
  // A missing folder lists nothing and still returns RC_OK.
  EXPECT_EQ(deposit_journal_list(d.sub("missing"), &listed), RC_OK);
  EXPECT_TRUE(listed.empty());
}

TEST(DepositJournal, DamagedJournalIsRefusedAndKept) {
  TempDir d;
  PownJournal j;
  ASSERT_EQ(deposit_journal_from_coins(JOURNAL_POWN, nullptr, coins_with_pans(3), names_for(3), &j), RC_OK);
  std::string name;
  ASSERT_EQ(deposit_journal_new_name(&name), RC_OK);
  ASSERT_EQ(deposit_journal_write(d.path(), name, j), RC_OK);
  const std::string good = read_file(d.sub(name));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good;
  // Flips the lowest bit of the middle byte.
  flipped[good.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"one bit changed", flipped},
      {"cut short", good.substr(0, good.size() - 1)},
      {"empty", ""},
      {"other magic", "XXXX" + good.substr(4)},
  };
  // Every damaged form is refused with RC_CORRUPT_FILE, and the file stays on disk.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(d.sub(name), c.bytes));
    PownJournal back;
    EXPECT_EQ(deposit_journal_read(d.path(), name, &back), RC_CORRUPT_FILE);
    EXPECT_TRUE(testsupport::file_exists(d.sub(name)));
  }
  // A journal cannot be written under a coin-style name.
  EXPECT_EQ(deposit_journal_write(d.path(), "1 Zorbit #1.bin", j), RC_INVALID_PARAM);
}

// Records list in id order, and a quoted memo round-trips intact. An id holding a path part is
// refused. A record whose stored task_id differs from its file name counts as corrupt, not
// missing.
TEST(DepositRecord, RoundTripListAndRemove) {
  TempDir d;
  ASSERT_EQ(deposit_record_write(d.path(), {"Dec-09-25_10-34-07-am-3fa2", "rent \"May\""}), RC_OK);
  ASSERT_EQ(deposit_record_write(d.path(), {"Jan-01-26_01-00-00-am-0001", ""}), RC_OK);
  EXPECT_EQ(deposit_record_write(d.path(), {"../escape", ""}), RC_INVALID_PARAM);
  std::vector<std::string> ids;
  ASSERT_EQ(deposit_record_list(d.path(), &ids), RC_OK);
  EXPECT_EQ(ids, (std::vector<std::string>{"Dec-09-25_10-34-07-am-3fa2", "Jan-01-26_01-00-00-am-0001"}));
  DepositRecord r;
  ASSERT_EQ(deposit_record_read(d.path(), ids[0], &r), RC_OK);
  EXPECT_EQ(r.memo, "rent \"May\"");
  ASSERT_EQ(deposit_record_remove(d.path(), ids[0]), RC_OK);
  EXPECT_EQ(deposit_record_read(d.path(), ids[0], &r), RC_NOT_FOUND);
  ASSERT_TRUE(write_file(d.sub(ids[1] + ".deposit"), "{\"task_id\": \"someone-else\"}"));
  EXPECT_EQ(deposit_record_read(d.path(), ids[1], &r), RC_CORRUPT_FILE);
}
