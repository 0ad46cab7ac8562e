// The servers' conversion commands (group 10), driven by requests laid out by hand from the
// command tables: 176 credits a genuine legacy coin to a transaction once and spends it, 177 mints
// notes from the credit (never twice, never past the credit), 178 names serial numbers every
// server agrees are free; and the legacy tables behind them, filled from legacy files or minted.
// Every change is on disk before the answer leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "legacy_files.h"
#include "sim_cipher.h"
#include "legacy_store.h"
#include "sim_app.h"
#include "support/test_support.h"
#include "wire_helpers.h"

using simtest::HandRequest;
using simtest::HandResponse;
using simtest::put;
using simtest::random_number;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kConvert = 10;
constexpr uint8_t kShardSwitch = 175, kAuthenticate = 176, kPickup = 177, kGetSns = 178;
constexpr uint64_t kZorbit = 100000000ULL;

uint64_t be64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

void put_be32(Bytes* p, uint32_t v) { put(p, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }

struct Legacy {
  uint8_t generation;
  uint32_t serial;
  uint8_t group;
};

class ConvertCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(simtest::start_ephemeral(app_.get(), dir_.sub("state"), &ports_));
    // Five first-generation coins, one of each value band, and one of the second generation.
    LegacyMintRequest m;
    m.folder = dir_.sub("minted");
    m.count = 5;
    m.generation = 1;
    LegacyMintResult r;
    ASSERT_EQ(app_->control().legacy_mint(m, &r), RC_OK);
    for (const LegacyCoinId& c : r.coins) v1_.push_back(c);
    m.generation = 2;
    m.count = 1;
    ASSERT_EQ(app_->control().legacy_mint(m, &r), RC_OK);
    v2_ = r.coins.back();
  }

  Bytes number(int server, LegacyCoinId c) {
    Bytes out;
    app_->legacy().read(server, [&](const ServerLegacy& s) {
      auto it = s.coins.find(c);
      if (it != s.coins.end()) out.assign(it->second.number.data(), it->second.number.data() + 16);
    });
    return out;
  }

  HandResponse ask(int server, uint8_t command, const Bytes& payload) {
    HandRequest r;
    r.server = uint8_t(server);
    r.group = kConvert;
    r.command = command;
    r.payload = payload;
    HandResponse resp = simtest::read_response(r, simtest::tcp_exchange(ports_[server], simtest::build(&r)));
    EXPECT_TRUE(resp.ok && resp.proven);
    return resp;
  }

  // 176 for the coins under `txn`: each presented with its number here (or `wrong` bytes).
  HandResponse authenticate(int server, const Bytes& txn, uint8_t generation, const std::vector<LegacyCoinId>& coins,
                            bool wrong_group = false, bool wrong_number = false) {
    Bytes p = txn;
    put(&p, {uint8_t(coins.size() >> 8), uint8_t(coins.size())});
    put(&p, Bytes(16, 0));
    p.push_back(generation);
    for (const LegacyCoinId& c : coins) {
      p.push_back(uint8_t(sim_legacy_group(c) ^ (wrong_group ? 2 : 0)));
      put_be32(&p, c.serial);
      Bytes n = number(server, c);
      if (wrong_number) n[0] ^= 1;
      put(&p, n);
    }
    return ask(server, kAuthenticate, p);
  }

  HandResponse pickup(int server, const Bytes& txn, const std::vector<std::pair<SimCoinId, Bytes>>& targets) {
    Bytes p = txn;
    for (const auto& [note, n] : targets) {
      p.push_back(uint8_t(note.denomination));
      put_be32(&p, note.serial);
      put(&p, n);
    }
    return ask(server, kPickup, p);
  }

  HandResponse get_serials(int server, const Bytes& txn, std::vector<uint8_t> blocks, std::vector<uint32_t> hints) {
    Bytes p = txn;
    blocks.resize(7, 0);
    hints.resize(7, 0);
    put(&p, blocks);
    for (uint32_t h : hints) put_be32(&p, h);
    put(&p, Bytes(4, 0));
    return ask(server, kGetSns, p);
  }

  // 175 with the sources presented with their numbers here and the notes (code, serial).
  HandResponse shard_switch(int server, uint32_t session_id, const Bytes& session, const std::vector<LegacyCoinId>& sources,
                            const std::vector<SimCoinId>& notes) {
    Bytes p;
    put_be32(&p, session_id);
    p.push_back(sources.empty() ? 1 : sources[0].generation);
    p.push_back(0);
    put(&p, {uint8_t(sources.size() >> 8), uint8_t(sources.size())});
    for (const LegacyCoinId& c : sources) {
      p.push_back(sim_legacy_group(c));
      put_be32(&p, c.serial);
      put(&p, number(server, c));
    }
    put(&p, session);
    put(&p, {uint8_t(notes.size() >> 8), uint8_t(notes.size())});
    for (const SimCoinId& n : notes) {
      p.push_back(uint8_t(n.denomination));
      put_be32(&p, n.serial);
    }
    return ask(server, kShardSwitch, p);
  }
  static int minted(const HandResponse& r) {
    const Bytes b = simtest::body_of(r);
    return b.size() < 2 ? -1 : b[0] << 8 | b[1];
  }
  static uint64_t credit(const HandResponse& r) { return be64(simtest::body_of(r), 10); }
  static uint8_t bits(const HandResponse& r) { return simtest::body_of(r).at(18); }

  testsupport::TempDir dir_;
  std::unique_ptr<SimApp> app_ = std::make_unique<SimApp>();
  std::vector<int> ports_;
  std::vector<LegacyCoinId> v1_;  // serials cycle through the five value bands: 1, 5, 25, 100, 250 Zorbit
  LegacyCoinId v2_;
};

