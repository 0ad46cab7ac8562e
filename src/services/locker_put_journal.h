// The journal of a locker put. A put changes the coins' numbers on the servers: once a server
// applied it, the coins live in the locker under numbers only the key opens, so a kill before their
// files leave Bank or Fracked would leave spendable-looking coins that are gone, no ledger row, and
// the key only in the caller's memory. Before a put request leaves, the key (a secret), the task
// identifier and the coin files (folder, name, denomination, serial number) are journaled as
// "lput-<hex>.journal" in the wallet's Suspect folder, sealed like the other journals of secrets.
// The caller removes it (locker_put_journal_done) once the accepted coins are in Locker and its
// ledger row is written. The boot recovery finishes a journal left behind by peeking the locker:
// coins listed there by a quorum go to Locker, the "To Locker" row is written unless the put's
// task already has it, and the task is completed. The caller holds the wallet lock. Any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"

// Where the coins of a put come from: per coin its wallet folder (WF_BANK or WF_FRACKED) and file.
struct LockerPutSource {
  std::string wallet;
  std::string task_id;
  std::vector<int> folders;
  std::vector<std::string> files;
};

// Writes the journal of a put of `count` coins, keys[k] (or keys[0] for all) opening coin k's
// locker; *path receives its path. RC_OK; RC_INVALID_PARAM; RC_LOCKED (encrypted wallet without a
// confirmed session); RC_FILE; RC_ENCRYPTION.
ResultCode locker_put_journal_write(const LockerPutSource& source, const Coin* coins, size_t count,
                                    const std::vector<std::string>& keys, std::string* path);
// Removes a put's journal once the caller has retired its coins and written its ledger row. An
// empty path does nothing.
void locker_put_journal_done(const std::string& path);

// The task identifiers of the wallet's put journals (unreadable ones give ""), for the boot scan.
std::vector<std::string> locker_put_pending(const std::string& wallet);
// True when a put journal of the wallet is sealed under a key the session does not hold yet (the
// recovery waits for the password, like it does for sealed POWN journals).
bool locker_put_journal_sealed(const std::string& wallet);
// True for the journal names this module makes.
bool locker_put_is_journal_name(const std::string& file_name);

// What the recovery made of one journal.
struct LockerPutRecovered {
  std::string tag;        // the put's task identifier
  bool settled = false;   // the journal is gone
  int coins_listed = 0;   // journaled coins the locker lists on a quorum
  int coins_moved = 0;    // of them, files moved to Locker now
  uint64_t units = 0;     // value of the listed coins
  bool row_written = false;
};

// Called per key with the value of the listed coins, only when the ledger holds no "To Locker" row
// of the put's task yet: the place for the ledger row.
using LockerPutRowHook = std::function<void(const std::string& key, const std::string& tag, uint64_t units)>;
// Finishes every put journal of the wallet (boot recovery). A journal whose peek reaches fewer than
// 13 servers, or that cannot be read, is kept for the next boot. RC_OK; RC_FILE when Suspect
// cannot be listed.
ResultCode locker_put_recover(const std::string& wallet, const LockerPutRowHook& hook,
                              std::vector<LockerPutRecovered>* out);
