// The servers' lockers (group 8), driven by requests laid out by hand from the command table: put
// with sum (82) and put (80) hand coins to a locker under numbers nobody knows, peek (83) lists a
// locker, download (8) takes its coins out under numbers made from the caller's seed, and a
// locker's own number keys a request (encryption type 2). Every change is on disk before the
// answer leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "minted_sim.h"

using simtest::HandRequest;
using simtest::HandResponse;
using simtest::put;
using simtest::put_coin;
using simtest::random_number;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kLocker = 8;
constexpr uint8_t kDownload = 8, kPut = 80, kPutSum = 82, kPeek = 83;

// A locker number as a client derives one: 12 digest bytes, then FF FF FF FF.
Bytes new_locker() {
  Bytes n = random_number();
  std::memset(&n[12], 0xFF, 4);
  return n;
}

LockerNumber as_locker(const Bytes& b) {
  LockerNumber n;
  std::memcpy(n.data(), b.data(), n.size());
  return n;
}

Bytes xor_of(const std::vector<Bytes>& numbers) {
  Bytes acc(16, 0);
  for (const Bytes& n : numbers)
    for (size_t i = 0; i < 16; ++i) acc[i] ^= n[i];
  return acc;
}

// The tokens of an answer body: 5 bytes each, denomination and serial number.
std::vector<SimCoinId> tokens_in(const Bytes& body) {
  std::vector<SimCoinId> out;
  EXPECT_EQ(body.size() % 5, 0u);
  for (size_t at = 0; at + 5 <= body.size(); at += 5)
    out.push_back({int8_t(body[at]), uint32_t(body[at + 1]) << 24 | uint32_t(body[at + 2]) << 16 |
                                         uint32_t(body[at + 3]) << 8 | body[at + 4]});
  return out;
}

// MD5 over denomination, serial number (4 bytes, big-endian) and the seed.
Bytes seeded_number(SimCoinId coin, const Bytes& seed) {
  Bytes in;
  put_coin(&in, coin);
  put(&in, seed);
  Bytes out(16);
  EXPECT_EQ(md5(in.data(), in.size(), out.data()), RC_OK);
  return out;
}

// coins_: twelve of denomination 0, two of 1; the key coin is taken out into key_.
class LockerCommands : public simtest::MintedSim {
 protected:
  LockerCommands() : MintedSim({{0, 12}, {1, 2}, {-3, 1}}) {}

  void minted() override {
    key_ = coins_.back();
    coins_.pop_back();
  }

  // Keyed by the key coin (type 1), or by the locker number `locker` (type 2).
  HandRequest request(int server, uint8_t command, const Bytes& payload, uint8_t type = 1, const Bytes& locker = {},
                      uint8_t group = kLocker) {
    HandRequest r;
    r.server = uint8_t(server);
    r.group = group;
    r.command = command;
    r.enc_type = type;
    if (type == 2) {
      r.a.number = locker;
    } else {
      r.a = {key_.denomination, key_.serial, number(server, key_)};
    }
    r.payload = payload;
    return r;
  }
  // The request above, sent; the answer must arrive.
  HandResponse ask(int server, uint8_t command, const Bytes& payload, uint8_t type = 1, const Bytes& locker = {},
                   uint8_t group = kLocker) {
    HandRequest r = request(server, command, payload, type, locker, group);
    HandResponse resp = simtest::read_response(r, simtest::tcp_exchange(ports_[server], simtest::build(&r)));
    EXPECT_TRUE(resp.ok);
    return resp;
  }

  Bytes sum_payload(int server, const std::vector<SimCoinId>& coins, const Bytes& locker) {
    Bytes p;
    std::vector<Bytes> numbers;
    for (SimCoinId c : coins) {
      put_coin(&p, c);
      numbers.push_back(number(server, c));
    }
    put(&p, xor_of(numbers));
    put(&p, locker);
    return p;
  }

  static void put_record(Bytes* p, SimCoinId coin, const Bytes& presented, const Bytes& locker) {
    put_coin(p, coin);
    put(p, presented);
    put(p, locker);
  }

  static Bytes pair(const Bytes& a, const Bytes& b) {
    Bytes p = a;
    put(&p, b);
    return p;
  }

