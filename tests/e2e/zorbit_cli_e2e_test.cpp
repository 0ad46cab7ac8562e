// The zorbit command line end to end: the built zorbit, run as a user runs it, against the real
// service on the simulated servers. Deposits followed to their end, transfers, exports, lockers,
// failures with their exit codes, --json, and the progress display on a terminal and off one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json_scan.h"
#include "e2e/cluster_fixture.h"
#include "e2e/mailbox_plant.h"
#include "support/test_support.h"

namespace {

using testsupport::read_file;

struct CliRun {
  int code = -1;
  std::string out, err;
};

// Waits for `pid` up to `ms`; its exit code, 128+signal, or -1 (then it is killed).
int wait_for(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Starts zorbit with stdout and stderr into files of `dir`, stdin from /dev/null.
pid_t spawn(const testsupport::TempDir& dir, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
  const std::string out = dir.sub("out.txt"), err = dir.sub("err.txt"), in_file = dir.sub("in.txt");
  testsupport::write_file(in_file, input);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open(in_file.c_str(), O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    dup2(in, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZORBIT_BIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    unsetenv("PELKO_API_TOKEN");
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    execv(ZORBIT_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

CliRun zorbit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
              const std::string& input = "") {
  testsupport::TempDir dir;
  CliRun r;
  r.code = wait_for(spawn(dir, args, env, input), 120000);
  r.out = read_file(dir.sub("out.txt"));
  r.err = read_file(dir.sub("err.txt"));
  return r;
}

// zorbit on a pseudo-terminal: everything it wrote to the terminal, and its exit code.
CliRun zorbit_on_terminal(const std::vector<std::string>& args) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZORBIT_BIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZORBIT_BIN, argv.data());
    _exit(127);
  }
  CliRun r;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  r.code = wait_for(pid, 120000);
  return r;
}

std::string member(const std::string& json, const char* name) { return e2e::json_member(json, name); }

// The common options: the service found through its data folder, as a user's shell would.
std::vector<std::string> with(e2e::Cluster& cl, std::vector<std::string> args) {
  args.insert(args.begin(), {"--data-dir", cl.service().data_dir()});
  return args;
}

std::string balance_of(e2e::Cluster& cl, const std::string& wallet) {
  CliRun b = zorbit(with(cl, {"--json", "balance", wallet}));
  EXPECT_EQ(b.code, 0) << b.err;
  return member(b.out, "total_value");
}

TEST(ZorbitCliE2E, DepositFollowsTheTaskToTheEndAndTheBalanceIsTheMintedValue) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string coins = cl.dir() + "/demo-coins";
  ASSERT_FALSE(cl.mint("0:3,1:2,-1:2", coins).empty());

  // A folder stands for its coin files; the task is followed to its end on plain lines.
  CliRun d = zorbit(with(cl, {"deposit", coins, "--memo", "demo"}));
  ASSERT_EQ(d.code, 0) << d.out << d.err;
  EXPECT_EQ(d.out.find('\r'), std::string::npos) << d.out;
  EXPECT_EQ(d.out.rfind("deposit: ", 0), 0u) << d.out;
  EXPECT_NE(d.out.find("deposit: 100% COMPLETE"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("Deposit complete\nbank         7\n"), std::string::npos) << d.out;
  // Each change is one line of its own: the percents never go back.
  int last = -1;
  for (size_t at = d.out.find("deposit: "); at != std::string::npos; at = d.out.find("\ndeposit: ", at + 1)) {
    const size_t start = d.out[at] == '\n' ? at + 10 : at + 9;
    const int pct = std::stoi(d.out.substr(start));
    EXPECT_GE(pct, last) << d.out;
    last = pct;
  }
  EXPECT_EQ(last, 100);

  // 3 + 20 + 0.2: the balance shown is what was minted, as the service counts it and as printed.
  EXPECT_EQ(balance_of(cl, "Default"), "23.2");
  CliRun b = zorbit(with(cl, {"balance"}));
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_NE(b.out.find("Balance  23.2 Zorbit  (7 coins)\n"), std::string::npos) << b.out;
  // The task files of the data folder, newest first.
  CliRun tasks = zorbit(with(cl, {"tasks"}));
  ASSERT_EQ(tasks.code, 0) << tasks.err;
  EXPECT_EQ(tasks.out.rfind("TASK", 0), 0u) << tasks.out;
  EXPECT_NE(tasks.out.find("  success  100%  Deposit complete\n"), std::string::npos) << tasks.out;
  CliRun h = zorbit(with(cl, {"history"}));
  ASSERT_EQ(h.code, 0) << h.err;
  EXPECT_NE(h.out.find("23.2"), std::string::npos) << h.out;
}

TEST(ZorbitCliE2E, TransferExportAndALockerIntoASecondWallet) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string coins = cl.dir() + "/coins";
  ASSERT_FALSE(cl.mint("0:6,1:1", coins).empty());
  ASSERT_EQ(zorbit(with(cl, {"deposit", coins})).code, 0);
  ASSERT_EQ(balance_of(cl, "Default"), "16");

  CliRun c = zorbit(with(cl, {"create", "Savings"}));
  ASSERT_EQ(c.code, 0) << c.err;
  CliRun t = zorbit(with(cl, {"transfer", "--from", "Default", "--to", "Savings", "2"}));
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("2 Zorbit in 2 coin(s) from Default to Savings"), std::string::npos) << t.out;
  EXPECT_EQ(balance_of(cl, "Savings"), "2");
  EXPECT_EQ(balance_of(cl, "Default"), "14");

