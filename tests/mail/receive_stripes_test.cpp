// The receiving side of striping: the data stripe count a notification's slots describe, the page
// loop's stop rule, and rebuilding whole files (several blocks) from stripe files the sender's
// staging wrote, with any one stripe missing; two missing refused.
#include "mail/receive_stripes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "mail/message_stripes.h"
#include "support/test_support.h"

namespace {

// stripes_rebuild over stripe buffers held in memory (null: missing) into `out`.
ResultCode stripes_rebuild_memory(int k, uint64_t file_size, const std::vector<const std::vector<uint8_t>*>& stripes,
                                  std::vector<uint8_t>* out, uint32_t* crc32_out) {
  // A rebuild needs k data buffers plus one parity buffer, so exactly k + 1 entries are required.
  if (stripes.size() != size_t(k) + 1 || !out) return RC_INVALID_PARAM;
  std::vector<bool> present;
  for (const auto* s : stripes) present.push_back(s != nullptr);
  out->clear();
  return stripes_rebuild(
      k, file_size, present,
      [&](int s, uint64_t offset, size_t length, uint8_t* buf) {
        const std::vector<uint8_t>& v = *stripes[size_t(s)];
        // An out-of-range read returns false instead of copying, so a short stripe makes
        // stripes_rebuild fail (RC_FILE below) rather than overrun the buffer.
        if (offset > v.size() || length > v.size() - offset) return false;
        std::memcpy(buf, v.data() + offset, length);
        return true;
      },
      [&](const uint8_t* data, size_t length) {
        out->insert(out->end(), data, data + length);
        return true;
      },
      crc32_out);
}

// Each triple is {stripe, type, server}; type 1 marks the parity slot.
std::vector<PelkoStripe> slots(std::initializer_list<std::array<int, 3>> list) {
  std::vector<PelkoStripe> out;
  for (const auto& s : list) out.push_back({s[0], s[1], s[2]});
  return out;
}

TEST(ReceiveStripes, DataStripeCountComesFromTheParityIndexNotFromCountingDataSlots) {
  struct Case {
    const char* what;
    std::vector<PelkoStripe> slots;
    int k;
  };
  // k is taken from the parity slot's stripe index, or from the highest data index plus one when
  // no parity is listed. A parity at index 3 gives 3 even with index 1 absent; data 0, 1 and 3
  // give 4. An out-of-range server id is ignored. Inconsistent lists return 0: data past the
  // parity, two parities, a repeated stripe, parity alone, k above 24, or no slots.
  const Case cases[] = {
      {"all nine", slots({{0, 0, 0}, {1, 0, 1}, {2, 0, 11}, {3, 0, 13}, {4, 0, 14}, {5, 0, 18}, {6, 0, 20}, {7, 0, 22},
                          {8, 1, 24}}),
       8},
      {"a data server missing from the list", slots({{0, 0, 0}, {2, 0, 11}, {3, 1, 13}}), 3},
      {"no parity listed", slots({{0, 0, 0}, {1, 0, 1}, {3, 0, 14}}), 4},
      {"parity first in the list", slots({{2, 1, 5}, {0, 0, 3}, {1, 0, 4}}), 2},
      {"a bad server id is ignored", slots({{0, 0, 0}, {1, 0, 40}, {2, 1, 3}}), 2},
      {"data index past the parity", slots({{0, 0, 0}, {3, 0, 1}, {2, 1, 3}}), 0},
      {"two parity entries", slots({{0, 0, 0}, {1, 1, 1}, {2, 1, 3}}), 0},
      {"a stripe listed twice", slots({{0, 0, 0}, {0, 0, 1}, {1, 1, 3}}), 0},
      {"parity alone", slots({{0, 1, 3}}), 0},
      {"k above 24", slots({{0, 0, 0}, {25, 1, 3}}), 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(receive_data_stripes(c.slots), c.k) << c.what;
}

// Feeds pages of the given lengths; returns how many were asked for and the bytes kept.
std::pair<size_t, uint64_t> run_pages(uint64_t expected, const std::vector<size_t>& served) {
  // StripePages records the declared size, the bytes kept so far and whether the loop should stop.
  StripePages s;
  s.expected = expected;
  size_t asked = 0;
  for (size_t length : served) {
    if (s.done) break;
    ++asked;
    stripe_pages_accept(&s, length);
  }
  EXPECT_TRUE(s.done);
  return {asked, s.have};
}

TEST(ReceiveStripes, PageLoopAsksOnlyWhileFullPagesFitAndNeverKeepsPastTheExpectedSize) {
  const size_t P = kStripePageBytes;
  struct Case {
    const char* what;
    uint64_t expected;
    std::vector<size_t> served;
    size_t asked;
    uint64_t kept;
  };
  // A full page means ask again; a shorter page, or reaching the declared size, stops the loop;
  // kept bytes never exceed the declared size. For example, expecting P, served P and then 7, it
  // asks twice and keeps only P.
  const Case cases[] = {
      {"short single page", 100, {100}, 1, 100},
      {"exactly one page asks one more, empty", P, {P, 0, 0}, 2, P},
      {"two pages and a tail", 2 * P + 5, {P, P, 5, 0}, 3, 2 * P + 5},
      {"server sends less", 2 * P, {P, 10}, 2, P + 10},
      {"server sends more than declared", 100, {P, P, P}, 1, 100},
      {"declared size reached mid page", P + 100, {P, P, P}, 2, P + 100},
      {"exact multiple, then a non-empty extra page", P, {P, 7}, 2, P},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [asked, kept] = run_pages(c.expected, c.served);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(kept, c.kept);
  }
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(ReceiveStripes, RebuildsStagedFilesOfSeveralBlocksWithAnyOneStripeMissing) {
  testsupport::TempDir dir;
  struct Case {
    int k;
    size_t size;
  };
  // Several 1 MiB-per-stripe blocks with a short last one, a file of exactly one block, a tiny one.
  const Case cases[] = {{3, 3 * 1048576 * 2 + 12345}, {2, 2 * 1048576}, {5, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    // Seeding from the size makes each case's file contents reproducible.
    std::mt19937 rng(uint32_t(c.size));
    std::vector<uint8_t> file(c.size);
    for (auto& b : file) b = uint8_t(rng());
    const std::string source = dir.sub("src-" + std::to_string(c.k));
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    uint64_t size = 0;
    uint32_t crc = 0;
    std::vector<std::string> paths;
    ASSERT_EQ(stage_file_stripes(source, 1, c.k, dir.path(), &size, &crc, &paths), RC_OK);
    // Staging writes one file per data stripe plus one parity file.
    ASSERT_EQ(paths.size(), size_t(c.k) + 1);
    std::vector<std::vector<uint8_t>> stripes;
    for (const std::string& p : paths) stripes.push_back(read_all(p));
    // missing = -1 rebuilds with every stripe present; 0 through k then drop each stripe in turn,
    // parity included.
    for (int missing = -1; missing <= c.k; ++missing) {
      std::vector<const std::vector<uint8_t>*> in;
      for (int s = 0; s <= c.k; ++s) in.push_back(s == missing ? nullptr : &stripes[size_t(s)]);
      std::vector<uint8_t> out;
      uint32_t got_crc = 0;
      ASSERT_EQ(stripes_rebuild_memory(c.k, c.size, in, &out, &got_crc), RC_OK) << "missing " << missing;
      EXPECT_EQ(out, file) << "missing " << missing;
      EXPECT_EQ(got_crc, crc) << "missing " << missing;
    }
    std::vector<const std::vector<uint8_t>*> two_missing;
    // Stripes 0 and 1 are both missing, which a single parity stripe cannot recover.
    for (int s = 0; s <= c.k; ++s) two_missing.push_back(s < 2 ? nullptr : &stripes[size_t(s)]);
    std::vector<uint8_t> out;
    EXPECT_EQ(stripes_rebuild_memory(c.k, c.size, two_missing, &out, nullptr), RC_INVALID_PARAM);
    // A stripe cut short fails the rebuild rather than reading past it.
    std::vector<uint8_t> cut = stripes[0];
    cut.resize(cut.size() / 2);
    std::vector<const std::vector<uint8_t>*> with_cut;
    for (int s = 0; s <= c.k; ++s) with_cut.push_back(s == 0 ? &cut : &stripes[size_t(s)]);
    // The truncated-stripe check runs only for files larger than 8·k bytes, so the 11-byte case
    // skips it.
    if (c.size > 8 * size_t(c.k)) {
      EXPECT_EQ(stripes_rebuild_memory(c.k, c.size, with_cut, &out, nullptr), RC_FILE);
    }
  }
}

}  // namespace