  // The locker's coins on the server as the table holds them; false when it never existed.
  bool contents(int server, const Bytes& locker, std::vector<SimCoinId>* out) {
    return app_->table().locker(server, as_locker(locker), out);
  }

  SimCoinId key_;  // the key coin of type-1 requests
};

TEST_F(LockerCommands, PutWithSumHandsTheCoinsToTheLockerUnderNumbersNobodyKnows) {
  const int server = 4;
  const Bytes locker = new_locker();
  std::vector<SimCoinId> coins = {coins_[0], coins_[1], coins_[12]};
  std::vector<Bytes> before;
  for (SimCoinId c : coins) before.push_back(number(server, c));
  HandResponse resp = ask(server, kPutSum, sum_payload(server, coins, locker));
  EXPECT_TRUE(resp.proven);
  EXPECT_EQ(resp.status, 241);
  EXPECT_TRUE(resp.plain.empty());
  for (size_t i = 0; i < coins.size(); ++i) {
    Bytes now = number(server, coins[i]);
    EXPECT_EQ(now.size(), 16u);
    EXPECT_NE(now, before[i]) << "the sender's number no longer spends the coin";
  }
  // The sender presenting the old numbers again cannot move the coins a second time.
  Bytes again;
  for (SimCoinId c : coins) put_coin(&again, c);
  put(&again, xor_of(before));
  put(&again, new_locker());
  EXPECT_EQ(ask(server, kPutSum, again).status, 242);

  CoinTable disk;
  ASSERT_EQ(disk.open(app_->table().folder()), RC_OK);
  std::vector<SimCoinId> held;
  ASSERT_TRUE(disk.locker(server, as_locker(locker), &held)) << "saved before the answer";
  EXPECT_EQ(std::set<SimCoinId>(held.begin(), held.end()), std::set<SimCoinId>(coins.begin(), coins.end()));
  EXPECT_FALSE(disk.locker(server + 1, as_locker(locker), nullptr)) << "other servers know nothing of it";
  EXPECT_EQ(number(server + 1, coins[0]).size(), 16u);
}

TEST_F(LockerCommands, PutWithSumThatDoesNotProveChangesNothing) {
  const int server = 7;
  const Bytes locker = new_locker();
  Bytes wrong_sum = sum_payload(server, {coins_[0], coins_[1]}, locker);
  wrong_sum[10] ^= 0x01;  // a bit of the sum
  Bytes unknown = sum_payload(server, {coins_[0]}, locker);
  unknown[1] ^= 0x40;  // the serial of a coin nobody minted
  Bytes twice;
  put_coin(&twice, coins_[2]);
  put_coin(&twice, coins_[2]);
  put(&twice, Bytes(16, 0));  // the coin cancels out of its own sum
  put(&twice, locker);
  Bytes short_trailer = sum_payload(server, {coins_[0]}, locker);
  short_trailer.pop_back();
  struct Case {
    const char* name;
    Bytes payload;
    uint8_t type;
    uint8_t status;
  } cases[] = {
      {"wrong sum", wrong_sum, 1, 242},
      {"a coin the server does not know", unknown, 1, 242},
      {"a coin listed twice", twice, 1, 198},
      {"not whole tokens before the trailer", short_trailer, 1, 198},
      {"the trailer alone", Bytes(32, 1), 1, 198},
      {"in clear", sum_payload(server, {coins_[0]}, locker), 0, 27},
  };
  std::vector<std::string> before;
  for (SimCoinId c : coins_) before.push_back(app_->control().numbers(c)[server]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandResponse resp = ask(server, kPutSum, c.payload, c.type);
    EXPECT_TRUE(resp.proven);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_TRUE(resp.plain.empty());
  }
  for (size_t i = 0; i < coins_.size(); ++i) EXPECT_EQ(app_->control().numbers(coins_[i])[server], before[i]);
  EXPECT_FALSE(contents(server, locker, nullptr)) << "no locker was made";
}

