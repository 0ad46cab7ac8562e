#include "operations/transfer.h"

#include <algorithm>
#include <vector>

#include "coins/coin_file.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "coins/wallet_scan.h"
#include "runtime/fs.h"
#include "operations/transfer_journal.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "services/make_change.h"

namespace {

constexpr size_t kMaxFiles = 4096;
constexpr int kChangeRounds = 3;

struct Candidate {
  int8_t denomination = 0;
  uint64_t units = 0;
  int folder = WF_BANK;
  std::string file;
  uint32_t serial = 0;
};

// Every single-coin file of Bank, then Fracked, highest denomination first; equal codes keep Bank
// before Fracked. A file of several coins is never taken: it would move more than it names.
std::vector<Candidate> candidates(const std::string& wallet) {
  std::vector<Candidate> out;
  for (int f : {WF_BANK, WF_FRACKED}) {
    size_t seen = 0;
    wallet_visit_folder(wallet, f, [&](const FolderScanEntry& e) {
      if (++seen > kMaxFiles) return false;
      if (!e.multi && e.coin_count == 1) out.push_back({e.denomination, e.value_units, f, e.file_name, e.serial_number});
      return true;
    });
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.denomination > b.denomination; });
  return out;
}

// Greedy pass: the coins taken and their sum; `overshoot` the code of the coin to break (-128 when
// none).
uint64_t greedy(const std::vector<Candidate>& c, uint64_t target, std::vector<size_t>* taken, int* overshoot) {
  uint64_t sum = 0;
  *overshoot = -128;
  taken->clear();
  for (size_t i = 0; i < c.size() && sum < target; ++i) {
    if (sum + c[i].units <= target) {
      sum += c[i].units;
      taken->push_back(i);
    }
  }
  // The coin to break is the smallest one not taken that exceeds what is still missing: breaking
  // the largest would spend a change round per denomination on the way down.
  for (size_t i = 0; i < c.size() && sum < target; ++i) {
    if (std::find(taken->begin(), taken->end(), i) != taken->end()) continue;
    if (c[i].units > target - sum) *overshoot = c[i].denomination;
  }
  return sum;
}

// Journals the move of `files` and carries it out with both ledger rows (transfer_journal.h). A
// journal that cannot be written moves nothing.
void move_journaled(const std::string& from, const std::string& to, std::vector<TransferJournalFile> files,
                    const std::string& memo, const std::string& out_desc, const std::string& in_desc,
                    TransferResult* out) {
  TransferJournal j;
  j.from = from;
  j.to = to;
  j.task_id = task_new_id();
  j.out_description = memo.empty() ? out_desc : memo;
  j.in_description = memo.empty() ? in_desc : memo;
  j.files = std::move(files);
  if (transfer_journal_write(j) != RC_OK) {
    log_error(CAT_CMD, "Transfer: its journal could not be written in %s; nothing moved", from.c_str());
    out->rc = RC_FILE;
    return;
  }
  int coins = 0;
  if (transfer_journal_finish(j, &out->units_moved, &coins) != RC_OK)
    log_error(CAT_CMD, "Transfer %s: rows pending, written by the next settlement", j.task_id.c_str());
  out->coins_moved = coins;
  out->coins_failed = int(j.files.size()) - coins;
  out->task_id = j.task_id;
}

// A transfer moves nothing unless its caller holds both wallets' locks.
bool refused_without_locks(const WalletLockSet& held, const std::string& from, const std::string& to,
                           TransferOutcome outcome, TransferResult* out) {
  if (held.holds(from) && held.holds(to)) return false;
  out->outcome = outcome;
  out->rc = RC_INVALID_PARAM;
  return true;
}

}  // namespace

void transfer_amount(const WalletLockSet& held, const std::string& from, const std::string& to, uint64_t units,
                     const std::string& memo, TransferResult* out) {
  *out = TransferResult();
  if (refused_without_locks(held, from, to, TransferOutcome::kNothingMoved, out)) return;
  settle_transfer_journals(from);
  std::vector<Candidate> c = candidates(from);
  if (c.empty()) {
    out->outcome = TransferOutcome::kNoCoins;
    return;
  }
  uint64_t total = 0;
  for (const Candidate& x : c) total += x.units;
  std::vector<size_t> taken;
  int overshoot = -128;
  uint64_t sum = total < units ? 0 : greedy(c, units, &taken, &overshoot);
  for (int round = 1; total >= units && sum != units && round <= kChangeRounds; ++round) {
    if (overshoot == -128) break;
    MakeChangeRequest mc;
    mc.wallet = from;
    mc.denomination = overshoot;
    MakeChangeResult mr;
    if (cmd_make_change(held, mc, &mr) != RC_OK) break;
    c = candidates(from);
    sum = greedy(c, units, &taken, &overshoot);
  }
  if (total < units || sum != units) {
    out->outcome = TransferOutcome::kCannotAssemble;
    return;
  }
  if (wallet_create_structure(to) != RC_OK) {
    out->outcome = TransferOutcome::kNothingMoved;
    out->rc = RC_FILE;
    return;
  }
  std::vector<TransferJournalFile> files;
  for (size_t i : taken) files.push_back({c[i].folder, c[i].file, c[i].units});
  move_journaled(from, to, std::move(files), memo, "Transfer " + from + " to " + to, "Transfer from " + from, out);
  if (out->coins_moved == 0) {
    out->outcome = TransferOutcome::kNothingMoved;
    return;
  }
  out->outcome = out->coins_failed ? TransferOutcome::kPartial : TransferOutcome::kDone;
}

void transfer_serial(const WalletLockSet& held, const std::string& from, const std::string& to, uint32_t serial,
                     const std::string& memo, TransferResult* out) {
  *out = TransferResult();
  if (refused_without_locks(held, from, to, TransferOutcome::kMoveFailed, out)) return;
  settle_transfer_journals(from);
  for (int f : {WF_BANK, WF_FRACKED}) {
    // The first file of the serial number, in name order; the scan stops there.
    FolderScanEntry found;
    wallet_visit_folder(from, f, [&](const FolderScanEntry& e) {
      if (e.multi || e.serial_number != serial) return true;
      found = e;
      return false;
    });
    if (found.file_name.empty()) continue;
    out->denomination = found.denomination;
    out->fracked = f == WF_FRACKED;
    if (wallet_create_structure(to) != RC_OK) {
      out->outcome = TransferOutcome::kMoveFailed;
      out->rc = RC_FILE;
      return;
    }
    move_journaled(from, to, {{f, found.file_name, found.value_units}}, memo,
                   "Transfer SN " + std::to_string(serial) + " to " + to,
                   "Transfer SN " + std::to_string(serial) + " from " + from, out);
    if (out->coins_moved != 1) {
      out->outcome = TransferOutcome::kMoveFailed;
      if (out->rc == RC_OK) out->rc = RC_FILE;
    }
    return;
  }
  out->outcome = TransferOutcome::kNotFound;
}
