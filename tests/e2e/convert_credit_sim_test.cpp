// The conversion credit in this process against the simulated servers in theirs: legacy files the
// tests write from the format tables are registered on the servers, then converted batch by batch.
// The notes land in Grade worth the accepted value in whole Zorbit, each held by the servers under
// its file's numbers, the legacy coins are spent and the journal is gone; what lands on too few
// servers parks the batch with its journal and is never called counterfeit; malformed answers are
// errors, never credit.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/amount.h"
#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "e2e/sim_fixture.h"
#include "e2e/wallet_test_util.h"
#include "net/server_directory.h"
#include "runtime/fs.h"
#include "runtime/timing_policy.h"
#include "services/convert_credit.h"

namespace {

using wallet_test::enc;

// Lower-case hex of n bytes, the form the simulator replies and the ZBv1 stack use for each
// number.
std::string hex(const uint8_t* p, size_t n) { return hex_lower(p, n); }

// A 178 answer body in hex: every code of type 1, then 255 blocks (1,020 serial numbers from
// `first`), which a request asking 255 blocks of one code reads as that code's list.
std::string serials_answer(uint32_t first) {
  // After the fixed head, each serial is written as eight hex digits (four bytes), so 1,020
  // serials fill 255 blocks of four. serials_answer(800000) lists 800000 through 801019.
  std::string h = "01010101010101" "00";
  for (uint32_t s = first; s < first + 1020; ++s) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", s);
    h += b;
  }
  return h;
}