TEST_F(LockerCommands, PutJudgesEachCoinAndAnswersTheBitmap) {
  const int server = 11;
  const Bytes shared = new_locker();
  // Nine coins into one locker, passing at 0, 2, 3 and 8: bits 0, 2, 3 of byte 0 and bit 0 of byte 1.
  const std::set<size_t> passing = {0, 2, 3, 8};
  Bytes p;
  for (size_t i = 0; i < 9; ++i) {
    Bytes presented = number(server, coins_[i]);
    if (!passing.count(i)) presented[0] ^= 0x80;
    put_record(&p, coins_[i], presented, shared);
  }
  HandResponse resp = ask(server, kPut, p);
  EXPECT_TRUE(resp.proven);
  ASSERT_EQ(resp.status, 243);
  EXPECT_EQ(simtest::body_of(resp), Bytes({0x0D, 0x01}));
  std::vector<SimCoinId> held;
  ASSERT_TRUE(contents(server, shared, &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[0], coins_[2], coins_[3], coins_[8]}));

  // Batch: one locker per coin, every coin right.
  const Bytes l9 = new_locker(), l10 = new_locker();
  Bytes batch;
  put_record(&batch, coins_[9], number(server, coins_[9]), l9);
  put_record(&batch, coins_[10], number(server, coins_[10]), l10);
  EXPECT_EQ(ask(server, kPut, batch).status, 241);
  ASSERT_TRUE(contents(server, l9, &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[9]}));
  ASSERT_TRUE(contents(server, l10, &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[10]}));

  // Every coin wrong, a coin listed twice (the second record meets the number the first left),
  // and ragged payloads.
  Bytes none;
  put_record(&none, coins_[1], number(server, coins_[2]), shared);
  put_record(&none, coins_[0], number(server, coins_[1]), shared);
  EXPECT_EQ(ask(server, kPut, none).status, 242);
  Bytes twice;
  put_record(&twice, coins_[11], number(server, coins_[11]), shared);
  put_record(&twice, coins_[11], number(server, coins_[11]), l9);
  HandResponse t = ask(server, kPut, twice);
  ASSERT_EQ(t.status, 243);
  EXPECT_EQ(simtest::body_of(t), Bytes({0x01}));
  ASSERT_TRUE(contents(server, l9, &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[9]}));
  Bytes ragged = batch;
  ragged.pop_back();
  EXPECT_EQ(ask(server, kPut, ragged).status, 198);
  EXPECT_EQ(ask(server, kPut, {}).status, 198);
  EXPECT_EQ(ask(server, kPut, batch, 0).status, 27);
  ASSERT_TRUE(contents(server, shared, &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[0], coins_[2], coins_[3], coins_[8], coins_[11]}));
}

TEST_F(LockerCommands, DownloadInstallsSeededNumbersAndLeavesAnEmptyRecord) {
  const int server = 2;
  const Bytes locker = new_locker();
  std::vector<SimCoinId> coins = {coins_[12], coins_[0], coins_[5]};
  ASSERT_EQ(ask(server, kPutSum, sum_payload(server, coins, locker)).status, 241);

  HandResponse peek = ask(server, kPeek, locker);
  EXPECT_TRUE(peek.proven);
  ASSERT_EQ(peek.status, 250);
  // Token order: denomination, then serial number.
  const std::vector<SimCoinId> listed = {coins_[0], coins_[5], coins_[12]};
  EXPECT_EQ(tokens_in(simtest::body_of(peek)), listed);

  const Bytes seed = random_number();
  HandResponse down = ask(server, kDownload, pair(locker, seed));
  EXPECT_TRUE(down.proven);
  ASSERT_EQ(down.status, 250);
  EXPECT_EQ(tokens_in(simtest::body_of(down)), listed);
  CoinTable disk;
  ASSERT_EQ(disk.open(app_->table().folder()), RC_OK);
  for (SimCoinId c : coins) {
    Secret an;
    ASSERT_TRUE(disk.lookup(server, c, &an));
    EXPECT_EQ(Bytes(an.data(), an.data() + 16), seeded_number(c, seed)) << "saved before the answer";
  }
  std::vector<SimCoinId> held = {coins_[1]};
  ASSERT_TRUE(disk.locker(server, as_locker(locker), &held)) << "an emptied locker stays as a record";
  EXPECT_TRUE(held.empty());

  // Emptied: peek answers 179, a second download is a download of nothing, also under type 2.
  EXPECT_EQ(ask(server, kPeek, locker).status, 179);
  EXPECT_EQ(ask(server, kPeek, locker, 2, locker).status, 179);
  for (uint8_t type : {1, 2}) {
    HandResponse again = ask(server, kDownload, pair(locker, random_number()), type, locker);
    EXPECT_TRUE(again.proven);
    EXPECT_EQ(again.status, 250);
    EXPECT_TRUE(again.plain.empty());
  }
  EXPECT_EQ(number(server, coins[0]), seeded_number(coins[0], seed)) << "nothing more moved";

  // A locker this server never had: peek 179, download 250 with nothing, and no record made.
  const Bytes unknown = new_locker();
  EXPECT_EQ(ask(server, kPeek, unknown).status, 179);
  HandResponse none = ask(server, kDownload, pair(unknown, seed));
  EXPECT_EQ(none.status, 250);
  EXPECT_TRUE(none.plain.empty());
  EXPECT_FALSE(contents(server, unknown, nullptr));
  // Ragged payloads and clear requests.
  EXPECT_EQ(ask(server, kPeek, pair(locker, {1})).status, 198);
  EXPECT_EQ(ask(server, kDownload, locker).status, 198);
  EXPECT_EQ(ask(server, kPeek, locker, 0).status, 27);
  EXPECT_EQ(ask(server, kDownload, pair(locker, seed), 0).status, 27);
}

