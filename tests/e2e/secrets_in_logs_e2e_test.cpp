// No secret reaches a file written for people to read. A service run with -debug deposits coins,
// puts some in a locker and takes them out, breaks a coin, fixes a fracked one, sets up its mail
// identity and holds a password; then its logs (rotated ones too), telemetry, send log, task files
// and crash reports are searched for every 6-byte window of every secret the run handled, raw and
// as hexadecimal text in either case: the authenticity numbers of every coin before and after each
// step (the proposed numbers become them), the numbers the locker held, the locker key and the
// password. Coin files, journals and the mail database are where secrets belong and are not
// searched. The scanner itself is shown to find a secret planted in its own fixture.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coins/coin.h"
#include "coins/coin_file.h"
#include "services/locker.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/secret_scan.h"
#include "support/test_support.h"

namespace {

using coin_test::files_in;
using coin_test::numbers_in;
using wallet_test::enc;
using wallet_test::member;

constexpr char kPassword[] = "Qx7!vLm#28zRtw";
constexpr char kLockerKey[] = "ZQ7X-41KV-PLMW-88RT";

// Every file below `root` (links not followed), as full paths.
void walk(const std::string& root, std::vector<std::string>* out) {
  DIR* d = opendir(root.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string p = root + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      walk(p, out);
    else if (S_ISREG(st.st_mode))
      out->push_back(p);
  }
  closedir(d);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The files written for people to read: the logs (rotated too), telemetry, the send log and its
// generations, task files and crash reports.
std::vector<std::string> readable_files(const std::string& root) {
  std::vector<std::string> all, out;
  walk(root, &all);
  for (const std::string& p : all) {
    const std::string rel = p.substr(root.size() + 1);
    const bool wanted = rel == "main.log" || rel.rfind("OldLogs/", 0) == 0 || rel == "kovra_telemetry.csv" ||
                        rel.rfind("send.log", 0) == 0 || rel.rfind("Tasks/", 0) == 0 ||
                        rel.find("crash") != std::string::npos;
    if (wanted) out.push_back(p);
  }
  return out;
}

// What the file holds for a reader: a rotated log's archive is read entry by entry.
std::vector<std::pair<std::string, std::string>> contents_of(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!ends_with(path, ".zip")) {
    out.emplace_back(path, testsupport::read_file(path));
    return out;
  }
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    out.emplace_back(path, "<unreadable archive>");
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) continue;
    std::string bytes(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(za, i, 0)) {
      if (zip_fread(f, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) bytes = "<unreadable entry>";
      zip_fclose(f);
    }
    out.emplace_back(path + ":" + st.name, bytes);
  }
  zip_discard(za);
  return out;
}

class SecretsRun {
 public:
  explicit SecretsRun(e2e::Cluster& cl) : cl_(cl) {}

  // The 25 numbers the servers hold now for every coin in a .bin file below `folder`, and the
  // numbers (and proposed ones) the files hold.
  void collect(const std::string& folder, const char* when) {
    std::vector<std::string> files;
    walk(folder, &files);
    for (const std::string& f : files) {
      if (!ends_with(f, ".bin")) continue;
      Coin c;
      if (coin_file_read(f, &c) != RC_OK || c.serial_number == 0) continue;
      coins_.insert({c.denomination, c.serial_number});
      for (int s = 0; s < kServerCount; ++s) {
        add_bytes(std::string("file number ") + when, std::string(reinterpret_cast<const char*>(c.an[s]), kAnSize));
        if (c.has_pans)
          add_bytes(std::string("file proposed ") + when,
                    std::string(reinterpret_cast<const char*>(c.pan[s]), kAnSize));
      }
    }
    ask_servers(when);
  }
  // What the servers hold now for every coin seen so far.
  void ask_servers(const char* when) {
    for (const auto& coin : coins_) {
      auto r = cl_.sim_get("/coin?denomination=" + std::to_string(coin.first) + "&serial=" +
                           std::to_string(coin.second));
      for (const std::string& hex : numbers_in(r.body))
        if (hex.size() == 2 * kAnSize) add_bytes(std::string("server number ") + when, secret_scan::Scanner::from_hex(hex));
    }
  }
  void add_bytes(const std::string& name, const std::string& bytes, size_t window = secret_scan::kWindow) {
    if (seen_.insert(bytes).second) scanner_.add(name, bytes, window);
  }
  const secret_scan::Scanner& scanner() const { return scanner_; }
  size_t secrets() const { return seen_.size(); }

 private:
  e2e::Cluster& cl_;
  std::set<std::pair<int, uint32_t>> coins_;
  std::set<std::string> seen_;
  secret_scan::Scanner scanner_;
};

