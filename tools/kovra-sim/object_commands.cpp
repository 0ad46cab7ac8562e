// The object-transfer commands of group 6 (76-84) on the mail servers, read from the layout
// tables: a 32-byte sender block, then the command's fixed part (a 32-byte prefix: version 1, the
// fixed length, four zero bytes, an 8-byte request id and a 16-byte transfer or object id), then
// for PUT_RANGE the range bytes. Every answer echoes the prefix with its own fixed length. What a
// command changes is saved through the object store before the answer is framed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cluster.h"
#include "net/kovra_protocol.h"
#include "coin_records.h"
#include "command_registry.h"
#include "object_store.h"
#include "sim_cipher.h"

namespace {

// Statuses of this family (the client's table names them).
namespace kObj = kovra::object;
// The session states the answers carry are the wire's.
static_assert(uint8_t(SessionState::kOpen) == kObj::kSessionOpen && uint8_t(SessionState::kCommitted) == kObj::kSessionCommitted &&
              uint8_t(SessionState::kAborted) == kObj::kSessionAborted && uint8_t(SessionState::kFailed) == kObj::kSessionFailed);
// Each status below goes into reply->status through refuse(), which also empties the body, so a
// client never gets a status together with a half-built answer.
constexpr uint8_t kStInvalidAn = 200;
constexpr uint8_t kStNoSuchObject = 202;
constexpr uint8_t kStObjectTooLarge = 220;
constexpr uint8_t kStRangeTooLarge = 221;
constexpr uint8_t kStNoSuchTransfer = 222;
constexpr uint8_t kStIncomplete = 225;
constexpr uint8_t kStHashMismatch = 226;
constexpr uint8_t kStInvalidRange = 229;
constexpr uint8_t kStBadState = 231;
constexpr uint8_t kStNotOwner = 232;
constexpr uint8_t kStGenerationConflict = 233;
constexpr uint8_t kStTransferConflict = 234;
constexpr uint8_t kStCommitInProgress = kObj::kStatusCommitInProgress;

// Every payload starts with this sender block: bytes 0-8 zero, byte 9 equal to 6, the sender's
// denomination at 10, its serial at 11-14 and its 16-byte number at 16-31; byte 15 is not checked.
constexpr size_t kSender = 32;  // the sender block before every fixed part

// Joins two big-endian 32-bit halves: bytes 00 00 00 01 00 00 00 02 give 0x0000000100000002, that
// is 4294967298.
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put_be64(uint8_t* p, uint64_t v) {
  put_be32(p, uint32_t(v >> 32));
  put_be32(p + 4, uint32_t(v));
}
// Both clocks are wall-clock time since the epoch. Expiry and commit times use seconds; only the
// readiness of a background commit uses milliseconds.
uint64_t now_s() { return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()); }
uint64_t now_ms() { return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()); }

// The pointers point into ctx.payload, so an Incoming is valid only while the command's payload
// lives.
struct Incoming {
  SimCoinId sender;
  const uint8_t* fixed = nullptr;  // the command's fixed part
  const uint8_t* data = nullptr;   // what follows it (PUT_RANGE)
  size_t data_length = 0;
  // Stays all zero when the fixed part is only 16 bytes long, because read_incoming copies it only
  // from longer parts.
  ObjectKey16 id{};                // bytes 16-31 of the prefix
};

