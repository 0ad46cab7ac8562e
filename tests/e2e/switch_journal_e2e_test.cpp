// Switch journals left by earlier versions of the conversion, finished by the real binary against
// the simulated servers: a dry run asks every server and changes nothing, a live completion lands
// the notes in the wallet and files the sources, the start-up recovery does the same without a
// request, and a journal too large for one request is refused before anything is sent. The
// journals are written here byte by byte from their layout.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/amount.h"
#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "e2e/cluster_fixture.h"
#include "e2e/wallet_test_util.h"
#include "runtime/fs.h"
#include "support/test_support.h"

namespace {

std::string enc(const std::string& s) { return wallet_test::enc(s, "-_.~/"); }
std::string member(const std::string& json, const char* name) { return e2e::json_member(json, name); }

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  list_dir(folder, LIST_FILES, &names);
  return names;
}

void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
}

// A ZBv1 stack of one coin with fresh numbers.
std::string stack_of(uint32_t serial) {
  std::string out = "{\"zorbit\":[{\"sn\":\"" + std::to_string(serial) + "\",\"an\":[";
  for (int s = 0; s < 25; ++s) {
    uint8_t b[16];
    RAND_bytes(b, sizeof b);
    out += std::string(s ? "," : "") + "\"" + hex_lower(b, 16) + "\"";
  }
  return out + "]}]}";
}

struct Note {
  int code;
  uint32_t serial;
};
// The journal: note count, 25 session values, the notes (their status bytes and numbers are not
// what finishes them, the session values are).
std::string journal_bytes(const std::vector<Note>& notes) {
  std::string out;
  le32(out, uint32_t(notes.size()));
  uint8_t sessions[400];
  RAND_bytes(sessions, sizeof sessions);
  out.append(reinterpret_cast<char*>(sessions), sizeof sessions);
  for (const Note& n : notes) {
    le32(out, n.serial);
    out += char(n.code);
    out.append(25, '\0');
    out.append(400, '\x5a');
  }
  return out;
}

// Every file of the folder tree with its content's hash.
std::map<std::string, std::string> checksums(const std::string& root) {
  std::map<std::string, std::string> out;
  std::vector<std::string> dirs{root};
  while (!dirs.empty()) {
    const std::string d = dirs.back();
    dirs.pop_back();
    for (const std::string& n : names_in(d)) {
      const std::string body = testsupport::read_file(d + "/" + n);
      uint8_t h[32];
      sha256(body.data(), body.size(), h);
      out[d + "/" + n] = hex_lower(h, 32);
    }
    std::vector<std::string> sub;
    list_dir(d, LIST_DIRS, &sub);
    for (const std::string& s : sub) dirs.push_back(d + "/" + s);
  }
  return out;
}

constexpr char kConf[] = "\nconvert_base_timeout_ms=1500\nconvert_zb2_per_coin_ms=1\nconvert_timeout_cap_ms=4000\n";

class SwitchJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    const std::string conf = testsupport::read_file(cl.data_root() + "/rest_core.conf");
    ASSERT_TRUE(testsupport::write_file(cl.data_root() + "/rest_core.conf", conf + kConf));
    ASSERT_TRUE(cl.restart_service()) << cl.service().output();
    wallet = cl.data_root() + "/Wallets/Default";
    ASSERT_TRUE(is_dir(wallet));
  }
  // A legacy coin of 25 Zorbit the servers hold, staged for journal `stem`, and its journal whose
  // notes are worth the same: two of 10 and five of 1.
  void plant(const std::string& stem, uint32_t legacy_serial, uint32_t first_note) {
    const std::string scratch = cl.dir() + "/" + stem + ".stack";
    ASSERT_TRUE(testsupport::write_file(scratch, stack_of(legacy_serial)));
    testsupport::HttpReply r = cl.sim_post("/legacy", "file=" + enc(scratch));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string staging = wallet + "/Import/ZBv1/Incomplete/" + stem;
    ASSERT_EQ(make_dirs(staging), RC_OK);
    ASSERT_EQ(move_file(scratch, staging + "/" + stem + ".stack"), RC_OK);
    std::vector<Note> notes{{1, first_note}, {1, first_note + 1}};
    for (uint32_t k = 0; k < 5; ++k) notes.push_back({0, first_note + 2 + k});
    ASSERT_EQ(make_dirs(wallet + "/Recovery"), RC_OK);
    ASSERT_TRUE(testsupport::write_file(wallet + "/Recovery/" + stem + ".bin", journal_bytes(notes)));
  }
  long switch_requests() {
    const std::string body = cl.sim_get("/counters?group=10").body;
    std::regex row("\"name\":\"shard-switch\",\"requests\":([0-9]+)");
    long total = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it)
      total += std::stol((*it)[1]);
    return total;
  }
  // Value and count of the notes in Bank and Fracked.
  std::pair<uint64_t, size_t> held() {
    uint64_t units = 0;
    size_t n = 0;
    for (const char* f : {"Bank", "Fracked"}) {
      std::vector<std::string> names;
      list_coin_files(wallet + "/" + f, &names);
      for (const std::string& name : names) {
        Coin c;
        if (coin_file_read(wallet + "/" + f + "/" + name, &c) != RC_OK) continue;
        units += coin_units(c);
        ++n;
      }
    }
    return {units, n};
  }
  // What the ledger's rows add up to; every row an upgrade.
  int64_t ledger_rows_units() {
    LedgerContents l;
    EXPECT_EQ(ledger_read(wallet, &l), RC_OK);
    int64_t total = 0;
    for (const LedgerRow& row : l.rows) {
      total += row.amount_units;
      EXPECT_EQ(row.remarks, "Upgrade") << row.task_id;
    }
    return total;
  }
  void expect_landed(const std::string& stem) {
    EXPECT_FALSE(exists(wallet + "/Recovery/" + stem + ".bin"));
    EXPECT_EQ(held(), std::make_pair(uint64_t(25) * kUnitsPerZorbit, size_t(7)));
    EXPECT_TRUE(names_in(wallet + "/Grade").empty());
    EXPECT_FALSE(is_dir(wallet + "/Import/ZBv1/Incomplete/" + stem));
    const std::vector<std::string> imported = names_in(wallet + "/Imported");
    EXPECT_NE(std::find(imported.begin(), imported.end(), stem + ".stack"), imported.end());
    // Once in the ledger, as an upgrade (also when a kill left the notes in Grade for the restart).
    EXPECT_EQ(ledger_rows_units(), int64_t(25) * int64_t(kUnitsPerZorbit)) << cl.service().main_log();
  }
  e2e::Cluster cl;
  std::string wallet;
};

TEST_F(SwitchJournal, ADryRunAsksEveryServerChangesNoFileAndAnswersNotAtQuorum) {
  ASSERT_NO_FATAL_FAILURE(plant("sw1", 4194305, 9100001));
  ASSERT_EQ(cl.sim_post("/reset", "what=counters").status, 200);
  const auto before = checksums(wallet);
  testsupport::HttpReply h =
      cl.service().post("/api/wallets/complete-conversion", "wallet=Default&journal=sw1&dry_run=TRUE");
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(member(h.body, "result"), "24") << h.body;
  EXPECT_EQ(member(h.body, "landed"), "false");
  EXPECT_EQ(member(h.body, "dry_run"), "true");
  EXPECT_EQ(member(h.body, "replayed_count"), "25");
  EXPECT_EQ(member(h.body, "min_note_auth"), "25") << "every server would mint every note";
  EXPECT_EQ(member(h.body, "message"), "Dry run: mapping only, nothing was changed anywhere");
  EXPECT_EQ(switch_requests(), 25);
  EXPECT_EQ(checksums(wallet), before);
  // The servers changed nothing either: the live run afterwards spends the coin and lands.
  h = cl.service().post("/api/wallets/complete-conversion", "wallet=Default&journal=sw1.bin");
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(member(h.body, "result"), "0") << h.body;
  EXPECT_EQ(member(h.body, "landed"), "true");
  EXPECT_EQ(member(h.body, "message"),
            "Switch completed and finalized: notes graded, sources moved to Imported, journal deleted");
  expect_landed("sw1");
}

