// Helpers of the end-to-end tests that kill a service mid-operation and let the next start finish
// it: waiting for the boot recovery to end, and reading the ledger rows it left. Test-only; call
// from the test's thread.
#pragma once
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coins/ledger.h"
#include "e2e/service_fixture.h"
#include "e2e/wallet_test_util.h"

namespace recovery_test {

// Waits (two minutes at most) until the boot recovery has finished every entry.
inline void wait_recovery(e2e::Service& svc) {
  for (int i = 0; i < 1200; ++i) {
    const std::string s = svc.get("/api/recovery/status").body;
    if (wallet_test::member(s, "recovering") == "false" && s.find("\"status\":\"pending\"") == std::string::npos &&
        s.find("\"status\":\"in_progress\"") == std::string::npos)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Rows of the wallet's ledger with these remarks; none when the ledger cannot be read.
inline std::vector<LedgerRow> remarked_rows(const std::string& wallet, const std::string& remarks) {
  LedgerContents l;
  std::vector<LedgerRow> out;
  if (ledger_read(wallet, &l) != RC_OK) return out;
  for (const LedgerRow& r : l.rows)
    if (r.remarks == remarks) out.push_back(r);
  return out;
}

}  // namespace recovery_test
