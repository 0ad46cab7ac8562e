// The simulator's state folder, server list, coin files and control endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "cluster.h"
#include "coin_table.h"
#include "coins/coin_file.h"
#include "net/discovery.h"
#include "runtime/fs.h"
#include "sim_app.h"
#include "support/test_support.h"
#include "wire_helpers.h"

namespace {

using testsupport::TempDir;

// Path of the simulator executable, from the KOVRA_SIM_BIN macro; the served child and every
// command-line run start it.
std::string sim_bin() { return KOVRA_SIM_BIN; }

// Runs the command line to its end and returns what it printed.
std::string run_cli(const std::vector<std::string>& args, int* exit_code, const TempDir& dir) {
  // Starts the executable with `args` after it, sends its output to cli.out in the test folder and
  // waits with a limit of 30000. EXPECT is used instead of ASSERT because gtest's ASSERT macros
  // only compile in functions that return void.
  testsupport::Child c;
  std::vector<std::string> argv = {sim_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = dir.sub("cli.out");
  // Every call shares cli.out, so the old copy is removed first. Otherwise a run that writes
  // nothing would return the previous run's text.
  unlink(out.c_str());
  EXPECT_TRUE(c.start(argv, {}, out));
  *exit_code = c.wait(30000);
  return testsupport::read_file(out);
}

bool wait_for_file(const std::string& path, int ms) {
  // Polls every 20 ms (usleep of 20000 microseconds), so ms = 10000 allows 500 checks. Time spent
  // in the check itself is not counted, so the real wait can be longer.
  for (int waited = 0; waited < ms; waited += 20) {
    if (testsupport::file_exists(path)) return true;
    usleep(20000);
  }
  return false;
}

// A served child mints through the command line and is then killed. An in-process SimApp reopened
// on the same folder must give back identical numbers, still prove them and continue the serial
// count.
TEST(SimState, RestartAfterAKillKeepsEveryCoinsNumbers) {
  TempDir dir;
  std::string state = dir.sub("state");
  std::string ports_file = dir.sub("ports");
  testsupport::Child sim;
  // The --ports-file appears only once the child has written it, so waiting for it is how the test
  // knows the child is ready for command-line calls.
  ASSERT_TRUE(sim.start({sim_bin(), "serve", "--state", state, "--ephemeral", "--ports-file", ports_file}, {},
                        dir.sub("sim1.out")));
  ASSERT_TRUE(wait_for_file(ports_file, 10000)) << testsupport::read_file(dir.sub("sim1.out"));
  int rc = -1;
  // Batches are denomination:count, giving 20 coins of 0, 5 of 3 and 5 of -8. Serials run on
  // across batches, so the last one is 30.
  std::string minted = run_cli({"mint", "--state", state, "--denominations", "0:20,3:5,-8:5"}, &rc, dir);
  ASSERT_EQ(rc, 0) << minted;
  ASSERT_NE(minted.find("\"serial\":30"), std::string::npos) << minted;
  std::vector<std::string> before;
  for (uint32_t sn = 1; sn <= 30; ++sn) {
    // Rebuilds each serial's batch from the mint order: 1–20 are denomination 0, 21–25 are 3 and
    // 26–30 are -8. For example, serial 23 is denomination 3.
    int den = sn <= 20 ? 0 : sn <= 25 ? 3 : -8;
    before.push_back(run_cli({"coin", "--state", state, "--denomination", std::to_string(den), "--serial",
                              std::to_string(sn)}, &rc, dir));
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(before.back().find("null"), std::string::npos) << before.back();
  }
  sim.kill_now(9);  // no orderly save: what a mint promised must already be on disk
  sim.wait(5000);

  SimApp app;
  SimOptions o;
  o.state_dir = state;
  o.ephemeral = true;
  std::string error;
  // This start succeeding shows the killed child did not leave the folder looking in use, which
  // SecondSimulatorOnTheSameFolderIsRefused would otherwise report as RC_BUSY.
  ASSERT_EQ(app.start(o, &error), RC_OK) << error;
  for (uint32_t sn = 1; sn <= 30; ++sn) {
    int8_t den = sn <= 20 ? 0 : sn <= 25 ? 3 : -8;
    std::vector<std::string> numbers = app.control().numbers({den, sn});
    // numbers_json plus a newline must equal the command line's printed line byte for byte.
    EXPECT_EQ(numbers_json({den, sn}, numbers) + "\n", before[sn - 1]) << "serial " << sn;
  }
  // A request keyed with a number from before the restart is still proven on every server.
  std::vector<int> ports = app.server_ports();
  std::vector<std::string> numbers = app.control().numbers({3, 21});
  // Sends one hand-built request to each server 0–24, carrying coin 3:21 and that server's own
  // number decoded from hex. A 250 with proven set is required from every server.
  for (int s = 0; s < 25; ++s) {
    simtest::HandRequest r;
    r.server = uint8_t(s);
    r.enc_type = 1;
    r.a = {3, 21, simtest::from_hex(numbers[s])};
    simtest::HandResponse resp = simtest::read_response(r, simtest::tcp_exchange(ports[s], simtest::build(&r)));
    EXPECT_EQ(resp.status, 250) << "server " << s;
    EXPECT_TRUE(resp.proven) << "server " << s;
  }
  // Serial numbers keep counting from where they stopped.
  MintRequest m;
  // Mints one coin of denomination 1. Serials 1–30 are taken, so it must get 31 even across the
  // restart.
  m.batches = {{1, 1}};
  MintResult r;
  ASSERT_EQ(app.control().mint(m, &r), RC_OK);
  EXPECT_EQ(r.coins[0].serial, 31u);
}

TEST(SimState, DamagedTableFileIsRefusedNotEmptied) {
  TempDir dir;
  {
    // Mints three coins of denomination 0 through a SimControl given no second object, then lets
    // the table close at the end of the block.
    CoinTable t;
    ASSERT_EQ(t.open(dir.path()), RC_OK);
    SimControl ops(&t, nullptr);
    MintRequest m;
    m.batches = {{0, 3}};
    ASSERT_EQ(ops.mint(m, nullptr), RC_OK);
  }
  std::string path = dir.sub("server_07.dat");
  std::string bytes = testsupport::read_file(path);
  // 17 + 3 × 21 + 4 + 4 = 88 bytes in all, with 21 bytes per coin record.
  ASSERT_EQ(bytes.size(), 17u + 3 * 21 + 4 + 4) << "three coins, a locker count of 0, the CRC";
  // Byte 20 lies inside the first coin's bytes (17–37). Flipping one bit there must fail the
  // file's check on open.
  bytes[20] ^= 0x40;
  ASSERT_TRUE(testsupport::write_file(path, bytes));
  CoinTable t;
  // The open must refuse with RC_CORRUPT_FILE instead of starting with an empty table.
  EXPECT_EQ(t.open(dir.path()), RC_CORRUPT_FILE);
  EXPECT_EQ(testsupport::read_file(path), bytes) << "the damaged file must be left for inspection";
}

// Returns a kAnBytes secret with every byte equal to `fill`, so each version of a number is told
// apart by its fill. For example, the put below uses 1 and the first edit uses 2.
Secret number_of(uint8_t fill) {
  Secret an(kAnBytes);
  std::memset(an.data(), fill, kAnBytes);
  return an;
}

// A change of coins is appended to the server's log, not a rewrite of its whole file: a reopen
// replays it, a torn last entry (a kill mid-write) is dropped, and a log the file already holds
// (the file was saved whole after it, a kill before the log was emptied) is never replayed over it.
TEST(SimState, CoinChangesSurviveAReopenThroughTheLogAndAFoldedLogIsNotReplayed) {
  TempDir dir;
  const std::string state = dir.sub("state");
  {
    CoinTable t;
    ASSERT_EQ(t.open(state), RC_OK);
    // Puts three coins 0:1–0:3 on server 4, all with fill 1, and the save writes them into
    // server_04.dat as a whole.
    for (uint32_t sn = 1; sn <= 3; ++sn) ASSERT_TRUE(t.put(4, {0, sn}, number_of(1)));
    ASSERT_EQ(t.save(), RC_OK);
    const std::string file_before = testsupport::read_file(state + "/server_04.dat");
    // Each modify call is one log entry. This one holds three edits; the call on the next
    // statement is the second entry, which the tear removes.
    ASSERT_EQ(t.modify(4, [](CoinEdit& e) {
      e.set({0, 1}, number_of(2));
      e.remove({0, 2});
      e.install({1, 9}, number_of(3));
    }), RC_OK);
    EXPECT_EQ(testsupport::read_file(state + "/server_04.dat"), file_before);  // only the log grew
    ASSERT_EQ(t.modify(4, [](CoinEdit& e) { e.set({0, 3}, number_of(4)); }), RC_OK);
  }
  const std::string log = state + "/server_04.log";
  const std::string whole = testsupport::read_file(log);
  {
    // The last entry torn: the first survives, the second is as if never made.
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    // Cutting the last 5 bytes leaves the first entry whole and the second incomplete.
    out << whole.substr(0, whole.size() - 5);
  }
  CoinTable t;
  ASSERT_EQ(t.open(state), RC_OK);
  Secret an;
  // From the first entry, 0:1 has fill 2, 0:2 is gone and 1:9 exists with fill 3. Coin 0:3 keeps
  // fill 1 because the second entry was dropped.
  ASSERT_TRUE(t.lookup(4, {0, 1}, &an));
  EXPECT_TRUE(an == number_of(2));
  EXPECT_FALSE(t.contains(4, {0, 2}));
  ASSERT_TRUE(t.lookup(4, {1, 9}, &an));
  EXPECT_TRUE(an == number_of(3));
  ASSERT_TRUE(t.lookup(4, {0, 3}, &an));
  EXPECT_TRUE(an == number_of(1));
  // Serial 9 arrived only through the replayed log, yet next_serial must still move past it.
  EXPECT_GE(t.next_serial(), 10u);
  // The open folded the log into the file; the old log put back (as a kill between the two would
  // leave it) belongs to the old file and must not undo what came after it.
  ASSERT_EQ(t.modify(4, [](CoinEdit& e) { e.set({0, 1}, number_of(5)); }), RC_OK);
  ASSERT_TRUE(t.put(4, {0, 2}, number_of(6)));
  ASSERT_EQ(t.save(), RC_OK);
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    out << whole;
  }
  // A fresh table opened over the new file and the stale log must keep fills 5 and 6.
  CoinTable again;
  ASSERT_EQ(again.open(state), RC_OK);
  ASSERT_TRUE(again.lookup(4, {0, 1}, &an));
  EXPECT_TRUE(an == number_of(5));
  ASSERT_TRUE(again.lookup(4, {0, 2}, &an));
  EXPECT_TRUE(an == number_of(6));
}

TEST(SimState, SecondSimulatorOnTheSameFolderIsRefused) {
  TempDir dir;
  SimApp first, second;
  SimOptions o;
  o.state_dir = dir.sub("state");
  o.ephemeral = true;
  std::string error;
  ASSERT_EQ(first.start(o, &error), RC_OK) << error;
  // The second start on the same folder must fail with RC_BUSY and an error containing "in use",
  // while the first keeps running.
  EXPECT_EQ(second.start(o, &error), RC_BUSY);
  EXPECT_NE(error.find("in use"), std::string::npos);
  EXPECT_TRUE(testsupport::file_exists(o.state_dir + "/sim.ports")) << "the refused start must not touch the first";
}

TEST(SimState, ServerListAndPortsFileNameTheBoundPorts) {
  TempDir dir;
  SimApp app;
  SimOptions o;
  o.state_dir = dir.sub("state");
  o.ephemeral = true;
  // Two data roots, the second nested in a subfolder; each gets its own copy of kovra_ips.csv.
  o.data_roots = {dir.sub("root1"), dir.sub("root2/Client_Data")};
  std::string error;
  ASSERT_EQ(app.start(o, &error), RC_OK) << error;
  std::vector<int> ports = app.server_ports();
  std::string expected;
  for (int s = 0; s < 25; ++s) {
    // The nine servers 0, 1, 11, 13, 14, 18, 20, 22 and 24 are marked P and the other 16 are K.
    // The DOWNLOAD and TELL tests use 11, 13 and 14 and are refused on 2.
    bool mail = s == 0 || s == 1 || s == 11 || s == 13 || s == 14 || s == 18 || s == 20 || s == 22 || s == 24;
    // One line per server in id order: loopback address, bound port, then the flag after a comma.
    expected += "127.0.0.1:" + std::to_string(ports[s]) + (mail ? ",P\n" : ",K\n");
  }
  EXPECT_EQ(testsupport::read_file(dir.sub("root1/kovra_ips.csv")), expected);
  EXPECT_EQ(testsupport::read_file(dir.sub("root2/Client_Data/kovra_ips.csv")), expected);
  // Discovery, pointed at the simulator's web endpoint, gets the same list.
  testsupport::HttpReply listed = testsupport::http_get(app.control_port(), "/service/kovra_servers");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, expected);
  SimPorts p;
  // sim.ports in the state folder records the same server ports and the control port.
  ASSERT_EQ(read_ports_file(o.state_dir + "/sim.ports", &p), RC_OK);
  EXPECT_EQ(p.server_ports, ports);
  EXPECT_EQ(p.control_port, app.control_port());
  app.stop();
  EXPECT_FALSE(testsupport::file_exists(o.state_dir + "/sim.ports")) << "a stopped simulator must not look ready";
}