TEST_F(LockerCommands, DownloadMovesAtMost250TokensAndPeekListsThoseFirst) {
  const int server = 20;
  MintRequest m;
  m.batches = {{-2, 260}};
  MintResult minted;
  ASSERT_EQ(app_->control().mint(m, &minted), RC_OK);
  const Bytes locker = new_locker();
  Bytes p;
  for (const MintedCoin& c : minted.coins)
    put_record(&p, {c.denomination, c.serial}, number(server, {c.denomination, c.serial}), locker);
  ASSERT_EQ(ask(server, kPut, p).status, 241);
  HandResponse peek = ask(server, kPeek, locker);
  ASSERT_EQ(peek.status, 250);
  std::vector<SimCoinId> first = tokens_in(simtest::body_of(peek));
  ASSERT_EQ(first.size(), 250u);
  HandResponse down = ask(server, kDownload, pair(locker, random_number()), 2, locker);
  ASSERT_EQ(down.status, 250);
  EXPECT_EQ(tokens_in(simtest::body_of(down)), first) << "the download moves what the peek listed";
  HandResponse rest = ask(server, kDownload, pair(locker, random_number()));
  ASSERT_EQ(rest.status, 250);
  std::vector<SimCoinId> last = tokens_in(simtest::body_of(rest));
  ASSERT_EQ(last.size(), 10u);
  EXPECT_EQ(last.back().serial, minted.coins.back().serial);
  EXPECT_EQ(ask(server, kPeek, locker).status, 179);
}

TEST_F(LockerCommands, LockerNumberKeysRequestsForThatLockerOnly) {
  const int server = 15;
  const Bytes locker = new_locker();
  ASSERT_EQ(ask(server, kPutSum, sum_payload(server, {coins_[3]}, locker)).status, 241);

  // Type 2 proves the challenge with the locker's number and encrypts the answer under it.
  HandResponse peek = ask(server, kPeek, locker, 2, locker);
  EXPECT_TRUE(peek.proven);
  ASSERT_EQ(peek.status, 250);
  EXPECT_EQ(tokens_in(simtest::body_of(peek)), std::vector<SimCoinId>({coins_[3]}));

  // The same five leading bytes but another number: the challenge does not decrypt.
  Bytes impostor = locker;
  impostor[9] ^= 0x20;
  HandResponse wrong = ask(server, kPeek, locker, 2, impostor);
  EXPECT_EQ(wrong.status, 34);
  EXPECT_TRUE(wrong.plain.empty());
  // A locker that never existed here leaves no key to read the request with.
  const Bytes never = new_locker();
  EXPECT_EQ(ask(server, kDownload, pair(never, random_number()), 2, never).status, 25);
  EXPECT_EQ(ask(server + 1, kPeek, locker, 2, locker).status, 25) << "the locker lives on server 15 only";
  // A locker's number opens its locker's commands, not the coin commands.
  Bytes detect;
  put_coin(&detect, coins_[4]);
  put(&detect, number(server, coins_[4]));
  HandResponse coin_cmd = ask(server, 10, detect, 2, locker, 1);
  EXPECT_TRUE(coin_cmd.proven);
  EXPECT_EQ(coin_cmd.status, 27);
  std::vector<SimCoinId> held;
  ASSERT_TRUE(contents(server, locker, &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[3]})) << "refused requests moved nothing";
}

