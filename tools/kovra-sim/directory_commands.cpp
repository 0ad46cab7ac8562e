// The directory commands of group 16, served from each server's own directory: users (POST-USER
// 140, GET-USER 141, SEARCH 142, DELETE-USER 143), the owner's lists (LIST-SET 144, LIST-REMOVE
// 145, LIST-GET 146), the change feed (CHANGES 147) and the server records (SERVER-POST 149,
// SERVER-GET 150). Owner commands prove the owner by the owner prefix: the coin's number on this
// server. Every change is saved before the answer is framed. The layouts are read here from the
// command tables, never from the client's builder or parser.
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "coin_records.h"
#include "command_registry.h"
#include "net/kovra_protocol.h"
#include "sim_cipher.h"

namespace {

namespace cmd = kovra::cmd;

constexpr uint8_t kStInvalidAn = 200;  // the owner prefix's number is not this server's number
constexpr uint8_t kStNoEntry = 193;    // the server holds no such entry

constexpr size_t kOwnerPrefix = 21;    // denomination, serial, number on this server
constexpr size_t kUserFixed = 36;      // a POST-USER body without its three texts
constexpr size_t kMaxName = 63;
constexpr size_t kMaxDescription = 512;
constexpr size_t kListSetEntry = 6;
constexpr size_t kListRemoveEntry = 5;
constexpr size_t kChangesBody = 42;
constexpr uint8_t kSearchLimit = 50;   // what a limit of 0 means, and the most one answer holds
constexpr uint16_t kMaxPage = 1000;    // the most entries one CHANGES page carries
constexpr uint8_t kTombstoneKind = 0x01;
constexpr uint8_t kHasMore = 0x01;
constexpr uint8_t kResyncRequired = 0x02;

// SERVER-POST head and TLVs.
constexpr size_t kServerHead = 35;     // through the TLV count
constexpr uint16_t kWithdrawFlag = 0x8000;
constexpr uint8_t kTlvKovraId = 1;
constexpr uint8_t kTlvIsAKovra = 64;
constexpr uint8_t kTlvWithdrawn = 67;
constexpr uint8_t kTlvFinal = 127;
constexpr size_t kFinalValue = 32;
constexpr uint8_t kRolePelko = 1;
constexpr uint8_t kRoleMax = 4;
constexpr uint8_t kRoleAll = 255;

void put_u16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(uint8_t(v >> 8));
  b->push_back(uint8_t(v));
}
void put_u32(std::vector<uint8_t>* b, uint32_t v) {
  put_u16(b, uint16_t(v >> 16));
  put_u16(b, uint16_t(v));
}
void put_u64(std::vector<uint8_t>* b, uint64_t v) {
  put_u32(b, uint32_t(v >> 32));
  put_u32(b, uint32_t(v));
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

bool refuse(CommandReply* reply, uint8_t status) {
  reply->status = status;
  reply->body.clear();
  return false;
}

// Group 16 is served with the encryption its commands are sent with: the coin key for users,
// lists and changes, the coin pair under header version 2 for the server records.
bool accept_keying(const CommandContext& ctx, bool pair, CommandReply* reply) {
  if (!ctx.directory) return refuse(reply, kStNotImplemented);
  if (!pair) return ctx.request->enc_type == kEncCoinKey || refuse(reply, kStInvalidEncType);
  if (ctx.request->enc_type != kEncDualKey) return refuse(reply, kStInvalidEncType);
  return ctx.request->header_version == 2 || refuse(reply, kStUnsupportedHeader);
}

// The coin and number at `p` (denomination, serial, 16-byte number) must be this server's: the
// number proves ownership, the request key alone does not.
bool owner_proven(const CommandContext& ctx, const uint8_t* coin, const uint8_t* number, SimCoinId* owner,
                  CommandReply* reply) {
  *owner = coin_at(coin);
  Secret own;
  if (!ctx.table->lookup(ctx.server, *owner, &own) || !same_number(own, number)) return refuse(reply, kStInvalidAn);
  return true;
}

void saved_or_failed(ResultCode rc, uint8_t status, CommandReply* reply) {
  reply->status = rc == RC_OK ? status : kStInternalError;
}

// The answer's user record: coin, fee, symbols, class_rejection, both times, the three texts.
void put_user(std::vector<uint8_t>* b, const DrdSimUser& u) {
  b->push_back(uint8_t(u.denomination));
  put_u32(b, u.serial);
  put_u64(b, u.fee);
  b->push_back(u.first_symbol);
  b->push_back(u.second_symbol);
  b->push_back(uint8_t(u.class_rejection));
  put_u64(b, uint64_t(u.created_at));
  put_u64(b, uint64_t(u.updated_at));
  b->push_back(uint8_t(u.first_name.size()));
  b->insert(b->end(), u.first_name.begin(), u.first_name.end());
  b->push_back(uint8_t(u.last_name.size()));
  b->insert(b->end(), u.last_name.begin(), u.last_name.end());
  put_u16(b, uint16_t(u.description.size()));
  b->insert(b->end(), u.description.begin(), u.description.end());
}

// A length-prefixed text of at most `max` bytes at `*at`; false when it does not fit.
bool take_text(const uint8_t* p, size_t n, size_t* at, size_t length_bytes, size_t max, std::string* out) {
  if (n - *at < length_bytes) return false;
  size_t len = length_bytes == 1 ? p[*at] : be16(p + *at);
  *at += length_bytes;
  if (len > max || n - *at < len) return false;
  out->assign(reinterpret_cast<const char*>(p + *at), len);
  *at += len;
  return true;
}

void post_user(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, false, reply)) return;
  const uint8_t* p = ctx.payload;
  size_t n = ctx.payload_length;
  if (n < kUserFixed) return (void)refuse(reply, kStInvalidParameter);
  DrdSimUser u;
  u.fee = be64(p + 21);
  u.first_symbol = p[29];
  u.second_symbol = p[30];
  u.class_rejection = int8_t(p[31]);
  size_t at = 32;
  if (u.class_rejection < -8 || u.class_rejection > 6 || !take_text(p, n, &at, 1, kMaxName, &u.first_name) ||
      !take_text(p, n, &at, 1, kMaxName, &u.last_name) ||
      !take_text(p, n, &at, 2, kMaxDescription, &u.description) || at != n)
    return (void)refuse(reply, kStInvalidParameter);
  SimCoinId owner;
  if (!owner_proven(ctx, p, p + 5, &owner, reply)) return;
  u.denomination = owner.denomination;
  u.serial = owner.serial;
  int64_t now = ctx.directory->now();
  ResultCode rc = ctx.directory->modify(ctx.server, [&](ServerDirectory& d) {
    auto it = d.users.find(owner);
    // A user posted again keeps its creation time; one posted after a delete starts afresh.
    u.created_at = it != d.users.end() && !it->second.deleted ? it->second.created_at : now;
    u.updated_at = drd_user_stamp(d, owner, now);
    d.users[owner] = u;
    return true;
  });
  saved_or_failed(rc, kStSuccess, reply);
}

