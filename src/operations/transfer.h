// Transfer: moves value between two local wallets by moving coin files, either an exact amount
// (greedy over Bank and Fracked, breaking a coin with make change when the amount cannot be
// assembled, at most 3 rounds) or one coin by serial number. Both wallets get a ledger row carrying
// the value that really moved. The move is journaled first (transfer_journal.h): a journal that
// cannot be written moves nothing, and a kill or a row the disk refused is finished by the next
// transfer from the same wallet or at start-up. The caller holds the locks of both wallets and
// passes the held WalletLockSet. Any thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "coins/wallet_lock.h"

enum class TransferOutcome : int {
  kDone,          // every chosen coin moved
  kPartial,       // some coins moved, some could not
  kNoCoins,       // the source holds no coin
  kCannotAssemble,  // insufficient funds or no exact change
  kNothingMoved,  // no coin could be moved
  kNotFound,      // by serial number: no such coin in Bank or Fracked
  kMoveFailed,    // by serial number: the move failed (`rc` tells why)
};

struct TransferResult {
  TransferOutcome outcome = TransferOutcome::kDone;
  ResultCode rc = RC_OK;
  int coins_moved = 0;
  int coins_failed = 0;
  uint64_t units_moved = 0;
  std::string task_id;
  // By serial number:
  int8_t denomination = 0;
  bool fracked = false;
};

// Moves coins worth exactly `units` (> 0) from `from` to `to`. Nothing moves (kNothingMoved,
// RC_INVALID_PARAM) when `held` lacks either wallet's lock.
void transfer_amount(const WalletLockSet& held, const std::string& from, const std::string& to, uint64_t units,
                     const std::string& memo, TransferResult* out);
// Moves the coin of serial number `serial` (Bank first, then Fracked) into the same folder of `to`.
// Nothing moves (kMoveFailed, RC_INVALID_PARAM) when `held` lacks either wallet's lock.
void transfer_serial(const WalletLockSet& held, const std::string& from, const std::string& to, uint32_t serial,
                     const std::string& memo, TransferResult* out);
