#include "services/locker_put_journal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/server_array.h"
#include "coins/denomination.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "coins/coin_file.h"
#include "coins/pown.h"
#include "net/kovra_protocol.h"
#include "services/detect.h"
#include "services/locker.h"
#include "services/locker_internal.h"

using namespace locker_detail;

namespace {

constexpr char kMagic[4] = {'Z', 'L', 'P', 'J'};
constexpr uint8_t kVersion = 1;
constexpr char kPrefix[] = "lput-";
constexpr char kSuffix[] = ".journal";

struct PutEntry {
  std::string key;  // secret
  int folder = WF_BANK;
  std::string file;
  LockerToken token;
};

struct PutJournal {
  std::string tag;
  LockerPutSum sum = LockerPutSum::kUnknown;
  std::vector<PutEntry> entries;
  ~PutJournal() {
    for (PutEntry& e : entries) OPENSSL_cleanse(e.key.data(), e.key.size());
  }
};

void put16(std::string& b, size_t v) {
  b.push_back(char(uint8_t(v >> 8)));
  b.push_back(char(uint8_t(v)));
}

// The journal pair: the only writer and reader of put journals.
ResultCode journal_write(const std::string& path, const PutJournal& j) {
  if (j.tag.size() > 0xFF || j.entries.size() > 0xFFFF) return RC_INVALID_PARAM;
  std::string b(kMagic, 4);
  b.push_back(char(kVersion));
  b.push_back(char(uint8_t(j.tag.size())));
  b += j.tag;
  put16(b, j.entries.size());
  for (const PutEntry& e : j.entries) {
    if (e.key.size() > 0xFFFF || e.file.size() > 0xFFFF || e.folder < 0 || e.folder > 0xFF) {
      OPENSSL_cleanse(b.data(), b.size());
      return RC_INVALID_PARAM;
    }
    put16(b, e.key.size());
    b += e.key;
    b.push_back(char(uint8_t(e.folder)));
    put16(b, e.file.size());
    b += e.file;
    uint8_t w[kLockerTokenSize];
    locker_token_put(e.token, w);
    b.append(reinterpret_cast<const char*>(w), kLockerTokenSize);
  }
  // Appended after the entries so journals of earlier builds, which end there, still read.
  if (j.sum != LockerPutSum::kUnknown) b.push_back(char(uint8_t(j.sum)));
  // The key opens the locker the coins now live in: kept at rest like the coins themselves.
  return journal_seal_write(path, &b);
}

ResultCode journal_read(const std::string& path, PutJournal* j) {
  Secret sealed;
  size_t end = 0;
  const ResultCode read = journal_open(path, kMagic, kVersion, &sealed, &end);
  if (read == RC_CORRUPT_FILE) return RC_CORRUPT_FILE;
  if (read != RC_OK) return read == RC_LOCKED || read == RC_KEY_UNCONFIRMED ? read : RC_FILE;
  const uint8_t* p = sealed.data();
  size_t at = 5;
  auto need = [&](size_t k) { return at + k <= end; };
  if (!need(3)) return RC_CORRUPT_FILE;
  auto get16 = [&]() {
    const size_t v = size_t(p[at]) << 8 | p[at + 1];
    at += 2;
    return v;
  };
  const size_t tag_len = p[at++];
  if (!need(tag_len + 2)) return RC_CORRUPT_FILE;
  j->tag.assign(reinterpret_cast<const char*>(p + at), tag_len);
  at += tag_len;
  const size_t count = get16();
  for (size_t k = 0; k < count; ++k) {
    PutEntry e;
    if (!need(2)) return RC_CORRUPT_FILE;
    const size_t key_len = get16();
    if (!need(key_len + 3)) return RC_CORRUPT_FILE;
    e.key.assign(reinterpret_cast<const char*>(p + at), key_len);
    at += key_len;
    e.folder = p[at++];
    const size_t file_len = get16();
    if (!need(file_len + kLockerTokenSize)) return RC_CORRUPT_FILE;
    e.file.assign(reinterpret_cast<const char*>(p + at), file_len);
    at += file_len;
    const std::vector<LockerToken> t = locker_parse_tokens(p + at, kLockerTokenSize);
    if (t.size() != 1) return RC_CORRUPT_FILE;
    e.token = t[0];
    at += kLockerTokenSize;
    j->entries.push_back(std::move(e));
  }
  if (at == end) return RC_OK;  // an earlier build: whether the put had a sum is not known
  if (at + 1 != end) return RC_CORRUPT_FILE;
  const uint8_t sum = p[at];
  if (sum != uint8_t(LockerPutSum::kWithSum) && sum != uint8_t(LockerPutSum::kWithoutSum)) return RC_CORRUPT_FILE;
  j->sum = LockerPutSum(sum);
  return RC_OK;
}

// Collects the keys whose "To Locker" row of the put's task the ledger already holds (written
// before a kill took the journal's removal, or by a settlement whose other rows failed). False
// when the ledger cannot be read: the rows stay due.
bool rows_present(const std::string& wallet, const std::string& tag, const std::map<std::string, uint64_t>& keys,
                  std::set<std::string>* present) {
  LedgerContents l;
  if (ledger_read(wallet, &l) != RC_OK) return false;
  for (const LedgerRow& r : l.rows) {
    if (r.task_id != tag || r.remarks != "To Locker") continue;
    // With one key the row is the put's, however the ledger stored the key.
    if (keys.size() == 1) present->insert(keys.begin()->first);
    else if (keys.count(r.description)) present->insert(r.description);
  }
  return true;
}

HoldOutcome outcome_of(const LockerPutEvidence& ev, size_t k) {
  int applied = 0, unapplied = 0;
  for (int i = 0; i < kServerCount; ++i) {
    applied += ev.applied[k][i] ? 1 : 0;
    unapplied += ev.unapplied[k][i] && !ev.applied[k][i] ? 1 : 0;
  }
  return hold_outcome(applied, unapplied);
}

// The coin file a journal entry names (held, or still in its folder), with the numbers it had
// before the put. False when it is in neither place or is another coin.
bool read_old_coin(const std::string& wallet, const PutEntry& e, Coin* c) {
  std::string path;
  if (coin_hold_locate(wallet, e.folder, e.file) == HeldWhere::kHeld) {
    path = path_join(coin_hold_folder(wallet), e.file);
  } else {
    std::string dir;
    if (wallet_folder_path(wallet, e.folder, &dir) == RC_OK) path = path_join(dir, e.file);
  }
  return !path.empty() && coin_file_read(path, c) == RC_OK && c->serial_number == e.token.serial_number &&
         c->denomination == e.token.denomination;
}

// The outcome once the servers were asked: as outcome_of, and a coin no server moved while 13 or
// more answered without moving it is as it was before the put (nothing of it is in the locker).
HoldOutcome final_outcome(const LockerPutEvidence& ev, size_t k) {
  const HoldOutcome o = outcome_of(ev, k);
  if (o != HoldOutcome::kUndecided) return o;
  int applied = 0, declined = 0;
  for (int i = 0; i < kServerCount; ++i) {
    applied += ev.applied[k][i] ? 1 : 0;
    declined += ev.declined[k][i] ? 1 : 0;
  }
  return applied == 0 && declined >= kQuorum ? HoldOutcome::kNotDone : o;
}

// Completes the coins a put left split: some servers moved the coin into the locker, others
// still hold its old number, and together they reach 13. The put is sent again, under the journaled
// key, only to the servers still holding the old number; their passes join the applied ones.
void complete_split(const std::string& wallet, const PutJournal& j, LockerPutEvidence* ev) {
  for (size_t k = 0; k < j.entries.size(); ++k) {
    if (outcome_of(*ev, k) != HoldOutcome::kUndecided) continue;
    std::vector<int> holders;
    int applied = 0;
    for (int i = 0; i < kServerCount; ++i) {
      if (ev->applied[k][i]) ++applied;
      else if (ev->unapplied[k][i]) holders.push_back(i);
    }
    if (applied == 0 || holders.empty() || applied + int(holders.size()) < kQuorum) continue;
    Coin c;
    if (!read_old_coin(wallet, j.entries[k], &c)) continue;
    auto put = std::make_unique<LockerPutResult>();
    if (locker_put_again(&c, 1, j.entries[k].key, holders, put.get()) != RC_OK) continue;
    for (int i : holders) {
      if (put->accepted_by.empty() || !put->accepted_by[0][i]) continue;
      ev->applied[k][i] = true;
      ev->unapplied[k][i] = false;
    }
    log_info(CAT_CMD, "Locker put %s: coin %u sent again to %d KOVRA; %d now hold it in the locker",
             j.tag.c_str(), unsigned(c.serial_number), int(holders.size()), applied + (put->passes.empty() ? 0 : put->passes[0]));
  }
}

// Completes the evidence of the coins still undecided: a peek of each key's locker (a server
// listing the coin moved it in) and detect-hash of the coins' old numbers, read from their files
// (a server passing them still holds them).
void ask_servers(const std::string& wallet, const PutJournal& j, LockerPutEvidence* ev) {
  std::vector<size_t> open;
  for (size_t k = 0; k < j.entries.size(); ++k)
    if (outcome_of(*ev, k) == HoldOutcome::kUndecided) open.push_back(k);
  if (open.empty()) return;
  // A journaled coin cannot key the peek: the put may have changed its numbers.
  std::vector<std::pair<int8_t, uint32_t>> excluded;
  for (const PutEntry& e : j.entries) excluded.push_back({e.token.denomination, e.token.serial_number});
  std::map<std::string, std::vector<size_t>> by_key;
  for (size_t k : open) by_key[j.entries[k].key].push_back(k);
  for (const auto& [key, which] : by_key) {
    auto c = std::make_unique<LockerContents>();
    if (core_peek_locker(key, nullptr, c.get(), excluded) != RC_OK) continue;
    for (const LockerServer& s : c->servers) {
      if (s.reply != LockerReply::kSuccess) continue;
      for (size_t k : which)
        for (const LockerToken& t : s.tokens)
          if (t == j.entries[k].token) ev->applied[k][s.index] = true;
    }
  }
  std::vector<Coin> coins;
  std::vector<size_t> index;
  for (size_t k : open) {
    Coin c;
    if (!read_old_coin(wallet, j.entries[k], &c)) continue;
    // Only this run's answers count: a server that is skipped or silent must not keep the pass the
    // file remembers from before the put.
    std::fill(std::begin(c.pown_status), std::end(c.pown_status), uint8_t(POWN_UNTRIED));
    coins.push_back(c);
    index.push_back(k);
  }
  if (coins.empty()) return;
  DetectSummary summary;
  std::vector<DetectDetail> detail(coins.size());
  if (detect_hash(coins.data(), coins.size(), &summary, detail.data(), nullptr) != RC_OK) return;
  for (size_t n = 0; n < coins.size(); ++n)
    for (int i = 0; i < kServerCount; ++i)
      if (detail[n].codes[i] == POWN_AUTH_SUCCESS) ev->unapplied[index[n]][i] = true;
}

// Moves a coin the locker holds into Locker: from the holding folder, or (when it could not be
// held, or a journal of an older build names it) from its folder. True when it moved now; a coin
// in neither place was retired earlier. One that cannot move stays held.
bool retire_to_locker(const WalletLockSet& held, const std::string& wallet, const PutEntry& e) {
  switch (coin_hold_locate(wallet, e.folder, e.file)) {
    case HeldWhere::kHeld:
      return coin_hold_retire(held, wallet, e.file, WF_LOCKER) == RC_OK;
    case HeldWhere::kInOrigin:
      if (wallet_move_noreplace(wallet, e.file, e.folder, WF_LOCKER) == RC_OK) return true;
      coin_hold(held, wallet, e.folder, e.file);  // at least out of the spendable folders
      return false;
    case HeldWhere::kAbsent:
      return false;
  }
  return false;
}

}  // namespace

