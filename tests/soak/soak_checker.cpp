/*
 * Judges the world after each soak step and returns a list of problems, which is empty when all is
 * well. It fails at once if the service no longer starts. Otherwise it feeds the wallets, minted
 * units, outside folders and the coins that at least `kQuorum` servers list in each locker to
 * `e2e::check_money`. It then adds receipt gaps, files left in Suspect, Grade or Import, durable
 * temporary files, and tasks still marked running. `check_receipts` writes into the World's
 * `receipts_lost_to_full_disk` set, so a receipt forgiven once is skipped in every later check.
 */
#include "soak/soak_checker.h"

#include <map>
#include <set>
#include <utility>

#include "base/server_array.h"
#include "coins/ledger.h"
#include "e2e/money_invariants.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"

namespace soak {

namespace {

// The coins 13 or more servers list in the locker of `key`.
std::vector<e2e::MoneyCheck::LockerCoin> locker_coins(World& w, const std::string& key) {
  // Scans the raw JSON: each `"denomination":` is paired with the next `"serial":` (15 and 9 are
  // the lengths of those keys), and each pairing counts once toward that coin.
  const std::string body = w.cl().sim_get("/lockers?key=" + enc(key)).body;
  std::map<std::pair<int, uint32_t>, int> listed;
  for (size_t at = body.find("\"denomination\":"); at != std::string::npos; at = body.find("\"denomination\":", at + 1)) {
    const size_t s = body.find("\"serial\":", at);
    if (s == std::string::npos) break;
    ++listed[{std::stoi(body.substr(at + 15)), uint32_t(std::stoul(body.substr(s + 9)))}];
  }
  std::vector<e2e::MoneyCheck::LockerCoin> out;
  for (const auto& e : listed)
    if (e.second >= kQuorum) out.push_back({e.first.first, e.first.second, "locker " + key});
  return out;
}

// Every file below `folder` (recursively) whose name `bad` accepts, as paths.
template <typename Pred>
void find_files(const std::string& folder, Pred bad, std::vector<std::string>* out) {
  // Checks this folder's files first, then descends into each subfolder.
  std::vector<std::string> names;
  list_dir(folder, LIST_FILES, &names);
  for (const std::string& n : names)
    if (bad(n)) out->push_back(folder + "/" + n);
  std::vector<std::string> dirs;
  list_dir(folder, LIST_DIRS, &dirs);
  for (const std::string& d : dirs) find_files(folder + "/" + d, bad, out);
}

// True when a row of this kind is written by an operation that leaves a receipt. A transfer's
// rows say "Deposit" too, but carry one task id in two wallets; a put without a sum leaves none.
bool row_wants_receipt(World& w, const LedgerRow& r, const std::map<std::string, int>& wallets_of_task) {
  // A row with no amount or no task id never needs a receipt.
  if (r.amount_units == 0 || r.task_id.empty()) return false;
  if (r.remarks == "Deposit") {
    const auto it = wallets_of_task.find(r.task_id);
    // A task id found in one wallet marks a deposit, which needs a receipt. Found in two wallets,
    // it is a transfer, which does not.
    return it == wallets_of_task.end() || it->second == 1;
  }
  // `rfind(prefix, 0) == 0` tests that remarks start with "Upgrade".
  if (r.remarks == "From Locker" || r.remarks.rfind("Upgrade", 0) == 0) return true;
  // A locker put needs a receipt unless its description is one of the keys put without a sum.
  if (r.remarks == "To Locker") return w.no_sum_keys().count(r.description) == 0;
  return false;
}

void check_receipts(World& w, std::vector<std::string>* problems) {
  std::map<std::string, LedgerContents> ledgers;
  std::map<std::string, int> wallets_of_task;
  for (const std::string& wallet : w.wallets()) {
    LedgerContents& l = ledgers[wallet];
    if (ledger_read(wallet, &l) != RC_OK) continue;  // the balance check names an unreadable ledger
    std::set<std::string> tasks;
    // The set counts each task once per wallet, so `wallets_of_task` is the number of wallets
    // whose ledgers name that task.
    for (const LedgerRow& r : l.rows) tasks.insert(r.task_id);
    for (const std::string& t : tasks) ++wallets_of_task[t];
  }
  for (const auto& [wallet, l] : ledgers)
    for (const LedgerRow& r : l.rows) {
      // A row is skipped when it needs no receipt, when its missing receipt was already forgiven,
      // or when Receipts/<task>.json exists.
      if (!row_wants_receipt(w, r, wallets_of_task) || w.receipts_lost_to_full_disk().count(r.task_id) ||
          is_file(wallet + "/Receipts/" + r.task_id + ".json"))
        continue;
      // Only the small wallet, and only after the disk was filled, may lose a receipt, and the
      // loss is logged once.
      if (w.disk_filled() && wallet == w.small_wallet()) {
        w.receipts_lost_to_full_disk().insert(r.task_id);
        w.log("  the full disk cost the receipt of task " + r.task_id);
        continue;
      }
      problems->push_back("ledger row \"" + r.remarks + "\" of task " + r.task_id + " in " + w.label(wallet) +
                          " has no receipt");
    }
}

}  // namespace

std::vector<std::string> check_world(World& w) {
  if (!w.service_up()) return {"the service does not start any more"};
  e2e::MoneyCheck m;
  m.wallets = w.wallets();
  m.minted_units = w.minted_units();
  m.count_in_flight = true;
  m.outside_folders = w.outside_folders();
  for (const std::string& key : w.locker_keys())
    for (const e2e::MoneyCheck::LockerCoin& c : locker_coins(w, key)) m.locker_coins.push_back(c);
  std::vector<std::string> problems = e2e::check_money(w.cl(), m).problems;
  check_receipts(w, &problems);

  for (const std::string& wallet : w.wallets()) {
    // These folders hold coins only while an operation runs, so after a step they must be empty.
    for (const char* f : {"Suspect", "Grade", "Import"}) {
      std::vector<std::string> names;
      list_dir(wallet + "/" + f, LIST_FILES, &names);
      for (const std::string& n : names) problems.push_back("left in " + w.label(wallet) + "/" + f + ": " + n);
    }
    std::vector<std::string> temps;
    find_files(wallet, [](const std::string& n) { return is_durable_temp_name(n); }, &temps);
    for (const std::string& t : temps) problems.push_back("temporary file left: " + t);
  }
  std::vector<std::string> tasks;
  list_dir(w.cl().data_root() + "/Tasks", LIST_FILES, &tasks);
  for (const std::string& t : tasks) {
    const std::string text = testsupport::read_file(w.cl().data_root() + "/Tasks/" + t);
    // This is an exact text match, so it only finds status written without spaces.
    if (text.find("\"status\":\"running\"") != std::string::npos) problems.push_back("task still running: " + t);
  }
  return problems;
}

}  // namespace soak
