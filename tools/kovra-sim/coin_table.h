// The honest state of the 25 simulated servers: for each server, the coins it knows, keyed by
// (denomination, serial number), each with that server's own 16-byte authenticity number, and the
// lockers it holds, keyed by their 16-byte locker number, each listing the coins put into it. A coin
// therefore carries 25 independent numbers, and corrupting it on one server leaves the others
// alone. The table lives in memory and is saved to a state folder, one file per server (its coins
// and its lockers together, so a put that changes both is one write) plus a small meta file for the
// serial counter, each replaced through a temporary file and a rename so a killed simulator never
// leaves a half-written table. A request that changes only coins appends what it changed to that
// server's log instead of rewriting the whole file; the log is replayed at open and folded into the
// file once it outgrows it. Each file carries an epoch and its log starts with the epoch it
// belongs to, so a log the file already holds is never replayed over it. All functions may be
// called from any thread; each takes the table lock.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result_code.h"
#include "base/secret.h"

constexpr int kSimServers = 25;
constexpr int kAnBytes = 16;
constexpr int kLockerNumberBytes = 16;

struct SimCoinId {
  int8_t denomination = 0;
  uint32_t serial = 0;
  bool operator<(const SimCoinId& o) const {
    return denomination != o.denomination ? denomination < o.denomination : serial < o.serial;
  }
  bool operator==(const SimCoinId& o) const { return denomination == o.denomination && serial == o.serial; }
};

// A locker's number on one server. A locker exists from the first put into it; a download that
// empties it leaves it as an empty record, so that a locker once used stays findable.
using LockerNumber = std::array<uint8_t, kLockerNumberBytes>;
using LockerMap = std::map<LockerNumber, std::set<SimCoinId>>;

// One server's coins as a command sees them inside `CoinTable::modify`: read and change numbers of
// coins the server knows, every change remembered so that a failed save can undo it. Lives only
// for the call it is handed to; the table lock is held throughout.
class CoinEdit {
 public:
  // The server's number for the coin, or null when the server does not know it. Valid for the
  // whole edit; it shows later set()s of the coin.
  const Secret* find(SimCoinId id) const;
  // Replaces the number of a coin the server knows; false (and nothing changed) for an unknown
  // coin or a number that is not 16 bytes.
  bool set(SimCoinId id, const Secret& an);
  // Sets the number, creating the coin when the server does not know it (a repair may give a
  // server back a coin it forgot). False (nothing changed) for a number that is not 16 bytes.
  bool install(SimCoinId id, const Secret& an);
  // Forgets a coin the server knows (make change retires the broken coin); a roll-back gives it
  // back with its number. False when the server does not know it.
  bool remove(SimCoinId id);
  // The coins of a locker, in token order; null when the server never had that locker.
  const std::set<SimCoinId>* locker(const LockerNumber& number) const;
  // Puts the coin into the locker (created when new), taking it out of any other locker of this
  // server first: a coin sits in one locker at most.
  void locker_put(const LockerNumber& number, SimCoinId coin);
  // Takes up to `limit` coins out of the locker, in token order, and returns them; the locker stays
  // as a record even when emptied. Nothing for a locker the server never had.
  std::vector<SimCoinId> locker_take(const LockerNumber& number, size_t limit);
  // Takes the coin out of whichever locker of this server holds it; false when none does.
  bool locker_release(SimCoinId coin);
  bool changed() const { return !undo_.empty() || !created_.empty() || locker_undo_touched_; }
  // Undoes every change made so far in this edit; the table is then saved only for later ones.
  void cancel() { roll_back(); }

 private:
  friend class CoinTable;
  CoinEdit(std::map<SimCoinId, Secret>* coins, LockerMap* lockers) : coins_(coins), lockers_(lockers) {}
  void roll_back();
  void keep_lockers();

  std::map<SimCoinId, Secret>* coins_;
  LockerMap* lockers_;
  // The lockers as they were before the edit's first locker change (a put moves few coins, and a
  // simulator's lockers are small, so a copy is the simplest undo).
  LockerMap locker_undo_;
  bool locker_undo_touched_ = false;
  // The number each changed coin had before its first change in this edit.
  std::map<SimCoinId, Secret> undo_;
  // Coins this edit created; a roll-back forgets them again.
  std::set<SimCoinId> created_;
};

