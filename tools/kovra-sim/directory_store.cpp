/*
 * Keeps one directory per simulated server in memory behind a mutex and mirrors each one to its
 * own big-endian file ending in a CRC-32. open reads and decodes every file before swapping the
 * results in. modify runs a caller's change under the lock, rewrites that server's file through
 * durable_write, and restores the old copy when the write fails; read lends a const view under the
 * same lock. encode and decode walk the fields in the same order, so a layout change must touch
 * both. SimClock, with its own lock, and the stamp and shard helpers sit beside the store.
 */
#include "directory_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "sim_cipher.h"

namespace {
// File layout, big-endian: "KSIMDRD1", the server id (1), the purge horizon (8), then the users,
// the lists and the server records, each section a 4-byte count followed by its items, and a
// CRC-32 of everything before it (4).
//   user:   denomination (1), serial (4), deleted (1), fee (8), symbols (2), class_rejection (1),
//           created_at (8), updated_at (8), first name (1 + F), last name (1 + L), description (2 + D)
//   list:   owner denomination (1), owner serial (4), entry count (4), entries of denomination (1),
//           serial (4), list type (1)
//   server: role (1), denomination (1), serial (4), created_at, updated_at, last_seen_at (8 each),
//           withdrawn (1), TLV count (2), TLV bytes (4 + N)
constexpr char kMagic[8] = {'K', 'S', 'I', 'M', 'D', 'R', 'D', '1'};

std::string directory_file(const std::string& folder, int server) {
  char name[32];
  // Server 3 gives folder + "/drd_03.dat"; the id is zero-padded to two digits.
  std::snprintf(name, sizeof name, "/drd_%02d.dat", server);
  return folder + name;
}

// Appends big-endian values to a growing buffer, building each wider write from two narrower
// halves, so i64(-1) adds eight 0xFF bytes.
class Writer {
 public:
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) {
    u8(uint8_t(v >> 8));
    u8(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
  }
  void i64(int64_t v) {
    u32(uint32_t(uint64_t(v) >> 32));
    u32(uint32_t(uint64_t(v)));
  }
  void text8(const std::string& s) {
    u8(uint8_t(s.size()));
    bytes(s.data(), s.size());
  }
  void bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), b, b + n);
  }
  std::vector<uint8_t>& out() { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// Reads until the first short field; `ok` stays false from then on.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  uint8_t u8() { return take(1) ? p_[at_ - 1] : 0; }
  uint16_t u16() { return take(2) ? be16(p_ + at_ - 2) : 0; }
  uint32_t u32() { return take(4) ? be32(p_ + at_ - 4) : 0; }
  int64_t i64() {
    uint64_t hi = u32();
    // hi is read in its own statement so the first four bytes are always the high word; two u32
    // calls in one expression would run in unspecified order.
    return int64_t(hi << 32 | u32());
  }
  std::string text(size_t n) { return take(n) ? std::string((const char*)p_ + at_ - n, n) : std::string(); }
  std::vector<uint8_t> bytes(size_t n) {
    return take(n) ? std::vector<uint8_t>(p_ + at_ - n, p_ + at_) : std::vector<uint8_t>();
  }
  bool done() const { return at_ == n_; }

 private:
  // at_ never exceeds n_, so n_ - at_ cannot wrap. Once a take fails, every later read returns
  // zero or empty.
  bool take(size_t n) {
    if (!ok_ || n_ - at_ < n) return ok_ = false;
    at_ += n;
    return true;
  }
  const uint8_t* p_;
  size_t n_, at_ = 0;
  bool ok_ = true;
};

