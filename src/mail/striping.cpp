/*
 * Splits a block bit by bit across k data stripes plus one XOR parity stripe, and joins the
 * stripes back, rebuilding one lost data stripe from the parity. It also sizes stripes, picks a
 * stripe count, prices stripe storage and lays out stripe and manifest entries as bytes. Within
 * each group of k block bytes, bit j (bit j % 8 of byte j / 8) becomes bit j / k of stripe j % k's
 * byte for that group; a trailing partial group gives each stripe one more, zero-padded byte.
 * stripe_block and unstripe_block invert each other for equal length and k, using an 8x8 bit
 * transpose with word and SSE2 paths for k == 8 and Bits192 otherwise.
 */
#include "mail/striping.h"

#include <arpa/inet.h>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Transposes an 8x8 bit matrix held as bytes of a word: bit 8r + c goes to 8c + r.
inline uint64_t transpose8(uint64_t x) {
  // Three swap rounds exchange 1x1, 2x2 and then 4x4 blocks across the diagonal; a transpose is
  // its own inverse, which the unstriping loops rely on.
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x = x ^ t ^ (t << 28);
  return x;
}

// A little-endian word as the host holds it (and back).
inline uint64_t le64(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

// A group of k bytes (8k bits, k <= 24) as little-endian words.
struct Bits192 {
  uint64_t w[4] = {0, 0, 0, 0};
  void load(const uint8_t* p, int k) {
    w[0] = w[1] = w[2] = w[3] = 0;
    // Byte i lands at bit 8*(i%8) of word i/8, so group bit j sits at position j; words past k
    // bytes stay zero.
    for (int i = 0; i < k; ++i) w[i >> 3] |= uint64_t(p[i]) << (8 * (i & 7));
  }
  void store(uint8_t* p, int k) const {
    for (int i = 0; i < k; ++i) p[i] = uint8_t(w[i >> 3] >> (8 * (i & 7)));
  }
  // `n` (<= 24) bits from bit position `at`.
  uint32_t get(int at, int n) const {
    // With n <= 24 and at <= 7*24 every read stays inside 192 bits; a read crossing a word
    // boundary takes its high part from the next word.
    int word = at >> 6, shift = at & 63;
    uint64_t v = w[word] >> shift;
    if (shift && word < 3) v |= w[word + 1] << (64 - shift);
    return uint32_t(v & ((1ull << n) - 1));
  }
  void put(int at, uint32_t bits) {
    int word = at >> 6, shift = at & 63;
    // Bits are ORed in, so the target bits must already be zero.
    w[word] |= uint64_t(bits) << shift;
    if (shift && word < 3) w[word + 1] |= uint64_t(bits) >> (64 - shift);
  }
};

// The tail of a block that does not fill a whole group: bit by bit.
void stripe_tail(const uint8_t* block, size_t from, size_t length, int k, uint8_t* const* stripes, size_t out_byte) {
  // Every stripe's last byte is cleared first so unreached bits pad with zero; e.g. k = 3 with a
  // 2-byte tail gives stripe 0 bits 0..5 (from j = 0, 3, ..., 15) and stripes 1 and 2 bits 0..4.
  for (int s = 0; s < k; ++s) stripes[s][out_byte] = 0;
  size_t bits = 8 * (length - from);
  for (size_t j = 0; j < bits; ++j) {
    int bit = (block[from + j / 8] >> (j % 8)) & 1;
    stripes[j % k][out_byte] |= uint8_t(bit << (j / k));
  }
}

void unstripe_tail(const uint8_t* const* stripes, size_t from, size_t length, int k, uint8_t* out, size_t in_byte) {
  // The output tail is cleared because bits are ORed into it.
  std::memset(out + from, 0, length - from);
  size_t bits = 8 * (length - from);
  for (size_t j = 0; j < bits; ++j) {
    int bit = (stripes[j % k][in_byte] >> (j / k)) & 1;
    out[from + j / 8] |= uint8_t(bit << (j % 8));
  }
}

void xor_into(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  // Eight bytes at a time through memcpy, which needs no alignment; leftover bytes go one at a
  // time.
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

uint64_t stripe_size(uint64_t length, int k) {
  if (k < 1 || k > kMaxDataStripes) return 0;
  // Ceiling of length / k; e.g. length 10 with k 3 is three whole groups plus a 1-byte tail, so 4
  // bytes per stripe.
  uint64_t q = length / uint64_t(k), r = length % uint64_t(k);
  return q + (r ? 1 : 0);
}

uint64_t stripe_file_size(uint64_t file_size, int k) { return stripe_size(file_size, k); }

ResultCode stripe_block(const uint8_t* block, size_t length, int k, uint8_t* const* stripes) {
  // stripes must point to k + 1 buffers of stripe_size(length, k) bytes, with stripes[k] taking
  // the parity; length 0 is accepted with a null block.
  if (k < 1 || k > kMaxDataStripes || (length && !block)) return RC_INVALID_PARAM;
  const size_t groups = length / size_t(k);
  const size_t n = size_t(stripe_size(length, k));
  Bits192 g;
  size_t gi = 0;
  if (k == 8) {
    // Eight servers' worth of data stripes: a group is one word and one transpose.
    uint8_t* s0 = stripes[0]; uint8_t* s1 = stripes[1]; uint8_t* s2 = stripes[2]; uint8_t* s3 = stripes[3];
    uint8_t* s4 = stripes[4]; uint8_t* s5 = stripes[5]; uint8_t* s6 = stripes[6]; uint8_t* s7 = stripes[7];
    for (; gi < groups; ++gi) {
      uint64_t x;
      std::memcpy(&x, block + gi * 8, 8);
      // le64 makes byte r of the word row r on any host; after the transpose, byte s holds column
      // s, which is stripe s's byte for this group.
      x = transpose8(le64(x));
      s0[gi] = uint8_t(x); s1[gi] = uint8_t(x >> 8); s2[gi] = uint8_t(x >> 16); s3[gi] = uint8_t(x >> 24);
      s4[gi] = uint8_t(x >> 32); s5[gi] = uint8_t(x >> 40); s6[gi] = uint8_t(x >> 48); s7[gi] = uint8_t(x >> 56);
    }
  }
  // After the k == 8 loop gi equals groups, so this loop does nothing then.
  for (; gi < groups; ++gi) {
    g.load(block + gi * size_t(k), k);
    // Row i holds bits i*k .. i*k+k-1; stripe s takes column s of the 8 rows.
    uint32_t rows[8];
    for (int i = 0; i < 8; ++i) rows[i] = g.get(i * k, k);
    // Columns go eight at a time; when k is not a multiple of 8, the spare columns of the last
    // chunk are zero because get masks each row to k bits.
    for (int c = 0; c < k; c += 8) {
      uint64_t m = 0;
      for (int i = 0; i < 8; ++i) m |= uint64_t((rows[i] >> c) & 0xFF) << (8 * i);
      m = transpose8(m);
      int cols = k - c < 8 ? k - c : 8;
      for (int b = 0; b < cols; ++b) stripes[c + b][gi] = uint8_t(m >> (8 * b));
    }
  }
  if (groups * size_t(k) < length) stripe_tail(block, groups * size_t(k), length, k, stripes, groups);
  uint8_t* parity = stripes[k];
  // Parity is the XOR of all data stripes including the tail byte, and a plain copy when k is 1; n
  // == 0 skips the copy.
  if (n) std::memcpy(parity, stripes[0], n);
  for (int s = 1; s < k; ++s) xor_into(parity, stripes[s], n);
  return RC_OK;
}

// in holds k + 1 pointers, and a null one marks a missing stripe; scratch needs n bytes only when
// the missing one is a data stripe, and a missing parity needs nothing.
ResultCode unstripe_block(const uint8_t* const* in, size_t length, int k, uint8_t* out, uint8_t* scratch) {
  if (k < 1 || k > kMaxDataStripes || (length && !out)) return RC_INVALID_PARAM;
  const size_t n = size_t(stripe_size(length, k));
  const uint8_t* stripes[kMaxDataStripes + 1];
  int missing = -1;
  for (int s = 0; s <= k; ++s) {
    stripes[s] = in[s];
    if (!in[s]) {
      // One parity stripe can restore only one lost stripe.
      if (missing >= 0) return RC_INVALID_PARAM;
      missing = s;
    }
  }
  if (missing >= 0 && missing < k && !scratch && n) return RC_INVALID_PARAM;
  // The missing data stripe from byte `from` on: the parity XOR the others.
  auto rebuild_missing = [&](size_t from) {
    if (missing < 0 || missing >= k) return;
    if (n > from) std::memcpy(scratch + from, stripes[k] + from, n - from);
    for (int s = 0; s < k; ++s)
      if (s != missing && n > from) xor_into(scratch + from, stripes[s] + from, n - from);
    stripes[missing] = scratch;
  };
  const size_t groups = length / size_t(k);
  size_t gi = 0;
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (k == 8) {
    // Eight groups at a time: a byte transpose gathers each group's eight stripe bytes into one
    // 64-bit lane, then the bit transpose runs on two lanes per instruction. A missing stripe is
    // rebuilt in the same pass, while its bytes are in registers.
    const __m128i m7 = _mm_set1_epi64x(0x00AA00AA00AA00AALL), m14 = _mm_set1_epi64x(0x0000CCCC0000CCCCLL),
                  m28 = _mm_set1_epi64x(0x00000000F0F0F0F0LL);
    auto bits = [&](__m128i x) {
      __m128i t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 7)), m7);
      x = _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, 7));
      t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 14)), m14);
      x = _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, 14));
      t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 28)), m28);
      return _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, 28));
    };
    const int gone = missing >= 0 && missing < k ? missing : -1;
    for (; gi + 8 <= groups; gi += 8) {
      __m128i a[8];
      // sum starts as the parity bytes and XORs in each present stripe, ending as the missing
      // stripe's eight bytes.
      __m128i sum = gone >= 0 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(stripes[k] + gi)) : _mm_setzero_si128();
      for (int b = 0; b < 8; ++b) {
        if (b == gone) continue;
        a[b] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(stripes[b] + gi));
        sum = _mm_xor_si128(sum, a[b]);
      }
      if (gone >= 0) a[gone] = sum;
      // After the 8-, 16- and 32-bit unpacks, each 64-bit lane holds one group's bytes from
      // stripes 0..7 in order, the same word the scalar k == 8 loop assembles.
      const __m128i t01 = _mm_unpacklo_epi8(a[0], a[1]), t23 = _mm_unpacklo_epi8(a[2], a[3]);
      const __m128i t45 = _mm_unpacklo_epi8(a[4], a[5]), t67 = _mm_unpacklo_epi8(a[6], a[7]);
      const __m128i u0 = _mm_unpacklo_epi16(t01, t23), u1 = _mm_unpackhi_epi16(t01, t23);
      const __m128i v0 = _mm_unpacklo_epi16(t45, t67), v1 = _mm_unpackhi_epi16(t45, t67);
      __m128i* o = reinterpret_cast<__m128i*>(out + gi * 8);
      // The four stores write groups gi..gi+7 in order, two per store; le64 is not needed because
      // this path is built only for little-endian hosts.
      _mm_storeu_si128(o, bits(_mm_unpacklo_epi32(u0, v0)));
      _mm_storeu_si128(o + 1, bits(_mm_unpackhi_epi32(u0, v0)));
      _mm_storeu_si128(o + 2, bits(_mm_unpacklo_epi32(u1, v1)));
      _mm_storeu_si128(o + 3, bits(_mm_unpackhi_epi32(u1, v1)));
    }
  }
