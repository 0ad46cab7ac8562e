/*
 * Works out a notification's data stripe count, tracks how much of one stripe the page loop keeps,
 * and rebuilds a striped file block by block. For each block, stripes_rebuild reads one piece from
 * every present stripe, passes the pieces to unstripe_block, adds the rebuilt bytes to a running
 * zlib CRC-32 and hands them to the sink before reading the next block. Its buffers are sized
 * once, for the largest block.
 */
#include "mail/receive_stripes.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "mail/striping.h"

int receive_data_stripes(const std::vector<PelkoStripe>& slots) {
  int parity_index = -1, highest_data = -1;
  std::vector<bool> seen(kPelkoMaxStripes + 1, false);
  for (const PelkoStripe& s : slots) {
    if (s.server < 0 || s.server >= 25) continue;
    // A repeated stripe index, or one outside 0..kMaxDataStripes, rejects the whole list rather
    // than being skipped.
    if (s.stripe < 0 || s.stripe > kMaxDataStripes || seen[size_t(s.stripe)]) return 0;
    seen[size_t(s.stripe)] = true;
    if (s.type == 1) {
      if (parity_index >= 0) return 0;
      parity_index = s.stripe;
    } else {
      highest_data = std::max(highest_data, s.stripe);
    }
  }
  // Example: parity listed at index 4 gives k = 4 even when data slot 2 is absent; data slots 0, 1
  // and 3 with no parity also give k = 4.
  const int k = parity_index >= 0 ? parity_index : highest_data + 1;
  if (k < 1 || k > kMaxDataStripes || highest_data >= k) return 0;
  return k;
}

// Example: expected 300000. A full page of 262144 is kept whole and not done, because room 300000
// exceeds the length. The next page of 37856 is short, so done is set, and complete() then holds
// with have 300000.
size_t stripe_pages_accept(StripePages* s, size_t length) {
  if (s->done) return 0;
  const uint64_t room = s->expected - s->have;
  const size_t keep = size_t(std::min<uint64_t>(room, length));
  s->have += keep;
  // Only a full page that fitted whole promises more; a short page, or one that carried bytes
  // beyond the expected size, is the last one asked for.
  if (length != kStripePageBytes || length > room) s->done = true;
  return keep;
}

ResultCode stripes_rebuild(int k, uint64_t file_size, const std::vector<bool>& present, const StripeRead& read,
                           const RebuildSink& sink, uint32_t* crc32_out) {
  if (k < 1 || k > kMaxDataStripes || present.size() != size_t(k) + 1) return RC_INVALID_PARAM;
  int missing = 0;
  for (bool p : present) missing += p ? 0 : 1;
  if (missing > 1) return RC_INVALID_PARAM;
  const uint64_t block_bytes = uint64_t(k) * kStripeBlockBytes;
  // Sized from the first block, the largest one: every later block is full-sized too, except the
  // last, which can only be shorter.
  const size_t piece_max = size_t(stripe_size(std::min<uint64_t>(file_size, block_bytes), k));
  const size_t out_max = size_t(std::min<uint64_t>(file_size, block_bytes));
  std::vector<uint8_t> pieces, scratch, out;
  try {
    pieces.resize(piece_max * size_t(k + 1));
    scratch.resize(piece_max);
    out.resize(out_max);
  } catch (const std::bad_alloc&) {
    return RC_MEMORY;
  }
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const uint8_t* in[kMaxDataStripes + 1];
  for (uint64_t at = 0, block = 0; at < file_size; at += block_bytes, ++block) {
    const size_t length = size_t(std::min<uint64_t>(block_bytes, file_size - at));
    const size_t piece = size_t(stripe_size(length, k));
    // Every block takes kStripeBlockBytes from each stripe, so block b's piece starts at b ×
    // kStripeBlockBytes in every stripe file, even though the last piece may be shorter.
    const uint64_t stripe_offset = block * kStripeBlockBytes;
    for (int s = 0; s <= k; ++s) {
      uint8_t* buf = pieces.data() + size_t(s) * piece_max;
      if (!present[size_t(s)]) {
        // A null input marks the one missing stripe, which unstripe_block rebuilds from the
        // others.
        in[s] = nullptr;
        continue;
      }
      if (!read(s, stripe_offset, piece, buf)) return RC_FILE;
      in[s] = buf;
    }
    if (unstripe_block(in, length, k, out.data(), scratch.data()) != RC_OK) return RC_INVALID_PARAM;
    crc = ::crc32(crc, out.data(), uInt(length));
    if (!sink(out.data(), length)) return RC_FILE;
  }
  if (crc32_out) *crc32_out = uint32_t(crc);
  return RC_OK;
}