ResultCode locker_put_journal_write(const LockerPutSource& source, const Coin* coins, size_t count,
                                    const std::vector<std::string>& keys, std::string* path, LockerPutSum sum) {
  if (!coins || !path || source.wallet.empty() || keys.empty() || (keys.size() != 1 && keys.size() < count) ||
      source.folders.size() < count || source.files.size() < count)
    return RC_INVALID_PARAM;
  const std::string suspect = suspect_of(source.wallet);
  if (suspect.empty() || make_dirs(suspect) != RC_OK) return RC_FILE;
  uint8_t id[8];
  if (random_fill_strict(id, sizeof id) != RC_OK) return RC_ENCRYPTION;
  auto j = std::make_unique<PutJournal>();
  j->tag = source.task_id;
  j->sum = sum;
  for (size_t k = 0; k < count; ++k) {
    PutEntry e;
    e.key = keys[keys.size() == 1 ? 0 : k];
    e.folder = source.folders[k];
    e.file = source.files[k];
    e.token = {coins[k].denomination, coins[k].serial_number};
    j->entries.push_back(std::move(e));
  }
  const std::string p = path_join(suspect, kPrefix + hex_lower(id, sizeof id) + kSuffix);
  const ResultCode rc = journal_write(p, *j);
  if (rc == RC_OK) *path = p;
  return rc;
}

