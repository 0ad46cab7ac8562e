// Helpers of the fuzz targets that read what the service reads back from disk: logs silenced, a
// private scratch data root made once per process (removed at exit), a plain file writer for
// planting the fuzzer's bytes where the service looks, and the fixture key of encrypted coin
// files. Shared with the seed-corpus writer. Test-only; single thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/data_root.h"
#include "runtime/log.h"

namespace fuzzfix {

// The password key the format 10 seed files are sealed under and the coin target decrypts with.
inline constexpr uint8_t kCoinFileKey[32] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F, 0x12, 0x34, 0x56,
                                             0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A,
                                             0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// Silences every log line once; a fuzzer runs millions of inputs and reads none of them.
inline void quiet_logs() {
  static const bool done = [] {
    log_set_min_level(LOG_ERROR + 1);
    return true;
  }();
  (void)done;
}

// A fresh folder under TMPDIR (or /tmp), made the data root on first use.
inline const std::string& scratch_root() {
  struct Root {
    std::string path;
    Root() {
      quiet_logs();
      const char* tmp = std::getenv("TMPDIR");
      path = std::string(tmp && *tmp ? tmp : "/tmp") + "/rc-fuzz-XXXXXX";
      if (!mkdtemp(path.data())) __builtin_trap();
      set_data_root(path);
    }
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Root root;
  return root.path;
}

// Replaces `path` with exactly these bytes, making its folder when needed; traps when it cannot,
// since a target that silently reads nothing would fuzz nothing.
inline void plant_file(const std::string& path, const uint8_t* data, size_t size) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !ok) __builtin_trap();
}

}  // namespace fuzzfix
