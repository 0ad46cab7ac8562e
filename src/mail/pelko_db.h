// The mail database `pelko.db` in the data root: its lifecycle (open with schema creation and the
// upgrade of older files, close) and the records and helpers the data operations share. The data
// operations live in pelko_contacts.h, pelko_emails.h, pelko_attachments.h, pelko_tells.h and
// pelko_locker_pool.h. Every function may be called from any thread: one connection serves the
// process and every operation runs under the one database lock (see pelko_db_internal.h), so a
// transaction never takes in another thread's statements.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result_code.h"

// A 16-byte message, file or payment identifier.
using PelkoGuid = std::array<uint8_t, 16>;

// Opens `<data_root>/pelko.db` and brings it up to date. A second open while open logs and
// succeeds. `db_path` (optional) receives the file's path. RC_INVALID_PARAM for an empty root or a
// path of 512 characters or more; RC_FILE when the file cannot be opened; RC_ERROR when the schema
// or its upgrade fails (the connection is then closed).
ResultCode pelko_db_open(const std::string& data_root, std::string* db_path = nullptr);
// Closes the connection (no-op when closed).
void pelko_db_close();
// Whether the connection exists.
bool pelko_db_is_open();

// Money columns: units, with the older whole-Zorbit columns written alongside.
constexpr int64_t kPelkoWholeOverflow = 92233720368LL;         // above this, units clamp to INT64_MAX
constexpr int64_t kPelkoUnitsWholeCap = 214748364800000000LL;  // from this, the whole column holds INT32_MAX
// The units a row holds: `units` when above 0, else `whole` times 10^8 (INT64_MAX from
// 92233720369 whole Zorbit on; 0 for a negative whole value).
uint64_t pelko_units_read(int64_t units, int64_t whole);
// The whole-Zorbit value written alongside `units`.
int64_t pelko_whole_from_units(uint64_t units);

// `text` cut to at most `max_bytes` bytes for a column with a byte limit (subject 255, names 63,
// ...). The cut never splits a UTF-8 character: one that would not fit whole is left out.
std::string pelko_cut(std::string_view text, size_t max_bytes);
