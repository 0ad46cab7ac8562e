// Settling a coin after its POWN, and the Limbo contract every later operation relies on. A
// server's code says what it holds: Authentic means it took the proposed number, Failed that it
// refused (it keeps whatever it had), Unknown that nobody knows (a time-out, a lost or unproven
// answer, a cut-off, a refusal of the key). The coin committed to Grade takes the proposed number
// where a server passed, and, for a coin that grades Limbo, also where a server gave no verdict;
// the old number stays elsewhere. A Limbo coin also gets a Pending twin that keeps the numbers from
// before the POWN, so the pair holds both candidates of every server without a verdict and find
// (find.h) can tell later which one each server holds. Deposit calls pown_write_back after each
// POWN; find calls it after resolving Limbo coins. The caller passes its held wallet lock; any thread.
#pragma once
#include <string>

#include "base/result_code.h"
#include "coins/coin.h"
#include "coins/wallet_lock.h"

// What a coin becomes after its POWN.
struct PownSettlement {
  int verdict = 0;             // the grade rule over the coin's codes
  Coin committed;              // the coin for Grade (and so, for a Limbo coin, its Limbo file)
  bool needs_pending = false;  // a Limbo coin with proposed numbers: `pending` must be written
  Coin pending;                // the numbers from before the POWN, with the same codes
  int proposed_kept = 0;       // servers whose proposed number the committed coin holds
};

// Applies the contract to a coin whose codes come from its POWN (pure). Without proposed numbers
// the committed coin is the coin itself.
void pown_settle(const Coin& coin, PownSettlement* out);

// Writes a POWNed coin as the contract demands: for a Limbo coin first its Pending twin
// (`<wallet>/Pending/<file_name>`), then the committed coin to `<wallet>/Grade/<file_name>`; the
// caller grades Grade afterwards with keep_pending_for_limbo. Nothing reaches Grade unless the
// twin is on disk. RC_OK with `*verdict` (may be null) set; RC_INVALID_PARAM (also, nothing
// written, when `held` does not hold the wallet's lock); the writer's failure.
ResultCode pown_write_back(const WalletLockSet& held, const std::string& wallet, const std::string& file_name,
                           const Coin& coin, int* verdict);

// The name of a single-coin file for `coin` with an optional tag (the service's current form).
ResultCode coin_single_file_name(const Coin& coin, const std::string& tag, std::string* out);
