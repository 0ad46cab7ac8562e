// /api/health/authenticate and /api/health/find through the real binary on the simulated servers:
// corrupted coins are judged and moved while good ones stay, a Limbo pair built on the servers
// with POST /coin is filed in Bank with the number each server holds, a Limbo file without a twin
// is owned and filed instead of trashed, a key refused twice is repaired through the escalation so
// its batch is judged, and bad or empty wallets get clean replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json_scan.h"
#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "e2e/cluster_fixture.h"
#include "e2e/coin_test_util.h"
#include "services/pown_write_back.h"
#include "support/strict_json.h"
#include "support/test_support.h"

namespace {

using coin_test::minted_serials;
using coin_test::servers_list;
using coin_test::files_in;

std::string member(const std::string& json, const char* name) {
  std::string out;
  // When json_scan_member finds nothing, out stays empty and the caller's comparison fails.
  json_scan_member(json, name, out);
  return out;
}

class HealthSyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cl.start()) << cl.sim_output();
    wallet = cl.data_root() + "/Wallets/Default";
    // A good key coin in the dedicated key wallet, so no coin under judgement keys its own detect.
    ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=encryption_keys").status, 200);
    ASSERT_FALSE(cl.mint("0:1", cl.data_root() + "/Wallets/encryption_keys/Bank").empty());
  }
  std::string post(const std::string& route, const std::string& form, int* status) {
    auto r = cl.service().post(route, form, "application/x-www-form-urlencoded", 60000);
    *status = r.status;
    // Every reply must also pass the strict JSON check, whatever its status.
    EXPECT_TRUE(strict_json::Checker(r.body).run()) << r.body;
    return r.body;
  }
  std::vector<std::string> sim_numbers(int8_t dn, uint32_t serial) {
    auto r = cl.sim_get("/coin?denomination=" + std::to_string(dn) + "&serial=" + std::to_string(serial));
    std::vector<std::string> out;
    // Entries are 35 characters each (quote, 32 hex digits, quote, comma), read from just past the
    // opening bracket, and 25 of them are needed.
    for (size_t p = r.body.find("\"numbers\":[") + 11; out.size() < 25; p += 35) out.push_back(r.body.substr(p + 1, 32));
    return out;
  }
  Coin read(const std::string& path) {
    Coin c;
    // On a read failure the test goes on with a default Coin, so later expectations on it fail
    // instead of the test stopping.
    EXPECT_EQ(coin_file_read(path, &c), RC_OK) << path;
    return c;
  }

  e2e::Cluster cl;
  std::string wallet;
};

TEST_F(HealthSyncE2E, AuthenticateJudgesEachCoinAndMovesOnlyTheBadOnes) {
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:6", wallet + "/Bank"));
  ASSERT_EQ(sn.size(), 6u);
  // sn[1] is counterfeit on fourteen servers (0-13); sn[4] is fracked on three (3, 9 and 17).
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(sn[1]) +
                                        "&mode=counterfeit&servers=" + servers_list(0, 14))
                .status,
            200);
  ASSERT_EQ(
      cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(sn[4]) + "&mode=fracked&servers=3,9,17").status,
      200);
  int status = 0;
  const std::string body = post("/api/health/authenticate", "wallet_path=" + wallet, &status);
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(member(body, "command"), "coins-authenticate");
  EXPECT_EQ(member(body, "coins_processed"), "6");
  EXPECT_EQ(member(body, "authentic"), "4");
  EXPECT_EQ(member(body, "fracked"), "1");
  EXPECT_EQ(member(body, "counterfeit"), "1");
  EXPECT_EQ(member(body, "limbo"), "0");
  auto entry = [&](uint32_t serial) {
    const size_t at = body.find("\"serial_number\":" + std::to_string(serial) + ",");
    return at == std::string::npos ? std::string() : body.substr(at, body.find('}', at) - at);
  };
  // Each pass count is 25 minus the corrupted servers: 11 for sn[1] and 22 for sn[4]. Only those
  // two coins move; the four good ones stay unchanged.
  EXPECT_NE(entry(sn[1]).find("\"pass_count\":11,\"status\":\"counterfeit\",\"action\":\"moved\",\"source\":\"Bank\""),
            std::string::npos)
      << entry(sn[1]);
  EXPECT_NE(entry(sn[4]).find("\"pass_count\":22,\"status\":\"fracked\",\"action\":\"moved\""), std::string::npos)
      << entry(sn[4]);
  EXPECT_NE(entry(sn[0]).find("\"pass_count\":25,\"status\":\"authentic\",\"action\":\"unchanged\""), std::string::npos)
      << entry(sn[0]);
  EXPECT_EQ(files_in(wallet + "/Bank").size(), 4u);
  ASSERT_EQ(files_in(wallet + "/Counterfeit").size(), 1u);
  ASSERT_EQ(files_in(wallet + "/Fracked").size(), 1u);
  const Coin fake = read(wallet + "/Counterfeit/" + files_in(wallet + "/Counterfeit")[0]);
  EXPECT_EQ(fake.serial_number, sn[1]);
  // The moved files record a status per server: 15 where the coin was corrupted (server 0 for the
  // counterfeit, server 9 for the fracked coin) and 10 where it passed.
  EXPECT_EQ(fake.pown_status[0], 15);
  EXPECT_EQ(fake.pown_status[20], 10);
  const Coin fracked = read(wallet + "/Fracked/" + files_in(wallet + "/Fracked")[0]);
  EXPECT_EQ(fracked.serial_number, sn[4]);
  EXPECT_EQ(fracked.pown_status[9], 15);
  // Server 3 was corrupted only for sn[4], which has left Bank, so every remaining Bank file shows
  // 10 there.
  for (const std::string& n : files_in(wallet + "/Bank")) EXPECT_EQ(read(wallet + "/Bank/" + n).pown_status[3], 10);
}