TEST_F(ConvertCommands, AuthenticateCreditsAGenuineCoinOncePerTransaction) {
  const int server = 3;
  const Bytes a = random_number(), b = random_number();
  ASSERT_EQ(sim_legacy_group(v1_[4]), 2) << "the 250 Zorbit band is group 2";
  HandResponse r = authenticate(server, a, 1, {v1_[0], v1_[4]});
  ASSERT_EQ(r.status, 250);
  EXPECT_EQ(simtest::body_of(r).size(), 19u);
  EXPECT_EQ(bits(r), 0x03);
  EXPECT_EQ(credit(r), 251 * kZorbit);
  // Presented again under the same transaction: credited, not twice.
  r = authenticate(server, a, 1, {v1_[4], v1_[0]});
  EXPECT_EQ(bits(r), 0x03);
  EXPECT_EQ(credit(r), 251 * kZorbit);
  // Spent: another transaction gets nothing for it.
  r = authenticate(server, b, 1, {v1_[0]});
  EXPECT_EQ(bits(r), 0x00);
  EXPECT_EQ(credit(r), 0u);
  // A wrong group byte, a wrong number or the wrong generation credits nothing.
  EXPECT_EQ(bits(authenticate(server, b, 1, {v1_[1]}, true)), 0x00);
  EXPECT_EQ(bits(authenticate(server, b, 1, {v1_[1]}, false, true)), 0x00);
  EXPECT_EQ(bits(authenticate(server, b, 2, {v1_[1]})), 0x00);
  r = authenticate(server, b, 2, {v2_});
  EXPECT_EQ(bits(r), 0x01);
  EXPECT_EQ(credit(r), 8512500000ULL);
  // Without coins: the credit, or 93 for a transaction the server does not know.
  EXPECT_EQ(credit(authenticate(server, a, 1, {})), 251 * kZorbit);
  EXPECT_EQ(authenticate(server, random_number(), 1, {}).status, 93);
  EXPECT_EQ(authenticate(server + 1, a, 1, {}).status, 93) << "every server keeps its own transactions";
  // A count that does not match the records is malformed.
  Bytes bad = a;
  put(&bad, {0, 2});
  put(&bad, Bytes(17, 0));
  EXPECT_EQ(ask(server, kAuthenticate, bad).status, 198);

  LegacyStore disk;
  ASSERT_EQ(disk.open(dir_.sub("state")), RC_OK);
  const std::vector<LegacyState> states = disk.states(v1_[0]);
  EXPECT_EQ(states[server], LegacyState::kSpent) << "saved before the answer";
  EXPECT_EQ(states[server + 1], LegacyState::kGenuine);
}