void locker_put_journal_done(const std::string& path) {
  if (path.empty()) return;
  if (remove_file(path) == RC_OK) {
    sync_folder_of(path);
  } else if (exists(path)) {
    log_error(CAT_CMD, "Put locker: could not remove a finished put journal");
  }
}

bool locker_put_is_journal_name(const std::string& file_name) {
  const size_t p = sizeof kPrefix - 1, s = sizeof kSuffix - 1;
  return file_name.size() > p + s && file_name.compare(0, p, kPrefix) == 0 &&
         file_name.compare(file_name.size() - s, s, kSuffix) == 0;
}

std::vector<std::string> locker_put_pending(const std::string& wallet) {
  std::vector<std::string> tags, names;
  const std::string suspect = suspect_of(wallet);
  if (list_dir(suspect, LIST_FILES, &names) != RC_OK) return tags;
  for (const std::string& n : names) {
    if (!locker_put_is_journal_name(n)) continue;
    auto j = std::make_unique<PutJournal>();
    tags.push_back(journal_read(path_join(suspect, n), j.get()) == RC_OK ? j->tag : "");
  }
  return tags;
}

bool locker_put_journal_sealed(const std::string& wallet) {
  std::vector<std::string> names;
  const std::string suspect = suspect_of(wallet);
  if (list_dir(suspect, LIST_FILES, &names) != RC_OK) return false;
  for (const std::string& n : names) {
    if (!locker_put_is_journal_name(n)) continue;
    auto j = std::make_unique<PutJournal>();
    const ResultCode rc = journal_read(path_join(suspect, n), j.get());
    if (rc == RC_LOCKED || rc == RC_KEY_UNCONFIRMED) return true;
  }
  return false;
}

