/*
 * Keeps each simulated server's legacy coins and conversion transactions in memory, one
 * ServerLegacy per server behind a single mutex. Each server is mirrored into its own CRC-checked
 * file in the chosen folder. open() loads the files of all servers or keeps the previous state.
 * modify() applies a change under the lock, saves that server's file and reloads the file if the
 * save fails. Free functions derive a legacy coin's value in units, and its group, from its
 * generation and serial alone. Until a folder is opened, changes stay in memory only.
 */
#include "legacy_store.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "sim_cipher.h"

namespace {
// File layout, big-endian: "KSIMLEG1", the server id (1), the coin count (4) and coins of
// generation (1), serial (4), number (16) and spent (1); the transaction count (4) and
// transactions of identifier (16), credit in units (8), credited count (4) with coins of
// generation (1) and serial (4), minted count (4) with notes of denomination (1) and serial (4);
// then a CRC-32 of everything before it (4).
constexpr char kMagic[8] = {'K', 'S', 'I', 'M', 'L', 'E', 'G', '1'};
// Generation, serial, number and spent flag make 22 bytes per coin.
constexpr size_t kCoinRecord = 1 + 4 + 16 + 1;
constexpr uint64_t kUnitsPerZorbit = 100000000ULL;
constexpr uint32_t kV1Group0Max = 6291456;

std::string legacy_file(const std::string& folder, int server) {
  char name[32];
  // For example, server 7 maps to folder + "/legacy_07.dat".
  std::snprintf(name, sizeof name, "/legacy_%02d.dat", server);
  return folder + name;
}

void put_u64(std::vector<uint8_t>* b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b->push_back(uint8_t(v >> s));
}
void put_u32(std::vector<uint8_t>* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(uint8_t(v >> s));
}

std::vector<uint8_t> encode(int server, const ServerLegacy& s) {
  std::vector<uint8_t> b(kMagic, kMagic + sizeof kMagic);
  b.reserve(64 + s.coins.size() * kCoinRecord);
  b.push_back(uint8_t(server));
  put_u32(&b, uint32_t(s.coins.size()));
  for (const auto& [id, rec] : s.coins) {
    b.push_back(id.generation);
    put_u32(&b, id.serial);
    b.insert(b.end(), rec.number.data(), rec.number.data() + rec.number.size());
    b.push_back(rec.spent ? 1 : 0);
  }
  put_u32(&b, uint32_t(s.transactions.size()));
  for (const auto& [id, t] : s.transactions) {
    b.insert(b.end(), id.begin(), id.end());
    put_u64(&b, t.credit_units);
    put_u32(&b, uint32_t(t.credited.size()));
    for (const LegacyCoinId& c : t.credited) {
      b.push_back(c.generation);
      put_u32(&b, c.serial);
    }
    put_u32(&b, uint32_t(t.minted.size()));
    for (const SimCoinId& c : t.minted) {
      b.push_back(uint8_t(c.denomination));
      put_u32(&b, c.serial);
    }
  }
  // The CRC covers everything written before it and is appended last. decode checks it before it
  // reads any count.
  put_u32(&b, sim_crc32(b.data(), b.size()));
  return b;
}

// Every count is checked against the bytes left before it is trusted.
ResultCode decode(int server, const std::vector<uint8_t>& b, ServerLegacy* out) {
  // The smallest valid file is the magic, the server byte, two zero counts and the CRC: 8 + 1 + 4
  // + 4 + 4 = 21 bytes. A file written for another server is refused even when its CRC matches.
  if (b.size() < sizeof kMagic + 1 + 4 + 4 + 4 || std::memcmp(b.data(), kMagic, sizeof kMagic) != 0 ||
      b[sizeof kMagic] != server || sim_crc32(b.data(), b.size() - 4) != be32(&b[b.size() - 4]))
    return RC_CORRUPT_FILE;
  const uint8_t* p = b.data() + sizeof kMagic + 1;
  const uint8_t* end = b.data() + b.size() - 4;
  auto left = [&] { return size_t(end - p); };
  auto u32 = [&](uint32_t* v) {
    if (left() < 4) return false;
    *v = be32(p);
    p += 4;
    return true;
  };
  uint32_t n = 0;
  // Dividing the bytes left by the record size avoids overflow in n × 22. For example, a count of
  // 3 needs at least 66 bytes after it.
  if (!u32(&n) || left() / kCoinRecord < n) return RC_CORRUPT_FILE;
  for (uint32_t i = 0; i < n; ++i, p += kCoinRecord) {
    LegacyRecord rec;
    rec.number = Secret(p + 5, 16);
    rec.spent = p[21] != 0;
    // If a coin is listed twice, the later record replaces the earlier one.
    out->coins[{p[0], be32(p + 1)}] = std::move(rec);
  }
  if (!u32(&n)) return RC_CORRUPT_FILE;
  for (uint32_t i = 0; i < n; ++i) {
    if (left() < kSimTransactionIdBytes + 8) return RC_CORRUPT_FILE;
    TransactionId id;
    std::memcpy(id.data(), p, id.size());
    SimTransaction t;
    // The 64-bit credit is read as two big-endian halves, in the same byte order put_u64 writes.
    t.credit_units = uint64_t(be32(p + 16)) << 32 | be32(p + 20);
    p += kSimTransactionIdBytes + 8;
    uint32_t m = 0;
    if (!u32(&m) || left() / 5 < m) return RC_CORRUPT_FILE;
    for (uint32_t k = 0; k < m; ++k, p += 5) t.credited.insert({p[0], be32(p + 1)});
    if (!u32(&m) || left() / 5 < m) return RC_CORRUPT_FILE;
    for (uint32_t k = 0; k < m; ++k, p += 5) t.minted.insert({int8_t(p[0]), be32(p + 1)});
    out->transactions[id] = std::move(t);
  }
  // Bytes left between the last transaction and the CRC make the file corrupt.
  return left() == 0 ? RC_OK : RC_CORRUPT_FILE;
}
}  // namespace

