/*
 * Keeps each simulated server's committed objects and open upload sessions in memory, and persists
 * each server as a text table under objects/sNN. open creates each server's folder and lock and
 * loads its table. modify applies an edit under that server's lock, rewrites the whole table, and
 * puts the previous copy back if the write fails. The table has "O" lines for objects, "S" lines
 * for sessions (each ending with its received ranges), and a closing CRC line that load checks
 * before parsing anything.
 */
#include "object_store.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "sim_cipher.h"

namespace {

// Needs exactly two hex digits per output byte, so a 16-byte id must arrive as 32 characters; any
// other length is refused before parsing.
bool from_hex(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

std::string table_file(const std::string& dir) { return dir + "/objects.tbl"; }

}  // namespace

// Lowercase, high nibble first: byte 0x3a becomes "3a". load and objects_json compare against this
// exact form.
std::string object_hex(const uint8_t* bytes, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[bytes[i] >> 4];
    s += d[bytes[i] & 15];
  }
  return s;
}

// Example: type 2, generation 7 gives "<dir>/o-<32 hex digits>-2-g7.bin". Each generation of an id
// has a file of its own.
std::string ObjectStore::object_file(const std::string& dir, const ObjectKey16& id, uint8_t type, uint64_t generation) {
  return dir + "/o-" + object_hex(id.data(), 16) + "-" + std::to_string(type) + "-g" + std::to_string(generation) +
         ".bin";
}

std::string ObjectStore::session_file(const std::string& dir, const ObjectKey16& transfer_id) {
  return dir + "/t-" + object_hex(transfer_id.data(), 16) + ".part";
}