// Reads the sender block and the prefix. 0, or the status to refuse with.
uint8_t read_incoming(const CommandContext& ctx, size_t fixed_length, bool trailing_data, Incoming* in) {
  // Only mail servers answer this family; any other server refuses with kStNotImplemented.
  if (!sim_is_mail_server(ctx.server)) return kStNotImplemented;
  const uint8_t* p = ctx.payload;
  size_t n = ctx.payload_length;
  // Without trailing data the payload must be exactly sender block plus fixed part; with it, at
  // least that long. A PUT_RANGE (fixed 80) carrying 1000 range bytes must be 32 + 80 + 1000 =
  // 1112 bytes.
  if (n < kSender + fixed_length || (!trailing_data && n != kSender + fixed_length)) return kStInvalidParameter;
  if (!all_zero(p, 8) || p[8] != 0 || p[9] != 6) return kStInvalidParameter;
  in->sender.denomination = int8_t(p[10]);
  in->sender.serial = be32(p + 11);
  Secret number;
  // An unknown sender coin and a wrong number both give kStInvalidAn, so the answer does not tell
  // which case it was.
  if (!ctx.table->lookup(ctx.server, in->sender, &number) || std::memcmp(number.data(), p + 16, 16) != 0)
    return kStInvalidAn;
  const uint8_t* f = p + kSender;
  // The prefix must carry version 1, a length field equal to the length this command expects (so
  // another command's part is refused), four zero bytes and a nonzero request id.
  if (be16(f) != 1 || be16(f + 2) != fixed_length || !all_zero(f + 4, 4) || all_zero(f + 8, 8))
    return kStInvalidParameter;
  // Only fixed parts longer than 16 bytes carry a transfer or object id, and an all-zero id is
  // refused.
  if (fixed_length > 16) {
    if (all_zero(f + 16, 16)) return kStInvalidParameter;
    std::memcpy(in->id.data(), f + 16, 16);
  }
  in->fixed = f;
  in->data = f + fixed_length;
  // Zero unless trailing_data was allowed, since otherwise the exact-length check above already
  // held.
  in->data_length = n - kSender - fixed_length;
  return 0;
}

// An answer of `length` fixed bytes with the request's prefix echoed. The object id comes from
// `in.id`, not the request: a 16-byte request (capabilities) carries none, and reading its bytes
// 16-31 would run past the payload.
std::vector<uint8_t> answer(const Incoming& in, size_t length) {
  // The answer is zero-filled apart from the prefix, so any field a caller does not set goes out
  // as zero. Callers write their fields from byte 32 on, or from byte 16 for the capabilities
  // answer.
  std::vector<uint8_t> out(length, 0);
  put_be16(out.data(), 1);
  put_be16(out.data() + 2, uint16_t(length));
  std::memcpy(out.data() + 8, in.fixed + 8, 8);
  if (length > 16) std::memcpy(out.data() + 16, in.id.data(), 16);
  return out;
}

void refuse(CommandReply* reply, uint8_t status) {
  reply->status = status;
  reply->body.clear();
}

// An object is found by the pair of id and file type, so one id can hold one object per type. The
// pointer goes into s.objects and does not survive a push_back or erase on it.
SimStoredObject* find_object(ObjectStore::ServerObjects& s, const ObjectKey16& id, uint8_t type) {
  for (SimStoredObject& o : s.objects)
    if (o.object_id == id && o.file_type == type) return &o;
  return nullptr;
}

// The ranges of [0, total) a session has not received, from `cursor` on.
std::vector<std::pair<uint64_t, uint64_t>> missing(const SimSession& t, uint64_t cursor) {
  // First pass: the holes between the covered ranges, which cover() keeps sorted and disjoint.
  // Second pass: clip them to the cursor. With total 100 and covered {10:20, 50:10} the holes are
  // (0,10), (30,20), (60,40); with cursor 35 the result is (35,15), (60,40).
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t at = 0;
  for (const auto& r : t.covered) {
    if (r.first > at) out.push_back({at, r.first - at});
    at = std::max(at, r.first + r.second);
  }
  if (at < t.total) out.push_back({at, t.total - at});
  std::vector<std::pair<uint64_t, uint64_t>> from;
  for (const auto& r : out) {
    // Holes that end at or before the cursor are dropped, and a hole that straddles it is cut to
    // start at the cursor.
    if (r.first + r.second <= cursor) continue;
    uint64_t start = std::max(r.first, cursor);
    from.push_back({start, r.first + r.second - start});
  }
  return from;
}

// Equals the distinct bytes received only because cover() never leaves two ranges overlapping.
uint64_t covered_bytes(const SimSession& t) {
  uint64_t n = 0;
  for (const auto& r : t.covered) n += r.second;
  return n;
}

// Merges the new range with every range it overlaps or touches, so the map stays disjoint. With
// covered {0:10, 20:10}, cover(10,10) first absorbs 0:10 (it ends at 10 >= 10), giving start 0 and
// end 20. It then absorbs 20:10 (20 <= 20), leaving {0:30}.
void cover(SimSession* t, uint64_t offset, uint64_t length) {
  uint64_t start = offset, end = offset + length;
  auto it = t->covered.upper_bound(start);
  if (it != t->covered.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->first + prev->second);
      it = t->covered.erase(prev);
    }
  }
  while (it != t->covered.end() && it->first <= end) {
    end = std::max(end, it->first + it->second);
    it = t->covered.erase(it);
  }
  t->covered[start] = end - start;
}