  // Export into a folder named relative to zorbit's own working folder: made absolute for the service.
  const std::string out_dir = cl.dir() + "/exported";
  CliRun e = zorbit(with(cl, {"export", "--wallet", "Savings", "--amount", "1", "--to", out_dir}));
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_NE(e.out.find("Exported 1 Zorbit in 1 coin(s)"), std::string::npos) << e.out;
  const e2e::FolderCoins exported = e2e::folder_coins(out_dir, ".");
  EXPECT_EQ(exported.units, 100000000u);
  EXPECT_EQ(balance_of(cl, "Savings"), "1");
  // --repeat: that many files of the amount each.
  CliRun twice =
      zorbit(with(cl, {"export", "--wallet", "Default", "--amount", "1", "--repeat", "2", "--to", out_dir + "2"}));
  ASSERT_EQ(twice.code, 0) << twice.err;
  EXPECT_NE(twice.out.find("Exported 2 Zorbit in 2 coin(s) to 2 file(s)"), std::string::npos) << twice.out;
  EXPECT_EQ(e2e::folder_coins(out_dir + "2", ".").files, 2u);
  EXPECT_EQ(balance_of(cl, "Default"), "12");

  // A locker: put from Default, peek, take into a third wallet.
  ASSERT_EQ(zorbit(with(cl, {"create", "Friend"})).code, 0);
  CliRun put = zorbit(with(cl, {"locker", "put", "--amount", "3", "CLI-LOCKER-4471"}));
  ASSERT_EQ(put.code, 0) << put.err;
  EXPECT_NE(put.out.find("Put 3 Zorbit"), std::string::npos) << put.out;
  CliRun peek = zorbit(with(cl, {"locker", "peek", "CLI-LOCKER-4471"}));
  ASSERT_EQ(peek.code, 0) << peek.err;
  EXPECT_NE(peek.out.find("3 coin(s), 3 Zorbit"), std::string::npos) << peek.out;
  CliRun get = zorbit(with(cl, {"locker", "get", "--wallet", "Friend", "CLI-LOCKER-4471"}));
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_NE(get.out.find("Took 3 Zorbit in 3 coin(s)"), std::string::npos) << get.out;
  EXPECT_EQ(balance_of(cl, "Friend"), "3");
  EXPECT_EQ(balance_of(cl, "Default"), "9");

  // Refusals of the service are one line with its message, exit 1; nothing moved.
  CliRun broke = zorbit(with(cl, {"transfer", "--from", "Friend", "--to", "Default", "500"}));
  EXPECT_EQ(broke.code, 1);
  EXPECT_EQ(broke.err, "error: Insufficient funds or cannot make exact change\n");
  EXPECT_EQ(broke.out, "");
  // A locker already emptied: nothing taken is said so, and is not a success.
  CliRun empty_locker = zorbit(with(cl, {"locker", "get", "CLI-LOCKER-4471"}));
  EXPECT_EQ(empty_locker.code, 1) << empty_locker.out;
  EXPECT_EQ(empty_locker.err, "error: the locker holds no coins (emptied already, or another key)\n");
  EXPECT_EQ(balance_of(cl, "Friend"), "3");
}

