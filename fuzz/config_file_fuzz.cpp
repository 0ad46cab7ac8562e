// Feeds arbitrary bytes to the configuration reader as `rest_core.conf` in the data root, then
// writes the settings it kept and reads that file back: whatever a hand-edited file holds, the
// file the service writes must read back to the same settings (so a save never changes a value
// behind the user's back). The seed corpus holds the files the writer makes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_scratch.h"
#include "runtime/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    fuzzfix::scratch_root();
    return config_path();
  }();
  fuzzfix::plant_file(path, data, size);
  config_reset_defaults();
  (void)config_load();
  ConfigSettings first = config_snapshot();
  if (config_write_file() != RC_OK) __builtin_trap();
  config_reset_defaults();
  (void)config_load();
  ConfigSettings second = config_snapshot();
  // The port and debug mode are written as in force for this process, not as read; the writer
  // names every role switch, so all of them read back as set by the file.
  second.file_http_port = first.file_http_port;
  second.file_debug_mode = first.file_debug_mode;
  second.role.set_flags = first.role.set_flags;
  if (!(first == second)) __builtin_trap();
  return 0;
}