class ConvertCreditSim : public e2e::InProcessSim {
 protected:
  // The base fixture must succeed first, then all 25 servers must be loaded. The Conv wallet gets
  // its folders and one code-0 coin in Bank.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InProcessSim::SetUp());
    ASSERT_EQ(loaded_server_count(), 25);
    wallet = cl.dir() + "/Wallets/Conv";
    ASSERT_EQ(wallet_create_structure(wallet), RC_OK);
    // The key coin of the encrypted commands.
    ASSERT_FALSE(cl.mint("0:1", wallet + "/Bank").empty());
    // Answers held back by 13 servers cost one attempt time-out each.
    TimingPolicy p = timing_policy_snapshot();
    // The live policy is changed to a 1500 ms base, 1 ms more per coin and a 4000 ms cap, so each
    // answer held back costs little time.
    p.convert_base_timeout_ms = 1500;
    p.convert_zb2_per_coin_ms = 1;
    p.convert_timeout_cap_ms = 4000;
    ASSERT_EQ(timing_policy_publish(p), RC_OK);
  }
  void TearDown() override {
    // Resetting before the base teardown keeps these shortened timeouts from reaching later tests.
    timing_policy_reset_live();
    InProcessSim::TearDown();
  }

  // Coins with fresh random numbers; ZBv1 serials as given, ZBv2 serials from their own counter.
  std::vector<LegacyCoin> coins(uint8_t generation, const std::vector<uint32_t>& serials) {
    // Each coin gets its group byte from legacy_group_byte for its generation and serial, and
    // random numbers for every server from RAND_bytes, which returns 1 on success.
    std::vector<LegacyCoin> out(serials.size());
    for (size_t k = 0; k < serials.size(); ++k) {
      out[k].generation = generation;
      out[k].serial_number = serials[k];
      out[k].group = legacy_group_byte(generation, serials[k]);
      EXPECT_EQ(RAND_bytes(&out[k].an[0][0], sizeof out[k].an), 1);
    }
    return out;
  }
  // n consecutive serials starting at first.
  std::vector<uint32_t> v1_serials(uint32_t first, size_t n) {
    std::vector<uint32_t> s;
    for (size_t k = 0; k < n; ++k) s.push_back(first + uint32_t(k));
    return s;
  }

  // The file as its format table lays it out: a ZBv1 stack (serials alternately quoted and bare)
  // or a ZBv2 file of 32 header bytes and 416-byte records.
  std::string write_file(const std::vector<LegacyCoin>& c) {
    // files_ numbers each file, so no two calls share a path. The first coin's generation picks
    // the format, so the vector must not be empty and its coins should share one generation.
    const std::string path = cl.dir() + "/legacy" + std::to_string(files_++) + (c[0].generation == 1 ? ".stack" : ".bin");
    std::string out;
    if (c[0].generation == 1) {
      out = "{\"zorbit\":[";
      for (size_t k = 0; k < c.size(); ++k) {
        const std::string sn = std::to_string(c[k].serial_number);
        // Even positions quote the serial and odd ones leave it bare, so one stack exercises both
        // spellings. Each coin lists one hex number per server and an "ed" of 0-0.
        out += std::string(k ? "," : "") + "{\"sn\":" + (k % 2 ? sn : "\"" + sn + "\"") + ",\"an\":[";
        for (int s = 0; s < kServerCount; ++s) out += std::string(s ? "," : "") + "\"" + hex(c[k].an[s], 16) + "\"";
        out += "],\"ed\":\"0-0\"}";
      }
      out += "]}";
    } else {
      // ZBv2 layout: 32 zero header bytes, then per coin a 416-byte record. The serial goes
      // big-endian in bytes 0 to 2, so only its low 24 bits are kept. The 400 bytes of numbers (16
      // per server) start at offset 16, and the rest stays zero.
      out.assign(32, '\0');
      for (const LegacyCoin& coin : c) {
        std::string rec(416, '\0');
        rec[0] = char(coin.serial_number >> 16);
        rec[1] = char(coin.serial_number >> 8);
        rec[2] = char(coin.serial_number);
        std::memcpy(rec.data() + 16, coin.an, 400);
        out += rec;
      }
    }
    EXPECT_TRUE(testsupport::write_file(path, out));
    return path;
  }
  // Writes the coins' file and makes them genuine on the servers named (all when empty).
  void register_coins(const std::vector<LegacyCoin>& c, const std::string& servers = "") {
    // The simulator reads the file at the given path, so the servers register exactly what was
    // written. With no server list, every server registers the coins.
    const std::string form = "file=" + enc(write_file(c)) + (servers.empty() ? "" : "&servers=" + servers);
    testsupport::HttpReply r = cl.sim_post("/legacy", form);
    ASSERT_EQ(r.status, 200) << r.body;
    // The reply must echo the generation and the count exactly, so a coin the simulator could not
    // read fails here.
    EXPECT_EQ(r.body, "{\"generation\":" + std::to_string(c[0].generation) + ",\"registered\":" +
                          std::to_string(c.size()) + "}");
  }

  ResultCode run(const std::vector<LegacyCoin>& c, const std::string& batch, CreditRunResult* r,
                 bool unencrypted = false, const CreditJournalHook& hook = {}) {
    // The task id is "task-" plus the batch id; notes_of finds a batch's notes by that tag in
    // Grade file names.
    ConvertContext ctx;
    ctx.wallet = wallet;
    ctx.task_id = "task-" + batch;
    ctx.batch_id = batch;
    ctx.unencrypted = unencrypted;
    return convert_credit_run(c.data(), c.size(), ctx, r, hook);
  }

  // Each server's state of a legacy coin: "unknown", "genuine" or "spent".
  std::vector<std::string> legacy_states(const LegacyCoin& c) {
    const std::string body = cl.sim_get("/legacy?generation=" + std::to_string(c.generation) +
                                        "&serial=" + std::to_string(c.serial_number)).body;
    std::vector<std::string> out;
    // Each quoted state word is taken in reply order, one per server, so a complete reply gives 25
    // entries.
    std::regex word("\"(unknown|genuine|spent)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), word); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
  // Requests of one command the servers received, all 25 together.
  long requests(const std::string& name) {
    // The group-10 counters hold rows per server and command. Summing every row with a matching
    // name gives the total over all 25 servers.
    const std::string body = cl.sim_get("/counters?group=10").body;
    std::regex row("\"name\":\"" + name + "\",\"requests\":([0-9]+)");
    long total = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it)
      total += std::stol((*it)[1]);
    return total;
  }

  // The notes of one batch in Grade (tagged with its task), each checked against the numbers the
  // servers hold for it.
  struct Notes {
    // count and units (the sum of coin_units) for the batch, per_code counts by denomination, and
    // the coins for the server checks.
    size_t count = 0;
    uint64_t units = 0;
    std::map<int, int> per_code;
    std::vector<Coin> coins;
  };
  Notes notes_of(const std::string& batch) {
    Notes n;
    std::vector<std::string> names;
    list_coin_files(wallet + "/Grade", &names);
    for (const std::string& f : names) {
      // Only files carrying this batch's quoted task tag count, so notes from other batches in the
      // same Grade folder are ignored.
      if (f.find("'task-" + batch + "'") == std::string::npos) continue;
      Coin c;
      EXPECT_EQ(coin_file_read(wallet + "/Grade/" + f, &c), RC_OK);
      ++n.count;
      n.units += coin_units(c);
      ++n.per_code[c.denomination];
      n.coins.push_back(c);
    }
    return n;
  }
  void expect_held_by_servers(const Notes& n) {
    for (const Coin& c : n.coins) {
      const std::vector<std::string> held = sim_numbers(c);
      // Every note must come back from exactly 25 servers, each holding the number the file has
      // for that server.
      ASSERT_EQ(held.size(), 25u);
      for (int s = 0; s < kServerCount; ++s)
        EXPECT_EQ(held[size_t(s)], hex(c.an[s], 16)) << "note " << c.serial_number << " server " << s;
    }
  }
  bool journal_exists(const std::string& batch) { return exists(credit_journal_path(wallet, batch)); }

  std::string wallet;
  // Numbers the legacy files so their paths stay distinct within one test.
  int files_ = 0;
};