TEST(SimState, DiscoveryDocumentOfTheDefaultPortsPassesTheClientsCheck) {
  std::vector<int> ports;
  // Ports 50000–50024, one per server id.
  for (int s = 0; s < 25; ++s) ports.push_back(50000 + s);
  std::string text = server_list_text(ports);
  // validate_server_list takes a pointer, so a copy is checked and `text` stays intact for the
  // failure message.
  std::string checked = text;
  EXPECT_TRUE(validate_server_list(&checked)) << text;
  // Ephemeral ports break the port rule, so discovery keeps the simulator's kovra_ips.csv.
  ports[3] = 40000;
  checked = server_list_text(ports);
  EXPECT_FALSE(validate_server_list(&checked));
}

TEST(SimState, FixedBasePortServesServerIdPlusBase) {
  TempDir dir;
  // Finds a run of 25 free ports starting at `base`; a value of 0 or less means none was found.
  int base = testsupport::free_port_block(25);
  ASSERT_GT(base, 0);
  SimApp app;
  SimOptions o;
  o.state_dir = dir.sub("state");
  // Without the ephemeral flag, base_port places server s on base + s.
  o.base_port = base;
  std::string error;
  ASSERT_EQ(app.start(o, &error), RC_OK) << error;
  for (int s = 0; s < 25; ++s) EXPECT_EQ(app.server_ports()[s], base + s);
  simtest::HandRequest r;
  r.server = 24;
  // A default HandRequest is the echo (group 0, command 0, as the counters test shows), sent here
  // by UDP to base + 24.
  simtest::HandResponse resp = simtest::read_response(r, simtest::udp_exchange(base + 24, simtest::build(&r)));
  EXPECT_EQ(resp.status, 250);
  // A port already taken stops the second cluster with a message naming it.
  SimApp clash;
  // Same base port but a different folder, so only the ports clash. The error must contain the
  // number `base`.
  o.state_dir = dir.sub("other");
  EXPECT_EQ(clash.start(o, &error), RC_NETWORK);
  EXPECT_NE(error.find(std::to_string(base)), std::string::npos) << error;
}