namespace {

// True when the coin's file last saw server i pass it: only then does a refusal of the whole request
// show that the server still holds its old number. Where it failed or was never asked, a refusal
// proves nothing, and detect-hash of the old numbers decides.
bool passed_before(const Coin* coins, size_t k, int i) {
  return coins && pown_group(coins[k].pown_status[i]) == POWN_GROUP_AUTHENTIC;
}

}  // namespace

LockerPutEvidence locker_put_evidence(const LockerPutSumResult& put, size_t count, const Coin* coins) {
  LockerPutEvidence ev;
  ev.resize(count);
  for (int i = 0; i < kServerCount; ++i) {
    const LockerServer& s = put.servers[i];
    if (!s.responded) continue;
    for (size_t k = 0; k < count; ++k) {
      // One failing coin fails the sum of all: a refusal says per coin only what its file knew.
      if (s.reply == LockerReply::kSuccess) ev.applied[k][i] = true;
      else ev.declined[k][i] = true;
      if (s.reply != LockerReply::kSuccess && passed_before(coins, k, i)) ev.unapplied[k][i] = true;
    }
  }
  return ev;
}

LockerPutEvidence locker_put_evidence(const LockerPutResult& put, size_t count, const Coin* coins) {
  LockerPutEvidence ev;
  ev.resize(count);
  for (int i = 0; i < kServerCount; ++i) {
    const LockerServer& s = put.servers[i];
    if (!s.responded) continue;
    const bool verdict = s.status == kovra::status::kAllPass || s.status == kovra::status::kAllFail ||
                         s.status == kovra::status::kMixed;
    // A verdict whose bit field could not be read tells nothing.
    if (verdict && !s.error.empty()) continue;
    for (size_t k = 0; k < count && k < put.accepted_by.size(); ++k) {
      // A cleared bit means the number sent did not match: the server does not hold it, so the coin
      // is neither moved nor kept there.
      const bool applied = verdict && put.accepted_by[k][i];
      ev.applied[k][i] = applied;
      ev.declined[k][i] = !applied;
      if (!verdict && passed_before(coins, k, i)) ev.unapplied[k][i] = true;
    }
  }
  return ev;
}

ResultCode locker_put_hold(const LockerPutSource& source, size_t count) {
  if (!source.held || !source.held->holds(source.wallet)) {
    log_error(CAT_CMD, "Locker put: the wallet lock is not held; nothing held or sent");
    return RC_INVALID_PARAM;
  }
  const WalletLockSet& held = *source.held;
  for (size_t k = 0; k < count; ++k) {
    if (coin_hold(held, source.wallet, source.folders[k], source.files[k]) == RC_OK) continue;
    for (size_t b = 0; b < k; ++b) coin_hold_return(held, source.wallet, source.files[b], source.folders[b]);
    return RC_FILE;
  }
  return RC_OK;
}