TEST_F(ConvertCreditSim, BatchesBecomeNotesHeldUnderTheirNumbers) {
  // ZBv1 values by serial band: 1, 5, 25, 100 and 250 Zorbit.
  const uint32_t bands[5] = {1000, 2097153, 4194305, 6291457, 14680065};
  // mixed cycles through the five bands, k % 5 picking the band and k / 5 stepping within it. The
  // 1411 coins get distinct serials, 283 in the first band and 282 in each of the others.
  std::vector<uint32_t> mixed;
  for (uint32_t k = 0; k < 1411; ++k) mixed.push_back(bands[k % 5] + k / 5);
  const struct {
    const char* name;
    uint8_t generation;
    std::vector<uint32_t> serials;
    bool unencrypted;
    uint64_t remainder;  // units below one Zorbit, never minted
  } cases[] = {
      {"one ZBv1 coin", 1, {2097152 + 9}, false, 0},
      {"1411 ZBv1 coins of mixed values", 1, mixed, false, 0},
      {"8 ZBv2 coins, unencrypted", 2, v1_serials(1, 8), true, 0},
      {"1 ZBv2 coin", 2, {100}, false, 12500000},
  };
  int batch = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "b" + std::to_string(++batch);
    const std::vector<LegacyCoin> legacy = coins(c.generation, c.serials);
    ASSERT_NO_FATAL_FAILURE(register_coins(legacy));
    uint64_t value = 0;
    // The expected accepted value is the sum of legacy_coin_units over the batch.
    for (const LegacyCoin& l : legacy) value += legacy_coin_units(l);
    CreditRunResult r;
    ASSERT_EQ(run(legacy, id, &r, c.unencrypted), RC_OK);
    EXPECT_EQ(r.accepted, int(legacy.size()));
    EXPECT_EQ(r.counterfeit + r.undecided, 0);
    EXPECT_EQ(r.accepted_units, value);
    // Only the last case has a remainder. Its 12500000 units below one Zorbit are neither minted
    // nor in notes, so minted_units and the notes both equal value minus the remainder.
    EXPECT_EQ(r.unminted_remainder_units, c.remainder);
    EXPECT_EQ(r.minted_units, value - c.remainder);
    EXPECT_EQ(r.landed, 25);
    EXPECT_FALSE(r.journal_kept);
    EXPECT_FALSE(journal_exists(id));
    const Notes n = notes_of(id);
    EXPECT_EQ(n.units, value - c.remainder) << "notes worth the accepted value in whole Zorbit";
    EXPECT_EQ(int(n.count), r.notes_written);
    ASSERT_NO_FATAL_FAILURE(expect_held_by_servers(n));
    // Every note file records 25 authentic verdicts from the pickup.
    for (const Coin& note : n.coins)
      EXPECT_EQ(pown_counts(note.pown_status).authentic, 25) << "the pickup's verdicts are in the file";
    // Checks the first and last legacy coin, the same coin when there is one, for being spent on
    // all servers.
    for (size_t k : {size_t(0), legacy.size() - 1})
      EXPECT_EQ(legacy_states(legacy[k]), std::vector<std::string>(25, "spent"));
  }
}

