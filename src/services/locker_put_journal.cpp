#include "services/locker_put_journal.h"

#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/server_array.h"
#include "coins/denomination.h"
#include "coins/ledger.h"
#include "coins/wallet.h"
#include "runtime/fs.h"
#include "runtime/log.h"
#include "services/locker.h"
#include "services/locker_coins.h"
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
  return at == end ? RC_OK : RC_CORRUPT_FILE;
}

// True when the ledger already holds the put's "To Locker" row (the caller wrote it before a kill
// took the journal's removal).
bool row_present(const std::string& wallet, const std::string& tag) {
  LedgerContents l;
  if (ledger_read(wallet, &l) != RC_OK) return false;
  for (const LedgerRow& r : l.rows)
    if (r.task_id == tag && r.remarks == "To Locker") return true;
  return false;
}

// Finishes one journal; false when it must stay for the next boot.
bool finish(const std::string& wallet, const std::string& path, const PutJournal& j, const LockerPutRowHook& hook,
            LockerPutRecovered* r) {
  // One peek per locker key the journal names.
  std::map<std::string, std::vector<size_t>> by_key;
  for (size_t k = 0; k < j.entries.size(); ++k) by_key[j.entries[k].key].push_back(k);
  std::vector<bool> listed(j.entries.size(), false);
  // A journaled coin cannot key the peek: the put may have changed its numbers.
  std::vector<std::pair<int8_t, uint32_t>> excluded;
  for (const PutEntry& e : j.entries) excluded.push_back({e.token.denomination, e.token.serial_number});
  for (const auto& [key, which] : by_key) {
    auto c = std::make_unique<LockerContents>();
    const ResultCode rc = core_peek_locker(key, nullptr, c.get(), excluded);
    if (rc != RC_OK || c->success_count < kQuorum) {
      log_error(CAT_CMD, "Locker put recovery: peek of locker '%s' reached %d/%d KOVRA; journal kept for the next start",
                locker_key_short(key).c_str(), c->success_count, kServerCount);
      return false;
    }
    for (size_t k : which) {
      int servers = 0;
      for (const LockerServer& s : c->servers) {
        if (s.reply != LockerReply::kSuccess) continue;
        for (const LockerToken& t : s.tokens)
          if (t == j.entries[k].token) {
            ++servers;
            break;
          }
      }
      listed[k] = servers >= kQuorum;
    }
  }
  // Listed coins still in Bank or Fracked go to Locker (or quarantine), exactly as the put's own end
  // does; listed coins already gone from there were retired before the kill.
  LockerSelection sel;
  std::map<std::string, uint64_t> units_of_key;
  for (size_t k = 0; k < j.entries.size(); ++k) {
    if (!listed[k]) continue;
    const PutEntry& e = j.entries[k];
    ++r->coins_listed;
    const uint64_t units = denomination_units(e.token.denomination);
    r->units += units;
    units_of_key[e.key] += units;
    std::string folder;
    if (wallet_folder_path(wallet, e.folder, &folder) != RC_OK || !exists(path_join(folder, e.file))) continue;
    Coin c;
    c.denomination = e.token.denomination;
    c.serial_number = e.token.serial_number;
    sel.coins.push_back(c);
    sel.folders.push_back(e.folder);
    sel.files.push_back(e.file);
  }
  if (!sel.coins.empty()) {
    LockerRetire retired;
    locker_retire_coins(wallet, sel, {}, &retired);
    r->coins_moved = retired.moved;
    if (!retired.stranded.empty()) {
      log_error(CAT_CMD, "Locker put recovery: %d coin files could not be retired; journal kept",
                int(retired.stranded.size()));
      return false;
    }
  }
  if (r->units > 0 && !row_present(wallet, j.tag)) {
    for (const auto& [key, units] : units_of_key) {
      if (hook) hook(key, j.tag, units);
      r->row_written = true;
    }
  }
  locker_put_journal_done(path);
  return true;
}

}  // namespace

ResultCode locker_put_journal_write(const LockerPutSource& source, const Coin* coins, size_t count,
                                    const std::vector<std::string>& keys, std::string* path) {
  if (!coins || !path || source.wallet.empty() || keys.empty() || (keys.size() != 1 && keys.size() < count) ||
      source.folders.size() < count || source.files.size() < count)
    return RC_INVALID_PARAM;
  const std::string suspect = suspect_of(source.wallet);
  if (suspect.empty() || make_dirs(suspect) != RC_OK) return RC_FILE;
  uint8_t id[8];
  if (random_fill_strict(id, sizeof id) != RC_OK) return RC_ENCRYPTION;
  auto j = std::make_unique<PutJournal>();
  j->tag = source.task_id;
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

ResultCode locker_put_recover(const std::string& wallet, const LockerPutRowHook& hook,
                              std::vector<LockerPutRecovered>* out) {
  std::vector<std::string> names;
  const std::string suspect = suspect_of(wallet);
  const ResultCode rc = list_dir(suspect, LIST_FILES, &names);
  if (rc == RC_NOT_FOUND) return RC_OK;
  if (rc != RC_OK) return RC_FILE;
  for (const std::string& n : names) {
    if (!locker_put_is_journal_name(n)) continue;
    const std::string path = path_join(suspect, n);
    auto j = std::make_unique<PutJournal>();
    LockerPutRecovered r;
    if (journal_read(path, j.get()) != RC_OK) {
      log_error(CAT_CMD, "Locker put recovery: journal %s unreadable; kept", n.c_str());
      out->push_back(r);
      continue;
    }
    r.tag = j->tag;
    r.settled = finish(wallet, path, *j, hook, &r);
    log_info(CAT_CMD, "Locker put recovery: %d coins in the locker, %d moved to Locker, %s", r.coins_listed,
             r.coins_moved, r.settled ? "settled" : "journal kept");
    out->push_back(std::move(r));
  }
  return RC_OK;
}
