// Hex dumps of request bytes for the log, with the bytes that carry secret material masked: a
// type 2 header names its key by the locker number's first five bytes and repeats three of them
// in the nonce, so those are never shown. The packet sample and the executor's report of a failed
// answer call it. Any thread (the log takes its own lock).
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the dump of the first `len` bytes of `request` (a request as packet_build made it).
void request_header_dump(const uint8_t* request, size_t len, const char* label);
