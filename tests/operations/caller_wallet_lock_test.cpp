// The use cases that run under their caller's wallet lock take the held set and refuse, touching
// nothing, when it does not hold every wallet they change.
#include <gtest/gtest.h>

#include <functional>

#include "base/amount.h"
#include "coins/wallet_lock.h"
#include "operations/export.h"
#include "operations/locker_put.h"
#include "operations/transfer.h"
#include "services/answer_vectors.h"
#include "services/grade.h"
#include "services/join.h"
#include "services/locker_coins.h"
#include "services/locker_download.h"
#include "services/make_change.h"
#include "services/pown_write_back.h"
#include "services/wallet_fixture.h"

using wallets::Scratch;

namespace {

struct CallerLockCase {
  const char* name;
  bool changes_both;  // needs the destination wallet's lock as well
  // Runs the function with `held` over wallets `from` and `to`; true when it refused.
  std::function<bool(const WalletLockSet& held, const std::string& from, const std::string& to)> refused;
};

const CallerLockCase kCases[] = {
    {"make change", false,
     [](const WalletLockSet& held, const std::string& from, const std::string&) {
       MakeChangeRequest mc;
       mc.wallet = from;
       mc.denomination = 1;
       MakeChangeResult r;
       return cmd_make_change(held, mc, &r) == RC_INVALID_PARAM;
     }},
    {"locker selection", false,
     [](const WalletLockSet& held, const std::string& from, const std::string&) {
       LockerSelection sel;
       return locker_select_amount(held, from, 10, "locker_upload", &sel) == RC_INVALID_PARAM && sel.coins.empty();
     }},
    {"transfer by amount", true,
     [](const WalletLockSet& held, const std::string& from, const std::string& to) {
       TransferResult r;
       transfer_amount(held, from, to, 10 * kUnitsPerZorbit, "", &r);
       return r.outcome == TransferOutcome::kNothingMoved && r.rc == RC_INVALID_PARAM && r.coins_moved == 0;
     }},
    {"transfer by serial number", true,
     [](const WalletLockSet& held, const std::string& from, const std::string& to) {
       TransferResult r;
       transfer_serial(held, from, to, 7001, "", &r);
       return r.outcome == TransferOutcome::kMoveFailed && r.rc == RC_INVALID_PARAM && r.coins_moved == 0;
     }},
    {"export", false,
     [](const WalletLockSet& held, const std::string& from, const std::string& to) {
       ExportRequest er;
       er.wallet = from;
       er.destination = to + "/out";
       er.units = 10 * kUnitsPerZorbit;
       ExportResult r;
       return export_run(held, er, &r) == RC_INVALID_PARAM;
     }},
};

}  // namespace

TEST(CallerWalletLock, UseCasesRefuseWithoutTheLocksOfTheirWalletsAndMoveNothing) {
  for (const CallerLockCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string from = s.make("from");
    const std::string to = s.make("to");
    const std::string other = s.make("other");
    const std::string file = Scratch::put(from, WF_BANK, wallets::with_passes(vectors::coin(7001, 0, 0, 1), 25));

    WalletLockSet none;
    EXPECT_TRUE(c.refused(none, from, to));
    WalletLockSet wrong;
    ASSERT_EQ(wrong.acquire({other}, WALLET_LOCK_WAIT), RC_OK);
    EXPECT_TRUE(c.refused(wrong, from, to));
    WalletLockSet source_only;
    ASSERT_EQ(source_only.acquire({from}, WALLET_LOCK_WAIT), RC_OK);
    // The source's lock alone is not enough for one that changes both wallets.
    if (c.changes_both) {
      EXPECT_TRUE(c.refused(source_only, from, to));
    }

    EXPECT_EQ(Scratch::names(from, WF_BANK), std::vector<std::string>{file});
    EXPECT_TRUE(Scratch::names(to, WF_BANK).empty());
  }
}

