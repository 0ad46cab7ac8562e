#include "services/make_change.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/denomination.h"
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

// Moves the broken coin out of the spendable folders: to Changed, retried, else quarantined in
// Z/Errored. A file already gone was retired by an earlier run. False only when the coin is still
// spendable (both moves failed), which is logged as critical.
bool retire_broken(const std::string& wallet, const ChangeJournal& j, bool* quarantined) {
  std::string folder;
  if (wallet_folder_path(wallet, j.broken_folder, &folder) != RC_OK) return false;
  const std::string path = path_join(folder, j.broken_file);
  uint32_t serial = 0;
  int8_t denomination = 0;
  if (!exists(path)) return true;
  if (coin_file_read_header(path, nullptr, &serial, &denomination) == RC_OK &&
      (serial != j.broken_serial || denomination != j.broken_denomination)) {
    return true;  // another coin now carries that name; ours left earlier
  }
  for (int t = 0; t < kRetireTries; ++t) {
    if (wallet_move_noreplace(wallet, j.broken_file, j.broken_folder, WF_CHANGED) == RC_OK) return true;
  }
  log_error(CAT_CMD, "Make change: failed to move DN%d.%u to Changed; quarantining it in Z/Errored",
            j.broken_denomination, j.broken_serial);
  if (wallet_move_noreplace(wallet, j.broken_file, j.broken_folder, WF_ERRORED) == RC_OK) {
    if (quarantined) *quarantined = true;
    return true;
  }
  log_error(CAT_CMD, "Make change: CRITICAL - broken coin DN%d.%u could not be retired from %s", j.broken_denomination,
            j.broken_serial, path.c_str());
  return false;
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
  if (result) {
    result->bank += gs.bank;
    result->fracked += gs.fracked;
    result->counterfeit += gs.counterfeit;
    result->limbo += gs.limbo;
  }
  log_info(CAT_CMD, "Make change finalize: %d bank, %d fracked, %d counterfeit, %d limbo", gs.bank, gs.fracked,
           gs.counterfeit, gs.limbo);
}

// The servers hold the ten coins: stage them in Suspect, retire the broken coin, drop the journal.
// A coin that cannot be staged keeps the journal (and the broken coin) for the next recovery.
ResultCode settle(const std::string& wallet, const std::string& journal_name, const ChangeJournal& j,
                  const uint8_t codes[kNewCoins][kServerCount], MakeChangeResult* result) {
  auto coins = std::make_unique<Coin[]>(kNewCoins);
  new_coins(j, codes, coins.get());
  const std::string suspect = suspect_of(wallet);
  int written = 0;
  for (int k = 0; k < kNewCoins; ++k) {
    std::string name;
    ResultCode rc = coin_single_file_name(coins[k], kMakeChangeTag, &name);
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
    log_error(CAT_CMD, "Make change: %d of %d new coins staged; journal %s kept for recovery", written, kNewCoins,
              journal_name.c_str());
    return RC_FILE;
  }
  bool quarantined = false;
  const bool retired = retire_broken(wallet, j, &quarantined);
  if (result) result->broken_quarantined = quarantined;
  if (!retired) return RC_FILE;  // the journal stays: the next recovery retries the retirement
  if (journal_remove(wallet, journal_name) != RC_OK)
    log_warn(CAT_CMD, "Make change: could not remove journal %s", journal_name.c_str());
  return RC_OK;
}

enum class Judged { kHeld, kNotHeld, kUndecided };

// Asks every server, by detect-hash of the journaled numbers, whether it holds the new coins.
// Held when a coin passes on 13 servers; not held when every coin fails on 13; else undecided.
Judged judge_by_detect(const ChangeJournal& j, uint8_t codes[kNewCoins][kServerCount]) {
  uint8_t none[kNewCoins][kServerCount] = {};
  auto coins = std::make_unique<Coin[]>(kNewCoins);
  new_coins(j, none, coins.get());
  DetectSummary summary;
  auto detail = std::make_unique<DetectDetail[]>(kNewCoins);
  if (detect_hash(coins.get(), kNewCoins, &summary, detail.get(), nullptr) != RC_OK) return Judged::kUndecided;
  bool held = false, all_gone = true;
  for (int k = 0; k < kNewCoins; ++k) {
    std::memcpy(codes[k], detail[k].codes, kServerCount);
    if (detail[k].passes >= kQuorum) held = true;
    if (detail[k].fails < kQuorum) all_gone = false;
  }
  if (held) return Judged::kHeld;
  return all_gone ? Judged::kNotHeld : Judged::kUndecided;
}