TEST(SimState, MintedCoinFilesCarryEachServersNumber) {
  TempDir dir;
  CoinTable t;
  ASSERT_EQ(t.open(dir.sub("state")), RC_OK);
  SimControl ops(&t, nullptr);
  MintRequest single;
  // Single-coin files: two coins of denomination 0 and one of 2 give one file each, three in all.
  single.batches = {{0, 2}, {2, 1}};
  single.folder = dir.sub("out/single");
  MintResult rs;
  ASSERT_EQ(ops.mint(single, &rs), RC_OK);
  ASSERT_EQ(rs.files.size(), 3u);
  MintRequest multi;
  // Four coins of -2 go into one multi-coin file tagged demo. Its name shows the total 0.04, which
  // is 0.01 per coin.
  multi.batches = {{-2, 4}};
  multi.folder = dir.sub("out/multi");
  multi.multi = true;
  multi.tag = "demo";
  MintResult rm;
  ASSERT_EQ(ops.mint(multi, &rm), RC_OK);
  ASSERT_EQ(rm.files.size(), 1u);
  EXPECT_NE(rm.files[0].find("0.04 Zorbit 'demo'"), std::string::npos) << rm.files[0];

  std::vector<Coin> coins;
  // Coins are collected in mint order, the single files first and then the multi file, so they
  // line up index by index with rs.coins followed by rm.coins.
  for (const std::string& f : rs.files) {
    Coin c;
    ASSERT_EQ(coin_file_read(f, &c), RC_OK) << f;
    coins.push_back(c);
  }
  std::vector<Coin> from_multi;
  ASSERT_EQ(coin_file_read_multi(rm.files[0], &from_multi), RC_OK);
  ASSERT_EQ(from_multi.size(), 4u);
  coins.insert(coins.end(), from_multi.begin(), from_multi.end());
  std::vector<MintedCoin> minted = rs.coins;
  minted.insert(minted.end(), rm.coins.begin(), rm.coins.end());
  ASSERT_EQ(coins.size(), minted.size());
  for (size_t i = 0; i < coins.size(); ++i) {
    EXPECT_EQ(coins[i].serial_number, minted[i].serial);
    EXPECT_EQ(coins[i].denomination, minted[i].denomination);
    // For every server 0–24, the file's 16-byte number must equal what the table holds for that
    // coin on that server.
    for (int s = 0; s < 25; ++s) {
      Secret an;
      ASSERT_TRUE(t.lookup(s, {minted[i].denomination, minted[i].serial}, &an));
      EXPECT_EQ(std::memcmp(coins[i].an[s], an.data(), 16), 0) << "coin " << i << " server " << s;
    }
    // 25 independent numbers, not one number repeated.
    EXPECT_NE(std::memcmp(coins[i].an[0], coins[i].an[1], 16), 0);
  }
}

