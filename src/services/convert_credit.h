// Conversion credit: one batch of legacy coins credited on the servers and spent into new notes.
// Under 25 fresh transaction identifiers (one per server) the legacy coins are presented with
// 176 ConvertAuthenticate, and each server that takes a coin spends it and credits its value to
// the transaction; the credit 13 servers agree on is then split into denominations, free serial
// numbers are asked with 178 ConvertGetSNs, and notes with fresh numbers are minted with 177
// ConvertPickup and written into the wallet's Grade folder. The old coins are spent before any
// note exists, so between the two only the credit journal (credit_journal.h) knows where the
// value is: it is created before the first request leaves and rewritten before every step that
// could leave credit unspent, and deleted only when every note is on disk.
//
// The legacy upgrade calls convert_credit_run once per batch; the conversion recovery drains the
// journals a run leaves with credit_drain. Callers hold the deposit lock and the wallet's lock for
// the whole call (the notes land in Grade). Any thread; a run blocks on the network.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result_code.h"
#include "services/convert_answers.h"
#include "services/convert_requests.h"
#include "services/credit_journal.h"
#include "services/legacy_coin.h"

// The (denomination, serial number) pairs of a wallet's coins in every folder grading can file a
// note into (Bank, Fracked, Limbo, Counterfeit, Grade, Suspect) and in the holding folder: a note
// whose pair is here is never written again.
class ExistingCoins {
 public:
  bool contains(int8_t denomination, uint32_t serial) const { return pairs_.count({denomination, serial}) > 0; }
  void add(int8_t denomination, uint32_t serial) { pairs_.insert({denomination, serial}); }
  size_t size() const { return pairs_.size(); }

 private:
  std::set<std::pair<int8_t, uint32_t>> pairs_;
};
// Reads the pairs of every coin file of those folders (each coin of a multi-coin file; the name
// where the file cannot be read). RC_OK; RC_INVALID_PARAM; RC_FILE when a folder cannot be listed.
ResultCode existing_coins_load(const std::string& wallet, ExistingCoins* out);

// What a run decided about one legacy coin.
enum class LegacyVerdict : uint8_t {
  kUndecided,    // neither: too few servers answered to tell (the batch parks)
  kAccepted,     // credited on 13 or more servers
  kCounterfeit,  // 13 or more servers answered with a body that does not credit it, or a later
                 // copy of a coin the batch already holds
};

struct CreditRunResult {
  std::vector<LegacyVerdict> verdicts;  // per coin of the batch, in its order
  int accepted = 0, counterfeit = 0, undecided = 0;
  uint64_t accepted_units = 0;  // legacy value of the accepted coins
  uint64_t rejected_units = 0;  // legacy value of the counterfeit coins
  int notes_written = 0;
  uint64_t minted_units = 0;
  // The part of the accepted value below one Zorbit, which no note can carry (85.125 Zorbit per
  // second-generation coin leaves 0.125): it stays as credit on the servers.
  uint64_t unminted_remainder_units = 0;
  uint64_t unspent_zorbit = 0;  // credit the drain could not spend
  size_t unsaved_targets = 0;   // targets left outstanding in the journal
  int landed = 0;  // servers that answered with a body in the last command any answered
  std::string journal_path;
  bool journal_kept = false;
  bool journal_held = false;  // settled, kept on the caller's request (hold_settled_journal)
};

// Gives each coin its verdict from what the servers said of it over a batch's 176 requests:
// credited by 13 or more accepted, refused by 13 or more counterfeit, else undecided; adds to the
// counts and values of `out` (whose verdicts hold one entry per coin).
void credit_tally_verdicts(const LegacyCoin* coins, size_t count, const std::vector<bool>& sent,
                           const std::vector<CoinMarks>& marks, CreditRunResult* out);

// Called once the batch's journal exists and before the first request leaves (the upgrade stages
// its files there). A result other than RC_OK deletes the journal and ends the run with it,
// nothing sent.
using CreditJournalHook = std::function<ResultCode()>;
// Called when the run succeeded and every coin has its verdict, just before the journal is
// deleted (the upgrade files its staged files there, so a crash in between finds the journal).
// A result other than RC_OK keeps the journal for a later pass.
using CreditSettledHook = std::function<ResultCode(const CreditRunResult& result)>;

// Converts one batch: coins of generation 1 and 2 (any count; each 176 carries at most 1411).
// RC_OK: every coin was judged, all credit is spent and every note saved; the journal is gone
// (or held for the caller when the context asks for it).
// RC_CONVERT_INCOMPLETE (25): the journal is kept and the batch parks: coins without a verdict,
// credit left unspent, targets unsaved, a settle hook that failed, or a failure after something
// may have been credited.
// Failures with nothing left on any server, the journal gone: RC_INVALID_PARAM (no coins or
// wallet, a generation other than 1 or 2, a batch id that is not a plain name); RC_NETWORK (no
// transport, or too few answers with no credit anywhere); RC_BAD_KEY (13 servers refused the key);
// RC_NOT_FOUND (no key coin for an encrypted run); RC_ENCRYPTION (strict random source failed);
// RC_FILE (the journal could not be created, or one already exists under that id); the hook's
// result; RC_ERROR (no usable transaction identifier in 9 draws).
// Test crash points: "convert:journal_created", "convert:credit_answered",
// "convert:targets_journaled", "convert:pickup_answered", "convert:notes_written".
ResultCode convert_credit_run(const LegacyCoin* coins, size_t count, const ConvertContext& context,
                              CreditRunResult* out, const CreditJournalHook& on_journal = {},
                              const CreditSettledHook& on_settled = {});

// What a drain did.
struct DrainOutcome {
  int notes_written = 0;
  uint64_t minted_units = 0;
  uint64_t unspent_zorbit = 0;  // 1 after three stalled pickups of outstanding targets
  int landed = 0;               // servers that answered the last pickup with a body, when any did
  bool incomplete = false;      // a command or a journal write failed, or the transaction was lost
};

// Spends the credit of transaction `ids`: first mints the `outstanding` targets, then asks the
// credit, splits it, asks serial numbers and mints notes, journaling at `journal_path` before every
// request that could leave credit unspent, until the credit is below one Zorbit or no progress is
// made. Notes go to the wallet's Grade folder (tagged with the context's task identifier) unless
// `existing` holds their pair; every note written joins it. `outstanding` ends holding the targets
// still unsaved (also in the journal). `known_credit_zorbit`, when given, is the consensus credit
// the answers just received reported; the first credit query is then not sent. RC_OK (the outcome
// says how it ended); RC_INVALID_PARAM; RC_NETWORK without a transport.
ResultCode credit_drain(const ConvertContext& context, const ConvertEncryption& encryption, const TransactionIds& ids,
                        const std::string& journal_path, ExistingCoins* existing,
                        std::vector<CreditTarget>* outstanding, DrainOutcome* out,
                        std::optional<uint64_t> known_credit_zorbit = std::nullopt);

// The split of a credit of `zorbit` whole Zorbit into note counts per denomination code: codes 0
// to 5 take its decimal digits (units to hundred-thousands), code 6 the millions (may exceed 9).
void credit_split(uint64_t zorbit, uint64_t counts[kConvertCodes]);
