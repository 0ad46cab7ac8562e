// The beacon's cursors and pacing: the timestamp file `pelko_beacon_ts.dat` (the last notification
// time seen, overall and per beacon server) in its written form and the older forms still read,
// and the error backoff. The file is written whole through the durable writer. Pure functions but
// for the file's read and write; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result_code.h"

struct BeaconTimes {
  uint32_t global = 0;
  std::map<int, uint32_t> per_beacon;  // server id -> last time
};

// "global=%u\n" then one "%u=%u\n" line per beacon, in server order.
std::string beacon_times_format(const BeaconTimes& t);
// Reads the written form and the older ones: "kovra%u=%u" keys, "last_tell_timestamp=%u" and a
// bare number (both the global value); blank lines and '#' comments are skipped, any other line
// is ignored. The largest value wins when a key repeats.
BeaconTimes beacon_times_parse(const std::string& text);
// `<data root>/pelko_beacon_ts.dat`.
std::string beacon_times_path(const std::string& data_root);
// RC_OK with the times (all zero for a missing file), RC_FILE when it exists but cannot be read.
ResultCode beacon_times_load(const std::string& path, BeaconTimes* out);
ResultCode beacon_times_save(const std::string& path, const BeaconTimes& t);

// How long a beacon waits after a Ping came back: `records` notifications of which `any_new` was
// new, answered after `elapsed_ms`. A Ping the server held 5 s or more is followed at once by the
// next (the hold was the wait); a quick answer with new mail by `pause_ms`, any other quick answer
// by `idle_ms`.
uint32_t beacon_wait_after_ping(size_t records, bool any_new, uint32_t elapsed_ms, uint32_t idle_ms, uint32_t pause_ms);

// Where a beacon's cursor may move after a batch, given each notification's time and whether it
// was handled, in answer order: the largest time of the leading run of handled ones (0: stay), so
// a notification that could not be stored is asked for again and nothing after it is skipped.
uint32_t beacon_cursor_after(const std::vector<std::pair<uint32_t, bool>>& batch);

inline constexpr int kBeaconMaxBackoffSeconds = 60;
// The backoff after one more error: doubled, at most 60 s (1, 2, 4, 8, 16, 32, 60).
int beacon_next_backoff(int seconds);