TEST(CallerWalletLock, TransferRunsWhenTheSetHoldsBothWallets) {
  Scratch s;
  const std::string from = s.make("from");
  const std::string to = s.make("to");
  const std::string file = Scratch::put(from, WF_BANK, wallets::with_passes(vectors::coin(7002, 0, 0, 1), 25));
  WalletLockSet both;
  ASSERT_EQ(both.acquire({to, from}, WALLET_LOCK_WAIT), RC_OK);
  TransferResult r;
  transfer_serial(both, from, to, 7002, "", &r);
  EXPECT_EQ(r.outcome, TransferOutcome::kDone);
  EXPECT_EQ(Scratch::names(to, WF_BANK), std::vector<std::string>{file});
  EXPECT_TRUE(Scratch::names(from, WF_BANK).empty());
}

namespace {

// A step that needs its caller's wallet lock, run over a wallet whose Grade holds one coin file.
struct HeldStepCase {
  const char* name;
  // Runs the step with `held`; its result code (a grade gives RC_OK when it filed the coin).
  std::function<ResultCode(const WalletLockSet& held, const std::string& wallet, const std::string& graded)> run;
};

const HeldStepCase kHeldSteps[] = {
    {"grade one coin",
     [](const WalletLockSet& held, const std::string& wallet, const std::string& graded) {
       return grade_coin(held, wallet, graded, nullptr, nullptr) != 0 ? RC_OK : RC_INVALID_PARAM;
     }},
    {"POWN write-back",
     [](const WalletLockSet& held, const std::string& wallet, const std::string&) {
       return pown_write_back(held, wallet, "written.bin", wallets::with_passes(vectors::coin(7101, 0, 0, 1), 25),
                              nullptr);
     }},
    {"join recovery",
     [](const WalletLockSet& held, const std::string& wallet, const std::string&) {
       JoinRecovery r;
       return join_recover(held, wallet, &r);
     }},
    {"make change recovery",
     [](const WalletLockSet& held, const std::string& wallet, const std::string&) {
       MakeChangeRecovery r;
       return make_change_recover(held, wallet, &r);
     }},
    {"locker download recovery",
     [](const WalletLockSet& held, const std::string& wallet, const std::string&) {
       std::vector<LockerRecovered> r;
       return locker_download_recover(held, wallet, {}, &r);
     }},
    {"locker put commit",
     [](const WalletLockSet& held, const std::string& wallet, const std::string&) {
       LockerPutSettled r;
       const std::string journal = wallet + "/Suspect/lput-0000000000000000.journal";
       const ResultCode rc = locker_put_commit(held, wallet, journal, {}, LockerPutKind::kInterrupted, &r);
       return rc == RC_INVALID_PARAM ? rc : RC_OK;  // with the lock: the missing journal's read failure
     }},
};

}  // namespace

// Each refuses a set without the wallet's lock (empty, or another wallet's) and leaves the wallet
// as it was; with the lock it runs.
TEST(CallerWalletLock, StepsOnACallersWalletRefuseWithoutItsLock) {
  for (const HeldStepCase& c : kHeldSteps) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string wallet = s.make("w");
    const std::string other = s.make("other");
    const std::string graded = Scratch::put(wallet, WF_GRADE, wallets::with_passes(vectors::coin(7100, 0, 0, 1), 25));

    WalletLockSet none, wrong;
    ASSERT_EQ(wrong.acquire({other}, WALLET_LOCK_WAIT), RC_OK);
    for (const WalletLockSet* set : {&none, &wrong}) {
      EXPECT_EQ(c.run(*set, wallet, graded), RC_INVALID_PARAM);
      EXPECT_EQ(Scratch::names(wallet, WF_GRADE), std::vector<std::string>{graded});
      EXPECT_TRUE(Scratch::names(wallet, WF_BANK).empty());
    }
    WalletLockSet held;
    ASSERT_EQ(held.acquire({wallet}, WALLET_LOCK_WAIT), RC_OK);
    EXPECT_EQ(c.run(held, wallet, graded), RC_OK);
  }
}
