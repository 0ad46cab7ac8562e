// The break use case tries the wallet's lock: another holder gets "busy" and the wallet's coins
// stay where they were.
#include "operations/coin_break.h"

#include <gtest/gtest.h>

#include <thread>

#include "coins/wallet_lock.h"
#include "services/answer_vectors.h"
#include "services/wallet_fixture.h"

using wallets::Scratch;

TEST(CoinBreak, AWalletHeldElsewhereIsBusyAndKeepsItsCoin) {
  Scratch s;
  const std::string wallet = s.make("w");
  const std::string file = Scratch::put(wallet, WF_BANK, wallets::with_passes(vectors::coin(7201, 0, 0, 1), 25));
  WalletLockSet elsewhere;
  ASSERT_EQ(elsewhere.acquire({wallet}, WALLET_LOCK_WAIT), RC_OK);
  CoinBreakReport r;
  std::thread([&] { coin_break(wallet, 1, &r); }).join();
  EXPECT_EQ(r.outcome, CoinBreakOutcome::kBusy);
  EXPECT_EQ(r.change.new_files, 0);
  EXPECT_EQ(Scratch::names(wallet, WF_BANK), std::vector<std::string>{file});
}