TEST_F(SwitchJournal, ASwitchBelowQuorumKeepsEverythingAndLandsOnceTheServersReturn) {
  ASSERT_NO_FATAL_FAILURE(plant("sw2", 4194306, 9200001));
  ASSERT_EQ(cl.sim_post("/fault", "kind=refuse&servers=0,1,2,3,4,5,6,7,8,9,10,11,12&group=10&command=175").status, 200);
  testsupport::HttpReply h = cl.service().post("/api/wallets/complete-conversion", "wallet=Default&journal=sw2");
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(member(h.body, "result"), "24") << h.body;
  EXPECT_EQ(member(h.body, "message"), "Not at quorum yet: journal and sources retained; safe to run again");
  EXPECT_TRUE(exists(wallet + "/Recovery/sw2.bin"));
  EXPECT_TRUE(is_dir(wallet + "/Import/ZBv1/Incomplete/sw2"));
  EXPECT_TRUE(names_in(wallet + "/Grade").empty());
  ASSERT_EQ(cl.sim_post("/reset", "what=faults").status, 200);
  // The twelve servers that minted already answer as done before; the others mint now.
  h = cl.service().post("/api/wallets/complete-conversion", "wallet=Default&journal=sw2");
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(member(h.body, "result"), "0") << h.body;
  EXPECT_EQ(member(h.body, "replayed_count"), "13") << h.body;
  expect_landed("sw2");
}

