// Feeds arbitrary bytes to the mail document parser as a received document. The first four bytes
// are the notification's sender serial; the rest is the document. The parser must never fail on
// malformed pairs, must keep its lists within their caps, and when it finds no separator must keep
// every byte as the body. The seed corpus holds documents the encoder wrote.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mail/cbdf.h"
#include "runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log_set_min_level(LOG_ERROR + 1);
    return true;
  }();
  (void)quiet;
  if (size < 4) return 0;
  uint32_t sender = 0;
  std::memcpy(&sender, data, 4);
  const uint8_t* doc = data + 4;
  const size_t n = size - 4;
  CbdfParsed p;
  const ResultCode rc = cbdf_parse(doc, n, sender, &p);
  if (n <= 4) {
    if (rc != RC_CORRUPT_FILE) __builtin_trap();
    return 0;
  }
  if (rc != RC_OK) __builtin_trap();
  if (p.attachment_names.size() > kCbdfMaxAttachmentList || p.compression.size() > kCbdfMaxAttachmentList ||
      p.page_entries > static_cast<int>(kCbdfMaxAttachmentList) || p.recipients.size() > kCbdfMaxRecipients ||
      p.subject.size() > 255 || p.body.size() > n)
    __builtin_trap();
  if (!p.separator_found && (p.body.size() != n || std::memcmp(p.body.data(), doc, n) != 0)) __builtin_trap();
  return 0;
}