TEST_F(ConvertCreditSim, ACreditOfOneMillionTwoHundredThousandSplitsIntoEveryDenomination) {
  // 1,234,567 Zorbit: 4,938 coins of 250, 2 of 25, 3 of 5 and 2 of 1, four 176 requests.
  std::vector<uint32_t> serials = v1_serials(14680065, 4938);
  // 4938 coins of 250 make 1,234,500, and two of 25, three of 5 and two of 1 add 67, giving
  // 1,234,567 Zorbit. The notes follow its digits from the units place: 7 of code 0, 6 of code 1,
  // and on up to one of code 6.
  for (uint32_t s : {4194305u, 4194306u, 2097153u, 2097154u, 2097155u, 7u, 8u}) serials.push_back(s);
  const std::vector<LegacyCoin> legacy = coins(1, serials);
  ASSERT_NO_FATAL_FAILURE(register_coins(legacy));
  CreditRunResult r;
  ASSERT_EQ(run(legacy, "big", &r), RC_OK);
  EXPECT_EQ(r.accepted_units, 1234567 * kUnitsPerZorbit);
  const Notes n = notes_of("big");
  EXPECT_EQ(n.per_code, (std::map<int, int>{{0, 7}, {1, 6}, {2, 5}, {3, 4}, {4, 3}, {5, 2}, {6, 1}}));
  EXPECT_EQ(n.units, 1234567 * kUnitsPerZorbit);
  // 25 servers times five 176 requests.
  EXPECT_EQ(requests("convert-authenticate"), 25 * (4 + 1))
      << "four batches of coins (their answers tell the credit) and the credit query after the notes";
}

TEST_F(ConvertCreditSim, ACodeWithoutCommonSerialNumbersMovesDown) {
  // 1,000 Zorbit is one note of code 3. For its first four 178 requests, two groups of twelve
  // servers each name other numbers, so no number has 13 votes; the count moves to code 2.
  const std::vector<LegacyCoin> legacy = coins(1, v1_serials(14680065, 4));
  ASSERT_NO_FATAL_FAILURE(register_coins(legacy));
  // Each fault covers twelve servers with count 48, twelve servers times four requests. The first
  // four 178 requests thus get lists from 800000 on one group and from 900000 on the other. Server
  // 24 answers as usual, so no serial reaches 13 votes.
  ASSERT_GT(cl.fault("kind=reply&status=250&group=10&command=178&count=48&servers=0,1,2,3,4,5,6,7,8,9,10,11&body=" +
                     serials_answer(800000)), 0);
  ASSERT_GT(cl.fault("kind=reply&status=250&group=10&command=178&count=48&servers=12,13,14,15,16,17,18,19,20,21,22,"
                     "23&body=" + serials_answer(900000)), 0);
  CreditRunResult r;
  ASSERT_EQ(run(legacy, "down", &r), RC_OK);
  const Notes n = notes_of("down");
  // With code 3 given up, the 1,000 Zorbit arrive as ten code-2 notes, still held on all servers.
  EXPECT_EQ(n.per_code, (std::map<int, int>{{2, 10}}));
  EXPECT_EQ(n.units, 1000 * kUnitsPerZorbit);
  ASSERT_NO_FATAL_FAILURE(expect_held_by_servers(n));
  EXPECT_EQ(requests("convert-get-sns"), 25 * 5) << "the first request, three retries, one for the lower code";
}

