// The grade rule at its boundaries and the filing of a wallet's Grade folder: verdict folders,
// duplicates and Pending twins, a failed move that keeps the coin, Trash only for what is not a
// coin, and a tag filter that never touches other coins.
#include "services/grade.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "coins/denomination.h"
#include "runtime/log.h"
#include "services/answer_vectors.h"
#include "services/wallet_fixture.h"
#include "support/test_support.h"

using wallets::Scratch;

namespace {

class Grade : public ::testing::Test {
 protected:
  void SetUp() override {
    log_set_min_level(LOG_ERROR);
    wallet = w.make("G");
  }
  void TearDown() override { log_set_min_level(LOG_INFO); }
  bool has(int index, const std::string& name) { return testsupport::file_exists(Scratch::path(wallet, index, name)); }
  Scratch w;
  std::string wallet;
};

// Codes from a list of (count, code) runs, server 0 first.
Coin coded(uint32_t serial, std::initializer_list<std::pair<int, uint8_t>> runs, int8_t dn = 0) {
  Coin c = vectors::coin(serial, 0, 0, dn);
  int i = 0;
  for (auto [n, code] : runs)
    for (int k = 0; k < n; ++k) c.pown_status[i++] = code;
  return c;
}

// Each row fills the 25 server codes in runs from server 0, so the table probes where a count tips
// the verdict: 13 of code 10 is Fracked while 12 is not; with 12 of code 10, the other 13 decide
// between Limbo (code 0) and Counterfeit (code 15). The two cases with 13 of code 15 and 12 of
// code 10 in either order give the same verdict, so only the counts matter, not which servers gave
// them.
TEST(GradeRule, Boundaries) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<int, uint8_t>> runs;
    int verdict;
  } cases[] = {
      {"25 x 10", {{25, 10}}, GRADE_BANK},
      {"25 x 7 (authentic untried)", {{25, 7}}, GRADE_BANK},
      {"24 x 10 and one 1", {{24, 10}, {1, 1}}, GRADE_FRACKED},
      {"13 x 10, 12 x 0", {{13, 10}, {12, 0}}, GRADE_FRACKED},
      {"12 x 10 and 13 x 0", {{12, 10}, {13, 0}}, GRADE_LIMBO},
      {"12 x 10 and 13 x 15", {{12, 10}, {13, 15}}, GRADE_COUNTERFEIT},
      {"13 x 15 and 12 x 10", {{13, 15}, {12, 10}}, GRADE_COUNTERFEIT},
      {"12 x 15, 13 x 10", {{12, 15}, {13, 10}}, GRADE_FRACKED},
      {"12 x 15, 13 x 3", {{12, 15}, {13, 3}}, GRADE_LIMBO},
      {"25 x 12 (failed timeouts)", {{25, 12}}, GRADE_COUNTERFEIT},
      {"25 x 0", {{25, 0}}, GRADE_LIMBO},
  };
  for (const Case& c : cases) EXPECT_EQ(grade_verdict(coded(1, c.runs).pown_status), c.verdict) << c.name;
  // With no status array at all the rule answers Limbo rather than failing.
  EXPECT_EQ(grade_verdict(nullptr), GRADE_LIMBO);
  EXPECT_EQ(grade_verdict_folder(GRADE_COUNTERFEIT), WF_COUNTERFEIT);
  // A verdict value of 0 maps to WF_GRADE, so such a coin would stay where it is.
  EXPECT_EQ(grade_verdict_folder(0), WF_GRADE);
}

