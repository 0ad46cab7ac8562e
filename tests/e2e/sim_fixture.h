// The simulated servers alone, for tests that call the service's own code in this process: the
// simulator is started, this process's data root and transport point at it, logs are quiet and
// the wallet registry starts and ends empty. Also the coin helpers those tests share. Test-only;
// one thread.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_folder.h"
#include "coins/wallet_registry.h"
#include "e2e/cluster_fixture.h"
#include "net/transport.h"
#include "runtime/data_root.h"
#include "runtime/log.h"

namespace e2e {

class InProcessSim : public ::testing::Test {
 protected:
  void SetUp() override {
    log_set_min_level(LOG_ERROR);
    ClusterOptions opts;
    opts.start_service = false;
    ASSERT_TRUE(cl.start(opts)) << cl.sim_output();
    set_data_root(cl.data_root());
    ASSERT_EQ(transport_init(true), RC_OK);
    wallet_registry().clear();
  }
  void TearDown() override {
    transport_cleanup();
    wallet_registry().clear();
    log_set_min_level(LOG_INFO);
  }

  // Mints coins into `folder` and reads them back in name order.
  std::vector<Coin> mint_coins(const std::string& denominations, const std::string& folder) {
    EXPECT_FALSE(cl.mint(denominations, folder).empty());
    std::vector<std::string> files;
    list_coin_files(folder, &files);
    std::vector<Coin> coins;
    for (const std::string& f : files) {
      Coin c;
      EXPECT_EQ(coin_file_read(folder + "/" + f, &c), RC_OK);
      coins.push_back(c);
    }
    return coins;
  }
  // Each server's number of a coin, as 32 hex digits ("" where unknown).
  std::vector<std::string> sim_numbers(const Coin& c) {
    auto r = cl.sim_get("/coin?denomination=" + std::to_string(c.denomination) +
                        "&serial=" + std::to_string(c.serial_number));
    std::vector<std::string> out;
    size_t p = r.body.find("\"numbers\":[");
    if (p == std::string::npos) return out;
    p += 11;
    while (out.size() < 25 && p < r.body.size()) {
      if (r.body.compare(p, 4, "null") == 0) {
        out.push_back("");
        p += 4;
      } else {
        out.push_back(r.body.substr(p + 1, 32));
        p += 34;
      }
      ++p;  // , or ]
    }
    return out;
  }

  Cluster cl;
};

}  // namespace e2e