TEST_F(ConvertCreditSim, CoinsNotGenuineOnAQuorumAreCounterfeit) {
  const struct {
    const char* name;
    std::string servers;  // where the coin is genuine; "none" for nowhere
  } cases[] = {
      {"unregistered", "none"},
      {"credited by only 12 servers: credit 0", "0,1,2,3,4,5,6,7,8,9,10,11"},
  };
  uint32_t serial = 14680065;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters are reset per case, so each request count covers only that case.
    ASSERT_EQ(cl.sim_post("/reset", "what=counters").status, 200);
    const std::vector<LegacyCoin> legacy = coins(1, v1_serials(serial, 3));
    // The serial moves on by three each case, so no coin is reused and the batch id built from it
    // is distinct.
    serial += 3;
    // For "none" nothing is registered. The other case registers on twelve servers, one short of
    // 13.
    if (c.servers != "none") {
      ASSERT_NO_FATAL_FAILURE(register_coins(legacy, c.servers));
    }
    CreditRunResult r;
    ASSERT_EQ(run(legacy, "cf" + std::to_string(serial), &r), RC_OK);
    EXPECT_EQ(r.counterfeit, 3);
    // Three coins from the 250 band, so 750 Zorbit are rejected.
    EXPECT_EQ(r.rejected_units, 750 * kUnitsPerZorbit);
    EXPECT_EQ(r.verdicts, std::vector<LegacyVerdict>(3, LegacyVerdict::kCounterfeit));
    EXPECT_EQ(r.notes_written, 0);
    EXPECT_FALSE(journal_exists("cf" + std::to_string(serial)));
    // Only the 25 authenticate requests go out.
    EXPECT_EQ(requests("convert-authenticate"), 25) << "no credit to ask for, no serial numbers, no pickup";
    EXPECT_EQ(requests("convert-get-sns") + requests("convert-pickup"), 0);
  }
}

TEST_F(ConvertCreditSim, TheSameCoinsConvertedAgainAreCounterfeit) {
  const std::vector<LegacyCoin> legacy = coins(1, v1_serials(3000, 5));
  ASSERT_NO_FATAL_FAILURE(register_coins(legacy));
  CreditRunResult first, second;
  ASSERT_EQ(run(legacy, "once", &first), RC_OK);
  ASSERT_EQ(first.notes_written, 5);
  // The second run sends coins the first one spent, so all five are counterfeit and no note is
  // written.
  ASSERT_EQ(run(legacy, "twice", &second), RC_OK);
  EXPECT_EQ(second.counterfeit, 5);
  EXPECT_EQ(second.notes_written, 0);
  EXPECT_EQ(notes_of("twice").count, 0u);
  EXPECT_FALSE(journal_exists("twice"));

  // A coin listed twice in one batch is worth it once.
  std::vector<LegacyCoin> repeated = coins(1, v1_serials(3100, 2));
  // The third entry copies the first, numbers included; only the two distinct coins are
  // registered.
  repeated.push_back(repeated[0]);
  ASSERT_NO_FATAL_FAILURE(register_coins({repeated[0], repeated[1]}));
  CreditRunResult r;
  ASSERT_EQ(run(repeated, "repeat", &r), RC_OK);
  // The first listing is accepted and its copy is counterfeit, so the credit is two coins' worth,
  // 2 Zorbit.
  EXPECT_EQ(r.verdicts, (std::vector<LegacyVerdict>{LegacyVerdict::kAccepted, LegacyVerdict::kAccepted,
                                                    LegacyVerdict::kCounterfeit}));
  EXPECT_EQ(r.accepted_units, 2 * kUnitsPerZorbit);
  EXPECT_EQ(notes_of("repeat").units, 2 * kUnitsPerZorbit);
  EXPECT_FALSE(journal_exists("repeat"));
}

