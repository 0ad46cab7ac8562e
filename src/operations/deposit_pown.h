// The coin phases of a deposit: POWN and GRADE over a wallet's Suspect and Grade folders.
//
// POWN works through Suspect in batches of a few thousand coins (read, copy to Pending, journal,
// POWN, write back), so a 65,535-coin file never has all its coins in memory. The proposed numbers
// of a batch are on disk in a POWN journal (deposit_journal.h) before its request leaves; the
// write-back then puts every coin, with the numbers the servers now hold, into Grade and removes
// the journal. Whoever runs POWN over a Suspect folder first settles the journals an interrupted
// run left there: each journaled coin not yet written back becomes a Limbo pair (the proposed
// numbers in Limbo beside the old ones in Pending) that the Limbo resolution settles by asking
// each server which number it holds. A journaled coin is never sent a fresh POWN: the servers may
// already have replaced the numbers it would present.
//
// GRADE files the coins of Grade into Bank, Fracked, Counterfeit or Limbo and then runs the Limbo
// resolution, so coins whose answers were lost are settled at once when the servers can say.
//
// The caller holds the deposit lock and the wallet's lock. Any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result_code.h"
#include "coins/coin_tally.h"


// Coins per POWN batch.
inline constexpr size_t kDepositPownBatch = 4000;

// Named crash points of the POWN phase (RESTCORE_TEST_CRASH_AT).
inline constexpr char kCrashPownJournaled[] = "deposit:pown_journaled";
inline constexpr char kCrashPownAnswered[] = "deposit:pown_answered";
inline constexpr char kCrashPownHalfWritten[] = "deposit:pown_half_written";

struct CoinPhaseOptions {
  std::string wallet;
  std::string tag;              // only coin files carrying this tag; empty: every coin file
  const std::atomic<bool>* stop = nullptr;
  // Progress of the phase (percent, phase name, message); may be empty.
  std::function<void(int, const char*, const std::string&)> progress;
  bool resolve_limbo = true;    // GRADE: run the Limbo resolution when coins went to Limbo
};

struct PownPhaseOutcome {
  int files = 0;        // coin files found in Suspect (for the tag)
  int powned = 0;       // coins sent in a POWN and written back
  int skipped = 0;      // coins left in Suspect (unreadable, already in Limbo, no Pending copy)
  int no_pending = 0;   // of them, coins whose Pending copy could not be made
  int journaled = 0;    // journaled coins of an interrupted run turned into Limbo pairs
};

// Settles leftover journals, then POWNs the Suspect coins (for the tag) batch by batch. RC_OK;
// RC_CANCELLED when stopped before a batch was sent (the coins stay in Suspect); RC_ERROR when
// no coin could be made durable; the key search's, the random source's or the POWN's failure.
ResultCode deposit_pown_phase(const CoinPhaseOptions& options, PownPhaseOutcome* out);
// Only the journal settlement (Limbo pairs and their resolution). *settled receives the coins.
ResultCode deposit_settle_journals(const CoinPhaseOptions& options, int* settled);

struct GradePhaseOutcome : CoinTally {
  int errors = 0;
  int limbo_settled = 0;  // Limbo coins the resolution filed elsewhere
};
// Grades Grade (for the tag), then resolves Limbo when this grade put coins there. RC_OK or the
// grade's failure; a failed Limbo resolution is logged and leaves the coins in Limbo.
ResultCode deposit_grade_phase(const CoinPhaseOptions& options, GradePhaseOutcome* out);