TEST(SimState, ControlEndpointMintsCorruptsAndCounts) {
  TempDir dir;
  SimApp app;
  SimOptions o;
  o.state_dir = dir.sub("state");
  o.ephemeral = true;
  std::string error;
  ASSERT_EQ(app.start(o, &error), RC_OK) << error;
  int port = app.control_port();
  // Mints two coins of denomination 1 into a folder. The table starts empty, so the second coin's
  // serial is 2.
  auto r = testsupport::http_post(port, "/mint", "denominations=1:2&folder=" + dir.sub("coins"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(r.body.find("{\"denomination\":1,\"serial\":2}"), std::string::npos) << r.body;
  // Denomination 12 is refused, and so is a request for 20001 coins in one call.
  EXPECT_EQ(testsupport::http_post(port, "/mint", "denominations=12:1").status, 400);
  EXPECT_EQ(testsupport::http_post(port, "/mint", "denominations=0:15000,1:5001").status, 400);
  // Marks coin 1:1 fracked on servers 4 and 5. Serial 9 was never minted, so it gets 404; the
  // unknown mode melt gets 400.
  r = testsupport::http_post(port, "/corrupt", "denomination=1&serial=1&mode=fracked&servers=4,5");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(testsupport::http_post(port, "/corrupt", "denomination=1&serial=9&mode=fracked&servers=4").status, 404);
  EXPECT_EQ(testsupport::http_post(port, "/corrupt", "denomination=1&serial=1&mode=melt").status, 400);
  // Coin 1:2 was not touched and still reads back without null.
  r = testsupport::http_get(port, "/coin?denomination=1&serial=2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("null"), std::string::npos);
  simtest::HandRequest echo;
  echo.server = 6;
  // One UDP echo to server 6, so its counters must show one request, sent by UDP, that succeeded.
  simtest::udp_exchange(app.server_ports()[6], simtest::build(&echo));
  r = testsupport::http_get(port, "/counters?server=6");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"id\":6,\"requests\":1,\"commands\":[{\"group\":0,\"command\":0,\"name\":\"echo\","
                        "\"requests\":1,\"tcp\":0,\"udp\":1,\"succeeded\":1"),
            std::string::npos)
      << r.body;
  // Servers are numbered 0–24, so 25 is out of range.
  EXPECT_EQ(testsupport::http_get(port, "/counters?server=25").status, 400);
  // Reset accepts counters and coins and rejects other names. Each accepted reset is checked
  // through the app right after it.
  EXPECT_EQ(testsupport::http_post(port, "/reset", "what=counters").status, 200);
  EXPECT_EQ(app.counters().requests(6), 0u);
  EXPECT_EQ(testsupport::http_post(port, "/reset", "what=everything").status, 400);
  EXPECT_EQ(testsupport::http_post(port, "/reset", "what=coins").status, 200);
  EXPECT_EQ(app.table().size(0), 0u);
  EXPECT_EQ(testsupport::http_get(port, "/nowhere").status, 404);
  // The shutdown answers 200, and the app must see the request within 1000.
  EXPECT_EQ(testsupport::http_post(port, "/shutdown", "").status, 200);
  EXPECT_TRUE(app.wait_for_shutdown_request(1000));
}

}  // namespace