// Hashes exactly `size` bytes, read whole into memory. A file shorter than `size` fails the read
// and gives false, and bytes beyond `size` are not hashed.
bool file_sha256(const std::string& path, uint64_t size, uint8_t out[32]) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> all;
  all.resize(size_t(size));
  bool ok = std::fread(all.data(), 1, all.size(), f) == all.size();
  std::fclose(f);
  return ok && sim_sha256(all.data(), all.size(), out) == RC_OK;
}

// Turns a fully received session into the stored object (replacing the older generation). 0, or
// the status the commit fails with (the session is then failed).
uint8_t finish_commit(ObjectStore::ServerObjects& s, SimSession* t) {
  // The part file must hash to the digest given at BEGIN. On a mismatch the session fails and its
  // part file is deleted, so a later COMMIT gets kStBadState rather than a second try.
  std::string part = ObjectStore::session_file(s.dir, t->transfer_id);
  uint8_t sha[32];
  if (!file_sha256(part, t->total, sha) || std::memcmp(sha, t->sha256.data(), 32) != 0) {
    t->state = SessionState::kFailed;
    unlink(part.c_str());
    return kStHashMismatch;
  }
  // The file name carries the generation, and BEGIN ensured target_generation >
  // expected_generation = the old object's generation. So the new file never has the old one's
  // name, and unlinking the old one below cannot remove it.
  std::string target = ObjectStore::object_file(s.dir, t->object_id, t->file_type, t->target_generation);
  if (rename(part.c_str(), target.c_str()) != 0) return kStInternalError;
  SimStoredObject* old = find_object(s, t->object_id, t->file_type);
  if (old) {
    unlink(ObjectStore::object_file(s.dir, old->object_id, old->file_type, old->generation).c_str());
  } else {
    s.objects.push_back({});
    old = &s.objects.back();
  }
  old->object_id = t->object_id;
  old->file_type = t->file_type;
  old->generation = t->target_generation;
  old->size = t->total;
  old->sha256 = t->sha256;
  old->storage_class = t->storage_class;
  // Retention runs from the moment of the commit, not from BEGIN.
  old->expires_at = now_s() + t->retention_s;
  old->owner = t->owner;
  t->state = SessionState::kCommitted;
  // The session is marked as one whole covered range, so a STATUS after the commit reports it
  // complete with no gaps.
  t->covered.clear();
  t->covered[0] = t->total;
  return 0;
}

// A background commit whose time has come is finished before anyone looks at the session.
bool settle(ObjectStore::ServerObjects& s, SimSession* t) {
  // A session in kCommitting turns into a stored object here, the first time STATUS, COMMIT or
  // ABORT looks at it after commit_ready_ms. True tells the caller the session changed and must be
  // saved.
  if (t->state != SessionState::kCommitting || now_ms() < t->commit_ready_ms) return false;
  finish_commit(s, t);
  return true;
}

void begin_answer(const Incoming& in, const SimSession& t, CommandReply* reply) {
  std::vector<uint8_t> a = answer(in, 80);
  put_be32(&a[32], t.chunk);
  put_be16(&a[36], t.max_parallel);
  put_be16(&a[38], t.storage_class);
  a[40] = 1;
  a[41] = t.operation;
  put_be64(&a[42], t.expires_at);
  put_be64(&a[50], t.expected_generation);
  put_be64(&a[58], t.target_generation);
  put_be64(&a[66], t.retention_s);
  reply->body = std::move(a);
}

void commit_answer(const Incoming& in, const SimSession& t, CommandReply* reply) {
  std::vector<uint8_t> a = answer(in, 96);
  a[32] = t.file_type;
  a[33] = 1;
  put_be16(&a[34], t.storage_class);
  put_be64(&a[36], t.target_generation);
  put_be64(&a[44], t.total);
  a[52] = 1;
  std::memcpy(&a[56], t.sha256.data(), 32);
  put_be64(&a[kObj::kCommitTime], now_s());
  reply->body = std::move(a);
}

