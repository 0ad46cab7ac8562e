/*
 * pown_settle works out, from a coin's POWN codes, the coin that goes to Grade and, for a Limbo
 * coin, a Pending twin with the numbers from before the POWN. pown_write_back checks the name, the
 * folders and the lock, then writes the twin first and the committed coin second, so a failed twin
 * write leaves Grade untouched.
 */
#include "services/pown_write_back.h"

#include <cstring>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/wallet.h"
#include "runtime/log.h"
#include "services/grade.h"

// With no proposed numbers, the committed coin is the coin itself with its proposed-number slots
// wiped. For a Limbo coin with server 3 Unknown and server 4 Failed, slot 3 takes the proposed
// number and slot 4 keeps the old one.
void pown_settle(const Coin& coin, PownSettlement* out) {
  if (!out) return;
  *out = PownSettlement{};
  out->verdict = grade_verdict(coin.pown_status);
  out->committed = coin;
  out->committed.has_pans = false;
  std::memset(out->committed.pan, 0, sizeof out->committed.pan);
  if (!coin.has_pans) return;
  const bool limbo = out->verdict == GRADE_LIMBO;
  for (int i = 0; i < kServerCount; ++i) {
    const PownGroup g = pown_group(coin.pown_status[i]);
    // A server without a verdict may have installed the proposed number; for a Limbo coin the
    // proposed number is kept (its twin keeps the old one) so neither candidate is ever lost.
    if (g == POWN_GROUP_AUTHENTIC || (limbo && g == POWN_GROUP_UNKNOWN)) {
      std::memcpy(out->committed.an[i], coin.pan[i], kAnSize);
      ++out->proposed_kept;
    }
  }
  // The twin keeps every old number and the same codes, so each server without a verdict has both
  // candidates on disk.
  if (limbo) {
    out->needs_pending = true;
    out->pending = coin;
    out->pending.has_pans = false;
    std::memset(out->pending.pan, 0, sizeof out->pending.pan);
  }
}

ResultCode pown_write_back(const WalletLockSet& held, const std::string& wallet, const std::string& file_name,
                           const Coin& coin, int* verdict) {
  std::string grade, pending;
  if (!is_plain_name(file_name) || wallet_folder_path(wallet, WF_GRADE, &grade) != RC_OK ||
      wallet_folder_path(wallet, WF_PENDING, &pending) != RC_OK)
    return RC_INVALID_PARAM;
  if (!held.holds(wallet)) {
    log_error(CAT_CMD, "pown_write_back: the wallet lock is not held; %s not written", file_name.c_str());
    return RC_INVALID_PARAM;
  }
  PownSettlement s;
  pown_settle(coin, &s);
  if (s.needs_pending) {
    ResultCode rc = coin_file_write_atomic(pending + "/" + file_name, s.pending);
    if (rc != RC_OK) {
      log_error(CAT_CMD, "pown_write_back: failed to write the Pending twin of %s (%d); coin not committed",
                file_name.c_str(), (int)rc);
      return rc;
    }
  }
  ResultCode rc = coin_file_write_atomic(grade + "/" + file_name, s.committed);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "pown_write_back: failed to write %s to Grade (%d)", file_name.c_str(), (int)rc);
    return rc;
  }
  log_debug(CAT_CMD, "pown_write_back: SN %u -> Grade as %s (%d proposed numbers kept)", coin.serial_number,
            grade_verdict_name(s.verdict), s.proposed_kept);
  if (verdict) *verdict = s.verdict;
  return RC_OK;
}

// The name is built for one coin (count 1) of the coin's units, serial and tag.
ResultCode coin_single_file_name(const Coin& coin, const std::string& tag, std::string* out) {
  return coin_file_name(coin_units(coin), 1, coin.serial_number, tag, out);
}
