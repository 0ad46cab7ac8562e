/*
 * Reads the RESTCORE_TEST_* environment variables on every call and ends the process at a named
 * crash point when RESTCORE_TEST_CRASH_AT selects it.
 */
#include "base/test_seams.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

std::string test_seam(const char* name) {
  std::string var = std::string("RESTCORE_TEST_") + name;
  const char* v = std::getenv(var.c_str());
  return v ? std::string(v) : std::string();
}

bool test_seam_on(const char* name) {
  std::string v = test_seam(name);
  return !v.empty() && v != "0";
}

uint32_t test_seam_ms(const char* name, uint32_t fallback) {
  std::string v = test_seam(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v.c_str(), &end, 10);
  // Values such as "abc", "12x", "0" or anything above 32 bits fall back.
  if (end == v.c_str() || *end != '\0' || n == 0 || n > 0xFFFFFFFFul) return fallback;
  return static_cast<uint32_t>(n);
}

void test_crash_point(const char* point) {
  const char* v = std::getenv("RESTCORE_TEST_CRASH_AT");
  if (!v || !point) return;
  const char* hash = std::strchr(v, '#');
  if (!hash) {
    if (std::strcmp(v, point) == 0) _exit(86);
    return;
  }
  const size_t name_len = static_cast<size_t>(hash - v);
  if (std::strlen(point) != name_len || std::strncmp(v, point, name_len) != 0) return;
  // Only one point is ever named, so one count serves.
  static std::atomic<long> reached{0};
  // With "p#3", the third call returns 2 from fetch_add, so 2 + 1 == 3 exits; a count that atol
  // reads as 0 never matches.
  if (reached.fetch_add(1) + 1 == std::atol(hash + 1)) _exit(86);
}