// BEGIN's 144-byte fixed part holds the object id at 32-47 and the file type at 64. Then come
// retention at 65-72, a byte 73 that must be 1, the operation at 74 and the storage class at
// 75-76. Bytes 77-83 must be zero, followed by chunk at 84-87, total at 88-95, the generations at
// 96-103 and 104-111, and the digest at 112-143. Bytes 48-63 are not read.
void object_begin(const CommandContext& ctx, ObjectStore* store, CommandReply* reply) {
  Incoming in;
  if (uint8_t st = read_incoming(ctx, 144, false, &in)) return refuse(reply, st);
  const uint8_t* f = in.fixed;
  SimSession want;
  want.transfer_id = in.id;
  std::memcpy(want.object_id.data(), f + 32, 16);
  want.file_type = f[64];
  uint64_t retention = be64(f + 65);
  want.operation = f[74];
  want.storage_class = be16(f + 75);
  uint32_t chunk = be32(f + 84);
  want.total = be64(f + 88);
  want.expected_generation = be64(f + 96);
  want.target_generation = be64(f + 104);
  std::memcpy(want.sha256.data(), f + 112, 32);
  want.owner = in.sender;
  ObjectConfig cfg = store->config();
  // Operation 0 must have expected generation 0, and any target must be nonzero and above the
  // expected one; only operations 0 and 1 exist.
  if (all_zero(want.object_id.data(), 16) || f[73] != 1 || want.operation > 1 || !all_zero(f + 77, 7) ||
      want.total == 0 || want.target_generation == 0 || want.target_generation <= want.expected_generation ||
      (want.operation == 0 && want.expected_generation != 0))
    return refuse(reply, kStInvalidParameter);
  if (want.total > cfg.max_object_bytes) return refuse(reply, kStObjectTooLarge);
  // A requested chunk of 0 means the configured preferred size, and either is capped by the
  // maximum. For example, request 0 with preferred 65536 and maximum 32768 gives 32768.
  want.chunk = std::min(chunk ? chunk : cfg.preferred_chunk_bytes, cfg.max_chunk_bytes);
  want.max_parallel = cfg.max_parallel ? cfg.max_parallel : 1;
  want.retention_s = retention ? retention : cfg.default_retention_s;
  // The session's own expiry is one day (86400 s) after BEGIN, separate from the object's
  // retention.
  want.expires_at = now_s() + 86400;
  uint8_t status = 0;
  // The lambda returns true only when it changed the server's objects; a refusal sets `status` and
  // returns false.
  ResultCode rc = store->modify(ctx.server, [&](ObjectStore::ServerObjects& s) {
    auto found = s.sessions.find(in.id);
    // A BEGIN reusing a transfer id with the same object, type, operation, size, digest, owner and
    // generations gets the stored session's first answer. Storage class, chunk and retention are
    // not compared. Different values, or an aborted or failed session, give a conflict.
    if (found != s.sessions.end()) {
      const SimSession& t = found->second;
      bool same = t.object_id == want.object_id && t.file_type == want.file_type && t.operation == want.operation &&
                  t.total == want.total && t.sha256 == want.sha256 && t.owner == want.owner &&
                  t.expected_generation == want.expected_generation &&
                  t.target_generation == want.target_generation;
      if (!same || t.state == SessionState::kAborted || t.state == SessionState::kFailed) {
        status = kStTransferConflict;
        return false;
      }
      begin_answer(in, t, reply);  // a repeated BEGIN gets the first answer
      return false;
    }
    SimStoredObject* existing = find_object(s, want.object_id, want.file_type);
    if (existing && !(existing->owner == want.owner)) {
      status = kStNotOwner;
      return false;
    }
    if (want.operation == 1 && !existing) {
      status = kStNoSuchObject;
      return false;
    }
    // Operation 0 needs no object yet, and operation 1 needs the object's generation equal to the
    // expected one. With a stored generation 3, a replace expecting 3 with target 4 passes, while
    // one expecting 2 gets kStGenerationConflict.
    if ((want.operation == 0 && existing) || (existing && existing->generation != want.expected_generation)) {
      status = kStGenerationConflict;
      return false;
    }
    // The part file is sized to the full total up front. PUT_RANGE can then write at any offset
    // inside it, and finish_commit hashes exactly `total` bytes; unwritten parts read as zeros.
    std::string part = ObjectStore::session_file(s.dir, in.id);
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, off_t(want.total)) != 0) {
      if (fd >= 0) ::close(fd);
      status = kStInternalError;
      return false;
    }
    ::close(fd);
    // The session is recorded only after its part file exists, so a failed file leaves no session
    // behind.
    s.sessions[in.id] = want;
    begin_answer(in, want, reply);
    return true;
  });
  // A failed store operation overrides any answer the lambda built, since refuse() empties the
  // body.
  if (rc != RC_OK) status = kStInternalError;
  if (status) refuse(reply, status);
}

