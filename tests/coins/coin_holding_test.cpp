// The holding folder's moves on a scratch wallet: a coin leaves Bank or Fracked for Held, comes
// back only to its folder, is retired only out of Held, and no move ever replaces a file; and the
// one decision rule over what the servers are known to hold.
#include <gtest/gtest.h>

#include "coins/coin_holding.h"
#include "coins/wallet.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

struct HoldingWallet {
  testsupport::TempDir dir;
  std::string w = dir.sub("W");
  WalletLockSet lock;
  HoldingWallet() {
    EXPECT_EQ(wallet_create_structure(w), RC_OK);
    EXPECT_EQ(lock.acquire({w}, WALLET_LOCK_WAIT), RC_OK);
  }
  std::string in(int folder, const std::string& name) const {
    std::string f;
    wallet_folder_path(w, folder, &f);
    return f + "/" + name;
  }
  std::string held(const std::string& name) const { return coin_hold_folder(w) + "/" + name; }
};

TEST(CoinHolding, HeldCoinLeavesBankAndComesBackOnlyToItsFolder) {
  HoldingWallet h;
  ASSERT_TRUE(testsupport::write_file(h.in(WF_BANK, "a.bin"), "coin a"));
  EXPECT_FALSE(coin_hold_any(h.w));
  ASSERT_EQ(coin_hold(h.lock, h.w, WF_BANK, "a.bin"), RC_OK);
  EXPECT_FALSE(exists(h.in(WF_BANK, "a.bin")));
  EXPECT_EQ(testsupport::read_file(h.held("a.bin")), "coin a");
  EXPECT_TRUE(coin_hold_any(h.w));
  EXPECT_EQ(coin_hold_locate(h.w, WF_BANK, "a.bin"), HeldWhere::kHeld);
  std::vector<std::string> names;
  ASSERT_EQ(coin_hold_list(h.w, &names), RC_OK);
  EXPECT_EQ(names, std::vector<std::string>{"a.bin"});

  ASSERT_EQ(coin_hold_return(h.lock, h.w, "a.bin", WF_BANK), RC_OK);
  EXPECT_EQ(testsupport::read_file(h.in(WF_BANK, "a.bin")), "coin a");
  EXPECT_FALSE(coin_hold_any(h.w));
  EXPECT_EQ(coin_hold_locate(h.w, WF_BANK, "a.bin"), HeldWhere::kInOrigin);
  EXPECT_EQ(coin_hold_return(h.lock, h.w, "a.bin", WF_BANK), RC_NOT_FOUND) << "only a held coin goes back";
}

TEST(CoinHolding, RetiredCoinGoesToItsFinalFolderAndNeverReplacesAFile) {
  HoldingWallet h;
  ASSERT_TRUE(testsupport::write_file(h.in(WF_FRACKED, "b.bin"), "coin b"));
  ASSERT_EQ(coin_hold(h.lock, h.w, WF_FRACKED, "b.bin"), RC_OK);
  // A file of that name already in Changed: the retirement fails and the coin stays held.
  ASSERT_TRUE(testsupport::write_file(h.in(WF_CHANGED, "b.bin"), "older"));
  EXPECT_EQ(coin_hold_retire(h.lock, h.w, "b.bin", WF_CHANGED), RC_FILE);
  EXPECT_EQ(testsupport::read_file(h.in(WF_CHANGED, "b.bin")), "older");
  EXPECT_EQ(coin_hold_locate(h.w, WF_FRACKED, "b.bin"), HeldWhere::kHeld);
  ASSERT_EQ(coin_hold_retire(h.lock, h.w, "b.bin", WF_LOCKER), RC_OK);
  EXPECT_EQ(testsupport::read_file(h.in(WF_LOCKER, "b.bin")), "coin b");
  EXPECT_EQ(coin_hold_locate(h.w, WF_FRACKED, "b.bin"), HeldWhere::kAbsent);

  // Holding never replaces a held file either, and leaves the coin where it was.
  ASSERT_TRUE(testsupport::write_file(h.in(WF_BANK, "c.bin"), "coin c"));
  ASSERT_TRUE(testsupport::write_file(h.held("c.bin"), "other"));
  EXPECT_EQ(coin_hold(h.lock, h.w, WF_BANK, "c.bin"), RC_FILE);
  EXPECT_EQ(testsupport::read_file(h.in(WF_BANK, "c.bin")), "coin c");
  EXPECT_EQ(testsupport::read_file(h.held("c.bin")), "other");
}

