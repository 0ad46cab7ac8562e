#include "operations/deposit_pown.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"
#include "operations/balance_row.h"
#include "operations/deposit_journal.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "services/find.h"
#include "services/grade.h"
#include "services/key_coins.h"
#include "services/pown.h"
#include "services/pown_write_back.h"

namespace {

std::string folder_of(const std::string& wallet, int index) {
  std::string p;
  wallet_folder_path(wallet, index, &p);
  return p;
}

void report(const CoinPhaseOptions& o, int percent, const char* phase, const std::string& message) {
  if (o.progress) o.progress(percent, phase, message);
}

bool stopping(const CoinPhaseOptions& o) { return o.stop && o.stop->load(); }

// The Pending twin of a Suspect coin: a second name for the file itself (the Suspect file is never
// rewritten, only replaced by a rename or removed, so the twin keeps the old numbers), else a
// copy. An existing twin that holds another coin is replaced. False when there is none after.
bool make_pending_twin(const std::string& suspect_path, const std::string& pending_path, const Coin& coin) {
  if (::link(suspect_path.c_str(), pending_path.c_str()) == 0) return true;
  if (errno == EEXIST) {
    Coin twin;
    if (coin_file_read(pending_path, &twin) == RC_OK && twin.serial_number == coin.serial_number &&
        twin.denomination == coin.denomination && std::memcmp(twin.an, coin.an, sizeof coin.an) == 0) {
      return true;
    }
    return coin_file_write_atomic(pending_path, coin) == RC_OK;
  }
  bool existed = false;
  return copy_file_noreplace(suspect_path, pending_path, &existed) == RC_OK && (!existed || sync_file(pending_path));
}

struct KeyState {
  bool sum = false;
  bool chosen = false;
  EncryptionKey key;
  std::vector<uint32_t> refused;  // key coins a majority refused in this phase
};

// The key coin of the wallet (then of any registered wallet), else POWN SUM.
ResultCode choose_key(const std::string& wallet, KeyState* ks) {
  KeyCoin coin;
  ResultCode rc = key_coin_excluding(wallet, 0, ks->refused.data(), ks->refused.size(), &coin);
  if (rc == RC_OK) {
    ks->key = encryption_key_of(coin);
    ks->sum = false;
    log_info(CAT_CMD, "POWN phase: Using encryption key coin SN %u", coin.serial_number);
  } else if (rc == RC_NOT_FOUND) {
    ks->sum = true;
    log_info(CAT_CMD, "POWN phase: No encryption key available, using POWN SUM (unencrypted)");
    log_info(CAT_CMD, "POWN phase: Executing POWN SUM (first deposit mode, TCP)");
  } else {
    return rc;
  }
  ks->chosen = true;
  return RC_OK;
}

// Turns the journaled coins of one journal into Limbo pairs. RC_OK once none is left in Suspect
// (the journal may then go), else the first failure (the journal stays).
ResultCode settle_journal(const std::string& wallet, const std::string& journal_name, const PownJournal& j,
                          int* settled) {
  const std::string suspect = folder_of(wallet, WF_SUSPECT), pending = folder_of(wallet, WF_PENDING),
                    limbo = folder_of(wallet, WF_LIMBO), grade = folder_of(wallet, WF_GRADE);
  if (make_dirs(pending) != RC_OK || make_dirs(limbo) != RC_OK) return RC_FILE;
  std::vector<Coin> limbo_coins;
  std::vector<std::string> limbo_paths, done_suspects;
  for (const JournalCoin& jc : j.coins) {
    const std::string s_path = path_join(suspect, jc.file_name);
    if (exists(path_join(grade, jc.file_name)) || !exists(s_path)) {
      // Written back before the interruption (or already a Limbo pair): only a stale Suspect
      // copy may be left.
      if (exists(s_path) && exists(path_join(grade, jc.file_name))) done_suspects.push_back(s_path);
      continue;
    }
    Coin old;
    ResultCode rc = coin_file_read(s_path, &old);
    if (rc != RC_OK) rc = coin_file_read(path_join(pending, jc.file_name), &old);
    if (rc != RC_OK) {
      log_error(CAT_CMD, "POWN journal %s: cannot read journaled coin %s (%d)", journal_name.c_str(),
                jc.file_name.c_str(), static_cast<int>(rc));
      return rc;
    }
    rc = deposit_journal_apply(j, jc, &old);
    if (rc != RC_OK) {
      log_error(CAT_CMD, "POWN journal %s: record of %s does not fit its coin", journal_name.c_str(),
                jc.file_name.c_str());
      return rc;
    }
    // The twin keeps the old numbers; without it a Limbo outcome could not be settled.
    const std::string twin = path_join(pending, jc.file_name);
    if (!exists(twin)) {
      Coin twin_coin = old;
      twin_coin.has_pans = false;
      if (coin_file_write_atomic(twin, twin_coin) != RC_OK) return RC_FILE;
    }
    // Nobody knows which number any server holds now: every server keeps the proposed one in
    // the Limbo file and the old one in the twin.
    Coin pair = old;
    std::memcpy(pair.an, old.pan, sizeof pair.an);
    std::memset(pair.pown_status, 0, sizeof pair.pown_status);
    pair.has_pans = false;
    limbo_coins.push_back(pair);
    limbo_paths.push_back(path_join(limbo, jc.file_name));
    done_suspects.push_back(s_path);
  }
  ResultCode rc = coin_file_write_batch(limbo_paths, limbo_coins);
  if (rc != RC_OK) return rc;
  for (const std::string& p : done_suspects) remove_file(p);
  if (!done_suspects.empty()) sync_folder_of(done_suspects.front());
  *settled += static_cast<int>(limbo_coins.size());
  log_info(CAT_CMD, "POWN journal %s: %zu coin(s) of an interrupted POWN turned into Limbo pairs",
           journal_name.c_str(), limbo_coins.size());
  return RC_OK;
}

// Runs the Limbo resolution of the wallet and logs its outcome.
void resolve_limbo(const std::string& wallet, int* settled_out) {
  // Coins of earlier deposits settled out of Limbo enter the balance here, with a row of their own;
  // those of a deposit still open are booked by its own row.
  BalanceRowGuard row(wallet, "Limbo Settled", "Coins of earlier deposits settled out of Limbo", true);
  FindOptions fo;
  fo.wallet = wallet;
  FindLimboSummary fs;
  ResultCode rc = find_limbo_coins(fo, &fs);
  if (rc != RC_OK) {
    log_warn(CAT_CMD, "Limbo resolution failed (%d); the coins stay in Limbo with their Pending twins",
             static_cast<int>(rc));
    return;
  }
  log_info(CAT_CMD, "Limbo resolution: %d found, %d graded bank, %d fracked, %d counterfeit, %d still in Limbo",
           fs.found, fs.graded.bank, fs.graded.fracked, fs.graded.counterfeit, fs.still_limbo);
  if (settled_out) *settled_out = fs.graded.bank + fs.graded.fracked + fs.graded.counterfeit;
}

// One batch: read, Pending twins, proposed numbers, journal, POWN, write-back.
ResultCode pown_batch(const CoinPhaseOptions& o, KeyState* ks, const std::vector<std::string>& names,
                      PownPhaseOutcome* out) {
  const std::string suspect = folder_of(o.wallet, WF_SUSPECT), pending = folder_of(o.wallet, WF_PENDING),
                    grade = folder_of(o.wallet, WF_GRADE), limbo = folder_of(o.wallet, WF_LIMBO);
  std::vector<Coin> coins;
  std::vector<std::string> files;
  coins.reserve(names.size());
  for (const std::string& n : names) {
    const std::string path = path_join(suspect, n);
    Coin c;
    if (coin_file_read(path, &c) != RC_OK) {
      log_warn(CAT_CMD, "Failed to read coin file: %s", path.c_str());
      ++out->skipped;
      continue;
    }
    if (exists(path_join(limbo, n))) {
      // The same coin already waits in Limbo with its twin; this copy waits for it to settle.
      log_warn(CAT_CMD, "POWN phase: %s is already in Limbo; left in Suspect", n.c_str());
      ++out->skipped;
      continue;
    }
    if (!make_pending_twin(path, path_join(pending, n), c)) {
      log_warn(CAT_CMD, "Failed to copy coin to Pending: %s", path.c_str());
      ++out->skipped;
      ++out->no_pending;
      continue;
    }
    c.has_pans = false;
    coins.push_back(c);
    files.push_back(n);
  }
  if (coins.empty()) return RC_OK;
  sync_folder_of(path_join(pending, files.front()));

  if (!ks->chosen) {
    ResultCode rc = choose_key(o.wallet, ks);
    if (rc != RC_OK) return rc;
  }
  uint8_t ad[16] = {};
  ResultCode rc = RC_OK;
  if (ks->sum) {
    rc = random_fill_strict(ad, sizeof ad);
    if (rc == RC_OK) rc = pown_sum_generate_pans(coins.data(), coins.size(), ad);
    if (rc == RC_OK)
      log_info(CAT_CMD, "POWN phase: Pre-generated AD and POWN SUM PANs for %zu coins", coins.size());
  } else {
    for (Coin& c : coins) {
      rc = pown_random_pans(&c);
      if (rc != RC_OK) break;
    }
    if (rc == RC_OK) log_info(CAT_CMD, "POWN phase: Pre-generated random PANs for %zu coins", coins.size());
  }
  if (rc != RC_OK) {
    log_error(CAT_CMD, "POWN phase: the random source failed (%d); nothing sent", static_cast<int>(rc));
    return rc;
  }

  // Before the request leaves, its proposed numbers are on disk.
  PownJournal journal;
  std::string journal_name;
  rc = deposit_journal_from_coins(ks->sum ? JOURNAL_POWN_SUM : JOURNAL_POWN, ad, coins, files, &journal);
  if (rc == RC_OK) rc = deposit_journal_new_name(&journal_name);
  if (rc == RC_OK) rc = deposit_journal_write(suspect, journal_name, journal);
  if (rc != RC_OK) {
    log_error(CAT_CMD, "POWN phase: no durable journal for %zu coin(s) (%d) \xE2\x80\x94 aborting POWN", coins.size(),
              static_cast<int>(rc));
    return rc;
  }
  test_crash_point(kCrashPownJournaled);

  PownOptions po;
  po.sum = ks->sum;
  po.key = ks->sum ? nullptr : &ks->key;
  po.has_ad = ks->sum;
  std::memcpy(po.ad, ad, sizeof ad);
  po.generate_pans = false;
  PownResults results;
  rc = pown_execute(coins.data(), coins.size(), po, &results);
  if (rc == RC_KEY_REJECTED || rc == RC_BAD_KEY) {
    // The codes are filled all the same; the next batch takes another key.
    log_warn(CAT_CMD, "POWN phase: key coin SN %u refused (%d); writing back what the servers said",
             encryption_key_serial(ks->key), static_cast<int>(rc));
    ks->refused.push_back(encryption_key_serial(ks->key));
    ks->chosen = false;
  } else if (rc != RC_OK) {
    // Some requests may have left: the journal stays and the next POWN over this folder settles it.
    log_error(CAT_CMD, "POWN phase: POWN failed (%d); %zu coin(s) stay in Suspect with their journal",
              static_cast<int>(rc), coins.size());
    return rc;
  } else {
    log_info(CAT_CMD, "POWN complete: %d pass, %d fracked, %d counterfeit, %d limbo", results.bank, results.fracked,
             results.counterfeit, results.limbo);
  }
  test_crash_point(kCrashPownAnswered);

  // Write-back: the twins of Limbo coins first, then every committed coin into Grade.
  std::vector<Coin> twins, committed;
  std::vector<std::string> twin_paths, grade_paths;
  committed.reserve(coins.size());
  for (size_t i = 0; i < coins.size(); ++i) {
    PownSettlement s;
    pown_settle(coins[i], &s);
    if (s.needs_pending) {
      twins.push_back(s.pending);
      twin_paths.push_back(path_join(pending, files[i]));
    }
    committed.push_back(s.committed);
    grade_paths.push_back(path_join(grade, files[i]));
  }
  coins.clear();
  rc = coin_file_write_batch(twin_paths, twins);
  if (rc == RC_OK) {
    const size_t half = committed.size() / 2;
    rc = coin_file_write_batch(grade_paths, committed, nullptr, [half](size_t i) {
      if (i + 1 == half) test_crash_point(kCrashPownHalfWritten);
    });
  }
  if (rc != RC_OK) {
    log_error(CAT_CMD, "POWN: Failed to write coins back to Grade (%d); the journal stays for the next run",
              static_cast<int>(rc));
    return rc;
  }
  for (const std::string& f : files) remove_file(path_join(suspect, f));
  sync_folder_of(path_join(suspect, files.front()));
  deposit_journal_remove(suspect, journal_name);
  out->powned += static_cast<int>(committed.size());
  return RC_OK;
}

}  // namespace

