/*
 * Sorts the files of a Recovery folder into switch journals, credit journals, ignored names and
 * unreadable files, and replays one credit journal to its end. walk lists the folder once,
 * classifies each name through recovery_file_kind and moves unreadable ones aside in the same
 * pass, so journal_count and credit_journals both move files as a side effect. credit_recovery
 * reads a journal's identifiers and outstanding targets, presents the staged coins again under
 * those identifiers one generation at a time, and drains the credit. It deletes the journal only
 * after every check and the settle hook pass; any earlier stop keeps it.
 */
#include "services/credit_recovery.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "runtime/fs.h"
#include "runtime/log.h"

namespace {

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // The comparison is strict, so a name that is only the suffix does not match: ".bin" alone is
  // not a switch journal.
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// True when the file starts with the credit journal's magic or is sealed.
bool looks_like_credit_journal(const std::string& path) {
  uint8_t salt[16];
  // A file whose salt frame reads is taken as a sealed journal without looking for the magic.
  if (secret_journal_salt(path, salt) == RC_OK) return true;
  int fd = -1;
  uint64_t size = 0;
  if (open_regular_file(path, &fd, &size) != RC_OK) return false;
  char head[4] = {};
  // Files shorter than four bytes are not read, so got stays 0 and the check fails.
  const ssize_t got = size >= 4 ? ::pread(fd, head, 4, 0) : 0;
  ::close(fd);
  return got == 4 && std::memcmp(head, kCreditJournalMagic, 4) == 0;
}

// Moves a file that is no journal out of the way without ever deleting it.
void set_aside(const std::string& folder, const std::string& name) {
  const std::string aside = path_join(folder, kUnreadableJournalFolder);
  make_dirs(aside);
  std::string to = path_join(aside, name);
  // Tries name, then name.1 up to name.999. If all of them are taken, the last candidate is used,
  // the no-replace move fails, and the file stays where it was.
  for (int k = 1; exists(to) && k < 1000; ++k) to = path_join(aside, name + "." + std::to_string(k));
  if (move_file_noreplace(path_join(folder, name), to) == RC_OK) {
    log_warn(CAT_CMD, "CONVERT: unreadable convert journal %s moved to Recovery/Unreadable", name.c_str());
    sync_folder_of(to);
  } else {
    log_error(CAT_CMD, "CONVERT: unreadable convert journal %s could not be moved aside; left in place", name.c_str());
  }
}

// Lists plain files once and returns the credit journals' paths while counting switch and credit
// journals in *count. A folder that cannot be listed yields 0 and an empty list.
std::vector<std::string> walk(const std::string& folder, int* count) {
  std::vector<std::string> names, credit;
  *count = 0;
  if (list_dir(folder, LIST_FILES, &names) != RC_OK) return credit;
  for (const std::string& name : names) {
    switch (recovery_file_kind(folder, name)) {
      case RecoveryFileKind::kSwitchJournal:
        ++*count;
        break;
      case RecoveryFileKind::kCreditJournal:
        ++*count;
        // Stored through credit_journal_live_path, the same mapping credit_recovery applies to its
        // journal path.
        credit.push_back(credit_journal_live_path(path_join(folder, name)));
        break;
      case RecoveryFileKind::kUnreadable:
        set_aside(folder, name);
        break;
      case RecoveryFileKind::kIgnored:
        break;
    }
  }
  return credit;
}

}  // namespace

RecoveryFileKind recovery_file_kind(const std::string& folder, const std::string& name) {
  if (ends_with(name, ".bin")) return RecoveryFileKind::kSwitchJournal;
  const bool live = ends_with(name, kCreditJournalSuffix);
  const bool tmp = ends_with(name, ".cjournal.tmp");
  if (!live && !tmp) return RecoveryFileKind::kIgnored;
  const std::string path = path_join(folder, name);
  // Stripping the last four characters, ".tmp", gives the live name. A temporary file beside its
  // live one is ignored, so the pair counts once; a lone temporary file is checked like a live
  // journal.
  if (tmp && exists(path.substr(0, path.size() - 4))) return RecoveryFileKind::kIgnored;
  return looks_like_credit_journal(path) ? RecoveryFileKind::kCreditJournal : RecoveryFileKind::kUnreadable;
}

int journal_count(const std::string& recovery_folder) {
  int count = 0;
  walk(recovery_folder, &count);
  return count;
}

std::vector<std::string> credit_journals(const std::string& recovery_folder) {
  int count = 0;
  return walk(recovery_folder, &count);
}