ResultCode ObjectStore::open(const std::string& state_dir) {
  root_ = state_dir + "/objects";
  for (int s = 0; s < kSimServers; ++s) {
    // A lock is created only the first time; a later open keeps it, while the server's tables are
    // reset and reloaded.
    if (!mu_[s]) mu_[s] = std::make_unique<std::mutex>();
    char name[8];
    // Server 3 gets the folder "s03".
    std::snprintf(name, sizeof name, "s%02d", s);
    servers_[s] = ServerObjects{};
    servers_[s].dir = root_ + "/" + name;
    if (make_dirs(servers_[s].dir) != RC_OK) return RC_FILE;
    // open stops at the first server whose folder or table fails, so later servers are left
    // unloaded.
    ResultCode rc = load(s, &servers_[s]);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

ObjectConfig ObjectStore::config() const {
  std::lock_guard<std::mutex> g(config_mu_);
  return config_;
}

void ObjectStore::set_config(const ObjectConfig& config) {
  std::lock_guard<std::mutex> g(config_mu_);
  config_ = config;
}

// The table as text, one record a line, and a last line with the CRC-32 of everything before it.
ResultCode ObjectStore::save(int, const ServerObjects& s) const {
  std::ostringstream out;
  for (const SimStoredObject& o : s.objects) {
    out << "O " << object_hex(o.object_id.data(), 16) << ' ' << unsigned(o.file_type) << ' ' << o.generation << ' '
        << o.size << ' ' << object_hex(o.sha256.data(), 32) << ' ' << o.storage_class << ' ' << o.expires_at << ' '
        << int(o.owner.denomination) << ' ' << o.owner.serial << '\n';
  }
  for (const auto& entry : s.sessions) {
    const SimSession& t = entry.second;
    out << "S " << object_hex(t.transfer_id.data(), 16) << ' ' << object_hex(t.object_id.data(), 16) << ' '
        << unsigned(t.file_type) << ' ' << int(t.owner.denomination) << ' ' << t.owner.serial << ' '
        << unsigned(t.operation) << ' ' << t.expected_generation << ' ' << t.target_generation << ' ' << t.total << ' '
        << object_hex(t.sha256.data(), 32) << ' ' << t.chunk << ' ' << t.max_parallel << ' ' << t.storage_class << ' '
        << t.retention_s << ' ' << t.expires_at << ' ' << unsigned(t.state) << ' ' << t.commit_ready_ms << ' '
        << t.covered.size();
    for (const auto& r : t.covered) out << ' ' << r.first << ':' << r.second;
    out << '\n';
  }
  std::string text = out.str();
  char crc[32];
  // The checksum covers only the record text built so far, which is exactly what load hashes: the
  // bytes before the last "CRC ".
  std::snprintf(crc, sizeof crc, "CRC %08x\n", sim_crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  text += crc;
  // Like the coin table: a rename without fsync, since only a killed process must be survived.
  DurableOptions quick;
  quick.sync = false;
  return durable_write(table_file(s.dir), reinterpret_cast<const uint8_t*>(text.data()), text.size(), quick);
}

ResultCode ObjectStore::load(int, ServerObjects* s) const {
  std::ifstream in(table_file(s->dir), std::ios::binary);
  // A missing table counts as a fresh server, with no objects and no sessions.
  if (!in) return RC_OK;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Record lines hold only numbers, lowercase hex, "O", "S" and "off:len" tokens, so the last "CRC
  // " found is the trailer.
  size_t last = text.rfind("CRC ");
  if (last == std::string::npos) return RC_CORRUPT_FILE;
  unsigned crc = 0;
  if (std::sscanf(text.c_str() + last, "CRC %8x", &crc) != 1 ||
      crc != sim_crc32(reinterpret_cast<const uint8_t*>(text.data()), last))
    return RC_CORRUPT_FILE;
  std::istringstream lines(text.substr(0, last));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string kind, id, sha;
    f >> kind;
    if (kind == "O") {
      SimStoredObject o;
      unsigned type = 0;
      int denom = 0;
      f >> id >> type >> o.generation >> o.size >> sha >> o.storage_class >> o.expires_at >> denom >> o.owner.serial;
      // A short line or bad hex rejects the whole table rather than dropping just that record.
      if (!f || !from_hex(id, o.object_id.data(), 16) || !from_hex(sha, o.sha256.data(), 32)) return RC_CORRUPT_FILE;
      o.file_type = uint8_t(type);
      o.owner.denomination = int8_t(denom);
      s->objects.push_back(o);
    } else if (kind == "S") {
      SimSession t;
      std::string tid;
      unsigned type = 0, op = 0, state = 0;
      int denom = 0;
      size_t ranges = 0;
      f >> tid >> id >> type >> denom >> t.owner.serial >> op >> t.expected_generation >> t.target_generation >>
          t.total >> sha >> t.chunk >> t.max_parallel >> t.storage_class >> t.retention_s >> t.expires_at >> state >>
          t.commit_ready_ms >> ranges;
      if (!f || !from_hex(tid, t.transfer_id.data(), 16) || !from_hex(id, t.object_id.data(), 16) ||
          !from_hex(sha, t.sha256.data(), 32))
        return RC_CORRUPT_FILE;
      // The count written by save says how many "off:len" tokens follow; "4096:1024" records 1024
      // bytes received at offset 4096.
      for (size_t i = 0; i < ranges; ++i) {
        std::string r;
        f >> r;
        uint64_t off = 0, len = 0;
        if (std::sscanf(r.c_str(), "%" SCNu64 ":%" SCNu64, &off, &len) != 2) return RC_CORRUPT_FILE;
        t.covered[off] = len;
      }
      t.file_type = uint8_t(type);
      t.owner.denomination = int8_t(denom);
      t.operation = uint8_t(op);
      t.state = SessionState(state);
      s->sessions[t.transfer_id] = t;
    } else if (!kind.empty()) {
      return RC_CORRUPT_FILE;
    }
  }
  return RC_OK;
}

ResultCode ObjectStore::modify(int server, const std::function<bool(ServerObjects&)>& fn) {
  if (server < 0 || server >= kSimServers || !mu_[server]) return RC_INVALID_PARAM;
  std::lock_guard<std::mutex> g(*mu_[server]);
  // The copy is taken before fn runs, so a failed save can put back the exact earlier state. Every
  // modify therefore copies the server's whole table.
  ServerObjects before = servers_[server];
  // A false return skips the save and reports RC_OK.
  if (!fn(servers_[server])) return RC_OK;
  ResultCode rc = save(server, servers_[server]);
  // The in-memory state is only rolled back when the save fails; the save's error code is
  // returned.
  if (rc != RC_OK) servers_[server] = std::move(before);
  return rc;
}

std::vector<SimStoredObject> ObjectStore::objects(int server) const {
  if (server < 0 || server >= kSimServers || !mu_[server]) return {};
  std::lock_guard<std::mutex> g(*mu_[server]);
  return servers_[server].objects;
}

// Each server is copied under its own lock in turn, so the listing is not one snapshot across all
// servers. want is compared with lowercase hex, and a negative only_server lists every server.
std::string objects_json(const ObjectStore& store, int only_server, const std::string& want) {
  std::string json = "{\"objects\":[";
  bool first = true;
  for (int s = 0; s < kSimServers; ++s) {
    if (only_server >= 0 && s != only_server) continue;
    for (const SimStoredObject& o : store.objects(s)) {
      std::string id = object_hex(o.object_id.data(), 16);
      if (!want.empty() && id != want) continue;
      json += std::string(first ? "" : ",") + "{\"server\":" + std::to_string(s) + ",\"object_id\":\"" + id +
              "\",\"file_type\":" + std::to_string(o.file_type) + ",\"generation\":" +
              std::to_string(o.generation) + ",\"size\":" + std::to_string(o.size) + ",\"sha256\":\"" +
              object_hex(o.sha256.data(), 32) + "\"}";
      first = false;
    }
  }
  return json + "]}";
}
