// A message's files stored as stripes on the simulated mail servers through the object-transfer
// manager: nine servers give k = 8, each server holds one object per file equal to the reference
// stripe, and any eight rebuild every file; with two servers out of the plan k = 6 on 7; a message
// that fewer than k servers hold is never reported stored; a slow server's stripe is left
// finishing in the background and stays in the stripe entries.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "base/crypto.h"
#include "e2e/sim_fixture.h"
#include "mail/message_stripes.h"
#include "mail/object_transfer.h"
#include "mail/object_transfer_manager.h"
#include "mail/pelko_transfer_store.h"
#include "runtime/fs.h"

namespace {

const std::vector<int> kMailServers = {0, 1, 11, 13, 14, 18, 20, 22, 24};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

std::string write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha_hex(const std::vector<uint8_t>& b) {
  std::string s;
  EXPECT_EQ(sha256_hex(b.data(), b.size(), &s), RC_OK);
  return s;
}

class MessageStripesSim : public e2e::InProcessSim {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InProcessSim::SetUp());
    ASSERT_EQ(transfer_store_open(cl.data_root()), RC_OK);
    std::vector<Coin> coins = mint_coins("2:1", cl.dir() + "/identity");
    ASSERT_EQ(coins.size(), 1u);
    key_ = coins[0];
    guid_.fill(0);
    guid_[0] = 0xA5;
    guid_[15] = 0x01;
    contents_ = {random_bytes(300, 1), random_bytes(40000, 2), random_bytes((3u << 20) + 123, 3)};
    const uint8_t types[] = {0, 1, 10};
    for (size_t i = 0; i < contents_.size(); ++i)
      files_.push_back({types[i], write_file(cl.dir() + "/file" + std::to_string(i), contents_[i])});
  }
  std::vector<uint64_t> sizes() const {
    std::vector<uint64_t> s;
    for (const auto& c : contents_) s.push_back(c.size());
    return s;
  }
  void TearDown() override {
    transfer_store_close();
    InProcessSim::TearDown();
  }
  std::vector<uint8_t> types() const {
    std::vector<uint8_t> t;
    for (const auto& f : files_) t.push_back(f.file_type);
    return t;
  }

  Coin key_;
  ObjectId16 guid_{};
  std::vector<std::vector<uint8_t>> contents_;
  std::vector<MessageFile> files_;
};

TEST_F(MessageStripesSim, NineServersHoldOneStripeEachAndAnyEightRebuildEveryFile) {
  StripePlan plan;
  std::string why;
  ASSERT_EQ(stripe_plan_choose(sizes(), types(), kMailServers, &plan, &why), RC_OK) << why;
  ASSERT_EQ(plan.k, 8);
  MessageStoreResult r;
  ASSERT_EQ(message_store(files_, guid_, key_, 86400, plan, cl.dir() + "/staging", nullptr, &r), RC_OK) << r.error;
  EXPECT_EQ(r.common, kMailServers);
  ASSERT_EQ(r.manifest.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.manifest[i].size, contents_[i].size());
    EXPECT_EQ(r.manifest[i].crc32, crc32_ieee(contents_[i].data(), contents_[i].size()));
  }
  std::vector<std::string> staged;
  list_dir(cl.dir() + "/staging", LIST_ALL, &staged);
  EXPECT_TRUE(staged.empty());  // nothing left staged

  for (size_t fi = 0; fi < files_.size(); ++fi) {
    // The reference stripes, staged here, equal what each server holds.
    uint64_t size = 0;
    uint32_t crc = 0;
    std::vector<std::string> ref;
    ASSERT_EQ(stage_file_stripes(files_[fi].path, int(fi), 8, cl.dir() + "/ref", &size, &crc, &ref), RC_OK);
    std::vector<std::vector<uint8_t>> got(9);
    for (int slot = 0; slot < 9; ++slot) {
      std::string listed = cl.sim_get("/objects?server=" + std::to_string(kMailServers[slot])).body;
      std::string ref_sha = sha_hex(read_file(ref[slot]));
      EXPECT_NE(listed.find("\"file_type\":" + std::to_string(files_[fi].file_type) + ",\"generation\":1,\"size\":" +
                            std::to_string(read_file(ref[slot]).size()) + ",\"sha256\":\"" + ref_sha),
                std::string::npos)
          << "slot " << slot << " file " << fi << " " << listed;
      if (slot == 3) continue;  // eight of nine come back
      ObjectTransferJob down;
      down.direction = TransferDirection::kDownload;
      down.server = kMailServers[slot];
      down.key = key_;
      down.object_id = guid_;
      down.file_type = files_[fi].file_type;
      down.destination_path = cl.dir() + "/back-" + std::to_string(fi) + "-" + std::to_string(slot);
      down.temporary_path = down.destination_path + ".part";
      ASSERT_EQ(object_transfer_run(&down), TransferOutcome::kCompleted) << down.error;
      got[slot] = read_file(down.destination_path);
    }
    // Rebuild block by block: k MiB of the file per block, 1 MiB of each stripe.
    const uint64_t total = contents_[fi].size();
    std::vector<uint8_t> rebuilt(total);
    std::vector<uint8_t> scratch(kStripeBlockBytes);
    for (uint64_t at = 0, b = 0; at < total; at += 8 * kStripeBlockBytes, ++b) {
      size_t len = size_t(std::min<uint64_t>(8 * kStripeBlockBytes, total - at));
      std::vector<const uint8_t*> in;
      for (int s = 0; s < 9; ++s) in.push_back(s == 3 ? nullptr : got[s].data() + b * kStripeBlockBytes);
      ASSERT_EQ(unstripe_block(in.data(), len, 8, rebuilt.data() + at, scratch.data()), RC_OK);
    }
    EXPECT_EQ(rebuilt, contents_[fi]) << "file " << fi;
  }
}

