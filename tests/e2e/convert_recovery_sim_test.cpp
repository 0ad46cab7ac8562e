// Finishing interrupted conversions against the simulated servers: a batch whose run stopped
// between the servers taking the legacy coins and the notes reaching the disk is finished from its
// journal. Afterwards the notes are worth the accepted value, none is on disk twice, the staged
// files are filed, the journal is gone and the ledger holds the conversion once.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/amount.h"
#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "coins/wallet_registry.h"
#include "e2e/sim_fixture.h"
#include "e2e/wallet_test_util.h"
#include "net/server_directory.h"
#include "operations/convert_recovery.h"
#include "runtime/fs.h"
#include "runtime/timing_policy.h"
#include "services/convert_credit.h"

namespace {

using wallet_test::enc;

// Lists servers 0 to 12. SetUp asserts 25 servers, so a fault on these 13 leaves only 12
// answering, fewer than half of them.
const char kThirteen[] = "0,1,2,3,4,5,6,7,8,9,10,11,12";

class ConvertRecoverySim : public e2e::InProcessSim {
 protected:
  // Shortens the convert timeouts (1.5 s base, 1 ms per coin, 4 s cap) so that runs whose answers
  // are dropped give up quickly. TearDown puts the live policy back so later tests start from the
  // defaults.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InProcessSim::SetUp());
    ASSERT_EQ(loaded_server_count(), 25);
    wallet = make_wallet("Conv", true);
    TimingPolicy p = timing_policy_snapshot();
    p.convert_base_timeout_ms = 1500;
    p.convert_zb2_per_coin_ms = 1;
    p.convert_timeout_cap_ms = 4000;
    ASSERT_EQ(timing_policy_publish(p), RC_OK);
  }
  void TearDown() override {
    timing_policy_reset_live();
    InProcessSim::TearDown();
  }

  // An empty `at` places the wallet under the cluster's Wallets folder. With a key coin, one
  // Zorbit is minted into Bank and key_units is set so expect_finished can add it. Nothing here
  // clears key_units, so callers that build a wallet without a key coin reset it first.
  std::string make_wallet(const std::string& name, bool key_coin, const std::string& at = "") {
    const std::string w = at.empty() ? cl.dir() + "/Wallets/" + name : at;
    EXPECT_EQ(wallet_create_structure(w), RC_OK);
    if (key_coin) {
      EXPECT_FALSE(cl.mint("0:1", w + "/Bank").empty());
      key_units = kUnitsPerZorbit;
    }
    return w;
  }

  // Gives each coin random authenticity numbers for every server. They only become genuine once
  // stage registers the file with the simulator.
  std::vector<LegacyCoin> coins(const std::vector<uint32_t>& serials) {
    std::vector<LegacyCoin> out(serials.size());
    for (size_t k = 0; k < serials.size(); ++k) {
      out[k].generation = 1;
      out[k].serial_number = serials[k];
      out[k].group = legacy_group_byte(1, serials[k]);
      EXPECT_EQ(RAND_bytes(&out[k].an[0][0], sizeof out[k].an), 1);
    }
    return out;
  }
  // A ZBv1 stack file as its format lays it out.
  static std::string stack_text(const std::vector<LegacyCoin>& c) {
    // Serials are written as JSON strings, and each coin carries kServerCount lowercase hex
    // strings of 16 bytes each.
    std::string out = "{\"zorbit\":[";
    for (size_t k = 0; k < c.size(); ++k) {
      out += std::string(k ? "," : "") + "{\"sn\":\"" + std::to_string(c[k].serial_number) + "\",\"an\":[";
      for (int s = 0; s < kServerCount; ++s) out += std::string(s ? "," : "") + "\"" + hex_lower(c[k].an[s], 16) + "\"";
      out += "]}";
    }
    return out + "]}";
  }
  // Writes the stack where the upgrade stages batch `batch` and, unless `genuine` is false, makes
  // its coins genuine on every server.
  std::string stage(const std::string& w, const std::string& batch, const std::vector<LegacyCoin>& c,
                    bool genuine = true) {
    // The counter keeps each scratch name distinct, so several stagings in one test never
    // overwrite each other.
    const std::string scratch = cl.dir() + "/scratch" + std::to_string(files_++) + ".stack";
    EXPECT_TRUE(testsupport::write_file(scratch, stack_text(c)));
    if (genuine) {
      // Registering the file with the simulator makes its coins genuine on every server. Skipping
      // this leaves them unknown everywhere.
      EXPECT_EQ(cl.sim_post("/legacy", "file=" + enc(scratch)).status, 200);
    }
    const std::string staging = staging_of(w, batch);
    EXPECT_EQ(make_dirs(staging), RC_OK);
    const std::string name = batch + ".stack";
    // Returns the bare file name "<batch>.stack", which expect_finished then looks for in
    // Imported.
    EXPECT_EQ(move_file(scratch, staging + "/" + name), RC_OK);
    return name;
  }
  static std::string staging_of(const std::string& w, const std::string& batch) {
    return w + "/Import/ZBv1/Incomplete/" + batch;
  }
  // Converts the staged batch as the upgrade does, with the faults given in place.
  ResultCode convert(const std::string& w, const std::string& batch, const std::vector<LegacyCoin>& c,
                     bool unencrypted, CreditRunResult* r) {
    ConvertContext ctx;
    ctx.wallet = w;
    ctx.batch_id = batch;
    // The task id is the part of the batch id before "-zbv", so "T1-zbv1-b001" gives "T1". An id
    // without "-zbv" keeps the whole string, because find returns npos.
    ctx.task_id = batch.substr(0, batch.find("-zbv"));
    ctx.unencrypted = unencrypted;
    return convert_credit_run(c.data(), c.size(), ctx, r);
  }