void get_user(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, false, reply)) return;
  if (ctx.payload_length != kCoinBytes) return (void)refuse(reply, kStInvalidParameter);
  SimCoinId id = coin_at(ctx.payload);
  reply->status = kStNoEntry;
  ctx.directory->read(ctx.server, [&](const ServerDirectory& d) {
    auto it = d.users.find(id);
    if (it == d.users.end() || it->second.deleted) return;
    put_user(&reply->body, it->second);
    reply->status = kStSuccess;
  });
}

bool prefix_matches(const std::string& name, const std::string& prefix) {
  if (prefix.size() > name.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(uint8_t(name[i])) != std::tolower(uint8_t(prefix[i]))) return false;
  return true;
}

// Live users whose names start with the given prefixes (ASCII letters compared without case), in
// (denomination, serial) order, at most the limit.
void search(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, false, reply)) return;
  const uint8_t* p = ctx.payload;
  size_t n = ctx.payload_length;
  if (n < 2) return (void)refuse(reply, kStInvalidParameter);
  uint8_t flags = p[0];
  size_t limit = p[1] == 0 || p[1] > kSearchLimit ? kSearchLimit : p[1];
  bool has_first = flags & 0x01, has_last = flags & 0x02;
  std::string first, last;
  size_t at = 2;
  if ((flags & ~0x03) != 0 || (!has_first && !has_last) ||
      (has_first && !take_text(p, n, &at, 1, kMaxName, &first)) ||
      (has_last && !take_text(p, n, &at, 1, kMaxName, &last)) || at != n)
    return (void)refuse(reply, kStInvalidParameter);
  std::vector<uint8_t> records;
  uint8_t count = 0;
  ctx.directory->read(ctx.server, [&](const ServerDirectory& d) {
    for (const auto& [id, u] : d.users) {
      if (count == limit) break;
      if (u.deleted || !prefix_matches(u.first_name, first) || !prefix_matches(u.last_name, last)) continue;
      put_user(&records, u);
      ++count;
    }
  });
  reply->status = kStSuccess;
  reply->body.push_back(count);
  reply->body.insert(reply->body.end(), records.begin(), records.end());
}

