// The journal of a locker put. A put changes the coins' numbers on the servers: once a server
// applied it, the coins live in the locker under numbers only the key opens. Before a put request
// leaves, the key (a secret), the task identifier and the coin files (folder, name, denomination,
// serial number) are journaled as "lput-<hex>.journal" in the wallet's Suspect folder, sealed like
// the other journals of secrets, and the coins are then moved into the holding folder
// (coins/coin_holding.h): a coin that may be in a locker is never spendable.
//
// locker_put_settle is the one protocol end of a put, for the put itself and for every later settlement:
// per coin it decides from the servers (their answers to the put; where those fall short, a peek
// of the locker and detect-hash of the coin's old numbers) whether 13 servers moved it into the
// locker (it is retired to Locker), 13 still hold its old numbers (it goes back to its folder) or
// neither. A coin left split (some servers moved it, others still hold its old numbers, together 13
// or more) is completed: the put is sent again, under the journaled key, only to the servers still
// holding its old numbers. A coin no server moved while 13 declined it goes back as it was. Any
// other coin stays held. Once no coin is undecided the put's "To Locker" row is written, once, for
// the value the locker holds (none when nothing went in), and the journal goes when none of its
// coins is held any more. The hold and the settlement take the caller's held wallet lock set and
// refuse one without the wallet's lock. Any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/server_array.h"
#include "coins/coin.h"
#include "coins/coin_holding.h"

// Where the coins of a put come from: per coin its wallet folder (WF_BANK or WF_FRACKED) and file,
// and the caller's held wallet lock set, without which no coin is held (nothing is sent).
struct LockerPutSource {
  std::string wallet;
  std::string task_id;
  std::vector<int> folders;
  std::vector<std::string> files;
  const WalletLockSet* held = nullptr;
};

// Whether a put carried a sum. The journal records it so a recovery ends the put as its route would
// have (the upload leaves a receipt, the put without sum none); journals of earlier builds do not
// say (kUnknown).
enum class LockerPutSum : uint8_t { kUnknown = 0, kWithSum = 1, kWithoutSum = 2 };

// Writes the journal of a put of `count` coins, keys[k] (or keys[0] for all) opening coin k's
// locker, recording `sum`; *path receives its path. RC_OK; RC_INVALID_PARAM; RC_LOCKED (encrypted
// wallet without a confirmed session); RC_FILE; RC_ENCRYPTION.
ResultCode locker_put_journal_write(const LockerPutSource& source, const Coin* coins, size_t count,
                                    const std::vector<std::string>& keys, std::string* path,
                                    LockerPutSum sum = LockerPutSum::kWithoutSum);
// Removes a put's journal (an empty path does nothing). Only for a put whose coins never left
// their folders; every other put ends through locker_put_settle.
void locker_put_journal_done(const std::string& path);
// Moves the coins of `source` into the holding folder after their journal is written. On a failure
// the coins already held go back and RC_FILE is returned: nothing may be sent. RC_INVALID_PARAM,
// nothing moved, when the source's set lacks the wallet's lock.
ResultCode locker_put_hold(const LockerPutSource& source, size_t count);

// The task identifiers of the wallet's put journals (unreadable ones give ""), for the boot scan.
std::vector<std::string> locker_put_pending(const std::string& wallet);
// True when a put journal of the wallet is sealed under a key the session does not hold yet (the
// recovery waits for the password, like it does for sealed POWN journals).
bool locker_put_journal_sealed(const std::string& wallet);
// True for the journal names this module makes.
bool locker_put_is_journal_name(const std::string& file_name);

// What is known of a put, per coin (in the journal's order) and server: the server moved the coin
// into the locker (applied), it still holds the coin's old number (unapplied), or it answered and
// did not move it (declined: whether it holds the old number is not known from that).
struct LockerPutEvidence {
  std::vector<std::vector<bool>> applied, unapplied, declined;
  void resize(size_t coins) {
    applied.assign(coins, std::vector<bool>(kServerCount, false));
    unapplied.assign(coins, std::vector<bool>(kServerCount, false));
    declined.assign(coins, std::vector<bool>(kServerCount, false));
  }
};
struct LockerPutSumResult;
struct LockerPutResult;
// The evidence of a put's own answers: 241 (all, or the coin's bit of 243) applied. A cleared bit
// means the server did not hold the number sent: neither applied nor unapplied. Any other answer
// (242 to a put with sum, a refusal) counts as unapplied only where the coin's file (`coins`, the
// coins as sent; null: none known) last saw that server pass it. No answer, nothing.
LockerPutEvidence locker_put_evidence(const LockerPutSumResult& put, size_t count, const Coin* coins);
LockerPutEvidence locker_put_evidence(const LockerPutResult& put, size_t count, const Coin* coins);

// Called per key with the value the locker holds, only when the ledger has no "To Locker" row of
// the put's task for that key yet: the place for the ledger row. Returns true once the row is on
// disk; false keeps the journal (and the row due) for the next settlement.
using LockerPutRowHook = std::function<bool(const std::string& key, const std::string& tag, uint64_t units)>;

// One coin of a settled put as the servers left it: which of them moved it into the locker.
struct LockerPutCoinSeen {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  bool applied[kServerCount] = {};
  bool declined[kServerCount] = {};  // answered without moving it
};

// What a settlement made of one put.
struct LockerPutSettled {
  std::string tag;                   // the put's task identifier
  LockerPutSum sum = LockerPutSum::kUnknown;  // as the journal records it
  std::string key;                   // secret: the key of the first coin in the locker (none: "")
  std::vector<LockerPutCoinSeen> coins;  // per coin, journal order
  std::vector<HoldOutcome> outcome;  // per coin, journal order
  int done = 0, not_done = 0, undecided = 0;
  uint64_t units_done = 0;           // value the locker holds
  int moved = 0;                     // done coins moved to Locker now
  int returned = 0;                  // not-done coins back in their folder now
  int held = 0;                      // coins of this put still held
  bool row_written = false;          // a "To Locker" row was appended now
  bool settled = false;              // every coin decided, its rows on disk and out of the holding folder; journal gone
};

// Called once per readable journal after its coins moved and its row was written, and before the
// journal is removed (`settled` already tells whether it will be): the place for the put's task,
// so a kill between the two finds the journal again and the task is written once more.
using LockerPutEndHook = std::function<void(const LockerPutSettled&)>;

// Settles the put of the journal at `path` from `evidence` (empty: ask the servers only), as the
// header describes. RC_OK (read `out`); RC_LOCKED or RC_KEY_UNCONFIRMED when the journal is sealed
// under a password not loaded yet; RC_CORRUPT_FILE or RC_FILE when it cannot be read (kept);
// RC_INVALID_PARAM, nothing touched, when `held` lacks the lock of the journal's wallet.
ResultCode locker_put_settle(const WalletLockSet& held, const std::string& path, const LockerPutEvidence& evidence,
                             const LockerPutRowHook& row, LockerPutSettled* out, const LockerPutEndHook& end = {});
// The put journals of the wallet (paths). RC_OK (none when Suspect does not exist); RC_FILE when
// Suspect cannot be listed.
ResultCode locker_put_journals(const std::string& wallet, std::vector<std::string>* paths);
// The held coins the wallet's readable put journals name (file names), for the recovery status.
std::vector<std::string> locker_put_held_files(const std::string& wallet);