  // The wallet's coins by folder, with every (denomination, serial) pair counted across them.
  struct Holdings {
    // units counts only Bank and Fracked, while pairs spans all five folders. A note left in both
    // Bank and Limbo therefore shows up as a count of 2.
    uint64_t units = 0;  // Bank and Fracked
    size_t in_grade = 0;
    std::map<std::pair<int, uint32_t>, int> pairs;
  };
  Holdings holdings(const std::string& w) {
    Holdings h;
    for (const char* f : {"Bank", "Fracked", "Grade", "Limbo", "Counterfeit"}) {
      std::vector<std::string> names;
      list_coin_files(w + "/" + f, &names);
      for (const std::string& n : names) {
        Coin c;
        // Files that cannot be read are skipped, so they add neither to units nor to pairs.
        if (coin_file_read(w + "/" + f + "/" + n, &c) != RC_OK) continue;
        ++h.pairs[{c.denomination, c.serial_number}];
        if (std::string(f) == "Bank" || std::string(f) == "Fracked") h.units += coin_units(c);
        if (std::string(f) == "Grade") ++h.in_grade;
      }
    }
    return h;
  }
  std::vector<LedgerRow> upgrade_rows(const std::string& w) {
    LedgerContents l;
    std::vector<LedgerRow> rows;
    // An unreadable ledger yields no rows, which looks the same as a ledger with no upgrade row.
    if (ledger_read(w, &l) != RC_OK) return rows;
    for (const LedgerRow& r : l.rows)
      if (r.remarks == "Upgrade") rows.push_back(r);
    return rows;
  }
  // Everything a finished conversion of `value` units leaves behind.
  void expect_finished(const std::string& w, const std::string& batch, const std::string& file, uint64_t value) {
    const Holdings h = holdings(w);
    // The key coin minted by make_wallet sits in Bank too, so it is added to the converted value.
    EXPECT_EQ(h.units, value + key_units) << "the notes are worth the accepted value";
    EXPECT_EQ(h.in_grade, 0u);
    for (const auto& [pair, n] : h.pairs) EXPECT_EQ(n, 1) << "note " << pair.second << " on disk twice";
    EXPECT_TRUE(exists(w + "/Imported/" + file));
    EXPECT_FALSE(exists(staging_of(w, batch))) << "Incomplete is emptied";
    // The journal must be gone; a journal still on disk would let a later pass convert the batch
    // again.
    EXPECT_FALSE(exists(credit_journal_path(w, batch)));
    const std::vector<LedgerRow> rows = upgrade_rows(w);
    ASSERT_EQ(rows.size(), 1u) << "the conversion is in the ledger once";
    EXPECT_EQ(uint64_t(rows[0].amount_units), value);
  }
  long requests(const std::string& name) {
    // Sums the "requests" value of every counter entry with the given name in group 10. std::stol
    // reads the digits that follow each key.
    const std::string body = cl.sim_get("/counters?group=10").body;
    const std::string key = "\"name\":\"" + name + "\",\"requests\":";
    long total = 0;
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1))
      total += std::stol(body.substr(at + key.size()));
    return total;
  }

  std::string wallet;
  uint64_t key_units = 0;
  int files_ = 0;
};

