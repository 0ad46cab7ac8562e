// The POWN journal: before a POWN or POWN SUM request leaves, the proposed numbers of every coin in
// it are on disk here, so that after a crash the numbers the servers may now hold are known (the
// coin files in Suspect still hold the old ones until the write-back). A journal is a file of its
// own in the wallet's Suspect folder, beside the coins it describes, named "pown-<hex>.journal":
// not a "*.bin" name (which the boot scan would take for a coin) and not in Recovery (which holds
// conversion journals). It holds secret material, so it is written owner-only through the durable
// writer by this module alone, sealed under the password while the wallet is encrypted
// (secret_journal_write), and read back through the session's key.
// A journal exists from just before its POWN until every coin in it has been written back or
// turned into a Limbo pair. Safe from any thread; callers serialise work on one Suspect folder
// (the deposit lock).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/secret.h"
#include "coins/coin.h"

enum JournalMode : uint8_t {
  JOURNAL_POWN = 0,      // every coin carries its 25 proposed numbers
  JOURNAL_POWN_SUM = 1,  // one AD for all: proposed = old XOR AD on every server
};

struct JournalCoin {
  std::string file_name;  // the coin's file in Suspect (and its Pending twin)
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  Secret pans;  // kAnBlockSize bytes in JOURNAL_POWN, empty in JOURNAL_POWN_SUM
};

struct PownJournal {
  JournalMode mode = JOURNAL_POWN;
  Secret ad;  // 16 bytes in JOURNAL_POWN_SUM, empty otherwise
  std::vector<JournalCoin> coins;
};

// A fresh journal file name, "pown-<16 hex digits>.journal". RC_OK or the random source's failure.
ResultCode deposit_journal_new_name(std::string* name);
// True for names this module makes.
bool deposit_journal_is_name(const std::string& file_name);

// The journal as it is written: for each coin of `coins` the file name, denomination, serial
// number and (JOURNAL_POWN) proposed numbers; `ad` for JOURNAL_POWN_SUM. RC_OK or RC_INVALID_PARAM.
ResultCode deposit_journal_from_coins(JournalMode mode, const uint8_t* ad16, const std::vector<Coin>& coins,
                                      const std::vector<std::string>& file_names, PownJournal* out);

// Writes `<suspect>/<name>` durably and owner-only. RC_OK, RC_INVALID_PARAM (bad name, a coin
// record of the wrong size, more than 65535 coins), RC_FILE.
ResultCode deposit_journal_write(const std::string& suspect_folder, const std::string& name, const PownJournal& j);
// Reads and checks a journal (magic, version, sizes, digest). RC_OK, RC_INVALID_PARAM, RC_FILE
// (cannot be read), RC_CORRUPT_FILE (anything that does not check).
ResultCode deposit_journal_read(const std::string& suspect_folder, const std::string& name, PownJournal* out);
// The journal names in `suspect_folder`, sorted. A missing folder gives none. RC_OK, RC_FILE.
ResultCode deposit_journal_list(const std::string& suspect_folder, std::vector<std::string>* names);
// Removes the journal and syncs the folder. RC_OK (also when it was already gone), RC_FILE.
ResultCode deposit_journal_remove(const std::string& suspect_folder, const std::string& name);

// The proposed numbers of `jc` given the coin's old numbers in `coin`: sets coin->pan and
// has_pans. RC_OK, RC_INVALID_PARAM when the journal record does not fit the coin (other serial
// number or denomination, wrong sizes).
ResultCode deposit_journal_apply(const PownJournal& j, const JournalCoin& jc, Coin* coin);
