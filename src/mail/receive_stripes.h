// The receiving side of striping: how many data stripes a notification's slots describe, the page
// loop's bookkeeping of one stripe (pages of 262144 bytes, never past the size the manifest
// implies), and the rebuild of a file from any k of its k + 1 stripe files, block by block, with
// the CRC-32 taken over the rebuilt bytes. The stripe files come from either download path; the
// rebuild never holds more than one block per stripe in memory. Pure functions over their
// arguments: any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result_code.h"
#include "mail/pelko_tells.h"

inline constexpr size_t kStripePageBytes = 262144;
inline constexpr uint32_t kMaxStripePages = 65536;

// The data stripe count k of a notification's slots: the stripe index of the parity entry, or
// with no parity listed the highest data index + 1 (counting listed data slots would undercount
// when a data server is missing from the list). 0 when the slots do not describe a plan: k
// outside 1..24, two parity entries, a data index at or past k, or a stripe index listed twice.
// Slots naming a server id of 25 or more are ignored.
int receive_data_stripes(const std::vector<PelkoStripe>& slots);

// One stripe's progress through the page loop.
struct StripePages {
  uint64_t expected = 0;  // the stripe size the manifest implies
  uint64_t have = 0;      // bytes kept so far
  bool done = false;      // no more pages are asked for
  bool complete() const { return done && have == expected; }
};
// Takes a page of `length` bytes: returns how many of them to keep (never past `expected`) and
// sets `done` unless another page is due. A full page asks for the next one while the stripe is
// not over-long: a stripe whose size is an exact multiple of the page needs one more (empty)
// page, and anything past the expected size ends the stripe there.
size_t stripe_pages_accept(StripePages* s, size_t length);

// Reads `length` bytes at `offset` of stripe `stripe`; false on failure.
using StripeRead = std::function<bool(int stripe, uint64_t offset, size_t length, uint8_t* out)>;
// Takes the next rebuilt bytes in order; false stops the rebuild with RC_FILE.
using RebuildSink = std::function<bool(const uint8_t* data, size_t length)>;

// Rebuilds `file_size` bytes striped over `k` data stripes from the stripes marked in `present`
// (k + 1 flags; data stripes 0..k-1, parity k): at most one may be missing. `crc32` receives the
// CRC-32 of the rebuilt bytes. RC_INVALID_PARAM for a bad k or two missing stripes, RC_FILE when a
// read or the sink fails, RC_MEMORY when the block buffers cannot be had.
ResultCode stripes_rebuild(int k, uint64_t file_size, const std::vector<bool>& present, const StripeRead& read,
                           const RebuildSink& sink, uint32_t* crc32);
