// Striping against a bit-by-bit reference for every k and odd sizes, rebuilding with each stripe
// missing, the minimum k, the fee, and the stripe entry and manifest bytes.
#include "mail/striping.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Bit j of the block goes to stripe j mod k, at bit j div k; parity is the XOR.
std::vector<std::vector<uint8_t>> reference_stripes(const std::vector<uint8_t>& block, int k) {
  // Each stripe holds ceil(bits / k) bits, rounded up to whole bytes; for example, 10 bytes at k =
  // 8 are 80 bits, which is 10 bits per stripe and so 2 bytes.
  size_t n = (((block.size() * 8) + k - 1) / k + 7) / 8;
  std::vector<std::vector<uint8_t>> out(k + 1, std::vector<uint8_t>(n, 0));
  for (size_t j = 0; j < block.size() * 8; ++j) {
    int bit = (block[j / 8] >> (j % 8)) & 1;
    size_t pos = j / k;
    // Bits are numbered from the least significant end of each byte, both in the block and in the
    // stripe.
    out[j % k][pos / 8] |= uint8_t(bit << (pos % 8));
  }
  // The parity stripe at index k is the byte-wise XOR of all k data stripes, so XORing the
  // survivors rebuilds any single lost stripe.
  for (int s = 0; s < k; ++s)
    for (size_t i = 0; i < n; ++i) out[k][i] ^= out[s][i];
  return out;
}

// The data depends only on the seed, so a failing k and size pair gives the same bytes on each
// run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

TEST(Striping, MatchesTheBitReferenceAndRebuildsWithAnyOneStripeMissing) {
  const size_t sizes[] = {0, 1, 7, 10, 23, 24, 25, 97, 1000, 4099};
  for (int k = 1; k <= kMaxDataStripes; ++k) {
    for (size_t size : sizes) {
      // The seed mixes k and size, so each combination gets its own data.
      std::vector<uint8_t> block = random_bytes(size, uint32_t(k * 7919 + size));
      std::vector<std::vector<uint8_t>> want = reference_stripes(block, k);
      size_t n = size_t(stripe_size(size, k));
      ASSERT_EQ(n, want[0].size()) << "k=" << k << " size=" << size;
      // Each buffer is one byte longer than the stripe and filled with 0xEE; the extra byte is cut
      // off before comparing, so only the n stripe bytes are checked.
      std::vector<std::vector<uint8_t>> got(k + 1, std::vector<uint8_t>(n + 1, 0xEE));
      std::vector<uint8_t*> ptrs;
      for (auto& s : got) ptrs.push_back(s.data());
      ASSERT_EQ(stripe_block(block.data(), size, k, ptrs.data()), RC_OK);
      for (int s = 0; s <= k; ++s) {
        got[s].resize(n);
        ASSERT_EQ(got[s], want[s]) << "k=" << k << " size=" << size << " stripe=" << s;
      }
      // Every stripe missing in turn, and none missing.
      for (int missing = -1; missing <= k; ++missing) {
        // missing = -1 passes all k + 1 stripes, and every other value replaces exactly one
        // stripe, the parity one included, with nullptr.
        std::vector<const uint8_t*> in;
        for (int s = 0; s <= k; ++s) in.push_back(s == missing ? nullptr : got[s].data());
        // The output is prefilled with 0x55, so bytes that unstripe_block never writes would show
        // up as a mismatch.
        std::vector<uint8_t> scratch(n), back(size, 0x55);
        ASSERT_EQ(unstripe_block(in.data(), size, k, back.data(), scratch.data()), RC_OK);
        ASSERT_EQ(back, block) << "k=" << k << " size=" << size << " missing=" << missing;
      }
    }
  }
}

TEST(Striping, TwoMissingStripesOrABadKAreRefused) {
  std::vector<uint8_t> block = random_bytes(64, 1);
  // 64 bytes at k = 8 give 512 bits, 64 bits per stripe, so 8 bytes each across 8 data stripes
  // plus parity.
  std::vector<std::vector<uint8_t>> s(9, std::vector<uint8_t>(8));
  std::vector<uint8_t*> p;
  for (auto& x : s) p.push_back(x.data());
  EXPECT_EQ(stripe_block(block.data(), block.size(), 0, p.data()), RC_INVALID_PARAM);
  // k must lie between 1 and kMaxDataStripes; here 0 and 25 are both refused.
  EXPECT_EQ(stripe_block(block.data(), block.size(), 25, p.data()), RC_INVALID_PARAM);
  ASSERT_EQ(stripe_block(block.data(), block.size(), 8, p.data()), RC_OK);
  std::vector<const uint8_t*> in(p.begin(), p.end());
  in[1] = nullptr;
  // With two stripes gone, XOR parity cannot rebuild the block, so the call is refused rather than
  // returning wrong bytes.
  in[8] = nullptr;
  std::vector<uint8_t> out(64), scratch(8);
  EXPECT_EQ(unstripe_block(in.data(), 64, 8, out.data(), scratch.data()), RC_INVALID_PARAM);
}