TEST_F(HealthSyncE2E, FindFilesALimboPairAndATwinlessLimboCoinInBank) {
  // Coin C: a POWN that reached servers 0-11 (they hold the proposed number) and not the others.
  const std::string scratch = cl.dir() + "/scratch";
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:2", scratch));
  ASSERT_EQ(sn.size(), 2u);
  std::vector<std::string> minted_files = files_in(scratch);
  ASSERT_EQ(minted_files.size(), 2u);
  Coin c = read(scratch + "/" + minted_files[0]);
  Coin d = read(scratch + "/" + minted_files[1]);
  // files_in order need not follow mint order, so the two coins are swapped until c holds sn[0].
  if (c.serial_number != sn[0]) std::swap(c, d);
  ASSERT_EQ(c.serial_number, sn[0]);
  ASSERT_EQ(d.serial_number, sn[1]);
  // These copies of the minted coins are used at the end to show every server's number was
  // replaced.
  const Coin c_minted = c, d_minted = d;
  uint8_t proposed[16];
  ASSERT_EQ(random_fill_strict(proposed, sizeof proposed), RC_OK);
  const std::string proposed_hex = hex_lower(proposed, 16);
  ASSERT_EQ(cl.sim_post("/coin", "denomination=0&serial=" + std::to_string(sn[0]) + "&an=" + proposed_hex +
                                     "&servers=" + servers_list(0, 12))
                .status,
            200);
  std::string cname, dname;
  ASSERT_EQ(coin_single_file_name(c, "", &cname), RC_OK);
  ASSERT_EQ(coin_single_file_name(d, "", &dname), RC_OK);
  Coin twin = c, limbo = c;
  for (int i = 0; i < 25; ++i) {
    // The Pending twin keeps the minted numbers and the Limbo file carries the proposed one. Both
    // mark servers 0-11 with 10 and the others with 3.
    twin.pown_status[i] = limbo.pown_status[i] = i < 12 ? 10 : 3;
    std::memcpy(limbo.an[i], proposed, 16);
  }
  ASSERT_EQ(coin_file_write_atomic(wallet + "/Pending/" + cname, twin), RC_OK);
  ASSERT_EQ(coin_file_write_atomic(wallet + "/Limbo/" + cname, limbo), RC_OK);
  // Coin D: in Limbo without a twin; every server holds its minted number.
  ASSERT_EQ(coin_file_write_atomic(wallet + "/Limbo/" + dname, d), RC_OK);

  int status = 0;
  const std::string body = post("/api/health/find", "wallet_path=" + wallet, &status);
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(member(body, "command"), "find");
  // Only the two Limbo files are counted; the Pending twin is paired with C's Limbo file rather
  // than processed on its own.
  EXPECT_EQ(member(body, "coins_processed"), "2");
  EXPECT_EQ(member(body, "pending_paired"), "1");
  EXPECT_EQ(member(body, "trashed"), "0");
  EXPECT_EQ(member(body, "coins_pan_recovered"), "1");
  EXPECT_EQ(member(body, "graded_bank"), "2");
  // For C, 13 servers (12-24) match one number and 12 (0-11) match the other. That makes 25 in
  // all, with none matching neither.
  EXPECT_NE(body.find("\"serial_number\":" + std::to_string(sn[0]) +
                      ",\"an_match\":13,\"pan_match\":12,\"neither\":0,\"errors\":0,\"status\":\"Bank\""),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"serial_number\":" + std::to_string(sn[1]) + ",\"an_match\":25,\"pan_match\":0"),
            std::string::npos)
      << body;
  // Nothing goes to Trash, twinless D included, and Limbo and Pending end empty.
  EXPECT_TRUE(files_in(wallet + "/Trash").empty());
  EXPECT_TRUE(files_in(wallet + "/Limbo").empty());
  EXPECT_TRUE(files_in(wallet + "/Pending").empty());
  for (const auto& [name, minted] : {std::pair<std::string, Coin>{cname, c_minted}, {dname, d_minted}}) {
    const Coin banked = read(wallet + "/Bank/" + name);
    const std::vector<std::string> held = sim_numbers(0, minted.serial_number);
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(held[i], hex_lower(banked.an[i], 16)) << name << " server " << i;
      // Both banked coins hold new numbers everywhere: each server agrees with the Bank file and
      // none still holds the minted number. This holds for D too, though every server matched it
      // before.
      EXPECT_NE(held[i], hex_lower(minted.an[i], 16)) << name << " still holds its earlier number on " << i;
    }
  }
}