// One journal of an earlier run: settled, discarded or kept.
void recover_journal(const std::string& wallet, const std::string& name, MakeChangeRecovery* out) {
  ++out->journals;
  auto j = std::make_unique<ChangeJournal>();
  ResultCode rc = journal_read(wallet, name, j.get());
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Make change recovery: journal %s unreadable (%s); kept", name.c_str(), short_name(rc));
    ++out->undecided;
    return;
  }
  uint8_t codes[kNewCoins][kServerCount] = {};
  switch (judge_by_detect(*j, codes)) {
    case Judged::kHeld:
      if (settle(wallet, name, *j, codes, nullptr) == RC_OK) {
        ++out->settled;
        log_info(CAT_CMD, "Make change recovery: DN%d.%u settled from %s (SN %u-%u)", j->broken_denomination,
                 j->broken_serial, name.c_str(), j->start, j->start + 9);
      } else {
        ++out->undecided;
      }
      break;
    case Judged::kNotHeld:
      journal_remove(wallet, name);
      ++out->discarded;
      log_info(CAT_CMD, "Make change recovery: %s never took effect; DN%d.%u stays", name.c_str(),
               j->broken_denomination, j->broken_serial);
      break;
    case Judged::kUndecided:
      ++out->undecided;
      log_warn(CAT_CMD, "Make change recovery: %s cannot be judged yet; kept", name.c_str());
      break;
  }
}