TEST(Striping, StripeSizes) {
  struct Case {
    uint64_t length;
    int k;
    uint64_t size;
  } cases[] = {{10, 8, 2}, {0, 8, 0}, {1, 24, 1}, {8ull * 1048576, 8, 1048576}, {8ull * 1048576 + 1, 8, 1048577},
               {524288, 8, 65536}, {100, 0, 0}, {100, 25, 0}};
  // For example, 8 MiB + 1 at k = 8 is 67108872 bits, 8388609 bits per stripe, rounded up to
  // 1048577 bytes. A k outside 1..24 gives size 0.
  for (const Case& c : cases) EXPECT_EQ(stripe_size(c.length, c.k), c.size) << c.length << "/" << c.k;
}

TEST(Striping, MinimumDataStripes) {
  struct Case {
    std::vector<uint64_t> sizes;
    std::vector<bool> counts;
    int k;
  } cases[] = {
      {{100, 200}, {true, true}, 2},
      {{130894, 10}, {true, true}, 2},            // 65447 per stripe at k = 2
      {{130895, 10}, {true, true}, 3},
      {{524288, 10}, {true, true}, 9},            // the largest body: 58255 bytes at 9
      {{10, 10, 261788}, {true, true, true}, 4},  // the largest small attachment: 4 x 65447
      {{10, 10, 50000000}, {true, true, false}, 2},
      {{10, 1570729}, {true, true}, 0},           // 24 stripes of 65448 bytes: beyond any k
  };
  // The result is the smallest k at which every counted size fits, with at most 65447 bytes per
  // stripe by the case comments, and never below 2 in these cases. A size marked false in counts
  // is ignored, and 0 means no k fits.
  for (const Case& c : cases) EXPECT_EQ(minimum_data_stripes(c.sizes, c.counts), c.k) << c.sizes[1];
}

TEST(Striping, StorageFee) {
  struct Case {
    uint64_t bytes, free, rate, fee;
  } cases[] = {
      {1572864, 1048576, 1000000, 2000000},  // 1.5 MiB: 1500000 units, up to a whole Zorbit cent
      {1048576, 1048576, 1000000, 0},        // within the allowance
      {5000000, 0, 0, 0},                    // no rate
      {1, 0, 1, 1000000},
      {UINT64_MAX, 0, UINT64_MAX, UINT64_MAX},
  };
  // The free amount is a threshold, not a deduction: at or below it the fee is 0, and above it the
  // whole size is charged at rate per MiB, rounded up to a multiple of 1000000 units. The
  // UINT64_MAX case saturates instead of wrapping.
  for (const Case& c : cases) EXPECT_EQ(storage_fee_units(c.bytes, c.free, c.rate), c.fee) << c.bytes;
}

TEST(Striping, StripeEntryAndManifestBytes) {
  uint8_t e[kStripeEntryBytes];
  stripe_entry_bytes(3, true, 18, "10.1.2.3", 50018, e);
  // Byte 2 is the 18 that was passed. Bytes 10 to 25 hold 16 address bytes: ten zeros, two 0xFF,
  // then the four dotted parts. Bytes 26 and 27 hold the port 50018 = 0xC362 in big-endian order.
  const uint8_t want[kStripeEntryBytes] = {3, 1, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3, 0xC3, 0x62, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(e, e + 32), std::vector<uint8_t>(want, want + 32));
  stripe_entry_bytes(0, false, 1, "mail.example", 443, e);
  // A host name that is not a dotted address leaves all 16 address bytes zero.
  for (int i = 10; i < 26; ++i) EXPECT_EQ(e[i], 0) << i;
  EXPECT_EQ(e[26], 1);
  // The port 443 is 1 × 256 + 187.
  EXPECT_EQ(e[27], 187);

  // Each entry takes 16 bytes, three entries take 48, and the last entry's size needs more than 32
  // bits.
  std::vector<uint8_t> m = manifest_bytes({{0, 300, 0x01020304}, {1, 5, 0xA0B0C0D0}, {11, 0x1'0000'0001ull, 7}});
  ASSERT_EQ(m.size(), 48u);
  // In the first entry, byte 1 is 4 for the first field 0, bytes 4 to 11 hold the size 300 =
  // 0x012C in big-endian order, and bytes 12 to 15 hold 0x01020304.
  const uint8_t first[16] = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 44, 1, 2, 3, 4};
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 16), std::vector<uint8_t>(first, first + 16));
  EXPECT_EQ(m[16 + 1], 1);
  EXPECT_EQ(m[32 + 1], 2);
  // The size 0x100000001 sets both byte 7 and byte 11 of its 8-byte big-endian field to 1.
  EXPECT_EQ(m[32 + 7], 1);   // the size's fifth byte
  EXPECT_EQ(m[32 + 11], 1);
  EXPECT_EQ(m[32 + 15], 7);
  EXPECT_EQ(manifest_role(5), 0);
}

}  // namespace