TEST_F(MessageStripesSim, TwoServersOutOfThePlanGiveSixOnSeven) {
  std::vector<int> healthy = {0, 1, 11, 13, 14, 18, 24};
  StripePlan plan;
  std::string why;
  ASSERT_EQ(stripe_plan_choose(sizes(), types(), healthy, &plan, &why), RC_OK) << why;
  EXPECT_EQ(plan.k, 6);
  MessageStoreResult r;
  ASSERT_EQ(message_store(files_, guid_, key_, 86400, plan, cl.dir() + "/staging", nullptr, &r), RC_OK) << r.error;
  EXPECT_EQ(r.common, healthy);
  EXPECT_EQ(cl.sim_get("/objects?server=20").body, "{\"objects\":[]}");
}

TEST_F(MessageStripesSim, FewerThanKServersIsNeverReportedStored) {
  StripePlan plan;
  std::string why;
  ASSERT_EQ(stripe_plan_choose(sizes(), types(), kMailServers, &plan, &why), RC_OK) << why;
  ASSERT_GT(cl.fault("kind=down&servers=20,22"), 0);
  MessageStoreResult r;
  EXPECT_EQ(message_store(files_, guid_, key_, 86400, plan, cl.dir() + "/staging", nullptr, &r), RC_ERROR);
  EXPECT_EQ(r.error, "Object Transfer upload failed for file 0: 7/9 servers committed") << r.error;
  EXPECT_TRUE(r.common.empty());
}