// Finds the caller's session; 0 or the refusal.
uint8_t own_session(ObjectStore::ServerObjects& s, const Incoming& in, SimSession** out) {
  auto it = s.sessions.find(in.id);
  if (it == s.sessions.end()) return kStNoSuchTransfer;
  if (!(it->second.owner == in.sender)) return kStNotOwner;
  *out = &it->second;
  return 0;
}

// PUT_RANGE's fixed part holds the offset at 32-39 and the length at 40-43, which must equal the
// trailing bytes. Byte 44 must be 1 and 45-47 zero, and 48-79 hold the SHA-256 of the range,
// checked before the store is touched.
void object_put_range(const CommandContext& ctx, ObjectStore* store, CommandReply* reply) {
  Incoming in;
  if (uint8_t st = read_incoming(ctx, 80, true, &in)) return refuse(reply, st);
  const uint8_t* f = in.fixed;
  uint64_t offset = be64(f + 32);
  uint32_t length = be32(f + 40);
  if (length == 0 || length != in.data_length || f[44] != 1 || !all_zero(f + 45, 3))
    return refuse(reply, kStInvalidParameter);
  uint8_t sha[32];
  if (sim_sha256(in.data, in.data_length, sha) != RC_OK) return refuse(reply, kStInternalError);
  if (std::memcmp(sha, f + 48, 32) != 0) return refuse(reply, kStHashMismatch);
  uint8_t status = 0;
  ResultCode rc = store->modify(ctx.server, [&](ObjectStore::ServerObjects& s) {
    SimSession* t = nullptr;
    if ((status = own_session(s, in, &t))) return false;
    if (t->state != SessionState::kOpen) {
      status = kStBadState;
      return false;
    }
    // Written as offset < total and length <= total - offset, so neither side can wrap around the
    // way offset + length could for a huge offset.
    if (offset >= t->total || length > t->total - offset) {
      status = kStInvalidRange;
      return false;
    }
    if (length > t->chunk) {
      status = kStRangeTooLarge;
      return false;
    }
    int fd = ::open(ObjectStore::session_file(s.dir, in.id).c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && pwrite(fd, in.data, length, off_t(offset)) == ssize_t(length);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      status = kStInternalError;
      return false;
    }
    // Overlapping puts rewrite the same file bytes, and cover() counts them once, so repeating a
    // range is harmless.
    cover(t, offset, length);
    std::vector<uint8_t> a = answer(in, 64);
    put_be64(&a[32], offset);
    put_be32(&a[40], length);
    uint64_t have = covered_bytes(*t);
    put_be32(&a[kObj::kPutRangeComplete], have == t->total ? 1 : 0);
    put_be64(&a[kObj::kPutRangeHeld], have);
    reply->body = std::move(a);
    return true;
  });
  if (rc != RC_OK) status = kStInternalError;
  if (status) refuse(reply, status);
}

// STATUS's fixed part holds a cursor at 32-39 and the number of gaps wanted at 42-43 (1 to 256);
// bytes 40-41 and 44-47 must be zero. Gaps are listed only while the session is open, each as a
// 16-byte offset and length appended after the 72-byte answer.
void object_status(const CommandContext& ctx, ObjectStore* store, CommandReply* reply) {
  Incoming in;
  if (uint8_t st = read_incoming(ctx, 48, false, &in)) return refuse(reply, st);
  const uint8_t* f = in.fixed;
  uint64_t cursor = be64(f + 32);
  uint16_t wanted = be16(f + 42);
  if (f[40] != 0 || f[41] != 0 || wanted == 0 || wanted > 256 || !all_zero(f + 44, 4))
    return refuse(reply, kStInvalidParameter);
  uint8_t status = 0;
  ResultCode rc = store->modify(ctx.server, [&](ObjectStore::ServerObjects& s) {
    SimSession* t = nullptr;
    if ((status = own_session(s, in, &t))) return false;
    bool changed = settle(s, t);
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    if (t->state == SessionState::kOpen) gaps = missing(*t, cursor);
    size_t n = std::min<size_t>(gaps.size(), wanted);
    bool more = gaps.size() > n;
    std::vector<uint8_t> a = answer(in, 72);
    uint64_t have = covered_bytes(*t);
    a[kObj::kStatusComplete] = have == t->total ? 1 : 0;
    // kCommitting is not among the states asserted to match the wire above, so it goes out as open
    // until a later look settles it.
    a[kObj::kStatusState] = t->state == SessionState::kCommitting ? uint8_t(SessionState::kOpen) : uint8_t(t->state);
    put_be16(&a[kObj::kStatusMore], more ? 1 : 0);
    // With 3 gaps and 2 wanted, two are sent, `more` is 1 and the next cursor is the third gap's
    // start; when none remain it is the total.
    put_be64(&a[kObj::kStatusNextCursor], more ? gaps[n].first : t->total);
    put_be64(&a[44], t->target_generation);
    put_be64(&a[52], t->total);
    put_be64(&a[60], have);
    put_be16(&a[kObj::kStatusCount], uint16_t(n));
    for (size_t i = 0; i < n; ++i) {
      uint8_t e[16];
      put_be64(e, gaps[i].first);
      put_be64(e + 8, gaps[i].second);
      a.insert(a.end(), e, e + 16);
    }
    reply->body = std::move(a);
    return changed;
  });
  if (rc != RC_OK) status = kStInternalError;
  if (status) refuse(reply, status);
}

