// The file phases of a deposit: MOVE brings the incoming files into the wallet's Import folder,
// UNPACK turns every readable coin of an Import file into a single-coin file in Suspect (named
// with the deposit's task identifier as its tag) or Duplicates, and files the Import file itself
// in Imported, Corrupted, Trash, Encrypted or the legacy folders. Neither ever replaces a file: a
// name already taken in the target folder gets a suffix. Multi-coin files are read a slice at a
// time, so a 65,535-coin file never sits in memory whole. The caller holds the deposit lock and
// the wallet lock; the functions keep no state between calls.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result_code.h"
#include "coins/coin.h"

// True for the accepted deposit file types, ".bin" and ".stack", compared ignoring case.
bool deposit_accepted_extension(std::string_view name);

// "<stem> (<k>)<ext>" for k >= 2 (the name itself for k <= 1); the extension is the text from the
// last '.', none when there is no '.' after the first character.
std::string name_with_suffix(const std::string& name, int k);
// Moves `from` to `<folder>/<name>` without ever replacing a file: when the name is taken the
// first free name_with_suffix(name, 2, 3, ...) is used. *final_name (optional) receives the name
// it got. The folder is not synced: a caller moving many files syncs it once. RC_OK; RC_NOT_FOUND
// when `from` is not a regular file; RC_INVALID_PARAM; RC_FILE.
ResultCode move_into_folder(const std::string& from, const std::string& folder, const std::string& name,
                            std::string* final_name = nullptr);

struct MoveOutcome {
  int moved = 0;
  int failed = 0;
};
// MOVE with a file list: every path whose last component has an accepted extension moves to
// Import (paths naming a file already in Import count as moved); others are logged as skipped.
// A path that is missing, not a regular file, or cannot be moved counts as failed and stays.
void deposit_move_files(const std::string& wallet, const std::vector<std::string>& files, MoveOutcome* out);
// MOVE from a folder: every regular file of `folder` with an accepted extension. RC_OK;
// RC_INVALID_PARAM; RC_NOT_FOUND when the folder does not exist; RC_FILE when it cannot be listed.
ResultCode deposit_move_folder(const std::string& wallet, const std::string& folder, MoveOutcome* out);

struct UnpackOutcome {
  int files = 0;       // entries of Import looked at
  int coins = 0;       // coins now in Suspect for this deposit
  int duplicates = 0;  // coins filed in Duplicates
  int corrupted = 0;   // files filed in Corrupted or Trash
  int zbv1 = 0;        // files parked in Import/ZBv1
  int zbv2 = 0;        // files parked in Import/ZBv2
  int encrypted = 0;   // files moved to Encrypted
};

// The coins a wallet already holds, by (denomination, serial number): one serial number may name
// different coins of different denominations. Built from Bank, Fracked, Limbo, Grade and Suspect
// (every coin of a multi-coin file); a coin in Suspect whose file carries `own_tag` is one this
// deposit unpacked before it was interrupted, not a duplicate.
//
// Kept flat (one open-addressed table of 8-byte keys), so the index of a quarter of a million coins
// costs a few megabytes.
class HeldCoinIndex {
 public:
  // Scans the wallet. RC_OK or RC_FILE when a folder cannot be listed.
  ResultCode build(const std::string& wallet, std::string_view own_tag);
  // What an incoming coin is.
  enum Verdict { NEW_COIN, DUPLICATE, ALREADY_UNPACKED };
  // Classifies the coin and records it as held by this deposit from now on.
  Verdict take(int8_t denomination, uint32_t serial_number);
  size_t size() const { return held_.size(); }

  // A set of coin keys in one open-addressed table (linear probing, tombstones on erase).
  class KeySet {
   public:
    bool insert(uint64_t key);  // true when it was not there
    bool contains(uint64_t key) const;
    bool erase(uint64_t key);   // true when it was there
    size_t size() const { return size_; }
    void clear();

   private:
    size_t find_slot(uint64_t key) const;  // its slot, or the first free one on its probe path
    void grow();
    std::vector<uint64_t> slots_;
    size_t size_ = 0, used_ = 0;  // keys; keys plus tombstones
  };

 private:
  KeySet held_;
  KeySet own_unpacked_;  // in Suspect under this deposit's tag, not yet met again
};

// Streams the coins of a plaintext format 9 file (one coin or many) to `take`, a slice of at
// most 1024 at a time, after checking that the file has the size its header promises and that
// every coin in it is one a wallet can hold. RC_OK; RC_CORRUPT_FILE (not such a file, or it
// changed while read); RC_FILE; or the first failure `take` returns, which ends the stream.
ResultCode deposit_read_coin_file(const std::string& path,
                                  const std::function<ResultCode(std::vector<Coin>& slice)>& take);
// Collects single-coin files to write and writes them in batches of up to 1024 through
// coin_file_write_batch, so many small files share their syncs; work that must wait until some
// coins are on disk (filing the file they came from) is queued behind them and runs after the
// batch that holds them. Not thread-safe; one per phase.
class CoinBatchWriter {
 public:
  static constexpr size_t kBatch = 1024;
  // Queues a coin; writes the batch when it is full. RC_OK or the batch's failure.
  ResultCode add(std::string path, const Coin& coin);
  // Runs `then` once every coin added so far is on disk (at once when none is pending).
  void after_written(std::function<void()> then);
  // Writes what is queued and runs what waited for it. RC_OK or the batch's failure (nothing
  // that waited runs then).
  ResultCode flush();
  size_t written() const { return written_; }

 private:
  std::vector<std::string> paths_;
  std::vector<Coin> coins_;
  std::vector<std::function<void()>> waiting_;
  size_t written_ = 0;
};

// Writes `coin` as a single-coin file into `folder` under its plain name, or a suffixed one when
// that is taken; never replaces a file. RC_OK or the writer's failure.
ResultCode write_coin_unique(const std::string& folder, const Coin& coin);

// UNPACK over `<wallet>/Import` for the deposit tagged `tag`. RC_OK; RC_INVALID_PARAM; RC_FILE
// when a folder cannot be made or listed, or a coin cannot be written (the Import file then stays
// where it is and is tried again by the next run).
ResultCode deposit_unpack(const std::string& wallet, const std::string& tag, UnpackOutcome* out);
