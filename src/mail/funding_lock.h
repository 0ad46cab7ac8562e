// The per-wallet funding lock: all funding from one wallet (locker batches, the denomination float,
// ensure-denominations and the make change they run) goes through one holder at a time; different
// wallets fund in parallel, up to 16 at once. Lock order: the funding lock comes before the deposit
// lock and before any wallet lock, and is never taken while either is held (a send's task takes
// it before its wallet locks, never inside them); see src/coins/wallet_lock.h. Any thread.
#pragma once
#include <string>

inline constexpr int kFundingLockSlots = 16;

// Waits for the wallet's slot; when the table is full, waits in steps of 50 ms up to `full_wait_ms`
// ("FUNDING-LOCK: table full; ..."). Returns the slot, or -1 when the table stayed full or the
// path is empty or longer than 511 characters.
// With `try_only`, a slot held by another thread gives -1 at once (an HTTP handler never waits).
int funding_lock_acquire(const std::string& wallet_path, unsigned full_wait_ms = 60000, bool try_only = false);
// Releases a slot taken for `wallet_path`; the slot is freed when its last holder leaves.
void funding_lock_release(int slot, const std::string& wallet_path);

// Holds the lock for a scope.
class FundingLockGuard {
 public:
  explicit FundingLockGuard(const std::string& wallet_path, bool try_only = false)
      : path_(wallet_path), slot_(funding_lock_acquire(wallet_path, 60000, try_only)) {}
  ~FundingLockGuard() {
    if (slot_ >= 0) funding_lock_release(slot_, path_);
  }
  FundingLockGuard(const FundingLockGuard&) = delete;
  FundingLockGuard& operator=(const FundingLockGuard&) = delete;
  bool held() const { return slot_ >= 0; }

 private:
  std::string path_;
  int slot_;
};