// COMMIT's fixed part holds the total at 32-39, a byte 40 that must be 1 and an async flag at 41
// (0 or 1). Bytes 42-47 must be zero, and the digest at 48-79 must match BEGIN's.
void object_commit(const CommandContext& ctx, ObjectStore* store, CommandReply* reply) {
  Incoming in;
  if (uint8_t st = read_incoming(ctx, 80, false, &in)) return refuse(reply, st);
  const uint8_t* f = in.fixed;
  uint64_t total = be64(f + 32);
  bool async = f[41] == 1;
  if (total == 0 || f[40] != 1 || f[41] > 1 || !all_zero(f + 42, 6)) return refuse(reply, kStInvalidParameter);
  ObjectConfig cfg = store->config();
  uint8_t status = 0;
  ResultCode rc = store->modify(ctx.server, [&](ObjectStore::ServerObjects& s) {
    SimSession* t = nullptr;
    if ((status = own_session(s, in, &t))) return false;
    if (total != t->total) {
      status = kStInvalidParameter;
      return false;
    }
    if (std::memcmp(f + 48, t->sha256.data(), 32) != 0) {
      status = kStHashMismatch;
      return false;
    }
    // Settled first, so a background commit whose time has passed answers as committed.
    bool changed = settle(s, t);
    switch (t->state) {
      case SessionState::kCommitted:
        commit_answer(in, *t, reply);  // a repeated COMMIT of a committed transfer succeeds
        return changed;
      case SessionState::kCommitting:
        status = kStCommitInProgress;
        return changed;
      case SessionState::kOpen:
        break;
      default:
        status = kStBadState;
        return changed;
    }
    if (covered_bytes(*t) != t->total) {
      status = kStIncomplete;
      return changed;
    }
    // A background commit needs both the request's flag and the configuration. The session is
    // saved as committing, and the caller is answered kStCommitInProgress until a later look after
    // commit_delay_ms finishes it.
    if (async && cfg.async_commit) {
      t->state = SessionState::kCommitting;
      t->commit_ready_ms = now_ms() + cfg.commit_delay_ms;
      status = kStCommitInProgress;
      return true;
    }
    status = finish_commit(s, t);
    if (!status) commit_answer(in, *t, reply);
    return true;
  });
  if (rc != RC_OK) status = kStInternalError;
  if (status) refuse(reply, status);
}

// ABORT carries only the prefix. Committed and committing sessions cannot be aborted. An open one
// loses its part file, and aborting an aborted one succeeds again. The session stays as aborted,
// so a later BEGIN with its id gets kStTransferConflict.
void object_abort(const CommandContext& ctx, ObjectStore* store, CommandReply* reply) {
  Incoming in;
  if (uint8_t st = read_incoming(ctx, 32, false, &in)) return refuse(reply, st);
  uint8_t status = 0;
  ResultCode rc = store->modify(ctx.server, [&](ObjectStore::ServerObjects& s) {
    SimSession* t = nullptr;
    if ((status = own_session(s, in, &t))) return false;
    bool changed = settle(s, t);
    if (t->state == SessionState::kCommitted || t->state == SessionState::kCommitting) {
      status = kStBadState;
      return changed;
    }
    if (t->state == SessionState::kOpen) unlink(ObjectStore::session_file(s.dir, in.id).c_str());
    t->state = SessionState::kAborted;
    t->covered.clear();
    reply->body = answer(in, 48);
    reply->body[kObj::kAbortState] = uint8_t(SessionState::kAborted);
    return true;
  });
  if (rc != RC_OK) status = kStInternalError;
  if (status) refuse(reply, status);
}