uint64_t sim_legacy_units(LegacyCoinId c) {
  // Every ZBv2 coin has the same value, while ZBv1 values come from serial bands. For example,
  // serial 3000000 is above 2097152 and not above 4194304, so it is worth 5 × 100000000 =
  // 500000000 units. Serial 0, serials above 16777216 and other generations are worth 0.
  if (c.generation == kSimLegacyGen2) return 8512500000ULL;
  if (c.generation != kSimLegacyGen1 || c.serial == 0) return 0;
  static const std::pair<uint32_t, uint64_t> kBands[] = {
      {2097152, 1}, {4194304, 5}, {6291456, 25}, {14680064, 100}, {16777216, 250}};
  for (const auto& [last, zorbit] : kBands)
    if (c.serial <= last) return zorbit * kUnitsPerZorbit;
  return 0;
}

// Only ZBv1 serials above kV1Group0Max fall in group 2; every other coin, including all ZBv2
// coins, is in group 0.
uint8_t sim_legacy_group(LegacyCoinId c) { return c.generation == kSimLegacyGen1 && c.serial > kV1Group0Max ? 2 : 0; }

ResultCode LegacyStore::load_file(int server, ServerLegacy* out) const {
  *out = ServerLegacy();
  const std::string path = legacy_file(folder_, server);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    struct stat st{};
    // A missing file counts as a server with no coins, while a file that exists but cannot be
    // opened is an error.
    return stat(path.c_str(), &st) != 0 ? RC_OK : RC_FILE;  // never written: an empty server
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return RC_FILE;
  ResultCode rc = decode(server, bytes, out);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return rc;
}

ResultCode LegacyStore::open(const std::string& folder) {
  if (make_dirs(folder) != RC_OK) return RC_FILE;
  std::lock_guard<std::mutex> lock(mu_);
  const std::string before = folder_;
  folder_ = folder;
  // All servers are loaded into a side vector first, so a failure on any one of them restores the
  // previous folder and leaves the previous state untouched.
  std::vector<ServerLegacy> loaded(kSimServers);
  for (int s = 0; s < kSimServers; ++s) {
    ResultCode rc = load_file(s, &loaded[s]);
    if (rc != RC_OK) {
      folder_ = before;
      return rc;
    }
  }
  servers_ = std::move(loaded);
  return RC_OK;
}