TEST_F(ConvertCommands, PickupMintsWhileTheCreditCoversThemAndNeverTwice) {
  const int server = 9;
  const Bytes txn = random_number();
  ASSERT_EQ(credit(authenticate(server, txn, 2, {v2_})), 8512500000ULL);  // 85.125 Zorbit
  const uint32_t first = app_->table().next_serial();
  std::vector<std::pair<SimCoinId, Bytes>> notes;
  for (uint32_t k = 0; k < 9; ++k) notes.push_back({{1, first + k}, random_number()});  // 9 x 10 Zorbit
  HandResponse r = pickup(server, txn, notes);
  ASSERT_EQ(r.status, 250);
  ASSERT_EQ(simtest::body_of(r).size(), 20u);
  EXPECT_EQ(simtest::body_of(r)[18], 0xFF) << "the first eight fit the credit";
  EXPECT_EQ(simtest::body_of(r)[19], 0x00);
  EXPECT_EQ(credit(r), 512500000u);
  CoinTable disk;
  ASSERT_EQ(disk.open(app_->table().folder()), RC_OK);
  Secret an;
  ASSERT_TRUE(disk.lookup(server, {1, first}, &an)) << "minted and saved before the answer";
  EXPECT_EQ(Bytes(an.data(), an.data() + 16), notes[0].second);
  EXPECT_FALSE(disk.contains(server + 1, {1, first})) << "only where it was picked up";

  // The same pickup again: the eight are minted, nothing more is debited.
  r = pickup(server, txn, notes);
  EXPECT_EQ(simtest::body_of(r)[18], 0xFF);
  EXPECT_EQ(credit(r), 512500000u);
  // A target the credit cannot cover, alone: 92. A note that exists already is not minted again.
  EXPECT_EQ(pickup(server, txn, {{{1, first + 20}, random_number()}}).status, 92);
  r = pickup(server, txn, {{{0, first + 21}, random_number()}, {{1, first}, random_number()}});
  EXPECT_EQ(bits(r), 0x01) << "a number not its own does not make the minted note";
  EXPECT_EQ(credit(r), 412500000u);
  EXPECT_EQ(pickup(server, random_number(), notes).status, 93);
}

TEST_F(ConvertCommands, GetSerialsNamesNumbersFreeOnEveryServer) {
  const Bytes txn = random_number();
  for (int server : {2, 17}) ASSERT_EQ(authenticate(server, txn, 1, {v1_[0]}).status, 250);
  HandResponse a = get_serials(2, txn, {0, 255, 0, 1}, {});
  HandResponse b = get_serials(17, txn, {0, 255, 0, 1}, {});
  ASSERT_EQ(a.status, 250);
  const Bytes body = simtest::body_of(a);
  EXPECT_EQ(body, simtest::body_of(b)) << "honest servers name the same numbers";
  ASSERT_EQ(body.size(), 8u + 255 * 16 + 16);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 7), (Bytes{1, 1, 1, 1, 1, 1, 1}));
  const uint32_t first = uint32_t(body[8]) << 24 | uint32_t(body[9]) << 16 | uint32_t(body[10]) << 8 | body[11];
  EXPECT_EQ(first, app_->table().next_serial());
  // A free hinted range is answered with type 0, an occupied one with numbers from the counter.
  HandResponse free_range = get_serials(2, txn, {4}, {900000});
  EXPECT_EQ(simtest::body_of(free_range).size(), 8u);
  EXPECT_EQ(simtest::body_of(free_range)[0], 0);
  MintRequest m;
  m.batches = {{0, 1}};
  MintResult minted;
  ASSERT_EQ(app_->control().mint(m, &minted), RC_OK);
  HandResponse taken = get_serials(2, txn, {4}, {minted.coins[0].serial});
  EXPECT_EQ(simtest::body_of(taken)[0], 1);
  EXPECT_EQ(simtest::body_of(taken).size(), 8u + 4 * 16);
  EXPECT_EQ(get_serials(2, random_number(), {1}, {}).status, 93);
  EXPECT_EQ(ask(2, kGetSns, Bytes(54, 0)).status, 198);
}