// A live user becomes a tombstone stamped with the deletion time; deleting what is not live is 193.
void delete_user(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, false, reply)) return;
  if (ctx.payload_length != kOwnerPrefix) return (void)refuse(reply, kStInvalidParameter);
  SimCoinId owner;
  if (!owner_proven(ctx, ctx.payload, ctx.payload + 5, &owner, reply)) return;
  int64_t now = ctx.directory->now();
  bool held = false;
  ResultCode rc = ctx.directory->modify(ctx.server, [&](ServerDirectory& d) {
    auto it = d.users.find(owner);
    if (it == d.users.end() || it->second.deleted) return false;
    DrdSimUser tomb;
    tomb.denomination = owner.denomination;
    tomb.serial = owner.serial;
    tomb.deleted = true;
    tomb.created_at = it->second.created_at;
    tomb.updated_at = drd_user_stamp(d, owner, now);
    it->second = tomb;
    held = true;
    return true;
  });
  saved_or_failed(rc, held ? kStSuccess : kStNoEntry, reply);
}

void list_set(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, false, reply)) return;
  size_t n = ctx.payload_length;
  if (n <= kOwnerPrefix || (n - kOwnerPrefix) % kListSetEntry != 0) return (void)refuse(reply, kStInvalidParameter);
  size_t count = (n - kOwnerPrefix) / kListSetEntry;
  const uint8_t* entries = ctx.payload + kOwnerPrefix;
  for (size_t i = 0; i < count; ++i)
    if (entries[i * kListSetEntry + 5] > 1) return (void)refuse(reply, kStInvalidParameter);
  SimCoinId owner;
  if (!owner_proven(ctx, ctx.payload, ctx.payload + 5, &owner, reply)) return;
  ResultCode rc = ctx.directory->modify(ctx.server, [&](ServerDirectory& d) {
    auto& list = d.lists[owner];
    for (size_t i = 0; i < count; ++i) list[coin_at(entries + i * kListSetEntry)] = entries[i * kListSetEntry + 5];
    return true;
  });
  saved_or_failed(rc, kStSuccess, reply);
}