TEST_F(SwitchJournal, TheStartUpRecoveryFinishesASwitchJournal) {
  ASSERT_NO_FATAL_FAILURE(plant("sw3", 4194307, 9300001));
  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  for (int waited = 0; waited < 600 && cl.service().main_log().find("Convert recovery complete") == std::string::npos;
       ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string log = cl.service().main_log();
  ASSERT_NE(log.find("Convert recovery: 1 journal(s) found, 1 resolved"), std::string::npos) << log;
  expect_landed("sw3");
}

TEST_F(SwitchJournal, ALedgerThatCannotBeWrittenKeepsTheJournalAndTheNextRunWritesTheRowOnce) {
  ASSERT_NO_FATAL_FAILURE(plant("sw6", 4194310, 9700001));
  // A folder where the ledger file belongs: it can be neither read nor appended to.
  const std::string ledger = wallet + "/" + kLedgerFileName;
  std::remove(ledger.c_str());
  ASSERT_EQ(make_dirs(ledger), RC_OK);
  testsupport::HttpReply h = cl.service().post("/api/wallets/complete-conversion", "wallet=Default&journal=sw6");
  EXPECT_EQ(h.status, 500) << h.body;
  EXPECT_TRUE(exists(wallet + "/Recovery/sw6.bin"));
  EXPECT_TRUE(is_dir(wallet + "/Import/ZBv1/Incomplete/sw6"));
  ASSERT_EQ(::rmdir(ledger.c_str()), 0);
  // Every note is already held: the second run sends nothing new, files the sources and adds the row.
  h = cl.service().post("/api/wallets/complete-conversion", "wallet=Default&journal=sw6");
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(member(h.body, "result"), "0") << h.body;
  expect_landed("sw6");
}

TEST_F(SwitchJournal, KilledWithTheNotesInGradeTheRestartWritesNoneTwice) {
  ASSERT_NO_FATAL_FAILURE(plant("sw5", 4194309, 9600001));
  ASSERT_TRUE(cl.restart_service({{"RESTCORE_TEST_CRASH_AT", "switch_complete:notes_written"}}))
      << cl.service().output();
  cl.service().post("/api/wallets/complete-conversion", "wallet=Default&journal=sw5");
  ASSERT_EQ(cl.service().wait_exit(60000), 86) << "the crash point never fired\n" << cl.service().main_log();
  ASSERT_EQ(names_in(wallet + "/Grade").size(), 7u);
  ASSERT_TRUE(exists(wallet + "/Recovery/sw5.bin"));
  // The restart finds every note held by the servers and the notes already in Grade.
  ASSERT_TRUE(cl.restart_service()) << cl.service().output();
  for (int waited = 0; waited < 600 && cl.service().main_log().find("Convert recovery complete") == std::string::npos;
       ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(cl.service().main_log().find("Convert recovery: 1 journal(s) found, 1 resolved"), std::string::npos)
      << cl.service().main_log();
  expect_landed("sw5");
}

// With a key coin in the wallet the completion travels encrypted under it: the servers that no
// longer know the key coin cannot read the request and refuse it, the others mint, and the switch
// lands on them. A request sent in the clear would have minted everywhere.
TEST_F(SwitchJournal, WithAKeyCoinTheCompletionIsSentEncryptedUnderIt) {
  ASSERT_NO_FATAL_FAILURE(plant("sw7", 4194311, 9800001));
  ASSERT_FALSE(cl.mint("0:1", wallet + "/Bank").empty());
  std::vector<std::string> bank;
  ASSERT_EQ(list_coin_files(wallet + "/Bank", &bank), RC_OK);
  ASSERT_EQ(bank.size(), 1u);
  Coin key;
  ASSERT_EQ(coin_file_read(wallet + "/Bank/" + bank[0], &key), RC_OK);
  testsupport::HttpReply forget =
      cl.sim_post("/corrupt", "mode=forget&servers=0,1,2&denomination=" + std::to_string(key.denomination) +
                                  "&serial=" + std::to_string(key.serial_number));
  ASSERT_EQ(forget.status, 200) << forget.body;
  ASSERT_EQ(cl.sim_post("/reset", "what=counters").status, 200);

  testsupport::HttpReply h = cl.service().post("/api/wallets/complete-conversion", "wallet=Default&journal=sw7");
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(member(h.body, "result"), "0") << h.body << cl.service().main_log();
  EXPECT_EQ(member(h.body, "landed"), "true");
  EXPECT_EQ(member(h.body, "replayed_count"), "25") << h.body;
  EXPECT_EQ(member(h.body, "min_note_auth"), "22") << h.body;
  std::regex node("\\{\"kovra\":([0-9]+),\"done_before\":(true|false),\"replayed\":(true|false),\"status\":(-?[0-9]+)\\}");
  std::map<int, int> statuses;
  std::string body = h.body;
  body.erase(std::remove(body.begin(), body.end(), ' '), body.end());
  for (auto it = std::sregex_iterator(body.begin(), body.end(), node); it != std::sregex_iterator(); ++it)
    statuses[std::stoi((*it)[1])] = std::stoi((*it)[4]);
  ASSERT_EQ(statuses.size(), 25u) << h.body;
  for (int s = 0; s < 25; ++s) {
    if (s < 3)
      EXPECT_EQ(statuses[s], 25) << "server " << s << " cannot know the request's key";
    else
      EXPECT_EQ(statuses[s], 250) << "server " << s;
  }
  EXPECT_EQ(switch_requests(), 25);

  // The notes are on file, fracked where the three servers minted nothing; the key coin stays.
  EXPECT_FALSE(exists(wallet + "/Recovery/sw7.bin"));
  EXPECT_EQ(held(), std::make_pair(uint64_t(26) * kUnitsPerZorbit, size_t(8)));
  EXPECT_TRUE(names_in(wallet + "/Grade").empty());
  const std::vector<std::string> imported = names_in(wallet + "/Imported");
  EXPECT_NE(std::find(imported.begin(), imported.end(), "sw7.stack"), imported.end());
  EXPECT_EQ(ledger_rows_units(), int64_t(25) * int64_t(kUnitsPerZorbit));
}

TEST_F(SwitchJournal, AJournalTooLargeForOneRequestIsRefusedWithNothingSent) {
  ASSERT_NO_FATAL_FAILURE(plant("sw4", 4194308, 9400001));
  // 13,098 notes make a body of 26 + 21 + 65,490 bytes: past what one request carries.
  std::vector<Note> notes;
  for (uint32_t k = 0; k < 13098; ++k) notes.push_back({0, 9500001 + k});
  ASSERT_TRUE(testsupport::write_file(wallet + "/Recovery/sw4.bin", journal_bytes(notes)));
  ASSERT_EQ(cl.sim_post("/reset", "what=counters").status, 200);
  const auto before = checksums(wallet);
  testsupport::HttpReply h = cl.service().post("/api/wallets/complete-conversion", "wallet=Default&journal=sw4");
  EXPECT_EQ(h.status, 500) << h.body;
  EXPECT_NE(h.body.find(std::string("\"detail\":\"") + short_name(RC_INVALID_PARAM) + "\""), std::string::npos)
      << h.body;
  EXPECT_EQ(checksums(wallet), before);
  const std::string counters = cl.sim_get("/counters?group=10").body;
  for (size_t at = counters.find("\"requests\":"); at != std::string::npos; at = counters.find("\"requests\":", at + 1))
    EXPECT_EQ(counters[at + 11], '0') << "nothing was sent: " << counters;
}

}  // namespace