// An empty journal under fresh random transaction ids stands for a run that wrote its journal and
// staged its file but sent nothing. Recovery then has to carry out the whole conversion.
TEST_F(ConvertRecoverySim, AStagedBatchWhoseJournalSawNothingSentIsConverted) {
  // The run stopped right after its journal was written and its files staged.
  const std::vector<LegacyCoin> legacy = coins({2097153, 2097154, 10});  // 5 + 5 + 1 Zorbit
  const std::string batch = "T1-zbv1-b001";
  const std::string file = stage(wallet, batch, legacy);
  TransactionIds ids;
  ASSERT_EQ(RAND_bytes(ids.bytes.data(), int(ids.bytes.size())), 1);
  // The nullptr and 0 record no sent data.
  ASSERT_EQ(credit_journal_write(ids, credit_journal_path(wallet, batch), nullptr, 0), RC_OK);

  CreditJournalOutcome o;
  ASSERT_EQ(convert_finish_credit_journal(wallet, credit_journal_path(wallet, batch), nullptr, &o), RC_OK);
  EXPECT_EQ(o.accepted, 3);
  // The three coins came from one staged file, so one file is imported.
  EXPECT_EQ(o.files_imported, 1);
  ASSERT_NO_FATAL_FAILURE(expect_finished(wallet, batch, file, 11 * kUnitsPerZorbit));
  // Finished means finished: another attempt finds no journal and writes nothing.
  EXPECT_EQ(convert_finish_credit_journal(wallet, credit_journal_path(wallet, batch), nullptr, &o), RC_NOT_FOUND);
  // The second call left the ledger unchanged: still a single upgrade row.
  EXPECT_EQ(upgrade_rows(wallet).size(), 1u);
}

TEST_F(ConvertRecoverySim, InterruptedBatchesFinishFromTheirJournals) {
  const struct {
    const char* name;
    const char* fault;      // in place while the batch converts
    bool forget;            // the servers then forget every transaction
    bool key_coin;          // the wallet has a key coin (else everything goes unencrypted)
  } cases[] = {
      {"176 answers lost on 13 servers: coins undecided", "kind=drop&group=10&command=176", false, true},
      {"177 answers lost on 13 servers: targets outstanding", "kind=drop&group=10&command=177", false, true},
      {"177 lost, wallet without a key coin", "kind=drop&group=10&command=177", false, false},
      {"177 lost, then the transactions are forgotten", "kind=drop&group=10&command=177", true, true},
  };
  // Serials advance by four for each case, and the wallet names and task ids (W1 with T1, and so
  // on) advance too. No case ever reuses the coins, wallet or batch of another.
  uint32_t serial = 3000;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears any fault left by a case that stopped early, before this case stages and converts.
    ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
    // Resetting before make_wallet keeps a keyless wallet's expected value free of the previous
    // case's key coin.
    key_units = 0;
    const std::string w = make_wallet("W" + std::to_string(++n), c.key_coin);
    const std::vector<LegacyCoin> legacy = coins({serial, serial + 1, serial + 2, serial + 3});
    serial += 4;
    const std::string batch = "T" + std::to_string(n) + "-zbv1-b001";
    const std::string file = stage(w, batch, legacy);
    ASSERT_GT(cl.fault(std::string(c.fault) + "&servers=" + kThirteen), 0);
    CreditRunResult r;
    // With answers lost on 13 servers the run cannot decide, so it returns incomplete and leaves
    // its journal behind for recovery.
    ASSERT_EQ(convert(w, batch, legacy, !c.key_coin, &r), RC_CONVERT_INCOMPLETE);
    ASSERT_TRUE(exists(credit_journal_path(w, batch)));
    // The fault is lifted before recovery so the servers answer again.
    ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
    if (c.forget) {
      // Wiping the servers' transactions means recovery must still end with the same single set of
      // notes when the servers no longer remember the run.
      ASSERT_EQ(cl.sim_post("/reset", "what=transactions").status, 200);
    }
    CreditJournalOutcome o;
    ASSERT_EQ(convert_finish_credit_journal(w, credit_journal_path(w, batch), nullptr, &o), RC_OK);
    ASSERT_NO_FATAL_FAILURE(expect_finished(w, batch, file, 4 * kUnitsPerZorbit));
  }
}