TEST_F(LockerCommands, LockersSurviveARestartAndOldStateFilesStillLoad) {
  const int server = 0;
  const Bytes locker = new_locker(), emptied = new_locker();
  ASSERT_EQ(ask(server, kPutSum, sum_payload(server, {coins_[6], coins_[7]}, locker)).status, 241);
  ASSERT_EQ(ask(server, kPutSum, sum_payload(server, {coins_[8]}, emptied)).status, 241);
  ASSERT_EQ(ask(server, kDownload, pair(emptied, random_number())).status, 250);
  Bytes held_number = number(server, coins_[6]);
  restart();
  std::vector<SimCoinId> held;
  ASSERT_TRUE(contents(server, locker, &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[6], coins_[7]}));
  EXPECT_EQ(number(server, coins_[6]), held_number);
  EXPECT_EQ(ask(server, kPeek, emptied, 2, emptied).status, 179) << "the empty record survives too";
  app_->stop();

  // A table written before lockers existed: "KSIMTBL1", id, count, records, CRC-32.
  Bytes v1 = {'K', 'S', 'I', 'M', 'T', 'B', 'L', '1', 3, 0, 0, 0, 1, 0, 0, 0, 0, 77};
  Bytes an = random_number();
  put(&v1, an);
  uint32_t crc = crc32_ieee(v1.data(), v1.size());
  for (int shift : {24, 16, 8, 0}) v1.push_back(uint8_t(crc >> shift));
  testsupport::TempDir old;
  {
    std::ofstream out(old.sub("server_03.dat"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(v1.data()), std::streamsize(v1.size()));
  }
  CoinTable t;
  ASSERT_EQ(t.open(old.path()), RC_OK);
  Secret got;
  ASSERT_TRUE(t.lookup(3, {0, 77}, &got));
  EXPECT_EQ(Bytes(got.data(), got.data() + 16), an);
  EXPECT_TRUE(t.lockers(3).empty());
  // A current file cut short inside its lockers is refused, not half read.
  ASSERT_TRUE(t.modify(3, [&](CoinEdit& e) { e.locker_put(as_locker(new_locker()), {0, 77}); }) == RC_OK);
  std::string path = old.sub("server_03.dat");
  std::string bytes = testsupport::read_file(path);
  ASSERT_EQ(bytes.compare(0, 8, "KSIMTBL3"), 0);
  // One token gone and the CRC made right again: the token count no longer fits the bytes.
  Bytes cut(bytes.begin(), bytes.end() - 9);
  uint32_t cut_crc = crc32_ieee(cut.data(), cut.size());
  for (int shift : {24, 16, 8, 0}) cut.push_back(uint8_t(cut_crc >> shift));
  bytes.assign(cut.begin(), cut.end());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  CoinTable damaged;
  EXPECT_EQ(damaged.open(old.path()), RC_CORRUPT_FILE);
}

TEST_F(LockerCommands, FaultsApplyToLockerCommandsAndADroppedDownloadHasMovedTheCoins) {
  const int server = 9;
  const Bytes locker = new_locker();
  ASSERT_EQ(ask(server, kPutSum, sum_payload(server, {coins_[0], coins_[1]}, locker)).status, 241);

  // A refused download moves nothing.
  FaultRule refuse;
  refuse.kind = FaultKind::kRefuse;
  refuse.servers = {server};
  refuse.group = kLocker;
  refuse.command = kDownload;
  refuse.status = 252;
  refuse.remaining = 1;
  app_->faults().add(refuse);
  EXPECT_EQ(ask(server, kDownload, pair(locker, random_number())).status, 252);
  std::vector<SimCoinId> held;
  ASSERT_TRUE(contents(server, locker, &held));
  EXPECT_EQ(held.size(), 2u);

  // A dropped download: the caller hears nothing, the server has moved the coins and saved them.
  FaultRule drop = refuse;
  drop.kind = FaultKind::kDropReply;
  app_->faults().add(drop);
  const Bytes seed = random_number();
  HandRequest r = request(server, kDownload, pair(locker, seed), 2, locker);
  CommandCounter counted = app_->counters().get(server, kLocker, kDownload);
  EXPECT_TRUE(simtest::tcp_exchange(ports_[server], simtest::build(&r), 1500).empty());
  CommandCounter now = app_->counters().get(server, kLocker, kDownload);
  EXPECT_EQ(now.applied, counted.applied + 1);
  EXPECT_EQ(now.unanswered, counted.unanswered + 1);
  CoinTable disk;
  ASSERT_EQ(disk.open(app_->table().folder()), RC_OK);
  ASSERT_TRUE(disk.locker(server, as_locker(locker), &held));
  EXPECT_TRUE(held.empty());
  for (SimCoinId c : {coins_[0], coins_[1]}) {
    Secret an;
    ASSERT_TRUE(disk.lookup(server, c, &an));
    EXPECT_EQ(Bytes(an.data(), an.data() + 16), seeded_number(c, seed));
  }

  // A forced status on a put: the put ran, the client sees the other status.
  FaultRule forced = refuse;
  forced.kind = FaultKind::kForceStatus;
  forced.command = kPutSum;
  forced.status = 242;
  app_->faults().add(forced);
  const Bytes other = new_locker();
  EXPECT_EQ(ask(server, kPutSum, sum_payload(server, {coins_[2]}, other)).status, 242);
  ASSERT_TRUE(contents(server, other, &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[2]}));
}

