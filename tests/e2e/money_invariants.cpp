/*
 * Checks the money invariants by reading the coin files of each wallet's Bank, Fracked, Limbo and
 * holding folders, then the outside folders and the locker coins, in that order, into one map
 * keyed by (denomination, serial), so a repeat anywhere is reported with both of its places. Bank
 * and Fracked coins add to the wallet's disk balance, and the simulator must return each one's
 * numbers from at least kQuorum servers. The disk balance is then compared with the wallet's
 * ledger. Each broken invariant adds a line to the report instead of stopping the check, and a
 * final test compares the on-file plus elsewhere units with the minted total.
 */
#include "e2e/money_invariants.h"

#include <map>
#include <utility>

#include "base/crypto.h"
#include "coins/coin_file.h"
#include "coins/coin_holding.h"
#include "coins/ledger.h"
#include "e2e/coin_test_util.h"
#include "runtime/fs.h"

namespace e2e {

namespace {

// Every coin of the folder's files (a multi-coin file gives each of its coins); unreadable files
// are reported.
std::vector<Coin> coins_of(const std::string& folder, std::vector<std::string>* problems) {
  // A multi-coin read is tried first. The file is read as a single coin only when that fails or
  // yields no coin, and it is reported only when both reads fail, so a file is never both counted
  // and reported.
  std::vector<Coin> out;
  for (const std::string& n : coin_test::files_in(folder)) {
    // Names shorter than four characters or without the .bin ending are skipped silently, so other
    // files in a coin folder are neither counted nor reported.
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".bin") != 0) continue;
    std::vector<Coin> many;
    if (coin_file_read_multi(folder + "/" + n, &many) == RC_OK && !many.empty()) {
      out.insert(out.end(), many.begin(), many.end());
      continue;
    }
    Coin c;
    if (coin_file_read(folder + "/" + n, &c) == RC_OK) out.push_back(c);
    else problems->push_back("unreadable coin file " + folder + "/" + n);
  }
  return out;
}

// Servers holding exactly the coin's numbers.
int held_by(const Cluster& cl, const Coin& c) {
  // The simulator's reply is taken as a list of numbers in server order, and entry i is compared
  // with the coin's i-th number in lower-case hex.
  const std::vector<std::string> n = coin_test::numbers_in(
      cl.sim_get("/coin?denomination=" + std::to_string(c.denomination) + "&serial=" + std::to_string(c.serial_number))
          .body);
  int held = 0;
  // Only the first kServerCount entries count, and a short reply counts fewer servers: a reply of
  // 10 entries can give at most 10.
  for (int i = 0; i < kServerCount && i < int(n.size()); ++i) held += n[i] == hex_lower(c.an[i], kAnSize) ? 1 : 0;
  return held;
}

std::string name_of(int denomination, uint32_t serial) {
  return "DN" + std::to_string(denomination) + "." + std::to_string(serial);
}

}  // namespace

std::string MoneyReport::text() const {
  std::string t;
  for (const std::string& p : problems) t += p + "\n";
  return t;
}

MoneyReport check_money(const Cluster& cl, const MoneyCheck& check) {
  MoneyReport r;
  // seen maps each (denomination, serial) to the first place it was found. The wallet loop and the
  // once lambda share it, so a coin found in a wallet and again in an outside folder or a locker
  // is reported too.
  std::map<std::pair<int, uint32_t>, std::string> seen;
  // On a repeat, once reports the first place and the new one, and the first place stays recorded.
  auto once = [&](int denomination, uint32_t serial, const std::string& where) {
    const auto placed = seen.emplace(std::make_pair(denomination, serial), where);
    if (!placed.second)
      r.problems.push_back(name_of(denomination, serial) + " held twice: " + placed.first->second + " and " + where);
  };
  for (const std::string& w : check.wallets) {
    uint64_t disk = 0;
    // Folders are read in this order, so for a coin in both Bank and Limbo the message names Bank
    // first.
    for (const char* f : {"Bank", "Fracked", "Limbo", kHoldingFolder}) {
      // Only Bank and Fracked count toward the disk balance, the ledger comparison and the server
      // check. Limbo and holding-folder coins take part only in the duplicate check, the held
      // count and, when count_in_flight is set, the value elsewhere.
      const bool spendable = std::string(f) == "Bank" || std::string(f) == "Fracked";
      for (const Coin& c : coins_of(w + "/" + f, &r.problems)) {
        const std::string where = w + "/" + f;
        const auto key = std::make_pair(int(c.denomination), c.serial_number);
        const auto it = seen.find(key);
        if (it != seen.end())
          r.problems.push_back(name_of(c.denomination, c.serial_number) + " on file twice: " + it->second + " and " +
                               where);
        else
          seen.emplace(key, where);
        // held counts every coin read from a holding folder, whether or not in-flight value is
        // counted.
        if (std::string(f) == kHoldingFolder) ++r.held;
        if (!spendable) {
          if (check.count_in_flight) r.units_elsewhere += coin_units(c);
          continue;
        }
        disk += coin_units(c);
        ++r.coins_on_file;
        const int held = held_by(cl, c);
        if (held < kQuorum)
          r.problems.push_back(where + ": DN" + std::to_string(c.denomination) + "." +
                               std::to_string(c.serial_number) + " held by " + std::to_string(held) + " servers");
      }
    }
    r.units_on_file += disk;
    LedgerContents l;
    // A failed ledger read is reported and skips the balance comparison, but the disk balance has
    // already joined units_on_file.
    if (ledger_read(w, &l) != RC_OK) {
      r.problems.push_back(w + ": ledger unreadable");
    } else if (l.balance_units != int64_t(disk)) {
      r.problems.push_back(w + ": ledger balance " + std::to_string(l.balance_units) + " but disk balance " +
                           std::to_string(disk));
    }
  }
  for (const std::string& folder : check.outside_folders) {
    for (const Coin& c : coins_of(folder, &r.problems)) {
      once(c.denomination, c.serial_number, folder);
      r.units_elsewhere += coin_units(c);
      const int held = held_by(cl, c);
      if (held < kQuorum)
        r.problems.push_back(folder + ": " + name_of(c.denomination, c.serial_number) + " held by " +
                             std::to_string(held) + " servers");
    }
  }
  // Locker coins are neither read from disk nor asked of the servers; only their value and their
  // uniqueness count, and coin_units is given a Coin with only its denomination set.
  for (const MoneyCheck::LockerCoin& c : check.locker_coins) {
    once(c.denomination, c.serial, c.where);
    Coin v;
    v.denomination = static_cast<int8_t>(c.denomination);
    r.units_elsewhere += coin_units(v);
  }
  // Example: 5 units on file plus 2 elsewhere against 8 minted gives "value on file 5 plus 2
  // elsewhere but minted 8"; with nothing elsewhere, the middle part is left out.
  if (r.units_on_file + r.units_elsewhere != check.minted_units)
    r.problems.push_back("value on file " + std::to_string(r.units_on_file) +
                         (r.units_elsewhere ? " plus " + std::to_string(r.units_elsewhere) + " elsewhere" : "") +
                         " but minted " + std::to_string(check.minted_units));
  // Held coins are reported only when the caller does not allow them, whatever count_in_flight is.
  if (r.held > 0 && !check.allow_held) r.problems.push_back(std::to_string(r.held) + " coins still held");
  return r;
}

}  // namespace e2e