TEST(ZorbitCliE2E, ChangeHealthAndFixOnAWallet) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  ASSERT_FALSE(cl.mint("1:1,0:1", cl.dir() + "/c").empty());
  ASSERT_EQ(zorbit(with(cl, {"deposit", "--skip-fix", cl.dir() + "/c"})).code, 0);
  CliRun list = zorbit(with(cl, {"change"}));
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out.rfind("CODE  VALUE  COINS  BREAKABLE\n", 0), 0u) << list.out;
  EXPECT_NE(list.out.find("   1     10      1  yes\n"), std::string::npos) << list.out;
  CliRun broke = zorbit(with(cl, {"change", "1"}));
  ASSERT_EQ(broke.code, 0) << broke.err;
  EXPECT_EQ(broke.out, "Broke one 10 Zorbit coin into 10 coins of 1 Zorbit\n");
  EXPECT_EQ(balance_of(cl, "Default"), "11");
  CliRun coins = zorbit(with(cl, {"coins", "Default"}));
  ASSERT_EQ(coins.code, 0) << coins.err;
  EXPECT_NE(coins.out.find("11 coins in Bank, 11 Zorbit\n"), std::string::npos) << coins.out;
  // The health check and the fix are tasks, followed to their end.
  CliRun health = zorbit(with(cl, {"health", "Default"}));
  EXPECT_EQ(health.code, 0) << health.out << health.err;
  EXPECT_NE(health.out.find("health: 100%"), std::string::npos) << health.out;
  CliRun fix = zorbit(with(cl, {"fix", "Default"}));
  EXPECT_EQ(fix.code, 0) << fix.out << fix.err;
  EXPECT_NE(fix.out.find("fix: 100%"), std::string::npos) << fix.out;
  EXPECT_EQ(balance_of(cl, "Default"), "11");
  // A wallet that is not there is named as such before anything is asked of the service.
  CliRun nowhere = zorbit(with(cl, {"health", "Nowhere"}));
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.err, "error: no wallet named \"Nowhere\" (zorbit wallets lists them)\n");
}

TEST(ZorbitCliE2E, WalletLifeTheVaultAndShutdown) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  ASSERT_FALSE(cl.mint("0:3", cl.dir() + "/c").empty());
  ASSERT_EQ(zorbit(with(cl, {"deposit", cl.dir() + "/c"})).code, 0);
  ASSERT_EQ(zorbit(with(cl, {"create", "Spare"})).code, 0);
  // One coin by its serial number.
  CliRun coins = zorbit(with(cl, {"--json", "coins"}));
  const size_t at = coins.out.find("\"serial_number\":");
  ASSERT_NE(at, std::string::npos) << coins.out;
  const std::string serial = coins.out.substr(at + 16, coins.out.find(',', at) - at - 16);
  CliRun one = zorbit(with(cl, {"transfer", "--from", "Default", "--to", "Spare", "--serial", serial}));
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(balance_of(cl, "Spare"), "1");
  // A wallet that holds coins is not deleted; renamed it is found under its new name.
  CliRun refused = zorbit(with(cl, {"delete", "Spare"}));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: Wallet is not empty. Empty the Bank and Fracked folders before deleting it.\n");
  ASSERT_EQ(zorbit(with(cl, {"rename", "Spare", "Reserve"})).code, 0);
  EXPECT_EQ(balance_of(cl, "Reserve"), "1");
  CliRun listed = zorbit(with(cl, {"wallets"}));
  EXPECT_NE(listed.out.find("\nReserve  yes     " + cl.data_root() + "/Wallets/Reserve\n"), std::string::npos)
      << listed.out;
  ASSERT_EQ(zorbit(with(cl, {"create", "Empty"})).code, 0);
  CliRun gone = zorbit(with(cl, {"delete", "Empty"}));
  EXPECT_EQ(gone.code, 0) << gone.err;

  // The password comes from stdin (never the command line); then encrypt and decrypt as tasks.
  EXPECT_EQ(zorbit(with(cl, {"password", "load"})).code, 2);
  CliRun load = zorbit(with(cl, {"password", "load"}), {}, "correct horse battery\n");
  ASSERT_EQ(load.code, 0) << load.err;
  EXPECT_EQ(load.out, "Password loaded (key establishing_ready)\n");
  CliRun enc = zorbit(with(cl, {"encrypt", "Default"}));
  ASSERT_EQ(enc.code, 0) << enc.out << enc.err;
  EXPECT_NE(enc.out.find("encrypt: 100%"), std::string::npos) << enc.out;
  CliRun st = zorbit(with(cl, {"password", "status"}));
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_NE(st.out.find("Key              confirmed\n"), std::string::npos) << st.out;
  // Default's files are encrypted, Reserve's coin is still plain.
  EXPECT_NE(st.out.find("State            mixed\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Plain files      1\n"), std::string::npos) << st.out;
  CliRun dec = zorbit(with(cl, {"decrypt", "Default"}));
  ASSERT_EQ(dec.code, 0) << dec.out << dec.err;
  EXPECT_EQ(balance_of(cl, "Default"), "2");

  // Shut down: the service ends, and the next call finds nobody.
  CliRun bye = zorbit(with(cl, {"shutdown"}));
  EXPECT_EQ(bye.code, 0) << bye.err;
  EXPECT_EQ(cl.service().wait_exit(15000), 0);
  EXPECT_EQ(zorbit(with(cl, {"balance"})).code, 3);
}