TEST_F(ConvertCommands, LegacyFilesRegisterTheirCoinsOnTheNamedServers) {
  // A stack as the format table allows it: the "zb" key, quoted and bare serials, members to skip.
  std::vector<Bytes> numbers;
  std::string an = "[";
  for (int s = 0; s < 25; ++s) {
    numbers.push_back(random_number());
    an += std::string(s ? "," : "") + "\"" + simtest::to_hex(numbers.back()) + "\"";
  }
  an += "]";
  const std::string stack = "{\"note\":\"a \\\"quoted\\\" [text]\",\"zb\":[{\"sn\":\"6300000\",\"x\":{\"y\":[1,{}]},"
                            "\"an\":" + an + ",\"ed\":\"3-2030\"},{\"an\":" + an + ",\"sn\":12},{\"sn\":16777217,\"an\":" +
                            an + "}]}";
  const std::string path = dir_.sub("hand.stack");
  ASSERT_TRUE(testsupport::write_file(path, stack));
  uint8_t generation = 0;
  size_t registered = 0;
  ASSERT_EQ(app_->control().legacy_register(path, {0, 1, 2}, &generation, &registered), RC_OK);
  EXPECT_EQ(generation, 1);
  EXPECT_EQ(registered, 2u) << "serial 16,777,217 is no coin";
  std::vector<LegacyState> states = app_->legacy().states({1, 6300000});
  EXPECT_EQ(states[2], LegacyState::kGenuine);
  EXPECT_EQ(states[3], LegacyState::kUnknown);
  EXPECT_EQ(number(1, {1, 12}), numbers[1]);
  EXPECT_EQ(app_->control().legacy_json({1, 12}).rfind(
                "{\"generation\":1,\"serial\":12,\"states\":[\"genuine\",\"genuine\",\"genuine\",\"unknown\"", 0),
            0u);

  // Minted files read back with the same reader; a ZBv2 file must start with byte 0.
  std::vector<SimLegacyCoin> back;
  LegacyMintRequest m;
  m.generation = 2;
  m.count = 3;
  m.per_file = 2;
  m.folder = dir_.sub("v2");
  LegacyMintResult r;
  ASSERT_EQ(app_->control().legacy_mint(m, &r), RC_OK);
  ASSERT_EQ(r.files.size(), 2u);
  ASSERT_EQ(sim_read_legacy_file(r.files[0], &back), RC_OK);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].id.serial, r.coins[0].serial);
  EXPECT_EQ(testsupport::read_file(r.files[0]).size(), 32u + 2 * 416);
  std::string bytes = testsupport::read_file(r.files[1]);
  bytes[0] = 1;
  ASSERT_TRUE(testsupport::write_file(dir_.sub("not-legacy.bin"), bytes));
  EXPECT_EQ(sim_read_legacy_file(dir_.sub("not-legacy.bin"), &back), RC_INVALID_PARAM);
  EXPECT_EQ(app_->control().legacy_register(dir_.sub("not-legacy.bin"), {}, &generation, &registered),
            RC_INVALID_PARAM);

  // Forgetting the transactions keeps spent coins spent.
  const Bytes txn = random_number();
  ASSERT_EQ(bits(authenticate(0, txn, 1, {{1, 12}})), 0x01);
  ASSERT_EQ(app_->control().reset("transactions"), RC_OK);
  EXPECT_EQ(authenticate(0, txn, 1, {}).status, 93);
  EXPECT_EQ(app_->legacy().states({1, 12})[0], LegacyState::kSpent);
}

