// One 175 ShardSwitchNoSum request to one server, finishing a switch journal: the body (session
// identifier, the sources' generation, the sources with this server's numbers, this server's
// session value, the notes as code and serial number) and the reading of its answer (the number
// of notes minted, then a bitmap of the sources taken). A body past 65,535 bytes or more notes
// than 16 bits can count is refused before anything is sent. Pure functions apart from
// switch_send, which blocks on the network; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result_code.h"
#include "net/executor.h"
#include "services/convert_requests.h"
#include "services/switch_journal.h"

inline constexpr size_t kSwitchBodyMax = 65535;

// 26 + 21 sources + 5 notes.
size_t switch_request_size(size_t sources, size_t notes);
// The body for `server`. RC_OK; RC_INVALID_PARAM (4) without sources or notes, a server out of
// range, more than 65,535 notes or sources, or a body past 65,535 bytes (nothing built then).
ResultCode switch_request_body(uint32_t session_id, uint8_t shard, const std::vector<SwitchSource>& sources,
                               const uint8_t session_value[16], const std::vector<SwitchNote>& notes, int server,
                               std::vector<uint8_t>* out);
// Reads an answer body: at least 2 + ceil(sources / 8) bytes, the first two (big-endian) the notes
// minted; a count above `notes` reads as 0. RC_OK; RC_CORRUPT_FILE for a short body;
// RC_INVALID_PARAM without output.
ResultCode switch_answer_read(const uint8_t* body, size_t n, size_t sources, size_t notes, int* minted);

// How one server answered.
struct SwitchAnswer {
  bool sent = false;        // the request went out (false past the deadline)
  bool transport_failed = false;
  bool refused = false;     // a status other than success or 243, or a short body
  int status = -1;          // the server's status; -2 after a transport failure, -1 not asked
  int minted = 0;
};
// Sends the body to `server` through the single-server executor, encrypted as `encryption` says,
// its attempt time-out capped by `deadline_ms` (0: none; a deadline already passed sends nothing).
ResultCode switch_send(int server, uint8_t shard, const std::vector<uint8_t>& body, const ConvertEncryption& encryption,
                       size_t sources, size_t notes, uint32_t deadline_ms, SwitchAnswer* out);