TEST(ZorbitCliE2E, MailListReadAndSearchOnAPlantedMailbox) {
  e2e::Cluster cl;
  mailbox_test::Planted planted;
  e2e::ClusterOptions o;
  o.before_services = [&] { return mailbox_test::plant(cl.data_root(), cl.dir() + "/outside", &planted); };
  ASSERT_TRUE(cl.start(o)) << cl.sim_output();
  CliRun list = zorbit(with(cl, {"mail", "list", "--limit", "3"}));
  ASSERT_EQ(list.code, 0) << list.err;
  const std::string route = cl.service().get("/api/pelko/db/messages/list?limit=3").body;
  EXPECT_EQ(list.out.rfind("ID  ", 0), 0u) << list.out;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 5) << list.out;  // header, 3 rows, summary
  EXPECT_NE(list.out.find("\n3 of " + member(route, "total_in_folder") + " message(s), " +
                          member(route, "unread_count") + " unread\n"),
            std::string::npos)
      << list.out;

  CliRun read = zorbit(with(cl, {"mail", "read", mailbox_test::hex(mailbox_test::kQuarterly)}));
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_NE(read.out.find("Subject   Quarterly report\n"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("\n\n" + mailbox_test::quarterly_body() + "\n"), std::string::npos) << read.out;

  CliRun search = zorbit(with(cl, {"mail", "search", "durian"}));
  ASSERT_EQ(search.code, 0) << search.err;
  const std::string found = cl.service().get("/api/pelko/db/messages/search?query=durian").body;
  const long rows = std::count(search.out.begin(), search.out.end(), '\n') - 1;
  EXPECT_EQ(std::to_string(rows), member(found, "count")) << search.out;
  EXPECT_NE(search.out.find("bulk 3\n"), std::string::npos) << search.out;

  CliRun bad = zorbit(with(cl, {"mail", "read", "00"}));
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err.rfind("error: ", 0), 0u) << bad.err;
  EXPECT_EQ(zorbit(with(cl, {"mail", "send", "--subject", "hi"})).code, 2);
}

TEST(ZorbitCliE2E, ADamagedFileFailsTheDepositWithTheServiceMessage) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  const std::string bad = cl.dir() + "/damaged.bin";
  ASSERT_TRUE(testsupport::write_file(bad, std::string(300, '\x5a')));
  CliRun d = zorbit(with(cl, {"deposit", bad}));
  EXPECT_EQ(d.code, 1) << d.out;
  EXPECT_EQ(d.err, "error: Deposit failed: no readable coin in the deposited files (1 unreadable file(s))\n");
  EXPECT_EQ(balance_of(cl, "Default"), "0");
  // A file that is not there is refused when the deposit is asked for.
  CliRun missing = zorbit(with(cl, {"deposit", cl.dir() + "/nothing.bin"}));
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: Deposit file not found: " + cl.dir() + "/nothing.bin\n");
}