ResultCode LegacyStore::save_locked(int server) const {
  if (folder_.empty()) return RC_OK;
  std::vector<uint8_t> bytes = encode(server, servers_[server]);
  // Like the coin table: a rename without fsync, since only a killed process must be survived.
  DurableOptions quick;
  quick.sync = false;
  ResultCode rc = durable_write(legacy_file(folder_, server), bytes.data(), bytes.size(), quick);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return rc;
}

ResultCode LegacyStore::modify(int server, const std::function<bool(ServerLegacy&)>& change) {
  if (server < 0 || server >= kSimServers) return RC_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(mu_);
  // A change that returns false counts as no change, and nothing is saved.
  if (!change(servers_[server])) return RC_OK;
  ResultCode rc = save_locked(server);
  // Reloading the file makes memory match what is on disk again. If the reload also fails, the
  // changed state stays in memory.
  if (rc != RC_OK && !folder_.empty()) {
    // The file still holds the state from before the change.
    ServerLegacy saved;
    if (load_file(server, &saved) == RC_OK) servers_[server] = std::move(saved);
  }
  return rc;
}

void LegacyStore::read(int server, const std::function<void(const ServerLegacy&)>& read) const {
  if (server < 0 || server >= kSimServers) return;
  std::lock_guard<std::mutex> lock(mu_);
  read(servers_[server]);
}

ResultCode LegacyStore::make_genuine(const std::vector<LegacyCoinId>& coins,
                                     const std::vector<std::vector<Secret>>& numbers,
                                     const std::vector<int>& chosen) {
  if (coins.size() != numbers.size()) return RC_INVALID_PARAM;
  std::vector<int> servers = chosen;
  // An empty list of chosen servers means every server.
  if (servers.empty())
    for (int s = 0; s < kSimServers; ++s) servers.push_back(s);
  for (int s : servers) {
    ResultCode rc = modify(s, [&](ServerLegacy& server) {
      for (size_t c = 0; c < coins.size(); ++c) {
        LegacyRecord& rec = server.coins[coins[c]];
        rec.number = numbers[c][size_t(s)];
        rec.spent = false;
      }
      return !coins.empty();
    });
    // Each server is saved on its own, and an error stops the loop, so servers handled before it
    // keep the change.
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

std::vector<LegacyState> LegacyStore::states(LegacyCoinId coin) const {
  std::vector<LegacyState> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const ServerLegacy& s : servers_) {
    auto it = s.coins.find(coin);
    // Returns one entry per server, in server order, saying whether that server knows the coin
    // and, if so, whether it is spent there.
    out.push_back(it == s.coins.end() ? LegacyState::kUnknown : it->second.spent ? LegacyState::kSpent
                                                                                  : LegacyState::kGenuine);
  }
  return out;
}

uint32_t LegacyStore::highest_serial(uint8_t generation, uint32_t low, uint32_t high) const {
  uint32_t best = 0;
  std::lock_guard<std::mutex> lock(mu_);
  for (const ServerLegacy& s : servers_) {
    // upper_bound followed by one step back finds the last coin whose key is not above
    // {generation, high}. That coin counts only if it has this generation and a serial of at least
    // `low`. The result is 0 when no server holds such a coin.
    auto it = s.coins.upper_bound({generation, high});
    if (it == s.coins.begin()) continue;
    --it;
    if (it->first.generation == generation && it->first.serial >= low) best = std::max(best, it->first.serial);
  }
  return best;
}

ResultCode LegacyStore::clear_transactions() {
  std::lock_guard<std::mutex> lock(mu_);
  ResultCode result = RC_OK;
  for (int s = 0; s < kSimServers; ++s) {
    // Only servers that had transactions are rewritten. A failed save is remembered, but the
    // remaining servers are still cleared and saved, and the last error is returned.
    if (servers_[s].transactions.empty()) continue;
    servers_[s].transactions.clear();
    ResultCode rc = save_locked(s);
    if (rc != RC_OK) result = rc;
  }
  return result;
}

ResultCode LegacyStore::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  ResultCode result = RC_OK;
  for (int s = 0; s < kSimServers; ++s) {
    // Works like clear_transactions but also drops the coins, rewriting only servers that held
    // something.
    if (servers_[s].coins.empty() && servers_[s].transactions.empty()) continue;
    servers_[s] = ServerLegacy();
    ResultCode rc = save_locked(s);
    if (rc != RC_OK) result = rc;
  }
  return result;
}
