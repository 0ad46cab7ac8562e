// The synchronous health handlers never wait for a wallet another operation holds: they answer
// 409 "Wallet is busy" at once and touch nothing. No network is needed to show it.
#include "api/health_endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "coins/coin_file.h"
#include "coins/wallet.h"
#include "coins/wallet_lock.h"
#include "runtime/log.h"
#include "support/test_support.h"

namespace {

// Another thread holds the wallet's lock. Both health handlers must return 409 at once instead of
// waiting, and must leave the coin files as they were.
TEST(HealthEndpoints, AWalletHeldElsewhereIsBusyAndUntouched) {
  log_set_min_level(LOG_ERROR);
  testsupport::TempDir dir;
  const std::string wallet = dir.sub("W");
  ASSERT_EQ(wallet_create_structure(wallet), RC_OK);
  Coin c;
  c.serial_number = 5;
  // The same coin is put in Bank and Limbo. A handler that acted on the wallet could rewrite the
  // Bank file or move the Limbo one.
  const std::string bank_file = wallet + "/Bank/coin.bin", limbo_file = wallet + "/Limbo/coin.bin";
  ASSERT_EQ(coin_file_write_atomic(bank_file, c), RC_OK);
  ASSERT_EQ(coin_file_write_atomic(limbo_file, c), RC_OK);
  const std::string before_bank = testsupport::read_file(bank_file);

  // `held` tells the main thread the lock is taken; `release` tells the other thread to finish.
  // The main thread spins until `held`, so the handlers run only while the lock is held.
  std::atomic<bool> held{false}, release{false};
  std::thread other([&] {
    WalletLockSet lock;
    wallet_lock_one(wallet, WALLET_LOCK_WAIT, &lock);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  HttpRequest req;
  req.params.push_back({"wallet_path", wallet});
  for (auto handler : {health_authenticate_handler, health_find_handler}) {
    HttpResponse resp;
    handler(req, resp, nullptr);  // a handler that waited would never return here
    EXPECT_EQ(resp.status, 409);
    EXPECT_EQ(resp.reason, "Conflict");
    EXPECT_EQ(resp.body, "{\"error\":true,\"message\":\"Wallet is busy\",\"code\":409}");
  }
  release = true;
  other.join();
  // The Bank file's bytes are unchanged and the Limbo file is still there after the lock is
  // released.
  EXPECT_EQ(testsupport::read_file(bank_file), before_bank);
  EXPECT_TRUE(testsupport::file_exists(limbo_file));

  HttpRequest bad;
  // A wallet path that does not exist is refused with 400 "Invalid wallet_path", not with the busy
  // reply.
  bad.params.push_back({"wallet_path", dir.sub("missing")});
  HttpResponse resp;
  health_find_handler(bad, resp, nullptr);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "{\"error\":true,\"message\":\"Invalid wallet_path\",\"code\":400}");
  log_set_min_level(LOG_INFO);
}

}  // namespace
