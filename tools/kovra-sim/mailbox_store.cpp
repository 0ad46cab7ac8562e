/*
 * Keeps each simulated server's mailbox of tell records in memory and saves it as a text file. The
 * file holds a tag line, one "R" line per record with hex fields, and a closing CRC line. open
 * loads and checks these files. deliver stamps each new record with a time that rises per
 * recipient, writes that time into the record's bytes, saves, and then wakes every held ping.
 * hold_ping waits for such a record under a separate ping lock. list, sim_record_bytes and
 * mailboxes_json expose the stored records. Each server has its own mutex, and the ping lock is
 * only ever taken after a server lock, never before one.
 */
#include "mailbox_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "object_store.h"
#include "runtime/durable_write.h"
#include "runtime/fs.h"
#include "sim_control.h"
#include "sim_cipher.h"

namespace {

// The first line of each file is this tag, a space and the server id; open rejects a file whose
// first line differs.
constexpr const char* kMagic = "KSIMMBX1";

// False unless the text decodes to exactly N bytes, so a field of the wrong length makes the whole
// line corrupt.
template <size_t N>
bool fixed_hex(const std::string& text, std::array<uint8_t, N>* out) {
  std::vector<uint8_t> v;
  if (!parse_hex_bytes(text, &v) || v.size() != N) return false;
  std::copy(v.begin(), v.end(), out->begin());
  return true;
}

// An empty field is written as "-" so every field stays one whitespace-free token, which the >>
// reads in parse_line rely on.
std::string hex(const uint8_t* p, size_t n) { return n ? object_hex(p, n) : "-"; }

// Fields follow the order parse_line reads them: fifteen tokens, then raw as an optional sixteenth
// only when it holds bytes. Each stripe is flattened to index, type, server and its entry.
std::string record_line(const SimTellRecord& r) {
  std::vector<uint8_t> stripes;
  for (const SimTellStripe& s : r.stripes) {
    stripes.push_back(s.index);
    stripes.push_back(s.type);
    stripes.push_back(s.server);
    stripes.insert(stripes.end(), s.entry.begin(), s.entry.end());
  }
  std::ostringstream o;
  o << "R " << int(r.recipient.denomination) << ' ' << r.recipient.serial << ' ' << int(r.recipient_type) << ' '
    << hex(r.file_guid.data(), 16) << ' ' << int(r.sender.denomination) << ' ' << r.sender.serial << ' ' << r.time
    << ' ' << int(r.tell_type) << ' ' << hex(r.locker_code.data(), 16) << ' ' << hex(r.beacon_locker.data(), 16)
    << ' ' << r.total_size << ' ' << hex(r.header.data(), 64) << ' ' << hex(stripes.data(), stripes.size()) << ' '
    << hex(r.manifest.data(), r.manifest.size());
  if (!r.raw.empty()) o << ' ' << hex(r.raw.data(), r.raw.size());
  o << '\n';
  return o.str();
}

// Denominations and types are read into int and then narrowed, because >> into an 8-bit type would
// read one character instead of a number.
bool parse_line(const std::string& line, SimTellRecord* r) {
  std::istringstream in(line);
  std::string tag, guid, locker, beacon, header, stripes, manifest;
  int rden = 0, rtype = 0, sden = 0, ttype = 0;
  if (!(in >> tag >> rden >> r->recipient.serial >> rtype >> guid >> sden >> r->sender.serial >> r->time >> ttype >>
        locker >> beacon >> r->total_size >> header >> stripes >> manifest) ||
      tag != "R")
    return false;
  r->recipient.denomination = int8_t(rden);
  r->recipient_type = uint8_t(rtype);
  r->sender.denomination = int8_t(sden);
  r->tell_type = uint8_t(ttype);
  if (!fixed_hex(guid, &r->file_guid) || !fixed_hex(locker, &r->locker_code) || !fixed_hex(beacon, &r->beacon_locker) ||
      !fixed_hex(header, &r->header))
    return false;
  std::vector<uint8_t> s;
  // Stripes must form whole 35-byte groups (three header bytes plus a 32-byte entry); "-" leaves
  // the record with no stripes.
  if (stripes != "-" && (!parse_hex_bytes(stripes, &s) || s.size() % 35)) return false;
  for (size_t i = 0; i < s.size(); i += 35) {
    SimTellStripe t;
    t.index = s[i];
    t.type = s[i + 1];
    t.server = s[i + 2];
    std::memcpy(t.entry.data(), &s[i + 3], 32);
    r->stripes.push_back(t);
  }
  if (manifest != "-" && !parse_hex_bytes(manifest, &r->manifest)) return false;
  std::string raw;
  // A missing sixteenth token is not an error: the record simply has no raw bytes.
  if (in >> raw && !parse_hex_bytes(raw, &r->raw)) return false;
  return true;
}

}  // namespace

