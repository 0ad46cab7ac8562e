// Rebuilding a received file at k = 8 with one data stripe missing, in memory, over 256 MiB:
// the parity XOR, the inverse interleave and the CRC-32 of the rebuilt bytes, through the same
// block reader a receive uses. Goal: 1 GB/s or more.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "mail/receive_stripes.h"
#include "mail/striping.h"

namespace {

constexpr int kK = 8;
constexpr size_t kTotal = 256u << 20;
constexpr size_t kBlock = kK * kStripeBlockBytes;

void BM_RebuildOneMissing(benchmark::State& state) {
  std::vector<uint8_t> src(kTotal);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= src.size(); i += 8) {
    uint64_t x = rng();
    std::memcpy(&src[i], &x, 8);
  }
  std::vector<std::vector<uint8_t>> stripes(kK + 1, std::vector<uint8_t>(kTotal / kK));
  for (size_t at = 0, b = 0; at < kTotal; at += kBlock, ++b) {
    std::vector<uint8_t*> p;
    for (auto& s : stripes) p.push_back(s.data() + b * kStripeBlockBytes);
    stripe_block(src.data() + at, kBlock, kK, p.data());
  }
  std::vector<bool> present(kK + 1, true);
  present[3] = false;
  std::vector<uint8_t> out(kTotal);
  for (auto _ : state) {
    size_t written = 0;
    uint32_t crc = 0;
    stripes_rebuild(
        kK, kTotal, present,
        [&](int s, uint64_t offset, size_t length, uint8_t* buf) {
          std::memcpy(buf, stripes[size_t(s)].data() + offset, length);
          return true;
        },
        [&](const uint8_t* data, size_t length) {
          std::memcpy(out.data() + written, data, length);
          written += length;
          return true;
        },
        &crc);
    benchmark::DoNotOptimize(crc);
  }
  if (out != src) state.SkipWithError("rebuilt bytes differ");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

}  // namespace

BENCHMARK(BM_RebuildOneMissing)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