TEST(ZorbitCliE2E, ExitCodesForNoServiceAndForUsage) {
  // Nothing listens: 3 and a line that names the address and what to do.
  const int port = testsupport::free_tcp_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--url", url, "balance"}, {"--url", url, "deposit", "/tmp/x.bin"}, {"--url", url, "--json", "wallets"}}) {
    CliRun r = zorbit(args);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.err.rfind("zorbit: cannot reach the service at " + url + " (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Is rest_core running?"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  // A data folder without a port file: the default address.
  testsupport::TempDir empty;
  CliRun r = zorbit({"--data-dir", empty.path(), "wallets"});
  if (r.code == 3) {
    EXPECT_NE(r.err.find("http://127.0.0.1:8080"), std::string::npos) << r.err;
  }

  struct Usage {
    std::vector<std::string> args;
    std::string start;
  } usages[] = {
      {{}, "zorbit: the command line"},
      {{"frobnicate"}, "zorbit: unknown command \"frobnicate\""},
      {{"locker"}, "zorbit: locker needs a sub-command"},
      {{"transfer", "--from", "A", "1"}, "zorbit: --from and --to are required\nusage: zorbit transfer"},
      {{"balance", "--colour"}, "zorbit: unknown option --colour\nusage: zorbit balance [WALLET]"},
      {{"deposit"}, "zorbit: name the coin files or folders to deposit"},
      {{"--url"}, "zorbit: option --url needs a value"},
  };
  for (const Usage& u : usages) {
    CliRun x = zorbit(u.args);
    EXPECT_EQ(x.code, 2) << x.err;
    EXPECT_EQ(x.err.rfind(u.start, 0), 0u) << x.err;
  }
  // --help for the program and for each command goes to stdout with 0.
  CliRun help = zorbit({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("  deposit [--wallet W] [--memo M] FILE|FOLDER..."), std::string::npos) << help.out;
  CliRun sub = zorbit({"locker", "put", "--help"});
  EXPECT_EQ(sub.code, 0);
  EXPECT_EQ(sub.out.rfind("usage: zorbit locker put [--wallet W] --amount X KEY\n", 0), 0u) << sub.out;
}

TEST(ZorbitCliE2E, TheTokenComesFromTheOptionOrTheEnvironment) {
  e2e::Service svc;
  e2e::ServiceOptions o;
  o.args = {"-api-token", "cli-token-123"};
  ASSERT_TRUE(svc.start(o)) << svc.output();
  const std::vector<std::string> guarded = {"--data-dir", svc.data_dir(), "call",
                                            "/api/pelko/net/object-transfers/status", "operation_id=00"};
  const std::string refused = "error: Missing or invalid session token\n";
  EXPECT_EQ(zorbit(guarded).err, refused);
  EXPECT_EQ(zorbit(guarded, {{"PELKO_API_TOKEN", "not-the-token"}}).err, refused);
  // With the token the request reaches the route, whose own check answers.
  std::vector<std::string> with_option = guarded;
  with_option.insert(with_option.begin(), {"--token", "cli-token-123"});
  for (const CliRun& r : {zorbit(with_option), zorbit(guarded, {{"PELKO_API_TOKEN", "cli-token-123"}})}) {
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err, refused);
  }
  EXPECT_EQ(svc.stop(), 0);
}

TEST(ZorbitCliE2E, JsonPrintsTheRouteReplyUnchanged) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  ASSERT_FALSE(cl.mint("1:1,0:2", cl.dir() + "/c").empty());
  ASSERT_EQ(zorbit(with(cl, {"deposit", cl.dir() + "/c"})).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string route;
  } cases[] = {
      {{"balance"}, "/api/wallets/balance"},
      {{"wallets"}, "/api/wallets/list"},
      {{"coins"}, "/api/wallets/show-coins?wallet=Default"},
      {{"history", "Default"}, "/api/wallets/transactions?wallet=Default"},
      {{"call", "/api/wallets/show-coins", "wallet=Default", "folder=Bank"},
       "/api/wallets/show-coins?wallet=Default&folder=Bank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = zorbit(with(cl, args));
    ASSERT_EQ(r.code, 0) << r.err;
    const testsupport::HttpReply direct = cl.service().get(c.route);
    ASSERT_EQ(direct.status, 200);
    EXPECT_TRUE(json_text_is_valid(r.out)) << r.out;
    EXPECT_EQ(r.out, direct.body + "\n");
  }
  // An error reply is printed unchanged too, with exit 1.
  CliRun err = zorbit(with(cl, {"--json", "balance", "Nobody"}));
  EXPECT_EQ(err.code, 1);
  EXPECT_EQ(err.out, cl.service().get("/api/wallets/balance?wallet=Nobody").body + "\n");
  // A task with --json: its final /api/system/tasks reply; with --no-wait, the reply that started it.
  ASSERT_FALSE(cl.mint("0:1", cl.dir() + "/d").empty());
  CliRun started = zorbit(with(cl, {"--json", "--no-wait", "deposit", cl.dir() + "/d"}));
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(member(started.out, "command"), "deposit");
  const std::string id = member(started.out, "task_id");
  ASSERT_FALSE(id.empty()) << started.out;
  ASSERT_EQ(cl.wait_task(id), "success");
  CliRun followed = zorbit(with(cl, {"--json", "tasks", id}));
  ASSERT_EQ(followed.code, 0);
  EXPECT_EQ(followed.out, cl.service().get("/api/system/tasks?task_id=" + id).body + "\n");
}

TEST(ZorbitCliE2E, OnATerminalTheProgressLineIsRedrawnAndEndsWithTheFinalState) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  // Slow POWN answers, so the deposit is seen at several stages.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=1000&group=1"), 0);
  ASSERT_FALSE(cl.mint("0:4", cl.dir() + "/c").empty());
  CliRun d = zorbit_on_terminal(with(cl, {"deposit", cl.dir() + "/c"}));
  ASSERT_EQ(d.code, 0) << d.out;
  // Every redraw starts at the line's start; the line is drawn more than once, then ends.
  const size_t redraws = static_cast<size_t>(std::count(d.out.begin(), d.out.end(), '\r'));
  EXPECT_GE(redraws, 3u) << d.out;  // (the terminal turns each "\n" into "\r\n" as well)
  const std::string full = "\xE2\x96\x88", empty = "\xE2\x96\x91";
  const size_t final_draw = d.out.rfind("\rdeposit  ");
  ASSERT_NE(final_draw, std::string::npos) << d.out;
  const std::string last = d.out.substr(final_draw + 1, d.out.find('\n', final_draw) - final_draw - 1);
  std::string full_bar;
  for (int i = 0; i < 20; ++i) full_bar += full;
  EXPECT_EQ(last.rfind("deposit  " + full_bar + "  100%  COMPLETE", 0), 0u) << last;
  // An earlier draw showed a partly filled bar.
  EXPECT_NE(d.out.find(full + empty), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("Deposit complete"), std::string::npos);
  EXPECT_EQ(balance_of(cl, "Default"), "4");
}

