#include "coins/wallet_lock.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/mutex.h"
#include "coins/wallet.h"

struct WalletLockSet::Held {
  std::recursive_timed_mutex mu;
};

namespace {
// Guards the table from wallet path to its lock. Held only for the lookup, never while waiting
// for a wallet lock, so it sits below every other lock. Entries live for the whole process
// (a few bytes per wallet ever locked).
Mutex g_table_mutex;

// The deposit lock itself: taken before any wallet lock (rule 1), never while one is held. A
// standard mutex: a DepositLock holds it for its own life, not for a scope the analysis sees.
std::timed_mutex g_deposit_mutex;
}  // namespace

ResultCode DepositLock::acquire(WalletLockMode mode, const std::atomic<bool>* stop) {
  if (held_) return RC_INVALID_PARAM;
  if (mode == WALLET_LOCK_TRY) {
    if (!g_deposit_mutex.try_lock()) return RC_BUSY;
  } else {
    while (!g_deposit_mutex.try_lock_for(std::chrono::milliseconds(250))) {
      if (stop && stop->load()) return RC_CANCELLED;
    }
  }
  held_ = true;
  return RC_OK;
}

void DepositLock::release() {
  if (held_) g_deposit_mutex.unlock();
  held_ = false;
}

std::shared_ptr<WalletLockSet::Held> WalletLockSet::lock_for(const std::string& norm) {
  static std::map<std::string, std::shared_ptr<Held>> table;
  MutexLock g(g_table_mutex);
  auto& slot = table[norm];
  if (!slot) slot = std::make_shared<Held>();
  return slot;
}

WalletLockSet::~WalletLockSet() { release(); }

WalletLockSet::WalletLockSet(WalletLockSet&& other) noexcept : held_(std::move(other.held_)) { other.held_.clear(); }

WalletLockSet& WalletLockSet::operator=(WalletLockSet&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  return *this;
}

ResultCode WalletLockSet::acquire(const std::vector<std::string>& wallets, WalletLockMode mode,
                                  const std::atomic<bool>* stop) {
  if (wallets.empty()) return RC_INVALID_PARAM;
  std::vector<std::string> paths;
  for (const std::string& w : wallets) {
    std::string norm = wallet_normalize_path(w);
    if (norm.empty()) return RC_INVALID_PARAM;
    paths.push_back(norm);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  std::vector<std::shared_ptr<Held>> taken;
  auto give_back = [&taken]() {
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) (*it)->mu.unlock();
  };
  for (const std::string& p : paths) {
    std::shared_ptr<Held> lock = lock_for(p);
    if (mode == WALLET_LOCK_TRY) {
      if (!lock->mu.try_lock()) {
        give_back();
        return RC_BUSY;
      }
    } else {
      while (!lock->mu.try_lock_for(std::chrono::milliseconds(250))) {
        if (stop && stop->load()) {
          give_back();
          return RC_CANCELLED;
        }
      }
    }
    taken.push_back(lock);
  }
  held_.insert(held_.end(), taken.begin(), taken.end());
  return RC_OK;
}

bool WalletLockSet::holds(const std::string& wallet) const {
  const std::string norm = wallet_normalize_path(wallet);
  if (norm.empty() || held_.empty()) return false;
  const std::shared_ptr<Held> lock = lock_for(norm);
  return std::find(held_.begin(), held_.end(), lock) != held_.end();
}

void WalletLockSet::release() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->mu.unlock();
  held_.clear();
}

ResultCode wallet_lock_one(const std::string& wallet, WalletLockMode mode, WalletLockSet* out,
                           const std::atomic<bool>* stop) {
  if (!out) return RC_INVALID_PARAM;
  return out->acquire({wallet}, mode, stop);
}
