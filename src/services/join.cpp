/*
 * Joins several source coins into one new coin of exactly their summed value by sending a Join
 * request to every server. Each attempt is crash-safe through a sealed journal in the wallet's
 * Suspect folder. join_coins validates the request, gets a serial agreed by a quorum through
 * get_sns, and draws random per-server numbers. It writes the journal, moves the sources into the
 * hold, and only then sends. It turns the answers, topped up by detect-hash when needed, into a
 * HoldOutcome that conclude settles. Joined means the new coin is filed and the sources retired;
 * refused means the sources go back; either way the journal is deleted. Undecided keeps the
 * journal and the hold, and join_recover later replays each journal under the wallet lock using
 * detect-hash alone.
 */
#include "services/join.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/test_seams.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_holding.h"
#include "coins/denomination.h"
#include "coins/pown.h"
#include "coins/secret_journal.h"
#include "coins/wallet.h"
#include "net/executor.h"
#include "net/kovra_protocol.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "runtime/timing_policy.h"
#include "services/detect.h"
#include "services/pown_write_back.h"

namespace {

// Holds every server's proposed number for the new coin. With 25 servers and the 16-byte number
// implied by the 21-byte record, this is 400 bytes.
constexpr size_t kPans = size_t(kServerCount) * kAnSize;
constexpr size_t kRecord = 1 + 4 + kAnSize;  // denomination, serial, number: 21
constexpr int kRetireTries = 3;
// The journal stores the source count in one byte, so check_request caps a request at 255 sources.
constexpr int kMaxSources = 255;
// journal_read rejects any file whose first four bytes or version byte differ.
constexpr char kJournalMagic[4] = {'Z', 'J', 'N', 'J'};
constexpr uint8_t kJournalVersion = 1;

// folder records where the source lived before it was held. Settlement uses it to locate the
// source and to return it.
struct JournalSource {
  uint8_t folder = WF_BANK;
  int8_t denomination = 0;
  uint32_t serial = 0;
  std::string file;
};

// What a journal holds: the new coin (denomination, serial, every server's proposed number) and
// the sources with where their files were.
struct JoinJournal {
  int8_t target_denomination = 0;
  uint32_t target_serial = 0;
  Secret pans{kPans};
  std::vector<JournalSource> sources;
  // Each server's number starts at server × kAnSize. With 16-byte numbers, server 2 starts at byte
  // 32.
  const uint8_t* pan(int server) const { return pans.data() + size_t(server) * kAnSize; }
};

// Writes a 32-bit value big-endian. 0x01020304 becomes the bytes 01 02 03 04; get32 reads it back.
void put32(std::string* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(char(uint8_t(v >> s)));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void be32_to(uint8_t* o, uint32_t v) {
  o[0] = uint8_t(v >> 24);
  o[1] = uint8_t(v >> 16);
  o[2] = uint8_t(v >> 8);
  o[3] = uint8_t(v);
}

std::string suspect_of(const std::string& wallet) {
  std::string s;
  wallet_folder_path(wallet, WF_SUSPECT, &s);
  return s;
}

// The layout is: magic (4), version (1), target denomination (1), serial (4), all pans, source
// count (1). Each source then adds folder (1), denomination (1), serial (4), name length (2,
// big-endian) and the name bytes. A SHA-256 of everything before it closes the file. kCreateNew
// keeps an existing journal of the same name from being overwritten.
ResultCode journal_write(const std::string& wallet, const std::string& name, const JoinJournal& j) {
  std::string b(kJournalMagic, 4);
  b.push_back(char(kJournalVersion));
  b.push_back(char(j.target_denomination));
  put32(&b, j.target_serial);
  b.append(reinterpret_cast<const char*>(j.pans.data()), kPans);
  b.push_back(char(uint8_t(j.sources.size())));
  for (const JournalSource& s : j.sources) {
    b.push_back(char(s.folder));
    b.push_back(char(s.denomination));
    put32(&b, s.serial);
    b.push_back(char(uint8_t(s.file.size() >> 8)));
    b.push_back(char(uint8_t(s.file.size())));
    b += s.file;
  }
  uint8_t digest[32];
  if (sha256(b.data(), b.size(), digest) != RC_OK) {
    // The buffer holds the per-server numbers, so it is wiped on both paths.
    OPENSSL_cleanse(b.data(), b.size());
    return RC_ERROR;
  }
  b.append(reinterpret_cast<const char*>(digest), 32);
  const ResultCode rc = secret_journal_write(path_join(suspect_of(wallet), name),
                                             reinterpret_cast<const uint8_t*>(b.data()), b.size(),
                                             JournalWrite::kCreateNew);
  OPENSSL_cleanse(b.data(), b.size());
  return rc;
}

ResultCode journal_read(const std::string& wallet, const std::string& name, JoinJournal* j) {
  Secret sealed;
  // The read is capped at 65536 bytes.
  ResultCode rc = secret_journal_read(path_join(suspect_of(wallet), name), 65536, &sealed);
  // Locked and key-unconfirmed results pass through unchanged so callers can count sealed
  // journals. Every other failure becomes RC_FILE.
  if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) return rc;
  if (rc != RC_OK) return RC_FILE;
  std::string b(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  sealed.clear();
  // Wipe clears the plaintext copy on every return path below, including the corrupt-file returns.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{b};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
  // head covers the fixed part up to and including the source-count byte. With 400 bytes of pans
  // it is 411, so a valid file is at least 443 bytes.
  const size_t head = 4 + 1 + 1 + 4 + kPans + 1;
  if (b.size() < head + 32 || std::memcmp(p, kJournalMagic, 4) != 0 || p[4] != kJournalVersion)
    return RC_CORRUPT_FILE;
  uint8_t digest[32];
  // The digest is compared in constant time. Any flipped byte in the body makes the journal
  // corrupt rather than misread.
  if (sha256(p, b.size() - 32, digest) != RC_OK || CRYPTO_memcmp(digest, p + b.size() - 32, 32) != 0)
    return RC_CORRUPT_FILE;
  const size_t end = b.size() - 32;
  j->target_denomination = int8_t(p[5]);
  j->target_serial = get32(p + 6);
  std::memcpy(j->pans.data(), p + 10, kPans);
  const size_t n = p[head - 1];
  size_t at = head;
  j->sources.clear();
  for (size_t k = 0; k < n; ++k) {
    // Each source needs 8 fixed bytes before its name. Both checks keep reads inside the
    // digest-protected part.
    if (at + 8 > end) return RC_CORRUPT_FILE;
    JournalSource s;
    s.folder = p[at];
    s.denomination = int8_t(p[at + 1]);
    s.serial = get32(p + at + 2);
    const size_t len = size_t(p[at + 6]) << 8 | p[at + 7];
    at += 8;
    if (at + len > end) return RC_CORRUPT_FILE;
    s.file.assign(b.data() + at, len);
    at += len;
    j->sources.push_back(std::move(s));
  }
  // Trailing bytes, or a journal naming no sources, are rejected.
  if (at != end || n == 0) return RC_CORRUPT_FILE;
  return RC_OK;
}

// Appends to names without clearing it. A missing Suspect folder counts as no journals, and
// sorting gives recovery a stable order.
ResultCode journal_list(const std::string& wallet, std::vector<std::string>* names) {
  std::vector<std::string> all;
  ResultCode rc = list_dir(suspect_of(wallet), LIST_FILES, &all);
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return rc;
  for (const std::string& n : all)
    if (join_is_journal_name(n)) names->push_back(n);
  std::sort(names->begin(), names->end());
  return RC_OK;
}

void journal_remove(const std::string& wallet, const std::string& name) {
  const std::string path = path_join(suspect_of(wallet), name);
  if (remove_file(path) == RC_OK) {
    // Syncs the folder after the removal, so the deletion itself is durable.
    sync_folder_of(path);
  } else {
    log_warn(CAT_CMD, "Join: could not remove journal %s", name.c_str());
  }
}

// The new coin as the journal names it, with per-server codes.
Coin target_coin(const JoinJournal& j, const uint8_t codes[kServerCount]) {
  Coin c;
  c.serial_number = j.target_serial;
  c.denomination = j.target_denomination;
  for (int i = 0; i < kServerCount; ++i) {
    std::memcpy(c.an[i], j.pan(i), kAnSize);
    // With null codes every server is POWN_UNTRIED, which is the form ask_by_detect sends to
    // detect-hash.
    c.pown_status[i] = codes ? codes[i] : uint8_t(POWN_UNTRIED);
  }
  return c;
}

// True when a file of that name already sits in a folder a filed coin can be in: an earlier
// settlement wrote it (grading may have moved it since). Writing it again would file it twice.
bool already_filed(const std::string& wallet, const std::string& name) {
  // Grade and Suspect are included too, since a written coin may already have been moved to Grade
  // or Suspect.
  for (int f : {WF_BANK, WF_FRACKED, WF_LIMBO, WF_COUNTERFEIT, WF_GRADE, WF_SUSPECT}) {
    std::string dir;
    if (wallet_folder_path(wallet, f, &dir) == RC_OK && exists(path_join(dir, name))) return true;
  }
  return false;
}

// Retires one source the servers no longer hold: out of Held into Changed, retried, else into
// Z/Errored; one a kill left in its folder leaves from there the same way. A file in neither place
// was retired by an earlier settlement. False when it could go nowhere: it stays held (never
// spendable) and the journal stays.
bool retire_source(const WalletLockSet& held, const std::string& wallet, const JournalSource& s) {
  // A source can be in three places. Absent means already retired, so the answer is true. In its
  // origin it is held first. Already held means it can be retired directly.
  switch (coin_hold_locate(wallet, s.folder, s.file)) {
    case HeldWhere::kAbsent:
      return true;
    case HeldWhere::kInOrigin:
      // If even the hold fails, the file leaves its origin directly, to Changed (three tries) and
      // then to Errored. Nothing there is overwritten.
      if (coin_hold(held, wallet, s.folder, s.file) != RC_OK) {
        for (int t = 0; t < kRetireTries; ++t)
          if (wallet_move_noreplace(wallet, s.file, s.folder, WF_CHANGED) == RC_OK) return true;
        if (wallet_move_noreplace(wallet, s.file, s.folder, WF_ERRORED) == RC_OK) {
          log_error(CAT_CMD, "CONSOLIDATE: source %s quarantined in Z/Errored", s.file.c_str());
          return true;
        }
        log_error(CAT_CMD, "CONSOLIDATE: source %s could not leave %s; journal kept", s.file.c_str(),
                  wallet_folder_name(s.folder));
        return false;
      }
      break;
    case HeldWhere::kHeld:
      break;
  }
  for (int t = 0; t < kRetireTries; ++t)
    if (coin_hold_retire(held, wallet, s.file, WF_CHANGED) == RC_OK) return true;
  log_error(CAT_CMD, "CONSOLIDATE: failed to move source %s to Changed", s.file.c_str());
  std::string errored;
  // Errored is created on demand before the last retire attempt.
  if (wallet_folder_path(wallet, WF_ERRORED, &errored) == RC_OK) make_dirs(errored);
  if (coin_hold_retire(held, wallet, s.file, WF_ERRORED) == RC_OK) {
    log_error(CAT_CMD, "CONSOLIDATE: source %s quarantined in Z/Errored", s.file.c_str());
    return true;
  }
  log_error(CAT_CMD, "CONSOLIDATE: source %s stays held; journal kept", s.file.c_str());
  return false;
}

// The servers hold the new coin: write it (unless the wallet has it), retire the sources, drop the
// journal. RC_OK, or RC_FILE with the journal kept (the next settlement finishes it).
ResultCode settle_joined(const WalletLockSet& held, const std::string& wallet, const std::string& name,
                         const JoinJournal& j, const uint8_t codes[kServerCount], int confirmed, JoinResult* result) {
  const Coin coin = target_coin(j, codes);
  std::string file;
  if (coin_single_file_name(coin, kConsolidateTag, &file) != RC_OK) return RC_FILE;
  // The name is reported before the write, so the caller sees it even when filing fails and the
  // journal is kept.
  if (result) result->new_file = file;
  // Skipping an already filed name makes a repeated settlement after a crash idempotent. It goes
  // straight on to retiring the sources.
  if (!already_filed(wallet, file)) {
    // Confirmed by all 25: Bank; by fewer: Fracked, for the fix to make it whole.
    const int folder = confirmed >= kServerCount ? WF_BANK : WF_FRACKED;
    std::string dir;
    if (wallet_folder_path(wallet, folder, &dir) != RC_OK ||
        coin_file_write_atomic(path_join(dir, file), coin) != RC_OK) {
      log_error(CAT_CMD, "CONSOLIDATE: failed to write new coin DN%d.%u to Bank", coin.denomination,
                coin.serial_number);
      return RC_FILE;
    }
  }
  // A named stop point for crash tests. The coin is on disk and the journal is still present, so a
  // rerun finds the coin filed and only retires the sources.
  test_crash_point("consolidate:coin_written");
  bool retired = true;
  // The call comes before the && so every source is tried even after one fails. One stuck source
  // does not block the others.
  for (const JournalSource& s : j.sources) retired = retire_source(held, wallet, s) && retired;
  // If any source could not be retired, the journal stays for the next settlement.
  if (!retired) return RC_FILE;
  test_crash_point("consolidate:sources_retired");
  journal_remove(wallet, name);
  return RC_OK;
}

// The servers still hold the sources: back to their folders, journal gone. False when one could
// not go back (it stays held with the journal).
bool settle_refused(const WalletLockSet& held, const std::string& wallet, const std::string& name,
                    const JoinJournal& j) {
  bool back = true;
  for (const JournalSource& s : j.sources) {
    // Only sources found in the hold are returned. Those absent or still in their origin need
    // nothing.
    if (coin_hold_locate(wallet, s.folder, s.file) != HeldWhere::kHeld) continue;
    if (coin_hold_return(held, wallet, s.file, s.folder) != RC_OK) back = false;
  }
  if (!back) {
    log_error(CAT_CMD, "CONSOLIDATE: sources of %s could not all go back; they stay held", name.c_str());
    return false;
  }
  journal_remove(wallet, name);
  return true;
}

// Per server: holds the new coin (answered 250, or detect-hash finds it) or still holds the
// sources (refused, or detect-hash finds one of them).

// A source's numbers from its file where it is now; false when unreadable or gone.
bool read_source(const std::string& wallet, const JournalSource& s, Coin* out) {
  std::string path;
  switch (coin_hold_locate(wallet, s.folder, s.file)) {
    case HeldWhere::kHeld: path = path_join(coin_hold_folder(wallet), s.file); break;
    case HeldWhere::kInOrigin: {
      std::string dir;
      wallet_folder_path(wallet, s.folder, &dir);
      path = path_join(dir, s.file);
      break;
    }
    case HeldWhere::kAbsent: return false;
  }
  // The file must carry the journal's serial and denomination. A different coin under the same
  // name is not used as a source.
  return coin_file_read(path, out) == RC_OK && out->serial_number == s.serial && out->denomination == s.denomination;
}

// Completes the evidence by detect-hash of the new coin and of the sources whose files read.
void ask_by_detect(const std::string& wallet, const JoinJournal& j, HoldEvidence* ev, uint8_t codes[kServerCount]) {
  // Index 0 is the new coin and the readable sources follow it. Sources whose files are gone or
  // unreadable are not asked.
  std::vector<Coin> coins;
  coins.push_back(target_coin(j, nullptr));
  for (const JournalSource& s : j.sources) {
    Coin c;
    if (!read_source(wallet, s, &c)) continue;
    // Old statuses are cleared so detect-hash reports only fresh answers.
    std::fill(std::begin(c.pown_status), std::end(c.pown_status), uint8_t(POWN_UNTRIED));
    coins.push_back(c);
  }
  DetectSummary summary;
  std::vector<DetectDetail> detail(coins.size());
  const ResultCode rc = detect_hash(coins.data(), coins.size(), &summary, detail.data(), nullptr);
  // The secret numbers in these copies are wiped before the result is examined.
  for (Coin& c : coins) OPENSSL_cleanse(c.an, sizeof c.an);
  // If detect-hash fails, the evidence and codes stay exactly as the caller passed them.
  if (rc != RC_OK) return;
  for (int i = 0; i < kServerCount; ++i) {
    // Evidence is only ever added, never cleared. A server that authenticates the new coin counts
    // as applied, and its code becomes a success for filing.
    if (detail[0].codes[i] == POWN_AUTH_SUCCESS) {
      ev->applied[i] = true;
      codes[i] = POWN_AUTH_SUCCESS;
    }
    for (size_t k = 1; k < coins.size(); ++k)
      if (detail[k].codes[i] == POWN_AUTH_SUCCESS) ev->unapplied[i] = true;
  }
}

ResultCode fill_random(const RandomSource& random, void* buffer, size_t n) {
  // A caller-supplied source, such as one used in tests, takes priority over the strict default.
  return random ? random(buffer, n) : random_fill_strict(buffer, n);
}

// Error text is capped at 255 characters.
void set_error(JoinResult* r, const char* text) { r->error.assign(text, std::min<size_t>(std::strlen(text), 255)); }

// Acts on a decided journal. RC_OK when it is settled (joined or refused) and gone.
ResultCode conclude(const WalletLockSet& held, const std::string& wallet, const std::string& name,
                    const JoinJournal& j, HoldOutcome outcome, const uint8_t codes[kServerCount], int confirmed,
                    JoinResult* result) {
  switch (outcome) {
    case HoldOutcome::kDone:
      return settle_joined(held, wallet, name, j, codes, confirmed, result);
    case HoldOutcome::kNotDone:
      return settle_refused(held, wallet, name, j) ? RC_OK : RC_FILE;
    case HoldOutcome::kUndecided:
      break;
  }
  // An undecided outcome settles nothing. The journal and the hold remain, and RC_ERROR tells the
  // caller so.
  return RC_ERROR;
}

}  // namespace

// Accepts exactly "join-" plus 16 lowercase hex digits plus ".journal" (29 characters), the form
// join_coins generates. Uppercase hex is rejected.
bool join_is_journal_name(const std::string& n) {
  static const std::string prefix = "join-", suffix = ".journal";
  if (n.size() != prefix.size() + 16 + suffix.size()) return false;
  if (n.compare(0, prefix.size(), prefix) != 0 || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  for (size_t i = prefix.size(); i < prefix.size() + 16; ++i)
    if (!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return false;
  return true;
}

bool join_pending(const std::string& wallet) {
  std::vector<std::string> names;
  // A failed listing is treated as nothing pending.
  return journal_list(wallet, &names) == RC_OK && !names.empty();
}

std::vector<std::string> join_held_files(const std::string& wallet) {
  std::vector<std::string> names, files;
  journal_list(wallet, &names);
  for (const std::string& n : names) {
    auto j = std::make_unique<JoinJournal>();
    // Unreadable journals, including sealed ones, contribute no files.
    if (journal_read(wallet, n, j.get()) != RC_OK) continue;
    for (const JournalSource& s : j->sources)
      if (coin_hold_locate(wallet, s.folder, s.file) == HeldWhere::kHeld) files.push_back(s.file);
  }
  return files;
}

bool join_sealed(const std::string& wallet) {
  std::vector<std::string> names;
  journal_list(wallet, &names);
  for (const std::string& n : names) {
    auto j = std::make_unique<JoinJournal>();
    const ResultCode rc = journal_read(wallet, n, j.get());
    // True as soon as any journal cannot be read because its key is locked or unconfirmed.
    if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) return true;
  }
  return false;
}

// The counters in out are incremented, not reset, so the caller starts them at zero.
ResultCode join_recover(const WalletLockSet& held, const std::string& wallet, JoinRecovery* out) {
  if (wallet.empty() || !out) return RC_INVALID_PARAM;
  if (!held.holds(wallet)) {
    log_error(CAT_CMD, "Join recovery: the wallet lock is not held");
    return RC_INVALID_PARAM;
  }
  std::vector<std::string> names;
  const ResultCode lrc = journal_list(wallet, &names);
  if (lrc != RC_OK) return RC_FILE;
  for (const std::string& name : names) {
    ++out->journals;
    auto j = std::make_unique<JoinJournal>();
    const ResultCode rc = journal_read(wallet, name, j.get());
    if (rc != RC_OK) {
      log_error(CAT_CMD, "Join recovery: journal %s unreadable (%s); kept", name.c_str(), short_name(rc));
      // A sealed journal is also counted as undecided.
      if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) ++out->sealed;
      ++out->undecided;
      continue;
    }
    // Its sources are in flight whatever the servers say: out of the spendable folders first.
    for (const JournalSource& s : j->sources) coin_hold_ensure(held, wallet, s.folder, s.file);
    HoldEvidence ev;
    uint8_t codes[kServerCount] = {};
    // Recovery has no server answers to work from, so detect-hash alone supplies the evidence.
    ask_by_detect(wallet, *j, &ev, codes);
    const HoldOutcome outcome = ev.outcome();
    const ResultCode crc = conclude(held, wallet, name, *j, outcome, codes, ev.applied_count(), nullptr);
    if (outcome == HoldOutcome::kDone && crc == RC_OK) {
      ++out->joined;
      log_info(CAT_CMD, "Join recovery: DN%d.%u settled from %s (%d servers hold it)", j->target_denomination,
               j->target_serial, name.c_str(), ev.applied_count());
    } else if (outcome == HoldOutcome::kNotDone && crc == RC_OK) {
      ++out->refused;
      log_info(CAT_CMD, "Join recovery: %s never took effect; its %d sources are back", name.c_str(),
               int(j->sources.size()));
    } else {
      ++out->undecided;
      log_warn(CAT_CMD, "Join recovery: %s cannot be settled yet (%d servers hold the new coin, %d the sources)",
               name.c_str(), ev.applied_count(), ev.unapplied_count());
    }
  }
  return RC_OK;
}

ResultCode get_sns(int denomination, const EncryptionKey& key, uint32_t call_id, GetSnsResult* out) {
  if (!out || !denomination_valid(denomination)) return RC_INVALID_PARAM;
  *out = GetSnsResult();
  ExecutorOptions eo;
  executor_options_init(&eo);
  if (!eo.adapter) return RC_ERROR;
  if (encryption_key_usable(key)) {
    // A key of type 8 selects kGcmDual and any other usable key kAes128Coin. When the key is not
    // usable, no encryption is set.
    const ResultCode rc =
        executor_set_encryption(&eo, key.type == 8 ? kovra::enc::kGcmDual : kovra::enc::kAes128Coin, nullptr,
                                encryption_key_provider(key));
    if (rc != RC_OK) return rc;
  }
  eo.mode = EXEC_PARALLEL;
  eo.transport = TRANSPORT_TCP;
  eo.attempt_timeout_ms = attempt_timeout(ATTEMPT_GET_SNS);
  eo.call_id = call_id;
  log_info(CAT_CMD, "GetSNs: requesting available SNs for denomination %d (TCP)", denomination);
  // The denomination goes out as one signed byte. For example, -8 is sent as 0xF8.
  const uint8_t code = uint8_t(int8_t(denomination));
  BodyBuilder builder = [code](int, Secret* payload) {
    Secret p(1);
    p.data()[0] = code;
    *payload = std::move(p);
    return RC_OK;
  };
  auto res = std::make_unique<ExecutorResults>();
  ResultCode rc = executor_run(kovra::group::kChange, kovra::cmd::kGetSNs, builder, &eo, res.get());
  if (rc != RC_OK) {
    log_error(CAT_CMD, "GetSNs: executor_run failed: %d", int(rc));
    return rc;
  }
  std::vector<uint32_t> order;
  std::map<uint32_t, int> tally;
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& s = res->servers[i];
    if (!s.responded || s.status != kovra::status::kSuccess || s.response.body.size() <= 1) continue;
    ++out->responding;
    const uint8_t* b = s.response.body.data();
    const size_t len = s.response.body.size();
    // The body is a two-byte big-endian count followed by 4-byte serials. A count of 3 needs at
    // least 14 bytes, and a shorter body is skipped.
    const uint32_t count = uint32_t(b[0]) << 8 | b[1];
    if (len < 2 + 4 * size_t(count)) {
      log_warn(CAT_CMD, "GetSNs KOVRA %2d: malformed response (body_len=%zu, declared %u SNs)", i, len, count);
      continue;
    }
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t sn = get32(b + 2 + 4 * k);
      // tally counts how often each serial appears. order keeps the first-seen order, so results
      // are stable.
      if (tally[sn]++ == 0) order.push_back(sn);
    }
  }
  executor_results_free_bodies(res.get());
  // Fewer than a quorum of responders still returns RC_OK, but with no serials. join_coins treats
  // that as not found.
  if (out->responding < kQuorum) {
    log_warn(CAT_CMD, "GetSNs: insufficient responses %d/%d, no consensus possible", out->responding, kServerCount);
    return RC_OK;
  }
  for (uint32_t sn : order)
    if (tally[sn] > kQuorum - 1) out->serials.push_back(sn);
  log_info(CAT_CMD, "GetSNs: found %d consensus SNs from %d/%d responses", int(out->serials.size()), out->responding,
           kServerCount);
  return RC_OK;
}

