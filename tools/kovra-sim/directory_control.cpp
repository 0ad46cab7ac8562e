// The operator's side of the servers' directories: seeding users, purging tombstones and dumping
// one server's directory as JSON (SimControl's directory functions).
#include <algorithm>
#include <cstdio>
#include <string>

#include "sim_control.h"

namespace {
// Upper bound on one seed request's count; a larger count is refused with RC_INVALID_PARAM before
// anything is built.
constexpr uint32_t kMaxSeed = 100000;

// An empty server list means every server, 0 through kSimServers - 1. A non-empty list is returned
// unchanged and is not checked here, so an out-of-range id is left to modify, which answers
// RC_INVALID_PARAM.
std::vector<int> or_all(const std::vector<int>& servers) {
  if (!servers.empty()) return servers;
  std::vector<int> all;
  for (int s = 0; s < kSimServers; ++s) all.push_back(s);
  return all;
}

// Lowercase hex, two characters per byte, high nibble first: byte 0x3A gives "3a". An empty vector
// gives an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
}  // namespace

ResultCode SimControl::seed_users(const SeedRequest& request) {
  if (!directory_) return RC_INVALID_PARAM;
  // The serials run from start_serial to start_serial + count - 1 and must fit in 32 bits. The sum
  // is taken in 64 bits so the check itself cannot wrap: start 0xFFFFFFF0 with count 16 ends at
  // 0xFFFFFFFF and passes, while count 17 is refused.
  if (request.count == 0 || request.count > kMaxSeed || request.start_serial == 0 ||
      uint64_t(request.start_serial) + request.count - 1 > 0xFFFFFFFFull)
    return RC_INVALID_PARAM;
  std::vector<DrdSimUser> users;
  for (uint32_t k = 0; k < request.count; ++k) {
    DrdSimUser u;
    // Fields cycle with k. For k = 25 this gives denomination 4, serial start + 25, times at + 2
    // (ten users share each second), fee 2500000, first_symbol 25 and second_symbol 0. For k = 300
    // the symbols are 44 and 1.
    u.denomination = int8_t(k % 7);
    u.serial = request.start_serial + k;
    u.created_at = u.updated_at = request.at + k / 10;
    u.first_name = "Seed" + std::to_string(k);
    u.last_name = "User" + std::to_string(k);
    u.fee = uint64_t(k) * 100000;
    u.first_symbol = uint8_t(k % 256);
    u.second_symbol = uint8_t((k / 256) % 256);
    u.description = "seeded user " + std::to_string(k);
    users.push_back(std::move(u));
  }
  // The users are built once, and the same entries go to each chosen server, which is changed and
  // saved on its own. A failure returns at once, and servers already seeded keep their users. An
  // existing entry with the same key, tombstones included, is overwritten.
  for (int s : or_all(request.servers)) {
    ResultCode rc = directory_->modify(s, [&](ServerDirectory& d) {
      for (const DrdSimUser& u : users) d.users[{u.denomination, u.serial}] = u;
      return true;
    });
    if (rc != RC_OK) return rc;
  }
  return RC_OK;
}

ResultCode SimControl::purge_tombstones(int64_t before, const std::vector<int>& servers, size_t* purged) {
  if (!directory_) return RC_INVALID_PARAM;
  size_t total = 0;
  for (int s : or_all(servers)) {
    ResultCode rc = directory_->modify(s, [&](ServerDirectory& d) {
      for (auto it = d.users.begin(); it != d.users.end();) {
        // Only tombstones stamped strictly before `before` go; live users stay whatever their age.
        if (it->second.deleted && it->second.updated_at < before) {
          it = d.users.erase(it);
          ++total;
        } else {
          ++it;
        }
      }
      // The horizon only rises, and drd_user_stamp never stamps below it, so a later change cannot
      // take a time older than the purge. The change always reports true, so each server is saved
      // even when nothing was removed.
      d.purge_horizon = std::max(d.purge_horizon, before);
      return true;
    });
    if (rc != RC_OK) return rc;
  }
  // The total over all servers is written only on success; an early failure leaves *purged
  // untouched.
  if (purged) *purged = total;
  return RC_OK;
}

std::string SimControl::directory_json(int server) const {
  std::string out = "{\"server\":" + std::to_string(server);
  if (!directory_) return out + "}";
  // The clock is read before the store lock is taken. For an out-of-range server, read never calls
  // back, so the result stops after "now".
  out += ",\"now\":" + std::to_string(directory_->now());
  directory_->read(server, [&](const ServerDirectory& d) {
    out += ",\"purge_horizon\":" + std::to_string(d.purge_horizon) + ",\"users\":[";
    bool first = true;
    for (const auto& [id, u] : d.users) {
      out += first ? "" : ",";
      first = false;
      out += "{\"denomination\":" + std::to_string(u.denomination) + ",\"serial_number\":" +
             std::to_string(u.serial) + ",\"deleted\":" + (u.deleted ? "true" : "false") +
             ",\"inbox_fee_units\":" + std::to_string(u.fee) + ",\"first_symbol\":" +
             std::to_string(u.first_symbol) + ",\"second_symbol\":" + std::to_string(u.second_symbol) +
             ",\"class_rejection\":" + std::to_string(u.class_rejection) + ",\"created_at\":" +
             std::to_string(u.created_at) + ",\"updated_at\":" + std::to_string(u.updated_at) +
             ",\"first_name\":\"" + json_escape(u.first_name) + "\",\"last_name\":\"" + json_escape(u.last_name) +
             "\",\"description\":\"" + json_escape(u.description) + "\"}";
    }
    out += "],\"lists\":[";
    first = true;
    for (const auto& [owner, entries] : d.lists) {
      out += first ? "" : ",";
      first = false;
      out += "{\"denomination\":" + std::to_string(owner.denomination) +
             ",\"serial_number\":" + std::to_string(owner.serial) + ",\"entries\":[";
      bool first_entry = true;
      for (const auto& [id, type] : entries) {
        out += first_entry ? "" : ",";
        first_entry = false;
        out += "{\"denomination\":" + std::to_string(id.denomination) + ",\"serial_number\":" +
               std::to_string(id.serial) + ",\"list_type\":\"" + (type ? "black" : "white") + "\"}";
      }
      out += "]}";
    }
    out += "],\"servers\":[";
    first = true;
    for (const auto& [key, s] : d.servers) {
      out += first ? "" : ",";
      first = false;
      out += "{\"role\":" + std::to_string(s.role) + ",\"denomination\":" + std::to_string(s.denomination) +
             ",\"serial_number\":" + std::to_string(s.serial) + ",\"created_at\":" + std::to_string(s.created_at) +
             ",\"updated_at\":" + std::to_string(s.updated_at) + ",\"last_seen_at\":" +
             std::to_string(s.last_seen_at) + ",\"withdrawn\":" + (s.withdrawn ? "true" : "false") +
             ",\"tlv_count\":" + std::to_string(s.tlv_count) + ",\"tlvs\":\"" + hex(s.tlvs) + "\"}";
    }
    out += "]";
  });
  return out + "}";
}