// Thirteen servers, 0 to 12; when their answers are lost, at most twelve can reply.
const char kThirteen[] = "0,1,2,3,4,5,6,7,8,9,10,11,12";

TEST_F(ConvertCreditSim, AuthenticateAnswersLostOnThirteenServersParkTheBatch) {
  // The coins are spent on every server, but only twelve said so. Nothing is counterfeit; the
  // journal keeps the transaction for the recovery.
  const std::vector<LegacyCoin> legacy = coins(1, v1_serials(5000, 2));
  ASSERT_NO_FATAL_FAILURE(register_coins(legacy));
  // Dropping the 176 answers on thirteen servers leaves twelve replies, below 13.
  ASSERT_GT(cl.fault(std::string("kind=drop&group=10&command=176&servers=") + kThirteen), 0);
  CreditRunResult r;
  // The run ends incomplete rather than judging the coins.
  ASSERT_EQ(run(legacy, "drop176", &r), RC_CONVERT_INCOMPLETE);
  EXPECT_EQ(r.verdicts, std::vector<LegacyVerdict>(2, LegacyVerdict::kUndecided));
  EXPECT_EQ(r.counterfeit, 0);
  EXPECT_TRUE(r.journal_kept);
  TransactionIds ids;
  std::vector<CreditTarget> outstanding;
  ASSERT_EQ(credit_journal_read(credit_journal_path(wallet, "drop176"), &ids, &outstanding), RC_OK);
  // The journal keeps the transaction ids but no outstanding targets, since no credit was decided.
  EXPECT_TRUE(outstanding.empty());
  EXPECT_EQ(legacy_states(legacy[0]), std::vector<std::string>(25, "spent"));
}

TEST_F(ConvertCreditSim, PickupAnswersLostOnThirteenServersKeepTheTargets) {
  // The notes are minted everywhere, twelve servers said so. The journal keeps the outstanding
  // targets with their numbers, and no note is written.
  const std::vector<LegacyCoin> legacy = coins(1, v1_serials(6000, 3));
  ASSERT_NO_FATAL_FAILURE(register_coins(legacy));
  // The 177 answers are dropped on the same thirteen servers.
  ASSERT_GT(cl.fault(std::string("kind=drop&group=10&command=177&servers=") + kThirteen), 0);
  CreditRunResult r;
  ASSERT_EQ(run(legacy, "drop177", &r), RC_CONVERT_INCOMPLETE);
  EXPECT_EQ(r.accepted, 3);
  EXPECT_EQ(r.notes_written, 0);
  EXPECT_EQ(r.unsaved_targets, 3u);
  // landed counts the 12 servers whose pickup answer arrived.
  EXPECT_EQ(r.landed, 12);
  TransactionIds ids;
  std::vector<CreditTarget> outstanding;
  ASSERT_EQ(credit_journal_read(credit_journal_path(wallet, "drop177"), &ids, &outstanding), RC_OK);
  ASSERT_EQ(outstanding.size(), 3u) << "three notes of 1 Zorbit";
  for (const CreditTarget& t : outstanding) {
    Coin c;
    c.denomination = t.denomination;
    c.serial_number = t.serial_number;
    std::memcpy(c.an, t.an, sizeof c.an);
    const std::vector<std::string> held = sim_numbers(c);
    ASSERT_EQ(held.size(), 25u);
    // Server 20 lies outside the thirteen whose answers were dropped. It holds each target under
    // the journal's numbers, so those targets can still be written as notes later.
    EXPECT_EQ(held[20], hex(t.an[20], 16)) << "the journal knows the numbers the servers minted";
  }
  EXPECT_EQ(notes_of("drop177").count, 0u);
}

