/*
 * Keeps a fixed table of slots, each pairing a wallet path with a holder count and a mutex.
 * Acquire finds the slot already serving the path, or claims a free one, under the table mutex. It
 * counts itself as a holder and then locks the slot's mutex outside the table lock. Release
 * unlocks the slot and drops the count, clearing the path when the count reaches zero.
 */
#include "mail/funding_lock.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "runtime/log.h"

namespace {

struct Slot {
  std::string path;
  // Counts the owner plus every thread waiting on mu, so a path keeps its slot while anyone queues
  // for it.
  int holders = 0;
  std::mutex mu;
};

std::mutex g_table_mu;  // guards the paths and holder counts, never held while waiting on a slot
Slot g_slots[kFundingLockSlots];

}  // namespace

int funding_lock_acquire(const std::string& wallet_path, unsigned full_wait_ms, bool try_only) {
  if (wallet_path.empty() || wallet_path.size() > 511) return -1;
  const auto started = std::chrono::steady_clock::now();
  bool warned = false;
  for (;;) {
    int slot = -1;
    {
      std::lock_guard<std::mutex> lock(g_table_mu);
      for (int i = 0; i < kFundingLockSlots && slot < 0; ++i)
        if (g_slots[i].holders > 0 && g_slots[i].path == wallet_path) slot = i;
      for (int i = 0; i < kFundingLockSlots && slot < 0; ++i)
        if (g_slots[i].holders == 0) {
          slot = i;
          g_slots[i].path = wallet_path;
        }
      if (slot >= 0) ++g_slots[slot].holders;
    }
    if (slot >= 0) {
      if (!try_only) {
        g_slots[slot].mu.lock();
        return slot;
      }
      if (g_slots[slot].mu.try_lock()) return slot;
      std::lock_guard<std::mutex> lock(g_table_mu);
      // A failed try undoes its holder count, freeing the slot when no one else holds it.
      if (--g_slots[slot].holders == 0) g_slots[slot].path.clear();
      return -1;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (waited >= long(full_wait_ms)) {
      log_error(CAT_GEN, "FUNDING-LOCK: table full for %llums; fail closed for %s", (unsigned long long)waited,
                wallet_path.c_str());
      return -1;
    }
    // Warns only on the first full-table round; later rounds wait silently until the deadline.
    if (!warned) log_warn(CAT_GEN, "FUNDING-LOCK: table full; waiting for free slot for %s", wallet_path.c_str());
    warned = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void funding_lock_release(int slot, const std::string& wallet_path) {
  if (slot < 0 || slot >= kFundingLockSlots) return;
  g_slots[slot].mu.unlock();
  std::lock_guard<std::mutex> lock(g_table_mu);
  if (g_slots[slot].path != wallet_path || g_slots[slot].holders == 0) return;
  if (--g_slots[slot].holders == 0) g_slots[slot].path.clear();
}