TEST_F(MessageStripesSim, ASlowServerFinishesInTheBackgroundAndKeepsItsStripeEntry) {
  StripePlan plan;
  std::string why;
  ASSERT_EQ(stripe_plan_choose(sizes(), types(), kMailServers, &plan, &why), RC_OK) << why;
  // Every range to the last server takes eight seconds; the others are quick.
  ASSERT_GT(cl.fault("kind=delay&delay_ms=8000&group=6&command=77&servers=24"), 0);
  MessageStoreContext context;
  context.parent_task_id = "send-background";
  std::vector<std::string> documents;
  context.progress = [&documents](int, const char*, const std::string& members) {
    if (!members.empty()) documents.push_back(members);
  };
  MessageStoreResult r;
  ASSERT_EQ(message_store(files_, guid_, key_, 86400, plan, cl.dir() + "/staging", nullptr, &r, context), RC_OK)
      << r.error;
  // Each file was done 3 s after eight servers committed: the slow server's last stripe is still
  // on its way.
  std::string listed = cl.sim_get("/objects?server=24").body;
  EXPECT_EQ(listed.find("\"file_type\":10,"), std::string::npos) << listed;
  EXPECT_EQ(r.common, kMailServers);
  EXPECT_EQ(r.background_slots, std::vector<int>{8});
  // The last file's slow stripe is still read from its staged file, which stays until it ends.
  ObjectTransferRecord slow;
  ASSERT_EQ(r.operations.size(), files_.size());
  ASSERT_EQ(object_transfers_get(r.operations.back()[8], &slow), RC_OK);
  EXPECT_NE(slow.state, OTS_COMPLETED);
  EXPECT_TRUE(is_file(slow.source_path)) << slow.source_path;
  // The send's operations were detached: none belongs to it now, the background ones finish.
  EXPECT_TRUE(object_transfers_of_parent("send-background").empty());
  for (int i = 0; i < 300; ++i) {
    listed = cl.sim_get("/objects?server=24").body;
    size_t n = 0;
    for (size_t p = listed.find("\"object_id\""); p != std::string::npos; p = listed.find("\"object_id\"", p + 1)) ++n;
    if (n == files_.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const MessageFile& f : files_)
    EXPECT_NE(listed.find("\"file_type\":" + std::to_string(f.file_type) + ","), std::string::npos) << listed;
  // Their staged files went when they finished.
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> left;
    if (list_dir(cl.dir() + "/staging", LIST_ALL, &left) != RC_OK || left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<std::string> left;
  list_dir(cl.dir() + "/staging", LIST_ALL, &left);
  EXPECT_TRUE(left.empty());
  // Progress documents named the phase and every server slot.
  bool staging = false, uploading = false;
  for (const std::string& d : documents) {
    staging = staging || d.find("\"phase\": \"staging\"") == 0;
    if (d.find("\"phase\": \"uploading\"") == 0) {
      uploading = true;
      EXPECT_NE(d.find("\"server_count\": 9"), std::string::npos) << d;
      EXPECT_NE(d.find("{\"kovra_id\": 24, \"percent\": "), std::string::npos) << d;
    }
  }
  EXPECT_TRUE(staging);
  EXPECT_TRUE(uploading);
}

TEST_F(MessageStripesSim, PlanRefusals) {
  StripePlan plan;
  std::string why;
  // A body of 524288 bytes needs nine data stripes.
  EXPECT_EQ(stripe_plan_choose({100, 524288}, {0, 1}, {0, 1, 11, 13, 14, 18, 20, 22, 24}, &plan, &why),
            RC_INVALID_PARAM);
  EXPECT_EQ(why, "Largest upload file requires at least 9 data stripes (10 Pelko servers); only 9 servers are "
                 "configured/available");
  EXPECT_EQ(stripe_plan_choose({100, 10}, {0, 1}, {0, 1}, &plan, &why), RC_INVALID_PARAM);
}

// Servers that failed within the cool-down are left out only while enough others remain; the
// ones kept anyway go last.
TEST(MessageStripePlan, RecentlyUnavailableServersAreSkippedWhileEnoughRemain) {
  const std::vector<int> mail = {0, 1, 11, 13, 14, 18, 20, 22, 24};
  struct Case {
    std::vector<uint64_t> sizes;
    std::vector<int> recent;
    int k;
    std::vector<int> servers;
  };
  const std::vector<Case> cases = {
      {{100, 100}, {}, 8, mail},
      {{100, 100}, {11, 20}, 6, {0, 1, 13, 14, 18, 22, 24}},
      // A body of 350000 bytes needs 6 data stripes: one of three failed servers must stay, last.
      {{100, 350000}, {0, 11, 24}, 6, {1, 13, 14, 18, 20, 22, 24}},
      {{100, 350000}, {0, 1, 11, 13}, 6, {14, 18, 20, 22, 24, 11, 13}},
  };
  for (const Case& c : cases) {
    StripePlan plan;
    std::string why;
    auto recent = [&c](int server, uint64_t* age) {
      *age = 1234;
      return std::find(c.recent.begin(), c.recent.end(), server) != c.recent.end();
    };
    ASSERT_EQ(stripe_plan_choose(c.sizes, {0, 1}, mail, &plan, &why, recent), RC_OK) << why;
    EXPECT_EQ(plan.k, c.k);
    EXPECT_EQ(plan.servers, c.servers);
  }
}

}  // namespace