// Both coins of the key wallet are refused (34) by 13 servers: the first key and the reseated one
// fail, the one escalation of the request repairs the reseated key on those 13, and the batch is
// judged on the retry instead of being reported as "error".
TEST_F(HealthSyncE2E, AKeyRefusedTwiceIsRepairedAndTheBatchIsJudged) {
  const std::string keys = cl.data_root() + "/Wallets/encryption_keys/Bank";
  // SetUp already put one key coin here, so this makes two.
  ASSERT_FALSE(cl.mint("0:1", keys).empty());
  std::vector<Coin> key_coins;
  for (const std::string& n : files_in(keys)) key_coins.push_back(read(keys + "/" + n));
  ASSERT_EQ(key_coins.size(), 2u);
  // Both key coins are corrupted on the same thirteen servers (0-12), so each fails there.
  for (const Coin& k : key_coins)
    ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(k.serial_number) +
                                          "&mode=counterfeit&servers=" + servers_list(0, 13))
                  .status,
              200);
  const std::vector<uint32_t> sn = minted_serials(cl.mint("0:3", wallet + "/Bank"));
  ASSERT_EQ(sn.size(), 3u);
  // sn[1] is fracked on server 20 alone, giving pass count 24.
  ASSERT_EQ(cl.sim_post("/corrupt", "denomination=0&serial=" + std::to_string(sn[1]) + "&mode=fracked&servers=20")
                .status,
            200);

  int status = 0;
  const std::string body = post("/api/health/authenticate", "wallet_path=" + wallet, &status);
  ASSERT_EQ(status, 200) << body;
  // No result anywhere in the reply may carry status error.
  EXPECT_EQ(body.find("\"status\":\"error\""), std::string::npos) << body;
  EXPECT_EQ(member(body, "coins_processed"), "3");
  EXPECT_EQ(member(body, "authentic"), "2") << body;
  EXPECT_EQ(member(body, "fracked"), "1") << body;
  EXPECT_NE(body.find("\"serial_number\":" + std::to_string(sn[1]) +
                      ",\"pass_count\":24,\"status\":\"fracked\",\"action\":\"moved\""),
            std::string::npos)
      << body;
  ASSERT_EQ(files_in(wallet + "/Fracked").size(), 1u);
  EXPECT_EQ(read(wallet + "/Fracked/" + files_in(wallet + "/Fracked")[0]).pown_status[20], 15);
  // The reseated key holds its file's number everywhere again; the first one, not escalated, is
  // still refused where it was.
  int whole = 0, refused = 0;
  for (const Coin& k : key_coins) {
    const std::vector<std::string> held = sim_numbers(0, k.serial_number);
    int matching = 0;
    for (int i = 0; i < 25; ++i) matching += held[i] == hex_lower(k.an[i], 16) ? 1 : 0;
    whole += matching == 25 ? 1 : 0;
    // A whole key matches on all 25 servers; the refused one still matches only the 12 servers
    // outside 0-12.
    refused += matching == 12 ? 1 : 0;
  }
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(refused, 1);
}

TEST_F(HealthSyncE2E, BadAndEmptyWalletsGetCleanReplies) {
  int status = 0;
  for (const char* route : {"/api/health/authenticate", "/api/health/find"}) {
    const std::string bad = post(route, "wallet_path=" + cl.data_root() + "/Wallets/NoSuchWallet", &status);
    // An unknown wallet gives 400 "Invalid wallet_path" on both routes.
    EXPECT_EQ(status, 400) << route;
    EXPECT_EQ(member(bad, "message"), "Invalid wallet_path");
  }
  ASSERT_EQ(cl.service().post("/api/wallets/create", "wallet_path=Empty").status, 200);
  const std::string empty = cl.data_root() + "/Wallets/Empty";
  std::string body = post("/api/health/authenticate", "wallet_path=" + empty, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(member(body, "coins_processed"), "0");
  EXPECT_EQ(member(body, "authentic"), "0");
  EXPECT_EQ(member(body, "counterfeit"), "0");
  // An empty wallet gives 200 with zero counts and an empty results array.
  EXPECT_NE(body.find("\"results\":[]"), std::string::npos);
  body = post("/api/health/find", "wallet_path=" + empty, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(member(body, "coins_processed"), "0");
  EXPECT_EQ(member(body, "graded_bank"), "0");
  EXPECT_NE(body.find("\"results\":[]"), std::string::npos);
}

}  // namespace