#endif
  // Only groups left after the SSE pass and the tail are rebuilt here; without that pass gi is 0
  // and the whole stripe is rebuilt.
  rebuild_missing(gi);
  if (k == 8) {
    const uint8_t* s0 = stripes[0]; const uint8_t* s1 = stripes[1]; const uint8_t* s2 = stripes[2];
    const uint8_t* s3 = stripes[3]; const uint8_t* s4 = stripes[4]; const uint8_t* s5 = stripes[5];
    const uint8_t* s6 = stripes[6]; const uint8_t* s7 = stripes[7];
    for (; gi < groups; ++gi) {
      uint64_t x = uint64_t(s0[gi]) | uint64_t(s1[gi]) << 8 | uint64_t(s2[gi]) << 16 | uint64_t(s3[gi]) << 24 |
                   uint64_t(s4[gi]) << 32 | uint64_t(s5[gi]) << 40 | uint64_t(s6[gi]) << 48 | uint64_t(s7[gi]) << 56;
      // Transposing again undoes the striping transpose, and le64 restores the block's byte order.
      x = le64(transpose8(x));
      std::memcpy(out + gi * 8, &x, 8);
    }
  }
  for (; gi < groups; ++gi) {
    uint32_t rows[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int c = 0; c < k; c += 8) {
      int cols = k - c < 8 ? k - c : 8;
      uint64_t m = 0;
      for (int b = 0; b < cols; ++b) m |= uint64_t(stripes[c + b][gi]) << (8 * b);
      m = transpose8(m);
      for (int i = 0; i < 8; ++i) rows[i] |= uint32_t((m >> (8 * i)) & 0xFF) << c;
    }
    Bits192 g;
    // put ORs into the zeroed Bits192 made for this group, at shift i*k per row.
    for (int i = 0; i < 8; ++i) g.put(i * k, rows[i]);
    g.store(out + gi * size_t(k), k);
  }
  if (groups * size_t(k) < length) unstripe_tail(stripes, groups * size_t(k), length, k, out, groups);
  return RC_OK;
}