// INFO reads the type at 32 and a generation at 40-47, where 0 matches any stored generation. It
// does not check the owner and changes nothing, so its lambda returns false.
void object_info(const CommandContext& ctx, ObjectStore* store, CommandReply* reply) {
  Incoming in;
  if (uint8_t st = read_incoming(ctx, 48, false, &in)) return refuse(reply, st);
  const uint8_t* f = in.fixed;
  uint8_t type = f[32];
  uint64_t generation = be64(f + 40);
  if (!all_zero(f + 33, 7)) return refuse(reply, kStInvalidParameter);
  ObjectConfig cfg = store->config();
  uint8_t status = 0;
  store->modify(ctx.server, [&](ObjectStore::ServerObjects& s) {
    SimStoredObject* o = find_object(s, in.id, type);
    if (!o || (generation && o->generation != generation)) {
      status = kStNoSuchObject;
      return false;
    }
    std::vector<uint8_t> a = answer(in, 112);
    a[32] = o->file_type;
    a[33] = 1;
    put_be16(&a[34], o->storage_class);
    a[36] = 1;
    put_be64(&a[40], o->generation);
    put_be64(&a[48], o->size);
    put_be32(&a[56], cfg.max_range_bytes);
    put_be64(&a[kObj::kInfoStored], o->size);  // bytes held for it
    put_be64(&a[72], o->expires_at);
    std::memcpy(&a[80], o->sha256.data(), 32);
    reply->body = std::move(a);
    return false;
  });
  if (status) refuse(reply, status);
}

// GET_RANGE reads the type at 32, a generation at 40-47 (0 for any), the offset at 48-55 and the
// length at 56-59. The length is capped by max_range_bytes before the store is touched, and the
// bytes read follow the 104-byte answer.
void object_get_range(const CommandContext& ctx, ObjectStore* store, CommandReply* reply) {
  Incoming in;
  if (uint8_t st = read_incoming(ctx, 64, false, &in)) return refuse(reply, st);
  const uint8_t* f = in.fixed;
  uint8_t type = f[32];
  uint64_t generation = be64(f + 40);
  uint64_t offset = be64(f + 48);
  uint32_t length = be32(f + 56);
  if (!all_zero(f + 33, 7) || length == 0 || !all_zero(f + 60, 4)) return refuse(reply, kStInvalidParameter);
  ObjectConfig cfg = store->config();
  if (length > cfg.max_range_bytes) return refuse(reply, kStRangeTooLarge);
  uint8_t status = 0;
  store->modify(ctx.server, [&](ObjectStore::ServerObjects& s) {
    SimStoredObject* o = find_object(s, in.id, type);
    if (!o || (generation && o->generation != generation)) {
      status = kStNoSuchObject;
      return false;
    }
    if (offset >= o->size || length > o->size - offset) {
      status = kStInvalidRange;
      return false;
    }
    std::vector<uint8_t> a = answer(in, 104);
    a[32] = o->file_type;
    put_be64(&a[40], o->generation);
    put_be64(&a[48], offset);
    put_be32(&a[56], length);
    put_be64(&a[64], o->size);
    std::memcpy(&a[72], o->sha256.data(), 32);
    a.resize(104 + length);
    int fd = ::open(ObjectStore::object_file(s.dir, o->object_id, o->file_type, o->generation).c_str(),
                    O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && pread(fd, a.data() + 104, length, off_t(offset)) == ssize_t(length);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      status = kStInternalError;
      return false;
    }
    reply->body = std::move(a);
    return false;
  });
  if (status) refuse(reply, status);
}