// Removes the listed coins from the owner's lists; 193 when it held none of them.
void list_remove(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, false, reply)) return;
  size_t n = ctx.payload_length;
  if (n <= kOwnerPrefix || (n - kOwnerPrefix) % kListRemoveEntry != 0)
    return (void)refuse(reply, kStInvalidParameter);
  size_t count = (n - kOwnerPrefix) / kListRemoveEntry;
  const uint8_t* entries = ctx.payload + kOwnerPrefix;
  SimCoinId owner;
  if (!owner_proven(ctx, ctx.payload, ctx.payload + 5, &owner, reply)) return;
  size_t removed = 0;
  ResultCode rc = ctx.directory->modify(ctx.server, [&](ServerDirectory& d) {
    auto it = d.lists.find(owner);
    if (it == d.lists.end()) return false;
    for (size_t i = 0; i < count; ++i) removed += it->second.erase(coin_at(entries + i * kListRemoveEntry));
    if (it->second.empty()) d.lists.erase(it);
    return removed > 0;
  });
  saved_or_failed(rc, removed ? kStSuccess : kStNoEntry, reply);
}

// The owner's entries, both lists together; an owner without a list gets a count of 0.
void list_get(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, false, reply)) return;
  if (ctx.payload_length != kOwnerPrefix) return (void)refuse(reply, kStInvalidParameter);
  SimCoinId owner;
  if (!owner_proven(ctx, ctx.payload, ctx.payload + 5, &owner, reply)) return;
  reply->status = kStSuccess;
  ctx.directory->read(ctx.server, [&](const ServerDirectory& d) {
    auto it = d.lists.find(owner);
    size_t count = it == d.lists.end() ? 0 : it->second.size();
    put_u16(&reply->body, uint16_t(std::min<size_t>(count, 0xFFFF)));
    if (!count) return;
    size_t written = 0;
    for (const auto& [id, type] : it->second) {
      if (written++ == 0xFFFF) break;
      reply->body.push_back(uint8_t(id.denomination));
      put_u32(&reply->body, id.serial);
      reply->body.push_back(type);
    }
  });
}

struct ChangeKey {
  int64_t updated_at;
  int8_t denomination;
  uint32_t serial;
  bool operator<(const ChangeKey& o) const {
    if (updated_at != o.updated_at) return updated_at < o.updated_at;
    if (denomination != o.denomination) return denomination < o.denomination;
    return serial < o.serial;
  }
};

// The shard's live users and tombstones strictly after the cursor in (updated_at, denomination,
// serial) order, at most a page. A cursor older than the purge horizon may have missed purged
// tombstones, so it is told to start again; the zero cursor is a fresh start and never is.
// `before` (0: none) keeps entries stamped before it; mode 1 keeps live users only, mode 2
// tombstones only.
void changes(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, false, reply)) return;
  const uint8_t* p = ctx.payload;
  if (ctx.payload_length != kChangesBody) return (void)refuse(reply, kStInvalidParameter);
  int shards = p[0], shard = p[1];
  ChangeKey cursor{int64_t(be64(p + 2)), int8_t(p[10]), be32(p + 11)};
  int64_t before = int64_t(be64(p + 15));
  uint8_t mode = p[23];
  uint16_t page = be16(p + 24);
  if (shards < 1 || shards > kSimServers || shard >= shards || mode > 2 || page == 0 || !all_zero(p + 26, 16))
    return (void)refuse(reply, kStInvalidParameter);
  page = std::min(page, kMaxPage);
  bool zero_cursor = cursor.updated_at == 0 && cursor.denomination == 0 && cursor.serial == 0;
  std::vector<std::pair<ChangeKey, const DrdSimUser*>> due;
  reply->status = kStSuccess;
  ctx.directory->read(ctx.server, [&](const ServerDirectory& d) {
    if (!zero_cursor && cursor.updated_at < d.purge_horizon) {
      reply->body = {kResyncRequired, 0, 0};
      return;
    }
    for (const auto& [id, u] : d.users) {
      ChangeKey key{u.updated_at, u.denomination, u.serial};
      if (drd_shard_of(u.serial, shards) != shard || !(cursor < key)) continue;
      if (before != 0 && u.updated_at >= before) continue;
      if ((mode == 1 && u.deleted) || (mode == 2 && !u.deleted)) continue;
      due.push_back({key, &u});
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool more = due.size() > page;
    if (more) due.resize(page);
    reply->body.push_back(more ? kHasMore : 0);
    put_u16(&reply->body, uint16_t(due.size()));
    for (const auto& [key, u] : due) {
      if (u->deleted) {
        reply->body.push_back(kTombstoneKind);
        reply->body.push_back(uint8_t(u->denomination));
        put_u32(&reply->body, u->serial);
        put_u64(&reply->body, uint64_t(u->updated_at));
      } else {
        reply->body.push_back(0);
        put_user(&reply->body, *u);
      }
    }
  });
}

