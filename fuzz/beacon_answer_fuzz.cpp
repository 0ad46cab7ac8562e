// Feeds arbitrary bytes to the reader of Peek and Ping answer bodies. Whatever it accepts must lie
// inside the bytes it was given: no more records than the count byte, no more than 25 stripe slots
// each, a kept manifest exactly as long as its header says and never longer than the limit.
#include <cstddef>
#include <cstdint>

#include "mail/beacon_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BeaconAnswer a = beacon_answer_parse(data, size, "fuzz");
  if (a.records.size() > size_t(a.declared)) __builtin_trap();
  size_t bytes = 0;
  for (const BeaconRecord& r : a.records) {
    if (r.tell.stripes.size() > kPelkoMaxStripes || r.entries.size() != r.tell.stripes.size()) __builtin_trap();
    if (r.tell.manifest_blob.size() > kBeaconMaxManifest) __builtin_trap();
    if (!r.bad && !r.tell.manifest_blob.empty() && r.tell.manifest_blob.size() != size_t(r.tell.manifest_len))
      __builtin_trap();
    bytes += kBeaconRecordHeader;
  }
  if (size > 0 && bytes > size) __builtin_trap();
  return 0;
}