// Each 16-byte entry holds the file type in byte 0, the role in byte 1, the size big-endian in
// bytes 4-11 and the CRC-32 big-endian in bytes 12-15. Bytes 2-3 are unread. A partial tail is
// skipped, so 40 bytes give two entries.
std::vector<SimTellManifestEntry> sim_manifest_entries(const std::vector<uint8_t>& m) {
  std::vector<SimTellManifestEntry> out;
  for (size_t i = 0; i + 16 <= m.size(); i += 16) {
    SimTellManifestEntry e;
    e.file_type = m[i];
    e.role = m[i + 1];
    for (int b = 0; b < 8; ++b) e.size = e.size << 8 | m[i + 4 + b];
    e.crc32 = uint32_t(m[i + 12]) << 24 | uint32_t(m[i + 13]) << 16 | uint32_t(m[i + 14]) << 8 | m[i + 15];
    out.push_back(e);
  }
  return out;
}

std::string MailboxStore::file(int server) const {
  char name[32];
  std::snprintf(name, sizeof name, "/mailboxes_%02d.txt", server);
  return root_ + name;
}

// A missing file is an empty mailbox. A missing or wrong CRC, a wrong first line or any bad record
// returns RC_CORRUPT_FILE at once. That server is left partly filled, and servers after it are
// left as they were.
ResultCode MailboxStore::open(const std::string& state_dir) {
  root_ = state_dir + "/mail";
  if (make_dirs(root_) != RC_OK) return RC_FILE;
  for (int s = 0; s < kSimServers; ++s) {
    // Mutexes are created only on the first open. Every other method treats a server without one
    // as unopened: deliver and newer refuse it, and list and clear skip it.
    if (!mu_[size_t(s)]) mu_[size_t(s)] = std::make_unique<std::mutex>();
    std::lock_guard<std::mutex> lock(*mu_[size_t(s)]);
    boxes_[size_t(s)].clear();
    std::ifstream in(file(s), std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The checksum covers every byte before the last "CRC " tag, including the tag line, matching
    // what save writes.
    size_t crc_at = text.rfind("CRC ");
    if (crc_at == std::string::npos) return RC_CORRUPT_FILE;
    unsigned long crc = std::strtoul(text.c_str() + crc_at + 4, nullptr, 16);
    if (sim_crc32(reinterpret_cast<const uint8_t*>(text.data()), crc_at) != uint32_t(crc)) return RC_CORRUPT_FILE;
    std::istringstream lines(text.substr(0, crc_at));
    std::string line;
    if (!std::getline(lines, line) || line != std::string(kMagic) + " " + std::to_string(s)) return RC_CORRUPT_FILE;
    while (std::getline(lines, line)) {
      SimTellRecord r;
      if (!parse_line(line, &r)) return RC_CORRUPT_FILE;
      boxes_[size_t(s)].push_back(std::move(r));
    }
  }
  return RC_OK;
}

// Rewrites the whole mailbox each time and appends the CRC of all the text before it. The write
// goes through durable_write with syncing turned off.
ResultCode MailboxStore::save(int server, const std::vector<SimTellRecord>& records) const {
  std::string text = std::string(kMagic) + " " + std::to_string(server) + "\n";
  for (const SimTellRecord& r : records) text += record_line(r);
  char crc[24];
  std::snprintf(crc, sizeof crc, "CRC %08x\n", sim_crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  text += crc;
  DurableOptions quick;
  quick.sync = false;
  return durable_write(file(server), reinterpret_cast<const uint8_t*>(text.data()), text.size(), quick);
}

// Each time is the later of now and one past the newest time already held for that recipient,
// counting records earlier in the same batch. Example: now 100 and newest 100 give 101; now 200
// and newest 150 give 200.
ResultCode MailboxStore::deliver(int server, std::vector<SimTellRecord> records, uint32_t now,
                                 std::vector<uint32_t>* stamped) {
  if (server < 0 || server >= kSimServers || !mu_[size_t(server)]) return RC_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(*mu_[size_t(server)]);
  std::vector<SimTellRecord>& box = boxes_[size_t(server)];
  const size_t before = box.size();
  for (SimTellRecord& r : records) {
    uint32_t last = 0;
    for (const SimTellRecord& o : box)
      if (o.recipient == r.recipient) last = std::max(last, o.time);
    r.time = std::max(now, last + 1);
    // The time goes big-endian into bytes 24-27 of the 64-byte header and, when raw holds at least
    // 28 bytes, into raw as well, so the bytes served later carry the stamped time.
    for (uint8_t* h : {r.header.data(), r.raw.size() >= 28 ? r.raw.data() : nullptr}) {
      if (!h) continue;
      h[24] = uint8_t(r.time >> 24);
      h[25] = uint8_t(r.time >> 16);
      h[26] = uint8_t(r.time >> 8);
      h[27] = uint8_t(r.time);
    }
    box.push_back(std::move(r));
  }
  // On a failed save the appended records are dropped, so memory matches the file as last saved
  // and stamped is left unchanged.
  ResultCode rc = save(server, box);
  if (rc != RC_OK) {
    box.resize(before);
    return rc;
  }
  if (stamped) {
    stamped->clear();
    for (size_t i = before; i < box.size(); ++i) stamped->push_back(box[i].time);
  }
  // Taken while the server lock is still held; hold_ping never holds this lock while taking a
  // server lock, so the lock order runs only one way.
  std::lock_guard<std::mutex> wake(ping_mu_);
  ++deliveries_;
  ping_cv_.notify_all();
  return RC_OK;
}

std::vector<SimTellRecord> MailboxStore::newer(int server, const SimCoinId& coin, uint32_t since, size_t max) const {
  std::vector<SimTellRecord> out;
  if (server < 0 || server >= kSimServers || !mu_[size_t(server)]) return out;
  std::lock_guard<std::mutex> lock(*mu_[size_t(server)]);
  // Times rise strictly per mailbox, so arrival order is time order.
  for (const SimTellRecord& r : boxes_[size_t(server)]) {
    if (out.size() >= max) break;
    if (r.recipient == coin && r.time > since) out.push_back(r);
  }
  return out;
}

// Returns true once the server holds a record for the coin newer than since. It returns false when
// the hold is released or closed first, or when hold_ms passes with no delivery. The Hold lives on
// this stack and stays in holds_ only while waiting.
bool MailboxStore::hold_ping(int server, const SimCoinId& coin, uint32_t since, uint32_t hold_ms) {
  Hold h;
  h.started = std::chrono::steady_clock::now();
  const auto deadline = h.started + std::chrono::milliseconds(hold_ms);
  std::unique_lock<std::mutex> lock(ping_mu_);
  if (closed_) return false;
  h.ping.id = next_hold_++;
  h.ping.server = server;
  h.ping.coin = coin;
  h.ping.since = since;
  holds_.push_back(&h);
  bool found = false;
  for (;;) {
    // The counter is read before unlocking, so a delivery that lands during the check is seen
    // afterwards and causes another check instead of a wait.
    const uint64_t seen = deliveries_;
    // The ping lock is dropped because newer takes the server lock, and deliver takes those two
    // locks in the opposite order.
    lock.unlock();
    found = !newer(server, coin, since, 1).empty();
    lock.lock();
    if (found || h.released || closed_) break;
    if (deliveries_ != seen) continue;
    // A timeout ends the hold only if no delivery arrived meanwhile; otherwise one more check
    // runs. A delivery to any server wakes every hold, and each rechecks its own server.
    if (ping_cv_.wait_until(lock, deadline) == std::cv_status::timeout && deliveries_ == seen) break;
  }
  // Removed under the ping lock before h goes out of scope, so release_pings and held_pings never
  // reach a finished Hold.
  holds_.erase(std::find(holds_.begin(), holds_.end(), &h));
  return found;
}

// Copies each waiting hold with its age in milliseconds, measured at this call.
std::vector<SimHeldPing> MailboxStore::held_pings() const {
  std::lock_guard<std::mutex> lock(ping_mu_);
  std::vector<SimHeldPing> out;
  const auto now = std::chrono::steady_clock::now();
  for (const Hold* h : holds_) {
    SimHeldPing p = h->ping;
    p.held_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - h->started).count());
    out.push_back(p);
  }
  return out;
}

