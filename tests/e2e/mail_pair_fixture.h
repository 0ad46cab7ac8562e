// Two mailboxes on one simulated cluster, for the mail end-to-end tests: two services, each on its
// own data root against the same simulator, each with an identity coin minted into its
// `Mail/Bank` before it starts, so both come up with a registered identity.
//
//   e2e::MailPair pair;
//   ASSERT_TRUE(pair.start());               // simulator, identity coins, both services
//   const e2e::MailIdentity& b = pair.identity(1);   // serial, code, address of B's mailbox
//   auto r = pair.service(0).get("/api/pelko/db/contacts/list");
//   pair.stop();
//
// `MailPairOptions::before_services` runs after the coins are minted and before the services
// start (to plant a mailbox with the mail-database library, say; plant_mailbox does the set-up
// around it). The destructor stops what still runs. Test-only; one thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "e2e/cluster_fixture.h"

namespace e2e {

struct MailIdentity {
  uint32_t serial_number = 0;
  int denomination = 0;  // code 0..4
  std::string address;   // "51.254@kilo"
};

struct MailPairOptions {
  ClusterOptions cluster;          // extra_services and before_services are set by the fixture
  int denomination_a = 2;          // the identity coins' codes
  int denomination_b = 1;
  std::function<bool()> before_services;
};

class MailPair {
 public:
  // Starts the simulator, mints one identity coin into each data root's Wallets/Mail/Bank, runs
  // the options' hook and starts both services. False when any step fails.
  bool start(const MailPairOptions& opts = {});
  void stop() { cluster_.stop(); }

  Cluster& cluster() { return cluster_; }
  Service& service(size_t i) { return cluster_.service(i); }
  const MailIdentity& identity(size_t i) const { return identity_[i]; }
  std::string data_root(size_t i) const { return cluster_.data_root(i); }

 private:
  Cluster cluster_;
  MailIdentity identity_[2];
};

// Runs `fill` with the mail database of `data_root` open in this process (the data root set for
// stored attachment paths) and closes it again, for planting a mailbox before a service starts
// on that root. False when the database cannot be opened or `fill` returns false.
bool plant_mailbox(const std::string& data_root, const std::function<bool()>& fill);

}  // namespace e2e