// CAPABILITIES carries only the 16-byte prefix and no id. The answer is 80 bytes followed by one
// 64-byte block, 144 in all.
void object_capabilities(const CommandContext& ctx, ObjectStore* store, CommandReply* reply) {
  Incoming in;
  if (uint8_t st = read_incoming(ctx, 16, false, &in)) return refuse(reply, st);
  ObjectConfig cfg = store->config();
  std::vector<uint8_t> a = answer(in, 80);
  static_assert(kObj::kCapabilitiesPrefix == 16);  // the fields follow the 16-byte prefix
  put_be16(&a[kObj::kCapabilitiesPrefix], 1);  // schema
  put_be16(&a[18], 1);  // protocol min
  put_be16(&a[20], 1);  // protocol max
  put_be16(&a[22], 1);  // transport flags: ranged transfers
  put_be32(&a[24], 1);  // server flags: object storage on
  put_be32(&a[28], cfg.preferred_chunk_bytes);
  put_be32(&a[32], cfg.max_chunk_bytes);
  put_be32(&a[36], cfg.max_range_bytes);
  put_be32(&a[40], 64);
  put_be16(&a[44], cfg.max_parallel);
  put_be16(&a[46], 1);
  put_be64(&a[48], cfg.max_object_bytes);
  uint64_t now = now_s();
  put_be64(&a[56], now);
  put_be64(&a[64], now + 3600);
  uint8_t c[64] = {};
  c[2] = 1;  // media: disk
  put_be64(c + 4, cfg.max_object_bytes);
  put_be64(c + 12, 1ull << 40);
  put_be64(c + 20, 1ull << 39);
  // 3650 days of 86400 seconds each.
  put_be64(c + 28, 3650ull * 86400);
  a.insert(a.end(), c, c + 64);
  reply->body = std::move(a);
}

// DELETE reads the type at 32, with 33-39 zero, the expected generation at 40-47 and a target at
// 48-55 that must exceed it. Only the owner may delete, and only while the stored generation
// equals the expected one. The target is only echoed back.
void object_delete(const CommandContext& ctx, ObjectStore* store, CommandReply* reply) {
  Incoming in;
  if (uint8_t st = read_incoming(ctx, 56, false, &in)) return refuse(reply, st);
  const uint8_t* f = in.fixed;
  uint8_t type = f[32];
  uint64_t expected = be64(f + 40), target = be64(f + 48);
  if (!all_zero(f + 33, 7) || target <= expected) return refuse(reply, kStInvalidParameter);
  uint8_t status = 0;
  ResultCode rc = store->modify(ctx.server, [&](ObjectStore::ServerObjects& s) {
    SimStoredObject* o = find_object(s, in.id, type);
    if (!o) {
      status = kStNoSuchObject;
      return false;
    }
    if (!(o->owner == in.sender)) {
      status = kStNotOwner;
      return false;
    }
    if (o->generation != expected) {
      status = kStGenerationConflict;
      return false;
    }
    uint64_t freed = o->size;
    unlink(ObjectStore::object_file(s.dir, o->object_id, o->file_type, o->generation).c_str());
    // `o` points into s.objects, so its distance from data() is the index to erase; `o` is invalid
    // afterwards.
    s.objects.erase(s.objects.begin() + (o - s.objects.data()));
    std::vector<uint8_t> a = answer(in, 64);
    a[32] = type;
    a[33] = 2;
    put_be64(&a[40], target);
    put_be64(&a[kObj::kDeleteFreed], freed);
    reply->body = std::move(a);
    return true;
  });
  if (rc != RC_OK) status = kStInternalError;
  if (status) refuse(reply, status);
}

}  // namespace

void register_object_commands(CommandRegistry* registry) {
  struct Row {
    uint8_t code;
    const char* name;
    void (*fn)(const CommandContext&, ObjectStore*, CommandReply*);
  };
  static const Row rows[] = {
      {76, "object-begin", object_begin},       {77, "object-put-range", object_put_range},
      {78, "object-transfer-status", object_status}, {79, "object-commit", object_commit},
      {80, "object-abort", object_abort},       {81, "object-info", object_info},
      {82, "object-get-range", object_get_range}, {83, "object-capabilities", object_capabilities},
      {84, "object-delete", object_delete},
  };
  // Each row is registered under group 6. The wrapper answers kStNotImplemented when the context
  // has no object store, so the handlers always get a non-null store.
  for (const Row& r : rows) {
    // Copies the function pointer so the lambda captures it by value rather than referring to the
    // loop's row.
    auto fn = r.fn;
    registry->add(6, r.code, r.name, [fn](const CommandContext& ctx, CommandReply* reply) {
      if (!ctx.objects) {
        reply->status = kStNotImplemented;
        return;
      }
      fn(ctx, ctx.objects, reply);
    });
  }
}
