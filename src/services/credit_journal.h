// The credit journal of one conversion batch (`<wallet>/Recovery/<batch id>.cjournal`): the 25
// transaction identifiers under which the servers hold the batch's credit, and the notes still to
// be minted from it with their authenticity numbers. Between the servers taking the legacy coins
// and the new notes reaching the disk, this file is the only record of where the value is, so it
// is written through the durable writer before every step that could leave credit unspent, and
// sealed like the other journals of secret numbers while the wallet is encrypted (whoever reads the
// identifiers can mint the credit). Inside the seal the layout is "CJ3!", the 25 identifiers,
// the target count (32-bit little-endian, at most 1411) and 405 bytes per target: the
// denomination code, the serial number (big-endian) and the 25 numbers. Journals that earlier
// versions left as `<path>.tmp` beside a missing live file are read too. Callers hold the deposit
// lock and the wallet lock, so one journal has one writer; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "base/secret.h"
#include "coins/coin.h"
#include "coins/secret_journal.h"

inline constexpr size_t kTransactionIdSize = 16;
// Coins one conversion command carries, and targets one journal or pickup holds.
inline constexpr size_t kConvertBatchMax = 1411;
inline constexpr char kCreditJournalMagic[4] = {'C', 'J', '3', '!'};
inline constexpr char kCreditJournalSuffix[] = ".cjournal";

// The 25 per-server transaction identifiers of one batch, server 0 first. Secret: whoever holds
// them can mint the batch's credit.
struct TransactionIds {
  Secret bytes{size_t(kServerCount) * kTransactionIdSize};
  uint8_t* of(int server) { return bytes.data() + size_t(server) * kTransactionIdSize; }
  const uint8_t* of(int server) const { return bytes.data() + size_t(server) * kTransactionIdSize; }
};

// A note to be minted from the credit: denomination code 0 to 6, serial number, its 25 numbers
// and the pickup's outcome per server (`PownCode`, not journaled).
struct CreditTarget {
  int8_t denomination = 0;
  uint32_t serial_number = 0;
  uint8_t an[kServerCount][kAnSize] = {};
  uint8_t pown_status[kServerCount] = {};

  CreditTarget() = default;
  CreditTarget(const CreditTarget&) = default;
  CreditTarget& operator=(const CreditTarget&) = default;
  ~CreditTarget();
};

// `<wallet>/Recovery/<id>.cjournal`.
std::string credit_journal_path(const std::string& wallet, const std::string& id);
// The live name of a path: one ending in ".tmp" (any case) is cut back to it.
std::string credit_journal_live_path(const std::string& path);

// Writes the journal (its folder made when missing). With JournalWrite::kCreateNew a journal
// already there, live or as `.tmp`, is never replaced: RC_FILE and the file is left alone. Logs
// "credit journal: %d outstanding targets" on success. RC_OK; RC_INVALID_PARAM (more than 1411
// targets, a target outside codes 0..6); RC_FILE ("credit journal: path too long" for a path of
// 516 characters or more, "credit journal: write failed"); RC_LOCKED (encrypted wallet without a
// confirmed session); RC_ENCRYPTION.
ResultCode credit_journal_write(const TransactionIds& ids, const std::string& path, const CreditTarget* targets,
                                size_t count, JournalWrite mode = JournalWrite::kReplace);
// Reads the journal; when the live file is missing, its `.tmp` ("credit journal: live file
// missing, reading tmp"). RC_OK; RC_NOT_FOUND when neither exists; RC_FILE for a short header, a
// wrong magic, a count above 1411 or a short target; RC_LOCKED / RC_KEY_UNCONFIRMED (sealed, no
// key for it yet); RC_CORRUPT_FILE (sealed and its tag does not check).
ResultCode credit_journal_read(const std::string& path, TransactionIds* ids, std::vector<CreditTarget>* targets);
// Reads a journal's clear bytes (after any seal is opened). RC_OK; RC_FILE as credit_journal_read;
// RC_INVALID_PARAM without data or outputs.
ResultCode credit_journal_parse(const uint8_t* data, size_t n, TransactionIds* ids, std::vector<CreditTarget>* targets);
// Removes the live file ("credit journal: deleted" when it existed) and its `.tmp`. RC_OK when
// both are gone, RC_FILE otherwise.
ResultCode credit_journal_delete(const std::string& path);