TEST(CoinHolding, OnlyBankAndFrackedCoinsAreHeldAndEnsureHoldsALeftBehindCoin) {
  HoldingWallet h;
  ASSERT_TRUE(testsupport::write_file(h.in(WF_LIMBO, "d.bin"), "coin d"));
  EXPECT_EQ(coin_hold(h.lock, h.w, WF_LIMBO, "d.bin"), RC_INVALID_PARAM);
  EXPECT_EQ(coin_hold(h.lock, h.w, WF_BANK, "../d.bin"), RC_INVALID_PARAM);
  // A kill between the journal and the move left the coin in Bank: ensure holds it now.
  ASSERT_TRUE(testsupport::write_file(h.in(WF_BANK, "e.bin"), "coin e"));
  EXPECT_TRUE(coin_hold_ensure(h.lock, h.w, WF_BANK, "e.bin"));
  EXPECT_EQ(coin_hold_locate(h.w, WF_BANK, "e.bin"), HeldWhere::kHeld);
  EXPECT_TRUE(coin_hold_ensure(h.lock, h.w, WF_BANK, "e.bin")) << "already held";
  EXPECT_FALSE(coin_hold_ensure(h.lock, h.w, WF_BANK, "gone.bin"));
}

// Each move refuses a set that lacks the wallet's lock (none, or another wallet's) and moves
// nothing.
TEST(CoinHolding, MovesWithoutTheWalletsLockAreRefusedAndMoveNothing) {
  HoldingWallet h;
  testsupport::TempDir other_dir;
  const std::string other = other_dir.sub("O");
  ASSERT_EQ(wallet_create_structure(other), RC_OK);
  ASSERT_TRUE(testsupport::write_file(h.in(WF_BANK, "f.bin"), "coin f"));
  ASSERT_EQ(make_dirs(coin_hold_folder(h.w)), RC_OK);
  ASSERT_TRUE(testsupport::write_file(h.held("g.bin"), "coin g"));
  WalletLockSet none, wrong;
  ASSERT_EQ(wrong.acquire({other}, WALLET_LOCK_WAIT), RC_OK);
  for (const WalletLockSet* set : {&none, &wrong}) {
    EXPECT_EQ(coin_hold(*set, h.w, WF_BANK, "f.bin"), RC_INVALID_PARAM);
    EXPECT_FALSE(coin_hold_ensure(*set, h.w, WF_BANK, "f.bin"));
    EXPECT_EQ(coin_hold_return(*set, h.w, "g.bin", WF_BANK), RC_INVALID_PARAM);
    EXPECT_EQ(coin_hold_retire(*set, h.w, "g.bin", WF_CHANGED), RC_INVALID_PARAM);
  }
  EXPECT_EQ(testsupport::read_file(h.in(WF_BANK, "f.bin")), "coin f");
  EXPECT_EQ(testsupport::read_file(h.held("g.bin")), "coin g");
  EXPECT_FALSE(exists(h.held("f.bin")));
  EXPECT_FALSE(exists(h.in(WF_BANK, "g.bin")));
  EXPECT_FALSE(exists(h.in(WF_CHANGED, "g.bin")));
}

TEST(CoinHolding, DecisionNeedsThirteenServersEitherWay) {
  const struct {
    int applied, unapplied;
    HoldOutcome want;
  } cases[] = {
      {13, 0, HoldOutcome::kDone},      {25, 0, HoldOutcome::kDone},      {13, 12, HoldOutcome::kDone},
      {0, 13, HoldOutcome::kNotDone},   {12, 13, HoldOutcome::kNotDone},  {12, 12, HoldOutcome::kUndecided},
      {12, 0, HoldOutcome::kUndecided}, {0, 0, HoldOutcome::kUndecided},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hold_outcome(c.applied, c.unapplied), c.want) << c.applied << "/" << c.unapplied;
}

}  // namespace
