// A test fixture for command tests on the simulated servers: an ephemeral simulator over a temporary
// state folder, with coins minted once (kept across restart(), which starts the servers again on
// the same state) and their numbers read back per server. Single-threaded, like the tests it serves.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "sim_app.h"
#include "support/test_support.h"
#include "wire_helpers.h"

namespace simtest {

class MintedSim : public ::testing::Test {
 protected:
  // `batches` are the (denomination, how many) minted, in that order, into coins_.
  explicit MintedSim(std::vector<std::pair<int8_t, uint32_t>> batches) : batches_(std::move(batches)) {}

  void SetUp() override { start(); }

  void start() {
    ASSERT_NO_FATAL_FAILURE(start_ephemeral(app_.get(), dir_.sub("state"), &ports_));
    if (!coins_.empty()) return;
    MintRequest m;
    m.batches = batches_;
    MintResult r;
    ASSERT_EQ(app_->control().mint(m, &r), RC_OK);
    for (const MintedCoin& c : r.coins) coins_.push_back({c.denomination, c.serial});
    minted();
  }

  // Called once, after the first mint; a fixture takes its own coins out of coins_ here.
  virtual void minted() {}

  void restart() {
    app_->stop();
    app_ = std::make_unique<SimApp>();
    start();
  }

  std::vector<uint8_t> number(int server, SimCoinId c) { return from_hex(app_->control().numbers(c)[server]); }

  testsupport::TempDir dir_;
  std::unique_ptr<SimApp> app_ = std::make_unique<SimApp>();
  std::vector<int> ports_;
  std::vector<SimCoinId> coins_;

 private:
  std::vector<std::pair<int8_t, uint32_t>> batches_;
};

}  // namespace simtest