ResultCode deposit_settle_journals(const CoinPhaseOptions& o, int* settled) {
  if (settled) *settled = 0;
  if (o.wallet.empty()) return RC_INVALID_PARAM;
  const std::string suspect = folder_of(o.wallet, WF_SUSPECT);
  std::vector<std::string> journals;
  ResultCode rc = deposit_journal_list(suspect, &journals);
  if (rc != RC_OK || journals.empty()) return rc;
  int count = 0;
  for (const std::string& name : journals) {
    PownJournal j;
    rc = deposit_journal_read(suspect, name, &j);
    if (rc == RC_OK) rc = settle_journal(o.wallet, name, j, &count);
    if (rc != RC_OK) {
      // Its coins must not be sent a fresh POWN: the whole phase waits until it is readable.
      log_error(CAT_CMD, "POWN journal %s cannot be settled (%d); the coins of %s stay where they are", name.c_str(),
                static_cast<int>(rc), suspect.c_str());
      return rc == RC_CORRUPT_FILE ? RC_CORRUPT_FILE : rc;
    }
    deposit_journal_remove(suspect, name);
  }
  if (settled) *settled = count;
  if (count > 0) resolve_limbo(o.wallet, nullptr);
  return RC_OK;
}

ResultCode deposit_pown_phase(const CoinPhaseOptions& o, PownPhaseOutcome* out) {
  if (o.wallet.empty() || !out) return RC_INVALID_PARAM;
  *out = PownPhaseOutcome{};
  ResultCode rc = deposit_settle_journals(o, &out->journaled);
  if (rc != RC_OK) return rc;

  // Only the names stay listed for the whole phase, flat; a batch's coins are read when it is sent.
  const std::string suspect = folder_of(o.wallet, WF_SUSPECT);
  const std::string& tag = o.tag;
  FolderNames names;
  rc = list_folder_names(
      suspect, ".bin", [&tag](std::string_view n) { return tag.empty() || coin_file_name_has_tag(n, tag); }, &names);
  if (rc != RC_OK && rc != RC_NOT_FOUND) return rc;
  out->files = static_cast<int>(names.size());
  if (names.empty()) {
    log_info(CAT_CMD, "POWN phase: no coins to process");
    report(o, 50, "POWN", "No coins to authenticate");
    return RC_OK;
  }
  if (make_dirs(folder_of(o.wallet, WF_PENDING)) != RC_OK || make_dirs(folder_of(o.wallet, WF_GRADE)) != RC_OK) {
    return RC_FILE;
  }
  report(o, 30, "POWN", "Authenticating coins with KOVRA...");
  // Progress names the whole, so a front end can show "2840/4000".
  const std::string of_total = std::to_string(names.size());
  KeyState ks;
  for (size_t at = 0; at < names.size(); at += kDepositPownBatch) {
    if (stopping(o)) {
      log_warn(CAT_CMD, "POWN phase: stopped; %zu coin(s) stay in Suspect", names.size() - at);
      return RC_CANCELLED;
    }
    std::vector<std::string> batch;
    for (size_t i = at; i < std::min(names.size(), at + kDepositPownBatch); ++i) batch.push_back(names.at(i));
    rc = pown_batch(o, &ks, batch, out);
    if (rc != RC_OK) return rc;
    if (names.size() > kDepositPownBatch) {
      const int pct = 30 + static_cast<int>(30 * std::min(names.size(), at + kDepositPownBatch) / names.size());
      report(o, std::min(pct, 59), "POWN", "Authenticated " + std::to_string(out->powned) + "/" + of_total + " coins");
    }
  }
  if (out->powned == 0 && out->no_pending > 0) {
    log_error(CAT_CMD, "POWN phase: no coins with a durable Pending copy \xE2\x80\x94 aborting POWN");
    return RC_ERROR;
  }
  if (out->powned == 0 && out->skipped > 0) log_info(CAT_CMD, "POWN phase: no valid coins loaded");
  report(o, 60, "POWN", "Authenticated " + std::to_string(out->powned) + "/" + of_total + " coins");
  return RC_OK;
}

ResultCode deposit_grade_phase(const CoinPhaseOptions& o, GradePhaseOutcome* out) {
  if (o.wallet.empty() || !out) return RC_INVALID_PARAM;
  *out = GradePhaseOutcome{};
  GradeOptions go;
  go.wallet = o.wallet;
  go.tag = o.tag;
  go.keep_pending_for_limbo = true;
  GradeSummary s;
  ResultCode rc = grade_folder(go, &s);
  if (rc != RC_OK) return rc;
  static_cast<CoinTally&>(*out) = s;
  out->errors = s.errors;
  if (s.limbo > 0 && o.resolve_limbo) {
    report(o, 75, "GRADE", "Settling " + std::to_string(s.limbo) + " coin(s) in Limbo...");
    resolve_limbo(o.wallet, &out->limbo_settled);
  }
  return RC_OK;
}