// A negative server releases every hold. The count includes only holds not already released, so
// repeated calls report zero.
int MailboxStore::release_pings(int server) {
  std::lock_guard<std::mutex> lock(ping_mu_);
  int n = 0;
  for (Hold* h : holds_) {
    if (server >= 0 && h->ping.server != server) continue;
    if (!h->released) ++n;
    h->released = true;
  }
  ping_cv_.notify_all();
  return n;
}

// After this, new holds return false at once, and waiting ones wake and end after their current
// check.
void MailboxStore::close_pings() {
  std::lock_guard<std::mutex> lock(ping_mu_);
  closed_ = true;
  for (Hold* h : holds_) h->released = true;
  ping_cv_.notify_all();
}

// Returns the raw bytes when present; otherwise the header, each stripe's entry in order, then the
// manifest.
std::vector<uint8_t> sim_record_bytes(const SimTellRecord& r) {
  if (!r.raw.empty()) return r.raw;
  std::vector<uint8_t> out(r.header.begin(), r.header.end());
  for (const SimTellStripe& s : r.stripes) out.insert(out.end(), s.entry.begin(), s.entry.end());
  out.insert(out.end(), r.manifest.begin(), r.manifest.end());
  return out;
}

// Each server is locked in turn while its records are copied, so the result is not one snapshot
// across all servers.
std::vector<std::pair<int, SimTellRecord>> MailboxStore::list(int server, const SimCoinId* only) const {
  std::vector<std::pair<int, SimTellRecord>> out;
  for (int s = 0; s < kSimServers; ++s) {
    if ((server >= 0 && s != server) || !mu_[size_t(s)]) continue;
    std::lock_guard<std::mutex> lock(*mu_[size_t(s)]);
    for (const SimTellRecord& r : boxes_[size_t(s)])
      if (!only || r.recipient == *only) out.push_back({s, r});
  }
  return out;
}