// A false counts[i] skips size i, and sizes past the end of counts are included; the result is at
// least 2, or 0 when some size needs more than kMaxDataStripes.
int minimum_data_stripes(const std::vector<uint64_t>& sizes, const std::vector<bool>& counts) {
  int need = 2;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i < counts.size() && !counts[i]) continue;
    int k = 1;
    while (k <= kMaxDataStripes && stripe_size(sizes[i], k) > kSmallStripeLimit) ++k;
    if (k > kMaxDataStripes) return 0;
    if (k > need) need = k;
  }
  return need;
}

uint64_t storage_fee_units(uint64_t stripe_bytes, uint64_t free_bytes, uint64_t units_per_mib) {
  // Once the stripe exceeds free_bytes, the fee covers the whole stripe, not only the excess.
  if (stripe_bytes <= free_bytes || units_per_mib == 0) return 0;
  // The 128-bit product cannot overflow; e.g. 1,572,864 bytes at 3,000,000 units per MiB is
  // 4,500,000, which rounds up to a multiple of 1,000,000 as 5,000,000.
  unsigned __int128 product = (unsigned __int128)stripe_bytes * units_per_mib;
  unsigned __int128 fee = (product + 1048575) / 1048576;
  fee = (fee + 999999) / 1000000 * 1000000;
  if (fee > UINT64_MAX) return UINT64_MAX;
  return uint64_t(fee);
}

