// The journal of a transfer between two local wallets, "xfer-<task id>.journal" in the source
// wallet's Suspect folder: the target wallet, the coin files chosen (folder and name, with their
// value), the task identifier of the two ledger rows and their descriptions. It is written through
// the durable writer before the first coin moves and removed once both rows stand, so a kill (or a
// row the full disk refused) never leaves moved coins without their rows: the settlement finishes
// the transfer forward, moving each listed file still in the source into the same folder of the
// target and writing each row its ledger lacks (found by the task identifier). Plain text, no
// secret. The caller holds both wallets' locks, or runs before any request is served.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"

struct TransferJournalFile {
  int folder = 0;          // wallet folder index (Bank or Fracked)
  std::string name;        // file name, the same in both wallets
  uint64_t units = 0;
};

struct TransferJournal {
  std::string from, to;    // wallet paths
  std::string task_id;     // of both ledger rows
  std::string out_description, in_description;
  std::vector<TransferJournalFile> files;
  // An export is the same movement with one row: the files go to `to`'s folder `to_folder`
  // (Exported of the source; a name taken there gains a suffix, and a file that cannot move is
  // removed: the exported file holds its coin), the source's row says `out_remarks`, and no
  // Deposit row is written (`in_description` empty). `pending` names the exported file's
  // temporary: while it exists nothing was handed out, so finishing removes it and moves nothing.
  int to_folder = -1;      // -1: each file keeps its folder
  std::string out_remarks = "Withdraw";
  std::string pending;
};

// Writes the journal into `j.from`'s Suspect folder. RC_OK; RC_INVALID_PARAM; RC_FILE (nothing
// written: the transfer must not start).
ResultCode transfer_journal_write(const TransferJournal& j);
// Removes the journal of `j` (its work done).
void transfer_journal_remove(const TransferJournal& j);
// Finishes the moves and the rows of `j` (already read or just written): each listed file still in
// the source moves (unless a row already stands: what moved is then final), and each missing row
// is written with the value of the listed files now in the target. RC_OK once both rows stand and
// the journal is removed; RC_FILE when a row could not be written (the journal stays).
// `*units_moved` and `*coins_moved` (optional) receive what is now in the target.
ResultCode transfer_journal_finish(const TransferJournal& j, uint64_t* units_moved = nullptr,
                                   int* coins_moved = nullptr);
// Finishes every transfer and export journal of the wallet's Suspect folder (boot, and before a
// transfer or an export from it). The number finished; journals that stay are logged.
int settle_transfer_journals(const std::string& wallet);
// True for the journal names this module makes.
bool transfer_journal_is_name(const std::string& file_name);
