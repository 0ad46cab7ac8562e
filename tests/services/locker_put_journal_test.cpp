// The journal a locker put leaves in Suspect: what the boot scan reads back from it, that a
// damaged one is never taken for a put, and that a journal the servers cannot decide (no network
// here: every peek and detect-hash fails) stays, with its coins held out of Bank (a kill before the
// hold left them there) and no ledger row; and what a put's answers prove about who still holds a
// coin's old number.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "coins/coin_holding.h"
#include "coins/secret_journal.h"
#include "coins/ledger.h"
#include "coins/pown.h"
#include "net/kovra_protocol.h"
#include "net/transport.h"
#include "services/locker.h"
#include "services/locker_coins.h"
#include "runtime/fs.h"
#include "services/answer_vectors.h"
#include "services/locker_put_journal.h"
#include "services/wallet_fixture.h"
#include "support/test_support.h"

namespace {

using wallets::Scratch;

// Two coins (serials `serial` and `serial + 1`, 25 passes each) written into Bank of `w`, and a put
// source naming their files under `task`.
LockerPutSource bank_source(const std::string& w, uint32_t serial, const char* task, Coin coins[2]) {
  LockerPutSource src;
  src.wallet = w;
  src.task_id = task;
  for (uint32_t i = 0; i < 2; ++i) {
    coins[i] = wallets::with_passes(vectors::coin(serial + i, 0, 0, int8_t(i)), 25);
    src.folders.push_back(WF_BANK);
    src.files.push_back(Scratch::put(w, WF_BANK, coins[i]));
  }
  return src;
}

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
    Coin coins[2];
    LockerPutSource src = bank_source(w, 501, "Dec-13-26_08-00-00-am-a1b2", coins);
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
    auto row = [&](const std::string&, const std::string&, uint64_t) {
      ++rows;
      return true;
    };
    std::vector<std::string> journals;
    ASSERT_EQ(locker_put_journals(w, &journals), RC_OK);
    WalletLockSet lock;
    ASSERT_EQ(lock.acquire({w}, WALLET_LOCK_WAIT), RC_OK);
    std::vector<LockerPutSettled> done;
    for (const std::string& journal : journals) {
      LockerPutSettled r;
      EXPECT_EQ(locker_put_settle(lock, journal, {}, row, &r) == RC_OK, !c.damage);
      done.push_back(r);
    }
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

// Server 0 answers as each case says; the coin's file saw server 0 pass it (or fail it). A cleared
// bit or an all-fail verdict means the server did not hold the number sent: never "still holds it".
TEST(LockerPutJournal, EvidenceCountsAServerAsHoldingTheOldNumberOnlyWhereItsAnswerShowsIt) {
  enum Answer { kNone, kBitSet, kBitCleared, kAllFail, kRefusal };
  const struct {
    const char* name;
    Answer answer;
    bool passed_before;
    bool applied, unapplied, declined;
  } cases[] = {
      {"bit set", kBitSet, true, true, false, false},
      {"bit cleared", kBitCleared, true, false, false, true},
      {"all fail", kAllFail, true, false, false, true},
      {"refusal where it passed", kRefusal, true, false, true, true},
      {"refusal where it failed", kRefusal, false, false, false, true},
      {"no answer", kNone, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coin coin = wallets::with_passes(vectors::coin(601, 0, 0, 0), 25);
    if (!c.passed_before) coin.pown_status[0] = POWN_FAIL_SUCCESS;
    LockerPutResult put;
    put.accepted_by.assign(1, std::vector<bool>(kServerCount, false));
    LockerServer& s = put.servers[0];
    s.responded = c.answer != kNone;
    s.status = c.answer == kBitSet || c.answer == kBitCleared ? kovra::status::kMixed
               : c.answer == kAllFail                         ? kovra::status::kAllFail
                                                              : 252;
    put.accepted_by[0][0] = c.answer == kBitSet;
    const LockerPutEvidence ev = locker_put_evidence(put, 1, &coin);
    EXPECT_EQ(ev.applied[0][0], c.applied);
    EXPECT_EQ(ev.unapplied[0][0], c.unapplied);
    EXPECT_EQ(ev.declined[0][0], c.declined);

    // With sum, one answer covers every coin: 241 moved it, any other status is a refusal.
    LockerPutSumResult sum;
    sum.servers[0].responded = c.answer != kNone;
    sum.servers[0].reply = c.answer == kBitSet ? LockerReply::kSuccess : LockerReply::kRefused;
    const LockerPutEvidence ws = locker_put_evidence(sum, 1, &coin);
    EXPECT_EQ(ws.applied[0][0], c.applied);
    EXPECT_EQ(ws.unapplied[0][0], c.answer != kNone && c.answer != kBitSet && c.passed_before);
    EXPECT_EQ(ws.declined[0][0], c.answer != kNone && c.answer != kBitSet);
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

// Every server moved both coins (two keys); the first settlement's ledger fails for the second key.
// The coins are in Locker, but the journal stays until every key's row is on disk, and the next
// settlement writes only the row still due.
TEST(LockerPutJournal, KeptUntilEveryKeysRowIsOnDisk) {
  if (transport_initialized()) transport_cleanup();
  Scratch s;
  const std::string w = s.make("w");
  Coin coins[2];
  LockerPutSource src = bank_source(w, 701, "Dec-13-26_09-00-00-am-c3d4", coins);
  WalletLockSet held;
  ASSERT_EQ(held.acquire({w}, WALLET_LOCK_WAIT), RC_OK);
  src.held = &held;
  std::string path;
  ASSERT_EQ(locker_put_journal_write(src, coins, 2, {"ROW-KEY-A", "ROW-KEY-B"}, &path), RC_OK);
  ASSERT_EQ(locker_put_hold(src, 2), RC_OK);
  LockerPutEvidence ev;
  ev.resize(2);
  for (auto& coin : ev.applied) coin.assign(kServerCount, true);

  std::vector<std::string> keys_written;
  bool fail_b = true;
  auto row = [&](const std::string& key, const std::string& tag, uint64_t units) {
    if (key == "ROW-KEY-B" && fail_b) {
      fail_b = false;  // the ledger fails once
      return false;
    }
    keys_written.push_back(key);
    return locker_ledger_row(w, LockerLedger::kToLocker, units, key, tag, "test") == RC_OK;
  };
  LockerPutSettled first;
  ASSERT_EQ(locker_put_settle(held, path, ev, row, &first), RC_OK);
  EXPECT_EQ(first.done, 2);
  EXPECT_FALSE(first.settled);
  EXPECT_TRUE(exists(path)) << "a row still due keeps the journal";
  EXPECT_EQ(Scratch::names(w, WF_LOCKER).size(), 2u);
  EXPECT_EQ(keys_written, std::vector<std::string>{"ROW-KEY-A"});

  LockerPutSettled second;
  ASSERT_EQ(locker_put_settle(held, path, ev, row, &second), RC_OK);
  EXPECT_TRUE(second.settled);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(keys_written, (std::vector<std::string>{"ROW-KEY-A", "ROW-KEY-B"}));
  LedgerContents l;
  ASSERT_EQ(ledger_read(w, &l), RC_OK);
  int to_locker = 0;
  for (const LedgerRow& r : l.rows) to_locker += r.remarks == "To Locker" ? 1 : 0;
  EXPECT_EQ(to_locker, 2);
}

// Rewrites a put journal as a build that did not record the sum wrote it: the entries end the body.
void drop_the_sum(const std::string& path) {
  Secret raw;
  ASSERT_EQ(secret_journal_read(path, 1 << 20, &raw), RC_OK);
  ASSERT_GT(raw.size(), 33u);
  std::string body(reinterpret_cast<const char*>(raw.data()), raw.size() - 33);
  uint8_t digest[32];
  ASSERT_EQ(sha256(body.data(), body.size(), digest), RC_OK);
  body.append(reinterpret_cast<const char*>(digest), 32);
  ASSERT_EQ(secret_journal_write(path, reinterpret_cast<const uint8_t*>(body.data()), body.size()), RC_OK);
}

// The journal says whether the put had a sum, so a settlement can end it as its route would; one
// of an earlier build, which does not say, still settles and reports the sum unknown.
TEST(LockerPutJournal, RecordsWhetherThePutHadASumAndSettlesJournalsThatDoNot) {
  if (transport_initialized()) transport_cleanup();
  const struct {
    const char* name;
    LockerPutSum written;
    bool earlier_build;
    LockerPutSum read;
  } cases[] = {{"with sum", LockerPutSum::kWithSum, false, LockerPutSum::kWithSum},
               {"without sum", LockerPutSum::kWithoutSum, false, LockerPutSum::kWithoutSum},
               {"earlier build", LockerPutSum::kWithSum, true, LockerPutSum::kUnknown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string w = s.make("w");
    Coin coins[2];
    LockerPutSource src = bank_source(w, 801, "Dec-13-26_10-00-00-am-e5f6", coins);
    WalletLockSet held;
    ASSERT_EQ(held.acquire({w}, WALLET_LOCK_WAIT), RC_OK);
    src.held = &held;
    std::string path;
    ASSERT_EQ(locker_put_journal_write(src, coins, 2, {"SUM-KEY-9"}, &path, c.written), RC_OK);
    if (c.earlier_build) drop_the_sum(path);
    ASSERT_EQ(locker_put_hold(src, 2), RC_OK);
    EXPECT_EQ(locker_put_pending(w), std::vector<std::string>{src.task_id});
    // Servers 0..14 moved both coins; the rest declined.
    LockerPutEvidence ev;
    ev.resize(2);
    for (size_t k = 0; k < 2; ++k)
      for (int i = 0; i < kServerCount; ++i) (i < 15 ? ev.applied : ev.declined)[k][i] = true;
    int rows = 0;
    auto row = [&](const std::string&, const std::string&, uint64_t) {
      ++rows;
      return true;
    };
    LockerPutSettled r;
    ASSERT_EQ(locker_put_settle(held, path, ev, row, &r), RC_OK);
    EXPECT_TRUE(r.settled);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(r.sum, c.read);
    EXPECT_EQ(r.key, "SUM-KEY-9");
    ASSERT_EQ(r.coins.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(r.coins[k].serial_number, coins[k].serial_number);
      EXPECT_EQ(r.coins[k].denomination, coins[k].denomination);
      EXPECT_TRUE(r.coins[k].applied[14]);
      EXPECT_FALSE(r.coins[k].applied[15]);
      EXPECT_TRUE(r.coins[k].declined[15]);
    }
  }
}

}  // namespace