TEST_F(LockerCommands, EveryFaultKindShapesALockerDownload) {
  const int server = 13;
  struct Case {
    const char* name;
    FaultKind kind;
    bool answered;  // a whole answer arrives
    bool moved;     // the download ran
    bool intact;    // the answer proves the key and lists the coin as sent
  } cases[] = {
      {"down: nothing runs", FaultKind::kDown, false, false, false},
      {"delay: the honest answer, late", FaultKind::kDelay, true, true, true},
      {"corrupt-body: runs, the body damaged", FaultKind::kCorruptBody, true, true, false},
      {"bad-echo: runs, the proof wrong", FaultKind::kBadEcho, true, true, false},
      {"close-after-header: runs, the body cut off", FaultKind::kCloseAfterHeader, true, true, false},
  };
  size_t k = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimCoinId coin = coins_[k++];
    const Bytes locker = new_locker();
    ASSERT_EQ(ask(server, kPutSum, sum_payload(server, {coin}, locker)).status, 241);
    FaultRule rule;
    rule.kind = c.kind;
    rule.servers = {server};
    rule.group = kLocker;
    rule.command = kDownload;
    rule.delay_ms = 300;
    rule.remaining = 1;
    app_->faults().add(rule);
    const Bytes seed = random_number();
    HandRequest r = request(server, kDownload, pair(locker, seed), 2, locker);
    HandResponse resp = simtest::read_response(r, simtest::tcp_exchange(ports_[server], simtest::build(&r), 3000));
    EXPECT_EQ(resp.ok, c.answered);
    if (c.answered) {
      EXPECT_EQ(resp.status, 250);
    }
    Bytes honest = {uint8_t(coin.denomination), 0, 0, 0, uint8_t(coin.serial), '>', '>'};
    EXPECT_EQ(resp.proven && resp.plain == honest, c.intact);
    std::vector<SimCoinId> held;
    ASSERT_TRUE(contents(server, locker, &held));
    EXPECT_EQ(held.empty(), c.moved);
    EXPECT_EQ(number(server, coin) == seeded_number(coin, seed), c.moved);
  }
}

TEST_F(LockerCommands, Fix2OfACoinInALockerTakesItOut) {
  const int broken = 5;
  const Bytes locker = new_locker();
  SimCoinId coin = coins_[4];
  ASSERT_EQ(ask(broken, kPutSum, sum_payload(broken, {coin, coins_[5]}, locker)).status, 241);
  // Thirteen other servers vouch for the coin with the numbers they still hold.
  Bytes slots(100, 0);
  for (int s = 10; s < 23; ++s) {
    Bytes rec;
    put_coin(&rec, coin);
    put(&rec, number(s, coin));
    HandResponse t = ask(s, 40, rec, 1, {}, 2);
    ASSERT_EQ(t.status, 241) << s;
    Bytes voucher = simtest::body_of(t);
    ASSERT_EQ(voucher.size(), 4u);
    std::memcpy(&slots[size_t(s) * 4], voucher.data(), 4);
  }
  const Bytes fresh = random_number();
  Bytes fix;
  put_coin(&fix, coin);
  put(&fix, fresh);
  put(&fix, slots);
  ASSERT_EQ(ask(broken, 61, fix, 0, {}, 2).status, 241);
  EXPECT_EQ(number(broken, coin), fresh);
  std::vector<SimCoinId> held;
  ASSERT_TRUE(contents(broken, locker, &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[5]})) << "the fixed coin left the locker, the other stayed";
  CoinTable disk;
  ASSERT_EQ(disk.open(app_->table().folder()), RC_OK);
  ASSERT_TRUE(disk.locker(broken, as_locker(locker), &held));
  EXPECT_EQ(held, std::vector<SimCoinId>({coins_[5]}));
}

