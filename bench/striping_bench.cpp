// Striping and its inverse at k = 8 over 256 MiB in memory, block by block as staging does
// (8 MiB blocks, 1 MiB per stripe). Goal: 1 GB/s each way.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "mail/striping.h"

namespace {

// kBlock is one stripe block for each data stripe, so the 256 MiB source is cut into kTotal /
// kBlock whole blocks and every loop below steps through it in kBlock strides.
constexpr int kK = 8;
constexpr size_t kTotal = 256u << 20;
constexpr size_t kBlock = kK * kStripeBlockBytes;

// Built once, on first call, in a function-local static seeded with 5, so both benchmarks share
// the same bytes and neither times the fill; the fill writes 8 bytes per step.
std::vector<uint8_t>& source() {
  static std::vector<uint8_t> s = [] {
    std::vector<uint8_t> v(kTotal);
    std::mt19937_64 rng(5);
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(&v[i], &x, 8);
    }
    return v;
  }();
  return s;
}

void BM_Stripe(benchmark::State& state) {
  std::vector<uint8_t>& src = source();
  // kK + 1 buffers, each only one stripe block long, are reused for every block, so each block
  // overwrites the last and memory stays small.
  std::vector<std::vector<uint8_t>> stripes(kK + 1, std::vector<uint8_t>(kStripeBlockBytes));
  std::vector<uint8_t*> p;
  for (auto& s : stripes) p.push_back(s.data());
  for (auto _ : state) {
    for (size_t at = 0; at < kTotal; at += kBlock) stripe_block(src.data() + at, kBlock, kK, p.data());
    // Reading the last buffer keeps the striping writes observable.
    benchmark::DoNotOptimize(stripes[kK][0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_Unstripe(benchmark::State& state) {
  std::vector<uint8_t>& src = source();
  // Every block's stripes, the second data stripe missing: the parity stands in for it.
  std::vector<std::vector<uint8_t>> stripes(kK + 1, std::vector<uint8_t>(kTotal / kK));
  // Unlike striping, every block's stripes are kept here, block b at offset b * kStripeBlockBytes
  // in each stripe, all prepared before timing.
  for (size_t at = 0, b = 0; at < kTotal; at += kBlock, ++b) {
    std::vector<uint8_t*> p;
    for (auto& s : stripes) p.push_back(s.data() + b * kStripeBlockBytes);
    stripe_block(src.data() + at, kBlock, kK, p.data());
  }
  std::vector<uint8_t> out(kBlock), scratch(kStripeBlockBytes);
  for (auto _ : state) {
    for (size_t at = 0, b = 0; at < kTotal; at += kBlock, ++b) {
      std::vector<const uint8_t*> in;
      for (int s = 0; s <= kK; ++s) in.push_back(s == 1 ? nullptr : stripes[s].data() + b * kStripeBlockBytes);
      unstripe_block(in.data(), kBlock, kK, out.data(), scratch.data());
    }
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// Three fixed passes of the whole 256 MiB; the bytes-processed counter turns each into throughput.
BENCHMARK(BM_Stripe)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Unstripe)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
