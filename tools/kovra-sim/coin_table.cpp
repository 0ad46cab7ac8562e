#include "coin_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "sim_cipher.h"

namespace {
// File layout, version 3: "KSIMTBL3", server id (1 byte), epoch (4), coin count (4), coin records
// of denomination (1), serial (4) and number (16), locker count (4), lockers of number (16), token
// count (4) and tokens of denomination (1) and serial (4), then a CRC-32 of everything before it
// (4). Big-endian throughout. Version 2 ("KSIMTBL2") is the same without the epoch, version 1 also
// without the lockers part: both are still read (as epoch 0), and the next save writes version 3.
constexpr char kMagicV1[8] = {'K', 'S', 'I', 'M', 'T', 'B', 'L', '1'};
constexpr char kMagicV2[8] = {'K', 'S', 'I', 'M', 'T', 'B', 'L', '2'};
constexpr char kMagicV3[8] = {'K', 'S', 'I', 'M', 'T', 'B', 'L', '3'};
constexpr size_t kRecord = 1 + 4 + kAnBytes;
constexpr size_t kToken = 1 + 4;

// Log layout: "KSIMLOG1", server id (1), the epoch of the file it follows (4); then one entry per
// changing request: change count (4), changes of kind (1: 1 set, 0 forgotten), denomination (1),
// serial (4) and number (16, zeros when forgotten), then a CRC-32 of the entry (4). A torn last
// entry (a kill in the middle of a write) fails its check and ends the replay.
constexpr char kLogMagic[8] = {'K', 'S', 'I', 'M', 'L', 'O', 'G', '1'};
constexpr size_t kLogHeader = 8 + 1 + 4;
constexpr size_t kLogChange = 1 + kRecord;
// A log is folded into its file once it is this much larger than the file would be.
constexpr uint64_t kLogSlack = 64 * 1024;

std::string log_file(const std::string& folder, int server) {
  char name[32];
  std::snprintf(name, sizeof name, "/server_%02d.log", server);
  return folder + name;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Written through a temporary file and a rename, so a killed simulator leaves the old table or
// the new one; no fsync, since only a process death (not a power loss) has to be survived and
// tests mint often.
DurableOptions quick_write() {
  DurableOptions o;
  o.sync = false;
  return o;
}

std::string server_file(const std::string& folder, int server) {
  char name[32];
  std::snprintf(name, sizeof name, "/server_%02d.dat", server);
  return folder + name;
}

bool read_all(const std::string& path, std::vector<uint8_t>* out, bool* missing) {
  *missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    struct stat st{};
    *missing = stat(path.c_str(), &st) != 0;
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}
}  // namespace

const Secret* CoinEdit::find(SimCoinId id) const {
  auto it = coins_->find(id);
  return it == coins_->end() ? nullptr : &it->second;
}

bool CoinEdit::set(SimCoinId id, const Secret& an) {
  auto it = coins_->find(id);
  if (it == coins_->end() || an.size() != kAnBytes) return false;
  undo_.emplace(id, it->second);  // keeps the first, pre-edit number
  it->second = an;
  return true;
}

bool CoinEdit::install(SimCoinId id, const Secret& an) {
  if (an.size() != kAnBytes) return false;
  auto it = coins_->find(id);
  if (it == coins_->end()) {
    created_.insert(id);
    coins_->emplace(id, an);
    return true;
  }
  if (!created_.count(id)) undo_.emplace(id, it->second);
  it->second = an;
  return true;
}

bool CoinEdit::remove(SimCoinId id) {
  auto it = coins_->find(id);
  if (it == coins_->end()) return false;
  if (created_.erase(id) == 0) undo_.emplace(id, it->second);
  coins_->erase(it);
  return true;
}

const std::set<SimCoinId>* CoinEdit::locker(const LockerNumber& number) const {
  auto it = lockers_->find(number);
  return it == lockers_->end() ? nullptr : &it->second;
}

void CoinEdit::keep_lockers() {
  if (locker_undo_touched_) return;
  locker_undo_ = *lockers_;
  locker_undo_touched_ = true;
}

void CoinEdit::locker_put(const LockerNumber& number, SimCoinId coin) {
  keep_lockers();
  for (auto& [other, coins] : *lockers_)
    if (other != number) coins.erase(coin);
  (*lockers_)[number].insert(coin);
}

std::vector<SimCoinId> CoinEdit::locker_take(const LockerNumber& number, size_t limit) {
  std::vector<SimCoinId> out;
  auto it = lockers_->find(number);
  if (it == lockers_->end() || it->second.empty() || limit == 0) return out;
  keep_lockers();
  auto& coins = it->second;
  while (!coins.empty() && out.size() < limit) {
    out.push_back(*coins.begin());
    coins.erase(coins.begin());
  }
  return out;
}

bool CoinEdit::locker_release(SimCoinId coin) {
  for (auto& [number, coins] : *lockers_) {
    if (!coins.count(coin)) continue;
    keep_lockers();
    lockers_->at(number).erase(coin);
    return true;
  }
  return false;
}

void CoinEdit::roll_back() {
  for (auto& [id, an] : undo_) (*coins_)[id] = std::move(an);
  for (const SimCoinId& id : created_) coins_->erase(id);
  if (locker_undo_touched_) *lockers_ = std::move(locker_undo_);
  undo_.clear();
  created_.clear();
  locker_undo_touched_ = false;
}

CoinTable::CoinTable()
    : tables_(kSimServers),
      lockers_(kSimServers),
      dirty_(kSimServers, false),
      epoch_(kSimServers, 0),
      log_fd_(kSimServers, -1),
      log_bytes_(kSimServers, 0) {}

CoinTable::~CoinTable() {
  for (int fd : log_fd_)
    if (fd >= 0) ::close(fd);
}

ResultCode CoinTable::load_server_file(const std::string& path, int server, std::map<SimCoinId, Secret>* out,
                                       LockerMap* lockers, uint32_t* epoch) const {
  *epoch = 0;
  std::vector<uint8_t> bytes;
  bool missing = false;
  if (!read_all(path, &bytes, &missing)) return missing ? RC_OK : RC_FILE;
  ResultCode rc = RC_CORRUPT_FILE;
  const bool v1 = bytes.size() >= 8 && std::memcmp(bytes.data(), kMagicV1, 8) == 0;
  const bool v3 = bytes.size() >= 8 && std::memcmp(bytes.data(), kMagicV3, 8) == 0;
  const bool v2 = v3 || (bytes.size() >= 8 && std::memcmp(bytes.data(), kMagicV2, 8) == 0);
  const size_t head = v3 ? 13 : 9;
  // Every count is checked against the bytes left before it is trusted, so a damaged file is
  // refused rather than read past its end.
  if ((v1 || v2) && bytes.size() >= head + 8 && bytes[8] == server &&
      sim_crc32(bytes.data(), bytes.size() - 4) == be32(&bytes[bytes.size() - 4])) {
    if (v3) *epoch = be32(&bytes[9]);
    const uint8_t* p = &bytes[head];
    const uint8_t* end = bytes.data() + bytes.size() - 4;
    auto left = [&] { return size_t(end - p); };
    bool ok = left() >= 4;
    uint32_t count = ok ? be32(p) : 0;
    if (ok) p += 4;
    ok = ok && left() / kRecord >= count;
    for (uint32_t i = 0; ok && i < count; ++i, p += kRecord) {
      SimCoinId id{static_cast<int8_t>(p[0]), be32(p + 1)};
      (*out)[id] = Secret(p + 5, kAnBytes);
    }
    if (ok && v2) {
      ok = left() >= 4;
      uint32_t n_lockers = ok ? be32(p) : 0;
      if (ok) p += 4;
      for (uint32_t l = 0; ok && l < n_lockers; ++l) {
        ok = left() >= kLockerNumberBytes + 4;
        if (!ok) break;
        LockerNumber number;
        std::memcpy(number.data(), p, kLockerNumberBytes);
        uint32_t tokens = be32(p + kLockerNumberBytes);
        p += kLockerNumberBytes + 4;
        ok = left() / kToken >= tokens;
        std::set<SimCoinId>& coins = (*lockers)[number];
        for (uint32_t t = 0; ok && t < tokens; ++t, p += kToken) coins.insert({static_cast<int8_t>(p[0]), be32(p + 1)});
      }
    }
    if (ok && left() == 0) rc = RC_OK;
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return rc;
}

ResultCode CoinTable::replay_log(const std::string& folder, int server, uint32_t epoch,
                                 std::map<SimCoinId, Secret>* coins, bool* replayed) const {
  *replayed = false;
  std::vector<uint8_t> bytes;
  bool missing = false;
  if (!read_all(log_file(folder, server), &bytes, &missing)) return missing ? RC_OK : RC_FILE;
  // A log of another epoch was folded into its file already (or belongs to an older one).
  if (bytes.size() < kLogHeader || std::memcmp(bytes.data(), kLogMagic, 8) != 0 || bytes[8] != server ||
      be32(&bytes[9]) != epoch)
    return RC_OK;
  size_t at = kLogHeader;
  while (bytes.size() - at >= 8) {
    const uint32_t n = be32(&bytes[at]);
    if ((bytes.size() - at - 8) / kLogChange < n) break;
    const size_t len = 4 + size_t(n) * kLogChange;
    if (sim_crc32(&bytes[at], len) != be32(&bytes[at + len])) break;
    for (const uint8_t* p = &bytes[at + 4]; p < &bytes[at + len]; p += kLogChange) {
      const SimCoinId id{static_cast<int8_t>(p[1]), be32(p + 2)};
      if (p[0] == 1)
        (*coins)[id] = Secret(p + 6, kAnBytes);
      else
        coins->erase(id);
    }
    *replayed = true;
    at += len + 4;
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return RC_OK;
}

ResultCode CoinTable::open(const std::string& folder) {
  if (make_dirs(folder) != RC_OK) return RC_FILE;
  std::vector<std::map<SimCoinId, Secret>> loaded(kSimServers);
  std::vector<LockerMap> loaded_lockers(kSimServers);
  std::vector<uint32_t> epochs(kSimServers, 0);
  std::vector<bool> replayed(kSimServers, false);
  for (int s = 0; s < kSimServers; ++s) {
    uint32_t epoch = 0;
    ResultCode rc = load_server_file(server_file(folder, s), s, &loaded[s], &loaded_lockers[s], &epoch);
    if (rc != RC_OK) return rc;
    bool r = false;
    rc = replay_log(folder, s, epoch, &loaded[s], &r);
    if (rc != RC_OK) return rc;
    epochs[s] = epoch;
    replayed[s] = r;
  }
  uint32_t next = 1;
  std::vector<uint8_t> meta;
  bool missing = false;
  if (read_all(folder + "/meta.txt", &meta, &missing)) {
    std::string text(meta.begin(), meta.end());
    unsigned long v = 0;
    if (std::sscanf(text.c_str(), "next_serial=%lu", &v) != 1 || v == 0 || v > 0xFFFFFFFFul)
      return RC_CORRUPT_FILE;
    next = uint32_t(v);
  } else if (!missing) {
    return RC_FILE;
  }
  // A lost or stale meta file must never hand out a serial that a server already uses.
  uint64_t after_highest = next;
  for (const auto& t : loaded)
    for (const auto& [id, an] : t) after_highest = std::max<uint64_t>(after_highest, uint64_t(id.serial) + 1);
  next = after_highest > 0xFFFFFFFFull ? 0 : uint32_t(after_highest);
  std::lock_guard<std::mutex> lock(mu_);
  folder_ = folder;
  tables_ = std::move(loaded);
  lockers_ = std::move(loaded_lockers);
  dirty_.assign(kSimServers, false);
  epoch_ = std::move(epochs);
  for (int& fd : log_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  log_bytes_.assign(kSimServers, 0);
  next_serial_ = next;
  meta_dirty_ = false;
  // A replayed log is folded into its file now, so appends start from a clean log.
  for (int s = 0; s < kSimServers; ++s)
    if (replayed[s] && save_server_locked(s) != RC_OK) dirty_[s] = true;
  return RC_OK;
}

ResultCode CoinTable::reset_log_locked(int server) {
  if (log_fd_[server] < 0) {
    log_fd_[server] = ::open(log_file(folder_, server).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd_[server] < 0) return RC_FILE;
  }
  uint8_t head[kLogHeader];
  std::memcpy(head, kLogMagic, 8);
  head[8] = uint8_t(server);
  put_be32(head + 9, epoch_[server]);
  if (::ftruncate(log_fd_[server], 0) != 0 || !write_all(log_fd_[server], head, sizeof head)) return RC_FILE;
  log_bytes_[server] = kLogHeader;
  return RC_OK;
}

ResultCode CoinTable::log_edit_locked(int server, const CoinEdit& edit) {
  if (log_bytes_[server] > kLogSlack + 2 * tables_[server].size() * kRecord) return save_server_locked(server);
  if (log_bytes_[server] == 0 && reset_log_locked(server) != RC_OK) return RC_FILE;
  std::set<SimCoinId> touched(edit.created_.begin(), edit.created_.end());
  for (const auto& [id, an] : edit.undo_) touched.insert(id);
  std::vector<uint8_t> bytes(4 + touched.size() * kLogChange + 4, 0);
  put_be32(bytes.data(), uint32_t(touched.size()));
  uint8_t* p = &bytes[4];
  for (const SimCoinId& id : touched) {
    auto it = tables_[server].find(id);
    p[0] = it == tables_[server].end() ? 0 : 1;
    p[1] = uint8_t(id.denomination);
    put_be32(p + 2, id.serial);
    if (p[0] == 1) std::memcpy(p + 6, it->second.data(), kAnBytes);
    p += kLogChange;
  }
  put_be32(p, sim_crc32(bytes.data(), bytes.size() - 4));
  const bool ok = write_all(log_fd_[server], bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok) return RC_FILE;
  log_bytes_[server] += bytes.size();
  return RC_OK;
}

ResultCode CoinTable::save_server_locked(int server) {
  const auto& t = tables_[server];
  const LockerMap& lockers = lockers_[server];
  size_t size = 17 + t.size() * kRecord + 4 + 4;
  for (const auto& [number, coins] : lockers) size += kLockerNumberBytes + 4 + coins.size() * kToken;
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), kMagicV3, 8);
  bytes[8] = uint8_t(server);
  put_be32(&bytes[9], epoch_[server] + 1);
  put_be32(&bytes[13], uint32_t(t.size()));
  uint8_t* p = &bytes[17];
  for (const auto& [id, an] : t) {
    p[0] = uint8_t(id.denomination);
    put_be32(p + 1, id.serial);
    std::memcpy(p + 5, an.data(), kAnBytes);
    p += kRecord;
  }
  put_be32(p, uint32_t(lockers.size()));
  p += 4;
  for (const auto& [number, coins] : lockers) {
    std::memcpy(p, number.data(), kLockerNumberBytes);
    put_be32(p + kLockerNumberBytes, uint32_t(coins.size()));
    p += kLockerNumberBytes + 4;
    for (const SimCoinId& id : coins) {
      p[0] = uint8_t(id.denomination);
      put_be32(p + 1, id.serial);
      p += kToken;
    }
  }
  put_be32(p, sim_crc32(bytes.data(), bytes.size() - 4));
  ResultCode rc = durable_write(server_file(folder_, server), bytes.data(), bytes.size(), quick_write());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (rc != RC_OK) return rc;
  // The log now belongs to the old epoch: it is never replayed again, and the next append
  // starts it afresh.
  ++epoch_[server];
  log_bytes_[server] = 0;
  return RC_OK;
}

ResultCode CoinTable::save() {
  std::lock_guard<std::mutex> lock(mu_);
  if (folder_.empty()) return RC_OK;
  for (int s = 0; s < kSimServers; ++s) {
    if (!dirty_[s]) continue;
    ResultCode rc = save_server_locked(s);
    if (rc != RC_OK) return rc;
    dirty_[s] = false;
  }
  if (meta_dirty_) {
    std::string text = "next_serial=" + std::to_string(next_serial_) + "\n";
    ResultCode rc = durable_write(folder_ + "/meta.txt", text, quick_write());
    if (rc != RC_OK) return rc;
    meta_dirty_ = false;
  }
  return RC_OK;
}

bool CoinTable::lookup(int server, SimCoinId id, Secret* an) const {
  if (server < 0 || server >= kSimServers) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tables_[server].find(id);
  if (it == tables_[server].end()) return false;
  if (an) *an = it->second;
  return true;
}

ResultCode CoinTable::modify(int server, const std::function<void(CoinEdit&)>& change) {
  if (server < 0 || server >= kSimServers) return RC_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(mu_);
  CoinEdit edit(&tables_[server], &lockers_[server]);
  change(edit);
  if (!edit.changed()) return RC_OK;
  if (!folder_.empty()) {
    // On disk before the answer leaves: the changed coins appended to the server's log, or the
    // whole file when lockers changed or earlier puts are not saved yet. A failed append may leave
    // a torn entry, so the next change saves the whole file.
    const bool whole = dirty_[server] || edit.locker_undo_touched_;
    ResultCode rc = whole ? save_server_locked(server) : log_edit_locked(server, edit);
    if (rc != RC_OK) {
      edit.roll_back();
      dirty_[server] = true;
      return rc;
    }
    dirty_[server] = false;
  }
  // A created coin moves the serial counter past it, as put() does; the meta file follows at the
  // next save, and a load raises the counter past every held serial anyway.
  for (const SimCoinId& id : edit.created_) {
    if (next_serial_ != 0 && id.serial >= next_serial_) {
      next_serial_ = id.serial == 0xFFFFFFFFu ? 0 : id.serial + 1;
      meta_dirty_ = true;
    }
  }
  return RC_OK;
}

bool CoinTable::contains(int server, SimCoinId id) const { return lookup(server, id, nullptr); }

bool CoinTable::put(int server, SimCoinId id, const Secret& an) {
  if (server < 0 || server >= kSimServers || an.size() != kAnBytes) return false;
  std::lock_guard<std::mutex> lock(mu_);
  tables_[server][id] = an;
  dirty_[server] = true;
  if (id.serial >= next_serial_) {
    next_serial_ = id.serial == 0xFFFFFFFFu ? 0 : id.serial + 1;
    meta_dirty_ = true;
  }
  return true;
}

bool CoinTable::erase(int server, SimCoinId id) {
  if (server < 0 || server >= kSimServers) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (tables_[server].erase(id) == 0) return false;
  dirty_[server] = true;
  return true;
}

bool CoinTable::locker(int server, const LockerNumber& number, std::vector<SimCoinId>* coins) const {
  if (server < 0 || server >= kSimServers) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lockers_[server].find(number);
  if (it == lockers_[server].end()) return false;
  if (coins) coins->assign(it->second.begin(), it->second.end());
  return true;
}

std::vector<LockerNumber> CoinTable::lockers_with_prefix(int server, const uint8_t* prefix5) const {
  std::vector<LockerNumber> out;
  if (server < 0 || server >= kSimServers) return out;
  std::lock_guard<std::mutex> lock(mu_);
  LockerNumber low{};
  std::memcpy(low.data(), prefix5, 5);
  for (auto it = lockers_[server].lower_bound(low);
       it != lockers_[server].end() && std::memcmp(it->first.data(), prefix5, 5) == 0; ++it)
    out.push_back(it->first);
  return out;
}

LockerMap CoinTable::lockers(int server) const {
  if (server < 0 || server >= kSimServers) return {};
  std::lock_guard<std::mutex> lock(mu_);
  return lockers_[server];
}

std::vector<std::pair<int8_t, uint32_t>> CoinTable::counts(int server) const {
  std::vector<std::pair<int8_t, uint32_t>> out;
  if (server < 0 || server >= kSimServers) return out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, an] : tables_[server]) {
    if (out.empty() || out.back().first != id.denomination) out.push_back({id.denomination, 0});
    ++out.back().second;
  }
  return out;
}

size_t CoinTable::size(int server) const {
  if (server < 0 || server >= kSimServers) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  return tables_[server].size();
}

uint32_t CoinTable::allocate_serials(uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (n == 0 || next_serial_ == 0 || uint64_t(next_serial_) + n - 1 > 0xFFFFFFFFull) return 0;
  uint32_t first = next_serial_;
  uint64_t after = uint64_t(first) + n;
  next_serial_ = after > 0xFFFFFFFFull ? 0 : uint32_t(after);
  meta_dirty_ = true;
  return first;
}

uint32_t CoinTable::next_serial() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_serial_;
}

void CoinTable::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : tables_) t.clear();
  for (auto& l : lockers_) l.clear();
  dirty_.assign(kSimServers, true);
  next_serial_ = 1;
  meta_dirty_ = true;
}
