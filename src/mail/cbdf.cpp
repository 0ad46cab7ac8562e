/*
 * Builds and reads the mail document: a little-endian pair count, key/length/value pairs of at
 * most 255 value bytes, the three-byte separator, then the raw body. cbdf_encode reserves the
 * count, appends pairs while counting them and patches the count in last. cbdf_parse walks pairs
 * up to the declared count, keeps the known keys within per-list caps and takes the body after the
 * separator; when no separator is found it falls back to the whole input as the body. The
 * remaining helpers size pages, name attachments and check a parsed manifest against the files at
 * hand.
 */
#include "mail/cbdf.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "runtime/log.h"

namespace {

constexpr uint8_t kSeparator[3] = {0x1C, 0x1C, 0x02};

// Least significant byte first: 0x01020304 with 4 bytes appends 04 03 02 01, and get_le reads it
// back.
void put_le(std::vector<uint8_t>& v, uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t x = 0;
  for (int i = bytes - 1; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

// The length is cast to 8 bits, so callers keep n at 255 or less: subject and names are cut, and
// the fixed values are 1 to 17 bytes.
void pair(std::vector<uint8_t>& v, uint8_t key, const uint8_t* value, size_t n) {
  v.push_back(key);
  v.push_back(static_cast<uint8_t>(n));
  v.insert(v.end(), value, value + n);
}

// Seven bytes: 0x00, 0x06, the denomination, then the serial number little-endian; cbdf_parse
// reads the same offsets and accepts only this length.
void address_pair(std::vector<uint8_t>& v, uint8_t key, const CbdfAddress& a) {
  uint8_t value[7] = {0x00, 0x06, a.denomination, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) value[3 + i] = static_cast<uint8_t>(a.serial_number >> (8 * i));
  pair(v, key, value, sizeof value);
}

}  // namespace

// Example: 3,000,000 bytes exceeds 261788, so (3,000,000 + 1,048,575) / 1,048,576 gives 3 pages;
// 261,788 bytes is not paged and gives 0. Either output pointer may be null.
void cbdf_page_info(uint64_t size, bool* paged, uint16_t* pages) {
  const bool p = size > kCbdfPagedAbove;
  uint64_t n = 0;
  if (p) n = std::clamp<uint64_t>((size + kCbdfPageBytes - 1) / kCbdfPageBytes, 1, 65535);
  if (paged) *paged = p;
  if (pages) *pages = static_cast<uint16_t>(n);
}

// Both slash and backslash separate, so C:\docs\a.pdf and docs/a.pdf both give a.pdf; an empty
// path also gives "attachment".
std::string cbdf_attachment_name(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return path.empty() ? "attachment" : path;
  if (sep + 1 == path.size()) return "attachment";
  return path.substr(sep + 1);
}

// *out is replaced only after the whole document is built, so on any error it keeps its old
// contents.
ResultCode cbdf_encode(const CbdfMessage& m, std::vector<uint8_t>* out) {
  if (!out || !m.has_guid || m.body.empty()) return RC_INVALID_PARAM;
  const size_t names = std::min(m.attachment_names.size(), kCbdfMaxAttachmentList);
  const size_t pages = std::min(m.page_counts.size(), kCbdfMaxAttachmentList);
  const size_t descs = std::min(m.compression.size(), kCbdfMaxAttachmentList);
  // Every listed entry is written: the count covers the longest list, so the pair count always
  // matches the pairs that follow.
  const int count = std::min<int>(
      kCbdfMaxAttachments,
      static_cast<int>(std::max({static_cast<size_t>(std::max(m.attachment_count, 0)), names, pages, descs})));
  std::vector<uint8_t> v;
  try {
    v.reserve(2 + 3 + m.subject.size() + 300 * names + 64 + m.body.size() + 9 * (m.to.size() + m.cc.size()));
    // Placeholder for the 16-bit pair count, patched in once every pair has been counted.
    v.push_back(0);
    v.push_back(0);
    unsigned pairs = 0;
    // Out-of-range requests become 1: 5 or -1 gives 1, while 3 stays 3.
    const uint8_t meta = static_cast<uint8_t>(m.meta_type_request >= 0 && m.meta_type_request < 4 ? m.meta_type_request : 1);
    pair(v, cbdf_key::kMetaType, &meta, 1), ++pairs;
    pair(v, cbdf_key::kGuid, m.guid.data(), m.guid.size()), ++pairs;
    const size_t subject_len = std::min<size_t>(m.subject.size(), 255);
    pair(v, cbdf_key::kSubject, reinterpret_cast<const uint8_t*>(m.subject.data()), subject_len), ++pairs;
    int paged = 0;
    // Pairs are interleaved per attachment index; an index past one list's end just omits that
    // pair, so lists of unequal length still match the pair count.
    for (int i = 0; i < count; ++i) {
      const size_t k = static_cast<size_t>(i);
      if (k < names) {
        const std::string& n = m.attachment_names[k];
        pair(v, cbdf_key::kAttachmentName, reinterpret_cast<const uint8_t*>(n.data()), std::min<size_t>(n.size(), 255));
        ++pairs;
      }
      if (k < pages) {
        const uint8_t value[2] = {static_cast<uint8_t>(m.page_counts[k]), static_cast<uint8_t>(m.page_counts[k] >> 8)};
        pair(v, cbdf_key::kPageCount, value, 2), ++pairs;
        if (m.page_counts[k] != 0) ++paged;
      }
      if (k < descs) {
        // 17 bytes: the algorithm, then both sizes as 8-byte little-endian numbers; the parser
        // skips compression values of 16 bytes or fewer.
        std::vector<uint8_t> d;
        d.push_back(m.compression[k].algorithm);
        put_le(d, m.compression[k].uncompressed_size, 8);
        put_le(d, m.compression[k].stored_size, 8);
        pair(v, cbdf_key::kCompression, d.data(), d.size()), ++pairs;
      }
    }
    // For example, attachment_count 2 with 3 names gives 3; a negative attachment_count counts as
    // 0.
    const uint8_t a = static_cast<uint8_t>(count);
    pair(v, cbdf_key::kAttachmentCount, &a, 1), ++pairs;
    for (const CbdfAddress& r : m.to) address_pair(v, cbdf_key::kTo, r), ++pairs;
    for (const CbdfAddress& r : m.cc) address_pair(v, cbdf_key::kCc, r), ++pairs;
    address_pair(v, cbdf_key::kFrom, m.sender), ++pairs;
    const uint32_t t = m.time != 0 ? m.time : static_cast<uint32_t>(time(nullptr));
    std::vector<uint8_t> tv;
    put_le(tv, t, 4);
    pair(v, cbdf_key::kTime, tv.data(), 4), ++pairs;
    // The pair count is 16 bits; recipient lists that could overflow it are the caller's error.
    if (pairs > 0xFFFF) return RC_INVALID_PARAM;
    // Low byte first: three header pairs, the count, one To, From and Time make 7 pairs, written
    // 07 00.
    v[0] = static_cast<uint8_t>(pairs);
    v[1] = static_cast<uint8_t>(pairs >> 8);
    v.insert(v.end(), kSeparator, kSeparator + 3);
    v.insert(v.end(), m.body.begin(), m.body.end());
    log_info(CAT_GEN, "CBDF encode: %zu bytes (%u pairs, body=%zu, attachment_names=%d, paged_attachments=%d)",
             v.size(), pairs, m.body.size(), static_cast<int>(names), paged);
  } catch (const std::bad_alloc&) {
    return RC_MEMORY;
  }
  *out = std::move(v);
  return RC_OK;
}

ResultCode cbdf_parse(const uint8_t* data, size_t size, uint32_t tell_sender_sn, CbdfParsed* out) {
  if (!out) return RC_INVALID_PARAM;
  *out = CbdfParsed{};
  if (!data || size <= 4) {
    log_error(CAT_GEN, "Pelko RECEIVE: CBDF data too short (%zu bytes)", size);
    return RC_CORRUPT_FILE;
  }
  CbdfParsed& p = *out;
  // The declared count is only a bound. The loop also stops when fewer than two bytes remain. A
  // count short of the real pairs leaves pos on a pair, so the separator check fails and the raw
  // fallback runs.
  const unsigned declared = static_cast<unsigned>(get_le(data, 2));
  size_t pos = 2;
  for (unsigned i = 0; i < declared && pos + 2 <= size; ++i) {
    const uint8_t key = data[pos];
    const uint8_t n = data[pos + 1];
    // Checked before v is formed, so no value read passes the end of the data.
    if (pos + 2 + n > size) {
      log_warn(CAT_GEN, "Pelko RECEIVE: CBDF key 0x%02X value_len %u overflows", key, n);
      pos = size;  // nothing after a broken pair can be trusted, not even a separator
      break;
    }
    const uint8_t* v = data + pos + 2;
    pos += 2 + static_cast<size_t>(n);
    switch (key) {
      case cbdf_key::kMetaType:
        if (n > 0) p.meta_type = v[0];
        break;
      case cbdf_key::kGuid:
        break;  // the notification names the message
      case cbdf_key::kSubject:
        p.subject.assign(reinterpret_cast<const char*>(v), n);
        break;
      case cbdf_key::kAttachmentName:
        if (p.attachment_names.size() < kCbdfMaxAttachmentList)
          p.attachment_names.emplace_back(reinterpret_cast<const char*>(v), n);
        break;
      case cbdf_key::kPageCount:
        if (n >= 2 && p.page_entries < static_cast<int>(kCbdfMaxAttachmentList)) ++p.page_entries;
        break;
      case cbdf_key::kCompression:
        if (n > 16 && p.compression.size() < kCbdfMaxAttachmentList) {
          CbdfCompression c;
          c.algorithm = v[0];
          c.uncompressed_size = get_le(v + 1, 8);
          c.stored_size = get_le(v + 9, 8);
          p.compression.push_back(c);
        }
        break;
      case cbdf_key::kAttachmentCount:
        if (n >= 1) p.attachment_count = v[0];
        break;
      case cbdf_key::kTo:
      case cbdf_key::kCc:
        // Only exact 7-byte address values are kept, and recipients past 50 are dropped.
        if (n == 7 && p.recipients.size() < kCbdfMaxRecipients) {
          CbdfRecipient r;
          r.denomination = v[2];
          r.serial_number = static_cast<uint32_t>(get_le(v + 3, 4));
          r.type = key == cbdf_key::kTo ? 0 : 1;
          p.recipients.push_back(r);
        }
        break;
      case cbdf_key::kFrom:
        if (n == 7) {
          const uint32_t sn = static_cast<uint32_t>(get_le(v + 3, 4));
          // On a match only the denomination is kept; a differing From changes nothing.
          if (sn == tell_sender_sn) {
            p.sender_from_document = true;
            p.sender_denomination = v[2];
            log_info(CAT_GEN, "Pelko RECEIVE: CBDF From SN=%u denomination=%u", sn, static_cast<unsigned>(v[2]));
          } else {
            log_warn(CAT_GEN, "Pelko RECEIVE: CBDF From SN=%u differs from Tell sender_sn=%u; using Tell sender_sn", sn,
                     tell_sender_sn);
          }
        }
        break;
      case cbdf_key::kTime:
        if (n == 4) log_debug(CAT_GEN, "Pelko RECEIVE: CBDF time %u", static_cast<unsigned>(get_le(v, 4)));
        break;
      default:
        log_debug(CAT_GEN, "Pelko RECEIVE: CBDF unknown key 0x%02X len=%u", key, static_cast<unsigned>(n));
        break;
    }
  }
  // An overflowing pair set pos to size, so this check fails and the raw fallback runs.
  if (pos + 3 <= size && data[pos] == kSeparator[0] && data[pos + 1] == kSeparator[1] && data[pos + 2] == kSeparator[2]) {
    p.separator_found = true;
    p.body.assign(reinterpret_cast<const char*>(data + pos + 3), size - pos - 3);
    log_info(CAT_GEN,
             "Pelko RECEIVE: CBDF parsed OK, body=%zu bytes, attachments=%d, attachment_names=%d, meta_type=%d, "
             "key4_pages_entries=%d",
             p.body.size(), p.attachment_count, static_cast<int>(p.attachment_names.size()), p.meta_type,
             p.page_entries);
    return RC_OK;
  }
  // No separator: keep every byte as the body so nothing the sender paid for is lost.
  const bool keep_sender = p.sender_from_document;
  const uint8_t keep_denomination = p.sender_denomination;
  p = CbdfParsed{};
  p.sender_from_document = keep_sender;
  p.sender_denomination = keep_denomination;
  p.subject = kCbdfParseErrorSubject;
  p.body.assign(reinterpret_cast<const char*>(data), size);
  log_warn(CAT_GEN, "Pelko RECEIVE: CBDF parse failed, stored raw data as body");
  return RC_OK;
}

int cbdf_expected_attachments(const CbdfParsed& parsed) {
  return std::max(parsed.attachment_count, static_cast<int>(parsed.attachment_names.size()));
}

bool cbdf_manifest_complete(const CbdfParsed& parsed, int available, std::string* message) {
  const int expected = cbdf_expected_attachments(parsed);
  // A document expecting no attachments is always complete; 3 expected with 2 available returns
  // false.
  if (expected <= 0 || available >= expected) return true;
  if (message) {
    char buf[96];
    snprintf(buf, sizeof buf, "Attachment manifest incomplete (%d expected, %d available)", expected, available);
    *message = buf;
  }
  return false;
}