TEST(ZorbitCliE2E, InterruptStopsFollowingButNotTheTask) {
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start()) << cl.sim_output() << cl.service().output();
  ASSERT_GT(cl.fault("kind=delay&delay_ms=2500&group=1"), 0);
  ASSERT_FALSE(cl.mint("0:2", cl.dir() + "/c").empty());
  testsupport::TempDir io;
  const pid_t pid = spawn(io, with(cl, {"deposit", cl.dir() + "/c"}));
  // Wait until it follows the task (its first progress line), then Ctrl-C.
  for (int i = 0; i < 200 && read_file(io.sub("out.txt")).find("deposit: ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(wait_for(pid, 10000), 1);
  const std::string err = read_file(io.sub("err.txt"));
  const std::string hint = "Stopped following; the task goes on. Follow it again with: zorbit tasks ";
  ASSERT_EQ(err.rfind(hint, 0), 0u) << err;
  std::string id = err.substr(hint.size());
  id = id.substr(0, id.find('\n'));
  // The task ends by itself; following it again shows its end.
  EXPECT_EQ(cl.wait_task(id), "success");
  CliRun again = zorbit(with(cl, {"tasks", id}));
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("task: 100%"), std::string::npos) << again.out;
  EXPECT_EQ(balance_of(cl, "Default"), "2");
  // --no-wait prints the id and returns at once.
  ASSERT_FALSE(cl.mint("0:1", cl.dir() + "/d").empty());
  CliRun nowait = zorbit(with(cl, {"--no-wait", "deposit", cl.dir() + "/d"}));
  ASSERT_EQ(nowait.code, 0) << nowait.err;
  const std::string started = nowait.out.substr(0, nowait.out.find('\n'));
  EXPECT_EQ(cl.wait_task(started), "success") << nowait.out;
}

}  // namespace