// Checks a SERVER-POST's TLVs: exactly `count` of them fill the rest of the payload and the last
// is the final one (32 bytes). The TLVs before it are returned as posted.
bool read_tlvs(const uint8_t* p, size_t n, uint16_t count, std::vector<uint8_t>* kept) {
  size_t at = 0;
  for (uint16_t i = 0; i < count; ++i) {
    if (n - at < 3) return false;
    uint8_t type = p[at];
    size_t len = be16(p + at + 1);
    if (n - at - 3 < len) return false;
    bool last = i + 1 == count;
    if ((type == kTlvFinal) != last || (last && len != kFinalValue)) return false;
    if (!last) kept->insert(kept->end(), p + at, p + at + 3 + len);
    at += 3 + len;
  }
  return at == n;
}

// Registers (or refreshes) a server record, or withdraws one. The identity coin's number on this
// server proves the right to; a withdrawal of a record this server does not hold is 193.
void server_post(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, true, reply)) return;
  const uint8_t* p = ctx.payload;
  size_t n = ctx.payload_length;
  if (n < kServerHead || !all_zero(p, 8) || be16(p + 8) != 6 || p[15] != 0)
    return (void)refuse(reply, kStInvalidParameter);
  uint8_t role = p[32];
  uint16_t count = be16(p + 33);
  bool withdrawal = count & kWithdrawFlag;
  std::vector<uint8_t> tlvs;
  if (role > kRoleMax) return (void)refuse(reply, kStInvalidParameter);
  if (withdrawal) {
    const uint8_t* t = p + kServerHead;
    if (role != kRolePelko || count != (kWithdrawFlag | 1) || n != kServerHead + 4 || t[0] != kTlvWithdrawn ||
        be16(t + 1) != 1 || t[3] != 1)
      return (void)refuse(reply, kStInvalidParameter);
  } else if (count == 0 || !read_tlvs(p + kServerHead, n - kServerHead, count, &tlvs)) {
    return (void)refuse(reply, kStInvalidParameter);
  }
  SimCoinId identity;
  if (!owner_proven(ctx, p + 10, p + 16, &identity, reply)) return;
  DrdServerKey key{role, identity.denomination, identity.serial};
  int64_t now = ctx.directory->now();
  bool held = true;
  ResultCode rc = ctx.directory->modify(ctx.server, [&](ServerDirectory& d) {
    auto it = d.servers.find(key);
    if (withdrawal) {
      if (it == d.servers.end()) return held = false;
      it->second.withdrawn = true;
      it->second.updated_at = drd_next_stamp(now, it->second.updated_at);
      it->second.last_seen_at = now;
      return true;
    }
    DrdSimServer s;
    s.role = role;
    s.denomination = identity.denomination;
    s.serial = identity.serial;
    s.created_at = it == d.servers.end() ? now : it->second.created_at;
    s.updated_at = drd_next_stamp(now, it == d.servers.end() ? 0 : it->second.updated_at);
    s.last_seen_at = now;
    s.tlv_count = uint16_t(count - 1);
    s.tlvs = std::move(tlvs);
    d.servers[key] = std::move(s);
    return true;
  });
  saved_or_failed(rc, held ? kStSuccess : kStNoEntry, reply);
}

