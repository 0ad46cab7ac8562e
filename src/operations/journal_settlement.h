// Settlement of the journals that requests changing numbers on the servers leave behind, one
// function per journal kind and wallet. Each asks the servers what they hold and finishes what can
// be decided: coins filed or put back, held coins retired or returned, the operation's ledger row
// (once) and its task. A journal sealed under a password that is not loaded, or whose outcome the
// servers cannot tell yet, is kept and its coins stay held; calling again later is always safe. The
// boot recovery worker calls them; so may anything that learns the servers or the password became
// available (a password load that reached CONFIRMED calls settle_all_journals for every wallet).
//
// Each takes the wallet's lock itself (waiting, watching `stop`); settle_pown_journals and
// settle_all_journals take the deposit lock first, as every POWN does. Call them without holding
// either. Any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"

// What a settlement of one kind did in one wallet.
struct SettlementSummary {
  int journals = 0;  // journals found
  int settled = 0;   // finished and removed
  int kept = 0;      // still waiting (undecided, sealed or unreadable)
  int sealed = 0;    // of them, sealed under a password not loaded yet
  std::string text;  // one line for the recovery table and the log
};

// Make change ("change-*.journal"): the ten new coins filed and the broken coin retired, or the
// coin put back. RC_OK; RC_CANCELLED when `stop` ended the wait for the lock; RC_FILE.
ResultCode settle_make_change_journals(const std::string& wallet, SettlementSummary* out,
                                       const std::atomic<bool>* stop = nullptr);
// Joins of a consolidation ("join-*.journal"): the new coin written and the sources retired, or
// the sources put back.
ResultCode settle_join_journals(const std::string& wallet, SettlementSummary* out,
                                const std::atomic<bool>* stop = nullptr);
// Locker puts ("lput-*.journal"), each through locker_put_commit: coins the locker holds retired
// to Locker, the others put back, the "To Locker" row once and each put's task completed.
ResultCode settle_locker_put_journals(const std::string& wallet, SettlementSummary* out,
                                      const std::atomic<bool>* stop = nullptr);
// Locker downloads ("ldl-*.journal"): the coins filed, the "From Locker" row and receipt, the
// download's task completed.
ResultCode settle_locker_download_journals(const std::string& wallet, SettlementSummary* out,
                                           const std::atomic<bool>* stop = nullptr);
// POWN of a deposit ("pown-*.journal" and the coins it names in Suspect): finished as the next
// deposit would (deposit_finish_unprocessed).
ResultCode settle_pown_journals(const std::string& wallet, SettlementSummary* out,
                                const std::atomic<bool>* stop = nullptr);
// All five, in the order above. RC_OK when each ran (some journals may be kept).
ResultCode settle_all_journals(const std::string& wallet, const std::atomic<bool>* stop = nullptr);

// True when a make-change, join or locker-put journal of the wallet is sealed under a password the
// session cannot open yet.
bool settlement_waits_for_password(const std::string& wallet);

// A coin in the holding folder and why it is there, for /api/recovery/status.
struct HeldCoin {
  std::string wallet;
  std::string file;
  int denomination = 0;       // from the file's header (0 and serial 0 when unreadable)
  uint32_t serial_number = 0;
  std::string operation;  // "make_change", "join", "locker_put", or "" when no readable journal names it
  std::string reason;     // for the user
};
// The held coins of one wallet.
std::vector<HeldCoin> held_coins(const std::string& wallet);
