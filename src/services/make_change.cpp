#include "services/make_change.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_holding.h"
#include "coins/denomination.h"
#include "coins/pown.h"
#include "coins/wallet.h"
#include "coins/wallet_scan.h"
#include "net/executor.h"
#include "net/kovra_protocol.h"
#include "coins/secret_journal.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/detect.h"
#include "services/grade.h"
#include "services/key_coins.h"
#include "services/pown_write_back.h"

namespace {

constexpr int kNewCoins = 10;
constexpr int kLowestBreakable = -7;
constexpr size_t kNumbers = size_t(kServerCount) * kNewCoins * kAnSize;  // 4000: [server][coin]
constexpr size_t kBodySize = 1 + 4 + kAnSize + 4 + kNewCoins * kAnSize;  // 185
constexpr uint32_t kSerialSpan = 98295;
constexpr uint32_t kSerialBase = 32768;
constexpr int kRetireTries = 3;
constexpr char kJournalMagic[4] = {'Z', 'M', 'C', 'J'};
constexpr uint8_t kJournalVersion = 1;

// What a journal holds: the coin being broken and where its file is, the starting serial number
// and every server's ten proposed numbers.
struct ChangeJournal {
  int8_t broken_denomination = 0;
  uint32_t broken_serial = 0;
  uint8_t broken_folder = WF_BANK;
  std::string broken_file;
  uint32_t start = 0;
  Secret numbers{kNumbers};
  const uint8_t* number(int server, int k) const { return numbers.data() + (size_t(server) * kNewCoins + k) * kAnSize; }
};

void put32(std::string* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(char(uint8_t(v >> s)));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::string suspect_of(const std::string& wallet) {
  std::string s;
  wallet_folder_path(wallet, WF_SUSPECT, &s);
  return s;
}

ResultCode journal_write(const std::string& wallet, const std::string& name, const ChangeJournal& j) {
  std::string b(kJournalMagic, 4);
  b.push_back(char(kJournalVersion));
  b.push_back(char(j.broken_denomination));
  put32(&b, j.broken_serial);
  b.push_back(char(j.broken_folder));
  b.push_back(char(uint8_t(j.broken_file.size() >> 8)));
  b.push_back(char(uint8_t(j.broken_file.size())));
  b += j.broken_file;
  put32(&b, j.start);
  b.append(reinterpret_cast<const char*>(j.numbers.data()), kNumbers);
  uint8_t digest[32];
  if (sha256(b.data(), b.size(), digest) != RC_OK) return RC_ERROR;
  b.append(reinterpret_cast<const char*>(digest), 32);
  ResultCode rc =
      secret_journal_write(path_join(suspect_of(wallet), name), reinterpret_cast<const uint8_t*>(b.data()), b.size());
  OPENSSL_cleanse(b.data(), b.size());
  return rc;
}

ResultCode journal_read(const std::string& wallet, const std::string& name, ChangeJournal* j) {
  Secret sealed;
  ResultCode rc = secret_journal_read(path_join(suspect_of(wallet), name), 16384, &sealed);
  if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) return rc;
  if (rc != RC_OK) return RC_FILE;
  std::string b(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  sealed.clear();
  auto wipe = [&] { OPENSSL_cleanse(b.data(), b.size()); };
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
  const size_t fixed = 4 + 1 + 1 + 4 + 1 + 2;
  if (b.size() < fixed + 4 + kNumbers + 32 || std::memcmp(p, kJournalMagic, 4) != 0 || p[4] != kJournalVersion) {
    wipe();
    return RC_CORRUPT_FILE;
  }
  const size_t name_len = size_t(p[11]) << 8 | p[12];
  if (b.size() != fixed + name_len + 4 + kNumbers + 32) {
    wipe();
    return RC_CORRUPT_FILE;
  }
  uint8_t digest[32];
  if (sha256(p, b.size() - 32, digest) != RC_OK || CRYPTO_memcmp(digest, p + b.size() - 32, 32) != 0) {
    wipe();
    return RC_CORRUPT_FILE;
  }
  j->broken_denomination = int8_t(p[5]);
  j->broken_serial = get32(p + 6);
  j->broken_folder = p[10];
  j->broken_file.assign(b.data() + fixed, name_len);
  j->start = get32(p + fixed + name_len);
  std::memcpy(j->numbers.data(), p + fixed + name_len + 4, kNumbers);
  wipe();
  return RC_OK;
}

ResultCode journal_list(const std::string& wallet, std::vector<std::string>* names) {
  std::vector<std::string> all;
  ResultCode rc = list_dir(suspect_of(wallet), LIST_FILES, &all);
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return rc;
  for (const std::string& n : all)
    if (make_change_is_journal_name(n)) names->push_back(n);
  return RC_OK;
}

ResultCode journal_remove(const std::string& wallet, const std::string& name) {
  const std::string path = path_join(suspect_of(wallet), name);
  ResultCode rc = remove_file(path);
  if (rc == RC_OK) sync_folder_of(path);
  return rc;
}

// The ten new coins as the journal names them, with the given codes.
void new_coins(const ChangeJournal& j, const uint8_t codes[kNewCoins][kServerCount], Coin out[kNewCoins]) {
  for (int k = 0; k < kNewCoins; ++k) {
    out[k] = Coin();
    out[k].serial_number = j.start + uint32_t(k);
    out[k].denomination = int8_t(j.broken_denomination - 1);
    for (int i = 0; i < kServerCount; ++i) {
      std::memcpy(out[k].an[i], j.number(i, k), kAnSize);
      out[k].pown_status[i] = codes[k][i];
    }
  }
}

// Retires the broken coin once the servers hold its change: held coins go to Changed; one a
// journal of an older build left in its folder leaves from there. A file in neither place was
// retired by an earlier settlement (the servers, not the file, decided that the change happened).
// False when the coin could not be moved: it stays held and the journal stays.
bool retire_broken(const WalletLockSet& held, const std::string& wallet, const ChangeJournal& j) {
  switch (coin_hold_locate(wallet, j.broken_folder, j.broken_file)) {
    case HeldWhere::kHeld:
      return coin_hold_retire(held, wallet, j.broken_file, WF_CHANGED) == RC_OK;
    case HeldWhere::kInOrigin:
      for (int t = 0; t < kRetireTries; ++t)
        if (wallet_move_noreplace(wallet, j.broken_file, j.broken_folder, WF_CHANGED) == RC_OK) return true;
      // Out of the spendable folders at least: the next settlement retires it from Held.
      coin_hold(held, wallet, j.broken_folder, j.broken_file);
      log_error(CAT_CMD, "Make change: could not move DN%d.%u to Changed; it stays held", j.broken_denomination,
                j.broken_serial);
      return false;
    case HeldWhere::kAbsent:
      return true;
  }
  return false;
}

// Puts the broken coin back where it was: the servers are known to hold its old numbers. True when
// it is no longer held.
bool return_broken(const WalletLockSet& held, const std::string& wallet, const ChangeJournal& j) {
  if (coin_hold_locate(wallet, j.broken_folder, j.broken_file) != HeldWhere::kHeld) return true;
  return coin_hold_return(held, wallet, j.broken_file, j.broken_folder) == RC_OK;
}

// Files the "MakeChange" coins of Suspect: each moves to Grade, then Grade (those files only) is
// graded. Counts what landed where.
void file_staged(const std::string& wallet, MakeChangeResult* result, int* filed) {
  std::vector<std::string> names;
  if (list_dir(suspect_of(wallet), LIST_FILES, &names) != RC_OK) return;
  int moved = 0;
  for (const std::string& n : names) {
    if (!coin_file_name_has_tag(n, kMakeChangeTag)) continue;
    bool existed = false;
    if (wallet_move_noreplace(wallet, n, WF_SUSPECT, WF_GRADE, &existed) == RC_OK) {
      ++moved;
    } else {
      log_error(CAT_CMD, "Make change: could not move %s to Grade%s", n.c_str(), existed ? " (name taken)" : "");
    }
  }
  if (filed) *filed += moved;
  GradeOptions go;
  go.wallet = wallet;
  go.tag = kMakeChangeTag;
  go.lock_mode = WALLET_LOCK_WAIT;  // recursive: the caller's lock is ours
  GradeSummary gs;
  if (grade_folder(go, &gs) != RC_OK) {
    log_error(CAT_CMD, "Make change: grading the new coins failed; they stay in Grade for the next grade");
    return;
  }
  if (result) result->filed += gs;
  log_info(CAT_CMD, "Make change finalize: %d bank, %d fracked, %d counterfeit, %d limbo", gs.bank, gs.fracked,
           gs.counterfeit, gs.limbo);
}

// True when a new coin's staged file already exists in a folder a staged coin passes through or
// ends in: an earlier settlement that could not stage them all wrote it, and POWN may have moved
// it on since. Writing it again would file the coin twice.
bool already_staged(const std::string& wallet, const std::string& name) {
  for (int f : {WF_SUSPECT, WF_GRADE, WF_BANK, WF_FRACKED, WF_LIMBO, WF_COUNTERFEIT}) {
    std::string dir;
    if (wallet_folder_path(wallet, f, &dir) == RC_OK && exists(path_join(dir, name))) return true;
  }
  return false;
}

// The servers hold the ten coins: stage them in Suspect, retire the broken coin, drop the journal.
// A coin that cannot be staged keeps the journal (and the broken coin held) for the next settlement.
ResultCode settle(const WalletLockSet& held, const std::string& wallet, const std::string& journal_name,
                  const ChangeJournal& j, const uint8_t codes[kNewCoins][kServerCount], MakeChangeResult* result) {
  auto coins = std::make_unique<Coin[]>(kNewCoins);
  new_coins(j, codes, coins.get());
  const std::string suspect = suspect_of(wallet);
  int written = 0;
  for (int k = 0; k < kNewCoins; ++k) {
    std::string name;
    ResultCode rc = coin_single_file_name(coins[k], kMakeChangeTag, &name);
    if (rc == RC_OK && already_staged(wallet, name)) {
      ++written;
      continue;
    }
    if (rc == RC_OK) rc = coin_file_write_atomic(path_join(suspect, name), coins[k]);
    if (rc != RC_OK) {
      log_error(CAT_CMD, "Make change: failed to write coin SN=%u", coins[k].serial_number);
      continue;
    }
    ++written;
    log_info(CAT_CMD, "Make change: staged coin DN%d.%u in Suspect", coins[k].denomination, coins[k].serial_number);
  }
  if (result) result->new_files = written;
  if (written != kNewCoins) {
    log_error(CAT_CMD, "Make change: %d of %d new coins staged; journal %s kept and DN%d.%u stays held", written,
              kNewCoins, journal_name.c_str(), j.broken_denomination, j.broken_serial);
    return RC_FILE;
  }
  if (!retire_broken(held, wallet, j)) return RC_FILE;  // the journal stays: the next settlement retries
  if (journal_remove(wallet, journal_name) != RC_OK)
    log_warn(CAT_CMD, "Make change: could not remove journal %s", journal_name.c_str());
  return RC_OK;
}

// Completes the evidence by detect-hash of the ten new coins and, when its numbers are known, the
// broken coin: servers whose answer was lost tell this way which numbers they hold. The new coins'
// codes go to `codes`.
void ask_by_detect(const ChangeJournal& j, const Coin* old_coin, HoldEvidence* ev, uint8_t codes[kNewCoins][kServerCount]) {
  uint8_t none[kNewCoins][kServerCount] = {};
  const size_t n = kNewCoins + (old_coin ? 1 : 0);
  auto coins = std::make_unique<Coin[]>(n);
  new_coins(j, none, coins.get());
  if (old_coin) {
    coins[kNewCoins] = *old_coin;
    // Only this run's answers count: a skipped or silent server must not keep the pass the file
    // remembers from before the break.
    std::fill(std::begin(coins[kNewCoins].pown_status), std::end(coins[kNewCoins].pown_status),
              uint8_t(POWN_UNTRIED));
  }
  DetectSummary summary;
  auto detail = std::make_unique<DetectDetail[]>(n);
  if (detect_hash(coins.get(), n, &summary, detail.get(), nullptr) != RC_OK) return;
  for (int i = 0; i < kServerCount; ++i) {
    bool has_new = false;
    for (int k = 0; k < kNewCoins; ++k) has_new = has_new || detail[k].codes[i] == POWN_AUTH_SUCCESS;
    if (has_new) {
      ev->applied[i] = true;
      for (int k = 0; k < kNewCoins; ++k) codes[k][i] = detail[k].codes[i];
    }
    if (old_coin && detail[kNewCoins].codes[i] == POWN_AUTH_SUCCESS) ev->unapplied[i] = true;
  }
}

// The broken coin's numbers, read from its file where it is now; false when they cannot be read
// (an encrypted file without the key): the decision then rests on the new coins alone.
bool read_broken(const std::string& wallet, const ChangeJournal& j, Coin* out) {
  std::string path;
  switch (coin_hold_locate(wallet, j.broken_folder, j.broken_file)) {
    case HeldWhere::kHeld: path = path_join(coin_hold_folder(wallet), j.broken_file); break;
    case HeldWhere::kInOrigin: {
      std::string dir;
      wallet_folder_path(wallet, j.broken_folder, &dir);
      path = path_join(dir, j.broken_file);
      break;
    }
    case HeldWhere::kAbsent: return false;
  }
  return coin_file_read(path, out) == RC_OK && out->serial_number == j.broken_serial &&
         out->denomination == j.broken_denomination;
}

// Acts on a decided journal: settle (done) or put the coin back and drop the journal (not done).
// RC_OK when the journal is gone; otherwise what kept it.
ResultCode conclude(const WalletLockSet& held, const std::string& wallet, const std::string& name,
                    const ChangeJournal& j, HoldOutcome outcome, const uint8_t codes[kNewCoins][kServerCount],
                    MakeChangeResult* result) {
  if (outcome == HoldOutcome::kDone) return settle(held, wallet, name, j, codes, result);
  if (outcome == HoldOutcome::kUndecided) return RC_ERROR;
  if (!return_broken(held, wallet, j)) {
    log_error(CAT_CMD, "Make change: DN%d.%u could not go back to %s; it stays held with journal %s",
              j.broken_denomination, j.broken_serial, wallet_folder_name(j.broken_folder), name.c_str());
    return RC_FILE;
  }
  journal_remove(wallet, name);
  return RC_OK;
}

// One journal of an earlier run: settled, discarded or kept.
void recover_journal(const WalletLockSet& held, const std::string& wallet, const std::string& name,
                     MakeChangeRecovery* out) {
  ++out->journals;
  auto j = std::make_unique<ChangeJournal>();
  ResultCode rc = journal_read(wallet, name, j.get());
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Make change recovery: journal %s unreadable (%s); kept", name.c_str(), short_name(rc));
    if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) ++out->sealed;
    ++out->undecided;
    return;
  }
  // Its coin is in flight whatever the servers say: out of the spendable folders first.
  coin_hold_ensure(held, wallet, j->broken_folder, j->broken_file);
  auto old_coin = std::make_unique<Coin>();
  const bool known = read_broken(wallet, *j, old_coin.get());
  HoldEvidence ev;
  uint8_t codes[kNewCoins][kServerCount] = {};
  ask_by_detect(*j, known ? old_coin.get() : nullptr, &ev, codes);
  const HoldOutcome outcome = ev.outcome();
  rc = conclude(held, wallet, name, *j, outcome, codes, nullptr);
  if (outcome == HoldOutcome::kDone && rc == RC_OK) {
    ++out->settled;
    log_info(CAT_CMD, "Make change recovery: DN%d.%u settled from %s (SN %u-%u)", j->broken_denomination,
             j->broken_serial, name.c_str(), j->start, j->start + 9);
  } else if (outcome == HoldOutcome::kNotDone && rc == RC_OK) {
    ++out->discarded;
    log_info(CAT_CMD, "Make change recovery: %s never took effect; DN%d.%u is back in %s", name.c_str(),
             j->broken_denomination, j->broken_serial, wallet_folder_name(j->broken_folder));
  } else {
    ++out->undecided;
    log_warn(CAT_CMD, "Make change recovery: %s cannot be settled yet (%d servers hold the change, %d the coin); "
             "DN%d.%u stays held", name.c_str(), ev.applied_count(), ev.unapplied_count(), j->broken_denomination,
             j->broken_serial);
  }
}