TEST_F(LockerCommands, ControlRouteShowsLockersByNumberOrKey) {
  // The key's number on server 0: MD5 of "0" followed by P-M, the last four bytes FF.
  const std::string key = "AB12-CD34-EF56";
  const std::string hashed = "0AB12-CD34";
  Bytes derived(16);
  ASSERT_EQ(md5(hashed.data(), hashed.size(), derived.data()), RC_OK);
  std::memset(&derived[12], 0xFF, 4);
  ASSERT_EQ(ask(0, kPutSum, sum_payload(0, {coins_[10]}, derived)).status, 241);
  int port = app_->control_port();
  std::string coin = "{\"denomination\":0,\"serial\":" + std::to_string(coins_[10].serial) + "}";

  auto by_key = testsupport::http_get(port, "/lockers?key=" + key + "&server=0");
  ASSERT_EQ(by_key.status, 200) << by_key.body;
  EXPECT_NE(by_key.body.find("\"server\":0,\"number\":\"" + simtest::to_hex(derived) +
                             "\",\"exists\":true,\"coin_count\":1,\"coins\":[" + coin + "]"),
            std::string::npos)
      << by_key.body;
  // Text after a second '-' plays no part; server 1 never had the locker.
  auto longer = testsupport::http_get(port, "/lockers?key=" + key + "-XYZ&server=0");
  EXPECT_NE(longer.body.find(coin), std::string::npos) << longer.body;
  auto one = testsupport::http_get(port, "/lockers?key=" + key + "&server=1");
  EXPECT_NE(one.body.find("\"exists\":false,\"coin_count\":0"), std::string::npos) << one.body;
  auto by_number = testsupport::http_get(port, "/lockers?number=" + simtest::to_hex(derived));
  EXPECT_NE(by_number.body.find(coin), std::string::npos);
  auto all = testsupport::http_get(port, "/lockers");
  EXPECT_NE(all.body.find(coin), std::string::npos);
  EXPECT_EQ(testsupport::http_get(port, "/lockers?number=12").status, 400);
  EXPECT_EQ(testsupport::http_get(port, "/lockers?number=" + simtest::to_hex(derived) + "&key=" + key).status, 400);
}

TEST(SimDataRoots, EveryDataRootGetsTheServerListAndAMintCanChooseOne) {
  testsupport::TempDir dir;
  SimApp app;
  SimOptions o;
  o.state_dir = dir.sub("state");
  o.ephemeral = true;
  o.data_roots = {dir.sub("alice"), dir.sub("bob")};
  std::string error;
  ASSERT_EQ(app.start(o, &error), RC_OK) << error;
  for (const std::string& root : o.data_roots)
    EXPECT_FALSE(testsupport::read_file(root + "/kovra_ips.csv").empty()) << root;
  int port = app.control_port();
  auto r = testsupport::http_post(port, "/mint", "denominations=0:2&root=1", "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(dir.sub("bob") + "/Wallets/Default/Bank/"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(dir.sub("alice")), std::string::npos);
  r = testsupport::http_post(port, "/mint", "denominations=0:1&root=0&folder=Wallets/Default/Import",
                             "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(dir.sub("alice") + "/Wallets/Default/Import/"), std::string::npos) << r.body;
  for (const char* form : {"denominations=0:1&root=2", "denominations=0:1&root=0&folder=/tmp/x",
                                  "denominations=0:1&root=0&folder=../elsewhere"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(testsupport::http_post(port, "/mint", form, "application/x-www-form-urlencoded").status, 400);
  }
  app.stop();
}

}  // namespace