ResultCode locker_put_settle(const WalletLockSet& held, const std::string& path, const LockerPutEvidence& evidence,
                             const LockerPutRowHook& row, LockerPutSettled* out, const LockerPutEndHook& end) {
  *out = LockerPutSettled{};
  // The wallet is the folder above Suspect.
  const std::string suspect = path.substr(0, path.rfind('/'));
  const std::string wallet = suspect.substr(0, suspect.rfind('/'));
  if (!held.holds(wallet)) {
    log_error(CAT_CMD, "Locker put: settling without the wallet lock refused; journal kept");
    return RC_INVALID_PARAM;
  }
  auto j = std::make_unique<PutJournal>();
  const ResultCode rc = journal_read(path, j.get());
  if (rc != RC_OK) return rc;
  const size_t n = j->entries.size();
  out->tag = j->tag;
  out->sum = j->sum;
  LockerPutEvidence ev = evidence;
  if (ev.applied.size() != n || ev.unapplied.size() != n || ev.declined.size() != n) ev.resize(n);
  // A coin a kill left in its folder is in flight all the same.
  for (const PutEntry& e : j->entries) coin_hold_ensure(held, wallet, e.folder, e.file);
  ask_servers(wallet, *j, &ev);
  complete_split(wallet, *j, &ev);
  std::map<std::string, uint64_t> units_of_key;
  for (size_t k = 0; k < n; ++k) {
    const PutEntry& e = j->entries[k];
    const HoldOutcome o = final_outcome(ev, k);
    out->outcome.push_back(o);
    LockerPutCoinSeen seen;
    seen.denomination = e.token.denomination;
    seen.serial_number = e.token.serial_number;
    for (int i = 0; i < kServerCount; ++i) {
      seen.applied[i] = ev.applied[k][i];
      seen.declined[i] = ev.declined[k][i] && !ev.applied[k][i];
    }
    out->coins.push_back(seen);
    if (o == HoldOutcome::kDone) {
      if (out->key.empty()) out->key = e.key;
      ++out->done;
      const uint64_t units = denomination_units(e.token.denomination);
      out->units_done += units;
      units_of_key[e.key] += units;
      out->moved += retire_to_locker(held, wallet, e) ? 1 : 0;
    } else if (o == HoldOutcome::kNotDone) {
      ++out->not_done;
      if (coin_hold_locate(wallet, e.folder, e.file) == HeldWhere::kHeld &&
          coin_hold_return(held, wallet, e.file, e.folder) == RC_OK)
        ++out->returned;
    } else {
      ++out->undecided;
    }
    if (coin_hold_locate(wallet, e.folder, e.file) == HeldWhere::kHeld) ++out->held;
  }
  log_info(CAT_CMD, "Locker put %s: %d coins in the locker, %d not put, %d undecided; %d still held",
           j->tag.c_str(), out->done, out->not_done, out->undecided, out->held);
  if (out->undecided > 0) {
    if (end) end(*out);
    return RC_OK;
  }
  // Decided: the row once per key, for what the locker holds. A row not on disk keeps the journal:
  // the next settlement writes it.
  bool rows_on_disk = true;
  if (out->units_done > 0) {
    std::set<std::string> present;
    rows_on_disk = rows_present(wallet, j->tag, units_of_key, &present);
    for (const auto& [key, units] : units_of_key) {
      if (!rows_on_disk) break;
      if (units == 0 || present.count(key)) continue;
      if (row && !row(key, j->tag, units)) rows_on_disk = false;
      else out->row_written = true;
    }
  }
  if (!rows_on_disk) {
    log_error(CAT_CMD, "Locker put %s: the ledger row could not be written; journal kept", j->tag.c_str());
    if (end) end(*out);
    return RC_OK;
  }
  if (out->held > 0) {
    log_error(CAT_CMD, "Locker put %s: %d coins could not leave the holding folder; journal kept", j->tag.c_str(),
              out->held);
    if (end) end(*out);
    return RC_OK;
  }
  out->settled = true;
  if (end) end(*out);
  locker_put_journal_done(path);
  return RC_OK;
}

ResultCode locker_put_journals(const std::string& wallet, std::vector<std::string>* paths) {
  std::vector<std::string> names;
  const std::string suspect = suspect_of(wallet);
  const ResultCode rc = list_dir(suspect, LIST_FILES, &names);
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return RC_FILE;
  for (const std::string& n : names)
    if (locker_put_is_journal_name(n)) paths->push_back(path_join(suspect, n));
  return RC_OK;
}

std::vector<std::string> locker_put_held_files(const std::string& wallet) {
  std::vector<std::string> files, names;
  const std::string suspect = suspect_of(wallet);
  if (list_dir(suspect, LIST_FILES, &names) != RC_OK) return files;
  for (const std::string& n : names) {
    if (!locker_put_is_journal_name(n)) continue;
    auto j = std::make_unique<PutJournal>();
    if (journal_read(path_join(suspect, n), j.get()) != RC_OK) continue;
    for (const PutEntry& e : j->entries)
      if (coin_hold_locate(wallet, e.folder, e.file) == HeldWhere::kHeld) files.push_back(e.file);
  }
  return files;
}