TEST_F(ConvertRecoverySim, ABatchBelowQuorumWaitsAndFinishesOnceTheServersReturn) {
  const std::vector<LegacyCoin> legacy = coins({4000, 4001});
  const std::string batch = "T9-zbv1-b001";
  const std::string file = stage(wallet, batch, legacy);
  ASSERT_GT(cl.fault(std::string("kind=drop&group=10&command=177&servers=") + kThirteen), 0);
  CreditRunResult r;
  ASSERT_EQ(convert(wallet, batch, legacy, false, &r), RC_CONVERT_INCOMPLETE);
  // Still down: the attempt keeps everything where it is.
  CreditJournalOutcome o;
  // While the fault stands, recovery reports incomplete instead of failing. The journal, the
  // staged file and the empty ledger below show that it moved nothing.
  EXPECT_EQ(convert_finish_credit_journal(wallet, credit_journal_path(wallet, batch), nullptr, &o),
            RC_CONVERT_INCOMPLETE);
  EXPECT_TRUE(exists(credit_journal_path(wallet, batch)));
  EXPECT_TRUE(exists(staging_of(wallet, batch) + "/" + file));
  EXPECT_TRUE(upgrade_rows(wallet).empty());
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  ASSERT_EQ(convert_finish_credit_journal(wallet, credit_journal_path(wallet, batch), nullptr, &o), RC_OK);
  ASSERT_NO_FATAL_FAILURE(expect_finished(wallet, batch, file, 2 * kUnitsPerZorbit));
}

TEST_F(ConvertRecoverySim, ALedgerThatCannotBeWrittenKeepsTheJournalUntilALaterPassWritesTheRow) {
  const std::vector<LegacyCoin> legacy = coins({4100, 4101});
  const std::string batch = "T8-zbv1-b001";
  const std::string file = stage(wallet, batch, legacy);
  ASSERT_GT(cl.fault(std::string("kind=drop&group=10&command=177&servers=") + kThirteen), 0);
  CreditRunResult r;
  ASSERT_EQ(convert(wallet, batch, legacy, false, &r), RC_CONVERT_INCOMPLETE);
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  // A folder where the ledger file belongs: it can be neither read nor appended to.
  const std::string ledger = wallet + "/" + kLedgerFileName;
  // The file may not exist yet, so the result is not checked.
  std::remove(ledger.c_str());
  ASSERT_EQ(make_dirs(ledger), RC_OK);
  CreditJournalOutcome o;
  // The ledger row cannot be written, so recovery must not report success even if the notes were
  // already produced.
  EXPECT_NE(convert_finish_credit_journal(wallet, credit_journal_path(wallet, batch), nullptr, &o), RC_OK);
  EXPECT_TRUE(exists(credit_journal_path(wallet, batch))) << "the journal outlives a missing ledger row";
  // Once the directory is removed, the next pass writes the ledger and must book the conversion
  // exactly once.
  ASSERT_EQ(::rmdir(ledger.c_str()), 0);
  ASSERT_EQ(convert_finish_credit_journal(wallet, credit_journal_path(wallet, batch), nullptr, &o), RC_OK);
  ASSERT_NO_FATAL_FAILURE(expect_finished(wallet, batch, file, 2 * kUnitsPerZorbit));
}

