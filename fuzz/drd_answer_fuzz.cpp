// Feeds arbitrary bytes to the directory's answer readers: a change page as the sync worker gets
// it (all or nothing, one entry per announced count), one user or server record, or the answers of
// up to 25 servers to the merges of search, get-user, list-get and server-get. The first byte picks
// the reader; for the merges each server's body follows as a 2-byte big-endian length and its
// bytes. The seed corpus holds pages and records laid out as the simulator sends them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "directory/drd_commands.h"
#include "fuzz_scratch.h"

namespace {

void check_user(const DrdUser& u) {
  if (u.first_name.size() > kDrdNameMax || u.last_name.size() > kDrdNameMax ||
      u.description.size() > kDrdDescriptionMax)
    __builtin_trap();
}

void read_page(const uint8_t* data, size_t size) {
  DrdChangesPage page;
  const ResultCode rc = drd_parse_changes(data, size, &page);
  if (rc != RC_OK) {
    if (!page.entries.empty() || page.has_cursor) __builtin_trap();
    return;
  }
  if (size < 3 || page.entries.size() != (size_t(data[1]) << 8 | data[2])) __builtin_trap();
  if (page.has_cursor != !page.entries.empty()) __builtin_trap();
  for (const DrdChangeEntry& e : page.entries) check_user(e.user);
  if (page.has_cursor && page.next_cursor.serial_number != page.entries.back().user.serial_number) __builtin_trap();
}

void read_records(const uint8_t* data, size_t size) {
  DrdUser user;
  size_t used = 0;
  if (drd_parse_user_record(data, size, &user, &used)) {
    if (used > size) __builtin_trap();
    check_user(user);
  }
  DrdServerRecord server;
  if (drd_parse_server_record(data, size, &server, &used) && used > size) __builtin_trap();
}

void merge(const uint8_t* data, size_t size) {
  DrdBodies bodies{};
  size_t at = 0;
  for (DrdBody& b : bodies) {
    if (at + 2 > size) break;
    const size_t length = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    b.data = data + at;
    b.size = length <= size - at ? length : size - at;
    at += b.size;
  }
  constexpr size_t kCapacity = 20;
  std::vector<DrdUser> users;
  drd_merge_search(bodies, kCapacity, &users);
  if (users.size() > kCapacity) __builtin_trap();
  for (const DrdUser& u : users) check_user(u);
  DrdUser one;
  bool found = false;
  drd_merge_get_user(bodies, &one, &found);
  if (found) check_user(one);
  std::vector<DrdListEntry> entries;
  drd_merge_list_get(bodies, kCapacity, &entries);
  if (entries.size() > kCapacity) __builtin_trap();
  std::vector<DrdServerRecord> servers;
  drd_merge_server_get(bodies, kCapacity, &servers);
  if (servers.size() > kCapacity) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzfix::quiet_logs();
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: read_page(data + 1, size - 1); break;
    case 1: read_records(data + 1, size - 1); break;
    default: merge(data + 1, size - 1); break;
  }
  return 0;
}