// The kovra_id a role-0 record carries, or -1.
int record_kovra_id(const DrdSimServer& s) {
  for (size_t at = 0; at + 3 <= s.tlvs.size();) {
    size_t len = be16(&s.tlvs[at + 1]);
    if (s.tlvs[at] == kTlvKovraId && len == 1 && at + 4 <= s.tlvs.size()) return s.tlvs[at + 3];
    at += 3 + len;
  }
  return -1;
}

void put_server(std::vector<uint8_t>* b, const DrdSimServer& s) {
  b->push_back(s.role);
  b->push_back(uint8_t(s.denomination));
  put_u32(b, s.serial);
  put_u64(b, uint64_t(s.created_at));
  put_u64(b, uint64_t(s.updated_at));
  put_u64(b, uint64_t(s.last_seen_at));
  put_u16(b, uint16_t(s.tlv_count + 1 + (s.withdrawn ? 1 : 0)));
  b->insert(b->end(), s.tlvs.begin(), s.tlvs.end());
  b->insert(b->end(), {kTlvIsAKovra, 0, 1, uint8_t(s.role == 0 ? 1 : 0)});
  if (s.withdrawn) b->insert(b->end(), {kTlvWithdrawn, 0, 1, 1});
}

// Every record of a role (or of all roles), one by identity coin, or the KOVRA records of one
// kovra_id. Withdrawn records are answered with their withdrawn TLV. A lookup that finds nothing
// is 193; a listing that finds nothing is a count of 0.
void server_get(const CommandContext& ctx, CommandReply* reply) {
  if (!accept_keying(ctx, true, reply)) return;
  const uint8_t* p = ctx.payload;
  size_t n = ctx.payload_length;
  if (n < 2) return (void)refuse(reply, kStInvalidParameter);
  uint8_t role = p[0], selector = p[1];
  size_t want = selector == 0 ? 2 : selector == 1 ? 7 : 3;
  if (selector > 2 || n != want || (role > kRoleMax && role != kRoleAll) || (role == kRoleAll && selector != 0) ||
      (selector == 2 && role != 0))
    return (void)refuse(reply, kStInvalidParameter);
  std::vector<uint8_t> records;
  uint16_t count = 0;
  ctx.directory->read(ctx.server, [&](const ServerDirectory& d) {
    for (const auto& [key, s] : d.servers) {
      if (count == 0xFFFF) break;
      if (role != kRoleAll && s.role != role) continue;
      if (selector == 1 && (s.denomination != int8_t(p[2]) || s.serial != be32(p + 3))) continue;
      if (selector == 2 && record_kovra_id(s) != p[2]) continue;
      put_server(&records, s);
      ++count;
    }
  });
  if (count == 0 && selector != 0) return (void)refuse(reply, kStNoEntry);
  reply->status = kStSuccess;
  put_u16(&reply->body, count);
  reply->body.insert(reply->body.end(), records.begin(), records.end());
}

}  // namespace

void register_directory_commands(CommandRegistry* r) {
  constexpr uint8_t g = kovra::group::kDirectory;
  r->add(g, cmd::kDrdPostUser, "drd-post-user", post_user);
  r->add(g, cmd::kDrdGetUser, "drd-get-user", get_user);
  r->add(g, cmd::kDrdSearch, "drd-search", search);
  r->add(g, cmd::kDrdDeleteUser, "drd-delete-user", delete_user);
  r->add(g, cmd::kDrdListSet, "drd-list-set", list_set);
  r->add(g, cmd::kDrdListRemove, "drd-list-remove", list_remove);
  r->add(g, cmd::kDrdListGet, "drd-list-get", list_get);
  r->add(g, cmd::kDrdChanges, "drd-changes", changes);
  r->add(g, cmd::kDrdServerPost, "drd-server-post", server_post);
  r->add(g, cmd::kDrdServerGet, "drd-server-get", server_get);
}