std::vector<uint8_t> encode(int server, const ServerDirectory& d) {
  Writer w;
  w.bytes(kMagic, sizeof kMagic);
  w.u8(uint8_t(server));
  w.i64(d.purge_horizon);
  w.u32(uint32_t(d.users.size()));
  for (const auto& [id, u] : d.users) {
    w.u8(uint8_t(u.denomination));
    w.u32(u.serial);
    w.u8(u.deleted ? 1 : 0);
    w.i64(int64_t(u.fee));
    w.u8(u.first_symbol);
    w.u8(u.second_symbol);
    w.u8(uint8_t(u.class_rejection));
    w.i64(u.created_at);
    w.i64(u.updated_at);
    w.text8(u.first_name);
    w.text8(u.last_name);
    w.u16(uint16_t(u.description.size()));
    w.bytes(u.description.data(), u.description.size());
  }
  w.u32(uint32_t(d.lists.size()));
  for (const auto& [owner, entries] : d.lists) {
    w.u8(uint8_t(owner.denomination));
    w.u32(owner.serial);
    w.u32(uint32_t(entries.size()));
    for (const auto& [id, type] : entries) {
      w.u8(uint8_t(id.denomination));
      w.u32(id.serial);
      w.u8(type);
    }
  }
  w.u32(uint32_t(d.servers.size()));
  for (const auto& [key, s] : d.servers) {
    w.u8(s.role);
    w.u8(uint8_t(s.denomination));
    w.u32(s.serial);
    w.i64(s.created_at);
    w.i64(s.updated_at);
    w.i64(s.last_seen_at);
    w.u8(s.withdrawn ? 1 : 0);
    w.u16(s.tlv_count);
    w.u32(uint32_t(s.tlvs.size()));
    w.bytes(s.tlvs.data(), s.tlvs.size());
  }
  // The CRC covers every byte written so far, magic included, and is appended last. Maps iterate
  // in key order, so the same directory always encodes to the same bytes.
  uint32_t crc = sim_crc32(w.out().data(), w.out().size());
  w.u32(crc);
  return std::move(w.out());
}

ResultCode decode(int server, const std::vector<uint8_t>& b, ServerDirectory* d) {
  // The shortest accepted file is 13 bytes: the magic, the server byte and the CRC. The CRC is
  // checked over all but the last four bytes before any field is parsed.
  if (b.size() < sizeof kMagic + 5 || std::memcmp(b.data(), kMagic, sizeof kMagic) != 0 ||
      sim_crc32(b.data(), b.size() - 4) != be32(&b[b.size() - 4]))
    return RC_CORRUPT_FILE;
  Reader r(b.data() + sizeof kMagic, b.size() - sizeof kMagic - 4);
  // The stored id must match the slot being loaded, so a file placed under another server's name
  // is refused.
  if (r.u8() != server) return RC_CORRUPT_FILE;
  d->purge_horizon = r.i64();
  // Each loop stops once a read runs short, so a count larger than the data ends where the data
  // ends. A later duplicate key replaces the earlier entry.
  for (uint32_t i = 0, n = r.u32(); r.ok() && i < n; ++i) {
    DrdSimUser u;
    u.denomination = int8_t(r.u8());
    u.serial = r.u32();
    u.deleted = r.u8() != 0;
    u.fee = uint64_t(r.i64());
    u.first_symbol = r.u8();
    u.second_symbol = r.u8();
    u.class_rejection = int8_t(r.u8());
    u.created_at = r.i64();
    u.updated_at = r.i64();
    u.first_name = r.text(r.u8());
    u.last_name = r.text(r.u8());
    u.description = r.text(r.u16());
    d->users[{u.denomination, u.serial}] = u;
  }
  for (uint32_t i = 0, n = r.u32(); r.ok() && i < n; ++i) {
    SimCoinId owner{int8_t(r.u8()), r.u32()};
    // Taking the owner's map before its entries are read keeps an owner whose list is empty.
    auto& entries = d->lists[owner];
    for (uint32_t k = 0, m = r.u32(); r.ok() && k < m; ++k) {
      SimCoinId id{int8_t(r.u8()), r.u32()};
      entries[id] = r.u8();
    }
  }
  for (uint32_t i = 0, n = r.u32(); r.ok() && i < n; ++i) {
    DrdSimServer s;
    s.role = r.u8();
    s.denomination = int8_t(r.u8());
    s.serial = r.u32();
    s.created_at = r.i64();
    s.updated_at = r.i64();
    s.last_seen_at = r.i64();
    s.withdrawn = r.u8() != 0;
    s.tlv_count = r.u16();
    s.tlvs = r.bytes(r.u32());
    d->servers[{s.role, s.denomination, s.serial}] = s;
  }
  // A short read and bytes left over before the CRC both count as corruption. *d may be partly
  // filled on failure; open then discards it.
  return r.ok() && r.done() ? RC_OK : RC_CORRUPT_FILE;
}

int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int64_t SimClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frozen_ ? at_ : real_now();
}

void SimClock::set(int64_t seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  frozen_ = true;
  at_ = seconds;
}

void SimClock::advance(int64_t seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  // From a running clock the step starts at real time: real time 1000 with advance(60) freezes the
  // clock at 1060.
  at_ = (frozen_ ? at_ : real_now()) + seconds;
  frozen_ = true;
}