// Four coins, one per verdict, are graded in one pass while stale copies of coins 1 and 3 sit in
// other folders, to check both the counts and the clean-up around each filed coin.
TEST_F(Grade, FilesEveryCoinCountsValuesAndClearsDuplicatesAndTwins) {
  const std::string bank = Scratch::put(wallet, WF_GRADE, coded(1, {{25, 10}}, 1));
  const std::string fracked = Scratch::put(wallet, WF_GRADE, coded(2, {{20, 10}, {5, 1}}, 0));
  // Five of code 10 and twenty of code 3 lands in Limbo, as the "12 x 15, 13 x 3" rule case does.
  const std::string limbo = Scratch::put(wallet, WF_GRADE, coded(3, {{5, 10}, {20, 3}}, 0));
  const std::string fake = Scratch::put(wallet, WF_GRADE, coded(4, {{25, 15}}, -1));
  // An older copy of the Bank coin in Limbo and Fracked, and Pending twins of two coins.
  Scratch::put(wallet, WF_LIMBO, coded(1, {{25, 0}}, 1));
  // Pending twins are made for coin 1, which will leave for Bank, and for coin 3, which will stay
  // in Limbo, so both twin rules show in one run.
  Scratch::put(wallet, WF_PENDING, coded(1, {{25, 0}}, 1));
  Scratch::put(wallet, WF_PENDING, coded(3, {{25, 0}}, 0));
  // An older copy already in the Bank folder is replaced on purpose by the graded one.
  Scratch::put(wallet, WF_BANK, coded(1, {{25, 1}}, 1));

  GradeOptions o;
  o.wallet = wallet;
  // With this flag set, a coin graded to Limbo keeps its Pending twin; it is cleared below to show
  // the twin then goes.
  o.keep_pending_for_limbo = true;
  GradeSummary s;
  ASSERT_EQ(grade_folder(o, &s), RC_OK);
  EXPECT_EQ(s.bank, 1);
  EXPECT_EQ(s.fracked, 1);
  EXPECT_EQ(s.limbo, 1);
  EXPECT_EQ(s.counterfeit, 1);
  EXPECT_EQ(s.errors, 0);
  // Units are summed per verdict from each coin's denomination, so one Bank coin of denomination 1
  // gives exactly denomination_units(1).
  EXPECT_EQ(s.bank_units, denomination_units(1));
  EXPECT_EQ(s.counterfeit_units, denomination_units(-1));
  EXPECT_TRUE(has(WF_BANK, bank));
  EXPECT_TRUE(has(WF_FRACKED, fracked));
  EXPECT_TRUE(has(WF_LIMBO, limbo));
  EXPECT_TRUE(has(WF_COUNTERFEIT, fake));
  EXPECT_TRUE(Scratch::names(wallet, WF_GRADE).empty());
  Coin banked;
  ASSERT_EQ(coin_file_read(Scratch::path(wallet, WF_BANK, bank), &banked), RC_OK);
  // The older Bank copy had code 1 at server 0; reading 10 proves the graded file overwrote it
  // instead of being refused.
  EXPECT_EQ(banked.pown_status[0], 10) << "the graded copy replaced the older one";
  EXPECT_FALSE(has(WF_LIMBO, bank)) << "the duplicate in another verdict folder is removed";
  EXPECT_FALSE(has(WF_PENDING, bank)) << "a coin that left Limbo loses its twin";
  EXPECT_TRUE(has(WF_PENDING, limbo)) << "a Limbo coin keeps its twin";
  o.keep_pending_for_limbo = false;
  // A fresh copy of coin 3 is needed because the first run emptied Grade; it grades to Limbo
  // again, and now its twin must go.
  Scratch::put(wallet, WF_GRADE, coded(3, {{5, 10}, {20, 3}}, 0));
  ASSERT_EQ(grade_folder(o, &s), RC_OK);
  EXPECT_FALSE(has(WF_PENDING, limbo));
}

TEST_F(Grade, ACoinWhoseMoveFailsStaysInGradeAsAnErrorAndIsFiledNextTime) {
  const std::string name = Scratch::put(wallet, WF_GRADE, coded(9, {{25, 10}}));
  std::string bank;
  // The Bank path is swapped for a plain file, so filing coin 9 into Bank cannot succeed.
  wallet_folder_path(wallet, WF_BANK, &bank);
  // The Bank folder replaced by a file: the rename into it fails.
  testsupport::remove_tree(bank);
  ASSERT_TRUE(testsupport::write_file(bank, "not a folder"));
  GradeOptions o;
  o.wallet = wallet;
  GradeSummary s;
  // A failed move is counted in s.errors, yet the run as a whole still returns RC_OK.
  ASSERT_EQ(grade_folder(o, &s), RC_OK);
  EXPECT_EQ(s.errors, 1);
  EXPECT_EQ(s.bank, 0);
  EXPECT_TRUE(has(WF_GRADE, name)) << "a good coin is never trashed for a failed move";
  EXPECT_TRUE(Scratch::names(wallet, WF_TRASH).empty());
  ::unlink(bank.c_str());
  ASSERT_EQ(make_dir(bank), RC_OK);
  ASSERT_EQ(grade_folder(o, &s), RC_OK);
  EXPECT_EQ(s.bank, 1);
  EXPECT_TRUE(has(WF_BANK, name));
}

TEST_F(Grade, OnlyWhatCannotBeReadAsACoinGoesToTrashAndNothingIsReplacedThere) {
  std::string grade, trash;
  wallet_folder_path(wallet, WF_GRADE, &grade);
  wallet_folder_path(wallet, WF_TRASH, &trash);
  ASSERT_TRUE(testsupport::write_file(grade + "/broken.bin", "garbage"));
  // A file of the same name already in Trash checks that trashing never overwrites.
  ASSERT_TRUE(testsupport::write_file(trash + "/broken.bin", "earlier garbage"));
  ASSERT_TRUE(testsupport::write_file(grade + "/notes.txt", "not a coin"));
  // A coin under a name without the coin suffix is still a coin: it stays.
  const Coin odd = coded(12, {{25, 10}});
  // The name kept.coin does not carry the coin suffix, yet the file reads as a coin, so it must
  // stay in Grade.
  ASSERT_EQ(coin_file_write_atomic(grade + "/kept.coin", odd), RC_OK);
  GradeOptions o;
  o.wallet = wallet;
  GradeSummary s;
  ASSERT_EQ(grade_folder(o, &s), RC_OK);
  // Two files go to Trash but only one error is counted, so not every trashed file counts as an
  // error.
  EXPECT_EQ(s.errors, 1);
  std::vector<std::string> in_trash = Scratch::names(wallet, WF_TRASH);
  // The new broken.bin is stored as broken.bin.1 beside the earlier one instead of replacing it.
  EXPECT_EQ(in_trash, (std::vector<std::string>{"broken.bin", "broken.bin.1", "notes.txt"}));
  EXPECT_EQ(testsupport::read_file(trash + "/broken.bin"), "earlier garbage");
  EXPECT_EQ(Scratch::names(wallet, WF_GRADE), std::vector<std::string>{"kept.coin"});
}