TEST_F(ConvertCreditSim, AnUnknownTransactionWithNothingOutstandingFinishesTheJournal) {
  const std::vector<LegacyCoin> legacy = coins(1, v1_serials(7000, 2));
  ASSERT_NO_FATAL_FAILURE(register_coins(legacy));
  // The coins' 176 is answered honestly; the credit query after the notes meets 13 servers that
  // no longer know the transaction.
  const std::string thirteen = "servers=0,1,2,3,4,5,6,7,8,9,10,11,12";
  // Both faults hit servers 0 to 12. The zero-delay fault is used up by the first 13 requests, the
  // coins' own 176, so only the later credit query meets status 93.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=0&count=13&group=10&command=176&" + thirteen), 0);
  ASSERT_GT(cl.fault("kind=status&status=93&group=10&command=176&" + thirteen), 0);
  CreditRunResult r;
  // With nothing outstanding, the unknown transaction still ends OK and the journal is removed.
  ASSERT_EQ(run(legacy, "gone", &r), RC_OK);
  EXPECT_EQ(r.notes_written, 2);
  EXPECT_FALSE(journal_exists("gone"));
  EXPECT_EQ(notes_of("gone").units, 2 * kUnitsPerZorbit);
}

TEST_F(ConvertCreditSim, MalformedAnswersAreErrorsNeverCredit) {
  // Body layout: 20 zero hex digits, the credit as 16 hex digits, then the bitmap in hex.
  auto credit_body = [](uint64_t credit, const std::string& bitmap_hex) {
    char c[17];
    std::snprintf(c, sizeof c, "%016llx", (unsigned long long)credit);
    return std::string(20, '0') + c + bitmap_hex;
  };
  const struct {
    const char* name;
    int command;
    std::string body;
    int count;  // -1: every request
    ResultCode rc;
    LegacyVerdict verdict;
    size_t notes;
  } cases[] = {
      {"176 shorter than its credit", 176, std::string(34, '0'), -1, RC_CONVERT_INCOMPLETE,
       LegacyVerdict::kUndecided, 0},
      {"176 without its bitmap", 176, credit_body(kUnitsPerZorbit, ""), 25, RC_CONVERT_INCOMPLETE,
       LegacyVerdict::kUndecided, 0},
      {"176 overlong", 176, credit_body(kUnitsPerZorbit, "01") + std::string(60, 'e'), 25, RC_CONVERT_INCOMPLETE,
       LegacyVerdict::kAccepted, 0},
      {"177 without its bitmap", 177, credit_body(0, ""), -1, RC_CONVERT_INCOMPLETE, LegacyVerdict::kAccepted, 0},
      {"178 blocks past its end", 178, "01010101010101" "00" + std::string(400, 'a'), -1, RC_CONVERT_INCOMPLETE,
       LegacyVerdict::kAccepted, 0},
      {"178 overlong", 178, serials_answer(700000) + std::string(100, 'f'), -1, RC_OK, LegacyVerdict::kAccepted, 1},
  };
  // Each case uses a fresh 1-Zorbit coin and clears the faults first, so no leftover fault reaches
  // the next case.
  uint32_t serial = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
    const std::vector<LegacyCoin> legacy = coins(1, {serial++});  // 1 Zorbit
    ASSERT_NO_FATAL_FAILURE(register_coins(legacy));
    // Without a count the fault applies to every request; count 25 limits it to 25 requests.
    ASSERT_GT(cl.fault("kind=reply&status=250&group=10&command=" + std::to_string(c.command) + "&body=" + c.body +
                       (c.count > 0 ? "&count=" + std::to_string(c.count) : "")),
              0);
    const std::string id = "bad" + std::to_string(serial);
    CreditRunResult r;
    EXPECT_EQ(run(legacy, id, &r), c.rc);
    EXPECT_EQ(r.verdicts, std::vector<LegacyVerdict>{c.verdict});
    EXPECT_EQ(r.counterfeit, 0) << "a malformed answer never judges a coin";
    EXPECT_EQ(notes_of(id).count, c.notes);
    // The journal remains exactly when the run ends incomplete.
    EXPECT_EQ(journal_exists(id), c.rc != RC_OK);
    if (c.notes) {
      // The overlong 178 answer still yields its first serial, 700000, for the single note.
      EXPECT_EQ(notes_of(id).coins[0].serial_number, 700000u);
    }
  }
}