class CoinTable {
 public:
  CoinTable();
  ~CoinTable();
  CoinTable(const CoinTable&) = delete;
  CoinTable& operator=(const CoinTable&) = delete;

  // Reads every server file and the meta file from `folder` (creating the folder when missing; a
  // folder without files is an empty table) and remembers it for later saves. RC_OK, RC_FILE when
  // the folder cannot be made or read, RC_CORRUPT_FILE when a file fails its check (nothing is
  // loaded then, so a damaged state is never silently replaced by an empty one).
  ResultCode open(const std::string& folder);
  // Writes every server changed since the last save, and the meta file. RC_OK without a folder.
  ResultCode save();
  const std::string& folder() const { return folder_; }

  // That server's number for the coin into `an` (16 bytes); false when the server does not know it.
  bool lookup(int server, SimCoinId id, Secret* an) const;
  // Sets (or replaces) the server's number for the coin. False for a bad server id or number size.
  bool put(int server, SimCoinId id, const Secret& an);
  // Forgets the coin on that server; false when it was not there.
  bool erase(int server, SimCoinId id);
  bool contains(int server, SimCoinId id) const;
  // Runs `change` on one server's coins under the table lock, so a check and the change it decides
  // are one step for every other request, then saves that server before returning: an answer
  // that reports the change goes out only once the change is on disk. When the save fails every
  // change is undone and the save's failure returned. RC_INVALID_PARAM for a bad server id.
  // `change` must not call the table: its lock is held.
  ResultCode modify(int server, const std::function<void(CoinEdit&)>& change);
  // The coins of a locker on that server, in token order, into `coins`; false when the server never
  // had the locker.
  bool locker(int server, const LockerNumber& number, std::vector<SimCoinId>* coins) const;
  // The numbers of the server's lockers that begin with the 5 bytes `prefix` (a locker-keyed request
  // names its locker by them); usually none or one.
  std::vector<LockerNumber> lockers_with_prefix(int server, const uint8_t* prefix5) const;
  // Every locker of the server with its coins.
  LockerMap lockers(int server) const;
  // Coins per denomination on one server, lowest denomination first.
  std::vector<std::pair<int8_t, uint32_t>> counts(int server) const;
  size_t size(int server) const;

  // Reserves `n` consecutive serial numbers that no server uses yet and returns the first; the
  // counter only moves forward and is saved with the table. 0 when the 32-bit range is exhausted.
  uint32_t allocate_serials(uint32_t n);
  uint32_t next_serial() const;

  // Empties every server, its lockers included (and restarts serials at 1); the next save writes the
  // empty table.
  void clear();

 private:
  ResultCode load_server_file(const std::string& path, int server, std::map<SimCoinId, Secret>* out,
                              LockerMap* lockers, uint32_t* epoch) const;
  ResultCode save_server_locked(int server);
  // Appends the coins `edit` changed to the server's log (an edit that touched lockers, or a server
  // with unsaved puts, is saved whole instead). RC_OK once the bytes are written.
  ResultCode log_edit_locked(int server, const CoinEdit& edit);
  // Empties the server's log and starts it with the file's epoch; RC_FILE when it cannot be opened.
  ResultCode reset_log_locked(int server);
  // Applies the server's log to `coins` when it follows the file of `epoch`, up to its first torn
  // entry; `replayed` tells whether any entry was applied. RC_FILE when it cannot be read.
  ResultCode replay_log(const std::string& folder, int server, uint32_t epoch, std::map<SimCoinId, Secret>* coins,
                        bool* replayed) const;

  // Guards tables_, lockers_, dirty_, next_serial_ and meta_dirty_. Stands alone in the lock order:
  // no other simulator lock is taken while it is held.
  mutable std::mutex mu_;
  std::string folder_;
  std::vector<std::map<SimCoinId, Secret>> tables_;
  std::vector<LockerMap> lockers_;
  std::vector<bool> dirty_;
  std::vector<uint32_t> epoch_;      // of each server's file
  std::vector<int> log_fd_;          // each server's open log, -1 until first used
  std::vector<uint64_t> log_bytes_;  // 0: the log must be reset before the next append
  uint32_t next_serial_ = 1;
  bool meta_dirty_ = false;
};
