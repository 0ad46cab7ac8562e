// Keeps a wallet's ledger balance equal to its disk balance across work that files coins into or
// out of Bank and Fracked without a movement of its own: a health pass that settles a Limbo coin
// into Bank, or finds a Bank or Fracked coin counterfeit. Made once the wallet's lock is held, it
// notes the disk balance (Bank plus Fracked); destroyed, it writes one ledger row for the
// difference, if any. A guard made while another of the same thread watches the same wallet does
// nothing (the outer one writes the row). The caller keeps the lock for its whole life. Any thread.
#pragma once
#include <cstdint>
#include <set>
#include <string>

class BalanceRowGuard {
 public:
  // With `skip_open_deposits`, coins tagged with a deposit whose record is still open (the deposit
  // running now, or one a failure left) are not counted: that deposit's own row will carry them.
  BalanceRowGuard(std::string wallet, const char* remarks, const char* description,
                  bool skip_open_deposits = false);
  ~BalanceRowGuard();
  BalanceRowGuard(const BalanceRowGuard&) = delete;
  BalanceRowGuard& operator=(const BalanceRowGuard&) = delete;

 private:
  std::string wallet_;
  const char* remarks_;
  const char* description_;
  std::set<std::string> skipped_tags_;
  uint64_t before_ = 0;
  bool known_ = false;  // the balance could be read when made
};

// Bank plus Fracked of the wallet, in units, leaving out files tagged with one of `skipped_tags`;
// false when a folder cannot be read.
bool wallet_disk_balance(const std::string& wallet, uint64_t* units, const std::set<std::string>& skipped_tags = {});
