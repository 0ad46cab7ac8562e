// Finishing switch journals (`<wallet>/Recovery/<name>.bin`, services/switch_journal.h) that earlier
// versions of the conversion left: the notes' numbers are derived from the journal, the notes are
// detected, and servers that do not hold them yet are sent 175 ShardSwitchNoSum one at a time with
// the sources (a staged folder, else the journal's embedded ones). Once every note is held by 13
// or more servers the notes are written to Grade (none whose pair the wallet already holds), the
// wallet is graded, the sources are filed in Imported, the ledger row "Upgrade" is written, and
// only then is the journal deleted; any other ending keeps the journal and the sources.
//
// Callers of switch_complete and convert_recovery hold the deposit lock and the wallet's lock
// (coins/wallet_lock.h); switch_complete_now takes them itself without waiting. Any thread;
// blocks on the network.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "base/server_array.h"

// The overall time the endpoint gives a completion: servers not answered by then count as not
// answered.
inline constexpr uint32_t kSwitchCompleteDeadlineMs = 30000;

struct SwitchNodeReport {
  bool done_before = false;  // every note already passed there
  bool replayed = false;     // 175 was sent
  int status = -1;           // the server's status; -2 transport failure; -1 not contacted
};
struct SwitchCompletion {
  std::string journal;
  bool dry_run = false;
  bool landed = false;
  int note_count = 0, source_count = 0, shard = 0;
  int min_note_auth = 0;  // the weakest note's count of servers holding it
  int replayed_count = 0;
  int bank = 0, fracked = 0;  // what grading filed, once landed
  SwitchNodeReport nodes[kServerCount];
};

// Completes one switch journal. `source_folder` empty: the staged folder of the journal's name
// (ZBv2 first, then ZBv1), else its embedded sources. `deadline_ms` (0: none) bounds the whole
// run; servers past it are not contacted. RC_OK (landed, journal deleted); RC_RECOVERY_PENDING
// (24: not at quorum, or a dry run; journal kept); RC_INVALID_PARAM (4) for a 175 body past
// 65,535 bytes, more notes than 16 bits count, more than 1411 source coins or mixed generations
// (nothing sent); the reader's failure; RC_NOT_FOUND without sources; the detect's failure; a
// failure writing the notes, grading them or writing the ledger row (journal kept). Test crash point "switch_complete:notes_written".
ResultCode switch_complete(const std::string& wallet, const std::string& journal_path, const std::string& source_folder,
                           bool dry_run, uint32_t deadline_ms, const std::atomic<bool>* stop, SwitchCompletion* out);

// The start-up path for one switch journal: detects its notes and, when every note is held by 13
// or more servers, writes, grades and files them; otherwise runs switch_complete (live, default
// sources). RC_OK (journal deleted; *coins_returned the notes graded into Bank and Fracked),
// RC_RECOVERY_PENDING (kept), or the reader's, detect's or file failure (kept).
ResultCode convert_recovery(const std::string& wallet, const std::string& journal_path, int* coins_returned);

// switch_complete for a handler: only tries the deposit lock and then the wallet lock (RC_BUSY
// when either is held elsewhere, nothing done), with the overall deadline above.
ResultCode switch_complete_now(const std::string& wallet, const std::string& journal_path,
                               const std::string& source_folder, bool dry_run, SwitchCompletion* out);