bool SimClock::frozen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frozen_;
}

// now 100 with previous 100 gives 101; now 100 with previous 99 gives 100.
int64_t drd_next_stamp(int64_t now, int64_t previous) { return now > previous ? now : previous + 1; }

int64_t drd_user_stamp(const ServerDirectory& d, SimCoinId key, int64_t now) {
  // Orders (time, key) pairs: the later time wins, and on equal times the larger key is later.
  auto later = [](int64_t t1, SimCoinId k1, int64_t t2, SimCoinId k2) {
    if (t1 != t2) return t1 > t2;
    return k2 < k1;
  };
  bool any = false;
  int64_t newest_at = 0;
  SimCoinId newest_key;
  for (const auto& [id, u] : d.users) {
    if (!any || later(u.updated_at, id, newest_at, newest_key)) {
      newest_at = u.updated_at;
      newest_key = id;
      any = true;
    }
  }
  // Suppose the newest entry is (500, B). A change to key A < B at now 500 gets 501, and a change
  // to key C > B gets 500. An empty directory gets now, and any result is raised to the purge
  // horizon.
  int64_t stamp = !any || later(now, key, newest_at, newest_key) ? now : newest_at + 1;
  return std::max(stamp, d.purge_horizon);
}

// Serial 37 among 5 shards is shard 2; a count of zero or less acts like one shard.
int drd_shard_of(uint32_t serial, int shards) { return shards <= 1 ? 0 : int(serial % uint32_t(shards)); }

ResultCode DirectoryStore::open(const std::string& folder) {
  if (make_dirs(folder) != RC_OK) return RC_FILE;
  std::vector<ServerDirectory> loaded(kSimServers);
  for (int s = 0; s < kSimServers; ++s) {
    std::string path = directory_file(folder, s);
    std::ifstream in(path, std::ios::binary);
    // A file that exists but cannot be opened is an error; a path stat cannot find is taken as
    // never written.
    if (!in) {
      struct stat st{};
      if (stat(path.c_str(), &st) != 0) continue;  // never written: an empty directory
      return RC_FILE;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return RC_FILE;
    ResultCode rc = decode(s, bytes, &loaded[s]);
    if (rc != RC_OK) return rc;
  }
  // Every file is read and decoded before the lock is taken. Any failure returns before this
  // point, leaving the previous directories and folder in place.
  std::lock_guard<std::mutex> lock(mu_);
  folder_ = folder;
  dirs_ = std::move(loaded);
  return RC_OK;
}

ResultCode DirectoryStore::save_locked(int server) const {
  // Until open sets a folder, the store lives in memory only and every save succeeds at once. The
  // caller must hold mu_.
  if (folder_.empty()) return RC_OK;
  std::vector<uint8_t> bytes = encode(server, dirs_[server]);
  // Like the coin table: a rename without fsync, since only a killed process must be survived.
  DurableOptions quick;
  quick.sync = false;
  return durable_write(directory_file(folder_, server), bytes.data(), bytes.size(), quick);
}

ResultCode DirectoryStore::modify(int server, const std::function<bool(ServerDirectory&)>& change) {
  if (server < 0 || server >= kSimServers) return RC_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(mu_);
  // The whole directory is copied so that a failed save can put it back; the copy costs time in
  // proportion to the directory's size.
  ServerDirectory before = dirs_[server];
  // A change that returns false is neither saved nor undone, so it must leave the directory
  // untouched.
  if (!change(dirs_[server])) return RC_OK;
  ResultCode rc = save_locked(server);
  if (rc != RC_OK) dirs_[server] = std::move(before);
  return rc;
}

void DirectoryStore::read(int server, const std::function<void(const ServerDirectory&)>& read) const {
  if (server < 0 || server >= kSimServers) return;
  std::lock_guard<std::mutex> lock(mu_);
  read(dirs_[server]);
}

ResultCode DirectoryStore::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  ResultCode result = RC_OK;
  for (int s = 0; s < kSimServers; ++s) {
    const ServerDirectory& d = dirs_[s];
    // An empty directory in memory is what a missing file gives: nothing to write.
    if (d.users.empty() && d.lists.empty() && d.servers.empty() && d.purge_horizon == 0) continue;
    // Memory is emptied before the save and stays empty even if that save fails. The loop goes on
    // to the remaining servers and returns the last failure.
    dirs_[s] = ServerDirectory{};
    ResultCode rc = save_locked(s);
    if (rc != RC_OK) result = rc;
  }
  return result;
}
