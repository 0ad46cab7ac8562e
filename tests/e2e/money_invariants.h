// The money invariants an end-to-end test (or a soak) checks once every request has settled:
//  - the value on file (Bank plus Fracked of the given wallets) equals what was minted into them;
//  - no (denomination, serial number) is on file twice, across Bank, Fracked, Limbo and the
//    holding folder of every given wallet;
//  - every coin in Bank or Fracked is held by 13 or more servers with exactly its file's numbers
//    (the simulator's GET /coin);
//  - each wallet's ledger balance (its newest row) equals its disk balance;
//  - nothing is left in a holding folder (unless the caller allows it).
// A soak counts more places as value: coins in flight (Limbo and the holding folder), coin files
// outside every wallet (exported, or waiting to be deposited) and coins in lockers; they take part
// in the value and the nothing-twice checks, and the outside files in the truth check too.
// Coin files are read in the test process, which has no password: decrypt encrypted wallets
// through the service first. Test-only; one thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/cluster_fixture.h"

namespace e2e {

struct MoneyCheck {
  std::vector<std::string> wallets;  // wallet folders
  uint64_t minted_units = 0;         // value minted into them, in units
  bool allow_held = false;           // coins may still wait in a holding folder
  bool count_in_flight = false;      // Limbo and holding-folder coins count as value
  std::vector<std::string> outside_folders = {};  // folders of coin files outside the wallets (value, truth)
  struct LockerCoin {
    int denomination = 0;
    uint32_t serial = 0;
    std::string where;  // the locker, for messages
  };
  std::vector<LockerCoin> locker_coins = {};  // coins 13 or more servers hold in a locker (value)
};

struct MoneyReport {
  uint64_t units_on_file = 0;         // Bank plus Fracked of every wallet
  size_t coins_on_file = 0;
  size_t held = 0;                    // files in the holding folders
  uint64_t units_elsewhere = 0;       // in flight (when counted), outside files and lockers
  std::vector<std::string> problems;  // one line per broken invariant; empty when all hold
  std::string text() const;           // the problems, one per line, for a test's failure message
};

MoneyReport check_money(const Cluster& cl, const MoneyCheck& check);

}  // namespace e2e