namespace {

// Serves with two --data-root values. The command-line --root picks one by zero-based index, so 1
// is `second` and 2 is out of range.
TEST(SimState, ServeTakesSeveralDataRootsAndTheCommandLineMintsIntoTheChosenOne) {
  TempDir dir;
  std::string state = dir.sub("state");
  std::string ports_file = dir.sub("ports");
  const std::string first = dir.sub("first"), second = dir.sub("second");
  testsupport::Child sim;
  ASSERT_TRUE(sim.start({sim_bin(), "serve", "--state", state, "--ephemeral", "--ports-file", ports_file,
                         "--data-root", first, "--data-root", second},
                        {}, dir.sub("sim.out")));
  ASSERT_TRUE(wait_for_file(ports_file, 10000)) << testsupport::read_file(dir.sub("sim.out"));
  SimPorts ports;
  ASSERT_EQ(read_ports_file(ports_file, &ports), RC_OK);
  for (const std::string& root : {first, second}) {
    std::string list = testsupport::read_file(root + "/kovra_ips.csv");
    // Both roots list server 24's bound port.
    EXPECT_NE(list.find("127.0.0.1:" + std::to_string(ports.server_ports[24]) + ","), std::string::npos) << root;
  }
  int rc = -1;
  std::string minted = run_cli({"mint", "--state", state, "--denominations", "0:2", "--root", "1"}, &rc, dir);
  ASSERT_EQ(rc, 0) << minted;
  // The mint output names the wallet path, and the Bank folder then holds one file per coin, two
  // here.
  EXPECT_NE(minted.find(second + "/Wallets/Default/Bank/"), std::string::npos) << minted;
  std::vector<std::string> names;
  ASSERT_EQ(list_dir(second + "/Wallets/Default/Bank", LIST_FILES, &names), RC_OK);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_FALSE(testsupport::file_exists(first + "/Wallets")) << "the other root got nothing";
  std::string out = run_cli({"mint", "--state", state, "--denominations", "0:1", "--root", "2"}, &rc, dir);
  EXPECT_NE(rc, 0) << out;

  // Asks the running simulator about one key on server 3; the answer must report it as not
  // existing.
  out = run_cli({"lockers", "--state", state, "--key", "AB12-CD34", "--server", "3"}, &rc, dir);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("{\"lockers\":[{\"server\":3,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"exists\":false"), std::string::npos) << out;
  // The stop command must end the served child with exit status 0.
  run_cli({"stop", "--state", state}, &rc, dir);
  EXPECT_EQ(sim.wait(10000), 0);
  // With no simulator running, lockers are read from the folder.
  out = run_cli({"lockers", "--state", state}, &rc, dir);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "{\"lockers\":[]}\n");
}

}  // namespace
