/*
 * Turns a switch journal's bytes into a SwitchJournal. switch_journal_read checks the note count
 * against the file size, reads at most the notes plus the largest tail, and hands the bytes to
 * switch_journal_parse. The parse fills the session values and the notes, and read_tail fills the
 * optional sources. switch_note_numbers later derives per-server numbers from the parsed session
 * values. The parse clears its output first, and both the read buffer and the destructor cleanse
 * session values and numbers.
 */
#include "services/switch_journal.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "base/crypto.h"
#include "runtime/fs.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The tail after the notes, or nothing when it is absent or cannot be read.
void read_tail(const uint8_t* p, size_t n, SwitchJournal* out) {
  if (n < 9 || std::memcmp(p, kSwitchTailMagic, 4) != 0) return;
  const uint32_t m = le32(p + 5);
  // Dividing the remaining bytes avoids overflow: 9 + 810 bytes give 810 / 405 = 2, so at most 2
  // sources are accepted. Nothing is written to out before these checks pass, so a rejected tail
  // leaves has_tail false.
  if (m == 0 || m > kSwitchMaxSources || (n - 9) / kSwitchSourceBytes < m) return;
  out->shard = p[4];
  out->sources.resize(m);
  for (uint32_t k = 0; k < m; ++k) {
    const uint8_t* s = p + 9 + size_t(k) * kSwitchSourceBytes;
    SwitchSource& src = out->sources[k];
    src.group = s[0];
    src.serial_number = le32(s + 1);
    std::memcpy(src.an, s + 5, sizeof src.an);
  }
  out->has_tail = true;
}

}  // namespace

SwitchJournal::~SwitchJournal() {
  OPENSSL_cleanse(sessions, sizeof sessions);
  for (SwitchNote& n : notes) OPENSSL_cleanse(n.an, sizeof n.an);
  for (SwitchSource& s : sources) OPENSSL_cleanse(s.an, sizeof s.an);
}

ResultCode switch_journal_parse(const uint8_t* data, size_t n, SwitchJournal* out) {
  if (!out || (!data && n > 0)) return RC_INVALID_PARAM;
  out->notes.clear();
  out->sources.clear();
  out->has_tail = false;
  out->shard = 0;
  if (n < kSwitchHeaderBytes) return RC_CORRUPT_FILE;
  const uint32_t count = le32(data);
  // The count is checked against the bytes there before a note is allocated.
  if (count == 0 || count > kSwitchMaxNotes || (n - kSwitchHeaderBytes) / kSwitchNoteBytes < count)
    return RC_CORRUPT_FILE;
  std::memcpy(out->sessions, data + 4, sizeof out->sessions);
  out->notes.resize(count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* p = data + kSwitchHeaderBytes + size_t(k) * kSwitchNoteBytes;
    SwitchNote& note = out->notes[k];
    note.serial_number = le32(p);
    note.denomination = int8_t(p[4]);
    // Each note holds the serial number at 0, the code at 4, one status byte per server from 5,
    // and the per-server numbers from 30.
    std::memcpy(note.status, p + 5, sizeof note.status);
    std::memcpy(note.an, p + 30, sizeof note.an);
  }
  // n - used cannot underflow here, because the count check already proved that all the notes fit.
  const size_t used = kSwitchHeaderBytes + size_t(count) * kSwitchNoteBytes;
  read_tail(data + used, n - used, out);
  return RC_OK;
}

ResultCode switch_journal_read(const std::string& path, SwitchJournal* out) {
  if (!out) return RC_INVALID_PARAM;
  int fd = -1;
  uint64_t size = 0;
  const ResultCode rc = open_regular_file(path, &fd, &size);
  if (rc != RC_OK) return rc;
  uint8_t head[4] = {};
  // Only the count is read first, so an inconsistent file is refused before any buffer is
  // allocated.
  if (size < kSwitchHeaderBytes || ::pread(fd, head, 4, 0) != 4) {
    ::close(fd);
    return RC_CORRUPT_FILE;
  }
  const uint32_t count = le32(head);
  if (count == 0 || count > kSwitchMaxNotes || (size - kSwitchHeaderBytes) / kSwitchNoteBytes < count) {
    ::close(fd);
    return RC_CORRUPT_FILE;
  }
  // The notes and at most the largest tail: bytes beyond are never read.
  const uint64_t cap = kSwitchHeaderBytes + uint64_t(count) * kSwitchNoteBytes + 9 +
                       uint64_t(kSwitchMaxSources) * kSwitchSourceBytes;
  // With 2 notes the cap is 404 + 860 + 9 + 1411 × 405 = 572,728 bytes; a smaller file is read
  // whole.
  std::vector<uint8_t> bytes(size_t(size < cap ? size : cap));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
    // A zero or negative pread ends the loop, leaving got short, so the result is RC_FILE and
    // nothing is parsed.
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  ResultCode p = got == bytes.size() ? switch_journal_parse(bytes.data(), bytes.size(), out) : RC_FILE;
  // The buffer holds session values and numbers, so it is cleansed whatever the parse returned.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return p;
}

ResultCode switch_note_numbers(const SwitchJournal& j, int8_t denomination, uint32_t serial,
                               uint8_t out[kServerCount][kAnSize]) {
  for (int s = 0; s < kServerCount; ++s) {
    uint8_t in[16];
    in[0] = uint8_t(denomination);
    put_be32(in + 1, serial);
    // Each server's hash input is 16 bytes: the code, the serial number (big-endian) and bytes 5
    // to 15 of that server's session value. If MD5 fails partway, the servers before it are
    // already filled.
    std::memcpy(in + 5, j.sessions[s] + 5, 11);
    const ResultCode rc = md5(in, sizeof in, out[s]);
    OPENSSL_cleanse(in, sizeof in);
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}