testsupport::HttpReply post(e2e::Cluster& cl, const std::string& route, const std::string& form) {
  return cl.service().post(route, form, "application/x-www-form-urlencoded", 120000);
}

}  // namespace

TEST(SecretScan, FindsAPlantedSecretRawOrAsHexInEitherCaseAndNothingElse) {
  secret_scan::Scanner scan;
  const std::string secret("\x91\x02\x7f\xe3\x44\xa0\x5b\xc8\x13\x66\xd9\x2e\x70\x0f\xb1\x8a", 16);
  scan.add("planted", secret);
  scan.add("text", "Quiet Harbour");
  const std::string hex = secret_scan::Scanner::to_hex(secret);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* name;
    std::string content;
    bool found;
  } cases[] = {
      {"raw, whole", "log line " + secret + " end", true},
      {"raw, six bytes from the middle", "x" + secret.substr(7, 6) + "y", true},
      {"lower-case hex of the last six bytes", "an=" + hex.substr(20), true},
      {"upper-case hex in a dump", "dump: " + upper.substr(4, 12) + "\n", true},
      {"mixed-case hex", "an=91027FE344a05b", true},
      {"a text secret's piece", "password was Harbour!", true},
      {"five bytes only", "x" + secret.substr(3, 5) + "y", false},
      {"hex of five bytes only", "an=" + hex.substr(0, 10) + "zz", false},
      {"spaced like a hex dump row", "| 0010    91 02 7F E3  44 A0 00 |", true},
      {"hex split across two lines", "an=" + hex.substr(0, 6) + "\n" + hex.substr(6, 6), false},
      {"nothing of it", "HttpRequest: param locker_key=[redacted]", false},
  };
  for (const Case& c : cases) {
    const auto found = scan.scan("fixture", c.content);
    EXPECT_EQ(!found.empty(), c.found) << c.name;
  }
  // A planted file among files the scan reads is found by name.
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::write_file(dir.path() + "/main.log", "ok\n"));
  ASSERT_EQ(make_dirs(dir.sub("Tasks")), RC_OK);
  ASSERT_TRUE(testsupport::write_file(dir.path() + "/Tasks/t.json", "{\"an\":\"" + hex + "\"}"));
  size_t findings = 0;
  for (const std::string& f : readable_files(dir.path())) findings += scan.scan(f, testsupport::read_file(f)).size();
  EXPECT_GT(findings, 0u);
}

