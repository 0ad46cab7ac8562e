// Finishing the credit journals a conversion left in a wallet's Recovery folder. journal_count
// tells the live journals apart from everything else there; credit_recovery takes one journal
// and its batch's staged legacy coins, presents the coins again under the journal's identifiers
// (a server credits a coin once per transaction, so coins the run left undecided get their
// verdict and none is credited twice), then drains the credit (convert_credit.h) into Grade and
// deletes the journal once every note is on disk. A file that is no journal is never deleted: it
// may be the only record of a transaction, so it moves to `Recovery/Unreadable`. Callers hold the
// deposit lock and the wallet's lock; any thread, blocks on the network.
#pragma once
#include <cstddef>
#include <string>

#include "base/result_code.h"
#include "services/convert_credit.h"

inline constexpr char kUnreadableJournalFolder[] = "Unreadable";

// What a file in a Recovery folder is.
enum class RecoveryFileKind {
  kIgnored,        // not a journal name, or a `.cjournal.tmp` beside its live file
  kSwitchJournal,  // `*.bin`
  kCreditJournal,  // `*.cjournal` (or a lone `*.cjournal.tmp`) starting "CJ3!" or sealed
  kUnreadable,     // a credit journal name whose bytes are neither
};
RecoveryFileKind recovery_file_kind(const std::string& folder, const std::string& name);

// The live journals of one Recovery folder: every `.bin`, and every recognised credit journal. A
// credit journal name holding neither "CJ3!" nor a sealed frame moves to `Recovery/Unreadable`
// ("CONVERT: unreadable convert journal %s moved to Recovery/Unreadable"). 0 for a missing folder.
int journal_count(const std::string& recovery_folder);
// The credit journals of the folder (live paths, recognised ones only), after the same moves.
std::vector<std::string> credit_journals(const std::string& recovery_folder);

// Recovers one credit journal. `staged` are the coins of the batch's staged files (may be none);
// their verdicts land in out->verdicts in that order. Without a key coin the commands go
// unencrypted. On success `on_settled` runs (the caller files the staged files, grades, writes the
// ledger row; its failure keeps the journal and is returned) and then the journal is deleted
// ("credit recovery: drained txn, %d notes written, journal removed"). RC_OK; RC_CONVERT_INCOMPLETE (25: journal kept, "credit recovery: %d notes
// written; journal kept (%llu ZB unspent, %d unsaved)"); RC_NOT_FOUND ("credit recovery: no
// journal at path"); RC_LOCKED / RC_KEY_UNCONFIRMED (sealed, the password is not loaded yet);
// RC_FILE or RC_CORRUPT_FILE ("credit recovery: bad journal (%d)"); RC_NETWORK (no transport).
// out->journal_lost is set when the transaction was gone on 13 or more servers after it credited:
// the staged coins were spent under it and cannot be judged again.
struct CreditRecoveryResult : CreditRunResult {
  bool journal_lost = false;
};
ResultCode credit_recovery(const ConvertContext& context, const std::string& journal_path, const LegacyCoin* staged,
                           size_t count, CreditRecoveryResult* out, const CreditSettledHook& on_settled = {});