// Clears and saves servers in order and stops at the first failed save; servers after it keep
// their records.
ResultCode MailboxStore::clear() {
  for (int s = 0; s < kSimServers; ++s) {
    if (!mu_[size_t(s)]) continue;
    std::lock_guard<std::mutex> lock(*mu_[size_t(s)]);
    boxes_[size_t(s)].clear();
    ResultCode rc = save(s, boxes_[size_t(s)]);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

// purpose is header byte 59. Raw bytes appear only as a length, and stripe entries and manifest
// roles are left out.
std::string mailboxes_json(const MailboxStore& store, int server, const SimCoinId* only) {
  std::string j = "{\"records\":[";
  bool first = true;
  for (const auto& [s, r] : store.list(server, only)) {
    j += first ? "" : ",";
    first = false;
    j += "{\"server\":" + std::to_string(s) + ",\"denomination\":" + std::to_string(int(r.recipient.denomination)) +
         ",\"serial\":" + std::to_string(r.recipient.serial) +
         ",\"recipient_type\":" + std::to_string(int(r.recipient_type)) + ",\"file_guid\":\"" +
         object_hex(r.file_guid.data(), 16) + "\",\"sender_denomination\":" +
         std::to_string(int(r.sender.denomination)) + ",\"sender_serial\":" + std::to_string(r.sender.serial) +
         ",\"time\":" + std::to_string(r.time) + ",\"tell_type\":" + std::to_string(int(r.tell_type)) +
         ",\"locker_code\":\"" + object_hex(r.locker_code.data(), 16) + "\",\"beacon_locker\":\"" +
         object_hex(r.beacon_locker.data(), 16) + "\",\"total_size\":" + std::to_string(r.total_size) +
         ",\"purpose\":" + std::to_string(int(r.header[59])) + ",\"raw_bytes\":" + std::to_string(r.raw.size()) +
         ",\"stripes\":[";
    for (size_t i = 0; i < r.stripes.size(); ++i)
      j += (i ? "," : "") + std::string("{\"index\":") + std::to_string(int(r.stripes[i].index)) +
           ",\"type\":" + std::to_string(int(r.stripes[i].type)) +
           ",\"server\":" + std::to_string(int(r.stripes[i].server)) + "}";
    j += "],\"manifest\":[";
    std::vector<SimTellManifestEntry> m = sim_manifest_entries(r.manifest);
    for (size_t i = 0; i < m.size(); ++i)
      j += (i ? "," : "") + std::string("{\"file_type\":") + std::to_string(int(m[i].file_type)) +
           ",\"size\":" + std::to_string(m[i].size) + ",\"crc32\":" + std::to_string(m[i].crc32) + "}";
    j += "]}";
  }
  return j + "]}";
}