TEST(SecretsInLogsE2E, DebugRunOfEveryMoneyStepLeavesNoSecretInTheReadableFiles) {
  e2e::ClusterOptions opts;
  opts.service.args = {"-debug"};
  opts.service.env["PELKO_SEND_LOG"] = "1";
  e2e::Cluster cl;
  ASSERT_TRUE(cl.start(opts)) << cl.sim_output();
  const std::string root = cl.data_root();
  const std::string def = root + "/Wallets/Default";
  SecretsRun run(cl);

  ASSERT_EQ(post(cl, "/api/system/load-password", std::string("password=") + enc(kPassword)).status, 200);
  // With no coin anywhere to key it, the first look into the locker is a type 2 request, keyed by
  // the locker's own numbers (the empty locker gives nothing).
  ASSERT_GT(post(cl, "/api/locker/download", std::string("wallet=Default&locker_key=") + enc(kLockerKey)).status, 0);
  for (const char* w : {"Other", "encryption_keys"})
    ASSERT_EQ(post(cl, "/api/wallets/create", std::string("wallet_path=") + w).status, 200);
  ASSERT_FALSE(cl.mint("0:1", root + "/Wallets/encryption_keys/Bank").empty());
  ASSERT_FALSE(cl.mint("1:1,0:6", cl.dir() + "/in").empty());
  run.collect(cl.dir() + "/in", "minted");
  run.collect(root, "minted");

  // Deposit: POWN gives every coin new numbers.
  auto dep = post(cl, "/api/transactions/deposit", "wallet=Default&skip_fix=true&source_folder=" + enc(cl.dir() + "/in"));
  ASSERT_EQ(dep.status, 200) << dep.body;
  ASSERT_EQ(cl.wait_task(member(dep.body, "task_id")), "success") << cl.service().main_log();
  run.collect(root, "deposited");

  // Locker: two coins go in under the key (the locker's numbers are what the servers hold then),
  // and come out into Other under fresh ones.
  auto up = post(cl, "/api/locker/upload", std::string("wallet=Default&amount=2&locker_key=") + enc(kLockerKey));
  ASSERT_EQ(up.status, 200) << up.body;
  run.collect(root, "in the locker");
  auto down = post(cl, "/api/locker/download", std::string("wallet=Other&locker_key=") + enc(kLockerKey));
  ASSERT_EQ(down.status, 200) << down.body;
  run.collect(root, "downloaded");

  // Make change: the coin of 10 becomes ten coins of 1.
  auto brk = post(cl, "/api/coins/break", "wallet=Default&denomination=1");
  ASSERT_EQ(brk.status, 200) << brk.body;
  run.collect(root, "broken");

  // Fix: a coin fracked on one server gets its number back there through the tickets.
  const std::vector<std::string> bank = files_in(def + "/Bank");
  ASSERT_FALSE(bank.empty());
  Coin fracked;
  ASSERT_EQ(coin_file_read(def + "/Bank/" + bank[0], &fracked), RC_OK);
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=" + std::to_string(fracked.denomination) +
                                        "&serial=" + std::to_string(fracked.serial_number) + "&mode=fracked&servers=7")
                .status,
            200);
  run.ask_servers("corrupted");
  ASSERT_EQ(post(cl, "/api/health/authenticate", "wallet_path=" + enc(def)).status, 200);
  auto fix = post(cl, "/api/health/fix", "wallet_path=" + enc(def));
  ASSERT_EQ(fix.status, 200) << fix.body;
  ASSERT_EQ(cl.wait_task(member(fix.body, "task_id"), 180000), "success") << cl.service().main_log();
  run.collect(root, "fixed");

  // Mail identity: a coin of Default becomes the Mail wallet's identity.
  auto ident = post(cl, "/api/pelko/local/identity/provision-from-default", "");
  ASSERT_EQ(ident.status, 200) << ident.body;
  run.collect(root, "identity");

  // The run's log, grown past the rotation size with harmless lines, is rotated by a restart, so
  // the archive of a rotated log is searched too.
  ASSERT_EQ(cl.service().stop(), 0);
  std::string padding;
  while (padding.size() < 1100000) padding += "[2026-01-01 00:00:00] [INFO/GEN  ] padding line of the secrets test\n";
  ASSERT_TRUE(testsupport::write_file(root + "/main.log", testsupport::read_file(root + "/main.log") + padding));
  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  cl.stop();
  run.collect(root, "at the end");
  run.add_bytes("locker key", kLockerKey);
  run.add_bytes("password", kPassword);
  // The locker's numbers, and the five bytes of each that name a type 2 key: not even those.
  LockerNumbers numbers;
  ASSERT_EQ(locker_numbers(kLockerKey, &numbers), RC_OK);
  for (int s = 0; s < kServerCount; ++s) {
    const std::string n(reinterpret_cast<const char*>(numbers.n[s]), kLockerNumberSize);
    run.add_bytes("locker number", n);
    run.add_bytes("locker number's key id", n.substr(0, 5), 5);
  }
  ASSERT_GT(run.secrets(), 500u);

  std::vector<std::pair<std::string, std::string>> texts;
  for (const std::string& f : readable_files(root))
    for (auto& entry : contents_of(f)) texts.push_back(std::move(entry));
  std::string names, log;
  for (const auto& t : texts) {
    names += t.first.substr(root.size() + 1) + " ";
    if (t.first.find("OldLogs/") != std::string::npos) log = t.second;  // the run's own log, rotated
  }
  for (const char* must : {"kovra_telemetry.csv ", "send.log ", "Tasks/", "OldLogs/"})
    EXPECT_NE(names.find(must), std::string::npos) << must << " was not searched: " << names;
  ASSERT_NE(log.find("[DEBUG/"), std::string::npos) << "the rotated log is not the debug run's: " << names;
  std::string report;
  size_t bytes = 0;
  for (const auto& t : texts) {
    bytes += t.second.size();
    for (const secret_scan::Finding& hit : run.scanner().scan(t.first, t.second)) {
      const size_t from = hit.offset < 80 ? 0 : hit.offset - 80;
      report += hit.file + " @" + std::to_string(hit.offset) +
                (hit.spaced ? " (hex dump) " : hit.as_hex ? " (hex) " : " (raw) ") + hit.secret +
                (hit.spaced ? "\n" : ":\n  ..." + t.second.substr(from, 160) + "...\n");
    }
  }
  EXPECT_TRUE(report.empty()) << report;
  EXPECT_GT(bytes, 100000u) << "too little was logged to prove anything";
  // Three of the 25 servers are sampled: the type 2 dump is there, masked.
  const size_t sample = log.find("TYPE 2 LOCKER ENCRYPTION PACKET");
  ASSERT_NE(sample, std::string::npos) << "no type 2 request was sampled";
  EXPECT_NE(log.find("DN=** SN=********", sample), std::string::npos);
  EXPECT_NE(log.find("| 0010    02 ** ** ** ** **", sample), std::string::npos) << log.substr(sample, 1200);
}