// The first coin of the denomination to break: Bank in scan order, else a Fracked coin passing on
// 13 servers.
ResultCode choose_coin(const std::string& wallet, int denomination, Coin* coin, int* folder, std::string* file) {
  for (int f : {WF_BANK, WF_FRACKED}) {
    FolderScan scan;
    if (wallet_scan_folder(wallet, f, &scan) != RC_OK) continue;
    for (const FolderScanEntry& e : scan.entries) {
      if (e.multi || e.denomination != denomination) continue;
      if (coin_file_read(e.path, coin) != RC_OK || coin->denomination != denomination) continue;
      if (f == WF_FRACKED) {
        if (pown_counts(coin->pown_status).authentic < kQuorum) continue;
        log_info(CAT_CMD, "Make change: breaking a quorum-passing Fracked DN%d coin (Bank had none)", denomination);
      }
      *folder = f;
      *file = e.file_name;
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

ResultCode make_change_recover(const std::string& wallet, MakeChangeRecovery* out) {
  if (wallet.empty() || !out) return RC_INVALID_PARAM;
  std::vector<std::string> names;
  ResultCode rc = journal_list(wallet, &names);
  if (rc != RC_OK) return rc;
  for (const std::string& n : names) recover_journal(wallet, n, out);
  std::vector<std::string> all;
  bool staged = false;
  if (list_dir(suspect_of(wallet), LIST_FILES, &all) == RC_OK)
    for (const std::string& n : all) staged = staged || coin_file_name_has_tag(n, kMakeChangeTag);
  if (staged) file_staged(wallet, nullptr, &out->staged_filed);
  return RC_OK;
}

ResultCode cmd_make_change(const MakeChangeRequest& req, MakeChangeResult* result) {
  if (!result) return RC_INVALID_PARAM;
  *result = MakeChangeResult();
  if (req.wallet.empty()) {
    log_error(CAT_CMD, "Make change: wallet path required");
    return RC_INVALID_PARAM;
  }
  ExecutorOptions eo;
  executor_options_init(&eo);
  if (!eo.adapter) {
    log_error(CAT_CMD, "Make change: no transport");
    return RC_ERROR;
  }
  if (req.denomination < kLowestBreakable || !denomination_valid(req.denomination)) {
    log_error(CAT_CMD, "Make change: cannot break denomination %d", req.denomination);
    return RC_INVALID_PARAM;
  }
  if (wallet_create_structure(req.wallet) != RC_OK) return RC_FILE;
  // Work a crash interrupted comes first: its broken coin may be the one this run would pick.
  MakeChangeRecovery earlier;
  make_change_recover(req.wallet, &earlier);

  auto broken = std::make_unique<Coin>();
  int folder = WF_BANK;
  std::string file;
  if (choose_coin(req.wallet, req.denomination, broken.get(), &folder, &file) != RC_OK) {
    log_error(CAT_CMD, "Make change: no breakable coin of denomination %d in Bank or Fracked (quorum-passing)",
              req.denomination);
    return RC_NOT_FOUND;
  }
  log_info(CAT_CMD, "Make change: found coin DN%d.%u to break", broken->denomination, broken->serial_number);
  result->broken_serial = broken->serial_number;
  result->broken_denomination = broken->denomination;

  // The coin being broken keys its own request.
  KeyCoin kc;
  kc.denomination = broken->denomination;
  kc.serial_number = broken->serial_number;
  std::memcpy(kc.an, broken->an, sizeof kc.an);
  kc.present = true;
  kc.wallet = req.wallet;
  kc.file_name = file;
  const EncryptionKey key = encryption_key_of(kc);
  log_info(CAT_CMD, "Make change: using break coin DN%d.%u as encryption key", broken->denomination,
           broken->serial_number);
  log_info(CAT_CMD, "Make change: encryption key ANs redacted");
  ResultCode rc = executor_set_encryption(&eo, kovra::enc::kAes128Coin, nullptr, encryption_key_provider(key));
  if (rc != RC_OK) return rc;
  const TimingPolicy policy = timing_policy_snapshot();
  eo.mode = EXEC_PARALLEL;
  eo.transport = TRANSPORT_TCP;
  eo.attempt_timeout_ms = attempt_timeout(ATTEMPT_MAKE_CHANGE);
  eo.early_finish_count = policy.executor_early_finish_count;
  eo.early_finish_grace_ms = policy.make_change_early_finish_grace_ms;

  const int attempts = req.attempts < 1 ? 3 : req.attempts;
  auto j = std::make_unique<ChangeJournal>();
  j->broken_denomination = broken->denomination;
  j->broken_serial = broken->serial_number;
  j->broken_folder = uint8_t(folder);
  j->broken_file = file;
  auto res = std::make_unique<ExecutorResults>();
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    result->attempt = attempt;
    uint8_t r[4];
    uint8_t id[8];
    if (fill_random(req.random, r, 4) != RC_OK || fill_random(req.random, j->numbers.data(), kNumbers) != RC_OK ||
        fill_random(req.random, id, 8) != RC_OK) {
      log_error(CAT_CMD, "Make change: random source failed; nothing sent");
      return RC_ENCRYPTION;
    }
    j->start = get32(r) % kSerialSpan + kSerialBase;
    result->starting_serial = j->start;
    log_info(CAT_CMD, "Make change attempt %d: starting_sn=%u", attempt, j->start);
    const std::string journal_name = "change-" + hex_lower(id, 8) + ".journal";
    // The numbers are on disk before any server can hold them.
    rc = journal_write(req.wallet, journal_name, *j);
    if (rc != RC_OK) {
      log_error(CAT_CMD, "Make change: could not write journal %s; nothing sent", journal_name.c_str());
      return RC_FILE;
    }
    test_crash_point("make_change_after_journal");

    const ChangeJournal& jr = *j;
    const Coin& b = *broken;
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
    rc = executor_run(kovra::group::kChange, kovra::cmd::kMakeChange, builder, &eo, res.get());
    if (rc != RC_OK) {
      // Whatever left may have landed: the journal stays for recovery to judge.
      log_error(CAT_CMD, "Make change: executor_run failed (%d)", (int)rc);
      return rc;
    }
    int success = 0, failure = 0, conflicts = 0, no_answer = 0, skipped = 0;
    uint8_t codes[kNewCoins][kServerCount] = {};
    for (int i = 0; i < kServerCount; ++i) {
      const ServerResult& s = res->servers[i];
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
        } else {
          if (s.status == kovra::status::kSnConflict) ++conflicts;
          ++failure;
          code = POWN_FAIL_SUCCESS;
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
    executor_results_free_bodies(res.get());
    result->success = success;
    result->failure = failure;
    result->conflicts = conflicts;
    result->no_answer = no_answer;
    result->skipped = skipped;
    test_crash_point("make_change_after_answers");

    Judged judged = success >= kQuorum ? Judged::kHeld : Judged::kNotHeld;
    // Servers that did not answer may have made the change all the same: when they could tip the
    // balance, ask them all by detect-hash before calling the attempt failed.
    if (judged == Judged::kNotHeld && success + no_answer + skipped >= kQuorum) judged = judge_by_detect(*j, codes);
    if (judged == Judged::kHeld) {
      result->consensus = true;
      result->new_denomination = broken->denomination - 1;
      rc = settle(req.wallet, journal_name, *j, codes, result);
      if (rc != RC_OK) {
        result->consensus = false;
        return rc;
      }
      log_info(CAT_CMD, "Make change SUCCESS: DN%d.%u -> %d× DN%d (SN %u-%u), %d/25 KOVRAs", broken->denomination,
               broken->serial_number, kNewCoins, broken->denomination - 1, j->start, j->start + 9, success);
      file_staged(req.wallet, result, nullptr);
      return RC_OK;
    }
    if (judged == Judged::kUndecided) {
      log_error(CAT_CMD, "Make change: outcome undecided (%d/25 successes, %d without answer); journal %s kept",
                success, no_answer + skipped, journal_name.c_str());
      return RC_ERROR;
    }
    journal_remove(req.wallet, journal_name);
    if (conflicts > 0 && attempt < attempts) {
      log_info(CAT_CMD, "Make change: %d SN conflicts, retrying...", conflicts);
      continue;
    }
    break;
  }
  log_error(CAT_CMD, "Make change FAILED: %d/25 successes (need %d), %d SN conflicts, %d errors", result->success,
            kQuorum, result->conflicts, result->failure - result->conflicts + result->no_answer);
  return RC_ERROR;
}