// The first coin of the denomination to break: Bank in scan order, else a Fracked coin passing on
// 13 servers.
ResultCode choose_coin(const std::string& wallet, int denomination, Coin* coin, int* folder, std::string* file) {
  for (int f : {WF_BANK, WF_FRACKED}) {
    // The scan stops at the first fitting coin.
    bool chosen = false;
    wallet_visit_folder(wallet, f, [&](const FolderScanEntry& e) {
      if (e.multi || e.denomination != denomination) return true;
      if (coin_file_read(e.path, coin) != RC_OK || coin->denomination != denomination) return true;
      if (f == WF_FRACKED) {
        if (pown_counts(coin->pown_status).authentic < kQuorum) return true;
        log_info(CAT_CMD, "Make change: breaking a quorum-passing Fracked DN%d coin (Bank had none)", denomination);
      }
      chosen = true;
      *file = e.file_name;
      return false;
    });
    if (chosen) {
      *folder = f;
      return RC_OK;
    }
  }
  return RC_NOT_FOUND;
}

ResultCode fill_random(const RandomSource& random, void* buffer, size_t n) {
  return random ? random(buffer, n) : random_fill_strict(buffer, n);
}

}  // namespace

bool make_change_is_journal_name(const std::string& n) {
  static const std::string prefix = "change-", suffix = ".journal";
  if (n.size() != prefix.size() + 16 + suffix.size()) return false;
  if (n.compare(0, prefix.size(), prefix) != 0 || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  for (size_t i = prefix.size(); i < prefix.size() + 16; ++i)
    if (!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return false;
  return true;
}

bool make_change_pending(const std::string& wallet) {
  std::vector<std::string> names;
  if (list_dir(suspect_of(wallet), LIST_FILES, &names) != RC_OK) return false;
  for (const std::string& n : names)
    if (make_change_is_journal_name(n) || coin_file_name_has_tag(n, kMakeChangeTag)) return true;
  return false;
}

std::vector<std::string> make_change_held_files(const std::string& wallet) {
  std::vector<std::string> names, files;
  journal_list(wallet, &names);
  for (const std::string& n : names) {
    auto j = std::make_unique<ChangeJournal>();
    if (journal_read(wallet, n, j.get()) != RC_OK) continue;
    if (coin_hold_locate(wallet, j->broken_folder, j->broken_file) == HeldWhere::kHeld) files.push_back(j->broken_file);
  }
  return files;
}

bool make_change_sealed(const std::string& wallet) {
  std::vector<std::string> names;
  journal_list(wallet, &names);
  for (const std::string& n : names) {
    auto j = std::make_unique<ChangeJournal>();
    const ResultCode rc = journal_read(wallet, n, j.get());
    if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) return true;
  }
  return false;
}

ResultCode make_change_recover(const WalletLockSet& held, const std::string& wallet, MakeChangeRecovery* out) {
  if (wallet.empty() || !out) return RC_INVALID_PARAM;
  if (!held.holds(wallet)) {
    log_error(CAT_CMD, "Make change recovery: the wallet lock is not held");
    return RC_INVALID_PARAM;
  }
  std::vector<std::string> names;
  ResultCode rc = journal_list(wallet, &names);
  if (rc != RC_OK) return rc;
  for (const std::string& n : names) recover_journal(held, wallet, n, out);
  std::vector<std::string> all;
  bool staged = false;
  if (list_dir(suspect_of(wallet), LIST_FILES, &all) == RC_OK)
    for (const std::string& n : all) staged = staged || coin_file_name_has_tag(n, kMakeChangeTag);
  if (staged) file_staged(wallet, nullptr, &out->staged_filed);
  return RC_OK;
}

namespace {

// One make-change run's state, handed from step to step.
struct ChangeRun {
  ChangeRun(const WalletLockSet& l, const MakeChangeRequest& r, MakeChangeResult* out)
      : locks(l), req(r), result(out) {}
  const WalletLockSet& locks;  // the caller's, holding the wallet's lock (checked first)
  const MakeChangeRequest& req;
  MakeChangeResult* result;
  ExecutorOptions eo;
  std::unique_ptr<Coin> broken = std::make_unique<Coin>();  // the coin being broken
  int folder = WF_BANK;                                      // where it was found
  std::string file;
  int attempts = 3;
  // One journal for the run: each attempt rewrites it with its numbers, and the coin stays held
  // from the first request until the run is decided.
  std::unique_ptr<ChangeJournal> journal = std::make_unique<ChangeJournal>();
  std::string journal_name;
  bool held = false;
  std::unique_ptr<ExecutorResults> res = std::make_unique<ExecutorResults>();
};

// The request is sound, a transport is there and the wallet has its folders.
ResultCode check_request(const WalletLockSet& locks, ChangeRun& run) {
  const MakeChangeRequest& req = run.req;
  if (req.wallet.empty()) {
    log_error(CAT_CMD, "Make change: wallet path required");
    return RC_INVALID_PARAM;
  }
  if (!locks.holds(req.wallet)) {
    log_error(CAT_CMD, "Make change: the wallet lock is not held");
    return RC_INVALID_PARAM;
  }
  executor_options_init(&run.eo);
  if (!run.eo.adapter) {
    log_error(CAT_CMD, "Make change: no transport");
    return RC_ERROR;
  }
  if (req.denomination < kLowestBreakable || !denomination_valid(req.denomination)) {
    log_error(CAT_CMD, "Make change: cannot break denomination %d", req.denomination);
    return RC_INVALID_PARAM;
  }
  if (wallet_create_structure(req.wallet) != RC_OK) return RC_FILE;
  return RC_OK;
}

// Chooses the coin to break and keys the requests with it (the coin being broken keys its own
// request).
ResultCode choose_and_key(ChangeRun& run) {
  const MakeChangeRequest& req = run.req;
  Coin* broken = run.broken.get();
  if (choose_coin(req.wallet, req.denomination, broken, &run.folder, &run.file) != RC_OK) {
    log_error(CAT_CMD, "Make change: no breakable coin of denomination %d in Bank or Fracked (quorum-passing)",
              req.denomination);
    return RC_NOT_FOUND;
  }
  log_info(CAT_CMD, "Make change: found coin DN%d.%u to break", broken->denomination, broken->serial_number);
  run.result->broken_serial = broken->serial_number;
  run.result->broken_denomination = broken->denomination;

  KeyCoin kc;
  kc.denomination = broken->denomination;
  kc.serial_number = broken->serial_number;
  std::memcpy(kc.an, broken->an, sizeof kc.an);
  kc.present = true;
  kc.wallet = req.wallet;
  kc.file_name = run.file;
  const EncryptionKey key = encryption_key_of(kc);
  log_info(CAT_CMD, "Make change: using break coin DN%d.%u as encryption key", broken->denomination,
           broken->serial_number);
  log_info(CAT_CMD, "Make change: encryption key ANs redacted");
  const ResultCode rc = executor_set_encryption(&run.eo, kovra::enc::kAes128Coin, nullptr, encryption_key_provider(key));
  if (rc != RC_OK) return rc;
  const TimingPolicy policy = timing_policy_snapshot();
  run.eo.mode = EXEC_PARALLEL;
  run.eo.transport = TRANSPORT_TCP;
  run.eo.attempt_timeout_ms = attempt_timeout(ATTEMPT_MAKE_CHANGE);
  run.eo.early_finish_count = policy.executor_early_finish_count;
  run.eo.early_finish_grace_ms = policy.make_change_early_finish_grace_ms;
  return RC_OK;
}

// Names the run's journal (random) and fills in the coin it breaks.
ResultCode open_journal(ChangeRun& run) {
  run.attempts = run.req.attempts < 1 ? 3 : run.req.attempts;
  ChangeJournal& j = *run.journal;
  j.broken_denomination = run.broken->denomination;
  j.broken_serial = run.broken->serial_number;
  j.broken_folder = uint8_t(run.folder);
  j.broken_file = run.file;
  uint8_t id[8];
  if (fill_random(run.req.random, id, 8) != RC_OK) {
    log_error(CAT_CMD, "Make change: random source failed; nothing sent");
    return RC_ENCRYPTION;
  }
  run.journal_name = "change-" + hex_lower(id, 8) + ".journal";
  return RC_OK;
}

// Fresh numbers for the attempt, on disk before any server can hold them, and the coin out of
// Bank or Fracked before its request leaves.
ResultCode journal_attempt(ChangeRun& run, int attempt) {
  const MakeChangeRequest& req = run.req;
  ChangeJournal& j = *run.journal;
  uint8_t r[4];
  if (fill_random(req.random, r, 4) != RC_OK || fill_random(req.random, j.numbers.data(), kNumbers) != RC_OK) {
    log_error(CAT_CMD, "Make change: random source failed; nothing sent");
    if (run.held) conclude(run.locks, req.wallet, run.journal_name, j, HoldOutcome::kNotDone, nullptr, nullptr);
    return RC_ENCRYPTION;
  }
  j.start = get32(r) % kSerialSpan + kSerialBase;
  run.result->starting_serial = j.start;
  log_info(CAT_CMD, "Make change attempt %d: starting_sn=%u", attempt, j.start);
  if (journal_write(req.wallet, run.journal_name, j) != RC_OK) {
    log_error(CAT_CMD, "Make change: could not write journal %s; nothing sent", run.journal_name.c_str());
    if (run.held) return_broken(run.locks, req.wallet, j);
    journal_remove(req.wallet, run.journal_name);
    return RC_FILE;
  }
  test_crash_point("make_change_after_journal");
  if (!run.held) {
    // From here on the coin is in flight.
    if (coin_hold(run.locks, req.wallet, run.folder, run.file) != RC_OK) {
      journal_remove(req.wallet, run.journal_name);
      return RC_FILE;
    }
    run.held = true;
    test_crash_point("coin_hold:before_send");
  }
  return RC_OK;
}

// Sends the attempt's request (command 9/90) to every server.
ResultCode send_attempt(ChangeRun& run) {
  const ChangeJournal& jr = *run.journal;
  const Coin& b = *run.broken;
  BodyBuilder builder = [&jr, &b](int server, Secret* payload) {
    Secret p(kBodySize);
    uint8_t* o = p.data();
    o[0] = uint8_t(b.denomination);
    o[1] = uint8_t(b.serial_number >> 24);
    o[2] = uint8_t(b.serial_number >> 16);
    o[3] = uint8_t(b.serial_number >> 8);
    o[4] = uint8_t(b.serial_number);
    std::memcpy(o + 5, b.an[server], kAnSize);
    o[21] = uint8_t(jr.start >> 24);
    o[22] = uint8_t(jr.start >> 16);
    o[23] = uint8_t(jr.start >> 8);
    o[24] = uint8_t(jr.start);
    for (int k = 0; k < kNewCoins; ++k) std::memcpy(o + 25 + k * kAnSize, jr.number(server, k), kAnSize);
    *payload = std::move(p);
    return RC_OK;
  };
  const ResultCode rc = executor_run(kovra::group::kChange, kovra::cmd::kMakeChange, builder, &run.eo, run.res.get());
  if (rc != RC_OK) {
    // Whatever left may have landed: the journal and the held coin wait for a settlement.
    log_error(CAT_CMD, "Make change: executor_run failed (%d); journal %s kept, DN%d.%u stays held", (int)rc,
              run.journal_name.c_str(), b.denomination, b.serial_number);
  }
  return rc;
}

// Reads the servers' answers into the result's counts, the new coins' codes and the evidence of
// where the change was made (241) and where a refusal changed nothing.
void read_answers(ChangeRun& run, uint8_t codes[kNewCoins][kServerCount], HoldEvidence* ev) {
  MakeChangeResult* result = run.result;
  int success = 0, failure = 0, conflicts = 0, no_answer = 0, skipped = 0;
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& s = run.res->servers[i];
    result->statuses[i] = 0;
    uint8_t code = POWN_UNTRIED;
    if (!s.attempted || s.outcome == ServerOutcome::SKIPPED) {
      ++skipped;
      log_info(CAT_CMD, "KOVRA %2d: skipped", i);
    } else if (s.responded) {
      result->statuses[i] = uint8_t(s.status);
      log_info(CAT_CMD, "KOVRA %2d: status=%3d (0x%02X)", i, (int)s.status, (unsigned)s.status);
      if (s.status == kovra::status::kAllPass) {
        ++success;
        code = POWN_AUTH_SUCCESS;
        ev->applied[i] = true;
      } else {
        if (s.status == kovra::status::kSnConflict) ++conflicts;
        ++failure;
        code = POWN_FAIL_SUCCESS;
        // A refusal changed nothing there, but shows the old numbers held only where the coin passed
        // before: a server that already failed it holds none of them (detect-hash decides then).
        if (pown_group(run.broken->pown_status[i]) == POWN_GROUP_AUTHENTIC) ev->unapplied[i] = true;
      }
    } else if (s.timed_out) {
      ++no_answer;
      code = POWN_TIMEOUT;
      log_info(CAT_CMD, "KOVRA %2d: timeout", i);
    } else {
      ++no_answer;
      code = POWN_NET_ERROR;
      log_info(CAT_CMD, "KOVRA %2d: network error", i);
    }
    for (int k = 0; k < kNewCoins; ++k) codes[k][i] = code;
  }
  executor_results_free_bodies(run.res.get());
  result->success = success;
  result->failure = failure;
  result->conflicts = conflicts;
  result->no_answer = no_answer;
  result->skipped = skipped;
}

enum class AttemptEnd { kFinished, kRetry, kFailed };

// One attempt: journal, send, answers, decision. kFinished with `*rc` the run's result; kRetry
// after SN conflicts with attempts left (the coin still held); kFailed when the change was not
// made (the coin is back).
AttemptEnd run_attempt(ChangeRun& run, int attempt, ResultCode* rc) {
  MakeChangeResult* result = run.result;
  result->attempt = attempt;
  *rc = journal_attempt(run, attempt);
  if (*rc != RC_OK) return AttemptEnd::kFinished;
  *rc = send_attempt(run);
  if (*rc != RC_OK) return AttemptEnd::kFinished;
  uint8_t codes[kNewCoins][kServerCount] = {};
  HoldEvidence ev;
  read_answers(run, codes, &ev);
  test_crash_point("make_change_after_answers");

  const Coin& broken = *run.broken;
  const ChangeJournal& j = *run.journal;
  HoldOutcome outcome = ev.from_answers();
  // Servers that did not answer may have made the change all the same: ask them all by
  // detect-hash which numbers they hold before deciding.
  if (outcome == HoldOutcome::kUndecided) {
    ask_by_detect(j, run.broken.get(), &ev, codes);
    outcome = ev.outcome();
  }
  if (outcome == HoldOutcome::kDone) {
    result->consensus = true;
    result->new_denomination = broken.denomination - 1;
    *rc = settle(run.locks, run.req.wallet, run.journal_name, j, codes, result);
    if (*rc != RC_OK) {
      result->consensus = false;
      return AttemptEnd::kFinished;
    }
    log_info(CAT_CMD, "Make change SUCCESS: DN%d.%u -> %d× DN%d (SN %u-%u), %d/25 KOVRAs", broken.denomination,
             broken.serial_number, kNewCoins, broken.denomination - 1, j.start, j.start + 9, result->success);
    file_staged(run.req.wallet, result, nullptr);
    *rc = RC_OK;
    return AttemptEnd::kFinished;
  }
  if (outcome == HoldOutcome::kUndecided) {
    log_error(CAT_CMD,
              "Make change: outcome undecided (%d/25 successes, %d without answer); journal %s kept, DN%d.%u "
              "stays held",
              result->success, result->no_answer + result->skipped, run.journal_name.c_str(), broken.denomination,
              broken.serial_number);
    *rc = RC_ERROR;
    return AttemptEnd::kFinished;
  }
  // Not done: 13 servers still hold the coin. A conflict gets another attempt, the coin still held.
  if (result->conflicts > 0 && attempt < run.attempts) {
    log_info(CAT_CMD, "Make change: %d SN conflicts, retrying...", result->conflicts);
    return AttemptEnd::kRetry;
  }
  conclude(run.locks, run.req.wallet, run.journal_name, j, HoldOutcome::kNotDone, codes, nullptr);
  return AttemptEnd::kFailed;
}

}  // namespace

ResultCode cmd_make_change(const WalletLockSet& locks, const MakeChangeRequest& req, MakeChangeResult* result) {
  if (!result) return RC_INVALID_PARAM;
  *result = MakeChangeResult();
  ChangeRun run(locks, req, result);
  ResultCode rc = check_request(locks, run);
  if (rc != RC_OK) return rc;
  // Work a crash interrupted comes first: its broken coin may be the one this run would pick.
  MakeChangeRecovery earlier;
  make_change_recover(locks, req.wallet, &earlier);
  rc = choose_and_key(run);
  if (rc != RC_OK) return rc;
  rc = open_journal(run);
  if (rc != RC_OK) return rc;
  for (int attempt = 1; attempt <= run.attempts; ++attempt) {
    const AttemptEnd end = run_attempt(run, attempt, &rc);
    if (end == AttemptEnd::kFinished) return rc;
    if (end == AttemptEnd::kFailed) break;
  }
  log_error(CAT_CMD, "Make change FAILED: %d/25 successes (need %d), %d SN conflicts, %d errors", result->success,
            kQuorum, result->conflicts, result->failure - result->conflicts + result->no_answer);
  return RC_ERROR;
}
