// The journal a locker put leaves in Suspect: what the boot scan reads back from it, that a
// damaged one is never taken for a put, and that a journal the servers cannot decide (no network
// here: every peek and detect-hash fails) stays, with its coins held out of Bank (a kill before the
// hold left them there) and no ledger row.
#include <gtest/gtest.h>

#include "coins/coin_holding.h"
#include "coins/ledger.h"
#include "net/transport.h"
#include "runtime/fs.h"
#include "services/answer_vectors.h"
#include "services/locker_put_journal.h"
#include "services/wallet_fixture.h"
#include "support/test_support.h"

namespace {

using wallets::Scratch;

TEST(LockerPutJournal, KeptWhenThePeekFailsOrTheJournalIsDamaged) {
  if (transport_initialized()) transport_cleanup();
  const struct {
    const char* name;
    bool damage;
    const char* pending_tag;  // what the boot scan reads as the put's task
  } cases[] = {{"intact", false, "Dec-13-26_08-00-00-am-a1b2"}, {"damaged", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string w = s.make("w");
    const Coin coins[2] = {wallets::with_passes(vectors::coin(501, 0, 0, 0), 25),
                           wallets::with_passes(vectors::coin(502, 0, 0, 1), 25)};
    LockerPutSource src;
    src.wallet = w;
    src.task_id = "Dec-13-26_08-00-00-am-a1b2";
    for (const Coin& coin : coins) {
      src.folders.push_back(WF_BANK);
      src.files.push_back(Scratch::put(w, WF_BANK, coin));
    }
    std::string path;
    ASSERT_EQ(locker_put_journal_write(src, coins, 2, {"JRNL-5150-KEY"}, &path), RC_OK);
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(locker_put_is_journal_name(name)) << name;
    EXPECT_EQ(name.size(), std::string("lput-").size() + 16 + std::string(".journal").size()) << name;
    if (c.damage) {
      std::string bytes = testsupport::read_file(path);
      ASSERT_GT(bytes.size(), 20u);
      bytes[bytes.size() / 2] ^= 0x01;
      ASSERT_TRUE(testsupport::write_file(path, bytes));
    }
    EXPECT_EQ(locker_put_pending(w), std::vector<std::string>{c.pending_tag});

    int rows = 0;
    std::vector<LockerPutSettled> done;
    ASSERT_EQ(locker_put_recover(w, [&](const std::string&, const std::string&, uint64_t) { ++rows; }, &done), RC_OK);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].settled);
    EXPECT_EQ(done[0].moved, 0);
    EXPECT_EQ(done[0].undecided, c.damage ? 0 : 2);
    EXPECT_EQ(rows, 0);
    EXPECT_TRUE(exists(path)) << "the journal waits for the next settlement";
    const size_t held = c.damage ? 0u : 2u;
    std::vector<std::string> in_hold;
    ASSERT_EQ(coin_hold_list(w, &in_hold), RC_OK);
    EXPECT_EQ(in_hold.size(), held);
    EXPECT_EQ(Scratch::names(w, WF_BANK).size(), 2u - held);
    EXPECT_TRUE(Scratch::names(w, WF_LOCKER).empty());

    locker_put_journal_done(path);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(locker_put_pending(w).empty());
  }
}

TEST(LockerPutJournal, RefusesASourceThatDoesNotCoverEveryCoin) {
  Scratch s;
  const std::string w = s.make("w");
  const Coin coins[2] = {vectors::coin(601, 0, 0, 0), vectors::coin(602, 0, 0, 0)};
  LockerPutSource src;
  src.wallet = w;
  src.task_id = "t";
  src.folders = {WF_BANK};
  src.files = {"one.bin"};
  std::string path;
  EXPECT_EQ(locker_put_journal_write(src, coins, 2, {"K-1"}, &path), RC_INVALID_PARAM);
  EXPECT_EQ(locker_put_journal_write(src, coins, 1, {}, &path), RC_INVALID_PARAM);
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(locker_put_pending(w).empty());
}

}  // namespace
