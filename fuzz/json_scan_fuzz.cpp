// Feeds arbitrary bytes to the JSON member scanner that request bodies, task files and receipts go
// through: the strict validity check, the member scanner under a capacity, the unescaper, the
// string and container skippers and the secret redactor of the log. The first byte picks the
// member name and the capacity; the rest is the text. A valid text must stay valid once redacted,
// and no output may pass its capacity. The seed corpus holds bodies and task files the tests write.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_scan.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzfix::quiet_logs();
  if (size < 1) return 0;
  static const char* const kNames[] = {"status", "progress", "message", "data", "wallet", "an", "amount", "id"};
  const std::string_view name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  const size_t capacity = data[0] >> 3;  // 0..31: 0 keeps nothing
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string out;
  const ResultCode rc = json_scan_member(text, name, out, capacity);
  if (rc != RC_OK && rc != RC_NOT_FOUND) __builtin_trap();
  if (out.size() + 1 > (capacity ? capacity : 1)) __builtin_trap();
  if (rc == RC_NOT_FOUND && !out.empty()) __builtin_trap();
  std::string whole;
  (void)json_scan_member(text, name, whole);
  if (json_unescape(text, capacity).size() > capacity) __builtin_trap();

  for (size_t i = 0; i < text.size() && i < 64; ++i) {
    if (text[i] == '"') {
      const size_t end = json_skip_string(text, i);
      if (end != std::string_view::npos && (end <= i || end > text.size())) __builtin_trap();
    } else if (text[i] == '{' || text[i] == '[') {
      const size_t end = json_skip_container(text, i);
      if (end != std::string_view::npos && (end <= i || end > text.size())) __builtin_trap();
    }
  }

  const bool valid = json_text_is_valid(text);
  const std::string redacted = json_redact_secrets(text);
  if (valid && !json_text_is_valid(redacted)) __builtin_trap();
  return 0;
}