TEST_F(Grade, ATagFilterGradesOnlyItsCoinsAndTrashesNothingElse) {
  std::string grade;
  wallet_folder_path(wallet, WF_GRADE, &grade);
  // Only this coin is written with the tag, so with a tag filter set it is the one coin graded.
  const std::string mine = Scratch::put(wallet, WF_GRADE, coded(21, {{25, 10}}), "FixEnc");
  const std::string other = Scratch::put(wallet, WF_GRADE, coded(22, {{25, 10}}));
  ASSERT_TRUE(testsupport::write_file(grade + "/notes.txt", "someone else's"));
  GradeOptions o;
  o.wallet = wallet;
  o.tag = "FixEnc";
  GradeSummary s;
  ASSERT_EQ(grade_folder(o, &s), RC_OK);
  EXPECT_EQ(s.bank, 1);
  EXPECT_TRUE(has(WF_BANK, mine));
  EXPECT_TRUE(has(WF_GRADE, other));
  // Even an unreadable file stays in Grade under a tag filter, because it cannot be shown to carry
  // the tag.
  EXPECT_TRUE(testsupport::file_exists(grade + "/notes.txt"));
  EXPECT_TRUE(Scratch::names(wallet, WF_TRASH).empty());
}

TEST_F(Grade, TryModeAnswersBusyWhileAnotherThreadHoldsTheWallet) {
  Scratch::put(wallet, WF_GRADE, coded(31, {{25, 10}}));
  std::atomic<bool> held{false}, release{false};
  // The second thread takes the wallet lock in wait mode and holds it until release is set; the
  // main thread spins on held so the try below surely meets a held lock.
  std::thread other([&] {
    WalletLockSet lock;
    wallet_lock_one(wallet, WALLET_LOCK_WAIT, &lock);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  GradeOptions o;
  o.wallet = wallet;
  o.lock_mode = WALLET_LOCK_TRY;
  // In try mode a held lock gives RC_BUSY at once, and the summary pointer may be null; the coin
  // in Grade is left untouched.
  EXPECT_EQ(grade_folder(o, nullptr), RC_BUSY);
  EXPECT_EQ(Scratch::names(wallet, WF_GRADE).size(), 1u);
  release = true;
  other.join();
  // After the holder thread has ended, the same try mode gets the lock and files the coin.
  EXPECT_EQ(grade_folder(o, nullptr), RC_OK);
  EXPECT_TRUE(Scratch::names(wallet, WF_GRADE).empty());
  o.wallet.clear();
  // An empty wallet name is refused before any lock is tried.
  EXPECT_EQ(grade_folder(o, nullptr), RC_INVALID_PARAM);
}

TEST_F(Grade, WalletMoveNeverReplacesACoinAlreadyThere) {
  // The Fracked and Bank copies share serial 41 and denomination 0, so Scratch::put gives both the
  // same file name and a move between them collides.
  const std::string name = Scratch::put(wallet, WF_FRACKED, coded(41, {{20, 10}, {5, 15}}));
  Scratch::put(wallet, WF_BANK, coded(41, {{25, 10}}));
  bool existed = false;
  // The collision is reported as RC_FILE with existed set, and neither file changes: position 24
  // in Bank stays 10, not the Fracked copy's 15.
  EXPECT_EQ(wallet_move_noreplace(wallet, name, WF_FRACKED, WF_BANK, &existed), RC_FILE);
  EXPECT_TRUE(existed);
  Coin in_bank;
  ASSERT_EQ(coin_file_read(Scratch::path(wallet, WF_BANK, name), &in_bank), RC_OK);
  EXPECT_EQ(in_bank.pown_status[24], 10);
  EXPECT_TRUE(has(WF_FRACKED, name));
  // A name holding a parent-directory step is refused outright rather than resolved.
  EXPECT_EQ(wallet_move_noreplace(wallet, "../x", WF_FRACKED, WF_BANK), RC_INVALID_PARAM);
  EXPECT_EQ(wallet_move_noreplace(wallet, name, WF_FRACKED, WF_COUNTERFEIT), RC_OK);
  EXPECT_TRUE(has(WF_COUNTERFEIT, name));
}

}  // namespace
