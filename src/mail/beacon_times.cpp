/*
 * Reads and writes the beacon's last-seen times as `key=value` lines. It also holds the small pure
 * rules the workers use for backoff, the wait after a Ping, and how far a cursor may move. Parsing
 * is lenient: lines it cannot read are skipped, and a repeated key keeps its largest value.
 */
#include "mail/beacon_times.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "runtime/durable_write.h"
#include "runtime/fs.h"

namespace {

// A whole unsigned 32-bit decimal number, nothing else.
bool number(const std::string& s, uint32_t* out) {
  // Allowing at most 10 digits keeps strtoull from overflowing; the UINT32_MAX test then rejects
  // values such as 4294967296.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (v > UINT32_MAX) return false;
  *out = uint32_t(v);
  return true;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

void raise(uint32_t* at, uint32_t v) { *at = std::max(*at, v); }

}  // namespace

std::string beacon_times_format(const BeaconTimes& t) {
  std::string out = "global=" + std::to_string(t.global) + "\n";
  for (const auto& kv : t.per_beacon) out += std::to_string(kv.first) + "=" + std::to_string(kv.second) + "\n";
  return out;
}

BeaconTimes beacon_times_parse(const std::string& text) {
  BeaconTimes t;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    uint32_t v = 0;
    const size_t eq = line.find('=');
    // A bare number with no `=` counts toward the global time.
    if (eq == std::string::npos) {
      if (number(line, &v)) raise(&t.global, v);
      continue;
    }
    std::string key = trim(line.substr(0, eq));
    if (!number(trim(line.substr(eq + 1)), &v)) continue;
    // `last_tell_timestamp` is accepted as another name for `global`.
    if (key == "global" || key == "last_tell_timestamp") {
      raise(&t.global, v);
      continue;
    }
    // A `kovra` prefix is dropped, so `kovra11=5` and `11=5` both raise server 11. Server numbers
    // above 24 are ignored.
    if (key.rfind("kovra", 0) == 0) key = key.substr(5);
    uint32_t server = 0;
    if (number(key, &server) && server <= 24) raise(&t.per_beacon[int(server)], v);
  }
  return t;
}

std::string beacon_times_path(const std::string& data_root) { return data_root + "/pelko_beacon_ts.dat"; }

ResultCode beacon_times_load(const std::string& path, BeaconTimes* out) {
  *out = BeaconTimes{};
  std::ifstream in(path, std::ios::binary);
  // A missing file leaves the zeroed times and returns RC_OK; a file that exists but cannot be
  // opened returns RC_FILE.
  if (!in) return exists(path) ? RC_FILE : RC_OK;
  // The file is a few short lines; anything longer is not ours and only its start is read.
  std::string text(4096, '\0');
  in.read(&text[0], std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  *out = beacon_times_parse(text);
  return RC_OK;
}

ResultCode beacon_times_save(const std::string& path, const BeaconTimes& t) {
  return durable_write(path, beacon_times_format(t));
}

int beacon_next_backoff(int seconds) {
  // Anything below 1 restarts at 1; otherwise the value doubles up to the cap, so with a 60-second
  // cap 32 becomes 60.
  if (seconds < 1) return 1;
  return std::min(seconds * 2, kBeaconMaxBackoffSeconds);
}

uint32_t beacon_wait_after_ping(size_t records, bool any_new, uint32_t elapsed_ms, uint32_t idle_ms, uint32_t pause_ms) {
  constexpr uint32_t kHeldMs = 5000;
  // A Ping the server held for 5 s or more has already waited, so the next poll goes at once.
  // Otherwise, new records get the short pause and anything else the idle wait.
  if (elapsed_ms >= kHeldMs) return 0;
  if (records > 0 && any_new) return pause_ms;
  return idle_ms;
}

// Moves only over the leading run of handled records. Example: (100,true), (120,true),
// (110,false), (130,true) gives 120; an unhandled first record gives 0.
uint32_t beacon_cursor_after(const std::vector<std::pair<uint32_t, bool>>& batch) {
  uint32_t cursor = 0;
  for (const auto& one : batch) {
    if (!one.second) break;
    cursor = std::max(cursor, one.first);
  }
  return cursor;
}