ResultCode credit_recovery(const ConvertContext& ctx_in, const std::string& journal_path, const LegacyCoin* staged,
                           size_t count, CreditRecoveryResult* out, const CreditSettledHook& on_settled) {
  // A count of zero may come with a null staged pointer; a count above zero needs the array.
  if (!out || ctx_in.wallet.empty() || journal_path.empty() || (count > 0 && !staged)) return RC_INVALID_PARAM;
  *out = CreditRecoveryResult();
  const std::string journal = credit_journal_live_path(journal_path);
  out->journal_path = journal;
  out->verdicts.assign(count, LegacyVerdict::kUndecided);
  auto ids = std::make_unique<TransactionIds>();
  std::vector<CreditTarget> outstanding;
  ResultCode rc = credit_journal_read(journal, ids.get(), &outstanding);
  if (rc == RC_NOT_FOUND) {
    log_error(CAT_CMD, "credit recovery: no journal at path");
    return RC_NOT_FOUND;
  }
  // A sealed journal is returned unchanged rather than treated as bad, so the caller can retry
  // once the password is loaded.
  if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) {
    log_info(CAT_CMD, "credit recovery: journal %s is sealed; it waits for the password", journal.c_str());
    return rc;
  }
  if (rc != RC_OK) {
    log_error(CAT_CMD, "credit recovery: bad journal (%d)", int(rc));
    return rc;
  }
  if (!convert_has_transport()) {
    log_error(CAT_CMD, "credit recovery: no transport");
    return RC_NETWORK;
  }
  // Works on a copy, so the unencrypted fallback below never changes the caller's context.
  ConvertContext ctx = ctx_in;
  ConvertEncryption enc;
  rc = convert_credit(ctx, &enc);
  if (rc == RC_NOT_FOUND && !ctx.unencrypted) {
    // The conversion itself went unencrypted when the wallet had no key coin; so does its recovery.
    log_info(CAT_CMD, "credit recovery: no encryption key, recovering unencrypted");
    ctx.unencrypted = true;
    rc = convert_credit(ctx, &enc);
  }
  if (rc != RC_OK) return rc;

  // Holds the consensus credit of the latest batch. It is reset before each batch, so a last batch
  // short of quorum passes none to credit_drain.
  std::optional<uint64_t> reported;
  bool stopped = false;
  if (count > 0) {
    // Targets in the journal mean the transaction did credit: when 13 servers no longer know it,
    // presenting the coins again would only meet coins it already spent.
    if (!outstanding.empty()) {
      AuthenticateCall q;
      std::vector<CoinMarks> none;
      // A probe with no coins that only asks whether the servers still know the transaction's
      // identifiers. A failed call stops recovery with the journal kept.
      if (convert_authenticate(ctx, enc, *ids, kLegacyGeneration1, nullptr, {}, &none, &q) != RC_OK) {
        stopped = true;
      } else if (q.unknown_txn >= kQuorum) {
        out->journal_lost = true;
      }
    }
    std::vector<CoinMarks> marks(count, CoinMarks{});
    std::vector<bool> sent(count, false);
    // Coins go by generation, kLegacyGeneration1 first, in runs of consecutive coins of that
    // generation capped at kConvertBatchMax. For generations [1,1,2,1], the first pass sends {0,1}
    // and then {3}, and the second pass sends {2}.
    for (uint8_t gen : {kLegacyGeneration1, kLegacyGeneration2}) {
      // A lost journal skips every batch, so no coin is marked sent.
      for (size_t i = 0; i < count && !stopped && !out->journal_lost;) {
        if (staged[i].generation != gen) {
          ++i;
          continue;
        }
        std::vector<size_t> idx;
        for (; i < count && staged[i].generation == gen && idx.size() < kConvertBatchMax; ++i) idx.push_back(i);
        AuthenticateCall a;
        if (convert_authenticate(ctx, enc, *ids, gen, staged, idx, &marks, &a) != RC_OK) {
          stopped = true;
          break;
        }
        // Only the coins of a batch whose call succeeded count as sent in the tally.
        for (size_t k : idx) sent[k] = true;
        reported.reset();
        if (a.bodies >= kQuorum) reported = consensus_credit_zorbit(a.credits, kServerCount);
        out->landed = std::max(out->landed, a.bodies);
      }
    }
    credit_tally_verdicts(staged, count, sent, marks, out);
  }
  if (stopped) {
    log_warn(CAT_CMD, "credit recovery: the staged coins could not be presented again; journal kept");
    out->journal_kept = true;
    return RC_CONVERT_INCOMPLETE;
  }

  DrainOutcome drain;
  auto existing = std::make_unique<ExistingCoins>();
  if (existing_coins_load(ctx.wallet, existing.get()) != RC_OK ||
      credit_drain(ctx, enc, *ids, journal, existing.get(), &outstanding, &drain, reported) != RC_OK)
    drain.incomplete = true;
  out->notes_written = drain.notes_written;
  out->minted_units = drain.minted_units;
  out->unspent_zorbit = drain.unspent_zorbit;
  out->unsaved_targets = outstanding.size();
  if (drain.landed > 0) out->landed = drain.landed;
  // Undecided coins keep the journal, except when the journal is lost, since those coins can no
  // longer be judged.
  const bool undecided_left = out->undecided > 0 && !out->journal_lost;
  if (drain.incomplete || drain.unspent_zorbit > 0 || !outstanding.empty() || undecided_left) {
    log_warn(CAT_CMD, "credit recovery: %d notes written; journal kept (%llu ZB unspent, %d unsaved)",
             out->notes_written, (unsigned long long)out->unspent_zorbit, int(outstanding.size()));
    out->journal_kept = true;
    return RC_CONVERT_INCOMPLETE;
  }
  // The hook runs before deletion, so its failure can still keep the journal and return its own
  // code.
  if (on_settled) {
    const ResultCode src = on_settled(*out);
    if (src != RC_OK) {
      log_warn(CAT_CMD, "credit recovery: %d notes written; settling failed (error %d), journal kept",
               out->notes_written, int(src));
      out->journal_kept = true;
      return src;
    }
  }
  // The notes are already on disk at this point; a failed delete only keeps the journal and
  // reports RC_FILE.
  if (credit_journal_delete(journal) != RC_OK) {
    log_error(CAT_CMD, "credit recovery: journal %s could not be deleted", journal.c_str());
    out->journal_kept = true;
    return RC_FILE;
  }
  log_info(CAT_CMD, "credit recovery: drained txn, %d notes written, journal removed", out->notes_written);
  return RC_OK;
}