TEST(ConvertCli, LegacyCommandMintsAndReportsWithoutARunningSimulator) {
  testsupport::TempDir dir;
  const std::string state = dir.sub("state");
  auto run = [&](std::vector<std::string> args, int* rc) {
    testsupport::Child c;
    std::vector<std::string> argv = {KOVRA_SIM_BIN, "legacy", "--state", state};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir.sub("cli.out");
    unlink(out.c_str());
    EXPECT_TRUE(c.start(argv, {}, out));
    *rc = c.wait(30000);
    return testsupport::read_file(out);
  };
  int rc = -1;
  const std::string minted =
      run({"--generation", "1", "--count", "4", "--per_file", "2", "--folder", dir.sub("coins")}, &rc);
  ASSERT_EQ(rc, 0) << minted;
  EXPECT_NE(minted.find("\"minted\":4"), std::string::npos) << minted;
  const std::string file = dir.sub("coins") + "/zbv1-1-2.stack";
  ASSERT_TRUE(testsupport::file_exists(file)) << minted;
  const std::string again = run({"--file", file, "--servers", "5"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(again.find("{\"generation\":1,\"registered\":2}"), std::string::npos) << again;
  const std::string states = run({"--generation", "1", "--serial", "1"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(states.find("\"states\":[\"genuine\""), std::string::npos) << states;
  EXPECT_NE(run({"--file", dir.sub("missing.stack")}, &rc).find("cannot read"), std::string::npos);
  EXPECT_NE(rc, 0);
}


TEST_F(ConvertCommands, ShardSwitchSpendsItsSourcesOnceAndMintsDerivedNumbers) {
  const int server = 3;
  const Bytes session = random_number();
  // 1 + 5 Zorbit of sources; five notes of 1 fit, the note of 10 after them does not.
  const std::vector<LegacyCoinId> sources = {v1_[0], v1_[1]};
  std::vector<SimCoinId> notes;
  for (uint32_t k = 0; k < 5; ++k) notes.push_back({0, 880000 + k});
  notes.push_back({1, 880100});

  // Session 0 is a dry run: the count, and nothing changes.
  HandResponse dry = shard_switch(server, 0, session, sources, notes);
  ASSERT_EQ(dry.status, 250);
  EXPECT_EQ(minted(dry), 5);
  EXPECT_EQ(simtest::body_of(dry).at(2), 0x03) << "both sources taken";
  EXPECT_EQ(app_->legacy().states(v1_[0])[server], LegacyState::kGenuine);
  EXPECT_FALSE(app_->table().contains(server, notes[0]));

  HandResponse live = shard_switch(server, 0x1234, session, sources, notes);
  ASSERT_EQ(live.status, 250);
  EXPECT_EQ(minted(live), 5);
  EXPECT_EQ(app_->legacy().states(v1_[1])[server], LegacyState::kSpent);
  EXPECT_FALSE(app_->table().contains(server, notes[5]));
  for (int k : {0, 4}) {
    uint8_t in[16] = {0};
    in[1] = uint8_t(notes[size_t(k)].serial >> 24);
    in[2] = uint8_t(notes[size_t(k)].serial >> 16);
    in[3] = uint8_t(notes[size_t(k)].serial >> 8);
    in[4] = uint8_t(notes[size_t(k)].serial);
    std::memcpy(in + 5, session.data() + 5, 11);
    uint8_t want[16];
    ASSERT_EQ(sim_md5(in, 16, want), RC_OK);
    Secret held;
    ASSERT_TRUE(app_->table().lookup(server, notes[size_t(k)], &held));
    EXPECT_EQ(std::memcmp(held.data(), want, 16), 0) << "the number derives from the session value";
  }

  // A repeat answers the same notes minted and mints nothing more; another session meets spent
  // sources; other servers are untouched.
  EXPECT_EQ(minted(shard_switch(server, 0x5678, session, sources, notes)), 5);
  HandResponse other = shard_switch(server, 0x9, random_number(), sources, {{0, 880200}});
  EXPECT_EQ(minted(other), 0);
  EXPECT_EQ(simtest::body_of(other).at(2), 0x00);
  EXPECT_EQ(app_->legacy().states(v1_[1])[server + 1], LegacyState::kGenuine);

  // A body whose counts do not match its length is refused.
  Bytes bad(30, 0);
  bad[4] = 1;
  bad[7] = 1;
  EXPECT_EQ(ask(server, kShardSwitch, bad).status, 198);
}

}  // namespace
