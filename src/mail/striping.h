// How a message's files are spread over the mail servers: bit-interleaved striping into k data
// stripes with one XOR parity stripe, its inverse from any k of the k + 1 stripes, the minimum k a
// message needs, the per-server storage fee, and the byte forms the tell carries (a stripe entry
// and the file manifest). Bit j of a block (least significant bit first) goes to stripe j mod k;
// the interleave runs as 8x8 bit-matrix transposes over whole words. Pure functions: any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result_code.h"

inline constexpr int kMaxDataStripes = 24;
inline constexpr uint64_t kStripeBlockBytes = 1048576;   // per data stripe per block
inline constexpr uint64_t kSmallStripeLimit = 65447;     // the stripe a small file may need at most
inline constexpr uint64_t kSmallAttachmentBytes = 261788;
inline constexpr size_t kStripeEntryBytes = 32;
inline constexpr size_t kManifestEntryBytes = 16;

// ceil(ceil(8 * length / k) / 8): the size of every stripe (data and parity) of `length` bytes.
// 0 for k outside 1..24.
uint64_t stripe_size(uint64_t length, int k);

// Stripes `length` bytes into k data stripes and the parity, each `stripe_size(length, k)` bytes,
// written to `stripes[0..k]` (k + 1 buffers, each at least that long). RC_INVALID_PARAM for a bad k.
ResultCode stripe_block(const uint8_t* block, size_t length, int k, uint8_t* const* stripes);
// Rebuilds `length` bytes from the k + 1 stripes of one block; at most one pointer (data or
// parity) may be null. `scratch` (stripe_size bytes, optional when no data stripe is missing)
// holds a rebuilt data stripe. RC_INVALID_PARAM for a bad k or two missing stripes.
ResultCode unstripe_block(const uint8_t* const* stripes, size_t length, int k, uint8_t* out, uint8_t* scratch);

// The stripe file of a whole file: blocks of k MiB striped one after another. Its size equals
// stripe_size(file size, k).
uint64_t stripe_file_size(uint64_t file_size, int k);

// The smallest k (at least 2, at most 24) such that every file that counts (meta, body, and
// attachments of at most 261788 bytes: `counts[i]`) has stripes of at most 65447 bytes; 0 when
// none does.
int minimum_data_stripes(const std::vector<uint64_t>& sizes, const std::vector<bool>& counts);

// The storage fee per server in units: 0 within the free allowance or at rate 0, else
// ceil(stripe_bytes * rate / 1 MiB) rounded up to a whole 1000000 units; UINT64_MAX on overflow.
uint64_t storage_fee_units(uint64_t stripe_bytes, uint64_t free_bytes, uint64_t units_per_mib);

// The 32-byte stripe entry: slot, parity flag, server id, the host as an IPv4-mapped IPv6 address
// (zero unless `host` is a dotted IPv4 address) and the port.
void stripe_entry_bytes(int slot, bool parity, int server_id, const std::string& host, uint16_t port,
                        uint8_t out[kStripeEntryBytes]);

struct ManifestFile {
  uint8_t file_type = 0;
  uint64_t size = 0;
  uint32_t crc32 = 0;  // of the bytes as striped
};
// The role byte of a file type: 4 meta, 1 body, 2 attachment (10 and above), 0 other.
uint8_t manifest_role(uint8_t file_type);
// The manifest entries, 16 bytes per file in order.
std::vector<uint8_t> manifest_bytes(const std::vector<ManifestFile>& files);