TEST_F(ConvertCreditSim, RefusalsBeforeAnythingIsSent) {
  const std::vector<LegacyCoin> legacy = coins(1, v1_serials(8000, 1));
  ASSERT_NO_FATAL_FAILURE(register_coins(legacy));
  const std::string empty_wallet = cl.dir() + "/Wallets/Empty";
  ASSERT_EQ(wallet_create_structure(empty_wallet), RC_OK);
  // An empty journal already sits under "taken"; it must be left byte for byte.
  ASSERT_EQ(credit_journal_write(TransactionIds(), credit_journal_path(wallet, "taken"), nullptr, 0), RC_OK);
  const std::string taken_before = testsupport::read_file(credit_journal_path(wallet, "taken"));
  const struct {
    const char* name;
    std::string wallet;
    std::string batch;
    bool rng_fails;
    ResultCode hook_rc;
    ResultCode rc;
  } cases[] = {
      {"no key coin", empty_wallet, "nokey", false, RC_OK, RC_NOT_FOUND},
      {"a journal under that id", wallet, "taken", false, RC_OK, RC_FILE},
      {"staging failed", wallet, "hook", false, RC_FILE, RC_FILE},
      {"random source failed", wallet, "rng", true, RC_OK, RC_ENCRYPTION},
      {"a batch id that leaves the folder", wallet, "../x", false, RC_OK, RC_INVALID_PARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable makes the random source fail for the "rng" case only, and it is unset after
    // each run.
    if (c.rng_fails) setenv("RESTCORE_TEST_RNG_FAIL", "1", 1);
    ConvertContext ctx;
    ctx.wallet = c.wallet;
    ctx.batch_id = c.batch;
    bool hook_ran = false;
    CreditRunResult r;
    // The hook must find the journal already written. Only the "staging failed" case reaches it,
    // as the hook_ran check shows, and its RC_FILE is the run's result.
    const ResultCode rc = convert_credit_run(legacy.data(), legacy.size(), ctx, &r, [&] {
      hook_ran = true;
      EXPECT_TRUE(exists(credit_journal_path(c.wallet, c.batch))) << "the journal exists before the staging";
      return c.hook_rc;
    });
    unsetenv("RESTCORE_TEST_RNG_FAIL");
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(hook_ran, c.hook_rc != RC_OK);
    // After every refusal except the id that was already taken and the id that leaves the folder,
    // no journal is left under that id.
    if (c.batch != "taken" && c.batch != "../x") {
      EXPECT_FALSE(exists(credit_journal_path(c.wallet, c.batch)));
    }
  }
  EXPECT_EQ(testsupport::read_file(credit_journal_path(wallet, "taken")), taken_before);
  // Across all five cases no 176 request was sent, and the coin is still genuine on every server.
  EXPECT_EQ(requests("convert-authenticate"), 0) << "nothing was sent";
  EXPECT_EQ(legacy_states(legacy[0]), std::vector<std::string>(25, "genuine"));
}

}  // namespace