namespace {

// The caller holds the wallet's lock and the request is sound. RC_OK or RC_INVALID_PARAM (said in
// `result`).
ResultCode check_request(const WalletLockSet& held, const JoinRequest& req, JoinResult* result) {
  if (!held.holds(req.wallet)) {
    log_error(CAT_CMD, "Join: the wallet lock is not held");
    set_error(result, "Join: the wallet lock is not held");
    return RC_INVALID_PARAM;
  }
  // The request must name a wallet and carry 1–255 sources and a usable key. Each source must come
  // from Bank or Fracked, have a plain name, and have a nonzero value.
  bool args_ok = !req.wallet.empty() && !req.sources.empty() && int(req.sources.size()) <= kMaxSources &&
                 encryption_key_usable(req.key);
  for (const JoinSource& s : req.sources)
    args_ok = args_ok && (s.folder == WF_BANK || s.folder == WF_FRACKED) && is_plain_name(s.file) &&
              coin_units(s.coin) != 0;
  if (args_ok) return RC_OK;
  log_error(CAT_CMD, "Join: invalid parameters");
  set_error(result, "Join: invalid parameters");
  return RC_INVALID_PARAM;
}

}  // namespace

ResultCode join_coins(const WalletLockSet& held, const JoinRequest& req, JoinResult* result) {
  if (!result) return RC_INVALID_PARAM;
  *result = JoinResult();
  ResultCode rc = check_request(held, req, result);
  if (rc != RC_OK) return rc;
  ExecutorOptions eo;
  executor_options_init(&eo);
  if (!eo.adapter) {
    log_error(CAT_CMD, "Join: no transport");
    set_error(result, "Join: no transport");
    return RC_ERROR;
  }
  log_info(CAT_CMD, "Join: %d source coins into denomination %d (TCP)", int(req.sources.size()),
           req.target_denomination);
  char text[256];
  // Target denominations from -8 to 11 are accepted.
  if (req.target_denomination < -8 || req.target_denomination > 11) {
    log_error(CAT_CMD, "Join: invalid target denomination %d", req.target_denomination);
    std::snprintf(text, sizeof text, "Invalid target denomination: %d", req.target_denomination);
    set_error(result, text);
    return RC_INVALID_PARAM;
  }
  uint64_t source_units = 0;
  // The join makes no change coin, so the source values must sum exactly to the target's value.
  for (const JoinSource& s : req.sources) source_units += coin_units(s.coin);
  const uint64_t target_units = denomination_units(req.target_denomination);
  if (source_units != target_units) {
    log_error(CAT_CMD, "Join: value mismatch source=%llu target=%llu", (unsigned long long)source_units,
              (unsigned long long)target_units);
    std::snprintf(text, sizeof text, "Value mismatch: source value %llu != target value %llu",
                  (unsigned long long)source_units, (unsigned long long)target_units);
    set_error(result, text);
    return RC_ERROR;
  }
  result->new_denomination = req.target_denomination;

  GetSnsResult sns;
  rc = get_sns(req.target_denomination, req.key, req.sns_call_id, &sns);
  if (rc != RC_OK || sns.serials.empty()) {
    log_error(CAT_CMD, "Join: failed to get available SN for denomination %d", req.target_denomination);
    set_error(result, "Failed to find an available serial number for the new coin.");
    return RC_NOT_FOUND;
  }

  auto j = std::make_unique<JoinJournal>();
  j->target_denomination = int8_t(req.target_denomination);
  // Takes the first consensus serial in first-seen order.
  j->target_serial = sns.serials[0];
  result->new_serial = j->target_serial;
  uint8_t id[8];
  // Both the per-server numbers and the journal id are random. A failure here happens before
  // anything is written or sent.
  if (fill_random(req.random, j->pans.data(), kPans) != RC_OK || fill_random(req.random, id, 8) != RC_OK) {
    log_error(CAT_CMD, "Join: random source failed; nothing sent");
    set_error(result, "Memory allocation failed for target PANs.");
    return RC_ENCRYPTION;
  }
  for (const JoinSource& s : req.sources)
    j->sources.push_back({uint8_t(s.folder), s.coin.denomination, s.coin.serial_number, s.file});
  // The numbers are on disk before any server can hold them, and the sources out of the spendable
  // folders before the request leaves.
  const std::string name = "join-" + hex_lower(id, 8) + ".journal";
  // The journal is written before the sources are held and before anything is sent. If it fails,
  // the wallet is unchanged.
  if (journal_write(req.wallet, name, *j) != RC_OK) {
    log_error(CAT_CMD, "Join: could not write journal %s; nothing sent", name.c_str());
    set_error(result, "Could not write the join journal; nothing was sent.");
    return RC_FILE;
  }
  for (size_t k = 0; k < req.sources.size(); ++k) {
    if (coin_hold(held, req.wallet, req.sources[k].folder, req.sources[k].file) == RC_OK) continue;
    // Sources already held are put back and the journal is removed, so a partial hold leaves
    // nothing behind.
    for (size_t b = 0; b < k; ++b) coin_hold_return(held, req.wallet, req.sources[b].file, req.sources[b].folder);
    journal_remove(req.wallet, name);
    set_error(result, "Could not hold the source coins; nothing was sent.");
    return RC_FILE;
  }
  test_crash_point("consolidate:journaled");

  rc = executor_set_encryption(&eo, req.key.type == 8 ? kovra::enc::kGcmDual : kovra::enc::kAes128Coin, nullptr,
                               encryption_key_provider(req.key));
  if (rc != RC_OK) {
    // Nothing was sent yet, so the sources go back to their folders and the journal is deleted.
    settle_refused(held, req.wallet, name, *j);
    return rc;
  }
  eo.mode = EXEC_PARALLEL;
  eo.transport = TRANSPORT_TCP;
  eo.attempt_timeout_ms = attempt_timeout(ATTEMPT_JOIN);
  eo.call_id = req.join_call_id;
  const JoinJournal& jr = *j;
  const std::vector<JoinSource>& sources = req.sources;
  // Builds one payload per server. Record 0 is the new coin with that server's proposed number,
  // and each source follows with its own number for that server. jr and sources are captured by
  // reference and outlive executor_run.
  BodyBuilder builder = [&jr, &sources](int server, Secret* payload) {
    // Each record is 21 bytes, so three sources make 21 × 4 = 84 bytes.
    Secret p(kRecord * (1 + sources.size()));
    uint8_t* o = p.data();
    o[0] = uint8_t(jr.target_denomination);
    be32_to(o + 1, jr.target_serial);
    std::memcpy(o + 5, jr.pan(server), kAnSize);
    for (size_t k = 0; k < sources.size(); ++k) {
      uint8_t* r = o + kRecord * (k + 1);
      r[0] = uint8_t(sources[k].coin.denomination);
      be32_to(r + 1, sources[k].coin.serial_number);
      std::memcpy(r + 5, sources[k].coin.an[server], kAnSize);
    }
    *payload = std::move(p);
    return RC_OK;
  };
  auto res = std::make_unique<ExecutorResults>();
  rc = executor_run(kovra::group::kChange, kovra::cmd::kJoin, builder, &eo, res.get());
  if (rc != RC_OK) {
    log_error(CAT_CMD, "Join: executor_run failed: %d", int(rc));
    set_error(result, "Executor failed to run Join command.");
    // The request may have reached some servers, so the journal and hold are kept for
    // join_recover.
    result->outcome = JoinOutcome::kUndecided;
    return rc;
  }
  result->responded = res->success;
  result->errors = res->error;
  result->timeouts = res->timeout;
  HoldEvidence ev;
  uint8_t codes[kServerCount] = {};
  for (int i = 0; i < kServerCount; ++i) {
    const ServerResult& s = res->servers[i];
    if (!s.responded) {
      log_info(CAT_CMD, "Join KOVRA %2d: no response", i);
      // A server that did not answer is marked as a timeout or a network error. Neither counts as
      // evidence either way.
      codes[i] = s.timed_out ? POWN_TIMEOUT : POWN_NET_ERROR;
    } else if (s.status == kovra::status::kSuccess) {
      ++result->consensus;
      ev.applied[i] = true;
      codes[i] = POWN_AUTH_SUCCESS;
      log_info(CAT_CMD, "Join KOVRA %2d: success", i);
    } else {
      // A refusal changed nothing there, but shows the sources held only where each of them passed
      // before: a server that already failed one holds no whole set (detect-hash decides then).
      bool held = true;
      for (const JoinSource& src : req.sources)
        held = held && pown_group(src.coin.pown_status[i]) == POWN_GROUP_AUTHENTIC;
      ev.unapplied[i] = held;
      codes[i] = POWN_FAIL_SUCCESS;
      log_info(CAT_CMD, "Join KOVRA %2d: rejected status=0x%02X", i, unsigned(s.status));
    }
  }
  executor_results_free_bodies(res.get());
  log_info(CAT_CMD, "Join: consensus %d/%d for target SN %u", result->consensus, kServerCount, j->target_serial);
  test_crash_point("consolidate:join_answered");

  // The first decision uses only the answers.
  HoldOutcome outcome = ev.from_answers();
  // A Done with fewer than 25 applied is also rechecked. Detect-hash may find more servers holding
  // the coin, which can make it Bank rather than Fracked.
  if (outcome == HoldOutcome::kUndecided || (outcome == HoldOutcome::kDone && ev.applied_count() < kServerCount)) {
    // Servers whose answer was lost may hold either: ask them all before deciding, and before
    // choosing the new coin's folder.
    ask_by_detect(req.wallet, *j, &ev, codes);
    outcome = ev.outcome();
  }
  if (outcome != HoldOutcome::kDone) {
    std::snprintf(text, sizeof text, "Join command failed to achieve consensus (%d/%d)", result->consensus,
                  kServerCount);
    set_error(result, text);
  }
  rc = conclude(held, req.wallet, name, *j, outcome, codes, ev.applied_count(), result);
  switch (outcome) {
    case HoldOutcome::kDone:
      result->success = true;
      // success is true whenever the servers hold the new coin, even if filing failed. kUnfiled
      // marks that the coin still needs writing.
      result->outcome = rc == RC_OK ? JoinOutcome::kJoined : JoinOutcome::kUnfiled;
      if (rc != RC_OK) {
        set_error(result, "The new coin could not be filed; the join stays journaled for the next settlement.");
        return RC_FILE;
      }
      return RC_OK;
    case HoldOutcome::kNotDone:
      // The servers refused, but a source that could not go back leaves the join undecided.
      result->outcome = rc == RC_OK ? JoinOutcome::kRefused : JoinOutcome::kUndecided;
      return RC_OK;
    case HoldOutcome::kUndecided:
      // The journal and the held sources remain for join_recover to settle later.
      result->outcome = JoinOutcome::kUndecided;
      return RC_OK;
  }
  return RC_OK;
}
