/*
 * Walks a Peek or Ping answer into BeaconRecords. After an 8-byte prefix, each record is a 64-byte
 * header, the stripe entries that fit, and manifest bytes handled according to the header's
 * version. Every advance is checked against `n - at` first, so `at` never passes `n` and the
 * subtraction cannot wrap. Bad records are kept with a reason and logged, and a record that would
 * overrun the body ends the walk.
 */
#include "mail/beacon_record.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "runtime/log.h"

namespace {

// The 18-byte trailer some older senders put after the stripe entries of a version-0 record.
constexpr size_t kOldTrailer = 18;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 256-byte buffer; vsnprintf cuts longer text.
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Reads the fixed fields at these offsets: GUID 0..15, sender denomination 18, serial 19..22, time
// 24..27 (copied to the tell's timestamp), type 28, stripe count 29, locker 30..45, file size
// 46..49, manifest fields 51..56, purpose 59. Multi-byte fields are big-endian, and the other
// bytes are not read.
void read_header(const uint8_t* h, BeaconRecord* r) {
  PelkoTell& t = r->tell;
  std::memcpy(t.file_guid.data(), h, 16);
  t.sender_denomination = h[18];
  t.sender_sn = get_be32(h + 19);
  r->time = get_be32(h + 24);
  t.timestamp = r->time;
  t.tell_type = h[28];
  r->servers_reported = h[29];
  static const uint8_t zero[16] = {};
  if (std::memcmp(h + 30, zero, 16) != 0) t.locker_code.assign(reinterpret_cast<const char*>(h + 30), 16);
  t.total_file_size = get_be32(h + 46);
  t.manifest_version = h[51];
  t.manifest_file_count = h[52];
  t.manifest_entry_size = h[53];
  t.manifest_len = get_be16(h + 54);
  t.manifest_flags = h[56];
  t.purpose = h[59];
}

// A one-file manifest for a version-0 record: the body, of the header's size.
void synthesise_manifest(PelkoTell* t) {
  // Builds one 16-byte entry with bytes 0 and 1 set to 1 and the file size as a 64-bit big-endian
  // value at offset 4. With file count 1 and entry size 16, it matches `manifest_len` 16.
  uint8_t e[16] = {};
  e[0] = 1;
  e[1] = 1;
  put_be64(e + 4, t->total_file_size);
  t->manifest_version = 1;
  t->manifest_file_count = 1;
  t->manifest_entry_size = 16;
  t->manifest_len = 16;
  t->manifest_flags = 0;
  t->manifest_blob.assign(reinterpret_cast<const char*>(e), sizeof e);
}

}  // namespace

BeaconAnswer beacon_answer_parse(const uint8_t* body, size_t n, const char* who) {
  BeaconAnswer a;
  // A body of 8 bytes or fewer gives an empty answer with `declared` 0.
  if (!body || n <= 7) return a;
  a.declared = body[0];
  size_t at = 8;
  for (int i = 0; i < a.declared; ++i) {
    // Fewer than 64 bytes left while a record is still declared ends the walk with the answer
    // marked truncated.
    if (n - at < kBeaconRecordHeader) {
      a.truncated = at < n || i < a.declared;
      break;
    }
    BeaconRecord r;
    const uint8_t* h = body + at;
    read_header(h, &r);
    at += kBeaconRecordHeader;
    // Stripe entries: read while they fit, the first 25 kept.
    const size_t room = (n - at) / kBeaconStripeEntry;
    // Example: a header announcing 30 servers with 700 bytes left gives room 21, so 21 entries are
    // read. With 40 bytes left, only 1 is read.
    const size_t present = std::min<size_t>(size_t(r.servers_reported), room);
    for (size_t s = 0; s < present; ++s) {
      const uint8_t* e = body + at + s * kBeaconStripeEntry;
      // Entries past the cap are not kept but are still stepped over, so the next record starts in
      // the right place.
      if (r.entries.size() < kPelkoMaxStripes) {
        std::array<uint8_t, kBeaconStripeEntry> copy;
        std::memcpy(copy.data(), e, kBeaconStripeEntry);
        r.entries.push_back(copy);
        r.tell.stripes.push_back({e[0], e[1], e[2]});
      }
    }
    if (present > kPelkoMaxStripes)
      log_warn(CAT_GEN, "%s: notification %d reports %d servers; stored first %d", who, i, r.servers_reported,
               int(kPelkoMaxStripes));
    at += present * kBeaconStripeEntry;
    const PelkoTell& t = r.tell;
    if (t.manifest_version == 1) {
      const size_t len = size_t(t.manifest_len);
      // Example: 3 files of 72 bytes need `manifest_len` 216. A different length, a count outside
      // 1..246, or an entry size other than 16 or 72 marks the record bad.
      const bool shape_ok = t.manifest_file_count >= 1 && t.manifest_file_count <= 246 &&
                            (t.manifest_entry_size == 16 || t.manifest_entry_size == 72) &&
                            len == size_t(t.manifest_file_count) * size_t(t.manifest_entry_size) &&
                            len <= kBeaconMaxManifest;
      const bool cut = n - at < len;
      if (cut || !shape_ok) {
        r.bad = true;
        r.reason = format("%s: notification %d has invalid manifest (version=%u files=%u entry=%u len=%u)", who, i,
                          unsigned(t.manifest_version), unsigned(t.manifest_file_count),
                          unsigned(t.manifest_entry_size), unsigned(t.manifest_len));
        log_warn(CAT_GEN, "%s", r.reason.c_str());
      }
      if (cut) {
        // The record claims bytes the body does not have: nothing after it can be located.
        a.records.push_back(std::move(r));
        a.truncated = true;
        break;
      }
      // The blob is kept only for a good shape; a bad shape whose bytes are present is still
      // skipped by `manifest_len`, so later records are read.
      if (shape_ok) r.tell.manifest_blob.assign(reinterpret_cast<const char*>(body + at), len);
      at += len;
    } else if (t.manifest_version == 0) {
      // The trailer is skipped only when 18 bytes remain and its first two bytes match; otherwise
      // those bytes start the next record.
      if (n - at >= kOldTrailer && body[at] == 0x50 && body[at + 1] == 0x10) at += kOldTrailer;
      synthesise_manifest(&r.tell);
    } else {
      // An unknown layout: its header's manifest length is the best guess of where it ends.
      r.bad = true;
      r.reason = format("%s: notification %d uses unsupported manifest version %u", who, i,
                        unsigned(t.manifest_version));
      log_warn(CAT_GEN, "%s", r.reason.c_str());
      // The record is skipped by its header's `manifest_len` when that many bytes remain.
      const size_t len = size_t(t.manifest_len);
      if (n - at < len) {
        a.records.push_back(std::move(r));
        a.truncated = true;
        break;
      }
      at += len;
    }
    a.records.push_back(std::move(r));
  }
  return a;
}