TEST_F(ConvertRecoverySim, StagedCoinsRefusedEverywhereAreFiledAsCounterfeit) {
  const std::vector<LegacyCoin> legacy = coins({5000, 5001});
  const std::string batch = "T2-zbv1-b001";
  // Unregistered coins are unknown on every server, so recovery grades them all as counterfeit.
  const std::string file = stage(wallet, batch, legacy, /*genuine=*/false);
  TransactionIds ids;
  ASSERT_EQ(RAND_bytes(ids.bytes.data(), int(ids.bytes.size())), 1);
  ASSERT_EQ(credit_journal_write(ids, credit_journal_path(wallet, batch), nullptr, 0), RC_OK);
  CreditJournalOutcome o;
  ASSERT_EQ(convert_finish_credit_journal(wallet, credit_journal_path(wallet, batch), nullptr, &o), RC_OK);
  EXPECT_EQ(o.counterfeit, 2);
  // The staged file goes to Counterfeit instead of Imported, and no upgrade row is written for
  // coins that were refused.
  EXPECT_TRUE(exists(wallet + "/Counterfeit/ZBv1/" + file));
  EXPECT_FALSE(exists(staging_of(wallet, batch)));
  EXPECT_FALSE(exists(credit_journal_path(wallet, batch)));
  EXPECT_TRUE(upgrade_rows(wallet).empty());
}

TEST_F(ConvertRecoverySim, ASealedJournalWaitsForThePasswordUntouched) {
  // The frame a sealed journal starts with; no session holds a key for its salt.
  const std::string sealed = std::string("RCSJ\x01\0\0\0", 8) + std::string(44 + 500, '\x5a');
  // The journal is written before the batch is staged, so the batch already has a journal when
  // recovery looks at it.
  const std::string journal = credit_journal_path(wallet, "T4-zbv1-b001");
  ASSERT_EQ(make_dirs(wallet + "/Recovery"), RC_OK);
  ASSERT_TRUE(testsupport::write_file(journal, sealed));
  const std::string file = stage(wallet, "T4-zbv1-b001", coins({7000}));
  // Clearing the counters makes requests() count only what the recovery call below sends.
  cl.sim_post("/reset", "what=counters");
  CreditJournalOutcome o;
  const ResultCode rc = convert_finish_credit_journal(wallet, journal, nullptr, &o);
  // Either code is accepted: both mean the journal cannot be opened without a key.
  EXPECT_TRUE(rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) << short_name(rc);
  // The journal bytes are compared whole, proving recovery neither rewrote nor truncated it.
  EXPECT_EQ(testsupport::read_file(journal), sealed);
  EXPECT_TRUE(exists(staging_of(wallet, "T4-zbv1-b001") + "/" + file));
  EXPECT_EQ(requests("convert-authenticate") + requests("convert-pickup"), 0) << "nothing sent";
  // The journal still counts as pending instead of being moved aside as unreadable.
  EXPECT_EQ(convert_journal_count(wallet), 1) << "counted, never set aside";
}

TEST_F(ConvertRecoverySim, BootRecoveryWalksRegisteredWalletsOutsideTheWalletsFolder) {
  key_units = 0;
  // The empty name is ignored because `at` gives the full path, which lies outside the Wallets
  // folder.
  const std::string outside = make_wallet("", true, cl.dir() + "/elsewhere/Away");
  // Registration is the only way boot recovery can reach this wallet.
  ASSERT_EQ(wallet_registry().add(outside), RC_OK);
  const std::vector<LegacyCoin> legacy = coins({6000, 6001, 6002});
  const std::string batch = "T3-zbv1-b001";
  const std::string file = stage(outside, batch, legacy);
  ASSERT_GT(cl.fault(std::string("kind=drop&group=10&command=177&servers=") + kThirteen), 0);
  CreditRunResult r;
  ASSERT_EQ(convert(outside, batch, legacy, false, &r), RC_CONVERT_INCOMPLETE);
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);

  // The list must contain the registered wallet even though it lies outside Wallets; the count
  // below comes from that same list.
  const std::vector<std::string> wallets = convert_recovery_wallets();
  ASSERT_NE(std::find(wallets.begin(), wallets.end(), outside), wallets.end());
  EXPECT_EQ(convert_journal_count_all(wallets), 1);
  ConvertBootSummary s;
  // Boot recovery reports how many journals it found and how many it finished. One of each means
  // the outside wallet's batch was completed.
  convert_boot_recovery(wallets, nullptr, &s);
  EXPECT_EQ(s.credit_found, 1);
  EXPECT_EQ(s.credit_drained, 1);
  ASSERT_NO_FATAL_FAILURE(expect_finished(outside, batch, file, 3 * kUnitsPerZorbit));
  // Once drained, no journal remains in any listed wallet, so another boot pass would find nothing
  // to do.
  EXPECT_EQ(convert_journal_count_all(wallets), 0);
}

}  // namespace