void stripe_entry_bytes(int slot, bool parity, int server_id, const std::string& host, uint16_t port,
                        uint8_t out[kStripeEntryBytes]) {
  // The zero fill leaves the address bytes zero when host is not a dotted IPv4 address; server_id
  // keeps only its low 8 bits.
  std::memset(out, 0, kStripeEntryBytes);
  out[0] = uint8_t(slot);
  out[1] = parity ? 1 : 0;
  out[2] = uint8_t(server_id);
  in_addr a;
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    // Bytes 10..25 read as a 16-byte IPv6 address then give the IPv4-mapped form ::ffff:a.b.c.d.
    out[20] = 0xFF;
    out[21] = 0xFF;
    std::memcpy(out + 22, &a.s_addr, 4);  // network order: the four bytes as written
  }
  // The port is stored big-endian.
  out[26] = uint8_t(port >> 8);
  out[27] = uint8_t(port);
}

uint8_t manifest_role(uint8_t file_type) {
  // Type 0 gives 4, type 1 gives 1, types 10 and up give 2, and types 2..9 give 0.
  if (file_type == 0) return 4;
  if (file_type == 1) return 1;
  if (file_type >= 10) return 2;
  return 0;
}

std::vector<uint8_t> manifest_bytes(const std::vector<ManifestFile>& files) {
  // Each entry has the type in byte 0, the role in byte 1, zeros in bytes 2..3, the size
  // big-endian in bytes 4..11 (0x0102 puts 1 and 2 in bytes 10 and 11) and the low 32 bits of
  // crc32 big-endian in bytes 12..15; an empty list gives no bytes.
  std::vector<uint8_t> out(files.size() * kManifestEntryBytes, 0);
  for (size_t i = 0; i < files.size(); ++i) {
    uint8_t* e = out.data() + i * kManifestEntryBytes;
    e[0] = files[i].file_type;
    e[1] = manifest_role(files[i].file_type);
    for (int b = 0; b < 8; ++b) e[4 + b] = uint8_t(files[i].size >> (56 - 8 * b));
    for (int b = 0; b < 4; ++b) e[12 + b] = uint8_t(files[i].crc32 >> (24 - 8 * b));
  }
  return out;
}
